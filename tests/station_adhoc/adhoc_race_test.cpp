// The ad hoc station under controlled interleavings: a reset at the end of
// a connect, a disconnect while an aging run is held at its entry, and the
// station's stop (halt, operation-mode switch) during a join-only loop and
// while connected.
#include "adhoc_fixture.h"

#include <atomic>

#include "station/station_type.h"

namespace tavro::test {
namespace {

// Counts the aging runs and, while armed, holds the next one at its entry.
struct AgingHold {
    std::mutex mu;
    int runs = 0;
    bool holdNext = false;
    bool holding = false;
    bool release = false;
};
AgingHold gAging;

void InstallAgingHook()
{
    {
        std::lock_guard<std::mutex> lock(gAging.mu);
        gAging.runs = 0;
        gAging.holdNext = gAging.holding = gAging.release = false;
    }
    plat::TimerOnRoutineEntry(reinterpret_cast<const void *>(&IbssPeerAgingTimer), [] {
        bool hold;
        {
            std::lock_guard<std::mutex> lock(gAging.mu);
            gAging.runs++;
            hold = gAging.holdNext;
            gAging.holdNext = false;
            gAging.holding = hold;
        }
        plat::SchedulerNotify();
        if (hold) {
            plat::SchedulerWait("the test releases the aging run", [] {
                std::lock_guard<std::mutex> lock(gAging.mu);
                return gAging.release;
            });
        }
    });
}

int AgingRuns()
{
    std::lock_guard<std::mutex> lock(gAging.mu);
    return gAging.runs;
}

class AdhocRaceTest : public AdhocFixture {
protected:
    void SetUp() override
    {
        AdhocFixture::SetUp();
        InstallAgingHook();
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> lock(gAging.mu);
            gAging.release = true;
        }
        plat::SchedulerNotify();
        AdhocFixture::TearDown();
        plat::TimerOnRoutineEntry(nullptr, nullptr);
    }
    LONG Armed() { return InterlockedCompareExchange(&Station()->AgingRunsArmed, 0, 0); }
    // Waits until the other thread has set Flag in the ad hoc state.
    void WaitState(ULONG Flag)
    {
        while ((State() & Flag) == 0) {
            NdisMSleep(1000);
        }
    }
};

// A reset that arrives while the connect's start is still at the proxy: the
// connect sees the abort, ends beaconing and reports 5; it never reports
// success to the OS.
TEST_F(AdhocRaceTest, AResetDuringTheStartEndsTheConnectAbortedAndNotBeaconing)
{
    ASSERT_EQ(Hear(MemberOf(1)), NDIS_STATUS_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        gSeam.answer[kStart] = NDIS_STATUS_PENDING;
    }
    ASSERT_EQ(IbssConnect(Station()), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(plat::SchedulerWait("the start is at the proxy", [] {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        return !gSeam.pending.empty();
    }));
    std::atomic<bool> reset{false};
    plat::KnownThread t("reset", [&] {
        EXPECT_EQ(IbssReset(Station(), FALSE), NDIS_STATUS_SUCCESS);
        reset = true;
        plat::SchedulerNotify();
    });
    WaitState(IBSS_STATE_ABORT);
    EXPECT_FALSE(plat::SchedulerWait("the reset returns early", [&] { return reset.load(); }, 500000))
        << "the reset did not wait for the connect";
    Complete(kStart, NDIS_STATUS_SUCCESS);
    t.Join();

    EXPECT_EQ(NdisValues(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 4), std::vector<ULONG>{5});
    EXPECT_EQ(State(), IBSS_STATE_IDLE);
    EXPECT_FALSE(Station()->Beaconing);
    EXPECT_EQ(Station()->StartRequest, nullptr);
    EXPECT_EQ(Calls(kStop), 1);
    EXPECT_EQ(Armed(), 0);
}

// A reset that arrives after the connect has decided on success and is
// indicating it: the reset waits, finds the port connected and tears it down.
TEST_F(AdhocRaceTest, AResetDuringTheSuccessIndicationTearsTheConnectedPortDown)
{
    ASSERT_EQ(Hear(MemberOf(1)), NDIS_STATUS_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        gSeam.holdCode = NDIS_STATUS_DOT11_CONNECTION_COMPLETION;
    }
    ASSERT_EQ(IbssConnect(Station()), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(plat::SchedulerWait("the completion is held", [] {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        return gSeam.held;
    }));
    std::atomic<bool> reset{false};
    plat::KnownThread t("reset", [&] {
        EXPECT_EQ(IbssReset(Station(), FALSE), NDIS_STATUS_SUCCESS);
        reset = true;
        plat::SchedulerNotify();
    });
    WaitState(IBSS_STATE_ABORT);
    EXPECT_FALSE(plat::SchedulerWait("the reset returns early", [&] { return reset.load(); }, 500000));
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        gSeam.release = true;
    }
    plat::SchedulerNotify();
    t.Join();

    EXPECT_EQ(NdisValues(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 4), std::vector<ULONG>{0});
    EXPECT_EQ(State(), IBSS_STATE_IDLE);
    EXPECT_FALSE(Station()->Beaconing);
    EXPECT_EQ(Calls(kStop), 1);
    EXPECT_EQ(Armed(), 0);
    const int runs = AgingRuns();
    Pass(3000);
    EXPECT_EQ(AgingRuns(), runs) << "the aging timer still runs after the reset";
}

TEST_F(AdhocRaceTest, ADisconnectWaitsForAHeldAgingRunWhichThenStops)
{
    ASSERT_EQ(Hear(MemberOf(1)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(State(), IBSS_STATE_CONNECTED);
    {
        std::lock_guard<std::mutex> lock(gAging.mu);
        gAging.holdNext = true;
    }
    ASSERT_TRUE(plat::SchedulerWait("an aging run is held", [] {
        std::lock_guard<std::mutex> lock(gAging.mu);
        return gAging.holding;
    }, 50000000));
    std::atomic<bool> done{false};
    std::atomic<NDIS_STATUS> result{NDIS_STATUS_PENDING};
    plat::KnownThread t("disconnect", [&] {
        result = IbssDisconnect(Station());
        done = true;
        plat::SchedulerNotify();
    });
    WaitState(IBSS_STATE_DISCONNECTING);
    EXPECT_FALSE(plat::SchedulerWait("the disconnect returns early", [&] { return done.load(); }, 1000000));
    {
        std::lock_guard<std::mutex> lock(gAging.mu);
        gAging.release = true;
    }
    plat::SchedulerNotify();
    t.Join();
    EXPECT_EQ(result.load(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Armed(), 0);
    EXPECT_EQ(State(), IBSS_STATE_IDLE);
    const int runs = AgingRuns();
    Pass(3000);
    EXPECT_EQ(AgingRuns(), runs) << "the aging run re-armed itself after the disconnect";
}

// The station stops (the adapter halts, or the port becomes a soft AP)
// while a join-only connect loops or while the port is connected with its
// aging timer armed: the ad hoc part ends before the context is freed.
struct StopCase {
    const char *name;
    bool connected;
    bool modeSwitch;
};

class AdhocStopTest : public AdhocRaceTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(AdhocStopTest, EndsTheAdhocPartBeforeTheContextGoes)
{
    const StopCase &c = GetParam();
    if (c.connected) {
        Member m = MemberOf(1);
        ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(State(), IBSS_STATE_CONNECTED);
        ASSERT_EQ(Hear(m), NDIS_STATUS_SUCCESS);
        Pass(2500);
        ASSERT_GE(AgingRuns(), 1);
    } else {
        Station()->Settings.IbssJoinOnly = TRUE;
        ASSERT_EQ(IbssConnect(Station()), NDIS_STATUS_SUCCESS);
        Pass(350);
    }

    if (c.modeSwitch) {
        ASSERT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, Cat({Le32(0), Le32(DOT11_OPERATION_MODE_EXTENSIBLE_AP)}))
                      .result.status,
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Port0()->Type, PORT_TYPE_SOFTAP);
    } else {
        ndisAdapter_->Halt();
    }
    const int runs = AgingRuns();
    Pass(3000);
    EXPECT_EQ(AgingRuns(), runs) << "the aging timer outlived the station";
    EXPECT_EQ(NdisValues(NDIS_STATUS_DOT11_CONNECTION_COMPLETION, 4), std::vector<ULONG>{c.connected ? 0u : 5u});
    EXPECT_EQ(Calls(kStop), c.connected ? 1 : 0);
}

const StopCase kStopCases[] = {
    {"HaltDuringAJoinOnlyLoop", false, false},
    {"HaltWhileConnected", true, false},
    {"ModeSwitchDuringAJoinOnlyLoop", false, true},
    {"ModeSwitchWhileConnected", true, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, AdhocStopTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavro::test
