// The continuous reader on bulk IN 1 and the handling of every read: device
// status messages, frame admission into a receive descriptor, and the values
// derived from received frames (link quality, beacon-driven link flags, link
// speed from the rate indexes of directed data frames).
#include "device/usb_link.h"

#include <wdfusb.h>

#include "device/device.h"
#include "device/link_supervision.h"
#include "device/rx.h"
#include "driver/dot11_frame.h"

// One beacon in BEACON_THIN_LIMIT + 1 goes on, counted across every
// transmitter.
#define BEACON_THIN_LIMIT 10

// Frame control byte 0 of a beacon (version 0, management, subtype 8).
#define RX_BEACON_FC0 ((DOT11_FC_SUBTYPE_BEACON << 4) | (DOT11_FC_TYPE_MANAGEMENT << 2))

static EVT_WDF_USB_READER_COMPLETION_ROUTINE UsbLinkReadComplete;
static EVT_WDF_USB_READERS_FAILED UsbLinkReadersFailed;

static const ULONGLONG RateIndexSpeeds[] = {
    4687500, 7031250, 9375000, 14062500, 18750000, 28125000, 37500000, 42187500,
};

_Use_decl_annotations_
NTSTATUS UsbLinkStartReader(PUSB_LINK Link)
{
    WDFUSBPIPE pipe = Link->BulkInPipes[USB_BULK_IN_READER];
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    NTSTATUS status;

    PAGED_CODE();

    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
    // Header and trailer length 0 and the framework's number of pending reads.
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, UsbLinkReadComplete, Link, RX_READ_SIZE);
    config.EvtUsbTargetPipeReadersFailed = UsbLinkReadersFailed;
    status = WdfUsbTargetPipeConfigContinuousReader(pipe, &config);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipe));
}

_Use_decl_annotations_
VOID UsbLinkStopReader(PUSB_LINK Link)
{
    PAGED_CODE();

    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(Link->BulkInPipes[USB_BULK_IN_READER]), WdfIoTargetCancelSentIo);
}

// The framework's completion of one continuous read. IRQL: DISPATCH_LEVEL.
static VOID UsbLinkReadComplete(WDFUSBPIPE Pipe, WDFMEMORY Buffer, size_t NumBytesTransferred, WDFCONTEXT Context)
{
    size_t bufferSize = 0;
    const UCHAR *read;

    UNREFERENCED_PARAMETER(Pipe);

    read = (const UCHAR *)WdfMemoryGetBuffer(Buffer, &bufferSize);
    // The framework never reports more than the buffer holds; a read that
    // claims to is treated as nothing.
    if (NumBytesTransferred > bufferSize) {
        return;
    }
    UsbLinkProcessRead((PUSB_LINK)Context, read, NumBytesTransferred);
}

// A failed read: TRUE lets the framework reset the pipe and restart the
// reader, so that one transfer error does not end reception for good.
// IRQL: <= DISPATCH_LEVEL.
static BOOLEAN UsbLinkReadersFailed(WDFUSBPIPE Pipe, NTSTATUS Status, USBD_STATUS UsbdStatus)
{
    UNREFERENCED_PARAMETER(Pipe);
    UNREFERENCED_PARAMETER(Status);
    UNREFERENCED_PARAMETER(UsbdStatus);
    return TRUE;
}

static VOID UsbLinkApplyStatus(_Inout_ PDEVICE_CONTEXT Device, _In_ const DEVICE_STATUS_MESSAGE *Message)
{
    switch (UsbProtocolGetBe16(Message->StatusCode)) {
    case DEVICE_STATUS_TX_RESUME:
        Device->gTxHold = 0;
        break;
    case DEVICE_STATUS_TX_HOLD:
        Device->gTxHold = 1;
        break;
    case DEVICE_STATUS_RX_ON:
        Device->gRxEnabled = 1;
        break;
    case DEVICE_STATUS_RX_OFF:
    case DEVICE_STATUS_RX_HALT:
        Device->gRxEnabled = 0;
        break;
    default:
        break;
    }
}

// Link quality from the signal field read as unsigned big-endian.
static ULONG UsbLinkQualityFromSignal(_In_ USHORT Signal)
{
    LONG quality = (40 - (LONG)Signal) * 5;

    if (quality < 0) {
        quality = 0;
    } else if (quality > 100) {
        quality = 100;
    }
    if (quality > 80) {
        return 60;
    }
    if (quality > 60) {
        return 58;
    }
    if (quality > 40) {
        return 56;
    }
    if (quality > 20) {
        return 30;
    }
    return 10;
}

// The beacon notes and the thinning: every beacon is noted for link
// supervision (seen, and whether the associated AP sent it); one in
// BEACON_THIN_LIMIT + 1 goes on and brings the link up. FALSE when this
// beacon is dropped.
static BOOLEAN UsbLinkBeaconPasses(_Inout_ PDEVICE_CONTEXT Device, _In_reads_(DOT11_ADDRESS_LENGTH) const UCHAR *Transmitter)
{
    ULONG64 linked = ReadULong64NoFence(&Device->gLinkedAp);

    WriteUCharNoFence(&Device->gBeaconSeen, 1);
    if (linked != 0 && linked == DeviceLinkPackAddress(Transmitter)) {
        WriteUCharNoFence(&Device->gLinkedApSeen, 1);
    }
    if (Device->gBeaconThinCount < BEACON_THIN_LIMIT) {
        Device->gBeaconThinCount++;
        return FALSE;
    }
    if (ReadUCharNoFence(&Device->gLinkUp) == 0) {
        WriteUCharNoFence(&Device->gLinkUp, 1);
    }
    Device->gBeaconThinCount = 0;
    return TRUE;
}

static BOOLEAN UsbLinkIsBroadcast(_In_reads_(DOT11_ADDRESS_LENGTH) const UCHAR *Address)
{
    ULONG i;

    for (i = 0; i < DOT11_ADDRESS_LENGTH; i++) {
        if (Address[i] != 0xFF) {
            return FALSE;
        }
    }
    return TRUE;
}

// Fills the descriptor from a frame read of Length bytes; FALSE when the read
// is dropped. The header is 16 bytes and the announced length L (FCS
// included) must be 1 .. RX_FRAME_MAX_LENGTH and lie within the read; a
// beacon must reach its Address 2 (16 bytes).
static BOOLEAN UsbLinkTakeFrame(_In_ PDEVICE_CONTEXT Device, _Inout_ PRX_DESCRIPTOR Descriptor,
                                _In_reads_bytes_(Length) const UCHAR *Read, _In_ SIZE_T Length)
{
    const RX_FRAME_HEADER *header = (const RX_FRAME_HEADER *)Read;
    const UCHAR *frame = Read + sizeof(RX_FRAME_HEADER);
    const UCHAR *address;
    ULONG frameLength;

    if (Length < sizeof(RX_FRAME_HEADER)) {
        return FALSE;
    }
    frameLength = UsbProtocolGetBe32(header->FrameLength);
    Descriptor->Length = frameLength;
    if (frameLength == 0 || frameLength > RX_FRAME_MAX_LENGTH || frameLength > Length - sizeof(RX_FRAME_HEADER) ||
        Descriptor->Buffer == NULL) {
        return FALSE;
    }

    Descriptor->Rssi = UsbProtocolGetLe16Signed(header->Signal);
    // Read by the BSS-list enumeration and link-quality indications on other
    // processors.
    WriteULongNoFence(&Device->gLinkQuality, UsbLinkQualityFromSignal(UsbProtocolGetBe16(header->Signal)));

    if (frame[0] == RX_BEACON_FC0) {
        address = Dot11FrameAddress(frame, frameLength, DOT11_ADDRESS2_OFFSET);
        if (address == NULL || !UsbLinkBeaconPasses(Device, address)) {
            return FALSE;
        }
    }

    NdisMoveMemory(Descriptor->Buffer, frame, frameLength);

    if (Dot11FcType(frame[0]) == DOT11_FC_TYPE_DATA) {
        address = Dot11FrameAddress(frame, frameLength, DOT11_ADDRESS1_OFFSET);
        if (address != NULL && !UsbLinkIsBroadcast(address)) {
            Device->gRateIndexRing[Device->gRateIndexRingPos] = header->RateIndex;
            Device->gRateIndexRingPos = (UCHAR)((Device->gRateIndexRingPos + 1) % USB_RATE_INDEX_RING_SIZE);
            (VOID)LinkSpeedUpdate(Device, Device->gRateIndexRing);
        }
    }
    return TRUE;
}

_Use_decl_annotations_
VOID UsbLinkProcessRead(PUSB_LINK Link, const UCHAR *Read, SIZE_T Length)
{
    PDEVICE_CONTEXT device = Link->Device;
    PRX_DESCRIPTOR descriptor;

    if (Length == 0) {
        return;
    }
    // Reads may complete on several processors at once: the device-wide
    // values below, and the numbering that keeps the frames in the device's
    // order, are handled by one processor at a time.
    KeAcquireSpinLockAtDpcLevel(&device->Rx.ReadLock);
    if (Length == sizeof(DEVICE_STATUS_MESSAGE)) {
        UsbLinkApplyStatus(device, (const DEVICE_STATUS_MESSAGE *)Read);
        KeReleaseSpinLockFromDpcLevel(&device->Rx.ReadLock);
        return;
    }
    if (device->gRxEnabled != 1) {
        KeReleaseSpinLockFromDpcLevel(&device->Rx.ReadLock);
        return;
    }

    // No descriptor: the frame is lost, but the receive routine still runs
    // so that its queued work moves on.
    descriptor = RxDescriptorGet(device);
    if (descriptor != NULL) {
        if (!UsbLinkTakeFrame(device, descriptor, Read, Length)) {
            KeReleaseSpinLockFromDpcLevel(&device->Rx.ReadLock);
            RxDescriptorReturn(device, descriptor, TRUE);
            return;
        }
        descriptor->Sequence = device->Rx.ReadSequence++;
    }
    KeReleaseSpinLockFromDpcLevel(&device->Rx.ReadLock);
    RxProcessFrame(device, descriptor);
}

_Use_decl_annotations_
ULONGLONG RateIndexToLinkSpeed(ULONG RateIndex)
{
    if (RateIndex >= RTL_NUMBER_OF(RateIndexSpeeds)) {
        return 0;
    }
    return RateIndexSpeeds[RateIndex];
}

_Use_decl_annotations_
ULONGLONG LinkSpeedUpdate(PDEVICE_CONTEXT Device, const UCHAR *RateRing)
{
    ULONGLONG speed;
    ULONG sum = 0;
    ULONG i;

    for (i = 0; i < USB_RATE_INDEX_RING_SIZE; i++) {
        sum += RateRing[i];
    }
    // The mean of 32 values, rounded half up.
    C_ASSERT(USB_RATE_INDEX_RING_SIZE == 32);
    speed = RateIndexToLinkSpeed((sum >> 5) + ((sum >> 4) & 1));
    // Link supervision reads it from its timer.
    WriteULong64NoFence(&Device->LinkSpeed, speed);
    return speed;
}
