// Kernel timers, NDIS timer objects and DPCs on the virtual processors.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_fixture.h"

namespace tavro::plat::test {
namespace {

// Timer tests that check exact expiry times run on the virtual clock only;
// the others on either clock.
using TimerTest = KernelTest;
using AnyClockTimerTest = AnyClockKernelTest;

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

NDIS_HANDLE AllocateTimer(PNDIS_TIMER_FUNCTION function, PVOID context)
{
    NDIS_TIMER_CHARACTERISTICS chars = {};
    chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    chars.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    chars.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    chars.AllocationTag = 'TmeT';
    chars.TimerFunction = function;
    chars.FunctionContext = context;
    NDIS_HANDLE handle = nullptr;
    EXPECT_EQ(NdisAllocateTimerObject(nullptr, &chars, &handle), NDIS_STATUS_SUCCESS);
    return handle;
}

NDIS_HANDLE AllocateProbeTimer(TimerProbe *probe)
{
    InitProbe(probe);
    probe->timer = AllocateTimer(ProbeTimerFunction, probe);
    return probe->timer;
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

TEST_F(AnyClockTimerTest, CancelWhileTheCallbackRunsReturnsFalseWithoutWaiting)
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

TEST_F(AnyClockTimerTest, DpcQueuedTwiceRunsOnceAndFlushWaitsForIt)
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

// Spins (as a DPC must: it cannot wait) until `ready` holds, for at most a
// few seconds of wall time so that a fault fails the test instead of hanging it.
bool SpinUntil(const std::function<bool()> &ready)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

struct Meeting {
    std::atomic<int> entered{0};
    std::atomic<int> met{0};
    int expected = 0;
    std::atomic<int> returned{0};
};

VOID MeetTheOthers(PVOID, PVOID context, PVOID, PVOID)
{
    auto *m = static_cast<Meeting *>(context);
    m->entered++;
    if (SpinUntil([m] { return m->entered.load() == m->expected; })) {
        m->met++;
    }
    m->returned++;
    SchedulerNotify();
}

// Timers that one thread sets for the same moment expire on different
// processors: each callback waits, spinning, for the others to enter, which
// only callbacks that run at once can do.
TEST_F(AnyClockTimerTest, CallbacksOfTimersSetByOneThreadRunAtOnce)
{
    Meeting m;
    m.expected = 2;  // the fixture's processors
    NDIS_HANDLE timers[2];
    for (NDIS_HANDLE &t : timers) {
        t = AllocateTimer(MeetTheOthers, &m);
        NdisSetTimerObject(t, RelativeMs(10), 0, nullptr);
    }
    SchedulerWait("both callbacks returned", [&m] { return m.returned.load() == 2; });
    EXPECT_EQ(m.met.load(), 2) << "the callbacks ran one after the other";
    for (NDIS_HANDLE t : timers) {
        NdisFreeTimerObject(t);
    }
    VerifierCheckUnload();
    EXPECT_EQ(AllMessages(), "");
}

// A timer freed after its DPC left the queue but before its callback got
// going must stay alive until the callback returns. A kernel timer due at
// the same moment wakes this thread just as the NDIS timer's DPC is queued,
// so the free races the processor taking the DPC; other threads contend for
// the scheduler to widen the window. AddressSanitizer sees a use after free
// if the callback is not counted from the moment its DPC is taken.
TEST_F(AnyClockTimerTest, TimerFreedAsItsCallbackStartsOutlivesTheCallback)
{
    static std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::vector<KnownThread> busy;
    for (int i = 0; i < 2; ++i) {
        busy.emplace_back("busy" + std::to_string(i), [&stop] {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            while (!stop.load()) {
                KeSetEvent(&event, 0, FALSE);
                KeResetEvent(&event);
            }
        });
    }
    auto count = [](PVOID, PVOID, PVOID, PVOID) { calls++; };
    KTIMER fired;
    KeInitializeTimer(&fired);
    for (int i = 0; i < 4000; ++i) {
        NDIS_HANDLE t = AllocateTimer(count, nullptr);
        NdisSetTimerObject(t, RelativeMs(0), 0, nullptr);
        KeSetTimer(&fired, RelativeMs(0), nullptr);
        KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, nullptr);
        for (volatile int spin = 0; spin < i % 64; spin = spin + 1) {
        }
        NdisFreeTimerObject(t);
    }
    stop = true;
    for (KnownThread &b : busy) {
        b.Join();
    }
    KeFlushQueuedDpcs();
    EXPECT_EQ(AllMessages(), "");
}

struct PeriodicCancel {
    std::atomic<int> calls{0};
    std::atomic<bool> inCallback{false};
    std::atomic<bool> release{false};
    KEVENT entered;
};

VOID SlowPeriodicCallback(PVOID, PVOID context, PVOID, PVOID)
{
    auto *p = static_cast<PeriodicCancel *>(context);
    p->inCallback = true;
    p->calls++;
    KeSetEvent(&p->entered, 0, FALSE);
    SpinUntil([p] { return p->release.load(); });
    p->inCallback = false;
}

// Cancelling a periodic timer waits for its callback that is running; a
// one-shot timer's cancel does not (see CancelWhileTheCallbackRuns...).
TEST_F(AnyClockTimerTest, PeriodicCancelWaitsForTheRunningCallback)
{
    PeriodicCancel p;
    KeInitializeEvent(&p.entered, NotificationEvent, FALSE);
    NDIS_HANDLE timer = AllocateTimer(SlowPeriodicCallback, &p);
    NdisSetTimerObject(timer, RelativeMs(10), 10000, nullptr);
    KeWaitForSingleObject(&p.entered, Executive, KernelMode, FALSE, nullptr);
    // The clock stands still while the callback spins: the releaser waits
    // on the machine's clock, long enough for the cancel to have begun.
    KnownThread releaser("releaser", [&p] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        p.release = true;
    });
    NdisCancelTimerObject(timer);
    EXPECT_FALSE(p.inCallback.load()) << "the cancel returned while the callback ran";
    releaser.Join();
    NdisMSleep(500 * 1000);
    EXPECT_EQ(p.calls.load(), 1);
    NdisFreeTimerObject(timer);
    EXPECT_EQ(AllMessages(), "");
}

TEST_F(AnyClockTimerTest, PeriodicCancelAtDispatchIsAFinding)
{
    TimerProbe probe;
    NDIS_HANDLE timer = AllocateProbeTimer(&probe);
    struct Case {
        LONG period;
        std::vector<std::string> rules;
    } cases[] = {{0, {}}, {100, {"irql.passive-only"}}};
    for (const Case &c : cases) {
        NdisSetTimerObject(timer, RelativeMs(60000), c.period, nullptr);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_TRUE(NdisCancelTimerObject(timer));
        KeLowerIrql(old);
        std::string message = AllMessages();
        EXPECT_EQ(TakeRules(), c.rules) << "period " << c.period;
        if (c.period != 0) {
            EXPECT_NE(message.find("NdisCancelTimerObject on a periodic timer"), std::string::npos) << message;
        }
    }
    NdisFreeTimerObject(timer);
}

TEST_F(AnyClockTimerTest, TimerCharacteristicsHeaderIsChecked)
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

TEST_F(AnyClockTimerTest, LiveTimersAndQueuedDpcsAreLeaksAtUnload)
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

// A one-shot timer's routine frees its own timer object (the last thing it
// does with it); the object lives until the routine returns and is then gone.
TEST_F(AnyClockTimerTest, TimerFreedInItsOwnRoutine)
{
    struct Self {
        NDIS_HANDLE timer = nullptr;
        std::atomic<int> calls{0};
    } self;
    self.timer = AllocateTimer([](PVOID, PVOID context, PVOID, PVOID) {
        auto *s = static_cast<Self *>(context);
        NdisFreeTimerObject(s->timer);
        s->calls++;
        SchedulerNotify();
    }, &self);
    NdisSetTimerObject(self.timer, RelativeMs(5), 0, nullptr);
    SchedulerWait("the routine ran", [&self] { return self.calls.load() == 1; });
    KeFlushQueuedDpcs();
    VerifierCheckUnload();
    EXPECT_EQ(AllMessages(), "");
}

// KeFlushQueuedDpcs returns only after a timer routine that is running (here
// parked at its entry by a seam) has returned.
TEST_F(AnyClockTimerTest, FlushWaitsForARunningTimerRoutine)
{
    TimerProbe probe;
    NDIS_HANDLE timer = AllocateProbeTimer(&probe);
    SeamArm("NdisTimerFunction", [&probe](const void *object) {
        return static_cast<const NDIS_TIMER_CHARACTERISTICS *>(object)->FunctionContext == &probe;
    });
    NdisSetTimerObject(timer, RelativeMs(5), 0, nullptr);
    ASSERT_TRUE(SeamWaitParked("NdisTimerFunction"));
    std::atomic<bool> flushed{false};
    KnownThread flusher("flusher", [&flushed] {
        KeFlushQueuedDpcs();
        flushed = true;
        SchedulerNotify();
    });
    // The flusher cannot finish while the routine is held at its entry.
    EXPECT_FALSE(SchedulerWait("flush", [&flushed] { return flushed.load(); }, 50 * 10000));
    EXPECT_EQ(probe.calls.load(), 0);
    SeamRelease("NdisTimerFunction");
    flusher.Join();
    EXPECT_TRUE(flushed.load());
    EXPECT_EQ(probe.calls.load(), 1);
    NdisFreeTimerObject(timer);
    VerifierCheckUnload();
    EXPECT_EQ(AllMessages(), "");
}

// A seam parks only the thread its filter accepts, once; a seam released
// before anyone came is disarmed.
TEST_F(AnyClockTimerTest, SeamParksTheFilteredThreadOnce)
{
    TimerProbe first;
    TimerProbe second;
    NDIS_HANDLE a = AllocateProbeTimer(&first);
    NDIS_HANDLE b = AllocateProbeTimer(&second);
    SeamArm("NdisTimerFunction", [&second](const void *object) {
        return static_cast<const NDIS_TIMER_CHARACTERISTICS *>(object)->FunctionContext == &second;
    });
    NdisSetTimerObject(a, RelativeMs(5), 0, nullptr);
    NdisSetTimerObject(b, RelativeMs(5), 0, nullptr);
    ASSERT_TRUE(SeamWaitParked("NdisTimerFunction"));
    KeWaitForSingleObject(&first.returned, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(second.calls.load(), 0);
    SeamRelease("NdisTimerFunction");
    KeWaitForSingleObject(&second.returned, Executive, KernelMode, FALSE, nullptr);
    NdisSetTimerObject(b, RelativeMs(5), 0, nullptr);  // not parked again
    KeWaitForSingleObject(&second.returned, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(second.calls.load(), 2);
    SeamArm("NdisTimerFunction");
    SeamRelease("NdisTimerFunction");
    NdisSetTimerObject(a, RelativeMs(5), 0, nullptr);
    KeWaitForSingleObject(&first.returned, Executive, KernelMode, FALSE, nullptr);
    EXPECT_FALSE(SeamWaitParked("NdisTimerFunction", 0));
    KeFlushQueuedDpcs();
    NdisFreeTimerObject(a);
    NdisFreeTimerObject(b);
    EXPECT_EQ(AllMessages(), "");
}

}  // namespace
}  // namespace tavro::plat::test
