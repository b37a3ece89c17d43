// The device's 802.11 attribute builders and capability answers, called
// directly on a device context: the five PHY records field by field, the
// PHY array's allocation and release, the power-management blocks, and each
// capability answer with a buffer that fits and one that does not.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <tavro_platform/control.h>

#include "device/device.h"
#include "device/device_attributes.h"
#include "driver/pool_tags.h"

using namespace tavro;

namespace {

constexpr UCHAR kGuard = 0xCC;

// The rates every PHY record and the rate set carry, in units of 500 kbit/s.
const UCHAR kRates[] = {2, 4, 11, 22, 12, 18, 24, 36};

class DeviceAttributesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!plat::PlatformStarted()) {
            plat::PlatformStart(plat::ClockMode::Virtual);
        }
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
        std::memset(&device_, 0, sizeof(device_));
        const UCHAR mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        std::memcpy(device_.MacAddress, mac, sizeof(mac));
        std::memset(&attributes_, 0, sizeof(attributes_));
        // The caller's header, which the builder leaves alone.
        attributes_.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;
        attributes_.Header.Revision = NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_2;
        attributes_.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_2;
    }
    void TearDown() override
    {
        plat::FaultClear();
        const auto ledger = plat::PoolLedger();
        const auto phy = ledger.find(POOL_TAG_PHY_ATTRIBUTES);
        if (phy != ledger.end()) {
            EXPECT_EQ(phy->second.liveBlocks, 0u) << "PHY attribute array left allocated";
        }
        for (const plat::Finding &f : plat::VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
    }

    static plat::PoolTagStats PhyPool()
    {
        const auto ledger = plat::PoolLedger();
        const auto it = ledger.find(POOL_TAG_PHY_ATTRIBUTES);
        return it != ledger.end() ? it->second : plat::PoolTagStats{};
    }

    DEVICE_CONTEXT device_;
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attributes_;
};

// ---- PHY records ----------------------------------------------------------------------

// What distinguishes one record from the others: its type and its
// PHY-specific attributes (12 bytes, the size of the largest member).
struct PhyRecordCase {
    ULONG phyType;
    UCHAR specific[12];
};

// In registration order. OFDM: uFrequencyBandsSupported 3. ERP: short
// preamble, PBCC and channel agility TRUE, uHRCCAModeSupported 1 (at offset
// 4), then ERP-PBCC, DSSS-OFDM and short slot time TRUE.
const PhyRecordCase kPhyRecords[] = {
    {8, {}},                                     // VHT
    {2, {}},                                     // DSSS
    {6, {1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 0}},   // ERP
    {7, {}},                                     // HT
    {4, {3, 0, 0, 0}},                           // OFDM
};

// A record with the given type and PHY-specific bytes and every value common
// to the five records; everything else zero.
DOT11_PHY_ATTRIBUTES ExpectedRecord(const PhyRecordCase &c)
{
    DOT11_PHY_ATTRIBUTES r;
    std::memset(&r, 0, sizeof(r));
    r.Header.Type = 0x80;
    r.Header.Revision = 1;
    r.Header.Size = 1092;
    r.PhyType = static_cast<DOT11_PHY_TYPE>(c.phyType);
    r.bHardwarePhyState = TRUE;
    r.bSoftwarePhyState = TRUE;
    r.bCFPollable = TRUE;
    r.uMPDUMaxLength = 2342;
    r.TempType = dot11_temp_type_1;
    r.DiversitySupport = dot11_diversity_support_fixedlist;
    std::memcpy(&r.PhySpecificAttributes, c.specific, sizeof(c.specific));
    r.uNumberSupportedPowerLevels = 2;
    r.TxPowerLevels[0] = 10;
    r.TxPowerLevels[1] = 20;
    r.uNumDataRateMappingEntries = 8;
    for (size_t i = 0; i < sizeof(kRates); i++) {
        r.DataRateMappingEntries[i].ucDataRateIndex = kRates[i];
        r.DataRateMappingEntries[i].ucDataRateFlag = 0;
        r.DataRateMappingEntries[i].usDataRateValue = kRates[i];
        r.SupportedDataRatesValue.ucSupportedTxDataRatesValue[i] = kRates[i];
    }
    return r;
}

TEST_F(DeviceAttributesTest, BuildsTheCoreAndFivePhyRecords)
{
    ASSERT_EQ(DeviceBuildDot11Attributes(&device_, &attributes_), NDIS_STATUS_SUCCESS);

    EXPECT_EQ(attributes_.Header.Type, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES);
    EXPECT_EQ(attributes_.Header.Revision, 2u);
    EXPECT_EQ(attributes_.Header.Size, 56u);
    EXPECT_EQ(attributes_.OpModeCapability, 4u);
    EXPECT_EQ(attributes_.NumOfTXBuffers, 256u);
    EXPECT_EQ(attributes_.NumOfRXBuffers, 256u);
    EXPECT_TRUE(attributes_.MultiDomainCapabilityImplemented);
    ASSERT_EQ(attributes_.NumSupportedPhys, 5u);
    ASSERT_NE(attributes_.SupportedPhyAttributes, nullptr);
    // The builder adds only the PHY array; the other blocks are not its own.
    EXPECT_EQ(attributes_.ExtSTAAttributes, nullptr);
    EXPECT_EQ(attributes_.VWiFiAttributes, nullptr);
    EXPECT_EQ(attributes_.ExtAPAttributes, nullptr);

    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE("record " + std::to_string(i) + ", PHY type " + std::to_string(kPhyRecords[i].phyType));
        const DOT11_PHY_ATTRIBUTES &got = attributes_.SupportedPhyAttributes[i];
        const DOT11_PHY_ATTRIBUTES want = ExpectedRecord(kPhyRecords[i]);
        EXPECT_EQ(got.PhyType, want.PhyType);
        EXPECT_EQ(got.Header.Size, 1092u);
        EXPECT_EQ(0, std::memcmp(&got.PhySpecificAttributes, &want.PhySpecificAttributes,
                                 sizeof(want.PhySpecificAttributes)));
        EXPECT_EQ(got.uNumDataRateMappingEntries, 8u);
        // The transmit list ends with a zero after 36.
        EXPECT_EQ(got.SupportedDataRatesValue.ucSupportedTxDataRatesValue[7], 36);
        EXPECT_EQ(got.SupportedDataRatesValue.ucSupportedTxDataRatesValue[8], 0);
        // Every other byte, padding included: the values above and zeros.
        EXPECT_EQ(0, std::memcmp(&got, &want, sizeof(want)));
    }
    DeviceFreePhyAttributes(&device_, &attributes_);
}

TEST_F(DeviceAttributesTest, PhyArrayIsOneQemGBlockFreedOnce)
{
    const plat::PoolTagStats before = PhyPool();
    ASSERT_EQ(DeviceBuildDot11Attributes(&device_, &attributes_), NDIS_STATUS_SUCCESS);
    const plat::PoolTagStats built = PhyPool();
    EXPECT_EQ(built.allocations, before.allocations + 1);
    EXPECT_EQ(built.liveBytes, before.liveBytes + 5 * 1092);

    DeviceFreePhyAttributes(&device_, &attributes_);
    EXPECT_EQ(attributes_.SupportedPhyAttributes, nullptr);
    EXPECT_EQ(PhyPool().liveBlocks, before.liveBlocks);
    // A second release finds nothing to free.
    DeviceFreePhyAttributes(&device_, &attributes_);
    EXPECT_EQ(PhyPool().frees, before.frees + 1);
}

TEST_F(DeviceAttributesTest, AllocationFailureLeavesNoArray)
{
    attributes_.SupportedPhyAttributes = reinterpret_cast<PDOT11_PHY_ATTRIBUTES>(0x1);  // stale value
    plat::FaultFailTag(POOL_TAG_PHY_ATTRIBUTES);
    EXPECT_EQ(DeviceBuildDot11Attributes(&device_, &attributes_), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(attributes_.SupportedPhyAttributes, nullptr);
    // The caller's unconditional release is harmless.
    DeviceFreePhyAttributes(&device_, &attributes_);
    EXPECT_EQ(attributes_.SupportedPhyAttributes, nullptr);
}

// ---- Power-management blocks ------------------------------------------------------------

TEST_F(DeviceAttributesTest, PmCapabilitiesAreARevision1HeaderAndZeros)
{
    NDIS_PM_CAPABILITIES pm;
    std::memset(&pm, kGuard, sizeof(pm));
    DeviceBuildPmCapabilities(&device_, &pm);

    std::vector<UCHAR> want(52, 0);
    want[0] = 0x80;  // NDIS_OBJECT_TYPE_DEFAULT
    want[1] = 1;     // revision 1
    want[2] = 52;    // size, little-endian USHORT
    const UCHAR *got = reinterpret_cast<const UCHAR *>(&pm);
    EXPECT_EQ(std::vector<UCHAR>(got, got + 52), want);
}

TEST_F(DeviceAttributesTest, PnpCapabilitiesAreSixteenZeroBytes)
{
    NDIS_PNP_CAPABILITIES pnp;
    std::memset(&pnp, kGuard, sizeof(pnp));
    DeviceBuildPnpCapabilities(&device_, &pnp);

    const UCHAR *got = reinterpret_cast<const UCHAR *>(&pnp);
    EXPECT_EQ(std::vector<UCHAR>(got, got + sizeof(pnp)), std::vector<UCHAR>(16, 0));
}

// ---- Capability queries -----------------------------------------------------------------

TEST_F(DeviceAttributesTest, MacAddressIsTheDevicesSixBytes)
{
    UCHAR buffer[8];
    std::memset(buffer, kGuard, sizeof(buffer));
    DeviceGetMacAddress(&device_, buffer);
    const std::vector<UCHAR> want = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, kGuard, kGuard};
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + sizeof(buffer)), want);
}

struct LengthCase {
    ULONG bufferLength;
    NDIS_STATUS status;
    ULONG bytesWritten;
};

TEST_F(DeviceAttributesTest, OperationalRateSetNeedsTheWhole132Bytes)
{
    // The whole DOT11_RATE_SET: length 8, the rates, zeros (padding too).
    std::vector<UCHAR> full(132, 0);
    full[0] = 8;
    std::memcpy(&full[4], kRates, sizeof(kRates));

    const LengthCase cases[] = {
        {200, NDIS_STATUS_SUCCESS, 132},
        {132, NDIS_STATUS_SUCCESS, 132},
        {131, NDIS_STATUS_BUFFER_OVERFLOW, 0},
        {4, NDIS_STATUS_BUFFER_OVERFLOW, 0},
        {0, NDIS_STATUS_BUFFER_OVERFLOW, 0},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE("buffer of " + std::to_string(c.bufferLength) + " bytes");
        std::vector<UCHAR> buffer(200, kGuard);
        ULONG written = 99, needed = 99;
        EXPECT_EQ(DeviceGetOperationalRateSet(&device_, reinterpret_cast<PDOT11_RATE_SET>(buffer.data()),
                                              c.bufferLength, &written, &needed),
                  c.status);
        EXPECT_EQ(written, c.bytesWritten);
        EXPECT_EQ(needed, 132u);
        std::vector<UCHAR> want(200, kGuard);
        if (c.status == NDIS_STATUS_SUCCESS) {
            std::copy(full.begin(), full.end(), want.begin());
        }
        EXPECT_EQ(buffer, want);
    }
}

TEST_F(DeviceAttributesTest, ChannelFrequenciesReportOneChannelOf2412)
{
    struct Case {
        bool array;
        ULONG room;
        NDIS_STATUS status;
    };
    const Case cases[] = {
        {false, 0, NDIS_STATUS_BUFFER_TOO_SHORT},  // the scan engine's first call
        {false, 5, NDIS_STATUS_BUFFER_TOO_SHORT},  // a count without an array is not room
        {true, 0, NDIS_STATUS_BUFFER_TOO_SHORT},
        {true, 1, NDIS_STATUS_SUCCESS},
        {true, 3, NDIS_STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.array ? "array" : "no array") + ", room " + std::to_string(c.room));
        ULONG frequencies[3] = {0xCCCCCCCC, 0xCCCCCCCC, 0xCCCCCCCC};
        ULONG count = c.room;
        EXPECT_EQ(DeviceGetChannelFrequencies(&device_, &count, c.array ? frequencies : nullptr), c.status);
        EXPECT_EQ(count, 1u);  // the needed count, also on failure
        EXPECT_EQ(frequencies[0], c.status == NDIS_STATUS_SUCCESS ? 2412u : 0xCCCCCCCCu);
        EXPECT_EQ(frequencies[1], 0xCCCCCCCCu);
        EXPECT_EQ(frequencies[2], 0xCCCCCCCCu);
    }
}

TEST_F(DeviceAttributesTest, SupportedPhyTypesListOfdmOnly)
{
    // uNumOfEntries, uTotalNumOfEntries, dot11PHYType[0] as little-endian words.
    const std::vector<UCHAR> header0 = {0, 0, 0, 0, 1, 0, 0, 0};
    const std::vector<UCHAR> full = {1, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0};
    const LengthCase cases[] = {
        {16, NDIS_STATUS_SUCCESS, 12},
        {12, NDIS_STATUS_SUCCESS, 12},
        {11, NDIS_STATUS_BUFFER_OVERFLOW, 8},   // the header fits, the entry does not
        {8, NDIS_STATUS_BUFFER_OVERFLOW, 8},
        {7, NDIS_STATUS_INVALID_LENGTH, 0},     // not even the header
        {0, NDIS_STATUS_INVALID_LENGTH, 0},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE("buffer of " + std::to_string(c.bufferLength) + " bytes");
        std::vector<UCHAR> buffer(16, kGuard);
        ULONG written = 99, needed = 99;
        EXPECT_EQ(DeviceGetSupportedPhyTypes(&device_, reinterpret_cast<PDOT11_SUPPORTED_PHY_TYPES>(buffer.data()),
                                             c.bufferLength, &written, &needed),
                  c.status);
        EXPECT_EQ(written, c.bytesWritten);
        EXPECT_EQ(needed, 12u);
        std::vector<UCHAR> want(16, kGuard);
        const std::vector<UCHAR> &prefix = c.status == NDIS_STATUS_SUCCESS ? full : header0;
        std::copy(prefix.begin(), prefix.begin() + c.bytesWritten, want.begin());
        EXPECT_EQ(buffer, want);
    }
}

TEST_F(DeviceAttributesTest, VendorId)
{
    EXPECT_EQ(DeviceGetVendorId(&device_), 0x221A0100u);
}

}  // namespace
