// The CNG stand-in's checks: the statuses the provider gives for faulty
// arguments, and the verifier's findings for leaked objects, calls at a
// forbidden IRQL and handles that are no live object.
#include <functional>

#include "cng_fixture.h"

namespace tavro::plat::test {
namespace {

using CngChecksTest = CngTest;

// A sound BCryptEncrypt or BCryptDecrypt call that a case then spoils.
struct CipherCall {
    BCRYPT_KEY_HANDLE key = nullptr;
    // These sizes are all valid for CCM: the nonce may have 7 to 13 bytes, the tag 8 lies in the
    // permitted range, and the ciphertext is as long as the 32-byte input.
    Bytes nonce = Bytes(13, 0x01), aad = Bytes(22, 0x02), tag = Bytes(8), input = Bytes(32, 0x03);
    Bytes output = Bytes(32);
    // Filled in once the object exists, because it points into this object's own nonce, aad and
    // tag. A copy of the struct therefore still refers to the buffers of the original.
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info{};
    PUCHAR iv = nullptr;
    ULONG ivLength = 0;
    ULONG outputLength = 32;
    ULONG flags = 0;
    // When false, the call gets a null pointer in place of info.
    bool withInfo = true;
};

// Each row changes one thing in a sound call, and the whole table runs for encryption and for
// decryption with the same expected statuses. A refusal can thus be put down to the one changed
// argument.
TEST_F(CngChecksTest, CipherArgumentsAreCheckedAsTheProviderDoes)
{
    BCRYPT_ALG_HANDLE provider = OpenCcm();
    BCRYPT_KEY_HANDLE key = MakeKey(provider, Bytes(16, 0x5A));
    struct Case {
        const char *name;
        std::function<void(CipherCall &)> spoil;
        NTSTATUS expected;
    };
    // The bad lengths sit just outside the limits: nonces of 6 and 14 around 7 to 13, tags of 2
    // and 18 around 4 to 16, and 7 because tag lengths go up in twos. The rows change the length
    // and leave the buffers at 13 and 8 bytes, so a length that is too long has to be refused
    // before the buffer is touched.
    const Case cases[] = {
        {"sound call", [](CipherCall &) {}, STATUS_SUCCESS},
        {"NULL key", [](CipherCall &c) { c.key = nullptr; }, STATUS_INVALID_HANDLE},
        {"no padding information", [](CipherCall &c) { c.withInfo = false; }, STATUS_INVALID_PARAMETER},
        {"info size", [](CipherCall &c) { c.info.cbSize = 80; }, STATUS_INVALID_PARAMETER},
        {"info version", [](CipherCall &c) { c.info.dwInfoVersion = 2; }, STATUS_INVALID_PARAMETER},
        {"nonce of 6 bytes", [](CipherCall &c) { c.info.cbNonce = 6; }, STATUS_INVALID_PARAMETER},
        {"nonce of 14 bytes", [](CipherCall &c) { c.info.cbNonce = 14; }, STATUS_INVALID_PARAMETER},
        {"no nonce", [](CipherCall &c) { c.info.pbNonce = nullptr; }, STATUS_INVALID_PARAMETER},
        {"tag of 7 bytes", [](CipherCall &c) { c.info.cbTag = 7; }, STATUS_INVALID_PARAMETER},
        {"tag of 18 bytes", [](CipherCall &c) { c.info.cbTag = 18; }, STATUS_INVALID_PARAMETER},
        {"tag of 2 bytes", [](CipherCall &c) { c.info.cbTag = 2; }, STATUS_INVALID_PARAMETER},
        {"no tag", [](CipherCall &c) { c.info.pbTag = nullptr; }, STATUS_INVALID_PARAMETER},
        {"AAD length without AAD", [](CipherCall &c) { c.info.pbAuthData = nullptr; }, STATUS_INVALID_PARAMETER},
        {"output one byte short", [](CipherCall &c) { c.outputLength = 31; }, STATUS_BUFFER_TOO_SMALL},
        {"an IV beside the nonce", [](CipherCall &c) { c.iv = c.nonce.data(); c.ivLength = 13; },
         STATUS_INVALID_PARAMETER},
        {"block padding flag", [](CipherCall &c) { c.flags = 0x00000001; }, STATUS_INVALID_PARAMETER},
        {"chained calls", [](CipherCall &c) { c.info.dwFlags = BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG; },
         STATUS_NOT_SUPPORTED},
    };
    for (bool decrypt : {false, true}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(decrypt ? "decrypt: " : "encrypt: ") + k.name);
            // Built anew for each case, so that one row's change does not carry over to the next.
            CipherCall c;
            c.key = key;
            // Must come before spoil, since many rows edit fields of info and a later AuthInfo
            // would undo their change.
            c.info = AuthInfo(c.nonce, c.aad, c.tag);
            k.spoil(c);
            // The other rows expect a refusal over their arguments, which does not depend on the
            // tag, so they can decrypt unsealed input.
            if (decrypt && k.expected == STATUS_SUCCESS) {
                // A sound decryption needs a sound tag: seal the input first.
                CipherCall seal = c;
                ULONG n = 0;
                // The plaintext is read from the copy and the ciphertext lands in c.input. The tag
                // goes through c.info into c.tag, where the decryption below finds it.
                ASSERT_EQ(BCryptEncrypt(key, seal.input.data(), 32, &c.info, nullptr, 0, c.input.data(), 32, &n, 0),
                          STATUS_SUCCESS);
            }
            // A start value other than 32, so that the size checked below has to come from the
            // call.
            ULONG written = 1234;
            NTSTATUS status = (decrypt ? BCryptDecrypt : BCryptEncrypt)(
                c.key, c.input.data(), ULONG(c.input.size()), c.withInfo ? &c.info : nullptr, c.iv, c.ivLength,
                c.output.data(), c.outputLength, &written, c.flags);
            EXPECT_EQ(status, k.expected);
            if (k.expected == STATUS_BUFFER_TOO_SMALL) {
                EXPECT_EQ(written, 32u);  // the size needed
            }
        }
    }
    // A NULL output asks for the size only.
    CipherCall c;
    c.info = AuthInfo(c.nonce, c.aad, c.tag);
    ULONG written = 0;
    // A null output with length 0 succeeds, unlike the row with a 31-byte output, which fails as
    // too small. Both report 32.
    EXPECT_EQ(BCryptEncrypt(key, c.input.data(), 32, &c.info, nullptr, 0, nullptr, 0, &written, 0), STATUS_SUCCESS);
    EXPECT_EQ(written, 32u);
    // The size query must not produce a tag: the buffer still holds the zeros it was created with.
    EXPECT_EQ(c.tag, Bytes(8, 0));
}

TEST_F(CngChecksTest, ProviderOpenRefusesUnknownAlgorithmsProvidersAndFlags)
{
    struct Case {
        const char16_t *algorithm;
        const char16_t *implementation;
        ULONG flags;
        NTSTATUS expected;
    };
    // AES-CCM is refused as an algorithm name because CCM is a chaining mode, set as a property on
    // an AES provider. A null implementation is accepted and selects the default provider.
    const Case cases[] = {
        {BCRYPT_AES_ALGORITHM, MS_PRIMITIVE_PROVIDER, BCRYPT_PROV_DISPATCH, STATUS_SUCCESS},
        {BCRYPT_AES_ALGORITHM, nullptr, 0, STATUS_SUCCESS},
        {BCRYPT_RC4_ALGORITHM, MS_PRIMITIVE_PROVIDER, BCRYPT_PROV_DISPATCH, STATUS_SUCCESS},
        {u"RC2", MS_PRIMITIVE_PROVIDER, BCRYPT_PROV_DISPATCH, STATUS_NOT_FOUND},
        {u"AES-CCM", MS_PRIMITIVE_PROVIDER, BCRYPT_PROV_DISPATCH, STATUS_NOT_FOUND},
        {BCRYPT_AES_ALGORITHM, u"Some Other Provider", BCRYPT_PROV_DISPATCH, STATUS_NOT_FOUND},
        {BCRYPT_AES_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0x00000100, STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        BCRYPT_ALG_HANDLE provider = nullptr;
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&provider, c.algorithm, c.implementation, c.flags), c.expected);
        // A handle has to come back exactly when the open succeeds. The variable is reset to null
        // on each pass, so an earlier handle cannot hide a mistake.
        EXPECT_EQ(provider != nullptr, c.expected == STATUS_SUCCESS);
        if (provider != nullptr) {
            EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
        }
    }
    // With no place to return the handle, the call fails even though the algorithm is valid.
    EXPECT_EQ(BCryptOpenAlgorithmProvider(nullptr, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(CngChecksTest, PropertiesAndChainingMode)
{
    BCRYPT_ALG_HANDLE provider = nullptr;
    // Opened directly instead of through OpenCcm, because the test first looks at the mode a new
    // provider starts in.
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, BCRYPT_AES_ALGORITHM, MS_PRIMITIVE_PROVIDER,
                                          BCRYPT_PROV_DISPATCH),
              STATUS_SUCCESS);
    char16_t mode[32] = {};
    ULONG written = 0;
    EXPECT_EQ(BCryptGetProperty(provider, BCRYPT_CHAINING_MODE, (PUCHAR)mode, sizeof(mode), &written, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(mode), BCRYPT_CHAIN_MODE_CBC);
    // The size is in bytes and includes the terminating null: ChainingModeCBC has 15 characters,
    // so 16 times 2 gives 32.
    EXPECT_EQ(written, sizeof(BCRYPT_CHAIN_MODE_CBC));

    // A key made in CBC mode cannot do CCM.
    Bytes memory(ObjectLength(provider)), secret(16, 0x77);
    BCRYPT_KEY_HANDLE cbcKey = nullptr;
    ASSERT_EQ(BCryptGenerateSymmetricKey(provider, &cbcKey, memory.data(), ULONG(memory.size()), secret.data(), 16, 0),
              STATUS_SUCCESS);
    // The nonce and tag lengths are valid for CCM and the AAD is empty, so the refusal below comes
    // from the key's mode and not from a bad length.
    Bytes nonce(13), aad, tag(8), data(16);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, aad, tag);
    EXPECT_EQ(BCryptEncrypt(cbcKey, data.data(), 16, &info, nullptr, 0, data.data(), 16, &written, 0),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptDestroyKey(cbcKey), STATUS_SUCCESS);

    EXPECT_EQ(BCryptSetProperty(provider, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
                                sizeof(BCRYPT_CHAIN_MODE_GCM), 0),
              STATUS_NOT_SUPPORTED);
    // Differs from the CCM name in its last letter, so a match on the beginning of the name would
    // not be enough to pass.
    EXPECT_EQ(BCryptSetProperty(provider, BCRYPT_CHAINING_MODE, (PUCHAR)u"ChainingModeCCX",
                                sizeof(u"ChainingModeCCX"), 0),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptSetProperty(provider, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_CCM,
                                sizeof(BCRYPT_CHAIN_MODE_CCM), 0),
              STATUS_SUCCESS);
    // Read back to show that the accepted mode has replaced CBC.
    EXPECT_EQ(BCryptGetProperty(provider, BCRYPT_CHAINING_MODE, (PUCHAR)mode, sizeof(mode), &written, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(mode), BCRYPT_CHAIN_MODE_CCM);

    // ObjectLength: a ULONG; a short buffer gives the size needed.
    ULONG length = 0;
    // Offers 2 bytes for a 4-byte ULONG. The call fails but still reports 4, so a caller can retry
    // with the right size.
    EXPECT_EQ(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, (PUCHAR)&length, 2, &written, 0),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(written, sizeof(ULONG));
    // No buffer at all is a size query and succeeds, whereas a buffer that is too short is an
    // error.
    EXPECT_EQ(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, nullptr, 0, &written, 0), STATUS_SUCCESS);
    EXPECT_EQ(written, sizeof(ULONG));
    EXPECT_EQ(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, (PUCHAR)&length, sizeof(length), &written, 0),
              STATUS_SUCCESS);
    // The value itself is left open. Code that supplies key object memory has to ask for the
    // length and not assume one.
    EXPECT_GT(length, 0u);

    BCRYPT_AUTH_TAG_LENGTHS_STRUCT tags{};
    EXPECT_EQ(BCryptGetProperty(provider, BCRYPT_AUTH_TAG_LENGTH, (PUCHAR)&tags, sizeof(tags), &written, 0),
              STATUS_SUCCESS);
    // Minimum 4, maximum 16 and step 2 permit tags of 4, 6, 8 and so on up to 16 bytes. The tag
    // rows of the cipher argument test rest on these limits.
    EXPECT_EQ(tags.dwMinLength, 4u);
    EXPECT_EQ(tags.dwMaxLength, 16u);
    EXPECT_EQ(tags.dwIncrement, 2u);

    EXPECT_EQ(BCryptGetProperty(nullptr, BCRYPT_OBJECT_LENGTH, (PUCHAR)&length, sizeof(length), &written, 0),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
}

TEST_F(CngChecksTest, KeyGenerationChecksSecretAndKeyObjectMemory)
{
    BCRYPT_ALG_HANDLE provider = OpenCcm();
    ULONG length = ObjectLength(provider);
    // The secret buffer has 32 bytes, but the length argument decides how much of it is the key,
    // so the calls below vary that argument alone.
    Bytes memory(length), secret(32, 0x42);
    BCRYPT_KEY_HANDLE key = nullptr;
    // One byte less than ObjectLength reports is already too little memory for the key object.
    EXPECT_EQ(BCryptGenerateSymmetricKey(provider, &key, memory.data(), length - 1, secret.data(), 16, 0),
              STATUS_BUFFER_TOO_SMALL);
    // AES keys have 16, 24 or 32 bytes, so 15 is refused.
    EXPECT_EQ(BCryptGenerateSymmetricKey(provider, &key, memory.data(), length, secret.data(), 15, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenerateSymmetricKey(provider, &key, memory.data(), length, nullptr, 16, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenerateSymmetricKey(nullptr, &key, memory.data(), length, secret.data(), 16, 0),
              STATUS_INVALID_HANDLE);
    // None of the four refused calls may leave a key registered, or it would count as a leak.
    EXPECT_EQ(TrackedCount("cng.key"), 0u);

    // Without caller memory the provider holds the key object itself.
    ASSERT_EQ(BCryptGenerateSymmetricKey(provider, &key, nullptr, 0, secret.data(), 16, 0), STATUS_SUCCESS);
    EXPECT_EQ(TrackedCount("cng.key"), 1u);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(nullptr), STATUS_INVALID_HANDLE);
    // The null handles above gave an error status but no finding. A handle that was once valid and
    // is now dead does give one, as DeadHandlesAndOverwrittenKeyObjectsAreFindings shows.
    EXPECT_EQ(TakeRules(), std::vector<std::string>{});
}

TEST_F(CngChecksTest, UndestroyedKeyAndUnclosedProviderAreLeaksAtUnload)
{
    for (const char16_t *algorithm : {BCRYPT_AES_ALGORITHM, BCRYPT_RC4_ALGORITHM}) {
        // The conversion to u16string makes this compare the characters; two bare pointers would
        // compare addresses.
        SCOPED_TRACE(std::u16string(algorithm) == BCRYPT_AES_ALGORITHM ? "AES" : "RC4");
        BCRYPT_ALG_HANDLE provider = nullptr;
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&provider, algorithm, MS_PRIMITIVE_PROVIDER, BCRYPT_PROV_DISPATCH),
                  STATUS_SUCCESS);
        // One fixed size serves both algorithms, so it must be no smaller than the key object of
        // either. The 16-byte secret is a valid key length for both.
        Bytes memory(512), secret(16, 0x01);
        BCRYPT_KEY_HANDLE key = nullptr;
        ASSERT_EQ(
            BCryptGenerateSymmetricKey(provider, &key, memory.data(), ULONG(memory.size()), secret.data(), 16, 0),
            STATUS_SUCCESS);

        VerifierCheckUnload();
        std::vector<std::string> rules = TakeRules();
        // Sorted so that the test does not depend on the order in which the two leaks are
        // reported.
        std::sort(rules.begin(), rules.end());
        EXPECT_EQ(rules, (std::vector<std::string>{"leak.cng.key", "leak.cng.provider"}));

        // Released one at a time with a check after each. The provider is reported a second time
        // because every unload check looks at what is still open, even if an earlier check has
        // named it.
        EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
        VerifierCheckUnload();
        EXPECT_EQ(TakeRules(), std::vector<std::string>{"leak.cng.provider"});

        EXPECT_EQ(BCryptCloseAlgorithmProvider(provider, 0), STATUS_SUCCESS);
        VerifierCheckUnload();
        EXPECT_EQ(TakeRules(), std::vector<std::string>{});
    }
}

TEST_F(CngChecksTest, DispatchProviderServesDispatchLevelButOpenIsPassiveOnly)
{
    BCRYPT_ALG_HANDLE provider = OpenCcm(BCRYPT_PROV_DISPATCH);
    // The length is queried and the key object memory set aside before the IRQL goes up.
    ULONG length = ObjectLength(provider);
    Bytes memory(length), secret(16, 0x09);
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    BCRYPT_KEY_HANDLE key = nullptr;
    EXPECT_EQ(BCryptGenerateSymmetricKey(provider, &key, memory.data(), length, secret.data(), 16, 0),
              STATUS_SUCCESS);
    Bytes nonce(13), aad(22), tag(8), data(40);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, aad, tag);
    ULONG written = 0;
    EXPECT_EQ(BCryptEncrypt(key, data.data(), 40, &info, nullptr, 0, data.data(), 40, &written, 0), STATUS_SUCCESS);
    // Works in place on the ciphertext just written, with the tag that the encryption left in tag,
    // so the authentication succeeds.
    EXPECT_EQ(BCryptDecrypt(key, data.data(), 40, &info, nullptr, 0, data.data(), 40, &written, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{});

    BCRYPT_ALG_HANDLE late = nullptr;
    // The call succeeds in spite of the wrong IRQL. The violation shows as a verifier finding and
    // not in the status, so a test that looked at the status alone would miss it.
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&late, BCRYPT_AES_ALGORITHM, MS_PRIMITIVE_PROVIDER, BCRYPT_PROV_DISPATCH),
              STATUS_SUCCESS);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"cng.irql"});
    // Closed while still at DISPATCH_LEVEL, and the last check expects no finding from that: the
    // passive rule tested here applies to opening.
    EXPECT_EQ(BCryptCloseAlgorithmProvider(late, 0), STATUS_SUCCESS);
    KeLowerIrql(old);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{});
}

TEST_F(CngChecksTest, PassiveProviderAtDispatchLevelIsAFinding)
{
    BCRYPT_ALG_HANDLE provider = OpenCcm(0);
    // Made before the IRQL is raised, so that the encryption is the one provider call at
    // DISPATCH_LEVEL and the test can expect exactly one finding.
    BCRYPT_KEY_HANDLE key = MakeKey(provider, Bytes(16, 0x0A));
    Bytes nonce(13), aad(22), tag(8), data(40);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, aad, tag);
    ULONG written = 0;
    KIRQL old = PASSIVE_LEVEL;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(BCryptEncrypt(key, data.data(), 40, &info, nullptr, 0, data.data(), 40, &written, 0), STATUS_SUCCESS);
    KeLowerIrql(old);
    // Read as whole findings because the message text is checked too, which the rule names from
    // TakeRules do not include.
    std::vector<Finding> findings = VerifierFindings();
    // Has to stop the test on failure, since the lines below index the first finding.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, "cng.irql");
    EXPECT_NE(findings[0].message.find("BCryptEncrypt called at DISPATCH_LEVEL"), std::string::npos);
    EXPECT_NE(findings[0].message.find("without BCRYPT_PROV_DISPATCH"), std::string::npos);
    // The finding was expected, so it is dropped here and does not count as outstanding.
    VerifierClear();
}

TEST_F(CngChecksTest, DeadHandlesAndOverwrittenKeyObjectsAreFindings)
{
    BCRYPT_ALG_HANDLE provider = OpenCcm();
    ULONG length = ObjectLength(provider);
    Bytes memory(length), secret(16, 0x0B);
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_EQ(BCryptGenerateSymmetricKey(provider, &key, memory.data(), length, secret.data(), 16, 0),
              STATUS_SUCCESS);

    // A key made into memory that overlaps a live key's key object.
    BCRYPT_KEY_HANDLE second = nullptr;
    // Twice the memory one key object needs. The whole range counts as in use: with length L,
    // second holds 0 to 2L, so third at L to 2L overlaps it although one object would fit into the
    // first half.
    Bytes bigger(2 * length);
    ASSERT_EQ(BCryptGenerateSymmetricKey(provider, &second, bigger.data(), ULONG(bigger.size()), secret.data(), 16, 0),
              STATUS_SUCCESS);
    BCRYPT_KEY_HANDLE third = nullptr;
    EXPECT_EQ(BCryptGenerateSymmetricKey(provider, &third, bigger.data() + length, length, secret.data(), 16, 0),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"cng.key-object-in-use"});
    // Destroyed without a finding, as the refused third key has not written over its memory.
    EXPECT_EQ(BCryptDestroyKey(second), STATUS_SUCCESS);

    // Key object memory reused while the key lives.
    Bytes nonce(13), aad(22), tag(8), data(16);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = AuthInfo(nonce, aad, tag);
    ULONG written = 0;
    // Wipes the key object while the key is still registered, as a driver would by reusing the
    // memory too early.
    memset(memory.data(), 0xEE, memory.size());
    EXPECT_EQ(BCryptEncrypt(key, data.data(), 16, &info, nullptr, 0, data.data(), 16, &written, 0),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"cng.key-object-overwritten"});
    // An overwritten key can no longer encrypt, but it can still be destroyed. That succeeds,
    // takes the key off the register and reports the overwriting once more.
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"cng.key-object-overwritten"});

    // A destroyed key and a closed provider are no longer handles.
    EXPECT_EQ(BCryptEncrypt(key, data.data(), 16, &info, nullptr, 0, data.data(), 16, &written, 0),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_INVALID_HANDLE);
    BCRYPT_ALG_HANDLE closed = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&closed, BCRYPT_AES_ALGORITHM, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(closed, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(closed, 0), STATUS_INVALID_HANDLE);
    // One finding for each use of a dead handle: the encryption with the destroyed key, the second
    // destroy and the second close.
    EXPECT_EQ(TakeRules(),
              (std::vector<std::string>{"cng.invalid-handle", "cng.invalid-handle", "cng.invalid-handle"}));
}

TEST_F(CngChecksTest, InjectedFaultFailsKeyCreationWithoutALiveKey)
{
    BCRYPT_ALG_HANDLE provider = OpenCcm();
    Bytes memory(ObjectLength(provider)), secret(16, 0x0C);
    // Applies to the next key generation alone; the repeated call further down goes through.
    FaultFailCall("BCryptGenerateSymmetricKey", STATUS_NO_MEMORY);
    BCRYPT_KEY_HANDLE key = nullptr;
    EXPECT_EQ(BCryptGenerateSymmetricKey(provider, &key, memory.data(), ULONG(memory.size()), secret.data(), 16, 0),
              STATUS_NO_MEMORY);
    EXPECT_EQ(TrackedCount("cng.key"), 0u);
    // Uses the same memory again. Had the failed call kept its claim on it, this one would be
    // refused as an overlap with a live key object.
    ASSERT_EQ(BCryptGenerateSymmetricKey(provider, &key, memory.data(), ULONG(memory.size()), secret.data(), 16, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
}

}  // namespace
}  // namespace tavro::plat::test
