// Sends from several threads while the OS creates and deletes the extra port
// (each an adapter-wide pause and restart inside the driver) and pauses and
// restarts the adapter: every NBL comes back exactly once, nothing is left at
// unload, and ThreadSanitizer sees no race.
#include <gtest/gtest.h>
#include <host/host.h>
#include <tavro_platform/control.h>

#include <atomic>
#include <cstring>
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

constexpr int kSenders = 3;
constexpr int kSendsPerRound = 20;
constexpr int kRounds = 4;

TEST(PortsConcurrencyTest, SendsAcrossCreateDeletePauseAndRestart)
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
    ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);

    DOT11_MAC_INFO remove{};
    remove.uNdisPortNumber = 1;
    std::vector<UCHAR> deleteInput(sizeof(remove));
    std::memcpy(deleteInput.data(), &remove, sizeof(remove));

    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The host builds every NBL up front: it is not built for threads.
        std::vector<std::vector<PNET_BUFFER_LIST>> nbls(kSenders);
        for (auto &own : nbls) {
            for (int i = 0; i < kSendsPerRound; i++) {
                own.push_back(host.BuildNbl(kDataFrame));
            }
        }
        std::vector<plat::KnownThread> senders;
        for (int t = 0; t < kSenders; t++) {
            senders.emplace_back("sender" + std::to_string(t), [&, t] {
                for (int i = 0; i < kSendsPerRound; i++) {
                    // Port 0 always exists; port 1 only between the MAC OIDs.
                    adapter.Send(nbls[t][i], (NDIS_PORT_NUMBER)(i % 2), 0, (i % 3) == 0);
                    NdisMSleep(100);
                }
            });
        }
        host::OidReply create = host.Method(adapter, OID_DOT11_CREATE_MAC, 0, {}, sizeof(DOT11_MAC_INFO));
        EXPECT_EQ(create.result.status, NDIS_STATUS_SUCCESS);
        // The OS acts on a port once NDIS announced it.
        EXPECT_TRUE(adapter.WaitForPorts({1}));
        host::OidReply del = host.Set(adapter, OID_DOT11_DELETE_MAC, deleteInput);
        EXPECT_EQ(del.result.status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(adapter.WaitForPorts({}));
        for (plat::KnownThread &s : senders) {
            s.Join();
        }
        EXPECT_TRUE(adapter.WaitSendsComplete());
        // NDIS sends nothing to a miniport it pauses.
        ASSERT_EQ(adapter.Pause(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(adapter.Restart(), NDIS_STATUS_SUCCESS);
    }

    host.Unload();
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
}

}  // namespace
