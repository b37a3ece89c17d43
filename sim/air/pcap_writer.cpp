// The pcap writer: file header once, then one record per frame.
#include "sim/air/pcap_writer.h"

#include <stdexcept>

namespace tavro::sim {
namespace {

void PutLe16(std::vector<uint8_t> &out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void PutLe32(std::vector<uint8_t> &out, uint32_t v)
{
    PutLe16(out, uint16_t(v));
    PutLe16(out, uint16_t(v >> 16));
}

constexpr uint32_t kRadiotapPresentChannel = 1u << 3;
constexpr uint16_t kRadiotapChannel2Ghz = 0x0080;
constexpr uint32_t kSnapLength = 65535;

}  // namespace

PcapWriter::PcapWriter(const std::string &path) : file_(std::fopen(path.c_str(), "wb"))
{
    if (file_ == nullptr) {
        throw std::runtime_error("cannot create pcap file " + path);
    }
    // Written little-endian, so readers see the magic 0xA1B2C3D4 in that order.
    std::vector<uint8_t> h;
    PutLe32(h, 0xA1B2C3D4);
    PutLe16(h, 2);  // version 2.4
    PutLe16(h, 4);
    PutLe32(h, 0);  // time zone offset
    PutLe32(h, 0);  // time stamp accuracy
    PutLe32(h, kSnapLength);
    PutLe32(h, kPcapLinkTypeRadiotap);
    std::fwrite(h.data(), 1, h.size(), file_);
}

PcapWriter::~PcapWriter() { std::fclose(file_); }

void PcapWriter::Write(int64_t time100ns, int frequencyMhz, const std::vector<uint8_t> &frame)
{
    const int64_t us = time100ns / 10;
    const uint32_t length = uint32_t(kRadiotapHeaderSize + frame.size());
    std::vector<uint8_t> r;
    r.reserve(16 + length);
    PutLe32(r, uint32_t(us / 1000000));
    PutLe32(r, uint32_t(us % 1000000));
    PutLe32(r, length);  // captured
    PutLe32(r, length);  // on the wire
    r.push_back(0);      // radiotap version
    r.push_back(0);      // pad
    PutLe16(r, uint16_t(kRadiotapHeaderSize));
    PutLe32(r, kRadiotapPresentChannel);
    PutLe16(r, uint16_t(frequencyMhz));
    PutLe16(r, kRadiotapChannel2Ghz);
    r.insert(r.end(), frame.begin(), frame.end());
    std::lock_guard<std::mutex> lk(mu_);
    std::fwrite(r.data(), 1, r.size(), file_);
}

void PcapWriter::Flush()
{
    std::lock_guard<std::mutex> lk(mu_);
    std::fflush(file_);
}

}  // namespace tavro::sim
