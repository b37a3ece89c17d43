// The device's attribute blocks as the host sees them when a built module
// initialises an adapter: the PHY records in the Native 802.11 attributes
// and the power-management form of the general attributes, under NDIS 6.0
// and 6.20, and the blocks' release when NDIS refuses the attributes; the
// extensible access point (its block with the soft AP's sizes and algorithm
// pairs, the operation mode, the soft-AP OIDs) from NDIS 6.20 on, and its
// blocks' release when a build fails.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <host/host.h>
#include <tavro_platform/control.h>

#include "driver/pool_tags.h"

using namespace tavro;
using tavro::host::Host;

namespace {

// Counts allocations ever made under the tag; a free does not lower the number, so the tests read
// it before and after a step and compare the difference. A tag the ledger has no entry for counts
// as 0.
uint64_t TagAllocations(ULONG tag)
{
    const auto ledger = plat::PoolLedger();
    const auto it = ledger.find(tag);
    return it != ledger.end() ? it->second.allocations : 0;
}

// Blocks under the tag that are still allocated now. It is 0 both when all were freed and when
// none was ever made, so a zero here proves a release only together with a rise in TagAllocations.
uint64_t TagLiveBlocks(ULONG tag)
{
    const auto ledger = plat::PoolLedger();
    const auto it = ledger.find(tag);
    return it != ledger.end() ? it->second.liveBlocks : 0;
}

uint64_t PhyAllocations() { return TagAllocations(POOL_TAG_PHY_ATTRIBUTES); }
uint64_t PhyLiveBlocks() { return TagLiveBlocks(POOL_TAG_PHY_ATTRIBUTES); }

// Turns the structures into std::pair values, which compare with == and which gtest can print. The
// order is kept, so the comparisons below check the order of the pairs as well as their values.
std::vector<std::pair<ULONG, ULONG>> Pairs(const std::vector<DOT11_AUTH_CIPHER_PAIR> &pairs)
{
    std::vector<std::pair<ULONG, ULONG>> out;
    for (const DOT11_AUTH_CIPHER_PAIR &p : pairs) {
        out.emplace_back(ULONG(p.AuthAlgoId), ULONG(p.CipherAlgoId));
    }
    return out;
}

// The parameter is the NDIS version the module is loaded under. The tests make their own Host
// instead of sharing one in the fixture, because one of them needs a new one for each round of its
// loop.
class DeviceAttributesHostTest : public ::testing::TestWithParam<ULONG> {
protected:
    void SetUp() override
    {
        // The platform is started once per process and stays up for later tests, so a second start
        // has to be avoided.
        if (!plat::PlatformStarted()) {
            plat::PlatformStart(plat::ClockMode::Virtual);
        }
        // Findings are recorded here and turned into test failures by ExpectNoFindings; clearing
        // them first keeps those of an earlier test out of this one.
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test before its own cleanup, so the listener and any armed
        // fault are removed here too. Otherwise they would act on the next test's adapter.
        ndis::SetEventListener(nullptr);
        plat::FaultClear();
    }

    // ASSERT_EQ needs a void function and returns from this one only. Callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE, so that a failed load also ends the test.
    static void Load(Host &host)
    {
        host::DriverOptions options;
        options.ndisVersion = GetParam();
        ASSERT_EQ(host.Load(host::ModulePathForBuild("kn"), options), STATUS_SUCCESS);
    }

    // Reports from two sources, the platform's verifier and the host itself. The tests call it
    // after Unload, so that whatever the unload brings up is counted as well.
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
    // From NDIS 6.20 on the extensible access point is advertised too.
    EXPECT_EQ(native->opModeCapability, GetParam() > NDIS_RUNTIME_VERSION_61 ? 12u : 4u);
    EXPECT_EQ(native->numOfTxBuffers, 256u);
    EXPECT_EQ(native->numOfRxBuffers, 256u);
    EXPECT_TRUE(native->multiDomainCapabilityImplemented);
    EXPECT_EQ(native->numSupportedPhys, 5u);
    std::vector<ULONG> types;
    // The header must match in all records, so it is checked in the loop, while the types are
    // collected to compare their order in one step afterwards.
    for (const DOT11_PHY_ATTRIBUTES &phy : native->phyAttributes) {
        types.push_back(phy.PhyType);
        EXPECT_EQ(phy.Header.Type, 0x80u);
        EXPECT_EQ(phy.Header.Revision, 1u);
        EXPECT_EQ(phy.Header.Size, 1092u);
        EXPECT_EQ(phy.uNumDataRateMappingEntries, 8u);
    }
    // The order is part of the expectation: VHT, DSSS, ERP, HT, OFDM, as in the direct test of the
    // builder.
    EXPECT_EQ(types, (std::vector<ULONG>{8, 2, 6, 7, 4}));

    // The power-management form by version, as the device built it.
    const auto general = adapter.General();
    ASSERT_TRUE(general.has_value());
    // Exactly one of the two power-management forms may be present. Version 6.20 compares greater
    // than 6.1 because its minor number is 20, so it takes the first branch, and 6.0 takes the
    // second.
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
    // The live blocks were read before this halt, so an array kept until the halt would already
    // have failed the test.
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
            // The fault is armed from inside the event because both attribute blocks go through
            // this same NDIS call. Armed before Initialize, it would hit an earlier registration
            // and the PHY array would never be built.
            plat::FaultFailCall("NdisMSetMiniportAttributes", NDIS_STATUS_RESOURCES);
        }
    });
    // The allocation counts run on across tests in the process, so the checks below need a
    // starting value.
    const uint64_t before = PhyAllocations();
    const uint64_t softApBefore = TagAllocations(POOL_TAG_SOFTAP);
    ndis::MiniportAdapter &adapter = host.AddAdapter();
    // The status NDIS gave for the refused attributes must come back unchanged as the result of
    // the initialisation.
    EXPECT_EQ(adapter.Initialize(), NDIS_STATUS_RESOURCES);
    ndis::SetEventListener(nullptr);

    EXPECT_EQ(PhyAllocations(), before + 1);  // built ...
    EXPECT_EQ(PhyLiveBlocks(), 0u);           // ... and freed
    // So are the extensible-AP block and its two pair arrays.
    EXPECT_EQ(TagAllocations(POOL_TAG_SOFTAP), softApBefore + (GetParam() > NDIS_RUNTIME_VERSION_61 ? 3u : 0u));
    EXPECT_EQ(TagLiveBlocks(POOL_TAG_SOFTAP), 0u);
    EXPECT_FALSE(adapter.Native80211().has_value());
    // The adapter never initialised, so there is no Halt before the unload.
    host.Unload();
    ExpectNoFindings(host);
}

TEST_P(DeviceAttributesHostTest, TheExtensibleApIsAdvertisedFromNdis620On)
{
    // These OIDs are expected in the supported list under both versions; what depends on the
    // version is the attribute block and the operation mode.
    const NDIS_OID softApOids[] = {OID_DOT11_DTIM_PERIOD,
                                   OID_DOT11_AVAILABLE_CHANNEL_LIST,
                                   OID_DOT11_AVAILABLE_FREQUENCY_LIST,
                                   OID_DOT11_ENUM_PEER_INFO,
                                   OID_DOT11_DISASSOCIATE_PEER_REQUEST,
                                   OID_DOT11_PORT_STATE_NOTIFICATION,
                                   OID_DOT11_INCOMING_ASSOCIATION_DECISION,
                                   OID_DOT11_ADDITIONAL_IE,
                                   OID_DOT11_WPS_ENABLED,
                                   OID_DOT11_START_AP_REQUEST};
    const bool extAp = GetParam() > NDIS_RUNTIME_VERSION_61;
    Host host;
    ASSERT_NO_FATAL_FAILURE(Load(host));
    ndis::MiniportAdapter &adapter = host.AddAdapter();
    // Taken after the load and just before Initialize, so the difference covers the allocations of
    // the initialisation alone.
    const uint64_t before = TagAllocations(POOL_TAG_SOFTAP);
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);

    const auto general = adapter.General();
    ASSERT_TRUE(general.has_value());
    for (NDIS_OID oid : softApOids) {
        EXPECT_NE(std::find(general->supportedOids.begin(), general->supportedOids.end(), oid),
                  general->supportedOids.end())
            << std::hex << oid;
    }

    const auto native = adapter.Native80211();
    ASSERT_TRUE(native.has_value());
    // The station mode is 4 and the access point mode 8, which gives the 12 seen from 6.20 on and
    // the plain 4 under 6.0.
    EXPECT_EQ(native->opModeCapability, extAp ? ULONG(DOT11_OPERATION_MODE_EXTENSIBLE_STATION |
                                                      DOT11_OPERATION_MODE_EXTENSIBLE_AP)
                                              : ULONG(DOT11_OPERATION_MODE_EXTENSIBLE_STATION));
    // Checked in both directions: the block must be there from 6.20 on and must be absent under
    // 6.0. It is an ASSERT because the code below dereferences it.
    ASSERT_EQ(native->extAp.has_value(), extAp);
    // The block and its two pair arrays lived only for the registration.
    EXPECT_EQ(TagAllocations(POOL_TAG_SOFTAP), before + (extAp ? 3u : 0u));
    EXPECT_EQ(TagLiveBlocks(POOL_TAG_SOFTAP), 0u);
    if (extAp) {
        const DOT11_EXTAP_ATTRIBUTES &a = native->extAp->attributes;
        EXPECT_EQ(a.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
        EXPECT_EQ(a.Header.Revision, DOT11_EXTAP_ATTRIBUTES_REVISION_1);
        EXPECT_EQ(a.Header.Size, 80u);
        EXPECT_EQ(a.uScanSSIDListSize, 4u);
        EXPECT_EQ(a.uDesiredSSIDListSize, 1u);
        EXPECT_EQ(a.uPrivacyExemptionListSize, 32u);
        EXPECT_EQ(a.uAssociationTableSize, 32u);
        EXPECT_EQ(a.uDefaultKeyTableSize, 4u);
        EXPECT_EQ(a.uWEPKeyValueMaxLength, 13u);
        EXPECT_FALSE(a.bStrictlyOrderedServiceClassImplemented);
        EXPECT_EQ(a.uNumSupportedCountryOrRegionStrings, 0u);
        EXPECT_TRUE(native->extAp->countryOrRegionStrings.empty());
        const ULONG open = DOT11_AUTH_ALGO_80211_OPEN, psk = DOT11_AUTH_ALGO_RSNA_PSK;
        // Four open pairs and two PSK pairs make the six unicast entries.
        EXPECT_EQ(Pairs(native->extAp->infraUcast),
                  (std::vector<std::pair<ULONG, ULONG>>{{open, DOT11_CIPHER_ALGO_NONE},
                                                        {open, DOT11_CIPHER_ALGO_WEP40},
                                                        {open, DOT11_CIPHER_ALGO_WEP104},
                                                        {open, DOT11_CIPHER_ALGO_WEP},
                                                        {psk, DOT11_CIPHER_ALGO_TKIP},
                                                        {psk, DOT11_CIPHER_ALGO_CCMP}}));
        // Multicast also allows the two WEP ciphers with PSK, so it has four open and four PSK
        // pairs, eight in all.
        EXPECT_EQ(Pairs(native->extAp->infraMcast),
                  (std::vector<std::pair<ULONG, ULONG>>{{open, DOT11_CIPHER_ALGO_NONE},
                                                        {open, DOT11_CIPHER_ALGO_WEP40},
                                                        {open, DOT11_CIPHER_ALGO_WEP104},
                                                        {open, DOT11_CIPHER_ALGO_WEP},
                                                        {psk, DOT11_CIPHER_ALGO_WEP40},
                                                        {psk, DOT11_CIPHER_ALGO_WEP104},
                                                        {psk, DOT11_CIPHER_ALGO_TKIP},
                                                        {psk, DOT11_CIPHER_ALGO_CCMP}}));
        // The counts in the block itself must agree with the lengths of the two lists above.
        EXPECT_EQ(native->extAp->attributes.uInfraNumSupportedUcastAlgoPairs, 6u);
        EXPECT_EQ(native->extAp->attributes.uInfraNumSupportedMcastAlgoPairs, 8u);
    }
    adapter.Halt();
    host.Unload();
    ExpectNoFindings(host);
}

// Each allocation made for the Native 802.11 attributes fails in turn:
// nothing built for them stays behind.
TEST_P(DeviceAttributesHostTest, EveryFailedAllocationOfTheAttributesIsUndone)
{
    // Round n fails the nth allocation of the attribute blocks. With four such allocations, rounds
    // 1 to 4 would fail and round 5 would succeed and end the loop, leaving failed at 4.
    bool built = false;
    uint64_t failed = 0;
    for (uint64_t n = 1; !built; n++) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        // Stops the loop if the initialisation keeps failing for a reason other than the injected
        // fault.
        ASSERT_LT(n, 64u) << "the attributes never came through";
        Host host;
        ASSERT_NO_FATAL_FAILURE(Load(host));
        // The allocations between the general attributes and the Native
        // 802.11 ones are the attribute blocks.
        ndis::SetEventListener([n](const ndis::EventRecord &r) {
            const auto *a = std::get_if<ndis::AttributesEvent>(&r.event);
            if (a != nullptr && a->type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES) {
                // Arming here starts the count at the general attributes, so allocations made
                // earlier in the initialisation do not use up n.
                plat::FaultFailNthAllocation(n);
            } else if (a != nullptr && a->type == NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES) {
                // Zero disarms the fault once the Native 802.11 attributes are in. Without it, a
                // large n would fail some later allocation, and the loop would count failures that
                // have nothing to do with these blocks.
                plat::FaultFailNthAllocation(0);
            }
        });
        ndis::MiniportAdapter &adapter = host.AddAdapter();
        const NDIS_STATUS status = adapter.Initialize();
        ndis::SetEventListener(nullptr);
        // A failed round may never reach the event that disarms the fault, so it is cleared here
        // before the unload and the next round.
        plat::FaultClear();
        // Checked before the halt and for either outcome: a failed build must undo what it had
        // allocated, and a successful one must have released its blocks after the registration.
        EXPECT_EQ(PhyLiveBlocks(), 0u);
        EXPECT_EQ(TagLiveBlocks(POOL_TAG_SOFTAP), 0u);
        if (status == NDIS_STATUS_SUCCESS) {
            built = true;
            EXPECT_TRUE(adapter.Native80211().has_value());
            // Only the round that initialised has an adapter to halt; the failed ones go straight
            // to the unload.
            adapter.Halt();
        } else {
            failed++;
            EXPECT_FALSE(adapter.Native80211().has_value());
        }
        host.Unload();
        ExpectNoFindings(host);
    }
    // The soft AP's three allocations come last among them, from 6.20 on.
    EXPECT_GT(failed, GetParam() > NDIS_RUNTIME_VERSION_61 ? 3u : 0u);
}

// Runs each test under 6.0 and 6.20, one on either side of the 6.1 limit the expectations branch
// on.
INSTANTIATE_TEST_SUITE_P(Ndis, DeviceAttributesHostTest,
                         ::testing::Values(NDIS_RUNTIME_VERSION_60, NDIS_RUNTIME_VERSION_620),
                         [](const ::testing::TestParamInfo<ULONG> &info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so the version is written without a dot.
                             return info.param == NDIS_RUNTIME_VERSION_60 ? std::string("Ndis60")
                                                                          : std::string("Ndis620");
                         });

}  // namespace
