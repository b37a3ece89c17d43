// NDIS read-write locks of both generations: the NDIS_RW_LOCK that every
// NDIS 6.x offers (embedded in the caller's object) and the NDIS 6.20
// NDIS_RW_LOCK_EX (allocated by NDIS, found by name through
// NdisGetRoutineAddress by drivers that also run on NDIS 6.0).
// Both raise to DISPATCH_LEVEL while held and restore the IRQL saved in the
// caller's lock state on release.
#pragma once

#include "../wdm.h"
#include "types.h"

extern "C" {

#define MAXIMUM_PROCESSORS 64

// ---- NDIS_RW_LOCK ---------------------------------------------------------------

typedef union _NDIS_RW_LOCK_REFCOUNT {
    UINT RefCount;
    UCHAR cacheLine[16];
} NDIS_RW_LOCK_REFCOUNT;

typedef struct _NDIS_RW_LOCK {
    union {
        struct {
            KSPIN_LOCK SpinLock;    // the stand-in keeps the lock word here
            PVOID Context;          // the stand-in keeps the writer here
        };
        UCHAR Reserved[16];
    };
    union {
        NDIS_RW_LOCK_REFCOUNT RefCount[MAXIMUM_PROCESSORS];
        ULONG RefCountEx[sizeof(NDIS_RW_LOCK_REFCOUNT) / sizeof(ULONG) * MAXIMUM_PROCESSORS];
        struct {
            KSPIN_LOCK RefCountLock;
            volatile ULONG SharedRefCount;
            volatile BOOLEAN WriterWaiting;
        };
    };
} NDIS_RW_LOCK, *PNDIS_RW_LOCK;
C_ASSERT(sizeof(NDIS_RW_LOCK) == 1040);

// One hold of an NDIS_RW_LOCK; the caller keeps it from acquire to release.
typedef struct _LOCK_STATE {
    USHORT LockState;
    KIRQL OldIrql;
} LOCK_STATE, *PLOCK_STATE;
C_ASSERT(sizeof(LOCK_STATE) == 4);

// IRQL: <= DISPATCH_LEVEL.
VOID NdisInitializeReadWriteLock(_Out_ PNDIS_RW_LOCK Lock);
// Acquires for write (fWrite TRUE) or read; raises to DISPATCH_LEVEL.
// IRQL: <= DISPATCH_LEVEL.
VOID NdisAcquireReadWriteLock(_Inout_ PNDIS_RW_LOCK Lock, _In_ BOOLEAN fWrite, _Out_ PLOCK_STATE LockState);
// Releases the hold LockState records and restores its IRQL.
// IRQL: DISPATCH_LEVEL.
VOID NdisReleaseReadWriteLock(_Inout_ PNDIS_RW_LOCK Lock, _In_ PLOCK_STATE LockState);

// ---- NDIS_RW_LOCK_EX (NDIS 6.20) ------------------------------------------------

typedef struct _NDIS_RW_LOCK_EX NDIS_RW_LOCK_EX, *PNDIS_RW_LOCK_EX;

// One hold of an NDIS_RW_LOCK_EX; the caller keeps it from acquire to release.
typedef struct _LOCK_STATE_EX {
    KIRQL OldIrql;
    UCHAR LockState;
    UCHAR Flags;
} LOCK_STATE_EX, *PLOCK_STATE_EX;
C_ASSERT(sizeof(LOCK_STATE_EX) == 3);

// Flags of the acquire routines: the caller runs at DISPATCH_LEVEL already.
#define NDIS_RWL_AT_DISPATCH_LEVEL 0x1

// Allocates a lock owned by an NDIS handle (a miniport driver or adapter
// handle). NULL when out of resources. IRQL: <= DISPATCH_LEVEL.
PNDIS_RW_LOCK_EX NdisAllocateRWLock(_In_ NDIS_HANDLE NdisHandle);
// IRQL: <= DISPATCH_LEVEL. The lock must not be held.
VOID NdisFreeRWLock(_In_ PNDIS_RW_LOCK_EX Lock);
// IRQL: <= DISPATCH_LEVEL (DISPATCH_LEVEL with NDIS_RWL_AT_DISPATCH_LEVEL).
VOID NdisAcquireRWLockRead(_Inout_ PNDIS_RW_LOCK_EX Lock, _Out_ PLOCK_STATE_EX LockState, _In_ UCHAR Flags);
VOID NdisAcquireRWLockWrite(_Inout_ PNDIS_RW_LOCK_EX Lock, _Out_ PLOCK_STATE_EX LockState, _In_ UCHAR Flags);
// IRQL: DISPATCH_LEVEL.
VOID NdisReleaseRWLock(_Inout_ PNDIS_RW_LOCK_EX Lock, _In_ PLOCK_STATE_EX LockState);

// The types of the five NDIS 6.20 routines, for drivers that find them with
// NdisGetRoutineAddress instead of importing them.
typedef PNDIS_RW_LOCK_EX NDIS_ALLOCATE_RW_LOCK_FN(_In_ NDIS_HANDLE NdisHandle);
typedef VOID NDIS_FREE_RW_LOCK_FN(_In_ PNDIS_RW_LOCK_EX Lock);
typedef VOID NDIS_ACQUIRE_RW_LOCK_READ_FN(_Inout_ PNDIS_RW_LOCK_EX Lock, _Out_ PLOCK_STATE_EX LockState, _In_ UCHAR Flags);
typedef VOID NDIS_ACQUIRE_RW_LOCK_WRITE_FN(_Inout_ PNDIS_RW_LOCK_EX Lock, _Out_ PLOCK_STATE_EX LockState, _In_ UCHAR Flags);
typedef VOID NDIS_RELEASE_RW_LOCK_FN(_Inout_ PNDIS_RW_LOCK_EX Lock, _In_ PLOCK_STATE_EX LockState);
typedef NDIS_ALLOCATE_RW_LOCK_FN *PNDIS_ALLOCATE_RW_LOCK_FN;
typedef NDIS_FREE_RW_LOCK_FN *PNDIS_FREE_RW_LOCK_FN;
typedef NDIS_ACQUIRE_RW_LOCK_READ_FN *PNDIS_ACQUIRE_RW_LOCK_READ_FN;
typedef NDIS_ACQUIRE_RW_LOCK_WRITE_FN *PNDIS_ACQUIRE_RW_LOCK_WRITE_FN;
typedef NDIS_RELEASE_RW_LOCK_FN *PNDIS_RELEASE_RW_LOCK_FN;

}  // extern "C"
