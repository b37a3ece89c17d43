// RC4 through the CNG stand-in: the key streams of RFC 6229 at several key
// lengths and offsets, the stream carried from call to call, a WEP-style key
// per message, and the checks a stream cipher's calls get.
#include "cng_fixture.h"

namespace tavro::plat::test {
namespace {

using CngRc4Test = CngTest;

// Key 01 02 .. n, as RFC 6229 numbers its test keys.
Bytes CountingKey(size_t bytes)
{
    Bytes key(bytes);
    for (size_t i = 0; i < bytes; i++) {
        key[i] = static_cast<unsigned char>(i + 1);
    }
    return key;
}

NTSTATUS Stream(bool decrypt, BCRYPT_KEY_HANDLE key, Bytes &data)
{
    ULONG written = 0;
    NTSTATUS status = (decrypt ? BCryptDecrypt : BCryptEncrypt)(key, data.data(), ULONG(data.size()), nullptr,
                                                                nullptr, 0, data.data(), ULONG(data.size()),
                                                                &written, 0);
    EXPECT_EQ(written, NT_SUCCESS(status) ? data.size() : 0u);
    return status;
}

TEST_F(CngRc4Test, KeyStreamsMatchRfc6229AcrossCallsInEitherDirection)
{
    BCRYPT_ALG_HANDLE provider = OpenRc4();
    struct Vector {
        size_t keyBytes;
        size_t offset;
        const char *stream;  // the 16 key-stream bytes at the offset
    };
    const Vector vectors[] = {
        {5, 0, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"},
        {5, 240, "28 cb 11 32 c9 6c e2 86 42 1d ca ad b8 b6 9e ae"},
        {5, 4096, "ff 25 b5 89 95 99 67 07 e5 1f bd f0 8b 34 d8 75"},
        {7, 1520, "d2 aa 90 2b d4 2d 0d 7c fd 34 0c d4 58 10 52 9f"},
        {8, 256, "d0 a9 90 ff 2c 05 fe f5 b9 03 73 c9 ff 4b 87 0a"},
        {16, 0, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97"},
        {16, 16, "52 48 c4 95 90 14 12 6a 6e 8a 84 f1 1d 1a 9e 1c"},
        {16, 4080, "ff 38 26 5c 16 42 c1 ab e8 d3 c2 fe 5e 57 2b f8"},
        {32, 0, "ea a6 bd 25 88 0b f9 3d 3f 5d 1e 4c a2 61 1d 91"},
        {32, 4096, "f3 e4 c0 a2 e0 2d 1d 01 f7 f0 a7 46 18 af 2b 48"},
    };
    for (const Vector &v : vectors) {
        SCOPED_TRACE(std::to_string(v.keyBytes * 8) + "-bit key, offset " + std::to_string(v.offset));
        // One call up to the offset, then the 16 bytes: the key keeps its
        // place in the stream between calls.
        BCRYPT_KEY_HANDLE whole = MakeKey(provider, CountingKey(v.keyBytes));
        Bytes skip(v.offset), block(16);
        ASSERT_EQ(Stream(false, whole, skip), STATUS_SUCCESS);
        ASSERT_EQ(Stream(false, whole, block), STATUS_SUCCESS);
        EXPECT_EQ(block, Hex(v.stream));

        // Decryption runs the same stream, here in 7-byte pieces.
        BCRYPT_KEY_HANDLE pieces = MakeKey(provider, CountingKey(v.keyBytes));
        Bytes stream;
        for (size_t done = 0; done < v.offset + 16; done += 7) {
            Bytes piece(std::min<size_t>(7, v.offset + 16 - done));
            ASSERT_EQ(Stream(true, pieces, piece), STATUS_SUCCESS);
            stream.insert(stream.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(Bytes(stream.end() - 16, stream.end()), Hex(v.stream));
    }
}

// WEP makes an RC4 key per MPDU from its IV and key; the receiver's key
// from the same bytes deciphers it.
TEST_F(CngRc4Test, AKeyPerMessageRoundTripsInPlace)
{
    BCRYPT_ALG_HANDLE provider = OpenRc4();
    const Bytes plain = Hex("aa aa 03 00 00 00 08 00 45 00 00 4e 66 1a 00 00 80 11 be 64 0a 00 01 22");
    for (size_t secretBytes : {size_t(8), size_t(16)}) {  // IV with a 40-bit or a 104-bit key
        SCOPED_TRACE(std::to_string(secretBytes) + "-byte IV and key");
        Bytes secret = CountingKey(secretBytes);
        Bytes data = plain;
        ASSERT_EQ(Stream(false, MakeKey(provider, secret), data), STATUS_SUCCESS);
        EXPECT_NE(data, plain);
        ASSERT_EQ(Stream(true, MakeKey(provider, secret), data), STATUS_SUCCESS);
        EXPECT_EQ(data, plain);
    }
}

TEST_F(CngRc4Test, StreamCallsSecretsAndPropertiesAreChecked)
{
    BCRYPT_ALG_HANDLE provider = OpenRc4();
    BCRYPT_KEY_HANDLE key = MakeKey(provider, Bytes(13, 0x42));
    Bytes input(32, 0x01), output(32), nonce(13), aad, tag(8);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, aad, tag);
    struct Case {
        const char *name;
        VOID *padding;
        PUCHAR iv;
        ULONG ivLength;
        ULONG outputLength;
        ULONG flags;
        NTSTATUS expected;
        ULONG result;
    };
    const Case cases[] = {
        {"padding information", &info, nullptr, 0, 32, 0, STATUS_INVALID_PARAMETER, 0},
        {"an IV", nullptr, nonce.data(), 13, 32, 0, STATUS_INVALID_PARAMETER, 0},
        {"block padding flag", nullptr, nullptr, 0, 32, 0x00000001, STATUS_INVALID_PARAMETER, 0},
        {"output one byte short", nullptr, nullptr, 0, 31, 0, STATUS_BUFFER_TOO_SMALL, 32},
    };
    for (bool decrypt : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(decrypt ? "decrypt: " : "encrypt: ") + c.name);
            ULONG written = 99;
            EXPECT_EQ((decrypt ? BCryptDecrypt : BCryptEncrypt)(key, input.data(), 32, c.padding, c.iv, c.ivLength,
                                                                output.data(), c.outputLength, &written, c.flags),
                      c.expected);
            EXPECT_EQ(written, c.result);
        }
    }
    // A refused call leaves the stream where it was: the next call gives
    // the stream's first bytes.
    Bytes first(32, 0x01);
    ASSERT_EQ(Stream(false, MakeKey(provider, Bytes(13, 0x42)), first), STATUS_SUCCESS);
    ULONG written = 0;
    EXPECT_EQ(BCryptEncrypt(key, input.data(), 32, nullptr, nullptr, 0, nullptr, 0, &written, 0), STATUS_SUCCESS);
    EXPECT_EQ(written, 32u) << "size asked with no output";
    Bytes data(32, 0x01);
    ASSERT_EQ(Stream(false, key, data), STATUS_SUCCESS);
    EXPECT_EQ(data, first);

    // Secrets of 1 to 64 bytes.
    for (auto [length, expected] : {std::pair<ULONG, NTSTATUS>{0, STATUS_INVALID_PARAMETER}, {1, STATUS_SUCCESS},
                                    {64, STATUS_SUCCESS}, {65, STATUS_INVALID_PARAMETER}}) {
        SCOPED_TRACE("secret of " + std::to_string(length) + " bytes");
        Bytes memory(ObjectLength(provider)), secret(65, 0x07);
        BCRYPT_KEY_HANDLE made = nullptr;
        EXPECT_EQ(BCryptGenerateSymmetricKey(provider, &made, memory.data(), ULONG(memory.size()), secret.data(),
                                             length, 0),
                  expected);
        if (made != nullptr) {
            EXPECT_EQ(BCryptDestroyKey(made), STATUS_SUCCESS);
        }
    }

    // A stream cipher: no chaining mode but N/A, blocks of one byte.
    ULONG block = 0, bytes = 0;
    EXPECT_EQ(BCryptGetProperty(provider, BCRYPT_BLOCK_LENGTH, (PUCHAR)&block, sizeof(block), &bytes, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(block, 1u);
    char16_t mode[32] = {};
    EXPECT_EQ(BCryptGetProperty(key, BCRYPT_CHAINING_MODE, (PUCHAR)mode, sizeof(mode), &bytes, 0), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(mode), std::u16string(BCRYPT_CHAIN_MODE_NA));
    EXPECT_EQ(BCryptSetProperty(provider, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_CCM,
                                sizeof(BCRYPT_CHAIN_MODE_CCM), 0),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptSetProperty(provider, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_NA,
                                sizeof(BCRYPT_CHAIN_MODE_NA), 0),
              STATUS_SUCCESS);
}

}  // namespace
}  // namespace tavro::plat::test
