// OID request path: entry of ordinary and direct OID requests.
#include "driver/adapter.h"
#include "driver/oid.h"

_Use_decl_annotations_
NDIS_STATUS MiniportOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;

    UNREFERENCED_PARAMETER(OidRequest);

    // After a surprise removal nothing is queued.
    if ((ReadNoFence((LONG const volatile *)&adapter->Flags) & ADAPTER_FLAG_REMOVED) != 0) {
        return NDIS_STATUS_FAILURE;
    }
    // Placeholder: replaced when the OID request path is built; every other request is refused.
    return NDIS_STATUS_NOT_SUPPORTED;
}

_Use_decl_annotations_
NDIS_STATUS MiniportDirectOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;

    UNREFERENCED_PARAMETER(OidRequest);

    if ((ReadNoFence((LONG const volatile *)&adapter->Flags) & ADAPTER_FLAG_REMOVED) != 0) {
        return NDIS_STATUS_FAILURE;
    }
    // Placeholder: replaced when the OID request path is built; every other request is refused.
    return NDIS_STATUS_NOT_SUPPORTED;
}
