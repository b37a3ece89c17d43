// Transmit engine.
#include "device/tx.h"

#include "device/device.h"
#include "driver/pool_tags.h"
#include "port/port_send.h"
#include "sharing/proxy_send.h"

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
    SendQueueInit(&Device->TxRefusedQueue);
    KeInitializeDpc(&Device->TxCompleteDpc, TxCompleteDpcRoutine, Device);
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

_Use_decl_annotations_
BOOLEAN TxIsReady(PDEVICE_CONTEXT Device)
{
    return (BOOLEAN)((ReadNoFence((LONG const volatile *)&Device->Flags) & DEVICE_NOT_READY_MASK) == 0);
}

_Use_decl_annotations_
VOID TxSend(PMAC_SLOT Slot, PSEND_DESCRIPTOR Chain, ULONG SendFlags, BOOLEAN Kick)
{
    PDEVICE_CONTEXT device = Slot->Device;
    PSEND_DESCRIPTOR descriptor = Chain;
    PSEND_DESCRIPTOR next;
    KIRQL irql;

    UNREFERENCED_PARAMETER(SendFlags);
    UNREFERENCED_PARAMETER(Kick);

    // Placeholder: replaced when the transmit engine is built; every packet comes back unsent through the completion DPC.
    irql = KeAcquireSpinLockRaiseToDpc(&device->Lock);
    while (descriptor != NULL) {
        next = descriptor->ChainLink;
        descriptor->OwnerSlot = Slot;
        descriptor->Status = NDIS_STATUS_FAILURE;
        SendQueuePushTail(&device->TxRefusedQueue, descriptor);
        descriptor = next;
    }
    KeReleaseSpinLock(&device->Lock, irql);
    KeInsertQueueDpc(&device->TxCompleteDpc, device, NULL);
}

_Use_decl_annotations_
VOID TxCancelSends(PMAC_SLOT Slot)
{
    PAGED_CODE();

    UNREFERENCED_PARAMETER(Slot);
    // Placeholder: replaced when the transmit engine is built; no write of a slot is held at the device yet.
}

// Gives the packets TxSend refused back to their proxies, one call per run of
// one slot, with the device lock dropped.
_Use_decl_annotations_
VOID TxCompleteDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PDEVICE_CONTEXT device = (PDEVICE_CONTEXT)DeferredContext;
    PSEND_DESCRIPTOR chain;
    PSEND_DESCRIPTOR runEnd;
    PSEND_DESCRIPTOR next;
    PMAC_SLOT slot;
    ULONG count;

    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);

    KeAcquireSpinLockAtDpcLevel(&device->Lock);
    chain = SendQueueTakeAll(&device->TxRefusedQueue);
    KeReleaseSpinLockFromDpcLevel(&device->Lock);

    while (chain != NULL) {
        slot = (PMAC_SLOT)chain->OwnerSlot;
        runEnd = chain;
        count = 1;
        while (runEnd->ChainLink != NULL && runEnd->ChainLink->OwnerSlot == slot) {
            runEnd = runEnd->ChainLink;
            count++;
        }
        next = runEnd->ChainLink;
        runEnd->ChainLink = NULL;
        ArbiterSendComplete(slot->Proxy, chain, count, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
        chain = next;
    }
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
