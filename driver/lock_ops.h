// Read-write lock shim: every list guarded by a read-write lock takes it
// through LockOps, which holds either the NDIS 6.20 routines (when the
// running NDIS has all five) or the older NDIS read-write lock, never a mix.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// A read-write lock, embedded in its user's object and taken only through
// LockOps. The older lock is used in place; the NDIS 6.20 lock is allocated
// by the initialise routine of that family.
typedef struct _RW_LOCK {
    NDIS_RW_LOCK Lock;
    PNDIS_RW_LOCK_EX LockEx;
} RW_LOCK, *PRW_LOCK;

// One hold of an RW_LOCK: kept by the holder, usually on its stack, from
// acquire to release, and given to both.
typedef struct _RW_LOCK_STATE {
    LOCK_STATE State;
    LOCK_STATE_EX StateEx;
} RW_LOCK_STATE;

typedef NDIS_STATUS (*RW_LOCK_INITIALIZE_ROUTINE)(_Out_ PRW_LOCK Lock, _In_opt_ NDIS_HANDLE Owner);
typedef VOID (*RW_LOCK_FREE_ROUTINE)(_Inout_ PRW_LOCK Lock);
typedef VOID (*RW_LOCK_ACQUIRE_ROUTINE)(_Inout_ PRW_LOCK Lock, _Out_ PRW_LOCK_STATE LockState);
typedef VOID (*RW_LOCK_RELEASE_ROUTINE)(_Inout_ PRW_LOCK Lock, _In_ PRW_LOCK_STATE LockState);

typedef struct _LOCK_OPS {
    // Owner NULL means the driver handle. STATUS_INSUFFICIENT_RESOURCES when
    // the lock cannot be made; the lock must then not be taken.
    // IRQL: <= DISPATCH_LEVEL.
    RW_LOCK_INITIALIZE_ROUTINE Initialize;
    // Frees what Initialize made; harmless after a failed Initialize.
    // IRQL: <= DISPATCH_LEVEL.
    RW_LOCK_FREE_ROUTINE Free;
    // Acquire raises to DISPATCH_LEVEL until the release, which restores the
    // IRQL saved in the lock state. IRQL: <= DISPATCH_LEVEL.
    RW_LOCK_ACQUIRE_ROUTINE AcquireRead;
    RW_LOCK_ACQUIRE_ROUTINE AcquireWrite;
    RW_LOCK_RELEASE_ROUTINE Release;
} LOCK_OPS;

// Filled once by LockOpsInitialize at driver entry; read-only afterwards.
extern LOCK_OPS LockOps;

// Fills LockOps: the NDIS 6.20 routines when NDIS is newer than 6.1 and all
// five are found by name, otherwise the older ones. Always succeeds.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS LockOpsInitialize(VOID);
