// Soft-AP handler slots. Every hook but the OidRequest slot counts itself
// in the soft AP's calls in flight.
#include "softap/softap_hooks.h"

#include "port/port_oid.h"
#include "port/port_send.h"
#include "softap/softap_type.h"

_Use_decl_annotations_
NDIS_STATUS SoftApOidRequest(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    PAGED_CODE();

    // Placeholder: replaced when the soft-AP OIDs are built; the soft AP owns no OID yet, so each one is
    // not recognised here and goes to the common handler.
    return PortOidRequest(Port, OidRequest);
}

_Use_decl_annotations_
NDIS_STATUS SoftApDirectOidRequest(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    LONG calls;

    UNREFERENCED_PARAMETER(OidRequest);

    // Placeholder: replaced when the soft-AP OIDs are built; every direct request is refused.
    calls = SoftApEnterCall(softAp);
    NT_ASSERT(calls > 1);
    SoftApLeaveCall(softAp);
    return NDIS_STATUS_NOT_SUPPORTED;
}

_Use_decl_annotations_
NDIS_STATUS SoftApSendCheck(PPORT Port, PSEND_DESCRIPTOR Descriptor, ULONG SendFlags)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    LONG calls;

    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(SendFlags);

    // Placeholder: replaced when the soft-AP frame hooks are built; every send is allowed.
    calls = SoftApEnterCall(softAp);
    NT_ASSERT(calls > 1);
    SoftApLeaveCall(softAp);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID SoftApSendComplete(PPORT Port, PSEND_DESCRIPTOR Descriptor, ULONG CompleteFlags)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    LONG calls;

    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(CompleteFlags);

    // Placeholder: replaced when the soft-AP frame hooks are built; nothing to account.
    calls = SoftApEnterCall(softAp);
    NT_ASSERT(calls > 1);
    SoftApLeaveCall(softAp);
}

_Use_decl_annotations_
NDIS_STATUS SoftApReceiveFrames(PPORT Port, PRX_INDICATION Indications, ULONG ReceiveFlags)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    LONG calls;

    UNREFERENCED_PARAMETER(Indications);
    UNREFERENCED_PARAMETER(ReceiveFlags);

    // Placeholder: replaced when the soft-AP frame hooks are built; every frame is accepted as it is.
    calls = SoftApEnterCall(softAp);
    NT_ASSERT(calls > 1);
    SoftApLeaveCall(softAp);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApSendManagementFrame(PSOFTAP_PORT SoftAp, const UCHAR *Frame, USHORT Length)
{
    return PortSendInternalFrame(SoftAp->Port, Frame, Length);
}
