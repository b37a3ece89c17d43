// NET_BUFFER_LIST pools and MDLs: the pool a miniport allocates its receive
// NBLs from, the NBL and NET_BUFFER allocation calls, and MDLs over memory the
// caller owns. Layouts are the x64 ones of NDIS 6.20.
#pragma once

#include "../wdm.h"
#include "types.h"
#include "objects.h"
#include "nbl.h"

extern "C" {

// ---- NET_BUFFER_LIST pool -----------------------------------------------------------

#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1

typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    UCHAR ProtocolId;           // NDIS_PROTOCOL_ID_*; 0 for a miniport
    BOOLEAN fAllocateNetBuffer; // each NBL comes with one NET_BUFFER
    USHORT ContextSize;         // context bytes preallocated in each NBL; multiple of MEMORY_ALLOCATION_ALIGNMENT
    ULONG PoolTag;
    ULONG DataSize;             // data bytes preallocated in each NET_BUFFER; 0 for none
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;
#define NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NET_BUFFER_LIST_POOL_PARAMETERS, DataSize)
C_ASSERT(NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 == 16);

#define NDIS_PROTOCOL_ID_DEFAULT 0x00

// NdisAllocateNetBufferListPool: a pool of NBLs; NULL when it cannot be made.
// Freed with NdisFreeNetBufferListPool once every NBL of it is back.
// IRQL: <= DISPATCH_LEVEL.
NDIS_HANDLE NdisAllocateNetBufferListPool(_In_opt_ NDIS_HANDLE NdisHandle,
                                          _In_ PNET_BUFFER_LIST_POOL_PARAMETERS Parameters);

// IRQL: <= DISPATCH_LEVEL.
VOID NdisFreeNetBufferListPool(_In_ NDIS_HANDLE PoolHandle);

// NdisAllocateNetBufferAndNetBufferList: an NBL with one NET_BUFFER over
// MdlChain (DataLength bytes from DataOffset); the pool must have been made
// with fAllocateNetBuffer. NULL when it cannot be allocated.
// IRQL: <= DISPATCH_LEVEL.
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(_In_ NDIS_HANDLE PoolHandle, _In_ USHORT ContextSize,
                                                       _In_ USHORT ContextBackFill, _In_opt_ PMDL MdlChain,
                                                       _In_ ULONG DataOffset, _In_ SIZE_T DataLength);

// NdisAllocateNetBufferList: an NBL without NET_BUFFERs. IRQL: <= DISPATCH_LEVEL.
PNET_BUFFER_LIST NdisAllocateNetBufferList(_In_ NDIS_HANDLE PoolHandle, _In_ USHORT ContextSize,
                                           _In_ USHORT ContextBackFill);

// NdisFreeNetBufferList: gives an NBL (and the NET_BUFFER allocated with it)
// back to its pool. The MDLs stay the caller's. IRQL: <= DISPATCH_LEVEL.
VOID NdisFreeNetBufferList(_In_ PNET_BUFFER_LIST NetBufferList);

// ---- MDLs -----------------------------------------------------------------------------

// NdisAllocateMdl: an MDL over Length bytes of non-paged memory at
// VirtualAddress; NULL when it cannot be allocated. IRQL: <= DISPATCH_LEVEL.
PMDL NdisAllocateMdl(_In_ NDIS_HANDLE NdisHandle, _In_ PVOID VirtualAddress, _In_ UINT Length);

// IRQL: <= DISPATCH_LEVEL.
VOID NdisFreeMdl(_In_ PMDL Mdl);

}  // extern "C"
