// A change of port type while another processor keeps calling the receive
// and direct-OID slots: the old type's context must not be in use when it is
// stopped and freed, and no call may reach a handler of one type with the
// context of another. Run under ThreadSanitizer in CI.
#include <atomic>

#include "port_fixture.h"

using namespace tavro::plat;

namespace {

class ChangeTypeConcurrencyTest : public PortFixture {};

TEST_F(ChangeTypeConcurrencyTest, SlotCallsDuringStationSoftApSwitchesCrashNothing)
{
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);
    // Running, then paused once as the OID path pauses a port before a switch.
    ASSERT_EQ(PortRestart(port, 0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(PortPause(port, 0), NDIS_STATUS_SUCCESS);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0};
    KnownThread caller("slot caller", [&] {
        NDIS_OID_REQUEST request{};
        while (!stop.load()) {
            for (int i = 0; i < 16; i++) {
                KIRQL irql;
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
                NDIS_STATUS status = PortCallReceiveFilter(port, NULL, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
                KeLowerIrql(irql);
                EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
                status = PortCallDirectOid(port, &request);
                EXPECT_TRUE(status == STATUS_NOT_SUPPORTED || status == NDIS_STATUS_NOT_SUPPORTED) << status;
                calls++;
            }
            // Lets the virtual clock move for the switching thread's waits.
            NdisMSleep(1);
        }
    });

    for (int i = 0; i < 40; i++) {
        ASSERT_EQ(PortChangeType(port, (i % 2 == 0) ? PORT_TYPE_SOFTAP : PORT_TYPE_STATION), NDIS_STATUS_SUCCESS)
            << "switch " << i;
        while (calls.load() < uint64_t(i + 1) * 16) {
            NdisMSleep(1);
        }
    }
    stop = true;
    caller.Join();

    EXPECT_EQ(port->Type, PORT_TYPE_STATION);
    EXPECT_EQ(port->HandlerCalls, 0);
    EXPECT_TRUE(VerifierFindings().empty()) << VerifierFindings().front().message;
}

}  // namespace
