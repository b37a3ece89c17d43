// NET_BUFFER_LIST pools and MDLs. Every NBL is one pool block with the pool's
// tag (the NBL, its NET_BUFFER when the pool preallocates one, its context),
// taken through ExAllocatePoolWithTag so that the ledger, the tag and
// Nth-allocation faults and the leak check see it. Pools, NBLs and MDLs are
// tracked objects: one still alive at unload is a leak, and a pool freed
// while NBLs of it are out is a finding.
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include <ndis.h>

#include "kernel/internal.h"

using namespace tavro::plat;
using namespace tavro::plat::kern;

namespace {

// The kind strings are passed to both the track and the untrack calls, so each pair must use the
// same constant.
constexpr const char *kPoolKind = "NET_BUFFER_LIST pool";
constexpr const char *kNblKind = "NET_BUFFER_LIST";
constexpr const char *kMdlKind = "MDL";
constexpr ULONG_PTR kPageSize = 4096;

// The pool behind an NDIS_HANDLE; lives in a pool block of the pool's tag.
struct NblPool {
    // The pool's own block and its NBL blocks are allocated with this tag, and it has to be passed
    // again when they are freed.
    ULONG tag;
    bool allocateNetBuffer;
    USHORT contextSize;
    NDIS_HANDLE owner;
    // Guards `live`. Where both locks are needed, gPoolsMu is taken first and this one inside it,
    // as in NdisFreeNetBufferList; the reverse order could deadlock.
    std::mutex mu;
    std::set<PNET_BUFFER_LIST> live;   // NBLs handed out and not freed
};

std::mutex gPoolsMu;
// Membership here is what makes a pool handle valid. It is guarded by gPoolsMu.
std::set<NblPool *> gPools;
std::mutex gMdlsMu;
// MDLs handed out by NdisAllocateMdl and not freed, guarded by gMdlsMu.
std::set<PMDL> gMdls;

std::string TagText(ULONG tag) { return "'" + PoolTagName(tag) + "'"; }

// Looks the handle up by address before anything reads through it, so a freed pool or a foreign
// pointer is reported without being dereferenced. `call` and `ra` go into the report to name the
// driver's call.
NblPool *PoolFromHandle(NDIS_HANDLE handle, const char *call, const void *ra)
{
    std::lock_guard<std::mutex> lk(gPoolsMu);
    auto *pool = static_cast<NblPool *>(handle);
    if (handle == nullptr || gPools.count(pool) == 0) {
        Report("ndis.nbl-pool-unknown", std::string(call) + " " + Where(ra) + " with pool handle " + Ptr(handle) +
                                            ", which is not a live NET_BUFFER_LIST pool");
        return nullptr;
    }
    return pool;
}

// The MDL of the chain that holds byte `offset`, and the offset inside it.
void LocateOffset(PMDL chain, ULONG offset, PMDL *mdl, ULONG *mdlOffset)
{
    // With MDLs of 100 and 50 bytes, offset 120 gives the second MDL at 20, and offset 100 gives
    // the second at 0. The walk stops at the last MDL, so offset 150 gives the second at 50, just
    // past its bytes. A null chain gives a null MDL and the offset unchanged.
    PMDL m = chain;
    while (m != nullptr && offset >= m->ByteCount && m->Next != nullptr) {
        offset -= m->ByteCount;
        m = m->Next;
    }
    *mdl = m;
    *mdlOffset = offset;
}

ULONG ChainLength(PMDL chain)
{
    ULONG total = 0;
    for (PMDL m = chain; m != nullptr; m = m->Next) {
        total += m->ByteCount;
    }
    return total;
}

// Shared by both NBL allocators. The checks come before the pool allocation, so a refusal has
// nothing to undo. `call` is the name used in reports and also the one by which a fault can be
// injected.
PNET_BUFFER_LIST AllocateNbl(NDIS_HANDLE poolHandle, USHORT contextSize, USHORT contextBackFill, bool withNetBuffer,
                             const char *call, const void *ra)
{
    if (!CheckIrql(DISPATCH_LEVEL, call, ra)) {
        return nullptr;
    }
    NblPool *pool = PoolFromHandle(poolHandle, call, ra);
    if (pool == nullptr) {
        return nullptr;
    }
    if (withNetBuffer && !pool->allocateNetBuffer) {
        Report("ndis.nbl-pool-no-net-buffer", std::string(call) + " " + Where(ra) + " on pool " + Ptr(poolHandle) +
                                                  " (tag " + TagText(pool->tag) +
                                                  "), which was made without fAllocateNetBuffer");
        return nullptr;
    }
    // Zero passes. With an alignment of 16, a context size of 32 and a back-fill of 16 pass, while
    // 24 leaves a remainder of 8 and is refused.
    if ((contextSize % MEMORY_ALLOCATION_ALIGNMENT) != 0 || (contextBackFill % MEMORY_ALLOCATION_ALIGNMENT) != 0) {
        Report("ndis.nbl-context-alignment", std::string(call) + " " + Where(ra) + ": context size " +
                                                 std::to_string(contextSize) + " and back-fill " +
                                                 std::to_string(contextBackFill) + " must be multiples of " +
                                                 std::to_string(MEMORY_ALLOCATION_ALIGNMENT));
        return nullptr;
    }
    LONG failStatus = 0;
    // The injected status is dropped, because this function can express failure just as a null
    // pointer.
    if (FaultCallShouldFail(call, &failStatus)) {
        return nullptr;
    }

    size_t contextBytes = size_t(contextSize) + contextBackFill;
    size_t nbOffset = sizeof(NET_BUFFER_LIST);
    // The parts lie back to back: the NBL, then the NET_BUFFER if wanted, then the context.
    // Without a NET_BUFFER the context starts right behind the NBL.
    size_t contextOffset = nbOffset + (withNetBuffer ? sizeof(NET_BUFFER) : 0);
    // The context header is paid for just when there are context bytes. Size 32 with back-fill 16
    // adds the header plus 48 bytes; 0 with 0 adds nothing, and Context stays null.
    size_t total = contextOffset + (contextBytes != 0 ? FIELD_OFFSET(NET_BUFFER_LIST_CONTEXT, ContextData) + contextBytes
                                                      : 0);
    auto *block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, total, pool->tag));
    if (block == nullptr) {
        return nullptr;
    }
    // Zeroing gives the links and the fields not set below their null or zero start, including
    // FirstNetBuffer and Context when those parts are absent.
    memset(block, 0, total);
    auto *nbl = reinterpret_cast<PNET_BUFFER_LIST>(block);
    nbl->NdisPoolHandle = poolHandle;
    if (withNetBuffer) {
        auto *nb = reinterpret_cast<PNET_BUFFER>(block + nbOffset);
        nb->NdisPoolHandle = poolHandle;
        nbl->FirstNetBuffer = nb;
    }
    if (contextBytes != 0) {
        auto *context = reinterpret_cast<PNET_BUFFER_LIST_CONTEXT>(block + contextOffset);
        context->Size = USHORT(contextBytes);
        // The context starts with the back-fill still unused. With size 32 and back-fill 16, Size
        // is 48 and Offset is 16, so the caller's 32 bytes begin behind the 16 reserved ones.
        context->Offset = contextBackFill;
        nbl->Context = context;
    }
    {
        std::lock_guard<std::mutex> lk(pool->mu);
        // NdisFreeNetBufferList recognises an NBL by this entry, so it must be in place before the
        // pointer is handed out.
        pool->live.insert(nbl);
    }
    // The tag is copied so that the description captures values and not the pool. An NBL can stay
    // tracked after its pool is freed, and its description must still be possible to build then.
    const ULONG tag = pool->tag;
    TrackObjectDescribed(kNblKind, nbl, [poolHandle, tag, ra] {
        return "NBL of pool " + Ptr(poolHandle) + " (tag " + TagText(tag) + "), allocated " + Where(ra);
    });
    return nbl;
}

}  // namespace

extern "C" NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle,
                                                     PNET_BUFFER_LIST_POOL_PARAMETERS Parameters)
{
    // Taken in the exported function itself, so that it is the address in the driver that made the
    // call. Taken in a helper, it would point back into this code.
    const void *ra = __builtin_return_address(0);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisAllocateNetBufferListPool", ra)) {
        return nullptr;
    }
    // The null test must come first, since the header check is given an address inside the
    // structure.
    if (Parameters == nullptr ||
        !VerifyNdisObjectHeader(&Parameters->Header, NDIS_OBJECT_TYPE_DEFAULT,
                                {{NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                                  NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1}},
                                "NET_BUFFER_LIST_POOL_PARAMETERS of NdisAllocateNetBufferListPool")) {
        return nullptr;
    }
    if ((Parameters->ContextSize % MEMORY_ALLOCATION_ALIGNMENT) != 0) {
        Report("ndis.nbl-context-alignment", "NdisAllocateNetBufferListPool " + Where(ra) + ": ContextSize " +
                                                 std::to_string(Parameters->ContextSize) + " is not a multiple of " +
                                                 std::to_string(MEMORY_ALLOCATION_ALIGNMENT));
        return nullptr;
    }
    if (Parameters->DataSize != 0) {
        // Preallocated data buffers are not part of the stand-in.
        Report("ndis.unsupported", "NdisAllocateNetBufferListPool " + Where(ra) + ": DataSize " +
                                       std::to_string(Parameters->DataSize) + " (only 0 is supported)");
        return nullptr;
    }
    LONG failStatus = 0;
    if (FaultCallShouldFail("NdisAllocateNetBufferListPool", &failStatus)) {
        return nullptr;
    }
    void *block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NblPool), Parameters->PoolTag);
    if (block == nullptr) {
        return nullptr;
    }
    // Pool memory is raw, and the mutex and the set need their constructors, hence the placement
    // new. NdisFreeNetBufferListPool runs the destructor by hand to match.
    auto *pool = new (block) NblPool;
    pool->tag = Parameters->PoolTag;
    pool->allocateNetBuffer = Parameters->fAllocateNetBuffer != FALSE;
    pool->contextSize = Parameters->ContextSize;
    pool->owner = NdisHandle;
    {
        std::lock_guard<std::mutex> lk(gPoolsMu);
        // Published after the fields are filled in, because from here on PoolFromHandle accepts
        // the handle.
        gPools.insert(pool);
    }
    TrackObject(kPoolKind, pool, "pool with tag " + TagText(pool->tag) + ", allocated " + Where(ra));
    return pool;
}

extern "C" VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle)
{
    const void *ra = __builtin_return_address(0);
    // The result is ignored: a free at the wrong IRQL still goes ahead, whereas the allocators
    // give up.
    CheckIrql(DISPATCH_LEVEL, "NdisFreeNetBufferListPool", ra);
    NblPool *pool = PoolFromHandle(PoolHandle, "NdisFreeNetBufferListPool", ra);
    if (pool == nullptr) {
        return;
    }
    size_t outstanding;
    {
        // The lock is held just for the count. It must be released before the pool is destroyed
        // further down, as the mutex is part of the pool.
        std::lock_guard<std::mutex> lk(pool->mu);
        outstanding = pool->live.size();
    }
    if (outstanding != 0) {
        // The NBLs stay tracked, so the unload check names each of them.
        Report("ndis.nbl-pool-not-empty", "NdisFreeNetBufferListPool " + Where(ra) + " of pool " + Ptr(PoolHandle) +
                                              " (tag " + TagText(pool->tag) + ") with " +
                                              std::to_string(outstanding) + " NBL(s) not returned to it");
    }
    {
        std::lock_guard<std::mutex> lk(gPoolsMu);
        // From here the handle is unknown. NBLs still out can no longer be found through a live
        // pool, so freeing one later is reported as ndis.nbl-unknown and its block is not
        // released.
        gPools.erase(pool);
    }
    UntrackObject(kPoolKind, pool);
    // Copied before the destructor runs, since the pool's fields must not be read afterwards but
    // the free still needs the tag.
    ULONG tag = pool->tag;
    pool->~NblPool();
    ExFreePoolWithTag(pool, tag);
}

extern "C" PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                                  USHORT ContextBackFill, PMDL MdlChain,
                                                                  ULONG DataOffset, SIZE_T DataLength)
{
    const void *ra = __builtin_return_address(0);
    // Checked before anything is allocated. For a chain of 150 bytes, offset 100 with length 50
    // ends exactly at 150 and passes; length 51 is refused. Without a chain there is nothing to
    // measure against, and the check is skipped.
    if (MdlChain != nullptr && SIZE_T(DataOffset) + DataLength > ChainLength(MdlChain)) {
        Report("ndis.net-buffer-range", "NdisAllocateNetBufferAndNetBufferList " + Where(ra) + ": offset " +
                                            std::to_string(DataOffset) + " + length " + std::to_string(DataLength) +
                                            " is past the " + std::to_string(ChainLength(MdlChain)) +
                                            " bytes the MDL chain describes");
        return nullptr;
    }
    PNET_BUFFER_LIST nbl =
        AllocateNbl(PoolHandle, ContextSize, ContextBackFill, true, "NdisAllocateNetBufferAndNetBufferList", ra);
    if (nbl == nullptr) {
        return nullptr;
    }
    // Not null here, because AllocateNbl was asked for a NET_BUFFER and has set the pointer.
    PNET_BUFFER nb = nbl->FirstNetBuffer;
    nb->MdlChain = MdlChain;
    nb->DataOffset = DataOffset;
    nb->DataLength = ULONG(DataLength);
    // CurrentMdl and CurrentMdlOffset express DataOffset as a position in the chain, so the three
    // must agree.
    LocateOffset(MdlChain, DataOffset, &nb->CurrentMdl, &nb->CurrentMdlOffset);
    return nbl;
}

extern "C" PNET_BUFFER_LIST NdisAllocateNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                      USHORT ContextBackFill)
{
    // Passing false leaves FirstNetBuffer null, even on a pool made with fAllocateNetBuffer.
    return AllocateNbl(PoolHandle, ContextSize, ContextBackFill, false, "NdisAllocateNetBufferList",
                       __builtin_return_address(0));
}

extern "C" VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "NdisFreeNetBufferList", ra);
    if (NetBufferList == nullptr) {
        Report("ndis.nbl-unknown", "NdisFreeNetBufferList " + Where(ra) + " of a NULL NBL");
        return;
    }
    // The pool handle is read before the NBL is known to be live only to
    // find its pool; an NBL that no live pool holds is reported without
    // touching its memory further.
    NblPool *pool = nullptr;
    {
        // gPoolsMu is held for the whole search so that no pool leaves the set while it is walked.
        // Looking up and erasing under the pool's own lock means that a second free of the same
        // NBL finds no owner.
        std::lock_guard<std::mutex> lk(gPoolsMu);
        for (NblPool *p : gPools) {
            std::lock_guard<std::mutex> plk(p->mu);
            if (p->live.count(NetBufferList) != 0) {
                pool = p;
                p->live.erase(NetBufferList);
                break;
            }
        }
    }
    if (pool == nullptr) {
        Report("ndis.nbl-unknown", "NdisFreeNetBufferList " + Where(ra) + " of NBL " + Ptr(NetBufferList) +
                                       ", which no live pool handed out (freed twice, or not an NBL of a pool)");
        return;
    }
    // This address repeats the layout of AllocateNbl, where the NET_BUFFER follows the NBL
    // directly. Change the two together.
    auto *preallocated = pool->allocateNetBuffer
                             ? reinterpret_cast<PNET_BUFFER>(reinterpret_cast<PUCHAR>(NetBufferList) +
                                                             sizeof(NET_BUFFER_LIST))
                             : nullptr;
    // A finding only: the NBL is still freed below. The foreign NET_BUFFER is not freed here.
    if (NetBufferList->FirstNetBuffer != nullptr && NetBufferList->FirstNetBuffer != preallocated) {
        Report("ndis.nbl-free-net-buffers", "NdisFreeNetBufferList " + Where(ra) + " of NBL " + Ptr(NetBufferList) +
                                                ", which still carries a NET_BUFFER that was not allocated with it");
    }
    // Untracked before the block is released, because the allocator may hand out the same address
    // again at once. The free then releases the NBL together with the NET_BUFFER and context in
    // its block.
    UntrackObject(kNblKind, NetBufferList);
    ExFreePoolWithTag(NetBufferList, pool->tag);
}

extern "C" PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length)
{
    const void *ra = __builtin_return_address(0);
    if (!CheckIrql(DISPATCH_LEVEL, "NdisAllocateMdl", ra)) {
        return nullptr;
    }
    // A null address is accepted with length 0, which gives an MDL that describes no bytes.
    if (VirtualAddress == nullptr && Length != 0) {
        Report("ndis.mdl-address", "NdisAllocateMdl " + Where(ra) + " of " + std::to_string(Length) +
                                       " bytes at a NULL address");
        return nullptr;
    }
    LONG failStatus = 0;
    if (FaultCallShouldFail("NdisAllocateMdl", &failStatus)) {
        return nullptr;
    }
    // Comes from the C++ heap and not from a pool block, so NdisFreeMdl must release it with
    // delete. The nothrow form turns a failed allocation into the null result callers expect.
    auto *mdl = new (std::nothrow) MDL;
    if (mdl == nullptr) {
        return nullptr;
    }
    auto va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    memset(mdl, 0, sizeof(*mdl));
    mdl->Next = nullptr;
    mdl->Size = CSHORT(sizeof(MDL));
    mdl->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
    mdl->MappedSystemVa = VirtualAddress;
    // Splits the address into page start and offset. Address 0x12345 gives StartVa 0x12000 and
    // ByteOffset 0x345; added together they give the address back.
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~(kPageSize - 1));
    mdl->ByteOffset = ULONG(va & (kPageSize - 1));
    mdl->ByteCount = Length;
    {
        std::lock_guard<std::mutex> lk(gMdlsMu);
        gMdls.insert(mdl);
    }
    TrackObjectDescribed(kMdlKind, mdl, [Length, NdisHandle, ra] {
        return "MDL over " + std::to_string(Length) + " bytes, allocated by handle " + Ptr(NdisHandle) + " " +
               Where(ra);
    });
    return mdl;
}

extern "C" VOID NdisFreeMdl(PMDL Mdl)
{
    const void *ra = __builtin_return_address(0);
    CheckIrql(DISPATCH_LEVEL, "NdisFreeMdl", ra);
    {
        std::lock_guard<std::mutex> lk(gMdlsMu);
        // The erase is lookup and removal in one step, so a second free of the same MDL gets 0 and
        // is reported. The pointer is not dereferenced before it is known.
        if (Mdl == nullptr || gMdls.erase(Mdl) == 0) {
            Report("ndis.mdl-unknown", "NdisFreeMdl " + Where(ra) + " of " + Ptr(Mdl) +
                                           ", which NdisAllocateMdl did not hand out (or it was freed before)");
            return;
        }
    }
    // Frees this one descriptor. Next is not followed, so each MDL of a chain needs its own call,
    // and the memory it describes is left alone.
    UntrackObject(kMdlKind, Mdl);
    delete Mdl;
}
