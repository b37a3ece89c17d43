// Frames from an access point on the simulated air through the whole driver
// to NDIS: the device model's reads, the reader, the receive engine with its
// ciphers and reassembly, the MAC slot, the proxy and the station port. The
// station connects to the AP first (open system); CCMP and WEP keys are then
// given to both sides by the test; what NDIS gets is compared with what the
// AP sent.
#include "air_fixture.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "tests/wep_vector.h"

namespace tavro::test {
namespace {

constexpr uint16_t kIpv4 = 0x0800;
const sim::MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const sim::MacAddress kMulticast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

const Bytes kTk = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85, 0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
const Bytes kGtk1 = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0};
const Bytes kGtk2 = {0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf, 0xc0};

Bytes Payload(size_t length, UCHAR seed)
{
    Bytes p(length);
    for (size_t i = 0; i < length; i++) {
        p[i] = UCHAR(seed + i * 7);
    }
    return p;
}

class AirReceive : public AirReceiveTest {
protected:
    // Slot 1 (the station's) under RSNA-PSK with CCMP: the AP's pairwise key
    // and two group keys; the station port takes group data as the OS asks.
    void Rsna()
    {
        Security(Slot(1), DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP);
        Pairwise(Slot(1), kApMac, kTk);
        DefaultKey(Slot(1), 1, DOT11_CIPHER_ALGO_CCMP, kGtk1);
        DefaultKey(Slot(1), 2, DOT11_CIPHER_ALGO_CCMP, kGtk2);
        TakeGroupData();
    }
    void TakeGroupData()
    {
        Port(0)->PacketFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
    }
    // After NDIS returned everything, the pool is whole again.
    void ExpectPoolWhole()
    {
        ndis_->ReturnReceives();
        Settle();
        EXPECT_EQ(ndis_->HeldReceives(), 0u);
        EXPECT_EQ(FreeDescriptors(), ReceiveBuffers());
    }
};

TEST_F(AirReceive, CcmpDataDeciphersPairwiseAndGroupByKeyIdInOrder)
{
    sim::AccessPoint &ap = Ap();
    ASSERT_TRUE(Connect());
    Rsna();
    ap.SetPairwiseKey(kDeviceMac, kTk);
    ap.SetGroupKey(1, kGtk1);

    struct Sent {
        sim::MacAddress da;
        Bytes payload;
    };
    std::vector<Sent> sent;
    auto send = [&](const sim::MacAddress &da, Bytes payload) {
        ap.SendData(da, kIpv4, payload);
        sent.push_back({da, std::move(payload)});
    };
    send(kDeviceMac, Payload(100, 1));
    send(kBroadcast, Payload(60, 2));
    ap.SetGroupKey(2, kGtk2);
    send(kMulticast, Payload(80, 3));
    // A long pairwise stream: every frame arrives, in order, none taken for
    // a replay.
    for (UCHAR i = 0; i < 60; i++) {
        send(kDeviceMac, Payload(40 + i, UCHAR(10 + i)));
    }

    ASSERT_TRUE(WaitReceived(sent.size()));
    const std::vector<Received> got = TakeReceived();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(got[i].port, 0u) << i;
        EXPECT_TRUE(CarriesPayload(got[i], sent[i].da, sent[i].payload)) << "frame " << i;
    }
    ExpectPoolWhole();
}

TEST_F(AirReceive, ProtectedDataUnderAKeyTheSlotLacksNeverComesUpDeciphered)
{
    sim::AccessPoint &ap = Ap();
    ASSERT_TRUE(Connect());
    Rsna();
    // The AP's keys differ from the driver's: the MIC fails and the frame
    // is dropped; a group key id the driver has no key at leaves the
    // receive engine as sent, Protected set, and the station's filter
    // refuses it. A plaintext frame after them shows both were handled.
    ap.SetPairwiseKey(kDeviceMac, kGtk2);
    ap.SendData(kDeviceMac, kIpv4, Payload(50, 1));
    ap.SetGroupKey(3, kGtk1);
    ap.SendData(kBroadcast, kIpv4, Payload(50, 2));
    ap.ClearKeys();
    ap.SendData(kBroadcast, kIpv4, Payload(50, 3));
    ASSERT_TRUE(WaitReceived(1));
    const std::vector<Received> got = TakeReceived();
    ASSERT_EQ(got.size(), 1u) << "neither protected frame comes up";
    EXPECT_EQ(got[0].data[1] & 0x40, 0) << "the plaintext frame";
    EXPECT_EQ(got[0].data.size(), 24u + 8 + 50);
    ExpectPoolWhole();
}

// Data an AP sends, and the port it must come up on (none: refused).
struct BssData {
    const char *what;
    sim::AccessPoint *from;
    sim::MacAddress da;
    std::optional<NDIS_PORT_NUMBER> port;
};

class AirBss : public AirReceive {
protected:
    AirBss()
    {
        otherConfig_.ssid = "tavro-other";
        otherConfig_.bssid = {0x02, 0x00, 0x00, 0xB0, 0x00, 0x02};
    }

    // Sends each frame with a payload of its own, then checks that exactly
    // the expected ones came up, each whole on its port.
    void ExpectOnTheirPorts(const std::vector<BssData> &sends)
    {
        std::vector<Bytes> payloads;
        size_t expected = 0;
        for (const BssData &d : sends) {
            payloads.push_back(Payload(70, seed_++));
            d.from->SendData(d.da, kIpv4, payloads.back());
            expected += d.port.has_value();
        }
        ASSERT_TRUE(WaitReceived(expected));
        const std::vector<Received> got = TakeReceived();
        EXPECT_EQ(got.size(), expected);
        for (size_t i = 0; i < sends.size(); i++) {
            const BssData &d = sends[i];
            auto it = std::find_if(got.begin(), got.end(), [&](const Received &r) {
                return r.data.size() == 24 + 8 + payloads[i].size() &&
                       std::equal(payloads[i].begin(), payloads[i].end(), r.data.begin() + 24 + 8);
            });
            if (!d.port) {
                EXPECT_EQ(it, got.end()) << d.what << ": indicated on port " << it->port;
                continue;
            }
            ASSERT_NE(it, got.end()) << d.what << ": not indicated";
            EXPECT_EQ(it->port, *d.port) << d.what;
            EXPECT_TRUE(std::equal(d.da.begin(), d.da.end(), it->data.begin() + 4)) << d.what;
            const sim::MacAddress &bssid = d.from->Config().bssid;
            EXPECT_TRUE(std::equal(bssid.begin(), bssid.end(), it->data.begin() + 10)) << d.what;
        }
    }

    sim::ApConfig otherConfig_;
    UCHAR seed_ = 1;
};

// The station takes data only from the BSS it is associated with: before
// it connected nothing comes up, directed or group; after it, the AP's
// data does and another BSS's on the same channel does not.
TEST_F(AirBss, DataBeforeTheAssociationOrOfAnotherBssNeverComesUp)
{
    sim::AccessPoint &ap = Ap();
    otherConfig_.beacons = false;
    sim::AccessPoint other(*air_, otherConfig_, "other");
    TakeGroupData();
    {
        SCOPED_TRACE("never connected");
        ExpectOnTheirPorts({
            {"directed", &ap, kDeviceMac, std::nullopt},
            {"broadcast", &ap, kBroadcast, std::nullopt},
            {"multicast", &ap, kMulticast, std::nullopt},
        });
    }
    ASSERT_TRUE(Connect());
    TakeGroupData();
    {
        SCOPED_TRACE("associated");
        ExpectOnTheirPorts({
            {"the AP's, directed", &ap, kDeviceMac, 0},
            {"the AP's, broadcast", &ap, kBroadcast, 0},
            {"another BSS's, directed", &other, kDeviceMac, std::nullopt},
            {"another BSS's, multicast", &other, kMulticast, std::nullopt},
        });
    }
    ExpectPoolWhole();
}

// Two station ports, each associated with an AP of its own on one channel
// (the three slots claimed, no slot matched by BSSID, every frame reaching
// both ports): each port indicates its own BSS's data, directed and group,
// and never the other's.
TEST_F(AirBss, TwoPortsInTwoBssesEachTakeOnlyTheirOwnBsssData)
{
    sim::AccessPoint &first = Ap();
    sim::AccessPoint second(*air_, otherConfig_, "second");
    ASSERT_TRUE(Connect());
    Bytes output;
    ASSERT_EQ(Method(OID_DOT11_CREATE_MAC, {}, sizeof(DOT11_MAC_INFO), &output).status, NDIS_STATUS_SUCCESS);
    DOT11_MAC_INFO info{};
    std::memcpy(&info, output.data(), sizeof(info));
    const NDIS_PORT_NUMBER created = info.uNdisPortNumber;
    ASSERT_TRUE(ndis_->WaitForPorts({created}));
    ASSERT_TRUE(Connect(created, &second));
    TakeGroupData();
    Port(1)->PacketFilter = Port(0)->PacketFilter;

    ExpectOnTheirPorts({
        {"first AP, directed", &first, kDeviceMac, 0},
        {"first AP, broadcast", &first, kBroadcast, 0},
        {"second AP, directed", &second, kDeviceMac, created},
        {"second AP, multicast", &second, kMulticast, created},
    });
    ExpectPoolWhole();
}

// WEP: the driver holds two default WEP-40 keys; the key id of each frame picks
// the one that opens it, and a frame whose ICV does not check is dropped.
struct WepCase {
    const char *name;
    UCHAR apKeyId;
    Bytes apKey;
    bool indicated;
};

const Bytes kWep0 = {0x01, 0x02, 0x03, 0x04, 0x05};
const Bytes kWep2 = {0x42, 0x43, 0x44, 0x45, 0x46};

TEST_F(AirReceive, WepKeyIdPicksTheKeyAndAWrongIcvDropsTheFrame)
{
    sim::AccessPoint &ap = Ap();
    ASSERT_TRUE(Connect());
    Security(Slot(1), DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP);
    DefaultKey(Slot(1), 0, DOT11_CIPHER_ALGO_WEP, kWep0);
    DefaultKey(Slot(1), 2, DOT11_CIPHER_ALGO_WEP, kWep2);
    const WepCase cases[] = {
        {"key id 0", 0, kWep0, true},
        {"key id 2", 2, kWep2, true},
        {"key id 2 under key 0's bytes: the ICV fails", 2, {0x01, 0x02, 0x03, 0x04, 0x05}, false},
        {"key id 0 under another key", 0, {0x01, 0x02, 0x03, 0x04, 0x06}, false},
    };
    UCHAR seed = 1;
    for (const WepCase &c : cases) {
        SCOPED_TRACE(c.name);
        ap.SetWepKey(c.apKeyId, c.apKey);
        const Bytes payload = Payload(90, seed++);
        ap.SendData(kDeviceMac, kIpv4, payload);
        ASSERT_TRUE(WaitReceived(c.indicated ? 1 : 0));
        const std::vector<Received> got = TakeReceived();
        ASSERT_EQ(got.size(), c.indicated ? 1u : 0u);
        if (c.indicated) {
            EXPECT_TRUE(CarriesPayload(got[0], kDeviceMac, payload));
        }
    }
    ExpectPoolWhole();
}

TEST_F(AirReceive, TheStandardsWepVectorDeciphersAndAFlippedIcvBitDropsIt)
{
    sim::AccessPoint &ap = Ap();
    ASSERT_TRUE(Connect());
    Security(Slot(1), DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP);
    DefaultKey(Slot(1), wep_vector::kKeyId, DOT11_CIPHER_ALGO_WEP, wep_vector::kKey);
    // A From-DS data frame to the device, Protected, the vector as its body.
    Bytes header = {0x08, 0x42, 0x00, 0x00};
    header.insert(header.end(), kDeviceMac.begin(), kDeviceMac.end());
    header.insert(header.end(), kApMac.begin(), kApMac.end());
    header.insert(header.end(), kApMac.begin(), kApMac.end());
    header.insert(header.end(), {0x10, 0x00});
    Bytes frame = header;
    frame.insert(frame.end(), wep_vector::kSealed.begin(), wep_vector::kSealed.end());
    ASSERT_TRUE(ap.Inject(frame, sim::AccessPoint::InjectKey::Clear));
    ASSERT_TRUE(WaitReceived(1));
    std::vector<Received> got = TakeReceived();
    ASSERT_EQ(got.size(), 1u);
    Bytes expected = header;
    expected[1] &= ~0x40;
    expected.insert(expected.end(), wep_vector::kPlain.begin(), wep_vector::kPlain.end());
    EXPECT_EQ(got[0].data, expected);

    frame.back() ^= 0x01;
    ASSERT_TRUE(ap.Inject(frame, sim::AccessPoint::InjectKey::Clear));
    Settle();
    EXPECT_TRUE(TakeReceived().empty());
    ExpectPoolWhole();
}

// An MSDU above the AP's threshold: one NBL whose MDLs are its fragments,
// the first with the header, DataLength their sum; in the clear and under
// CCMP, each fragment with its own PN.
struct FragmentCase {
    const char *name;
    bool ccmp;
    size_t payload;
    size_t fragments;
};

TEST_F(AirReceive, AFragmentedMsduArrivesAsOneNblOfItsFragments)
{
    sim::ApConfig config;
    config.fragmentationThreshold = 256;
    sim::AccessPoint &ap = Ap(config);
    ASSERT_TRUE(Connect());
    Rsna();
    const FragmentCase cases[] = {
        // Bodies of (256 - 24 - 4) & ~1 = 228 bytes, or 212 under CCMP.
        {"clear, three fragments", false, 600, 3},
        {"clear, just one", false, 228 - 8, 1},
        {"CCMP, four fragments", true, 700, 4},
    };
    UCHAR seed = 1;
    for (const FragmentCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ccmp) {
            ap.SetPairwiseKey(kDeviceMac, kTk);
        } else {
            ap.ClearKeys();
        }
        const Bytes payload = Payload(c.payload, seed++);
        ap.SendData(kDeviceMac, kIpv4, payload);
        ASSERT_TRUE(WaitReceived(1));
        const std::vector<Received> got = TakeReceived();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(CarriesPayload(got[0], kDeviceMac, payload));
        EXPECT_EQ(got[0].mdlLengths.size(), c.fragments);
        ULONG sum = 0;
        for (ULONG length : got[0].mdlLengths) {
            sum += length;
        }
        EXPECT_EQ(got[0].dataLength, sum);
        EXPECT_EQ(got[0].dataLength, got[0].data.size());
    }
    ExpectPoolWhole();
}

}  // namespace
}  // namespace tavro::test
