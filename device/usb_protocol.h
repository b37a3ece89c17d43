// The adapter's USB wire protocol: the bulk-OUT messages (start-up messages
// of types 1, 2 and 3, frames of type 8 behind the transmit header), the
// bulk-IN reads (device status messages, frames behind the receive header)
// and the vendor control requests.
//
// Byte order: every multi-byte field is big-endian unless its comment says
// little-endian. Fields are byte arrays so that no structure depends on the
// host's byte order or alignment; the accessors below read and write them.
#pragma once

#include <ndis.h>

#pragma pack(push, 1)

// ---- Bulk OUT messages (bulk OUT 2, one message per transfer) --------------------

// Begins every bulk-OUT message.
typedef struct _BULK_MESSAGE_HEADER {
    UCHAR MessageType[4];   // big-endian, BULK_MESSAGE_TYPE_*
    UCHAR Length[4];        // big-endian, bytes that follow this header
} BULK_MESSAGE_HEADER, *PBULK_MESSAGE_HEADER;
C_ASSERT(sizeof(BULK_MESSAGE_HEADER) == 8);

#define BULK_MESSAGE_TYPE_SET_MAC_ADDRESS 1
#define BULK_MESSAGE_TYPE_COMMAND_2       2
#define BULK_MESSAGE_TYPE_COMMAND_3       3
#define BULK_MESSAGE_TYPE_FRAME           8

// Type 1: the adapter's MAC address, 20 bytes.
typedef struct _BULK_MESSAGE_SET_MAC_ADDRESS {
    BULK_MESSAGE_HEADER Header;   // type 1, length 12
    UCHAR MacAddress[6];
    UCHAR Reserved[6];            // zero
} BULK_MESSAGE_SET_MAC_ADDRESS, *PBULK_MESSAGE_SET_MAC_ADDRESS;
C_ASSERT(sizeof(BULK_MESSAGE_SET_MAC_ADDRESS) == 20);

// Types 2 and 3: one flag, 16 bytes. The device's meaning of both commands is
// its own; start-up sends each once with the flag set.
typedef struct _BULK_MESSAGE_COMMAND {
    BULK_MESSAGE_HEADER Header;   // type 2 or 3, length 8
    UCHAR Enable;                 // 1 when the argument is non-zero, else 0
    UCHAR Reserved[7];            // zero
} BULK_MESSAGE_COMMAND, *PBULK_MESSAGE_COMMAND;
C_ASSERT(sizeof(BULK_MESSAGE_COMMAND) == 16);

// Type 8: the header in front of every transmitted 802.11 frame. The frame
// (L bytes, without FCS) follows at offset 24, then zero bytes up to the
// transfer length. X = L + 16 rounded up to a multiple of 4, plus 4 more when
// X + 8 would be a multiple of 512; the transfer is X + 8 bytes, so it never
// ends on a full high-speed packet.
typedef struct _TX_FRAME_HEADER {
    BULK_MESSAGE_HEADER Header;   // type 8, length X
    UCHAR Constant0;              // 0x00
    UCHAR Constant1;              // 0x03
    UCHAR Constant2;              // 0x00
    UCHAR Constant3;              // 0x66
    UCHAR AirLength[2];           // LITTLE-endian: L + 38, truncated to 16 bits (the only little-endian field)
    UCHAR Reserved[4];            // zero
    UCHAR PaddedLength[2];        // big-endian: L + 4 rounded up to a multiple of 4
    UCHAR FrameLength[4];         // big-endian: L
} TX_FRAME_HEADER, *PTX_FRAME_HEADER;
C_ASSERT(sizeof(TX_FRAME_HEADER) == 24);
C_ASSERT(FIELD_OFFSET(TX_FRAME_HEADER, AirLength) == 12);
C_ASSERT(FIELD_OFFSET(TX_FRAME_HEADER, PaddedLength) == 18);
C_ASSERT(FIELD_OFFSET(TX_FRAME_HEADER, FrameLength) == 20);

#define TX_FRAME_HEADER_CONSTANT1 0x03
#define TX_FRAME_HEADER_CONSTANT3 0x66
#define TX_FRAME_AIR_LENGTH_EXTRA 38
// Largest frame (without FCS) behind the header: the largest 802.11 MPDU
// less its FCS. Header, frame and padding fit the 2,500-byte buffer.
#define TX_FRAME_MAX_LENGTH       2342
// Transfers whose length is a multiple of this are avoided.
#define USB_HIGH_SPEED_PACKET     512

// ---- Bulk IN reads (bulk IN 1) -------------------------------------------------

#define RX_READ_SIZE 2500

// A read of exactly 8 bytes.
typedef struct _DEVICE_STATUS_MESSAGE {
    UCHAR Reserved[6];            // not interpreted
    UCHAR StatusCode[2];          // big-endian, DEVICE_STATUS_*
} DEVICE_STATUS_MESSAGE, *PDEVICE_STATUS_MESSAGE;
C_ASSERT(sizeof(DEVICE_STATUS_MESSAGE) == 8);

#define DEVICE_STATUS_TX_RESUME 0
#define DEVICE_STATUS_TX_HOLD   1
#define DEVICE_STATUS_RX_ON     2
#define DEVICE_STATUS_RX_OFF    3
#define DEVICE_STATUS_RX_HALT   447

// In front of every received frame (any read that is not 8 bytes long).
typedef struct _RX_FRAME_HEADER {
    // Read in two byte orders: as signed 16-bit LITTLE-endian it is the
    // frame's RSSI; as unsigned 16-bit big-endian it feeds the link quality.
    UCHAR Signal[2];
    UCHAR RateIndex;              // 0-7
    UCHAR Reserved[9];            // not interpreted
    UCHAR FrameLength[4];         // big-endian: L, which counts the frame's 4-byte FCS
} RX_FRAME_HEADER, *PRX_FRAME_HEADER;
C_ASSERT(sizeof(RX_FRAME_HEADER) == 16);
C_ASSERT(FIELD_OFFSET(RX_FRAME_HEADER, FrameLength) == 12);

// Largest frame (with FCS) a read may announce.
#define RX_FRAME_MAX_LENGTH 1560

#pragma pack(pop)

// ---- Vendor control requests ------------------------------------------------------
// Setup packet: bmRequestType 0x40 (host to device) or 0xC0 (device to host),
// vendor type, device recipient; wValue 0, wIndex 0, wLength the data length.

#define VENDOR_REQUEST_FPGA_STATUS       51   // IN, 2 bytes; byte 0 = VENDOR_FPGA_READY when ready
#define VENDOR_REQUEST_FPGA_START        52   // OUT, no data
#define VENDOR_REQUEST_FPGA_DONE         53   // OUT, no data
#define VENDOR_REQUEST_READ_MAC_ADDRESS  54   // IN, 6 bytes
#define VENDOR_REQUEST_FIRMWARE_START    128  // OUT, no data
#define VENDOR_REQUEST_FIRMWARE_CHUNK    129  // OUT, 64 bytes
#define VENDOR_REQUEST_FIRMWARE_SEGMENT  130  // OUT, 64 bytes
#define VENDOR_REQUEST_FIRMWARE_DONE     131  // OUT, no data

#define VENDOR_FPGA_READY 6

// Direction argument of UsbLinkVendorRequest.
#define VENDOR_DIRECTION_HOST_TO_DEVICE 0
#define VENDOR_DIRECTION_DEVICE_TO_HOST 1

// ---- Field accessors ------------------------------------------------------------------

FORCEINLINE ULONG UsbProtocolGetBe32(_In_reads_(4) const UCHAR *Field)
{
    return ((ULONG)Field[0] << 24) | ((ULONG)Field[1] << 16) | ((ULONG)Field[2] << 8) | (ULONG)Field[3];
}

FORCEINLINE USHORT UsbProtocolGetBe16(_In_reads_(2) const UCHAR *Field)
{
    return (USHORT)(((USHORT)Field[0] << 8) | (USHORT)Field[1]);
}

FORCEINLINE SHORT UsbProtocolGetLe16Signed(_In_reads_(2) const UCHAR *Field)
{
    return (SHORT)(USHORT)((USHORT)Field[0] | ((USHORT)Field[1] << 8));
}

FORCEINLINE VOID UsbProtocolPutBe32(_Out_writes_(4) UCHAR *Field, _In_ ULONG Value)
{
    Field[0] = (UCHAR)(Value >> 24);
    Field[1] = (UCHAR)(Value >> 16);
    Field[2] = (UCHAR)(Value >> 8);
    Field[3] = (UCHAR)Value;
}

FORCEINLINE VOID UsbProtocolPutBe16(_Out_writes_(2) UCHAR *Field, _In_ USHORT Value)
{
    Field[0] = (UCHAR)(Value >> 8);
    Field[1] = (UCHAR)Value;
}

FORCEINLINE VOID UsbProtocolPutLe16(_Out_writes_(2) UCHAR *Field, _In_ USHORT Value)
{
    Field[0] = (UCHAR)Value;
    Field[1] = (UCHAR)(Value >> 8);
}
