// Device start-up of each build through the test host against the device
// model: the exact control and bulk sequence up to the start-up messages,
// the MAC address the device gave in the general attributes, and start-up
// failures that stop at the right request, unwind and leak nothing.
#include <ostream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <host/host.h>
#include <sim/device/usb_device.h>
#include <tavro_platform/control.h>

#include "driver/pool_tags.h"

using namespace tavro;
using tavro::host::Host;
using Kind = sim::TrafficEvent::Kind;

namespace {

constexpr uint8_t kIn = 0xC0, kOut = 0x40;  // bmRequestType of vendor requests
constexpr uint8_t kOut1 = 0x02, kOut2 = 0x03;  // endpoints of bulk OUT 1 and 2
const sim::MacAddress kMac = {0x02, 0x5E, 0xA1, 0x0B, 0x77, 0xC4};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!plat::PlatformStarted()) {
            plat::PlatformStart(plat::ClockMode::Virtual);
        }
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    }
    void TearDown() override { plat::FaultClear(); }

    // Loads a build and adds an adapter over a device of its model with kMac.
    static std::shared_ptr<sim::UsbDevice> AddDevice(Host &host, const std::string &build)
    {
        if (!host.Loaded()) {
            EXPECT_EQ(host.Load(host::ModulePathForBuild(build)), STATUS_SUCCESS);
        }
        std::optional<sim::DeviceConfig> config = host.DeviceConfigForBuild();
        EXPECT_TRUE(config.has_value());
        config->macAddress = kMac;
        auto device = std::make_shared<sim::UsbDevice>(std::move(*config));
        host.AddAdapter(ndis::AdapterOptions{"adapter" + std::to_string(host.AdapterCount()), {},
                                             (NET_IFINDEX)(12 + host.AdapterCount())},
                        device);
        return device;
    }

    static void ExpectCleanEnd(Host &host, const sim::UsbDevice &device)
    {
        host.Unload();
        for (const std::string &e : device.ProtocolErrors()) {
            ADD_FAILURE() << "device: " << e;
        }
        for (const plat::Finding &f : plat::VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
        for (const auto &[tag, stats] : plat::PoolLedger()) {
            EXPECT_EQ(stats.liveBlocks, 0u) << plat::PoolTagName(tag);
        }
    }
};

// The traffic from the first vendor request on, pipe resets and the
// configuration left out.
std::vector<sim::TrafficEvent> Transfers(const sim::UsbDevice &device)
{
    std::vector<sim::TrafficEvent> out;
    for (const sim::TrafficEvent &e : device.Traffic()) {
        if (e.kind == Kind::Control || e.kind == Kind::BulkOut) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<uint8_t> Command(uint8_t type) { return {0, 0, 0, type, 0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0}; }

// ---- Start-up per build ----------------------------------------------------------------

struct BuildCase {
    const char *build;
    size_t lastFpgaChunk;  // 0 for the firmware build
};

// Names the case in test listings (the raw bytes would change from run to run).
[[maybe_unused]] void PrintTo(const BuildCase &c, std::ostream *os)
{
    *os << c.build;
}

class StartupBuildTest : public StartupTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(StartupBuildTest, SendsTheBuildsExactSequenceAndTakesTheDevicesMacAddress)
{
    const BuildCase &c = GetParam();
    Host host;
    std::shared_ptr<sim::UsbDevice> device = AddDevice(host, c.build);
    ndis::MiniportAdapter &adapter = host.Adapter();
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);

    // Configuration, then the five pipe resets in their order.
    const std::vector<sim::TrafficEvent> all = device->Traffic();
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[0].kind, Kind::SelectConfiguration);
    const uint8_t resets[] = {0x81, 0x82, 0x01, 0x02, 0x03};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(all[1 + i].kind, Kind::PipeReset) << i;
        EXPECT_EQ(all[1 + i].code, resets[i]) << i;
    }

    const std::vector<sim::TrafficEvent> t = Transfers(*device);
    size_t i = 0;
    auto expectControl = [&](uint8_t type, uint8_t code, size_t length) {
        ASSERT_LT(i, t.size());
        EXPECT_EQ(t[i].kind, Kind::Control) << "transfer " << i;
        EXPECT_EQ(t[i].requestType, type) << "transfer " << i;
        EXPECT_EQ((unsigned)t[i].code, (unsigned)code) << "transfer " << i;
        EXPECT_EQ(t[i].length, length) << "transfer " << i;
        i++;
    };
    ASSERT_NO_FATAL_FAILURE(expectControl(kIn, 54, 6));
    if (c.lastFpgaChunk != 0) {
        ASSERT_NO_FATAL_FAILURE(expectControl(kIn, 51, 2));
        ASSERT_NO_FATAL_FAILURE(expectControl(kOut, 52, 0));
        for (size_t chunk = 0; chunk < 234; chunk++, i++) {
            ASSERT_LT(i, t.size());
            ASSERT_EQ(t[i].kind, Kind::BulkOut) << "chunk " << chunk;
            ASSERT_EQ(t[i].code, kOut1) << "chunk " << chunk;
            ASSERT_EQ(t[i].length, chunk < 233 ? 16384u : c.lastFpgaChunk) << "chunk " << chunk;
        }
        ASSERT_NO_FATAL_FAILURE(expectControl(kOut, 53, 0));
    } else {
        ASSERT_NO_FATAL_FAILURE(expectControl(kOut, 128, 0));
        size_t segments = 0, chunks = 0;
        for (; i < t.size() && t[i].kind == Kind::Control && (t[i].code == 129 || t[i].code == 130); i++) {
            EXPECT_EQ(t[i].requestType, kOut);
            ASSERT_EQ(t[i].length, 64u);
            if (t[i].code == 130) {
                EXPECT_EQ(t[i].data.at(0), segments) << "segment index";
                segments++;
            } else {
                chunks++;
            }
        }
        EXPECT_EQ(segments, 10u);
        EXPECT_EQ(chunks, 1045u);
        ASSERT_NO_FATAL_FAILURE(expectControl(kOut, 131, 0));
        EXPECT_EQ(i, 1057u + 1);  // 54, then the 1,057 requests of the download
    }

    // The three start-up messages on bulk OUT 2, byte for byte.
    std::vector<uint8_t> setMac = {0, 0, 0, 1, 0, 0, 0, 12};
    setMac.reserve(8 + kMac.size() + 6);
    setMac.insert(setMac.end(), kMac.begin(), kMac.end());
    setMac.insert(setMac.end(), 6, 0);
    const std::vector<std::vector<uint8_t>> messages = {Command(2), setMac, Command(3)};
    for (const std::vector<uint8_t> &m : messages) {
        ASSERT_LT(i, t.size());
        EXPECT_EQ(t[i].kind, Kind::BulkOut);
        EXPECT_EQ(t[i].code, kOut2);
        EXPECT_EQ(t[i].data, m);
        i++;
    }
    EXPECT_EQ(i, t.size()) << "nothing else was sent";

    const sim::StartupState startup = device->Startup();
    EXPECT_EQ(startup.image, sim::ImageState::Loaded);
    const auto general = adapter.General();
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(general->permanentMacAddress, std::vector<UCHAR>(kMac.begin(), kMac.end()));
    EXPECT_EQ(general->currentMacAddress, std::vector<UCHAR>(kMac.begin(), kMac.end()));

    adapter.Halt();
    ExpectCleanEnd(host, *device);
}

INSTANTIATE_TEST_SUITE_P(Builds, StartupBuildTest,
                         ::testing::Values(BuildCase{"k", 8435}, BuildCase{"km", 8434}, BuildCase{"kn", 0}),
                         [](const ::testing::TestParamInfo<BuildCase> &info) { return std::string(info.param.build); });

// ---- Start-up failures ------------------------------------------------------------------

struct FailureCase {
    const char *name;
    const char *build;
    std::function<void(sim::UsbDevice &)> arrange;
    NDIS_STATUS expected;
    uint8_t lastRequest;    // the last vendor request the device saw
    uint8_t neverRequest;   // a request it never saw
};

// Names the case in test listings (the raw bytes would change from run to run).
[[maybe_unused]] void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class StartupFailureTest : public StartupTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, StopsAtTheFailingStepUnwindsAndLeaksNothing)
{
    const FailureCase &c = GetParam();
    Host host;
    std::shared_ptr<sim::UsbDevice> device = AddDevice(host, c.build);
    c.arrange(*device);
    EXPECT_EQ(host.Adapter().Initialize(), c.expected);

    std::vector<uint8_t> requests;
    for (const sim::TrafficEvent &e : device->Traffic()) {
        if (e.kind == Kind::Control) {
            requests.push_back(e.code);
        }
    }
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), c.lastRequest);
    EXPECT_EQ(device->Summary().vendorRequests.count(c.neverRequest), 0u);
    EXPECT_EQ(device->Summary().messages.size(), 0u) << "no start-up message";
    EXPECT_TRUE(host.EventsOf<ndis::ErrorLogEvent>().empty());
    ExpectCleanEnd(host, *device);
}

sim::Fault ShortControl(int request, size_t accept)
{
    sim::Fault f;
    f.on = sim::Fault::On::Control;
    f.match = request;
    f.action = sim::Fault::Action::Short;
    f.accept = accept;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFailureTest,
    ::testing::Values(
        FailureCase{"MacAddressOfFiveBytesK", "k",
                    [](sim::UsbDevice &d) { d.InjectFault(ShortControl(54, 5)); }, STATUS_UNSUCCESSFUL, 54, 51},
        FailureCase{"MacAddressOfFiveBytesKN", "kn",
                    [](sim::UsbDevice &d) { d.InjectFault(ShortControl(54, 5)); }, STATUS_UNSUCCESSFUL, 54, 128},
        FailureCase{"FpgaNotReady", "k", [](sim::UsbDevice &d) { d.SetFpgaStatus({0x05, 0x00}); },
                    STATUS_UNSUCCESSFUL, 51, 52},
        FailureCase{"FpgaStatusFails", "km",
                    [](sim::UsbDevice &d) {
                        sim::Fault f;
                        f.on = sim::Fault::On::Control;
                        f.match = 51;
                        f.action = sim::Fault::Action::Fail;
                        d.InjectFault(f);
                    },
                    STATUS_UNSUCCESSFUL, 51, 52},
        FailureCase{"ChunkWriteFails", "km",
                    [](sim::UsbDevice &d) {
                        sim::Fault f;
                        f.on = sim::Fault::On::BulkOut;
                        f.match = kOut1;
                        f.action = sim::Fault::Action::Fail;
                        f.skip = 233;
                        d.InjectFault(f);
                    },
                    STATUS_UNSUCCESSFUL, 52, 53}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// A device that lacks one of its five bulk pipes fails the configuration
// step: no vendor request is sent and nothing is left behind.
TEST_F(StartupTest, DeviceWithoutAPipeFailsTheConfiguration)
{
    for (sim::Pipe missing : {sim::Pipe::In1, sim::Pipe::Out2}) {
        Host host;
        ASSERT_EQ(host.Load(host::ModulePathForBuild("kn")), STATUS_SUCCESS);
        std::optional<sim::DeviceConfig> config = host.DeviceConfigForBuild();
        ASSERT_TRUE(config.has_value());
        config->endpoints = sim::EndpointsWithout(missing);
        auto device = std::make_shared<sim::UsbDevice>(std::move(*config));
        host.AddAdapter(ndis::AdapterOptions{"adapter0", {}, (NET_IFINDEX)12}, device);
        EXPECT_EQ(host.Adapter().Initialize(), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(device->Summary().vendorRequests.empty());
        ExpectCleanEnd(host, *device);
    }
}

// A device removed before start-up fails the configuration with the
// selection's status; no vendor request is sent.
TEST_F(StartupTest, RemovedDeviceFailsTheConfiguration)
{
    Host host;
    std::shared_ptr<sim::UsbDevice> device = AddDevice(host, "kn");
    device->SurpriseRemove();
    EXPECT_EQ(host.Adapter().Initialize(), (NDIS_STATUS)0xC000000E);  // STATUS_NO_SUCH_DEVICE
    EXPECT_TRUE(device->Summary().vendorRequests.empty());
    ExpectCleanEnd(host, *device);
}

// A 16,384-byte chunk that the device takes only 16,000 bytes of ends the
// stream at once: four writes, the fourth short, and no request 53.
TEST_F(StartupTest, ShortChunkIsTheLastWriteOfTheStream)
{
    Host host;
    std::shared_ptr<sim::UsbDevice> device = AddDevice(host, "k");
    sim::Fault f;
    f.on = sim::Fault::On::BulkOut;
    f.match = kOut1;
    f.action = sim::Fault::Action::Short;
    f.accept = 16000;
    f.skip = 3;
    device->InjectFault(f);
    EXPECT_EQ(host.Adapter().Initialize(), STATUS_UNSUCCESSFUL);
    std::vector<size_t> writes;
    for (const sim::TrafficEvent &e : Transfers(*device)) {
        if (e.kind == Kind::BulkOut) {
            writes.push_back(e.length);
        }
    }
    EXPECT_EQ(writes, (std::vector<size_t>{16384, 16384, 16384, 16000}));
    EXPECT_EQ(device->Summary().vendorRequests.count(53), 0u);
    EXPECT_TRUE(host.EventsOf<ndis::ErrorLogEvent>().empty());
    ExpectCleanEnd(host, *device);
}

// The step's transfer buffer cannot be allocated: start-up fails with
// STATUS_INSUFFICIENT_RESOURCES before the device is asked to take an image
// (after 51 for the FPGA, after 54 for the firmware). The allocations are
// failed in turn until one run stops exactly there.
TEST_F(StartupTest, MissingTransferBufferFailsBeforeTheImageStarts)
{
    struct Case {
        const char *build;
        uint8_t lastRequest, startRequest;
    };
    for (const Case &c : {Case{"k", 51, 52}, Case{"kn", 54, 128}}) {
        Host host;
        bool found = false;
        for (uint64_t n = 1; !found; n++) {
            std::shared_ptr<sim::UsbDevice> device = AddDevice(host, c.build);
            plat::FaultFailNthAllocation(n);
            const NDIS_STATUS status = host.Adapter(host.AdapterCount() - 1).Initialize();
            plat::FaultClear();
            const auto requests = device->Summary().vendorRequests;
            if (requests.count(c.startRequest) != 0) {
                // The failed allocation came after the step's buffer.
                if (status == NDIS_STATUS_SUCCESS) {
                    host.Adapter(host.AdapterCount() - 1).Halt();
                }
                break;
            }
            if (requests.count(c.lastRequest) != 0) {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << c.build;
                found = true;
            }
        }
        EXPECT_TRUE(found) << c.build;
        host.Unload();
        for (const auto &[tag, stats] : plat::PoolLedger()) {
            EXPECT_EQ(stats.liveBlocks, 0u) << c.build << " " << plat::PoolTagName(tag);
        }
    }
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
}

// A failing timer allocation ends the device context's creation with the
// allocation's status, before any USB traffic.
TEST_F(StartupTest, FailingTimerAllocationEndsCreationWithItsStatus)
{
    Host host;
    std::shared_ptr<sim::UsbDevice> device = AddDevice(host, "kn");
    plat::FaultFailCall("NdisAllocateTimerObject", NDIS_STATUS_RESOURCES);
    EXPECT_EQ(host.Adapter().Initialize(), NDIS_STATUS_RESOURCES);
    plat::FaultClear();
    EXPECT_TRUE(device->Traffic().empty());
    ExpectCleanEnd(host, *device);
}

// The CNG provider is opened only above NDIS 6.0: under 6.0 a provider that
// cannot be opened does not matter, above it creation fails with
// STATUS_UNSUCCESSFUL before any USB traffic.
TEST_F(StartupTest, ProviderIsNeededOnlyAboveNdis60)
{
    struct Case {
        ULONG version;
        NDIS_STATUS expected;
    };
    for (const Case &c : {Case{0x00060000, NDIS_STATUS_SUCCESS}, Case{0x00060014, STATUS_UNSUCCESSFUL}}) {
        Host host;
        host::DriverOptions options;
        options.ndisVersion = c.version;
        ASSERT_EQ(host.Load(host::ModulePathForBuild("kn"), options), STATUS_SUCCESS);
        std::shared_ptr<sim::UsbDevice> device = AddDevice(host, "kn");
        plat::FaultFailCall("BCryptOpenAlgorithmProvider", (LONG)0xC0000225);  // STATUS_NOT_FOUND
        const NDIS_STATUS status = host.Adapter().Initialize();
        plat::FaultClear();
        EXPECT_EQ(status, c.expected) << std::hex << c.version;
        EXPECT_EQ(device->Traffic().empty(), c.expected != NDIS_STATUS_SUCCESS) << std::hex << c.version;
        if (status == NDIS_STATUS_SUCCESS) {
            host.Adapter().Halt();
        }
        ExpectCleanEnd(host, *device);
    }
}

// Removal after start-up: the halt that follows ends cleanly.
TEST_F(StartupTest, RemovalAfterStartUpHaltsCleanly)
{
    Host host;
    std::shared_ptr<sim::UsbDevice> device = AddDevice(host, "k");
    ndis::MiniportAdapter &adapter = host.Adapter();
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    device->SurpriseRemove();
    adapter.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
    adapter.PnPEvent(NdisDevicePnPEventSurpriseRemoved);  // a second event changes nothing
    adapter.Halt();
    ExpectCleanEnd(host, *device);
}

}  // namespace
