// Station method OIDs, the station reset, association information and the
// beacon-loss disconnect.
#include "station/station_method.h"

#include "port/port.h"
#include "port/port_oid.h"
#include "sharing/hw_proxy.h"
#include "sharing/proxy_interface.h"
#include "station/station_adhoc.h"
#include "station/station_connect.h"
#include "station/station_oid.h"
#include "station/station_scan.h"
#include "station/station_type.h"

// Bytes of the receive-sensitivity list before its entries.
#define RECV_SENSITIVITY_HEAD FIELD_OFFSET(DOT11_RECV_SENSITIVITY_LIST, dot11RecvSensitivity)
C_ASSERT(RECV_SENSITIVITY_HEAD == 12);

// Bytes of the association-information list before its entries.
#define ASSOCIATION_INFO_HEAD FIELD_OFFSET(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo)

_Use_decl_annotations_
NDIS_STATUS StationMethodRequest(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;
    struct _NDIS_OID_REQUEST::_REQUEST_DATA::_METHOD *method = &OidRequest->DATA.METHOD_INFORMATION;

    PAGED_CODE();

    // The bodies set only the counts that fit their outcome; StationResetRequest, for one, sets
    // BytesNeeded only when it refuses a length. Clearing all three here keeps leftover values
    // from being reported.
    method->BytesWritten = 0;
    method->BytesRead = 0;
    method->BytesNeeded = 0;
    switch (method->Oid) {
    case OID_DOT11_RESET_REQUEST:
        return StationResetRequest(station, OidRequest);
    case OID_DOT11_RECV_SENSITIVITY_LIST:
        return StationQueryRecvSensitivityList(station, method->InformationBuffer, method->InputBufferLength,
                                               method->OutputBufferLength, (PULONG)&method->BytesRead,
                                               (PULONG)&method->BytesWritten, (PULONG)&method->BytesNeeded);
    case OID_DOT11_ENUM_BSS_LIST:
        return StationEnumBssList(Port, method->InformationBuffer, method->InputBufferLength,
                                  method->OutputBufferLength, (PULONG)&method->BytesRead,
                                  (PULONG)&method->BytesWritten, (PULONG)&method->BytesNeeded);
    default:
        return NDIS_STATUS_NOT_RECOGNIZED;
    }
}

_Use_decl_annotations_
NDIS_STATUS StationResetRequest(PSTATION_CONTEXT Station, PNDIS_OID_REQUEST OidRequest)
{
    struct _NDIS_OID_REQUEST::_REQUEST_DATA::_METHOD *method = &OidRequest->DATA.METHOD_INFORMATION;
    ULONG resetType;

    PAGED_CODE();

    // Output is tested first, so when both lengths are short BytesNeeded gives the size of the
    // confirmation, not of the request. StationReset writes the confirmation without testing again
    // and relies on this check.
    if (method->OutputBufferLength < sizeof(DOT11_STATUS_INDICATION)) {
        method->BytesNeeded = sizeof(DOT11_STATUS_INDICATION);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (method->InputBufferLength < sizeof(DOT11_RESET_REQUEST)) {
        method->BytesNeeded = sizeof(DOT11_RESET_REQUEST);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Read as a number: the caller may put any value in the type.
    NdisMoveMemory(&resetType, method->InformationBuffer, sizeof(resetType));
    C_ASSERT(FIELD_OFFSET(DOT11_RESET_REQUEST, dot11ResetType) == 0);
    if (resetType < dot11_reset_type_phy || resetType > dot11_reset_type_phy_and_mac) {
        return NDIS_STATUS_INVALID_DATA;
    }
    method->BytesRead = sizeof(DOT11_RESET_REQUEST);
    return StationReset(Station->Port, OidRequest);
}

_Use_decl_annotations_
NDIS_STATUS StationReset(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;
    struct _NDIS_OID_REQUEST::_REQUEST_DATA::_METHOD *method = &OidRequest->DATA.METHOD_INFORMATION;
    DOT11_STATUS_INDICATION confirm;
    BOOLEAN mutexHeld = FALSE;
    NDIS_STATUS status;

    PAGED_CODE();

    // The flag goes up before the proxy is asked and before the wait for the mutex, so it is
    // already set while this thread still waits.
    PortLock(Port);
    InterlockedOr((LONG volatile *)&Port->Flags, PORT_FLAG_RESETTING);
    PortUnlock(Port);

    // The request stays in the buffer until the confirmation overwrites it.
    status = ProxyBeginReset(Port->Proxy, method->InformationBuffer);
    // Only a begun reset takes the mutex and touches the station. If ProxyBeginReset fails, the
    // stop and resume halves are skipped and the failure goes straight into the confirmation.
    if (status == NDIS_STATUS_SUCCESS) {
        KeWaitForSingleObject(&Port->Mutex, Executive, KernelMode, FALSE, NULL);
        mutexHeld = TRUE;
        StationResetStop(station);
        // A failure here does not cut the sequence short: the base reset and StationResetResume
        // still run, so that the scans stopped by StationResetStop are resumed, and the status
        // goes into the confirmation.
        status = ProxyEndReset(Port->Proxy);
        (VOID)PortBaseReset(Port, method->InformationBuffer);
        StationResetResume(station);
    }

    PortLock(Port);
    InterlockedAnd((LONG volatile *)&Port->Flags, ~PORT_FLAG_RESETTING);
    PortUnlock(Port);
    // The mutex is released after the flag is cleared, so the next owner does not find this
    // reset's flag still up.
    if (mutexHeld) {
        KeReleaseMutex(&Port->Mutex, FALSE);
    }

    // Built on the stack and copied last, because until then the buffer holds the reset request
    // that ProxyBeginReset and PortBaseReset are given. It is written on failure too, and
    // ndisStatus equals the returned status.
    confirm.uStatusType = DOT11_STATUS_RESET_CONFIRM;
    confirm.ndisStatus = status;
    NdisMoveMemory(method->InformationBuffer, &confirm, sizeof(confirm));
    method->BytesWritten = sizeof(confirm);
    return status;
}

_Use_decl_annotations_
VOID StationResetStop(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    StationScanStop(Station);
    // The BSS type picks the way to disconnect, so it must be read before StationSetDefaults at
    // the end restores the settings. For other types a disconnect is made only in PORT_STATE_OP,
    // while IbssReset runs in either case.
    if (Station->Settings.DesiredBssType == dot11_BSS_type_infrastructure) {
        StationConnectionStop(Station, TRUE);
    } else if (Station->Port->State == PORT_STATE_OP) {
        (VOID)IbssDisconnect(Station);
    }
    StationRoamReset(Station);
    (VOID)IbssReset(Station, FALSE);
    StationSetDefaults(Station);
}

_Use_decl_annotations_
VOID StationResetResume(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    (VOID)StationSetDefaultSecurity(Station);
    // Scans come back last, after the default algorithm, ciphers and power level have been
    // applied. The result of StationSetDefaultSecurity is dropped, so a power-management failure
    // does not show in the reset's status.
    StationScanResume(Station);
}

_Use_decl_annotations_
NDIS_STATUS StationSetDefaultSecurity(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    StationSelectDefaultAuth(Station);
    return StationSetPowerMgmt(Station, DOT11_POWER_SAVING_NO_POWER_SAVING);
}

_Use_decl_annotations_
NDIS_STATUS StationQueryRecvSensitivityList(PSTATION_CONTEXT Station, PVOID Buffer, ULONG InputBufferLength,
                                            ULONG OutputBufferLength, PULONG BytesRead, PULONG BytesWritten,
                                            PULONG BytesNeeded)
{
    PDOT11_RECV_SENSITIVITY_LIST list = (PDOT11_RECV_SENSITIVITY_LIST)Buffer;
    ULONG fit;
    ULONG written;
    ULONGLONG needed;
    NDIS_STATUS status;

    PAGED_CODE();

    if (InputBufferLength < RECV_SENSITIVITY_HEAD || OutputBufferLength < RECV_SENSITIVITY_HEAD) {
        *BytesNeeded = sizeof(DOT11_RECV_SENSITIVITY_LIST);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Whole entries only: with 12-byte entries an output length of 40 gives (40 - 12) / 12 = 2. If
    // the proxy then reports 2 entries of a total of 5, BytesWritten is 12 + 24 = 36 and
    // BytesNeeded 12 + 60 = 72.
    fit = (OutputBufferLength - RECV_SENSITIVITY_HEAD) / sizeof(DOT11_RECV_SENSITIVITY);
    // The caller's input shares the buffer: the counts are the proxy's alone.
    list->uNumOfEntries = 0;
    list->uTotalNumOfEntries = 0;
    status = ProxyGetMethodEntryList(Station->Port->Proxy, Buffer, fit);

    // The count written is held to fit, and the needed length is computed in 64 bits so that a
    // large total is capped at MAXULONG instead of wrapping. The lengths are set whatever status
    // the proxy returned.
    written = (list->uNumOfEntries < fit) ? list->uNumOfEntries : fit;
    needed = RECV_SENSITIVITY_HEAD + (ULONGLONG)sizeof(DOT11_RECV_SENSITIVITY) * list->uTotalNumOfEntries;
    *BytesRead = sizeof(list->uPhyId);
    *BytesWritten = RECV_SENSITIVITY_HEAD + sizeof(DOT11_RECV_SENSITIVITY) * written;
    *BytesNeeded = (needed > MAXULONG) ? MAXULONG : (ULONG)needed;
    return status;
}

_Use_decl_annotations_
NDIS_STATUS StationQueryAssociationInfo(PSTATION_CONTEXT Station, PVOID Buffer, ULONG BufferLength,
                                        PULONG BytesWritten, PULONG BytesNeeded)
{
    PDOT11_ASSOCIATION_INFO_LIST list = (PDOT11_ASSOCIATION_INFO_LIST)Buffer;
    NDIS_STATUS status;

    PAGED_CODE();

    NT_ASSERT(BufferLength >= sizeof(DOT11_ASSOCIATION_INFO_LIST));
    NdisZeroMemory(Buffer, BufferLength);
    list->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    list->Header.Revision = DOT11_ASSOCIATION_INFO_LIST_REVISION_1;
    list->Header.Size = sizeof(DOT11_ASSOCIATION_INFO_LIST);
    // Both lengths below come from the counts the chosen branch leaves in the zeroed list. The
    // infrastructure branch is not told BufferLength and so depends on the asserted minimum of one
    // entry.
    switch (Station->Settings.DesiredBssType) {
    case dot11_BSS_type_infrastructure:
        status = StationInfraQueryAssociationInfo(Station, list);
        break;
    case dot11_BSS_type_independent:
        status = IbssQueryAssociationInfo(Station, list, BufferLength);
        break;
    default:
        return STATUS_INVALID_DEVICE_STATE;
    }
    *BytesWritten = ASSOCIATION_INFO_HEAD + sizeof(DOT11_ASSOCIATION_INFO_EX) * list->uNumOfEntries;
    *BytesNeeded = ASSOCIATION_INFO_HEAD + sizeof(DOT11_ASSOCIATION_INFO_EX) * list->uTotalNumOfEntries;
    return status;
}

// The disconnect work item: the beacon-loss disconnect at PASSIVE_LEVEL.
static VOID StationDisconnectWorkItem(_In_opt_ PVOID Context, _In_ NDIS_HANDLE WorkItem)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Context;

    UNREFERENCED_PARAMETER(WorkItem);
    PAGED_CODE();

    (VOID)StationDisconnect(station);
    // Cleared only after StationDisconnect has returned, and the last touch of the station:
    // StationWaitPortDisconnect takes 0 to mean that the work item is done with the context.
    // Clearing it earlier would let the context be freed under a running disconnect.
    InterlockedExchange(&station->DisconnectQueued, 0);
}

_Use_decl_annotations_
NDIS_STATUS StationPortDisconnect(PPORT Port)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;

    if (station == NULL || station->DisconnectWorkItem == NULL) {
        return NDIS_STATUS_SUCCESS;
    }
    // Only the caller that turns 0 into 1 queues the item, because one work item must not be
    // queued again while it is pending. The flag stays 1 until the disconnect has run.
    if (InterlockedCompareExchange(&station->DisconnectQueued, 1, 0) == 0) {
        NdisQueueIoWorkItem(station->DisconnectWorkItem, StationDisconnectWorkItem, station);
    }
    return NDIS_STATUS_PENDING;
}

_Use_decl_annotations_
VOID StationWaitPortDisconnect(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    // Exchanging 0 for 0 is an atomic read that changes nothing. The loop sleeps 100 microseconds
    // between looks, which is why it needs PASSIVE_LEVEL.
    while (InterlockedCompareExchange(&Station->DisconnectQueued, 0, 0) != 0) {
        NdisMSleep(100);
    }
}

_Use_decl_annotations_
NDIS_STATUS StationOidCompleteCallback(PPORT Port, PNDIS_STATUS Status)
{
    PortCompletePendingOid(Port, *Status);
    return NDIS_STATUS_SUCCESS;
}
