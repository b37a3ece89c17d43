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

}  // namespace
