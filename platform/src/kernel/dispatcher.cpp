// Dispatcher objects (events, mutexes, semaphores; timers and threads are
// waitable too), the waits on them, delays and sleeps, and the time queries.
// Object state lives in the objects' own headers, guarded by the scheduler lock.
#include <sstream>

#include "kernel/internal.h"

using namespace tavro::plat;
using namespace tavro::plat::kern;

namespace {

// Keeps the state of events, mutexes and semaphores in SignalState and builds the waits on it. A
// wait is a ready function that, under the kernel lock, tests its objects and takes the signal in
// the same step, so two threads can't both take one signal. WaitFor runs it once directly and then
// hands it to Block; the set and release routines change SignalState under the same lock and call
// Kick. Objects must be initialised first, because a wait refuses a header whose Type it doesn't
// know. Times are counted in units of 100 ns.
PKTHREAD Me(PlatThread *t) { return &t->obj; }

// Reads the header, so a null pointer must be ruled out first, as WaitFor does.
bool KnownType(const DISPATCHER_HEADER *h)
{
    switch (h->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return true;
    default:
        return false;
    }
}

// Tells whether t could take the object now, without changing it. A mutex also counts as signalled
// for the thread that owns it, which is what lets an owner acquire it again.
bool Signalled(const DISPATCHER_HEADER *h, PlatThread *t)
{
    if (h->Type == MutantObject) {
        return h->SignalState > 0 || reinterpret_cast<const KMUTANT *>(h)->OwnerThread == Me(t);
    }
    return h->SignalState > 0;
}

// Call it after Signalled returned true for the same thread, without letting go of the lock in
// between; otherwise a count could drop for a signal another thread took. Notification events,
// notification timers and threads reach the default case and stay signalled for other waiters.
void Consume(DISPATCHER_HEADER *h, PlatThread *t)
{
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case MutantObject:
        // A free mutex stands at 1; the first acquisition makes it 0, and a second by the same
        // thread makes it -1.
        h->SignalState--;
        reinterpret_cast<KMUTANT *>(h)->OwnerThread = Me(t);
        break;
    case SemaphoreObject:
        h->SignalState--;
        break;
    default:
        break;
    }
}

// Takes no lock of its own, though it reads live state such as a mutex's owner.
std::string Describe(const DISPATCHER_HEADER *h)
{
    std::ostringstream s;
    switch (h->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
        s << (h->Type == EventNotificationObject ? "notification" : "synchronization") << " event " << Ptr(h)
          << (h->SignalState ? " (signalled)" : " (not signalled)");
        break;
    case MutantObject: {
        PKTHREAD owner = reinterpret_cast<const KMUTANT *>(h)->OwnerThread;
        s << "mutex " << Ptr(h);
        if (owner != nullptr) {
            s << " (owned by '" << owner->Owner->name << "')";
        } else {
            s << " (free)";
        }
        break;
    }
    case SemaphoreObject:
        s << "semaphore " << Ptr(h) << " (count " << h->SignalState << ")";
        break;
    case ThreadObject:
        s << "thread '" << reinterpret_cast<const _KTHREAD *>(h)->Owner->name << "'";
        break;
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        s << "timer " << Ptr(h) << (h->Inserted ? " (set)" : " (not set)");
        break;
    default:
        s << "object " << Ptr(h);
    }
    return s.str();
}

// Common path of the kernel and NDIS waits. It checks the caller's IRQL and the objects, tries
// once, and blocks when that fails and the time-out isn't zero. The IRQL findings don't end the
// call; a bad object does.
NTSTATUS WaitFor(const char *call, ULONG count, DISPATCHER_HEADER *const *objects, WAIT_TYPE type,
                 PLARGE_INTEGER timeout, const void *ra)
{
    PlatThread *self = Self();
    // A time-out of zero only tests the objects, so it is allowed at DISPATCH_LEVEL and under a
    // spin lock.
    bool poll = timeout != nullptr && timeout->QuadPart == 0;
    if (!poll && !self->heldLocks.empty()) {
        CheckWaitWithoutSpinLock(std::string(call) + " " + Where(ra));
    } else if (self->irql > DISPATCH_LEVEL || (self->irql == DISPATCH_LEVEL && !poll)) {
        Report("irql.wait-at-dispatch", std::string(call) + " " + Where(ra) + " at " + IrqlName(self->irql) +
                                            (timeout ? " with a non-zero time-out" : " without a time-out") +
                                            "; waits at DISPATCH_LEVEL must not block");
    }
    // Done before the lock is taken, so that Report runs without it; the release routines unlock
    // first for the same reason.
    for (ULONG i = 0; i < count; ++i) {
        if (objects[i] == nullptr || !KnownType(objects[i])) {
            Report("wait.bad-object", std::string(call) + " " + Where(ra) + " on " + Ptr(objects[i]) +
                                          ", which is not a dispatcher object");
            return STATUS_INVALID_PARAMETER;
        }
    }
    Kernel &k = K();
    Lock lk(k.mu);
    Wait w;
    // Captures the objects pointer, not the array, so the caller's array must last until the wait
    // is over. It does, because Block is called within this frame.
    w.ready = [=](Wait &wait) {
        PlatThread *t = wait.thread;
        if (type == WaitAny) {
            // The lowest signalled index wins and only that object is consumed: with objects 1 and
            // 2 signalled, the result is STATUS_WAIT_0 + 1 and object 2 keeps its signal.
            for (ULONG i = 0; i < count; ++i) {
                if (Signalled(objects[i], t)) {
                    Consume(objects[i], t);
                    wait.status = STATUS_WAIT_0 + LONG(i);
                    return true;
                }
            }
            return false;
        }
        // Two passes, so that nothing is taken until all objects are signalled. Consuming in the
        // first pass would leave the thread holding a mutex, say, while it still waits for the
        // rest.
        for (ULONG i = 0; i < count; ++i) {
            if (!Signalled(objects[i], t)) {
                return false;
            }
        }
        for (ULONG i = 0; i < count; ++i) {
            Consume(objects[i], t);
        }
        wait.status = STATUS_WAIT_0;
        return true;
    };
    // Must be set before the direct call below, since ready takes the thread from the Wait.
    w.thread = self;
    if (w.ready(w)) {
        return w.status;
    }
    if (poll) {
        return STATUS_TIMEOUT;
    }
    std::string where = Where(ra);
    w.describe = [=] {
        std::string d = std::string(call) + (count > 1 ? (type == WaitAll ? " (all of)" : " (any of)") : "") + " ";
        for (ULONG i = 0; i < count; ++i) {
            d += (i ? ", " : "") + Describe(objects[i]);
        }
        return d + " " + where;
    };
    w.deadline = DeadlineFrom(timeout);
    return Block(lk, w);
}

// A wait for time only (delays, sleeps).
void WaitUntil(int64_t deadline, std::string what)
{
    CheckWaitWithoutSpinLock(what);
    Kernel &k = K();
    Lock lk(k.mu);
    Wait w;
    // Never ready by itself, so the wait runs to its deadline. Block's result is dropped, as the
    // callers have no status to derive from it.
    w.ready = [](Wait &) { return false; };
    w.describe = [what] { return what; };
    w.deadline = deadline;
    Block(lk, w);
}

}  // namespace

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    Kernel &k = K();
    Lock lk(k.mu);
    Event->Header = DISPATCHER_HEADER{};
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    // Size counts LONGs, not bytes: a 24-byte structure would be entered as 6.
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

// Setting an event that is already set leaves it at 1: sets are not counted, so two sets before a
// wait satisfy one waiter of a synchronization event. Increment and Wait have no effect.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    CheckIrql(DISPATCH_LEVEL, "KeSetEvent", __builtin_return_address(0));
    Kernel &k = K();
    Lock lk(k.mu);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    Kick();
    return previous;
}

// Needs no Kick, because clearing a signal can't make a wait ready.
LONG KeResetEvent(PRKEVENT Event)
{
    Kernel &k = K();
    Lock lk(k.mu);
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event)
{
    Kernel &k = K();
    Lock lk(k.mu);
    return Event->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    Kernel &k = K();
    Lock lk(k.mu);
    *Mutex = KMUTEX{};
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    // One means free, the value at which Signalled lets a thread other than the owner in.
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    const void *ra = __builtin_return_address(0);
    PlatThread *self = Self();
    Kernel &k = K();
    Lock lk(k.mu);
    LONG previous = Mutex->Header.SignalState;
    // A thread that isn't the owner gets a finding and the mutex stays as it was.
    if (Mutex->OwnerThread != Me(self)) {
        lk.unlock();
        Report("mutex.release-not-owner", "mutex " + Ptr(Mutex) + " released " + Where(ra) +
                                              " by a thread that does not own it");
        return previous;
    }
    Mutex->Header.SignalState++;
    // After two acquisitions the state is -1. The first release makes it 0 and the thread still
    // owns the mutex; the second makes it 1, clears the owner and lets other waiters look again.
    if (Mutex->Header.SignalState > 0) {
        Mutex->OwnerThread = nullptr;
        Kick();
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    Kernel &k = K();
    Lock lk(k.mu);
    return Mutex->Header.SignalState;
}

// Clears the whole object, so the type, count and limit have to be filled in after that. The limit
// is enforced in KeReleaseSemaphore.
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    Kernel &k = K();
    Lock lk(k.mu);
    *Semaphore = KSEMAPHORE{};
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
    Semaphore->Header.SignalState = Count;
    Semaphore->Limit = Limit;
    InitializeListHead(&Semaphore->Header.WaitListHead);
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "KeReleaseSemaphore", ra);
    Kernel &k = K();
    Lock lk(k.mu);
    LONG previous = Semaphore->Header.SignalState;
    // Compares by subtraction because previous + Adjustment could overflow a LONG. With limit 5
    // and count 4, an adjustment of 2 is refused, as 4 > 3, and the count stays at 4.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
        lk.unlock();
        Report("semaphore.limit-exceeded", "semaphore " + Ptr(Semaphore) + " released by " +
                                               std::to_string(Adjustment) + " " + Where(ra) + " past its limit " +
                                               std::to_string(Semaphore->Limit));
        return previous;
    }
    Semaphore->Header.SignalState += Adjustment;
    Kick();
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    Kernel &k = K();
    Lock lk(k.mu);
    return Semaphore->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    DISPATCHER_HEADER *h = static_cast<DISPATCHER_HEADER *>(Object);
    // Passing the address of the local h is enough, since WaitFor returns only once the wait is
    // over. The reason, mode and alertable arguments have no effect.
    return WaitFor("KeWaitForSingleObject", 1, &h, WaitAny, Timeout, __builtin_return_address(0));
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    const void *ra = __builtin_return_address(0);
    // The wait block array is only tested for presence: more than THREAD_WAIT_OBJECTS objects
    // require it, but the wait itself keeps its state elsewhere.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr) ||
        (WaitType != WaitAll && WaitType != WaitAny)) {
        Report("wait.bad-arguments", "KeWaitForMultipleObjects " + Where(ra) + " with " + std::to_string(Count) +
                                         " objects, wait type " + std::to_string(WaitType) +
                                         (WaitBlockArray ? "" : " and no wait block array"));
        return STATUS_INVALID_PARAMETER;
    }
    // A typed copy of the caller's array. It must outlive the wait, and it does, as it is
    // destroyed after WaitFor returns.
    std::vector<DISPATCHER_HEADER *> objects(Count);
    for (ULONG i = 0; i < Count; ++i) {
        objects[i] = static_cast<DISPATCHER_HEADER *>(Object[i]);
    }
    return WaitFor("KeWaitForMultipleObjects", Count, objects.data(), WaitType, Timeout, ra);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(APC_LEVEL, "KeDelayExecutionThread", ra);
    WaitUntil(DeadlineFrom(Interval), "KeDelayExecutionThread " + Where(ra));
    return STATUS_SUCCESS;
}

// A notification event: once set it releases each waiter and stays set until NdisResetEvent.
VOID NdisInitializeEvent(PNDIS_EVENT Event) { KeInitializeEvent(&Event->Event, NotificationEvent, FALSE); }
VOID NdisSetEvent(PNDIS_EVENT Event) { KeSetEvent(&Event->Event, 0, FALSE); }
VOID NdisResetEvent(PNDIS_EVENT Event) { KeResetEvent(&Event->Event); }

BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(PASSIVE_LEVEL, "NdisWaitEvent", ra);
    LARGE_INTEGER timeout;
    // Negative means relative to now: 5 ms become -50000 units.
    timeout.QuadPart = -LONGLONG(MsToWait) * 10000;
    DISPATCHER_HEADER *h = &Event->Event.Header;
    // Zero milliseconds means no time-out here, whereas a zero time-out passed to WaitFor would
    // only poll. A wait that times out returns FALSE.
    return WaitFor("NdisWaitEvent", 1, &h, WaitAny, MsToWait == 0 ? nullptr : &timeout, ra) == STATUS_WAIT_0;
}

VOID NdisMSleep(ULONG MicrosecondsToSleep)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(PASSIVE_LEVEL, "NdisMSleep", ra);
    // Ten units to the microsecond, so 50 us move the deadline 500 units on.
    WaitUntil(Now() + LONGLONG(MicrosecondsToSleep) * 10,
              "NdisMSleep(" + std::to_string(MicrosecondsToSleep) + " us) " + Where(ra));
}

// Real clock: spins until the time has passed. Virtual clock: either waits or moves the time on by
// burning it, depending on whether the thread may block.
VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    const int64_t delta = LONGLONG(MicroSeconds) * 10;
    PlatThread *self = Self();
    if (K().mode == ClockMode::Real) {
        const int64_t until = Now() + delta;
        while (Now() < until) {
        }
        return;
    }
    // On the virtual clock a stall at PASSIVE_LEVEL is a timed wait; at a
    // raised IRQL or under a spin lock the thread must not block, so the
    // processor burns the time instead.
    if (self->known && self->irql < DISPATCH_LEVEL && self->heldLocks.empty()) {
        WaitUntil(Now() + delta, "KeStallExecutionProcessor(" + std::to_string(MicroSeconds) + " us)");
    } else {
        ClockBurn(delta);
    }
}

VOID NdisStallExecution(UINT MicrosecondsToStall) { KeStallExecutionProcessor(MicrosecondsToStall); }

// The system time at start plus the time elapsed since. The start value is loaded atomically, so
// no lock is taken here.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = K().systemTimeAtStart.load() + Now(); }

VOID NdisGetCurrentSystemTime(PLARGE_INTEGER pSystemTime) { KeQuerySystemTime(pSystemTime); }

ULONGLONG KeQueryInterruptTime(VOID) { return ULONGLONG(kInterruptTimeAtStart + Now()); }

// Whole increments only, the rest is cut off: with an increment of 156250, an interrupt time of
// 1000000 gives 6 ticks.
VOID KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = LONGLONG(KeQueryInterruptTime() / kTimeIncrement); }

ULONG KeQueryTimeIncrement(VOID) { return kTimeIncrement; }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr) {
        // Must match the 100 ns unit of the counter below, since callers divide by it: a
        // difference of 25000 counts is 2.5 ms.
        PerformanceFrequency->QuadPart = 10000000;
    }
    LARGE_INTEGER value;
    value.QuadPart = LONGLONG(KeQueryInterruptTime());
    return value;
}
