// Memory descriptor lists, NET_BUFFER and NET_BUFFER_LIST with their
// accessors, in the x64 layouts of NDIS 6.20.
#pragma once

#include "../wdm.h"
#include "types.h"

extern "C" {

// Describes how packet data is held in memory and how drivers read and mark it. NET_BUFFER_LISTs
// link to each other through Next, a list leads to its NET_BUFFERs through FirstNetBuffer, and a
// NET_BUFFER leads to its bytes through a chain of MDLs, so a walk over packet data goes down
// those three levels. The accessor macros expand to direct field accesses without null checks, and
// those naming a single field can be assigned as well as read. Compile-time assertions pin the
// structure layouts. The send, receive and return flags travel beside the lists as separate
// arguments.
#define MEMORY_ALLOCATION_ALIGNMENT 16

// ---- MDL ----------------------------------------------------------------------

typedef struct _MDL {
    struct _MDL *Next;
    CSHORT Size;
    CSHORT MdlFlags;
    struct _EPROCESS *Process;
    PVOID MappedSystemVa;   // system address of the first described byte
    PVOID StartVa;          // page-aligned virtual address of the first page
    ULONG ByteCount;
    ULONG ByteOffset;       // offset of the first byte from StartVa
} MDL, *PMDL;
// The 48 bytes include 4 of padding after MdlFlags, which put Process on an 8-byte boundary.
C_ASSERT(sizeof(MDL) == 48);

// Single bits that can be combined in MdlFlags. MmGetSystemAddressForMdlSafe tests 0x0001 and
// 0x0004 and accepts either one.
#define MDL_MAPPED_TO_SYSTEM_VA     0x0001
#define MDL_PAGES_LOCKED            0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE    0x0008
#define MDL_PARTIAL                 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ            0x0040
#define MDL_WRITE_OPERATION         0x0080

// Page-mapping priority bits accepted by MmGetSystemAddressForMdlSafe and
// NdisQueryMdl: the stand-in maps every MDL already and ignores them.
#define MdlMappingNoWrite   0x80000000
// The mapping bits lie far above the priority values, so both fit in one argument:
// NormalPagePriority | MdlMappingNoExecute is 0x40000010.
#define MdlMappingNoExecute 0x40000000

// MM_PAGE_PRIORITY: how urgently a mapping is wanted.
typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
// Rebuilds the original address from page and offset: StartVa 0x10000 with ByteOffset 0x234 gives
// 0x10234. MappedSystemVa already points at the first byte, so ByteOffset must not be added to
// that one.
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))
#define NDIS_MDL_LINKAGE(Mdl) ((Mdl)->Next)
// NextMdl is the address of a PMDL variable. CurrentMdl must not be NULL.
#define NdisGetNextMdl(CurrentMdl, NextMdl) do { *(NextMdl) = (CurrentMdl)->Next; } while (0)

// The system-space address of the bytes an MDL describes. Every MDL of the
// stand-in describes memory that is already mapped (MDL_MAPPED_TO_SYSTEM_VA
// or MDL_SOURCE_IS_NONPAGED_POOL).
FORCEINLINE PVOID MmGetSystemAddressForMdlSafe(_In_ PMDL Mdl, _In_ ULONG Priority)
{
    UNREFERENCED_PARAMETER(Priority);
    // Either flag is enough: MdlFlags 0x0004 passes, while 0x0002 (pages locked but not mapped)
    // yields NULL. No mapping is created here, so callers have to handle the NULL result.
    if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) == 0) {
        return NULL;
    }
    return Mdl->MappedSystemVa;
}

// VirtualAddress may be NULL when only the length is wanted, but Length is written
// unconditionally. A non-zero length therefore does not prove that the address was obtained; test
// the address as well. Mdl and VirtualAddress are expanded more than once, so pass expressions
// without side effects.
#define NdisQueryMdl(Mdl, VirtualAddress, Length, Priority)                     \
    do {                                                                        \
        if (ARGUMENT_PRESENT(VirtualAddress)) {                                 \
            *(PVOID *)(VirtualAddress) = MmGetSystemAddressForMdlSafe((Mdl), (Priority)); \
        }                                                                       \
        *(Length) = MmGetMdlByteCount(Mdl);                                     \
    } while (0)
#define NdisQueryMdlOffset(Mdl, Offset, Length)                                 \
    do {                                                                        \
        *(Offset) = MmGetMdlByteOffset(Mdl);                                    \
        *(Length) = MmGetMdlByteCount(Mdl);                                     \
    } while (0)

#ifndef ARGUMENT_PRESENT
// Being defined after NdisQueryMdl does no harm, because a macro body is expanded where it is
// used. The guard keeps a definition from an earlier header.
#define ARGUMENT_PRESENT(p) ((p) != NULL)
#endif

// ---- NET_BUFFER ---------------------------------------------------------------

typedef struct _NET_BUFFER NET_BUFFER, *PNET_BUFFER;
typedef struct _NET_BUFFER_LIST NET_BUFFER_LIST, *PNET_BUFFER_LIST;
typedef struct _NET_BUFFER_LIST_CONTEXT NET_BUFFER_LIST_CONTEXT, *PNET_BUFFER_LIST_CONTEXT;
typedef struct _NET_BUFFER_SHARED_MEMORY NET_BUFFER_SHARED_MEMORY, *PNET_BUFFER_SHARED_MEMORY;
typedef struct _SCATTER_GATHER_LIST SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;

// Both members start at the same address. On little-endian x64 DataLength is the low half of
// stDataLength: 0x100000010 reads as 0x10 through DataLength. Writing DataLength alone leaves the
// upper 4 bytes as they were.
typedef union _NET_BUFFER_DATA_LENGTH {
    ULONG DataLength;
    SIZE_T stDataLength;
} NET_BUFFER_DATA_LENGTH, *PNET_BUFFER_DATA_LENGTH;

// Has the same field order as the unnamed struct at the start of NET_BUFFER, which overlays it. A
// change to one must be made to the other, or the two views read different fields.
typedef struct _NET_BUFFER_DATA {
    PNET_BUFFER Next;
    PMDL CurrentMdl;
    ULONG CurrentMdlOffset;
    union {
        ULONG DataLength;
        SIZE_T stDataLength;
    };
    PMDL MdlChain;
    ULONG DataOffset;
} NET_BUFFER_DATA, *PNET_BUFFER_DATA;
C_ASSERT(sizeof(NET_BUFFER_DATA) == 48);

// Link shares storage with Next and CurrentMdl, so using the header as a list head overwrites
// those pointers.
typedef union _NET_BUFFER_HEADER {
    NET_BUFFER_DATA NetBufferData;
    SLIST_HEADER Link;
} NET_BUFFER_HEADER, *PNET_BUFFER_HEADER;

// DataOffset counts from the start of the MDL chain, CurrentMdlOffset from the start of
// CurrentMdl, and the two pairs must describe the same byte. With MDLs of 64 and 1500 bytes and
// DataOffset 80, CurrentMdl is the second MDL and CurrentMdlOffset is 80 - 64 = 16. Code that
// moves the data start has to update both, along with DataLength. The data can end before the last
// MDL does, so a copy loop must stop at DataLength and not at the end of the chain.
struct _NET_BUFFER {
    union {
        struct {
            PNET_BUFFER Next;           // next NB of the same NBL
            PMDL CurrentMdl;            // MDL holding the first used byte
            ULONG CurrentMdlOffset;     // offset of that byte in CurrentMdl
            union {
                ULONG DataLength;       // used bytes from the current offset
                SIZE_T stDataLength;
            };
            PMDL MdlChain;              // first MDL of the chain
            ULONG DataOffset;           // offset of the first used byte in the chain
        };
        SLIST_HEADER Link;
        NET_BUFFER_HEADER NetBufferHeader;
    };
    USHORT ChecksumBias;
    USHORT Reserved;
    NDIS_HANDLE NdisPoolHandle;
    DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT) PVOID NdisReserved[2];
    DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT) PVOID ProtocolReserved[6];
    DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT) PVOID MiniportReserved[4];
    NDIS_PHYSICAL_ADDRESS DataPhysicalAddress;
    // One pointer under two names: storing one member replaces the other, so the user must know
    // which was stored.
    union {
        PNET_BUFFER_SHARED_MEMORY SharedMemoryInfo;
        PSCATTER_GATHER_LIST ScatterGatherList;
    };
};
C_ASSERT(offsetof(NET_BUFFER, DataLength) == 24);
C_ASSERT(offsetof(NET_BUFFER, MdlChain) == 32);
C_ASSERT(offsetof(NET_BUFFER, DataOffset) == 40);
C_ASSERT(offsetof(NET_BUFFER, NdisPoolHandle) == 56);
C_ASSERT(offsetof(NET_BUFFER, MiniportReserved) == 128);
// The last union ends at 176, a multiple of 16, so the aligned structure needs no tail padding.
C_ASSERT(sizeof(NET_BUFFER) == 176);

#define NET_BUFFER_NEXT_NB(Nb)              ((Nb)->Next)
#define NET_BUFFER_FIRST_MDL(Nb)            ((Nb)->MdlChain)
// Shares its name with the union type above. A function-like macro expands only before an opening
// parenthesis, so declarations using the type name still work.
#define NET_BUFFER_DATA_LENGTH(Nb)          ((Nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(Nb)          ((Nb)->DataOffset)
#define NET_BUFFER_CURRENT_MDL(Nb)          ((Nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(Nb)   ((Nb)->CurrentMdlOffset)
#define NET_BUFFER_PROTOCOL_RESERVED(Nb)    ((Nb)->ProtocolReserved)
#define NET_BUFFER_MINIPORT_RESERVED(Nb)    ((Nb)->MiniportReserved)
#define NET_BUFFER_CHECKSUM_BIAS(Nb)        ((Nb)->ChecksumBias)

// ---- NET_BUFFER_LIST ------------------------------------------------------------

struct _NET_BUFFER_LIST_CONTEXT {
    PNET_BUFFER_LIST_CONTEXT Next;
    USHORT Size;
    USHORT Offset;
    DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT) UCHAR ContextData[1];
};

// Per-NBL out-of-band information slots (NET_BUFFER_LIST_INFO).
typedef enum _NDIS_NET_BUFFER_LIST_INFO {
    // These values index NetBufferListInfo. Some names share a slot (0, 7 and 17), so storing
    // under one name overwrites the value stored under the other.
    TcpIpChecksumNetBufferListInfo = 0,
    TcpOffloadBytesTransferred = 0,
    IPsecOffloadV1NetBufferListInfo = 1,
    TcpLargeSendNetBufferListInfo = 2,
    ClassificationHandleNetBufferListInfo = 3,
    Ieee8021QNetBufferListInfo = 4,
    NetBufferListCancelId = 5,
    MediaSpecificInformation = 6,
    NetBufferListFrameType = 7,
    NetBufferListProtocolId = 7,
    NetBufferListHashValue = 8,
    NetBufferListHashInfo = 9,
    WfpNetBufferListInfo = 10,
    IPsecOffloadV2NetBufferListInfo = 11,
    IPsecOffloadV2TunnelNetBufferListInfo = 12,
    IPsecOffloadV2HeaderNetBufferListInfo = 13,
    NetBufferListCorrelationId = 14,
    NetBufferListFilteringInfo = 15,
    MediaSpecificInformationEx = 16,
    NblOriginalInterfaceIfIndex = 17,
    NblReAuthWfpFlowContext = 17,
    TcpReceiveBytesTransferred = 18,
    // Serves as the array length in NET_BUFFER_LIST, so valid indexes are 0 to 18. Raising it
    // enlarges that structure.
    MaxNetBufferListInfo = 19
} NDIS_NET_BUFFER_LIST_INFO, *PNDIS_NET_BUFFER_LIST_INFO;

typedef union _NET_BUFFER_LIST_HEADER {
    struct {
        PNET_BUFFER_LIST Next;
        PNET_BUFFER FirstNetBuffer;
    } NetBufferListData;
    SLIST_HEADER Link;
} NET_BUFFER_LIST_HEADER, *PNET_BUFFER_LIST_HEADER;

struct _NET_BUFFER_LIST {
    union {
        struct {
            PNET_BUFFER_LIST Next;          // next NBL of a chain
            PNET_BUFFER FirstNetBuffer;
        };
        SLIST_HEADER Link;
        NET_BUFFER_LIST_HEADER NetBufferListHeader;
    };
    PNET_BUFFER_LIST_CONTEXT Context;
    PNET_BUFFER_LIST ParentNetBufferList;
    NDIS_HANDLE NdisPoolHandle;
    // NdisPoolHandle ends at offset 40, so the alignment inserts 8 bytes and this array starts at
    // 48.
    DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT) PVOID NdisReserved[2];
    DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT) PVOID ProtocolReserved[4];
    DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT) PVOID MiniportReserved[2];
    PVOID Scratch;
    NDIS_HANDLE SourceHandle;
    ULONG NblFlags;             // NDIS_NBL_FLAGS_*: owned by NDIS
    LONG ChildRefCount;
    ULONG Flags;                // NBL_FLAGS_*: the protocol and miniport bits
    // Status shares its 4 bytes with NdisReserved2; writing either one destroys the other.
    union {
        NDIS_STATUS Status;     // the send or receive status
        ULONG NdisReserved2;
    };
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
};
C_ASSERT(offsetof(NET_BUFFER_LIST, Context) == 16);
C_ASSERT(offsetof(NET_BUFFER_LIST, NdisReserved) == 48);
C_ASSERT(offsetof(NET_BUFFER_LIST, MiniportReserved) == 96);
C_ASSERT(offsetof(NET_BUFFER_LIST, SourceHandle) == 120);
C_ASSERT(offsetof(NET_BUFFER_LIST, Status) == 140);
C_ASSERT(offsetof(NET_BUFFER_LIST, NetBufferListInfo) == 144);

#define NET_BUFFER_LIST_NEXT_NBL(Nbl)           ((Nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(Nbl)           ((Nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_FLAGS(Nbl)              ((Nbl)->Flags)
#define NET_BUFFER_LIST_NBL_FLAGS(Nbl)          ((Nbl)->NblFlags)
#define NET_BUFFER_LIST_STATUS(Nbl)             ((Nbl)->Status)
#define NET_BUFFER_LIST_MINIPORT_RESERVED(Nbl)  ((Nbl)->MiniportReserved)
#define NET_BUFFER_LIST_PROTOCOL_RESERVED(Nbl)  ((Nbl)->ProtocolReserved)
// Offset is the distance from ContextData to the part in use. With Size 64 and Offset 48, the data
// starts 48 bytes in and the size macro below gives 16. Context must not be NULL.
#define NET_BUFFER_LIST_CONTEXT_DATA_START(Nbl) \
    ((PVOID)(((Nbl)->Context)->ContextData + ((Nbl)->Context)->Offset))
// The USHORT operands are promoted to int, so an Offset greater than Size gives a negative result.
// Keep Offset <= Size.
#define NET_BUFFER_LIST_CONTEXT_DATA_SIZE(Nbl)  (((Nbl)->Context)->Size - ((Nbl)->Context)->Offset)
// Id is not range-checked. The slot has type PVOID, so other kinds of values need a cast or a
// union.
#define NET_BUFFER_LIST_INFO(Nbl, Id)           ((Nbl)->NetBufferListInfo[(Id)])

#define NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(Nbl) (NET_BUFFER_LIST_INFO((Nbl), NetBufferListCancelId))
#define NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(Nbl, CancelId) \
    (NET_BUFFER_LIST_INFO((Nbl), NetBufferListCancelId) = (CancelId))

// Protocol-defined NBL flag bits (Flags) that NDIS reserves for miniports.
#define NBL_FLAGS_PROTOCOL_RESERVED     0xFFF00000
// The four masks are disjoint and together cover 32 bits. Change Flags with |= and &= ~ inside
// your own mask, since a plain assignment wipes the bits of the other owners.
#define NBL_FLAGS_MINIPORT_RESERVED     0x0000F000
#define NBL_FLAGS_SCRATCH               0x000F0000
#define NBL_FLAGS_NDIS_RESERVED         0x00000FFF

// ---- Send, receive and return flags ------------------------------------------------

#define NDIS_SEND_FLAGS_DISPATCH_LEVEL          0x00000001
#define NDIS_SEND_FLAGS_CHECK_FOR_LOOPBACK      0x00000002
#define NDIS_SEND_FLAGS_SINGLE_QUEUE            0x00000004
// Comparing with Fl requires every bit of a combined mask: Flags 0x3 tested for 0x6 leaves 0x2 and
// fails. An Fl of 0 succeeds for any Flags.
#define NDIS_TEST_SEND_FLAG(Flags, Fl)          (((Flags) & (Fl)) == (Fl))
#define NDIS_TEST_SEND_AT_DISPATCH_LEVEL(Flags) NDIS_TEST_SEND_FLAG((Flags), NDIS_SEND_FLAGS_DISPATCH_LEVEL)

#define NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL 0x00000001
// Changes Flags in place, so the argument must be a variable and not a constant or a call result.
#define NDIS_SET_SEND_COMPLETE_FLAG(Flags, Fl)  ((Flags) |= (Fl))

#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL           0x00000001
// The same bit means something else in the other groups: 0x2 is the loopback check on send and the
// single-queue hint on return. Translate flags between groups instead of passing them through.
#define NDIS_RECEIVE_FLAGS_RESOURCES                0x00000002
#define NDIS_RECEIVE_FLAGS_SINGLE_ETHER_TYPE        0x00000100
#define NDIS_RECEIVE_FLAGS_SINGLE_VLAN              0x00000200
#define NDIS_RECEIVE_FLAGS_PERFECT_FILTERED         0x00000400
#define NDIS_RECEIVE_FLAGS_SINGLE_QUEUE             0x00000800
#define NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID 0x00001000
#define NDIS_RECEIVE_FLAGS_MORE_NBLS                0x00002000
#define NDIS_TEST_RECEIVE_FLAG(Flags, Fl)           (((Flags) & (Fl)) == (Fl))
#define NDIS_SET_RECEIVE_FLAG(Flags, Fl)            ((Flags) |= (Fl))
#define NDIS_TEST_RECEIVE_AT_DISPATCH_LEVEL(Flags)  NDIS_TEST_RECEIVE_FLAG((Flags), NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL)
// True means the indicated lists must not be kept after the receive call returns; data needed
// later has to be copied first.
#define NDIS_TEST_RECEIVE_CANNOT_PEND(Flags)        NDIS_TEST_RECEIVE_FLAG((Flags), NDIS_RECEIVE_FLAGS_RESOURCES)

#define NDIS_RETURN_FLAGS_DISPATCH_LEVEL        0x00000001
// Single queue is 0x2 here, 0x4 on send and 0x800 on receive. The dispatch-level bit is 0x1 in all
// four groups.
#define NDIS_RETURN_FLAGS_SINGLE_QUEUE          0x00000002
#define NDIS_TEST_RETURN_FLAG(Flags, Fl)        (((Flags) & (Fl)) == (Fl))
#define NDIS_TEST_RETURN_AT_DISPATCH_LEVEL(Flags) NDIS_TEST_RETURN_FLAG((Flags), NDIS_RETURN_FLAGS_DISPATCH_LEVEL)

// NdisMSendNetBufferListsComplete: hands a chain of sent NBLs back to NDIS,
// each with its NET_BUFFER_LIST_STATUS set.
// IRQL: <= DISPATCH_LEVEL (pass NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL when at it).
VOID NdisMSendNetBufferListsComplete(_In_ NDIS_HANDLE MiniportAdapterHandle,
                                     _In_ PNET_BUFFER_LIST NetBufferLists,
                                     _In_ ULONG SendCompleteFlags);

// NdisMIndicateReceiveNetBufferLists: indicates received NBLs on a port.
// Without NDIS_RECEIVE_FLAGS_RESOURCES they come back later through
// MiniportReturnNetBufferLists; with it they are the caller's again on return.
// IRQL: <= DISPATCH_LEVEL.
VOID NdisMIndicateReceiveNetBufferLists(_In_ NDIS_HANDLE MiniportAdapterHandle,
                                        _In_ PNET_BUFFER_LIST NetBufferLists,
                                        _In_ NDIS_PORT_NUMBER PortNumber,
                                        _In_ ULONG NumberOfNetBufferLists,
                                        _In_ ULONG ReceiveFlags);

}  // extern "C"
