// Per-thread IRQL and spin locks. A spin lock holds its owner's record while
// taken, so the verifier can tell a release by another thread and a second
// acquisition by the holder (a deadlock on a real processor).
//
// Lock order is tracked as the platform verifier's deadlock detection does
// it: a spin lock is known by its address, and taking lock B while holding
// lock A records "A before B". An acquisition that closes a cycle of such
// orders is a finding (two processors taking the locks along the cycle can
// deadlock), whether or not the threads ever met. A lock's history is
// forgotten when it is initialised again, freed as an NDIS spin lock, or when
// the pool block that holds it is freed, so a new lock at an old address
// starts clean. A try-acquisition cannot deadlock and records no order.
#include <algorithm>
#include <sstream>

#include "kernel/internal.h"

using namespace tavro::plat::kern;

namespace {

struct LockNode {
    // Locks taken while this one was held, with where that was first seen.
    std::map<const void *, std::string> after;
    std::set<const void *> before;  // the reverse edges
};

struct LockOrder {
    std::mutex mu;
    std::map<const void *, LockNode> nodes;
};

LockOrder &Order()
{
    static LockOrder *order = new LockOrder;
    return *order;
}

// A path of recorded orders from `from` to `to` (both included), or empty.
bool FindPath(LockOrder &o, const void *from, const void *to, std::set<const void *> &seen,
              std::vector<const void *> &path)
{
    path.push_back(from);
    if (from == to) {
        return true;
    }
    seen.insert(from);
    auto it = o.nodes.find(from);
    if (it != o.nodes.end()) {
        for (const auto &[next, where] : it->second.after) {
            if (seen.count(next) == 0 && FindPath(o, next, to, seen, path)) {
                return true;
            }
        }
    }
    path.pop_back();
    return false;
}

// Records the order of `lock` after every lock the caller holds; reports an
// order that closes a cycle. Called before the caller spins for the lock.
void NoteOrder(PlatThread *self, PKSPIN_LOCK lock, const void *ra)
{
    if (self->heldLocks.empty()) {
        return;
    }
    std::vector<std::string> cycles;
    {
        LockOrder &o = Order();
        std::lock_guard<std::mutex> guard(o.mu);
        for (PKSPIN_LOCK held : self->heldLocks) {
            if (held == lock) {
                continue;
            }
            LockNode &outer = o.nodes[held];
            if (outer.after.count(lock) != 0) {
                continue;
            }
            std::set<const void *> seen;
            std::vector<const void *> path;
            bool cycle = FindPath(o, lock, held, seen, path);
            std::string where = Where(ra) + " on thread '" + self->name + "'";
            outer.after.emplace(lock, where);
            o.nodes[lock].before.insert(held);
            if (!cycle) {
                continue;
            }
            std::ostringstream m;
            m << "spin lock " << Ptr(lock) << " acquired " << where << " while holding spin lock " << Ptr(held)
              << ", but the opposite order was seen before:";
            for (size_t i = 0; i + 1 < path.size(); ++i) {
                m << " " << Ptr(path[i + 1]) << " acquired while holding " << Ptr(path[i]) << " "
                  << o.nodes[path[i]].after[path[i + 1]] << ";";
            }
            m << " processors taking these locks in these orders can deadlock";
            cycles.push_back(m.str());
        }
    }
    for (const std::string &c : cycles) {
        Report("spinlock.order-cycle", c);
    }
}

// Forgets every lock in [begin, end) with the orders it took part in.
void ForgetLocks(const void *begin, const void *end)
{
    LockOrder &o = Order();
    std::lock_guard<std::mutex> guard(o.mu);
    auto first = o.nodes.lower_bound(begin);
    auto last = o.nodes.lower_bound(end);
    for (auto it = first; it != last; ++it) {
        for (const auto &[next, where] : it->second.after) {
            if (next < begin || next >= end) {
                o.nodes[next].before.erase(it->first);
            }
        }
        for (const void *prev : it->second.before) {
            if (prev < begin || prev >= end) {
                o.nodes[prev].after.erase(it->first);
            }
        }
    }
    o.nodes.erase(first, last);
}

void ForgetLock(PKSPIN_LOCK lock) { ForgetLocks(lock, lock + 1); }

PlatThread *Holder(PKSPIN_LOCK lock) { return reinterpret_cast<PlatThread *>(__atomic_load_n(lock, __ATOMIC_ACQUIRE)); }

bool HoldsLock(PlatThread *self, PKSPIN_LOCK lock)
{
    return std::find(self->heldLocks.begin(), self->heldLocks.end(), lock) != self->heldLocks.end();
}

thread_local std::function<void()> tlsOnNextLock;
thread_local PKSPIN_LOCK tlsArmedLock;  // the lock whose release runs the hook

// Arms the calling thread's hook on the lock just acquired.
void AfterAcquire(PKSPIN_LOCK lock)
{
    if (tlsOnNextLock && tlsArmedLock == nullptr) {
        tlsArmedLock = lock;
    }
}

// Runs (and clears) the hook once the lock it is armed on is free again.
void AfterRelease(PKSPIN_LOCK lock)
{
    if (tlsArmedLock == lock) {
        std::function<void()> fn = std::move(tlsOnNextLock);
        tlsOnNextLock = nullptr;
        tlsArmedLock = nullptr;
        fn();
    }
}

// Takes the lock at the current IRQL. A second acquisition by the holder is
// reported; in Record mode it is counted as nested so the releases balance.
void Acquire(PKSPIN_LOCK lock, const void *ra)
{
    PlatThread *self = Self();
    if (HoldsLock(self, lock)) {
        Report("spinlock.recursive-acquire",
               "spin lock " + Ptr(lock) + " acquired again by its holder " + Where(ra) + " (deadlocks on a processor)");
        self->heldLocks.push_back(lock);
        return;
    }
    NoteOrder(self, lock, ra);
    const ULONG_PTR mine = reinterpret_cast<ULONG_PTR>(self);
    unsigned spins = 0;
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            break;
        }
        if (++spins > 64) {
            std::this_thread::yield();
        }
    }
    self->heldLocks.push_back(lock);
    AfterAcquire(lock);
}

bool TryAcquire(PKSPIN_LOCK lock)
{
    PlatThread *self = Self();
    ULONG_PTR expected = 0;
    if (!__atomic_compare_exchange_n(lock, &expected, reinterpret_cast<ULONG_PTR>(self), false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED)) {
        return false;
    }
    self->heldLocks.push_back(lock);
    AfterAcquire(lock);
    return true;
}

// Releases a lock the caller holds; a lock held by another thread or by no
// one is reported and left as it is.
void Release(PKSPIN_LOCK lock, const void *ra)
{
    PlatThread *self = Self();
    auto it = std::find(self->heldLocks.begin(), self->heldLocks.end(), lock);
    if (it == self->heldLocks.end()) {
        PlatThread *holder = Holder(lock);
        Report("spinlock.release-not-held",
               "spin lock " + Ptr(lock) + " released " + Where(ra) + " by a thread that does not hold it (" +
                   (holder ? "held by another thread" : "not held") + ")");
        return;
    }
    self->heldLocks.erase(it);
    if (!HoldsLock(self, lock)) {
        __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
        AfterRelease(lock);
    }
}

void CheckDpcForm(const char *call, const void *ra)
{
    KIRQL irql = Self()->irql;
    if (irql < DISPATCH_LEVEL) {
        Report("spinlock.dpc-form-below-dispatch",
               std::string(call) + " " + Where(ra) + " at " + IrqlName(irql) + "; it requires DISPATCH_LEVEL");
    }
}

void SetIrql(KIRQL irql) { Self()->irql = irql; }

std::string HeldLocks(PlatThread *self)
{
    std::string s;
    for (PKSPIN_LOCK lock : self->heldLocks) {
        s += (s.empty() ? "" : ", ") + Ptr(lock);
    }
    return s;
}

// A thread that lowers its IRQL below DISPATCH_LEVEL while it still holds a
// spin lock (most often a release out of order that restored the IRQL of
// the outer acquisition) runs at the wrong IRQL: it can be preempted, or
// take the lock again in a DPC on its own processor.
void CheckIrqlWithLocksHeld(const char *call, const void *ra)
{
    PlatThread *self = Self();
    if (self->irql < DISPATCH_LEVEL && !self->heldLocks.empty()) {
        Report("spinlock.held-below-dispatch", std::string(call) + " " + Where(ra) + " lowered the IRQL to " +
                                                   IrqlName(self->irql) + " while spin lock(s) " + HeldLocks(self) +
                                                   " are still held; a spin lock is held at DISPATCH_LEVEL");
    }
}

}  // namespace

namespace tavro::plat::kern {

bool CheckWaitWithoutSpinLock(const std::string &what)
{
    PlatThread *self = Self();
    if (self->heldLocks.empty()) {
        return true;
    }
    Report("spinlock.wait-while-held",
           what + " while holding spin lock(s) " + HeldLocks(self) + "; a thread must not wait while it holds a spin lock");
    return false;
}

void SpinLockForgetRange(const void *begin, size_t length)
{
    ForgetLocks(begin, static_cast<const char *>(begin) + length);
}

void SpinLockOrderReset()
{
    LockOrder &o = Order();
    std::lock_guard<std::mutex> guard(o.mu);
    o.nodes.clear();
}

}  // namespace tavro::plat::kern

KIRQL KeGetCurrentIrql(VOID) { return Self()->irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    KIRQL current = Self()->irql;
    if (NewIrql < current) {
        Report("irql.raise-lower", "KeRaiseIrql to " + IrqlName(NewIrql) + " below the current " + IrqlName(current) +
                                       " " + Where(__builtin_return_address(0)));
    }
    *OldIrql = current;
    SetIrql(NewIrql);
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    KIRQL current = Self()->irql;
    if (NewIrql > current) {
        Report("irql.raise-lower", "KeLowerIrql to " + IrqlName(NewIrql) + " above the current " + IrqlName(current) +
                                       " " + Where(__builtin_return_address(0)));
    }
    SetIrql(NewIrql);
    CheckIrqlWithLocksHeld("KeLowerIrql", __builtin_return_address(0));
}

KIRQL KeRaiseIrqlToDpcLevel(VOID)
{
    KIRQL old = Self()->irql;
    if (old > DISPATCH_LEVEL) {
        Report("irql.raise-lower", "KeRaiseIrqlToDpcLevel from " + IrqlName(old) + " " +
                                       Where(__builtin_return_address(0)));
    }
    SetIrql(DISPATCH_LEVEL);
    return old;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "KeAcquireSpinLock", ra);
    KIRQL old = Self()->irql;
    SetIrql(DISPATCH_LEVEL);
    Acquire(SpinLock, ra);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    const void *ra = __builtin_return_address(0);
    Release(SpinLock, ra);
    KIRQL current = Self()->irql;
    if (NewIrql > current) {
        Report("irql.raise-lower", "KeReleaseSpinLock to " + IrqlName(NewIrql) + " above the current " +
                                       IrqlName(current) + " " + Where(ra));
    }
    SetIrql(NewIrql);
    CheckIrqlWithLocksHeld("KeReleaseSpinLock", ra);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    const void *ra = __builtin_return_address(0);
    CheckDpcForm("KeAcquireSpinLockAtDpcLevel", ra);
    Acquire(SpinLock, ra);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    const void *ra = __builtin_return_address(0);
    CheckDpcForm("KeReleaseSpinLockFromDpcLevel", ra);
    Release(SpinLock, ra);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    const void *ra = __builtin_return_address(0);
    CheckDpcForm("KeTryToAcquireSpinLockAtDpcLevel", ra);
    if (HoldsLock(Self(), SpinLock)) {
        Report("spinlock.recursive-acquire",
               "spin lock " + Ptr(SpinLock) + " tried again by its holder " + Where(ra));
        return FALSE;
    }
    return TryAcquire(SpinLock) ? TRUE : FALSE;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
    ForgetLock(SpinLock);
}

VOID NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    SpinLock->SpinLock = 0;
    SpinLock->OldIrql = PASSIVE_LEVEL;
    ForgetLock(&SpinLock->SpinLock);
}

VOID NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    if (Holder(&SpinLock->SpinLock) != nullptr) {
        Report("spinlock.free-held", "NDIS spin lock " + Ptr(SpinLock) + " freed while held " +
                                         Where(__builtin_return_address(0)));
    }
    ForgetLock(&SpinLock->SpinLock);
}

VOID NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "NdisAcquireSpinLock", ra);
    KIRQL old = Self()->irql;
    SetIrql(DISPATCH_LEVEL);
    Acquire(&SpinLock->SpinLock, ra);
    SpinLock->OldIrql = old;
}

VOID NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    const void *ra = __builtin_return_address(0);
    PlatThread *self = Self();
    bool held = HoldsLock(self, &SpinLock->SpinLock);
    KIRQL old = held ? SpinLock->OldIrql : self->irql;
    Release(&SpinLock->SpinLock, ra);
    if (held) {
        SetIrql(old);
        CheckIrqlWithLocksHeld("NdisReleaseSpinLock", ra);
    }
}

VOID NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    const void *ra = __builtin_return_address(0);
    CheckDpcForm("NdisDprAcquireSpinLock", ra);
    Acquire(&SpinLock->SpinLock, ra);
}

VOID NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    const void *ra = __builtin_return_address(0);
    CheckDpcForm("NdisDprReleaseSpinLock", ra);
    Release(&SpinLock->SpinLock, ra);
}

namespace tavro::plat {

void ThreadOnNextSpinLock(std::function<void()> fn)
{
    tlsOnNextLock = std::move(fn);
    tlsArmedLock = nullptr;
}

}  // namespace tavro::plat
