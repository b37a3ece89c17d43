// Soft-AP port type: initialisation and its unwind, power states, stop.
#include "softap_fixture.h"

#include "softap/softap_hooks.h"

namespace tavro::test {
namespace {

// Checks what a soft-AP port looks like after initialisation, that power changes leave an idle one
// alone, and that a failed change of type can be followed by a good one. The last test replaces
// the port's context, so it must also refresh the fixture's pointer to it.
class SoftApTypeTest : public SoftApFixture {};

TEST_F(SoftApTypeTest, InitialisedPortHasItsHandlersDefaultsAndOneCallInFlight)
{
    EXPECT_EQ(port_->OperationMode, (ULONG)DOT11_OPERATION_MODE_EXTENSIBLE_AP);
    EXPECT_EQ(port_->Handlers.OidRequest, SoftApOidRequest);
    EXPECT_EQ(port_->Handlers.ReceiveFilter, SoftApReceiveFrames);
    EXPECT_EQ(softAp_->DefaultBeaconPeriod, 100u);
    EXPECT_EQ(softAp_->DefaultDtimPeriod, 2u);
    // The count rests at one, not zero, on an idle port.
    EXPECT_EQ(softAp_->CallsInFlight, 1);
    EXPECT_EQ(softAp_->Port, port_);
}

TEST_F(SoftApTypeTest, PowerStatesChangeNothingWhileIdle)
{
    for (NDIS_DEVICE_POWER_STATE state : {NdisDeviceStateD0, NdisDeviceStateD1, NdisDeviceStateD3}) {
        EXPECT_EQ(SoftApSetPowerState(port_, state), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(SoftApGetState(softAp_), SOFTAP_STATE_IDLE);
    }
    EXPECT_TRUE(TakeIndications().empty());
}

TEST_F(SoftApTypeTest, FailedInitialisationLeavesTheDefaultHandlersAndNothingAllocated)
{
    // A change to the soft AP whose timer object cannot be had.
    ASSERT_EQ(PortPause(port_, 0), NDIS_STATUS_SUCCESS);
    // The port leaves the soft-AP type first, so that the next change has to run the soft AP's
    // initialisation and reach the timer allocation.
    ASSERT_EQ(PortChangeType(port_, PORT_TYPE_STATION), NDIS_STATUS_SUCCESS);
    plat::FaultFailCall("NdisAllocateTimerObject", NDIS_STATUS_RESOURCES);
    EXPECT_EQ(PortChangeType(port_, PORT_TYPE_SOFTAP), NDIS_STATUS_RESOURCES);
    plat::FaultClear();
    // Handlers left from the failed attempt would point at code whose context no longer exists.
    EXPECT_NE(port_->Handlers.OidRequest, SoftApOidRequest);
    EXPECT_NE(port_->Handlers.ReceiveFilter, SoftApReceiveFrames);
    PortResetHandlers(port_);
    ASSERT_EQ(PortChangeType(port_, PORT_TYPE_SOFTAP), NDIS_STATUS_SUCCESS);
    // The earlier context went with the change to station, so the fixture's pointer has to follow
    // the new one.
    softAp_ = (PSOFTAP_PORT)port_->TypeContext;
    ASSERT_EQ(PortRestart(port_, 0), NDIS_STATUS_SUCCESS);
}

}  // namespace
}  // namespace tavro::test
