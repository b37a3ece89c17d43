// Start-up image checks of the device model: the bit-reversed FPGA stream and
// the segmented firmware download, step by step.
#include "sim/device/image_check.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/device/wire.h"

namespace tavro::sim {

// Compares what the host downloads at start-up with the image held in memory, byte by byte, and
// returns one error text or an empty string for each step. Both checks are state machines that
// begin with Start and end with Done. The stream check moves through file_ by received_; the
// download check walks offsets_, which its constructor reads from the image, and expects Segment
// followed by that segment's Chunk calls. After a mismatch the run is marked broken, and later
// steps stay silent until it is ended or started again.
FpgaStreamCheck::FpgaStreamCheck(std::vector<uint8_t> file) : file_(std::move(file)) {}

void FpgaStreamCheck::Start()
{
    streaming_ = true;
    broken_ = false;
    received_ = 0;
}

std::string FpgaStreamCheck::Data(const uint8_t *data, size_t length)
{
    if (!streaming_) {
        return "FPGA stream: " + std::to_string(length) + " bytes on bulk OUT 1 outside requests 52 and 53";
    }
    // Bytes of a broken stream are still counted, so Received() keeps telling how much the host
    // sent.
    if (broken_) {
        received_ += length;
        return {};
    }
    for (size_t i = 0; i < length; i++) {
        const size_t at = received_ + i;
        if (at >= file_.size()) {
            broken_ = true;
            received_ += length;
            return "FPGA stream: byte " + std::to_string(at) + " is beyond the " + std::to_string(file_.size()) +
                   "-byte configuration file";
        }
        // A file byte 0x01 must arrive as 0x80. A byte that reads the same both ways, such as
        // 0x18, matches with or without the reversal.
        const uint8_t expected = ReverseBits(file_[at]);
        if (data[i] != expected) {
            broken_ = true;
            received_ += length;
            std::string hint = data[i] == file_[at] ? " (the file's byte, not bit-reversed)" : "";
            return "FPGA stream: byte " + std::to_string(at) + " is " + HexBytes(data + i, 1) + ", expected " +
                   HexBytes(&expected, 1) + hint;
        }
    }
    received_ += length;
    return {};
}

std::string FpgaStreamCheck::Done(bool *configured)
{
    *configured = false;
    if (!streaming_) {
        return "FPGA done (request 53) without a stream started by request 52";
    }
    // Cleared before the result is judged, so a second request 53 needs a new request 52 whatever
    // this one returns.
    streaming_ = false;
    if (broken_) {
        return {};  // the fault was reported when the stream broke
    }
    // Only a short stream gets here with a difference: Data already broke a stream that ran past
    // the file.
    if (received_ != file_.size()) {
        return "FPGA done (request 53) after " + std::to_string(received_) + " of " + std::to_string(file_.size()) +
               " bytes";
    }
    *configured = true;
    return {};
}

FirmwareDownloadCheck::FirmwareDownloadCheck(std::vector<uint8_t> image) : image_(std::move(image))
{
    if (image_.size() < 4) {
        throw std::invalid_argument("firmware image shorter than its segment count");
    }
    const uint32_t count = ReadLe32(image_.data());
    const size_t tableEnd = 4 + 4 * size_t(count);
    // Dividing the size avoids trusting a product of the untrusted count. A 12-byte image has room
    // for (12 - 4) / 4 = 2 offsets, so a count of 3 throws.
    if (count > (image_.size() - 4) / 4) {
        throw std::invalid_argument("firmware segment table runs past the image");
    }
    size_t previous = tableEnd;
    for (uint32_t i = 0; i < count; i++) {
        const size_t offset = ReadLe32(image_.data() + 4 + 4 * i);
        // Offsets may repeat but not go back, which keeps the lengths in ChunksOf from wrapping
        // below zero. With two segments the table ends at 12, so 12 is the lowest valid first
        // offset; two equal offsets make an empty segment.
        if (offset < previous || offset > image_.size()) {
            throw std::invalid_argument("firmware segment " + std::to_string(i) + " offset " + std::to_string(offset) +
                                        " is out of order or past the image");
        }
        offsets_.push_back(offset);
        previous = offset;
    }
}

// The segment must be below offsets_.size(). It ends where the next one starts, or at the end of
// the image for the last.
size_t FirmwareDownloadCheck::ChunksOf(size_t segment) const
{
    const size_t end = segment + 1 < offsets_.size() ? offsets_[segment + 1] : image_.size();
    const size_t length = end - offsets_[segment];
    // A length of 100 gives (100 + 63) / 64 = 2 chunks for segment 0 or 1, but 100 / 64 = 1 for a
    // later one, whose last 36 bytes are not sent.
    return segment < 2 ? (length + kFirmwareChunkSize - 1) / kFirmwareChunkSize : length / kFirmwareChunkSize;
}

size_t FirmwareDownloadCheck::TotalChunks() const
{
    size_t total = 0;
    for (size_t i = 0; i < offsets_.size(); i++) {
        total += ChunksOf(i);
    }
    return total;
}

std::string FirmwareDownloadCheck::Break(const std::string &error)
{
    phase_ = Phase::Broken;
    return "firmware download: " + error;
}

std::string FirmwareDownloadCheck::Start()
{
    // Accepted in every phase, so a host can restart a broken or half-finished download from
    // segment 0.
    phase_ = Phase::BetweenSegments;
    segment_ = 0;
    chunk_ = 0;
    std::memset(lastBuffer_, 0, sizeof(lastBuffer_));
    return {};
}

std::string FirmwareDownloadCheck::Segment(const uint8_t *data)
{
    switch (phase_) {
    case Phase::Broken:
        return {};
    case Phase::Idle:
        return Break("segment request 130 before start request 128");
    case Phase::InSegment:
        return Break("segment request 130 after " + std::to_string(chunk_) + " of " + std::to_string(ChunksOf(segment_)) +
                     " chunks of segment " + std::to_string(segment_));
    case Phase::BetweenSegments:
        break;
    }
    if (segment_ >= offsets_.size()) {
        return Break("segment request 130 for index " + std::to_string(data[0]) + " after all " +
                     std::to_string(offsets_.size()) + " segments");
    }
    // The index travels in one byte, so segment 256 is announced as 0.
    if (data[0] != (segment_ & 0xFF)) {
        return Break("segment request 130 announces index " + std::to_string(data[0]) + ", expected " +
                     std::to_string(segment_));
    }
    for (size_t i = 1; i < kFirmwareChunkSize; i++) {
        if (data[i] != lastBuffer_[i]) {
            return Break("segment request 130 for index " + std::to_string(segment_) + ": byte " + std::to_string(i) +
                         " is " + HexBytes(data + i, 1) + ", expected " + HexBytes(lastBuffer_ + i, 1) +
                         " (left in the transfer buffer by the previous request)");
        }
    }
    std::memcpy(lastBuffer_, data, kFirmwareChunkSize);
    chunk_ = 0;
    phase_ = Phase::InSegment;
    // A segment without a whole chunk to send gets no chunk request, so Chunk would not move on
    // from it; the step to the next segment happens here.
    if (ChunksOf(segment_) == 0) {
        phase_ = Phase::BetweenSegments;
        segment_++;
    }
    return {};
}

std::string FirmwareDownloadCheck::Chunk(const uint8_t *data)
{
    switch (phase_) {
    case Phase::Broken:
        return {};
    case Phase::Idle:
        return Break("chunk request 129 before start request 128");
    case Phase::BetweenSegments:
        return Break("chunk request 129 where segment request 130 for index " + std::to_string(segment_) +
                     " (or done) was expected");
    case Phase::InSegment:
        break;
    }
    // The chunk's bytes as the image holds them; beyond the image's end the
    // rounded-up chunk carries zeros.
    const size_t start = offsets_[segment_] + chunk_ * kFirmwareChunkSize;
    uint8_t expected[kFirmwareChunkSize] = {};
    if (start < image_.size()) {
        // Copies only what the image still holds: with 1,000 bytes and start 960, 40 bytes are
        // copied and 24 stay zero.
        std::memcpy(expected, image_.data() + start, std::min(kFirmwareChunkSize, image_.size() - start));
    }
    for (size_t i = 0; i < kFirmwareChunkSize; i++) {
        if (data[i] != expected[i]) {
            return Break("chunk " + std::to_string(chunk_) + " of segment " + std::to_string(segment_) + " (image offset " +
                         std::to_string(start) + "): byte " + std::to_string(i) + " is " + HexBytes(data + i, 1) +
                         ", expected " + HexBytes(expected + i, 1));
        }
    }
    std::memcpy(lastBuffer_, data, kFirmwareChunkSize);
    if (++chunk_ == ChunksOf(segment_)) {
        phase_ = Phase::BetweenSegments;
        segment_++;
    }
    return {};
}

std::string FirmwareDownloadCheck::Done(bool *running)
{
    *running = false;
    switch (phase_) {
    case Phase::Broken:
        // Back to Idle, so the next download has to begin with request 128.
        phase_ = Phase::Idle;
        return {};  // the fault was reported when the download broke
    case Phase::Idle:
        return Break("done request 131 before start request 128");
    case Phase::InSegment:
        return Break("done request 131 after " + std::to_string(chunk_) + " of " + std::to_string(ChunksOf(segment_)) +
                     " chunks of segment " + std::to_string(segment_));
    case Phase::BetweenSegments:
        break;
    }
    // An image with no segments passes here straight after the start request.
    if (segment_ != offsets_.size()) {
        return Break("done request 131 after " + std::to_string(segment_) + " of " + std::to_string(offsets_.size()) +
                     " segments");
    }
    phase_ = Phase::Idle;
    *running = true;
    return {};
}

}  // namespace tavro::sim
