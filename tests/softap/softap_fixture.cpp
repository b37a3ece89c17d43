// The soft-AP fixture.
#include "softap_fixture.h"

#include "driver/lock_ops.h"

namespace tavro::test {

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
    return Mac{0x02, 0x11, 0x22, 0x33, (UCHAR)(n >> 8), (UCHAR)n};
}

void SoftApFixture::SetUp()
{
    SendFixture::SetUp();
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
    if (softAp_ != nullptr) {
        SoftApAssocStop(Manager());
        EXPECT_EQ(Count(), 0u);
    }
    for (const Batch &batch : ProxyDouble::Get().All()) {
        ProxyDouble::Complete(batch, NDIS_STATUS_SUCCESS, false);
    }
    ProxyDouble::Get().Reset();
    SendFixture::TearDown();
}

PSOFTAP_CLIENT SoftApFixture::AddClient(const Mac &mac, LONG state, bool armTimer)
{
    PSOFTAP_CLIENT client = nullptr;
    RW_LOCK_STATE lockState;

    EXPECT_EQ(SoftApClientCreate(Manager(), mac.data(), &client), NDIS_STATUS_SUCCESS);
    if (client == nullptr) {
        return nullptr;
    }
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
    plat::SchedulerWait("the soft AP's timers", [] { return false; }, milliseconds * 10000);
}

std::vector<SentFrame> SoftApFixture::TakeFrames()
{
    std::vector<SentFrame> out;
    std::vector<Batch> batches = ProxyDouble::Get().All();
    size_t seen = 0;
    for (const Batch &batch : batches) {
        for (PSEND_DESCRIPTOR d : batch.descriptors) {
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
    ndis::ClearEvents();
    return out;
}

}  // namespace tavro::test
