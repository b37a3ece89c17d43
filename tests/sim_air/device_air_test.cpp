// The device model plugged into the air: what the driver writes on OUT 2
// reaches the peers, and what the peers send comes up on IN 1 behind the
// receive header.
#include <algorithm>
#include <set>

#include "air_fixture.h"
#include "sim/air/device_node.h"
#include "sim/peers/access_point.h"
#include "tests/sim_device/device_host.h"

namespace tavro::sim::test {
namespace {

using namespace frames;

// The fixture joins a simulated USB device to the air through a DeviceNode, with a Host acting as
// the driver side. A frame written to OUT 2 travels from the device to the node, the air and the
// access points; their frames come back as transfers on IN 1, which TakeRead unpacks one at a
// time. The firmware has to be loaded before the node is attached. Tests wait for the air to go
// idle before they look at the receive queue, and since the queue keeps its order, reads come up
// in the order the frames were heard.
class DeviceOnAir : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Beacons are counted at exact times: the virtual clock whatever the
        // environment asks for.
        tavro::plat::PlatformStart(tavro::plat::ClockMode::VirtualOnly, 1);
        air_ = std::make_unique<Air>();
        device_ = std::make_unique<UsbDevice>(Config(DeviceModel::KN, SmallFirmware({100})));
        host_ = std::make_unique<Host>(*device_);
        host_->StartUp(SmallFirmware({100}));
        ASSERT_EQ(device_->Startup().image, ImageState::Loaded);
        // The node is given both the air and the device, so it is built last and TearDown destroys
        // it first.
        node_ = std::make_unique<DeviceNode>(*air_, *device_);
    }
    void TearDown() override
    {
        node_.reset();
        host_.reset();
        device_.reset();
        air_.reset();
        tavro::plat::PlatformStop();
    }

    // The next read on IN 1, split into its receive header and frame (FCS
    // checked and removed).
    struct Read {
        int16_t rssi;
        Bytes frame;
    };
    // An empty queue gives nullopt without a test failure, so a caller can loop until the queue is
    // drained. A transfer too short for header and FCS gives nullopt as well, but also records a
    // failure.
    std::optional<Read> TakeRead()
    {
        auto in = device_->TryTakeInTransfer(*device_->EndpointOf(Pipe::In1), 4096);
        if (!in) {
            return std::nullopt;
        }
        EXPECT_EQ(in->status, TransferStatus::Success);
        const Bytes &d = in->data;
        EXPECT_GT(d.size(), kRxHeaderSize + 4);
        // EXPECT lets the function go on, so this return is what keeps the fixed offsets below
        // inside the buffer.
        if (d.size() <= kRxHeaderSize + 4) {
            return std::nullopt;
        }
        EXPECT_EQ(ReadBe32(&d[12]), d.size() - kRxHeaderSize) << "the length counts the FCS";
        Read r;
        // The signal is a signed 16-bit value, low byte first: C7 FF reads as -57.
        r.rssi = int16_t(d[0] | (d[1] << 8));
        r.frame.assign(d.begin() + kRxHeaderSize, d.end() - 4);
        // The last four bytes are the little-endian CRC-32 of the frame without its receive
        // header.
        EXPECT_EQ(ReadLe32(&d[d.size() - 4]), Crc32(r.frame.data(), r.frame.size()));
        return r;
    }

    std::unique_ptr<Air> air_;
    std::unique_ptr<UsbDevice> device_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<DeviceNode> node_;
};

TEST_F(DeviceOnAir, DeviceProbeReachesTheApAndTheAnswerAndBeaconsComeUp)
{
    ApConfig config;
    config.ssid = "device-test";
    AccessPoint ap(*air_, config);
    // Only the direction from the AP to the device is set, which is the one that shows up in the
    // receive header.
    air_->SetRssi(ap.Id(), node_->Id(), -57);
    const MacAddress mac = DeviceConfig{}.macAddress;

    const Bytes probe = BuildProbeRequest(mac, kBroadcast, kBroadcast, "device-test", DefaultRates(), 1);
    ASSERT_EQ(host_->Write(Pipe::Out2, FrameMessage(probe)).status, TransferStatus::Success);
    ASSERT_TRUE(air_->WaitIdle());
    const std::vector<ApEvent> events = ap.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ApEvent::Kind::ProbeAnswered);
    EXPECT_EQ(events[0].peer, mac);
    // The answer is read before the test waits for beacons, so it is expected at the head of the
    // queue.
    auto response = TakeRead();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->rssi, -57);
    auto h = ParseHeader(response->frame);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Is(Type::Management, Subtype::ProbeResponse));
    EXPECT_EQ(h->addr1, mac);
    EXPECT_EQ(ParseBssDescription(*h, response->frame)->ssid, "device-test");

    ASSERT_TRUE(WaitFor([&] { return ap.BeaconsSent() >= 2; }));
    // The AP's beacon count tells what was sent; going idle makes sure the beacons have also
    // reached the device.
    ASSERT_TRUE(air_->WaitIdle());
    for (int i = 0; i < 2; i++) {
        auto beacon = TakeRead();
        ASSERT_TRUE(beacon);
        auto bh = ParseHeader(beacon->frame);
        ASSERT_TRUE(bh);
        EXPECT_TRUE(bh->Is(Type::Management, Subtype::Beacon));
        EXPECT_EQ(bh->addr3, config.bssid);
        EXPECT_EQ(beacon->rssi, -57);
    }
    ExpectClean(*device_);
}

TEST_F(DeviceOnAir, DeviceHearsEveryChannelAndSendsOnItsOwn)
{
    std::vector<std::unique_ptr<AccessPoint>> aps;
    for (int channel = kFirstChannel; channel <= kLastChannel; channel++) {
        ApConfig config;
        config.ssid = "ap-" + std::to_string(channel);
        // The channel number doubles as the last address byte, which gives each of the fourteen
        // APs its own BSSID.
        config.bssid[5] = uint8_t(channel);
        config.channel = channel;
        aps.push_back(std::make_unique<AccessPoint>(*air_, config, config.ssid));
    }
    ASSERT_TRUE(WaitFor([&] {
        return std::all_of(aps.begin(), aps.end(), [](const auto &ap) { return ap->BeaconsSent() >= 1; });
    }));
    ASSERT_TRUE(air_->WaitIdle());
    std::set<int> channels;
    // An AP may have beaconed more than once by now. The set folds the repeats, so the check below
    // counts channels and not frames.
    while (auto read = TakeRead()) {
        auto h = ParseHeader(read->frame);
        ASSERT_TRUE(h);
        auto bss = ParseBssDescription(*h, read->frame);
        ASSERT_TRUE(bss);
        EXPECT_EQ(bss->ssid, "ap-" + std::to_string(bss->channel));
        channels.insert(bss->channel);
    }
    EXPECT_EQ(channels.size(), 14u);

    // A probe goes out on the device's own channel only.
    device_->SetChannel(14);
    const MacAddress mac = DeviceConfig{}.macAddress;
    host_->Write(Pipe::Out2, FrameMessage(BuildProbeRequest(mac, kBroadcast, kBroadcast, "", DefaultRates(), 1)));
    ASSERT_TRUE(air_->WaitIdle());
    for (const auto &ap : aps) {
        // An AP logs an event for a probe it answers, so only the one on channel 14 may have one.
        EXPECT_EQ(ap->Events().size(), ap->Config().channel == 14 ? 1u : 0u) << ap->Config().ssid;
    }
    ExpectClean(*device_);
}

TEST_F(DeviceOnAir, DeviceOnAnotherChannelNeitherHearsNorIsHeard)
{
    ApConfig config;
    config.channel = 1;
    AccessPoint ap(*air_, config);
    // The device otherwise hears every channel, as the test above shows, and channel 6 alone would
    // not keep the AP's beacons out.
    device_->SetReceiveAllChannels(false);
    device_->SetChannel(6);
    const MacAddress mac = DeviceConfig{}.macAddress;
    host_->Write(Pipe::Out2, FrameMessage(BuildProbeRequest(mac, kBroadcast, kBroadcast, "", DefaultRates(), 1)));
    ASSERT_TRUE(WaitFor([&] { return ap.BeaconsSent() >= 3; }));
    ASSERT_TRUE(air_->WaitIdle());
    EXPECT_TRUE(ap.Events().empty());
    EXPECT_EQ(device_->InQueueDepth(), 0u);
    // The probe did leave the device; it was the channel that kept the AP from hearing it.
    EXPECT_EQ(device_->FramesTransmitted(), 1u);

    // Back on the AP's channel the next beacon arrives.
    device_->SetChannel(1);
    // Taking the count first makes the wait end on the next new beacon, which is why exactly one
    // transfer is expected afterwards.
    const uint64_t sent = ap.BeaconsSent();
    ASSERT_TRUE(WaitFor([&] { return ap.BeaconsSent() > sent; }));
    ASSERT_TRUE(air_->WaitIdle());
    EXPECT_EQ(device_->InQueueDepth(), 1u);
    ExpectClean(*device_);
}

}  // namespace
}  // namespace tavro::sim::test
