// Station connection manager.
#include "station/station_connect.h"

#include "driver/pool_tags.h"
#include "port/port.h"
#include "sharing/proxy_interface.h"
#include "station/station_auth.h"
#include "station/station_type.h"

// Makes one step timer with the station as its context.
static NDIS_STATUS StationAllocateTimer(_In_ PSTATION_CONTEXT Station, _In_ PNDIS_TIMER_FUNCTION Callback,
                                        _Out_ PNDIS_HANDLE Timer)
{
    NDIS_TIMER_CHARACTERISTICS timer;

    NdisZeroMemory(&timer, sizeof(timer));
    timer.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    timer.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    timer.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    timer.AllocationTag = POOL_TAG_STATION;
    timer.TimerFunction = Callback;
    timer.FunctionContext = Station;
    return NdisAllocateTimerObject(Station->Port->NdisHandle, &timer, Timer);
}

_Use_decl_annotations_
NDIS_STATUS StationConnectionInit(PSTATION_CONTEXT Station)
{
    PPORT port = Station->Port;
    NDIS_STATUS status;

    PAGED_CODE();

    do {
        status = StationAllocateTimer(Station, StationAuthTimerCallback, &Station->AuthTimer);
        if (status != NDIS_STATUS_SUCCESS) {
            Station->AuthTimer = NULL;
            break;
        }
        status = StationAllocateTimer(Station, StationAssocTimerCallback, &Station->AssocTimer);
        if (status != NDIS_STATUS_SUCCESS) {
            Station->AssocTimer = NULL;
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
        Station->FallbackIndication = NULL;
    }
}

_Use_decl_annotations_
NDIS_STATUS StationInfraConnect(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();
    return NDIS_STATUS_DOT11_MEDIA_IN_USE;  // placeholder: the connection manager (issue 16) connects here
}

_Use_decl_annotations_
NDIS_STATUS StationConnectAttempt(PSTATION_CONTEXT Station, BOOLEAN OsRequest)
{
    UNREFERENCED_PARAMETER(Station);
    UNREFERENCED_PARAMETER(OsRequest);
    return STATUS_UNSUCCESSFUL;  // placeholder: the connection manager (issue 16) makes the attempt here
}

_Use_decl_annotations_
VOID StationRoamCheck(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder: the connection manager (issue 16) roams from here
}

_Use_decl_annotations_
VOID StationAssociationResult(PSTATION_CONTEXT Station, DOT11_ASSOC_STATUS Status)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder: the connection manager (issue 16) ends the attempt here
    UNREFERENCED_PARAMETER(Status);
}

_Use_decl_annotations_
NDIS_STATUS StationInfraDisconnect(PSTATION_CONTEXT Station)
{
    ULONG connState;

    PAGED_CODE();

    KeAcquireSpinLock(&Station->Lock, &Station->LockIrql);
    connState = Station->ConnState;
    KeReleaseSpinLock(&Station->Lock, Station->LockIrql);
    if (connState < STATION_CONN_CONNECTING) {
        return STATUS_UNSUCCESSFUL;
    }
    StationConnectionStop(Station, TRUE);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID StationConnectionStop(PSTATION_CONTEXT Station, BOOLEAN Leave)
{
    UNREFERENCED_PARAMETER(Station);
    UNREFERENCED_PARAMETER(Leave);
    PAGED_CODE();  // placeholder: the connection manager (issue 16) stops the connection here; none is made yet
}

_Use_decl_annotations_
NDIS_STATUS StationLeaveBss(PSTATION_CONTEXT Station, PBSS_RECORD Bss, ULONG AssocState)
{
    UNREFERENCED_PARAMETER(Station);
    UNREFERENCED_PARAMETER(Bss);
    UNREFERENCED_PARAMETER(AssocState);
    return NDIS_STATUS_SUCCESS;  // placeholder: the connection manager (issue 16) sends the frames and indication
}

_Use_decl_annotations_
VOID StationRoamReset(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    // Placeholder: the connection manager (issue 16) also clears the BSS records' penalties here.
    Station->OneChannelRescan = FALSE;
    Station->ScanReason = STATION_SCAN_REASON_NONE;
}

_Use_decl_annotations_
NDIS_STATUS StationInfraQueryAssociationInfo(PSTATION_CONTEXT Station, PDOT11_ASSOCIATION_INFO_LIST List)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();

    // Placeholder: the connection manager (issue 16) answers the current AP's entry; none is joined yet.
    List->uNumOfEntries = 0;
    List->uTotalNumOfEntries = 0;
    return NDIS_STATUS_SUCCESS;
}
