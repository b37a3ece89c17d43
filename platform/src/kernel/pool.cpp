// Pool allocation with a per-tag ledger, fault injection (the Nth allocation,
// every allocation of a tag, a named platform call), and lookaside lists,
// whose entries go through the same ledger with the list's tag.
//
// Blocks are filled with a garbage pattern when allocated (the driver must
// initialise what it uses) and poisoned when freed.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kernel/internal.h"

using namespace tavro::plat;
using namespace tavro::plat::kern;

namespace {

constexpr unsigned char kFreshPattern = 0xA5;
constexpr unsigned char kFreedPattern = 0xDD;
// Blocks are aligned for the cache-aligned structures drivers embed.
constexpr size_t kPoolAlignment = 64;

// What the pool remembers about a live block. The size is the one requested, so a zero-byte
// request is recorded as 0 although one byte is really allocated.
struct PoolBlock {
    ULONG tag;
    SIZE_T size;
    POOL_TYPE type;
    const void *allocatedFrom;
};

// The status to hand out and how many more times to do so; the entry is removed when the count
// runs down to zero.
struct CallFault {
    LONG status;
    unsigned count;
};

struct Pool {
    // Guards every other member except callsArmed, which is also read without it.
    std::mutex mu;
    std::map<void *, PoolBlock> live;
    std::set<void *> freed;  // freed and not handed out again
    std::map<ULONG, PoolTagStats> ledger;
    // Counts failed attempts as well as successful ones. FaultClear leaves it running, so fault
    // numbers are always relative to the current value.
    uint64_t attempts = 0;
    uint64_t failAt = 0;     // attempt number that fails, 0 for none
    std::set<ULONG> failTags;
    std::atomic<bool> callsArmed{false};  // callFaults is not empty: calls on hot paths skip the lock otherwise
    std::map<std::string, CallFault> callFaults;
};

Pool &P()
{
    // Allocated once and never deleted, so threads still running during process exit never meet a
    // destroyed pool.
    static Pool *pool = new Pool;
    return *pool;
}

// The lowest bit of the pool type marks paged memory: PagedPool is 1, while NonPagedPoolNx is 512
// and gives 0.
bool IsPaged(POOL_TYPE type) { return (unsigned(type) & 1) != 0; }

std::string TagText(ULONG tag) { return "'" + PoolTagName(tag) + "'"; }

// Counts the attempt and decides whether it fails. Under the pool lock.
bool ShouldFailLocked(Pool &p, ULONG tag)
{
    // Counted before the comparison, so with 10 attempts made and failAt at 11 the very next
    // allocation fails. That fault fires once, whereas a tag in failTags keeps failing until
    // FaultClear.
    p.attempts++;
    if (p.failAt != 0 && p.attempts == p.failAt) {
        p.failAt = 0;
        return true;
    }
    return p.failTags.count(tag) != 0;
}

// Returns null for an injected fault or when the system has no memory; both count as attempts but
// leave the ledger untouched. Misuse is only reported here: if Report returns, the allocation goes
// ahead.
PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const char *call, const void *ra)
{
    PlatThread *self = Self();
    if (self->irql > DISPATCH_LEVEL) {
        Report("irql.too-high", std::string(call) + " " + Where(ra) + " at " + IrqlName(self->irql) +
                                    " (tag " + TagText(tag) + "); pool allocation is allowed up to DISPATCH_LEVEL");
    } else if (IsPaged(type) && self->irql == DISPATCH_LEVEL) {
        Report("pool.paged-at-dispatch", std::string(call) + " " + Where(ra) + " of paged pool (tag " +
                                             TagText(tag) + ") at DISPATCH_LEVEL");
    }
    if (!PoolTagAllowed(tag)) {
        Report("pool.tag-not-allowed", std::string(call) + " " + Where(ra) + " with tag " + TagText(tag) +
                                           ", which is not one of the driver's pool tags");
    }
    Pool &p = P();
    {
        // The lock covers just the fault decision. The block is allocated and filled outside it,
        // which is fine because no other thread knows the pointer yet.
        std::lock_guard<std::mutex> lk(p.mu);
        if (ShouldFailLocked(p, tag)) {
            return nullptr;
        }
    }
    void *block = nullptr;
    // posix_memalign may return null for size zero, which callers would take for a failure, so at
    // least one byte is requested.
    size_t rounded = size == 0 ? 1 : size;
    if (posix_memalign(&block, kPoolAlignment, rounded) != 0) {
        return nullptr;
    }
    memset(block, kFreshPattern, rounded);
    std::lock_guard<std::mutex> lk(p.mu);
    p.live[block] = PoolBlock{tag, size, type, ra};
    // The system allocator may hand out an address that was freed earlier; it is live again, so it
    // must leave the freed set.
    p.freed.erase(block);
    PoolTagStats &s = p.ledger[tag];
    s.allocations++;
    s.liveBlocks++;
    s.liveBytes += size;
    // Peaks are taken after the counters grow and never fall: live blocks of 100 and 50 bytes give
    // a peak of 150, which stays once they are freed.
    s.peakBlocks = std::max(s.peakBlocks, s.liveBlocks);
    s.peakBytes = std::max(s.peakBytes, s.liveBytes);
    return block;
}

// Frees a block; `tag` 0 means no tag check. `length` 0 means no length check.
void Free(PVOID block, bool checkTag, ULONG tag, SIZE_T length, const char *call, const void *ra)
{
    // The IRQL check comes first and does not depend on whether the block is known.
    CheckIrql(DISPATCH_LEVEL, call, ra);
    Pool &p = P();
    std::unique_lock<std::mutex> lk(p.mu);
    auto it = p.live.find(block);
    if (it == p.live.end()) {
        // Looked up before the lock is dropped, so the answer matches the failed search above. A
        // null pointer also lands here and is reported as unknown, since null is never recorded.
        bool twice = p.freed.count(block) != 0;
        lk.unlock();
        Report(twice ? "pool.double-free" : "pool.unknown-pointer",
               std::string(call) + " " + Where(ra) + " of " + Ptr(block) +
                   (twice ? ", which was already freed" : ", which is not an allocated pool block"));
        return;
    }
    // A copy, because the lock is released around the reports below and another thread may erase
    // the entry meanwhile.
    PoolBlock b = it->second;
    // The flag alone decides whether tags are compared, so a tag of 0 passed with the flag set is
    // still checked. A mismatch is reported and the block is freed all the same.
    if (checkTag && b.tag != tag) {
        // The mutex is not recursive: anything reached from Report that reads the ledger would
        // deadlock if it were still held.
        lk.unlock();
        Report("pool.wrong-tag", std::string(call) + " " + Where(ra) + " of " + Ptr(block) + " with tag " +
                                     TagText(tag) + "; it was allocated with tag " + TagText(b.tag));
        lk.lock();
    }
    if (length != 0 && length != b.size) {
        lk.unlock();
        Report("pool.free-length", std::string(call) + " " + Where(ra) + " of " + Ptr(block) + " (tag " +
                                       TagText(b.tag) + ") with length " + std::to_string(length) +
                                       "; it was allocated with " + std::to_string(b.size));
        lk.lock();
    }
    // The iterator may have gone stale while the lock was released, so the block is looked up
    // again. If another thread freed it in between, there is nothing left to do.
    it = p.live.find(block);
    if (it == p.live.end()) {
        return;
    }
    // The entry must go before free() runs. Once the memory is returned, another thread can
    // receive the same address and register it, and a later erase would remove that new block's
    // record.
    p.live.erase(it);
    p.freed.insert(block);
    // Charged to the tag the block was allocated with, not the one passed in, so the ledger
    // balances even after a wrong-tag free.
    PoolTagStats &s = p.ledger[b.tag];
    s.frees++;
    s.liveBlocks--;
    s.liveBytes -= b.size;
    lk.unlock();
    // Has to happen while the memory still belongs to this block, since after free() the same
    // addresses may serve a new one.
    SpinLockForgetRange(block, b.size);
    memset(block, kFreedPattern, b.size == 0 ? 1 : b.size);
    free(block);
}

}  // namespace

namespace tavro::plat {

// Returns a snapshot by value. A tag stays in it after its last block is freed, with zero live
// blocks and its totals and peaks kept.
std::map<ULONG, PoolTagStats> PoolLedger()
{
    Pool &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    return p.ledger;
}

uint64_t PoolAllocationCount()
{
    Pool &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    return p.attempts;
}

void FaultFailNthAllocation(uint64_t n)
{
    Pool &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    // Turns a relative count into an absolute attempt number: after 41 attempts, n = 3 gives 44,
    // so two more succeed and the third fails. A new call replaces the pending fault, and 0
    // cancels it.
    p.failAt = n == 0 ? 0 : p.attempts + n;
}

void FaultFailTag(ULONG tag)
{
    Pool &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    // Tags accumulate over calls; FaultClear is what removes them.
    p.failTags.insert(tag);
}

void FaultClear()
{
    Pool &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    p.failAt = 0;
    p.failTags.clear();
    p.callFaults.clear();
    p.callsArmed.store(false, std::memory_order_release);
}

// Setting a fault for the same call again replaces its status and remaining count rather than
// adding to them.
void FaultFailCall(const std::string &call, LONG status, unsigned count)
{
    Pool &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    p.callFaults[call] = CallFault{status, count};
    p.callsArmed.store(true, std::memory_order_release);
}

// Uses up one failure of the named call when it returns true. The status is written only then, so
// callers must not read it after false.
bool FaultCallShouldFail(const std::string &call, LONG *status)
{
    Pool &p = P();
    if (!p.callsArmed.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard<std::mutex> lk(p.mu);
    auto it = p.callFaults.find(call);
    // The zero test also protects the unsigned decrement below, which would wrap round to a huge
    // count.
    if (it == p.callFaults.end() || it->second.count == 0) {
        return false;
    }
    *status = it->second.status;
    // With a count of 2, the first call leaves 1, the second reaches 0 and drops the entry, and
    // the third is not failed. The flag is cleared only when no other call has a fault left.
    if (--it->second.count == 0) {
        p.callFaults.erase(it);
        p.callsArmed.store(!p.callFaults.empty(), std::memory_order_release);
    }
    return true;
}

bool FaultCallShouldFail(const char *call, LONG *status)
{
    // Tested here as well so that, with no fault armed, a hot path does not even build the
    // std::string.
    if (!P().callsArmed.load(std::memory_order_acquire)) {
        return false;
    }
    return FaultCallShouldFail(std::string(call), status);
}

std::string PoolTagName(ULONG tag)
{
    std::string name;
    for (int i = 0; i < 4; ++i) {
        // The lowest byte is the first character, so 0x6F6F4654 reads as TFoo. Unprintable bytes
        // become escapes, for example \x00, so a name can be longer than four characters.
        unsigned char c = (tag >> (8 * i)) & 0xFF;
        if (c >= 0x20 && c < 0x7F) {
            name += char(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            name += buf;
        }
    }
    return name;
}

}  // namespace tavro::plat

namespace tavro::plat::kern {

// Lets other kernel code take part in fault injection without allocating here. Each call counts as
// an attempt and can use up the pending Nth failure, but adds nothing to the ledger.
bool PoolFaultShouldFail(ULONG tag)
{
    Pool &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    return ShouldFailLocked(p, tag);
}

void CheckPoolAtUnload(std::vector<std::pair<std::string, std::string>> &out)
{
    Pool &p = P();
    std::lock_guard<std::mutex> lk(p.mu);
    // Holds pointers into the live map, which stay valid because the lock is kept until the
    // findings are written.
    std::map<ULONG, std::vector<const std::pair<void *const, PoolBlock> *>> byTag;
    for (const auto &entry : p.live) {
        byTag[entry.second.tag].push_back(&entry);
    }
    for (const auto &[tag, blocks] : byTag) {
        uint64_t bytes = 0;
        for (const auto *b : blocks) {
            bytes += b->second.size;
        }
        // A group is created only when a block is put in it, so front() exists. It is the block
        // with the lowest address, not the oldest one.
        const auto &first = *blocks.front();
        out.emplace_back("leak.pool", std::to_string(blocks.size()) + " pool block(s), " + std::to_string(bytes) +
                                          " bytes, with tag " + TagText(tag) + " still allocated at unload (e.g. " +
                                          Ptr(first.first) + ", " + std::to_string(first.second.size) +
                                          " bytes, allocated " + Where(first.second.allocatedFrom) + ")");
    }
}

}  // namespace tavro::plat::kern

// The return address is read in the exported function itself, so that reports name the driver's
// call site; read inside Allocate, it would point into this wrapper. The other entry points do the
// same.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag, "ExAllocatePoolWithTag", __builtin_return_address(0));
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, true, Tag, 0, "ExFreePoolWithTag", __builtin_return_address(0)); }

// Without a tag or length to compare, only the IRQL and whether the block is live are checked.
VOID ExFreePool(PVOID P) { Free(P, false, 0, 0, "ExFreePool", __builtin_return_address(0)); }

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID *VirtualAddress, UINT Length, ULONG Tag)
{
    *VirtualAddress = Allocate(NonPagedPoolNx, Length, Tag, "NdisAllocateMemoryWithTag", __builtin_return_address(0));
    return *VirtualAddress != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// The handle and the priority have no effect: the request is served like any other nonpaged
// allocation.
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority)
{
    return Allocate(NonPagedPoolNx, Length, Tag, "NdisAllocateMemoryWithTagPriority", __builtin_return_address(0));
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags)
{
    // Checks the length instead of the tag; a length of 0 skips that check too. The memory flags
    // are ignored.
    Free(VirtualAddress, false, 0, Length, "NdisFreeMemory", __builtin_return_address(0));
}

VOID NdisFreeMemoryWithTagPriority(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, ULONG Tag)
{
    Free(VirtualAddress, true, Tag, 0, "NdisFreeMemoryWithTagPriority", __builtin_return_address(0));
}

// Lookaside lists keep no cache of free entries, so that every entry is an
// allocation the ledger, the leak check and fault injection see.
namespace {

constexpr const char *kLookasideKind = "lookaside-list";

// Null callbacks select the pool functions above. The depth is only stored, as no entries are
// cached.
void InitLookaside(PNPAGED_LOOKASIDE_LIST l, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free, SIZE_T size, ULONG tag,
                   USHORT depth, const void *ra)
{
    memset(l, 0, sizeof(*l));
    l->L.Type = NonPagedPoolNx;
    l->L.Tag = tag;
    l->L.Size = ULONG(size);
    l->L.Allocate = allocate;
    l->L.Free = free;
    l->L.Depth = depth;
    l->L.MaximumDepth = depth;
    InitializeListHead(&l->L.ListEntry);
    TrackObject(kLookasideKind, l, "tag " + TagText(tag) + ", entries of " + std::to_string(size) +
                                       " bytes, initialised " + Where(ra));
}

void DeleteLookaside(PNPAGED_LOOKASIDE_LIST l, const char *call, const void *ra)
{
    // Whether the list was known is judged by the tracked count: removing an unknown list leaves
    // it unchanged. Entries still allocated are not looked at here; those from the pool turn up in
    // the leak check.
    size_t before = TrackedCount(kLookasideKind);
    UntrackObject(kLookasideKind, l);
    if (TrackedCount(kLookasideKind) == before) {
        Report("lookaside.unknown", std::string(call) + " " + Where(ra) + " of " + Ptr(l) +
                                        ", which is not an initialised lookaside list");
    }
}

PVOID AllocateEntry(PNPAGED_LOOKASIDE_LIST l, const char *call, const void *ra)
{
    __atomic_fetch_add(&l->L.TotalAllocates, 1, __ATOMIC_RELAXED);
    // Every allocation is also a miss because nothing is cached. Relaxed atomics suffice, as the
    // counters order no other data.
    __atomic_fetch_add(&l->L.AllocateMisses, 1, __ATOMIC_RELAXED);
    // A driver's own callback replaces the pool call, so the entry reaches the ledger only if the
    // callback allocates from the pool itself.
    if (l->L.Allocate != nullptr) {
        return l->L.Allocate(l->L.Type, l->L.Size, l->L.Tag);
    }
    return Allocate(l->L.Type, l->L.Size, l->L.Tag, call, ra);
}

void FreeEntry(PNPAGED_LOOKASIDE_LIST l, PVOID entry, const char *call, const void *ra)
{
    __atomic_fetch_add(&l->L.TotalFrees, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&l->L.FreeMisses, 1, __ATOMIC_RELAXED);
    if (l->L.Free != nullptr) {
        l->L.Free(entry);
        return;
    }
    // The list's tag is checked, so an entry allocated under another tag is reported as a
    // wrong-tag free.
    Free(entry, true, l->L.Tag, 0, call, ra);
}

}  // namespace

// The parameters Allocate and Free hide the pool functions of the same names inside this body.
// Flags is not used.
VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    InitLookaside(Lookaside, Allocate, Free, Size, Tag, Depth, __builtin_return_address(0));
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    DeleteLookaside(Lookaside, "ExDeleteNPagedLookasideList", __builtin_return_address(0));
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    return AllocateEntry(Lookaside, "ExAllocateFromNPagedLookasideList", __builtin_return_address(0));
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    FreeEntry(Lookaside, Entry, "ExFreeToNPagedLookasideList", __builtin_return_address(0));
}

VOID NdisInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                       PFREE_FUNCTION Free, ULONG Flags, ULONG Size, ULONG Tag, USHORT Depth)
{
    InitLookaside(Lookaside, Allocate, Free, Size, Tag, Depth, __builtin_return_address(0));
}

VOID NdisDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    DeleteLookaside(Lookaside, "NdisDeleteNPagedLookasideList", __builtin_return_address(0));
}

// Shares its path with the Ex variant; only the name shown in reports differs. Returns null when
// the allocation fails.
PVOID NdisAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    return AllocateEntry(Lookaside, "NdisAllocateFromNPagedLookasideList", __builtin_return_address(0));
}

VOID NdisFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    FreeEntry(Lookaside, Entry, "NdisFreeToNPagedLookasideList", __builtin_return_address(0));
}
