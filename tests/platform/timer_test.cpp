// Kernel timers, NDIS timer objects and DPCs on the virtual processors.
#include <algorithm>
#include <atomic>

#include "kernel_fixture.h"

namespace tavro::plat::test {
namespace {

using TimerTest = KernelTest;

struct TimerProbe {
    std::atomic<int> calls{0};
    std::atomic<bool> release{true};   // the callback returns once this is set
    std::atomic<bool> wrongIrql{false};
    ULONGLONG times[8] = {};
    KEVENT entered;
    KEVENT returned;
    NDIS_HANDLE timer = nullptr;
};

VOID ProbeTimerFunction(PVOID, PVOID context, PVOID, PVOID)
{
    auto *probe = static_cast<TimerProbe *>(context);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        probe->wrongIrql = true;
    }
    int n = probe->calls++;
    if (n < 8) {
        probe->times[n] = KeQueryInterruptTime();
    }
    KeSetEvent(&probe->entered, 0, FALSE);
    while (!probe->release.load()) {
    }
    KeSetEvent(&probe->returned, 0, FALSE);
}

void InitProbe(TimerProbe *probe)
{
    KeInitializeEvent(&probe->entered, SynchronizationEvent, FALSE);
    KeInitializeEvent(&probe->returned, SynchronizationEvent, FALSE);
}

NDIS_HANDLE AllocateProbeTimer(TimerProbe *probe)
{
    InitProbe(probe);
    NDIS_TIMER_CHARACTERISTICS chars = {};
    chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    chars.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    chars.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    chars.AllocationTag = 'TmeT';
    chars.TimerFunction = ProbeTimerFunction;
    chars.FunctionContext = probe;
    NDIS_HANDLE handle = nullptr;
    EXPECT_EQ(NdisAllocateTimerObject(nullptr, &chars, &handle), NDIS_STATUS_SUCCESS);
    probe->timer = handle;
    return handle;
}

TEST_F(TimerTest, CancelBeforeItFiresRemovesIt)
{
    TimerProbe probe;
    NDIS_HANDLE timer = AllocateProbeTimer(&probe);
    EXPECT_FALSE(NdisSetTimerObject(timer, RelativeMs(100), 0, nullptr));
    EXPECT_TRUE(NdisSetTimerObject(timer, RelativeMs(100), 0, nullptr));  // was queued
    EXPECT_TRUE(NdisCancelTimerObject(timer));
    EXPECT_FALSE(NdisCancelTimerObject(timer));
    NdisMSleep(1000 * 1000);
    EXPECT_EQ(probe.calls.load(), 0);
    NdisFreeTimerObject(timer);
    VerifierCheckUnload();
    EXPECT_EQ(AllMessages(), "");
}

TEST_F(TimerTest, CancelWhileTheCallbackRunsReturnsFalseWithoutWaiting)
{
    TimerProbe probe;
    probe.release = false;
    NDIS_HANDLE timer = AllocateProbeTimer(&probe);
    NdisSetTimerObject(timer, RelativeMs(20), 0, nullptr);
    KeWaitForSingleObject(&probe.entered, Executive, KernelMode, FALSE, nullptr);
    // The callback spins until released: a cancel that waited would never return.
    EXPECT_FALSE(NdisCancelTimerObject(timer));
    probe.release = true;
    KeWaitForSingleObject(&probe.returned, Executive, KernelMode, FALSE, nullptr);
    KeFlushQueuedDpcs();
    NdisFreeTimerObject(timer);
    EXPECT_EQ(probe.calls.load(), 1);
    EXPECT_FALSE(probe.wrongIrql.load());
}

TEST_F(TimerTest, PeriodicTimerFiresOnItsPeriodUntilCancelled)
{
    TimerProbe byDefault;
    NDIS_HANDLE timer = AllocateProbeTimer(&byDefault);
    // The context given to the set replaces the characteristics' one.
    TimerProbe probe;
    InitProbe(&probe);
    ULONGLONG start = KeQueryInterruptTime();
    NdisSetTimerObject(timer, RelativeMs(30), 100, &probe);
    for (int i = 0; i < 4; ++i) {
        KeWaitForSingleObject(&probe.returned, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_TRUE(NdisCancelTimerObject(timer));
    NdisMSleep(500 * 1000);
    KeFlushQueuedDpcs();
    ASSERT_EQ(probe.calls.load(), 4);
    EXPECT_EQ(byDefault.calls.load(), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(probe.times[i] - start, ULONGLONG(30 + 100 * i) * 10000) << "call " << i;
    }
    EXPECT_FALSE(probe.wrongIrql.load());
    NdisFreeTimerObject(timer);
}

TEST_F(TimerTest, KernelTimerIsWaitableAndQueuesItsDpc)
{
    struct Ctx {
        ULONG processor = 99;
        KEVENT ran;
    } ctx;
    KeInitializeEvent(&ctx.ran, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) {
        auto *ctx = static_cast<Ctx *>(c);
        ctx->processor = KeGetCurrentProcessorNumber();
        KeSetEvent(&ctx->ran, 0, FALSE);
    }, &ctx);
    KeSetTargetProcessorDpc(&dpc, 1);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    EXPECT_FALSE(KeSetTimer(&timer, RelativeMs(250), &dpc));
    int64_t start = ClockElapsed100ns();
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(ClockElapsed100ns() - start, 250 * 10000);
    EXPECT_FALSE(KeReadStateTimer(&timer));  // a synchronization timer is consumed by the wait
    KeWaitForSingleObject(&ctx.ran, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(ctx.processor, 1u);
    EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST_F(TimerTest, DpcQueuedTwiceRunsOnceAndFlushWaitsForIt)
{
    static std::atomic<bool> release{false};
    static std::atomic<int> runs{0};
    KEVENT blocking;
    KeInitializeEvent(&blocking, NotificationEvent, FALSE);
    // A DPC that keeps processor 1 busy until released.
    KDPC blocker;
    KeInitializeDpc(&blocker, [](PKDPC, PVOID event, PVOID, PVOID) {
        KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
        while (!release.load()) {
        }
    }, &blocking);
    KeSetTargetProcessorDpc(&blocker, 1);
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { runs++; }, nullptr);
    KeSetTargetProcessorDpc(&dpc, 1);

    EXPECT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
    KeWaitForSingleObject(&blocking, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    release = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(TimerTest, TimerCharacteristicsHeaderIsChecked)
{
    TimerProbe probe;
    NDIS_TIMER_CHARACTERISTICS chars = {};
    chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    chars.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    chars.Header.Size = sizeof(chars) - 1;
    chars.TimerFunction = ProbeTimerFunction;
    NDIS_HANDLE handle = &probe;
    EXPECT_NE(NdisAllocateTimerObject(nullptr, &chars, &handle), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"ndis.object-header"});
}

TEST_F(TimerTest, LiveTimersAndQueuedDpcsAreLeaksAtUnload)
{
    TimerProbe probe;
    NDIS_HANDLE timer = AllocateProbeTimer(&probe);
    NdisSetTimerObject(timer, RelativeMs(60000), 0, nullptr);
    KTIMER ktimer;
    KeInitializeTimer(&ktimer);
    KeSetTimer(&ktimer, RelativeMs(60000), nullptr);
    VerifierCheckUnload();
    std::vector<std::string> rules = TakeRules();
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules, (std::vector<std::string>{"leak.ktimer", "leak.ndis-timer"}));
    KeCancelTimer(&ktimer);
    NdisCancelTimerObject(timer);
    NdisFreeTimerObject(timer);
    VerifierCheckUnload();
    EXPECT_EQ(AllMessages(), "");
}

}  // namespace
}  // namespace tavro::plat::test
