// NDIS read-write locks of both generations. One lock word holds the
// reader count (bits 0-31), the count of writers waiting (bits 32-62) and
// the writer bit (63). Writers waiting keep new readers out, except a thread
// that already reads the lock (read acquisition may recurse). Holders run at
// DISPATCH_LEVEL; release restores the IRQL the lock state saved.
#include <sched.h>

#include <atomic>
#include <set>
#include <unordered_map>

#include "ndis/ndis_internal.h"

namespace tavro::ndis {
namespace {

// Both lock interfaces run the same steps: Enter raises the IRQL, AcquireRead or AcquireWrite
// spins on the lock word with compare-and-swap, Release checks and drops the hold, and Leave
// lowers the IRQL. The caller's lock state carries the kind of hold and the old IRQL from acquire
// to release, while tReads keeps the per-thread counts that recursive reads need. The older
// interface lays the word and the writer over the caller's NDIS_RW_LOCK. The newer one allocates
// its locks and looks a pointer up in gLiveLocks before using it.
constexpr uint64_t kWriter = 1ULL << 63;
// Adding this counts one more waiting writer and leaves the reader bits alone: 0x100000002 means
// two readers and one waiting writer.
constexpr uint64_t kWaitingOne = 1ULL << 32;
constexpr uint64_t kWaitingMask = ((1ULL << 31) - 1) << 32;
constexpr uint64_t kReaderMask = 0xFFFFFFFFULL;

// LockState values of both lock-state forms.
constexpr UCHAR kStateRead = 0x11;
constexpr UCHAR kStateWrite = 0x12;
// Stored in the lock state after a release, so releasing twice with the same state ends in the
// no-hold report. A zeroed state ends there too, since none of the three values is 0.
constexpr UCHAR kStateReleased = 0x10;

// Reads this thread holds, per lock word (for recursive reads).
thread_local std::unordered_map<const void *, unsigned> tReads;

// Uses the CPU's pause hint for the first 63 calls of an acquisition, then yields the processor,
// so that a preempted holder can run and let go.
void Pause(unsigned &spins)
{
    if (++spins < 64) {
        __builtin_ia32_pause();
    } else {
        sched_yield();
    }
}

std::string Where(const char *call, const void *lock)
{
    return std::string(call) + " on lock " + detail::Hex(reinterpret_cast<uintptr_t>(lock), 12);
}

// Raises to DISPATCH_LEVEL (or checks the caller is there already) and
// returns the IRQL to restore.
KIRQL Enter(const char *call, const void *lock, bool atDispatch)
{
    KIRQL current = KeGetCurrentIrql();
    if (atDispatch) {
        // Passing the flag at the wrong IRQL is reported, but the acquisition goes on at that
        // IRQL.
        if (current != DISPATCH_LEVEL) {
            plat::VerifierReport("ndis.rwlock-irql", Where(call, lock) + ": NDIS_RWL_AT_DISPATCH_LEVEL passed at IRQL " +
                                                          std::to_string(current));
        }
        return current;
    }
    // Going to DISPATCH_LEVEL from here would lower the IRQL, not raise it, so it is left alone.
    if (current > DISPATCH_LEVEL) {
        plat::VerifierReport("ndis.rwlock-irql", Where(call, lock) + ": acquired at IRQL " + std::to_string(current) +
                                                      " (above DISPATCH_LEVEL)");
        return current;
    }
    KIRQL old = current;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void AcquireRead(uint64_t *word, const char *call)
{
    // A first read creates the entry at 0. The reference stays valid while spinning, because the
    // map belongs to this thread and nothing here inserts into it again.
    unsigned &mine = tReads[word];
    unsigned spins = 0;
    for (;;) {
        uint64_t v = __atomic_load_n(word, __ATOMIC_RELAXED);
        // A thread that already reads must pass waiting writers. Otherwise it would wait for a
        // writer that is itself waiting for this thread's first read to end.
        bool blocked = (v & kWriter) != 0 || (mine == 0 && (v & kWaitingMask) != 0);
        // A full reader count has to wait, as one more would carry into the waiting-writer bits.
        // The weak exchange may fail without cause; the loop then loads the word afresh.
        if (!blocked && (v & kReaderMask) != kReaderMask &&
            __atomic_compare_exchange_n(word, &v, v + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            mine++;
            return;
        }
        Pause(spins);
    }
}

void AcquireWrite(uint64_t *word, void **writer, const char *call)
{
    void *self = KeGetCurrentThread();
    // The writer field means something only together with the writer bit. This check and the next
    // come before the loop because a hold of this thread's own cannot end while it spins there.
    if (__atomic_load_n(writer, __ATOMIC_RELAXED) == self && (__atomic_load_n(word, __ATOMIC_RELAXED) & kWriter) != 0) {
        plat::VerifierReport("ndis.rwlock-recursive-write", Where(call, word) + ": the thread already holds it for write");
    }
    auto read = tReads.find(word);
    if (read != tReads.end() && read->second != 0) {
        plat::VerifierReport("ndis.rwlock-upgrade", Where(call, word) + ": the thread holds it for read (" +
                                                         std::to_string(read->second) + " times)");
    }
    // Announcing the writer before it spins keeps new readers out, so a steady stream of readers
    // cannot starve it.
    __atomic_fetch_add(word, kWaitingOne, __ATOMIC_RELAXED);
    unsigned spins = 0;
    for (;;) {
        uint64_t v = __atomic_load_n(word, __ATOMIC_RELAXED);
        // One exchange turns a waiting writer into the holder, leaving no gap for a reader. With
        // two writers waiting and no holder, 0x200000000 becomes 0x8000000100000000: one still
        // waiting, and the writer bit set.
        if ((v & (kWriter | kReaderMask)) == 0 &&
            __atomic_compare_exchange_n(word, &v, (v - kWaitingOne) | kWriter, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            __atomic_store_n(writer, self, __ATOMIC_RELAXED);
            return;
        }
        Pause(spins);
    }
}

// Releases the hold `state` records; false (after a finding) when it is not
// a hold of this lock.
bool Release(uint64_t *word, void **writer, UCHAR state, const char *call)
{
    uint64_t v = __atomic_load_n(word, __ATOMIC_RELAXED);
    if (state == kStateRead) {
        auto mine = tReads.find(word);
        // The word tells how many reads exist but not whose they are. The thread's own entry
        // settles that, so a read must be released on the thread that took it.
        if ((v & kReaderMask) == 0 || mine == tReads.end() || mine->second == 0) {
            plat::VerifierReport("ndis.rwlock-release", Where(call, word) +
                                                            ": released for read by a thread that does not read it");
            return false;
        }
        // Dropping the entry at zero keeps the map from growing with each lock the thread has ever
        // read.
        if (--mine->second == 0) {
            tReads.erase(mine);
        }
        __atomic_fetch_sub(word, 1, __ATOMIC_RELEASE);
        return true;
    }
    if (state == kStateWrite) {
        if ((v & kWriter) == 0 || __atomic_load_n(writer, __ATOMIC_RELAXED) != KeGetCurrentThread()) {
            plat::VerifierReport("ndis.rwlock-release", Where(call, word) +
                                                            ": released for write by a thread that does not write it");
            return false;
        }
        // The writer is cleared while the bit is still set. Once the bit is gone another writer
        // may store its own thread, which a late null would wipe out.
        __atomic_store_n(writer, nullptr, __ATOMIC_RELAXED);
        // Other threads may be adding to the waiting count right now, so only the writer bit is
        // masked off; a plain store of 0 would lose them. Release order makes the writes of this
        // hold visible to the next holder.
        __atomic_fetch_and(word, ~kWriter, __ATOMIC_RELEASE);
        return true;
    }
    plat::VerifierReport("ndis.rwlock-release", Where(call, word) + ": the lock state records no hold (state " +
                                                    std::to_string(state) + ")");
    return false;
}

void Leave(const char *call, const void *lock, KIRQL restore)
{
    KIRQL current = KeGetCurrentIrql();
    // The hold is already dropped at this point; only the IRQL change is skipped.
    if (current != DISPATCH_LEVEL) {
        plat::VerifierReport("ndis.rwlock-irql", Where(call, lock) + ": released at IRQL " + std::to_string(current) +
                                                      ", not DISPATCH_LEVEL");
        return;
    }
    // A lock taken at DISPATCH_LEVEL saved that same level, so there is nothing to lower.
    if (restore < DISPATCH_LEVEL) {
        KeLowerIrql(restore);
    }
}

}  // namespace
}  // namespace tavro::ndis

// The NDIS 6.20 lock: allocated by NDIS, tracked until freed.
struct _NDIS_RW_LOCK_EX {
    uint64_t word;
    // The thread that holds the lock for write. It is set after the writer bit is won and nulled
    // before the bit is cleared.
    void *writer;
    NDIS_HANDLE owner;
};

namespace {

std::mutex gLiveLocksMutex;
std::set<PNDIS_RW_LOCK_EX> gLiveLocks;

// Looks the address up without reading through it, so a null or freed pointer gives a finding and
// not a bad access. The answer holds for the moment of the look-up, so the caller must not free
// the lock during a call that uses it.
bool ValidLockEx(PNDIS_RW_LOCK_EX lock, const char *call)
{
    bool live;
    {
        std::lock_guard<std::mutex> guard(gLiveLocksMutex);
        live = gLiveLocks.count(lock) != 0;
    }
    if (!live) {
        tavro::plat::VerifierReport("ndis.rwlock-handle", std::string(call) + ": " +
                                                              tavro::ndis::detail::Hex(reinterpret_cast<uintptr_t>(lock), 12) +
                                                              " is not a live NDIS_RW_LOCK_EX");
        return false;
    }
    return true;
}

}  // namespace

using namespace tavro;

extern "C" VOID NdisInitializeReadWriteLock(PNDIS_RW_LOCK Lock)
{
    // All zeroes is the free state: no readers, no waiting writers, no writer bit and a null
    // writer.
    RtlZeroMemory(Lock, sizeof(*Lock));
}

extern "C" VOID NdisAcquireReadWriteLock(PNDIS_RW_LOCK Lock, BOOLEAN fWrite, PLOCK_STATE LockState)
{
    // The storage of SpinLock serves as the 64-bit lock word, and Context holds the writing
    // thread.
    uint64_t *word = reinterpret_cast<uint64_t *>(&Lock->SpinLock);
    KIRQL old = ndis::Enter("NdisAcquireReadWriteLock", Lock, false);
    if (fWrite) {
        ndis::AcquireWrite(word, &Lock->Context, "NdisAcquireReadWriteLock");
        LockState->LockState = ndis::kStateWrite;
    } else {
        ndis::AcquireRead(word, "NdisAcquireReadWriteLock");
        LockState->LockState = ndis::kStateRead;
    }
    LockState->OldIrql = old;
}

extern "C" VOID NdisReleaseReadWriteLock(PNDIS_RW_LOCK Lock, PLOCK_STATE LockState)
{
    uint64_t *word = reinterpret_cast<uint64_t *>(&Lock->SpinLock);
    // When Release refuses, both the lock state and the IRQL stay as they are.
    if (ndis::Release(word, &Lock->Context, static_cast<UCHAR>(LockState->LockState), "NdisReleaseReadWriteLock")) {
        LockState->LockState = ndis::kStateReleased;
        ndis::Leave("NdisReleaseReadWriteLock", Lock, LockState->OldIrql);
    }
}

extern "C" PNDIS_RW_LOCK_EX NdisAllocateRWLock(NDIS_HANDLE NdisHandle)
{
    if (!ndis::detail::IsDriverHandle(NdisHandle) && ndis::AdapterForHandle(NdisHandle) == nullptr) {
        plat::VerifierReport("ndis.bad-handle", "NdisAllocateRWLock: " +
                                                    ndis::detail::Hex(reinterpret_cast<uintptr_t>(NdisHandle), 12) +
                                                    " is neither a miniport driver handle nor an adapter handle");
        return nullptr;
    }
    LONG status = 0;
    // A requested failure looks like a failed allocation: null comes back and nothing is tracked.
    // The status is not passed on, since this call returns only a pointer.
    if (plat::FaultCallShouldFail("NdisAllocateRWLock", &status)) {
        return nullptr;
    }
    auto *lock = new _NDIS_RW_LOCK_EX{0, nullptr, NdisHandle};
    {
        std::lock_guard<std::mutex> guard(gLiveLocksMutex);
        gLiveLocks.insert(lock);
    }
    plat::TrackObject("NDIS_RW_LOCK_EX", lock, "read-write lock owned by handle " +
                                                   ndis::detail::Hex(reinterpret_cast<uintptr_t>(NdisHandle), 12));
    return lock;
}

extern "C" VOID NdisFreeRWLock(PNDIS_RW_LOCK_EX Lock)
{
    if (!ValidLockEx(Lock, "NdisFreeRWLock")) {
        return;
    }
    // A non-zero word means a reader, a writer or a waiting writer. It is reported, and the lock
    // is freed all the same.
    if (__atomic_load_n(&Lock->word, __ATOMIC_RELAXED) != 0) {
        plat::VerifierReport("ndis.rwlock-free-held", "NdisFreeRWLock: the lock is still held or waited for");
    }
    plat::UntrackObject("NDIS_RW_LOCK_EX", Lock);
    {
        std::lock_guard<std::mutex> guard(gLiveLocksMutex);
        // The pointer leaves the set before its memory is freed. In the other order, a new lock
        // given the same address could be struck off by this erase.
        gLiveLocks.erase(Lock);
    }
    delete Lock;
}

extern "C" VOID NdisAcquireRWLockRead(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState, UCHAR Flags)
{
    plat::SeamReach("NdisAcquireRWLockRead", Lock);
    // For a pointer that is not live the call returns without a hold, leaving the IRQL and
    // LockState untouched.
    if (!ValidLockEx(Lock, "NdisAcquireRWLockRead")) {
        return;
    }
    KIRQL old = ndis::Enter("NdisAcquireRWLockRead", Lock, (Flags & NDIS_RWL_AT_DISPATCH_LEVEL) != 0);
    ndis::AcquireRead(&Lock->word, "NdisAcquireRWLockRead");
    LockState->OldIrql = old;
    LockState->LockState = ndis::kStateRead;
    LockState->Flags = Flags;
}

extern "C" VOID NdisAcquireRWLockWrite(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState, UCHAR Flags)
{
    plat::SeamReach("NdisAcquireRWLockWrite", Lock);
    if (!ValidLockEx(Lock, "NdisAcquireRWLockWrite")) {
        return;
    }
    KIRQL old = ndis::Enter("NdisAcquireRWLockWrite", Lock, (Flags & NDIS_RWL_AT_DISPATCH_LEVEL) != 0);
    ndis::AcquireWrite(&Lock->word, &Lock->writer, "NdisAcquireRWLockWrite");
    LockState->OldIrql = old;
    LockState->LockState = ndis::kStateWrite;
    LockState->Flags = Flags;
}

extern "C" VOID NdisReleaseRWLock(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState)
{
    plat::SeamReach("NdisReleaseRWLock", Lock);
    if (!ValidLockEx(Lock, "NdisReleaseRWLock")) {
        return;
    }
    if (ndis::Release(&Lock->word, &Lock->writer, LockState->LockState, "NdisReleaseRWLock")) {
        LockState->LockState = ndis::kStateReleased;
        // The stored Flags are not needed here: a lock taken with NDIS_RWL_AT_DISPATCH_LEVEL at
        // that level has it in OldIrql, and Leave then lowers nothing.
        ndis::Leave("NdisReleaseRWLock", Lock, LockState->OldIrql);
    }
}
