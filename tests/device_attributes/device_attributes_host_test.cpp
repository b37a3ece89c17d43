// The device's attribute blocks as the host sees them when a built module
// initialises an adapter: the PHY records in the Native 802.11 attributes
// and the power-management form of the general attributes, under NDIS 6.0
// and 6.20, and the PHY array's release when NDIS refuses the attributes.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <host/host.h>
#include <tavro_platform/control.h>

#include "driver/pool_tags.h"

using namespace tavro;
using tavro::host::Host;

namespace {

uint64_t PhyAllocations()
{
    const auto ledger = plat::PoolLedger();
    const auto it = ledger.find(POOL_TAG_PHY_ATTRIBUTES);
    return it != ledger.end() ? it->second.allocations : 0;
}

uint64_t PhyLiveBlocks()
{
    const auto ledger = plat::PoolLedger();
    const auto it = ledger.find(POOL_TAG_PHY_ATTRIBUTES);
    return it != ledger.end() ? it->second.liveBlocks : 0;
}

class DeviceAttributesHostTest : public ::testing::TestWithParam<ULONG> {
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
    void TearDown() override
    {
        ndis::SetEventListener(nullptr);
        plat::FaultClear();
    }

    static void Load(Host &host)
    {
        host::DriverOptions options;
        options.ndisVersion = GetParam();
        ASSERT_EQ(host.Load(host::ModulePathForBuild("kn"), options), STATUS_SUCCESS);
    }

    static void ExpectNoFindings(const Host &host)
    {
        for (const plat::Finding &f : plat::VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
        for (const plat::Finding &f : host.Findings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
    }
};

TEST_P(DeviceAttributesHostTest, NativeAttributesCarryTheFivePhyRecords)
{
    Host host;
    ASSERT_NO_FATAL_FAILURE(Load(host));
    ndis::MiniportAdapter &adapter = host.AddAdapter();
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);

    const auto native = adapter.Native80211();
    ASSERT_TRUE(native.has_value());
    EXPECT_EQ(native->opModeCapability, 4u);
    EXPECT_EQ(native->numOfTxBuffers, 256u);
    EXPECT_EQ(native->numOfRxBuffers, 256u);
    EXPECT_TRUE(native->multiDomainCapabilityImplemented);
    EXPECT_EQ(native->numSupportedPhys, 5u);
    std::vector<ULONG> types;
    for (const DOT11_PHY_ATTRIBUTES &phy : native->phyAttributes) {
        types.push_back(phy.PhyType);
        EXPECT_EQ(phy.Header.Type, 0x80u);
        EXPECT_EQ(phy.Header.Revision, 1u);
        EXPECT_EQ(phy.Header.Size, 1092u);
        EXPECT_EQ(phy.uNumDataRateMappingEntries, 8u);
    }
    EXPECT_EQ(types, (std::vector<ULONG>{8, 2, 6, 7, 4}));

    // The power-management form by version, as the device built it.
    const auto general = adapter.General();
    ASSERT_TRUE(general.has_value());
    if (GetParam() > NDIS_RUNTIME_VERSION_61) {
        ASSERT_TRUE(general->pmCapabilities.has_value());
        EXPECT_EQ(general->pmCapabilities->Header.Type, 0x80u);
        EXPECT_EQ(general->pmCapabilities->Header.Revision, 1u);
        EXPECT_EQ(general->pmCapabilities->Header.Size, 52u);
        EXPECT_FALSE(general->pnpCapabilities.has_value());
    } else {
        ASSERT_TRUE(general->pnpCapabilities.has_value());
        EXPECT_EQ(general->pnpCapabilities->Flags, 0u);
        EXPECT_FALSE(general->pmCapabilities.has_value());
    }

    // The array lived only for the registration.
    EXPECT_EQ(PhyLiveBlocks(), 0u);
    adapter.Halt();
    host.Unload();
    ExpectNoFindings(host);
}

TEST_P(DeviceAttributesHostTest, PhyArrayIsFreedWhenNdisRefusesTheAttributes)
{
    Host host;
    ASSERT_NO_FATAL_FAILURE(Load(host));
    // Once the general attributes are taken, the next call (the Native
    // 802.11 attributes) is refused.
    ndis::SetEventListener([](const ndis::EventRecord &r) {
        const auto *a = std::get_if<ndis::AttributesEvent>(&r.event);
        if (a != nullptr && a->type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) {
            plat::FaultFailCall("NdisMSetMiniportAttributes", NDIS_STATUS_RESOURCES);
        }
    });
    const uint64_t before = PhyAllocations();
    ndis::MiniportAdapter &adapter = host.AddAdapter();
    EXPECT_EQ(adapter.Initialize(), NDIS_STATUS_RESOURCES);
    ndis::SetEventListener(nullptr);

    EXPECT_EQ(PhyAllocations(), before + 1);  // built ...
    EXPECT_EQ(PhyLiveBlocks(), 0u);           // ... and freed
    EXPECT_FALSE(adapter.Native80211().has_value());
    host.Unload();
    ExpectNoFindings(host);
}

INSTANTIATE_TEST_SUITE_P(Ndis, DeviceAttributesHostTest,
                         ::testing::Values(NDIS_RUNTIME_VERSION_60, NDIS_RUNTIME_VERSION_620),
                         [](const ::testing::TestParamInfo<ULONG> &info) {
                             return info.param == NDIS_RUNTIME_VERSION_60 ? std::string("Ndis60")
                                                                          : std::string("Ndis620");
                         });

}  // namespace
