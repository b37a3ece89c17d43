// Virtual-WiFi attributes: the 28-byte block byte for byte, and its release.
#include "sharing_fixture.h"

namespace sharing_test {
namespace {

using VwifiTest = SharingTest;

// The test builds the attribute block through the arbiter, compares the raw bytes and the adapter
// pool's ledger, then frees it twice to show that release clears the pointer.
TEST_F(VwifiTest, TheBlockIsOneRevisionTwoCombinationBehindARevisionOneHeader)
{
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES native;
    std::memset(&native, 0, sizeof(native));
    ASSERT_EQ(ArbiterBuildVwifiAttributes(arbiter_, &native), NDIS_STATUS_SUCCESS);
    ASSERT_NE(native.VWiFiAttributes, nullptr);
    // Multi-byte fields are little-endian. The inner header starts at offset 8 and gives its
    // length as 20, which ends the block at 28.
    const UCHAR expected[28] = {0x80, 1, 24, 0, 1, 0, 0, 0, 0x80, 2, 20, 0, 1, 0,
                                0,    0, 0,  0, 0, 0, 1, 0, 0,    0, 0, 0,  0, 0};
    EXPECT_EQ(0, std::memcmp(native.VWiFiAttributes, expected, sizeof(expected)));
    EXPECT_EQ(plat::PoolLedger()[POOL_TAG_ADAPTER].liveBytes, 28u);

    ArbiterFreeVwifiAttributes(arbiter_, &native);
    EXPECT_EQ(native.VWiFiAttributes, nullptr);
    EXPECT_EQ(plat::PoolLedger()[POOL_TAG_ADAPTER].liveBlocks, 0u);
    // A second free finds nothing to free.
    ArbiterFreeVwifiAttributes(arbiter_, &native);
}

TEST_F(VwifiTest, WithoutMemoryThePointerStaysNull)
{
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES native;
    // The pointer starts null, so the last check shows that a failed build stored nothing in it.
    std::memset(&native, 0, sizeof(native));
    plat::FaultFailTag(POOL_TAG_ADAPTER);
    EXPECT_EQ(ArbiterBuildVwifiAttributes(arbiter_, &native), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(native.VWiFiAttributes, nullptr);
}

}  // namespace
}  // namespace sharing_test
