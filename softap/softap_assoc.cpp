// Association manager: client table, AIDs, timers and peer information.
#include "softap/softap_assoc.h"

#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/port.h"
#include "port/scan.h"
#include "sharing/proxy_interface.h"
#include "softap/softap_frames.h"
#include "softap/softap_type.h"

// Keeps the client records of a soft AP, hands out their AIDs and runs the timers that expire
// them. A record starts with one reference, is inserted in a hash table and is later unlinked
// under the manager's write lock; the timer routines finish the removal after dropping that lock.
// The State word orders the life cycle: initialize to READY, start, stop back to READY, then
// release. Scans share the same lock for their request copy, while ScanRunning admits one at a
// time. The peer query walks the table under a read lock.
static VOID SoftApClientAuthTimer(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                  PVOID SystemSpecific3);
static VOID SoftApInactivityTimer(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                  PVOID SystemSpecific3);

static NDIS_HANDLE ManagerHandle(PSOFTAP_ASSOC_MANAGER Manager)
{
    return Manager->Owner->Port->NdisHandle;
}

// Wraps a plain number in the LARGE_INTEGER that NdisSetTimerObject takes by value. The callers
// pass negative values, which NDIS reads as a delay from now in 100 ns units; a positive one would
// mean an absolute system time.
static LARGE_INTEGER SoftApDueTime(LONGLONG Due)
{
    LARGE_INTEGER due;

    due.QuadPart = Due;
    return due;
}

// ---- Manager life cycle ---------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS SoftApAssocInitialize(PSOFTAP_ASSOC_MANAGER Manager, PSOFTAP_PORT SoftAp)
{
    NDIS_STATUS status;

    PAGED_CODE();

    // Adding 0 is an interlocked read of State. Only an uninitialized manager passes, so a live
    // lock and timer are never overwritten by a second call.
    if (InterlockedAdd(&Manager->State, 0) != SOFTAP_ASSOC_UNINITIALIZED) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    Manager->Owner = SoftAp;
    status = LockOps.Initialize(&Manager->Lock, SoftAp->Port->NdisHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        LockOps.Free(&Manager->Lock);
        return status;
    }
    // The timer is only allocated here, not set, so its routine cannot run before the table is
    // initialized further down.
    status = TimerObjectAllocate(SoftAp->Port->NdisHandle, POOL_TAG_SOFTAP, SoftApInactivityTimer, Manager,
                                 &Manager->InactivityTimer);
    if (status != NDIS_STATUS_SUCCESS) {
        // The lock already exists at this point and must be undone, because State stays
        // UNINITIALIZED and SoftApAssocRelease would return without freeing it.
        LockOps.Free(&Manager->Lock);
        return status;
    }
    NdisInitializeEvent(&Manager->StartBssEvent);
    NdisInitializeEvent(&Manager->StopBssEvent);
    NdisInitializeEvent(&Manager->SetChannelEvent);
    Manager->AssociatedCount = 0;
    SoftApClientTableInitialize(&Manager->Table);
    InterlockedExchange(&Manager->State, SOFTAP_ASSOC_READY);
    SoftApAssocSetDefaults(Manager);
    return NDIS_STATUS_SUCCESS;
}

// Does nothing outside READY, so a started manager has to go through SoftApAssocStop first. Client
// records are not freed here; the table is expected to be empty already, which the assertion
// checks in debug builds.
_Use_decl_annotations_
VOID SoftApAssocRelease(PSOFTAP_ASSOC_MANAGER Manager)
{
    PAGED_CODE();

    if (InterlockedAdd(&Manager->State, 0) != SOFTAP_ASSOC_READY) {
        return;
    }
    SoftApAssocFreeExemptionList(Manager);
    NT_ASSERT(Manager->Table.Count == 0);
    NdisFreeTimerObject(Manager->InactivityTimer);
    Manager->InactivityTimer = NULL;
    LockOps.Free(&Manager->Lock);
    // Set last, once the timer and lock are gone, so that SoftApAssocInitialize accepts the
    // manager again only after the teardown is complete.
    InterlockedExchange(&Manager->State, SOFTAP_ASSOC_UNINITIALIZED);
}

// Succeeds only from READY, so a second start fails until SoftApAssocStop has brought the state
// back. It has no failure path after that check and therefore never leaves the manager in
// STARTING.
_Use_decl_annotations_
NDIS_STATUS SoftApAssocStart(PSOFTAP_ASSOC_MANAGER Manager)
{
    PAGED_CODE();

    if (InterlockedAdd(&Manager->State, 0) != SOFTAP_ASSOC_READY) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    InterlockedExchange(&Manager->State, SOFTAP_ASSOC_STARTING);
    if (Manager->Settings.AutomaticCiphers) {
        SoftApAssocApplyAuth(Manager);
    }
    // A clear bit is a free AID, so after this the first client gets AID 1. AIDs from an earlier
    // run are forgotten, so no record from that run may still use one.
    NdisZeroMemory(Manager->AidBitmap, sizeof(Manager->AidBitmap));
    InterlockedExchange(&Manager->AssociatedCount, 0);
    InterlockedExchange(&Manager->State, SOFTAP_ASSOC_STARTED);
    return NDIS_STATUS_SUCCESS;
}

// Ends in READY whether the manager was STARTING or STARTED, and returns at once in any other
// state. It must run at PASSIVE_LEVEL because cancelling the scan sleeps until the scan has ended.
_Use_decl_annotations_
VOID SoftApAssocStop(PSOFTAP_ASSOC_MANAGER Manager)
{
    static const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    LONG state = InterlockedAdd(&Manager->State, 0);

    PAGED_CODE();

    if (state != SOFTAP_ASSOC_STARTING && state != SOFTAP_ASSOC_STARTED) {
        return;
    }
    // Published before the clients are removed, so a further stop that comes in from here on
    // returns at the check above.
    InterlockedExchange(&Manager->State, SOFTAP_ASSOC_STOPPING);
    (VOID) SoftApAssocDisassociatePeers(Manager, broadcast, DOT11_REASON_UNSPECIFIED);
    InterlockedExchange(&Manager->AssociatedCount, 0);
    // Takes away either form of the timer: the periodic tick, or the far-off single expiry that
    // SoftApInactivityTimerStop leaves queued.
    NdisCancelTimerObject(Manager->InactivityTimer);
    (VOID) SoftApAssocCancelScan(Manager);
    // READY comes last, after the scan wait, so SoftApAssocStart cannot succeed while this
    // teardown is still under way.
    InterlockedExchange(&Manager->State, SOFTAP_ASSOC_READY);
}

// ---- Client records ---------------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS SoftApClientCreate(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Mac, PSOFTAP_CLIENT *Client)
{
    PSOFTAP_CLIENT client;
    NDIS_STATUS status;

    *Client = NULL;
    client = (PSOFTAP_CLIENT)NdisAllocateMemoryWithTagPriority(ManagerHandle(Manager), sizeof(SOFTAP_CLIENT),
                                                               POOL_TAG_SOFTAP, NormalPoolPriority);
    if (client == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(client, sizeof(*client));
    // The record itself is the timer's context, which is why each queued expiry must hold a
    // reference to it. On failure the memory is freed directly, since SoftApClientRelease would
    // also try to free a timer object that does not exist.
    status = TimerObjectAllocate(ManagerHandle(Manager), POOL_TAG_SOFTAP, SoftApClientAuthTimer, client, &client->AuthTimer);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(client, 0, 0);
        return status;
    }
    NdisMoveMemory(client->MacAddress, Mac, sizeof(client->MacAddress));
    InitializeListHead(&client->Link);
    client->Owner = Manager;
    // Zero from the clearing above would not do as "no AID"; the explicit marker 0xFFFF is outside
    // the range that SoftApAssocFreeAid accepts.
    client->Aid = SOFTAP_AID_NONE;
    client->DecisionReason = DOT11_STATUS_UNSPECIFIED_FAILURE;
    // This reference belongs to the caller. SoftApClientTableInsert adds none of its own, so on
    // insertion this one becomes the table's.
    client->References = 1;
    *Client = client;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
LONG SoftApClientAddRef(PSOFTAP_CLIENT Client)
{
    return InterlockedIncrement(&Client->References);
}

// Once this returns 0 the record is gone and the pointer must not be used. A caller that holds no
// other reference has to treat the pointer as dead whatever the result.
_Use_decl_annotations_
LONG SoftApClientRelease(PSOFTAP_CLIENT Client)
{
    LONG references = InterlockedDecrement(&Client->References);

    NT_ASSERT(references >= 0);
    if (references == 0) {
        // The last reference may be the auth timer's, dropped inside its own
        // routine; the object then goes when the routine returns.
        NdisFreeTimerObject(Client->AuthTimer);
        NdisFreeMemory(Client, 0, 0);
    }
    return references;
}

_Use_decl_annotations_
LONG SoftApClientGetState(PSOFTAP_CLIENT Client)
{
    return InterlockedAdd(&Client->AssociationState, 0);
}

// ---- Client table -------------------------------------------------------------------------------

static PLIST_ENTRY SoftApClientBucket(PSOFTAP_CLIENT_TABLE Table, const UCHAR *Mac)
{
    // XOR of the last two address bytes gives 0 to 255, one value for each bucket. For example, an
    // address ending in 12:34 (hex) goes to bucket 0x26.
    return &Table->Buckets[(UCHAR)(Mac[4] ^ Mac[5])];
}

_Use_decl_annotations_
VOID SoftApClientTableInitialize(PSOFTAP_CLIENT_TABLE Table)
{
    ULONG i;

    for (i = 0; i < SOFTAP_CLIENT_BUCKETS; i++) {
        InitializeListHead(&Table->Buckets[i]);
    }
    Table->Count = 0;
}

// Neither takes a reference nor looks for a duplicate address. With two records of one address,
// SoftApClientTableFind would return the one inserted first, because new records go to the tail.
_Use_decl_annotations_
VOID SoftApClientTableInsert(PSOFTAP_CLIENT_TABLE Table, PSOFTAP_CLIENT Client)
{
    InsertTailList(SoftApClientBucket(Table, Client->MacAddress), &Client->Link);
    Table->Count++;
}

_Use_decl_annotations_
VOID SoftApClientTableRemove(PSOFTAP_CLIENT_TABLE Table, PSOFTAP_CLIENT Client)
{
    RemoveEntryList(&Client->Link);
    // Leaves the link pointing to itself instead of into the old bucket. Count is still lowered on
    // every call, so a record must be removed only while it is in the table.
    InitializeListHead(&Client->Link);
    Table->Count--;
}

// Returns the record without adding a reference. A caller that needs it after dropping the lock
// must call SoftApClientAddRef first, or a removal may free it.
_Use_decl_annotations_
PSOFTAP_CLIENT SoftApClientTableFind(PSOFTAP_CLIENT_TABLE Table, const UCHAR *Mac)
{
    PLIST_ENTRY head = SoftApClientBucket(Table, Mac);
    PLIST_ENTRY entry;

    for (entry = head->Flink; entry != head; entry = entry->Flink) {
        PSOFTAP_CLIENT client = CONTAINING_RECORD(entry, SOFTAP_CLIENT, Link);
        if (NdisEqualMemory(client->MacAddress, Mac, sizeof(client->MacAddress))) {
            return client;
        }
    }
    return NULL;
}

_Use_decl_annotations_
VOID SoftApClientUnlink(PSOFTAP_ASSOC_MANAGER Manager, PSOFTAP_CLIENT Client)
{
    // The table's reference is not dropped here but passes to the caller, so the record stays
    // valid even when the cancel below drops the timer's reference.
    SoftApClientTableRemove(&Manager->Table, Client);
    // In the same hold: an auth-timer routine waiting for the lock then
    // finds the word clear and only drops its own reference.
    SoftApClientCancelAuthTimer(Client);
}

_Use_decl_annotations_
PSOFTAP_CLIENT SoftApClientTableTake(PSOFTAP_CLIENT_TABLE Table, const UCHAR *Mac)
{
    PSOFTAP_CLIENT client = SoftApClientTableFind(Table, Mac);

    if (client != NULL) {
        // The unlink works on the table of the record's owner, so Table must be that same
        // manager's table, held exclusively.
        SoftApClientUnlink(client->Owner, client);
    }
    return client;
}

_Use_decl_annotations_
VOID SoftApClientTableForEach(PSOFTAP_CLIENT_TABLE Table, SOFTAP_CLIENT_ROUTINE Routine, PVOID Context)
{
    ULONG i;

    for (i = 0; i < SOFTAP_CLIENT_BUCKETS; i++) {
        PLIST_ENTRY head = &Table->Buckets[i];
        PLIST_ENTRY entry = head->Flink;
        while (entry != head) {
            // Saved before the call because the routine may unlink the current record and put its
            // Link in another list, as SoftApTickClient does. Unlinking the following record
            // instead would leave this pointer astray.
            PLIST_ENTRY next = entry->Flink;
            if (!Routine(Table, CONTAINING_RECORD(entry, SOFTAP_CLIENT, Link), Context)) {
                return;
            }
            entry = next;
        }
    }
}

_Use_decl_annotations_
ULONG SoftApClientTableCount(PSOFTAP_CLIENT_TABLE Table)
{
    return Table->Count;
}

// ---- AIDs ---------------------------------------------------------------------------------------

_Use_decl_annotations_
USHORT SoftApAssocAllocateAid(PSOFTAP_ASSOC_MANAGER Manager)
{
    ULONG i;
    ULONG bit;

    // Finds the first byte with a free bit; if all 251 are 0xFF, all 2,008 AIDs are taken.
    for (i = 0; i < SOFTAP_AID_BITMAP_BYTES; i++) {
        if (Manager->AidBitmap[i] != 0xFF) {
            break;
        }
    }
    if (i == SOFTAP_AID_BITMAP_BYTES) {
        return SOFTAP_AID_NONE;
    }
    // Must end within the byte, since the search above stopped at one that is not 0xFF.
    for (bit = 0; (Manager->AidBitmap[i] & (1u << bit)) != 0; bit++) {
    }
    Manager->AidBitmap[i] |= (UCHAR)(1u << bit);
    // AIDs count from 1, bits from 0. With byte 0 at 0xFF and byte 1 at 0x05, i is 1 and the
    // lowest clear bit is 1, so the AID is 8 + 1 + 1 = 10, returned as 0xC00A.
    return (USHORT)((8 * i + bit + 1) | SOFTAP_AID_FLAGS);
}

_Use_decl_annotations_
VOID SoftApAssocFreeAid(PSOFTAP_ASSOC_MANAGER Manager, USHORT Aid)
{
    // Drops the two flag bits, so 0xC00A becomes 10 and clears bit 1 of byte 1. SOFTAP_AID_NONE
    // becomes 16,383, which is above the maximum and ignored, so a client that never got an AID
    // can be passed in.
    ULONG aid = Aid & 0x3FFF;

    if (aid < 1 || aid > SOFTAP_AID_MAX) {
        return;
    }
    Manager->AidBitmap[(aid - 1) / 8] &= (UCHAR)~(1u << ((aid - 1) % 8));
}

// ---- Auth timer -------------------------------------------------------------------------------------
// Every queued expiry holds one reference of the record: taken when the
// timer is set, dropped by the routine when it has run, or at once when a
// cancel or a new set takes the queued expiry away. The armed word only
// says whether an expiry should still remove the record.

_Use_decl_annotations_
VOID SoftApClientArmAuthTimer(PSOFTAP_CLIENT Client)
{
    // Taken before the timer is set, because the expiry may run, and drop its reference, before
    // NdisSetTimerObject returns.
    SoftApClientAddRef(Client);
    InterlockedExchange(&Client->TimerArmed, 1);
    // TRUE means the timer was still queued. A record with 1 reference goes to 2 on the first set;
    // a second set raises it to 3 and this release brings it back to 2, one for the single queued
    // expiry.
    if (NdisSetTimerObject(Client->AuthTimer, SoftApDueTime(SOFTAP_AUTH_TIMEOUT), 0, NULL)) {
        // An expiry still queued was replaced: its reference goes.
        SoftApClientRelease(Client);
    }
}

_Use_decl_annotations_
VOID SoftApClientCancelAuthTimer(PSOFTAP_CLIENT Client)
{
    // Cleared before the cancel, so that an expiry too late to be cancelled finds 0 and leaves the
    // record in the table.
    InterlockedExchange(&Client->TimerArmed, 0);
    // FALSE means nothing was queued: the timer was never set, or its routine has already been
    // started and will drop the reference itself. Releasing in that case would take away a
    // reference someone else holds.
    if (NdisCancelTimerObject(Client->AuthTimer)) {
        SoftApClientRelease(Client);
    }
}

// Runs when a client's authentication time is over. The armed word, tested under the write lock,
// settles the race with SoftApClientUnlink: whichever gets the lock first takes the record out of
// the table, and the other leaves the table alone.
static VOID SoftApClientAuthTimer(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                  PVOID SystemSpecific3)
{
    PSOFTAP_CLIENT client = (PSOFTAP_CLIENT)FunctionContext;
    PSOFTAP_ASSOC_MANAGER manager = client->Owner;
    RW_LOCK_STATE lockState;
    BOOLEAN unlinked = FALSE;
    BOOLEAN attempted = FALSE;

    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);

    LockOps.AcquireWrite(&manager->Lock, &lockState);
    if (InterlockedExchange(&client->TimerArmed, 0) == 1) {
        // The plain remove is enough here, as the armed word has just been cleared and this expiry
        // has already left the queue.
        SoftApClientTableRemove(&manager->Table, client);
        unlinked = TRUE;
    }
    LockOps.Release(&manager->Lock, &lockState);

    // The timer's reference keeps the record until the end. A station that
    // never asked to associate is reported as one attempt that failed; one
    // whose attempt was already reported (refused, or disassociated since)
    // only goes.
    if (unlinked) {
        // Read before the removal call, so the choice below rests on what had been reported before
        // this expiry.
        attempted = client->AttemptIndicated;
        SoftApAssocRemoveClient(manager, client, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS, TRUE,
                                DOT11_REASON_AUTH_EXPIRED);
        if (!attempted) {
            SoftApAssocIndicateRefusal(manager, client->MacAddress, DOT11_STATUS_UNSPECIFIED_FAILURE,
                                       DOT11_ASSOC_ERROR_SOURCE_REMOTE);
        }
    }
    SoftApClientRelease(client);
}

// ---- Inactivity tick ---------------------------------------------------------------------------------

_Use_decl_annotations_
VOID SoftApInactivityTimerStart(PSOFTAP_ASSOC_MANAGER Manager)
{
    // Only the step from 0 to 1 starts the periodic tick; later clients join the one already
    // running, so its phase is not disturbed.
    if (InterlockedIncrement(&Manager->AssociatedCount) == 1) {
        NdisSetTimerObject(Manager->InactivityTimer, SoftApDueTime(SOFTAP_TICK_DUE), SOFTAP_TICK_PERIOD_MS, NULL);
    }
}

_Use_decl_annotations_
VOID SoftApInactivityTimerStop(PSOFTAP_ASSOC_MANAGER Manager)
{
    if (InterlockedDecrement(&Manager->AssociatedCount) == 0) {
        // Setting the timer again replaces the periodic tick, and period 0 makes it a single
        // expiry. A later first client sets it once more and so brings the 1 s tick back.
        NdisSetTimerObject(Manager->InactivityTimer, SoftApDueTime(SOFTAP_TICK_PARKED_DUE), 0, NULL);
    }
}

// The records of one tick that reached the limit, unlinked under the lock.
typedef struct _SOFTAP_TICK_CONTEXT {
    PSOFTAP_ASSOC_MANAGER Manager;
    // Threaded through the records' own Link fields, which are free once the records have left
    // their buckets, so collecting them needs no allocation that could fail.
    LIST_ENTRY Expired;
} SOFTAP_TICK_CONTEXT;

static BOOLEAN SoftApTickClient(PSOFTAP_CLIENT_TABLE Table, PSOFTAP_CLIENT Client, PVOID Context)
{
    SOFTAP_TICK_CONTEXT *tick = (SOFTAP_TICK_CONTEXT *)Context;

    UNREFERENCED_PARAMETER(Table);
    // The count is raised before the test, so with a limit of 1799 a client goes on its 1800th
    // tick without a reset, about 30 minutes at one tick a second.
    if (InterlockedIncrement(&Client->InactivityTicks) > SOFTAP_INACTIVITY_LIMIT) {
        SoftApClientUnlink(tick->Manager, Client);
        InsertTailList(&tick->Expired, &Client->Link);
    }
    return TRUE;
}

// Works in two passes: the walk moves expired records to a private list under the write lock, then
// each is removed with the lock released, because removal may send frames and indicate status. The
// table's reference, taken over by the unlink, keeps each record alive in between.
static VOID SoftApInactivityTimer(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                  PVOID SystemSpecific3)
{
    PSOFTAP_ASSOC_MANAGER manager = (PSOFTAP_ASSOC_MANAGER)FunctionContext;
    SOFTAP_TICK_CONTEXT tick;
    RW_LOCK_STATE lockState;

    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);

    tick.Manager = manager;
    InitializeListHead(&tick.Expired);
    LockOps.AcquireWrite(&manager->Lock, &lockState);
    SoftApClientTableForEach(&manager->Table, SoftApTickClient, &tick);
    LockOps.Release(&manager->Lock, &lockState);

    while (!IsListEmpty(&tick.Expired)) {
        PSOFTAP_CLIENT client = CONTAINING_RECORD(RemoveHeadList(&tick.Expired), SOFTAP_CLIENT, Link);
        // The record leaves the private list, which lives on this routine's stack, so its link
        // must not go on pointing there.
        InitializeListHead(&client->Link);
        SoftApAssocRemoveClient(manager, client, DOT11_ASSOC_STATUS_UNREACHABLE, TRUE, DOT11_REASON_INACTIVITY);
    }
}

// ---- Scan ---------------------------------------------------------------------------------------------

// Stops the walk at the first client whose port the OS has not opened.
static BOOLEAN SoftApClientPortNotOpen(PSOFTAP_CLIENT_TABLE Table, PSOFTAP_CLIENT Client, PVOID Context)
{
    UNREFERENCED_PARAMETER(Table);

    // One such client settles the answer, so the walk ends here. The flag is only ever set, never
    // cleared, so the caller must start it at FALSE.
    if (InterlockedAdd(&Client->PortState, 0) != SOFTAP_CLIENT_PORT_OPEN) {
        *(PBOOLEAN)Context = TRUE;
        return FALSE;
    }
    return TRUE;
}

// Completion routine of the soft AP's scan: frees the copy and confirms the
// scan to the OS with its request id.
static VOID SoftApAssocScanComplete(PPORT Port, NDIS_STATUS *Status)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    PSOFTAP_ASSOC_MANAGER manager = &softAp->Manager;
    NDIS_STATUS confirm = *Status;
    RW_LOCK_STATE lockState;
    PVOID copy;
    PVOID requestId;

    // Copy and request id are taken and cleared in one hold, so the copy is freed once only and
    // the id belongs to the same scan.
    LockOps.AcquireWrite(&manager->Lock, &lockState);
    copy = manager->ScanRequest.Request;
    manager->ScanRequest.Request = NULL;
    requestId = manager->ScanRequestId;
    manager->ScanRequestId = NULL;
    LockOps.Release(&manager->Lock, &lockState);
    if (copy != NULL) {
        NdisFreeMemory(copy, 0, 0);
    }
    // Cleared only after the request fields are emptied. A new scan may start from here on, and
    // its copy and id cannot be wiped by this completion.
    InterlockedExchange(&manager->ScanRunning, 0);
    SoftApIndicateStatus(softAp, NDIS_STATUS_DOT11_SCAN_CONFIRM, requestId, &confirm, sizeof(confirm));
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocScan(PSOFTAP_ASSOC_MANAGER Manager, PVOID RequestId, const VOID *Request, ULONG Length)
{
    PPORT port = Manager->Owner->Port;
    const DOT11_SCAN_REQUEST_V2 *request = (const DOT11_SCAN_REQUEST_V2 *)Request;
    PDOT11_SCAN_REQUEST_V2 copy;
    PVOID stale;
    BOOLEAN notOpen = FALSE;
    RW_LOCK_STATE lockState;
    NDIS_STATUS status;

    PAGED_CODE();

    // The scan engine reads the request's lists: they must lie inside it.
    status = PortValidateScanRequest(port, (PDOT11_SCAN_REQUEST_V2)request, Length);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // The shared lock is enough, as the walk only reads. The result is a snapshot: a client may be
    // added or change its port state once the lock is dropped.
    LockOps.AcquireRead(&Manager->Lock, &lockState);
    SoftApClientTableForEach(&Manager->Table, SoftApClientPortNotOpen, &notOpen);
    LockOps.Release(&Manager->Lock, &lockState);
    // Refuses early, before any allocation. A client whose port is not open blocks an ordinary
    // scan, but not one with the forced bit in its type.
    if (InterlockedAdd(&Manager->ScanRunning, 0) != 0 ||
        (notOpen && ((ULONG)request->dot11ScanType & (ULONG)dot11_scan_type_forced) == 0)) {
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    copy = (PDOT11_SCAN_REQUEST_V2)NdisAllocateMemoryWithTagPriority(port->NdisHandle, Length, POOL_TAG_SOFTAP,
                                                                     NormalPoolPriority);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisMoveMemory(copy, request, Length);
    // The exchange is what really admits one scan: of two callers that both passed the earlier
    // test, only one sees 0. The other frees its own copy and fails.
    if (InterlockedExchange(&Manager->ScanRunning, 1) != 0) {
        NdisFreeMemory(copy, 0, 0);
        return STATUS_INVALID_DEVICE_STATE;
    }

    LockOps.AcquireWrite(&Manager->Lock, &lockState);
    // Normally NULL, since both the completion and a failed start clear the field. Whatever is
    // found is freed after the lock is dropped.
    stale = Manager->ScanRequest.Request;
    NdisZeroMemory(&Manager->ScanRequest, sizeof(Manager->ScanRequest));
    Manager->ScanRequest.Request = copy;
    Manager->ScanRequest.RequestLength = Length;
    Manager->ScanRequestId = RequestId;
    LockOps.Release(&Manager->Lock, &lockState);
    if (stale != NULL) {
        NdisFreeMemory(stale, 0, 0);
    }

    // The completion may run before this returns.
    status = AdapterScanStart(port->Adapter, port, &Manager->ScanRequest, SoftApAssocScanComplete);
    // The copy is freed here, which relies on the completion not running for a scan that failed to
    // start. ScanRunning is cleared after the fields, as in the completion.
    if (status != NDIS_STATUS_SUCCESS) {
        LockOps.AcquireWrite(&Manager->Lock, &lockState);
        Manager->ScanRequest.Request = NULL;
        Manager->ScanRequestId = NULL;
        LockOps.Release(&Manager->Lock, &lockState);
        InterlockedExchange(&Manager->ScanRunning, 0);
        NdisFreeMemory(copy, 0, 0);
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocCancelScan(PSOFTAP_ASSOC_MANAGER Manager)
{
    PAGED_CODE();

    while (InterlockedAdd(&Manager->ScanRunning, 0) != 0) {
        // Repeated on every pass, about each 10 ms, because SoftApAssocScan sets ScanRunning
        // before it starts the scan: a cancel that comes too early finds nothing to stop, and a
        // later one catches it. The loop also ends when the start fails, as that clears
        // ScanRunning.
        AdapterScanCancel(Manager->Owner->Port->Adapter, Manager->Owner->Port);
        NdisMSleep(10000);
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- Peer information ----------------------------------------------------------------------------------

typedef struct _SOFTAP_PEER_INFO_CONTEXT {
    // The caller's output buffer. Its uNumOfEntries serves as the write position during the walk.
    PDOT11_PEER_INFO_LIST List;
} SOFTAP_PEER_INFO_CONTEXT;

static BOOLEAN SoftApWritePeerInfo(PSOFTAP_CLIENT_TABLE Table, PSOFTAP_CLIENT Client, PVOID Context)
{
    SOFTAP_PEER_INFO_CONTEXT *peers = (SOFTAP_PEER_INFO_CONTEXT *)Context;
    // The next free entry. There is no bounds check here: SoftApAssocQueryPeerInfo has sized the
    // buffer for the full count and keeps the lock, so the table cannot grow during the walk.
    PDOT11_PEER_INFO info = &peers->List->PeerInfo[peers->List->uNumOfEntries];
    ULONG rates = Client->SupportedRates.uRateSetLength;

    UNREFERENCED_PARAMETER(Table);
    NdisZeroMemory(info, sizeof(*info));
    NdisMoveMemory(info->MacAddress, Client->MacAddress, sizeof(info->MacAddress));
    info->usCapabilityInformation = Client->Capability;
    info->AuthAlgo = Client->AuthAlgorithm;
    info->UnicastCipherAlgo = Client->UnicastCipher;
    info->MulticastCipherAlgo = Client->MulticastCipher;
    info->usListenInterval = Client->ListenInterval;
    // Keeps the copy inside the fixed array of the entry. The entry was zeroed, so unused rate
    // slots read as 0.
    if (rates > DOT11_RATE_SET_MAX_LENGTH) {
        rates = DOT11_RATE_SET_MAX_LENGTH;
    }
    NdisMoveMemory(info->ucSupportedRates, Client->SupportedRates.ucRateSet, rates);
    info->usAssociationID = Client->Aid;
    info->AssociationState = (DOT11_ASSOCIATION_STATE)SoftApClientGetState(Client);
    info->liAssociationUpTime.QuadPart = (LONGLONG)Client->AssociationUpTime;
    // Adding 0 reads the 64-bit counter in one piece even on a 32-bit processor, where a plain
    // read could mix halves from before and after an update.
    info->Statistics.ullTxPacketSuccessCount =
        (ULONGLONG)InterlockedExchangeAdd64((LONG64 volatile *)&Client->Statistics.ullTxPacketSuccessCount, 0);
    info->Statistics.ullTxPacketFailureCount =
        (ULONGLONG)InterlockedExchangeAdd64((LONG64 volatile *)&Client->Statistics.ullTxPacketFailureCount, 0);
    peers->List->uNumOfEntries++;
    return TRUE;
}

// Counts, checks the size and writes in one shared hold, so the count reported always matches the
// entries written. A buffer that is too short is left untouched, and the size needed is returned
// instead.
_Use_decl_annotations_
NDIS_STATUS SoftApAssocQueryPeerInfo(PSOFTAP_ASSOC_MANAGER Manager, PVOID Buffer, ULONG Length,
                                     PULONG BytesWritten, PULONG BytesNeeded)
{
    SOFTAP_PEER_INFO_CONTEXT peers;
    RW_LOCK_STATE lockState;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG size;
    ULONG count;

    *BytesWritten = 0;
    *BytesNeeded = 0;
    LockOps.AcquireRead(&Manager->Lock, &lockState);
    count = SoftApClientTableCount(&Manager->Table);
    // Fails when no valid size can be given for the count; BytesNeeded then stays 0, unlike in the
    // short-buffer case.
    if (!SoftApListSize(FIELD_OFFSET(DOT11_PEER_INFO_LIST, PeerInfo), sizeof(DOT11_PEER_INFO), count, &size)) {
        status = NDIS_STATUS_INVALID_DATA;
    } else if (Length < size) {
        *BytesNeeded = size;
        status = NDIS_STATUS_INVALID_LENGTH;
    } else {
        peers.List = (PDOT11_PEER_INFO_LIST)Buffer;
        peers.List->uTotalNumOfEntries = count;
        peers.List->uNumOfEntries = 0;
        SoftApClientTableForEach(&Manager->Table, SoftApWritePeerInfo, &peers);
        *BytesWritten = size;
    }
    LockOps.Release(&Manager->Lock, &lockState);
    return status;
}
