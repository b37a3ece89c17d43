// Receive engine.
#include "device/rx.h"

#include "device/device.h"
#include "driver/pool_tags.h"

// Size of one receive buffer.
#define RX_BUFFER_SIZE 2500

_Use_decl_annotations_
NDIS_STATUS RxStart(PDEVICE_CONTEXT Device)
{
    PAGED_CODE();

    // Placeholder: replaced when the receive engine is built; one receive descriptor with its buffer and no reader.
    if (NdisAllocateMemoryWithTag(&Device->RxBuffer, sizeof(RX_DESCRIPTOR) + RX_BUFFER_SIZE, POOL_TAG_PORT) !=
        NDIS_STATUS_SUCCESS) {
        Device->RxBuffer = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(Device->RxBuffer, sizeof(RX_DESCRIPTOR));
    ((PRX_DESCRIPTOR)Device->RxBuffer)->Buffer = (PUCHAR)Device->RxBuffer + sizeof(RX_DESCRIPTOR);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID RxStop(PDEVICE_CONTEXT Device)
{
    PAGED_CODE();

    // Placeholder: replaced when the receive engine is built; frees the one descriptor.
    NdisFreeMemory(Device->RxBuffer, 0, 0);
    Device->RxBuffer = NULL;
}

// Placeholder: replaced when the receive engine is built; the pool is the one descriptor RxStart made.
_Use_decl_annotations_
PRX_DESCRIPTOR RxDescriptorGet(PDEVICE_CONTEXT Device)
{
    return (PRX_DESCRIPTOR)InterlockedExchangePointer(&Device->RxBuffer, NULL);
}

// Placeholder: replaced when the receive engine is built; puts the one descriptor back.
_Use_decl_annotations_
VOID RxDescriptorReturn(PDEVICE_CONTEXT Device, PRX_DESCRIPTOR Descriptor, BOOLEAN AtDispatch)
{
    UNREFERENCED_PARAMETER(AtDispatch);

    Descriptor->Length = 0;
    (VOID)InterlockedExchangePointer(&Device->RxBuffer, Descriptor);
}

// Placeholder: replaced when the receive engine is built; the frame is not indicated and its descriptor goes back.
_Use_decl_annotations_
VOID RxProcessFrame(PDEVICE_CONTEXT Device, PRX_DESCRIPTOR Descriptor)
{
    if (Descriptor != NULL) {
        RxDescriptorReturn(Device, Descriptor, TRUE);
    }
}
