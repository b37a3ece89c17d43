// Firmware download step of the KN build: sends the embedded segmented
// firmware image to the device's soft processor with vendor requests 128
// (start), 130 (segment), 129 (64-byte chunk) and 131 (done).
//
// Image layout, little-endian: segment count N, N segment offsets from the
// image start, then the segments back to back; segment i runs from its offset
// to the next one's, the last to the image's end.
#include "device/device.h"
#include "device/image_step.h"
#include "driver/pool_tags.h"

// Bytes of the count word and of each offset.
#define FIRMWARE_TABLE_WORD 4

static ULONG FirmwareReadLe32(const UCHAR *Field)
{
    return (ULONG)Field[0] | ((ULONG)Field[1] << 8) | ((ULONG)Field[2] << 16) | ((ULONG)Field[3] << 24);
}

// Offset of segment Index; the table must be valid.
static ULONG FirmwareSegmentOffset(const UCHAR *Image, ULONG Index)
{
    return FirmwareReadLe32(Image + FIRMWARE_TABLE_WORD + (SIZE_T)FIRMWARE_TABLE_WORD * Index);
}

_Use_decl_annotations_
BOOLEAN FirmwareSegmentTableValid(const UCHAR *Image, ULONG ImageLength)
{
    ULONG count;
    ULONG previous;
    ULONG offset;
    ULONG i;

    if (ImageLength < FIRMWARE_TABLE_WORD) {
        return FALSE;
    }
    count = FirmwareReadLe32(Image);
    // Compared by division so that a huge count cannot overflow the table size.
    if (count > (ImageLength - FIRMWARE_TABLE_WORD) / FIRMWARE_TABLE_WORD) {
        return FALSE;
    }
    previous = FIRMWARE_TABLE_WORD + FIRMWARE_TABLE_WORD * count;
    for (i = 0; i < count; i++) {
        offset = FirmwareSegmentOffset(Image, i);
        if (offset < previous || offset > ImageLength) {
            return FALSE;
        }
        previous = offset;
    }
    return TRUE;
}

_Use_decl_annotations_
ULONG FirmwareSegmentChunks(const UCHAR *Image, ULONG ImageLength, ULONG Index)
{
    const ULONG count = FirmwareReadLe32(Image);
    const ULONG start = FirmwareSegmentOffset(Image, Index);
    const ULONG end = Index + 1 < count ? FirmwareSegmentOffset(Image, Index + 1) : ImageLength;
    const ULONG length = end - start;

    // The soft processor's loader takes segments 0 and 1 in whole chunks.
    if (Index < 2) {
        return (length + FIRMWARE_CHUNK_SIZE - 1) / FIRMWARE_CHUNK_SIZE;
    }
    return length / FIRMWARE_CHUNK_SIZE;
}

// Downloads the firmware image with Buffer as the 64-byte transfer buffer.
// The device's answers are not examined. IRQL: PASSIVE_LEVEL.
static VOID FirmwareDownload(PDEVICE_CONTEXT Device, PUCHAR Buffer)
{
    const WDFUSBDEVICE usbDevice = Device->UsbLink.UsbDevice;
    const ULONG imageLength = DeviceImageLength[1];
    const ULONG count = FirmwareReadLe32(DeviceImage);
    ULONG segment;
    ULONG chunks;
    ULONG chunk;
    ULONG at;
    ULONG take;

    PAGED_CODE();

    (VOID)UsbLinkVendorRequest(usbDevice, VENDOR_REQUEST_FIRMWARE_START, NULL, 0, VENDOR_DIRECTION_HOST_TO_DEVICE);
    NdisZeroMemory(Buffer, FIRMWARE_CHUNK_SIZE);
    NdisMSleep(100);

    for (segment = 0; segment < count; segment++) {
        // Only byte 0 is set: the device expects the rest of the buffer as
        // the previous chunk left it (zeros before the first chunk).
        Buffer[0] = (UCHAR)segment;
        (VOID)UsbLinkVendorRequest(usbDevice, VENDOR_REQUEST_FIRMWARE_SEGMENT, Buffer, FIRMWARE_CHUNK_SIZE,
                                   VENDOR_DIRECTION_HOST_TO_DEVICE);

        chunks = FirmwareSegmentChunks(DeviceImage, imageLength, segment);
        at = FirmwareSegmentOffset(DeviceImage, segment);
        for (chunk = 0; chunk < chunks; chunk++, at += FIRMWARE_CHUNK_SIZE) {
            // A rounded-up chunk at the image's end is padded with zeros;
            // nothing past the image is read.
            take = imageLength - at < FIRMWARE_CHUNK_SIZE ? imageLength - at : FIRMWARE_CHUNK_SIZE;
            NdisMoveMemory(Buffer, DeviceImage + at, take);
            NdisZeroMemory(Buffer + take, FIRMWARE_CHUNK_SIZE - take);
            (VOID)UsbLinkVendorRequest(usbDevice, VENDOR_REQUEST_FIRMWARE_CHUNK, Buffer, FIRMWARE_CHUNK_SIZE,
                                       VENDOR_DIRECTION_HOST_TO_DEVICE);
        }
    }

    (VOID)UsbLinkVendorRequest(usbDevice, VENDOR_REQUEST_FIRMWARE_DONE, NULL, 0, VENDOR_DIRECTION_HOST_TO_DEVICE);
    NdisMSleep(100);
}

_Use_decl_annotations_
NDIS_STATUS DeviceRunImageStep(PDEVICE_CONTEXT Device)
{
    PUCHAR buffer;

    PAGED_CODE();

    // The segment table comes with the image: one that does not fit it would
    // make the download read outside the image, so nothing is sent.
    if (!FirmwareSegmentTableValid(DeviceImage, DeviceImageLength[1])) {
        return STATUS_UNSUCCESSFUL;
    }
    // The buffer is allocated before the first request, so that a failure
    // leaves the device untouched.
    buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, FIRMWARE_CHUNK_SIZE, POOL_TAG_DEVICE);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    FirmwareDownload(Device, buffer);
    ExFreePoolWithTag(buffer, POOL_TAG_DEVICE);
    return NDIS_STATUS_SUCCESS;
}
