// The host side of the device model tests: a small driver stand-in that
// speaks to the model the way the adapter's host software does, with the
// messages and sequences written out here byte by byte, plus the fixture
// that routes verifier findings into a list.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device/usb_device.h"
#include "tavro_platform/control.h"

namespace tavro::sim::test {

inline const std::vector<uint8_t> &ImageK()
{
    static const std::vector<uint8_t> image = ReadImageFile(IMAGE_K);
    return image;
}
inline const std::vector<uint8_t> &ImageKM()
{
    static const std::vector<uint8_t> image = ReadImageFile(IMAGE_KM);
    return image;
}
inline const std::vector<uint8_t> &ImageKN()
{
    static const std::vector<uint8_t> image = ReadImageFile(IMAGE_KN);
    return image;
}

inline void PutBe32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(uint8_t(v >> shift));
    }
}

inline std::vector<uint8_t> MacMessage(const MacAddress &mac)
{
    std::vector<uint8_t> m;
    PutBe32(m, 1);
    PutBe32(m, 12);
    m.insert(m.end(), mac.begin(), mac.end());
    m.resize(20, 0);
    return m;
}

inline std::vector<uint8_t> CommandMessage(uint32_t type, uint8_t argument)
{
    std::vector<uint8_t> m;
    PutBe32(m, type);
    PutBe32(m, 8);
    m.push_back(argument);
    m.resize(16, 0);
    return m;
}

// A type-8 message for a frame of L bytes, laid out field by field.
inline std::vector<uint8_t> FrameMessage(const std::vector<uint8_t> &frame)
{
    const uint32_t l = uint32_t(frame.size());
    uint32_t x = (l + 16 + 3) & ~3u;
    if ((x + 8) % 512 == 0) {
        x += 4;
    }
    std::vector<uint8_t> m;
    PutBe32(m, 8);
    PutBe32(m, x);
    m.insert(m.end(), {0x00, 0x03, 0x00, 0x66});
    m.push_back(uint8_t(l + 38));
    m.push_back(uint8_t((l + 38) >> 8));
    m.insert(m.end(), 4, 0);
    const uint32_t rounded = (l + 4 + 3) & ~3u;
    m.push_back(uint8_t(rounded >> 8));
    m.push_back(uint8_t(rounded));
    PutBe32(m, l);
    m.insert(m.end(), frame.begin(), frame.end());
    m.resize(x + 8, 0);
    return m;
}

// A data frame of `length` bytes (without FCS) to `to` from `from`.
inline std::vector<uint8_t> DataFrame(size_t length, const MacAddress &to, const MacAddress &from, uint8_t fill = 0x5A)
{
    std::vector<uint8_t> f(length, fill);
    f[0] = 0x08;  // data
    f[1] = 0x01;  // to DS
    f[2] = f[3] = 0;
    std::copy(to.begin(), to.end(), f.begin() + 4);
    std::copy(from.begin(), from.end(), f.begin() + 10);
    return f;
}

class Host {
public:
    explicit Host(UsbDevice &device) : d_(device) {}

    uint8_t Ep(Pipe pipe) const { return *d_.EndpointOf(pipe); }

    void Configure()
    {
        ASSERT_EQ(d_.SelectConfiguration(), TransferStatus::Success);
        for (Pipe p : {Pipe::In0, Pipe::In1, Pipe::Out0, Pipe::Out1, Pipe::Out2}) {
            ASSERT_EQ(d_.ResetPipe(Ep(p)), TransferStatus::Success);
        }
    }

    ControlResult In(uint8_t code, std::vector<uint8_t> *answer, uint16_t length)
    {
        answer->assign(length, 0);
        SetupPacket s{kRequestTypeVendorIn, code, 0, 0, length};
        return d_.ControlTransfer(s, answer->data(), answer->size());
    }

    ControlResult Out(uint8_t code, std::vector<uint8_t> data = {})
    {
        SetupPacket s{kRequestTypeVendorOut, code, 0, 0, uint16_t(data.size())};
        return d_.ControlTransfer(s, data.empty() ? nullptr : data.data(), data.size());
    }

    BulkOutResult Write(Pipe pipe, const std::vector<uint8_t> &bytes) { return d_.BulkOut(Ep(pipe), bytes.data(), bytes.size()); }

    // Requests 51, 52, the file in 16 KiB bit-reversed chunks on OUT 1, 53.
    // `mutate` may spoil one chunk before it is sent. Stops after a short
    // write, without request 53. Returns false then.
    template <typename Mutate>
    bool FpgaStream(const std::vector<uint8_t> &file, Mutate mutate)
    {
        std::vector<uint8_t> status;
        In(kRequestFpgaStatus, &status, 2);
        if (status[0] != kFpgaReady) {
            return false;
        }
        Out(kRequestFpgaStart);
        for (size_t at = 0; at < file.size(); at += 16384) {
            std::vector<uint8_t> chunk(file.begin() + at, file.begin() + std::min(file.size(), at + 16384));
            for (uint8_t &b : chunk) {
                b = ReverseBits(b);
            }
            mutate(at, chunk);
            if (Write(Pipe::Out1, chunk).accepted < chunk.size()) {
                return false;
            }
        }
        Out(kRequestFpgaDone);
        return true;
    }
    bool FpgaStream(const std::vector<uint8_t> &file)
    {
        return FpgaStream(file, [](size_t, std::vector<uint8_t> &) {});
    }

    // Request 128, per segment 130 (byte 0 the index) and its 64-byte 129
    // chunks (segments 0 and 1 rounded up, zero past the image's end; the
    // others whole chunks only), 131.
    void FirmwareDownload(const std::vector<uint8_t> &image)
    {
        auto le32 = [&](size_t at) {
            return uint32_t(image[at]) | (uint32_t(image[at + 1]) << 8) | (uint32_t(image[at + 2]) << 16) |
                   (uint32_t(image[at + 3]) << 24);
        };
        Out(kRequestFirmwareStart);
        std::vector<uint8_t> buffer(64, 0);
        const uint32_t n = le32(0);
        for (uint32_t i = 0; i < n; i++) {
            buffer[0] = uint8_t(i);
            Out(kRequestFirmwareSegment, buffer);
            const size_t offset = le32(4 + 4 * i);
            const size_t end = i + 1 < n ? le32(8 + 4 * i) : image.size();
            size_t length = end - offset;
            length = i < 2 ? (length + 63) / 64 * 64 : length / 64 * 64;
            for (size_t c = 0; c < length; c += 64) {
                std::fill(buffer.begin(), buffer.end(), 0);
                for (size_t k = 0; k < 64 && offset + c + k < image.size(); k++) {
                    buffer[k] = image[offset + c + k];
                }
                Out(kRequestFirmwareChunk, buffer);
            }
        }
        Out(kRequestFirmwareDone);
    }

    // Read 54, the build's image step, then the start-up messages 2, 1, 3,
    // and the RX_ON status message the device answers the type-3 message
    // with (read from IN 1 unless the device was made without it).
    void StartUp(const std::vector<uint8_t> &image, bool expectRxOn = true)
    {
        Configure();
        std::vector<uint8_t> mac;
        ASSERT_EQ(In(kRequestReadMacAddress, &mac, 6).bytesTransferred, 6u);
        if (d_.Model() == DeviceModel::KN) {
            FirmwareDownload(image);
        } else {
            ASSERT_TRUE(FpgaStream(image));
        }
        MacAddress m;
        std::copy(mac.begin(), mac.end(), m.begin());
        Write(Pipe::Out2, CommandMessage(2, 1));
        Write(Pipe::Out2, MacMessage(m));
        Write(Pipe::Out2, CommandMessage(3, 1));
        if (expectRxOn) {
            std::optional<InTransfer> rxOn = d_.TryTakeInTransfer(Ep(Pipe::In1), 2500);
            ASSERT_TRUE(rxOn);
            ASSERT_EQ(rxOn->status, TransferStatus::Success);
            ASSERT_EQ(rxOn->data, BuildStatusMessage(kStatusRxOn));
        }
    }

private:
    UsbDevice &d_;
};

// A firmware image with these segment lengths, filled with a counting pattern.
inline std::vector<uint8_t> SmallFirmware(const std::vector<size_t> &segments)
{
    std::vector<uint8_t> image;
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) {
            image.push_back(uint8_t(v >> (8 * i)));
        }
    };
    le32(uint32_t(segments.size()));
    size_t offset = 4 + 4 * segments.size();
    for (size_t s : segments) {
        le32(uint32_t(offset));
        offset += s;
    }
    for (size_t i = image.size(); i < offset; i++) {
        image.push_back(uint8_t(i * 7 + 1));
    }
    return image;
}

// Findings go to a list instead of aborting; each test checks them.
class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tavro::plat::VerifierSetMode(tavro::plat::VerifierMode::Record);
        tavro::plat::VerifierClear();
    }

    static std::vector<std::string> Findings()
    {
        std::vector<std::string> out;
        for (const tavro::plat::Finding &f : tavro::plat::VerifierFindings()) {
            out.push_back(f.rule + ": " + f.message);
        }
        return out;
    }

    // Every error the device kept, also reported to the verifier.
    static void ExpectReported(const UsbDevice &device)
    {
        std::vector<std::string> findings = Findings();
        std::vector<std::string> errors = device.ProtocolErrors();
        ASSERT_EQ(findings.size(), errors.size());
        for (size_t i = 0; i < errors.size(); i++) {
            EXPECT_EQ(findings[i].rfind("device.protocol: ", 0), 0u) << findings[i];
            EXPECT_NE(findings[i].find(errors[i]), std::string::npos) << findings[i];
        }
    }

    static void ExpectClean(const UsbDevice &device)
    {
        EXPECT_TRUE(device.ProtocolErrors().empty()) << ::testing::PrintToString(device.ProtocolErrors());
        EXPECT_TRUE(Findings().empty()) << ::testing::PrintToString(Findings());
    }

    static DeviceConfig Config(DeviceModel model, std::vector<uint8_t> image)
    {
        DeviceConfig c;
        c.model = model;
        c.image = std::move(image);
        return c;
    }
};

}  // namespace tavro::sim::test
