// Authenticated encryption with CNG keys in CCM mode, done by OpenSSL's
// AES-CCM on contexts keyed once per key and direction. The nonce,
// additional authenticated data and tag come in a
// BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO; chained calls are not offered.
#include <climits>
#include <cstring>

#include "cng/cng_internal.h"

namespace tavro::plat::cng {

namespace {

// The checks of a CCM call, in the order the provider makes them. sizeOnly:
// pbOutput NULL with data, so only the output size is asked for.
NTSTATUS CcmCheck(const Key &key, PUCHAR pbInput, ULONG cbInput, VOID *pPaddingInfo, PUCHAR pbIV, ULONG cbIV,
                  PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult, ULONG dwFlags, bool *sizeOnly)
{
    if (key.mode != ChainingMode::Ccm) {
        return STATUS_NOT_SUPPORTED;  // the stand-in offers no other chaining mode
    }
    // No padding flag in an authenticated mode; the nonce replaces the IV.
    if (dwFlags != 0 || pbIV != nullptr || cbIV != 0 || pPaddingInfo == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *info = static_cast<const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO *>(pPaddingInfo);
    if (info->cbSize != sizeof(*info) || info->dwInfoVersion != BCRYPT_AUTH_MODE_INFO_VERSION) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((info->dwFlags & (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG | BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG)) != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (info->dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // CCM: a nonce of 7 to 13 bytes leaves 15 - nonce bytes for the message
    // length; the tag has 4 to 16 bytes, an even number.
    if (info->pbNonce == nullptr || info->cbNonce < 7 || info->cbNonce > 13) {
        return STATUS_INVALID_PARAMETER;
    }
    if (info->pbTag == nullptr || info->cbTag < 4 || info->cbTag > 16 || info->cbTag % 2 != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((info->cbAuthData != 0 && info->pbAuthData == nullptr) || info->cbAuthData > INT_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG lengthBytes = 15 - info->cbNonce;
    if ((cbInput != 0 && pbInput == nullptr) || cbInput > INT_MAX ||
        (lengthBytes < 4 && ULONGLONG(cbInput) >> (8 * lengthBytes) != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    *pcbResult = cbInput;
    // An empty message has nothing to size: its tag alone is made or checked.
    if (pbOutput == nullptr && cbInput != 0) {
        *sizeOnly = true;
        return STATUS_SUCCESS;
    }
    if (cbOutput < cbInput) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// A context of the key for the direction: one from the pool, or a new one,
// keyed at its first call. NULL without memory.
CcmContextPtr CcmTake(Key &key, bool encrypt)
{
    CcmContextPtr context;
    {
        std::lock_guard<std::mutex> lk(key.contextMu);
        std::vector<CcmContextPtr> &pool = key.ccmPool[encrypt ? 1 : 0];
        if (!pool.empty()) {
            context = std::move(pool.back());
            pool.pop_back();
            return context;
        }
    }
    context = std::make_unique<CcmContext>();
    context->ctx = EVP_CIPHER_CTX_new();
    if (context->ctx == nullptr ||
        EVP_CipherInit_ex(context->ctx, key.cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
        return nullptr;
    }
    return context;
}

// Runs AES-CCM over length bytes from input to output (which may be the
// same) on a context of the key. OpenSSL fixes the nonce and tag lengths
// when it expands the key, so a context is keyed again only when they
// change; otherwise only the nonce and, to decrypt, the tag are set.
// Encryption writes the tag; decryption checks it.
bool CcmRun(bool encrypt, const Key &key, CcmContext &context, const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO &info,
            const unsigned char *input, ULONG length, unsigned char *output)
{
    EVP_CIPHER_CTX *ctx = context.ctx;
    // OpenSSL computes the tag only when the data step gets a buffer.
    unsigned char none = 0;
    const unsigned char *in = length != 0 ? input : &none;
    unsigned char *out = length != 0 ? output : &none;
    int n = 0;
    if (context.nonceLength != info.cbNonce || context.tagLength != info.cbTag) {
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, int(info.cbNonce), nullptr) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(info.cbTag), nullptr) != 1 ||
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key.secret, nullptr, -1) != 1) {
            return false;
        }
        context.nonceLength = info.cbNonce;
        context.tagLength = info.cbTag;
    }
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(info.cbTag), info.pbTag) != 1) {
        return false;
    }
    // CCM takes the message length before the additional data.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, info.pbNonce, -1) != 1 ||
        EVP_CipherUpdate(ctx, nullptr, &n, nullptr, int(length)) != 1 ||
        (info.cbAuthData != 0 && EVP_CipherUpdate(ctx, nullptr, &n, info.pbAuthData, int(info.cbAuthData)) != 1)) {
        return false;
    }
    if (encrypt) {
        return EVP_CipherUpdate(ctx, out, &n, in, int(length)) == 1 && EVP_CipherFinal_ex(ctx, out, &n) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(info.cbTag), info.pbTag) == 1;
    }
    // The data step of a CCM decryption fails when the tag does not match.
    return EVP_CipherUpdate(ctx, out, &n, in, int(length)) == 1;
}

}  // namespace

NTSTATUS CcmCipher(bool encrypt, KeyHold &hold, PUCHAR pbInput, ULONG cbInput, VOID *pPaddingInfo, PUCHAR pbIV,
                   ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult, ULONG dwFlags)
{
    Key &key = *hold.key;
    bool sizeOnly = false;
    NTSTATUS status =
        CcmCheck(key, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags, &sizeOnly);
    if (!NT_SUCCESS(status) || sizeOnly) {
        return status;
    }
    const auto &info = *static_cast<const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO *>(pPaddingInfo);
    CcmContextPtr &context = hold.ccm[encrypt ? 1 : 0];
    if (context == nullptr) {
        context = CcmTake(key, encrypt);
        if (context == nullptr) {
            *pcbResult = 0;
            return STATUS_NO_MEMORY;
        }
    }
    bool ok = CcmRun(encrypt, key, *context, info, pbInput, cbInput, pbOutput);
    if (!ok) {
        // No half-finished state is lent again.
        context.reset();
        *pcbResult = 0;
        OPENSSL_cleanse(pbOutput, cbInput);
        if (encrypt) {
            OPENSSL_cleanse(info.pbTag, info.cbTag);
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_AUTH_TAG_MISMATCH;
    }
    return STATUS_SUCCESS;
}

}  // namespace tavro::plat::cng
