// CCMP and WEP for the peers, on OpenSSL's EVP interface.
#include "sim/peers/ciphers.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <stdexcept>

namespace tavro::sim::cipher {

namespace {

// Lets CipherCtx release the OpenSSL context on every exit, including the early returns and the
// throw in Rc4.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The peers' library context with the legacy provider, for RC4; made once,
// kept for the process.
class LegacyContext {
public:
    // Each step runs only if the one before it succeeded, so any failure leaves rc4_ null.
    // Rc4Cipher tests just that pointer.
    LegacyContext()
    {
        lib_ = OSSL_LIB_CTX_new();
        legacy_ = lib_ != nullptr ? OSSL_PROVIDER_load(lib_, "legacy") : nullptr;
        rc4_ = legacy_ != nullptr ? EVP_CIPHER_fetch(lib_, "RC4", nullptr) : nullptr;
    }
    // Released in reverse order of creation: the cipher comes from the provider, and the provider
    // lives in the library context.
    ~LegacyContext()
    {
        EVP_CIPHER_free(rc4_);
        if (legacy_ != nullptr) {
            OSSL_PROVIDER_unload(legacy_);
        }
        OSSL_LIB_CTX_free(lib_);
    }
    const EVP_CIPHER *Rc4() const { return rc4_; }

private:
    OSSL_LIB_CTX *lib_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr;
    EVP_CIPHER *rc4_ = nullptr;
};

const EVP_CIPHER *Rc4Cipher()
{
    // A function-local static is initialised once even when several threads arrive together. A
    // failed load is not retried: each later call throws again.
    static LegacyContext context;
    if (context.Rc4() == nullptr) {
        throw std::runtime_error("OpenSSL's legacy provider (RC4) cannot be loaded");
    }
    return context.Rc4();
}

// The 4-byte CRC-32 ICV, least significant byte first.
void AppendLe32(Bytes &out, uint32_t v)
{
    // 0x11223344 is appended as 44 33 22 11, the order WepDecrypt reads back with ReadLe32.
    for (int i = 0; i < 4; i++) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

// AES-128-CCM with an 8-byte tag: seals (tag appended) or opens (tag
// checked, then stripped). Empty when opening fails.
std::optional<Bytes> Ccm(bool seal, const Bytes &tk, const Bytes &nonce, const Bytes &aad, const uint8_t *data,
                         size_t length)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // When opening, the length test also keeps the subtraction below from wrapping around.
    if (!ctx || (!seal && length < kCcmpMicSize)) {
        return std::nullopt;
    }
    const size_t textLength = seal ? length : length - kCcmpMicSize;
    // The spare 8 bytes receive the tag when sealing; when opening they are cut off again at the
    // end.
    Bytes out(textLength + kCcmpMicSize);
    int n = 0;
    // The order matters: CCM needs the nonce length, tag length, key, nonce and total text length
    // before it sees any data, so the update with neither input nor output announces the length
    // ahead of the AAD. When sealing, the null tag pointer sets only the tag's size. When opening,
    // the expected tag goes in first and the last update itself fails on a mismatch, which is why
    // no final call follows in that case.
    bool ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(kCcmpMicSize),
                                  seal ? nullptr : const_cast<uint8_t *>(data + textLength)) == 1 &&
              EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, tk.data(), nonce.data(), -1) == 1 &&
              EVP_CipherUpdate(ctx.get(), nullptr, &n, nullptr, int(textLength)) == 1 &&
              EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), int(aad.size())) == 1 &&
              EVP_CipherUpdate(ctx.get(), out.data(), &n, data, int(textLength)) == 1;
    if (ok && seal) {
        ok = EVP_CipherFinal_ex(ctx.get(), out.data() + textLength, &n) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kCcmpMicSize), out.data() + textLength) == 1;
    }
    if (!ok) {
        return std::nullopt;
    }
    if (!seal) {
        out.resize(textLength);
    }
    return out;
}

}  // namespace

// The priority comes from the last two header bytes, where a QoS header keeps its QoS Control
// field. The packet number goes in highest byte first, the reverse of its order in the CCMP
// header: 0x010203040506 ends the nonce as 01 02 03 04 05 06.
Bytes CcmpNonce(const frames::Header &header, const Bytes &mpdu, uint64_t pn)
{
    Bytes nonce;
    const bool qos = header.type == frames::Type::Data && (header.subtype & 0x08) != 0;
    nonce.push_back(qos ? uint8_t(mpdu[header.headerLength - 2] & 0x0F) : 0);
    nonce.insert(nonce.end(), header.addr2.begin(), header.addr2.end());
    for (int shift = 40; shift >= 0; shift -= 8) {
        nonce.push_back(uint8_t(pn >> shift));
    }
    return nonce;
}

// Sender and receiver must build identical bytes here or the MIC fails. CcmpEncrypt passes the
// header with Protected possibly still clear and CcmpDecrypt passes it set, so the bit is forced
// on. Bits that may change on a retransmission are masked out.
Bytes CcmpAad(const frames::Header &header, const Bytes &mpdu)
{
    const bool data = header.type == frames::Type::Data;
    const bool qos = data && (header.subtype & 0x08) != 0;
    Bytes aad;
    // In a data frame, subtype bits 4-6 are cleared, so 0xC8 and 0x88 both give 0x88.
    aad.push_back(data ? uint8_t(mpdu[0] & 0x8F) : mpdu[0]);
    // Retry, Power Management and More Data masked; Order too in QoS data.
    const uint8_t masked = uint8_t(frames::kFlagRetry | 0x10 | 0x20 | (qos ? 0x80 : 0));
    aad.push_back(uint8_t((mpdu[1] & ~masked) | frames::kFlagProtected));
    // Starts at byte 4 because the Duration field in bytes 2-3 is left out of the AAD.
    aad.insert(aad.end(), mpdu.begin() + 4, mpdu.begin() + 22);
    // The low four bits are the fragment number; a first byte of 0x34 gives 0x04, and the second
    // byte is always written as zero.
    aad.push_back(uint8_t(mpdu[22] & 0x0F));
    aad.push_back(0);
    // Address 4, when there is one, pushes the QoS Control field 6 bytes further on, so the
    // position has to follow it.
    size_t at = frames::kHeaderSize;
    if (header.addr4) {
        aad.insert(aad.end(), mpdu.begin() + at, mpdu.begin() + at + 6);
        at += 6;
    }
    if (qos) {
        aad.push_back(uint8_t(mpdu[at] & 0x0F));
        aad.push_back(0);
    }
    return aad;
}

std::optional<Bytes> CcmpEncrypt(const Bytes &tk, const Bytes &mpdu, uint64_t pn, uint8_t keyId)
{
    auto h = frames::ParseHeader(mpdu);
    // The key id must fit the two bits it gets in the CCMP header.
    if (!h || tk.size() != 16 || keyId > 3) {
        return std::nullopt;
    }
    Bytes out(mpdu.begin(), mpdu.begin() + h->headerLength);
    out[1] |= frames::kFlagProtected;
    // The two low PN bytes come first, then a reserved byte, then the flags, then the other four.
    // PN 0x010203040506 with key id 1 gives 06 05 00 60 04 03 02 01. PN bits above 48 are dropped
    // here and in the nonce alike.
    const uint8_t ccmp[kCcmpHeaderSize] = {uint8_t(pn),       uint8_t(pn >> 8),  0,
                                           uint8_t(0x20 | (keyId << 6)),
                                           uint8_t(pn >> 16), uint8_t(pn >> 24), uint8_t(pn >> 32),
                                           uint8_t(pn >> 40)};
    out.insert(out.end(), ccmp, ccmp + kCcmpHeaderSize);
    auto sealed = Ccm(true, tk, CcmpNonce(*h, mpdu, pn), CcmpAad(*h, mpdu), mpdu.data() + h->headerLength,
                      mpdu.size() - h->headerLength);
    if (!sealed) {
        return std::nullopt;
    }
    out.insert(out.end(), sealed->begin(), sealed->end());
    return out;
}

// Replay is not checked here: the packet number is returned, and the caller compares it with the
// last one it accepted.
std::optional<CcmpOpened> CcmpDecrypt(const Bytes &tk, const Bytes &mpdu)
{
    auto h = frames::ParseHeader(mpdu);
    // Guarantees that the header bytes read below exist and that the text length cannot go
    // negative; an empty body is allowed.
    if (!h || tk.size() != 16 || mpdu.size() < h->headerLength + kCcmpHeaderSize + kCcmpMicSize) {
        return std::nullopt;
    }
    const uint8_t *c = mpdu.data() + h->headerLength;
    if ((c[3] & 0x20) == 0) {
        return std::nullopt;
    }
    CcmpOpened opened;
    opened.keyId = uint8_t(c[3] >> 6);
    opened.pn = uint64_t(c[0]) | (uint64_t(c[1]) << 8) | (uint64_t(c[4]) << 16) | (uint64_t(c[5]) << 24) |
                (uint64_t(c[6]) << 32) | (uint64_t(c[7]) << 40);
    const size_t body = h->headerLength + kCcmpHeaderSize;
    auto plain = Ccm(false, tk, CcmpNonce(*h, mpdu, opened.pn), CcmpAad(*h, mpdu), mpdu.data() + body,
                     mpdu.size() - body);
    if (!plain) {
        return std::nullopt;
    }
    opened.mpdu.assign(mpdu.begin(), mpdu.begin() + h->headerLength);
    opened.mpdu[1] &= uint8_t(~frames::kFlagProtected);
    opened.mpdu.insert(opened.mpdu.end(), plain->begin(), plain->end());
    return opened;
}

// RC4 XORs a key stream over the data, so this one routine both enciphers and deciphers. Unlike
// the routines around it, it reports failure by throwing.
Bytes Rc4(const Bytes &key, const Bytes &data)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    Bytes out(data.size());
    int n = 0;
    // The cipher is selected without a key first, because the key length has to be set before the
    // key is loaded; WEP seeds are 8 or 16 bytes for 5- and 13-byte keys.
    const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), Rc4Cipher(), nullptr, nullptr, nullptr, 1) == 1 &&
                    EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key.size())) == 1 &&
                    EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, 1) == 1 &&
                    EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size())) == 1;
    if (!ok) {
        throw std::runtime_error("RC4 failed");
    }
    return out;
}

std::optional<Bytes> WepEncrypt(const Bytes &key, const std::array<uint8_t, 3> &iv, uint8_t keyId, const Bytes &mpdu)
{
    auto h = frames::ParseHeader(mpdu);
    if (!h || (key.size() != 5 && key.size() != 13) || keyId > 3) {
        return std::nullopt;
    }
    Bytes plain(mpdu.begin() + h->headerLength, mpdu.end());
    // The ICV is taken over the plaintext and then enciphered together with the body.
    AppendLe32(plain, Crc32(plain.data(), plain.size()));
    Bytes seed(iv.begin(), iv.end());
    seed.insert(seed.end(), key.begin(), key.end());
    Bytes out(mpdu.begin(), mpdu.begin() + h->headerLength);
    out[1] |= frames::kFlagProtected;
    out.insert(out.end(), iv.begin(), iv.end());
    out.push_back(uint8_t(keyId << 6));
    const Bytes sealed = Rc4(seed, plain);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

std::optional<WepOpened> WepDecrypt(const Bytes &key, const Bytes &mpdu)
{
    auto h = frames::ParseHeader(mpdu);
    // The length test makes sure that at least the four ICV bytes remain after the IV header, so
    // the body size computed below cannot wrap.
    if (!h || key.empty() || mpdu.size() < h->headerLength + kWepIvSize + kWepIcvSize) {
        return std::nullopt;
    }
    WepOpened opened;
    const size_t at = h->headerLength;
    std::copy(mpdu.begin() + at, mpdu.begin() + at + 3, opened.iv.begin());
    opened.keyId = uint8_t(mpdu[at + 3] >> 6);
    Bytes seed(opened.iv.begin(), opened.iv.end());
    seed.insert(seed.end(), key.begin(), key.end());
    Bytes plain = Rc4(seed, Bytes(mpdu.begin() + at + kWepIvSize, mpdu.end()));
    const size_t body = plain.size() - kWepIcvSize;
    // This comparison is the only sign of a wrong key, since RC4 produces output for any key.
    if (ReadLe32(&plain[body]) != Crc32(plain.data(), body)) {
        return std::nullopt;
    }
    opened.mpdu.assign(mpdu.begin(), mpdu.begin() + at);
    opened.mpdu[1] &= uint8_t(~frames::kFlagProtected);
    opened.mpdu.insert(opened.mpdu.end(), plain.begin(), plain.begin() + body);
    return opened;
}

}  // namespace tavro::sim::cipher
