// The adapter's wire protocol as the device itself reads and writes it: the
// vendor control requests, the bulk-OUT messages (start-up messages and
// frames behind the transmit header) and the bulk-IN reads (status messages
// and frames behind the receive header). Written from the device's side, on
// its own: nothing here is shared with the driver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::sim {

using MacAddress = std::array<uint8_t, 6>;

// ---- Vendor control requests ------------------------------------------------
// Setup packet: bmRequestType 0x40 (host to device, vendor, device recipient)
// or 0xC0 (device to host, vendor, device recipient), bRequest the code,
// wValue 0, wIndex 0, wLength the data length.

constexpr uint8_t kRequestTypeVendorOut = 0x40;
constexpr uint8_t kRequestTypeVendorIn = 0xC0;

constexpr uint8_t kRequestFpgaStatus = 51;      // IN, 2 bytes; byte 0 = 6 when ready
constexpr uint8_t kRequestFpgaStart = 52;       // OUT, no data
constexpr uint8_t kRequestFpgaDone = 53;        // OUT, no data
constexpr uint8_t kRequestReadMacAddress = 54;  // IN, 6 bytes
constexpr uint8_t kRequestFirmwareStart = 128;  // OUT, no data
constexpr uint8_t kRequestFirmwareChunk = 129;  // OUT, 64 bytes of the image
constexpr uint8_t kRequestFirmwareSegment = 130;  // OUT, 64 bytes, byte 0 the segment index
constexpr uint8_t kRequestFirmwareDone = 131;   // OUT, no data

constexpr uint8_t kFpgaReady = 6;
constexpr size_t kFirmwareChunkSize = 64;

// ---- Bulk OUT messages ---------------------------------------------------------
// Every message starts with an 8-byte header, big-endian: message type (4),
// number of bytes after the header (4). One bulk transfer carries exactly one
// message.

constexpr uint32_t kMessageSetMacAddress = 1;  // 20 bytes: header, MAC, 6 zero bytes
constexpr uint32_t kMessageCommand2 = 2;       // 16 bytes: header, argument 0/1, 7 zero bytes
constexpr uint32_t kMessageCommand3 = 3;       // as type 2
constexpr uint32_t kMessageFrame = 8;          // transmit header, frame, zero padding

constexpr size_t kBulkHeaderSize = 8;
constexpr size_t kTxFrameHeaderSize = 24;  // includes the 8-byte message header
// Frame lengths this device accepts behind the transmit header (the frame
// without FCS): at least frame control, duration and one address, at most the
// largest 802.11 MPDU less its FCS.
constexpr size_t kMinTxFrameLength = 10;
constexpr size_t kMaxTxFrameLength = 2342;

// Transfer length the device expects for a frame of `frameLength` bytes:
// X + 8, where X is frameLength + 16 rounded up to a multiple of 4, plus 4
// when X + 8 would be a multiple of 512 (the device never receives a frame
// transfer that ends on a full packet).
size_t TxTransferLength(size_t frameLength);

struct BulkMessage {
    uint32_t type = 0;
    MacAddress macAddress{};     // type 1
    uint8_t argument = 0;        // types 2 and 3
    std::vector<uint8_t> frame;  // type 8: the 802.11 frame, without FCS
};

// Parses one bulk-OUT transfer as one message and checks every header rule:
// type, length field, constants, reserved and padding bytes. Returns an empty
// string and fills *out when the message is well formed; otherwise a message
// that names the offset, the expected value and the value found.
std::string ParseBulkMessage(const uint8_t *data, size_t length, BulkMessage *out);

// ---- Bulk IN reads ---------------------------------------------------------------
// A read of exactly 8 bytes is a status message: bytes 0-5 not interpreted
// (zero from this device), bytes 6-7 the status code, big-endian. Any other
// read is one received frame behind the 16-byte receive header:
//   0-1   signal; the driver reads it as signed 16-bit little-endian (RSSI)
//         and as unsigned 16-bit big-endian (link quality)
//   2     rate index 0-7
//   3-11  not interpreted (zero from this device)
//   12-15 frame length L, big-endian; L counts the 4-byte FCS
//   16    the frame with its FCS

constexpr size_t kStatusMessageSize = 8;
constexpr size_t kRxHeaderSize = 16;
constexpr uint16_t kStatusTxResume = 0;
constexpr uint16_t kStatusTxHold = 1;
constexpr uint16_t kStatusRxOn = 2;
constexpr uint16_t kStatusRxOff = 3;
constexpr uint16_t kStatusRxHalt = 447;

std::vector<uint8_t> BuildStatusMessage(uint16_t code);

struct RxHeaderFields {
    std::array<uint8_t, 2> signal{};  // bytes 0-1 as sent
    uint8_t rateIndex = 0;
    uint32_t frameLength = 0;         // bytes 12-15
};

// Signal bytes that carry `rssi` as signed 16-bit little-endian.
std::array<uint8_t, 2> SignalBytesFromRssi(int16_t rssi);

// Header followed by the frame bytes (which already carry their FCS).
std::vector<uint8_t> BuildRxRead(const RxHeaderFields &header, const std::vector<uint8_t> &frameWithFcs);

// ---- Helpers -------------------------------------------------------------------------

// IEEE 802.3 CRC-32 as 802.11 uses it for the FCS.
uint32_t Crc32(const uint8_t *data, size_t length);
// The frame followed by its FCS (CRC-32, least significant byte first).
std::vector<uint8_t> AppendFcs(const std::vector<uint8_t> &frame);
// Bit 7 with bit 0, 6 with 1, 5 with 2, 4 with 3.
uint8_t ReverseBits(uint8_t b);

uint32_t ReadBe32(const uint8_t *p);
uint16_t ReadBe16(const uint8_t *p);
uint32_t ReadLe32(const uint8_t *p);
std::string HexBytes(const uint8_t *data, size_t length);
std::string MacToString(const MacAddress &mac);

}  // namespace tavro::sim
