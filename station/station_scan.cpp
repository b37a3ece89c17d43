// Station scanning.
#include "station/station_scan.h"

#include "station/station_type.h"

#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "port/port.h"
#include "port/scan.h"
#include "sharing/proxy_interface.h"
#include "station/station_indicate.h"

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

_Use_decl_annotations_
VOID StationScanCancelPeriodic(PSTATION_CONTEXT Station)
{
    ULONG flags;

    for (;;) {
        StationScanLock(Station);
        flags = Station->ScanFlags;
        StationScanUnlock(Station);
        if ((flags & STATION_SCAN_PERIODIC_ACTIVE) == 0) {
            return;
        }
        AdapterScanCancel(Station->Port->Adapter, Station->Port);
    }
}

// The end of a station scan, in the scan engine's context.
static VOID StationScanComplete(_In_ PSTATION_CONTEXT Station, _In_ NDIS_STATUS Status)
{
    NDIS_STATUS confirm = Status;
    PDOT11_SCAN_REQUEST_V2 copy;
    PVOID requestId;

    // Periodic scans complete here too once the periodic-scan timer is built (issue 16).
    StationScanLock(Station);
    Station->ScanFlags &= ~STATION_SCAN_OS_ISSUED;
    copy = Station->OsScanParams.Request;
    Station->OsScanParams.Request = NULL;
    requestId = Station->OsScanRequestId;
    Station->OsScanRequestId = NULL;
    StationScanUnlock(Station);

    if (copy != NULL) {
        NdisFreeMemory(copy, 0, 0);
    }
    StationScanLock(Station);
    Station->ScanFlags &= ~STATION_SCAN_OS_ACTIVE;
    StationScanUnlock(Station);
    StationIndicateStatus(Station, NDIS_STATUS_DOT11_SCAN_CONFIRM, requestId, &confirm, sizeof(confirm));
}

_Use_decl_annotations_
NDIS_STATUS StationScanInit(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    // Periodic-scan timer and request: built with periodic scanning (issue 16).
    Station->ScanPauseCount = 1;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID StationScanRelease(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    // Periodic-scan timer and request: released with periodic scanning (issue 16).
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
    PAGED_CODE();

    StationScanLock(Station);
    InterlockedIncrement(&Station->ScanPauseCount);
    Station->ScanFlags |= STATION_SCAN_PAUSED;
    // Cancelling the periodic-scan timer and its scan: with periodic scanning (issue 16).
    StationScanUnlock(Station);
}

_Use_decl_annotations_
VOID StationScanResume(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    StationScanLock(Station);
    if (InterlockedDecrement(&Station->ScanPauseCount) == 0) {
        Station->ScanFlags &= ~STATION_SCAN_PAUSED;
        Station->AdhocScanCounter = 0;
        // Arming the periodic-scan timer: with periodic scanning (issue 16).
    }
    StationScanUnlock(Station);
}

_Use_decl_annotations_
VOID StationScanStop(PSTATION_CONTEXT Station)
{
    BOOLEAN osActive;

    PAGED_CODE();

    StationScanPause(Station);
    StationScanLock(Station);
    osActive = (BOOLEAN)((Station->ScanFlags & STATION_SCAN_OS_ACTIVE) != 0);
    StationScanUnlock(Station);
    // The OS scan completes through its normal path, with the abort status.
    if (osActive) {
        AdapterScanCancel(Station->Port->Adapter, Station->Port);
    }
}

_Use_decl_annotations_
VOID StationPortScanTrigger(PPORT Port)
{
    UNREFERENCED_PARAMETER(Port);  // placeholder: the periodic scan (issue 16) runs its decision here
}

_Use_decl_annotations_
VOID StationScanTimerKick(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder: the periodic-scan timer (issue 16) is kicked here
}

_Use_decl_annotations_
BOOLEAN StationRoamNeeded(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    return FALSE;  // placeholder: the roam test (issue 16)
}
