// Internal interface of the kernel stand-in: the scheduler that runs every
// platform wait, the per-thread records, the clock, and the helpers the
// kernel's files share with the verifier.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <ndis/kernel.h>
#include <ndis/types.h>
#include <wdm.h>

#include "tavro_platform/control.h"

namespace tavro::plat::kern {
struct PlatThread;
}

// The thread object the driver sees (PKTHREAD, PETHREAD): a dispatcher
// header, signalled when the thread ends, and the stand-in's record.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    tavro::plat::kern::PlatThread *Owner;
};

namespace tavro::plat::kern {

constexpr int64_t kNoDeadline = INT64_MAX;
// 2026-01-05 09:00:00 UTC in 100 ns units since 1601: the virtual clock's start.
constexpr int64_t kVirtualSystemTimeAtStart = 134120772000000000LL;
// Interrupt time at start: the machine booted five minutes earlier.
constexpr int64_t kInterruptTimeAtStart = 5LL * 60 * 10000000;
constexpr ULONG kTimeIncrement = 156250;
// On the real clock, how long a service thread that ran out of work polls
// for more before it sleeps (SchedulerSpinBriefly).
constexpr int kSpinMicroseconds = 50;

// A thread blocked in a platform wait. `ready` runs under the scheduler lock,
// returns true when the wait is satisfied, and then consumes what it waited
// for and sets `status`.
struct Wait {
    PlatThread *thread = nullptr;
    std::function<bool(Wait &)> ready;
    std::function<std::string()> describe;
    int64_t deadline = kNoDeadline;  // clock units (100 ns since start)
    NTSTATUS status = STATUS_TIMEOUT;
    bool done = false;
    KIRQL irql = PASSIVE_LEVEL;
    // A service thread waiting for work (DPC processor, timer service, idle
    // worker): when only such waits are left the platform is quiet, not hung.
    bool idle = false;
};

struct PlatThread {
    _KTHREAD obj{};
    std::string name;
    bool known = false;           // counts for the virtual clock
    unsigned processor = 0;       // KeGetCurrentProcessorNumber
    KIRQL irql = PASSIVE_LEVEL;   // touched only by the thread itself
    std::vector<PKSPIN_LOCK> heldLocks;  // likewise
    // Shared, so that a waker may signal it after dropping the scheduler
    // lock even when the thread has left its wait (and ended) meanwhile.
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
    Wait *wait = nullptr;
    // System threads (PsCreateSystemThread).
    bool systemThread = false;
    bool ended = false;
    LONG refs = 0;                // the running thread's own, handles, references
    KPRIORITY priority = 8;
    uint64_t id = 0;

    PlatThread();
};

// A virtual processor: the thread that runs its queue of DPCs.
struct Processor {
    unsigned index = 0;
    std::deque<PRKDPC> queue;
    std::atomic<size_t> queued{0};  // queue.size(), read without the lock by the idle processor's spin
    PRKDPC running = nullptr;
    uint64_t idleEpoch = 0;  // counts the times it went idle
    std::unique_ptr<PlatThread> record;
    std::thread thread;
};

struct NdisTimer;
struct WorkItem;

struct Kernel {
    std::mutex mu;
    std::atomic<ClockMode> mode{ClockMode::Virtual};
    bool started = false;
    bool stopping = false;
    std::atomic<int64_t> vnow{0};
    std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
    std::atomic<int64_t> systemTimeAtStart{kVirtualSystemTimeAtStart};
    uint64_t jumps = 0;
    int64_t budget = kDefaultTimeBudget100ns;  // virtual time the run may use
    bool budgetSpent = false;                  // reported once in a run
    int running = 0;                  // known threads not blocked
    std::vector<PlatThread *> known;  // in creation order
    std::list<Wait *> blocked;        // in the order the waits began
    HangHandler hang;
    bool hangHandlerRunning = false;
    uint64_t nextThreadId = 1;

    // DPCs and timers.
    std::vector<std::unique_ptr<Processor>> processors;
    unsigned nextTimerProcessor = 0;  // where the next expired timer's DPC goes
    std::multimap<int64_t, PKTIMER> timers;  // by due time (clock units)
    bool timersChanged = false;
    std::unique_ptr<PlatThread> timerThreadRec;
    std::thread timerThread;
    std::set<NdisTimer *> ndisTimers;

    // Work items.
    std::deque<WorkItem *> workQueue;
    std::map<WorkItem *, uint64_t> workItems;  // live items and their ids
    uint64_t nextWorkItemId = 1;
    std::vector<std::pair<std::unique_ptr<PlatThread>, std::thread>> workers;

    // System threads.
    std::set<PlatThread *> systemThreads;
    std::map<HANDLE, PlatThread *> handles;
    uint64_t nextHandle = 1;
};

Kernel &K();
// The calling thread's record (an unattached thread gets one on first use).
PlatThread *Self();
// Clock units (100 ns) since PlatformStart.
int64_t Now();
// Converts a kernel time-out (negative relative, positive absolute system
// time, NULL none) to a deadline.
int64_t DeadlineFrom(const LARGE_INTEGER *timeout);

// Scheduler, all under K().mu.
using Lock = std::unique_lock<std::mutex>;
// Threads whose waits completed, to be signalled once the scheduler lock is
// dropped (a thread signalled under the lock wakes only to block on it).
using Wakeups = std::vector<std::shared_ptr<std::condition_variable>>;
// Re-evaluates every blocked wait after a state change; completes the
// satisfied. Their threads are signalled at once, or added to `deferred`
// for the caller to Wake after unlocking.
void Kick(Wakeups *deferred = nullptr);
// Signals the threads of completed waits. Scheduler lock not held.
void Wake(Wakeups &wakeups);
// Blocks the caller in `w` (whose ready() was just false) and returns its status.
NTSTATUS Block(Lock &lk, Wait &w);
// A platform-made or attached thread record; counted as running.
PlatThread *NewKnownThread(const std::string &name);
// The thread leaves the scheduler (its record stays with the caller).
void ThreadGone(Lock &lk, PlatThread *t);
// Moves the virtual clock forward by `delta` while threads run (a stall at
// raised IRQL burns processor time).
void ClockBurn(int64_t delta);
// Makes `t` the calling thread's record (platform-made threads).
void BindCurrentThread(PlatThread *t);

// DPC processors, timers and work items (dpc_timer.cpp, workitem.cpp).
void StartDpcAndTimerServices(unsigned processorCount);
void StopDpcAndTimerServices(Lock &lk);
void StopWorkers(Lock &lk);
void CheckKernelObjectsAtUnload(std::vector<std::pair<std::string, std::string>> &out);
void CheckThreadsAtUnload(std::vector<std::pair<std::string, std::string>> &out);
void CheckWorkItemsAtUnload(std::vector<std::pair<std::string, std::string>> &out);
void CheckPoolAtUnload(std::vector<std::pair<std::string, std::string>> &out);

// Verifier helpers (verifier.cpp). Report adds the thread and its IRQL.
void Report(const std::string &rule, const std::string &message);
std::string Where(const void *returnAddress);
// The function at (or containing) an address, e.g. "DriverTimerRoutine".
std::string Symbol(const void *address);
std::string IrqlName(KIRQL irql);
std::string Ptr(const void *p);
std::string Ms(int64_t units);
// A finding when the caller's IRQL is above `max`; returns false then.
bool CheckIrql(KIRQL max, const char *call, const void *returnAddress);
// A finding when the calling thread holds a spin lock as it begins the wait
// `what` (whatever its IRQL reads); returns false then.
bool CheckWaitWithoutSpinLock(const std::string &what);
// Forgets the lock-order history of the spin locks in a block of memory
// (the pool frees a block), or of every lock (the platform starts).
void SpinLockForgetRange(const void *begin, size_t length);
void SpinLockOrderReset();
// Pool-side fault injection shared with the NDIS timer allocation.
bool PoolFaultShouldFail(ULONG tag);
// The verifier's list of allowed pool tags (all when empty).
bool PoolTagAllowed(ULONG tag);

}  // namespace tavro::plat::kern
