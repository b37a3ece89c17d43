// Small kernel utilities shared by several subsystems: system threads whose
// object is kept for a later wait, ring indexes that wrap atomically, the
// hardware sharing layer's zeroed allocation, a free that tolerates NULL and
// the NDIS timer objects every subsystem makes.
#pragma once

#include <ndis.h>


// Starts a system thread running StartRoutine(StartContext) and hands out a
// referenced thread object, which the caller later waits on and dereferences
// with ObDereferenceObject. Priority 0 keeps the default priority. When the
// reference cannot be taken the failure is returned, the handle is closed and
// the start routine never runs, so the caller may free StartContext at once.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS SystemThreadCreate(_In_ PKSTART_ROUTINE StartRoutine, _In_opt_ PVOID StartContext, _In_ KPRIORITY Priority,
                            _Outptr_result_maybenull_ PVOID *Thread);

// Advances *Counter by one, wrapping to 0 at Limit, lock-free; returns the
// value before the advance. With limit n the values cycle 0 .. n-1, and two
// callers never get the same value in one cycle. IRQL: any.
LONG AtomicIncrementWrap(_Inout_ LONG volatile *Counter, _In_ LONG Limit);

// NdisFreeMemory of a block from NdisAllocateMemoryWithTagPriority when the
// pointer is set; nothing for NULL. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID MemoryFreeIfSet(_In_opt_ PVOID Memory);

// NdisAllocateMemoryWithTagPriority (normal priority) of Size bytes with the
// hardware sharing layer's pool tag, zeroed; every allocation of that layer
// goes through it. Returns 0, or STATUS_INSUFFICIENT_RESOURCES with *Memory
// NULL; the block is freed with NdisFreeMemory or MemoryFreeIfSet.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MemoryAllocateZeroed(_In_ NDIS_HANDLE NdisHandle, _In_ ULONG Size, _Outptr_result_maybenull_ PVOID *Memory);

// NdisAllocateTimerObject of a timer whose routine gets Context, charged to
// PoolTag. Returns the allocation's status; on failure *Timer is NULL. The
// timer is freed with NdisFreeTimerObject. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS TimerObjectAllocate(_In_ NDIS_HANDLE NdisHandle, _In_ ULONG PoolTag, _In_ PNDIS_TIMER_FUNCTION Routine,
                                _In_opt_ PVOID Context, _Out_ PNDIS_HANDLE Timer);
