// NDIS forms of the kernel services: spin locks, events, timer objects, I/O
// work items, memory, lookaside lists, time and small memory helpers.
#pragma once

#include "../wdm.h"
#include "types.h"
#include "status.h"

extern "C" {

// ---- Spin locks ---------------------------------------------------------------

typedef struct _NDIS_SPIN_LOCK {
    KSPIN_LOCK SpinLock;
    KIRQL OldIrql;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;
C_ASSERT(sizeof(NDIS_SPIN_LOCK) == 16);

// IRQL: <= DISPATCH_LEVEL.
VOID NdisAllocateSpinLock(_Out_ PNDIS_SPIN_LOCK SpinLock);
VOID NdisFreeSpinLock(_In_ PNDIS_SPIN_LOCK SpinLock);
// IRQL: <= DISPATCH_LEVEL; raises to DISPATCH_LEVEL until the release.
VOID NdisAcquireSpinLock(_Inout_ PNDIS_SPIN_LOCK SpinLock);
VOID NdisReleaseSpinLock(_Inout_ PNDIS_SPIN_LOCK SpinLock);
// IRQL: DISPATCH_LEVEL.
VOID NdisDprAcquireSpinLock(_Inout_ PNDIS_SPIN_LOCK SpinLock);
VOID NdisDprReleaseSpinLock(_Inout_ PNDIS_SPIN_LOCK SpinLock);

// ---- Events -------------------------------------------------------------------

typedef struct _NDIS_EVENT {
    KEVENT Event;
} NDIS_EVENT, *PNDIS_EVENT;

// A notification event, initially not signalled. IRQL: <= DISPATCH_LEVEL.
VOID NdisInitializeEvent(_Out_ PNDIS_EVENT Event);
VOID NdisSetEvent(_Inout_ PNDIS_EVENT Event);
VOID NdisResetEvent(_Inout_ PNDIS_EVENT Event);
// IRQL: PASSIVE_LEVEL. MsToWait 0 waits forever. TRUE when signalled.
BOOLEAN NdisWaitEvent(_In_ PNDIS_EVENT Event, _In_ UINT MsToWait);

// ---- Timer objects ------------------------------------------------------------

#ifndef NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS
#define NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS 0x97
#endif
#define NDIS_TIMER_CHARACTERISTICS_REVISION_1 1

typedef VOID NDIS_TIMER_FUNCTION(_In_ PVOID SystemSpecific1, _In_ PVOID FunctionContext, _In_ PVOID SystemSpecific2,
                                 _In_ PVOID SystemSpecific3);
typedef NDIS_TIMER_FUNCTION *PNDIS_TIMER_FUNCTION;

typedef struct _NDIS_TIMER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;
    ULONG AllocationTag;
    PNDIS_TIMER_FUNCTION TimerFunction;
    PVOID FunctionContext;
} NDIS_TIMER_CHARACTERISTICS, *PNDIS_TIMER_CHARACTERISTICS;
#define NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_TIMER_CHARACTERISTICS, FunctionContext)
C_ASSERT(NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 == 24);

// IRQL: <= DISPATCH_LEVEL. NdisHandle is the miniport's driver or adapter
// handle. The callback runs at DISPATCH_LEVEL.
NDIS_STATUS NdisAllocateTimerObject(_In_ NDIS_HANDLE NdisHandle, _In_ PNDIS_TIMER_CHARACTERISTICS TimerCharacteristics,
                                    _Out_ PNDIS_HANDLE pTimerObject);
// IRQL: <= DISPATCH_LEVEL. DueTime negative relative (100 ns) or positive
// absolute; MillisecondsPeriod 0 for one-shot; FunctionContext NULL uses the
// characteristics' context. TRUE when the timer was already set.
BOOLEAN NdisSetTimerObject(_In_ NDIS_HANDLE TimerObject, _In_ LARGE_INTEGER DueTime, _In_opt_ LONG MillisecondsPeriod,
                           _In_opt_ PVOID FunctionContext);
// IRQL: <= DISPATCH_LEVEL. TRUE when a set timer was removed before its
// callback started; never waits for a running callback.
BOOLEAN NdisCancelTimerObject(_In_ NDIS_HANDLE TimerObject);
// IRQL: <= DISPATCH_LEVEL. A callback still running finishes on its own.
VOID NdisFreeTimerObject(_In_ NDIS_HANDLE TimerObject);

// ---- I/O work items -------------------------------------------------------------

typedef VOID NDIS_IO_WORKITEM_FUNCTION(_In_opt_ PVOID WorkItemContext, _In_ NDIS_HANDLE NdisIoWorkItemHandle);
typedef NDIS_IO_WORKITEM_FUNCTION *NDIS_IO_WORKITEM_ROUTINE;

// IRQL: <= DISPATCH_LEVEL. NULL when out of resources.
NDIS_HANDLE NdisAllocateIoWorkItem(_In_ NDIS_HANDLE NdisObjectHandle);
// IRQL: <= DISPATCH_LEVEL. The routine runs at PASSIVE_LEVEL on a worker thread.
VOID NdisQueueIoWorkItem(_In_ NDIS_HANDLE NdisIoWorkItemHandle, _In_ NDIS_IO_WORKITEM_ROUTINE Routine,
                         _In_ PVOID WorkItemContext);
// IRQL: <= DISPATCH_LEVEL. The item must not be queued.
VOID NdisFreeIoWorkItem(_In_ NDIS_HANDLE NdisIoWorkItemHandle);

// ---- Memory ---------------------------------------------------------------------

// IRQL: <= DISPATCH_LEVEL. Non-paged memory of undefined contents.
NDIS_STATUS NdisAllocateMemoryWithTag(_Outptr_ PVOID *VirtualAddress, _In_ UINT Length, _In_ ULONG Tag);
PVOID NdisAllocateMemoryWithTagPriority(_In_ NDIS_HANDLE NdisHandle, _In_ UINT Length, _In_ ULONG Tag,
                                        _In_ EX_POOL_PRIORITY Priority);
// IRQL: <= DISPATCH_LEVEL. Length 0 or the allocated length; MemoryFlags 0.
VOID NdisFreeMemory(_In_ PVOID VirtualAddress, _In_ UINT Length, _In_ UINT MemoryFlags);
VOID NdisFreeMemoryWithTagPriority(_In_ NDIS_HANDLE NdisHandle, _In_ PVOID VirtualAddress, _In_ ULONG Tag);

#define NdisZeroMemory(Destination, Length) RtlZeroMemory(Destination, Length)
#define NdisFillMemory(Destination, Length, Fill) RtlFillMemory(Destination, Length, Fill)
#define NdisMoveMemory(Destination, Source, Length) RtlCopyMemory(Destination, Source, Length)
#define NdisEqualMemory(Source1, Source2, Length) RtlEqualMemory(Source1, Source2, Length)
#define NdisInterlockedIncrement(Addend) InterlockedIncrement(Addend)
#define NdisInterlockedDecrement(Addend) InterlockedDecrement(Addend)
#define NdisInterlockedAddUlong(Addend, Increment, SpinLock) \
    ((void)(SpinLock), (ULONG)InterlockedExchangeAdd((LONG volatile *)(Addend), (LONG)(Increment)))
#define NdisGetCurrentProcessorNumber() KeGetCurrentProcessorNumber()

// ---- Lookaside lists --------------------------------------------------------------

// IRQL: <= DISPATCH_LEVEL. Entries come from non-paged pool with Tag.
VOID NdisInitializeNPagedLookasideList(_Out_ PNPAGED_LOOKASIDE_LIST Lookaside, _In_opt_ PALLOCATE_FUNCTION Allocate,
                                       _In_opt_ PFREE_FUNCTION Free, _In_ ULONG Flags, _In_ ULONG Size, _In_ ULONG Tag,
                                       _In_ USHORT Depth);
VOID NdisDeleteNPagedLookasideList(_Inout_ PNPAGED_LOOKASIDE_LIST Lookaside);
PVOID NdisAllocateFromNPagedLookasideList(_Inout_ PNPAGED_LOOKASIDE_LIST Lookaside);
VOID NdisFreeToNPagedLookasideList(_Inout_ PNPAGED_LOOKASIDE_LIST Lookaside, _In_ PVOID Entry);

// ---- Time -------------------------------------------------------------------------

// IRQL: any. System time, 100 ns units since 1601.
VOID NdisGetCurrentSystemTime(_Out_ PLARGE_INTEGER pSystemTime);
// IRQL: any. Busy-waits MicrosecondsToStall.
VOID NdisStallExecution(_In_ UINT MicrosecondsToStall);
// IRQL: PASSIVE_LEVEL. Sleeps at least MicrosecondsToSleep.
VOID NdisMSleep(_In_ ULONG MicrosecondsToSleep);

}  // extern "C"
