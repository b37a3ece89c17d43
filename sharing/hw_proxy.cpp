// Hardware proxy: life of the proxy and the hooks its port calls.
#include "sharing/hw_proxy.h"

#include "driver/pool_tags.h"

_Use_decl_annotations_
NDIS_STATUS ProxyAllocate(NDIS_HANDLE NdisHandle, PHW_PROXY *Proxy, PPORT Port)
{
    PHW_PROXY proxy;

    PAGED_CODE();

    if (Proxy == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Placeholder: replaced when the hardware proxy is built; no work item, queues or reserved operation.
    *Proxy = NULL;
    proxy = (PHW_PROXY)NdisAllocateMemoryWithTagPriority(NdisHandle, sizeof(HW_PROXY), POOL_TAG_SHARING,
                                                         NormalPoolPriority);
    if (proxy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(proxy, sizeof(HW_PROXY));
    proxy->NdisHandle = NdisHandle;
    proxy->Port = Port;
    *Proxy = proxy;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS ProxyStart(PHW_PROXY Proxy, PHW_ARBITER Arbiter, PDEVICE_CONTEXT Device, PORT_TYPE PortType,
                       NDIS_PORT_NUMBER PortNumber)
{
    PAGED_CODE();

    // Placeholder: replaced when the hardware proxy is built; no MAC slot is claimed and the arbiter is not told.
    Proxy->Arbiter = Arbiter;
    Proxy->Device = Device;
    Proxy->PortType = PortType;
    Proxy->PortNumber = PortNumber;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ProxyStop(PHW_PROXY Proxy)
{
    PAGED_CODE();

    // Placeholder: replaced when the hardware proxy is built; there is no slot, worker or queue to end.
    Proxy->Stopping = TRUE;
}

_Use_decl_annotations_
VOID ProxyFree(PHW_PROXY Proxy)
{
    PAGED_CODE();

    // Placeholder: replaced when the hardware proxy is built; only the proxy itself exists.
    NdisFreeMemory(Proxy, 0, 0);
}

_Use_decl_annotations_
VOID ProxySetPortType(PHW_PROXY Proxy, PORT_TYPE PortType)
{
    PAGED_CODE();

    Proxy->PortType = PortType;
}

_Use_decl_annotations_
VOID ProxyFlushSends(PHW_PROXY Proxy)
{
    UNREFERENCED_PARAMETER(Proxy);
    PAGED_CODE();

    // Placeholder: replaced when the proxy send queue is built; the proxy holds no sends.
}

_Use_decl_annotations_
NDIS_STATUS ProxyReturnZero(PHW_PROXY Proxy)
{
    UNREFERENCED_PARAMETER(Proxy);
    return NDIS_STATUS_SUCCESS;
}
