// OID request path: the NDIS OID handlers, the one work item that serves
// every ordinary request at passive level, and the completion of requests.
#include "driver/oid.h"

#include <windot11.h>

#include "driver/adapter.h"
#include "port/control_port.h"
#include "port/port.h"
#include "port/port_oid.h"

static BOOLEAN AdapterIsRemoved(const ADAPTER *Adapter)
{
    return (BOOLEAN)((ReadNoFence((LONG const volatile *)&Adapter->Flags) & ADAPTER_FLAG_REMOVED) != 0);
}

_Use_decl_annotations_
NDIS_OID OidRequestGetOid(const NDIS_OID_REQUEST *OidRequest)
{
    switch (OidRequest->RequestType) {
    case NdisRequestSetInformation:
        return OidRequest->DATA.SET_INFORMATION.Oid;
    case NdisRequestMethod:
        return OidRequest->DATA.METHOD_INFORMATION.Oid;
    default:
        return OidRequest->DATA.QUERY_INFORMATION.Oid;
    }
}

_Use_decl_annotations_
NDIS_STATUS MiniportOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;

    // After a surprise removal nothing is queued.
    if (AdapterIsRemoved(adapter)) {
        return NDIS_STATUS_FAILURE;
    }
    // NDIS sends one ordinary request at a time, so one work item and one
    // request in progress suffice.
    adapter->RequestInProgress = OidRequest;
    InterlockedIncrement(&adapter->OidWorkItemsQueued);
    NdisQueueIoWorkItem(adapter->OidWorkItem, MiniportOidWorkItem, adapter);
    return NDIS_STATUS_PENDING;
}

_Use_decl_annotations_
VOID MiniportOidWorkItem(PVOID WorkItemContext, NDIS_HANDLE NdisIoWorkItemHandle)
{
    PADAPTER adapter = (PADAPTER)WorkItemContext;
    PNDIS_OID_REQUEST request = adapter->RequestInProgress;
    BOOLEAN completedHere = FALSE;
    PPORT port;
    NDIS_STATUS status;

    UNREFERENCED_PARAMETER(NdisIoWorkItemHandle);
    PAGED_CODE();

    switch (OidRequestGetOid(request)) {
    case OID_DOT11_CREATE_MAC:
    case OID_DOT11_DELETE_MAC:
    case OID_PNP_SET_POWER:
    case OID_PNP_QUERY_POWER:
        // These concern the whole adapter, whatever port number they carry.
        status = ControlPortOidRequest(adapter->ControlPort, request, &completedHere);
        break;
    default:
        port = AdapterFindPort(adapter, request->PortNumber);
        status = (port == NULL) ? NDIS_STATUS_INVALID_PORT : PortOidEntry(port, request);
        break;
    }

    // A pending request is completed later by the port that left it
    // pending; the control port may have completed it already.
    if (!completedHere && status != NDIS_STATUS_PENDING) {
        AdapterCompleteOid(adapter, NULL, request, status);
    }
    // Last: the request may have completed long before (a created port is
    // announced after its OID completed), and halt waits for this.
    InterlockedDecrement(&adapter->OidWorkItemsQueued);
}

_Use_decl_annotations_
NDIS_STATUS MiniportDirectOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
    PPORT port;

    if (AdapterIsRemoved(adapter)) {
        return NDIS_STATUS_FAILURE;
    }
    port = AdapterFindPort(adapter, OidRequest->PortNumber);
    if (port == NULL) {
        return NDIS_STATUS_INVALID_PORT;
    }
    return PortCallDirectOid(port, OidRequest);
}

_Use_decl_annotations_
VOID AdapterCompleteOid(PADAPTER Adapter, PPORT Port, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status)
{
    UNREFERENCED_PARAMETER(Port);

    // Cleared first: NDIS may send the next request as soon as this one
    // completes.
    Adapter->RequestInProgress = NULL;
    NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, OidRequest, Status);
}
