// Each driver module loads through the host, registers, and unloads with
// no verifier finding.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "host.h"
#include "sim/peers/access_point.h"

namespace tavro::test {
namespace {

class ModuleSmokeTest : public ::testing::TestWithParam<const char *> {};

TEST_P(ModuleSmokeTest, LoadsRegistersAndUnloads)
{
    plat::PlatformStart(plat::ClockMode::Virtual, 2);
    plat::VerifierSetMode(plat::VerifierMode::Record);
    {
        host::Host h;
        std::string path = host::ModulePathForBuild(GetParam());
        ASSERT_EQ(h.Load(path), STATUS_SUCCESS) << path;
        auto registration = h.Registration();
        ASSERT_TRUE(registration.has_value());
        EXPECT_EQ(registration->status, NDIS_STATUS_SUCCESS);
        h.Unload();
        EXPECT_FALSE(ndis::WdfBound(h.DriverObject()));
        EXPECT_TRUE(h.EventsOf<ndis::DeregistrationEvent>().size() == 1);
        for (const plat::Finding &f : h.Findings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
    }
    plat::PlatformStop();
}

// The device the host makes for an adapter is on the host's air: an access
// point's beacons reach it (queued on bulk IN 1, or taken by the driver's
// reader), and a capture
// of the air holds every frame of the run.
TEST(HostAirTest, DevicesAreOnTheHostsAirAndTheCaptureHoldsTheRun)
{
    plat::PlatformStart(plat::ClockMode::Virtual, 2);
    plat::VerifierSetMode(plat::VerifierMode::Record);
    const std::string path = ::testing::TempDir() + "host_air_" + std::to_string(getpid()) + ".pcap";
    {
        host::Host h;
        ASSERT_EQ(h.Load(host::ModulePathForBuild("kn")), STATUS_SUCCESS);
        h.Air().StartCapture(path);
        host::MiniportAdapter &adapter = h.AddAdapter();
        ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
        {
            sim::AccessPoint ap(h.Air(), sim::ApConfig{});
            ASSERT_TRUE(plat::SchedulerWait("test: beacons", [&] { return ap.BeaconsSent() >= 3; }, 10'000'000));
            ASSERT_TRUE(h.Air().WaitIdle());
        }
        adapter.Halt(NdisHaltDeviceDisabled);
        h.Air().StopCapture();
        // The RX_ON status message and at least the three beacons.
        sim::UsbDevice &device = *h.Device(0);
        EXPECT_GE(device.InQueueDepth() + device.Summary().bulkIn[0x82].transfers, 4u);
        h.Unload();
        for (const plat::Finding &f : h.Findings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
        const uint64_t frames = h.Air().FramesTransmitted();
        EXPECT_GE(frames, 3u);
        // File header, then one 16-byte record header, 12-byte radiotap
        // header and frame per frame.
        FILE *f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 24, SEEK_SET);
        uint64_t records = 0;
        unsigned char header[16];
        while (std::fread(header, 1, 16, f) == 16) {
            const long length = long(header[8] | (header[9] << 8) | (header[10] << 16) | (header[11] << 24));
            std::fseek(f, length, SEEK_CUR);
            records++;
        }
        std::fclose(f);
        EXPECT_EQ(records, frames);
    }
    std::remove(path.c_str());
    plat::PlatformStop();
}

// A query's and a method's whole buffer comes back with the host's fill byte
// wherever the driver wrote nothing.
TEST(HostOidTest, QueryAndMethodReturnTheWholeBufferPrefilled)
{
    plat::PlatformStart(plat::ClockMode::Virtual, 2);
    plat::VerifierSetMode(plat::VerifierMode::Record);
    {
        host::Host h;
        ASSERT_EQ(h.Load(host::ModulePathForBuild("kn")), STATUS_SUCCESS);
        host::MiniportAdapter &adapter = h.AddAdapter();
        ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
        h.SetOidFill(0xA5);

        host::OidReply address = h.Query(adapter, OID_DOT11_CURRENT_ADDRESS, 10);
        ASSERT_EQ(address.result.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(address.data.size(), 6u);
        ASSERT_EQ(address.buffer.size(), 10u);
        EXPECT_EQ(std::vector<UCHAR>(address.buffer.begin(), address.buffer.begin() + 6), address.data);
        EXPECT_EQ(std::vector<UCHAR>(address.buffer.begin() + 6, address.buffer.end()), std::vector<UCHAR>(4, 0xA5));

        host::OidReply create = h.Method(adapter, OID_DOT11_CREATE_MAC, 0, {}, 24);
        ASSERT_EQ(create.result.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(create.result.bytesWritten, sizeof(DOT11_MAC_INFO));
        ASSERT_EQ(create.buffer.size(), 24u);
        EXPECT_EQ(std::vector<UCHAR>(create.buffer.begin() + 16, create.buffer.end()), std::vector<UCHAR>(8, 0xA5));

        ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
        adapter.Halt(NdisHaltDeviceDisabled);
        h.Unload();
        for (const plat::Finding &f : h.Findings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
    }
    plat::PlatformStop();
}

INSTANTIATE_TEST_SUITE_P(Builds, ModuleSmokeTest, ::testing::Values("k", "km", "kn"));

}  // namespace
}  // namespace tavro::test
