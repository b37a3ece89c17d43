// Deciphering on receive: CCMP frames sealed by OpenSSL under the keys of
// the slot that holds a key for their transmitter (else slot 1), with the
// refusals; WEP frames sealed by the test's own RC4 and CRC-32; frames no
// routine takes go up protected; reassembly of protected fragments.
#include "rx_fixture.h"

#include <functional>

namespace rx_test {
namespace {

// The three keys differ, so deciphering with the wrong one fails the MIC instead of passing
// unnoticed.
const Bytes kKeyA = Pattern(16, 0x11);
const Bytes kKeyB = Pattern(16, 0x77);
const Bytes kGroupKey = Pattern(16, 0x3c);
const UCHAR kZero[6] = {};

// ---- WEP, written from IEEE 802.11 --------------------------------------------------

uint32_t Crc32(const Bytes &data)
{
    // Bitwise CRC-32, least significant bit first, starting from all ones and inverted at the end.
    uint32_t crc = 0xFFFFFFFF;
    for (UCHAR b : data) {
        crc ^= b;
        for (int i = 0; i < 8; i++) {
            // The bracket is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied just for a set bit, without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}

// The output is the data XORed with the key stream, so the same call enciphers and deciphers. The
// key must not be empty, since its size is used as a divisor.
Bytes Rc4(const Bytes &key, const Bytes &data)
{
    UCHAR s[256];
    for (int i = 0; i < 256; i++) {
        s[i] = UCHAR(i);
    }
    // Key schedule: the key is repeated over all 256 steps, so a 5-byte key is read from its start
    // again at step 5.
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + s[i] + key[i % key.size()]) & 0xFF;
        std::swap(s[i], s[j]);
    }
    Bytes out(data.size());
    for (size_t n = 0, i = 0, j = 0; n < data.size(); n++) {
        i = (i + 1) & 0xFF;
        j = (j + s[i]) & 0xFF;
        std::swap(s[i], s[j]);
        out[n] = data[n] ^ s[(s[i] + s[j]) & 0xFF];
    }
    return out;
}

// header | IV (3 bytes) key id | RC4(IV || key) of body and its CRC-32.
Bytes WepSeal(const Bytes &plainFrame, const Bytes &key, const Bytes &iv, UCHAR keyId, bool badIcv = false)
{
    // The frame must hold a full 24-byte header; four-address frames do not fit this helper. The
    // result is 8 bytes longer than the input, 4 for IV and key id and 4 for the ICV.
    Bytes header(plainFrame.begin(), plainFrame.begin() + 24);
    header[1] |= 0x40;
    Bytes body(plainFrame.begin() + 24, plainFrame.end());
    // One bit is flipped before enciphering, so a bad ICV still deciphers to the right body and
    // fails at the checksum alone.
    uint32_t icv = Crc32(body) ^ (badIcv ? 1u : 0u);
    Bytes clear = Concat({body, Bytes{UCHAR(icv), UCHAR(icv >> 8), UCHAR(icv >> 16), UCHAR(icv >> 24)}});
    // The key id sits in the top two bits, so id 2 becomes 0x80. The IV travels in clear and also
    // leads the RC4 key, giving 3 + 5 = 8 key bytes for a 40-bit WEP key.
    return Concat({header, iv, Bytes{UCHAR(keyId << 6)}, Rc4(Concat({iv, key}), clear)});
}

// Ties the helpers to published values, so that a failing WEP test points at the receive engine
// and not at the test's own cipher.
TEST(WepReference, TheTestsCrcAndRc4MatchTheirKnownValues)
{
    EXPECT_EQ(Crc32(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
    // RFC 6229, key 0102030405: the first key-stream bytes.
    Bytes stream = Rc4(Bytes{1, 2, 3, 4, 5}, Bytes(8, 0));
    // Enciphering zeros leaves the key stream itself, which can be compared directly.
    EXPECT_EQ(stream, (Bytes{0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27}));
}

class RxSecurityTest : public RxTest {
protected:
    // Control slot, then slot 1 under RSNA-PSK with CCMP, the pairwise key
    // kKeyA for kAp and the group key kGroupKey at key id 1 without address.
    PMAC_SLOT RsnaStation()
    {
        // The first claim takes the control slot, which gets no data frames, so the station has to
        // be the second.
        Claim();
        PMAC_SLOT slot = Claim();
        Rsna(slot);
        EXPECT_EQ(Pairwise(slot, kAp, kKeyA), NDIS_STATUS_SUCCESS);
        Bytes group = CcmpMaterial(kGroupKey);
        EXPECT_EQ(MacSlotSetDefaultKey(slot, kZero, 1, FALSE, DOT11_CIPHER_ALGO_CCMP, ULONG(group.size()),
                                       group.data()),
                  NDIS_STATUS_SUCCESS);
        return slot;
    }
    static void Rsna(PMAC_SLOT slot)
    {
        EXPECT_EQ(MacSlotSetAuthAlgorithm(slot, DOT11_AUTH_ALGO_RSNA_PSK, TRUE), NDIS_STATUS_SUCCESS);
        MacSlotSetCipher(slot, TRUE, DOT11_CIPHER_ALGO_CCMP, TRUE);
        MacSlotSetCipher(slot, FALSE, DOT11_CIPHER_ALGO_CCMP, TRUE);
    }
    // Hands the status back unchecked, because one test expects the key to be refused.
    static NDIS_STATUS Pairwise(PMAC_SLOT slot, const UCHAR *peer, const Bytes &key)
    {
        Bytes material = CcmpMaterial(key);
        return MacSlotSetKeyMappingKey(slot, peer, DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP,
                                       ULONG(material.size()), material.data(), TRUE);
    }
    // A sealed frame cut to its header, CCMP header and 8 bytes.
    static Bytes Truncated16(Bytes f)
    {
        // In CcmpRefusals the sealed frame is 24 + 8 + 1 + 8 = 41 bytes, so the cut to 40 takes
        // one byte and leaves room for a CCMP header and a MIC but no body.
        f.resize(24 + 16);
        return f;
    }
};

TEST_F(RxSecurityTest, CcmpFramesDecipherPerTransmitterAndGroupByKeyId)
{
    PMAC_SLOT station = RsnaStation();
    EXPECT_EQ(Pairwise(station, kAp2, kKeyB), NDIS_STATUS_SUCCESS);

    const Bytes fromA = Data(kOwn, Pattern(60, 1), 1, 0, false, kAp);
    const Bytes fromB = Data(kOwn, Pattern(61, 2), 2, 0, false, kAp2);
    const Bytes group = Data(kMulticast, Pattern(62, 3), 3, 0, false, kAp);
    // All three frames carry PN 1 and all must pass, which holds only if each key keeps its own
    // replay counter. The last argument of the third call is the key id under which the group key
    // was set.
    Feed(CcmpSeal(fromA, kKeyA, 1));
    Feed(CcmpSeal(fromB, kKeyB, 1));
    Feed(CcmpSeal(group, kGroupKey, 1, 1));
    const auto seen = Seen_();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].fragments[0], fromA);
    EXPECT_EQ(seen[1].fragments[0], fromB);
    EXPECT_EQ(seen[2].fragments[0], group);
    for (const auto &s : seen) {
        EXPECT_EQ(s.isProtected, 1);
        EXPECT_EQ(s.proxy, ProxyOf(1));
    }
    EXPECT_EQ(FreeCount(), kBuffers);
}

// With three slots claimed, an unprotected data frame is copied to slots 1 and 2. Here the key for
// kAp2 exists in slot 2 alone, so that slot gets the frame by itself and on loan.
TEST_F(RxSecurityTest, TheSlotHoldingTheTransmittersKeyDeciphersAndReceives)
{
    RsnaStation();
    PMAC_SLOT second = Claim();
    Rsna(second);
    EXPECT_EQ(Pairwise(second, kAp2, kKeyB), NDIS_STATUS_SUCCESS);
    const Bytes fromB = Data(kOwn, Pattern(40, 5), 9, 0, false, kAp2);
    Feed(CcmpSeal(fromB, kKeyB, 1));
    const auto seen = Seen_();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].proxy, ProxyOf(2));
    EXPECT_EQ(seen[0].flags, ULONG(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL)) << "lent to its own slot";
    EXPECT_EQ(seen[0].fragments[0], fromB);
}

struct RefusalCase {
    const char *what;
    // A function, so that the frame is sealed when its case runs. The lambdas capture the test's
    // locals by reference and must not outlive it.
    std::function<Bytes()> frame;
};

TEST_F(RxSecurityTest, CcmpRefusals)
{
    RsnaStation();
    const Bytes plain = Data(kOwn, Pattern(50, 9), 4);
    // This accepted frame moves the key's counter to 100, the value that the replay cases are
    // measured against.
    Feed(CcmpSeal(plain, kKeyA, 100));
    ASSERT_EQ(Seen_().size(), 1u);
    // From the bad MIC on, the PNs rise from 101 to 105, above any used earlier. Those frames are
    // therefore fresh, and their refusal comes from the named defect and not from the replay
    // check.
    const RefusalCase cases[] = {
        {"replayed PN", [&] { return CcmpSeal(plain, kKeyA, 100); }},
        {"older PN", [&] { return CcmpSeal(plain, kKeyA, 50); }},
        {"bad MIC", [&] { Bytes f = CcmpSeal(plain, kKeyA, 101); f.back() ^= 1; return f; }},
        {"ExtIV clear", [&] { Bytes f = CcmpSeal(plain, kKeyA, 102); f[24 + 3] &= ~0x20; return f; }},
        {"reserved byte set", [&] { Bytes f = CcmpSeal(plain, kKeyA, 103); f[24 + 2] = 1; return f; }},
        {"header + 16 bytes", [&] { return Truncated16(CcmpSeal(Data(kOwn, Pattern(1, 1), 5), kKeyA, 104)); }},
        {"wrong key", [&] { return CcmpSeal(plain, kKeyB, 105); }},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        ClearSeen();
        Feed(c.frame());
        EXPECT_TRUE(Seen_().empty());
        EXPECT_EQ(FreeCount(), kBuffers);
    }
    ClearSeen();
    Feed(CcmpSeal(plain, kKeyA, 200));
    EXPECT_EQ(Seen_().size(), 1u) << "the refusals left the key's PN where it was";
}

// Frames are deciphered as their reads complete and counted against the
// key's PN later, in the device's order. A frame whose turn comes after its
// key was replaced is dropped and leaves the new key's counter alone.
TEST_F(RxSecurityTest, AFrameWhoseKeyIsReplacedBeforeItsTurnIsDropped)
{
    PMAC_SLOT station = RsnaStation();
    // Another processor runs the ordered part: the frame is deciphered and
    // waits in the queue.
    device_->Rx.Processing = TRUE;
    // Deciphered under kKeyA at once, but left in the queue with PN 100 not yet counted.
    Feed(CcmpSeal(Data(kOwn, Pattern(40, 1), 1), kKeyA, 100));
    EXPECT_EQ(Pairwise(station, kAp, kKeyB), NDIS_STATUS_SUCCESS);
    device_->Rx.Processing = FALSE;
    const Bytes plain = Data(kOwn, Pattern(40, 2), 2);
    // This read finds the ordered part free and drains the queue, the old frame first. Had that
    // frame's PN 100 been counted against the new key, PN 1 would be refused as a replay and
    // nothing would come up.
    Feed(CcmpSeal(plain, kKeyB, 1));
    auto seen = Seen_();
    ASSERT_EQ(seen.size(), 1u) << "only the frame under the new key";
    EXPECT_EQ(seen[0].fragments[0], plain);
    EXPECT_EQ(FreeCount(), kBuffers);
}

TEST_F(RxSecurityTest, FramesNoRoutineTakesGoUpProtected)
{
    // Open system without WEP: nothing deciphers.
    Claim();
    Claim();
    Bytes sealed = CcmpSeal(Data(kOwn, Pattern(30, 1)), kKeyA, 1);
    Feed(sealed);
    auto seen = Seen_();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].fragments[0], sealed) << "Protected bit, security header and MIC in place";
    EXPECT_EQ(seen[0].isProtected, 1);
}

TEST_F(RxSecurityTest, WithoutTheCngProvidersCcmpFramesGoUpProtected)
{
    // Closed and opened again so that the open runs under the lower NDIS version. It still
    // succeeds; what fails is setting the CCMP key, and without a key the frame goes up as it was
    // sealed.
    CcmpCloseProvider(device_.get());
    tavro::ndis::SetVersion(NDIS_RUNTIME_VERSION_60);
    ASSERT_EQ(CcmpOpenProvider(device_.get()), STATUS_SUCCESS);
    Claim();
    PMAC_SLOT station = Claim();
    Rsna(station);
    EXPECT_NE(Pairwise(station, kAp, kKeyA), NDIS_STATUS_SUCCESS);
    Bytes sealed = CcmpSeal(Data(kOwn, Pattern(30, 1)), kKeyA, 1);
    Feed(sealed);
    auto seen = Seen_();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].fragments[0], sealed);
}

struct FragmentCase {
    const char *what;
    bool secondProtected;
    // Given as if the first fragment had PN 10, and shifted to the case's real base when sealing:
    // 12 with base 110 becomes 112. The unprotected and group cases do not read it.
    uint64_t secondPn;
    bool secondGroup;
    size_t indications;
};

TEST_F(RxSecurityTest, ProtectedFragmentsJoinOnlyUnderOneKeyWithFollowingPns)
{
    RsnaStation();
    const FragmentCase cases[] = {
        {"PNs follow", true, 11, false, 1},
        {"PN gap", true, 12, false, 0},
        {"unprotected after protected", false, 0, false, 0},
        {"another key", true, 11, true, 0},
    };
    // The base grows by 100 per case, so PNs stay above those already accepted under kKeyA, and
    // the new sequence number keeps a case from joining fragments of the one before.
    uint64_t base = 10;
    uint16_t seq = 20;
    for (const FragmentCase &c : cases) {
        SCOPED_TRACE(c.what);
        ClearSeen();
        const Bytes first = Concat({Header(0x08, 0x06, kOwn, kAp, kAp, seq, 0), Pattern(40, 1)});
        // The group case is sent to a multicast address under the group key with PN base + 1. Its
        // number follows the first fragment's, so a PN gap cannot be the reason for the refusal.
        const Bytes second = Concat({Header(0x08, 0x02, c.secondGroup ? kMulticast : kOwn, kAp, kAp, seq, 1),
                                     Pattern(41, 2)});
        Feed(CcmpSeal(first, kKeyA, base));
        if (!c.secondProtected) {
            Feed(second);
        } else if (c.secondGroup) {
            Feed(CcmpSeal(second, kGroupKey, base + 1, 1));
        } else {
            Feed(CcmpSeal(second, kKeyA, base + (c.secondPn - 10)));
        }
        const auto seen = Seen_();
        ASSERT_EQ(seen.size(), c.indications);
        if (c.indications == 1) {
            ASSERT_EQ(seen[0].fragments.size(), 2u);
            // The first fragment keeps its header, with the Protected bit cleared again; the
            // second comes up as its body alone.
            EXPECT_EQ(seen[0].fragments[0], first);
            EXPECT_EQ(seen[0].fragments[1], Pattern(41, 2));
        }
        // Also holds for the refused pairs: the waiting first fragment must be freed together with
        // the one that did not fit.
        EXPECT_EQ(FreeCount(), kBuffers);
        base += 100;
        seq++;
    }
}

class RxWepTest : public RxSecurityTest {
protected:
    // Keys are set at ids 0 and 2 and differ, so a wrong pick fails the ICV. Id 3 stays empty for
    // the test of a missing key.
    void SetUp() override
    {
        RxSecurityTest::SetUp();
        Claim();
        station_ = Claim();
        EXPECT_EQ(MacSlotSetAuthAlgorithm(station_, DOT11_AUTH_ALGO_80211_OPEN, TRUE), NDIS_STATUS_SUCCESS);
        MacSlotSetCipher(station_, TRUE, DOT11_CIPHER_ALGO_WEP, TRUE);
        MacSlotSetCipher(station_, FALSE, DOT11_CIPHER_ALGO_WEP, TRUE);
        EXPECT_EQ(MacSlotSetDefaultKey(station_, kZero, 0, FALSE, DOT11_CIPHER_ALGO_WEP, ULONG(kWep40.size()),
                                       const_cast<UCHAR *>(kWep40.data())),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(MacSlotSetDefaultKey(station_, kZero, 2, FALSE, DOT11_CIPHER_ALGO_WEP, ULONG(kWep40b.size()),
                                       const_cast<UCHAR *>(kWep40b.data())),
                  NDIS_STATUS_SUCCESS);
    }
    const Bytes kWep40 = {0x01, 0x02, 0x03, 0x04, 0x05};
    const Bytes kWep40b = Pattern(5, 0x42);
    PMAC_SLOT station_ = nullptr;
};

TEST_F(RxWepTest, TheKeyIdPicksTheKeyAndAWrongIcvDropsTheFrame)
{
    const Bytes plain = Data(kOwn, Pattern(70, 4));
    const Bytes iv = {0xfb, 0x02, 0x9e};
    Feed(WepSeal(plain, kWep40, iv, 0));
    Feed(WepSeal(plain, kWep40b, iv, 2));
    Feed(WepSeal(plain, kWep40, iv, 2));       // key id 2 holds the other key: the ICV fails
    Feed(WepSeal(plain, kWep40, iv, 0, true)); // a wrong ICV
    // Management frames are deciphered too: shared-key authentication sends its third frame under
    // WEP.
    Bytes authentication = Concat({Header(0xB0, 0x00, kOwn, kAp, kAp), Pattern(20, 6)});
    Feed(WepSeal(authentication, kWep40, iv, 0));
    const auto seen = Seen_();
    // Five frames went in; the two with a failing ICV are missing and the others keep their order.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].fragments[0], plain);
    EXPECT_EQ(seen[1].fragments[0], plain);
    EXPECT_EQ(seen[2].fragments[0], authentication);
    EXPECT_EQ(seen[0].isProtected, 1);
    EXPECT_EQ(FreeCount(), kBuffers);
}

TEST_F(RxWepTest, ShortFramesAndEmptyKeySlots)
{
    const Bytes iv = {1, 2, 3};
    Bytes sealed = WepSeal(Data(kOwn, {}), kWep40, iv, 0);  // header + 8: an empty body
    Feed(sealed);
    ASSERT_EQ(Seen_().size(), 1u);
    EXPECT_EQ(Seen_()[0].fragments[0], Data(kOwn, {}));
    // Lengths 28 to 31 hold the IV and key id but not a whole ICV. They pass the header + 4 check
    // on protected frames, so the refusal has to come from the WEP routine.
    for (size_t length = 24 + 4; length < 24 + 8; length++) {
        ClearSeen();
        Bytes shorter = sealed;
        shorter.resize(length);
        Feed(shorter);
        EXPECT_TRUE(Seen_().empty()) << length;
    }
    // Key id 3 holds no key: the frame goes up as it came.
    ClearSeen();
    Bytes noKey = WepSeal(Data(kOwn, Pattern(10, 1)), kWep40, iv, 3);
    Feed(noKey);
    ASSERT_EQ(Seen_().size(), 1u);
    EXPECT_EQ(Seen_()[0].fragments[0], noKey);
    EXPECT_EQ(FreeCount(), kBuffers);
}

}  // namespace
}  // namespace rx_test
