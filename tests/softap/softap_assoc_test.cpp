// Association manager: the client table, AIDs, the auth timer, the
// inactivity tick, peer information and the manager's stop.
#include "softap_fixture.h"

#include "driver/lock_ops.h"
#include "driver/dot11_frame.h"
#include "softap/softap_frames.h"

namespace tavro::test {
namespace {

// Drives the association manager directly: the tests put client records in its table with
// AddClient, move the simulated time on with Pass, and then read the frames sent and the
// indications raised. SetUp starts the manager and discards what the start itself produced, so a
// test sees only its own output. Taking frames or indications also empties the list, which is why
// a second take can check that nothing more came. Code that touches the table or the AID bitmap
// directly holds the manager's write lock.
class SoftApAssocTest : public SoftApFixture {
protected:
    void SetUp() override
    {
        SoftApFixture::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this test
        // the manager would be started on a half-built fixture.
        if (!HasFatalFailure()) {
            ASSERT_EQ(SoftApAssocStart(Manager()), NDIS_STATUS_SUCCESS);
            TakeFrames();
            TakeIndications();
        }
    }

    // Reduces indications to their codes in order. Comparing that list under ASSERT also settles
    // how many there are before a test indexes into them.
    static std::vector<NDIS_STATUS> Codes(const std::vector<Indication> &indications)
    {
        std::vector<NDIS_STATUS> out;
        for (const Indication &i : indications) {
            out.push_back(i.code);
        }
        return out;
    }
};

TEST_F(SoftApAssocTest, AddressesSharingABucketAreFoundByTheirWholeAddressAndTheWalkMayUnlink)
{
    // 02-..-01-10 and 02-..-10-01 both hash to 0x11.
    const Mac first{0x02, 0, 0, 0, 0x01, 0x10};
    const Mac second{0x02, 0, 0, 0, 0x10, 0x01};
    // Never added. It differs from first in the fourth byte alone, so a lookup that compared only
    // the last bytes would wrongly find it.
    const Mac third{0x02, 0, 0, 1, 0x01, 0x10};
    PSOFTAP_CLIENT a = AddClient(first, dot11_assoc_state_auth_unassoc, false);
    PSOFTAP_CLIENT b = AddClient(second, dot11_assoc_state_auth_unassoc, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Find(first), a);
    EXPECT_EQ(Find(second), b);
    EXPECT_EQ(Find(third), nullptr);
    EXPECT_EQ(Count(), 2u);

    // A walk that unlinks every record it visits still visits them all.
    struct Walk {
        PSOFTAP_ASSOC_MANAGER manager;
        std::vector<PSOFTAP_CLIENT> visited;
    } walk{Manager(), {}};
    RW_LOCK_STATE lockState;
    // The write lock, not the read lock, because the callback changes the table during the walk.
    LockOps.AcquireWrite(&Manager()->Lock, &lockState);
    SoftApClientTableForEach(
        &Manager()->Table,
        [](PSOFTAP_CLIENT_TABLE, PSOFTAP_CLIENT client, PVOID context) -> BOOLEAN {
            auto *w = (Walk *)context;
            // The record is off its chain before the walk moves on, so the walk must have fetched
            // the next link before calling back.
            SoftApClientUnlink(w->manager, client);
            w->visited.push_back(client);
            return TRUE;
        },
        &walk);
    LockOps.Release(&Manager()->Lock, &lockState);
    EXPECT_EQ(walk.visited, (std::vector<PSOFTAP_CLIENT>{a, b}));
    EXPECT_EQ(Count(), 0u);
    for (PSOFTAP_CLIENT c : walk.visited) {
        // Unlinking leaves the table's reference with whoever unlinked the record. Releasing it
        // here brings the count to 0, which shows that nobody else held one.
        EXPECT_EQ(SoftApClientRelease(c), 0);
    }
}

TEST_F(SoftApAssocTest, AidsGoLowestFirstAndAFreedOneComesBackBeforeAnyHigher)
{
    RW_LOCK_STATE lockState;
    LockOps.AcquireWrite(&Manager()->Lock, &lockState);
    // The value carries the two top bits that 802.11 sets in the AID field: AID 1 is 1 | 0xC000 =
    // 0xC001.
    EXPECT_EQ(SoftApAssocAllocateAid(Manager()), 0xC001);
    EXPECT_EQ(SoftApAssocAllocateAid(Manager()), 0xC002);
    EXPECT_EQ(SoftApAssocAllocateAid(Manager()), 0xC003);
    SoftApAssocFreeAid(Manager(), 0xC002);
    EXPECT_EQ(SoftApAssocAllocateAid(Manager()), 0xC002);
    EXPECT_EQ(SoftApAssocAllocateAid(Manager()), 0xC004);
    // Values outside 1..2,008 free nothing.
    SoftApAssocFreeAid(Manager(), SOFTAP_AID_NONE);
    // 0xC000 is AID 0, which is never given out. The next allocation must be 5, as 1 to 4 are
    // still in use.
    SoftApAssocFreeAid(Manager(), 0xC000);
    EXPECT_EQ(SoftApAssocAllocateAid(Manager()), 0xC005);
    // A full bitmap has no AID to give.
    for (ULONG i = 6; i <= SOFTAP_AID_MAX; i++) {
        ASSERT_EQ(SoftApAssocAllocateAid(Manager()), (USHORT)(i | 0xC000));
    }
    EXPECT_EQ(SoftApAssocAllocateAid(Manager()), SOFTAP_AID_NONE);
    // Frees the highest AID, so the search has to reach the very end of the bitmap to find it.
    SoftApAssocFreeAid(Manager(), 0xC000 | SOFTAP_AID_MAX);
    EXPECT_EQ(SoftApAssocAllocateAid(Manager()), 0xC000 | SOFTAP_AID_MAX);
    LockOps.Release(&Manager()->Lock, &lockState);
}

TEST_F(SoftApAssocTest, AuthenticatedStationSilentFor250MsIsDeauthenticatedAndReportedAsOneFailedAttempt)
{
    const Mac station = StationMac(1);
    // The last argument has the auth timer started along with the record.
    ASSERT_NE(AddClient(station, dot11_assoc_state_auth_unassoc, true), nullptr);

    // One millisecond short of the 250, then 2 more to reach 251, so the limit is tested from both
    // sides.
    Pass(249);
    EXPECT_EQ(Count(), 1u);
    EXPECT_TRUE(TakeFrames().empty());
    Pass(2);
    EXPECT_EQ(Count(), 0u);
    std::vector<SentFrame> frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Subtype(), DOT11_FC_SUBTYPE_DEAUTHENTICATION);
    EXPECT_EQ(frames[0].Destination(), station);
    // The management header has 24 bytes, so the reason code is the first field of the body.
    EXPECT_EQ(frames[0].U16(24), DOT11_REASON_AUTH_EXPIRED);
    std::vector<Indication> indications = TakeIndications();
    ASSERT_EQ(Codes(indications), (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED,
                                                            NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION}));
    const auto *completion = (const DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS *)indications[1].buffer.data();
    EXPECT_EQ(MacOf(completion->PeerMacAddr), station);
    EXPECT_EQ(completion->uStatus, 1u);
    EXPECT_EQ(completion->ucErrorSource, DOT11_ASSOC_ERROR_SOURCE_REMOTE);
    // The station never sent an association request, so the completion has none to carry.
    EXPECT_EQ(completion->uAssocReqSize, 0u);
}

TEST_F(SoftApAssocTest, RecordTakenOutBeforeItsTimerRunsIsRemovedOnceByItsTaker)
{
    // The taker unlinks the record and drops the lock; the auth timer expires
    // before the taker removes it. The timer must find nothing to do.
    const Mac station = StationMac(2);
    ASSERT_NE(AddClient(station, dot11_assoc_state_auth_unassoc, true), nullptr);
    Pass(200);
    RW_LOCK_STATE lockState;
    LockOps.AcquireWrite(&Manager()->Lock, &lockState);
    PSOFTAP_CLIENT taken = SoftApClientTableTake(&Manager()->Table, station.data());
    LockOps.Release(&Manager()->Lock, &lockState);
    ASSERT_NE(taken, nullptr);
    // 300 ms in all, past the 250 at which the timer expires, while the record is no longer in the
    // table.
    Pass(100);
    EXPECT_TRUE(TakeFrames().empty());
    EXPECT_TRUE(TakeIndications().empty());
    EXPECT_EQ(taken->References, 1) << "only the table's reference, now the taker's, is left";

    // The taker passes on the record it holds. The single frame afterwards shows that the
    // deauthentication came from this call and not from the timer too.
    SoftApAssocRemoveClient(Manager(), taken, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS, TRUE, DOT11_REASON_UNSPECIFIED);
    EXPECT_EQ(TakeFrames().size(), 1u);
    EXPECT_EQ(Count(), 0u);
}

TEST_F(SoftApAssocTest, AssociatedClientSilentFor1800TicksIsRemovedAndTheTickParks)
{
    const Mac quiet = StationMac(3);
    const Mac heard = StationMac(4);
    PSOFTAP_CLIENT a = AddClient(quiet, dot11_assoc_state_auth_assoc, false);
    PSOFTAP_CLIENT b = AddClient(heard, dot11_assoc_state_auth_assoc, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    SoftApInactivityTimerStart(Manager());
    // One call for each associated client. There must still be only one tick a second: at two, the
    // quiet client would reach 1,800 after 900 seconds and the count of 2 below would fail.
    SoftApInactivityTimerStart(Manager());

    // Four hours in units of 100 ns. The test passes about 3,800 simulated seconds.
    plat::ClockSetTimeBudget(4LL * 3600 * 10000000);
    // Half a second off the ticks, so that no wait ends on one.
    Pass(500);
    for (int second = 0; second < 1799; second++) {
        // Stands for traffic from the station: its tick count starts again each second and so
        // never gets near 1,800.
        InterlockedExchange(&b->InactivityTicks, 0);
        Pass(1000);
    }
    // At 1,799.5 seconds the quiet client has 1,799 ticks and must still be there; the next second
    // brings the 1,800th.
    EXPECT_EQ(Count(), 2u);
    InterlockedExchange(&b->InactivityTicks, 0);
    Pass(1000);
    ASSERT_EQ(Count(), 1u);
    EXPECT_EQ(Find(heard), b);
    std::vector<SentFrame> frames = TakeFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Destination(), quiet);
    EXPECT_EQ(frames[0].U16(24), DOT11_REASON_INACTIVITY);
    std::vector<Indication> indications = TakeIndications();
    ASSERT_EQ(Codes(indications), (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_DISASSOCIATION}));
    const auto *disassociation = (const DOT11_DISASSOCIATION_PARAMETERS *)indications[0].buffer.data();
    EXPECT_EQ(disassociation->uReason, (ULONG)DOT11_ASSOC_STATUS_UNREACHABLE);
    EXPECT_EQ(Manager()->AssociatedCount, 1);

    // The last associated client leaves: no tick any more, so nobody is
    // removed however long it stays quiet.
    SoftApAssocDisconnectClient(Manager(), b, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
    EXPECT_EQ(Manager()->AssociatedCount, 0);
    Pass(2000LL * 1000);
    // The disconnected client keeps its record, so the count stays 1 even after 2,000 seconds,
    // longer than the limit.
    EXPECT_EQ(Count(), 1u);
}

TEST_F(SoftApAssocTest, PeerInfoNeedsRoomForEveryClientAndAnswersEach)
{
    struct Case {
        unsigned clients;
        ULONG needed;
    };
    // The list has a 16-byte head and 352 bytes for each client. The structure already includes
    // one entry, so no clients need as much as one: 16 + 352 = 368. Two need 720.
    const Case cases[] = {{0, 368}, {1, 368}, {2, 16 + 2 * 352}, {32, 16 + 32 * 352}};
    // Clients stay in the table from case to case and only the difference is added, so the cases
    // must be in rising order of clients.
    unsigned added = 0;
    for (const Case &c : cases) {
        for (; added < c.clients; added++) {
            PSOFTAP_CLIENT client = AddClient(StationMac(100 + added), dot11_assoc_state_auth_unassoc, false);
            ASSERT_NE(client, nullptr);
            client->Aid = (USHORT)(0xC001 + added);
        }
        // The 8 extra bytes are a guard. The successful query is told of them as well, yet must
        // report and fill only the size needed.
        std::vector<UCHAR> buffer(c.needed + 8, 0xEE);
        ULONG written = 0, needed = 0;
        EXPECT_EQ(SoftApAssocQueryPeerInfo(Manager(), buffer.data(), c.needed - 1, &written, &needed),
                  NDIS_STATUS_INVALID_LENGTH)
            << c.clients;
        EXPECT_EQ(needed, c.needed);
        ASSERT_EQ(SoftApAssocQueryPeerInfo(Manager(), buffer.data(), (ULONG)buffer.size(), &written, &needed),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(written, c.needed);
        const auto *list = (const DOT11_PEER_INFO_LIST *)buffer.data();
        EXPECT_EQ(list->uTotalNumOfEntries, c.clients);
        EXPECT_EQ(list->uNumOfEntries, c.clients);
        for (unsigned i = 0; i < c.clients; i++) {
            EXPECT_EQ(list->PeerInfo[i].AssociationState, dot11_assoc_state_auth_unassoc);
            EXPECT_EQ(list->PeerInfo[i].usAssociationID & 0xC000, 0xC000);
        }
        EXPECT_EQ(buffer[c.needed], 0xEE) << "nothing written past the size";
    }
    // Takes the 32 clients out of the table again before the fixture is torn down.
    SoftApAssocStop(Manager());
}

TEST_F(SoftApAssocTest, StopRemovesEveryClientWithADeauthenticationAndTellsTheOsOfTheAssociatedOnes)
{
    PSOFTAP_CLIENT associated = AddClient(StationMac(5), dot11_assoc_state_auth_assoc, false);
    ASSERT_NE(associated, nullptr);
    SoftApInactivityTimerStart(Manager());
    ASSERT_NE(AddClient(StationMac(6), dot11_assoc_state_auth_unassoc, true), nullptr);

    SoftApAssocStop(Manager());
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(Manager()->State, SOFTAP_ASSOC_READY);
    std::vector<SentFrame> frames = TakeFrames();
    ASSERT_EQ(frames.size(), 2u);
    for (const SentFrame &f : frames) {
        EXPECT_EQ(f.Subtype(), DOT11_FC_SUBTYPE_DEAUTHENTICATION);
        EXPECT_EQ(f.U16(24), DOT11_REASON_UNSPECIFIED);
    }
    std::vector<Indication> indications = TakeIndications();
    // The station that had only authenticated gets its frame but causes no indication; the one
    // entry belongs to the associated client.
    ASSERT_EQ(Codes(indications), (std::vector<NDIS_STATUS>{NDIS_STATUS_DOT11_DISASSOCIATION}));
    EXPECT_EQ(((const DOT11_DISASSOCIATION_PARAMETERS *)indications[0].buffer.data())->uReason,
              (ULONG)DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
    // The cancelled auth timer of the second one does nothing later.
    Pass(500);
    EXPECT_TRUE(TakeFrames().empty());
    EXPECT_TRUE(TakeIndications().empty());
}

}  // namespace
}  // namespace tavro::test
