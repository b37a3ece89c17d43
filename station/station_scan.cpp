// Station scanning.
#include "station/station_scan.h"

#include "station/station_type.h"

#include "device/device.h"
#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/bss_list.h"
#include "port/dot11_ie.h"
#include "port/port.h"
#include "port/scan.h"
#include "sharing/proxy_interface.h"
#include "station/station_candidates.h"
#include "station/station_connect.h"
#include "station/station_indicate.h"

// The periodic request: the fixed part and one DOT11_SSID.
#define STATION_PERIODIC_REQUEST_LENGTH 96
C_ASSERT(FIELD_OFFSET(DOT11_SCAN_REQUEST_V2, ucBuffer) + sizeof(DOT11_SSID) <= STATION_PERIODIC_REQUEST_LENGTH);

// Periodic-scan timer due times, relative, in 100 ns units.
#define STATION_SCAN_PERIOD_LONG  (-300000000LL)        // 30 s
#define STATION_SCAN_PERIOD_SHORT (-100000LL)           // 10 ms

// Ad hoc runs without a scan before one is needed.
#define STATION_ADHOC_SCAN_RUNS 60

// PMKID candidates are refreshed at most this often, in seconds.
#define STATION_PMKID_REFRESH_SECONDS 120
#define STATION_SECOND_100NS 10000000LL

static VOID StationScanLock(_In_ PSTATION_CONTEXT Station)
{
    KIRQL irql;

    KeAcquireSpinLock(&Station->Lock, &irql);
    Station->LockIrql = irql;
}

static VOID StationScanUnlock(_In_ PSTATION_CONTEXT Station)
{
    KeReleaseSpinLock(&Station->Lock, Station->LockIrql);
}

// Arms the periodic-scan timer and marks it armed. Station spin lock held.
static VOID StationScanArm(_In_ PSTATION_CONTEXT Station, _In_ LONGLONG Due)
{
    LARGE_INTEGER due;

    due.QuadPart = Due;
    Station->ScanFlags |= STATION_SCAN_TIMER_ARMED;
    (VOID)NdisSetTimerObject(Station->PeriodicScanTimer, due, 0, NULL);
}

// An authentication or association with a candidate is in progress.
// Station spin lock held.
static BOOLEAN StationAttemptUnderWay(_In_ PSTATION_CONTEXT Station)
{
    return (BOOLEAN)(Station->ConnState >= STATION_CONN_CONNECTING && Station->AssocState != STATION_ASSOC_NONE &&
                     Station->AssocState != STATION_ASSOC_ASSOCIATED);
}

// The device-wide note that the associated AP's beacons stopped while
// others went on.
static BOOLEAN StationApChanged(_In_ PSTATION_CONTEXT Station)
{
    PDEVICE_CONTEXT device = Station->Port->Adapter->Device;

    return (BOOLEAN)(device != NULL && ReadUCharNoFence(&device->gApChanged) != 0);
}

// Whether the periodic routine should scan now; sets the scan reason.
// Station spin lock held.
static BOOLEAN StationScanNeeded(_In_ PSTATION_CONTEXT Station)
{
    Station->ScanReason = STATION_SCAN_REASON_NONE;
    if (Station->ConnState >= STATION_CONN_CONNECTING) {
        if (Station->AssocState == STATION_ASSOC_NONE ||
            (Station->AssocState == STATION_ASSOC_ASSOCIATED && StationApChanged(Station))) {
            Station->ScanReason = STATION_SCAN_REASON_LINK;
            return TRUE;
        }
    }
    if (Station->Settings.DesiredBssType == dot11_BSS_type_independent) {
        return (BOOLEAN)(Station->AdhocScanCounter++ >= STATION_ADHOC_SCAN_RUNS);
    }
    return FALSE;
}

// Whether a periodic scan may run now. Station spin lock held.
static BOOLEAN StationScanAllowed(_In_ PSTATION_CONTEXT Station)
{
    PPORT port = Station->Port;

    if ((Station->ScanFlags & (STATION_SCAN_OS_ACTIVE | STATION_SCAN_PAUSED)) != 0) {
        return FALSE;
    }
    if (((ULONG)ReadNoFence((LONG const volatile *)&port->Flags) & PORT_FLAG_RESETTING) != 0) {
        return FALSE;
    }
    if (Station->Settings.MediaStreaming) {
        // Streaming leaves the channel only to find a lost or changed AP.
        if (Station->ConnState < STATION_CONN_CONNECTING || Station->AssocState == STATION_ASSOC_NONE) {
            return TRUE;
        }
        return (BOOLEAN)(Station->ScanReason >= STATION_SCAN_REASON_LINK);
    }
    if (StationAttemptUnderWay(Station)) {
        return FALSE;
    }
    return (BOOLEAN)(port->OperationMode != DOT11_OPERATION_MODE_NETWORK_MONITOR);
}

// The periodic scan decision; FromTimer when the timer itself runs it.
// Link supervision's direct call first takes the queued timer out, so that
// the timer never stays queued beside a periodic scan: a pause that found it
// queued would otherwise not wait for that scan.
static VOID StationScanRun(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN FromTimer)
{
    PDOT11_SCAN_REQUEST_V2 request = Station->PeriodicScanParams.Request;
    DOT11_SSID *ssid = (DOT11_SSID *)request->ucBuffer;
    LARGE_INTEGER now;
    NDIS_STATUS status;

    StationScanLock(Station);
    if (FromTimer) {
        Station->ScanFlags &= ~STATION_SCAN_TIMER_ARMED;
    }
    if ((Station->ScanFlags & STATION_SCAN_PERIODIC_ACTIVE) != 0) {
        // The running scan's completion arms the timer again.
        StationScanUnlock(Station);
        return;
    }
    if (!FromTimer && (Station->ScanFlags & STATION_SCAN_TIMER_ARMED) != 0) {
        if (!NdisCancelTimerObject(Station->PeriodicScanTimer)) {
            // The timer routine has started: it takes the decision.
            StationScanUnlock(Station);
            return;
        }
        Station->ScanFlags &= ~STATION_SCAN_TIMER_ARMED;
    }
    Station->ScanFlags |= STATION_SCAN_PERIODIC_ACTIVE;
    if (!StationScanNeeded(Station) || !StationScanAllowed(Station)) {
        Station->ScanFlags &= ~STATION_SCAN_PERIODIC_ACTIVE;
        StationScanUnlock(Station);
        status = NDIS_STATUS_SUCCESS;
        goto Rearm;
    }
    Station->ScanFlags |= STATION_SCAN_PERIODIC_ISSUED;
    Station->AdhocScanCounter = 0;

    request->dot11ScanType = (Station->ScanReason >= 1) ? (DOT11_SCAN_TYPE)(dot11_scan_type_auto | dot11_scan_type_forced)
                                                         : dot11_scan_type_auto;
    if (Station->OneChannelRescan) {
        // After a radio-off the AP is looked for on its own channel first.
        Station->OneChannelRescan = FALSE;
        Station->PeriodicScanParams.Channels[0] = Station->LastApChannel;
        Station->PeriodicScanParams.ChannelCount = 1;
        request->dot11ScanType = (DOT11_SCAN_TYPE)(dot11_scan_type_auto | dot11_scan_type_forced);
    } else {
        Station->PeriodicScanParams.ChannelCount = 0;
    }
    if (Station->ScanWithDesiredSsid) {
        *ssid = Station->Settings.DesiredSsid;
    } else {
        NdisZeroMemory(ssid, sizeof(DOT11_SSID));
    }
    request->uNumOfdot11SSIDs = 1;
    NdisGetCurrentSystemTime(&now);
    Station->LastScanStart = now.QuadPart;
    StationScanUnlock(Station);

    // The completion may run before this returns; it arms the timer.
    status = AdapterScanStart(Station->Port->Adapter, Station->Port, &Station->PeriodicScanParams,
                              StationScanCompleteCallback);
    if (status == NDIS_STATUS_SUCCESS) {
        return;
    }

Rearm:
    StationScanLock(Station);
    Station->ScanFlags &= ~(STATION_SCAN_PERIODIC_ACTIVE | STATION_SCAN_PERIODIC_ISSUED);
    if ((Station->ScanFlags & STATION_SCAN_PAUSED) == 0) {
        StationScanArm(Station, STATION_SCAN_PERIOD_LONG);
    }
    StationScanUnlock(Station);
}

_Use_decl_annotations_
VOID StationScanTimer(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2, PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);

    StationScanRun((PSTATION_CONTEXT)FunctionContext, TRUE);
}

_Use_decl_annotations_
VOID StationPortScanTrigger(PPORT Port)
{
    StationScanRun((PSTATION_CONTEXT)Port->TypeContext, FALSE);
}

// Waits until none of Mask is set in the scan flags, cancelling the
// station's scan meanwhile.
static VOID StationScanWaitPeriodic(_In_ PSTATION_CONTEXT Station, _In_ ULONG Mask)
{
    ULONG flags;

    for (;;) {
        StationScanLock(Station);
        flags = Station->ScanFlags;
        StationScanUnlock(Station);
        if ((flags & Mask) == 0) {
            return;
        }
        AdapterScanCancel(Station->Port->Adapter, Station->Port);
    }
}

_Use_decl_annotations_
VOID StationScanCancelPeriodic(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    StationScanWaitPeriodic(Station, STATION_SCAN_PERIODIC_ACTIVE);
}

_Use_decl_annotations_
VOID StationScanTimerKick(PSTATION_CONTEXT Station)
{
    StationScanLock(Station);
    if ((Station->ScanFlags & (STATION_SCAN_PERIODIC_ACTIVE | STATION_SCAN_PAUSED)) == 0 &&
        NdisCancelTimerObject(Station->PeriodicScanTimer)) {
        StationScanArm(Station, STATION_SCAN_PERIOD_SHORT);
    }
    StationScanUnlock(Station);
}

_Use_decl_annotations_
BOOLEAN StationRoamNeeded(PSTATION_CONTEXT Station)
{
    if (Station->Settings.DesiredBssType == dot11_BSS_type_independent ||
        Station->ConnState <= STATION_CONN_STOPPING) {
        return FALSE;
    }
    if (Station->AssocState == STATION_ASSOC_NONE) {
        return TRUE;
    }
    if (Station->AssocState == STATION_ASSOC_ASSOCIATED) {
        return (BOOLEAN)(Station->ScanReason > STATION_SCAN_REASON_NONE);
    }
    return FALSE;
}

// Whether Bssid is among the stored PMKID candidates. Station spin lock held.
static BOOLEAN StationPmkidCandidateStored(_In_ PSTATION_CONTEXT Station, _In_reads_(6) const UCHAR *Bssid)
{
    ULONG i;

    for (i = 0; i < Station->PmkidCandidateCount; i++) {
        if (NdisEqualMemory(Station->PmkidCandidates[i].BSSID, Bssid, sizeof(DOT11_MAC_ADDRESS))) {
            return TRUE;
        }
    }
    return FALSE;
}

_Use_decl_annotations_
VOID StationPmkidCandidatesUpdate(PSTATION_CONTEXT Station)
{
    CONNECT_CANDIDATES *candidates = &Station->Candidates;
    struct {
        DOT11_PMKID_CANDIDATE_LIST_PARAMETERS Params;
        DOT11_BSSID_CANDIDATE List[STATION_PMKID_CANDIDATE_LIST_SIZE];
    } indication;
    const UCHAR *body;
    UCHAR bodyLength;
    RSN_IE_INFO info;
    PBSS_RECORD record;
    LARGE_INTEGER now;
    BOOLEAN changed;
    BOOLEAN valid;
    ULONG count;
    ULONG i;

    // Held from start to end: the candidate list is the connection's too.
    StationScanLock(Station);
    if (Station->Settings.AuthAlgorithm != DOT11_AUTH_ALGO_RSNA || Station->ConnState != STATION_CONN_CONNECTED ||
        Station->AssocState != STATION_ASSOC_ASSOCIATED) {
        goto Exit;
    }
    NdisGetCurrentSystemTime(&now);
    if (now.QuadPart / STATION_SECOND_100NS - Station->LastCandidateUpdate / STATION_SECOND_100NS <
        STATION_PMKID_REFRESH_SECONDS) {
        goto Exit;
    }
    Station->LastCandidateUpdate = now.QuadPart;
    if (StationCandidatesBuild(Station, TRUE) != NDIS_STATUS_SUCCESS) {
        goto Exit;
    }

    count = (candidates->Count < STATION_PMKID_CANDIDATE_LIST_SIZE) ? candidates->Count
                                                                    : STATION_PMKID_CANDIDATE_LIST_SIZE;
    changed = (BOOLEAN)(count != Station->PmkidCandidateCount);
    for (i = 0; i < count && !changed; i++) {
        changed = (BOOLEAN)!StationPmkidCandidateStored(Station, candidates->Records[i]->Bssid);
    }
    if (count != 0 && changed) {
        Station->PmkidCandidateCount = 0;
        for (i = 0; i < count; i++) {
            record = candidates->Records[i];
            KeAcquireSpinLockAtDpcLevel(&record->Lock);
            valid = (BOOLEAN)(record->Elements != NULL &&
                              Dot11IeFind(record->Elements, record->ElementsLength, DOT11_INFO_ELEMENT_ID_RSN,
                                          &bodyLength, &body) == NDIS_STATUS_SUCCESS &&
                              Dot11ParseRsnIe(body, DOT11_OUI_RSN, bodyLength, &info) == NDIS_STATUS_SUCCESS);
            if (valid) {
                NdisMoveMemory(Station->PmkidCandidates[Station->PmkidCandidateCount].BSSID, record->Bssid,
                               sizeof(DOT11_MAC_ADDRESS));
                Station->PmkidCandidates[Station->PmkidCandidateCount].uFlags =
                    info.Capabilities & DOT11_PMKID_CANDIDATE_PREAUTH_ENABLED;
                Station->PmkidCandidateCount++;
            }
            KeReleaseSpinLockFromDpcLevel(&record->Lock);
        }
        NdisZeroMemory(&indication, sizeof(indication));
        indication.Params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        indication.Params.Header.Revision = DOT11_PMKID_CANDIDATE_LIST_PARAMETERS_REVISION_1;
        indication.Params.Header.Size = sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS);
        indication.Params.uCandidateListSize = Station->PmkidCandidateCount;
        indication.Params.uCandidateListOffset = sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS);
        NdisMoveMemory(indication.List, Station->PmkidCandidates,
                       Station->PmkidCandidateCount * sizeof(DOT11_BSSID_CANDIDATE));
        // This status goes no further than StationIndicateStatus, so the
        // station spin lock may stay held.
        StationIndicateStatus(Station, NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, NULL, &indication,
                              sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS) +
                                  Station->PmkidCandidateCount * sizeof(DOT11_BSSID_CANDIDATE));
    }
    for (i = 0; i < candidates->Count; i++) {
        InterlockedDecrement(&candidates->Records[i]->RefCount);
        candidates->Records[i] = NULL;
    }
    candidates->Count = 0;

Exit:
    StationScanUnlock(Station);
}

// What follows any scan: the PMKID candidates and, while associated, the
// AP's ERP protection from its next beacon. Station spin lock not held;
// held on return.
static VOID StationScanRefresh(_In_ PSTATION_CONTEXT Station)
{
    StationPmkidCandidatesUpdate(Station);
    StationScanLock(Station);
    if (Station->AssocState == STATION_ASSOC_ASSOCIATED) {
        Station->Settings.ErpRefresh = TRUE;
    }
}

// A periodic scan's results: an internal connection attempt while a
// connection waits for candidates, the roam test once connected. A
// cancelled scan changes nothing. Station spin lock held; released meanwhile.
static VOID StationScanResultsUse(_In_ PSTATION_CONTEXT Station, _In_ NDIS_STATUS Status)
{
    if (Status == NDIS_STATUS_REQUEST_ABORTED) {
        return;
    }
    if (Station->ConnState == STATION_CONN_CONNECTING && Station->AssocState == STATION_ASSOC_NONE) {
        StationScanUnlock(Station);
        (VOID)StationConnectAttempt(Station, FALSE);
        StationScanLock(Station);
    } else if (Station->ConnState == STATION_CONN_CONNECTED) {
        StationRoamCheck(Station);
    }
}

// The end of a station scan, in the scan engine's context. A periodic scan
// clears STATION_SCAN_PERIODIC_ACTIVE last, once it no longer touches the
// station, since a pause waits for that bit alone.
static VOID StationScanComplete(_In_ PSTATION_CONTEXT Station, _In_ NDIS_STATUS Status)
{
    NDIS_STATUS confirm = Status;
    PDOT11_SCAN_REQUEST_V2 copy;
    PVOID requestId;

    StationScanLock(Station);
    if ((Station->ScanFlags & STATION_SCAN_PERIODIC_ISSUED) != 0) {
        Station->ScanFlags &= ~STATION_SCAN_PERIODIC_ISSUED;
        StationScanResultsUse(Station, Status);
        StationScanUnlock(Station);
        StationScanRefresh(Station);
        if ((Station->ScanFlags & STATION_SCAN_PAUSED) == 0) {
            StationScanArm(Station, STATION_SCAN_PERIOD_LONG);
        }
        Station->ScanFlags &= ~STATION_SCAN_PERIODIC_ACTIVE;
        StationScanUnlock(Station);
        return;
    }

    Station->ScanFlags &= ~STATION_SCAN_OS_ISSUED;
    copy = Station->OsScanParams.Request;
    Station->OsScanParams.Request = NULL;
    requestId = Station->OsScanRequestId;
    Station->OsScanRequestId = NULL;
    StationScanUnlock(Station);

    if (copy != NULL) {
        NdisFreeMemory(copy, 0, 0);
    }
    StationScanRefresh(Station);
    Station->ScanFlags &= ~STATION_SCAN_OS_ACTIVE;
    StationScanUnlock(Station);
    StationIndicateStatus(Station, NDIS_STATUS_DOT11_SCAN_CONFIRM, requestId, &confirm, sizeof(confirm));
}

_Use_decl_annotations_
NDIS_STATUS StationScanInit(PSTATION_CONTEXT Station)
{
    PPORT port = Station->Port;
    PDOT11_SCAN_REQUEST_V2 request;
    NDIS_STATUS status;

    PAGED_CODE();

    NdisZeroMemory(&Station->PeriodicScanParams, sizeof(SCAN_PARAMS));
    status = TimerObjectAllocate(port->NdisHandle, POOL_TAG_STATION, StationScanTimer, Station,
                                 &Station->PeriodicScanTimer);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    request = (PDOT11_SCAN_REQUEST_V2)NdisAllocateMemoryWithTagPriority(
        port->NdisHandle, STATION_PERIODIC_REQUEST_LENGTH, POOL_TAG_STATION, NormalPoolPriority);
    Station->PeriodicScanParams.Request = request;
    Station->PeriodicScanParams.Channels = (PULONG)NdisAllocateMemoryWithTagPriority(
        port->NdisHandle, sizeof(ULONG), POOL_TAG_STATION, NormalPoolPriority);
    if (request == NULL || Station->PeriodicScanParams.Channels == NULL) {
        StationScanRelease(Station);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(request, STATION_PERIODIC_REQUEST_LENGTH);
    Station->PeriodicScanParams.Channels[0] = 0;
    request->dot11BSSType = dot11_BSS_type_infrastructure;
    NdisFillMemory(request->dot11BSSID, sizeof(DOT11_MAC_ADDRESS), 0xFF);
    request->dot11ScanType = dot11_scan_type_auto;
    request->bRestrictedScan = FALSE;
    request->udot11SSIDsOffset = 0;
    request->uNumOfdot11SSIDs = 1;
    request->bUseRequestIE = FALSE;
    request->uPhyTypeInfosOffset = sizeof(DOT11_SSID);
    request->uNumOfPhyTypeInfos = 0;
    Station->PeriodicScanParams.RequestLength = STATION_PERIODIC_REQUEST_LENGTH;
    // Paused until the port's first restart.
    Station->ScanPauseCount = 1;
    Station->ScanFlags = STATION_SCAN_PAUSED;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID StationScanRelease(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    if (Station->PeriodicScanTimer != NULL) {
        NdisCancelTimerObject(Station->PeriodicScanTimer);
        NdisFreeTimerObject(Station->PeriodicScanTimer);
        Station->PeriodicScanTimer = NULL;
    }
    if (Station->PeriodicScanParams.Channels != NULL) {
        NdisFreeMemory(Station->PeriodicScanParams.Channels, 0, 0);
        Station->PeriodicScanParams.Channels = NULL;
    }
    if (Station->PeriodicScanParams.Request != NULL) {
        NdisFreeMemory(Station->PeriodicScanParams.Request, 0, 0);
        Station->PeriodicScanParams.Request = NULL;
    }
    Station->PeriodicScanParams.RequestLength = 0;
    if (Station->OsScanParams.Request != NULL) {
        NdisFreeMemory(Station->OsScanParams.Request, 0, 0);
        Station->OsScanParams.Request = NULL;
    }
}

_Use_decl_annotations_
NDIS_STATUS StationSetScanRequest(PSTATION_CONTEXT Station, PVOID Buffer, ULONG BufferLength, PULONG BytesRead,
                                  PULONG BytesNeeded)
{
    PDOT11_SCAN_REQUEST_V2 request = (PDOT11_SCAN_REQUEST_V2)Buffer;
    PPORT port = Station->Port;
    PNDIS_OID_REQUEST pending;
    NDIS_STATUS status;

    PAGED_CODE();

    *BytesRead = 0;
    *BytesNeeded = 0;
    if (!ProxyGetNicPowerState(port->Proxy, 0)) {
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
    *BytesRead = sizeof(DOT11_SCAN_REQUEST_V2);
    status = PortValidateScanRequest(port, request, BufferLength);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (request->uNumOfdot11SSIDs == 0) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // Recorded by this OID's own work item before the station was called.
    pending = port->PendingOidRequest;
    return StationScanStart(Station, (pending != NULL) ? pending->RequestId : NULL, request, BufferLength);
}

_Use_decl_annotations_
NDIS_STATUS StationScanStart(PSTATION_CONTEXT Station, PVOID RequestId, PDOT11_SCAN_REQUEST_V2 Request,
                             ULONG BufferLength)
{
    PPORT port = Station->Port;
    PDOT11_SCAN_REQUEST_V2 copy = NULL;
    LARGE_INTEGER now;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG portFlags = (ULONG)ReadNoFence((LONG const volatile *)&port->Flags);

    PAGED_CODE();

    if ((portFlags & PORT_FLAG_RESETTING) != 0) {
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    if ((portFlags & (PORT_FLAG_STOPPING | PORT_FLAG_PAUSED | PORT_FLAG_PAUSING)) != 0) {
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }

    StationScanLock(Station);
    if ((Station->ScanFlags & STATION_SCAN_OS_ACTIVE) != 0) {
        StationScanUnlock(Station);
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    Station->ScanFlags |= STATION_SCAN_OS_ACTIVE;
    if ((Station->ScanFlags & STATION_SCAN_PERIODIC_ACTIVE) != 0) {
        StationScanUnlock(Station);
        // Only a forced request makes way for itself.
        if (((ULONG)Request->dot11ScanType & (ULONG)dot11_scan_type_forced) == 0) {
            status = NDIS_STATUS_DOT11_MEDIA_IN_USE;
        } else {
            StationScanCancelPeriodic(Station);
        }
        StationScanLock(Station);
    }
    if (status == NDIS_STATUS_SUCCESS && StationAttemptUnderWay(Station)) {
        // Leaving the channel now would lose the AP's answer.
        status = NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        Station->ScanFlags |= STATION_SCAN_OS_ISSUED;
    }
    StationScanUnlock(Station);

    if (status == NDIS_STATUS_SUCCESS) {
        copy = (PDOT11_SCAN_REQUEST_V2)NdisAllocateMemoryWithTagPriority(port->NdisHandle, BufferLength,
                                                                         POOL_TAG_STATION, NormalPoolPriority);
        if (copy == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (status == NDIS_STATUS_SUCCESS) {
        NdisMoveMemory(copy, Request, BufferLength);
        Station->OsScanParams.Request = copy;
        Station->OsScanParams.RequestLength = BufferLength;
        Station->OsScanParams.Flags = SCAN_FLAG_BYPASS_THROTTLE;
        Station->OsScanParams.Channels = NULL;
        Station->OsScanParams.ChannelCount = 0;
        Station->OsScanParams.PhyIndex = 0;
        Station->OsScanRequestId = RequestId;
        NdisGetCurrentSystemTime(&now);
        Station->LastScanStart = now.QuadPart;
        // The completion may run before this returns.
        status = AdapterScanStart(port->Adapter, port, &Station->OsScanParams, StationScanCompleteCallback);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        StationScanLock(Station);
        Station->ScanFlags &= ~(STATION_SCAN_OS_ACTIVE | STATION_SCAN_OS_ISSUED);
        Station->OsScanParams.Request = NULL;
        Station->OsScanRequestId = NULL;
        StationScanUnlock(Station);
        if (copy != NULL) {
            NdisFreeMemory(copy, 0, 0);
        }
    }
    return status;
}

_Use_decl_annotations_
VOID StationScanCompleteCallback(PPORT Port, NDIS_STATUS *Status)
{
    StationScanComplete((PSTATION_CONTEXT)Port->TypeContext, *Status);
}

_Use_decl_annotations_
VOID StationScanPause(PSTATION_CONTEXT Station)
{
    BOOLEAN wait;

    PAGED_CODE();

    StationScanLock(Station);
    InterlockedIncrement(&Station->ScanPauseCount);
    Station->ScanFlags |= STATION_SCAN_PAUSED;
    if ((Station->ScanFlags & STATION_SCAN_TIMER_ARMED) != 0 && NdisCancelTimerObject(Station->PeriodicScanTimer)) {
        Station->ScanFlags &= ~STATION_SCAN_TIMER_ARMED;
    }
    // Still armed: the timer routine has started. Either way a routine or
    // periodic scan under way is waited for, and the scan cancelled.
    wait = (BOOLEAN)((Station->ScanFlags & (STATION_SCAN_TIMER_ARMED | STATION_SCAN_PERIODIC_ACTIVE |
                                            STATION_SCAN_PERIODIC_ISSUED)) != 0);
    StationScanUnlock(Station);
    if (wait) {
        StationScanWaitPeriodic(Station, STATION_SCAN_TIMER_ARMED | STATION_SCAN_PERIODIC_ACTIVE |
                                             STATION_SCAN_PERIODIC_ISSUED);
    }
}

_Use_decl_annotations_
VOID StationScanResume(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    StationScanLock(Station);
    if (InterlockedDecrement(&Station->ScanPauseCount) == 0) {
        Station->ScanFlags &= ~STATION_SCAN_PAUSED;
        Station->AdhocScanCounter = 0;
        StationScanArm(Station, (Station->ConnState >= STATION_CONN_CONNECTING &&
                                 Station->AssocState == STATION_ASSOC_NONE)
                                    ? STATION_SCAN_PERIOD_SHORT
                                    : STATION_SCAN_PERIOD_LONG);
    }
    StationScanUnlock(Station);
}

_Use_decl_annotations_
VOID StationScanStop(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    StationScanPause(Station);
    // The OS scan completes through its normal path, with the abort status.
    // The cancel also waits for a completion already under way, which still
    // indicates on this station after it cleared STATION_SCAN_OS_ACTIVE.
    AdapterScanCancel(Station->Port->Adapter, Station->Port);
}
