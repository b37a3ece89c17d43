// NDIS I/O work items: run at PASSIVE_LEVEL on worker threads. A worker is
// added whenever an item is queued and no worker is idle, so a routine that
// blocks (even on another work item) never starves the queue.
//
// Queuing an item that is already queued (its routine has not started) is a
// finding and the second queuing is ignored; an item may be queued again
// from its own routine, and freed there.
#include "kernel/internal.h"

using namespace tavro::plat;
using namespace tavro::plat::kern;

namespace tavro::plat::kern {

// The NDIS handle is the address of this record. Its fields change under k.mu, and queued is
// cleared as the item leaves workQueue, before the routine starts, which is what lets a routine
// queue its own item again.
struct WorkItem {
    NDIS_HANDLE owner = nullptr;
    NDIS_IO_WORKITEM_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    bool queued = false;
    bool running = false;
    const void *allocatedFrom = nullptr;
};

}  // namespace tavro::plat::kern

namespace {

void RunWorker(PlatThread *self)
{
    Kernel &k = K();
    BindCurrentThread(self);
    Lock lk(k.mu);
    for (;;) {
        WorkItem *item = nullptr;
        Wait w;
        // The predicate takes the item off the queue itself, so finding work and claiming it are
        // one step under k.mu and two workers cannot get the same item.
        w.ready = [&k, &item](Wait &) {
            // Tested before the queue, so a stopping worker leaves with item still null and takes
            // no further work.
            if (k.stopping) {
                return true;
            }
            if (!k.workQueue.empty()) {
                item = k.workQueue.front();
                k.workQueue.pop_front();
                item->queued = false;
                return true;
            }
            return false;
        };
        w.describe = [] { return std::string("idle (work-item worker)"); };
        w.idle = true;
        // Tried once before blocking, since a new worker normally starts with the item that caused
        // its creation already waiting.
        if (!w.ready(w)) {
            Block(lk, w);
        }
        if (item == nullptr) {
            break;
        }
        // The routine may free the item, and a later allocation may reuse its address. The id
        // tells the two apart: if item 7 is freed and item 8 lands at the same address, the check
        // after the routine sees 8, not 7, and leaves the new item's running flag alone.
        uint64_t id = k.workItems[item];
        item->running = true;
        // Copied while the lock is held, because once it is dropped the item can be queued again
        // with another routine and context, or freed.
        NDIS_IO_WORKITEM_ROUTINE routine = item->routine;
        PVOID context = item->context;
        lk.unlock();
        self->irql = PASSIVE_LEVEL;
        routine(context, item);
        if (self->irql != PASSIVE_LEVEL || !self->heldLocks.empty()) {
            Report("irql.workitem-return", "work item routine " + Symbol(reinterpret_cast<const void *>(routine)) +
                                               " returned at " + IrqlName(self->irql) +
                                               (self->heldLocks.empty() ? "" : " holding a spin lock"));
            // The thread is reused, so a wrong IRQL or a lock left behind must not be blamed on
            // the next item.
            self->irql = PASSIVE_LEVEL;
            self->heldLocks.clear();
        }
        lk.lock();
        auto it = k.workItems.find(item);
        if (it != k.workItems.end() && it->second == id) {
            item->running = false;
        }
    }
    BindCurrentThread(nullptr);
    ThreadGone(lk, self);
}

// Only looks the address up among the live items and does not read through it, so a freed handle
// gives nullptr. The caller must hold k.mu.
WorkItem *LiveItem(NDIS_HANDLE handle)
{
    auto *item = static_cast<WorkItem *>(handle);
    return K().workItems.count(item) ? item : nullptr;
}

}  // namespace

namespace tavro::plat::kern {

// Workers leave their loop when k.stopping is set, which this function does not do, so it must be
// set beforehand or the joins would not finish. The lock is released meanwhile and held again on
// return.
void StopWorkers(Lock &lk)
{
    Kernel &k = K();
    Kick();
    std::vector<std::pair<std::unique_ptr<PlatThread>, std::thread>> workers = std::move(k.workers);
    k.workers.clear();
    // Exiting workers need k.mu to get through their last steps, so joining with it held would
    // deadlock. The moved vector keeps their records alive until all threads are joined.
    lk.unlock();
    for (auto &[record, thread] : workers) {
        thread.join();
    }
    lk.lock();
    k.workQueue.clear();
}

void CheckWorkItemsAtUnload(std::vector<std::pair<std::string, std::string>> &out)
{
    Kernel &k = K();
    Lock lk(k.mu);
    for (auto &[item, id] : k.workItems) {
        out.emplace_back("leak.workitem", "NDIS I/O work item " + Ptr(item) + " (allocated " +
                                              Where(item->allocatedFrom) + (item->queued ? ", queued" : "") +
                                              (item->running ? ", running" : "") + ") not freed at unload");
    }
}

}  // namespace tavro::plat::kern

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "NdisAllocateIoWorkItem", ra);
    LONG status = 0;
    if (FaultCallShouldFail("NdisAllocateIoWorkItem", &status)) {
        return nullptr;
    }
    auto *item = new WorkItem;
    item->owner = NdisObjectHandle;
    item->allocatedFrom = ra;
    Kernel &k = K();
    Lock lk(k.mu);
    // Entering the item here makes the handle live, and the fresh id sets it apart from any
    // earlier item at this address.
    k.workItems[item] = k.nextWorkItemId++;
    return item;
}

VOID NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, NDIS_IO_WORKITEM_ROUTINE Routine, PVOID WorkItemContext)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "NdisQueueIoWorkItem", ra);
    Kernel &k = K();
    Lock lk(k.mu);
    WorkItem *item = LiveItem(NdisIoWorkItemHandle);
    // All three refusals leave the item as it was: an unknown handle, an item still waiting in the
    // queue, and a platform that has not started.
    if (item == nullptr || item->queued || !k.started) {
        lk.unlock();
        if (item == nullptr) {
            Report("ndis.workitem-handle", "NdisQueueIoWorkItem " + Where(ra) + " with " +
                                               Ptr(NdisIoWorkItemHandle) + ", which is not a live work item");
        } else if (item->queued) {
            Report("ndis.workitem-requeue", "NdisQueueIoWorkItem " + Where(ra) + " on work item " + Ptr(item) +
                                                " that is already queued");
        } else {
            Report("platform.not-started", "NdisQueueIoWorkItem " + Where(ra) + " before PlatformStart");
        }
        return;
    }
    item->routine = Routine;
    item->context = WorkItemContext;
    item->queued = true;
    k.workQueue.push_back(item);
    Kick();
    // k.mu has been held since the push, so an empty queue here means that an idle worker claimed
    // the item during Kick. The new worker has to wait for this function to release the lock
    // before it can look at the queue.
    if (!k.workQueue.empty()) {
        // No idle worker took it: add one, counted as running from now on.
        PlatThread *record = NewKnownThread("worker/" + std::to_string(k.workers.size()));
        k.workers.emplace_back(std::unique_ptr<PlatThread>(record), std::thread(RunWorker, record));
    }
}

VOID NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "NdisFreeIoWorkItem", ra);
    Kernel &k = K();
    Lock lk(k.mu);
    WorkItem *item = LiveItem(NdisIoWorkItemHandle);
    // A queued item is refused because workQueue still holds its address and a worker would later
    // run freed memory. A running item has already left the queue, so its routine can free it.
    if (item == nullptr || item->queued) {
        lk.unlock();
        Report(item == nullptr ? "ndis.workitem-handle" : "ndis.workitem-free-queued",
               "NdisFreeIoWorkItem " + Where(ra) + " on " + Ptr(NdisIoWorkItemHandle) +
                   (item == nullptr ? ", which is not a live work item" : ", which is still queued"));
        return;
    }
    k.workItems.erase(item);
    delete item;
}
