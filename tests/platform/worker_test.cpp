// NDIS I/O work items and system threads.
#include <atomic>

#include "kernel_fixture.h"

namespace tavro::plat::test {
namespace {

using WorkerTest = AnyClockKernelTest;

// State shared by two work items. Slot i of each array belongs to item i, and passive starts true
// and is only ever cleared, so one bad IRQL from either item is enough to fail the test.
struct Pair {
    NDIS_EVENT started[2];
    NDIS_EVENT finished[2];
    std::atomic<bool> passive{true};
};

struct Item {
    Pair *pair;
    int index;
};

// Can finish only when both items are in progress at once. If the queue ran them one after the
// other on a single thread, the first would block for ever.
VOID WaitForTheOther(PVOID context, NDIS_HANDLE)
{
    auto *item = static_cast<Item *>(context);
    Pair *pair = item->pair;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        pair->passive = false;
    }
    // Set before the wait below; the reverse order would leave both items waiting for each other.
    NdisSetEvent(&pair->started[item->index]);
    // Item 0 waits for started[1] and item 1 for started[0]. A time of 0 means wait without limit.
    NdisWaitEvent(&pair->started[1 - item->index], 0);
    NdisSetEvent(&pair->finished[item->index]);
}

TEST_F(WorkerTest, TwoWorkItemsThatWaitForEachOtherBothFinish)
{
    Pair pair;
    for (int i = 0; i < 2; ++i) {
        NdisInitializeEvent(&pair.started[i]);
        NdisInitializeEvent(&pair.finished[i]);
    }
    Item items[2] = {{&pair, 0}, {&pair, 1}};
    NDIS_HANDLE handles[2];
    // Both allocations come before any queueing, so a failed assertion returns while no item holds
    // pointers to these locals.
    for (int i = 0; i < 2; ++i) {
        handles[i] = NdisAllocateIoWorkItem(nullptr);
        ASSERT_NE(handles[i], nullptr);
    }
    for (int i = 0; i < 2; ++i) {
        NdisQueueIoWorkItem(handles[i], WaitForTheOther, &items[i]);
    }
    // The items use pair and items on this stack, so both must finish before the test goes on.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(NdisWaitEvent(&pair.finished[i], 0));
    }
    EXPECT_TRUE(pair.passive.load());
    for (int i = 0; i < 2; ++i) {
        NdisFreeIoWorkItem(handles[i]);
    }
    VerifierCheckUnload();
    EXPECT_EQ(AllMessages(), "");
}

struct Requeue {
    NDIS_HANDLE handle;
    std::atomic<int> runs{0};
    NDIS_EVENT done;
};

// The first run sees 0 in runs and queues itself again; the second sees 1, frees the item and
// reports.
VOID RequeueOnce(PVOID context, NDIS_HANDLE handle)
{
    auto *r = static_cast<Requeue *>(context);
    if (r->runs++ == 0) {
        NdisQueueIoWorkItem(handle, RequeueOnce, r);  // allowed: it runs again
        // Nothing may touch r after requeueing: the second run may already have set done, letting
        // the test's stack object go.
        return;
    }
    // Freed before done is set, because the test checks for leaks as soon as it wakes.
    NdisFreeIoWorkItem(handle);  // allowed from its own routine
    NdisSetEvent(&r->done);
}

TEST_F(WorkerTest, WorkItemRequeuedFromItsRoutineRunsAgainAndMayFreeItself)
{
    Requeue r;
    NdisInitializeEvent(&r.done);
    r.handle = NdisAllocateIoWorkItem(nullptr);
    NdisQueueIoWorkItem(r.handle, RequeueOnce, &r);
    EXPECT_TRUE(NdisWaitEvent(&r.done, 0));
    EXPECT_EQ(r.runs.load(), 2);
    VerifierCheckUnload();
    EXPECT_EQ(AllMessages(), "");
}

TEST_F(WorkerTest, WorkItemNotFreedIsALeakAtUnload)
{
    NDIS_HANDLE item = NdisAllocateIoWorkItem(nullptr);
    VerifierCheckUnload();
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"leak.workitem"});
    NdisFreeIoWorkItem(item);
    // The first free is valid, so just this repeat gives the handle finding.
    NdisFreeIoWorkItem(item);
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"ndis.workitem-handle"});
}

struct ThreadCtx {
    KEVENT go;
    std::atomic<bool> ranPassive{false};
    std::atomic<bool> afterTerminate{false};
};

VOID SystemThreadMain(PVOID context)
{
    auto *ctx = static_cast<ThreadCtx *>(context);
    ctx->ranPassive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    KeWaitForSingleObject(&ctx->go, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
    // Reached only if PsTerminateSystemThread returns, which it must not do on success.
    ctx->afterTerminate = true;
}

TEST_F(WorkerTest, SystemThreadObjectIsWaitableAndReferenceFaultIsHonoured)
{
    ThreadCtx ctx;
    KeInitializeEvent(&ctx.go, NotificationEvent, FALSE);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, SystemThreadMain, &ctx),
              STATUS_SUCCESS);

    PVOID object = nullptr;
    // The fault hits one call: the next reference fails and leaves object null, the one after
    // succeeds.
    FaultFailCall("ObReferenceObjectByHandle", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    // Closing the handle neither ends the thread nor voids object, which holds its own reference.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);

    LARGE_INTEGER timeout = RelativeMs(100);
    // The thread is still blocked on go, so its object is unsignalled and the wait runs out.
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    VerifierCheckUnload();
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"leak.thread"});

    KeSetEvent(&ctx.go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_TRUE(ctx.ranPassive.load());
    EXPECT_FALSE(ctx.afterTerminate.load());
    VerifierCheckUnload();
    // With the thread ended, the finding changes from the running thread to the reference still
    // held in object.
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"leak.thread-object"});
    ObDereferenceObject(object);
    VerifierCheckUnload();
    EXPECT_EQ(AllMessages(), "");
}

}  // namespace
}  // namespace tavro::plat::test
