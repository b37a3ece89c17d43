// The device's side of the start-up image download: the FPGA configuration
// stream (requests 52 and 53 around bulk OUT 1 data) and the firmware
// download (requests 128, 130, 129 and 131). Each check is given the image
// the build carries and says, per step, whether the step was the one the
// device expected. Not thread-safe: the device model calls them under its
// own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::sim {

// Every byte of the file, in order, with its bit order reversed, is what the
// FPGA takes on its configuration port.
class FpgaStreamCheck {
public:
    explicit FpgaStreamCheck(std::vector<uint8_t> file);

    // Request 52: a new stream begins.
    void Start();
    // Bytes that arrived on bulk OUT 1. Returns a protocol error, or empty.
    std::string Data(const uint8_t *data, size_t length);
    // Request 53. Returns a protocol error, or empty. *configured is true
    // when the whole file arrived intact.
    std::string Done(bool *configured);

    bool Streaming() const { return streaming_; }
    size_t Received() const { return received_; }
    size_t FileSize() const { return file_.size(); }

private:
    std::vector<uint8_t> file_;
    bool streaming_ = false;
    bool broken_ = false;  // a fault was reported for this stream; later data is not checked
    size_t received_ = 0;
};

// The firmware image: segment count N (32-bit little-endian at 0), N segment
// offsets, the segments back to back. The download announces each segment
// with request 130 (64 bytes, byte 0 the index, bytes 1-63 left over from the
// previous chunk or zero) and sends it in 64-byte chunks with request 129:
// segments 0 and 1 rounded up to whole chunks (the extra bytes follow in the
// image, zero beyond its end), every other segment as whole chunks only.
class FirmwareDownloadCheck {
public:
    // Throws std::invalid_argument when the image's segment table is not
    // consistent with its size.
    explicit FirmwareDownloadCheck(std::vector<uint8_t> image);

    // Each returns a protocol error, or empty.
    std::string Start();                       // request 128
    std::string Segment(const uint8_t *data);  // request 130, 64 bytes
    std::string Chunk(const uint8_t *data);    // request 129, 64 bytes
    std::string Done(bool *running);           // request 131; *running when complete

    size_t SegmentCount() const { return offsets_.size(); }
    // Chunks the whole download sends (1,045 for the image the KN build carries).
    size_t TotalChunks() const;

private:
    enum class Phase { Idle, BetweenSegments, InSegment, Broken };

    size_t ChunksOf(size_t segment) const;
    std::string Break(const std::string &error);

    std::vector<uint8_t> image_;
    std::vector<size_t> offsets_;
    Phase phase_ = Phase::Idle;
    size_t segment_ = 0;       // segment being sent (InSegment) or the next one (BetweenSegments)
    size_t chunk_ = 0;         // chunks of the current segment received so far
    uint8_t lastBuffer_[64]{};  // what the host's transfer buffer holds after the last request
};

}  // namespace tavro::sim
