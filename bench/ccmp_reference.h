// OpenSSL's AES-128-CCM as IEEE 802.11 CCMP uses it, for the benchmarks'
// references: the nonce and additional data of a protected data frame with
// a 24-byte header, and a cipher context keyed once (nonce length, tag
// length and key set), so that an MPDU sets only its nonce.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

namespace tavro::bench {

constexpr size_t kCcmpMacHeader = 24;

// The nonce and additional data of the frame at `frame` (24-byte header, then
// the 8-byte CCMP header).
inline void CcmpNonceAndAad(const uint8_t *frame, uint8_t nonce[13], uint8_t aad[22])
{
    const uint8_t *pn = frame + kCcmpMacHeader;
    nonce[0] = 0;
    std::memcpy(nonce + 1, frame + 10, 6);
    const uint8_t order[6] = {7, 6, 5, 4, 1, 0};
    for (int i = 0; i < 6; i++) {
        nonce[7 + i] = pn[order[i]];
    }
    aad[0] = frame[0] & 0x8F;
    aad[1] = (frame[1] & ~0x38) | 0x40;
    std::memcpy(aad + 2, frame + 4, 18);
    aad[20] = frame[22] & 0x0F;
    aad[21] = 0;
}

// A context for AES-128-CCM with a 13-byte nonce and an 8-byte tag, keyed
// with `key`, to seal (encrypt) or open. The caller frees it.
inline EVP_CIPHER_CTX *CcmpKeyedOnce(const uint8_t key[16], bool encrypt)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, key, nullptr, encrypt ? 1 : 0);
    return ctx;
}

// Seals `length` bytes at `in` into `out` with the keyed-once context, the
// nonce and the additional data set for this MPDU; writes the 8-byte tag.
// False when OpenSSL refused.
inline bool CcmpSeal(EVP_CIPHER_CTX *ctx, const uint8_t nonce[13], const uint8_t aad[22], const uint8_t *in,
                     size_t length, uint8_t *out, uint8_t tag[8])
{
    int n = 0;
    return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(length)) == 1 &&
           EVP_EncryptUpdate(ctx, nullptr, &n, aad, 22) == 1 &&
           EVP_EncryptUpdate(ctx, out, &n, in, int(length)) == 1 && EVP_EncryptFinal_ex(ctx, out + n, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_GET_TAG, 8, tag) == 1;
}

// Opens `length` bytes at `in` into `out` with the keyed-once context, the
// nonce and the additional data set for this MPDU, against its 8-byte tag.
// False when the tag does not match or OpenSSL refused.
inline bool CcmpOpen(EVP_CIPHER_CTX *ctx, const uint8_t nonce[13], const uint8_t aad[22], const uint8_t *in,
                     size_t length, const uint8_t tag[8], uint8_t *out)
{
    int n = 0;
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, 8, const_cast<uint8_t *>(tag)) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &n, nullptr, int(length)) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &n, aad, 22) == 1 && EVP_DecryptUpdate(ctx, out, &n, in, int(length)) == 1;
}

}  // namespace tavro::bench
