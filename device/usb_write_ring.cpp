// The ring of write slots that carries 802.11 frames to bulk OUT 2: each slot
// has a memory object made once and re-pointed at the frame's buffer and a
// request that is reused, so that a frame write allocates nothing.
#include "device/usb_link.h"

#include <wdfusb.h>

#include "device/device.h"
#include "device/tx.h"
#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/port_send.h"

static EVT_WDF_REQUEST_COMPLETION_ROUTINE UsbLinkWriteComplete;

_Use_decl_annotations_
NTSTATUS UsbLinkCreateWriteRing(PDEVICE_CONTEXT Device)
{
    PUSB_LINK link = &Device->UsbLink;
    WDFIOTARGET target;
    PUSB_WRITE_SLOT slot;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG i;

    PAGED_CODE();

    link->WriteRing = (PUSB_WRITE_SLOT)ExAllocatePoolWithTag(NonPagedPoolNx,
                                                             USB_WRITE_RING_SIZE * sizeof(USB_WRITE_SLOT),
                                                             POOL_TAG_USB_WRITE_RING);
    if (link->WriteRing == NULL) {
        return STATUS_NO_MEMORY;
    }
    NdisZeroMemory(link->WriteRing, USB_WRITE_RING_SIZE * sizeof(USB_WRITE_SLOT));
    KeInitializeSpinLock(&link->RingLock);

    target = WdfUsbTargetDeviceGetIoTarget(link->UsbDevice);
    for (i = 0; i < USB_WRITE_RING_SIZE; i++) {
        slot = &link->WriteRing[i];
        if (NdisAllocateMemoryWithTag((PVOID *)&slot->Placeholder, 1, POOL_TAG_DEVICE) != NDIS_STATUS_SUCCESS) {
            slot->Placeholder = NULL;
            status = STATUS_NO_MEMORY;
            break;
        }
        slot->Placeholder[0] = 0;
        status = WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, slot->Placeholder, 1, &slot->Memory);
        if (!NT_SUCCESS(status)) {
            slot->Memory = NULL;
            break;
        }
        status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &slot->Request);
        if (!NT_SUCCESS(status)) {
            slot->Request = NULL;
            break;
        }
    }

    link->SubmitIndex = 0;
    link->CompletionIndex = -1;
    return status;
}

_Use_decl_annotations_
VOID UsbLinkFreeWriteRing(PUSB_LINK Link)
{
    PUSB_WRITE_SLOT slot;
    ULONG i;

    PAGED_CODE();

    if (Link->WriteRing == NULL) {
        return;
    }
    // No request may be deleted while it is in flight: stopping the target
    // cancels the writes still sent and returns once they have completed.
    if (Link->BulkOutPipes[USB_BULK_OUT_MESSAGES] != NULL) {
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(Link->BulkOutPipes[USB_BULK_OUT_MESSAGES]),
                        WdfIoTargetCancelSentIo);
    }
    for (i = 0; i < USB_WRITE_RING_SIZE; i++) {
        slot = &Link->WriteRing[i];
        if (slot->Request != NULL) {
            WdfObjectDelete(slot->Request);
        }
        if (slot->Memory != NULL) {
            WdfObjectDelete(slot->Memory);
        }
        if (slot->Placeholder != NULL) {
            NdisFreeMemory(slot->Placeholder, 0, 0);
        }
    }
    ExFreePoolWithTag(Link->WriteRing, POOL_TAG_USB_WRITE_RING);
    Link->WriteRing = NULL;
}

_Use_decl_annotations_
ULONG UsbLinkBuildFrameHeader(PUCHAR Buffer, ULONG FrameLength)
{
    PTX_FRAME_HEADER header = (PTX_FRAME_HEADER)Buffer;
    ULONG x;
    ULONG transferLength;

    if (FrameLength == 0 || FrameLength > TX_FRAME_MAX_LENGTH) {
        return 0;
    }
    // X counts the bytes behind the message header: the 16 remaining header
    // bytes and the frame, rounded up to 4, and 4 more when the transfer
    // would end on a full packet.
    x = (FrameLength + 16 + 3) & ~3u;
    if ((x + sizeof(BULK_MESSAGE_HEADER)) % USB_HIGH_SPEED_PACKET == 0) {
        x += 4;
    }
    transferLength = x + sizeof(BULK_MESSAGE_HEADER);

    UsbProtocolPutBe32(header->Header.MessageType, BULK_MESSAGE_TYPE_FRAME);
    UsbProtocolPutBe32(header->Header.Length, x);
    header->Constant0 = 0;
    header->Constant1 = TX_FRAME_HEADER_CONSTANT1;
    header->Constant2 = 0;
    header->Constant3 = TX_FRAME_HEADER_CONSTANT3;
    UsbProtocolPutLe16(header->AirLength, (USHORT)(FrameLength + TX_FRAME_AIR_LENGTH_EXTRA));
    NdisZeroMemory(header->Reserved, sizeof(header->Reserved));
    UsbProtocolPutBe16(header->PaddedLength, (USHORT)((FrameLength + 4 + 3) & ~3u));
    UsbProtocolPutBe32(header->FrameLength, FrameLength);
    // The padding goes on the wire and must be zero whoever filled the buffer.
    NdisZeroMemory(Buffer + sizeof(TX_FRAME_HEADER) + FrameLength,
                   transferLength - sizeof(TX_FRAME_HEADER) - FrameLength);
    return transferLength;
}

// The descriptor's write has ended: it is no longer pending, and failed when
// the write did not go out. IRQL: <= DISPATCH_LEVEL.
static VOID UsbLinkDescriptorWriteEnded(_Inout_ PTX_DESCRIPTOR Descriptor, _In_ NTSTATUS Status)
{
    if (!NT_SUCCESS(Status)) {
        InterlockedOr(&Descriptor->Flags, TX_DESC_FAILED);
    }
    InterlockedAnd(&Descriptor->Flags, ~(LONG)TX_DESC_SUBMIT_PENDING);
}

// A slot's write is over (completed, or never sent): its request is made
// ready for the next frame and the slot counts as free again.
static VOID UsbLinkSlotRelease(_In_ PUSB_LINK Link, _Inout_ PUSB_WRITE_SLOT Slot)
{
    WDF_REQUEST_REUSE_PARAMS reuse;

    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    (VOID)WdfRequestReuse(Slot->Request, &reuse);
    InterlockedExchangePointer((PVOID volatile *)&Slot->Descriptor, NULL);
    (VOID)AtomicIncrementWrap(&Link->CompletionIndex, USB_WRITE_RING_SIZE);
}

_Use_decl_annotations_
NTSTATUS UsbLinkSubmitFrame(PUSB_LINK Link, PUCHAR Buffer, ULONG FrameLength, PTX_DESCRIPTOR Descriptor)
{
    WDFUSBPIPE pipe = Link->BulkOutPipes[USB_BULK_OUT_MESSAGES];
    PUSB_WRITE_SLOT slot;
    ULONG transferLength;
    LONG index;
    NTSTATUS status;

    if (Buffer == NULL || FrameLength == 0 || FrameLength > TX_FRAME_MAX_LENGTH) {
        UsbLinkDescriptorWriteEnded(Descriptor, STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }

    // Full when the submit index has come round to the completion index
    // (which starts one behind slot 0). The test and the advance happen
    // together, so that two submitters cannot both take the last free slot.
    // A slot given back early (a write that was never sent) can leave an
    // older write in flight in the slot the index reaches next: that slot is
    // in use until its write completes.
    Link->SavedIrql = KeAcquireSpinLockRaiseToDpc(&Link->RingLock);
    // The completion index and a slot's descriptor change without the ring
    // lock, on the completing processor: both are read atomically.
    index = (Link->SubmitIndex + 1) % USB_WRITE_RING_SIZE;
    if (((Link->SubmitIndex - ReadNoFence(&Link->CompletionIndex)) % USB_WRITE_RING_SIZE) == 0 ||
        InterlockedCompareExchangePointer((PVOID volatile *)&Link->WriteRing[index].Descriptor, NULL, NULL) != NULL) {
        KeReleaseSpinLock(&Link->RingLock, Link->SavedIrql);
        UsbLinkDescriptorWriteEnded(Descriptor, STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    (VOID)AtomicIncrementWrap(&Link->SubmitIndex, USB_WRITE_RING_SIZE);
    slot = &Link->WriteRing[index];
    InterlockedExchangePointer((PVOID volatile *)&slot->Descriptor, Descriptor);
    KeReleaseSpinLock(&Link->RingLock, Link->SavedIrql);

    transferLength = UsbLinkBuildFrameHeader(Buffer, FrameLength);

    status = WdfMemoryAssignBuffer(slot->Memory, Buffer, transferLength);
    if (NT_SUCCESS(status)) {
        status = WdfUsbTargetPipeFormatRequestForWrite(pipe, slot->Request, slot->Memory, NULL);
    }
    if (NT_SUCCESS(status)) {
        WdfRequestSetCompletionRoutine(slot->Request, UsbLinkWriteComplete, Link);
        // Counted before the send: the completion may run before WdfRequestSend returns.
        InterlockedIncrement(&Link->Device->gUsbWritesOutstanding);
        if (WdfRequestSend(slot->Request, WdfUsbTargetPipeGetIoTarget(pipe), WDF_NO_SEND_OPTIONS)) {
            return STATUS_SUCCESS;
        }
        InterlockedDecrement(&Link->Device->gUsbWritesOutstanding);
        status = WdfRequestGetStatus(slot->Request);
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
    }

    // Not in flight: the slot goes back to the ring at once.
    UsbLinkSlotRelease(Link, slot);
    UsbLinkDescriptorWriteEnded(Descriptor, status);
    return status;
}

_Use_decl_annotations_
VOID UsbLinkCancelSlotWrites(PUSB_LINK Link, PMAC_SLOT Slot)
{
    PDEVICE_CONTEXT device = Link->Device;
    PTX_DESCRIPTOR descriptor;
    KIRQL irql;
    ULONG i;

    if (Link->WriteRing == NULL) {
        return;
    }
    // The device lock keeps each descriptor's packet in place (it is reaped
    // under it); the ring lock keeps a slot from taking a new write, so a
    // request found carrying one of Slot's frames is that frame's write.
    irql = KeAcquireSpinLockRaiseToDpc(&device->Lock);
    KeAcquireSpinLockAtDpcLevel(&Link->RingLock);
    for (i = 0; i < USB_WRITE_RING_SIZE; i++) {
        descriptor = (PTX_DESCRIPTOR)InterlockedCompareExchangePointer(
            (PVOID volatile *)&Link->WriteRing[i].Descriptor, NULL, NULL);
        if (descriptor != NULL && descriptor->Packet != NULL && descriptor->Packet->OwnerSlot == Slot) {
            (VOID)WdfRequestCancelSentRequest(Link->WriteRing[i].Request);
        }
    }
    KeReleaseSpinLockFromDpcLevel(&Link->RingLock);
    KeReleaseSpinLock(&device->Lock, irql);
}

// Completion of one frame write. IRQL: <= DISPATCH_LEVEL.
static VOID UsbLinkWriteComplete(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                 WDFCONTEXT Context)
{
    PUSB_LINK link = (PUSB_LINK)Context;
    PDEVICE_CONTEXT device = link->Device;
    PUSB_WRITE_SLOT slot = NULL;
    PTX_DESCRIPTOR descriptor;
    NTSTATUS status = Params->IoStatus.Status;
    size_t transferLength = 0;
    LONG start;
    ULONG i;

    UNREFERENCED_PARAMETER(Target);

    // The slot is found from its request; completions on one pipe come in
    // order, so the search starts behind the last completed slot.
    start = ReadNoFence(&link->CompletionIndex);
    for (i = 1; i <= USB_WRITE_RING_SIZE && slot == NULL; i++) {
        if (link->WriteRing[(start + (LONG)i) % USB_WRITE_RING_SIZE].Request == Request) {
            slot = &link->WriteRing[(start + (LONG)i) % USB_WRITE_RING_SIZE];
        }
    }
    NT_ASSERT(slot != NULL);
    // Read atomically: a cancel of the slot's writes reads it at the same
    // time from another processor.
    descriptor = (PTX_DESCRIPTOR)InterlockedCompareExchangePointer((PVOID volatile *)&slot->Descriptor, NULL, NULL);
    // A short write did not carry the whole frame.
    (VOID)WdfMemoryGetBuffer(slot->Memory, &transferLength);
    if (NT_SUCCESS(status) && Params->Parameters.Usb.Completion != NULL &&
        Params->Parameters.Usb.Completion->Parameters.PipeWrite.Length != transferLength) {
        status = STATUS_UNSUCCESSFUL;
    }

    InterlockedDecrement(&link->Device->gUsbWritesOutstanding);
    UsbLinkSlotRelease(link, slot);
    if (descriptor != NULL) {
        UsbLinkDescriptorWriteEnded(descriptor, status);
    }
    KeInsertQueueDpc(&device->TxCompleteDpc, device, NULL);
}
