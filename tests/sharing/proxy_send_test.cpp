// The proxy's send queue: which batches go straight to the transmit engine,
// which are held and in what order they move on, and what goes back to the
// port during a reset or a pause. The transmit engine and the port's
// completion are replaced at link time by recorders.
#include "sharing_fixture.h"

#include "port/port_send.h"
#include "sharing/proxy_send.h"

using namespace sharing_test;

namespace {

struct TxCall {
    PMAC_SLOT slot;
    std::vector<PSEND_DESCRIPTOR> chain;
    ULONG flags;
    BOOLEAN kick;
    bool completed = false;
};

struct PortCall {
    std::vector<PSEND_DESCRIPTOR> chain;
    std::vector<NDIS_STATUS> statuses;
    ULONG flags;
};

std::mutex gRecordLock;
std::vector<TxCall> gTxCalls;
std::vector<PortCall> gPortCalls;

std::vector<PSEND_DESCRIPTOR> ChainOf(PSEND_DESCRIPTOR chain)
{
    std::vector<PSEND_DESCRIPTOR> out;
    for (PSEND_DESCRIPTOR d = chain; d != nullptr; d = d->ChainLink) {
        out.push_back(d);
    }
    return out;
}

}  // namespace

extern "C" VOID __wrap__Z6TxSendP9_MAC_SLOTP16_SEND_DESCRIPTORjh(PMAC_SLOT Slot, PSEND_DESCRIPTOR Chain,
                                                                  ULONG SendFlags, BOOLEAN Kick)
{
    std::lock_guard<std::mutex> guard(gRecordLock);
    gTxCalls.push_back({Slot, ChainOf(Chain), SendFlags, Kick, false});
}

extern "C" VOID __wrap__Z16PortSendCompleteP5_PORTP16_SEND_DESCRIPTORj(PPORT Port, PSEND_DESCRIPTOR Descriptors,
                                                                       ULONG CompleteFlags)
{
    (void)Port;
    PortCall call{ChainOf(Descriptors), {}, CompleteFlags};
    for (PSEND_DESCRIPTOR d : call.chain) {
        call.statuses.push_back(d->Status);
    }
    std::lock_guard<std::mutex> guard(gRecordLock);
    gPortCalls.push_back(std::move(call));
}

namespace {

class ProxySendTest : public SharingTest {
protected:
    void SetUp() override
    {
        SharingTest::SetUp();
        gTxCalls.clear();
        gPortCalls.clear();
        proxy_ = StartProxy(PORT_TYPE_STATION);
        ASSERT_NE(proxy_, nullptr);
        SetActive(TRUE);
    }

    // The transmit engine gives back whatever it still holds before the
    // proxy stops: a stop waits for every send at the device.
    void TearDown() override
    {
        for (size_t i = 0; i < gTxCalls.size(); i++) {
            if (!gTxCalls[i].completed) {
                CompleteTxCall(i);
            }
        }
        SharingTest::TearDown();
    }

    void SetActive(BOOLEAN active)
    {
        ProxyLock(proxy_);
        proxy_->Active = active;
        ProxyUnlock(proxy_);
    }

    void SetDeviceReady(bool ready)
    {
        if (ready) {
            InterlockedAnd((LONG volatile *)&device_->Flags, ~(LONG)0x1);
        } else {
            InterlockedOr((LONG volatile *)&device_->Flags, 0x1);
        }
    }

    // A chain of n fresh descriptors.
    PSEND_DESCRIPTOR Batch(size_t n)
    {
        PSEND_DESCRIPTOR head = nullptr;
        for (size_t i = 0; i < n; i++) {
            descriptors_.push_back(std::make_unique<SEND_DESCRIPTOR>());
            std::memset(descriptors_.back().get(), 0, sizeof(SEND_DESCRIPTOR));
        }
        for (size_t i = 0; i < n; i++) {
            PSEND_DESCRIPTOR d = descriptors_[descriptors_.size() - 1 - i].get();
            d->ChainLink = head;
            head = d;
        }
        return head;
    }

    // Completes what the transmit engine got in call `index`, at dispatch.
    void CompleteTxCall(size_t index)
    {
        gTxCalls[index].completed = true;
        std::vector<PSEND_DESCRIPTOR> chain = gTxCalls[index].chain;
        for (size_t i = 0; i + 1 < chain.size(); i++) {
            chain[i]->ChainLink = chain[i + 1];
        }
        chain.back()->ChainLink = nullptr;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        ArbiterSendComplete(proxy_, chain.front(), (ULONG)chain.size(), NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
        KeLowerIrql(old);
    }

    PHW_PROXY proxy_ = nullptr;
    std::vector<std::unique_ptr<SEND_DESCRIPTOR>> descriptors_;
};

TEST_F(ProxySendTest, ABatchGoesStraightDownOnlyWhenActiveReadyAndNothingIsHeld)
{
    PSEND_DESCRIPTOR first = Batch(3);
    ProxySend(proxy_, first, 3, 0);
    ASSERT_EQ(gTxCalls.size(), 1u);
    EXPECT_EQ(gTxCalls[0].chain.size(), 3u);
    EXPECT_EQ(gTxCalls[0].chain[0], first);
    EXPECT_EQ(gTxCalls[0].kick, FALSE) << "the direct path does not kick";
    EXPECT_EQ(gTxCalls[0].slot, proxy_->Slot);
    EXPECT_EQ(Locked(proxy_, &HW_PROXY::SendsAtDevice), 3);
    EXPECT_EQ(WorkCount(proxy_, PROXY_WORK_SENDS_AT_DEVICE), 3u);

    // Not ready: held. Ready again, a new batch still queues behind it.
    SetDeviceReady(false);
    PSEND_DESCRIPTOR held = Batch(2);
    ProxySend(proxy_, held, 2, 0);
    SetDeviceReady(true);
    PSEND_DESCRIPTOR behind = Batch(1);
    ProxySend(proxy_, behind, 1, 0);
    EXPECT_EQ(gTxCalls.size(), 1u) << "a batch never overtakes held sends";

    // The first batch's completion goes to the port, then the held three go
    // down together, in order, with the kick.
    CompleteTxCall(0);
    ASSERT_EQ(gPortCalls.size(), 1u);
    EXPECT_EQ(gPortCalls[0].chain.size(), 3u);
    ASSERT_EQ(gTxCalls.size(), 2u);
    ASSERT_EQ(gTxCalls[1].chain.size(), 3u);
    EXPECT_EQ(gTxCalls[1].chain[0], held);
    EXPECT_EQ(gTxCalls[1].chain[2], behind);
    EXPECT_EQ(gTxCalls[1].kick, TRUE);
    EXPECT_EQ(Locked(proxy_, &HW_PROXY::SendsAtDevice), 3);
}

TEST_F(ProxySendTest, AProxyOffTheHardwareHoldsAndACompletionStillMovesTheHeldOn)
{
    ProxySend(proxy_, Batch(1), 1, 0);
    ASSERT_EQ(gTxCalls.size(), 1u);

    SetActive(FALSE);
    PSEND_DESCRIPTOR held = Batch(2);
    ProxySend(proxy_, held, 2, 0);
    EXPECT_EQ(gTxCalls.size(), 1u);

    CompleteTxCall(0);
    ASSERT_EQ(gTxCalls.size(), 2u);
    EXPECT_EQ(gTxCalls[1].chain[0], held);
    EXPECT_EQ(gTxCalls[1].kick, TRUE);
}

TEST_F(ProxySendTest, WhatGoesBackUnsentCarriesThePortsReasonNotSuccess)
{
    // Held sends returned by a pause's flush.
    SetActive(FALSE);
    ProxySend(proxy_, Batch(2), 2, 0);
    InterlockedOr(&proxy_->Port->Flags, PORT_FLAG_PAUSING);
    EXPECT_EQ(ProxyFlushSends(proxy_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(gPortCalls.size(), 1u);
    EXPECT_EQ(gPortCalls[0].chain.size(), 2u);
    for (NDIS_STATUS s : gPortCalls[0].statuses) {
        EXPECT_EQ(s, NDIS_STATUS_PAUSED);
    }
    EXPECT_EQ(gPortCalls[0].flags, 0u);
    InterlockedAnd(&proxy_->Port->Flags, ~(LONG)PORT_FLAG_PAUSING);

    // During a reset a new batch comes straight back with the caller's
    // flags; a pump returns the held ones with flags 0.
    ProxySend(proxy_, Batch(1), 1, 0);
    InterlockedOr(&proxy_->Port->Flags, PORT_FLAG_RESETTING);
    ProxyLock(proxy_);
    proxy_->Reset = TRUE;
    ProxyUnlock(proxy_);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ProxySend(proxy_, Batch(2), 2, NDIS_SEND_FLAGS_DISPATCH_LEVEL);
    KeLowerIrql(old);
    ASSERT_EQ(gPortCalls.size(), 2u);
    EXPECT_EQ(gPortCalls[1].flags, (ULONG)NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    for (NDIS_STATUS s : gPortCalls[1].statuses) {
        EXPECT_EQ(s, NDIS_STATUS_RESET_IN_PROGRESS);
    }
    ProxyLock(proxy_);
    ProxyPumpSends(proxy_, 0);
    ProxyUnlock(proxy_);
    ASSERT_EQ(gPortCalls.size(), 3u);
    EXPECT_EQ(gPortCalls[2].chain.size(), 1u);
    EXPECT_EQ(gPortCalls[2].statuses[0], NDIS_STATUS_RESET_IN_PROGRESS);
    EXPECT_EQ(gPortCalls[2].flags, 0u);
    EXPECT_EQ(gTxCalls.size(), 0u);
    ProxyLock(proxy_);
    proxy_->Reset = FALSE;
    ProxyUnlock(proxy_);
}

}  // namespace
