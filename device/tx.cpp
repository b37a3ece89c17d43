// Transmit engine.
#include "device/tx.h"

#include "device/device.h"
#include "driver/pool_tags.h"

// Descriptors of the NDIS ring at the default *TransmitBuffers.
#define TX_RING0_DESCRIPTORS 64
#define TX_DESCRIPTOR_SIZE   64

_Use_decl_annotations_
NDIS_STATUS TxStart(PDEVICE_CONTEXT Device, PULONG ErrorCode, PULONG ErrorValue)
{
    PAGED_CODE();

    // Placeholder: replaced when the transmit engine is built; one descriptor array, no rings or write ring.
    *ErrorCode = 0;
    *ErrorValue = 0;
    Device->TxDescriptors = ExAllocatePoolWithTag(NonPagedPoolNx, TX_RING0_DESCRIPTORS * TX_DESCRIPTOR_SIZE,
                                                  POOL_TAG_DEVICE);
    if (Device->TxDescriptors == NULL) {
        *ErrorCode = NDIS_ERROR_CODE_OUT_OF_RESOURCES;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(Device->TxDescriptors, TX_RING0_DESCRIPTORS * TX_DESCRIPTOR_SIZE);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID TxStop(PDEVICE_CONTEXT Device)
{
    PAGED_CODE();

    // Placeholder: replaced when the transmit engine is built; frees the one array.
    ExFreePoolWithTag(Device->TxDescriptors, POOL_TAG_DEVICE);
    Device->TxDescriptors = NULL;
}

// Placeholder: replaced when the transmit engine is built; there are no rings to service yet.
_Use_decl_annotations_
VOID TxCompleteDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
}

// Placeholder: replaced when the transmit engine is built; no sweep arms the timer yet.
_Use_decl_annotations_
VOID TxRekickTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                           PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(FunctionContext);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
}

// Placeholder: replaced when the transmit engine is built; there are no rings to flush yet.
_Use_decl_annotations_
VOID TxReset(PDEVICE_CONTEXT Device, BOOLEAN AtDispatch)
{
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(AtDispatch);
}
