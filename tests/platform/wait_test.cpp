// Waits, dispatcher objects, the virtual clock, hang detection and the
// virtual-time budget.
#include <atomic>
#include <chrono>

#include "kernel_fixture.h"

namespace tavro::plat::test {
namespace {

using WaitTest = KernelTest;

// System time and interrupt time must both advance by exactly the time-out: 30000 ms is
// 300,000,000 units of 100 ns.
TEST_F(WaitTest, ThirtySecondWaitTimesOutOnTheVirtualClock)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER before;
    KeQuerySystemTime(&before);
    // The virtual clock starts at 2026-01-05 09:00:00 UTC.
    EXPECT_EQ(before.QuadPart, 134120772000000000LL);
    ULONGLONG interruptBefore = KeQueryInterruptTime();

    LARGE_INTEGER timeout = RelativeMs(30000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);

    LARGE_INTEGER after;
    KeQuerySystemTime(&after);
    EXPECT_EQ(after.QuadPart - before.QuadPart, 30LL * 10000000);
    EXPECT_EQ(KeQueryInterruptTime() - interruptBefore, 30ULL * 10000000);
    // The clock skipped ahead at least once instead of letting 30 real seconds pass.
    EXPECT_GE(ClockJumpCount(), 1u);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // Ticks are derived from interrupt time by integer division, so a partly elapsed tick is not
    // counted.
    EXPECT_EQ(ticks.QuadPart, LONGLONG(KeQueryInterruptTime() / KeQueryTimeIncrement()));
}

TEST_F(WaitTest, AbsoluteTimeoutAndSleepsMoveTheClockExactly)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER deadline;
    // A positive time-out is an absolute system time, here two seconds ahead, and not a duration.
    deadline.QuadPart = now.QuadPart + 2LL * 10000000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
    int64_t start = ClockElapsed100ns();
    // NdisMSleep takes microseconds: 1500 of them are 15000 units of 100 ns.
    NdisMSleep(1500);
    EXPECT_EQ(ClockElapsed100ns() - start, 15000);
    LARGE_INTEGER delay = RelativeMs(7);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &delay), STATUS_SUCCESS);
    EXPECT_EQ(ClockElapsed100ns() - start, 15000 + 70000);
    KeQuerySystemTime(&now);
    // Holds only if the first wait ended exactly at its deadline. From there the sleeps of 1.5 ms
    // and 7 ms add 15000 and 70000 units.
    EXPECT_EQ(now.QuadPart, deadline.QuadPart + 15000 + 70000);
}

// With a time-out of zero the wait answers from the current state, and none of the event calls
// here may take virtual time.
TEST_F(WaitTest, PollingDoesNotMoveTheClock)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    int64_t start = ClockElapsed100ns();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    // KeSetEvent returns the state from before the call: 0 the first time, 1 when the event was
    // already set.
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateEvent(&event), 1);  // a notification event stays signalled
    // KeResetEvent also returns the previous state, so 1 here says that the successful wait did
    // not clear the event.
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(ClockElapsed100ns(), start);
}

// A synchronization event releases one waiter per signal; a notification
// event releases all of them.
TEST_F(WaitTest, EventTypesReleaseOneOrAllWaiters)
{
    struct Case {
        EVENT_TYPE type;
        // How many of the three waiters are expected to return with STATUS_WAIT_0 after a single
        // signal.
        int released;
    } cases[] = {{SynchronizationEvent, 1}, {NotificationEvent, 3}};
    for (const Case &c : cases) {
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        std::atomic<int> released{0};
        std::vector<KnownThread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back("waiter" + std::to_string(i), [&] {
                // The time-out lets waiters that get no signal finish, so the joins below return.
                // It is far longer than the 10 ms sleep before the signal, so no waiter gives up
                // early.
                LARGE_INTEGER timeout = RelativeMs(1000);
                if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0) {
                    released++;
                }
            });
        }
        // Let the waiters block: the clock moves only once all wait.
        NdisMSleep(10000);
        KeSetEvent(&event, 0, FALSE);
        // The threads use the event and the counter by reference, so they must all be joined
        // before this pass of the loop ends.
        for (auto &w : waiters) {
            w.Join();
        }
        EXPECT_EQ(released.load(), c.released) << "event type " << c.type;
    }
}

TEST_F(WaitTest, MutexIsRecursiveForItsOwner)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    // The state is 1 when free and drops by one per acquisition, so two acquisitions give -1.
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    // The owner could take the mutex again at any time, so only another thread can tell whether it
    // is free. That thread polls, and gives the mutex back if it got it, which leaves the state
    // unchanged for the next check.
    auto otherCanTake = [&] {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        KnownThread other("other", [&] {
            LARGE_INTEGER zero;
            zero.QuadPart = 0;
            status = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero);
            if (status == STATUS_WAIT_0) {
                KeReleaseMutex(&mutex, FALSE);
            }
        });
        // The join must come before status is read, because the other thread writes it.
        other.Join();
        return status == STATUS_WAIT_0;
    };
    EXPECT_FALSE(otherCanTake());
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_FALSE(otherCanTake());  // still held once
    KeReleaseMutex(&mutex, FALSE);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_TRUE(otherCanTake());
    EXPECT_TRUE(TakeRules().empty());

    // The owner has released as often as it acquired, so one more release is a finding.
    KeReleaseMutex(&mutex, FALSE);  // not the owner any more
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"mutex.release-not-owner"});
}

// The events are synchronization events, which a satisfied wait clears. Their state afterwards
// therefore shows exactly what each wait consumed.
TEST_F(WaitTest, WaitAnyReturnsTheIndexAndWaitAllNeedsEveryObject)
{
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; ++i) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        objects[i] = &events[i];
    }
    KWAIT_BLOCK blocks[3];
    LARGE_INTEGER timeout = RelativeMs(50);
    // Only the event at index 2 is set, so WaitAny returns STATUS_WAIT_0 plus 2.
    KeSetEvent(&events[2], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, blocks),
              STATUS_WAIT_0 + 2);
    EXPECT_EQ(KeReadStateEvent(&events[2]), 0);  // consumed

    // Event 2 was consumed by the wait above, so only two of the three are set and WaitAll has to
    // time out.
    KeSetEvent(&events[0], 0, FALSE);
    KeSetEvent(&events[1], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, blocks),
              STATUS_TIMEOUT);
    // A timed-out WaitAll consumed nothing.
    EXPECT_EQ(KeReadStateEvent(&events[0]), 1);

    KnownThread setter("setter", [&] {
        // 20000 microseconds are 20 ms, inside the 50 ms time-out of the main thread. Events 0 and
        // 1 are still set from before, so this signal completes the set.
        NdisMSleep(20000);
        KeSetEvent(&events[2], 0, FALSE);
    });
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, blocks),
              STATUS_WAIT_0);
    // A satisfied WaitAll consumes all its objects together.
    for (auto &e : events) {
        EXPECT_EQ(KeReadStateEvent(&e), 0);
    }
}

TEST_F(WaitTest, SemaphoreCountsAndLimit)
{
    KSEMAPHORE sem;
    // Starts with a count of 0 and a limit of 2.
    KeInitializeSemaphore(&sem, 0, 2);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // Returns the count from before the release. The count is now 2, and the wait below takes it
    // down to 1.
    EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 2, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&sem, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateSemaphore(&sem), 1);
    // Adding 2 to a count of 1 would give 3, above the limit. The release is refused as a whole,
    // so the count stays 1.
    KeReleaseSemaphore(&sem, 0, 2, FALSE);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"semaphore.limit-exceeded"});
    EXPECT_EQ(KeReadStateSemaphore(&sem), 1);
}

TEST_F(WaitTest, NdisEventWaitWithTimeout)
{
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    int64_t start = ClockElapsed100ns();
    EXPECT_FALSE(NdisWaitEvent(&event, 250));
    // The time-out is in milliseconds, and each one is 10000 units of 100 ns.
    EXPECT_EQ(ClockElapsed100ns() - start, 250 * 10000);
    KnownThread setter("setter", [&] {
        NdisMSleep(1000);
        NdisSetEvent(&event);
    });
    // For NdisWaitEvent a time-out of 0 means no limit, unlike the zero time-out of
    // KeWaitForSingleObject, which polls. It returns once the setter has slept its 1 ms.
    EXPECT_TRUE(NdisWaitEvent(&event, 0));
    // The event stays set after a wait, so without this reset the last wait would succeed at once.
    NdisResetEvent(&event);
    EXPECT_FALSE(NdisWaitEvent(&event, 1));
}

// Two threads wait for each other: nothing can ever wake. The hang handler
// gets each thread's wait; this one then breaks the deadlock so the test ends.
TEST_F(WaitTest, DeadlockIsReportedAsAHang)
{
    KEVENT first, second;
    KeInitializeEvent(&first, NotificationEvent, FALSE);
    KeInitializeEvent(&second, NotificationEvent, FALSE);
    std::string report;
    // The handler must make both waits return, or the test would never end. It sets both events
    // because each thread waits on a different one.
    SetHangHandler([&](const std::string &r) {
        report = r;
        KeSetEvent(&first, 0, FALSE);
        KeSetEvent(&second, 0, FALSE);
    });
    KnownThread a("thread-a", [&] { KeWaitForSingleObject(&first, Executive, KernelMode, FALSE, nullptr); });
    // Neither wait has a time-out, so there is no deadline the clock could jump to.
    KeWaitForSingleObject(&second, Executive, KernelMode, FALSE, nullptr);
    a.Join();
    // The handler refers to locals of this test, so it has to be removed before they go out of
    // scope.
    SetHangHandler(nullptr);
    EXPECT_NE(report.find("platform hang"), std::string::npos) << report;
    EXPECT_NE(report.find("thread-a: KeWaitForSingleObject notification event"), std::string::npos) << report;
    EXPECT_NE(report.find("main: KeWaitForSingleObject notification event"), std::string::npos) << report;
    EXPECT_NE(report.find("idle (DPC processor 0)"), std::string::npos) << report;
    EXPECT_NE(report.find("PASSIVE_LEVEL, no time-out"), std::string::npos) << report;
}

// A thread that polls with a 200 ms time-out (as a worker that re-examines
// its state does) keeps the clock moving while the main thread waits for
// ever: no hang, only time passing. The budget stops the run with a finding
// that names every thread's wait, well within seconds of wall time.
TEST_F(WaitTest, DeadlockBehindAPollingWaiterIsStoppedByTheBudget)
{
    KEVENT stop, never;
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    std::string report;
    int64_t reportedAt = 0;
    SetHangHandler([&](const std::string &r) {
        // The time is taken inside the handler, because the clock may move on after it returns.
        report = r;
        reportedAt = ClockElapsed100ns();
        KeSetEvent(&stop, 0, FALSE);
        KeSetEvent(&never, 0, FALSE);
    });
    const auto wallStart = std::chrono::steady_clock::now();
    KnownThread poller("poller", [&] {
        LARGE_INTEGER timeout = RelativeMs(200);
        // Ends when the handler sets the stop event, since the wait then returns STATUS_WAIT_0.
        while (KeWaitForSingleObject(&stop, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        }
    });
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    poller.Join();
    const auto wall = std::chrono::steady_clock::now() - wallStart;
    SetHangHandler(nullptr);
    // Fatal, because the next line reads the first finding.
    ASSERT_EQ(VerifierFindings().size(), 1u) << AllMessages();
    const std::string message = VerifierFindings()[0].message;
    EXPECT_EQ(message, report) << "the hang handler gets the finding's report";
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"platform.time-budget"});
    EXPECT_NE(message.find("virtual-time budget of 300.000 s spent"), std::string::npos) << message;
    EXPECT_NE(message.find("poller: KeWaitForSingleObject notification event"), std::string::npos) << message;
    EXPECT_NE(message.find("time-out in"), std::string::npos) << message;
    EXPECT_NE(message.find("main: KeWaitForSingleObject notification event"), std::string::npos) << message;
    EXPECT_NE(message.find("no time-out"), std::string::npos) << message;
    EXPECT_LE(reportedAt, kDefaultTimeBudget100ns);
    // The poller moves the clock in steps of 200 ms, so the report may come before the budget is
    // fully used, but by less than one step.
    EXPECT_GT(reportedAt, kDefaultTimeBudget100ns - 200 * 10000);
    EXPECT_LT(wall, std::chrono::seconds(60));
}

// The budget is the run's: set before or during it, used up only by the
// virtual time that passes, back to the default after PlatformStop.
TEST_F(WaitTest, TimeBudgetIsSetPerRun)
{
    // The default handler aborts the process, and two of the cases spend their budget on purpose.
    // An empty handler lets them carry on.
    SetHangHandler([](const std::string &) {});
    struct Case {
        int64_t budgetSeconds;  // 0: the default
        int64_t sleepSeconds;
        std::vector<std::string> rules;
    } cases[] = {
        {0, 290, {}},
        {0, 310, {"platform.time-budget"}},
        {10, 20, {"platform.time-budget"}},
        {1000, 900, {}},
    };
    for (const Case &c : cases) {
        // Each case needs a run of its own. Stopping also brings back the default budget, so a
        // value set for one case does not reach the next.
        PlatformStop();
        if (c.budgetSeconds != 0) {
            ClockSetTimeBudget(c.budgetSeconds * 10000000);
        }
        PlatformStart(ClockMode::VirtualOnly, 2);
        EXPECT_EQ(ClockTimeBudget(), c.budgetSeconds != 0 ? c.budgetSeconds * 10000000 : kDefaultTimeBudget100ns);
        // The sleep is given in microseconds; the longest, 310 or 900 seconds, is at most
        // 900,000,000 and fits in a 32-bit ULONG.
        NdisMSleep(ULONG(c.sleepSeconds * 1000 * 1000));
        // A spent budget stops the clock once; the sleep then ends.
        EXPECT_EQ(ClockElapsed100ns(), c.sleepSeconds * 10000000);
        EXPECT_EQ(TakeRules(), c.rules) << "budget " << c.budgetSeconds << " s, sleep " << c.sleepSeconds << " s";
    }
    PlatformStop();
    EXPECT_EQ(ClockTimeBudget(), kDefaultTimeBudget100ns);
    // The loop ends with the platform stopped, so it is started again before the test returns.
    PlatformStart(ClockMode::Virtual, 2);
    SetHangHandler(nullptr);
}

TEST(WaitDeathTest, DefaultHangHandlerAbortsWithTheReport)
{
    // The child is a fresh run of the test binary, so threads in the parent do not affect it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The main thread owns the mutex and joins a thread that waits for it, so neither can go on.
    // The report must show the join as a wait too, and name the mutex's owner.
    EXPECT_DEATH(
        {
            PlatformStart(ClockMode::VirtualOnly, 1);
            KMUTEX mutex;
            KeInitializeMutex(&mutex, 0);
            KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
            KnownThread other("blocked-on-mutex",
                              [&] { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); });
            other.Join();
        },
        "platform hang.*main: joining thread 'blocked-on-mutex'.*"
        "blocked-on-mutex: KeWaitForSingleObject mutex 0x[0-9a-f]+ \\(owned by 'main'\\)");
}

}  // namespace
}  // namespace tavro::plat::test
