// The peers' ciphers against the standard's test vectors, and what the
// access point sends with them: fragments, CCMP and WEP MPDUs as a monitor
// hears them; the hidden-SSID access point, the probing client, the raw node.
#include <sstream>

#include "air_fixture.h"
#include "sim/peers/access_point.h"
#include "sim/peers/ciphers.h"
#include "sim/peers/client_station.h"
#include "sim/peers/monitor.h"

namespace tavro::sim::test {
namespace {

using namespace frames;

Bytes Hex(const std::string &text)
{
    Bytes out;
    std::istringstream s(text);
    for (std::string b; s >> b;) {
        out.push_back(uint8_t(std::stoul(b, nullptr, 16)));
    }
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The CCMP test MPDU of IEEE 802.11's test-vector annex (Retry set, sequence
// control 0x3380, key id 0, PN 0xB5039776E70C).
const Bytes kCcmpTk = Hex("c9 7c 1f 67 ce 37 11 85 51 4a 8a 19 f2 bd d5 2f");
const Bytes kCcmpHeader = Hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
const Bytes kCcmpPlain = Hex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
const Bytes kCcmpSealed = Hex("0c e7 00 20 76 97 03 b5 f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19"
                              " 78 45 ce 0b 16 f9 76 23");

// The WEP test vector of the same annex: key "01234", IV fb 02 9e, key id 2,
// a NetBIOS name query behind LLC/SNAP, ICV 1b d0 b6 04.
const Bytes kWepKey = Hex("30 31 32 33 34");
const Bytes kWepPlain = Hex(
    "aa aa 03 00 00 00 08 00 45 00 00 4e 66 1a 00 00 80 11 be 64 0a 00 01 22 0a ff ff ff 00 89 00 89 00 3a 00 00 80"
    " a6 01 10 00 01 00 00 00 00 00 00 20 45 43 45 4a 45 48 45 43 46 43 45 50 46 45 45 49 45 46 46 43 43 41 43 41 43"
    " 41 43 41 43 41 41 41 00 00 20 00 01");
const Bytes kWepSealed = Hex(
    "fb 02 9e 80 f6 9c 58 06 bd 6c e8 46 26 bc be fb 94 74 65 0a ad 1f 79 09 b0 f6 4d 5f 58 a5 03 a2 58 b7 ed 22 eb"
    " 0e a6 49 30 d3 a0 56 a5 57 42 fc ce 14 1d 48 5f 8a a8 36 de a1 8d f4 2c 53 80 80 5a d0 c6 1a 5d 6f 58 f4 10 40"
    " b2 4b 7d 1a 69 38 56 ed 0d 43 98 e7 ae e3 bf 0e 2a 2c a8 f7");
const Bytes kWepHeader = Hex("08 01 00 00 00 01 02 03 04 05 00 40 96 00 00 01 ff ff ff ff ff ff 00 00");

TEST(PeerCiphers, StandardVectorsSealAndOpenAndAlteredFramesAreRefused)
{
    Bytes protectedHeader = kCcmpHeader;  // Protected is already set in the vector
    auto sealed = cipher::CcmpEncrypt(kCcmpTk, Concat({kCcmpHeader, kCcmpPlain}), 0xB5039776E70CULL, 0);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, Concat({protectedHeader, kCcmpSealed}));
    auto opened = cipher::CcmpDecrypt(kCcmpTk, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->pn, 0xB5039776E70CULL);
    EXPECT_EQ(opened->keyId, 0);
    EXPECT_EQ(Bytes(opened->mpdu.begin() + 24, opened->mpdu.end()), kCcmpPlain);
    EXPECT_EQ(opened->mpdu[1] & kFlagProtected, 0);

    Bytes wepHeader = kWepHeader;
    auto wep = cipher::WepEncrypt(kWepKey, {0xfb, 0x02, 0x9e}, 2, Concat({kWepHeader, kWepPlain}));
    ASSERT_TRUE(wep);
    wepHeader[1] |= kFlagProtected;
    EXPECT_EQ(*wep, Concat({wepHeader, kWepSealed}));
    auto wepOpened = cipher::WepDecrypt(kWepKey, *wep);
    ASSERT_TRUE(wepOpened);
    EXPECT_EQ(wepOpened->keyId, 2);
    EXPECT_EQ(Bytes(wepOpened->mpdu.begin() + 24, wepOpened->mpdu.end()), kWepPlain);

    // One bit changed anywhere covered (AAD, body, MIC or ICV) and the frame
    // does not open; nor does a CCMP header with ExtIV clear.
    for (size_t at : {size_t(4), size_t(24 + 8), sealed->size() - 1}) {
        Bytes bad = *sealed;
        bad[at] ^= 0x01;
        EXPECT_FALSE(cipher::CcmpDecrypt(kCcmpTk, bad)) << at;
    }
    Bytes noExtIv = *sealed;
    noExtIv[24 + 3] &= uint8_t(~0x20);
    EXPECT_FALSE(cipher::CcmpDecrypt(kCcmpTk, noExtIv));
    Bytes badIcv = *wep;
    badIcv.back() ^= 0x80;
    EXPECT_FALSE(cipher::WepDecrypt(kWepKey, badIcv));
    EXPECT_FALSE(cipher::CcmpDecrypt(kCcmpTk, Bytes(sealed->begin(), sealed->begin() + 24 + 15)));
}

const MacAddress kSta = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x07};
const MacAddress kGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

class ApDataTest : public AirTest {
protected:
    ApConfig Quiet(size_t threshold = 0)
    {
        ApConfig c;
        c.beacons = false;
        c.fragmentationThreshold = threshold;
        return c;
    }
    std::vector<Bytes> Heard(Monitor &m)
    {
        EXPECT_TRUE(air().WaitIdle());
        std::vector<Bytes> out;
        for (const HeardFrame &f : m.Frames()) {
            out.push_back(f.frame);
        }
        m.Clear();
        return out;
    }
};

// A 300-byte MSDU under a 128-byte threshold: fragments of one sequence
// number, numbered 0, 1, 2..., More Fragments on all but the last, each MPDU
// within the threshold (FCS counted), even bodies but the last, under CCMP
// with consecutive PNs; joined after opening they give back the MSDU.
TEST_F(ApDataTest, FragmentsAreNumberedWithinTheThresholdAndEachIsProtected)
{
    AccessPoint ap(air(), Quiet(128));
    Monitor monitor(air(), 1);
    const Bytes payload(300 - 8, 0x3C);
    struct Case {
        const char *name;
        size_t overhead;
    };
    for (Case c : {Case{"clear", 0}, Case{"ccmp", 16}, Case{"wep", 8}}) {
        SCOPED_TRACE(c.name);
        ap.ClearKeys();
        if (c.overhead == 16) {
            ap.SetPairwiseKey(kSta, kCcmpTk, 41);
        } else if (c.overhead == 8) {
            ap.SetWepKey(1, kWepKey, 0x123456);
        }
        ap.SendData(kSta, 0x88B5, payload);
        const std::vector<Bytes> mpdus = Heard(monitor);
        ASSERT_GE(mpdus.size(), 3u);
        Bytes joined;
        uint16_t sequence = 0;
        for (size_t i = 0; i < mpdus.size(); i++) {
            SCOPED_TRACE(i);
            auto h = ParseHeader(mpdus[i]);
            ASSERT_TRUE(h);
            EXPECT_LE(mpdus[i].size() + 4, 128u);
            EXPECT_EQ(h->fragment, i);
            EXPECT_EQ((h->flags & kFlagMoreFragments) != 0, i + 1 < mpdus.size());
            EXPECT_EQ((h->flags & kFlagProtected) != 0, c.overhead != 0);
            if (i == 0) {
                sequence = h->sequence;
            }
            EXPECT_EQ(h->sequence, sequence);
            Bytes plain = mpdus[i];
            if (c.overhead == 16) {
                auto o = cipher::CcmpDecrypt(kCcmpTk, mpdus[i]);
                ASSERT_TRUE(o);
                EXPECT_EQ(o->pn, 41 + i);
                plain = o->mpdu;
            } else if (c.overhead == 8) {
                auto o = cipher::WepDecrypt(kWepKey, mpdus[i]);
                ASSERT_TRUE(o);
                EXPECT_EQ(o->keyId, 1);
                EXPECT_EQ(o->iv, (std::array<uint8_t, 3>{0x12, 0x34, uint8_t(0x56 + i)}));
                plain = o->mpdu;
            }
            if (i + 1 < mpdus.size()) {
                EXPECT_EQ((plain.size() - 24) % 2, 0u);
                EXPECT_EQ(mpdus[i].size() + 4, 128u - (128u - 24 - 4 - c.overhead) % 2);
            }
            joined.insert(joined.end(), plain.begin() + 24, plain.end());
        }
        EXPECT_EQ(joined, Concat({Hex("aa aa 03 00 00 00 88 b5"), payload}));
    }
    // Sixteen fragments at most: the fragment number has four bits.
    ap.ClearKeys();
    const size_t most = 16 * ((128 - 24 - 4) & ~size_t(1)) - 8;
    ap.SendData(kSta, 0x88B5, Bytes(most, 1));
    EXPECT_EQ(Heard(monitor).size(), 16u);
    EXPECT_THROW(ap.SendData(kSta, 0x88B5, Bytes(most + 1, 1)), std::length_error);
}

// Pairwise keys per station, the group key by its key id, WEP only where no
// CCMP key applies; with no key the frame goes in the clear.
TEST_F(ApDataTest, KeysArePickedByReceiver)
{
    AccessPoint ap(air(), Quiet());
    Monitor monitor(air(), 1);
    const Bytes otherTk(16, 0x11), gtk(16, 0x22);
    const MacAddress other = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x08};
    ap.SendData(kSta, 0x0800, Bytes(20, 1));
    ap.SetPairwiseKey(kSta, kCcmpTk);
    ap.SetPairwiseKey(other, otherTk, 7);
    ap.SetGroupKey(2, gtk, 100);
    ap.SendData(kSta, 0x0800, Bytes(20, 2));
    ap.SendData(other, 0x0800, Bytes(20, 3));
    ap.SendData(kGroup, 0x0800, Bytes(20, 4));
    ap.SendData(kSta, 0x0800, Bytes(20, 5));
    const std::vector<Bytes> f = Heard(monitor);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0][1] & kFlagProtected, 0);
    struct Expect {
        size_t frame;
        const Bytes *key;
        uint64_t pn;
        uint8_t keyId;
    };
    for (Expect e : {Expect{1, &kCcmpTk, 1, 0}, Expect{2, &otherTk, 7, 0}, Expect{3, &gtk, 100, 2},
                     Expect{4, &kCcmpTk, 2, 0}}) {
        SCOPED_TRACE(e.frame);
        auto o = cipher::CcmpDecrypt(*e.key, f[e.frame]);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->pn, e.pn);
        EXPECT_EQ(o->keyId, e.keyId);
        EXPECT_EQ(o->mpdu.back(), uint8_t(e.frame + 1));
    }
    EXPECT_FALSE(cipher::CcmpDecrypt(otherTk, f[1])) << "another station's key";
}

// Hidden in beacons (length 0, or zeros), answered only when a probe names
// the SSID; the client probing at an interval gets the answer each time.
TEST_F(ApDataTest, HiddenSsidApAnswersOnlyProbesThatNameItAndTheClientProbesOnTime)
{
    for (ApConfig::HiddenSsid hidden : {ApConfig::HiddenSsid::Empty, ApConfig::HiddenSsid::Zeros}) {
        ApConfig config;
        config.ssid = "secret";
        config.channel = 11;
        config.hiddenSsid = hidden;
        AccessPoint ap(air(), config);
        Monitor monitor(air(), 11);
        ClientConfig c;
        c.channel = 11;
        ClientStation client(air(), c);
        ASSERT_TRUE(WaitFor([&] { return ap.BeaconsSent() >= 1; }));
        client.SendProbeRequest("");
        client.SendProbeRequest("other");
        ASSERT_TRUE(air().WaitIdle());
        EXPECT_TRUE(ap.Events().empty()) << "wildcard and other SSIDs go unanswered";

        const int64_t start = tavro::plat::ClockElapsed100ns();
        client.StartProbing("secret", 50);
        ASSERT_TRUE(WaitFor([&] { return ap.Events().size() >= 3; }));
        client.StopProbing();
        ASSERT_TRUE(air().WaitIdle());
        const int64_t elapsed = tavro::plat::ClockElapsed100ns() - start;
        EXPECT_LE(elapsed, 3 * 50 * kTu100ns);
        EXPECT_GT(elapsed, 2 * 50 * kTu100ns);
        std::vector<HeardFrame> probes, responses, beacons;
        for (const HeardFrame &f : monitor.Frames()) {
            auto h = ParseHeader(f.frame);
            ASSERT_TRUE(h);
            if (h->Is(Type::Management, Subtype::ProbeResponse)) {
                EXPECT_EQ(ParseBssDescription(*h, f.frame)->ssid, "secret");
                EXPECT_EQ(h->addr1, c.mac);
                responses.push_back(f);
            } else if (h->Is(Type::Management, Subtype::Beacon)) {
                const std::string ssid = ParseBssDescription(*h, f.frame)->ssid;
                EXPECT_EQ(ssid, hidden == ApConfig::HiddenSsid::Empty ? "" : std::string(6, '\0'));
                beacons.push_back(f);
            } else if (h->Is(Type::Management, Subtype::ProbeRequest)) {
                probes.push_back(f);
            }
        }
        EXPECT_EQ(responses.size(), ap.Events().size());
        EXPECT_GE(probes.size(), 2u + 3u);
        EXPECT_FALSE(beacons.empty());
        for (size_t i = 3; i < probes.size(); i++) {
            EXPECT_EQ(probes[i].time100ns - probes[i - 1].time100ns, 50 * kTu100ns);
        }
    }
}

TEST_F(ApDataTest, RawNodePutsAnyBytesOnTheAir)
{
    RawNode raw(air(), 4);
    Monitor monitor(air(), 4);
    Monitor elsewhere(air(), 5);
    raw.Transmit({0xFF});
    raw.Transmit(Bytes(3000, 0xA5));
    const std::vector<Bytes> f = Heard(monitor);
    EXPECT_EQ(f, (std::vector<Bytes>{Bytes{0xFF}, Bytes(3000, 0xA5)}));
    EXPECT_EQ(elsewhere.Count(), 0u);
}

}  // namespace
}  // namespace tavro::sim::test
