// Kernel utility routines: the wrapping ring index, the NULL-tolerant free,
// and system-thread creation including a failed reference.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>
#include <tavro_platform/control.h>

#include "driver/pool_tags.h"
#include "driver/utility.h"

using namespace tavro::plat;

namespace {

class UtilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PlatformStarted()) {
            PlatformStart(ClockMode::Virtual);
        }
        VerifierSetMode(VerifierMode::Record);
        VerifierClear();
    }
    void TearDown() override
    {
        FaultClear();
        VerifierCheckUnload();
        EXPECT_TRUE(VerifierFindings().empty()) << VerifierFindings().front().message;
    }
};

struct WrapCase {
    LONG start;
    LONG limit;
    LONG returned;
    LONG after;
};

TEST_F(UtilityTest, AtomicIncrementWrapSteps)
{
    const WrapCase cases[] = {
        {0, 4, 0, 1},     // an ordinary step
        {2, 4, 2, 3},
        {3, 4, 3, 0},     // at limit - 1: returns it and wraps to 0
        {0, 1, 0, 0},     // limit 1: always 0
        {5, 1, 5, 0},     // limit 1 from elsewhere: returns the value, leaves 0
        {0x7FFFFFFE, 0x7FFFFFFF, 0x7FFFFFFE, 0},  // the top of the range does not overflow
    };
    for (const WrapCase &c : cases) {
        LONG volatile counter = c.start;
        EXPECT_EQ(AtomicIncrementWrap(&counter, c.limit), c.returned) << "start " << c.start << " limit " << c.limit;
        EXPECT_EQ(counter, c.after) << "start " << c.start << " limit " << c.limit;
    }
}

TEST_F(UtilityTest, AtomicIncrementWrapUnderContentionGivesEachValueOncePerCycle)
{
    constexpr LONG kLimit = 7;
    constexpr int kThreads = 4;
    constexpr int kCycles = 5000;
    constexpr int kPerThread = kLimit * kCycles / kThreads + 1;  // not a multiple of the limit per thread
    LONG volatile counter = 0;
    std::vector<std::vector<LONG>> seen(kThreads);
    std::atomic<int> go{0};
    {
        std::vector<KnownThread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back("wrap " + std::to_string(t), [&, t] {
                while (go.load() == 0) {
                }
                for (int i = 0; i < kPerThread; i++) {
                    seen[t].push_back(AtomicIncrementWrap(&counter, kLimit));
                }
            });
        }
        go = 1;
    }
    std::vector<int> histogram(kLimit, 0);
    long total = 0;
    for (const auto &values : seen) {
        for (LONG v : values) {
            ASSERT_GE(v, 0);
            ASSERT_LT(v, kLimit);
            histogram[v]++;
            total++;
        }
    }
    // Every value handed out exactly once per full cycle; the last partial
    // cycle hands out 0 .. r-1 once more.
    const long fullCycles = total / kLimit;
    const long remainder = total % kLimit;
    for (LONG v = 0; v < kLimit; v++) {
        EXPECT_EQ(histogram[v], fullCycles + (v < remainder ? 1 : 0)) << "value " << v;
    }
    EXPECT_EQ(counter, remainder);
}

TEST_F(UtilityTest, MemoryFreeIfSetOfNullDoesNothing)
{
    const uint64_t allocationsBefore = PoolAllocationCount();
    MemoryFreeIfSet(NULL);
    EXPECT_EQ(PoolAllocationCount(), allocationsBefore);
    for (const auto &[tag, stats] : PoolLedger()) {
        EXPECT_EQ(stats.frees, 0u) << PoolTagName(tag);
    }
}

TEST_F(UtilityTest, MemoryFreeIfSetFreesABlock)
{
    PVOID block = NdisAllocateMemoryWithTagPriority(NULL, 64, POOL_TAG_PORT, NormalPoolPriority);
    ASSERT_NE(block, nullptr);
    MemoryFreeIfSet(block);
    EXPECT_EQ(PoolLedger()[POOL_TAG_PORT].liveBlocks, 0u);
}

// What a thread started through SystemThreadCreate records.
struct ThreadContext {
    std::atomic<int> runs{0};
    KPRIORITY priority = -1;
};

std::atomic<int> gThreadRuns{0};

VOID RecordingThread(PVOID Context)
{
    ThreadContext *context = static_cast<ThreadContext *>(Context);
    gThreadRuns++;
    context->priority = KeQueryPriorityThread(KeGetCurrentThread());
    context->runs++;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(UtilityTest, SystemThreadCreateRunsTheRoutineAndHandsOutAReference)
{
    ThreadContext context;
    PVOID thread = NULL;

    ASSERT_EQ(SystemThreadCreate(RecordingThread, &context, 9, &thread), STATUS_SUCCESS);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL), STATUS_WAIT_0);
    ObDereferenceObject(thread);
    EXPECT_EQ(context.runs.load(), 1);
    EXPECT_EQ(context.priority, 9);
}

TEST_F(UtilityTest, SystemThreadCreateWithFailedReferenceNeverRunsTheRoutine)
{
    // The creator frees the context as soon as the call fails: the thread
    // must not run on it (AddressSanitizer would see the use after free).
    auto *context = new ThreadContext;
    PVOID thread = reinterpret_cast<PVOID>(1);

    FaultFailCall("ObReferenceObjectByHandle", STATUS_INVALID_HANDLE);
    EXPECT_EQ(SystemThreadCreate(RecordingThread, context, 0, &thread), STATUS_INVALID_HANDLE);
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(context->runs.load(), 0);
    delete context;

    // Give the thread every chance to run; the unload check in TearDown then
    // finds no live thread and no open handle.
    NdisMSleep(1000000);
    EXPECT_EQ(gThreadRuns.load(), 0);
}

}  // namespace
