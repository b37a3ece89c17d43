// Common port OID handler.
#include "port/port_oid.h"

_Use_decl_annotations_
NDIS_STATUS PortOidRequest(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(OidRequest);
    PAGED_CODE();

    // Placeholder: replaced when the common port OID handler is built; every request is refused.
    return NDIS_STATUS_NOT_SUPPORTED;
}
