// Per-thread IRQL and spin locks. A spin lock holds its owner's record while
// taken, so the verifier can tell a release by another thread and a second
// acquisition by the holder (a deadlock on a real processor).
#include <algorithm>

#include "kernel/internal.h"

using namespace tavro::plat::kern;

namespace {

PlatThread *Holder(PKSPIN_LOCK lock) { return reinterpret_cast<PlatThread *>(__atomic_load_n(lock, __ATOMIC_ACQUIRE)); }

bool HoldsLock(PlatThread *self, PKSPIN_LOCK lock)
{
    return std::find(self->heldLocks.begin(), self->heldLocks.end(), lock) != self->heldLocks.end();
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

}  // namespace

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

VOID NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    SpinLock->SpinLock = 0;
    SpinLock->OldIrql = PASSIVE_LEVEL;
}

VOID NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock)
{
    if (Holder(&SpinLock->SpinLock) != nullptr) {
        Report("spinlock.free-held", "NDIS spin lock " + Ptr(SpinLock) + " freed while held " +
                                         Where(__builtin_return_address(0)));
    }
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
