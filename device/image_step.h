// The build's start-up image step: the K and KM builds configure the FPGA,
// the KN build downloads the firmware. Each module links exactly one of them
// together with its embedded image. The device's MAC address has been read
// (request 54) before the step runs.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// The embedded image, followed by its length in bytes twice (32-bit
// little-endian); the download reads the second copy.
extern "C" const UCHAR DeviceImage[];
extern "C" const ULONG DeviceImageLength[2];

// Loads the build's image into the device. K and KM: STATUS_UNSUCCESSFUL
// when the device is not ready to be configured or takes a chunk short.
// KN: the device's answers are not examined; STATUS_UNSUCCESSFUL only for an
// image whose segment table does not fit the image (nothing is sent then).
// Both: STATUS_INSUFFICIENT_RESOURCES when the transfer buffer cannot be
// allocated (nothing is streamed then). IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS DeviceRunImageStep(_In_ PDEVICE_CONTEXT Device);

// ---- FPGA configuration stream (K and KM) ----------------------------------------

// Bytes of one write on bulk OUT 1; the last one carries what remains.
#define FPGA_CHUNK_SIZE 16384

// Reverses the bit order of every byte (bit 7 with bit 0, 6 with 1, ...):
// the FPGA's configuration port takes each byte least significant bit first.
// IRQL: any.
VOID FpgaReverseBits(_Inout_updates_bytes_(Length) PUCHAR Buffer, _In_ ULONG Length);

// Length of the chunk that starts at Offset of a FileLength-byte file: 16 KiB,
// or what remains; 0 at or past the end. IRQL: any.
ULONG FpgaChunkLength(_In_ ULONG FileLength, _In_ ULONG Offset);

// ---- Firmware download (KN) -------------------------------------------------------

// Bytes of one firmware transfer (requests 129 and 130).
#define FIRMWARE_CHUNK_SIZE 64

// TRUE when the image's segment table fits it: the count word and all N
// offsets lie inside the image, and every offset is at or behind the table,
// at or behind the previous one and not past the image's end. The download
// reads nothing of an image without such a table. IRQL: any.
BOOLEAN FirmwareSegmentTableValid(_In_reads_bytes_(ImageLength) const UCHAR *Image, _In_ ULONG ImageLength);

// Chunks that segment Index of an image with a valid table is sent in:
// segments 0 and 1 rounded up to whole chunks (the rest of the last chunk
// comes from the following bytes of the image, zeros past its end), every
// other segment in whole chunks only. IRQL: any.
ULONG FirmwareSegmentChunks(_In_reads_bytes_(ImageLength) const UCHAR *Image, _In_ ULONG ImageLength, _In_ ULONG Index);
