// Driver entry and adapter lifecycle through the test host, on the built
// modules: the registration and attribute forms per NDIS version, bring-up
// and tear-down of each build, the initialisation unwind under fault
// injection, and surprise removal.
#include <ostream>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <host/host.h>
#include <sim/device/usb_device.h>
#include <tavro_platform/control.h>

#include "driver/pool_tags.h"

using namespace tavro;
using tavro::host::Host;

namespace {

// Loads built driver modules into the test host, takes adapters through initialise, restart,
// pause, removal and halt, and judges them by what the host and platform record: registration,
// attribute blocks, statuses, error-log events, pool use and findings. The fixture clears verifier
// records before a test and injected faults after it, since both are global. A test loads a
// module, adds and initialises an adapter, halts it only if that succeeded, unloads, and then
// calls ExpectNoFindings, so that findings made at unload count too. The unwind tests first count
// the allocations of a good initialisation and use that number to place their faults.
constexpr NDIS_OID kOidGenCurrentLookahead = 0x0001010F;
// The code expected in the one error-log event that a failed transmit start writes.
constexpr ULONG kErrorCodeOutOfResources = 0xC0001389;

// A 24-byte header and 8 bytes of LLC/SNAP with no payload, 32 bytes in all. The tests look at
// whether a send is refused, not at what becomes of the frame.
const std::vector<UCHAR> kDataFrame = {
    0x08, 0x01, 0x00, 0x00,                          // data, to DS
    0x02, 0x11, 0x22, 0x33, 0x44, 0x55,              // BSSID
    0x02, 0x00, 0x00, 0x00, 0x00, 0x01,              // source
    0x02, 0x66, 0x77, 0x88, 0x99, 0xAA,              // destination
    0x00, 0x00,                                      // sequence
    0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00,  // LLC/SNAP, IPv4
};

// Findings come from two separate recorders, the platform's verifier and the host, and each
// becomes a failure of its own. Call it after Unload, or what the unload check finds is missed.
void ExpectNoFindings(const Host &host)
{
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
    for (const plat::Finding &f : host.Findings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
}

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The platform is shared by the whole process, so it is started only if no earlier test
        // has done so.
        if (!plat::PlatformStarted()) {
            plat::PlatformStart(plat::ClockMode::Virtual);
        }
        // Record mode collects findings for ExpectNoFindings to read later. Clearing them keeps
        // those of an earlier test out of this one's result.
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    }
    // A failed assertion can leave a test between arming a fault and clearing it; without this the
    // fault would carry over into the next test.
    void TearDown() override { plat::FaultClear(); }

    // Loads a build's module; a failed load shows why (the host records it).
    static void LoadBuild(Host &host, const std::string &build, const host::DriverOptions &options = {})
    {
        const NTSTATUS status = host.Load(host::ModulePathForBuild(build), options);
        // A fatal assertion returns from this helper only, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. The lambda runs just when the load fails, and turns the
        // recorded findings into the message.
        ASSERT_EQ(status, STATUS_SUCCESS) << [] {
            std::string why;
            for (const plat::Finding &f : plat::VerifierFindings()) {
                why += f.rule + ": " + f.message + "\n";
            }
            return why;
        }();
    }
};

// ---- Registration and attribute forms by NDIS version ----------------------------------

struct VersionCase {
    // The major version is in the upper 16 bits and the minor in the lower: 0x00060014 is 6.20.
    // The revision and size pairs below are the header values expected for the driver
    // characteristics and for the general and native attributes.
    ULONG version;
    unsigned charRevision, charSize, minorNdis;
    bool directOid;
    unsigned generalRevision, generalSize;
    bool pmEx;  // PowerManagementCapabilitiesEx (else PowerManagementCapabilities)
    unsigned nativeRevision, nativeSize;
};

// Names the case in test listings (the raw bytes would change from run to run).
[[maybe_unused]] void PrintTo(const VersionCase &c, std::ostream *os)
{
    *os << "NDIS " << std::hex << c.version;
}

class VersionTest : public LifecycleTest, public ::testing::WithParamInterface<VersionCase> {};

// Registration is checked right after the load, because driver entry has then done it. The
// attribute blocks exist only once an adapter is initialised, so they are checked in a second
// half.
TEST_P(VersionTest, RegistrationAndAttributesFollowTheVersion)
{
    const VersionCase &c = GetParam();
    Host host;
    host::DriverOptions options;
    options.ndisVersion = c.version;
    ASSERT_NO_FATAL_FAILURE(LoadBuild(host, "kn", options));

    const auto registration = host.Registration();
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->type, 0x8Au);
    EXPECT_EQ(registration->revision, c.charRevision);
    EXPECT_EQ(registration->size, c.charSize);
    EXPECT_EQ(registration->majorNdis, 6u);
    EXPECT_EQ(registration->minorNdis, c.minorNdis);
    EXPECT_EQ(registration->majorDriver, 1u);
    EXPECT_EQ(registration->minorDriver, 0u);
    EXPECT_EQ(registration->flags, (ULONG)NDIS_WDM_DRIVER);

    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS *chars = host.Characteristics();
    ASSERT_NE(chars, nullptr);
    // Both direct OID handlers must be there or both absent, as the version demands; one without
    // the other fails.
    EXPECT_EQ(chars->DirectOidRequestHandler != nullptr, c.directOid);
    EXPECT_EQ(chars->CancelDirectOidRequestHandler != nullptr, c.directOid);
    EXPECT_EQ(chars->CheckForHangHandlerEx, nullptr);
    EXPECT_EQ(chars->ResetHandlerEx, nullptr);
    EXPECT_NE(chars->CancelSendHandler, nullptr);
    // One function serves as both cancel handlers, so a change to it affects sends and OID
    // requests alike.
    EXPECT_EQ(chars->CancelSendHandler, chars->CancelOidRequestHandler);

    ndis::MiniportAdapter &adapter = host.AddAdapter();
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);

    std::vector<ndis::AttributesEvent> blocks = host.EventsOf<ndis::AttributesEvent>();
    // The count is asserted first, since the checks below index the list. The events are in call
    // order, so each position also proves when its block was set.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].type, 0x9Eu);  // registration first
    EXPECT_EQ(blocks[0].revision, 1u);
    EXPECT_EQ(blocks[0].size, 32u);
    EXPECT_EQ(blocks[1].type, 0x9Fu);  // then general
    EXPECT_EQ(blocks[1].revision, c.generalRevision);
    EXPECT_EQ(blocks[1].size, c.generalSize);
    EXPECT_EQ(blocks[2].type, 0xA1u);  // then Native 802.11
    EXPECT_EQ(blocks[2].revision, c.nativeRevision);
    EXPECT_EQ(blocks[2].size, c.nativeSize);

    const auto general = adapter.General();
    ASSERT_TRUE(general.has_value());
    // Exactly one of the two power-management forms.
    EXPECT_EQ(general->pmCapabilities.has_value(), c.pmEx);
    EXPECT_EQ(general->pnpCapabilities.has_value(), !c.pmEx);
    const auto native = adapter.Native80211();
    ASSERT_TRUE(native.has_value());
    EXPECT_EQ(native->vwifi.has_value(), c.pmEx);  // the virtual-WiFi block only above NDIS 6.1

    const auto registrationAttributes = adapter.Registration();
    ASSERT_TRUE(registrationAttributes.has_value());
    EXPECT_EQ(registrationAttributes->attributeFlags, (ULONG)NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM);
    EXPECT_EQ(registrationAttributes->checkForHangSeconds, 30u);
    EXPECT_EQ(registrationAttributes->interfaceType, (ULONG)NdisInterfacePNPBus);

    // The adapter was never restarted and so is still paused, which is why it can be halted
    // without a pause first.
    adapter.Halt();
    host.Unload();
    ExpectNoFindings(host);
}

// The driver registers the highest form it knows that the system supports, not the system's own
// version: 0x0006001E is 6.30 but expects minor version 20, and 0x00060001 is 6.1 but expects 0.
// The two rows on each side of the divide therefore expect the same values.
INSTANTIATE_TEST_SUITE_P(Ndis, VersionTest,
                         ::testing::Values(VersionCase{0x00060000, 1, 136, 0, false, 1, 216, false, 1, 40},
                                           VersionCase{0x00060001, 1, 136, 0, false, 1, 216, false, 1, 40},
                                           VersionCase{0x00060014, 2, 152, 20, true, 2, 224, true, 2, 56},
                                           VersionCase{0x0006001E, 2, 152, 20, true, 2, 224, true, 2, 56}),
                         [](const ::testing::TestParamInfo<VersionCase> &info) {
                             char name[32];
                             // Test names may hold only letters, digits and underscores, so the
                             // version is printed as plain hex, for example v00060014.
                             snprintf(name, sizeof(name), "v%08X", info.param.version);
                             return std::string(name);
                         });

// ---- Bring-up on each build ---------------------------------------------------------------

class BuildTest : public LifecycleTest, public ::testing::WithParamInterface<std::string> {};

// Follows the pause state through its changes: paused after initialisation, open after the
// restart, paused again before the halt. Sends probe the state at each stage.
TEST_P(BuildTest, StartsPausedRefusesSendsUntilRestartAndLeavesNothingBehind)
{
    Host host;
    ASSERT_NO_FATAL_FAILURE(LoadBuild(host, GetParam()));
    ndis::MiniportAdapter &adapter = host.AddAdapter();
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);

    // Paused until the first restart: every send of a chain is refused.
    const auto refused = host.SendFrames(adapter, 0, {kDataFrame, kDataFrame, kDataFrame});
    // Without the size check an empty result would pass the loop below without testing anything.
    ASSERT_EQ(refused.size(), 3u);
    for (NDIS_STATUS s : refused) {
        EXPECT_EQ(s, NDIS_STATUS_PAUSED);
    }
    EXPECT_TRUE(host.EventsOf<ndis::ErrorLogEvent>().empty());

    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    for (NDIS_STATUS s : host.SendFrames(adapter, 0, {kDataFrame})) {
        // Only the pause refusal is ruled out. The adapter has no association here, so the send
        // may still end with another status.
        EXPECT_NE(s, NDIS_STATUS_PAUSED);
    }
    ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
    for (NDIS_STATUS s : host.SendFrames(adapter, 0, {kDataFrame})) {
        EXPECT_EQ(s, NDIS_STATUS_PAUSED);
    }
    adapter.Halt();
    host.Unload();  // the verifier's unload check: pool, timers, threads, work items
    ExpectNoFindings(host);
    // The ledger is kept per pool tag, so a leak is reported with the tag of the blocks left
    // behind.
    for (const auto &[tag, stats] : plat::PoolLedger()) {
        EXPECT_EQ(stats.liveBlocks, 0u) << plat::PoolTagName(tag);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, BuildTest, ::testing::Values("k", "km", "kn"));

// ---- Initialisation unwind ---------------------------------------------------------------

// Allocations of one successful initialisation.
uint64_t CountInitializeAllocations(Host &host)
{
    // The counter is cumulative, so the difference around Initialize gives the allocations of that
    // call alone; it is read before Halt to keep the tear-down out. Callers use the number to aim
    // at a later adapter, which works only while each initialisation of the build allocates
    // equally often.
    ndis::MiniportAdapter &adapter = host.AddAdapter();
    const uint64_t before = plat::PoolAllocationCount();
    EXPECT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
    const uint64_t count = plat::PoolAllocationCount() - before;
    adapter.Halt();
    return count;
}

// Selects where a case breaks initialisation: at allocations with a pool tag, at a named system
// call, at the last allocation counted, or at the device, which takes writes short.
enum class Fault { Tag, Call, LastAllocation, ShortWrites };

struct UnwindCase {
    const char *name;
    Fault fault;
    // Read only for Fault::Tag. The call name and its status below are read only for Fault::Call.
    ULONG tag;
    const char *call;
    LONG callStatus;
    // What Initialize must return, which need not be the injected status: some steps replace it
    // and others tolerate the failure.
    NDIS_STATUS expected;
    bool errorLog;
};

// Names the case in test listings (the raw bytes would change from run to run).
[[maybe_unused]] void PrintTo(const UnwindCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnwindTest : public LifecycleTest, public ::testing::WithParamInterface<UnwindCase> {};

// One good initialisation runs first, to measure the allocations; the case's fault then strikes a
// second adapter of the same loaded module.
TEST_P(UnwindTest, FailingStepUnwindsAndLogsOnlyTheTransmitStart)
{
    const UnwindCase &c = GetParam();
    Host host;
    ASSERT_NO_FATAL_FAILURE(LoadBuild(host, "kn"));
    const uint64_t allocations = CountInitializeAllocations(host);
    ASSERT_GT(allocations, 0u);
    // Drops the events of the good run, so the log entries examined below belong to the failing
    // one.
    host.ClearEvents();

    // This is the second adapter of the host, so its device is number 1 in the calls below.
    ndis::MiniportAdapter &adapter = host.AddAdapter(ndis::AdapterOptions{"adapter1", {}, 13});
    switch (c.fault) {
    case Fault::Tag:
        plat::FaultFailTag(c.tag);
        break;
    case Fault::Call:
        plat::FaultFailCall(c.call, c.callStatus);
        break;
    case Fault::LastAllocation:
        // The transmit start is the last step, so the last allocation of an
        // initialisation is its own.
        plat::FaultFailNthAllocation(allocations);
        break;
    case Fault::ShortWrites:
        // Every write on bulk OUT 2 completes as success with half its bytes taken.
        host.Device(1)->InjectFault({sim::Fault::On::BulkOut, 0x03, sim::Fault::Action::Short, 8, 0, 1000});
        break;
    }
    const NDIS_STATUS status = adapter.Initialize();
    // The fault is cleared before anything else runs, so it cannot strike the halt or the unload
    // as well.
    plat::FaultClear();
    EXPECT_EQ(status, c.expected);
    if (c.fault == Fault::ShortWrites) {
        // The start-up messages all went out short.
        size_t shortWrites = 0;
        for (const sim::TrafficEvent &e : host.Device(1)->Traffic()) {
            // Half taken means 8 bytes, so a write counts only if it went to pipe 0x03 and was cut
            // to that length. The total proves that the fault really hit the three messages and
            // that the success above is not due to an idle fault.
            shortWrites += e.kind == sim::TrafficEvent::Kind::BulkOut && e.code == 0x03 && e.length == 8 ? 1 : 0;
        }
        EXPECT_EQ(shortWrites, 3u);
    }

    const auto logs = host.EventsOf<ndis::ErrorLogEvent>();
    if (c.errorLog) {
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].code, kErrorCodeOutOfResources);
        EXPECT_EQ(logs[0].values, std::vector<ULONG>{0});
    } else {
        EXPECT_TRUE(logs.empty());
    }
    // A failed Initialize has to undo its own steps, so there is nothing to halt. Cases whose
    // failure is tolerated leave a running adapter, which must be halted before the unload.
    if (status == NDIS_STATUS_SUCCESS) {
        adapter.Halt();
    }
    host.Unload();
    ExpectNoFindings(host);
}

// The expected status shows how each step reports. Failures of the framework device and the USB
// target come back as STATUS_UNSUCCESSFUL whatever was injected, a failed attribute call passes
// its status on, and a configuration that cannot be opened does not stop initialisation. Only the
// transmit start expects an error-log entry.
INSTANTIATE_TEST_SUITE_P(
    Steps, UnwindTest,
    ::testing::Values(
        UnwindCase{"AdapterMemory", Fault::Tag, POOL_TAG_ADAPTER, nullptr, 0, STATUS_INSUFFICIENT_RESOURCES, false},
        UnwindCase{"OidWorkItem", Fault::Call, 0, "NdisAllocateIoWorkItem", STATUS_INSUFFICIENT_RESOURCES,
                   STATUS_INSUFFICIENT_RESOURCES, false},
        UnwindCase{"Arbiter", Fault::Tag, POOL_TAG_SHARING, nullptr, 0, STATUS_INSUFFICIENT_RESOURCES, false},
        UnwindCase{"DeviceContext", Fault::Tag, POOL_TAG_DEVICE, nullptr, 0, STATUS_INSUFFICIENT_RESOURCES, false},
        UnwindCase{"ControlPort", Fault::Tag, POOL_TAG_PORT, nullptr, 0, STATUS_INSUFFICIENT_RESOURCES, false},
        UnwindCase{"FrameworkDevice", Fault::Call, 0, "WdfDeviceMiniportCreate", STATUS_INSUFFICIENT_RESOURCES,
                   STATUS_UNSUCCESSFUL, false},
        UnwindCase{"UsbTarget", Fault::Call, 0, "WdfUsbTargetDeviceCreateWithParameters",
                   STATUS_INSUFFICIENT_RESOURCES, STATUS_UNSUCCESSFUL, false},
        UnwindCase{"ConfigurationOpen", Fault::Call, 0, "NdisOpenConfigurationEx", NDIS_STATUS_FAILURE,
                   NDIS_STATUS_SUCCESS, false},
        UnwindCase{"RegistrationAttributes", Fault::Call, 0, "NdisMSetMiniportAttributes", NDIS_STATUS_RESOURCES,
                   NDIS_STATUS_RESOURCES, false},
        UnwindCase{"PhyAttributes", Fault::Tag, POOL_TAG_PHY_ATTRIBUTES, nullptr, 0, STATUS_INSUFFICIENT_RESOURCES,
                   false},
        UnwindCase{"DefaultPortSendThread", Fault::Call, 0, "PsCreateSystemThread", STATUS_INSUFFICIENT_RESOURCES,
                   STATUS_INSUFFICIENT_RESOURCES, false},
        // The start-up messages' results are not examined: short writes the
        // device reports as success do not stop initialisation.
        UnwindCase{"ShortMessageWrites", Fault::ShortWrites, 0, nullptr, 0, NDIS_STATUS_SUCCESS, false},
        UnwindCase{"TransmitStart", Fault::LastAllocation, 0, nullptr, 0, STATUS_INSUFFICIENT_RESOURCES, true}),
    [](const ::testing::TestParamInfo<UnwindCase> &info) { return std::string(info.param.name); });

// Every allocation of a full initialisation fails in turn: each run fails
// cleanly (or is forgiven), leaks nothing, and writes an error-log entry only
// when the failed allocation was the transmit start's (the tail of the run).
TEST_F(LifecycleTest, FailingEachAllocationInTurnUnwindsCleanly)
{
    // One loaded module serves the whole sweep, and each run adds an adapter with its own name and
    // interface index.
    Host host;
    ASSERT_NO_FATAL_FAILURE(LoadBuild(host, "kn"));
    const uint64_t allocations = CountInitializeAllocations(host);
    ASSERT_GT(allocations, 0u);

    // The transmit start makes thousands of blocks (descriptor buffers, the
    // write ring's slots): past its first few, every 97th and its last few
    // stand for the rest.
    std::set<uint64_t> logged;
    // Steps by one until 16 past the first logged allocation, then by 97, then by one again from
    // the eighth before the end. With 5000 allocations and the first log at 100, it tries 1 to
    // 116, then 213, 310 and so on, then 4992 to 5000. The minimum keeps a long step from jumping
    // over that tail, and the subtraction cannot wrap because this branch needs n + 8 below the
    // total.
    auto next = [&](uint64_t n) {
        if (logged.empty() || n < *logged.begin() + 16 || n + 8 >= allocations) {
            return n + 1;
        }
        return std::min(n + 97, allocations - 8);
    };
    // Allocations are skipped, so the closing comparison needs the numbers really tried and not a
    // plain range.
    std::set<uint64_t> tried;
    for (uint64_t n = 1; n <= allocations; n = next(n)) {
        tried.insert(n);
        host.ClearEvents();
        ndis::MiniportAdapter &adapter =
            host.AddAdapter(ndis::AdapterOptions{"adapter" + std::to_string(n), {}, (NET_IFINDEX)(20 + n)});
        // Armed after AddAdapter, at the point where the counting run read its first value, so n
        // refers to the same allocation in both.
        plat::FaultFailNthAllocation(n);
        const NDIS_STATUS status = adapter.Initialize();
        plat::FaultClear();
        const auto logs = host.EventsOf<ndis::ErrorLogEvent>();
        ASSERT_LE(logs.size(), 1u) << "allocation " << n;
        if (!logs.empty()) {
            EXPECT_EQ(logs[0].code, kErrorCodeOutOfResources) << "allocation " << n;
            EXPECT_EQ(logs[0].values, std::vector<ULONG>{0}) << "allocation " << n;
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
            logged.insert(n);
        }
        // Some failed allocations are tolerated and leave a working adapter; it must be halted
        // before the pool is checked.
        if (status == NDIS_STATUS_SUCCESS) {
            adapter.Halt();
        }
        // Checking after each run ties a leak to the allocation that caused it. The module is
        // still loaded, so this also requires that the driver keeps no pool block of its own
        // between adapters.
        for (const auto &[tag, stats] : plat::PoolLedger()) {
            EXPECT_EQ(stats.liveBlocks, 0u) << "allocation " << n << ", tag " << plat::PoolTagName(tag);
        }
    }
    // The logged runs are exactly the last allocations: the transmit start's.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(*logged.rbegin(), allocations);
    // From the first logged allocation on, each one tried must have logged, without a gap. A step
    // placed after the transmit start in the initialisation, or a silent failure inside it, would
    // break this equality.
    EXPECT_EQ(logged, std::set<uint64_t>(tried.find(*logged.begin()), tried.end()));
    host.Unload();
    ExpectNoFindings(host);
}

// ---- Surprise removal -----------------------------------------------------------------------

TEST_F(LifecycleTest, StoppedAndQueryRemovedChangeNoFlag)
{
    Host host;
    ASSERT_NO_FATAL_FAILURE(LoadBuild(host, "kn"));
    ndis::MiniportAdapter &adapter = host.AddAdapter();
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);

    // Neither event means that the device has gone, so sends and OIDs must not be refused as they
    // are after a surprise removal.
    adapter.PnPEvent(NdisDevicePnPEventQueryRemoved);
    adapter.PnPEvent(NdisDevicePnPEventStopped);
    for (NDIS_STATUS s : host.SendFrames(adapter, 0, {kDataFrame})) {
        EXPECT_NE(s, NDIS_STATUS_ADAPTER_REMOVED);
    }
    // NDIS_STATUS_FAILURE is the answer a removed adapter gives to OIDs, so any other status shows
    // that it is not taken for removed.
    EXPECT_NE(host.Query(adapter, kOidGenCurrentLookahead, 4).result.status, NDIS_STATUS_FAILURE);

    adapter.Halt();
    host.Unload();
    ExpectNoFindings(host);
}

TEST_F(LifecycleTest, AfterSurpriseRemovalOidsFailAtOnceAndSendsAreRefused)
{
    Host host;
    ASSERT_NO_FATAL_FAILURE(LoadBuild(host, "kn"));
    ndis::MiniportAdapter &adapter = host.AddAdapter();
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);
    // The restart is needed for the send check below: the paused state ranks before removal when a
    // status is chosen, so a paused adapter would answer NDIS_STATUS_PAUSED.
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);

    adapter.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
    // Ordinary and direct requests enter the driver through different handlers, so each has to
    // notice the removal itself.
    for (bool direct : {false, true}) {
        const host::OidReply reply = host.Query(adapter, kOidGenCurrentLookahead, 4, 0, direct);
        EXPECT_EQ(reply.result.status, NDIS_STATUS_FAILURE) << (direct ? "direct" : "ordinary");
        // The request must be completed within the call; a pended one would wait on a device that
        // is no longer there.
        EXPECT_FALSE(reply.result.pended) << (direct ? "direct" : "ordinary");
    }
    for (NDIS_STATUS s : host.SendFrames(adapter, 0, {kDataFrame, kDataFrame})) {
        EXPECT_EQ(s, NDIS_STATUS_ADAPTER_REMOVED);
    }
    // A halt after the removal runs the same steps.
    adapter.Halt();
    host.Unload();
    ExpectNoFindings(host);
}

}  // namespace
