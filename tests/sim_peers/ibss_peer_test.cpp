// The IBSS member as a station in its network meets it: two members that
// beacon in turn, one that falls silent and comes back, a move to another
// BSSID and SSID, the management frames it sends, and the ones sent to it
// that it keeps.
#include <algorithm>

#include "air_fixture.h"
#include "sim/peers/ibss_peer.h"

namespace tavro::sim::test {
namespace {

using namespace frames;

constexpr int kChannel = 6;
const MacAddress kStation = {0x02, 0x00, 0x00, 0x5A, 0x00, 0x01};
const MacAddress kOther = {0x02, 0x00, 0x00, 0xB0, 0x00, 0x02};
const MacAddress kElsewhere = {0x02, 0x00, 0x00, 0xEE, 0x00, 0x01};

// The delay is what separates members that share a beacon time: the one with the smaller value
// goes first.
IbssConfig Member(const MacAddress &mac, uint32_t delayUs)
{
    IbssConfig c;
    c.mac = mac;
    c.channel = kChannel;
    c.beaconDelayUs = delayUs;
    return c;
}

// Transmitters of the frames of one management subtype heard, in order,
// from `from` on.
std::vector<MacAddress> Transmitters(const Recorder &r, Subtype subtype, int64_t from = 0)
{
    // Frames whose header does not parse are skipped. The time bound is inclusive and uses the
    // same 100 ns clock the tests read, so a test can take the time and then look only at what
    // came later.
    std::vector<MacAddress> out;
    for (const HeardFrame &f : r.Heard()) {
        auto h = ParseHeader(f.frame);
        if (h && h->Is(Type::Management, subtype) && f.time100ns >= from) {
            out.push_back(h->addr2);
        }
    }
    return out;
}

std::vector<MacAddress> Beacons(const Recorder &r, int64_t from = 0) { return Transmitters(r, Subtype::Beacon, from); }

// The start time has no default here, so each caller must say which probe's answers it is after.
std::vector<MacAddress> ProbeAnswers(const Recorder &r, int64_t from)
{
    return Transmitters(r, Subtype::ProbeResponse, from);
}

using IbssPeerTest = AirTest;

TEST_F(IbssPeerTest, MembersBeaconInTurnAndASilentOneNeitherBeaconsNorAnswersUntilItComesBack)
{
    // With delays of 0 and 50 microseconds the first member sends the first beacon, and from then
    // on the two alternate.
    IbssPeer first(air(), Member(IbssConfig().mac, 0), "first");
    IbssPeer second(air(), Member(kOther, 50), "second");
    Recorder station(air(), kChannel, "station");

    ASSERT_TRUE(WaitFor([&] { return Beacons(station).size() >= 10; }));
    std::vector<MacAddress> heard = Beacons(station);
    // Even indexes belong to the first member and odd ones to the second. Among ten beacons the
    // last has index 9, so the second member beaconed last and is the one expected to answer the
    // probe.
    for (size_t i = 0; i < heard.size(); i++) {
        EXPECT_EQ(heard[i], i % 2 == 0 ? first.Config().mac : kOther) << i;
    }
    // The member that beaconed last answers for the network.
    int64_t now = plat::ClockElapsed100ns();
    station.Send(BuildProbeRequest(kStation, kBroadcast, kBroadcast, "tavro-adhoc", DefaultRates(), 1));
    ASSERT_TRUE(air().WaitIdle());
    EXPECT_EQ(ProbeAnswers(station, now), std::vector<MacAddress>{kOther});

    second.SetSilent(true);
    // A beacon already on its way when it fell silent goes out.
    (void)WaitFor([] { return false; }, kSecond / 10);
    // The time is taken only after the short wait, so a beacon that was already under way does not
    // count against the silent member.
    now = plat::ClockElapsed100ns();
    (void)WaitFor([] { return false; }, kSecond / 2);
    heard = Beacons(station, now);
    // At least four in half a second means that the remaining member also fills the turns the
    // silent one leaves free.
    EXPECT_GE(heard.size(), 4u);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), kOther), 0);
    // Silent, it keeps what is sent to it but answers nothing; the other
    // member now beacons last and answers.
    now = plat::ClockElapsed100ns();
    // Addressed to the silent member alone, so nobody should answer it. The broadcast probe that
    // follows has an empty SSID, which matches any network, and draws the single answer from the
    // first member.
    station.Send(BuildProbeRequest(kStation, kOther, first.Config().bssid, "tavro-adhoc", DefaultRates(), 2));
    station.Send(BuildProbeRequest(kStation, kBroadcast, kBroadcast, "", DefaultRates(), 3));
    ASSERT_TRUE(air().WaitIdle());
    EXPECT_EQ(ProbeAnswers(station, now), std::vector<MacAddress>{first.Config().mac});
    const std::vector<IbssReceived> kept = second.Received();
    // The broadcast probe sent before it fell silent is entry 0; the two sent during the silence
    // are entries 1 and 2.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[1].da, kOther);
    EXPECT_EQ(kept[1].ssid, "tavro-adhoc");
    EXPECT_EQ(kept[2].da, kBroadcast);
    EXPECT_EQ(kept[2].ssid, "");

    second.SetSilent(false);
    now = plat::ClockElapsed100ns();
    // Two beacons are required, which shows that it is taking turns again and did not send just
    // one.
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<MacAddress> b = Beacons(station, now);
        return std::count(b.begin(), b.end(), kOther) >= 2;
    }));
}

TEST_F(IbssPeerTest, ANewBssidAndSsidGoInItsFramesAndDecideWhichDataItTakes)
{
    IbssConfig config = Member(IbssConfig().mac, 0);
    // Without beacons the station hears only what the test causes, and the member never becomes
    // the one that beaconed last.
    config.beacons = false;
    IbssPeer member(air(), config);
    Recorder station(air(), kChannel, "station");
    const MacAddress moved = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x77};

    station.Send(BuildData(DataDirection::Ibss, config.mac, kStation, config.bssid, 0x0800, {1}, 1));
    // The first frame must be delivered before the BSSID changes, or it would be judged by the new
    // one.
    ASSERT_TRUE(air().WaitIdle());
    member.SetBssid(moved);
    member.SetSsid("tavro-moved");
    station.Send(BuildData(DataDirection::Ibss, config.mac, kStation, config.bssid, 0x0800, {2}, 2));
    station.Send(BuildData(DataDirection::Ibss, config.mac, kStation, moved, 0x0800, {3}, 3));
    station.Send(BuildProbeRequest(kStation, kBroadcast, kBroadcast, "tavro-moved", DefaultRates(), 4));
    member.SendData(kStation, 0x0800, {4});
    ASSERT_TRUE(air().WaitIdle());

    EXPECT_EQ(member.Bssid(), moved);
    EXPECT_EQ(member.Ssid(), "tavro-moved");
    const std::vector<IbssData> data = member.DataFrames();
    // Payload 1 came under the old BSSID while it was valid and payload 3 under the new one.
    // Payload 2 used the old BSSID after the move and is dropped.
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].payload, Bytes{1});
    EXPECT_EQ(data[1].payload, Bytes{3});
    // It never beaconed, so it does not answer for the network.
    EXPECT_EQ(member.ProbesAnswered(), 0u);
    const std::vector<HeardFrame> heard = station.Heard();
    // The single frame is the member's own data; an answer to the probe would have made it two.
    ASSERT_EQ(heard.size(), 1u);
    auto h = ParseHeader(heard[0].frame);
    ASSERT_TRUE(h);
    // Frames within an IBSS have both distribution system flags clear, and the BSSID is then in
    // the third address.
    EXPECT_EQ(h->flags & (kFlagToDs | kFlagFromDs), 0);
    EXPECT_EQ(h->addr3, moved);
}

TEST_F(IbssPeerTest, ItSendsAuthenticationAndDeauthenticationAndKeepsWhatIsSentToIt)
{
    IbssConfig config = Member(IbssConfig().mac, 0);
    // Beacons would be recorded among the frames that are checked by index below.
    config.beacons = false;
    IbssPeer member(air(), config);
    Recorder station(air(), kChannel, "station");
    const MacAddress self = config.mac, bssid = config.bssid;

    member.SendAuthentication(kStation);
    member.SendDeauthentication(kStation, kReasonLeaving);
    ASSERT_TRUE(air().WaitIdle());
    const std::vector<HeardFrame> sent = station.Heard();
    ASSERT_EQ(sent.size(), 2u);
    auto h = ParseHeader(sent[0].frame);
    ASSERT_TRUE(h);
    // The header takes 24 bytes, and algorithm, transaction and status take two each: 24 + 6 = 30.
    EXPECT_EQ(sent[0].frame.size(), 30u);
    EXPECT_EQ(h->addr1, kStation);
    EXPECT_EQ(h->addr2, self);
    EXPECT_EQ(h->addr3, bssid);
    auto auth = ParseAuth(*h, sent[0].frame);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->algorithm, kAuthOpenSystem);
    EXPECT_EQ(auth->transaction, 1);
    h = ParseHeader(sent[1].frame);
    ASSERT_TRUE(h);
    EXPECT_EQ(ParseReason(*h, sent[1].frame), kReasonLeaving);
    EXPECT_EQ(h->addr3, bssid);

    struct Case {
        const char *what;
        Bytes frame;
        bool kept;
        IbssReceived::Kind kind;
    };
    Bytes truncated = BuildAuth(self, kStation, bssid, Auth{kAuthOpenSystem, 2, kStatusSuccess, {}}, 1);
    // Four bytes of body leave the algorithm and the transaction but no status, so the frame
    // cannot be read as a complete authentication.
    truncated.resize(kHeaderSize + 4);
    // BuildAuth() and BuildReasonFrame() take the destination first, while BuildProbeRequest()
    // takes the sender first. The kind is compared only for frames that are kept, so the others
    // leave it empty.
    const Case cases[] = {
        {"authentication answer", BuildAuth(self, kStation, bssid, Auth{kAuthOpenSystem, 2, kStatusSuccess, {}}, 1),
         true, IbssReceived::Kind::Authentication},
        {"authentication to another", BuildAuth(kElsewhere, kStation, bssid, Auth{}, 2), false, {}},
        {"authentication cut short", truncated, false, {}},
        {"deauthentication", BuildReasonFrame(Subtype::Deauth, self, kStation, bssid, kReasonLeaving, 3), true,
         IbssReceived::Kind::Deauthentication},
        {"deauthentication to broadcast", BuildReasonFrame(Subtype::Deauth, kBroadcast, kStation, bssid, 3, 4), false,
         {}},
        {"disassociation", BuildReasonFrame(Subtype::Disassoc, self, kStation, bssid, 8, 5), false, {}},
        {"probe request to it", BuildProbeRequest(kStation, self, bssid, "tavro-adhoc", {0x82, 0x84}, 6), true,
         IbssReceived::Kind::ProbeRequest},
        {"probe request to another", BuildProbeRequest(kStation, kElsewhere, bssid, "", DefaultRates(), 7), false,
         {}},
    };
    size_t expected = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        station.Send(c.frame);
        ASSERT_TRUE(air().WaitIdle());
        const std::vector<IbssReceived> kept = member.Received();
        // Adds 1 for a frame that should be kept and 0 otherwise. Checking the running total after
        // each frame pins a wrong decision to its own case; the last total is 3.
        expected += c.kept;
        ASSERT_EQ(kept.size(), expected);
        if (c.kept) {
            EXPECT_EQ(kept.back().kind, c.kind);
            EXPECT_EQ(kept.back().sa, kStation);
            EXPECT_EQ(kept.back().bssid, bssid);
        }
    }
    // The kept frames stand in the order sent: authentication, deauthentication, probe request.
    // Each is checked for the fields that belong to its kind.
    const std::vector<IbssReceived> kept = member.Received();
    EXPECT_EQ(kept[0].auth.transaction, 2);
    EXPECT_EQ(kept[0].auth.status, kStatusSuccess);
    EXPECT_EQ(kept[1].reason, kReasonLeaving);
    EXPECT_EQ(kept[2].rates, (std::vector<uint8_t>{0x82, 0x84}));
}

}  // namespace
}  // namespace tavro::sim::test
