// DPCs on a set of virtual processors (one thread each, at DISPATCH_LEVEL),
// kernel timers serviced by one timer thread, and the NDIS timer objects
// built on them. An expired timer's DPC goes to the processors in turn (unless
// the DPC names its processor), so that callbacks of different timers, and a
// callback and other DPCs, run at once as on a multiprocessor machine.
#include <sstream>

#include "kernel/internal.h"

using namespace tavro::plat;
using namespace tavro::plat::kern;

namespace tavro::plat::kern {

// An NDIS timer object: a kernel timer whose DPC calls the driver's function.
struct NdisTimer {
    // The timer and the DPC are embedded, and the timer queue and a processor's queue point
    // straight at them. The object may be deleted only after both are out of those queues.
    KTIMER timer;
    KDPC dpc;
    // A copy made at allocation, so the driver's own structure may go away afterwards.
    NDIS_TIMER_CHARACTERISTICS chars;
    NDIS_HANDLE owner;
    // Passed to the callback. NdisSetTimerObject can replace it, so it is read and written under
    // the kernel lock.
    PVOID context;
    int running = 0;  // callbacks taken off a DPC queue and not yet returned
    // Set when the driver frees the timer during a callback; the last callback to return then
    // deletes the object.
    bool freed = false;
};

}  // namespace tavro::plat::kern

namespace {

// Declared ahead because RunProcessor recognises NDIS timer DPCs by this address.
void NdisTimerDpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);

// TimerOnRoutineEntry's hook; read and written under the kernel lock.
const void *gEntryRoutine = nullptr;
// There is room for one hook: a new registration replaces the one before.
std::function<void()> gEntryHook;

// The processor a DPC goes to: the one it names, else the next one in turn
// for a timer's DPC, else the queuing thread's own.
unsigned TargetOf(PRKDPC dpc, bool fromTimer)
{
    Kernel &k = K();
    unsigned target;
    // Number is one-based, with zero meaning no target. A DPC aimed at processor 2 holds 3; the
    // modulo below folds that to 0 when there are just two processors.
    if (dpc->Number != 0) {
        target = unsigned(dpc->Number - 1);
    } else if (fromTimer) {
        target = k.nextTimerProcessor++;
    } else {
        target = Self()->processor;
    }
    // Divides by the number of processors, so the caller must have ruled out an empty list, as
    // QueueDpcLocked does.
    return target % unsigned(k.processors.size());
}

// Puts a DPC on a processor's queue; the caller holds the kernel lock. With deferred given, the
// wakeups are collected there, and the caller issues them with Wake after unlocking.
bool QueueDpcLocked(PRKDPC dpc, PVOID arg1, PVOID arg2, bool fromTimer, Wakeups *deferred = nullptr)
{
    Kernel &k = K();
    // A non-null DpcData marks a DPC as queued. Queuing it again is refused and the arguments of
    // the first request stand. The mark is cleared before the routine runs, so a routine can queue
    // its own DPC again.
    if (dpc->DpcData != nullptr || k.processors.empty()) {
        return false;
    }
    Processor *p = k.processors[TargetOf(dpc, fromTimer)].get();
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->DpcData = p;
    p->queue.push_back(dpc);
    // Mirrors the queue's length for the spin in RunProcessor, which reads it without the lock.
    // Each change to the queue has to be followed by this store.
    p->queued.store(p->queue.size());
    Kick(deferred);
    return true;
}

// Body of one virtual processor's thread. It waits for a DPC, takes it off the queue under the
// lock, runs it unlocked at DISPATCH_LEVEL, and announces when its queue has run dry.
void RunProcessor(Processor *p)
{
    Kernel &k = K();
    BindCurrentThread(p->record.get());
    PlatThread *self = p->record.get();
    Lock lk(k.mu);
    for (;;) {
        Wait w;
        w.ready = [p, &k](Wait &) { return k.stopping || !p->queue.empty(); };
        unsigned index = p->index;
        w.describe = [index] { return "idle (DPC processor " + std::to_string(index) + ")"; };
        w.idle = true;
        if (k.mode == ClockMode::Real && !w.ready(w)) {
            // A DPC is often queued again a moment later (a write the
            // routine submitted completing): look out for it before sleeping.
            lk.unlock();
            SchedulerSpinBriefly([p] { return p->queued.load() != 0; });
            lk.lock();
        }
        // Tested again under the lock, because the spin only saw an unlocked hint.
        if (!w.ready(w)) {
            Block(lk, w);
        }
        // Comes before the queue is looked at, so DPCs still queued when the services stop are not
        // run.
        if (k.stopping) {
            break;
        }
        // The DPC that woke the processor may have been removed
        // (KeRemoveQueueDpc, a timer cancel) before it got the lock back.
        if (p->queue.empty()) {
            continue;
        }
        PRKDPC dpc = p->queue.front();
        p->queue.pop_front();
        p->queued.store(p->queue.size());
        dpc->DpcData = nullptr;
        // An NDIS timer's callback counts as running from the moment its DPC
        // leaves the queue: a free in between must not delete it under us.
        if (dpc->DeferredRoutine == NdisTimerDpc) {
            static_cast<NdisTimer *>(dpc->DeferredContext)->running++;
        }
        // Copied while the lock is held: with DpcData cleared, the DPC can be queued again with
        // new arguments as soon as the lock is dropped, and the routine may even free its memory.
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID arg1 = dpc->SystemArgument1;
        PVOID arg2 = dpc->SystemArgument2;
        // Set before unlocking, so that a flush or a removal sees the processor as busy although
        // its queue may be empty.
        p->running = dpc;
        lk.unlock();
        self->irql = DISPATCH_LEVEL;
        routine(dpc, context, arg1, arg2);
        if (self->irql != DISPATCH_LEVEL || !self->heldLocks.empty()) {
            Report("irql.dpc-return", "DPC routine " + Symbol(reinterpret_cast<const void *>(routine)) +
                                          " returned at " + IrqlName(self->irql) +
                                          (self->heldLocks.empty() ? "" : " holding a spin lock") +
                                          "; it must return at DISPATCH_LEVEL with no lock held");
            // Restores the expected state after the finding, so that one faulty routine doesn't
            // make the next DPC look faulty as well.
            self->irql = DISPATCH_LEVEL;
            self->heldLocks.clear();
        }
        lk.lock();
        p->running = nullptr;
        if (p->queue.empty()) {
            // A new epoch tells the flushers that everything queued before has run. The wakeups
            // are issued unlocked, since the woken threads need this same lock.
            p->idleEpoch++;
            Wakeups wakeups;
            Kick(&wakeups);
            if (!wakeups.empty()) {
                lk.unlock();
                Wake(wakeups);
                lk.lock();
            }
        }
    }
    BindCurrentThread(nullptr);
    ThreadGone(lk, self);
}

// Takes a timer out of the queue; true when it was set.
bool CancelLocked(PKTIMER timer)
{
    Kernel &k = K();
    if (!timer->Header.Inserted) {
        return false;
    }
    // The timers are keyed by due time, and several may share one, so the range is searched for
    // this very pointer. The key is rebuilt by undoing the offset that InsertLocked added; DueTime
    // must therefore not change while the timer is inserted.
    auto range = k.timers.equal_range(int64_t(timer->DueTime.QuadPart) - kInterruptTimeAtStart);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == timer) {
            k.timers.erase(it);
            break;
        }
    }
    timer->Header.Inserted = 0;
    return true;
}

// The timer must not be in the queue already: a second entry would outlive a cancel, which erases
// one. Both callers cancel first.
void InsertLocked(PKTIMER timer, int64_t due)
{
    Kernel &k = K();
    timer->DueTime.QuadPart = ULONGLONG(due + kInterruptTimeAtStart);
    timer->Header.Inserted = 1;
    k.timers.emplace(due, timer);
    // The new timer may be due before the one the timer thread sleeps for, so that thread has to
    // work out its deadline again.
    k.timersChanged = true;
}

// Setting a timer that is already set replaces its due time, period and DPC, and returns true. A
// DPC that an earlier expiry has queued is not taken back.
bool SetLocked(PKTIMER timer, int64_t due, LONG period, PKDPC dpc)
{
    bool was = CancelLocked(timer);
    timer->Header.SignalState = 0;
    timer->Dpc = dpc;
    // A negative period is stored as zero, which makes the timer fire once.
    timer->Period = ULONG(period < 0 ? 0 : period);
    InsertLocked(timer, due);
    Kick();
    return was;
}

// Takes back a DPC that hasn't started. One that is running has DpcData cleared already, so the
// result for it is false.
bool RemoveDpcLocked(PRKDPC dpc)
{
    Kernel &k = K();
    if (dpc->DpcData == nullptr) {
        return false;
    }
    auto *p = static_cast<Processor *>(dpc->DpcData);
    for (auto it = p->queue.begin(); it != p->queue.end(); ++it) {
        if (*it == dpc) {
            p->queue.erase(it);
            p->queued.store(p->queue.size());
            break;
        }
    }
    dpc->DpcData = nullptr;
    // With the queue emptied and nothing running, RunProcessor won't pass its own epoch step, so a
    // flusher would wait on an idle processor. If a DPC is running, that step follows when it
    // returns.
    if (p->queue.empty() && p->running == nullptr) {
        p->idleEpoch++;
        Kick();
    }
    (void)k;
    return true;
}

void FireLocked(PKTIMER timer, int64_t now)
{
    // Removes the expired entry first, so that a periodic timer can be inserted anew. DueTime
    // keeps its value and is the base for the next expiry.
    CancelLocked(timer);
    timer->Header.SignalState = 1;
    if (timer->Period != 0) {
        // Counts from the last due time rather than from now, so late service doesn't add up to
        // drift. Due at 100000 with a 10 ms period and served at 130000, the next is 200000;
        // served at 250000, that has passed, so it is 250000 + 100000 = 350000 and the missed
        // expiry is not made up for.
        int64_t next = int64_t(timer->DueTime.QuadPart) - kInterruptTimeAtStart + int64_t(timer->Period) * 10000;
        InsertLocked(timer, next > now ? next : now + int64_t(timer->Period) * 10000);
    }
    if (timer->Dpc != nullptr) {
        LARGE_INTEGER systemTime;
        systemTime.QuadPart = K().systemTimeAtStart.load() + now;
        // The DPC receives the low and high halves of the system time as its arguments. If it is
        // still queued from the last expiry, the call is refused, and two expiries lead to one
        // callback.
        QueueDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(ULONG_PTR(systemTime.u.LowPart)),
                       reinterpret_cast<PVOID>(ULONG_PTR(ULONG(systemTime.u.HighPart))), true);
    }
    Kick();
}

void RunTimerService()
{
    Kernel &k = K();
    PlatThread *self = k.timerThreadRec.get();
    BindCurrentThread(self);
    Lock lk(k.mu);
    while (!k.stopping) {
        int64_t now = Now();
        // Ends even with periodic timers, because FireLocked puts a timer back at a time later
        // than this fixed now.
        while (!k.timers.empty() && k.timers.begin()->first <= now) {
            FireLocked(k.timers.begin()->second, now);
        }
        Wait w;
        // Clears the flag as it reports it, so one change causes one more pass of the outer loop,
        // which reads the earliest due time again. It is also called before Block, for changes
        // made since the last pass.
        w.ready = [&k](Wait &) {
            if (k.stopping || k.timersChanged) {
                k.timersChanged = false;
                return true;
            }
            return false;
        };
        w.deadline = k.timers.empty() ? kNoDeadline : k.timers.begin()->first;
        w.idle = true;
        w.describe = [&k] {
            return k.timers.empty() ? std::string("timer service (no timer set)")
                                    : "timer service (next timer in " + Ms(k.timers.begin()->first - Now()) + ")";
        };
        if (!w.ready(w)) {
            Block(lk, w);
        }
    }
    BindCurrentThread(nullptr);
    ThreadGone(lk, self);
}

int64_t DueFrom(LARGE_INTEGER dueTime)
{
    int64_t due = DeadlineFrom(&dueTime);
    // An absolute time already past becomes now, so the timer expires at once.
    return due < Now() ? Now() : due;
}

// Waits until every DPC queued or running now has run (KeFlushQueuedDpcs).
void FlushQueuedDpcsLocked(Lock &lk, const std::string &what)
{
    Kernel &k = K();
    CheckWaitWithoutSpinLock(what);
    // Only processors busy at this moment are waited for, each with the epoch it had then.
    std::vector<std::pair<Processor *, uint64_t>> busy;
    for (auto &p : k.processors) {
        if (!p->queue.empty() || p->running != nullptr) {
            busy.emplace_back(p.get(), p->idleEpoch);
        }
    }
    Wait w;
    w.ready = [&busy, &k](Wait &) {
        for (auto &[p, epoch] : busy) {
            // Compares epochs instead of looking for an empty queue, because a processor may run
            // dry and fill up again between two looks. One noted at epoch 7 is done once its epoch
            // is no longer 7. A DPC that flushed would wait for its own processor, which can't
            // finish before it returns.
            if (p->idleEpoch == epoch && !k.stopping) {
                return false;
            }
        }
        return true;
    };
    w.describe = [what] { return what; };
    if (!w.ready(w)) {
        Block(lk, w);
    }
}

// Calls the driver's timer function; the processor counted the callback as
// running when it took the DPC off its queue.
void NdisTimerDpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2)
{
    auto *t = static_cast<NdisTimer *>(context);
    Kernel &k = K();
    PNDIS_TIMER_FUNCTION fn;
    PVOID fnContext;
    std::function<void()> atEntry;
    {
        Lock lk(k.mu);
        // Read under the lock, since NdisSetTimerObject may be changing the context on another
        // thread.
        fn = t->chars.TimerFunction;
        fnContext = t->context;
        if (gEntryRoutine != nullptr && gEntryRoutine == reinterpret_cast<const void *>(fn)) {
            // Copied so that the hook runs without the lock and may be replaced meanwhile.
            atEntry = gEntryHook;
        }
    }
    if (atEntry) {
        atEntry();
    }
    SeamReach("NdisTimerFunction", &t->chars);
    fn(dpc, fnContext, arg1, arg2);
    Lock lk(k.mu);
    // The count taken in RunProcessor has kept the object alive up to here, even if the callback
    // freed its own timer. Callbacks of one periodic timer can overlap on two processors; with
    // running at 2, the first to return leaves 1 and the second deletes the object.
    t->running--;
    if (t->freed && t->running == 0) {
        delete t;
    }
}

// Looks the handle up by address and doesn't follow it, so a stale or made-up handle gives null.
// The caller holds the kernel lock, and drops it before reporting.
NdisTimer *LiveTimer(NDIS_HANDLE handle, const char *call, const void *ra)
{
    auto *t = static_cast<NdisTimer *>(handle);
    if (K().ndisTimers.count(t) == 0) {
        return nullptr;
    }
    return t;
}

void ReportBadTimer(NDIS_HANDLE handle, const char *call, const void *ra)
{
    Report("ndis.timer-handle", std::string(call) + " " + Where(ra) + " with " + Ptr(handle) +
                                    ", which is not a live NDIS timer object");
}

}  // namespace

namespace tavro::plat::kern {

// The lock is held to the end, so the new threads stop at their first lock until all processors
// are in place.
void StartDpcAndTimerServices(unsigned processorCount)
{
    Kernel &k = K();
    Lock lk(k.mu);
    for (unsigned i = 0; i < processorCount; ++i) {
        auto p = std::make_unique<Processor>();
        p->index = i;
        p->record.reset(NewKnownThread("dpc/" + std::to_string(i)));
        p->record->processor = i;
        k.processors.push_back(std::move(p));
    }
    for (auto &p : k.processors) {
        p->thread = std::thread(RunProcessor, p.get());
    }
    // Has to be set before the thread starts, because RunTimerService reads it before it takes the
    // lock.
    k.timerThreadRec.reset(NewKnownThread("timer-service"));
    k.timerThread = std::thread(RunTimerService);
}

// Called with the lock held and k.stopping already set; without that flag the service threads
// would not leave their loops and the joins would not end.
void StopDpcAndTimerServices(Lock &lk)
{
    Kernel &k = K();
    Kick();
    std::vector<std::thread> threads;
    for (auto &p : k.processors) {
        threads.push_back(std::move(p->thread));
    }
    threads.push_back(std::move(k.timerThread));
    // The threads need this lock to see the flag and finish, so joining them with it held would
    // deadlock.
    lk.unlock();
    for (auto &t : threads) {
        t.join();
    }
    lk.lock();
    // Only after the joins, since each thread works on its Processor and its record up to the end.
    k.processors.clear();
    k.timerThreadRec.reset();
    for (auto &[due, timer] : k.timers) {
        (void)due;
        // The queue is about to be dropped; a cancel that comes later then returns FALSE instead
        // of looking for an entry.
        timer->Header.Inserted = 0;
    }
    k.timers.clear();
    k.timersChanged = false;
}

void CheckKernelObjectsAtUnload(std::vector<std::pair<std::string, std::string>> &out)
{
    Kernel &k = K();
    Lock lk(k.mu);
    // The timers and DPCs inside NDIS timer objects. They are skipped in the two loops below, so
    // that a leaked NDIS timer gives one finding instead of up to three.
    std::set<const void *> internal;
    for (NdisTimer *t : k.ndisTimers) {
        internal.insert(&t->timer);
        internal.insert(&t->dpc);
        out.emplace_back("leak.ndis-timer", "NDIS timer object " + Ptr(t) + " (tag '" +
                                                PoolTagName(t->chars.AllocationTag) + "', " +
                                                (t->timer.Header.Inserted ? "set" : "not set") +
                                                ") not freed at unload");
    }
    int64_t now = Now();
    for (auto &[due, timer] : k.timers) {
        if (internal.count(timer) == 0) {
            out.emplace_back("leak.ktimer", "kernel timer " + Ptr(timer) + " still set at unload (due in " +
                                                Ms(due - now) + ", period " + std::to_string(timer->Period) +
                                                " ms)");
        }
    }
    for (auto &p : k.processors) {
        for (PRKDPC dpc : p->queue) {
            if (internal.count(dpc) == 0) {
                out.emplace_back("leak.dpc", "DPC " + Ptr(dpc) + " (routine " +
                                                 Symbol(reinterpret_cast<const void *>(dpc->DeferredRoutine)) +
                                                 ") still queued at unload");
            }
        }
    }
}

}  // namespace tavro::plat::kern

// Clears the target and the queued mark along with the rest, so it must not be used on a DPC that
// is still in a queue: the queue would keep its pointer while the DPC looked free.
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    *Dpc = KDPC{};
    Dpc->Type = 19;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

// Stored plus one, so that processor 0 becomes 1 and differs from zero, no target.
VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) { Dpc->Number = USHORT(UCHAR(Number) + 1); }

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    Kernel &k = K();
    Lock lk(k.mu);
    // QueueDpcLocked would refuse this case as well, but its false would look like a DPC queued
    // twice.
    if (k.processors.empty()) {
        lk.unlock();
        Report("platform.not-started", "KeInsertQueueDpc " + Where(__builtin_return_address(0)) +
                                           " before PlatformStart");
        return FALSE;
    }
    Wakeups wakeups;
    const bool queued = QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2, false, &wakeups);
    // Unlocked before the wakeups, so that the woken processor doesn't run straight into a held
    // lock.
    lk.unlock();
    Wake(wakeups);
    return queued ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    Kernel &k = K();
    Lock lk(k.mu);
    return RemoveDpcLocked(Dpc) ? TRUE : FALSE;
}

VOID KeFlushQueuedDpcs(VOID)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(PASSIVE_LEVEL, "KeFlushQueuedDpcs", ra);
    Kernel &k = K();
    Lock lk(k.mu);
    FlushQueuedDpcsLocked(lk, "KeFlushQueuedDpcs " + Where(ra));
}

ULONG KeGetCurrentProcessorNumber(VOID)
{
    Kernel &k = K();
    Lock lk(k.mu);
    // Counts as one processor before the services start, which also keeps the modulo from dividing
    // by zero.
    unsigned n = k.processors.empty() ? 1 : unsigned(k.processors.size());
    return Self()->processor % n;
}

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber)
{
    ULONG n = KeGetCurrentProcessorNumber();
    if (ProcNumber != nullptr) {
        ProcNumber->Group = 0;
        ProcNumber->Number = UCHAR(n);
        ProcNumber->Reserved = 0;
    }
    return n;
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors)
{
    Kernel &k = K();
    Lock lk(k.mu);
    ULONG n = k.processors.empty() ? 1 : ULONG(k.processors.size());
    // One bit per processor: four give binary 1111. Shifting a 64-bit value by 64 is undefined, so
    // from 64 on the mask is all ones.
    if (ActiveProcessors != nullptr) {
        *ActiveProcessors = n >= 64 ? ~KAFFINITY(0) : (KAFFINITY(1) << n) - 1;
    }
    return n;
}

ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber) { return KeQueryActiveProcessorCount(nullptr); }

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

// Wipes the object, including its Inserted mark, so the timer must not be set at this point: the
// queue would still hold a pointer that a cancel no longer looks for.
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    Kernel &k = K();
    Lock lk(k.mu);
    *Timer = KTIMER{};
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    InitializeListHead(&Timer->Header.WaitListHead);
    InitializeListHead(&Timer->TimerListEntry);
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    CheckIrql(DISPATCH_LEVEL, "KeSetTimerEx", __builtin_return_address(0));
    Kernel &k = K();
    Lock lk(k.mu);
    return SetLocked(Timer, DueFrom(DueTime), Period, Dpc) ? TRUE : FALSE;
}

// Stops expiries to come. A DPC queued by one already past stays queued and will run, unless
// KeRemoveQueueDpc takes it out.
BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    Kernel &k = K();
    Lock lk(k.mu);
    return CancelLocked(Timer) ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    Kernel &k = K();
    Lock lk(k.mu);
    return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

NDIS_STATUS NdisAllocateTimerObject(NDIS_HANDLE NdisHandle, PNDIS_TIMER_CHARACTERISTICS TimerCharacteristics,
                                    PNDIS_HANDLE pTimerObject)
{
    const void *ra = __builtin_return_address(0);
    *pTimerObject = nullptr;
    CheckIrql(DISPATCH_LEVEL, "NdisAllocateTimerObject", ra);
    if (!VerifyNdisObjectHeader(TimerCharacteristics, NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS,
                                {{NDIS_TIMER_CHARACTERISTICS_REVISION_1, NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1}},
                                "NdisAllocateTimerObject timer characteristics")) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (TimerCharacteristics->TimerFunction == nullptr) {
        Report("ndis.timer-function", "NdisAllocateTimerObject " + Where(ra) + " without a timer function");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    LONG status = 0;
    // Injected faults come after the argument checks, so a bad call is reported even when a
    // failure is planned for it.
    if (FaultCallShouldFail("NdisAllocateTimerObject", &status)) {
        return status;
    }
    if (PoolFaultShouldFail(TimerCharacteristics->AllocationTag)) {
        return NDIS_STATUS_RESOURCES;
    }
    auto *t = new NdisTimer{};
    t->chars = *TimerCharacteristics;
    t->owner = NdisHandle;
    t->context = TimerCharacteristics->FunctionContext;
    KeInitializeTimerEx(&t->timer, NotificationTimer);
    KeInitializeDpc(&t->dpc, NdisTimerDpc, t);
    Kernel &k = K();
    Lock lk(k.mu);
    // Membership in this set is what makes the handle live; it starts before the caller receives
    // the handle.
    k.ndisTimers.insert(t);
    *pTimerObject = t;
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime, LONG MillisecondsPeriod,
                           PVOID FunctionContext)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "NdisSetTimerObject", ra);
    Kernel &k = K();
    Lock lk(k.mu);
    NdisTimer *t = LiveTimer(TimerObject, "NdisSetTimerObject", ra);
    if (t == nullptr) {
        lk.unlock();
        ReportBadTimer(TimerObject, "NdisSetTimerObject", ra);
        return FALSE;
    }
    // A null context falls back to the one given at allocation, not to the one used last.
    t->context = FunctionContext != nullptr ? FunctionContext : t->chars.FunctionContext;
    return SetLocked(&t->timer, DueFrom(DueTime), MillisecondsPeriod, &t->dpc) ? TRUE : FALSE;
}

// A periodic timer's cancel is passive-only: it also waits for the DPCs
// queued or running (its own last callback among them) before it returns.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE TimerObject)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "NdisCancelTimerObject", ra);
    Kernel &k = K();
    Lock lk(k.mu);
    NdisTimer *t = LiveTimer(TimerObject, "NdisCancelTimerObject", ra);
    if (t == nullptr) {
        lk.unlock();
        ReportBadTimer(TimerObject, "NdisCancelTimerObject", ra);
        return FALSE;
    }
    // A timer that has expired but whose callback has not started yet is
    // still removed: the callback will not run.
    const bool periodic = t->timer.Period != 0;
    // Both removals always run, each into its own variable, because a direct || would skip the DPC
    // once the timer was found. For a periodic timer both can succeed: it is set again while its
    // last DPC still waits in a queue.
    bool removedTimer = CancelLocked(&t->timer);
    bool removedDpc = RemoveDpcLocked(&t->dpc);
    if (periodic) {
        lk.unlock();
        // Checked unlocked, as it may report. Above PASSIVE_LEVEL the flush is left out, since the
        // thread must not block there.
        const bool passive = CheckIrql(PASSIVE_LEVEL, "NdisCancelTimerObject on a periodic timer", ra);
        lk.lock();
        if (passive) {
            // The lock was open for a moment and the timer may have been freed, so from here on
            // only its address is used.
            FlushQueuedDpcsLocked(lk, "NdisCancelTimerObject of periodic timer " + Ptr(t) + " " + Where(ra) +
                                          " (flushing queued DPCs)");
        }
    }
    return removedTimer || removedDpc ? TRUE : FALSE;
}

VOID NdisFreeTimerObject(NDIS_HANDLE TimerObject)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "NdisFreeTimerObject", ra);
    Kernel &k = K();
    Lock lk(k.mu);
    NdisTimer *t = LiveTimer(TimerObject, "NdisFreeTimerObject", ra);
    if (t == nullptr) {
        lk.unlock();
        ReportBadTimer(TimerObject, "NdisFreeTimerObject", ra);
        return;
    }
    CancelLocked(&t->timer);
    RemoveDpcLocked(&t->dpc);
    // The handle is dead from here on, even if a callback keeps the object in memory for a while
    // longer.
    k.ndisTimers.erase(t);
    // A callback still running keeps the object until it returns.
    if (t->running > 0) {
        t->freed = true;
    } else {
        delete t;
    }
}

namespace tavro::plat {

void TimerOnRoutineEntry(const void *routine, std::function<void()> atEntry)
{
    Lock lk(K().mu);
    // Tests atEntry before the next line moves it away. An empty function clears the routine,
    // which switches the hook off.
    gEntryRoutine = atEntry ? routine : nullptr;
    gEntryHook = std::move(atEntry);
}

}  // namespace tavro::plat
