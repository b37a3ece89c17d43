// AES-CCM through the CNG stand-in: published known-answer vectors (each
// also checked against OpenSSL called directly, so a mistyped vector shows),
// round trips in place and tag mismatches.
#include "cng_fixture.h"

namespace tavro::plat::test {
namespace {

struct Vector {
    const char *name;
    Bytes key, nonce, aad, plain, sealed;  // sealed: ciphertext then 8-byte tag
};

std::vector<Vector> KnownAnswers()
{
    return {
        // The CCMP test MPDU of IEEE 802.11's test-vector annex: a data frame
        // with Retry set, A1 0f:d2:e1:28:a5:7c, A2 50:30:f1:84:44:08,
        // A3 ab:ae:a5:b8:fc:ba, sequence control 0x3380, key id 0,
        // PN 0xB5039776E70C. Nonce: priority 0, A2, PN5..PN0. AAD: frame
        // control with Retry masked, the three addresses, sequence control
        // masked to the fragment number.
        {"ieee80211_ccmp_mpdu", Hex("c9 7c 1f 67 ce 37 11 85 51 4a 8a 19 f2 bd d5 2f"),
         Hex("00 50 30 f1 84 44 08 b5 03 97 76 e7 0c"),
         Hex("08 40 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 00 00"),
         Hex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50"),
         Hex("f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19"
             "78 45 ce 0b 16 f9 76 23")},
        // RFC 3610, packet vectors #1 and #2 (M = 8, L = 2).
        {"rfc3610_packet_1", Hex("c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb cc cd ce cf"),
         Hex("00 00 00 03 02 01 00 a0 a1 a2 a3 a4 a5"), Hex("00 01 02 03 04 05 06 07"),
         Hex("08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e"),
         Hex("58 8c 97 9a 61 c6 63 d2 f0 66 d0 c2 c0 f9 89 80 6d 5f 6b 61 da c3 84"
             "17 e8 d1 2c fd f9 26 e0")},
        {"rfc3610_packet_2", Hex("c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb cc cd ce cf"),
         Hex("00 00 00 04 03 02 01 a0 a1 a2 a3 a4 a5"), Hex("00 01 02 03 04 05 06 07"),
         Hex("08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f"),
         Hex("72 c9 1a 36 e1 35 f8 cf 29 1c a8 94 08 5c 87 e3 cc 15 c4 39 c9 e4 3a 3b"
             "a0 91 d5 6e 10 40 09 16")},
    };
}

using CngCcmTest = CngTest;

TEST_F(CngCcmTest, KnownAnswersMatchThePublishedVectorsAndOpenssl)
{
    BCRYPT_ALG_HANDLE provider = OpenCcm();
    for (Vector v : KnownAnswers()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(OpensslCcmSeal(v.key, v.nonce, v.aad, v.plain, 8), v.sealed);

        BCRYPT_KEY_HANDLE key = MakeKey(provider, v.key);
        Bytes tag(8);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(v.nonce, v.aad, tag);
        Bytes data = v.plain;  // in place, as the driver ciphers frames
        ULONG written = 0;
        ASSERT_EQ(BCryptEncrypt(key, data.data(), ULONG(data.size()), &info, nullptr, 0, data.data(),
                                ULONG(data.size()), &written, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(written, v.plain.size());
        Bytes sealed = data;
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        EXPECT_EQ(sealed, v.sealed);

        ASSERT_EQ(BCryptDecrypt(key, data.data(), ULONG(data.size()), &info, nullptr, 0, data.data(),
                                ULONG(data.size()), &written, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(data, v.plain);
    }
}

TEST_F(CngCcmTest, RoundTripsMatchOpensslAcrossLengthsAndKeySizes)
{
    BCRYPT_ALG_HANDLE provider = OpenCcm();
    struct Case {
        size_t keyLength, nonceLength, aadLength, plainLength, tagLength;
    };
    const Case cases[] = {
        {16, 13, 22, 0, 8},     {16, 13, 22, 1, 8},  {16, 13, 0, 16, 8},   {16, 13, 28, 17, 8},
        {16, 13, 22, 1500, 8},  {16, 13, 30, 2304, 8}, {16, 7, 8, 100, 16}, {32, 12, 16, 64, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.keyLength) + ", nonce " + std::to_string(c.nonceLength) + ", aad " +
                     std::to_string(c.aadLength) + ", data " + std::to_string(c.plainLength) + ", tag " +
                     std::to_string(c.tagLength));
        auto pattern = [](size_t n, unsigned seed) {
            Bytes b(n);
            for (size_t i = 0; i < n; i++) {
                b[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 8));
            }
            return b;
        };
        Bytes secret = pattern(c.keyLength, 0x11), nonce = pattern(c.nonceLength, 0x22);
        Bytes aad = pattern(c.aadLength, 0x33), plain = pattern(c.plainLength, 0x44), tag(c.tagLength);
        BCRYPT_KEY_HANDLE key = MakeKey(provider, secret);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, aad, tag);

        Bytes cipher(plain.size());
        ULONG written = 0;
        ASSERT_EQ(BCryptEncrypt(key, plain.data(), ULONG(plain.size()), &info, nullptr, 0, cipher.data(),
                                ULONG(cipher.size()), &written, 0),
                  STATUS_SUCCESS);
        Bytes sealed = cipher;
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        EXPECT_EQ(sealed, OpensslCcmSeal(secret, nonce, aad, plain, int(c.tagLength)));

        Bytes back(plain.size());
        ASSERT_EQ(BCryptDecrypt(key, cipher.data(), ULONG(cipher.size()), &info, nullptr, 0, back.data(),
                                ULONG(back.size()), &written, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(written, plain.size());
        EXPECT_EQ(back, plain);
    }
}

// A frame altered anywhere the tag covers is refused, and what is left in
// the buffer cannot be taken for plaintext.
TEST_F(CngCcmTest, TamperingGivesAuthTagMismatchAndNoPlaintext)
{
    BCRYPT_ALG_HANDLE provider = OpenCcm();
    const Vector v = KnownAnswers()[0];
    BCRYPT_KEY_HANDLE key = MakeKey(provider, v.key);
    struct Case {
        const char *name;
        size_t area;  // 0 ciphertext, 1 AAD, 2 tag, 3 nonce
        size_t byte;
        unsigned char mask;
    };
    const Case cases[] = {
        {"ciphertext bit", 0, 5, 0x01}, {"last ciphertext bit", 0, 19, 0x80}, {"AAD byte", 1, 10, 0xFF},
        {"AAD frame control", 1, 0, 0x08}, {"tag bit", 2, 7, 0x40}, {"nonce PN byte", 3, 12, 0x01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data(v.sealed.begin(), v.sealed.begin() + 20);
        Bytes tag(v.sealed.begin() + 20, v.sealed.end());
        Bytes aad = v.aad, nonce = v.nonce;
        Bytes *areas[] = {&data, &aad, &tag, &nonce};
        (*areas[c.area])[c.byte] ^= c.mask;
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, aad, tag);
        ULONG written = 99;
        EXPECT_EQ(BCryptDecrypt(key, data.data(), ULONG(data.size()), &info, nullptr, 0, data.data(),
                                ULONG(data.size()), &written, 0),
                  STATUS_AUTH_TAG_MISMATCH);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(data, Bytes(data.size(), 0));
    }
    // The key still deciphers a sound frame after the refusals.
    Bytes data(v.sealed.begin(), v.sealed.begin() + 20);
    Bytes tag(v.sealed.begin() + 20, v.sealed.end());
    Bytes aad = v.aad, nonce = v.nonce;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, aad, tag);
    ULONG written = 0;
    EXPECT_EQ(BCryptDecrypt(key, data.data(), 20, &info, nullptr, 0, data.data(), 20, &written, 0), STATUS_SUCCESS);
    EXPECT_EQ(data, v.plain);
}

}  // namespace
}  // namespace tavro::plat::test
