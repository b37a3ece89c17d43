// Read-write lock shim: both families of lock routines and the choice
// between them at driver entry.
#include "driver/lock_ops.h"

#include "driver/driver.h"

// Fills one table of five function pointers, so that code taking a read-write lock need not know
// which NDIS family serves it. LockOpsInitialize first installs the older set, then switches to
// the NDIS 6.20 set only if the version check and all the look-ups by name succeed. The newer
// wrappers call through the static gNdis pointers, which are therefore stored before the table
// changes. A lock must be initialised, taken, released and freed through the same set, so the
// table has to be settled before the first lock is made.
LOCK_OPS LockOps;

// The NDIS 6.20 routines, found by name; NDIS 6.0 does not export them.
typedef PNDIS_RW_LOCK_EX (*NDIS_ALLOCATE_RW_LOCK_ROUTINE)(NDIS_HANDLE NdisHandle);
typedef VOID (*NDIS_FREE_RW_LOCK_ROUTINE)(PNDIS_RW_LOCK_EX Lock);
typedef VOID (*NDIS_ACQUIRE_RW_LOCK_ROUTINE)(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState, UCHAR Flags);
typedef VOID (*NDIS_RELEASE_RW_LOCK_ROUTINE)(PNDIS_RW_LOCK_EX Lock, PLOCK_STATE_EX LockState);

static NDIS_ALLOCATE_RW_LOCK_ROUTINE gNdisAllocateRWLock;
static NDIS_FREE_RW_LOCK_ROUTINE gNdisFreeRWLock;
static NDIS_ACQUIRE_RW_LOCK_ROUTINE gNdisAcquireRWLockRead;
static NDIS_ACQUIRE_RW_LOCK_ROUTINE gNdisAcquireRWLockWrite;
static NDIS_RELEASE_RW_LOCK_ROUTINE gNdisReleaseRWLock;

// ---- NDIS 6.20 family ---------------------------------------------------------

static NDIS_STATUS RwLockInitEx(PRW_LOCK Lock, NDIS_HANDLE Owner)
{
    // The allocation needs an NDIS handle, so gMiniportDriverHandle must already be set when a
    // caller passes no owner.
    if (Owner == NULL) {
        Owner = gMiniportDriverHandle;
    }
    Lock->LockEx = gNdisAllocateRWLock(Owner);
    if (Lock->LockEx == NULL) {
        // LockEx is NULL on this path, which is what lets RwLockFreeEx be called on the failed
        // lock.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

static VOID RwLockFreeEx(PRW_LOCK Lock)
{
    if (Lock->LockEx != NULL) {
        gNdisFreeRWLock(Lock->LockEx);
        // Clearing the pointer makes a second free of the same lock do nothing.
        Lock->LockEx = NULL;
    }
}

static VOID RwLockAcquireReadEx(PRW_LOCK Lock, PRW_LOCK_STATE LockState)
{
    // Flags 0 does not claim that the caller is already at DISPATCH_LEVEL, so NDIS works out the
    // IRQL itself and keeps it in the state.
    gNdisAcquireRWLockRead(Lock->LockEx, &LockState->StateEx, 0);
}

static VOID RwLockAcquireWriteEx(PRW_LOCK Lock, PRW_LOCK_STATE LockState)
{
    gNdisAcquireRWLockWrite(Lock->LockEx, &LockState->StateEx, 0);
}

static VOID RwLockReleaseEx(PRW_LOCK Lock, PRW_LOCK_STATE LockState)
{
    // One release serves readers and writers; the state must be the one that the matching acquire
    // filled.
    gNdisReleaseRWLock(Lock->LockEx, &LockState->StateEx);
}

// ---- Older family ---------------------------------------------------------------

static NDIS_STATUS RwLockInitLegacy(PRW_LOCK Lock, NDIS_HANDLE Owner)
{
    UNREFERENCED_PARAMETER(Owner);
    // The lock lives inside RW_LOCK, so nothing is allocated and this family has no failure to
    // report. LockEx is not touched.
    NdisInitializeReadWriteLock(&Lock->Lock);
    return NDIS_STATUS_SUCCESS;
}

static VOID RwLockFreeLegacy(PRW_LOCK Lock)
{
    UNREFERENCED_PARAMETER(Lock);
}

static VOID RwLockAcquireReadLegacy(PRW_LOCK Lock, PRW_LOCK_STATE LockState)
{
    // FALSE asks for a shared hold; the write variant passes TRUE to the same NDIS routine for an
    // exclusive one.
    NdisAcquireReadWriteLock(&Lock->Lock, FALSE, &LockState->State);
}

static VOID RwLockAcquireWriteLegacy(PRW_LOCK Lock, PRW_LOCK_STATE LockState)
{
    NdisAcquireReadWriteLock(&Lock->Lock, TRUE, &LockState->State);
}

static VOID RwLockReleaseLegacy(PRW_LOCK Lock, PRW_LOCK_STATE LockState)
{
    NdisReleaseReadWriteLock(&Lock->Lock, &LockState->State);
}

// The exported names of the five NDIS 6.20 routines, in look-up order.
static NDIS_STRING RwLockRoutineNames[5] = {
    NDIS_STRING_CONST("NdisAllocateRWLock"),
    NDIS_STRING_CONST("NdisFreeRWLock"),
    NDIS_STRING_CONST("NdisAcquireRWLockRead"),
    NDIS_STRING_CONST("NdisAcquireRWLockWrite"),
    NDIS_STRING_CONST("NdisReleaseRWLock"),
};

_Use_decl_annotations_
NDIS_STATUS LockOpsInitialize(VOID)
{
    PVOID routines[5];
    ULONG i;

    PAGED_CODE();

    NdisZeroMemory(&LockOps, sizeof(LockOps));
    // The older set goes in first, so that each early return below leaves a complete table.
    LockOps.Initialize = RwLockInitLegacy;
    LockOps.Free = RwLockFreeLegacy;
    LockOps.AcquireRead = RwLockAcquireReadLegacy;
    LockOps.AcquireWrite = RwLockAcquireWriteLegacy;
    LockOps.Release = RwLockReleaseLegacy;

    // NdisGetVersion packs the major version in the high word and the minor in the low one: 6.20
    // reads as 0x00060014, so a plain integer comparison orders versions correctly.
    if (NdisGetVersion() <= DRIVER_NDIS_VERSION_6_1) {
        return NDIS_STATUS_SUCCESS;
    }

    // In this order, stopping at the first name that is missing.
    for (i = 0; i < ARRAYSIZE(RwLockRoutineNames); i++) {
        routines[i] = NdisGetRoutineAddress(&RwLockRoutineNames[i]);
        // Addresses found so far are only in the local array. If index 3 is missing, the first
        // three are dropped and the older table stays in force.
        if (routines[i] == NULL) {
            return NDIS_STATUS_SUCCESS;
        }
    }
    // The indexes must follow the order of RwLockRoutineNames; the casts hide a mismatch from the
    // compiler.
    gNdisAllocateRWLock = (NDIS_ALLOCATE_RW_LOCK_ROUTINE)routines[0];
    gNdisFreeRWLock = (NDIS_FREE_RW_LOCK_ROUTINE)routines[1];
    gNdisAcquireRWLockRead = (NDIS_ACQUIRE_RW_LOCK_ROUTINE)routines[2];
    gNdisAcquireRWLockWrite = (NDIS_ACQUIRE_RW_LOCK_ROUTINE)routines[3];
    gNdisReleaseRWLock = (NDIS_RELEASE_RW_LOCK_ROUTINE)routines[4];

    // All five are there: the whole table switches, never a part of it.
    LockOps.Initialize = RwLockInitEx;
    LockOps.Free = RwLockFreeEx;
    LockOps.AcquireRead = RwLockAcquireReadEx;
    LockOps.AcquireWrite = RwLockAcquireWriteEx;
    LockOps.Release = RwLockReleaseEx;
    return NDIS_STATUS_SUCCESS;
}
