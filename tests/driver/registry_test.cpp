// Registry parameter tables read through the NDIS stand-in's per-adapter
// registry: range checks and defaults per keyword, the table reader's row
// types and widths, the NetworkAddress override, and a clean failure when a
// settings part cannot be allocated.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "device/device.h"
#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "port/control_port.h"
#include "station/station_registry.h"

using namespace tavro;
using ndis::RegistryValue;

namespace {

using Registry = std::map<std::string, RegistryValue>;

// What one adapter initialisation reads: the device table into a device
// context, the control-port and station tables into the settings parts.
struct Readout {
    // Held whole rather than as settings alone, so tests can also check that fields beside the
    // settings, such as MacAddress, stay untouched.
    DEVICE_CONTEXT device;
    // This and the station part are copies, still readable after ReadAll has freed the settings
    // they came from.
    CONTROL_PORT_SETTINGS control;
    STATION_REG_PARAMS station;
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The platform is started once per process and shared by the tests that follow.
        if (!plat::PlatformStarted()) {
            plat::PlatformStart(plat::ClockMode::Virtual);
        }
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    }
    void TearDown() override
    {
        // Any fault still armed is dropped first, so a test that stopped early does not pass it on
        // to the next one.
        plat::FaultClear();
        // Each pool tag must be back to zero live blocks, so a settings part that a test or the
        // driver forgot to free fails here under its tag.
        for (const auto &[tag, stats] : plat::PoolLedger()) {
            EXPECT_EQ(stats.liveBlocks, 0u) << "tag " << plat::PoolTagName(tag);
        }
        for (const plat::Finding &f : plat::VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
    }

    // Opens the adapter's configuration and returns the handle, which the caller must close with
    // NdisCloseConfiguration. The check inside is an EXPECT because a fatal assert cannot be used
    // in a function that returns a value.
    static NDIS_HANDLE Open(ndis::MiniportAdapter &miniport)
    {
        NDIS_CONFIGURATION_OBJECT object;
        std::memset(&object, 0, sizeof(object));
        // NDIS tells the layout of the request from the type, revision and size in its header, so
        // the three must belong together.
        object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
        object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
        object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
        object.NdisHandle = miniport.Handle();
        NDIS_HANDLE handle = nullptr;
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &handle), NDIS_STATUS_SUCCESS);
        return handle;
    }

    // Reads the three tables the way adapter initialisation does; without
    // `open` no configuration handle is given (a failed open).
    static void ReadAll(const Registry &registry, Readout *out, bool open = true)
    {
        ndis::MiniportAdapter miniport(nullptr, ndis::AdapterOptions{"adapter0", registry, 12});
        ADAPTER adapter;
        // Only the miniport handle is filled in; the rest of the adapter stays zero, which is all
        // that the settings allocation gets to work with here.
        std::memset(&adapter, 0, sizeof(adapter));
        adapter.MiniportAdapterHandle = miniport.Handle();
        // Later checks that MacAddress is still all zeros depend on this fill.
        std::memset(out, 0, sizeof(*out));

        // A null handle is passed on to both readers below, which must then fall back to their
        // defaults instead of failing.
        NDIS_HANDLE config = open ? Open(miniport) : nullptr;
        PADAPTER_SETTINGS settings = nullptr;
        ASSERT_EQ(AdapterSettingsAllocate(&adapter, config, &settings), NDIS_STATUS_SUCCESS);
        ASSERT_NE(settings, nullptr);
        ASSERT_NE(settings->ControlPort, nullptr);
        ASSERT_NE(settings->Station, nullptr);
        // The allocation is expected to leave this part out and create only the control-port and
        // station parts.
        EXPECT_EQ(settings->SoftAp, nullptr);
        // Copied by value because the parts are released at the end of this function.
        out->control = *settings->ControlPort;
        out->station = *settings->Station;
        DeviceReadRegistry(&out->device, config);
        // With open set to false there is no handle to close.
        if (config != nullptr) {
            NdisCloseConfiguration(config);
        }
        AdapterSettingsFree(settings);
    }
};

// ---- One keyword at a time -------------------------------------------------------------

struct KeywordCase {
    const char *keyword;
    RegistryValue value;
    // An accessor function rather than an offset, because the targets sit in three different
    // structures and RadioOff is narrower than a ULONG.
    ULONG (*field)(const Readout &);
    ULONG expected;
};

// These accessors share one signature so that the case table can name any target.
// BSSEntryExpireTime has two, one for each structure that takes the keyword.
ULONG FragmentationThreshold(const Readout &r) { return r.device.RegistrySettings.FragmentationThreshold; }
ULONG TransmitBuffers(const Readout &r) { return r.device.RegistrySettings.TransmitBuffers; }
ULONG RtsThreshold(const Readout &r) { return r.device.RegistrySettings.RtsThreshold; }
ULONG BeaconPeriod(const Readout &r) { return r.device.RegistrySettings.BeaconPeriod; }
ULONG LowerBase(const Readout &r) { return r.device.RegistrySettings.NumRxBuffersLowerBase; }
ULONG MaximumTxRate(const Readout &r) { return r.device.RegistrySettings.MaximumTxRate; }
ULONG RadioOff(const Readout &r) { return r.device.RadioOff; }
ULONG ControlExpire(const Readout &r) { return r.control.BSSEntryExpireTime; }
ULONG StationExpire(const Readout &r) { return r.station.BSSEntryExpireTime; }
ULONG InterScanTime(const Readout &r) { return r.control.InterScanTime; }
ULONG AdhocMax(const Readout &r) { return r.station.AdhocStationMaxCount; }

// Each case builds a registry with a single value and reads all the tables from it, then looks at
// one field. A value that is out of range or unreadable must give the row's default, never the
// nearest bound.
TEST_F(RegistryTest, EachKeywordTakesItsValueInRangeAndItsDefaultOtherwise)
{
    // Some cases sit on either side of a bound: 255 gives 2346 while 256 is taken. RadioOff with
    // 0x101 shows that the range check comes before the narrowing to one byte, since the low byte
    // alone would be 1 and pass. "1F4" would be 500 in hexadecimal, but this decimal row falls
    // back to 100.
    const KeywordCase cases[] = {
        // Below the minimum: the default, not the minimum.
        {"FragmentationThreshold", RegistryValue::Dword(255), FragmentationThreshold, 2346},
        {"FragmentationThreshold", RegistryValue::Dword(256), FragmentationThreshold, 256},
        {"*TransmitBuffers", RegistryValue::Dword(0), TransmitBuffers, 64},
        {"*TransmitBuffers", RegistryValue::Dword(1), TransmitBuffers, 1},
        // A minimum of 0 takes 0.
        {"RTSThreshold", RegistryValue::Dword(0), RtsThreshold, 0},
        // Above the maximum: the default, not the maximum.
        {"RTSThreshold", RegistryValue::Dword(2348), RtsThreshold, 2347},
        {"MaximumTxRate", RegistryValue::Dword(1), MaximumTxRate, 48},
        {"NumRXBuffersLowerBase", RegistryValue::Dword(100), LowerBase, 100},
        // -1 stored as a DWORD compares as 4294967295: the default in both
        // objects that read the keyword.
        {"BSSEntryExpireTime", RegistryValue::Dword(0xFFFFFFFFu), ControlExpire, 750000000},
        {"BSSEntryExpireTime", RegistryValue::Dword(0xFFFFFFFFu), StationExpire, 750000000},
        {"BSSEntryExpireTime", RegistryValue::Dword(2000000000), ControlExpire, 2000000000},
        {"BSSEntryExpireTime", RegistryValue::Dword(2000000000), StationExpire, 2000000000},
        // The one-byte row.
        {"RadioOff", RegistryValue::Dword(2), RadioOff, 0},
        {"RadioOff", RegistryValue::Dword(1), RadioOff, 1},
        {"RadioOff", RegistryValue::Dword(0x101), RadioOff, 0},
        // Integer rows read text as decimal; hexadecimal text is unreadable.
        {"BeaconPeriod", RegistryValue::String("500"), BeaconPeriod, 500},
        {"BeaconPeriod", RegistryValue::String("1F4"), BeaconPeriod, 100},
        {"BeaconPeriod", RegistryValue::String("0x1F4"), BeaconPeriod, 100},
        {"BeaconPeriod", RegistryValue::String("-200"), BeaconPeriod, 100},
        // Values of a non-integer type are unreadable.
        {"InterScanTime", RegistryValue::Multi({"60"}), InterScanTime, 30},
        {"AdhocStationMaxCount", RegistryValue::Binary({0x20, 0, 0, 0}), AdhocMax, 64},
        // Keywords compare without case.
        {"adhocstationmaxcount", RegistryValue::Dword(32), AdhocMax, 32},
    };
    for (const KeywordCase &c : cases) {
        Readout r;
        // A fatal assert inside ReadAll only leaves ReadAll. This wrapper ends the test as well,
        // before a half-filled readout is compared.
        ASSERT_NO_FATAL_FAILURE(ReadAll({{c.keyword, c.value}}, &r));
        // Both the number and the text are printed, since a case may carry either.
        EXPECT_EQ(c.field(r), c.expected) << c.keyword << " = " << c.value.dword << c.value.text;
    }
}

// ---- Whole tables -----------------------------------------------------------------------

// The values every table gives without a registry value.
void ExpectAllDefaults(const Readout &r)
{
    // These numbers repeat the defaults of the driver's tables, so changing a default there means
    // changing it here too.
    const DEVICE_REGISTRY_SETTINGS &d = r.device.RegistrySettings;
    EXPECT_EQ(d.ReceiveBuffers, 64u);
    EXPECT_EQ(d.TransmitBuffers, 64u);
    EXPECT_EQ(r.device.RadioOff, 0u);
    EXPECT_EQ(d.MaximumTxRate, 48u);
    EXPECT_EQ(d.MultipleMacAddressEnabled, 1u);
    EXPECT_EQ(d.MaxRxPacketsToProcess, 10u);
    EXPECT_EQ(d.MinPacketsSentForTxRateUpdate, 30u);
    EXPECT_EQ(d.TxFailureThresholdForRateFallback, 125u);
    EXPECT_EQ(d.TxFailureThresholdForRateIncrease, 35u);
    EXPECT_EQ(d.TxFailureThresholdForRoam, 350u);
    EXPECT_EQ(d.TxDataRateFallbackSkipLevel, 3u);
    EXPECT_EQ(d.RtsThreshold, 2347u);
    EXPECT_EQ(d.FragmentationThreshold, 2346u);
    EXPECT_EQ(d.BeaconPeriod, 100u);
    EXPECT_EQ(d.NumRxBuffersUpperLimit, 128u);
    EXPECT_EQ(d.NumRxBuffersLowerBase, 64u);
    // With no usable NetworkAddress value the override is marked as not valid.
    EXPECT_EQ(d.NetworkAddressValid, 0u);

    EXPECT_EQ(r.control.BSSEntryMaxCount, 128u);
    EXPECT_EQ(r.control.BSSEntryExpireTime, 750000000u);
    EXPECT_EQ(r.control.RSSILinkQualityThreshold, 15u);
    EXPECT_EQ(r.control.ActiveScanChannelCount, 3u);
    EXPECT_EQ(r.control.PassiveScanChannelCount, 2u);
    EXPECT_EQ(r.control.ScanRescheduleTime, 300u);
    EXPECT_EQ(r.control.InterScanTime, 30u);

    EXPECT_EQ(r.station.AdhocStationMaxCount, 64u);
    // The same keyword feeds the control-port part, and both must have the same default.
    EXPECT_EQ(r.station.BSSEntryExpireTime, 750000000u);
    EXPECT_EQ(r.station.LostAPRoamBeaconCount, 5u);
    EXPECT_EQ(r.station.RSSIRoamBeaconCount, 15u);
}

TEST_F(RegistryTest, EmptyRegistryAndFailedOpenGiveEveryDefault)
{
    Readout r;
    // Here the configuration opens but holds no values, so every row takes its missing-value path.
    ASSERT_NO_FATAL_FAILURE(ReadAll({}, &r));
    ExpectAllDefaults(r);

    // A configuration that could not be opened: no handle, whatever the
    // registry holds.
    const Registry full = {{"RTSThreshold", RegistryValue::Dword(500)},
                           {"BSSEntryMaxCount", RegistryValue::Dword(64)},
                           {"NetworkAddress", RegistryValue::String("02-11-22-33-44-55")}};
    // The three values would all be accepted through an open handle, 500 for RTSThreshold for
    // example, so defaults here prove that the registry was not consulted.
    ASSERT_NO_FATAL_FAILURE(ReadAll(full, &r, false));
    ExpectAllDefaults(r);
}

// Every keyword at once with a distinct in-range value: each lands in its
// own field, so no two rows share a target and none writes past its field.
TEST_F(RegistryTest, EveryKeywordLandsInItsOwnField)
{
    // Every value differs from the others and from its row's default, for example 65 against 64
    // for *ReceiveBuffers. A row that is skipped, or that writes to another row's field, therefore
    // shows up as a mismatch.
    const Registry registry = {
        {"*ReceiveBuffers", RegistryValue::Dword(65)},
        {"*TransmitBuffers", RegistryValue::Dword(2)},
        {"RadioOff", RegistryValue::Dword(1)},
        {"MaximumTxRate", RegistryValue::Dword(3)},
        {"MultipleMacAddressEnabled", RegistryValue::Dword(0)},
        {"MaxRxPacketsToProcess", RegistryValue::Dword(4)},
        {"MinPacketsSentForTxRateUpdate", RegistryValue::Dword(11)},
        {"TxFailureThresholdForRateFallback", RegistryValue::Dword(51)},
        {"TxFailureThresholdForRateIncrease", RegistryValue::Dword(5)},
        {"TxFailureThresholdForRoam", RegistryValue::Dword(301)},
        {"TxDataRateFallbackSkipLevel", RegistryValue::Dword(6)},
        {"RTSThreshold", RegistryValue::Dword(7)},
        {"FragmentationThreshold", RegistryValue::Dword(257)},
        {"BeaconPeriod", RegistryValue::Dword(101)},
        {"NumRXBuffersUpperLimit", RegistryValue::Dword(66)},
        {"NumRXBuffersLowerBase", RegistryValue::Dword(67)},
        {"BSSEntryMaxCount", RegistryValue::Dword(17)},
        {"BSSEntryExpireTime", RegistryValue::Dword(150000001)},
        {"RSSILinkQualityThreshold", RegistryValue::Dword(8)},
        {"ActiveScanChannelCount", RegistryValue::Dword(9)},
        {"PassiveScanChannelCount", RegistryValue::Dword(10)},
        {"ScanRescheduleTime", RegistryValue::Dword(12)},
        {"InterScanTime", RegistryValue::Dword(13)},
        {"AdhocStationMaxCount", RegistryValue::Dword(18)},
        {"LostAPRoamBeaconCount", RegistryValue::Dword(14)},
        {"RSSIRoamBeaconCount", RegistryValue::Dword(19)},
    };
    Readout r;
    ASSERT_NO_FATAL_FAILURE(ReadAll(registry, &r));
    const DEVICE_REGISTRY_SETTINGS &d = r.device.RegistrySettings;
    // Pairs of actual and expected values. The 26 keywords fill 27 fields, because
    // BSSEntryExpireTime lands in both the control-port and the station part.
    const std::vector<std::pair<ULONG, ULONG>> fields = {
        {d.ReceiveBuffers, 65}, {d.TransmitBuffers, 2}, {r.device.RadioOff, 1}, {d.MaximumTxRate, 3},
        {d.MultipleMacAddressEnabled, 0}, {d.MaxRxPacketsToProcess, 4}, {d.MinPacketsSentForTxRateUpdate, 11},
        {d.TxFailureThresholdForRateFallback, 51}, {d.TxFailureThresholdForRateIncrease, 5},
        {d.TxFailureThresholdForRoam, 301}, {d.TxDataRateFallbackSkipLevel, 6}, {d.RtsThreshold, 7},
        {d.FragmentationThreshold, 257}, {d.BeaconPeriod, 101}, {d.NumRxBuffersUpperLimit, 66},
        {d.NumRxBuffersLowerBase, 67}, {r.control.BSSEntryMaxCount, 17},
        {r.control.BSSEntryExpireTime, 150000001}, {r.control.RSSILinkQualityThreshold, 8},
        {r.control.ActiveScanChannelCount, 9}, {r.control.PassiveScanChannelCount, 10},
        {r.control.ScanRescheduleTime, 12}, {r.control.InterScanTime, 13}, {r.station.AdhocStationMaxCount, 18},
        {r.station.BSSEntryExpireTime, 150000001}, {r.station.LostAPRoamBeaconCount, 14},
        {r.station.RSSIRoamBeaconCount, 19},
    };
    // A failure reports the position in the list above, counted from zero: field 2 is RadioOff.
    for (size_t i = 0; i < fields.size(); i++) {
        EXPECT_EQ(fields[i].first, fields[i].second) << "field " << i;
    }
    // The RadioOff byte is one byte wide: its neighbour is untouched.
    for (UCHAR b : r.device.MacAddress) {
        EXPECT_EQ(b, 0u);
    }
}

// ---- The table reader itself ------------------------------------------------------------

struct Target {
    ULONG hex;
    ULONG skipped;
    // Two bytes wide and directly followed by guard, so a four-byte store here would overwrite
    // guard and be noticed.
    USHORT narrow;
    USHORT guard;
    ULONG odd;
    ULONG missing;
};

TEST_F(RegistryTest, ReaderHonoursRowTypesAndWidths)
{
    // After name and type, a row gives the block offset, the field offset, the width in bytes, the
    // default, the minimum and the maximum. The Narrow row's maximum admits 0x12345 so that a
    // value wider than its field gets as far as the store. The Missing row splits its offset into
    // 4 and the remainder to show that the reader adds the two.
    const REG_PARAM table[] = {
        {NDIS_STRING_CONST("Hex"), NdisParameterHexInteger, 0, (ULONG)FIELD_OFFSET(Target, hex), 4, 1, 0, 1000},
        // A string row is skipped: its target keeps what it held.
        {NDIS_STRING_CONST("Skipped"), NdisParameterString, 0, (ULONG)FIELD_OFFSET(Target, skipped), 4, 1, 0, 1000},
        // Two bytes wide: the low 16 bits, the next field untouched.
        {NDIS_STRING_CONST("Narrow"), NdisParameterInteger, 0, (ULONG)FIELD_OFFSET(Target, narrow), 2, 1, 0,
         0x12345},
        // A width other than 1, 2 or 4 writes nothing, though the value counts.
        {NDIS_STRING_CONST("Odd"), NdisParameterInteger, 0, (ULONG)FIELD_OFFSET(Target, odd), 3, 1, 0, 1000},
        {NDIS_STRING_CONST("Missing"), NdisParameterInteger, 4, (ULONG)FIELD_OFFSET(Target, missing) - 4, 4, 9, 0,
         1000},
    };
    // Skipped does have a value here, so that row is passed over for its type and not for lack of
    // data. Missing is left out on purpose to reach its default.
    ndis::MiniportAdapter miniport(
        nullptr, ndis::AdapterOptions{"adapter0",
                                      {{"Hex", RegistryValue::String("1F4")},
                                       {"Skipped", RegistryValue::Dword(5)},
                                       {"Narrow", RegistryValue::Dword(0x12345)},
                                       {"Odd", RegistryValue::Dword(7)}},
                                      12});
    NDIS_HANDLE config = Open(miniport);
    Target t;
    // The pattern makes an untouched field recognisable: a ULONG that was never written still
    // reads 0xEEEEEEEE.
    std::memset(&t, 0xEE, sizeof(t));

    // Hex, Narrow and Odd count as taken. Skipped is not read, and Missing gets its default, which
    // does not count.
    EXPECT_EQ(RegistryReadTable(&t, config, table, ARRAYSIZE(table)), 3u);
    // A hexadecimal row reads the text "1F4" as 500, where a decimal row would reject it.
    EXPECT_EQ(t.hex, 500u);
    EXPECT_EQ(t.skipped, 0xEEEEEEEEu);
    // 0x12345 passes the range check in full, then loses its upper bits in the two-byte store.
    EXPECT_EQ(t.narrow, 0x2345u);
    EXPECT_EQ(t.guard, 0xEEEEu);
    EXPECT_EQ(t.odd, 0xEEEEEEEEu);
    EXPECT_EQ(t.missing, 9u);   // block offset and field offset add up

    // Without a handle nothing is taken and every written row has its default.
    EXPECT_EQ(RegistryReadTable(&t, nullptr, table, ARRAYSIZE(table)), 0u);
    // The field held 500 from the first read, so a default overwrites an earlier value and does
    // not just fill an empty field.
    EXPECT_EQ(t.hex, 1u);
    EXPECT_EQ(t.narrow, 1u);
    NdisCloseConfiguration(config);
}

// ---- NetworkAddress ---------------------------------------------------------------------

struct AddressCase {
    const char *text;   // nullptr: no NetworkAddress value
    bool valid;
};

TEST_F(RegistryTest, NetworkAddressIsKeptOnlyWhenUnicastLocalAndSixBytes)
{
    // The two lowest bits of the first byte decide: bit 0 marks a group address and bit 1 a
    // locally administered one. 0x02 and 0x0A have only bit 1 of the two set and pass; 0x00 lacks
    // it, while 0x03 and 0xFF also have bit 0. The accepted texts cover the forms with and without
    // dashes.
    const AddressCase cases[] = {
        {"02-11-22-33-44-55", true},
        {"0A1122334455", true},
        {"00-11-22-33-44-55", false},   // universally administered
        {"03-11-22-33-44-55", false},   // group address
        {"FF-FF-FF-FF-FF-FF", false},   // broadcast
        {"00-00-00-00-00-00", false},   // all zero
        {"02-11-22-33-44", false},      // five bytes
        {"02-11-22-33-44-55-66", false},// seven bytes
        {"not an address", false},
        {nullptr, false},
    };
    for (const AddressCase &c : cases) {
        Registry registry;
        // A null text leaves the registry empty, which is not the same as storing an empty string.
        if (c.text != nullptr) {
            registry["NetworkAddress"] = RegistryValue::String(c.text);
        }
        Readout r;
        ASSERT_NO_FATAL_FAILURE(ReadAll(registry, &r));
        const DEVICE_REGISTRY_SETTINGS &d = r.device.RegistrySettings;
        EXPECT_EQ(d.NetworkAddressValid, c.valid ? 1u : 0u) << (c.text ? c.text : "(none)");
        if (c.valid) {
            // Masking with 0x03 keeps just the group and local bits, so 0x0A gives 0x02 as well.
            EXPECT_EQ(d.NetworkAddress[0] & 0x03, 0x02) << c.text;
            // Both accepted texts end in 55, so this shows that the copy reached the sixth byte.
            EXPECT_EQ(d.NetworkAddress[5], 0x55) << c.text;
        }
        // The adapter's own address is never replaced.
        for (UCHAR b : r.device.MacAddress) {
            EXPECT_EQ(b, 0u) << (c.text ? c.text : "(none)");
        }
    }
}

// ---- Allocation failures ----------------------------------------------------------------

TEST_F(RegistryTest, AllocationFailureOfAnyPartFailsAndLeavesNothing)
{
    // Created before any fault is armed, so the host's own setup cannot use up the count.
    ndis::MiniportAdapter miniport(nullptr, ndis::AdapterOptions{});
    ADAPTER adapter;
    std::memset(&adapter, 0, sizeof(adapter));
    adapter.MiniportAdapterHandle = miniport.Handle();

    // The block itself, the control-port part, the station part.
    for (uint64_t n = 1; n <= 3; n++) {
        // Starts as a non-null pointer that is never followed, so the null check below proves that
        // the failing call wrote its output.
        PADAPTER_SETTINGS settings = reinterpret_cast<PADAPTER_SETTINGS>(&adapter);
        plat::FaultFailNthAllocation(n);
        EXPECT_EQ(AdapterSettingsAllocate(&adapter, nullptr, &settings), STATUS_INSUFFICIENT_RESOURCES) << n;
        // Disarmed at once so that the next round starts afresh.
        plat::FaultClear();
        EXPECT_EQ(settings, nullptr) << n;
        // For n = 3 the block and the control-port part already exist when the station part fails,
        // and both must have been given back.
        for (const auto &[tag, stats] : plat::PoolLedger()) {
            EXPECT_EQ(stats.liveBlocks, 0u) << "allocation " << n << ", tag " << plat::PoolTagName(tag);
        }
    }
    // The fourth allocation is not the settings' any more.
    PADAPTER_SETTINGS settings = nullptr;
    // The call makes three allocations, so a fault on the fourth must leave it successful. If a
    // part is added to the settings, this number and the loop bound above have to grow with it.
    plat::FaultFailNthAllocation(4);
    EXPECT_EQ(AdapterSettingsAllocate(&adapter, nullptr, &settings), NDIS_STATUS_SUCCESS);
    // The fault has not fired yet and would otherwise hit a later allocation.
    plat::FaultClear();
    AdapterSettingsFree(settings);
    // Freeing null settings must be accepted and do nothing.
    AdapterSettingsFree(nullptr);
}

}  // namespace
