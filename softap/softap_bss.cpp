// BSS start and stop of a soft-AP port.
#include "softap/softap_bss.h"

#include "port/port.h"
#include "sharing/pending_op.h"

// Completion routine of the stop-BSS operation: wakes the waiter only.
static NDIS_STATUS SoftApStopBssComplete(PPORT Port, PNDIS_STATUS Status)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;

    UNREFERENCED_PARAMETER(Status);
    NdisSetEvent(&softAp->Manager.StopBssEvent);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApStopBssInHardware(PSOFTAP_PORT SoftAp)
{
    NDIS_STATUS status;

    PAGED_CODE();

    NdisResetEvent(&SoftAp->Manager.StopBssEvent);
    status = ProxyStopBss(SoftAp->Port->Proxy, SoftApStopBssComplete);
    if (status == NDIS_STATUS_PENDING) {
        NdisWaitEvent(&SoftAp->Manager.StopBssEvent, 0);
        status = NDIS_STATUS_SUCCESS;
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS SoftApStopBss(PSOFTAP_PORT SoftAp)
{
    NDIS_STATUS status;

    PAGED_CODE();

    SoftApSetState(SoftAp, SOFTAP_STATE_STOPPING);
    status = SoftApStopBssInHardware(SoftAp);
    // The hooks refuse new work from here on; wait for those already inside.
    while (InterlockedAdd(&SoftAp->CallsInFlight, 0) > 1) {
        NdisMSleep(10000);
    }
    SoftApAssocStop(&SoftAp->Manager);
    KeFlushQueuedDpcs();
    SoftApSetState(SoftAp, SOFTAP_STATE_IDLE);
    SoftAp->Port->State = PORT_STATE_INIT;
    return status;
}
