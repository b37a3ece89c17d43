// The soft-AP fixture.
#include "softap_fixture.h"

#include "device/rx.h"
#include "driver/lock_ops.h"
#include "sharing/proxy_interface.h"
#include "softap/softap_hooks.h"

namespace tavro::test {

// Puts an NDIS port into soft-AP mode, feeds it frames and collects what it produces. SetUp
// changes the port's type and caches its context in softAp_, Run then starts the manager, and
// tests pass frames built by Management to Receive. Output is drained by TakeFrames, which keeps
// its place in framesSeen_, and by TakeIndications, which empties the shared event log. TearDown
// stops the manager before it completes the proxy's batches, so frames sent while stopping are
// given back too.
Mac SentFrame::Destination() const
{
    Mac mac{};
    std::copy(bytes.begin() + 4, bytes.begin() + 10, mac.begin());
    return mac;
}

Mac MacOf(const UCHAR *address)
{
    Mac mac{};
    std::copy(address, address + 6, mac.begin());
    return mac;
}

Mac StationMac(unsigned n)
{
    // Only the low 16 bits of n matter: 300 is 0x012C, so the address ends in 01, 2C.
    return Mac{0x02, 0x11, 0x22, 0x33, (UCHAR)(n >> 8), (UCHAR)n};
}

void SoftApFixture::SetUp()
{
    SendFixture::SetUp();
    // A fatal assertion only returns from the function it is in, so the base's failure has to be
    // tested here.
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(LockOpsInitialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(PortPause(port_, 0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(PortChangeType(port_, PORT_TYPE_SOFTAP), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(PortRestart(port_, 0), NDIS_STATUS_SUCCESS);
    softAp_ = (PSOFTAP_PORT)port_->TypeContext;
    ASSERT_EQ(SoftApGetState(softAp_), SOFTAP_STATE_IDLE);
    ndis::ClearEvents();
}

void SoftApFixture::TearDown()
{
    // Test listeners capture the fixture, so none may still be called while the manager stops.
    ndis::SetEventListener(nullptr);
    if (softAp_ != nullptr) {
        SoftApAssocStop(Manager());
        EXPECT_EQ(Count(), 0u);
        SoftApSetState(softAp_, SOFTAP_STATE_IDLE);
    }
    for (const Batch &batch : ProxyDouble::Get().All()) {
        ProxyDouble::Complete(batch, NDIS_STATUS_SUCCESS, false);
    }
    ProxyDouble::Get().Reset();
    SendFixture::TearDown();
}

void SoftApFixture::Run()
{
    static const UCHAR rates[] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
    PSOFTAP_ASSOC_SETTINGS settings = &Manager()->Settings;
    settings->DesiredSsid.uSSIDLength = 8;
    memcpy(settings->DesiredSsid.ucSSID, "tavro-ap", 8);
    settings->OperationalRateSet.uRateSetLength = sizeof(rates);
    memcpy(settings->OperationalRateSet.ucRateSet, rates, sizeof(rates));
    ASSERT_EQ(SoftApAssocStart(Manager()), NDIS_STATUS_SUCCESS);
    // Only the manager was started, so the running state is set by hand.
    SoftApSetState(softAp_, SOFTAP_STATE_RUNNING);
    TakeFrames();
    TakeIndications();
}

Mac SoftApFixture::ApMac()
{
    return MacOf(ProxyGetMacAddress(port_->Proxy));
}

Mac SoftApFixture::Bssid()
{
    return MacOf(Manager()->Settings.Bssid);
}

std::vector<UCHAR> SoftApFixture::Management(UCHAR subtype, const Mac &station, const std::vector<UCHAR> &body)
{
    std::vector<UCHAR> frame(24, 0);
    // Type and version bits stay zero, which means management; subtype 11 gives 0xB0.
    frame[0] = (UCHAR)(subtype << 4);
    Mac ap = ApMac();
    Mac bssid = Bssid();
    std::copy(ap.begin(), ap.end(), frame.begin() + 4);
    std::copy(station.begin(), station.end(), frame.begin() + 10);
    std::copy(bssid.begin(), bssid.end(), frame.begin() + 16);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

NDIS_STATUS SoftApFixture::Receive(const std::vector<UCHAR> &frame, bool arrivedProtected)
{
    std::vector<UCHAR> bytes = frame;
    RX_INDICATION indication{};
    RX_FRAGMENT fragment{};
    fragment.Owner = &indication;
    fragment.Data = bytes.data();
    fragment.Length = (ULONG)bytes.size();
    indication.Fragments[0] = &fragment;
    indication.FragmentCount = 1;
    indication.Protected = arrivedProtected ? 1 : 0;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    NDIS_STATUS result = SoftApReceiveFrames(port_, &indication, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    KeLowerIrql(irql);
    // A failure of the whole call wins; otherwise the frame's own status counts, which starts as
    // zero, the success value.
    return result == NDIS_STATUS_SUCCESS ? indication.Status : result;
}

PSOFTAP_CLIENT SoftApFixture::AddClient(const Mac &mac, LONG state, bool armTimer)
{
    PSOFTAP_CLIENT client = nullptr;
    RW_LOCK_STATE lockState;

    EXPECT_EQ(SoftApClientCreate(Manager(), mac.data(), &client), NDIS_STATUS_SUCCESS);
    if (client == nullptr) {
        return nullptr;
    }
    // The state is written before the insert, so no reader of the table sees the record without
    // it.
    client->AssociationState = state;
    LockOps.AcquireWrite(&Manager()->Lock, &lockState);
    SoftApClientTableInsert(&Manager()->Table, client);
    if (armTimer) {
        SoftApClientArmAuthTimer(client);
    }
    LockOps.Release(&Manager()->Lock, &lockState);
    return client;
}

PSOFTAP_CLIENT SoftApFixture::Find(const Mac &mac)
{
    RW_LOCK_STATE lockState;

    LockOps.AcquireRead(&Manager()->Lock, &lockState);
    PSOFTAP_CLIENT client = SoftApClientTableFind(&Manager()->Table, mac.data());
    LockOps.Release(&Manager()->Lock, &lockState);
    // The lock is no longer held, so the pointer is good only until the record is removed.
    return client;
}

ULONG SoftApFixture::Count()
{
    RW_LOCK_STATE lockState;

    LockOps.AcquireRead(&Manager()->Lock, &lockState);
    ULONG count = SoftApClientTableCount(&Manager()->Table);
    LockOps.Release(&Manager()->Lock, &lockState);
    return count;
}

void SoftApFixture::Pass(int64_t milliseconds)
{
    // The condition never holds, so the full time passes; 260 ms is 2,600,000 units of 100 ns.
    plat::SchedulerWait("the soft AP's timers", [] { return false; }, milliseconds * 10000);
}

std::vector<SentFrame> SoftApFixture::TakeFrames()
{
    std::vector<SentFrame> out;
    std::vector<Batch> batches = ProxyDouble::Get().All();
    size_t seen = 0;
    for (const Batch &batch : batches) {
        for (PSEND_DESCRIPTOR d : batch.descriptors) {
            // Count first, test second: every descriptor advances the position, even one that is
            // not returned. With 3 seen before and 5 now, the last 2 are examined.
            if (seen++ < framesSeen_ || !d->DriverBuilt) {
                continue;
            }
            out.push_back(SentFrame{std::vector<UCHAR>(d->Fragment->Data, d->Fragment->Data + d->Fragment->Length)});
        }
    }
    framesSeen_ = seen;
    return out;
}

std::vector<Indication> SoftApFixture::TakeIndications()
{
    std::vector<Indication> out;
    for (const ndis::EventRecord &r : ndis::Events()) {
        if (const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event)) {
            out.push_back(Indication{e->statusCode, e->buffer});
        }
    }
    // Events of other kinds are dropped here as well.
    ndis::ClearEvents();
    return out;
}

}  // namespace tavro::test
