// A pcap file of 802.11 frames as they went on the air: the classic pcap
// format (little-endian, microsecond time stamps), link type 127
// (radiotap), each frame behind a minimal radiotap header that carries only
// the channel. Frames are written without FCS.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::sim {

constexpr uint32_t kPcapLinkTypeRadiotap = 127;
// Radiotap header: version, pad, length (2, little-endian), present flags
// (4, little-endian, bit 3 = channel), channel frequency in MHz (2) and
// channel flags (2).
constexpr size_t kRadiotapHeaderSize = 12;

class PcapWriter {
public:
    // Creates (truncates) the file and writes the file header; throws
    // std::runtime_error when it cannot.
    explicit PcapWriter(const std::string &path);
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    // One record: the time since the platform started, the radiotap header
    // for the channel's frequency, the frame. Safe from several threads.
    void Write(int64_t time100ns, int frequencyMhz, const std::vector<uint8_t> &frame);
    void Flush();

private:
    std::mutex mu_;
    std::FILE *file_;
};

}  // namespace tavro::sim
