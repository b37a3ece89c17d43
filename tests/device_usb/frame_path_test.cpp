// The USB transport's handling of bytes on its own: the frame header built in
// front of every transmitted frame (checked by the device model's parser),
// and the classification of bulk-IN reads (status messages, frame admission,
// link quality, beacon thinning and link flags, link speed).
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <tavro_platform/control.h>

#include "device/device.h"
#include "device/link_supervision.h"
#include "device/rx.h"
#include "device/usb_link.h"
#include "one_descriptor_pool.h"
#include "sim/device/wire.h"

using namespace tavro;

namespace {

// ---- Transmit header ----------------------------------------------------------------

struct HeaderCase {
    ULONG frameLength;
    ULONG x;
};

TEST(UsbFrameHeader, MatchesTheDeviceParserAcrossLengths)
{
    // X = L + 16 rounded up to 4, plus 4 when X + 8 is a multiple of 512.
    const HeaderCase cases[] = {
        {24, 40}, {100, 116}, {485, 508}, {488, 508}, {997, 1020},
        {1509, 1532}, {2021, 2044}, {2024, 2044}, {2342, 2360},
    };
    for (const HeaderCase &c : cases) {
        std::vector<UCHAR> buffer(RX_READ_SIZE, 0xA5);  // stale bytes behind the frame must not leak
        std::vector<uint8_t> frame(c.frameLength);
        for (size_t i = 2; i < frame.size(); i++) {
            frame[i] = (uint8_t)(i * 7 + 1);
        }
        frame[0] = 0x08;  // a data frame, protocol version 0
        frame[1] = 0x00;
        std::memcpy(buffer.data() + 24, frame.data(), frame.size());

        ULONG transfer = UsbLinkBuildFrameHeader(buffer.data(), c.frameLength);
        SCOPED_TRACE("L = " + std::to_string(c.frameLength));
        EXPECT_EQ(transfer, c.x + 8);
        EXPECT_NE(transfer % 512, 0u);
        EXPECT_EQ(transfer, sim::TxTransferLength(c.frameLength));
        EXPECT_EQ(sim::ReadBe32(buffer.data() + 4), c.x);
        EXPECT_EQ(buffer[12] | (buffer[13] << 8), (int)((c.frameLength + 38) & 0xFFFF));
        EXPECT_EQ(sim::ReadBe16(buffer.data() + 18), (c.frameLength + 4 + 3) / 4 * 4);
        EXPECT_EQ(sim::ReadBe32(buffer.data() + 20), c.frameLength);

        sim::BulkMessage message;
        EXPECT_EQ(sim::ParseBulkMessage(buffer.data(), transfer, &message), "");
        EXPECT_EQ(message.type, sim::kMessageFrame);
        EXPECT_EQ(message.frame, frame);
    }
}

TEST(UsbFrameHeader, RefusesLengthsOutsideTheBuffer)
{
    std::vector<UCHAR> buffer(RX_READ_SIZE, 0xA5);
    EXPECT_EQ(UsbLinkBuildFrameHeader(buffer.data(), 0), 0u);
    EXPECT_EQ(UsbLinkBuildFrameHeader(buffer.data(), TX_FRAME_MAX_LENGTH + 1), 0u);
    EXPECT_EQ(buffer[0], 0xA5);
}

// ---- Reads ----------------------------------------------------------------------------

// A device context with the placeholder pool of one receive descriptor.
class UsbReadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!plat::PlatformStarted()) {
            plat::PlatformStart(plat::ClockMode::Virtual);
        }
        device_ = {};
        device_.UsbLink.Device = &device_;
        pool_ = std::make_unique<test::OneDescriptorPool>(device_, storage_.data());
        storage_.fill(0xEE);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        savedIrql_ = irql;
    }
    void TearDown() override
    {
        KeLowerIrql(savedIrql_);
        pool_.reset();
    }

    void Read(const std::vector<uint8_t> &bytes) { UsbLinkProcessRead(&device_.UsbLink, bytes.data(), bytes.size()); }
    void Status(uint16_t code) { Read(sim::BuildStatusMessage(code)); }

    // A read of the frame behind a receive header; the frame's FCS is appended.
    void Frame(const std::vector<uint8_t> &frame, uint8_t rate = 7, std::array<uint8_t, 2> signal = {0, 0})
    {
        sim::RxHeaderFields header;
        header.signal = signal;
        header.rateIndex = rate;
        std::vector<uint8_t> withFcs = sim::AppendFcs(frame);
        header.frameLength = (uint32_t)withFcs.size();
        Read(sim::BuildRxRead(header, withFcs));
    }

    // True when the last read's frame reached the descriptor (with no slot
    // claimed the receive routine hands it straight back).
    bool Taken(const std::vector<uint8_t> &frame) const
    {
        return pool_->Free() && std::memcmp(storage_.data(), frame.data(), frame.size()) == 0;
    }

    DEVICE_CONTEXT device_{};
    std::unique_ptr<test::OneDescriptorPool> pool_;
    std::array<UCHAR, 2500> storage_{};
    KIRQL savedIrql_ = PASSIVE_LEVEL;
};

std::vector<uint8_t> DataFrame(uint8_t a1First, uint8_t fill = 0x11)
{
    std::vector<uint8_t> f(40, fill);
    f[0] = 0x08;  // data
    f[1] = 0x02;  // from DS
    for (int i = 0; i < 6; i++) {
        f[4 + i] = a1First;
    }
    return f;
}

std::vector<uint8_t> Beacon(uint8_t transmitter)
{
    std::vector<uint8_t> f(60, 0);
    f[0] = 0x80;
    for (int i = 0; i < 6; i++) {
        f[4 + i] = 0xFF;
        f[10 + i] = transmitter;
        f[16 + i] = transmitter;
    }
    return f;
}

struct StatusCase {
    uint8_t hi, lo;
    USHORT txHold;
    UCHAR rxEnabled;
};

TEST_F(UsbReadTest, StatusMessagesTable)
{
    // Each row starts from hold 1 and reception on, so that "no change" shows.
    const StatusCase cases[] = {
        {0x00, 0x00, 0, 1},  // transmit resume
        {0x00, 0x01, 1, 1},  // transmit hold
        {0x00, 0x02, 1, 1},  // receive on
        {0x00, 0x03, 1, 0},  // receive off
        {0x01, 0xBF, 1, 0},  // receive halt (447)
        {0x00, 0x05, 1, 1},  // unknown: ignored
    };
    for (const StatusCase &c : cases) {
        device_.gTxHold = 1;
        device_.gRxEnabled = 1;
        Read({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, c.hi, c.lo});
        EXPECT_EQ(device_.gTxHold, c.txHold) << (int)c.hi << " " << (int)c.lo;
        EXPECT_EQ(device_.gRxEnabled, c.rxEnabled) << (int)c.hi << " " << (int)c.lo;
    }
}

TEST_F(UsbReadTest, FramesOnlyBetweenReceiveOnAndOff)
{
    const std::vector<uint8_t> frame = DataFrame(0x02);
    Frame(frame);
    EXPECT_FALSE(Taken(frame));
    Status(sim::kStatusRxOn);
    Frame(frame);
    EXPECT_TRUE(Taken(frame));
    storage_.fill(0xEE);
    Status(sim::kStatusRxOff);
    Frame(frame);
    EXPECT_FALSE(Taken(frame));
}

struct LengthCase {
    size_t readBytes;      // bytes the read returns
    uint32_t lengthField;  // bytes 12-15
    bool taken;
};

TEST_F(UsbReadTest, AnnouncedLengthMustFitTheLimitAndTheRead)
{
    const LengthCase cases[] = {
        {16 + 1560, 1560, true},   // the largest frame
        {16 + 1561, 1561, false},  // above the limit
        {16 + 40, 0, false},       // nothing announced
        {16 + 40, 41, false},      // one byte more than the read holds
        {16 + 40, 40, true},
        {16 + 40, 30, true},       // bytes behind the frame are ignored
        {15, 0, false},            // shorter than the header
        {9, 0, false},
        {16, 4, false},            // header only
    };
    Status(sim::kStatusRxOn);
    for (const LengthCase &c : cases) {
        std::vector<uint8_t> read(c.readBytes, 0x22);
        std::memset(read.data(), 0, std::min<size_t>(16, read.size()));
        if (read.size() > 16) {
            read[16] = 0x08;  // data, broadcast Address 1 below
            for (size_t i = 20; i < 26 && i < read.size(); i++) {
                read[i] = 0xFF;
            }
        }
        if (read.size() >= 16) {
            read[12] = (uint8_t)(c.lengthField >> 24);
            read[13] = (uint8_t)(c.lengthField >> 16);
            read[14] = (uint8_t)(c.lengthField >> 8);
            read[15] = (uint8_t)c.lengthField;
        }
        storage_.fill(0xEE);
        Read(read);
        bool taken = pool_->Free() && read.size() > 16 && storage_[0] == 0x08;
        EXPECT_EQ(taken, c.taken) << "read " << c.readBytes << " L " << c.lengthField;
        EXPECT_TRUE(pool_->Free()) << "the descriptor always goes back";
    }
}

TEST_F(UsbReadTest, NoFreeDescriptorLosesTheFrameOnly)
{
    Status(sim::kStatusRxOn);
    pool_->Empty();
    Frame(DataFrame(0x02), 7, {0x00, 0x00});
    EXPECT_EQ(device_.Rx.FreeCount, 0u);
    EXPECT_EQ(device_.gLinkQuality, 0u);  // nothing of the frame was read
}

struct QualityCase {
    std::array<uint8_t, 2> signal;
    ULONG quality;
};

TEST_F(UsbReadTest, LinkQualityFromTheSignalReadBigEndian)
{
    const QualityCase cases[] = {
        {{0x00, 0x00}, 60}, {{0x00, 0x17}, 60},  // v 0, 23: above 80
        {{0x00, 0x18}, 58}, {{0x00, 0x1B}, 58},  // v 24 (80), 27 (65)
        {{0x00, 0x1C}, 56}, {{0x00, 0x1F}, 56},  // v 28 (60), 31 (45)
        {{0x00, 0x20}, 30}, {{0x00, 0x23}, 30},  // v 32 (40), 35 (25)
        {{0x00, 0x24}, 10}, {{0x00, 0x28}, 10},  // v 36 (20), 40 (0)
        {{0xD8, 0xFF}, 10},                      // RSSI -40 little-endian reads as 55551
    };
    Status(sim::kStatusRxOn);
    for (const QualityCase &c : cases) {
        Frame(DataFrame(0xFF), 0, c.signal);
        EXPECT_EQ(device_.gLinkQuality, c.quality) << (int)c.signal[0] << " " << (int)c.signal[1];
    }
    EXPECT_EQ(pool_->Descriptor().Rssi, -40);  // the same bytes as signed little-endian
}

TEST_F(UsbReadTest, DirectedDataFramesSetTheLinkSpeed)
{
    Status(sim::kStatusRxOn);
    for (int i = 0; i < 64; i++) {
        Frame(DataFrame(0xFF), 7);  // broadcast: not counted
    }
    EXPECT_EQ(device_.LinkSpeed, 0u);
    // The ring starts at zero: 29 frames at index 7 average 6.34, rounded 6.
    for (int i = 0; i < 29; i++) {
        Frame(DataFrame(0x02), 7);
    }
    EXPECT_EQ(device_.LinkSpeed, 37500000u);
    for (int i = 0; i < 3; i++) {
        Frame(DataFrame(0x02), 7);
    }
    EXPECT_EQ(device_.LinkSpeed, 42187500u);
}

struct SpeedCase {
    UCHAR fill[2];   // first 16 bytes, last 16 bytes
    ULONGLONG speed;
};

TEST(UsbLinkSpeed, MeanRoundsHalfUp)
{
    const SpeedCase cases[] = {
        {{0, 0}, 4687500},
        {{0, 1}, 7031250},     // mean 0.5 rounds up
        {{3, 4}, 18750000},    // 3.5 -> 4
        {{7, 7}, 42187500},
        {{7, 9}, 0},           // 8: no such rate
    };
    for (const SpeedCase &c : cases) {
        DEVICE_CONTEXT device{};
        UCHAR ring[32];
        std::memset(ring, c.fill[0], 16);
        std::memset(ring + 16, c.fill[1], 16);
        EXPECT_EQ(LinkSpeedUpdate(&device, ring), c.speed);
        EXPECT_EQ(device.LinkSpeed, c.speed);
    }
    EXPECT_EQ(RateIndexToLinkSpeed(0), 4687500u);
    EXPECT_EQ(RateIndexToLinkSpeed(5), 28125000u);
    EXPECT_EQ(RateIndexToLinkSpeed(8), 0u);
}

TEST_F(UsbReadTest, OneBeaconInElevenGoesOnAndSetsTheLinkFlags)
{
    Status(sim::kStatusRxOn);
    const std::vector<uint8_t> first = Beacon(0x0A);
    for (int i = 0; i < 10; i++) {
        Frame(first);
        EXPECT_FALSE(Taken(first)) << "beacon " << i + 1;
    }
    EXPECT_EQ(device_.gBeaconSeen, 1);
    EXPECT_EQ(device_.gLinkUp, 0);
    Frame(first);
    EXPECT_TRUE(Taken(first));
    EXPECT_EQ(device_.gLinkUp, 1);
    EXPECT_EQ(device_.gApChanged, 0);

    // Another transmitter's beacons go on as well but leave the AP-changed
    // note alone: only link supervision's tick sets it, from the associated
    // AP's silence. The associated AP's beacons are noted before thinning.
    const UCHAR ap[6] = {0x0A, 0x0A, 0x0A, 0x0A, 0x0A, 0x0A};
    device_.gLinkedAp = DeviceLinkPackAddress(ap);
    const std::vector<uint8_t> second = Beacon(0x0B);
    storage_.fill(0xEE);
    for (int i = 0; i < 11; i++) {
        Frame(second);
    }
    EXPECT_TRUE(Taken(second));
    EXPECT_EQ(device_.gApChanged, 0);
    EXPECT_EQ(device_.gLinkedApSeen, 0);
    Frame(first);
    EXPECT_FALSE(Taken(first));
    EXPECT_EQ(device_.gLinkedApSeen, 1);
}

TEST_F(UsbReadTest, BeaconTooShortForItsTransmitterIsDropped)
{
    Status(sim::kStatusRxOn);
    std::vector<uint8_t> read(16 + 12, 0);
    read[15] = 12;  // L = 12: Address 2 would end at 16
    read[16] = 0x80;
    for (int i = 0; i < 20; i++) {
        Read(read);
    }
    EXPECT_EQ(device_.gLinkUp, 0);
    EXPECT_EQ(storage_[0], 0xEE);
}

}  // namespace
