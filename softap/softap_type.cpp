// Soft-AP port type: the type operations the port layer calls.
#include "softap/softap_type.h"

#include "driver/pool_tags.h"
#include "port/port.h"
#include "softap/softap_hooks.h"

_Use_decl_annotations_
NDIS_STATUS SoftApAllocate(NDIS_HANDLE MiniportAdapterHandle, PADAPTER Adapter, PPORT Port)
{
    PSOFTAP_PORT softAp;

    UNREFERENCED_PARAMETER(Adapter);
    PAGED_CODE();

    softAp = (PSOFTAP_PORT)NdisAllocateMemoryWithTagPriority(MiniportAdapterHandle, sizeof(SOFTAP_PORT),
                                                             POOL_TAG_SOFTAP, NormalPoolPriority);
    if (softAp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(softAp, sizeof(SOFTAP_PORT));
    softAp->Port = Port;
    Port->TypeContext = softAp;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID SoftApFree(PPORT Port)
{
    PAGED_CODE();

    NdisFreeMemory(Port->TypeContext, 0, 0);
}

_Use_decl_annotations_
NDIS_STATUS SoftApInitialize(PPORT Port, PVOID Settings)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    PORT_HANDLERS handlers;

    UNREFERENCED_PARAMETER(Settings);
    PAGED_CODE();

    // Placeholder: replaced when the soft-AP port type is built; no defaults, settings or association manager.
    InterlockedExchange(&softAp->CallsInFlight, 1);
    handlers.OidRequest = SoftApOidRequest;
    handlers.DirectOidRequest = SoftApDirectOidRequest;
    handlers.SendCheck = SoftApSendCheck;
    handlers.SendComplete = SoftApSendComplete;
    handlers.ReceiveFilter = SoftApReceiveFrames;
    handlers.ReceiveReturn = PortHookIgnore;
    PortSetHandlers(Port, &handlers);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApPause(PPORT Port)
{
    PAGED_CODE();

    // Placeholder: replaced when the soft-AP port type is built; no soft-AP scan to cancel.
    return PortBasePause(Port);
}

_Use_decl_annotations_
NDIS_STATUS SoftApRestart(PPORT Port)
{
    PAGED_CODE();

    return PortBaseRestart(Port);
}

_Use_decl_annotations_
VOID SoftApStop(PPORT Port)
{
    UNREFERENCED_PARAMETER(Port);
    PAGED_CODE();

    // Placeholder: replaced when the soft-AP port type is built; no BSS, association manager or settings.
}

_Use_decl_annotations_
NDIS_STATUS SoftApSetPowerState(PPORT Port, NDIS_DEVICE_POWER_STATE PowerState)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(PowerState);
    PAGED_CODE();

    // Placeholder: replaced when the soft-AP port type is built; no BSS can be running.
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID SoftApAttributesFree(PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    UNREFERENCED_PARAMETER(Attributes);
    PAGED_CODE();

    // Placeholder: replaced when the soft-AP port type is built; no extensible-AP block is ever built.
}

_Use_decl_annotations_
LONG SoftApEnterCall(PSOFTAP_PORT SoftAp)
{
    return InterlockedIncrement(&SoftAp->CallsInFlight);
}

_Use_decl_annotations_
LONG SoftApLeaveCall(PSOFTAP_PORT SoftAp)
{
    return InterlockedDecrement(&SoftAp->CallsInFlight);
}
