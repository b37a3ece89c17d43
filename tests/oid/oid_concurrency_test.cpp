// Direct OID requests on port 0 from their own thread while ordinary
// requests switch the port between station and soft AP and query it: every
// direct request is answered by whichever type's slot it found, and the
// ordinary path is unaffected.
#include <atomic>

#include "tests/oid/oid_fixture.h"

using namespace tavro;
using namespace tavro::oidtest;

namespace {

TEST_F(OidHostTest, DirectRequestsRunBesideOrdinaryOnes)
{
    constexpr int kDirectRequests = 2000;
    constexpr int kMinimumRounds = 20;
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};

    plat::KnownThread direct("direct-oids", [&] {
        for (int i = 0; i < kDirectRequests; i++) {
            const Answer a = Request(NdisRequestQueryInformation, OID_GEN_CURRENT_LOOKAHEAD, {}, 4, 0, true);
            if (!a.completed || a.pended || a.status != STATUS_NOT_SUPPORTED) {
                unexpected++;
            }
        }
        done = true;
    });

    int rounds = 0;
    for (; rounds < kMinimumRounds || !done.load(); rounds++) {
        const ULONG mode =
            (rounds % 2 == 0) ? DOT11_OPERATION_MODE_EXTENSIBLE_AP : DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
        ASSERT_EQ(SetOperationMode(mode).status, NDIS_STATUS_SUCCESS);
        const Answer q = Query(OID_DOT11_CURRENT_OPERATION_MODE, 8);
        ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(q.buffer, Cat({Le32(0), Le32(mode)}));
        EXPECT_EQ(Query(OID_DOT11_CURRENT_ADDRESS, 6).buffer, AdapterMac());
    }
    direct.Join();

    EXPECT_EQ(unexpected.load(), 0);
}

// The OS may halt as soon as OID_DOT11_CREATE_MAC has completed, while the
// work item that served it still announces the new port: halt waits for it,
// so the port is activated before it is deactivated and freed.
TEST_F(OidHostTest, HaltRightAfterCreateMacWaitsForThePortsActivation)
{
    plat::SeamArm("NdisMNetPnPEvent", [](const void *object) {
        return static_cast<const NET_PNP_EVENT_NOTIFICATION *>(object)->NetPnPEvent.NetEvent ==
               NetEventPortActivation;
    });
    host::OidReply create;
    plat::KnownThread os("os", [&] {
        create = host_->Method(*adapter_, OID_DOT11_CREATE_MAC, 0, {}, sizeof(DOT11_MAC_INFO));
        (VOID)adapter_->Pause();
        adapter_->Halt(NdisHaltDeviceDisabled);
    });
    ASSERT_TRUE(plat::SeamWaitParked("NdisMNetPnPEvent", 10'000'000));
    // Time passes with the activation held: the halt must not go on.
    (VOID)plat::SchedulerWait("test: halt held", [] { return false; }, 500 * 10'000);
    EXPECT_EQ(adapter_->State(), ndis::AdapterState::Paused);
    plat::SeamRelease("NdisMNetPnPEvent");
    os.Join();
    EXPECT_EQ(create.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter_->State(), ndis::AdapterState::Halted);
}

}  // namespace
