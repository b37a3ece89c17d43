// The send handler through the test host on a built module: sends before the
// first restart and after a pause are refused with NDIS_STATUS_PAUSED, a port
// number that names no port with STATUS_NDIS_REQUEST_ABORTED, and every NBL
// handed to the driver comes back once, leaving nothing at unload.
#include <gtest/gtest.h>
#include <host/host.h>
#include <tavro_platform/control.h>

#include <vector>

#include "driver/pool_tags.h"

using namespace tavro;
using tavro::host::Host;

namespace {

const std::vector<UCHAR> kDataFrame = {
    0x08, 0x01, 0x00, 0x00,                          // data, to DS
    0x02, 0x11, 0x22, 0x33, 0x44, 0x55,              // BSSID
    0x02, 0x00, 0x00, 0x00, 0x00, 0x01,              // source
    0x02, 0x66, 0x77, 0x88, 0x99, 0xAA,              // destination
    0x00, 0x00,                                      // sequence
    0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00,  // LLC/SNAP, IPv4
};

TEST(SendHostTest, RefusalsByAdapterStateAndPortNumberHoldThroughTheHost)
{
    if (!plat::PlatformStarted()) {
        plat::PlatformStart(plat::ClockMode::Virtual);
    }
    plat::VerifierSetMode(plat::VerifierMode::Record);
    plat::VerifierClear();
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    Host host;
    ASSERT_EQ(host.Load(host::ModulePathForBuild("kn")), STATUS_SUCCESS);
    ndis::MiniportAdapter &adapter = host.AddAdapter();
    ASSERT_EQ(adapter.Initialize(), NDIS_STATUS_SUCCESS);

    for (bool atDispatch : {false, true}) {
        SCOPED_TRACE(atDispatch ? "at dispatch" : "at passive");
        for (NDIS_STATUS s : host.SendFrames(adapter, 0, {kDataFrame, kDataFrame, kDataFrame}, 0, atDispatch)) {
            EXPECT_EQ(s, NDIS_STATUS_PAUSED) << "before the first restart";
        }
    }

    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    for (bool atDispatch : {false, true}) {
        SCOPED_TRACE(atDispatch ? "at dispatch" : "at passive");
        for (NDIS_STATUS s : host.SendFrames(adapter, 3, {kDataFrame, kDataFrame}, 0, atDispatch)) {
            EXPECT_EQ(s, (NDIS_STATUS)STATUS_NDIS_REQUEST_ABORTED);
        }
        for (NDIS_STATUS s : host.SendFrames(adapter, 0, {kDataFrame, kDataFrame}, 0, atDispatch)) {
            EXPECT_NE(s, NDIS_STATUS_PENDING) << "every NBL comes back";
            EXPECT_NE(s, NDIS_STATUS_PAUSED);
        }
    }

    ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
    for (NDIS_STATUS s : host.SendFrames(adapter, 0, {kDataFrame})) {
        EXPECT_EQ(s, NDIS_STATUS_PAUSED);
    }
    EXPECT_EQ(adapter.OutstandingSends(), 0u);
    adapter.Halt();
    host.Unload();
    for (const plat::Finding &f : host.Findings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
    for (const auto &[tag, stats] : plat::PoolLedger()) {
        EXPECT_EQ(stats.liveBlocks, 0u) << plat::PoolTagName(tag);
    }
}

}  // namespace
