// The beacon-loss disconnect: link supervision calls StationPortDisconnect
// from a timer at DISPATCH_LEVEL; the disconnect runs once in the station's
// work item at PASSIVE_LEVEL, and a port pause waits for it. The
// infrastructure disconnect is wrapped at link time to hold it open.
#include "station_fixture.h"

#include <atomic>

#include "driver/pool_tags.h"
#include "station/station_method.h"

namespace {
// Shares progress between three threads of control: the timer callback, the station's work item
// and the test body. The callback requests the disconnect twice, the wrapper records the call and
// then blocks on gRelease, and the test starts a pause while it is blocked. Only after seeing that
// the pause has not returned does the test set gRelease and join the pausing thread. Each flag is
// written before SchedulerNotify, so a woken waiter finds the new value.
std::atomic<int> gDisconnects{0};
// Starts at a level the test does not expect, so the later check for PASSIVE_LEVEL cannot pass
// unless the wrapper ran. gTimerIrql starts at PASSIVE_LEVEL for the same reason.
std::atomic<KIRQL> gDisconnectIrql{HIGH_LEVEL};
std::atomic<bool> gRelease{false};
std::atomic<KIRQL> gTimerIrql{PASSIVE_LEVEL};
std::atomic<bool> gTimerRan{false};
}  // namespace

// The linker's wrap option works on symbol names, so the mangled C++ name is spelled out and
// extern "C" keeps it from being mangled again. The numbers are name lengths: 22 for
// StationInfraDisconnect and 16 for _STATION_CONTEXT. Renaming either, or changing the parameter,
// changes the symbol.
extern "C" NDIS_STATUS __real__Z22StationInfraDisconnectP16_STATION_CONTEXT(PSTATION_CONTEXT Station);

extern "C" NDIS_STATUS __wrap__Z22StationInfraDisconnectP16_STATION_CONTEXT(PSTATION_CONTEXT Station)
{
    // The level is stored before the counter goes up, because the test reads it as soon as it sees
    // the count reach 1.
    gDisconnectIrql = KeGetCurrentIrql();
    gDisconnects++;
    tavro::plat::SchedulerNotify();
    tavro::plat::SchedulerWait("the test releases the disconnect", [] { return gRelease.load(); });
    return __real__Z22StationInfraDisconnectP16_STATION_CONTEXT(Station);
}

namespace tavro::test {
namespace {

// Link supervision's call, twice in one run.
VOID BeaconLossTimer(PVOID, PVOID context, PVOID, PVOID)
{
    PPORT port = (PPORT)context;
    gTimerIrql = KeGetCurrentIrql();
    (VOID)StationPortDisconnect(port);
    (VOID)StationPortDisconnect(port);
    gTimerRan = true;
    plat::SchedulerNotify();
}

class StationDisconnectTest : public StationFixture {};

TEST_F(StationDisconnectTest, BeaconLossDisconnectsAtPassiveLevelAndPauseWaitsForIt)
{
    NDIS_TIMER_CHARACTERISTICS characteristics{};
    characteristics.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                              NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    characteristics.AllocationTag = POOL_TAG_STATION;
    characteristics.TimerFunction = BeaconLossTimer;
    characteristics.FunctionContext = Port0();
    NDIS_HANDLE timer = nullptr;
    ASSERT_EQ(NdisAllocateTimerObject(adapter_.MiniportAdapterHandle, &characteristics, &timer), NDIS_STATUS_SUCCESS);
    // The state is set by hand, without a real connection, so that the pause has an operating port
    // to bring back to INIT.
    Port0()->State = PORT_STATE_OP;

    LARGE_INTEGER due;
    // A negative due time is relative and counts units of 100 ns, so 10000 units make 1 ms.
    due.QuadPart = -10000;  // 1 ms
    NdisSetTimerObject(timer, due, 0, nullptr);
    // Waiting for gTimerRan as well ensures that both calls have been made, so the duplicate
    // request is already in when the pause begins.
    ASSERT_TRUE(plat::SchedulerWait("the disconnect runs", [] { return gTimerRan.load() && gDisconnects == 1; },
                                    10000000));
    EXPECT_EQ(gTimerIrql.load(), DISPATCH_LEVEL);
    EXPECT_EQ(gDisconnectIrql.load(), PASSIVE_LEVEL);

    std::atomic<bool> paused{false};
    plat::KnownThread pause("pause", [&] {
        EXPECT_EQ(PortPause(Port0(), 0), NDIS_STATUS_SUCCESS);
        paused = true;
        plat::SchedulerNotify();
    });
    // Here the timeout is the expected result: the disconnect is still held, so the pause has to
    // be waiting.
    EXPECT_FALSE(plat::SchedulerWait("the pause returns early", [&] { return paused.load(); }, 1000000))
        << "the pause returned while the disconnect was running";
    gRelease = true;
    plat::SchedulerNotify();
    // The thread captures paused by reference, so it must finish before this scope ends, and its
    // result is settled only after the join.
    pause.Join();
    EXPECT_TRUE(paused);
    EXPECT_EQ(gDisconnects, 1) << "a second call while queued queued another disconnect";
    EXPECT_EQ(Port0()->State, PORT_STATE_INIT);
    EXPECT_EQ(PortRestart(Port0(), 0), NDIS_STATUS_SUCCESS);

    // Cancelled before it is freed, so that the timer object is not released while still set.
    NdisCancelTimerObject(timer);
    NdisFreeTimerObject(timer);
}

}  // namespace
}  // namespace tavro::test
