// A change of port type while another processor keeps calling the receive
// and direct-OID slots: the old type's context must not be in use when it is
// stopped and freed, and no call may reach a handler of one type with the
// context of another; and calls that begin after the slots were rewritten
// never hold the change up. Run under ThreadSanitizer in CI.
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
                // The station accepts; a soft AP without a running BSS refuses.
                EXPECT_TRUE(status == NDIS_STATUS_SUCCESS || status == STATUS_INVALID_DEVICE_STATE) << status;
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
    EXPECT_EQ(port->HandlerCalls[0], 0);
    EXPECT_EQ(port->HandlerCalls[1], 0);
    EXPECT_TRUE(VerifierFindings().empty()) << VerifierFindings().front().message;
}

// A receive filter that stays inside until the test lets it go: each call
// says it is in, then waits for its own release.
struct HeldCall {
    NDIS_EVENT in;
    NDIS_EVENT release;
};
HeldCall gOldCall;
HeldCall gNewCall;

NDIS_STATUS HoldCall(HeldCall &call)
{
    NdisSetEvent(&call.in);
    (VOID)NdisWaitEvent(&call.release, 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS OldTypeFilter(PPORT, PRX_INDICATION, ULONG)
{
    return HoldCall(gOldCall);
}

NDIS_STATUS LaterFilter(PPORT, PRX_INDICATION, ULONG)
{
    return HoldCall(gNewCall);
}

void InstallReceiveFilter(PPORT port, PORT_RECEIVE_FILTER_HANDLER filter)
{
    PORT_HANDLERS handlers = {};
    handlers.ReceiveFilter = filter;
    PortSetHandlers(port, &handlers);
}

TEST_F(ChangeTypeConcurrencyTest, ACallThatBeganAfterTheSlotsWereRewrittenDoesNotHoldTheChangeUp)
{
    PPORT port = StartedPort(PORT_TYPE_STATION);
    ASSERT_NE(port, nullptr);
    for (HeldCall *call : {&gOldCall, &gNewCall}) {
        NdisInitializeEvent(&call->in);
        NdisInitializeEvent(&call->release);
    }

    // A call inside the old type's handler when the change begins.
    InstallReceiveFilter(port, OldTypeFilter);
    KnownThread oldCaller("old call", [&] { (VOID)PortCallReceiveFilter(port, NULL, 0); });
    ASSERT_TRUE(NdisWaitEvent(&gOldCall.in, 0));
    const LONG generation = port->HandlerGeneration;
    NDIS_STATUS changeStatus = NDIS_STATUS_PENDING;
    NDIS_EVENT changed;
    NdisInitializeEvent(&changed);
    KnownThread changer("change", [&] {
        changeStatus = PortChangeType(port, PORT_TYPE_SOFTAP);
        NdisSetEvent(&changed);
    });
    while (InterlockedCompareExchange(&port->HandlerGeneration, 0, 0) == generation) {
        NdisMSleep(10);
    }

    // Steady traffic always has some call inside a slot; this one began
    // after the rewrite and outlasts the old call.
    InstallReceiveFilter(port, LaterFilter);
    KnownThread laterCaller("later call", [&] { (VOID)PortCallReceiveFilter(port, NULL, 0); });
    ASSERT_TRUE(NdisWaitEvent(&gNewCall.in, 0));
    NdisSetEvent(&gOldCall.release);
    oldCaller.Join();

    EXPECT_TRUE(NdisWaitEvent(&changed, 5000)) << "the change waited for a call that began after it";
    NdisSetEvent(&gNewCall.release);
    laterCaller.Join();
    changer.Join();
    EXPECT_EQ(changeStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port->Type, PORT_TYPE_SOFTAP);
    EXPECT_EQ(port->HandlerCalls[0] + port->HandlerCalls[1], 0);
}

}  // namespace
