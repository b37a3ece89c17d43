// The connection against itself: a stop racing each step's answer, an
// answer racing its step's timer, the AP's deauthentication racing the OS's
// disconnect, a beacon-loss disconnect racing the OS's. Whatever the order, the busy count comes back to 0, each
// indication is made once and the station holds no record afterwards.
#include <gtest/gtest.h>
#include <tavro_platform/control.h>

#include <algorithm>

#include "connect_fixture.h"
#include "station/station_connect.h"
#include "station/station_method.h"

namespace tavro::test {
namespace {

constexpr int kRounds = 20;

class ConnectRaceTest : public ConnectFixture {
protected:
    size_t Count(NDIS_STATUS code)
    {
        std::vector<NDIS_STATUS> codes = Codes();
        return size_t(std::count(codes.begin(), codes.end(), code));
    }

    // After the race: nothing is left of the connection, and each attempt
    // that started ended once.
    void ExpectSettled()
    {
        EXPECT_EQ(Busy(), 0);
        EXPECT_EQ(ConnState(), ULONG(STATION_CONN_IDLE));
        EXPECT_EQ(AssocState(), ULONG(STATION_ASSOC_NONE));
        EXPECT_EQ(Station()->CurrentBss, nullptr);
        EXPECT_EQ(RecordOf(MacOf(1)).refCount, 1);
        EXPECT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_START), 1u);
        EXPECT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_COMPLETION), 1u);
        EXPECT_EQ(Count(NDIS_STATUS_DOT11_ASSOCIATION_START), Count(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION));
    }

    void NextRound()
    {
        ndis::ClearEvents();
        ClearSent();
        Beacon(1);
    }

    // A new round, through to the association with AP 1.
    void AssociatedRound()
    {
        NextRound();
        ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
        AuthOk(1);
        AssocOk(1, 1);
        ASSERT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOCIATED));
    }

    // After two ways of leaving raced: the AP was left once.
    void ExpectLeftOnce(const char *which)
    {
        ExpectSettled();
        EXPECT_EQ(Count(NDIS_STATUS_DOT11_DISASSOCIATION), 1u) << which;
        EXPECT_EQ(RecordOf(MacOf(1)).assocState, ULONG(dot11_assoc_state_unauth_unassoc));
    }
};

// A stop while the AP's answer to each step arrives.
TEST_F(ConnectRaceTest, AStopRacingEachStepsAnswer)
{
    for (int step = 0; step < 2; step++) {
        for (int round = 0; round < kRounds; round++) {
            NextRound();
            ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
            if (step == 1) {
                AuthOk(1);
                ASSERT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOC_SENT));
            }
            plat::KnownThread ap("ap answer", [&] {
                if (step == 0) {
                    AuthOk(1);
                } else {
                    AssocOk(1, 1);
                }
            });
            EXPECT_EQ(Disconnect(), NDIS_STATUS_SUCCESS);
            ap.Join();
            Run(10 * kMs);
            ExpectSettled();
            EXPECT_LE(Count(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), 1u);
            // Once associated the disconnect leaves with DISASSOCIATION 7.
            EXPECT_LE(Count(NDIS_STATUS_DOT11_DISASSOCIATION), 1u);
        }
    }
}

// The answer arrives just as its step's timer expires.
TEST_F(ConnectRaceTest, AnAnswerRacingItsTimer)
{
    for (int round = 0; round < kRounds; round++) {
        NextRound();
        const int64_t start = plat::ClockElapsed100ns();
        ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
        plat::KnownThread ap("late answer", [&] {
            (VOID)plat::SchedulerWait("the step's time", [] { return false; },
                                      start + (STATION_AUTH_TIMEOUT_MS + round % 3 - 1) * kMs -
                                          plat::ClockElapsed100ns());
            AuthOk(1);
        });
        ap.Join();
        // Either the answer came first and the association step waits, or
        // the time-out ended the attempt with 2.
        Run(3500 * kMs);
        EXPECT_EQ(Count(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION), 1u);
        EXPECT_EQ(Count(NDIS_STATUS_DOT11_CONNECTION_COMPLETION), 1u);
        EXPECT_EQ(Busy(), 0);
        EXPECT_EQ(ConnState(), ULONG(STATION_CONN_IDLE));
    }
}

// The AP's deauthentication while the OS disconnects.
TEST_F(ConnectRaceTest, ADeauthenticationRacingADisconnect)
{
    for (int round = 0; round < kRounds; round++) {
        ASSERT_NO_FATAL_FAILURE(AssociatedRound());
        plat::KnownThread ap("ap leaves", [&] { Deauthentication(LeaveFrame(kSubtypeDeauth, MacOf(1), Own(), 2)); });
        EXPECT_EQ(Disconnect(), NDIS_STATUS_SUCCESS);
        ap.Join();
        ExpectLeftOnce("the AP's leaving or the OS's, once");
    }
}

// Link supervision's beacon-loss disconnect, run by its work item, while the
// OS disconnects.
TEST_F(ConnectRaceTest, ABeaconLossDisconnectRacingTheOsDisconnect)
{
    for (int round = 0; round < kRounds; round++) {
        ASSERT_NO_FATAL_FAILURE(AssociatedRound());
        plat::KnownThread link("beacon loss", [&] { EXPECT_EQ(StationPortDisconnect(Port0()), NDIS_STATUS_PENDING); });
        // Once the beacon-loss disconnect has ended the connection, the OS's
        // finds none wanted.
        const NDIS_STATUS os = Disconnect();
        EXPECT_TRUE(os == NDIS_STATUS_SUCCESS || os == STATUS_UNSUCCESSFUL) << os;
        link.Join();
        StationWaitPortDisconnect(Station());
        ExpectLeftOnce("the first disconnect leaves, the second finds nothing");
    }
}

}  // namespace
}  // namespace tavro::test
