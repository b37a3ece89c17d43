// Parsing and building of the adapter's bulk messages and reads, checked
// byte by byte the way the device's firmware would take them.
#include "sim/device/wire.h"

#include <cstdio>
#include <sstream>

namespace tavro::sim {

// Reads and writes a simulated adapter's USB messages, judging host input strictly.
// ParseBulkMessage picks a parser by message type; the parser runs its checks through a Checker,
// which keeps the first broken rule as text, and the output's type is set after the checks pass.
// An empty string therefore means success, and other text is the error. Length checks come before
// the reads they protect, so their order matters. The Build functions go the other way and lay out
// status messages and received frames, while AppendFcs adds the checksum to a frame.
uint32_t ReadBe32(const uint8_t *p)
{
    // The casts come before the shifts because a byte promotes to signed int, where shifting 0x80
    // or more by 24 would reach the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t ReadBe16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }

uint32_t ReadLe32(const uint8_t *p)
{
    // Least significant byte first: 78 56 34 12 reads as 0x12345678.
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

std::string HexBytes(const uint8_t *data, size_t length)
{
    std::string s;
    // Room for a space, two hex digits and the terminating null.
    char buf[4];
    for (size_t i = 0; i < length; i++) {
        std::snprintf(buf, sizeof(buf), i == 0 ? "%02X" : " %02X", data[i]);
        s += buf;
    }
    return s;
}

std::string MacToString(const MacAddress &mac)
{
    // Six pairs of digits, five colons and the terminating null make 18.
    char buf[18];
    std::snprintf(buf, sizeof(buf), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return buf;
}

uint8_t ReverseBits(uint8_t b)
{
    // Swaps nibbles, then bit pairs, then neighbouring bits. For 0x16 the steps give 0x61, 0x94
    // and 0x68.
    b = uint8_t(((b & 0xF0) >> 4) | ((b & 0x0F) << 4));
    b = uint8_t(((b & 0xCC) >> 2) | ((b & 0x33) << 2));
    b = uint8_t(((b & 0xAA) >> 1) | ((b & 0x55) << 1));
    return b;
}

uint32_t Crc32(const uint8_t *data, size_t length)
{
    // Starting from all ones and inverting at the end makes leading zero bytes count; an empty
    // input gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) {
            // The subtraction yields a mask of all ones when the low bit is set and zero
            // otherwise, so the polynomial is applied without a branch. Bits leave at the low end,
            // hence its reflected form.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::vector<uint8_t> AppendFcs(const std::vector<uint8_t> &frame)
{
    std::vector<uint8_t> out(frame);
    uint32_t fcs = Crc32(frame.data(), frame.size());
    for (int i = 0; i < 4; i++) {
        // A CRC of 0xCBF43926 is appended as 26 39 F4 CB.
        out.push_back(uint8_t(fcs >> (8 * i)));
    }
    return out;
}

size_t TxTransferLength(size_t frameLength)
{
    // A 100-byte frame gives 116 and a transfer of 124. A 488-byte frame gives 504, whose transfer
    // would be exactly 512, so x becomes 508 and the transfer 516.
    size_t x = (frameLength + 16 + 3) & ~size_t(3);
    if ((x + 8) % 512 == 0) {
        x += 4;
    }
    return x + 8;
}

namespace {

// Collects the first rule a message breaks.
class Checker {
public:
    // Keeps the pointers without copying, so the buffer must outlive the checker.
    Checker(const char *what, const uint8_t *data, size_t length) : what_(what), data_(data), length_(length) {}

    // Returns false so that a caller can record an error and fail its condition in one expression.
    // Later calls leave the first error in place.
    bool Fail(const std::string &text)
    {
        if (error_.empty()) {
            error_ = std::string(what_) + " (" + std::to_string(length_) + "-byte transfer): " + text;
        }
        return false;
    }

    // The caller decodes the number, since byte order differs between fields; the offset and size
    // serve only the error text, which shows the raw bytes. The size must be at least 1.
    bool Value(size_t offset, size_t size, uint64_t found, uint64_t expected, const char *field)
    {
        if (found == expected) {
            return true;
        }
        std::ostringstream s;
        s << field << " at bytes " << offset << "-" << offset + size - 1 << " is " << HexBytes(data_ + offset, size)
          << " (" << found << "), expected " << expected;
        return Fail(s.str());
    }

    // Checks from up to but not including to, so an empty range passes, as for a frame that needs
    // no padding.
    bool Zero(size_t from, size_t to, const char *region)
    {
        for (size_t i = from; i < to; i++) {
            if (data_[i] != 0) {
                std::ostringstream s;
                s << region << " byte " << i << " is " << HexBytes(data_ + i, 1) << ", expected 00";
                return Fail(s.str());
            }
        }
        return true;
    }

    const std::string &Error() const { return error_; }

private:
    const char *what_;
    const uint8_t *data_;
    size_t length_;
    std::string error_;
};

// Expects at least the 8-byte header and one of types 1, 2 or 3, both settled by ParseBulkMessage.
std::string ParseFixedMessage(const uint8_t *data, size_t length, uint32_t type, BulkMessage *out)
{
    // Types 1, 2 and 3 have a fixed body; the header's length must state it.
    const char *what = type == kMessageSetMacAddress ? "set-MAC-address message (type 1)"
                       : type == kMessageCommand2    ? "command message (type 2)"
                                                     : "command message (type 3)";
    const size_t body = type == kMessageSetMacAddress ? 12 : 8;
    Checker c(what, data, length);
    // The exact size, 20 bytes for type 1 and 16 for the others, is settled before any body byte
    // is read.
    if (length != kBulkHeaderSize + body) {
        c.Fail("expected exactly " + std::to_string(kBulkHeaderSize + body) + " bytes");
        return c.Error();
    }
    if (!c.Value(4, 4, ReadBe32(data + 4), body, "length field")) {
        return c.Error();
    }
    if (type == kMessageSetMacAddress) {
        MacAddress mac;
        std::copy(data + 8, data + 14, mac.begin());
        if (!c.Zero(14, 20, "padding")) {
            return c.Error();
        }
        // The lowest bit of the first byte marks a group address; the all-zero address is refused
        // as well.
        if ((mac[0] & 1) != 0 || mac == MacAddress{}) {
            c.Fail("MAC address " + MacToString(mac) + " is not a unicast address");
            return c.Error();
        }
        out->macAddress = mac;
    } else {
        if (data[8] > 1) {
            c.Fail("argument byte 8 is " + HexBytes(data + 8, 1) + ", expected 00 or 01");
            return c.Error();
        }
        if (!c.Zero(9, 16, "padding")) {
            return c.Error();
        }
        out->argument = data[8];
    }
    out->type = type;
    return {};
}

std::string ParseFrameMessage(const uint8_t *data, size_t length, BulkMessage *out)
{
    Checker c("frame message (type 8)", data, length);
    // Must come first, as the fields read below lie within these 24 bytes.
    if (length < kTxFrameHeaderSize) {
        c.Fail("shorter than the 24-byte transmit header");
        return c.Error();
    }
    const uint32_t frameLength = ReadBe32(data + 20);
    // Bounding the length here keeps the sums below small and free of overflow.
    if (frameLength < kMinTxFrameLength || frameLength > kMaxTxFrameLength) {
        c.Fail("frame length at bytes 20-23 is " + std::to_string(frameLength) + ", outside " +
               std::to_string(kMinTxFrameLength) + ".." + std::to_string(kMaxTxFrameLength));
        return c.Error();
    }
    const size_t transfer = TxTransferLength(frameLength);
    const uint8_t constants[4] = {0x00, 0x03, 0x00, 0x66};
    bool ok = c.Value(4, 4, ReadBe32(data + 4), transfer - kBulkHeaderSize, "length field X");
    // Once this holds, the buffer is known to contain the header, the whole frame and its padding,
    // so the later reads stay inside it.
    if (ok && length != transfer) {
        ok = c.Fail("transfer is " + std::to_string(length) + " bytes, expected X + 8 = " + std::to_string(transfer) +
                    " for a " + std::to_string(frameLength) + "-byte frame");
    }
    for (int i = 0; ok && i < 4; i++) {
        ok = c.Value(8 + i, 1, data[8 + i], constants[i], "constant");
    }
    // For a 101-byte frame these fields hold 139, sent as 8B 00, and 108, sent as 00 6C. The chain
    // stops at the first mismatch.
    ok = ok && c.Value(12, 2, data[12] | (data[13] << 8), (frameLength + 38) & 0xFFFF, "L + 38 (little-endian)") &&
         c.Zero(14, 18, "reserved") &&
         c.Value(18, 2, ReadBe16(data + 18), (frameLength + 4 + 3) & ~3u, "L + 4 rounded to 4") &&
         c.Zero(kTxFrameHeaderSize + frameLength, length, "padding");
    // The low two bits of an 802.11 frame's first byte are its protocol version.
    if (ok && (data[kTxFrameHeaderSize] & 0x03) != 0) {
        c.Fail("frame at byte 24 has protocol version " + std::to_string(data[kTxFrameHeaderSize] & 0x03) +
               ", expected 0");
        ok = false;
    }
    if (!ok) {
        return c.Error();
    }
    out->type = kMessageFrame;
    // Copies by the stated frame length, which leaves the padding out.
    out->frame.assign(data + kTxFrameHeaderSize, data + kTxFrameHeaderSize + frameLength);
    return {};
}

}  // namespace

std::string ParseBulkMessage(const uint8_t *data, size_t length, BulkMessage *out)
{
    // The type is read from the first four bytes, so a short transfer has to be turned away before
    // that.
    if (length < kBulkHeaderSize) {
        return "bulk message of " + std::to_string(length) + " bytes is shorter than its 8-byte header";
    }
    const uint32_t type = ReadBe32(data);
    switch (type) {
    case kMessageSetMacAddress:
    case kMessageCommand2:
    case kMessageCommand3:
        return ParseFixedMessage(data, length, type, out);
    case kMessageFrame:
        return ParseFrameMessage(data, length, out);
    default:
        return "bulk message type at bytes 0-3 is " + HexBytes(data, 4) + " (" + std::to_string(type) +
               "); the device knows types 1, 2, 3 and 8";
    }
}

std::vector<uint8_t> BuildStatusMessage(uint16_t code)
{
    std::vector<uint8_t> m(kStatusMessageSize, 0);
    // Code 447 is 0x01BF and goes out as 01 BF.
    m[6] = uint8_t(code >> 8);
    m[7] = uint8_t(code);
    return m;
}

std::array<uint8_t, 2> SignalBytesFromRssi(int16_t rssi)
{
    // The conversion keeps the two's complement bits: -60 becomes 0xFFC4, sent as C4 FF.
    uint16_t v = uint16_t(rssi);
    return {uint8_t(v), uint8_t(v >> 8)};
}

std::vector<uint8_t> BuildRxRead(const RxHeaderFields &header, const std::vector<uint8_t> &frameWithFcs)
{
    std::vector<uint8_t> r(kRxHeaderSize, 0);
    r.reserve(kRxHeaderSize + frameWithFcs.size());
    r[0] = header.signal[0];
    r[1] = header.signal[1];
    r[2] = header.rateIndex;
    // The length comes from the header fields and is not compared with the frame's real size, so a
    // caller can state a length that differs from it.
    r[12] = uint8_t(header.frameLength >> 24);
    r[13] = uint8_t(header.frameLength >> 16);
    r[14] = uint8_t(header.frameLength >> 8);
    r[15] = uint8_t(header.frameLength);
    r.insert(r.end(), frameWithFcs.begin(), frameWithFcs.end());
    return r;
}

}  // namespace tavro::sim
