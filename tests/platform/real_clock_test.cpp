// The same services on the real clock: waits time out, timers fire, work
// items run. Only outcomes are checked, never durations.
#include <atomic>

#include "kernel_fixture.h"

namespace tavro::plat::test {
namespace {

// Runs the platform on the real clock with two processors and takes an event wait, a timer and a
// queued work item through to completion in turn, then expects the verifier to have found nothing.
class RealClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VerifierSetMode(VerifierMode::Record);
        VerifierClear();
        PlatformStart(ClockMode::Real, 2);
    }
    void TearDown() override { PlatformStop(); }
};

TEST_F(RealClockTest, WaitsTimersAndWorkItemsComplete)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout = RelativeMs(5);
    int64_t before = ClockElapsed100ns();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    // RelativeMs(5) is -50000 in units of 100 ns, negative meaning relative to now. Only the lower
    // bound is checked, as a busy machine may wake the thread late.
    EXPECT_GE(ClockElapsed100ns() - before, 5 * 10000);

    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(2), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);

    NDIS_EVENT done;
    NdisInitializeEvent(&done);
    NDIS_HANDLE item = NdisAllocateIoWorkItem(nullptr);
    NdisQueueIoWorkItem(item, [](PVOID d, NDIS_HANDLE) {
        NdisMSleep(1000);
        NdisSetEvent(static_cast<PNDIS_EVENT>(d));
    }, &done);
    // A timeout of 0 waits without limit. The work item signals an event on this stack, so the
    // test must not go on before it has.
    EXPECT_TRUE(NdisWaitEvent(&done, 0));
    NdisFreeIoWorkItem(item);
    EXPECT_EQ(ClockJumpCount(), 0u);
    VerifierCheckUnload();
    EXPECT_TRUE(VerifierFindings().empty());
}

}  // namespace
}  // namespace tavro::plat::test
