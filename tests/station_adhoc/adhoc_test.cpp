// The ad hoc station: connect outcomes, the peer list and its aging, the
// answers to a member's frames, and the join and start through the proxy
// seam.
#include "adhoc_fixture.h"

#include <functional>

#include "driver/dot11_frame.h"
#include "station/station_ibss_join.h"
#include "station/station_registry.h"
#include "station/station_type.h"

namespace tavro::test {
namespace {

// Drives the station's ad hoc functions directly and checks the indications, sent frames and proxy
// calls that the fixture records. Most scenarios first hear a member's beacon to list it as a
// peer, then connect, then hear it again, since association is reported on a beacon that follows
// the connect. Virtual time is passed to let the aging runs happen. The join tests skip the
// connect and call join, start and stop themselves, running a call that blocks on a pending proxy
// answer in a second thread while the test completes it.
constexpr ULONG kPeerDisassociated8 = 0x20008;
// CONNECTION_START: BSS type at 4, BSSID at 8, SSID length at 16.
// ASSOCIATION_COMPLETION: uStatus 12, uBeaconOffset 36, uBeaconSize 40,
// uActivePhyListOffset 64. DISASSOCIATION: address 4, uReason 12.

std::vector<UCHAR> RsnElement(int pairwise)
{
    // Version 1 and a CCMP group cipher, then the pairwise count. The body is 16 + 4 * pairwise
    // bytes: one pairwise cipher gives 20 and an element of 22 bytes, two give 24 and 26.
    std::vector<UCHAR> body = Cat({{0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04}, Le16(USHORT(pairwise))});
    for (int i = 0; i < pairwise; i++) {
        // The first pairwise suite is CCMP (4) and a further one is TKIP (2).
        body = Cat({body, {0x00, 0x0F, 0xAC, UCHAR(i == 0 ? 0x04 : 0x02)}});
    }
    // One key management suite, PSK, then two zero bytes of RSN capabilities.
    body = Cat({body, {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00}});
    return Cat({{0x30, UCHAR(body.size())}, body});
}

void UseRsnaPsk(PSTATION_CONTEXT station, ULONG multicastCount)
{
    station->Settings.AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
    station->Settings.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
    station->Settings.MulticastCiphers[0] = DOT11_CIPHER_ALGO_CCMP;
    station->Settings.MulticastCiphers[1] = DOT11_CIPHER_ALGO_TKIP;
    // Both list entries are filled above; this count decides whether TKIP, the second one, takes
    // part.
    station->Settings.MulticastCipherCount = multicastCount;
    // With a single multicast cipher the group cipher is settled here. With two it stays 0, and
    // starting a new IBSS has to choose it.
    station->Settings.GroupCipher = multicastCount == 1 ? ULONG(DOT11_CIPHER_ALGO_CCMP) : 0u;
}

// ---- Connect outcomes ------------------------------------------------------------------

struct ConnectCase {
    const char *name;
    bool hear;
    // May change both the station's settings and the member. It runs before the beacon is built,
    // so edits to the member show up in what the station hears.
    std::function<void(PSTATION_CONTEXT, Member &)> setup;
    ULONG completion;  // uStatus of CONNECTION_COMPLETION
};

class AdhocConnectTest : public AdhocFixture, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(AdhocConnectTest, EndsWithStartAndCompletion)
{
    const ConnectCase &c = GetParam();
    Member m = MemberOf(1);
    c.setup(Station(), m);
    if (c.hear) {
        ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
    }
    // IbssConnect succeeds even in the cases that find nobody to join. The outcome is told by the
    // completion indication alone.
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);

    const bool joined = c.completion == 0;
    EXPECT_EQ(NdisValues(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 4), std::vector<ULONG>{c.completion});
    std::vector<Indication> start = Ndis(NDIS_STATUS_DOT11_CONNECTION_START);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(Read32(start[0].buffer, 4), (ULONG)dot11_BSS_type_independent);
    // CONNECTION_START is made in the failing cases too, then with an all-zero BSSID because no
    // member was chosen.
    EXPECT_EQ(Slice(start[0].buffer, 8, 6), joined ? m.bssid : Fill(6, 0));
    EXPECT_EQ(Read32(start[0].buffer, 16), (ULONG)ssid_.size());
    // A rejected member is dropped before the proxy is asked for a join, so the failing cases
    // count none.
    EXPECT_EQ(Calls(kJoin), joined ? 1 : 0);
    EXPECT_EQ(State(), joined ? IBSS_STATE_CONNECTED : IBSS_STATE_IDLE);
    EXPECT_EQ(Station()->Beaconing, joined);
}

// Each name becomes part of a test name, so names must be unique and made of letters and digits.
const ConnectCase kConnectCases[] = {
    {"NoMemberHeard", false, [](PSTATION_CONTEXT, Member &) {}, 1},
    {"AnOpenMember", true, [](PSTATION_CONTEXT, Member &) {}, 0},
    {"PrivacyUnderCipherNone", true, [](PSTATION_CONTEXT, Member &m) { m.capability |= 0x0010; }, 1},
    {"ExcludedAddress", true,
     [](PSTATION_CONTEXT s, Member &m) {
         std::memcpy(s->Settings.ExcludedMacList[0], m.mac.data(), 6);
         s->Settings.ExcludedMacCount = 1;
     },
     1},
    {"BssidOutsideTheDesiredList", true,
     [](PSTATION_CONTEXT s, Member &) {
         // AnyBssid is switched off so that the list decides. Its one entry, six bytes of 0x0A,
         // differs from the member's BSSID.
         s->Settings.AnyBssid = FALSE;
         std::memset(s->Settings.DesiredBssidList[0], 0x0A, 6);
         s->Settings.DesiredBssidCount = 1;
     },
     1},
    {"RsnaPskOnePairwiseOneAkm", true,
     [](PSTATION_CONTEXT s, Member &m) {
         // The member matches on all counts: privacy bit set, and an RSN element with CCMP as
         // group cipher, one pairwise CCMP suite and PSK.
         UseRsnaPsk(s, 1);
         m.capability |= 0x0010;
         m.extra = RsnElement(1);
     },
     0},
    {"RsnaPskTwoPairwise", true,
     [](PSTATION_CONTEXT s, Member &m) {
         // Same as the case before except for a second pairwise suite in the element, which alone
         // turns the result from 0 to 1.
         UseRsnaPsk(s, 1);
         m.capability |= 0x0010;
         m.extra = RsnElement(2);
     },
     1},
};
// Names each instance after its table entry, so a failure shows the case and not an index.
INSTANTIATE_TEST_SUITE_P(Cases, AdhocConnectTest, ::testing::ValuesIn(kConnectCases),
                         [](const ::testing::TestParamInfo<ConnectCase> &i) { return std::string(i.param.name); });

class AdhocTest : public AdhocFixture {
protected:
    // Connects to the member, then hears it once more: it is reported associated.
    void Associate(const Member &m)
    {
        // A failing ASSERT here leaves this helper but not the test that called it, whose later
        // checks then run without the association.
        ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(State(), IBSS_STATE_CONNECTED);
        ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
    }
    size_t Associations() { return Ndis(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION).size(); }
    std::vector<ULONG> Disassociations() { return NdisValues(NDIS_STATUS_DOT11_DISASSOCIATION, 12); }
    std::vector<UCHAR> AuthFrom(const Member &m, USHORT sequence)
    {
        // A 24-byte header, then algorithm 0 (open system), the sequence and status 0: 30 bytes.
        // The sequence control is 0x0010, not zero, so an answer that merely reused the request's
        // header would show.
        return Cat({{0xB0, 0x00, 0x00, 0x00}, std::vector<UCHAR>(kAdapterMac, kAdapterMac + 6), m.mac, m.bssid,
                    {0x10, 0x00}, Le16(0), Le16(sequence), Le16(0)});
    }
};

TEST_F(AdhocTest, JoinOnlyRetriesUntilAResetAndRefusesASecondConnect)
{
    Station()->Settings.IbssJoinOnly = TRUE;
    Member m = MemberOf(1);
    m.capability |= 0x0010;  // not acceptable under cipher NONE
    // Hearing succeeds although the member cannot be joined: peers are listed first and matched
    // against the settings only at connect.
    ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(IbssConnect(Station()), NDIS_STATUS_SUCCESS);
    Pass(1000);
    EXPECT_TRUE(Ndis(NDIS_STATUS_DOT11_CONNECTION_COMPLETION).empty());
    // While the connect is still looping, neither a second connect nor a disconnect is accepted;
    // the disconnect needs a connected port.
    EXPECT_EQ(IbssConnect(Station()), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(IbssDisconnect(Station()), STATUS_INVALID_DEVICE_STATE);

    EXPECT_EQ(IbssReset(Station(), FALSE), NDIS_STATUS_SUCCESS);
    // Exactly one completion, with status 5, although the loop had already failed to find a member
    // several times.
    EXPECT_EQ(NdisValues(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 4), std::vector<ULONG>{5});
    EXPECT_EQ(State(), IBSS_STATE_IDLE);
    EXPECT_EQ(Station()->PeerCount, 1u) << "peers stay listed across a reset";
    // The reset tells the proxy with one broadcast disassociation. The OS gets none, as it was
    // never told of a connection.
    std::vector<Indication> proxyDisassociation = Proxy(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(proxyDisassociation.size(), 1u);
    EXPECT_EQ(Slice(proxyDisassociation[0].buffer, 4, 6), Broadcast());
    EXPECT_TRUE(Ndis(NDIS_STATUS_DOT11_DISASSOCIATION).empty());
}

TEST_F(AdhocTest, AnOsScanInTheWayRefusesTheConnect)
{
    // The flag is set by hand in place of a real scan, and cleared again so that the teardown does
    // not meet a scan that nobody ends.
    Station()->ScanFlags |= STATION_SCAN_OS_ACTIVE;
    EXPECT_EQ(IbssConnect(Station()), NDIS_STATUS_DOT11_MEDIA_IN_USE);
    Station()->ScanFlags &= ~STATION_SCAN_OS_ACTIVE;
    EXPECT_EQ(State(), IBSS_STATE_IDLE);
}

TEST_F(AdhocTest, AMatchingMemberIsReportedAssociatedWithItsBeaconAndPhyId)
{
    Member m = MemberOf(1);
    Associate(m);
    // 2 + 10 for the SSID, 6 for rates, 3 for the channel and 4 for the IBSS parameters: 25 bytes.
    // Adding or dropping an element in Hear must be matched here.
    const ULONG elements = ULONG(2 + ssid_.size() + 6 + 3 + 4);  // as Hear builds them

    std::vector<Indication> log;
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        // Reads the shared list directly because Ndis and Proxy each return one side, which would
        // lose the order between the two.
        for (const Indication &i : gSeam.indications) {
            if (i.code == NDIS_STATUS_DOT11_ASSOCIATION_START || i.code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) {
                log.push_back(i);
            }
        }
    }
    // The order is start to the OS, start to the proxy, completion to the proxy, completion to the
    // OS: the proxy knows of the association before the OS hears that it is complete.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].code, NDIS_STATUS_DOT11_ASSOCIATION_START);
    EXPECT_FALSE(log[0].toProxy);
    EXPECT_TRUE(log[1].toProxy && log[1].connected);
    EXPECT_EQ(log[2].code, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION);
    EXPECT_TRUE(log[2].toProxy && log[2].connected);
    EXPECT_FALSE(log[3].toProxy);
    const std::vector<UCHAR> &c = log[3].buffer;
    // An 88-byte part, then the beacon body of 12 + 25 bytes, then a 4-byte PHY id: 88 + 37 + 4 =
    // 129, which is elements + 104.
    ASSERT_EQ(c.size(), elements + 104);
    EXPECT_EQ(Slice(c, 4, 6), m.mac);
    EXPECT_EQ(Read32(c, 12), 0u);
    EXPECT_EQ(Read32(c, 36), 88u);
    EXPECT_EQ(Read32(c, 40), elements + 12);
    // The stored beacon starts at its fixed fields and not at the 802.11 header: the 0x11
    // timestamp comes first and the interval of 100 follows at 96.
    EXPECT_EQ(Slice(c, 88, 8), Fill(8, 0x11));
    EXPECT_EQ(Read16(c, 96), 100);
    // The PHY list directly follows the beacon: 88 + 37 = 125, that is elements + 100.
    EXPECT_EQ(Read32(c, 64), elements + 100);
    EXPECT_EQ(Read32(c, elements + 100), 0u) << "the active PHY id of the adapter's one PHY";
    EXPECT_EQ(Station()->Settings.ActivePhyId, 0u);

    // The association information lists it associated.
    std::vector<UCHAR> buffer(16 + 2 * sizeof(DOT11_ASSOCIATION_INFO_EX));
    PDOT11_ASSOCIATION_INFO_LIST list = (PDOT11_ASSOCIATION_INFO_LIST)buffer.data();
    EXPECT_EQ(IbssQueryAssociationInfo(Station(), list, (ULONG)buffer.size()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(list->uNumOfEntries, 1u);
    EXPECT_EQ(list->dot11AssocInfo[0].dot11AssociationState, dot11_assoc_state_auth_assoc);
    EXPECT_EQ(list->dot11AssocInfo[0].usListenInterval, Station()->Settings.ListenInterval);
    // A buffer without room for one entry counts it and overflows.
    std::vector<UCHAR> small(16 + sizeof(DOT11_ASSOCIATION_INFO_EX) - 1);
    PDOT11_ASSOCIATION_INFO_LIST shortList = (PDOT11_ASSOCIATION_INFO_LIST)small.data();
    // The buffer is one byte short of an entry. The call still fills in the header: no entries
    // returned, one in total, which tells the caller how much room to bring.
    EXPECT_EQ(IbssQueryAssociationInfo(Station(), shortList, (ULONG)small.size()), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(shortList->uNumOfEntries, 0u);
    EXPECT_EQ(shortList->uTotalNumOfEntries, 1u);
}

// Only a whole open-system request from an associated member, to us in our
// IBSS, is answered; the answer is a frame of its own.
TEST_F(AdhocTest, AnAssociatedMembersAuthenticationIsAnsweredInAFrameOfItsOwn)
{
    Member m = MemberOf(1);
    Member stranger = MemberOf(9);
    Associate(m);
    struct Case {
        const char *name;
        std::vector<UCHAR> frame;
        // Passed apart from the frame, so the 29-byte case can hand over a full request and claim
        // one byte less.
        size_t length;
        bool answered;
    };
    std::vector<UCHAR> request = AuthFrom(m, 1);
    std::vector<UCHAR> otherBss = request;
    // Offset 16 is the first byte of the BSSID, the third address in the header.
    otherBss[16] ^= 0x01;
    std::vector<UCHAR> notToUs = request;
    // The destination address starts at 4, so this flips a bit in its last byte.
    notToUs[4 + 5] ^= 0x01;
    std::vector<UCHAR> sharedKey = request;
    // Offset 24 is the low byte of the authentication algorithm: 1 is shared key, 0 open system.
    sharedKey[24] = 1;
    const Case cases[] = {
        {"an open request", request, 30, true},
        {"a request cut to 29 bytes", request, 29, false},
        {"another IBSS", otherBss, 30, false},
        {"another destination", notToUs, 30, false},
        {"sequence 3", AuthFrom(m, 3), 30, false},
        {"shared key", sharedKey, 30, false},
        {"a sender not associated", AuthFrom(stranger, 1), 30, false},
    };
    for (const Case &c : cases) {
        ClearRecords();
        // The station gets a copy, which is compared with the case's frame afterwards; an answer
        // built in place in the received buffer would fail there.
        std::vector<UCHAR> frame = c.frame;
        IbssReceiveAuthentication(Station(), frame.data(), (ULONG)c.length);
        EXPECT_EQ(frame, c.frame) << c.name << ": the received frame was changed";
        std::vector<std::vector<UCHAR>> answers = SentOfSubtype(DOT11_FC_SUBTYPE_AUTHENTICATION);
        ASSERT_EQ(answers.size(), c.answered ? 1u : 0u) << c.name;
        if (c.answered) {
            const std::vector<UCHAR> &a = answers[0];
            ASSERT_EQ(a.size(), 30u);
            EXPECT_EQ(Slice(a, 4, 6), m.mac);
            EXPECT_EQ(Slice(a, 10, 6), std::vector<UCHAR>(kAdapterMac, kAdapterMac + 6));
            EXPECT_EQ(Slice(a, 16, 6), m.bssid);
            // The request carried 0x0010 in this sequence control field, so zero shows that the
            // header was not copied over.
            EXPECT_EQ(Read16(a, 22), 0);
            EXPECT_EQ(Read16(a, 24), 0);
            // The answer to authentication sequence 1 is sequence 2, with open system before it
            // and status 0 after it.
            EXPECT_EQ(Read16(a, 26), 2);
            EXPECT_EQ(Read16(a, 28), 0);
        }
    }
}

// ---- The peer list ------------------------------------------------------------------------

TEST_F(AdhocTest, APeerBeyondTheLimitIsNotListed)
{
    const ULONG limit = Station()->RegParams->AdhocStationMaxCount;
    ASSERT_EQ(limit, 64u);
    for (ULONG i = 0; i < limit; i++) {
        Member m = MemberOf(UCHAR(i));
        // Zero for all 64 peers here, since i stays below 256; the last MAC byte alone tells them
        // apart.
        m.mac[4] = UCHAR(i >> 8);
        ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
    }
    Member last = MemberOf(0xFE);
    // Sets the new peer apart from all listed ones, whose fifth byte is 0, so it can only be a new
    // entry.
    last.mac[4] = 0xFE;
    EXPECT_EQ(Hear(last), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Station()->PeerCount, limit);
    // MemberOf(3) has the same address as the peer from round i = 3. The limit applies to new
    // entries, not to updates.
    EXPECT_EQ(Hear(MemberOf(3)), NDIS_STATUS_SUCCESS) << "a listed peer is still updated";
}

TEST_F(AdhocTest, AMemberThatChangesItsBssidIsReportedDisassociated)
{
    Member m = MemberOf(1);
    Associate(m);
    // The MAC stays the same, so this beacon updates the listed peer. The loss is reported while
    // that beacon is handled, without waiting for an aging run.
    m.bssid[5] = 0x77;
    ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Disassociations(), std::vector<ULONG>{kPeerDisassociated8});
    std::vector<Indication> proxy = Proxy(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(proxy.size(), 1u);
    // The port itself stays connected; one member has left, not the station.
    EXPECT_TRUE(proxy[0].connected);
    EXPECT_EQ(Slice(proxy[0].buffer, 4, 6), m.mac);
}

TEST_F(AdhocTest, AnExcludedMemberIsReportedAtTheNextAgingRun)
{
    Member m = MemberOf(1);
    Associate(m);
    std::memcpy(Station()->Settings.ExcludedMacList[0], m.mac.data(), 6);
    Station()->Settings.ExcludedMacCount = 1;
    EXPECT_TRUE(Disassociations().empty());
    // Aging runs come 2 s apart, so 2100 ms is sure to include one. The exclusion list was changed
    // directly, and nothing is reported until that run looks at it.
    Pass(2100);
    EXPECT_EQ(Disassociations(), std::vector<ULONG>{7});
}

TEST_F(AdhocTest, AKnownPeerUnheardForTheExpireTimeIsRemoved)
{
    Member m = MemberOf(1);
    Associate(m);
    Member other = MemberOf(2);
    other.bssid[5] = 0x55;  // another IBSS: known, never associated
    ASSERT_EQ(Hear(other), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Station()->PeerCount, 2u);
    // The setting is in units of 100 ns, 10000 to the millisecond.
    const ULONG expireMs = Station()->RegParams->BSSEntryExpireTime / 10000;
    for (ULONG t = 0; t <= expireMs + 4000; t += 2000) {
        Pass(2000);
        // Hearing the associated member each 2 s keeps it fresh, so that the other IBSS's peer is
        // the one that expires.
        ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
        // After the pass about t + 2000 ms have gone by, so the check stops while more than one
        // aging period is left before the expiry. The loop then runs on past it to give the
        // removal time to happen.
        if (t + 4000 < expireMs) {
            ASSERT_EQ(Station()->PeerCount, 2u) << "removed early, at " << t << " ms";
        }
    }
    EXPECT_EQ(Station()->PeerCount, 1u);
    EXPECT_TRUE(Disassociations().empty()) << "the heard member stays associated";
}

// A member that deauthenticates us is NEW (listed with state 1) and is
// associated again after its data, or after more than three aging runs.
TEST_F(AdhocTest, AMemberThatDeauthenticatesUsComesBackAfterItsDataOrThreeRuns)
{
    for (bool byData : {true, false}) {
        SCOPED_TRACE(byData ? "by data" : "by aging");
        Member m = MemberOf(byData ? 1 : 2);
        if (byData) {
            Associate(m);
        } else {
            // The second round reuses the connection made in the first, so this member is
            // associated by its beacons without another connect.
            ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
            ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
        }
        // Drops the association made during setup; the counts below then cover the member's return
        // alone.
        ClearRecords();
        std::vector<UCHAR> deauth = Cat({{0xC0, 0x00, 0x00, 0x00}, std::vector<UCHAR>(kAdapterMac, kAdapterMac + 6),
                                         m.mac, m.bssid, {0x00, 0x00}, Le16(1)});
        // One byte less than the 24-byte header plus the 2-byte reason code.
        IbssReceiveAuthentication(Station(), deauth.data(), 25);
        EXPECT_TRUE(Disassociations().empty()) << "a 25-byte deauthentication changes nothing";
        IbssReceiveAuthentication(Station(), deauth.data(), (ULONG)deauth.size());
        EXPECT_EQ(Disassociations(), std::vector<ULONG>{kPeerDisassociated8});

        std::vector<UCHAR> buffer(16 + 4 * sizeof(DOT11_ASSOCIATION_INFO_EX));
        PDOT11_ASSOCIATION_INFO_LIST list = (PDOT11_ASSOCIATION_INFO_LIST)buffer.data();
        ASSERT_EQ(IbssQueryAssociationInfo(Station(), list, (ULONG)buffer.size()), NDIS_STATUS_SUCCESS);
        bool found = false;
        // Searched by address, because in the second round the list may also hold the first
        // round's member.
        for (ULONG i = 0; i < list->uNumOfEntries; i++) {
            if (std::memcmp(list->dot11AssocInfo[i].PeerMacAddress, m.mac.data(), 6) == 0) {
                found = true;
                EXPECT_EQ(list->dot11AssocInfo[i].dot11AssociationState, dot11_assoc_state_unauth_unassoc);
            }
        }
        EXPECT_TRUE(found);

        ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Associations(), 0u) << "a beacon alone does not bring it back";
        if (byData) {
            // A bare 24-byte data header from the member to us in our IBSS is enough to confirm
            // it.
            std::vector<UCHAR> data = Cat({{0x08, 0x00, 0x00, 0x00}, std::vector<UCHAR>(kAdapterMac, kAdapterMac + 6),
                                           m.mac, m.bssid, {0x00, 0x00}});
            IbssPeerConfirmByData(Station(), data.data());
        } else {
            // With runs 2 s apart this spans three of them. It would take in a fourth if it began
            // within 100 ms before a run, so time passed earlier in the test can upset the check
            // below.
            Pass(6100);
            ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(Associations(), 0u) << "three aging runs are not enough";
            Pass(2000);
        }
        // Neither the data nor the aging runs report the association themselves; the next beacon
        // after them does.
        ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Associations(), 1u);
    }
}

// Threshold 2000 ms and three peers: a silent member is probed once it has
// been silent 8 s, again 2 s later, and reported unreachable at the next
// run; it is associated again when it is heard.
TEST_F(AdhocTest, ASilentMemberIsProbedTwiceThenReportedUnreachable)
{
    Member silent = MemberOf(1);
    // These two are heard at each step, which keeps the peer count at three while the first member
    // alone falls silent.
    Member others[] = {MemberOf(2), MemberOf(3)};
    ASSERT_EQ(Hear(silent), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(State(), IBSS_STATE_CONNECTED);
    ASSERT_EQ(Hear(silent), NDIS_STATUS_SUCCESS);
    const int64_t lastHeard = plat::ClockElapsed100ns();
    std::vector<int64_t> probes;
    int64_t lost = 0;
    // 160 steps of 100 ms allow 16 s. The loss is expected by about 14.1 s: 10.1 s for the first
    // probe and 2 s for each of the next two runs.
    for (int step = 0; step < 160 && lost == 0; step++) {
        for (const Member &o : others) {
            ASSERT_EQ(Hear(o), NDIS_STATUS_SUCCESS);
        }
        Pass(100);
        std::vector<std::vector<UCHAR>> sent = SentOfSubtype(DOT11_FC_SUBTYPE_PROBE_REQUEST);
        // A new probe is noticed by the growing list and timed at the end of its step, so a
        // recorded time can be up to 100 ms late.
        if (sent.size() > probes.size()) {
            probes.push_back(plat::ClockElapsed100ns() - lastHeard);
            EXPECT_EQ(Slice(sent.back(), 4, 6), silent.mac);
            // A probe request has no fixed fields, so the SSID element starts right after the
            // header, at 24, and the rates follow at 24 + 12 = 36.
            EXPECT_EQ(Slice(sent.back(), 24, 2 + ssid_.size()), Cat({{0x00, UCHAR(ssid_.size())}, ssid_}));
            EXPECT_EQ(Slice(sent.back(), 24 + 2 + ssid_.size(), 6), Bytes({0x01, 0x04, 0x82, 0x84, 0x8B, 0x96}));
        }
        if (!Disassociations().empty()) {
            lost = plat::ClockElapsed100ns() - lastHeard;
        }
    }
    ASSERT_EQ(probes.size(), 2u);
    // Seen within one 100 ms step of the aging run that made it.
    EXPECT_GT(probes[0], 80000000);
    // 8 s of silence, up to 2 s until the next aging run and 100 ms for the step: 10.1 s in units
    // of 100 ns.
    EXPECT_LE(probes[0], 101000000);
    // Both times may be late by up to one step, so their difference can stray about 100 ms from 2
    // s; the tolerance is 150 ms.
    EXPECT_NEAR(double(probes[1] - probes[0]), 20000000.0, 1500000.0);
    EXPECT_NEAR(double(lost - probes[1]), 20000000.0, 1500000.0);
    EXPECT_EQ(Disassociations(), std::vector<ULONG>{DOT11_ASSOC_STATUS_UNREACHABLE});

    const size_t before = Associations();
    ASSERT_EQ(Hear(silent), NDIS_STATUS_SUCCESS);
    // One beacon is enough here, unlike after a deauthentication, where the member must also send
    // data or sit out the aging runs.
    EXPECT_EQ(Associations(), before + 1);
}

TEST_F(AdhocTest, DisconnectDeauthenticatesTheMembersAndStopsBeaconing)
{
    Member m = MemberOf(1);
    Associate(m);
    ASSERT_TRUE(Station()->Beaconing);
    // Frames and indications from the connect are dropped, so what follows comes from the
    // disconnect.
    ClearRecords();
    EXPECT_EQ(IbssDisconnect(Station()), NDIS_STATUS_SUCCESS);
    std::vector<std::vector<UCHAR>> deauth = SentOfSubtype(DOT11_FC_SUBTYPE_DEAUTHENTICATION);
    ASSERT_EQ(deauth.size(), 1u);
    // The 24-byte header and a 2-byte reason code, which is 3.
    EXPECT_EQ(deauth[0].size(), 26u);
    EXPECT_EQ(Slice(deauth[0], 4, 6), m.mac);
    EXPECT_EQ(Read16(deauth[0], 24), 3);
    std::vector<Indication> ndis = Ndis(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(ndis.size(), 1u);
    // The OS gets one disassociation for the broadcast address with reason 7, not one for each
    // member.
    EXPECT_EQ(Slice(ndis[0].buffer, 4, 6), Broadcast());
    EXPECT_EQ(Read32(ndis[0].buffer, 12), 7u);
    std::vector<Indication> proxy = Proxy(NDIS_STATUS_DOT11_DISASSOCIATION);
    ASSERT_EQ(proxy.size(), 1u);
    // The proxy is told that the port is no longer connected; when a single member leaves, the
    // same indication carries true.
    EXPECT_FALSE(proxy[0].connected);
    EXPECT_EQ(Calls(kStop), 1);
    EXPECT_FALSE(Station()->Beaconing);
    EXPECT_EQ(Station()->StartRequest, nullptr);
    EXPECT_EQ(State(), IBSS_STATE_IDLE);
    EXPECT_EQ(IbssDisconnect(Station()), STATUS_INVALID_DEVICE_STATE);
}

// ---- Join and start through the proxy seam ------------------------------------------------------

class AdhocJoinTest : public AdhocFixture {
protected:
    // A candidate as the connect hands it over.
    IBSS_PEER Candidate(const Member &m)
    {
        EXPECT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
        ULONG count = 0;
        PIBSS_PEER *candidates = nullptr;
        EXPECT_EQ(IbssCandidatesBuild(Station(), &count, &candidates), NDIS_STATUS_SUCCESS);
        // The caller must have just one acceptable member listed, since the first candidate is the
        // one returned.
        EXPECT_EQ(count, 1u);
        IBSS_PEER peer = *candidates[0];
        // The copied peer still points at element bytes owned by the candidate list. They are
        // moved into elements_ and the pointer redirected before the list is freed.
        elements_.assign(peer.Elements, peer.Elements + peer.ElementLength);
        peer.Elements = elements_.data();
        IbssCandidatesFree(candidates, count);
        return peer;
    }
    // fn blocks until its proxy calls are completed, so it runs in a thread of its own while
    // whileRunning completes them from the test's thread. The join comes before the return, as the
    // thread uses this function's locals by reference.
    NDIS_STATUS RunInThread(std::function<NDIS_STATUS()> fn, std::function<void()> whileRunning)
    {
        std::atomic<NDIS_STATUS> result{NDIS_STATUS_PENDING};
        std::atomic<bool> done{false};
        plat::KnownThread t("station", [&] {
            result = fn();
            done = true;
            plat::SchedulerNotify();
        });
        whileRunning();
        t.Join();
        return result;
    }
    // Backs the Elements pointer of the last peer returned by Candidate. A further call replaces
    // the bytes, so an earlier peer must not be used after it.
    std::vector<UCHAR> elements_;
};

TEST_F(AdhocJoinTest, TheJoinWaitsForItsChannelSetAndHardwareJoin)
{
    struct Case {
        const char *name;
        // channel and join are the immediate answers. The Later values are the completion statuses
        // and count only where the immediate answer is pending.
        NDIS_STATUS channel, channelLater, join, joinLater, result;
    };
    const NDIS_STATUS P = NDIS_STATUS_PENDING, F = STATUS_UNSUCCESSFUL;
    const Case cases[] = {
        {"both at once", 0, 0, 0, 0, 0},
        {"join fails at once", 0, 0, F, 0, F},
        {"both pending", P, 0, P, 0, 0},
        {"pending join fails", P, 0, P, F, F},
        {"channel fails at once", F, 0, 0, 0, F},
        {"pending channel fails", P, F, 0, 0, F},
    };
    IBSS_PEER peer = Candidate(MemberOf(1));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's counts and indications. The candidate is unaffected, as it
        // lives in the test and not in the seam.
        gSeam.Reset();
        {
            std::lock_guard<std::mutex> lock(gSeam.mu);
            gSeam.answer[kChannel] = c.channel;
            gSeam.answer[kJoin] = c.join;
        }
        NDIS_STATUS result = RunInThread([&] { return IbssJoin(Station(), &peer); },
                                         [&] {
                                             if (c.channel == P) {
                                                 Complete(kChannel, c.channelLater);
                                             }
                                             // The join is asked for only after the channel set
                                             // has succeeded. Without this condition Complete
                                             // would wait for a join that does not come.
                                             if (c.join == P && (c.channel != P || c.channelLater == 0)) {
                                                 Complete(kJoin, c.joinLater);
                                             }
                                         });
        EXPECT_EQ(result, c.result);
        const bool channelSet = (c.channel == 0) || (c.channel == P && c.channelLater == 0);
        EXPECT_EQ(Calls(kJoin), channelSet ? 1 : 0);
        std::vector<Indication> completion = Proxy(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
        ASSERT_EQ(completion.size(), 1u);
        // The proxy is told 1 for any failed join, whichever of the two steps failed.
        EXPECT_EQ(Read32(completion[0].buffer, 4), c.result == 0 ? 0u : 1u);
        // The start is indicated even when the channel set fails, so the proxy sees a start and a
        // completion in each case.
        EXPECT_EQ(Proxy(NDIS_STATUS_DOT11_CONNECTION_START).size(), 1u);
        EXPECT_TRUE(Ndis(NDIS_STATUS_DOT11_CONNECTION_COMPLETION).empty()) << "the join tells the proxy only";
    }
}

TEST_F(AdhocJoinTest, APendingStartEndingInAProxyResetIsReportedAborted)
{
    IBSS_PEER peer = Candidate(MemberOf(1));
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        gSeam.answer[kStart] = NDIS_STATUS_PENDING;
    }
    NDIS_STATUS result = RunInThread([&] { return IbssStart(Station(), &peer, nullptr); },
                                     [&] { Complete(kStart, NDIS_STATUS_RESET_IN_PROGRESS); });
    // A reset in progress at the proxy is turned into an aborted request, and the proxy is told 5
    // and not the 1 of an ordinary failure.
    EXPECT_EQ(result, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_FALSE(Station()->Beaconing);
    EXPECT_EQ(Station()->StartRequest, nullptr);
    std::vector<Indication> completion = Proxy(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
    ASSERT_EQ(completion.size(), 1u);
    EXPECT_EQ(Read32(completion[0].buffer, 4), 5u);
    // The count of outstanding hardware requests must return to zero on the aborted path as well.
    EXPECT_EQ(Station()->HardwareRequests, 0);
}

// A member whose SSID element is 33 bytes fails its start; the proxy is told
// and the next candidate is joined.
TEST_F(AdhocJoinTest, AnOverlongSsidFailsTheStartAndTheNextCandidateIsTried)
{
    // With no desired SSID set, both members can be candidates; otherwise the 33-byte name would
    // be ruled out as a mismatch and its start not tried.
    Station()->Settings.DesiredSsid.uSSIDLength = 0;
    Member bad = MemberOf(1);
    bad.ssid = Fill(33, 'x');
    Member good = MemberOf(2);
    // A BSSID of its own lets the last check tell which of the two was reported to the OS.
    good.bssid[5] = 0x22;
    ASSERT_EQ(Hear(bad), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Hear(good), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    // Both candidates are joined, but one start reaches the proxy: the 33-byte SSID exceeds the
    // 802.11 limit of 32 and fails before the proxy is asked.
    EXPECT_EQ(Calls(kJoin), 2);
    EXPECT_EQ(Calls(kStart), 1);
    std::vector<ULONG> proxyCompletions;
    for (const Indication &i : Proxy(NDIS_STATUS_DOT11_CONNECTION_COMPLETION)) {
        proxyCompletions.push_back(Read32(i.buffer, 4));
    }
    // Join and start of each candidate: the first start fails.
    EXPECT_EQ(proxyCompletions, (std::vector<ULONG>{0, 1, 0, 0}));
    // The failed candidate stays between station and proxy; the OS sees a single successful
    // completion.
    EXPECT_EQ(NdisValues(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 4), std::vector<ULONG>{0});
    EXPECT_EQ(Slice(Ndis(NDIS_STATUS_DOT11_CONNECTION_START)[0].buffer, 8, 6), good.bssid);
}

TEST_F(AdhocJoinTest, BeaconingStartsAndStopsOncePerRequest)
{
    IBSS_PEER peer = Candidate(MemberOf(1));
    ASSERT_EQ(IbssStart(Station(), &peer, nullptr), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Station()->Beaconing);
    EXPECT_EQ(IbssBssStart(Station()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Calls(kStart), 1) << "a start while beaconing asks nothing of the proxy";

    // Two stops in a row, with a start between: each waits for its own completion.
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        gSeam.answer[kStop] = NDIS_STATUS_PENDING;
    }
    // The second round shows that a completion left over from the first stop does not end the
    // second one's wait.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_EQ(IbssBssStart(Station()), NDIS_STATUS_SUCCESS);
        }
        std::atomic<bool> stopped{false};
        plat::KnownThread t("stop", [&] {
            IbssBssStop(Station());
            stopped = true;
            plat::SchedulerNotify();
        });
        ASSERT_TRUE(plat::SchedulerWait("the stop is asked", [&] {
            std::lock_guard<std::mutex> lock(gSeam.mu);
            // Complete removed the first round's call, so one entry means that the current stop
            // has reached the proxy.
            return gSeam.pending.size() == 1;
        }));
        // This wait is expected to time out: the stop must still be blocked while its completion
        // is outstanding.
        EXPECT_FALSE(plat::SchedulerWait("the stop returns early", [&] { return stopped.load(); }, 10000000));
        Complete(kStop, NDIS_STATUS_SUCCESS);
        t.Join();
        EXPECT_FALSE(Station()->Beaconing);
    }
    EXPECT_EQ(Calls(kStop), 2);
    IbssBssStop(Station());
    EXPECT_EQ(Calls(kStop), 2) << "a stop while not beaconing does nothing";
    EXPECT_EQ(Station()->HardwareRequests, 0);
}

// A new IBSS under RSNA-PSK with two multicast ciphers: the first is the
// group cipher, set on the proxy, and the beacon carries the 22-byte RSN element.
TEST_F(AdhocJoinTest, ANewRsnaPskIbssSetsTheGroupCipherAndCarriesTheRsnElement)
{
    // Two multicast ciphers leave GroupCipher at 0, so the value checked after the start must have
    // been chosen by the start.
    UseRsnaPsk(Station(), 2);
    const UCHAR bssid[6] = {0x06, 0x12, 0x34, 0x56, 0x78, 0x9A};
    // Without a peer the given BSSID founds a new IBSS; the other tests pass a peer and no BSSID.
    ASSERT_EQ(IbssStart(Station(), nullptr, bssid), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Station()->Settings.GroupCipher, (ULONG)DOT11_CIPHER_ALGO_CCMP);
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        EXPECT_EQ(gSeam.multicastCiphers, std::vector<ULONG>{DOT11_CIPHER_ALGO_CCMP});
        ASSERT_EQ(gSeam.startRequests.size(), 1u);
    }
    std::vector<UCHAR> request;
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        request = gSeam.startRequests[0];
    }
    PBSS_JOIN_PARAMS header = (PBSS_JOIN_PARAMS)request.data();
    EXPECT_EQ(header->BssType, (ULONG)dot11_BSS_type_independent);
    EXPECT_EQ(std::memcmp(header->Bssid, bssid, 6), 0);
    EXPECT_EQ(std::memcmp(header->MacAddress, kAdapterMac, 6), 0);
    // 0x0002 for an IBSS plus 0x0010 for privacy, as encryption is in use.
    EXPECT_EQ(header->Capability, 0x0012);
    EXPECT_EQ(header->PhyId, 0u);
    EXPECT_EQ(header->BeaconIeLength, header->TotalIeLength);
    // SSID, rates, IBSS parameters, RSN: walk to the RSN element.
    std::vector<UCHAR> ies(request.begin() + 64, request.end());
    std::vector<UCHAR> ids;
    std::vector<UCHAR> rsn;
    // Each step skips the id, the length byte and the body: the 10-byte SSID moves on by 12. The
    // condition makes sure that both the id and the length can be read.
    for (size_t at = 0; at + 2 <= ies.size(); at += 2 + ies[at + 1]) {
        ids.push_back(ies[at]);
        if (ies[at] == 48) {
            rsn = Slice(ies, at, 2 + ies[at + 1]);
        }
    }
    // SSID, rates, IBSS parameters and RSN, in rising order of id.
    EXPECT_EQ(ids, (std::vector<UCHAR>{0, 1, 6, 48}));
    // Two header bytes and a 20-byte body, which leaves room for one pairwise suite and one key
    // management suite. A second pairwise suite would make it 26, the form that the connect cases
    // reject.
    EXPECT_EQ(rsn.size(), 22u);
    EXPECT_EQ(Station()->Settings.ActivePhyId, 0u);
}

}  // namespace
}  // namespace tavro::test
