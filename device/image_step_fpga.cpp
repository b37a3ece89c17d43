// FPGA configuration step of the K and KM builds: checks that the device is
// ready to be configured and streams the embedded FPGA configuration file,
// header included and every byte bit-reversed, on bulk OUT 1 between
// requests 52 and 53.
#include "device/device.h"
#include "device/image_step.h"
#include "driver/pool_tags.h"

_Use_decl_annotations_
VOID FpgaReverseBits(PUCHAR Buffer, ULONG Length)
{
    ULONG i;
    UCHAR b;

    for (i = 0; i < Length; i++) {
        b = Buffer[i];
        b = (UCHAR)(((b & 0xF0) >> 4) | ((b & 0x0F) << 4));
        b = (UCHAR)(((b & 0xCC) >> 2) | ((b & 0x33) << 2));
        b = (UCHAR)(((b & 0xAA) >> 1) | ((b & 0x55) << 1));
        Buffer[i] = b;
    }
}

_Use_decl_annotations_
ULONG FpgaChunkLength(ULONG FileLength, ULONG Offset)
{
    if (Offset >= FileLength) {
        return 0;
    }
    return FileLength - Offset < FPGA_CHUNK_SIZE ? FileLength - Offset : FPGA_CHUNK_SIZE;
}

_Use_decl_annotations_
NDIS_STATUS DeviceRunImageStep(PDEVICE_CONTEXT Device)
{
    PUSB_LINK link = &Device->UsbLink;
    const ULONG fileLength = DeviceImageLength[1];
    UCHAR fpgaStatus[2] = {0, 0};
    PUCHAR buffer;
    ULONG offset;
    ULONG chunk;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    PAGED_CODE();

    // The returned length is not examined: a failed request leaves byte 0 at
    // 0, which is not the ready value either.
    (VOID)UsbLinkVendorRequest(link->UsbDevice, VENDOR_REQUEST_FPGA_STATUS, fpgaStatus, sizeof(fpgaStatus),
                               VENDOR_DIRECTION_DEVICE_TO_HOST);
    if (fpgaStatus[0] != VENDOR_FPGA_READY) {
        return STATUS_UNSUCCESSFUL;
    }

    // Without a transfer buffer nothing is started on the device.
    buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, FPGA_CHUNK_SIZE, POOL_TAG_DEVICE);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    (VOID)UsbLinkVendorRequest(link->UsbDevice, VENDOR_REQUEST_FPGA_START, NULL, 0, VENDOR_DIRECTION_HOST_TO_DEVICE);
    for (offset = 0; offset < fileLength; offset += chunk) {
        chunk = FpgaChunkLength(fileLength, offset);
        NdisMoveMemory(buffer, DeviceImage + offset, chunk);
        FpgaReverseBits(buffer, chunk);
        // A chunk the device did not take whole leaves the FPGA half
        // configured: stop at once and do not announce the end.
        if (UsbLinkWriteSync(link, USB_BULK_OUT_FPGA, buffer, chunk) < chunk) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    if (status == NDIS_STATUS_SUCCESS) {
        (VOID)UsbLinkVendorRequest(link->UsbDevice, VENDOR_REQUEST_FPGA_DONE, NULL, 0,
                                   VENDOR_DIRECTION_HOST_TO_DEVICE);
    }

    ExFreePoolWithTag(buffer, POOL_TAG_DEVICE);
    return status;
}
