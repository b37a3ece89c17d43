// Control port OID entry until the control port serves its OIDs.
#include "port/control_port.h"

_Use_decl_annotations_
NDIS_STATUS ControlPortOidRequest(PPORT ControlPort, PNDIS_OID_REQUEST OidRequest, PBOOLEAN CompletedHere)
{
    UNREFERENCED_PARAMETER(ControlPort);
    UNREFERENCED_PARAMETER(OidRequest);
    PAGED_CODE();

    // Placeholder: replaced by the control port's own OID handling; every request is refused.
    *CompletedHere = FALSE;
    return NDIS_STATUS_NOT_SUPPORTED;
}
