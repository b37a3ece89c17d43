// Software CCMP end to end: the CCMP test MPDU of IEEE 802.11 through
// CcmpEncrypt over MDL chains and back through the replay-checked decrypt;
// a table of frames cross-checked against OpenSSL's AES-CCM with nonce and
// additional authentication data rebuilt here from the frame; refusals of
// altered, short, malformed and replayed frames; no ciphering without a key
// object.
#include <openssl/evp.h>

#include "keys_fixture.h"

namespace keys_test {
namespace {

// The test MPDU of IEEE 802.11's CCMP test vectors: a data frame with Retry
// set, sequence control 0x3380, key id 0, PN 0xB5039776E70C, under kTk.
const Bytes kVectorHeader = Hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
const Bytes kVectorCcmpHeader = Hex("0c e7 00 20 76 97 03 b5");
const Bytes kVectorPlain = Hex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
const Bytes kVectorSealed = Hex("f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19"
                                "78 45 ce 0b 16 f9 76 23");

// An MDL chain over test-owned segments: the frame's bytes (after Prefix
// bytes in the first segment) split at the given frame offsets, Tail bytes
// behind the frame in the last data segment, and an 8-byte MIC segment.
class Chain {
public:
    Chain(const Bytes &frame, const std::vector<size_t> &splits, size_t prefix = 0, size_t tail = 0)
        : prefix_(prefix), frameLength_(frame.size())
    {
        Bytes stream(prefix, 0xEE);
        stream.insert(stream.end(), frame.begin(), frame.end());
        stream.insert(stream.end(), tail, 0xDD);
        size_t start = 0;
        for (size_t i = 0; i <= splits.size(); i++) {
            size_t end = i < splits.size() ? prefix + splits[i] : stream.size();
            segments_.emplace_back(stream.begin() + start, stream.begin() + end);
            start = end;
        }
        segments_.emplace_back(8, 0xAA);
        for (Bytes &s : segments_) {
            PMDL mdl = NdisAllocateMdl(nullptr, s.data(), ULONG(s.size()));
            if (!mdls_.empty()) {
                mdls_.back()->Next = mdl;
            }
            mdls_.push_back(mdl);
        }
    }
    ~Chain()
    {
        for (PMDL mdl : mdls_) {
            NdisFreeMdl(mdl);
        }
    }
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;

    PMDL First() const { return mdls_.front(); }
    ULONG Prefix() const { return ULONG(prefix_); }
    // The frame as it lies in the chain now, followed by the MIC segment.
    Bytes Sealed() const
    {
        Bytes stream = Stream();
        Bytes out(stream.begin() + prefix_, stream.begin() + prefix_ + frameLength_);
        out.insert(out.end(), segments_.back().begin(), segments_.back().end());
        return out;
    }
    // The frame as it lies in the chain now, without the MIC segment.
    Bytes Data() const
    {
        Bytes sealed = Sealed();
        return Bytes(sealed.begin(), sealed.end() - 8);
    }
    // The bytes behind the frame in the data segments.
    Bytes Tail() const
    {
        Bytes stream = Stream();
        return Bytes(stream.begin() + prefix_ + frameLength_, stream.end());
    }

private:
    Bytes Stream() const
    {
        Bytes stream;
        for (size_t i = 0; i + 1 < segments_.size(); i++) {
            stream.insert(stream.end(), segments_[i].begin(), segments_[i].end());
        }
        return stream;
    }

    size_t prefix_;
    size_t frameLength_;
    std::vector<Bytes> segments_;
    std::vector<PMDL> mdls_;
};

// IEEE 802.11 CCMP, written here from the standard rather than from the
// driver: nonce = priority 0, A2, PN5..PN0; AAD = FC with subtype bits 4-6,
// Retry, PwrMgt and MoreData masked and Protected set, A1 A2 A3, SC masked to
// the fragment number, A4 when both DS bits are set.
size_t HeaderLength(const Bytes &frame) { return (frame[1] & 0x03) == 0x03 ? 30 : 24; }

Bytes Nonce(const Bytes &frame)
{
    const size_t h = HeaderLength(frame);
    Bytes nonce = {0};
    nonce.insert(nonce.end(), frame.begin() + 10, frame.begin() + 16);
    for (size_t i : {7, 6, 5, 4, 1, 0}) {
        nonce.push_back(frame[h + i]);
    }
    return nonce;
}

Bytes Aad(const Bytes &frame)
{
    const size_t h = HeaderLength(frame);
    Bytes aad = {UCHAR(frame[0] & 0x8F), UCHAR((frame[1] & ~0x38) | 0x40)};
    aad.insert(aad.end(), frame.begin() + 4, frame.begin() + 22);
    aad.push_back(frame[22] & 0x0F);
    aad.push_back(0);
    aad.insert(aad.end(), frame.begin() + 24, frame.begin() + h);
    return aad;
}

// Ciphertext followed by the 8-byte MIC, by OpenSSL alone.
Bytes OpensslSeal(const Bytes &key, const Bytes &nonce, const Bytes &aad, const Bytes &plain)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(plain.size() + 8);
    int n = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 8, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(plain.size())) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), int(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, out.data() + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 8, out.data() + plain.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
}

Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = UCHAR(seed + i * 13 + (i >> 7));
    }
    return b;
}

// A data frame to send or receive: header (with Address 4 for both DS bits),
// CCMP header with PN and key id, payload.
Bytes Frame(UCHAR fc0, UCHAR fc1, uint16_t sequenceControl, uint64_t pn, UCHAR keyId, const Bytes &payload)
{
    Bytes frame = {fc0, fc1, 0x2c, 0x00};
    const Bytes addresses = Pattern((fc1 & 0x03) == 0x03 ? 24 : 18, 0x51);
    frame.insert(frame.end(), addresses.begin(), addresses.begin() + 18);
    frame.push_back(UCHAR(sequenceControl));
    frame.push_back(UCHAR(sequenceControl >> 8));
    frame.insert(frame.end(), addresses.begin() + 18, addresses.end());
    Bytes ccmp = {UCHAR(pn), UCHAR(pn >> 8), 0, UCHAR(0x20 | (keyId << 6)), UCHAR(pn >> 16), UCHAR(pn >> 24),
                  UCHAR(pn >> 32), UCHAR(pn >> 40)};
    return Concat({frame, ccmp, payload});
}

class CcmpTest : public KeysTest {
protected:
    // The slot's pairwise CCMP key for the AP, installed with kTk.
    PKEY_ENTRY PairwiseKey(uint64_t receivePn = 0)
    {
        slot_ = RsnaSlot();
        EXPECT_EQ(SetPairwise(slot_, kApMac, kTk, receivePn), NDIS_STATUS_SUCCESS);
        return AcquireKey(kApMac);
    }
    PKEY_ENTRY AcquireKey(const UCHAR *peer)
    {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device_->Lock);
        PKEY_ENTRY key = MacSlotFindCcmpKey(slot_, peer, FALSE, 0);
        KeReleaseSpinLock(&device_->Lock, irql);
        EXPECT_NE(key, nullptr);
        return key;
    }
    PMAC_SLOT slot_ = nullptr;
};

// ---- The standard's test MPDU -------------------------------------------------------------

TEST_F(CcmpTest, StandardTestMpduEncryptsOverAwkwardChainsAndDecryptsInPlace)
{
    PKEY_ENTRY key = PairwiseKey();
    ASSERT_NE(key, nullptr);
    const Bytes plainFrame = Concat({kVectorHeader, kVectorCcmpHeader, kVectorPlain});
    const Bytes expected = Concat({kVectorHeader, kVectorCcmpHeader, kVectorSealed});

    const std::vector<std::vector<size_t>> splits = {
        {}, {32}, {3}, {23, 27}, {24, 25, 33, 40, 51}, {5, 10, 31, 32, 33, 34, 35, 50}};
    for (const auto &split : splits) {
        SCOPED_TRACE("splits " + ::testing::PrintToString(split));
        Chain chain(plainFrame, split, 4);
        ASSERT_EQ(CcmpEncrypt(device_.get(), key->KeyHandle, chain.First(), chain.Prefix(),
                              ULONG(expected.size())),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(chain.Sealed(), expected);
    }

    Bytes received = expected;
    ASSERT_EQ(CcmpDecryptFrame(key, received.data(), ULONG(received.size())), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(received.begin() + 32, received.end() - 8), kVectorPlain);
    EXPECT_EQ(LiveBlocks(POOL_TAG_CCMP_BUFFER), 0u) << "work buffer not returned";
}

// ---- Cross-check against OpenSSL -------------------------------------------------------------

struct ChainCase {
    const char *name;
    UCHAR fc0, fc1;
    uint16_t sequenceControl;
    UCHAR keyId;
    size_t payloadLength;
    std::vector<size_t> splits;  // frame offsets where a new MDL starts
    size_t prefix = 0;           // bytes before the header in the first MDL
    size_t tail = 0;             // bytes behind the frame in the last data MDL
};

const ChainCase kChainCases[] = {
    {"3-address, frame in one MDL", 0x08, 0x41, 0x0010, 0, 64, {}},
    {"first MDL ends with the CCMP header", 0x08, 0x41, 0x0020, 0, 64, {32}},
    {"split inside the 802.11 header", 0x08, 0x41, 0x0030, 1, 100, {1, 11, 23}},
    {"split inside the CCMP header", 0x08, 0x41, 0x0040, 2, 17, {26, 29}},
    {"4-address header", 0x08, 0x43, 0x0050, 0, 200, {27, 40, 100}},
    {"Retry, PwrMgt, MoreData, Data+CF-Ack subtype, fragment 5", 0x18, 0x79, 0x1235, 3, 48, {30, 31}},
    {"body in one-byte MDLs", 0x08, 0x42, 0x0060, 0, 5, {32, 33, 34, 35, 36}},
    {"1500-byte body in many MDLs", 0x08, 0x41, 0x0070, 1, 1500, {32, 132, 500, 501, 1000, 1531}},
    {"chain longer than the frame", 0x08, 0x41, 0x0080, 0, 40, {32, 50}, 0, 37},
    {"device header before the frame", 0x08, 0x41, 0x0090, 0, 300, {64}, 8},
    {"one-byte body", 0x08, 0x41, 0x00A0, 0, 1, {}},
    {"2304-byte body", 0x08, 0x41, 0x00B0, 0, 2304, {1000}},
};

TEST_F(CcmpTest, FramesMatchOpensslWithNonceAndAadRebuiltFromTheFrame)
{
    PKEY_ENTRY key = PairwiseKey();
    ASSERT_NE(key, nullptr);
    uint64_t pn = 0x0000123456789A00ull;
    for (const ChainCase &c : kChainCases) {
        SCOPED_TRACE(c.name);
        pn += 0x101;
        const Bytes payload = Pattern(c.payloadLength, unsigned(pn));
        const Bytes plainFrame = Frame(c.fc0, c.fc1, c.sequenceControl, pn, c.keyId, payload);
        const size_t h = HeaderLength(plainFrame);
        const Bytes expected = Concat({Bytes(plainFrame.begin(), plainFrame.begin() + h + 8),
                                       OpensslSeal(kTk, Nonce(plainFrame), Aad(plainFrame), payload)});

        Chain chain(plainFrame, c.splits, c.prefix, c.tail);
        ASSERT_EQ(CcmpEncrypt(device_.get(), key->KeyHandle, chain.First(), chain.Prefix(),
                              ULONG(expected.size())),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(chain.Sealed(), expected);
        EXPECT_EQ(chain.Tail(), Bytes(c.tail, 0xDD)) << "bytes behind the frame were touched";

        Bytes received = expected;
        ASSERT_EQ(CcmpDecryptFrame(key, received.data(), ULONG(received.size())), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Bytes(received.begin() + h + 8, received.end() - 8), payload);
    }
}

// ---- Refusals --------------------------------------------------------------------------------

struct RefusalCase {
    const char *name;
    size_t offset;      // byte of the sealed test MPDU to change (XOR), or SIZE_MAX for none
    UCHAR xorMask;
    size_t length;      // frame length handed over; 0 for the whole frame
    NDIS_STATUS expected;
};

const RefusalCase kRefusals[] = {
    {"payload byte flipped", 40, 0x01, 0, STATUS_UNSUCCESSFUL},
    {"MIC byte flipped", 59, 0x80, 0, STATUS_UNSUCCESSFUL},
    {"Address 1 changed", 4, 0x02, 0, STATUS_UNSUCCESSFUL},
    {"More Fragments set (not masked)", 1, 0x04, 0, STATUS_UNSUCCESSFUL},
    {"fragment number changed", 22, 0x01, 0, STATUS_UNSUCCESSFUL},
    {"PN changed", 24, 0x01, 0, STATUS_UNSUCCESSFUL},
    {"reserved CCMP byte set", 26, 0x01, 0, STATUS_UNSUCCESSFUL},
    {"Extended IV clear", 27, 0x20, 0, NDIS_STATUS_INVALID_PACKET},
    {"exactly header + 16 bytes", SIZE_MAX, 0, 40, NDIS_STATUS_BUFFER_TOO_SHORT},
    {"shorter than a header", SIZE_MAX, 0, 20, NDIS_STATUS_BUFFER_TOO_SHORT},
};

TEST_F(CcmpTest, AlteredShortOrMalformedFramesAreRefusedAndNotTakenForPlaintext)
{
    PKEY_ENTRY key = PairwiseKey();
    ASSERT_NE(key, nullptr);
    const Bytes sealed = Concat({kVectorHeader, kVectorCcmpHeader, kVectorSealed});
    for (const RefusalCase &c : kRefusals) {
        SCOPED_TRACE(c.name);
        Bytes frame = sealed;
        if (c.offset != SIZE_MAX) {
            frame[c.offset] ^= c.xorMask;
        }
        const ULONG length = c.length != 0 ? ULONG(c.length) : ULONG(frame.size());
        EXPECT_EQ(CcmpDecryptFrame(key, frame.data(), length), c.expected);
        EXPECT_NE(Bytes(frame.begin() + 32, frame.end() - 8), kVectorPlain);
        EXPECT_EQ(key->ReceivePn, 0u) << "a refused frame advanced the replay counter";
    }

    // The bits the additional data masks may change on the way.
    Bytes frame = sealed;
    frame[1] ^= 0x38;  // Retry cleared, Power Management and More Data set
    EXPECT_EQ(CcmpDecryptFrame(key, frame.data(), ULONG(frame.size())), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(frame.begin() + 32, frame.end() - 8), kVectorPlain);
}

// A PN not above the last accepted one is a replay (IEEE 802.11 replay
// detection); only frames that pass the MIC and are accepted move the
// counter.
TEST_F(CcmpTest, ReplaysAreRefusedAndOnlyHigherPacketNumbersAccepted)
{
    PKEY_ENTRY key = PairwiseKey(/*receivePn=*/10);
    ASSERT_NE(key, nullptr);
    auto sealed = [&](uint64_t pn) {
        const Bytes payload = Pattern(30, unsigned(pn));
        const Bytes plain = Frame(0x08, 0x42, 0x0100, pn, 0, payload);
        return Concat({Bytes(plain.begin(), plain.begin() + 32), OpensslSeal(kTk, Nonce(plain), Aad(plain), payload)});
    };
    struct Step {
        uint64_t pn;
        bool tamper;
        NDIS_STATUS expected;
        uint64_t counterAfter;
    };
    const Step steps[] = {
        {10, false, NDIS_STATUS_INVALID_DATA, 10},   // the PN the key was set with
        {9, false, NDIS_STATUS_INVALID_DATA, 10},
        {11, false, NDIS_STATUS_SUCCESS, 11},
        {11, false, NDIS_STATUS_INVALID_DATA, 11},   // the same frame again
        {500, true, STATUS_UNSUCCESSFUL, 11},        // a forged high PN does not move the counter
        {12, false, NDIS_STATUS_SUCCESS, 12},
        {0x0000FFFFFFFFFFFFull, false, NDIS_STATUS_SUCCESS, 0x0000FFFFFFFFFFFFull},
        {13, false, NDIS_STATUS_INVALID_DATA, 0x0000FFFFFFFFFFFFull},
    };
    uint64_t counter = 10;
    for (const Step &s : steps) {
        SCOPED_TRACE("PN " + std::to_string(s.pn));
        Bytes frame = sealed(s.pn);
        if (s.tamper) {
            frame[40] ^= 1;
        }
        const Bytes before = frame;
        NDIS_STATUS status = CcmpDecryptFrame(key, frame.data(), ULONG(frame.size()));
        EXPECT_EQ(key->ReceivePn, counter) << "deciphering alone moved the counter";
        if (status == NDIS_STATUS_SUCCESS) {
            status = CcmpAcceptPn(key, s.pn);
        }
        EXPECT_EQ(status, s.expected);
        EXPECT_EQ(key->ReceivePn, s.counterAfter);
        if (s.expected == NDIS_STATUS_INVALID_DATA) {
            EXPECT_EQ(frame, before) << "a replay was deciphered";
        }
        counter = s.counterAfter;
    }
}

// Frames of one key deciphered at once on several processors count in the
// order they are accepted: of two frames with one PN, or a PN accepted after
// a higher one, the second is the replay.
TEST_F(CcmpTest, FramesDecipheredAtOnceCountInTheOrderTheyAreAccepted)
{
    PKEY_ENTRY key = PairwiseKey();
    ASSERT_NE(key, nullptr);
    auto sealed = [&](uint64_t pn) {
        const Bytes payload = Pattern(30, unsigned(pn));
        const Bytes plain = Frame(0x08, 0x42, 0x0100, pn, 0, payload);
        return Concat({Bytes(plain.begin(), plain.begin() + 32), OpensslSeal(kTk, Nonce(plain), Aad(plain), payload)});
    };
    // All four pass the check before deciphering, none having been accepted.
    const std::pair<uint64_t, NDIS_STATUS> accepts[] = {
        {20, NDIS_STATUS_SUCCESS}, {20, NDIS_STATUS_INVALID_DATA}, {22, NDIS_STATUS_SUCCESS}, {21, NDIS_STATUS_INVALID_DATA}};
    for (const auto &[pn, expected] : accepts) {
        Bytes frame = sealed(pn);
        ASSERT_EQ(CcmpDecryptFrame(key, frame.data(), ULONG(frame.size())), NDIS_STATUS_SUCCESS);
    }
    for (const auto &[pn, expected] : accepts) {
        EXPECT_EQ(CcmpAcceptPn(key, pn), expected) << "PN " << pn;
    }
    EXPECT_EQ(key->ReceivePn, 22u);
}

// Without a key object nothing is ciphered: the payload stays as it was
// and the caller gets a failure to drop the frame on.
TEST_F(CcmpTest, NoKeyObjectMeansNoCiphering)
{
    const Bytes plainFrame = Concat({kVectorHeader, kVectorCcmpHeader, kVectorPlain});
    const Bytes sealed = Concat({kVectorHeader, kVectorCcmpHeader, kVectorSealed});
    Chain chain(plainFrame, {32});
    EXPECT_EQ(CcmpEncrypt(device_.get(), nullptr, chain.First(), 0, ULONG(sealed.size())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(chain.Data(), plainFrame);

    Bytes frame = sealed;
    EXPECT_EQ(CcmpDecrypt(nullptr, frame.data(), ULONG(frame.size())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(frame, sealed);

    KEY_ENTRY stored = {};
    stored.InUse = 1;
    stored.Cipher = DOT11_CIPHER_ALGO_CCMP;
    EXPECT_EQ(CcmpDecryptFrame(&stored, frame.data(), ULONG(frame.size())), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(frame, sealed);
}

// RC4 for WEP opens beside AES above NDIS 6.0, and neither under it; its
// keys are made at DISPATCH_LEVEL from an IV and key.
TEST_F(CcmpTest, Rc4ProviderOpensOnlyBesideTheAesOne)
{
    ASSERT_NE(device_->Rc4AlgorithmHandle, nullptr);
    Bytes memory(device_->KeyObjectLength), secret = Pattern(16, 0x21);
    BCRYPT_KEY_HANDLE key = nullptr;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device_->Lock);
    EXPECT_EQ(BCryptGenerateSymmetricKey(device_->Rc4AlgorithmHandle, &key, memory.data(), ULONG(memory.size()),
                                         secret.data(), ULONG(secret.size()), 0),
              STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    KeReleaseSpinLock(&device_->Lock, irql);

    CloseDevice();
    OpenDevice(NDIS_RUNTIME_VERSION_60);
    EXPECT_EQ(device_->AlgorithmHandle, nullptr);
    EXPECT_EQ(device_->Rc4AlgorithmHandle, nullptr);
}

TEST_F(CcmpTest, EncryptRefusesChainsThatCannotHoldTheFrame)
{
    PKEY_ENTRY key = PairwiseKey();
    ASSERT_NE(key, nullptr);
    const Bytes plainFrame = Concat({kVectorHeader, kVectorCcmpHeader, kVectorPlain});
    const ULONG sealedLength = ULONG(plainFrame.size() + 8);
    {
        SCOPED_TRACE("frame length beyond the chain");
        Chain chain(plainFrame, {32});
        EXPECT_EQ(CcmpEncrypt(device_.get(), key->KeyHandle, chain.First(), 0, sealedLength + 1),
                  NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(chain.Data(), plainFrame);
    }
    {
        SCOPED_TRACE("no payload");
        Chain chain(Concat({kVectorHeader, kVectorCcmpHeader}), {});
        EXPECT_EQ(CcmpEncrypt(device_.get(), key->KeyHandle, chain.First(), 0, 40), NDIS_STATUS_BUFFER_TOO_SHORT);
    }
    {
        // A payload split across MDLs needs the work buffer; one within a
        // single MDL is enciphered in place without it.
        SCOPED_TRACE("no work buffer");
        plat::FaultFailTag(POOL_TAG_CCMP_BUFFER);
        Chain split(plainFrame, {40});
        EXPECT_EQ(CcmpEncrypt(device_.get(), key->KeyHandle, split.First(), 0, sealedLength),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(split.Data(), plainFrame);
        Chain whole(plainFrame, {32});
        EXPECT_EQ(CcmpEncrypt(device_.get(), key->KeyHandle, whole.First(), 0, sealedLength), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(whole.Sealed(), Concat({kVectorHeader, kVectorCcmpHeader, kVectorSealed}));
        plat::FaultClear();
    }
}

}  // namespace
}  // namespace keys_test
