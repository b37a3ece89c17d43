// USB transport: configuration with the pipes in their roles, pipe resets,
// synchronous bulk writes, vendor control requests and the start-up
// messages on bulk OUT 2.
#include "device/usb_link.h"

#include <wdfusb.h>

#include "device/device.h"

// Time limit of a vendor request and of a synchronous bulk write.
#define USB_TRANSFER_TIMEOUT_SECONDS 5
// Wait after a device-to-host vendor request, in 100-ns units (1 second).
#define USB_VENDOR_IN_SETTLE_100NS (-10000000LL)

// The pipe arrays are filled by walking the configured pipes once, and success needs both arrays
// full. A failure after the select leaves Link->Interface and the pipes found so far stored in
// Link.
_Use_decl_annotations_
NTSTATUS UsbLinkSelectConfiguration(PUSB_LINK Link)
{
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_PIPE_INFORMATION info;
    WDFUSBPIPE pipe;
    ULONG inCount = 0;
    ULONG outCount = 0;
    UCHAR pipeCount;
    UCHAR i;
    NTSTATUS status;

    PAGED_CODE();

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(Link->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Link->Interface = params.Types.SingleInterface.ConfiguredUsbInterface;

    pipeCount = WdfUsbInterfaceGetNumConfiguredPipes(Link->Interface);
    for (i = 0; i < pipeCount; i++) {
        // The initializer sets the structure's size, which the framework checks before it fills in
        // the rest.
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        pipe = WdfUsbInterfaceGetConfiguredPipe(Link->Interface, i, &info);
        // Pipes of other types are skipped without using up a place. With bulk IN, interrupt IN,
        // bulk IN configured in that order, BulkInPipes[0] and [1] hold configured pipes 0 and 2.
        if (pipe == NULL || info.PipeType != WdfUsbPipeTypeBulk) {
            continue;
        }
        if (WdfUsbTargetPipeIsInEndpoint(pipe)) {
            // The bound keeps surplus pipes from running past the array; they are ignored.
            if (inCount < USB_BULK_IN_PIPES) {
                Link->BulkInPipes[inCount++] = pipe;
                // By default the framework rejects reads whose length is not a multiple of the
                // pipe's maximum packet size. The reader's 2,500 bytes are 4 * 512 + 452, so the
                // check has to be off before it starts.
                WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
            }
        } else if (WdfUsbTargetPipeIsOutEndpoint(pipe)) {
            if (outCount < USB_BULK_OUT_PIPES) {
                Link->BulkOutPipes[outCount++] = pipe;
            }
        }
    }
    // Every later step uses all five pipes: a device without them is refused.
    if (inCount < USB_BULK_IN_PIPES || outCount < USB_BULK_OUT_PIPES) {
        return STATUS_UNSUCCESSFUL;
    }

    // This has to follow the count check, because the reset loops use every array entry without
    // testing it.
    UsbLinkResetPipes(Link);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID UsbLinkResetPipes(PUSB_LINK Link)
{
    ULONG i;

    PAGED_CODE();

    // Each reset is waited for without a time limit, and a failed one does not keep the remaining
    // pipes from being reset.
    for (i = 0; i < USB_BULK_IN_PIPES; i++) {
        (VOID)WdfUsbTargetPipeResetSynchronously(Link->BulkInPipes[i], WDF_NO_HANDLE, NULL);
    }
    for (i = 0; i < USB_BULK_OUT_PIPES; i++) {
        (VOID)WdfUsbTargetPipeResetSynchronously(Link->BulkOutPipes[i], WDF_NO_HANDLE, NULL);
    }
}

_Use_decl_annotations_
ULONG UsbLinkWriteSync(PUSB_LINK Link, ULONG PipeIndex, PVOID Buffer, ULONG Length)
{
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_REQUEST_SEND_OPTIONS options;
    ULONG written = 0;
    NTSTATUS status;

    PAGED_CODE();

    // The index is tested first so that the array is not read beyond its end.
    if (PipeIndex >= USB_BULK_OUT_PIPES || Link->BulkOutPipes[PipeIndex] == NULL) {
        return 0;
    }
    // A device that stops taking data must not hang start-up.
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
    // The macro yields a negative, relative time: 5 seconds become -50,000,000 units of 100 ns.
    // When it expires the write is cancelled and ends below as a failure.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(USB_TRANSFER_TIMEOUT_SECONDS));
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, Buffer, Length);
    status = WdfUsbTargetPipeWriteSynchronously(Link->BulkOutPipes[PipeIndex], WDF_NO_HANDLE, &options, &memory,
                                                &written);
    if (!NT_SUCCESS(status)) {
        return 0;
    }
    // A short write returns its smaller count, so a caller that needs the whole buffer sent must
    // compare it with Length.
    return written;
}

_Use_decl_annotations_
ULONG UsbLinkVendorRequest(WDFUSBDEVICE UsbDevice, UCHAR Code, PVOID Buffer, USHORT Length, UCHAR Direction)
{
    WDF_USB_CONTROL_SETUP_PACKET packet;
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_MEMORY_DESCRIPTOR memory;
    LARGE_INTEGER settle;
    ULONG transferred = 0;
    NTSTATUS status;

    PAGED_CODE();

    // wLength is not set here; the framework derives it from the memory descriptor passed with the
    // request.
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&packet,
                                            Direction == VENDOR_DIRECTION_DEVICE_TO_HOST
                                                ? BmRequestDeviceToHost
                                                : BmRequestHostToDevice,
                                            BmRequestToDevice, Code, 0, 0);
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(USB_TRANSFER_TIMEOUT_SECONDS));
    // The descriptor is initialized under the same condition that passes it below; otherwise NULL
    // is passed and the request has no data stage.
    if (Buffer != NULL && Length != 0) {
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, Buffer, Length);
    }
    status = WdfUsbTargetDeviceSendControlTransferSynchronously(UsbDevice, WDF_NO_HANDLE, &options, &packet,
                                                                (Buffer != NULL && Length != 0) ? &memory : NULL,
                                                                &transferred);
    if (!NT_SUCCESS(status)) {
        return 0;
    }
    if (Direction == VENDOR_DIRECTION_DEVICE_TO_HOST) {
        settle.QuadPart = USB_VENDOR_IN_SETTLE_100NS;
        (VOID)KeDelayExecutionThread(KernelMode, FALSE, &settle);
    }
    // A successful request without data also returns 0, so 0 tells of a failure only when bytes
    // were expected.
    return transferred;
}

// TotalLength includes the header and must be at least 8, or the subtraction wraps. A 20-byte
// message announces 12, a 16-byte one 8.
static VOID UsbLinkPutMessageHeader(_Out_ PBULK_MESSAGE_HEADER Header, _In_ ULONG Type, _In_ ULONG TotalLength)
{
    UsbProtocolPutBe32(Header->MessageType, Type);
    UsbProtocolPutBe32(Header->Length, TotalLength - sizeof(BULK_MESSAGE_HEADER));
}

_Use_decl_annotations_
LONG UsbLinkSendMacAddress(PUSB_LINK Link, PDEVICE_CONTEXT Device)
{
    BULK_MESSAGE_SET_MAC_ADDRESS message;

    PAGED_CODE();

    // Clearing the whole message makes the reserved bytes go out as zero instead of leftover stack
    // contents.
    NdisZeroMemory(&message, sizeof(message));
    UsbLinkPutMessageHeader(&message.Header, BULK_MESSAGE_TYPE_SET_MAC_ADDRESS, sizeof(message));
    NdisMoveMemory(message.MacAddress, Device->MacAddress, sizeof(message.MacAddress));
    return UsbLinkWriteSync(Link, USB_BULK_OUT_MESSAGES, &message, sizeof(message)) != 0 ? 0 : -1;
}

// Both command messages are built here and differ only in Type. The argument is reduced to a flag,
// so 0x80 is sent as 1.
static LONG UsbLinkSendCommand(_In_ PUSB_LINK Link, _In_ ULONG Type, _In_ UCHAR Argument)
{
    BULK_MESSAGE_COMMAND message;

    NdisZeroMemory(&message, sizeof(message));
    UsbLinkPutMessageHeader(&message.Header, Type, sizeof(message));
    message.Enable = Argument != 0 ? 1 : 0;
    // The message may live on the stack because the write has ended by the time the call returns.
    return UsbLinkWriteSync(Link, USB_BULK_OUT_MESSAGES, &message, sizeof(message)) != 0 ? 0 : -1;
}

_Use_decl_annotations_
LONG UsbLinkSendCommand2(PUSB_LINK Link, UCHAR Argument)
{
    PAGED_CODE();

    return UsbLinkSendCommand(Link, BULK_MESSAGE_TYPE_COMMAND_2, Argument);
}

_Use_decl_annotations_
LONG UsbLinkSendCommand3(PUSB_LINK Link, UCHAR Argument)
{
    PAGED_CODE();

    return UsbLinkSendCommand(Link, BULK_MESSAGE_TYPE_COMMAND_3, Argument);
}
