// Station connection manager.
#include "station/station_connect.h"

#include "device/device.h"
#include "driver/dot11_frame.h"
#include "device/link_supervision.h"
#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/bss_list.h"
#include "port/port.h"
#include "sharing/proxy_interface.h"
#include "station/station_auth.h"
#include "station/station_candidates.h"
#include "station/station_oid.h"
#include "station/station_scan.h"
#include "station/station_status.h"
#include "station/station_type.h"

// The join time-out handed to the join; the infrastructure join completes
// at once and does not use it.
#define STATION_JOIN_TIMEOUT 5

// Runs an infrastructure connection from the connect request through candidate attempts, roaming
// and disconnect. A connect or roam builds a candidate list, then each attempt passes through join
// and authentication; a failed attempt moves on to the next candidate, and the end of the sequence
// reports one completion. ConnState says whether a connection is wanted and AssocState how far the
// current attempt has come, both guarded by the station spin lock. A running sequence holds one
// BusyCount, which the stop waits on before it clears the state. CurrentBss carries its own
// reference on the BSS record, apart from the candidate list's.
_Use_decl_annotations_
NDIS_STATUS StationConnectionInit(PSTATION_CONTEXT Station)
{
    PPORT port = Station->Port;
    NDIS_STATUS status;

    PAGED_CODE();

    // A break leaves for the common cleanup below. The release tests each pointer, so the two
    // timers and the buffer must be NULL on entry for a partial failure to unwind properly.
    do {
        status = TimerObjectAllocate(port->NdisHandle, POOL_TAG_STATION, StationAuthTimerCallback, Station,
                                     &Station->AuthTimer);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = TimerObjectAllocate(port->NdisHandle, POOL_TAG_STATION, StationAssocTimerCallback, Station,
                                     &Station->AssocTimer);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        KeInitializeSpinLock(&Station->Lock);
        KeInitializeMutex(&Station->Mutex, 0xFFFF);
        Station->AssocState = STATION_ASSOC_NONE;
        Station->ConnState = STATION_CONN_IDLE;
        Station->PreviousConnState = STATION_CONN_IDLE;
        Station->LinkQualityIndicationsOn = FALSE;
        Station->FallbackIndication = (PUCHAR)NdisAllocateMemoryWithTagPriority(
            port->NdisHandle, STATION_FALLBACK_INDICATION_SIZE, POOL_TAG_STATION, NormalPoolPriority);
        if (Station->FallbackIndication == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // The directed management bit is added to the value passed on; port->PacketFilter itself
        // stays as it was.
        status = ProxySetValue(port->Proxy, port->PacketFilter | NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT);
    } while (FALSE);

    if (status != NDIS_STATUS_SUCCESS) {
        StationConnectionRelease(Station);
    }
    return status;
}

_Use_decl_annotations_
VOID StationConnectionRelease(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    if (Station->AuthTimer != NULL) {
        // A timer still queued is taken out before its object is freed. Its timeout step is not
        // run here, unlike in StationConnectionStop.
        NdisCancelTimerObject(Station->AuthTimer);
        NdisFreeTimerObject(Station->AuthTimer);
        Station->AuthTimer = NULL;
    }
    if (Station->AssocTimer != NULL) {
        NdisCancelTimerObject(Station->AssocTimer);
        NdisFreeTimerObject(Station->AssocTimer);
        Station->AssocTimer = NULL;
    }
    if (Station->FallbackIndication != NULL) {
        NdisFreeMemory(Station->FallbackIndication, 0, 0);
        // Clearing the pointer makes a second release harmless, for example after a failed init
        // has already released everything.
        Station->FallbackIndication = NULL;
    }
}

_Use_decl_annotations_
VOID StationLock(PSTATION_CONTEXT Station)
{
    KIRQL irql;

    KeAcquireSpinLock(&Station->Lock, &irql);
    // The old IRQL goes into the shared field only once the lock is owned, so that a waiting
    // caller cannot overwrite the value the holder needs for its release.
    Station->LockIrql = irql;
}

_Use_decl_annotations_
VOID StationUnlock(PSTATION_CONTEXT Station)
{
    // LockIrql is read as an argument, while the lock is still held; after the release it may
    // belong to the next holder.
    KeReleaseSpinLock(&Station->Lock, Station->LockIrql);
}

// Gives back the station's reference on a record.
static VOID StationBssRelease(_In_ PBSS_RECORD Bss)
{
    // This only lowers the count; nothing is freed here, even at zero. The caller must not touch
    // the record afterwards unless it holds another reference.
    InterlockedDecrement(&Bss->RefCount);
}

// Sets the state kept in the record, which the association query reports. It is separate from
// Station->AssocState, which tracks the attempt in finer steps.
static VOID StationBssSetAssocState(_In_ PBSS_RECORD Bss, _In_ ULONG AssocState)
{
    KIRQL irql;

    KeAcquireSpinLock(&Bss->Lock, &irql);
    Bss->AssocState = AssocState;
    KeReleaseSpinLock(&Bss->Lock, irql);
}

_Use_decl_annotations_
VOID StationBssPenalize(PBSS_RECORD Bss, ULONG Points)
{
    KIRQL irql;

    KeAcquireSpinLock(&Bss->Lock, &irql);
    // Points add up over time until StationRoamReset clears them: a failed attempt costs 2, an AP
    // left for a roam 1.
    Bss->Penalty += Points;
    KeReleaseSpinLock(&Bss->Lock, irql);
}

// Gives back the reference of every candidate and empties the list.
static VOID StationCandidatesRelease(_In_ PSTATION_CONTEXT Station)
{
    ULONG i;

    for (i = 0; i < Station->Candidates.Count; i++) {
        StationBssRelease(Station->Candidates.Records[i]);
        Station->Candidates.Records[i] = NULL;
    }
    // With the count at 0 a repeated release does nothing, so every exit path may call this.
    Station->Candidates.Count = 0;
    Station->Candidates.Index = 0;
}

// Power saving is off while a sequence runs; the level stays in the
// setting so that the end of the sequence puts it back.
static VOID StationPowerSaveSuspend(_In_ PSTATION_CONTEXT Station)
{
    ULONG level = Station->Settings.PowerMgmtLevel;

    if (level != 0) {
        (VOID)StationSetPowerMgmt(Station, 0);
        // The level is written back after the call so that StationConnectionComplete finds it
        // non-zero and switches power saving on again.
        Station->Settings.PowerMgmtLevel = level;
    }
}

// Tries the candidates from Index on until one attempt is under way (0) or
// the list ends: the sequence then ends with CANDIDATE_LIST_EXHAUSTED, or
// with CANCELLED once the connection is no longer wanted. Returns 0 or the
// status of the last candidate that failed.
static NDIS_STATUS StationTryCandidates(_In_ PSTATION_CONTEXT Station, _In_ ULONG Index)
{
    DOT11_ASSOC_STATUS end = DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    for (; Index < Station->Candidates.Count; Index++) {
        StationLock(Station);
        // The wish for a connection is tested before each candidate, since a stop can come in
        // between two attempts while the lock is free.
        if (Station->ConnState < STATION_CONN_CONNECTING) {
            StationUnlock(Station);
            end = DOT11_ASSOC_STATUS_CANCELLED;
            break;
        }
        Station->AssocState = STATION_ASSOC_IDLE_BETWEEN_ATTEMPTS;
        // The index is stored before the attempt starts because a later failure arrives through
        // StationAssociationResult, which resumes at Index + 1. With three candidates, a join
        // failure at 0 loops on to 1; if 1 then fails during authentication, the search restarts
        // here with 2.
        Station->Candidates.Index = Index;
        StationUnlock(Station);
        status = StationAssociateCandidate(Station, Station->Candidates.Records[Index]);
        if (status == NDIS_STATUS_SUCCESS) {
            return NDIS_STATUS_SUCCESS;
        }
    }
    // Reached as well with an empty list: the loop does not run, the sequence ends as exhausted
    // and the returned status is 0.
    StationConnectionComplete(Station, end);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS StationInfraConnect(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    return StationConnectAttempt(Station, TRUE);
}

// Claims the sequence under the lock, then builds the candidates without it. An OS request needs
// the idle state; the internal attempt needs a connection still wanted (CONNECTING) with no
// sequence running (NONE), which is the state an earlier OS request leaves behind when it found no
// candidate.
_Use_decl_annotations_
NDIS_STATUS StationConnectAttempt(PSTATION_CONTEXT Station, BOOLEAN OsRequest)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    BOOLEAN periodic;
    BOOLEAN kick;

    // The count is raised before the state is looked at, so that a stop which sets STOPPING
    // afterwards waits for this call. Each early return has to lower it again; a started sequence
    // leaves that to StationConnectionComplete.
    InterlockedIncrement(&Station->BusyCount);
    StationLock(Station);
    if (OsRequest) {
        if ((Station->ScanFlags & STATION_SCAN_OS_ACTIVE) != 0) {
            status = NDIS_STATUS_DOT11_MEDIA_IN_USE;
        } else if (Station->ConnState != STATION_CONN_IDLE) {
            status = NDIS_STATUS_RESET_IN_PROGRESS;
        }
    } else if (Station->ConnState != STATION_CONN_CONNECTING || Station->AssocState != STATION_ASSOC_NONE) {
        // Only one sequence uses the candidate list at a time.
        status = STATUS_UNSUCCESSFUL;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        StationUnlock(Station);
        InterlockedDecrement(&Station->BusyCount);
        return status;
    }
    // Leaving NONE marks the candidate list as taken: a second internal attempt or a roam is
    // refused from here on.
    Station->AssocState = STATION_ASSOC_IDLE_BETWEEN_ATTEMPTS;
    Station->PreviousConnState = Station->ConnState;
    Station->ConnState = STATION_CONN_CONNECTING;
    periodic = (BOOLEAN)((Station->ScanFlags & STATION_SCAN_PERIODIC_ACTIVE) != 0);
    StationUnlock(Station);

    if (OsRequest && periodic) {
        StationScanCancelPeriodic(Station);
    }
    StationPowerSaveSuspend(Station);

    status = StationCandidatesBuild(Station, FALSE);
    // Finding no candidate is treated differently by caller. An OS request with an empty list
    // returns 0 and stays CONNECTING, waiting for a scan. The internal attempt with an empty list
    // goes on, indicates the start and ends at once as exhausted, which fails the connect.
    if (status != NDIS_STATUS_SUCCESS || (OsRequest && Station->Candidates.Count == 0)) {
        // No attempt yet: the periodic scan comes in 10 ms and tries again.
        StationCandidatesRelease(Station);
        StationLock(Station);
        Station->AssocState = STATION_ASSOC_NONE;
        // A stop may have come during the build; the scan is then not asked for another try.
        kick = (BOOLEAN)(Station->ConnState >= STATION_CONN_CONNECTING);
        StationUnlock(Station);
        if (kick) {
            StationScanTimerKick(Station);
        }
        InterlockedDecrement(&Station->BusyCount);
        return status;
    }

    StationIndicateConnectionStart(Station);
    return StationTryCandidates(Station, 0);
}

// Makes the candidate current and joins it. Success means only that the exchange has begun; the
// outcome comes later through StationAssociationResult.
_Use_decl_annotations_
NDIS_STATUS StationAssociateCandidate(PSTATION_CONTEXT Station, PBSS_RECORD Bss)
{
    NDIS_STATUS status;

    StationLock(Station);
    if (Station->ConnState < STATION_CONN_CONNECTING) {
        StationUnlock(Station);
        return STATUS_UNSUCCESSFUL;
    }
    // This reference is taken before the record is published in CurrentBss. It has to outlive the
    // candidate list, whose references go at the end of the sequence while the association
    // continues.
    InterlockedIncrement(&Bss->RefCount);
    Station->CurrentBss = Bss;
    Station->AssocState = STATION_ASSOC_STARTED;
    StationUnlock(Station);
    StationBssSetAssocState(Bss, dot11_assoc_state_unauth_unassoc);

    StationIndicateAssociationStart(Station, Bss);
    status = StationJoin(Station, Bss, STATION_JOIN_TIMEOUT);
    if (status == NDIS_STATUS_SUCCESS) {
        return NDIS_STATUS_SUCCESS;
    }

    (VOID)StationIndicateAssociationCompletion(Station, Bss, DOT11_ASSOC_STATUS_SYSTEM_ERROR);
    StationLock(Station);
    Station->CurrentBss = NULL;
    Station->AssocState = STATION_ASSOC_IDLE_BETWEEN_ATTEMPTS;
    StationUnlock(Station);
    StationBssRelease(Bss);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS StationJoin(PSTATION_CONTEXT Station, PBSS_RECORD Bss, ULONG JoinTimeout)
{
    NDIS_STATUS joinStatus = NDIS_STATUS_SUCCESS;
    KIRQL irql;

    UNREFERENCED_PARAMETER(JoinTimeout);

    StationLock(Station);
    if (Station->ConnState < STATION_CONN_CONNECTING) {
        StationUnlock(Station);
        return STATUS_UNSUCCESSFUL;
    }
    Station->AssocState = STATION_ASSOC_JOINING;
    StationUnlock(Station);

    KeAcquireSpinLock(&Bss->Lock, &irql);
    // The channel is copied under the record's lock, which is taken after the station lock has
    // been released.
    Station->LastApChannel = Bss->Channel;
    KeReleaseSpinLock(&Bss->Lock, irql);

    // An infrastructure join needs nothing of the hardware: it is complete.
    (VOID)StationJoinComplete(Station->Port, &joinStatus);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationJoinComplete(PPORT Port, PNDIS_STATUS Status)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;

    station->JoinInFlight = NULL;
    return StationJoinResult(Port, Status);
}

// Decides by ConnState alone how the attempt goes on; the join status is not looked at.
_Use_decl_annotations_
NDIS_STATUS StationJoinResult(PPORT Port, PNDIS_STATUS Status)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;
    PBSS_RECORD bss;
    BOOLEAN wanted;

    UNREFERENCED_PARAMETER(Status);

    StationLock(station);
    wanted = (BOOLEAN)(station->ConnState > STATION_CONN_STOPPING);
    station->AssocState = wanted ? STATION_ASSOC_JOINED : STATION_ASSOC_STARTED;
    bss = station->CurrentBss;
    StationUnlock(station);

    if (wanted) {
        (VOID)StationAuthenticate(station, bss, STATION_AUTH_TIMEOUT_MS);
    } else {
        // ConnState is already below CONNECTING here, so this call drops the BSS and ends the
        // whole sequence instead of trying the next candidate.
        StationAssociationResult(station, DOT11_ASSOC_STATUS_CANCELLED);
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID StationAssociationResult(PSTATION_CONTEXT Station, DOT11_ASSOC_STATUS Status)
{
    PBSS_RECORD bss;
    BOOLEAN cancelled;
    ULONG index;

    // The attempt's reference keeps the current BSS until it ends here.
    StationLock(Station);
    bss = Station->CurrentBss;
    StationUnlock(Station);
    if (bss != NULL) {
        (VOID)StationIndicateAssociationCompletion(Station, bss, Status);
    }
    // On success CurrentBss and its reference stay in place for the life of the association; a
    // roam or a stop gives them back.
    if (Status == DOT11_ASSOC_STATUS_SUCCESS) {
        StationLock(Station);
        Station->AssocState = STATION_ASSOC_ASSOCIATED;
        StationUnlock(Station);
        StationConnectionComplete(Station, DOT11_ASSOC_STATUS_SUCCESS);
        return;
    }

    StationLock(Station);
    // The pointer is cleared under the lock before the reference is given back, so that a reader
    // taking its own reference under the same lock cannot pick up a record being let go.
    Station->CurrentBss = NULL;
    cancelled = (BOOLEAN)(Station->ConnState < STATION_CONN_CONNECTING);
    Station->AssocState = cancelled ? STATION_ASSOC_NONE : STATION_ASSOC_IDLE_BETWEEN_ATTEMPTS;
    // The index is read before the sequence can end, because releasing the candidates sets it back
    // to 0.
    index = Station->Candidates.Index;
    StationUnlock(Station);
    if (bss != NULL) {
        StationBssPenalize(bss, 2);
        StationBssSetAssocState(bss, dot11_assoc_state_unauth_unassoc);
        StationBssRelease(bss);
    }

    if (cancelled) {
        StationConnectionComplete(Station, DOT11_ASSOC_STATUS_CANCELLED);
    } else {
        (VOID)StationTryCandidates(Station, index + 1);
    }
}

_Use_decl_annotations_
VOID StationConnectionComplete(PSTATION_CONTEXT Station, DOT11_ASSOC_STATUS Status)
{
    PDEVICE_CONTEXT device = Station->Port->Adapter->Device;
    UCHAR apAddress[DOT11_ADDRESS_LENGTH];
    PBSS_RECORD bss;
    BOOLEAN active;
    BOOLEAN first;

    if (Status == DOT11_ASSOC_STATUS_SUCCESS) {
        // The AP may already have ended the association it just gave.
        StationLock(Station);
        bss = Station->CurrentBss;
        if (bss != NULL) {
            // The station lock is held, so the IRQL is already DISPATCH_LEVEL. The order is
            // station lock first, then record lock; taking them the other way round could
            // deadlock.
            KeAcquireSpinLockAtDpcLevel(&bss->Lock);
            NdisMoveMemory(apAddress, bss->Address, DOT11_ADDRESS_LENGTH);
            KeReleaseSpinLockFromDpcLevel(&bss->Lock);
        }
        StationUnlock(Station);
        if (bss != NULL) {
            DeviceLinkConnected(device, apAddress);
        }
    } else {
        Station->Settings.Aid = 0;
        // Only an exhausted list reports the link as lost here; a cancelled sequence does not.
        if (Status == DOT11_ASSOC_STATUS_CANDIDATE_LIST_EXHAUSTED) {
            DeviceLinkLost(device);
        }
    }
    if (Station->Settings.PowerMgmtLevel != 0) {
        (VOID)StationSetPowerMgmt(Station, Station->Settings.PowerMgmtLevel);
    }
    StationCandidatesRelease(Station);

    StationLock(Station);
    active = (BOOLEAN)(Station->ConnState >= STATION_CONN_CONNECTING);
    if (active) {
        if (Status != DOT11_ASSOC_STATUS_SUCCESS) {
            Station->AssocState = STATION_ASSOC_NONE;
        }
        // Read before ConnState is overwritten: CONNECTING means a first connect, CONNECTED a
        // roam. A failed roam thus stays CONNECTED with AssocState NONE, a state from which
        // StationRoam may start again.
        first = (BOOLEAN)(Station->ConnState == STATION_CONN_CONNECTING);
        Station->PreviousConnState = Station->ConnState;
        Station->ConnState = STATION_CONN_CONNECTED;
    } else {
        // A stop has moved the state on but saved the former one in PreviousConnState, so a
        // cancelled first connect still gets a connection completion and a cancelled roam a
        // roaming completion.
        first = (BOOLEAN)(Station->PreviousConnState == STATION_CONN_CONNECTING);
    }
    StationUnlock(Station);

    if (!first) {
        StationIndicateRoamingCompletion(Station, Status);
    } else {
        StationIndicateConnectionCompletion(Station, Status);
        if (Status != DOT11_ASSOC_STATUS_SUCCESS && active) {
            // A first connect that failed wants no connection any more.
            StationLock(Station);
            // Tested again because the lock was free during the indication; a stop that has set
            // STOPPING meanwhile keeps its state.
            if (Station->ConnState > STATION_CONN_STOPPING) {
                Station->PreviousConnState = Station->ConnState;
                Station->ConnState = STATION_CONN_IDLE;
            }
            StationUnlock(Station);
        }
    }
    // The hold goes last. Once the count is 0, StationConnectionStop may take CurrentBss and reset
    // the states.
    InterlockedDecrement(&Station->BusyCount);
}

_Use_decl_annotations_
VOID StationRoamCheck(PSTATION_CONTEXT Station)
{
    if (StationRoamNeeded(Station)) {
        // StationRoam takes the station lock itself, and a spin lock cannot be taken twice. The
        // state may change in the gap, so StationRoam checks it anew.
        StationUnlock(Station);
        (VOID)StationRoam(Station);
        StationLock(Station);
    }
}

// A roam needs the connection wanted and no attempt sequence running: the
// station is associated or has lost its AP. Station spin lock held.
static BOOLEAN StationRoamAllowed(_In_ PSTATION_CONTEXT Station)
{
    return (BOOLEAN)(Station->ConnState == STATION_CONN_CONNECTED &&
                     (Station->AssocState == STATION_ASSOC_NONE || Station->AssocState == STATION_ASSOC_ASSOCIATED));
}

_Use_decl_annotations_
NDIS_STATUS StationRoam(PSTATION_CONTEXT Station)
{
    PBSS_RECORD old = NULL;
    PBSS_RECORD left = NULL;
    BOOLEAN limited = FALSE;
    BOOLEAN mustLeave = FALSE;
    DOT11_ASSOC_STATUS reason;
    NDIS_STATUS status;

    InterlockedIncrement(&Station->BusyCount);
    StationLock(Station);
    if (!StationRoamAllowed(Station)) {
        StationUnlock(Station);
        InterlockedDecrement(&Station->BusyCount);
        return STATUS_UNSUCCESSFUL;
    }
    if (Station->AssocState == STATION_ASSOC_ASSOCIATED && Station->CurrentBss != NULL) {
        old = Station->CurrentBss;
        // This extra reference keeps the record alive while the lock is free, so the later
        // comparisons with old cannot match a different record at a reused address.
        InterlockedIncrement(&old->RefCount);
        // A scan reason below LINK makes the roam optional: the station stays if the best
        // candidate is its present AP. From LINK on it must leave, even with an empty list.
        limited = (BOOLEAN)(Station->ScanReason < STATION_SCAN_REASON_LINK);
        mustLeave = (BOOLEAN)!limited;
    }
    StationUnlock(Station);

    status = StationCandidatesBuild(Station, limited);
    if (status != NDIS_STATUS_SUCCESS ||
        (!mustLeave && (Station->Candidates.Count == 0 || Station->Candidates.Records[0] == old))) {
        StationCandidatesRelease(Station);
        if (old != NULL) {
            StationBssRelease(old);
        }
        InterlockedDecrement(&Station->BusyCount);
        return status;
    }

    StationLock(Station);
    // The build ran without the lock, so a stop or another sequence may have come in; the
    // conditions are checked a second time before the state is claimed.
    if (!StationRoamAllowed(Station)) {
        StationUnlock(Station);
        StationCandidatesRelease(Station);
        if (old != NULL) {
            StationBssRelease(old);
        }
        InterlockedDecrement(&Station->BusyCount);
        return STATUS_UNSUCCESSFUL;
    }
    // The AP may have ended the association meanwhile; it then was left
    // and indicated already.
    if (old != NULL && Station->CurrentBss == old && Station->AssocState == STATION_ASSOC_ASSOCIATED) {
        left = old;
        Station->CurrentBss = NULL;
    }
    Station->AssocState = STATION_ASSOC_IDLE_BETWEEN_ATTEMPTS;
    StationUnlock(Station);

    if (left != NULL) {
        (VOID)StationSendDeauthentication(Station, left, 1);
        StationIndicateDisassociation(Station, left, DOT11_ASSOC_STATUS_UNREACHABLE);
        StationBssPenalize(left, 1);
        // Gives back the association's reference, which CurrentBss held; the local one taken at
        // the start is given back separately below.
        StationBssRelease(left);
        reason = DOT11_ASSOC_STATUS_ROAMING_BETTER_AP_FOUND;
    } else {
        reason = DOT11_ASSOC_STATUS_ROAMING_ASSOCIATION_LOST;
    }
    if (old != NULL) {
        StationBssRelease(old);
    }

    // Applies only if the AP was left here. If the AP ended the association itself, an empty list
    // still runs as a roam sequence and ends as exhausted.
    if (left != NULL && Station->Candidates.Count == 0) {
        // Nothing to roam to: the next periodic scan starts a new roam.
        DeviceLinkLost(Station->Port->Adapter->Device);
        StationCandidatesRelease(Station);
        StationLock(Station);
        Station->CurrentBss = NULL;
        // ConnState stays CONNECTED, and with NONE StationRoamAllowed lets the next roam in.
        Station->AssocState = STATION_ASSOC_NONE;
        StationUnlock(Station);
        InterlockedDecrement(&Station->BusyCount);
        return status;
    }

    StationPowerSaveSuspend(Station);
    StationIndicateRoamingStart(Station, reason, FALSE);
    return StationTryCandidates(Station, 0);
}

_Use_decl_annotations_
NDIS_STATUS StationInfraDisconnect(PSTATION_CONTEXT Station)
{
    ULONG connState;

    PAGED_CODE();

    StationLock(Station);
    connState = Station->ConnState;
    StationUnlock(Station);
    // The state can change after this check; StationConnectionStop copes with a connection that is
    // already idle.
    if (connState < STATION_CONN_CONNECTING) {
        return STATUS_UNSUCCESSFUL;
    }
    StationConnectionStop(Station, TRUE);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID StationConnectionStop(PSTATION_CONTEXT Station, BOOLEAN Leave)
{
    PBSS_RECORD bss;
    ULONG assocState;

    PAGED_CODE();

    (VOID)KeWaitForSingleObject(&Station->Mutex, Executive, KernelMode, FALSE, NULL);

    StationLock(Station);
    if (Station->ConnState > STATION_CONN_STOPPING) {
        Station->PreviousConnState = Station->ConnState;
        // STOPPING must be set before the timers and the wait: the running steps test it, and
        // without it a failed attempt would go on to the next candidate.
        Station->ConnState = STATION_CONN_STOPPING;
    }
    StationUnlock(Station);

    // A cancelled timer's routine runs here, so that its step ends and its
    // hold on the busy count goes.
    if (Station->AssocTimer != NULL && NdisCancelTimerObject(Station->AssocTimer)) {
        StationAssocTimeout(Station);
    }
    if (Station->AuthTimer != NULL && NdisCancelTimerObject(Station->AuthTimer)) {
        StationAuthTimeout(Station);
    }
    // Exchanging 0 for 0 is an interlocked read that changes nothing. The loop sleeps 10 ms (10000
    // microseconds) between reads until the last hold is gone.
    while (InterlockedCompareExchange(&Station->BusyCount, 0, 0) > 0) {
        NdisMSleep(10000);
    }

    StationLock(Station);
    // Taken only after the wait, since a sequence still running could replace CurrentBss or its
    // state. Moving the pointer out under the lock hands its reference to this function.
    bss = Station->CurrentBss;
    Station->CurrentBss = NULL;
    assocState = Station->AssocState;
    Station->PreviousConnState = STATION_CONN_IDLE;
    Station->ConnState = STATION_CONN_IDLE;
    Station->AssocState = STATION_ASSOC_NONE;
    StationUnlock(Station);

    if (bss != NULL && assocState == STATION_ASSOC_ASSOCIATED) {
        StationBssSetAssocState(bss, dot11_assoc_state_unauth_unassoc);
        if (Leave) {
            (VOID)StationLeaveBss(Station, bss, STATION_ASSOC_ASSOCIATED);
        }
    }
    if (bss != NULL) {
        StationBssRelease(bss);
    }

    KeReleaseMutex(&Station->Mutex, FALSE);
}

// The thresholds rely on the state values rising as the exchange proceeds. Leaving from ASSOCIATED
// sends a disassociation, then a deauthentication, and then indicates; the second frame's status
// replaces the first's. From a state up to AUTH_SENT no deauthentication is sent.
_Use_decl_annotations_
NDIS_STATUS StationLeaveBss(PSTATION_CONTEXT Station, PBSS_RECORD Bss, ULONG AssocState)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    StationBssSetAssocState(Bss, dot11_assoc_state_unauth_unassoc);
    if (AssocState >= STATION_ASSOC_ASSOC_ACCEPTED) {
        status = StationSendDisassociation(Station, Bss, 8);
    }
    if (AssocState > STATION_ASSOC_AUTH_SENT) {
        status = StationSendDeauthentication(Station, Bss, 3);
    }
    if (AssocState == STATION_ASSOC_ASSOCIATED) {
        StationIndicateDisassociation(Station, Bss, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
    }
    return status;
}

_Use_decl_annotations_
VOID StationRoamReset(PSTATION_CONTEXT Station)
{
    PADAPTER adapter = Station->Port->Adapter;
    RW_LOCK_STATE lockState;
    PLIST_ENTRY head;
    PLIST_ENTRY link;

    PAGED_CODE();

    Station->OneChannelRescan = FALSE;
    // A NULL head means there is no list to walk, yet the unlock below is still called with it.
    head = AdapterBssListLock(adapter, Station->Port, &lockState);
    if (head != NULL) {
        for (link = head->Flink; link != head; link = link->Flink) {
            PBSS_RECORD record = CONTAINING_RECORD(link, BSS_RECORD, Link);

            // This form of the call needs DISPATCH_LEVEL, so the walk depends on the list lock
            // having raised the IRQL.
            KeAcquireSpinLockAtDpcLevel(&record->Lock);
            record->Penalty = 0;
            record->LowQualityCount = 0;
            KeReleaseSpinLockFromDpcLevel(&record->Lock);
        }
    }
    AdapterBssListUnlock(adapter, head, &lockState);
    Station->ScanReason = STATION_SCAN_REASON_NONE;
}

_Use_decl_annotations_
NDIS_STATUS StationInfraQueryAssociationInfo(PSTATION_CONTEXT Station, PDOT11_ASSOCIATION_INFO_LIST List)
{
    // The list must have room for one entry; its size is not checked here.
    PDOT11_ASSOCIATION_INFO_EX entry = &List->dot11AssocInfo[0];
    PBSS_RECORD bss;
    KIRQL irql;

    PAGED_CODE();

    StationLock(Station);
    bss = Station->CurrentBss;
    if (bss != NULL) {
        // Taken under the station lock, the reference keeps the record in place after the unlock,
        // even if a roam or stop drops CurrentBss meanwhile.
        InterlockedIncrement(&bss->RefCount);
    }
    StationUnlock(Station);
    if (bss == NULL) {
        List->uNumOfEntries = 0;
        List->uTotalNumOfEntries = 0;
        return NDIS_STATUS_SUCCESS;
    }

    NdisZeroMemory(entry, sizeof(*entry));
    // One hold of the record's lock covers all the copied fields, so that address, state and
    // association ID belong together.
    KeAcquireSpinLock(&bss->Lock, &irql);
    NdisMoveMemory(entry->PeerMacAddress, bss->Address, sizeof(DOT11_MAC_ADDRESS));
    NdisMoveMemory(entry->BSSID, bss->Bssid, sizeof(DOT11_MAC_ADDRESS));
    entry->usCapabilityInformation = bss->Capability;
    entry->usAssociationID = bss->AssocId;
    entry->dot11AssociationState = (DOT11_ASSOCIATION_STATE)bss->AssocState;
    entry->liAssociationUpTime.QuadPart = (LONGLONG)bss->AssocTime;
    KeReleaseSpinLock(&bss->Lock, irql);
    // The listen interval comes from the station's settings, not from the record, and so is read
    // outside the record's lock.
    entry->usListenInterval = Station->Settings.ListenInterval;
    List->uNumOfEntries = 1;
    List->uTotalNumOfEntries = 1;
    StationBssRelease(bss);
    return NDIS_STATUS_SUCCESS;
}
