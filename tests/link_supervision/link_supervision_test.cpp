// Link supervision: link-state and PHY-state indications, the beacon watch
// with its AP-change scan trigger and beacon-loss disconnect, and the port
// types it serves. Each tick is one direct call of the timer callback at
// DISPATCH_LEVEL; the re-arm goes to a timer of the test whose routine does
// nothing, so no tick runs but the test's own.
#include <cstring>
#include <vector>

#include "../control_port/control_port_fixture.h"
#include "device/link_supervision.h"
#include "driver/pool_tags.h"

namespace tavro::test {
namespace {

int gScanTriggers = 0;
int gDisconnects = 0;

}  // namespace

extern "C" VOID __wrap__Z22StationPortScanTriggerP5_PORT(PPORT) { gScanTriggers++; }
extern "C" NDIS_STATUS __wrap__Z21StationPortDisconnectP5_PORT(PPORT)
{
    gDisconnects++;
    return NDIS_STATUS_PENDING;
}

namespace {

const UCHAR kAp[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};

VOID NoTick(PVOID, PVOID, PVOID, PVOID) {}

class LinkSupervisionTest : public ControlPortFixture {
protected:
    void SetUp() override
    {
        ControlPortFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        gScanTriggers = 0;
        gDisconnects = 0;
        NDIS_TIMER_CHARACTERISTICS timer{};
        timer.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                        NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
        timer.AllocationTag = POOL_TAG_DEVICE;
        timer.TimerFunction = NoTick;
        timer.FunctionContext = device_.get();
        ASSERT_EQ(NdisAllocateTimerObject(adapter_.MiniportAdapterHandle, &timer, &device_->LinkSupervisionTimer),
                  NDIS_STATUS_SUCCESS);
        ASSERT_NE(device_->MacSlots[1].Flags & MAC_SLOT_IN_USE, 0u);
        ASSERT_EQ(device_->MacSlots[1].PortNumber, 0u);
    }

    void TearDown() override
    {
        if (device_ != nullptr && device_->LinkSupervisionTimer != nullptr) {
            NdisCancelTimerObject(device_->LinkSupervisionTimer);
            NdisFreeTimerObject(device_->LinkSupervisionTimer);
            device_->LinkSupervisionTimer = nullptr;
        }
        ControlPortFixture::TearDown();
    }

    // Runs n ticks; the status indications they made, in order.
    std::vector<ndis::StatusIndicationEvent> Tick(int n = 1)
    {
        ndis::ClearEvents();
        for (int i = 0; i < n; i++) {
            KIRQL irql;
            KeRaiseIrql(DISPATCH_LEVEL, &irql);
            LinkSupervisionTimerCallback(nullptr, device_.get(), nullptr, nullptr);
            KeLowerIrql(irql);
        }
        return EventsOf<ndis::StatusIndicationEvent>();
    }

    static size_t Count(const std::vector<ndis::StatusIndicationEvent> &events, NDIS_STATUS code)
    {
        size_t n = 0;
        for (const ndis::StatusIndicationEvent &e : events) {
            n += e.statusCode == code;
        }
        return n;
    }

    // The PHY state of the one PHY-state indication among events.
    static int PhyState(const std::vector<ndis::StatusIndicationEvent> &events)
    {
        int state = -1;
        for (const ndis::StatusIndicationEvent &e : events) {
            if (e.statusCode != NDIS_STATUS_DOT11_PHY_STATE_CHANGED) {
                continue;
            }
            EXPECT_EQ(state, -1) << "one PHY-state indication";
            EXPECT_EQ(e.buffer.size(), sizeof(DOT11_PHY_STATE_PARAMETERS));
            DOT11_PHY_STATE_PARAMETERS p;
            std::memcpy(&p, e.buffer.data(), sizeof(p));
            EXPECT_EQ(p.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
            EXPECT_EQ(p.Header.Revision, 1);
            EXPECT_EQ(p.Header.Size, 12);
            EXPECT_EQ(p.uPhyId, DOT11_PHY_ID_ANY);
            EXPECT_EQ(p.bHardwarePhyState, p.bSoftwarePhyState);
            state = p.bHardwarePhyState;
        }
        return state;
    }

    // The link is up and watched; the tick that reports it has run.
    void LinkUpAndWatched()
    {
        device_->gLinkUp = 1;
        device_->gBeaconWatchEnabled = 1;
        device_->gPhyStateIndicated = 1;
        EXPECT_EQ(PhyState(Tick()), 1);
    }

    // One tick during which beacons came: of another BSS only, or also of
    // the associated AP.
    std::vector<ndis::StatusIndicationEvent> TickWithBeacons(bool fromAp)
    {
        device_->gBeaconSeen = 1;
        device_->gLinkedApSeen = fromAp ? 1 : 0;
        return Tick();
    }

    void BecomeSoftAp()
    {
        PPORT port = adapter_.VirtualPorts[0];
        ASSERT_EQ(PortPause(port, 0), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(PortChangeType(port, PORT_TYPE_SOFTAP), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(PortRestart(port, 0), NDIS_STATUS_SUCCESS);
    }
};

TEST_F(LinkSupervisionTest, LinkStateOnEveryTickFromThe101stAndPhyStateOnTheFirst)
{
    device_->LinkSpeed = 14062500;
    std::vector<ndis::StatusIndicationEvent> first = Tick();
    EXPECT_EQ(PhyState(first), 0) << "the first tick reports the initial state, off";
    EXPECT_EQ(Count(Tick(99), NDIS_STATUS_DOT11_PHY_STATE_CHANGED), 0u);
    EXPECT_EQ(device_->gLinkStateTicks, 100u);

    for (ULONG64 speed : {14062500ull, 42187500ull}) {
        device_->LinkSpeed = speed;
        std::vector<ndis::StatusIndicationEvent> events = Tick();
        ASSERT_EQ(Count(events, NDIS_STATUS_LINK_STATE), 1u) << speed;
        const ndis::StatusIndicationEvent &e = events[0];
        EXPECT_EQ(e.port, 0u);
        ASSERT_EQ(e.buffer.size(), 40u);
        NDIS_LINK_STATE state;
        std::memcpy(&state, e.buffer.data(), sizeof(state));
        EXPECT_EQ(state.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
        EXPECT_EQ(state.Header.Revision, 1);
        EXPECT_EQ(state.Header.Size, 40);
        EXPECT_EQ(state.MediaConnectState, MediaConnectStateConnected);
        EXPECT_EQ(state.MediaDuplexState, MediaDuplexStateHalf);
        EXPECT_EQ(state.XmitLinkSpeed, speed);
        EXPECT_EQ(state.RcvLinkSpeed, speed);
        EXPECT_EQ(state.PauseFunctions, NdisPauseFunctionsSendAndReceive);
        EXPECT_EQ(state.AutoNegotiationFlags, (ULONG)NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED);
    }
    EXPECT_EQ(Count(Tick(5), NDIS_STATUS_LINK_STATE), 5u);

    // Each tick re-arms the timer for the next; a stopped device's does not.
    EXPECT_TRUE(NdisCancelTimerObject(device_->LinkSupervisionTimer));
    InterlockedOr((LONG volatile *)&device_->Flags, DEVICE_FLAG_STOPPED);
    EXPECT_TRUE(Tick().empty());
    EXPECT_FALSE(NdisCancelTimerObject(device_->LinkSupervisionTimer));
}

TEST_F(LinkSupervisionTest, BeaconLossDisconnectsOnThe402ndSilentTickAndAnyBeaconCountsAsSeen)
{
    device_->gLinkUp = 1;
    device_->gBeaconWatchEnabled = 1;
    device_->gBeaconSeen = 0;
    // The first tick reports the PHY on and counts no miss.
    EXPECT_EQ(PhyState(Tick()), 1);
    EXPECT_EQ(device_->gBeaconMisses, 0u);

    // A beacon of any BSS, associated AP or not, resets the count.
    Tick(300);
    EXPECT_EQ(device_->gBeaconMisses, 300u);
    TickWithBeacons(false);
    EXPECT_EQ(device_->gBeaconMisses, 0u);
    EXPECT_EQ(device_->gBeaconSeen, 0);

    Tick(401);
    EXPECT_EQ(gDisconnects, 0);
    EXPECT_EQ(device_->gLinkUp, 1);
    EXPECT_EQ(PhyState(Tick()), -1);
    EXPECT_EQ(gDisconnects, 1) << "the 402nd silent tick";
    EXPECT_EQ(device_->gLinkUp, 0);
    EXPECT_EQ(device_->gBeaconMisses, 0u);
    EXPECT_EQ(PhyState(Tick()), 0) << "the next tick reports the PHY off";
    Tick(500);
    EXPECT_EQ(gDisconnects, 1) << "no watch while the link is down";
}

TEST_F(LinkSupervisionTest, AnApChangeTriggersOneScanUntilItIsClearedAndSetAgain)
{
    LinkUpAndWatched();
    device_->gApChanged = 1;
    TickWithBeacons(false);
    TickWithBeacons(false);
    EXPECT_EQ(gScanTriggers, 1);
    device_->gApChanged = 0;
    TickWithBeacons(false);
    EXPECT_EQ(device_->gApChangeScanPending, 0u);
    device_->gApChanged = 1;
    TickWithBeacons(false);
    EXPECT_EQ(gScanTriggers, 2);
}

TEST_F(LinkSupervisionTest, TheApChangesOnlyWhenTheAssociatedApFallsSilentWhileOthersAreHeard)
{
    LinkUpAndWatched();
    DeviceLinkConnected(device_.get(), kAp);

    // Another BSS's beacons beside the AP's: nothing changes, however long.
    for (int i = 0; i < 1000; i++) {
        TickWithBeacons(true);
    }
    EXPECT_EQ(device_->gApChanged, 0);
    EXPECT_EQ(gScanTriggers, 0);

    // The AP silent, the other BSS heard: the beacon-loss window, then one trigger.
    for (int i = 0; i < 401; i++) {
        TickWithBeacons(false);
    }
    EXPECT_EQ(device_->gApChanged, 0);
    TickWithBeacons(false);
    EXPECT_EQ(device_->gApChanged, 1);
    EXPECT_EQ(gScanTriggers, 1);
    for (int i = 0; i < 100; i++) {
        TickWithBeacons(false);
    }
    EXPECT_EQ(gScanTriggers, 1);
    EXPECT_EQ(gDisconnects, 0);

    // The AP heard again clears the note; a new silence triggers anew.
    TickWithBeacons(true);
    EXPECT_EQ(device_->gApChanged, 0);
    for (int i = 0; i < 402; i++) {
        TickWithBeacons(false);
    }
    EXPECT_EQ(gScanTriggers, 2);

    // A connect to another AP starts its own window and clears the note.
    const UCHAR next[6] = {0x02, 0xBB, 0x00, 0x00, 0x00, 0x02};
    DeviceLinkConnected(device_.get(), next);
    EXPECT_EQ(device_->gApChanged, 0);
    EXPECT_EQ(device_->gLinkedAp, DeviceLinkPackAddress(next));
    TickWithBeacons(false);
    EXPECT_EQ(device_->gApBeaconMisses, 1u);

    // Running out of candidates: link down, no watch, no AP.
    DeviceLinkLost(device_.get());
    EXPECT_EQ(device_->gLinkUp, 0);
    EXPECT_EQ(device_->gBeaconWatchEnabled, 0);
    EXPECT_EQ(device_->gLinkedAp, 0u);
}

TEST_F(LinkSupervisionTest, ASoftApOnSlot1GetsTheIndicationsButNoStationCall)
{
    BecomeSoftAp();
    ASSERT_EQ(adapter_.VirtualPorts[0]->Type, PORT_TYPE_SOFTAP);
    LinkUpAndWatched();
    device_->gApChanged = 1;
    TickWithBeacons(false);
    EXPECT_EQ(gScanTriggers, 0);
    std::vector<ndis::StatusIndicationEvent> events = Tick(402);
    EXPECT_EQ(gDisconnects, 0);
    EXPECT_EQ(device_->gLinkUp, 0) << "the link still goes down";
    EXPECT_EQ(Count(events, NDIS_STATUS_LINK_STATE), 304u) << "ticks 101 to 404";
    EXPECT_EQ(PhyState(Tick()), 0);
}

}  // namespace
}  // namespace tavro::test
