// The soft AP end to end: the host as the OS, client stations on the air.
// Start; clients accepted (AIDs in order) and refused by the OS's decision
// (the refused record gone 250 ms later); data both ways; the OS's
// disassociation; a reset that stops the BSS and deauthenticates every
// client; and hostile clients: an authentication flood, association without
// authentication, data from unknown or unassociated addresses, malformed
// association requests.
#include "softap_host_fixture.h"

#include "sim/peers/frames.h"
#include "sim/peers/rsn.h"

namespace tavro::test {
namespace {

using namespace sim::frames;
using sim::ClientRecord;
using sim::ClientState;
namespace rsn = sim::rsn;

constexpr uint16_t kEtherTypeTest = 0x88B5;

std::vector<ClientRecord> RecordsOf(const sim::ClientStation &c, ClientRecord::Kind kind)
{
    std::vector<ClientRecord> out;
    for (const ClientRecord &r : c.Records()) {
        if (r.kind == kind) {
            out.push_back(r);
        }
    }
    return out;
}

ULONG CompletionStatus(const ndis::StatusIndicationEvent &e)
{
    DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS p{};
    std::memcpy(&p, e.buffer.data(), std::min(e.buffer.size(), sizeof(p)));
    return p.uStatus;
}

TEST_F(SoftApHostTest, ClientsAreAdmittedByTheOsCarryDataAndAResetDeauthenticatesThem)
{
    ASSERT_TRUE(StartOpenAp());
    sim::ClientStation &a = Client(1);
    sim::ClientStation &b = Client(2);
    sim::ClientStation &c = Client(3);
    Refuse(c.Config().mac, 12);
    for (sim::ClientStation *s : {&a, &b, &c}) {
        s->Connect(Bssid(), kApSsid);
        Pass(20);
    }
    EXPECT_EQ(a.State(), ClientState::Associated);
    EXPECT_EQ(b.State(), ClientState::Associated);
    EXPECT_EQ(a.Aid(), 1);
    EXPECT_EQ(b.Aid(), 2);
    const auto refusal = RecordsOf(c, ClientRecord::Kind::AssocResponse);
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(refusal[0].code, 12);
    EXPECT_EQ(decisionsInside_.load(), 3);
    const auto completions = Indications(NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION);
    ASSERT_EQ(completions.size(), 3u);
    EXPECT_EQ(CompletionStatus(completions[0]), 0u);
    EXPECT_EQ(CompletionStatus(completions[1]), 0u);
    EXPECT_NE(CompletionStatus(completions[2]), 0u);
    EXPECT_EQ(Indications(NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED).size(), 3u);

    // The refused record goes with its 250 ms timer: deauthenticated.
    EXPECT_EQ(Peers().count(c.Config().mac), 1u);
    Pass(300);
    const auto peers = Peers();
    EXPECT_EQ(peers.count(c.Config().mac), 0u);
    EXPECT_EQ(peers.at(a.Config().mac), ULONG(dot11_assoc_state_auth_assoc));
    EXPECT_EQ(peers.at(b.Config().mac), ULONG(dot11_assoc_state_auth_assoc));
    EXPECT_EQ(RecordsOf(c, ClientRecord::Kind::Deauth).size(), 1u);

    // Data from a client reaches the OS; the OS's data reaches the client.
    host_->ClearEvents();
    const Bytes up(32, 0x5A), down(48, 0xA5);
    a.SendData(b.Config().mac, kEtherTypeTest, up);
    Pass(20);
    const auto received = Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(std::search(received[0].data.begin(), received[0].data.end(), up.begin(), up.end()) !=
                received[0].data.end());
    const Bytes frame = BuildData(DataDirection::FromAp, a.Config().mac, Bssid(), Bssid(), kEtherTypeTest, down, 0);
    EXPECT_EQ(host_->SendFrames(*adapter_, kApPort, {frame}), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
    Pass(20);
    const auto got = a.DataFrames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, down);

    // The OS disassociates B: disassociation indicated, deauthentication on the air.
    DOT11_DISASSOCIATE_PEER_REQUEST leave{};
    leave.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_DISASSOCIATE_PEER_REQUEST_REVISION_1, sizeof(leave)};
    std::copy(b.Config().mac.begin(), b.Config().mac.end(), leave.PeerMacAddr);
    leave.usReason = 3;
    EXPECT_EQ(Set(OID_DOT11_DISASSOCIATE_PEER_REQUEST, Struct(leave)).result.status, NDIS_STATUS_SUCCESS);
    Pass(20);
    EXPECT_EQ(b.State(), ClientState::Idle);
    EXPECT_EQ(Indications(NDIS_STATUS_DOT11_DISASSOCIATION).size(), 1u);
    EXPECT_EQ(Peers().count(b.Config().mac), 0u);

    // A reset stops the BSS first: A is deauthenticated on the air (reason 1).
    EXPECT_EQ(Reset().result.status, NDIS_STATUS_SUCCESS);
    Pass(20);
    const auto deauths = RecordsOf(a, ClientRecord::Kind::Deauth);
    ASSERT_EQ(deauths.size(), 1u);
    EXPECT_EQ(deauths[0].code, 1);
    EXPECT_EQ(Indications(NDIS_STATUS_DOT11_DISASSOCIATION).size(), 2u);
    EXPECT_EQ(a.State(), ClientState::Idle);

    // The BSS starts again and takes a client; its AID is the first again.
    ASSERT_TRUE(StartOpenAp());
    sim::ClientStation &d = Client(4);
    d.Connect(Bssid(), kApSsid);
    Pass(20);
    EXPECT_EQ(d.State(), ClientState::Associated);
    EXPECT_EQ(d.Aid(), 1);
}

// A flood of 33 authentications: the 33rd is refused with 17, the table
// holds 32, the non-associating records are gone 250 ms later and a real
// station gets in after.
TEST_F(SoftApHostTest, AuthenticationFloodIsBoundedAndDrainsIn250Ms)
{
    ASSERT_TRUE(StartOpenAp());
    sim::ClientStation &flood = Client(0x100);
    for (unsigned n = 1; n <= 32; n++) {
        flood.SendRaw(BuildAuth(Bssid(), ClientMac(0x200 + n * 7), Bssid(),
                                Auth{kAuthOpenSystem, 1, kStatusSuccess, std::nullopt}, uint16_t(n)));
    }
    Pass(10);
    EXPECT_EQ(Peers().size(), 32u);
    sim::ClientStation &last = Client(1);
    last.Authenticate(Bssid());
    Pass(10);
    const auto answers = RecordsOf(last, ClientRecord::Kind::AuthResponse);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].code, 17);
    EXPECT_EQ(Peers().size(), 32u);
    Pass(300);
    EXPECT_EQ(Peers().size(), 0u);
    last.Connect(Bssid(), kApSsid);
    Pass(20);
    EXPECT_EQ(last.State(), ClientState::Associated);
}

// Frames from stations that are not associated: only class 1 passes, and
// nothing reaches the OS.
TEST_F(SoftApHostTest, UnassociatedStationsGetNothingThrough)
{
    ASSERT_TRUE(StartOpenAp());
    sim::ClientStation &a = Client(1);
    host_->ClearEvents();
    // Association without authentication: deauthentication 6, nothing
    // indicated or kept.
    a.Associate(Bssid(), kApSsid);
    Pass(20);
    const auto deauth = RecordsOf(a, ClientRecord::Kind::Deauth);
    ASSERT_EQ(deauth.size(), 1u);
    EXPECT_EQ(deauth[0].code, 6);
    EXPECT_TRUE(Indications(NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED).empty());
    EXPECT_EQ(Peers().count(a.Config().mac), 0u);

    // Data, unknown address: broadcast (ARP-like) and to another station;
    // then the same once authenticated but not associated; and PS-Poll.
    const Bytes payload(28, 0x11);
    sim::ClientStation &b = Client(2);
    for (int authenticated = 0; authenticated < 2; authenticated++) {
        if (authenticated) {
            b.Authenticate(Bssid());
            Pass(10);
            ASSERT_EQ(b.State(), ClientState::Authenticated);
        }
        b.SendRaw(BuildData(DataDirection::ToAp, kBroadcast, b.Config().mac, Bssid(), 0x0806, payload, 1));
        b.SendRaw(BuildData(DataDirection::ToAp, ClientMac(9), b.Config().mac, Bssid(), 0x0800, payload, 2));
        const sim::MacAddress bssid = Bssid();
        const sim::MacAddress self = b.Config().mac;
        Bytes psPoll = {0xA4, 0x10, 0x01, 0xC0};
        psPoll.insert(psPoll.end(), bssid.begin(), bssid.end());
        psPoll.insert(psPoll.end(), self.begin(), self.end());
        b.SendRaw(psPoll);
        Pass(20);
    }
    EXPECT_TRUE(Received().empty());
}

// Malformed association requests are refused with their status; nothing is
// read past the frame (AddressSanitizer watches the driver's reads).
TEST_F(SoftApHostTest, MalformedAssociationRequestsAreRefused)
{
    ASSERT_TRUE(StartOpenAp());
    const Bytes ssid = {0, UCHAR(std::strlen(kApSsid))};
    Bytes goodSsid = ssid;
    goodSsid.insert(goodSsid.end(), kApSsid, kApSsid + std::strlen(kApSsid));
    const Bytes rates = {1, 4, 0x82, 0x84, 0x8B, 0x96};
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    struct Case {
        const char *what;
        Bytes elements;
        uint16_t status;
    };
    Bytes longSsid = {0, 33};
    longSsid.resize(35, 'x');
    const Case cases[] = {
        {"SSID past the frame", {0, 20, 't', 'a'}, 40},
        {"SSID of 33 bytes", cat({longSsid, rates}), 40},
        {"empty rates", cat({goodSsid, Bytes{1, 0}}), 18},
        {"overrunning chain", cat({goodSsid, rates, Bytes{221, 200, 0, 0x50}}), 40},
        {"other SSID", cat({Bytes{0, 3, 'a', 'b', 'c'}, rates}), 40},
    };
    unsigned n = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::ClientConfig config;
        config.rawAssocElements = c.elements;
        sim::ClientStation &s = Client(n++, config);
        s.Connect(Bssid(), kApSsid);
        Pass(20);
        const auto answers = RecordsOf(s, ClientRecord::Kind::AssocResponse);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_NE(answers[0].code, 0);
        EXPECT_EQ(answers[0].code, c.status);
        EXPECT_NE(s.State(), ClientState::Associated);
    }
}

// Under RSNA-PSK the request's RSN element is read at its own length.
TEST_F(SoftApHostTest, RsnElementsOfAssociationRequestsAreChecked)
{
    ASSERT_TRUE(StartAp(true));
    struct Case {
        const char *what;
        Bytes rsn;  // empty: no RSN element
        uint16_t status;
    };
    const Case cases[] = {
        {"PSK and CCMP", rsn::RsnElementPskCcmp(), 0},
        {"no RSN element", {}, 13},
        {"group suite cut short", {48, 5, 1, 0, 0x00, 0x0F, 0xAC}, 40},
        {"version 2", {48, 6, 2, 0, 0x00, 0x0F, 0xAC, 4}, 44},
    };
    unsigned n = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::ClientConfig config;
        Bytes elements = {0, UCHAR(std::strlen(kApSsid))};
        elements.insert(elements.end(), kApSsid, kApSsid + std::strlen(kApSsid));
        elements.insert(elements.end(), {1, 4, 0x82, 0x84, 0x8B, 0x96});
        elements.insert(elements.end(), c.rsn.begin(), c.rsn.end());
        config.rawAssocElements = elements;
        sim::ClientStation &s = Client(n++, config);
        s.Connect(Bssid(), kApSsid);
        Pass(20);
        const auto answers = RecordsOf(s, ClientRecord::Kind::AssocResponse);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].code, c.status);
    }
}

}  // namespace
}  // namespace tavro::test

namespace tavro::test {
namespace {

Bytes ScanRequest(ULONG ssidCount, size_t ssidRoom)
{
    const size_t fixed = FIELD_OFFSET(DOT11_SCAN_REQUEST_V2, ucBuffer);
    Bytes b(std::max(fixed + ssidRoom * sizeof(DOT11_SSID), sizeof(DOT11_SCAN_REQUEST_V2)), 0);
    DOT11_SCAN_REQUEST_V2 r{};
    r.dot11BSSType = dot11_BSS_type_any;
    std::memset(r.dot11BSSID, 0xFF, sizeof(r.dot11BSSID));
    r.dot11ScanType = dot11_scan_type_active;
    r.udot11SSIDsOffset = 0;
    r.uNumOfdot11SSIDs = ssidCount;
    r.uPhyTypeInfosOffset = ULONG(ssidCount * sizeof(DOT11_SSID));
    std::memcpy(b.data(), &r, fixed);
    return b;
}

// The soft AP scans through the scan engine: the request completes at once,
// the result comes as a scan confirmation on its port; a second request
// while one runs is refused, and so is a request whose SSID list lies
// outside it.
TEST_F(SoftApHostTest, ScanIsConfirmedOnThePortAndOneRunsAtATime)
{
    ASSERT_TRUE(StartOpenAp());
    host_->ClearEvents();
    EXPECT_EQ(Set(OID_DOT11_SCAN_REQUEST, ScanRequest(1, 1)).result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Set(OID_DOT11_SCAN_REQUEST, ScanRequest(1, 1)).result.status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    Pass(3000);
    const auto confirms = Indications(NDIS_STATUS_DOT11_SCAN_CONFIRM);
    ASSERT_EQ(confirms.size(), 1u);
    ASSERT_EQ(confirms[0].buffer.size(), 4u);
    EXPECT_EQ(confirms[0].buffer, Bytes(4, 0));
    EXPECT_EQ(Set(OID_DOT11_SCAN_REQUEST, ScanRequest(40, 1)).result.status, NDIS_STATUS_INVALID_LENGTH);
    // A client still comes in after the scan, once the arbiter has put the
    // soft AP's context back on the hardware (its sends wait until then).
    sim::ClientStation &a = Client(1);
    a.Connect(Bssid(), kApSsid);
    Pass(1000);
    EXPECT_EQ(a.State(), sim::ClientState::Associated);
}

}  // namespace
}  // namespace tavro::test
