// Shared fixture of the CNG stand-in tests: a virtual-clock platform with
// the verifier recording findings, an AES provider in CCM mode or an RC4
// provider, and keys in key object memory the fixture owns.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <bcrypt.h>
#include <wdm.h>

#include "tavro_platform/control.h"

namespace tavro::plat::test {

using Bytes = std::vector<unsigned char>;

// Starts the platform on a virtual clock with no findings before a test, and afterwards destroys
// the keys and providers still registered before it demands an empty list of findings. OpenCcm or
// OpenRc4 gives the provider that MakeKey needs, and MakeKey places the key in memory that lives
// as long as the fixture object. AuthInfo wraps a test's buffers for a CCM call, while
// OpensslCcmSeal computes the expected bytes without touching the platform. A test that provokes
// findings on purpose must drain them with TakeRules, or tear-down fails.
class CngTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VerifierSetMode(VerifierMode::Record);
        // Findings left by an earlier test in the same process would otherwise count against this
        // one at tear-down.
        VerifierClear();
        FaultClear();
        PlatformStart(ClockMode::Virtual, 1);
    }

    void TearDown() override
    {
        // Keys go before their providers, and both before the findings are read, so a finding
        // raised by the cleanup itself also fails the test.
        for (BCRYPT_KEY_HANDLE key : keys_) {
            BCryptDestroyKey(key);
        }
        for (BCRYPT_ALG_HANDLE provider : providers_) {
            BCryptCloseAlgorithmProvider(provider, 0);
        }
        EXPECT_EQ(AllFindings(), "");
        PlatformStop();
    }

    // An AES provider in CCM mode, closed at tear-down.
    BCRYPT_ALG_HANDLE OpenCcm(ULONG flags = BCRYPT_PROV_DISPATCH)
    {
        BCRYPT_ALG_HANDLE provider = nullptr;
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_AES_ALGORITHM, MS_PRIMITIVE_PROVIDER, flags),
                  STATUS_SUCCESS);
        EXPECT_EQ(BCryptSetProperty(provider, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_CCM,
                                    sizeof(BCRYPT_CHAIN_MODE_CCM), 0),
                  STATUS_SUCCESS);
        providers_.push_back(provider);
        return provider;
    }

    // An RC4 provider, closed at tear-down.
    BCRYPT_ALG_HANDLE OpenRc4(ULONG flags = BCRYPT_PROV_DISPATCH)
    {
        BCRYPT_ALG_HANDLE provider = nullptr;
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_RC4_ALGORITHM, MS_PRIMITIVE_PROVIDER, flags),
                  STATUS_SUCCESS);
        providers_.push_back(provider);
        return provider;
    }

    // The key object size is the provider's to decide, so it is asked for rather than fixed.
    static ULONG ObjectLength(BCRYPT_ALG_HANDLE provider)
    {
        ULONG length = 0;
        ULONG written = 0;
        EXPECT_EQ(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, (PUCHAR)&length, sizeof(length), &written, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(written, sizeof(ULONG));
        return length;
    }

    // A key in fixture-owned key object memory, destroyed at tear-down.
    BCRYPT_KEY_HANDLE MakeKey(BCRYPT_ALG_HANDLE provider, const Bytes &secret)
    {
        // Each key object has its own allocation: when the vector grows only the pointers move,
        // and earlier keys stay at their addresses.
        memory_.push_back(std::make_unique<unsigned char[]>(ObjectLength(provider)));
        BCRYPT_KEY_HANDLE key = nullptr;
        EXPECT_EQ(BCryptGenerateSymmetricKey(provider, &key, memory_.back().get(), ObjectLength(provider),
                                             (PUCHAR)secret.data(), ULONG(secret.size()), 0),
                  STATUS_SUCCESS);
        keys_.push_back(key);
        return key;
    }

    // For a test that destroys a key itself.
    void Forget(BCRYPT_KEY_HANDLE key) { keys_.erase(std::remove(keys_.begin(), keys_.end(), key), keys_.end()); }

    static std::string AllFindings()
    {
        std::string all;
        for (const Finding &f : VerifierFindings()) {
            all += f.rule + ": " + f.message + "\n";
        }
        return all;
    }
    // The rules of the findings so far, then clears them.
    static std::vector<std::string> TakeRules()
    {
        // Copied out before the clear below empties the list they are read from.
        std::vector<std::string> rules;
        for (const Finding &f : VerifierFindings()) {
            rules.push_back(f.rule);
        }
        VerifierClear();
        return rules;
    }

private:
    std::vector<BCRYPT_ALG_HANDLE> providers_;
    // Keys that TearDown will destroy. One the test destroys itself must leave through Forget, or
    // it would be destroyed twice.
    std::vector<BCRYPT_KEY_HANDLE> keys_;
    std::vector<std::unique_ptr<unsigned char[]>> memory_;
};

// A CCM call's padding information over the given buffers.
inline BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO AuthInfo(Bytes &nonce, Bytes &aad, Bytes &tag)
{
    // Holds pointers into the three vectors, so they must outlive the calls that use it and must
    // not be resized meanwhile.
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = nonce.data();
    info.cbNonce = ULONG(nonce.size());
    info.pbAuthData = aad.empty() ? nullptr : aad.data();
    info.cbAuthData = ULONG(aad.size());
    info.pbTag = tag.data();
    info.cbTag = ULONG(tag.size());
    return info;
}

// AES-CCM encryption by OpenSSL alone: ciphertext followed by the tag.
inline Bytes OpensslCcmSeal(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &plain, int tagLength)
{
    // Any length but 16 selects AES-256, which reads 32 key bytes, so a key must be 16 or 32 bytes
    // long.
    const EVP_CIPHER *cipher = key.size() == 16 ? EVP_aes_128_ccm() : EVP_aes_256_ccm();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + tagLength);
    unsigned char none = 0;
    int n = 0;
    // The order is fixed by CCM: nonce and tag lengths before the key, then the total plaintext
    // length before any AAD, because the first authenticated block encodes it. That length call is
    // the one with both pointers null, which is why empty plaintext passes a dummy byte instead.
    bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tagLength, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(plain.size())) == 1 &&
              (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1) &&
              EVP_EncryptUpdate(ctx, plain.empty() ? &none : out.data(), &n, plain.empty() ? &none : plain.data(),
                                int(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data(), &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tagLength, out.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
}

// Skips everything but hex digits, so "b2 39" gives B2 39. A last digit without a partner is
// dropped.
inline Bytes Hex(const std::string &text)
{
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace tavro::plat::test
