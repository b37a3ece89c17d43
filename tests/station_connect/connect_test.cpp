// The connection manager and the authentication and association exchange
// on the virtual clock: the frames the station sends, byte for byte; each
// way an attempt fails, with its status and its time; candidates tried in
// turn; the AP's frames while associated; leaving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "connect_fixture.h"
#include "device/device.h"
#include "sharing/proxy_interface.h"
#include "station/station_auth.h"
#include "station/station_candidates.h"
#include "station/station_connect.h"
#include "station/station_scan.h"

namespace tavro::test {
namespace {

using CodeList = std::vector<NDIS_STATUS>;

// Tests here drive the station through whole exchanges and compare the frames it sent, the exact
// list of indications, and the state and reference counts left behind. Connect sends the
// authentication request before it returns, a good answer makes the receiver send the association
// request, and a good response completes the connection, so answers must come in that order. Run
// moves the clock on to let time-outs fire. Associate leaves a test associated with empty records,
// which ExpectLeftAp1 relies on. Three parameterized suites cover failed attempts, frames that do
// not match, and the AP ending the association.
constexpr NDIS_STATUS kConnStart = NDIS_STATUS_DOT11_CONNECTION_START;
constexpr NDIS_STATUS kConnDone = NDIS_STATUS_DOT11_CONNECTION_COMPLETION;
constexpr NDIS_STATUS kAssocStart = NDIS_STATUS_DOT11_ASSOCIATION_START;
constexpr NDIS_STATUS kAssocDone = NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION;
constexpr NDIS_STATUS kDisassoc = NDIS_STATUS_DOT11_DISASSOCIATION;

// The 24-byte header the station writes to AP n.
Bytes HeaderTo(USHORT control, const Mac &ap, const Mac &own)
{
    // Frame control goes low byte first, so kFcAuthProtected, 0x40B0, becomes B0 40. Address 1 and
    // Address 3 are the AP and Address 2 is the station, the reverse of the frames the fixture
    // builds. Duration and sequence control are expected as 0.
    Bytes f = {UCHAR(control), UCHAR(control >> 8), 0, 0};
    f.insert(f.end(), ap.begin(), ap.end());
    f.insert(f.end(), own.begin(), own.end());
    f.insert(f.end(), ap.begin(), ap.end());
    f.push_back(0);
    f.push_back(0);
    return f;
}

class ConnectTest : public ConnectFixture {
protected:
    // The station left AP 1 on its own: disassociation 8 then
    // deauthentication 3, one DISASSOCIATION naming the AP, not associated.
    void ExpectLeftAp1()
    {
        // The exact counts below hold only if the records were emptied after the association, as
        // Associate does. ConnState is left to the caller, because a disconnect ends in IDLE while
        // a power-down stays CONNECTED.
        std::vector<SentFrame> sent = Sent();
        ASSERT_EQ(sent.size(), 2u);
        Bytes disassoc = HeaderTo(kFcDisassoc, MacOf(1), Own());
        disassoc.insert(disassoc.end(), {8, 0});
        Bytes deauth = HeaderTo(kFcDeauth, MacOf(1), Own());
        deauth.insert(deauth.end(), {3, 0});
        EXPECT_EQ(sent[0].bytes, disassoc);
        EXPECT_EQ(sent[1].bytes, deauth);
        ASSERT_EQ(Codes(), (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_DISASSOCIATION}));
        EXPECT_EQ(Indications()[0].status, ULONG(DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS));
        EXPECT_EQ(Indications()[0].peer, MacOf(1));
        EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_NONE));
        EXPECT_EQ(Station()->CurrentBss, nullptr);
        EXPECT_EQ(Busy(), 0);
    }

    // The last ASSOCIATION_COMPLETION and CONNECTION_COMPLETION.
    std::optional<Indication> Last(NDIS_STATUS code)
    {
        // Later matches overwrite earlier ones, so the last one wins; with no match the result is
        // empty, which tests use to show that nothing has ended yet.
        std::optional<Indication> found;
        for (const Indication &i : Indications()) {
            if (i.code == code) {
                found = i;
            }
        }
        return found;
    }
};

// ---- One attempt's failures ---------------------------------------------------------------

// What the AP does after the request of each step, and what the attempt
// ends with, when (after the connect), and whether the AP left its
// association record.
enum class Answer { None, Ok, Status, Aid, NoRates, Deauth, SendFails };
// What a value means depends on its answer: assocValue is a status code for Status, the raw AID
// field for Aid and a reason code for Deauth. The association columns are looked at only when auth
// is Ok, since otherwise the attempt never reaches that step.
struct FailureCase {
    const char *name;
    Answer auth;
    USHORT authValue;
    Answer assoc;
    USHORT assocValue;
    ULONG status;          // ASSOCIATION_COMPLETION
    int64_t atMs;          // after the connect
};

// Expected statuses are a base plus the code from the AP: a refusal with 13 gives 0x30000 + 0xD,
// one with 17 gives 0x30011, and a deauthentication with reason 6 gives 0x10006. An unusable
// response counts as 0x30001. Silence takes 1000 ms in the authentication step and 3000 ms in the
// association step, which starts at about 0 here because the test answers the first request at
// once. For the AIDs, 0xC7D8 without its two top bits is 0x07D8, or 2008, one above the highest
// AID 802.11 allows.
const FailureCase kFailures[] = {
    {"no authentication answer", Answer::None, 0, Answer::None, 0, DOT11_ASSOC_STATUS_UNREACHABLE, 1000},
    {"authentication refused with 13", Answer::Status, 13, Answer::None, 0, 0x3000D, 0},
    {"authentication request not sent", Answer::SendFails, 0, Answer::None, 0, DOT11_ASSOC_STATUS_SYSTEM_ERROR, 0},
    {"no association answer", Answer::Ok, 0, Answer::None, 0, DOT11_ASSOC_STATUS_UNREACHABLE, 3000},
    {"association refused with 17", Answer::Ok, 0, Answer::Status, 17, 0x30011, 0},
    {"AID 2008", Answer::Ok, 0, Answer::Aid, 0x07D8, 0x30001, 0},
    {"AID 0xC7D8 is 2008 as well", Answer::Ok, 0, Answer::Aid, 0xC7D8, 0x30001, 0},
    {"no supported rates", Answer::Ok, 0, Answer::NoRates, 0, 0x30001, 0},
    {"deauthentication during the association step", Answer::Ok, 0, Answer::Deauth, 6, 0x10006, 3000},
    {"association request not sent", Answer::Ok, 0, Answer::SendFails, 0, DOT11_ASSOC_STATUS_SYSTEM_ERROR, 0},
};

class FailureTest : public ConnectTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, EndsTheAttemptWithItsStatusAtItsTime)
{
    const FailureCase &c = GetParam();
    Beacon(1);
    // As a link of an earlier connection left them.
    Device()->gLinkUp = 1;
    // Both flags start out set so that the checks at the end show the failed attempt clearing
    // them, not merely leaving them at zero.
    Device()->gBeaconWatchEnabled = 1;
    if (c.auth == Answer::SendFails) {
        // This has to be armed before Connect, which sends the authentication request itself. The
        // association request goes out from inside AuthOk, so its failure is armed just before
        // that call.
        FailSends(1);
    }
    // The attempt is under way once the join is; its failure is indicated.
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    if (c.auth == Answer::Status) {
        Authentication(AuthFrame(MacOf(1), Own(), 0, 2, c.authValue));
    } else if (c.auth == Answer::Ok) {
        if (c.assoc == Answer::SendFails) {
            FailSends(1);
        }
        AuthOk(1);
        switch (c.assoc) {
        case Answer::Status:
            AssocResponse(AssocResponseFrame(MacOf(1), Own(), c.assocValue, 1));
            break;
        case Answer::Aid:
            AssocResponse(AssocResponseFrame(MacOf(1), Own(), 0, c.assocValue));
            break;
        case Answer::NoRates:
            AssocResponse(AssocResponseFrame(MacOf(1), Own(), 0, 1, false));
            break;
        case Answer::Deauth:
            Deauthentication(LeaveFrame(kSubtypeDeauth, MacOf(1), Own(), c.assocValue));
            // This stops 10 ms short of the 3000 ms limit: had the deauthentication ended the
            // attempt by itself, the completion would already be there. The longer run below then
            // carries the clock past the limit.
            Run(2990 * kMs);
            EXPECT_FALSE(Last(kAssocDone)) << "a deauthentication ends the attempt only at the time-out";
            break;
        default:
            break;
        }
    }
    // 3500 ms covers the longest step, so the cases that wait for a time-out finish here. In the
    // cases that failed at once it shows that no timer adds a second completion.
    Run(3500 * kMs);

    std::optional<Indication> done = Last(kAssocDone);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, c.status);
    // Times are in units of 100 ns: 1000 ms is 10,000,000, and the tolerance of 5 ms is 50,000.
    EXPECT_NEAR(double(Since(done->time)), double(c.atMs * kMs), double(5 * kMs));
    // The only candidate failed: the sequence ends, nothing is left of it.
    EXPECT_EQ(Codes(), (CodeList{kConnStart, kAssocStart, kAssocDone, kConnDone}));
    EXPECT_EQ(Last(kConnDone)->status, ULONG(DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED));
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_IDLE));
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_NONE));
    EXPECT_EQ(Busy(), 0);
    EXPECT_EQ(Station()->CurrentBss, nullptr);
    EXPECT_EQ(Station()->Settings.Aid, 0);
    EXPECT_FALSE(Device()->gLinkUp);
    EXPECT_FALSE(Device()->gBeaconWatchEnabled);
    RecordView r = RecordOf(MacOf(1));
    // A failed attempt adds 2 to the record's penalty, whichever step it failed in.
    EXPECT_EQ(r.penalty, 2u);
    EXPECT_EQ(r.refCount, 1) << "only the list holds the record";
}

INSTANTIATE_TEST_SUITE_P(Table, FailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase> &i) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "AID 2008" becomes AID_2008. Two cases that differ only
                             // in punctuation would get the same name, which it refuses.
                             std::string n = i.param.name;
                             for (char &ch : n) {
                                 // The cast matters because isalnum is undefined for a negative
                                 // char.
                                 if (!isalnum((unsigned char)ch)) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

// ---- The frames and a successful connect ---------------------------------------------------

TEST_F(ConnectTest, OpenSystemConnectSendsTheFramesByteForByte)
{
    Beacon(1);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    std::vector<SentFrame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    Bytes auth = HeaderTo(kFcAuth, MacOf(1), Own());
    // Algorithm 0, sequence 1 and status 0, each low byte first.
    auth.insert(auth.end(), {0, 0, 1, 0, 0, 0});
    EXPECT_EQ(sent[0].bytes, auth);
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_AUTH_SENT));

    AuthOk(1);
    sent = Sent();
    ASSERT_EQ(sent.size(), 2u) << "the association request follows at once";
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOC_SENT));
    EXPECT_EQ(RecordOf(MacOf(1)).assocState, ULONG(dot11_assoc_state_auth_unassoc));

    // The station's rates that the AP also has, 8 in Supported Rates, the
    // rest in Extended Supported Rates, then 24, 36, 48 and 54 Mb/s.
    DOT11_RATE_SET own{};
    // The expected rates are worked out from the station's own rate set and the beacon's, so the
    // test follows a change in either.
    ULONG written = 0, needed = 0;
    ASSERT_EQ(ProxyGetOperationalRateSet(Port0()->Proxy, &own, sizeof(own), &written, &needed), NDIS_STATUS_SUCCESS);
    Bytes apRates = Rates().body;
    Bytes common;
    for (ULONG i = 0; i < own.uRateSetLength; i++) {
        for (UCHAR r : apRates) {
            // The top bit only marks a rate as basic, so it is masked out: 0x82 and 0x02 are the
            // same rate. The station's byte is the one kept, and the break adds it once even if
            // the AP lists the rate twice.
            if (((r ^ own.ucRateSet[i]) & 0x7F) == 0) {
                common.push_back(own.ucRateSet[i]);
                break;
            }
        }
    }
    ASSERT_FALSE(common.empty());
    std::sort(common.begin(), common.end());
    Bytes request = HeaderTo(kFcAssocRequest, MacOf(1), Own());
    // Capability 0x0421, then a listen interval of 5, which the association information reports
    // again below. With the header that makes 28 bytes, so the elements start at offset 28.
    request.insert(request.end(), {0x21, 0x04, 5, 0});
    std::vector<Ie> elements = Parse(Bytes(sent[1].bytes.begin() + 28, sent[1].bytes.end()));
    ASSERT_EQ(Bytes(sent[1].bytes.begin(), sent[1].bytes.begin() + 28), request);
    ASSERT_GE(elements.size(), 3u);
    EXPECT_EQ(elements[0], Ssid(kNetwork));
    EXPECT_EQ(elements[1].id, 1);
    Bytes carried = elements[1].body;
    size_t next = 2;
    // Supported Rates holds at most 8 rates. With 12 in common, 8 go there and 4 into an element
    // 50, so the fixed rates come at index 3; with 8 or fewer that element is absent and they come
    // at index 2.
    if (common.size() > 8) {
        EXPECT_EQ(elements[1].body.size(), 8u);
        EXPECT_EQ(elements[2].id, 50);
        carried.insert(carried.end(), elements[2].body.begin(), elements[2].body.end());
        next = 3;
    }
    // Both lists are sorted, so how the station orders its rates, or splits them between the two
    // elements, is not fixed by this test.
    std::sort(carried.begin(), carried.end());
    EXPECT_EQ(carried, common);
    ASSERT_EQ(elements.size(), next + 1);
    // Rates count in steps of 500 kb/s: 0x30 is 48 steps or 24 Mb/s, and 0x6C is 108 steps or 54
    // Mb/s.
    EXPECT_EQ(elements[next], (Ie{50, {0x30, 0x48, 0x60, 0x6C}}));

    // AID 0xC001: taken as 1, flagged.
    AssocOk(1, 0xC001);
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOCIATED));
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_CONNECTED));
    // The two top bits are stripped before the AID is stored, so 0xC001 leaves 1, and AidFlagged
    // keeps the fact that they were set.
    EXPECT_EQ(Station()->Settings.Aid, 1);
    EXPECT_TRUE(Station()->Settings.AidFlagged);
    EXPECT_EQ(Codes(), (CodeList{kConnStart, kAssocStart, kAssocDone, kConnDone}));
    EXPECT_EQ(Last(kAssocDone)->status, 0u);
    EXPECT_EQ(Last(kConnDone)->status, 0u);
    EXPECT_EQ(Last(kAssocStart)->peer, MacOf(1));
    EXPECT_TRUE(Device()->gBeaconWatchEnabled);
    EXPECT_FALSE(Device()->gApChanged);
    EXPECT_EQ(Busy(), 0);
    RecordView r = RecordOf(MacOf(1));
    EXPECT_EQ(r.assocState, ULONG(dot11_assoc_state_auth_assoc));
    EXPECT_EQ(r.assocId, 1);
    // The station holds a reference of its own for as long as the AP is its current BSS; the tests
    // that leave the AP expect the count back at 1.
    EXPECT_EQ(r.refCount, 2) << "the list and the station";

    // The association information names the AP.
    DOT11_ASSOCIATION_INFO_LIST list{};
    ASSERT_EQ(StationInfraQueryAssociationInfo(Station(), &list), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(list.uNumOfEntries, 1u);
    EXPECT_EQ(list.uTotalNumOfEntries, 1u);
    EXPECT_EQ(0, std::memcmp(list.dot11AssocInfo[0].PeerMacAddress, MacOf(1).data(), 6));
    EXPECT_EQ(list.dot11AssocInfo[0].usAssociationID, 1);
    EXPECT_EQ(list.dot11AssocInfo[0].usListenInterval, 5);
    EXPECT_EQ(list.dot11AssocInfo[0].dot11AssociationState, dot11_assoc_state_auth_assoc);

    // The step timers were cancelled: nothing happens when their times pass.
    Run(4000 * kMs);
    EXPECT_EQ(Codes().size(), 4u);
    EXPECT_EQ(Busy(), 0);
}

TEST_F(ConnectTest, AnEmptyDesiredSsidTakesTheOneTheBssGives)
{
    // Only the length is cleared. The name SetUp copied stays in ucSSID, so the station has to go
    // by the length to see that no SSID is asked for.
    Station()->Settings.DesiredSsid.uSSIDLength = 0;
    Beacon(1);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    AuthOk(1);
    std::vector<SentFrame> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<Ie> elements = Parse(Bytes(sent[1].bytes.begin() + 28, sent[1].bytes.end()));
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0], Ssid(kNetwork));
    EXPECT_EQ(Station()->Settings.DesiredSsid.uSSIDLength, 0u) << "the settings stay the OS's";
}

TEST_F(ConnectTest, AnRsnaPskRequestCarriesItsRsnElement)
{
    PSTATION_SETTINGS settings = &Station()->Settings;
    settings->AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
    settings->UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
    // The list holds the group ciphers the OS permits. GroupCipher, checked at the end, is the one
    // the station settled on from the AP's element.
    settings->MulticastCiphers[0] = DOT11_CIPHER_ALGO_CCMP;
    settings->MulticastCipherCount = 1;
    // Version 1, group CCMP, pairwise CCMP, AKM PSK, no capabilities.
    const Bytes rsn = {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0};
    Bytes element = {48, UCHAR(rsn.size())};
    element.reserve(2 + rsn.size());
    element.insert(element.end(), rsn.begin(), rsn.end());
    Beacon(1, -40, 0x0011, element);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    AuthOk(1);
    std::vector<SentFrame> sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    std::vector<Ie> elements = Parse(Bytes(sent[1].bytes.begin() + 28, sent[1].bytes.end()));
    ASSERT_GE(elements.size(), 4u);
    // Counted from the end, because the number of rate elements before these two depends on how
    // many rates the station and the AP share.
    EXPECT_EQ(elements[elements.size() - 2], (Ie{50, {0x30, 0x48, 0x60, 0x6C}}));
    EXPECT_EQ(elements.back(), (Ie{48, rsn}));
    EXPECT_EQ(Station()->Settings.GroupCipher, ULONG(DOT11_CIPHER_ALGO_CCMP));
}

TEST_F(ConnectTest, ExtraElementsGoOnlyToTheirBss)
{
    const Bytes extra = {221, 4, 0x00, 0x11, 0x22, 0x33};
    // The settings keep this pointer after the test body returns, and TearDown still stops the
    // station then. A pointer into the local vector would be dangling by that time, so the bytes
    // go into pool memory.
    UCHAR *copy = (UCHAR *)NdisAllocateMemoryWithTagPriority(Port0()->NdisHandle, ULONG(extra.size()),
                                                             'SmeQ', NormalPoolPriority);
    std::memcpy(copy, extra.data(), extra.size());
    Station()->Settings.ExtraElements = copy;
    Station()->Settings.ExtraElementsLength = ULONG(extra.size());
    // The first round names AP 1 as the BSS the elements are meant for, the second an AP that is
    // not there. AP 1 is joined in both, so only the first request may end with the extra element.
    for (const bool mine : {true, false}) {
        Mac bssid = mine ? MacOf(1) : MacOf(9);
        std::memcpy(Station()->Settings.AssociationBssid, bssid.data(), 6);
        Beacon(1);
        // The records span both rounds; without this the second would count four frames instead of
        // two.
        ClearSent();
        ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
        AuthOk(1);
        std::vector<SentFrame> sent = Sent();
        ASSERT_EQ(sent.size(), 2u);
        std::vector<Ie> elements = Parse(Bytes(sent[1].bytes.begin() + 28, sent[1].bytes.end()));
        // Comparing the match with mine checks both directions: the element must be there in the
        // first round and absent in the second.
        EXPECT_EQ(elements.back() == (Ie{221, {0x00, 0x11, 0x22, 0x33}}), mine);
        // The association step is still open at this point, and a Connect while another is under
        // way is refused, so the attempt is dropped before the next round.
        StationConnectionStop(Station(), FALSE);
    }
}

// ---- Shared key ----------------------------------------------------------------------------

TEST_F(ConnectTest, SharedKeyAnswersTheChallengeInItsOwnBuffer)
{
    Station()->Settings.AuthAlgorithm = DOT11_AUTH_ALGO_80211_SHARED_KEY;
    Station()->Settings.UnicastCipher = DOT11_CIPHER_ALGO_WEP;
    Beacon(1, -40, 0x0011);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    std::vector<SentFrame> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Le16(24), 1) << "algorithm shared key";
    EXPECT_EQ(sent[0].Le16(26), 1);

    Bytes challenge = {16, 128};
    for (int i = 0; i < 128; i++) {
        // The bytes run 3, 10, 17 and so on, wrapping at 256. Since 7 is odd, the 128 values all
        // differ, so a shifted or shortened copy cannot pass for the challenge.
        challenge.push_back(UCHAR(i * 7 + 3));
    }
    Bytes second = AuthFrame(MacOf(1), Own(), 1, 2, 0, challenge);
    // These two header fields are treated differently. The Duration has to come back in the reply,
    // while the sequence control has to be 0 there, so both are given values that show which was
    // copied.
    second[2] = 0x3A;  // a Duration the reply keeps
    second[22] = 0x50;  // the AP's sequence number
    // The fragment is built by hand because Hand passes on a hidden copy, and this test must look
    // at the received bytes after the receiver has run.
    Bytes data = second;
    RX_INDICATION indication{};
    RX_FRAGMENT fragment{&indication, data.data(), ULONG(data.size()), nullptr};
    indication.Fragments[0] = &fragment;
    indication.FragmentCount = 1;
    Run(400 * kMs);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    StationReceiveAuthentication(Station(), &fragment, fragment.Length);
    KeLowerIrql(irql);
    EXPECT_EQ(data, second) << "the received frame goes on up as it came";

    sent = Sent();
    ASSERT_EQ(sent.size(), 2u);
    // The reply is the challenge frame turned round: addresses swapped, Protected bit set,
    // sequence 3 and status 0, followed by the whole 130-byte challenge element.
    Bytes reply = HeaderTo(kFcAuthProtected, MacOf(1), Own());
    reply[2] = 0x3A;
    reply.insert(reply.end(), {1, 0, 3, 0, 0, 0});
    reply.insert(reply.end(), challenge.begin(), challenge.end());
    EXPECT_EQ(sent[1].bytes, reply);
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_AUTH_SENT));
    EXPECT_EQ(Station()->ExpectedAuthSequence, 4);

    // A second sequence 2 is no longer taken; sequence 4 authenticates.
    Authentication(second);
    EXPECT_EQ(Sent().size(), 2u);
    Authentication(AuthFrame(MacOf(1), Own(), 1, 4, 0));
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOC_SENT));
    EXPECT_EQ(Sent().size(), 3u);
}

TEST_F(ConnectTest, SharedKeyMustEndWithinTheFirstRequestsSecond)
{
    Station()->Settings.AuthAlgorithm = DOT11_AUTH_ALGO_80211_SHARED_KEY;
    Station()->Settings.UnicastCipher = DOT11_CIPHER_ALGO_WEP;
    Beacon(1, -40, 0x0011);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    // The challenge comes at 900 ms and the clock then runs to 1400. A limit restarted by the
    // reply would end at 1900, and no completion would be found; the expected one is at 1000,
    // counted from the first request.
    Run(900 * kMs);
    Authentication(AuthFrame(MacOf(1), Own(), 1, 2, 0, {16, 2, 0xAB, 0xCD}));
    ASSERT_EQ(Sent().size(), 2u);
    Run(500 * kMs);
    std::optional<Indication> done = Last(kAssocDone);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, ULONG(DOT11_ASSOC_STATUS_UNREACHABLE));
    EXPECT_NEAR(double(Since(done->time)), double(1000 * kMs), double(5 * kMs));
}

// ---- Frames that match no step ---------------------------------------------------------------

struct WrongCase {
    // The name goes to GoogleTest unchanged as part of the test's name, so it may hold only
    // letters, digits and underscores.
    const char *name;
    int field;       // 1, 2, 3: the address; 4 the algorithm; 5 the sequence
};

class WrongFrameTest : public ConnectTest, public ::testing::WithParamInterface<WrongCase> {
protected:
    Bytes Spoil(Bytes f, int field)
    {
        if (field >= 1 && field <= 3) {
            // Flips the last byte's low bit in the chosen address: byte 9, 15 or 21 for fields 1,
            // 2 and 3. The exclusive or guarantees a different address whatever was there.
            f[4 + 6 * (field - 1) + 5] ^= 0x01;
        } else if (field == 4) {
            // The low byte of the algorithm, turning open system into shared key. Field 5 below
            // turns sequence 2 into 4. Both offsets hold these fields in authentication frames
            // only.
            f[24] = 1;
        } else if (field == 5) {
            f[26] = 4;
        }
        return f;
    }
};

TEST_P(WrongFrameTest, ChangesNothing)
{
    const int field = GetParam().field;
    Beacon(1);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    // Each wrong frame comes once as an acceptance and once as a refusal. The first must not move
    // the attempt on and the second must not end it.
    Authentication(Spoil(AuthFrame(MacOf(1), Own(), 0, 2, 0), field));
    Authentication(Spoil(AuthFrame(MacOf(1), Own(), 0, 2, 13), field));
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_AUTH_SENT));
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Codes(), (CodeList{kConnStart, kAssocStart}));

    AuthOk(1);
    ASSERT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOC_SENT));
    // Fields 4 and 5 stop at the authentication step: in an association response those bytes are
    // capability and status, and a leave frame is 26 bytes long, so byte 26 would lie past its
    // end.
    if (field <= 3) {
        AssocResponse(Spoil(AssocResponseFrame(MacOf(1), Own(), 0, 1), field));
        AssocResponse(Spoil(AssocResponseFrame(MacOf(1), Own(), 17, 1), field));
        Deauthentication(Spoil(LeaveFrame(kSubtypeDeauth, MacOf(1), Own(), 1), field));
        EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOC_SENT));
    }
    AssocOk(1, 1);
    ASSERT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOCIATED));
    if (field <= 3) {
        Deauthentication(Spoil(LeaveFrame(kSubtypeDeauth, MacOf(1), Own(), 1), field));
        Disassociation(Spoil(LeaveFrame(kSubtypeDisassoc, MacOf(1), Own(), 1), field));
        EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOCIATED));
    }
    EXPECT_EQ(Codes(), (CodeList{kConnStart, kAssocStart, kAssocDone, kConnDone}));
    // Only the two requests went out, so none of the wrong frames drew a reply.
    EXPECT_EQ(Sent().size(), 2u);
    EXPECT_EQ(Busy(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fields, WrongFrameTest,
                         ::testing::Values(WrongCase{"Address1", 1}, WrongCase{"Address2", 2},
                                           WrongCase{"Address3", 3}, WrongCase{"Algorithm", 4},
                                           WrongCase{"Sequence", 5}),
                         [](const ::testing::TestParamInfo<WrongCase> &i) { return std::string(i.param.name); });

TEST_F(ConnectTest, ShortFramesAreIgnored)
{
    Beacon(1);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    Bytes auth = AuthFrame(MacOf(1), Own(), 0, 2, 0);
    // One byte short of the 30 an authentication frame needs for its three fixed fields, so the
    // status is cut in half.
    Authentication(Bytes(auth.begin(), auth.begin() + 29));
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_AUTH_SENT));
    AuthOk(1);
    // Without rates the response is exactly 30 bytes, so the cut to 29 lands in the AID. The
    // deauthentication below has 25 bytes, one short of a full reason code.
    Bytes response = AssocResponseFrame(MacOf(1), Own(), 0, 1, false);
    AssocResponse(Bytes(response.begin(), response.begin() + 29));
    Deauthentication(Bytes(24 + 1, 0));
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOC_SENT));
}

// ---- Candidates ---------------------------------------------------------------------------------

TEST_F(ConnectTest, TwoOfThreeCandidatesFail)
{
    for (unsigned n = 1; n <= 3; n++) {
        // Signal falls from -41 to -43, but the test does not assume which AP is tried first; it
        // reads that from the requests.
        Beacon(n, -40 - LONG(n));
    }
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    std::vector<Mac> tried;
    for (int attempt = 0; attempt < 3; attempt++) {
        std::vector<SentFrame> sent = Sent();
        // A refusal makes the station send the next candidate's request from inside the receiver,
        // so each round finds exactly one more frame without the clock running.
        ASSERT_EQ(sent.size(), size_t(attempt + 1));
        Mac ap;
        // Offset 4 is Address 1, the AP this request was sent to.
        std::memcpy(ap.data(), &sent.back().bytes[4], 6);
        tried.push_back(ap);
        if (attempt < 2) {
            Authentication(AuthFrame(ap, Own(), 0, 2, 13));
        } else {
            Authentication(AuthFrame(ap, Own(), 0, 2, 0));
            AssocResponse(AssocResponseFrame(ap, Own(), 0, 1));
        }
    }
    EXPECT_EQ(Codes(), (CodeList{kConnStart, kAssocStart, kAssocDone, kAssocStart, kAssocDone, kAssocStart, kAssocDone,
                              kConnDone}));
    std::vector<Indication> all = Indications();
    // Indexes 2, 4 and 6 are the three association completions and 7 is the connection's. The
    // connection reports once for the whole sequence, so two refusals still end in success.
    EXPECT_EQ(all[2].status, 0x3000Du);
    EXPECT_EQ(all[4].status, 0x3000Du);
    EXPECT_EQ(all[6].status, 0u);
    EXPECT_EQ(all[7].status, 0u);
    EXPECT_EQ(RecordOf(tried[0]).penalty, 2u);
    EXPECT_EQ(RecordOf(tried[1]).penalty, 2u);
    EXPECT_EQ(RecordOf(tried[2]).penalty, 0u);
    // The first and third need no comparison of their own: their penalties of 2 and 0 already show
    // that they are different APs.
    EXPECT_NE(tried[0], tried[1]);
    EXPECT_NE(tried[1], tried[2]);
    EXPECT_EQ(Station()->CurrentBss, RecordOf(tried[2]).record);
    EXPECT_EQ(Busy(), 0);

    // A reset gives every record a fresh start.
    StationRoamReset(Station());
    EXPECT_EQ(RecordOf(tried[0]).penalty, 0u);
    EXPECT_EQ(RecordOf(tried[1]).penalty, 0u);
}

TEST_F(ConnectTest, AnEmptyBssListWaitsForThePeriodicScan)
{
    // Success here means only that the connect was accepted. With no candidate the station
    // indicates nothing, asks for a scan and stays CONNECTING.
    EXPECT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Codes().empty());
    EXPECT_EQ(Kicks(), 1u);
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_CONNECTING));
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_NONE));
    EXPECT_EQ(Busy(), 0);
    EXPECT_EQ(Connect(), NDIS_STATUS_RESET_IN_PROGRESS) << "a connect is under way";

    // The periodic scan's attempt finds nothing either.
    EXPECT_EQ(StationConnectAttempt(Station(), FALSE), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Codes(), (CodeList{kConnStart, kConnDone}));
    EXPECT_EQ(Indications()[1].status, ULONG(DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED));
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_IDLE));
    EXPECT_EQ(Busy(), 0);
    EXPECT_EQ(StationConnectAttempt(Station(), FALSE), STATUS_UNSUCCESSFUL) << "no connect is pending";
}

TEST_F(ConnectTest, AConnectDuringAnOsScanIsRefused)
{
    Beacon(1);
    // The flag is set by hand, because the fixture refuses scan starts and none could be running.
    // The refused connect must leave no trace: no indication, and a state still IDLE.
    Station()->ScanFlags |= STATION_SCAN_OS_ACTIVE;
    EXPECT_EQ(Connect(), NDIS_STATUS_DOT11_MEDIA_IN_USE);
    Station()->ScanFlags &= ~STATION_SCAN_OS_ACTIVE;
    EXPECT_TRUE(Codes().empty());
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_IDLE));
    EXPECT_EQ(Busy(), 0);
}

// ---- Leaving -----------------------------------------------------------------------------------

TEST_F(ConnectTest, ADisconnectDuringTheAssociationStepCancels)
{
    Beacon(1);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    AuthOk(1);
    ASSERT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOC_SENT));
    // Drops the two requests, so the check for an empty record speaks of the disconnect alone.
    ClearSent();
    EXPECT_EQ(Disconnect(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Busy(), 0);
    EXPECT_EQ(Codes(), (CodeList{kConnStart, kAssocStart, kAssocDone, kConnDone}));
    std::vector<Indication> all = Indications();
    // The open step ends as it would on a time-out, while the connection as a whole reports the
    // cancellation.
    EXPECT_EQ(all[2].status, ULONG(DOT11_ASSOC_STATUS_UNREACHABLE));
    EXPECT_EQ(all[3].status, ULONG(DOT11_ASSOC_STATUS_CANCELLED));
    EXPECT_LT(Since(all[3].time), 10 * kMs) << "the time-out ran at once";
    EXPECT_TRUE(Sent().empty()) << "nothing was associated";
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_IDLE));
    EXPECT_EQ(Disconnect(), STATUS_UNSUCCESSFUL);
    // Runs past the 3000 ms the association step would have had, to show that its timer does not
    // complete the attempt a second time.
    Run(4000 * kMs);
    EXPECT_EQ(Codes().size(), 4u);
}

TEST_F(ConnectTest, ADisconnectWhileAssociatedLeavesWithFrames)
{
    Associate(1);
    EXPECT_EQ(Disconnect(), NDIS_STATUS_SUCCESS);
    ExpectLeftAp1();
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_IDLE));
    EXPECT_EQ(RecordOf(MacOf(1)).refCount, 1);
    // Leaving puts the record back to unauthenticated and gives up the station's reference, but
    // the BSS itself stays in the list.
    EXPECT_EQ(RecordOf(MacOf(1)).assocState, ULONG(dot11_assoc_state_unauth_unassoc));
    DOT11_ASSOCIATION_INFO_LIST list{};
    ASSERT_EQ(StationInfraQueryAssociationInfo(Station(), &list), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(list.uNumOfEntries, 0u);
}

// The OS excludes the AP the station is associated with: the station
// leaves it and no longer takes it as a candidate.
TEST_F(ConnectTest, ExcludingTheCurrentApLeavesIt)
{
    Associate(1);
    DOT11_MAC_ADDRESS_LIST list{};
    list.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    list.Header.Revision = DOT11_MAC_ADDRESS_LIST_REVISION_1;
    list.Header.Size = sizeof(DOT11_MAC_ADDRESS_LIST);
    list.uNumOfEntries = 1;
    list.uTotalNumOfEntries = 1;
    std::memcpy(list.MacAddrs[0], MacOf(1).data(), sizeof(DOT11_MAC_ADDRESS));
    // The structure already has room for one address, so its plain size is enough for this list.
    std::vector<UCHAR> buffer(sizeof(list));
    std::memcpy(buffer.data(), &list, sizeof(list));
    ASSERT_EQ(Set(OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, buffer).result.status, NDIS_STATUS_SUCCESS);
    ExpectLeftAp1();
    EXPECT_EQ(RecordOf(MacOf(1)).refCount, 1);
    EXPECT_EQ(RecordOf(MacOf(1)).assocState, ULONG(dot11_assoc_state_unauth_unassoc));
    // The record is still listed; it is the candidate check that now turns it down, which keeps a
    // later connect or roam away from this AP.
    EXPECT_FALSE(StationCandidateMatch(Record(1), Station()));
}

// D3 while associated: the station leaves the AP but keeps the connection,
// and the next periodic scan looks for the AP on its channel alone, forced.
TEST_F(ConnectTest, D3LeavesTheApAndRescansItsChannelOnly)
{
    Associate(1);
    const ULONG channel = Record(1)->Channel;
    ASSERT_EQ(StationSetPowerState(Port0(), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
    ExpectLeftAp1();
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_CONNECTED));

    // The timer routine is called directly because the fixture swallows the kicks that would arm
    // it.
    StationScanTimer(nullptr, Station(), nullptr, nullptr);
    std::vector<ScanAsked> scans = Scans();
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].channels, std::vector<ULONG>{channel});
    // dot11_scan_type_forced, 0x80000000, joined with dot11_scan_type_auto, 3.
    EXPECT_EQ(scans[0].type, 0x80000003u);
    // The one-channel request is used up by this one scan, even though the fixture refused to
    // start it.
    EXPECT_FALSE(Station()->OneChannelRescan);
}

TEST_F(ConnectTest, APortStopSendsNothing)
{
    Associate(1);
    // Unlike a disconnect this tells neither the AP nor the OS, yet it still gives up the
    // reference to the record. TearDown uses the same call.
    StationConnectionStop(Station(), FALSE);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Codes().empty());
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_IDLE));
    EXPECT_EQ(RecordOf(MacOf(1)).refCount, 1);
}

// The status is a base to which the test adds the AP's reason code: with reason 4 a
// deauthentication gives 0x10004 and a disassociation 0x20004. Only the disassociation is
// answered, as it leaves the station still authenticated.
struct ApLeaveCase {
    const char *name;
    UCHAR subtype;
    ULONG status;          // DISASSOCIATION
    bool answer;           // the station sends deauthentication 1
};

class ApLeaveTest : public ConnectTest, public ::testing::WithParamInterface<ApLeaveCase> {};

TEST_P(ApLeaveTest, TheApEndingTheAssociationIsIndicated)
{
    const ApLeaveCase &c = GetParam();
    Associate(1);
    // Taken as a baseline, because Associate clears frames and events but not the kick count.
    const unsigned kicks = Kicks();
    if (c.subtype == kSubtypeDeauth) {
        Deauthentication(LeaveFrame(c.subtype, MacOf(1), Own(), 4));
    } else {
        Disassociation(LeaveFrame(c.subtype, MacOf(1), Own(), 4));
    }
    ASSERT_EQ(Codes(), (CodeList{kDisassoc}));
    EXPECT_EQ(Indications()[0].status, c.status + 4);
    EXPECT_EQ(Indications()[0].peer, MacOf(1));
    std::vector<SentFrame> sent = Sent();
    if (c.answer) {
        Bytes deauth = HeaderTo(kFcDeauth, MacOf(1), Own());
        deauth.insert(deauth.end(), {1, 0});
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].bytes, deauth);
    } else {
        EXPECT_TRUE(sent.empty());
    }
    // The connection stays wanted: the periodic scan leads to a roam.
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_CONNECTED));
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_NONE));
    EXPECT_EQ(Station()->CurrentBss, nullptr);
    EXPECT_EQ(Kicks(), kicks + 1);
    RecordView r = RecordOf(MacOf(1));
    EXPECT_EQ(r.penalty, 2u);
    EXPECT_EQ(r.refCount, 1);
    EXPECT_EQ(r.assocState, ULONG(dot11_assoc_state_unauth_unassoc));
    EXPECT_EQ(Busy(), 0);

    // The roam that follows has lost its association.
    ndis::ClearEvents();
    ClearSent();
    // The test starts the roam that the periodic scan would lead to. AP 1 carries a penalty of 2
    // by now but is the only candidate, so it is tried again: a penalty does not rule an AP out.
    ASSERT_EQ(StationRoam(Station()), NDIS_STATUS_SUCCESS);
    // No disassociation comes first, since the station has no current BSS left to leave.
    ASSERT_EQ(Codes(), (CodeList{NDIS_STATUS_DOT11_ROAMING_START, kAssocStart}));
    EXPECT_EQ(Indications()[0].status, ULONG(DOT11_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST));
    AuthOk(1);
    AssocOk(1, 1);
    EXPECT_EQ(Codes().back(), NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    EXPECT_EQ(Indications().back().status, 0u);
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOCIATED));
    EXPECT_EQ(Busy(), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, ApLeaveTest,
                         ::testing::Values(ApLeaveCase{"Deauthentication", kSubtypeDeauth, 0x10000, false},
                                           ApLeaveCase{"Disassociation", kSubtypeDisassoc, 0x20000, true}),
                         [](const ::testing::TestParamInfo<ApLeaveCase> &i) { return std::string(i.param.name); });

// ---- Roaming ------------------------------------------------------------------------------------

TEST_F(ConnectTest, ARoamForTheLinkLeavesEvenTheBestAp)
{
    Associate(1);
    // Heard only after the association, so the connect had a single candidate. At -70 against -40
    // this AP is much the weaker, and signal alone would give no reason to move.
    Beacon(2, -70);
    Station()->ScanReason = STATION_SCAN_REASON_LINK;
    ASSERT_EQ(StationRoam(Station()), NDIS_STATUS_SUCCESS);
    std::vector<SentFrame> sent = Sent();
    ASSERT_GE(sent.size(), 2u);
    Bytes deauth = HeaderTo(kFcDeauth, MacOf(1), Own());
    deauth.insert(deauth.end(), {1, 0});
    // The old AP is left before the new one is asked, so the deauthentication is the first frame
    // and the new authentication request follows it.
    EXPECT_EQ(sent[0].bytes, deauth);
    ASSERT_EQ(Codes(), (CodeList{kDisassoc, NDIS_STATUS_DOT11_ROAMING_START, kAssocStart}));
    EXPECT_EQ(Indications()[0].status, ULONG(DOT11_ASSOC_STATUS_UNREACHABLE));
    EXPECT_EQ(Indications()[1].status, ULONG(DOT11_ASSOC_STATUS_ROAMING_BETTER_AP_FOUND));
    // Leaving for a bad link costs 1, less than the 2 for a failed attempt, and AP 1 remains a
    // candidate for this same roam.
    EXPECT_EQ(RecordOf(MacOf(1)).penalty, 1u);
    EXPECT_EQ(Sent().back().Le16(26), 1) << "an authentication request";

    // Neither AP answers: the roam runs out of candidates.
    Run(2500 * kMs);
    EXPECT_EQ(Codes().back(), NDIS_STATUS_DOT11_ROAMING_COMPLETION);
    EXPECT_EQ(Indications().back().status, ULONG(DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED));
    // A failed first connect ends in IDLE, but after a failed roam the state stays CONNECTED, so a
    // later scan can still find an AP.
    EXPECT_EQ(ConnState(), ULONG(STATION_CONN_CONNECTED)) << "a failed roam keeps the connection wanted";
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_NONE));
    EXPECT_FALSE(Device()->gLinkUp);
    EXPECT_FALSE(Device()->gBeaconWatchEnabled);
    EXPECT_EQ(Busy(), 0);
}

TEST_F(ConnectTest, ARoamThatFindsOnlyItsApStays)
{
    Associate(1);
    // With no reason to leave and no other AP, the roam succeeds by doing nothing: no frame, no
    // indication, and the station's reference still held.
    Station()->ScanReason = STATION_SCAN_REASON_NONE;
    EXPECT_EQ(StationRoam(Station()), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Codes().empty());
    EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOCIATED));
    EXPECT_EQ(RecordOf(MacOf(1)).refCount, 2);
    EXPECT_EQ(Busy(), 0);
}

}  // namespace
}  // namespace tavro::test
