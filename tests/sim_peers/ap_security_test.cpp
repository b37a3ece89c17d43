// The access point's shared-key authentication and its WPA2-PSK side on the
// air, against a station written here from raw frames with the RSN module's
// supplicant: the 4-way handshake, a bad message 2, the resend schedule and
// deauthentication 15, data under CCMP both ways and group data, the
// injection call, and tshark's reading (and deciphering) of the capture.
#include <cstdio>
#include <unistd.h>

#include "air_fixture.h"
#include "tshark.h"
#include "sim/peers/client_station.h"
#include "sim/peers/access_point.h"
#include "sim/peers/ciphers.h"
#include "sim/peers/rsn.h"

namespace tavro::sim::test {
namespace {

using namespace frames;

constexpr char kSsid[] = "tavro-secure";
constexpr char kPassphrase[] = "correct horse battery";
// Thirteen bytes, the key length of WEP-104. The shared-key test spoils index 12, the last byte,
// so its wrong key is still of a valid length.
const Bytes kWepKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC};
constexpr uint16_t kEtherTypeTest = 0x88B5;  // local experimental: opaque to tshark

// A station made of raw frames: open or shared-key authentication,
// association with an RSN element, the supplicant's side of the handshake,
// and CCMP data once it holds the keys.
class SecureStation final : public AirNode {
public:
    struct Options {
        // Tests that run several stations against one access point change the last byte, so that
        // each case has its own entry there.
        MacAddress mac = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x01};
        Bytes wepKey;                          // set: shared-key authentication with it
        Bytes rsn = rsn::RsnElementPskCcmp();  // in the association request when not empty
        // The default is in effect no limit. 0 leaves message 1 unanswered; 1 answers message 1
        // and then ignores message 3.
        unsigned eapolAnswers = ~0u;           // how many EAPOL messages it answers
        bool spoilMessage2 = false;            // messages 2 with a wrong MIC
    };

    // Members are built in the order they are declared, so o_ already holds the moved options when
    // supplicant_ reads the MAC and the RSN element from it. The parameter o must not be read
    // after the move.
    SecureStation(Air &air, const MacAddress &bssid, Options o)
        : air_(air), bssid_(bssid), o_(std::move(o)),
          supplicant_(rsn::PmkFromPassphrase(kPassphrase, kSsid), bssid, o_.mac, o_.rsn, rsn::RsnElementPskCcmp()),
          id_(air.Attach(this, "secure station"))
    {
    }
    // Detaching comes first, while the mutex and the supplicant that Hear() uses still exist; the
    // members are destroyed only after this body.
    ~SecureStation() override { air_.Detach(id_); }

    int Channel() const override { return 1; }

    void Connect()
    {
        // The WEP key alone picks the algorithm. The rest of the exchange is driven from
        // HearLocked() by the transaction numbers in the answers.
        const uint16_t algorithm = o_.wepKey.empty() ? kAuthOpenSystem : kAuthSharedKey;
        Send({BuildAuth(bssid_, o_.mac, bssid_, Auth{algorithm, 1, 0, std::nullopt}, 0)});
    }

    // Replies are collected under the lock and transmitted after it is released. mu_ is not
    // recursive, so a transmission that led back into this station on the same thread with the
    // lock held would deadlock.
    void Hear(const HeardFrame &heard) override
    {
        std::vector<Bytes> out;
        {
            std::lock_guard<std::mutex> lk(mu_);
            HearLocked(heard.frame, out);
        }
        Send(std::move(out));
    }

    // Call only after Done(), because the frame is sealed with the temporal key from the
    // handshake. Taking the packet number and storing the frame happen under one lock, so
    // concurrent calls cannot share a number and Replay() gets a whole frame.
    void SendData(const Bytes &payload)
    {
        Bytes f;
        {
            std::lock_guard<std::mutex> lk(mu_);
            const Bytes plain = BuildData(DataDirection::ToAp, bssid_, o_.mac, bssid_, kEtherTypeTest, payload, 9);
            // The number is used and then advanced: the first frame carries packet number 1, the
            // second 2. Reusing one would make the receiver take the frame for a replay.
            f = *cipher::CcmpEncrypt(supplicant_.Keys().tk, plain, nextPn_++, 0);
            lastSealed_ = f;
        }
        Send({f});
    }
    // The last CCMP frame again, as it was.
    void Replay() { Send({Locked(lastSealed_)}); }
    // Goes out unencrypted whatever the handshake state, and touches neither nextPn_ nor
    // lastSealed_, so a later Replay() still repeats the last sealed frame.
    void SendPlainData(uint16_t etherType, const Bytes &payload)
    {
        Send({BuildData(DataDirection::ToAp, bssid_, o_.mac, bssid_, etherType, payload, 9)});
    }

    std::vector<uint16_t> AuthStatuses() const { return Locked(authStatuses_); }
    size_t ChallengeSize() const { return Locked(challengeSize_); }
    std::optional<uint16_t> AssocStatus() const { return Locked(assocStatus_); }
    std::optional<uint16_t> DeauthReason() const { return Locked(deauthReason_); }
    int64_t DeauthTime() const { return Locked(deauthTime_); }
    size_t EapolHeard() const { return Locked(eapolHeard_); }
    // Asks the supplicant under the lock instead of going through Locked(), since Done() is a call
    // on shared state and must itself run while mu_ is held.
    bool Done() const
    {
        std::lock_guard<std::mutex> lk(mu_);
        return supplicant_.Done();
    }
    std::vector<Bytes> Unicast() const { return Locked(unicast_); }
    std::vector<Bytes> Group() const { return Locked(group_); }
    uint8_t GroupKeyId() const { return Locked(groupKeyId_); }

private:
    // The argument is bound by reference before the lock is taken but read only after it. The
    // result is a copy made before the guard is released, so a test holds a snapshot that later
    // frames do not change.
    template <typename T>
    T Locked(const T &v) const
    {
        std::lock_guard<std::mutex> lk(mu_);
        return v;
    }
    // Call without mu_ held. The frames go out in the order they were collected, and their
    // contents are moved away.
    void Send(std::vector<Bytes> frames)
    {
        for (Bytes &f : frames) {
            air_.Transmit(id_, 1, std::move(f));
        }
    }

    // The caller holds mu_. Nothing is transmitted here; replies are appended to out for Hear() to
    // send once the lock is gone.
    void HearLocked(const Bytes &f, std::vector<Bytes> &out)
    {
        auto h = ParseHeader(f);
        if (!h) {
            return;
        }
        // This has to come before the address check below, which would drop a broadcast frame as
        // not meant for this station.
        if (h->type == Type::Data && h->addr1 == kBroadcast) {
            OnGroupData(f);
        }
        if (h->addr1 != o_.mac) {
            return;
        }
        if (h->Is(Type::Management, Subtype::Auth)) {
            auto auth = ParseAuth(*h, f);
            if (!auth) {
                return;
            }
            // The status is stored before it is judged, so a refusal shows up too: the right key
            // leaves success twice, a wrong one success and then a challenge failure.
            authStatuses_.push_back(auth->status);
            if (auth->status != kStatusSuccess) {
                return;
            }
            // A transaction 2 with a challenge belongs to shared-key authentication and is
            // answered by transaction 3. A transaction 2 without one ends open-system
            // authentication, and transaction 4 ends the shared-key exchange; both of those lead
            // on to association.
            if (auth->transaction == 2 && auth->challenge) {
                challengeSize_ = auth->challenge->size();
                const Bytes reply =
                    BuildAuth(bssid_, o_.mac, bssid_, Auth{kAuthSharedKey, 3, 0, *auth->challenge}, 1);
                // The challenge is returned inside a WEP-encrypted frame, which is how the station
                // proves that it holds the key. The initialization vector is fixed, so the same
                // reply gives the same bytes in each run.
                out.push_back(*cipher::WepEncrypt(o_.wepKey, {1, 2, 3}, 0, reply));
            } else if (auth->transaction == 2 || auth->transaction == 4) {
                AssocRequest r;
                r.ssid = kSsid;
                // With empty options nothing is added, which gives the association request without
                // an RSN element that one of the tests needs.
                r.extraElements = o_.rsn;
                out.push_back(BuildAssocRequest(bssid_, o_.mac, r, 2));
            }
        } else if (h->Is(Type::Management, Subtype::AssocResponse)) {
            assocStatus_ = ParseAssocResponse(*h, f)->status;
        } else if (h->Is(Type::Management, Subtype::Deauth)) {
            deauthReason_ = ParseReason(*h, f);
            // The time is read as the frame is handled, not when a test polls for it, so the
            // polling interval does not distort the measured handshake timeout.
            deauthTime_ = tavro::plat::ClockElapsed100ns();
        } else if (h->type == Type::Data) {
            OnUnicastData(*h, f, out);
        }
    }

    // Protected frames are opened with the temporal key and kept only if that succeeds. Among
    // unprotected ones only EAPOL is looked at, so plaintext test data never reaches Unicast().
    void OnUnicastData(const Header &h, const Bytes &f, std::vector<Bytes> &out)
    {
        if ((h.flags & kFlagProtected) != 0) {
            if (auto opened = cipher::CcmpDecrypt(supplicant_.Keys().tk, f)) {
                unicast_.push_back(ParseData(*ParseHeader(opened->mpdu), opened->mpdu)->payload);
            }
            return;
        }
        auto data = ParseData(h, f);
        if (!data || data->etherType != rsn::kEtherTypeEapol) {
            return;
        }
        // Counted before the answer limit applies, so resent messages that the station leaves
        // unanswered are included.
        eapolHeard_++;
        if (answered_ >= o_.eapolAnswers) {
            return;
        }
        // The state before Receive() is needed to tell the replies apart. If the supplicant is
        // unfinished both before and after, the reply counts as message 2 and may be spoiled; a
        // reply that completes the handshake goes out intact.
        const bool done = supplicant_.Done();
        auto reply = supplicant_.Receive(data->payload);
        if (!reply) {
            return;
        }
        // Only a message that produced a reply uses up the allowance; one the supplicant gives no
        // reply to does not.
        answered_++;
        if (o_.spoilMessage2 && !done && !supplicant_.Done()) {
            (*reply)[rsn::kMicOffset] ^= 1;
        }
        // Handshake replies travel as plain data frames, message 4 included, although the station
        // holds its keys by then.
        out.push_back(BuildData(DataDirection::ToAp, bssid_, o_.mac, bssid_, rsn::kEtherTypeEapol, *reply, 3));
    }

    // The group key is delivered in message 3, so group frames heard before the supplicant is done
    // cannot be opened and are skipped.
    void OnGroupData(const Bytes &f)
    {
        if (!supplicant_.Done()) {
            return;
        }
        if (auto opened = cipher::CcmpDecrypt(supplicant_.GroupKey().key, f)) {
            // Holds the key id of the latest group frame that opened; it stays 0 until there is
            // one.
            groupKeyId_ = opened->keyId;
            group_.push_back(ParseData(*ParseHeader(opened->mpdu), opened->mpdu)->payload);
        }
    }

    Air &air_;
    const MacAddress bssid_;
    const Options o_;
    // Guards the supplicant and the mutable fields after it. It is mutable so that the const
    // accessors can lock it.
    mutable std::mutex mu_;
    rsn::Supplicant supplicant_;
    std::vector<uint16_t> authStatuses_;
    size_t challengeSize_ = 0;
    std::optional<uint16_t> assocStatus_;
    std::optional<uint16_t> deauthReason_;
    int64_t deauthTime_ = 0;
    size_t eapolHeard_ = 0;
    unsigned answered_ = 0;
    uint64_t nextPn_ = 1;
    // The sealed bytes as transmitted, packet number included, which is what makes sending them
    // again a replay.
    Bytes lastSealed_;
    std::vector<Bytes> unicast_;
    std::vector<Bytes> group_;
    uint8_t groupKeyId_ = 0;
    // Must stay the last member. Attaching makes the station reachable through Hear(), so all the
    // state that Hear() touches has to be built before this is initialized.
    const NodeId id_;
};

// Beacons are off so that the tests can count exactly the frames their own exchange causes. The
// tshark test turns them on again because it checks the beacons' contents.
ApConfig Wpa2Ap()
{
    ApConfig c;
    c.ssid = kSsid;
    c.passphrase = kPassphrase;
    c.beacons = false;
    return c;
}

// Keeps the order of Events(), so tests can compare sequences by index as well as count.
std::vector<ApEvent> EventsOf(const AccessPoint &ap, ApEvent::Kind kind)
{
    std::vector<ApEvent> out;
    for (const ApEvent &e : ap.Events()) {
        if (e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

using ApSecurityTest = AirTest;

// Both cases use one access point. The challenge goes out before any key is proved, so each case
// sees a first success, and only the answer to transaction 3 separates the right key from the
// wrong one.
TEST_F(ApSecurityTest, SharedKeyTakesTheRightKeyAndRefusesAnother)
{
    ApConfig config;
    config.ssid = kSsid;
    config.wepKey = kWepKey;
    config.beacons = false;
    AccessPoint ap(air(), config);
    Bytes wrong = kWepKey;
    wrong[12] ^= 0xFF;
    struct Case {
        const char *what;
        Bytes key;
        uint16_t verdict;
    };
    const Case cases[] = {{"the AP's key", kWepKey, kStatusSuccess}, {"another key", wrong, kStatusChallengeFailure}};
    uint8_t n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SecureStation::Options o;
        o.mac[5] = n++;
        o.wepKey = c.key;
        // This access point has a WEP key and no passphrase, so the association request carries no
        // RSN element.
        o.rsn.clear();
        SecureStation sta(air(), config.bssid, o);
        sta.Connect();
        ASSERT_TRUE(air().WaitIdle());
        EXPECT_EQ(sta.ChallengeSize(), 128u);
        EXPECT_EQ(sta.AuthStatuses(), (std::vector<uint16_t>{kStatusSuccess, c.verdict}));
        // The access point lists a station only if its authentication succeeded; the refused one
        // must leave no entry.
        EXPECT_EQ(ap.Station(o.mac).has_value(), c.verdict == kStatusSuccess);
        if (c.verdict == kStatusSuccess) {
            EXPECT_EQ(sta.AssocStatus(), kStatusSuccess);
        }
    }
    // A transaction 3 with no challenge outstanding is out of sequence.
    const MacAddress late = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x09};
    // The frame has a challenge of the usual 128 bytes and is encrypted below with the right key,
    // so the missing earlier exchange is what remains for the access point to object to.
    const Bytes reply = BuildAuth(config.bssid, late, config.bssid, Auth{kAuthSharedKey, 3, 0, Bytes(128, 7)}, 1);
    Recorder raw(air(), 1, "raw");
    raw.Send(*cipher::WepEncrypt(kWepKey, {1, 2, 3}, 0, reply));
    ASSERT_TRUE(air().WaitIdle());
    const std::vector<ApEvent> auths = EventsOf(ap, ApEvent::Kind::Authenticated);
    // One event for each outcome: the accepted station, the refused one and the late transaction
    // 3. The first step of an exchange adds none, or there would be five.
    ASSERT_EQ(auths.size(), 3u);
    EXPECT_EQ(auths.back().peer, late);
    EXPECT_EQ(auths.back().code, kStatusAuthOutOfSequence);
}

// Connects a station and waits for the handshake to end on both sides.
void ConnectAndHandshake(Air &air, AccessPoint &ap, SecureStation &sta, const MacAddress &mac)
{
    sta.Connect();
    // Both ends are checked because they finish at different moments: the station when it has
    // taken message 3, the access point only once message 4 has arrived. Data sent between the two
    // could still be refused.
    ASSERT_TRUE(WaitFor([&] {
        auto s = ap.Station(mac);
        return sta.Done() && s && s->keysInstalled;
    }));
    ASSERT_TRUE(air.WaitIdle());
}

TEST_F(ApSecurityTest, HandshakeThenCcmpDataBothWaysAndGroupDataUnderTheGtk)
{
    AccessPoint ap(air(), Wpa2Ap());
    SecureStation::Options o;
    SecureStation sta(air(), ap.Config().bssid, o);
    ConnectAndHandshake(air(), ap, sta, o.mac);
    EXPECT_EQ(sta.AssocStatus(), kStatusSuccess);
    const std::vector<ApEvent> sent = EventsOf(ap, ApEvent::Kind::KeyMessageSent);
    // Exactly two, messages 1 and 3, means that neither had to be resent.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, 1);
    EXPECT_EQ(sent[1].code, 3);
    EXPECT_EQ(EventsOf(ap, ApEvent::Kind::HandshakeDone).size(), 1u);
    EXPECT_EQ(sta.EapolHeard(), 2u);

    // Each payload has its own length and fill byte, so a frame delivered to the wrong place or
    // cut short cannot pass for another.
    const Bytes up(60, 0x11), down(70, 0x22), group(80, 0x33);
    sta.SendData(up);
    ap.SendData(o.mac, kEtherTypeTest, down);
    ap.SendData(kBroadcast, kEtherTypeTest, group);
    ASSERT_TRUE(air().WaitIdle());
    const std::vector<ApData> got = ap.DataFrames();
    ASSERT_EQ(got.size(), 3u);  // messages 2 and 4, then the data
    EXPECT_EQ(got[0].etherType, rsn::kEtherTypeEapol);
    EXPECT_FALSE(got[0].isProtected);
    EXPECT_TRUE(got[2].isProtected);
    EXPECT_TRUE(got[2].deciphered);
    EXPECT_EQ(got[2].etherType, kEtherTypeTest);
    EXPECT_EQ(got[2].payload, up);
    ASSERT_EQ(sta.Unicast().size(), 1u);
    ASSERT_EQ(sta.Group().size(), 1u);
    // Key id 0 is used for the pairwise key, so a group key has a nonzero id; here it is 1.
    EXPECT_EQ(sta.GroupKeyId(), 1);

    // After the handshake a plaintext frame is refused, and so is a replay.
    sta.SendPlainData(kEtherTypeTest, up);
    // The plaintext frame took no packet number, so this repeats the sealed frame with number 1,
    // which the access point has already accepted.
    sta.Replay();
    ASSERT_TRUE(air().WaitIdle());
    // The count stays at the three frames from before, and the two refusals appear as events
    // instead.
    EXPECT_EQ(ap.DataFrames().size(), 3u);
    EXPECT_EQ(EventsOf(ap, ApEvent::Kind::DataRefused).size(), 2u);
}

// The client station as a WPA2 client: given the BSSID (no beacon heard),
// it associates with its RSN element, finishes the handshake, and carries
// CCMP data both ways and the AP's group data; a replayed or plaintext
// frame from the AP is refused, and its own replay is refused by the AP.
TEST_F(ApSecurityTest, ClientStationIsAWpa2ClientWithReplayChecks)
{
    AccessPoint ap(air(), Wpa2Ap());
    ClientConfig config;
    config.passphrase = kPassphrase;
    ClientStation client(air(), config);
    client.Connect(ap.Config().bssid, kSsid);
    // As in ConnectAndHandshake(), both ends must have finished before data is sent.
    ASSERT_TRUE(WaitFor([&] {
        auto s = ap.Station(config.mac);
        return client.HandshakeDone() && s && s->keysInstalled;
    }));
    ASSERT_TRUE(air().WaitIdle());
    EXPECT_EQ(client.State(), ClientState::Associated);

    const Bytes up(40, 0x44), down(50, 0x55), group(30, 0x66);
    client.SendData(ap.Config().bssid, kEtherTypeTest, up);
    ap.SendData(config.mac, kEtherTypeTest, down);
    ap.SendData(kBroadcast, kEtherTypeTest, group);
    ASSERT_TRUE(air().WaitIdle());
    const std::vector<ApData> atAp = ap.DataFrames();
    ASSERT_FALSE(atAp.empty());
    // The last entry is looked at because the handshake's own EAPOL frames come before it in the
    // list.
    EXPECT_TRUE(atAp.back().deciphered);
    EXPECT_EQ(atAp.back().payload, up);
    std::vector<ClientData> atClient;
    // Filtering by EtherType leaves handshake messages out of the count, so the indexes below
    // refer to the test data only.
    for (const ClientData &d : client.DataFrames()) {
        if (d.etherType == kEtherTypeTest) {
            atClient.push_back(d);
        }
    }
    ASSERT_EQ(atClient.size(), 2u);
    EXPECT_TRUE(atClient[0].isProtected);
    EXPECT_FALSE(atClient[0].group);
    EXPECT_EQ(atClient[0].payload, down);
    EXPECT_TRUE(atClient[1].group);
    EXPECT_EQ(atClient[1].payload, group);

    // The AP's frame again with a packet number already used, and one in the clear.
    const Bytes plain = BuildData(DataDirection::FromAp, config.mac, ap.Config().bssid, ap.Config().bssid,
                                  kEtherTypeTest, down, 77);
    // The key is the right one, so the frame deciphers; the used packet number is the reason to
    // refuse it.
    ASSERT_TRUE(ap.Inject(plain, AccessPoint::InjectKey::Pairwise, 1).has_value());
    ASSERT_TRUE(ap.Inject(plain, AccessPoint::InjectKey::Clear).has_value());
    // The client's own replay: packet number 1 was its first frame.
    client.SendData(ap.Config().bssid, kEtherTypeTest, up, 1);
    ASSERT_TRUE(air().WaitIdle());
    // One for the repeated packet number and one for the plaintext frame. The client's own replay
    // is judged by the access point, whose list must not grow.
    EXPECT_EQ(client.RefusedData(), 2u);
    EXPECT_EQ(ap.DataFrames().size(), atAp.size());
}

TEST_F(ApSecurityTest, OnlyEapolIsTakenBeforeTheHandshakeEnds)
{
    AccessPoint ap(air(), Wpa2Ap());
    SecureStation::Options o;
    // The station associates but never answers message 1, which holds the access point in the
    // state before any keys are installed.
    o.eapolAnswers = 0;
    SecureStation sta(air(), ap.Config().bssid, o);
    sta.Connect();
    ASSERT_TRUE(air().WaitIdle());
    ASSERT_EQ(sta.AssocStatus(), kStatusSuccess);
    sta.SendPlainData(kEtherTypeTest, Bytes(20, 1));
    sta.SendPlainData(0x0800, Bytes(20, 2));
    ASSERT_TRUE(air().WaitIdle());
    EXPECT_TRUE(ap.DataFrames().empty());
    const std::vector<ApEvent> refused = EventsOf(ap, ApEvent::Kind::DataRefused);
    ASSERT_EQ(refused.size(), 2u);
    // For refused data the event's code is the frame's EtherType, so index 1 is the second frame
    // sent, the one with 0x0800.
    EXPECT_EQ(refused[1].code, 0x0800);
}

// Sends fall at about 0, 1, 2 and 3 seconds and the deauthentication at 4, one more interval after
// the last unanswered message. The same schedule is checked for message 1 and for message 3.
TEST_F(ApSecurityTest, UnansweredMessagesGoFourTimesASecondApartThenDeauthentication15)
{
    struct Case {
        const char *what;
        unsigned eapolAnswers;
        bool spoil;
        uint16_t message;        // resent
        size_t refusedMessage2;  // bad messages 2 the AP ignored
    };
    // A station that answers once gets past message 1 and stalls at message 3. One with a wrong
    // MIC answers each of the four copies of message 1, which gives four refusals.
    const Case cases[] = {
        {"message 1 unanswered", 0, false, 1, 0},
        {"message 2 with a wrong MIC", ~0u, true, 1, 4},
        {"message 3 unanswered", 1, false, 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AccessPoint ap(air(), Wpa2Ap());
        SecureStation::Options o;
        o.eapolAnswers = c.eapolAnswers;
        o.spoilMessage2 = c.spoil;
        SecureStation sta(air(), ap.Config().bssid, o);
        sta.Connect();
        ASSERT_TRUE(WaitFor([&] { return !EventsOf(ap, ApEvent::Kind::KeyMessageSent).empty(); }));
        const int64_t start = tavro::plat::ClockElapsed100ns();
        // The wait is much longer than the expected four seconds, so a late deauthentication is
        // reported by the bounds below and not as a plain timeout.
        ASSERT_TRUE(WaitFor([&] { return sta.DeauthReason().has_value(); }, 10 * kSecond));
        EXPECT_EQ(*sta.DeauthReason(), kReasonHandshakeTimeout);
        const int64_t first = c.message == 3 ? kSecond / 10 : 0;  // message 3 follows at once, within the slack
        EXPECT_GE(sta.DeauthTime() - start, 4 * kSecond - first);
        EXPECT_LE(sta.DeauthTime() - start, 4 * kSecond + kSecond / 10);

        std::vector<uint16_t> counts;
        // In these events aid carries the number of the attempt. Selecting by message leaves out
        // the single message 1 that precedes the message 3 case, so each case expects 1, 2, 3, 4.
        for (const ApEvent &e : EventsOf(ap, ApEvent::Kind::KeyMessageSent)) {
            if (e.code == c.message) {
                counts.push_back(e.aid);
            }
        }
        EXPECT_EQ(counts, (std::vector<uint16_t>{1, 2, 3, 4}));
        EXPECT_EQ(EventsOf(ap, ApEvent::Kind::KeyMessageRefused).size(), c.refusedMessage2);
        EXPECT_TRUE(EventsOf(ap, ApEvent::Kind::HandshakeDone).empty());
        EXPECT_FALSE(ap.Station(o.mac)) << "the station is forgotten";
        if (c.spoil) {
            EXPECT_EQ(sta.EapolHeard(), 4u) << "no message 3 for a wrong MIC";
        }
    }
}

TEST_F(ApSecurityTest, AssociationNeedsAnRsnElementForPskWithCcmp)
{
    AccessPoint ap(air(), Wpa2Ap());
    Bytes tkip = rsn::RsnElementPskCcmp();
    // The element has two bytes of id and length, two of version, four of group suite and two of
    // pairwise count, so the pairwise suite fills bytes 10 to 13. Its last byte is the type: 4 is
    // CCMP, 2 is TKIP.
    tkip[13] = 2;
    Bytes eap = rsn::RsnElementPskCcmp();
    // After the pairwise suite come two bytes of AKM count and the AKM suite in bytes 16 to 19.
    // Type 2 is PSK and type 1 is 802.1X.
    eap[19] = 1;
    struct Case {
        const char *what;
        Bytes element;
    };
    const Case cases[] = {{"no RSN element", {}}, {"TKIP pairwise", tkip}, {"802.1X AKM", eap}};
    uint8_t n = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SecureStation::Options o;
        o.mac[5] = n++;
        o.rsn = c.element;
        SecureStation sta(air(), ap.Config().bssid, o);
        sta.Connect();
        ASSERT_TRUE(air().WaitIdle());
        EXPECT_EQ(sta.AssocStatus(), kStatusInvalidElement);
        // The refusal happens at association, so the handshake must not start at all.
        EXPECT_EQ(sta.EapolHeard(), 0u);
    }
    EXPECT_TRUE(EventsOf(ap, ApEvent::Kind::KeyMessageSent).empty());
}

TEST_F(ApSecurityTest, InjectSendsRawFramesInTheClearOrUnderItsKeys)
{
    AccessPoint ap(air(), Wpa2Ap());
    SecureStation::Options o;
    SecureStation sta(air(), ap.Config().bssid, o);
    ConnectAndHandshake(air(), ap, sta, o.mac);
    // Attached after the handshake, so its list starts with the injected frames: 0 is the clear
    // one, 1 the pairwise one, 2 the group one and 3 the repeat.
    Recorder monitor(air(), 1, "monitor");
    const MacAddress bssid = ap.Config().bssid;
    const Bytes unicast = BuildData(DataDirection::FromAp, o.mac, bssid, bssid, kEtherTypeTest, Bytes(30, 5), 100);
    const Bytes group = BuildData(DataDirection::FromAp, kBroadcast, bssid, bssid, kEtherTypeTest, Bytes(30, 6), 101);

    auto clear = ap.Inject(unicast, AccessPoint::InjectKey::Clear);
    auto sealed = ap.Inject(unicast, AccessPoint::InjectKey::Pairwise);
    // The packet number is given explicitly, and it is read back from the air below by opening the
    // frame with the group key.
    auto groupSealed = ap.Inject(group, AccessPoint::InjectKey::Group, 77);
    ASSERT_TRUE(clear && sealed && groupSealed);
    EXPECT_EQ(*clear, unicast);
    ASSERT_TRUE(air().WaitIdle());
    // Two unicast frames went out, but the station drops the clear one because it is neither
    // protected nor EAPOL.
    ASSERT_EQ(sta.Unicast().size(), 1u);
    ASSERT_EQ(sta.Group().size(), 1u);
    // A replay of what went out is the same bytes again.
    ASSERT_TRUE(ap.Inject(*sealed, AccessPoint::InjectKey::Clear));
    ASSERT_TRUE(air().WaitIdle());
    const std::vector<HeardFrame> heard = monitor.Heard();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[1].frame, *sealed);
    EXPECT_EQ(heard[3].frame, *sealed);
    EXPECT_EQ(cipher::CcmpDecrypt(ap.GroupKey(), heard[2].frame)->pn, 77u);

    // The address belongs to no associated station, so there is no pairwise key to seal with and
    // nothing is returned.
    EXPECT_FALSE(ap.Inject(BuildData(DataDirection::FromAp, {2, 0, 0, 0, 0, 0x77}, bssid, bssid, 1, {}, 1),
                           AccessPoint::InjectKey::Pairwise))
        << "no key for that station";
    EXPECT_FALSE(ap.Inject(unicast, AccessPoint::InjectKey::Wep)) << "no WEP key";
    // Ten bytes are less than an 802.11 data header, so the frame is turned down even though no
    // key is involved.
    EXPECT_FALSE(ap.Inject(Bytes(10), AccessPoint::InjectKey::Clear));
}


// tshark reads every frame of a capture as sound 802.11 and counts those a
// filter picks, with and without the keys it is given.
class Capture {
public:
    // The process id keeps test processes that run at the same time from writing to the same file.
    explicit Capture(const std::string &name)
        : path_(::testing::TempDir() + name + "_" + std::to_string(getpid()) + ".pcap")
    {
    }
    // After a failure the capture is left on disk so that it can be examined.
    ~Capture()
    {
        if (!::testing::Test::HasFailure()) {
            std::remove(path_.c_str());
        }
    }
    const std::string &Path() const { return path_; }
    // tshark prints one line for each frame that matches, so the number of lines is the count. The
    // filter and the keys are placed inside single quotes in a shell command and must not contain
    // one themselves.
    size_t Count(const std::string &filter, const std::string &keys = "") const
    {
        std::string options;
        if (!keys.empty()) {
            options = "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:" + keys + "' ";
        }
        return Lines("tshark -n -r '" + path_ + "' " + options + "-Y '" + filter + "' 2>/dev/null").size();
    }

private:
    const std::string path_;
};

TEST_F(ApSecurityTest, TsharkDissectsTheWpa2CaptureAndDecryptsItFromThePassphrase)
{
    if (!TsharkInstalled()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    Capture capture("ap_wpa2");
    // Capturing starts before any peer exists because tshark needs the handshake, not just the
    // passphrase, to derive the session's keys.
    air().StartCapture(capture.Path());
    {
        ApConfig config = Wpa2Ap();
        config.beacons = true;
        AccessPoint ap(air(), config);
        ClientConfig probing;
        probing.mac = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x42};
        ClientStation prober(air(), probing);
        SecureStation::Options o;
        SecureStation sta(air(), config.bssid, o);
        // The filter below expects at least two beacons, so two must be on the air before the
        // short exchange begins.
        ASSERT_TRUE(WaitFor([&] { return ap.BeaconsSent() >= 2; }));
        prober.SendProbeRequest("");
        ConnectAndHandshake(air(), ap, sta, o.mac);
        sta.SendData(Bytes(40, 0x11));
        ap.SendData(o.mac, kEtherTypeTest, Bytes(50, 0x22));
        ap.SendData(kBroadcast, kEtherTypeTest, Bytes(60, 0x33));
        ASSERT_TRUE(air().WaitIdle());
    }
    // The peers went out of scope just above, so no beacon can still be sent while the capture is
    // being closed.
    air().StopCapture();

    // The entry has the form passphrase, colon, SSID, because the pairwise master key is derived
    // from both.
    const std::string keys = std::string("\"wpa-pwd\",\"") + kPassphrase + ":" + kSsid + "\"";
    EXPECT_EQ(capture.Count("_ws.malformed || _ws.expert.severity >= error"), 0u);
    // Subtype 8 is a beacon. AKM type 2 is PSK and cipher type 4 is CCMP, so the beacons must
    // advertise what association demands.
    EXPECT_GE(capture.Count("wlan.fc.type_subtype == 8 && wlan.fixed.capabilities.privacy == 1 && "
                            "wlan.rsn.akms.type == 2 && wlan.rsn.pcs.type == 4 && wlan.rsn.gcs.type == 4"),
              2u);
    EXPECT_EQ(capture.Count("wlan.fc.type_subtype == 5 && wlan.fixed.capabilities.privacy == 1 && "
                            "wlan.rsn.akms.type == 2"),
              1u);
    // Four in all, and one of each number below, also shows that no handshake message was resent.
    EXPECT_EQ(capture.Count("eapol"), 4u);
    for (int n = 1; n <= 4; n++) {
        EXPECT_EQ(capture.Count("wlan_rsna_eapol.keydes.msgnr == " + std::to_string(n)), 1u) << "message " << n;
    }
    // The three CCMP data frames are opaque without the keys and open with
    // the passphrase and SSID alone: unicast both ways and the group frame.
    EXPECT_EQ(capture.Count("wlan.fc.protected == 1 && wlan.fc.type == 2"), 3u);
    // The EtherType lies inside the encrypted body, so without keys no frame may show it.
    EXPECT_EQ(capture.Count("llc.type == 0x88b5"), 0u);
    EXPECT_EQ(capture.Count("wlan.fc.protected == 1 && llc.type == 0x88b5", keys), 3u);
    EXPECT_EQ(capture.Count("wlan.da == ff:ff:ff:ff:ff:ff && llc.type == 0x88b5", keys), 1u);
    EXPECT_EQ(capture.Count("_ws.malformed || _ws.expert.severity >= error", keys), 0u);
}

TEST_F(ApSecurityTest, TsharkDecryptsTheSharedKeyReplyAndWepDataWithTheKey)
{
    if (!TsharkInstalled()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    Capture capture("ap_shared");
    air().StartCapture(capture.Path());
    {
        ApConfig config;
        config.ssid = kSsid;
        config.wepKey = kWepKey;
        config.beacons = false;
        AccessPoint ap(air(), config);
        SecureStation::Options o;
        o.wepKey = kWepKey;
        o.rsn.clear();
        SecureStation sta(air(), config.bssid, o);
        sta.Connect();
        ASSERT_TRUE(air().WaitIdle());
        ASSERT_EQ(sta.AssocStatus(), kStatusSuccess);
        // Sent by the access point after association, this is the one WEP data frame in the
        // capture.
        ap.SendData(o.mac, kEtherTypeTest, Bytes(50, 0x44));
        ASSERT_TRUE(air().WaitIdle());
    }
    air().StopCapture();

    // tshark takes the WEP key as hex digits: 0x10 becomes "10", and the 13 bytes give 26 digits.
    // The buffer holds two digits and the terminator.
    std::string hex;
    for (uint8_t b : kWepKey) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    const std::string keys = "\"wep\",\"" + hex + "\"";
    EXPECT_EQ(capture.Count("_ws.malformed || _ws.expert.severity >= error"), 0u);
    // Transaction 2 carries the challenge in the clear, so its 128-byte element can be read
    // without the key.
    EXPECT_EQ(capture.Count("wlan.fixed.auth.alg == 1 && wlan.fixed.auth_seq == 2 && wlan.tag.length == 128"), 1u);
    EXPECT_EQ(capture.Count("wlan.fixed.auth.alg == 1 && wlan.fixed.auth_seq == 4 && wlan.fixed.status_code == 0"),
              1u);
    EXPECT_EQ(capture.Count("llc.type == 0x88b5"), 0u);
    EXPECT_EQ(capture.Count("llc.type == 0x88b5", keys), 1u);
    // Element 16 is the challenge text. In transaction 3 it is encrypted, so finding it shows that
    // the key opened the station's reply.
    EXPECT_EQ(capture.Count("wlan.fixed.auth_seq == 3 && wlan.tag.number == 16", keys), 1u);
}

}  // namespace
}  // namespace tavro::sim::test
