// The peers on the air: an access point answering probes, authenticating and
// associating client stations and carrying their data; an IBSS member.
#include "air_fixture.h"
#include "sim/peers/access_point.h"
#include "sim/peers/client_station.h"
#include "sim/peers/ibss_peer.h"

namespace tavro::sim::test {
namespace {

using namespace frames;

// Client stations, raw recorders and IBSS members exchange frames with a peer, and the tests check
// the records that each side keeps. The usual course is to start an exchange, wait for the air to
// go idle and then read the records, since answers come back over the air and not as return
// values. Each client takes its MAC address from a small number, and the access point tells
// stations apart by that address. Steps that depend on an earlier one, such as the order in which
// association ids are given out, have an idle wait between them.
ClientConfig Client(uint8_t n)
{
    ClientConfig c;
    c.mac = {0x02, 0x00, 0x00, 0xC0, 0x00, n};
    return c;
}

// An AP that does not beacon, so the client's records hold only answers.
ApConfig QuietAp()
{
    ApConfig c;
    c.ssid = "home";
    c.beacons = false;
    return c;
}

// The result is a copy in the order of arrival, so tests can check both how many records of a kind
// there are and what they hold.
std::vector<ClientRecord> RecordsOf(const ClientStation &s, ClientRecord::Kind kind)
{
    std::vector<ClientRecord> out;
    for (const ClientRecord &r : s.Records()) {
        if (r.kind == kind) {
            out.push_back(r);
        }
    }
    return out;
}

using PeersTest = AirTest;

TEST_F(PeersTest, ProbeRequestsThatAskForTheApGetAProbeResponse)
{
    AccessPoint ap(air(), QuietAp());
    const MacAddress other = {0x02, 0x00, 0x00, 0xA0, 0x00, 0x99};
    struct Case {
        const char *what;
        std::string ssid;
        MacAddress to;
        bool answered;
    };
    const Case cases[] = {
        {"broadcast, wildcard SSID", "", kBroadcast, true},
        {"broadcast, its SSID", "home", kBroadcast, true},
        {"directed, its SSID", "home", ap.Config().bssid, true},
        {"directed, wildcard SSID", "", ap.Config().bssid, true},
        {"broadcast, another SSID", "work", kBroadcast, false},
        {"directed to another BSS", "home", other, false},
    };
    uint8_t n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new client with a new address for each case starts with empty records, so the counts
        // below belong to this case alone.
        ClientStation client(air(), Client(n++));
        client.SendProbeRequest(c.ssid, c.to);
        ASSERT_TRUE(air().WaitIdle());
        const std::vector<ClientRecord> responses = RecordsOf(client, ClientRecord::Kind::ProbeResponse);
        ASSERT_EQ(responses.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(responses[0].from, ap.Config().bssid);
            ASSERT_TRUE(responses[0].bss);
            EXPECT_EQ(responses[0].bss->ssid, "home");
            EXPECT_EQ(responses[0].bss->channel, 1);
            EXPECT_NE(responses[0].bss->capability & kCapEss, 0);
            EXPECT_FALSE(responses[0].bss->tim) << "a TIM belongs in beacons only";
        }
    }
}

TEST_F(PeersTest, OpenSystemAuthAndAssociationGiveTheLowestFreeAid)
{
    AccessPoint ap(air(), QuietAp());
    const MacAddress bssid = ap.Config().bssid;
    ClientStation first(air(), Client(1), "first");
    ClientStation second(air(), Client(2), "second");
    first.Connect(bssid, "home");
    // The first association is completed before the second begins, which fixes who gets AID 1.
    ASSERT_TRUE(air().WaitIdle());
    second.Connect(bssid, "home");
    ASSERT_TRUE(air().WaitIdle());

    EXPECT_EQ(first.State(), ClientState::Associated);
    EXPECT_EQ(first.Aid(), 1);
    EXPECT_EQ(second.State(), ClientState::Associated);
    EXPECT_EQ(second.Aid(), 2);
    const std::vector<ClientRecord> auth = RecordsOf(first, ClientRecord::Kind::AuthResponse);
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].code, kStatusSuccess);
    auto station = ap.Station(Client(2).mac);
    ASSERT_TRUE(station);
    EXPECT_TRUE(station->associated);
    EXPECT_EQ(station->aid, 2);
    EXPECT_EQ(station->listenInterval, 10);
    EXPECT_EQ(station->rates, DefaultRates());

    // The first leaves; a newcomer takes AID 1; reassociation keeps an AID.
    first.Deauthenticate(kReasonLeaving);
    ASSERT_TRUE(air().WaitIdle());
    // Deauthentication removes the station's entry entirely, which is what frees AID 1 for the
    // third client.
    EXPECT_FALSE(ap.Station(Client(1).mac));
    ClientStation third(air(), Client(3), "third");
    third.Connect(bssid, "home");
    ASSERT_TRUE(air().WaitIdle());
    EXPECT_EQ(third.Aid(), 1);
    // The AP being left and the AP being joined are the same one here, so the station's entry and
    // its AID 2 carry over.
    second.Reassociate(bssid, "home", bssid);
    ASSERT_TRUE(air().WaitIdle());
    const std::vector<ClientRecord> re = RecordsOf(second, ClientRecord::Kind::ReassocResponse);
    ASSERT_EQ(re.size(), 1u);
    EXPECT_EQ(re[0].code, kStatusSuccess);
    EXPECT_EQ(re[0].aid, 2);
    EXPECT_TRUE(ap.Station(Client(2).mac)->reassociated);
}

TEST_F(PeersTest, RequestsTheApRefuses)
{
    ApConfig full = QuietAp();
    // One place, taken by the station below, means that every later case meets a full AP.
    full.maxStations = 1;
    AccessPoint ap(air(), full);
    const MacAddress bssid = ap.Config().bssid;
    ClientStation taken(air(), Client(9), "taken");
    taken.Connect(bssid, "home");
    ASSERT_TRUE(air().WaitIdle());
    ASSERT_EQ(taken.Aid(), 1);

    struct Case {
        const char *what;
        // Each action only queues frames; the loop does the waiting. The data case sends right
        // after its authentication request and relies on the air keeping that order.
        std::function<void(ClientStation &)> act;
        ClientRecord::Kind kind;
        uint16_t code;
    };
    // The wrong SSID gets the unspecified status even though the AP is full, so the SSID is judged
    // before the room.
    const Case cases[] = {
        {"association before authentication", [&](ClientStation &s) { s.Associate(bssid, "home"); },
         ClientRecord::Kind::Deauth, kReasonClass2FromUnauthenticated},
        {"data before association", [&](ClientStation &s) { s.Authenticate(bssid); s.SendData(bssid, 0x0800, {1}); },
         ClientRecord::Kind::Disassoc, kReasonClass3FromUnassociated},
        {"another SSID", [&](ClientStation &s) { s.Connect(bssid, "work"); }, ClientRecord::Kind::AssocResponse,
         kStatusUnspecified},
        {"no room", [&](ClientStation &s) { s.Connect(bssid, "home"); }, ClientRecord::Kind::AssocResponse,
         kStatusApFull},
    };
    uint8_t n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClientStation s(air(), Client(n++));
        c.act(s);
        ASSERT_TRUE(air().WaitIdle());
        const std::vector<ClientRecord> got = RecordsOf(s, c.kind);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, c.code);
        EXPECT_EQ(got[0].aid, 0);
        EXPECT_NE(s.State(), ClientState::Associated);
    }
    // The refusals must leave the station that holds the only place untouched.
    EXPECT_EQ(ap.Station(Client(9).mac)->aid, 1);
}

TEST_F(PeersTest, ApRefusesSharedKeyAndStationsLackingBasicRates)
{
    AccessPoint ap(air(), QuietAp());
    // A recorder keeps no station state and hears everything on its channel. It can therefore send
    // requests out of turn, and the exact counts below hold because the other client is created
    // only after they have been checked.
    Recorder raw(air(), 1, "raw");
    const MacAddress bssid = ap.Config().bssid;
    const MacAddress sta = Client(1).mac;
    raw.Send(BuildAuth(bssid, sta, bssid, Auth{kAuthSharedKey, 1, 0, std::nullopt}, 0));
    ASSERT_TRUE(air().WaitIdle());
    std::vector<HeardFrame> heard = raw.Heard();
    ASSERT_EQ(heard.size(), 1u);
    auto h = ParseHeader(heard[0].frame);
    ASSERT_TRUE(h);
    auto auth = ParseAuth(*h, heard[0].frame);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->algorithm, kAuthSharedKey);
    // The request was transaction 1, and even a refusal answers with 2.
    EXPECT_EQ(auth->transaction, 2);
    EXPECT_EQ(auth->status, kStatusUnsupportedAuthAlgorithm);
    EXPECT_FALSE(ap.Station(sta));

    // Data from a station the AP does not know.
    raw.Send(BuildData(DataDirection::ToAp, kBroadcast, sta, bssid, 0x0800, {1}, 1));
    ASSERT_TRUE(air().WaitIdle());
    heard = raw.Heard();
    // The recorder still holds the authentication answer, so the new frame is at index 1.
    ASSERT_EQ(heard.size(), 2u);
    h = ParseHeader(heard[1].frame);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Is(Type::Management, Subtype::Deauth));
    EXPECT_EQ(h->addr1, sta);
    EXPECT_EQ(ParseReason(*h, heard[1].frame), kReasonClass3FromUnassociated);

    ClientConfig ofdmOnly = Client(2);
    // Rates are in units of 500 kb/s, so these are 6, 9, 12 and 18 Mb/s, with none of the 802.11b
    // rates among them.
    ofdmOnly.rates = {0x0C, 0x12, 0x18, 0x24};
    ClientStation s(air(), ofdmOnly);
    s.Connect(bssid, "home");
    ASSERT_TRUE(air().WaitIdle());
    const std::vector<ClientRecord> got = RecordsOf(s, ClientRecord::Kind::AssocResponse);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, kStatusBasicRatesUnsupported);
    // Authentication doesn't look at the rates, so the client gets that far and is stopped only at
    // association.
    EXPECT_EQ(s.State(), ClientState::Authenticated);
}

TEST_F(PeersTest, DataFlowsBothWaysAndDeauthenticationEndsIt)
{
    AccessPoint ap(air(), QuietAp());
    const MacAddress bssid = ap.Config().bssid;
    ClientStation client(air(), Client(1));
    // The value applies both ways, so the AP sees the client's data at -62 as well.
    air().SetLinkRssi(ap.Id(), client.Id(), -62);
    client.Connect(bssid, "home");
    ASSERT_TRUE(air().WaitIdle());
    // No node on the air has this address. It travels as the final destination in a frame sent to
    // the AP, which records it as such.
    const MacAddress server = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50};
    client.SendData(server, 0x0800, {1, 2, 3});
    ap.SendData(Client(1).mac, 0x86DD, {4, 5});
    ASSERT_TRUE(air().WaitIdle());

    const std::vector<ApData> up = ap.DataFrames();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].sa, Client(1).mac);
    EXPECT_EQ(up[0].da, server);
    EXPECT_EQ(up[0].etherType, 0x0800);
    EXPECT_EQ(up[0].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(up[0].rssi, -62);
    const std::vector<ClientData> down = client.DataFrames();
    ASSERT_EQ(down.size(), 1u);
    // The AP sent this frame on its own behalf, so the source is its BSSID.
    EXPECT_EQ(down[0].sa, bssid);
    EXPECT_EQ(down[0].etherType, 0x86DD);
    EXPECT_EQ(down[0].payload, (Bytes{4, 5}));

    ap.Deauthenticate(Client(1).mac, kReasonInactivity);
    ASSERT_TRUE(air().WaitIdle());
    EXPECT_EQ(client.State(), ClientState::Idle);
    const std::vector<ClientRecord> deauth = RecordsOf(client, ClientRecord::Kind::Deauth);
    ASSERT_EQ(deauth.size(), 1u);
    EXPECT_EQ(deauth[0].code, kReasonInactivity);
    ap.SendData(Client(1).mac, 0x0800, {6});
    ASSERT_TRUE(air().WaitIdle());
    EXPECT_EQ(client.DataFrames().size(), 1u) << "a station that is not associated takes no data";
}

TEST_F(PeersTest, IbssMemberBeaconsAnswersProbesAndCarriesData)
{
    IbssConfig config;
    config.channel = 11;
    config.atimWindow = 5;
    IbssPeer first(air(), config, "first");
    IbssConfig second = config;
    second.mac = {0x02, 0x00, 0x00, 0xB0, 0x00, 0x02};
    // With one member silent, the other is always the last to have beaconed, which decides who
    // answers the probes below.
    second.beacons = false;
    IbssPeer other(air(), second, "other");

    ASSERT_TRUE(WaitFor([&] { return other.Seen().size() >= 3; }));
    for (const IbssSeen &s : other.Seen()) {
        EXPECT_FALSE(s.probeResponse);
        EXPECT_EQ(s.sa, config.mac);
        // Masking both bits and comparing with one checks that IBSS is set and ESS is clear in a
        // single step.
        EXPECT_EQ(s.bss.capability & (kCapIbss | kCapEss), kCapIbss);
        ASSERT_TRUE(s.bss.atimWindow);
        EXPECT_EQ(*s.bss.atimWindow, 5);
        EXPECT_EQ(s.bss.channel, 11);
        EXPECT_FALSE(s.bss.tim);
    }

    ClientConfig scanner = Client(1);
    scanner.channel = 11;
    ClientStation client(air(), scanner);
    client.SendProbeRequest("tavro-adhoc");
    other.SendProbeRequest("");
    other.SendData(config.mac, 0x0800, {7, 7});
    ASSERT_TRUE(air().WaitIdle());
    const std::vector<ClientRecord> answers = RecordsOf(client, ClientRecord::Kind::ProbeResponse);
    ASSERT_EQ(answers.size(), 1u) << "only the member that sent the last beacon answers";
    // The client's record names the BSSID, while the IBSS member's record further down names the
    // sender's own address.
    EXPECT_EQ(answers[0].from, config.bssid);
    EXPECT_NE(answers[0].bss->capability & kCapIbss, 0);
    const std::vector<IbssSeen> seen = other.Seen();
    // The test has only waited for the air to go idle since the probes, so the newest entry should
    // be the answer and not another beacon.
    ASSERT_TRUE(seen.back().probeResponse);
    EXPECT_EQ(seen.back().sa, config.mac);
    const std::vector<IbssData> data = first.DataFrames();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].sa, second.mac);
    EXPECT_EQ(data[0].payload, (Bytes{7, 7}));
    // One answer went to the scanning client and one to the other member.
    EXPECT_EQ(first.ProbesAnswered(), 2u);
}

}  // namespace
}  // namespace tavro::sim::test
