// Hardware proxy: the reset protocol and its bounded drain wait, the count
// of sends at the device, the direct-access bracket, the send path's lock
// and the fixed answers.
#include "sharing_fixture.h"

namespace sharing_test {
namespace {

// Drives one station proxy, with a control proxy started beside it, through resets, flushes,
// setters, locking and queries, and checks its state after each. Every test starts with the
// arbiter already told to activate the station's context. Sends at the device are simulated by
// raising counters, with no descriptors behind them, and are taken back through the proxy's own
// completion call. State shared with the proxy's other threads is mostly read through the
// fixture's locked helpers, and time is the platform's virtual clock, so waits can be measured
// exactly.
class ProxyTest : public SharingTest {
protected:
    void SetUp() override
    {
        SharingTest::SetUp();
        control_ = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
        station_ = StartProxy(PORT_TYPE_STATION, 0);
        // A fatal failure here keeps the test body from running, so the tests use both pointers
        // without checking them again.
        ASSERT_TRUE(control_ && station_);
        ArbiterActivateProxyContext(arbiter_, station_);
    }

    // Descriptors handed to the transmit engine whose writes the device holds.
    void SendsAtDevice(LONG count)
    {
        // The field and the work counter go up together under one lock hold because a completion
        // lowers both. A test has to complete as many sends as it raises, since stopping the proxy
        // in teardown waits for those at the device.
        ProxyLock(station_);
        station_->SendsAtDevice += count;
        ProxyWorkRaise(station_, PROXY_WORK_SENDS_AT_DEVICE, (ULONG)count);
        ProxyUnlock(station_);
    }

    LONG AtDevice() { return Locked(station_, &HW_PROXY::SendsAtDevice); }

    PHW_PROXY control_ = nullptr;
    PHW_PROXY station_ = nullptr;
};

TEST_F(ProxyTest, EveryResetDrainWaitIsBoundedWhileTheDeviceHoldsItsWrites)
{
    // Nothing completes these ten during the loop, so each drain can end only by running out of
    // time.
    SendsAtDevice(10);
    for (int round = 0; round < 3; round++) {
        const int64_t start = plat::ClockElapsed100ns();
        // A drain that times out still reports success and leaves the proxy in reset.
        ASSERT_EQ(ProxyBeginReset(station_, nullptr), NDIS_STATUS_SUCCESS);
        const int64_t waited = plat::ClockElapsed100ns() - start;
        // The clock counts 100 ns units, so the wait must be at least 300 * 10000 = 3,000,000
        // units and stay under 3,500,000.
        EXPECT_GE(waited, 300 * kMs) << "round " << round;
        EXPECT_LT(waited, 350 * kMs) << "round " << round;
        EXPECT_TRUE(Locked(station_, &HW_PROXY::Reset));
        // Each round has to end its reset before the next begins; the sends are still outstanding,
        // so every round must wait afresh.
        EXPECT_EQ(ProxyEndReset(station_), NDIS_STATUS_SUCCESS);
        EXPECT_FALSE(Locked(station_, &HW_PROXY::Reset));
        EXPECT_FALSE(IsExclusive(station_));
    }
    // The writes still at the device are counted until they complete.
    EXPECT_EQ(AtDevice(), 10);
    // The chain is null because no descriptors exist; the count alone brings both counters from 10
    // to 0.
    ProxySendComplete(station_, nullptr, 10, 0);
    EXPECT_EQ(AtDevice(), 0);
    EXPECT_EQ(WorkCount(station_, PROXY_WORK_SENDS_AT_DEVICE), 0u);
}

TEST_F(ProxyTest, AFlushLeavesTheSendsAtTheDeviceToTheirCompletions)
{
    SendsAtDevice(2);
    const int64_t start = plat::ClockElapsed100ns();
    EXPECT_EQ(ProxyFlushSends(station_), NDIS_STATUS_SUCCESS);
    // Virtual time moves on when something sleeps, so an equal reading shows that the flush did
    // not wait for the two sends.
    EXPECT_EQ(plat::ClockElapsed100ns(), start);
    EXPECT_EQ(AtDevice(), 2);
    ProxySendComplete(station_, nullptr, 1, 0);
    // The completion DPC's form.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    ProxySendComplete(station_, nullptr, 1, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    KeLowerIrql(irql);
    EXPECT_EQ(AtDevice(), 0);
}

TEST_F(ProxyTest, DuringAResetSettersReachNothingAndSubmissionsAreRefused)
{
    // Gives the slot a known value, so that the refused change to open authentication below would
    // show up in it.
    ASSERT_EQ(ProxySetAuthAlgorithm(station_, DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ProxyBeginReset(station_, nullptr), NDIS_STATUS_SUCCESS);

    EXPECT_EQ(ProxySetAuthAlgorithm(station_, DOT11_AUTH_ALGO_80211_OPEN), NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(station_->Slot->AuthAlgorithm, (ULONG)DOT11_AUTH_ALGO_RSNA_PSK);
    EXPECT_EQ(ProxySetValue(station_, 100), NDIS_STATUS_RESET_IN_PROGRESS);
    // Unlike its neighbours, this setter answers success even during a reset.
    EXPECT_EQ(ProxySetBssRates(station_, (const UCHAR *)"\x82", 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ProxySetNicPowerState(station_, TRUE, TRUE), NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(ProxyStopBss(station_, nullptr), NDIS_STATUS_RESET_IN_PROGRESS);
    // Neither the refused calls nor the successful one may leave a direct call counted.
    EXPECT_EQ(WorkCount(station_, PROXY_WORK_DIRECT_CALL), 0u);

    // The station wanted the hardware; the end of the reset clears that.
    UCHAR buffer[64] = {};
    ProxyIndicateStatus(station_, TRUE, NDIS_STATUS_DOT11_CONNECTION_START, buffer, sizeof(buffer));
    EXPECT_TRUE(Locked(station_, &HW_PROXY::WantsHardware));
    EXPECT_EQ(ProxyEndReset(station_), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(Locked(station_, &HW_PROXY::WantsHardware));
    EXPECT_FALSE(Locked(station_, &HW_PROXY::LastConnected));
    EXPECT_EQ(ProxySetAuthAlgorithm(station_, DOT11_AUTH_ALGO_80211_OPEN), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(station_->Slot->AuthAlgorithm, (ULONG)DOT11_AUTH_ALGO_80211_OPEN);
}

TEST_F(ProxyTest, OperationModeSetsWantsHardwareOnlyForNetworkMonitor)
{
    // The mode is the second member; the first stays 0.
    DOT11_CURRENT_OPERATION_MODE mode = {0, DOT11_OPERATION_MODE_NETWORK_MONITOR};
    EXPECT_EQ(ProxySetOperationMode(station_, &mode), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Locked(station_, &HW_PROXY::WantsHardware));
    EXPECT_EQ(station_->Slot->OperationMode, (ULONG)DOT11_OPERATION_MODE_NETWORK_MONITOR);
    mode.uCurrentOpMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    EXPECT_EQ(ProxySetOperationMode(station_, &mode), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(Locked(station_, &HW_PROXY::WantsHardware));
}

TEST_F(ProxyTest, ALockTakenOnTheSendPathAtDispatchLevelIsReleasedAtDispatchLevel)
{
    // A passive holder leaves PASSIVE_LEVEL behind as the saved IRQL.
    ProxyLock(station_);
    ProxyUnlock(station_);
    // The raise below saves this level, and the final lower returns to it.
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // A plain unlock under the send path's hold must not drop the caller,
    // which runs at DISPATCH_LEVEL, to that IRQL.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    ProxyLockForSend(station_, NDIS_SEND_FLAGS_DISPATCH_LEVEL);
    ProxyUnlock(station_);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(irql);
}

TEST_F(ProxyTest, FixedAnswersTouchNothingElse)
{
    EXPECT_EQ(0, std::memcmp(ProxyGetPermanentAddress(station_), ProxyGetMacAddress(station_), 6));
    EXPECT_EQ(0, std::memcmp(ProxyGetPermanentAddress(station_), kAdapterMac, 6));

    DOT11_OPERATION_MODE_CAPABILITY capability;
    // The fill pattern exposes untouched fields: the buffer count must still read 0xA5A5A5A5 after
    // the call.
    std::memset(&capability, 0xA5, sizeof(capability));
    EXPECT_EQ(ProxyGetOperationModeCapability(station_, &capability), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(capability.uOpModeCapability, (ULONG)DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    EXPECT_EQ(capability.uNumOfRXBuffers, 0xA5A5A5A5u);

    // Starts nonzero so that the 0 expected below can only have been written by the call.
    ULONG needed = 7;
    EXPECT_EQ(ProxyGetStatistics(station_, &capability, sizeof(capability), &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(ProxyGetDefaultKeyTableSize(station_), 4u);
    EXPECT_EQ(ProxyGetAtimWindow(station_), 100u);
    EXPECT_TRUE(ProxyGetNicPowerState(station_, 0));
    EXPECT_FALSE(ProxyGetPhyOption(station_, 0));
}

}  // namespace
}  // namespace sharing_test
