// The transmit rings: ring 0 holds N - 1 frames and the rest wait in order,
// at most five move per service; *TransmitBuffers 1 still sends; ring 1
// refuses at once when full; a device that is not ready refuses a chain
// from the completion DPC, one call per run of owner and kind; the re-kick
// (armed by the test, as the first sweep does) sends one frame per 10 ms
// only while associated and not blocked; the device's transmit hold stops
// ring 0 only.
#include "tx_fixture.h"

namespace tavro::test {
namespace {

constexpr uint8_t kOut2 = 0x03;

// Frames told apart by their last byte.
Bytes Numbered(size_t i)
{
    Bytes f = DataFrame(40, kPeerA);
    f.back() = UCHAR(i);
    return f;
}

class TxEngineTest : public TxTest {
protected:
    void ArmRekick()
    {
        LARGE_INTEGER due;
        due.QuadPart = TX_REKICK_PERIOD_100NS;
        NdisSetTimerObject(ctx()->TxRekickTimer, due, 0, nullptr);
    }

    std::vector<Packet *> NdisPackets(size_t count)
    {
        std::vector<Packet *> out;
        for (size_t i = 0; i < count; i++) {
            out.push_back(&Ndis(Numbered(i)));
        }
        return out;
    }
};

TEST_F(TxEngineTest, Ring0HoldsNMinusOneTheRestWaitInOrderFiveMovePerService)
{
    Start(8);
    device_->SetWriteCompletion(kOut2, sim::WriteCompletion::Held);
    PTX_RING ring = &ctx()->TxRings[TX_RING_NDIS];
    Send(slot(1), NdisPackets(20));
    // An idle ring 0 sends at once.
    ASSERT_TRUE(WaitUntil([&] { return device_->HeldWriteCount() == 1; }));
    EXPECT_EQ(ring->Free, 0);
    EXPECT_EQ(ring->WaitQueue.Count, 13);

    // The re-kick puts the other six at the device.
    InterlockedExchange(&ctx()->gAssociated, 1);
    ArmRekick();
    ASSERT_TRUE(WaitUntil([&] { return device_->HeldWriteCount() == 7; }));
    Idle(50);
    EXPECT_EQ(device_->HeldWriteCount(), 7u);

    // Seven finished at once: one service reaps them all and moves five.
    ctx()->gTxHold = 1;
    EXPECT_EQ(device_->ReleaseHeldWrites(), 7u);
    Idle(5);
    EXPECT_EQ(CompletionLog::Get().Packets(), 0u) << "ring 0 is not serviced while the device holds it";
    InterlockedExchange(&ctx()->gAssociated, 0);
    ctx()->gTxHold = 0;
    KeInsertQueueDpc(&ctx()->TxCompleteDpc, ctx(), nullptr);
    ASSERT_TRUE(WaitCompleted(7));
    ASSERT_TRUE(WaitUntil([&] { return device_->HeldWriteCount() == 1; }));
    EXPECT_EQ(ring->WaitQueue.Count, 8);
    EXPECT_EQ(ring->Free, 2);

    device_->SetWriteCompletion(kOut2, sim::WriteCompletion::Immediate);
    device_->ReleaseHeldWrites();
    ASSERT_TRUE(WaitCompleted(20));
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 20u);
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].back(), UCHAR(i));
    }
    for (const Completion &c : CompletionLog::Get().All()) {
        for (NDIS_STATUS s : c.statuses) {
            EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(slot(1)->SendsInEngine, 0);
}

TEST_F(TxEngineTest, OneTransmitBufferStillSends)
{
    Start(1);
    EXPECT_EQ(ctx()->TxRings[TX_RING_NDIS].Count, 2u);
    Send(slot(1), NdisPackets(3));
    ASSERT_TRUE(WaitCompleted(3));
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].back(), 2);
}

TEST_F(TxEngineTest, FullRing1RefusesAtOnceFromTheDpc)
{
    Start();
    device_->SetWriteCompletion(kOut2, sim::WriteCompletion::Held);
    std::vector<Packet *> frames;
    for (size_t i = 0; i < TX_RING1_DESCRIPTORS; i++) {
        frames.push_back(&Internal(Numbered(i)));
    }
    Send(slot(1), frames);
    ASSERT_TRUE(WaitCompleted(1));
    Completion refused = CompletionLog::Get().All()[0];
    EXPECT_EQ(refused.packets, std::vector<PSEND_DESCRIPTOR>{&frames.back()->descriptor});
    EXPECT_EQ(refused.statuses, std::vector<NDIS_STATUS>{STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_NE(refused.thread, std::this_thread::get_id()) << "never completed inside TxSend";
    EXPECT_TRUE(WaitUntil([&] { return device_->HeldWriteCount() == TX_RING1_DESCRIPTORS - 1; }));
    device_->ReleaseHeldWrites();
    ASSERT_TRUE(WaitCompleted(TX_RING1_DESCRIPTORS));
    EXPECT_EQ(Frames().size(), size_t(TX_RING1_DESCRIPTORS - 1));
}

TEST_F(TxEngineTest, MixedChainSplitsByKindAndCompletesOncePerRunOfOwnerAndKind)
{
    Start();
    // Sent: NDIS frames on ring 0, the driver-built one on ring 1.
    Packet &internal = Internal(Numbered(9));
    std::vector<Packet *> chain = {&Ndis(Numbered(0)), &internal, &Ndis(Numbered(1))};
    Send(slot(1), chain);
    ASSERT_TRUE(WaitCompleted(3));
    for (const Completion &c : CompletionLog::Get().All()) {
        EXPECT_EQ(c.proxy, proxy(1));
        for (size_t i = 0; i < c.packets.size(); i++) {
            EXPECT_EQ(c.packets[i]->DriverBuilt, c.packets[0]->DriverBuilt);
            EXPECT_EQ(c.statuses[i], NDIS_STATUS_SUCCESS);
        }
    }
    std::vector<Bytes> frames = Frames();
    ASSERT_EQ(frames.size(), 3u);
    std::vector<UCHAR> ndisOrder;
    for (const Bytes &f : frames) {
        if (f.back() != 9) {
            ndisOrder.push_back(f.back());
        }
    }
    EXPECT_EQ(ndisOrder, (std::vector<UCHAR>{0, 1}));

    // Refused while the device is not ready: one call per run of equal
    // owner and kind, each packet with the reason.
    struct Refusal {
        ULONG flag;
        NDIS_STATUS status;
    };
    for (Refusal r : {Refusal{0x1, NDIS_STATUS_PAUSED}, Refusal{DEVICE_FLAG_REMOVED, NDIS_STATUS_ADAPTER_REMOVED}}) {
        CompletionLog::Get().Reset();
        InterlockedOr((LONG volatile *)&ctx()->Flags, r.flag);
        std::vector<Packet *> mixed = {&Ndis(Numbered(0)), &Ndis(Numbered(1)), &Internal(Numbered(2)),
                                       &Ndis(Numbered(3))};
        Send(slot(1), mixed, false, true);
        std::vector<Packet *> other = {&Ndis(Numbered(4)), &Ndis(Numbered(5))};
        Send(slot(2), other);
        ASSERT_TRUE(WaitCompleted(6));
        std::vector<Completion> calls = CompletionLog::Get().All();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0].count, 2u);
        EXPECT_EQ(calls[1].count, 1u);
        EXPECT_TRUE(calls[1].packets[0]->DriverBuilt);
        EXPECT_EQ(calls[2].count, 1u);
        EXPECT_EQ(calls[3].proxy, proxy(2));
        EXPECT_EQ(calls[3].count, 2u);
        for (const Completion &c : calls) {
            EXPECT_EQ(c.flags, ULONG(NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL));
            for (NDIS_STATUS s : c.statuses) {
                EXPECT_EQ(s, r.status);
            }
        }
        InterlockedAnd((LONG volatile *)&ctx()->Flags, ~LONG(r.flag));
    }
    EXPECT_EQ(Frames().size(), 3u);
}

// The ring-0 frame's hand-over is held at the USB submission while the
// ring-1 frame's completion services the ring and kicks ring 0 again: that
// kick must not overtake the held frame.
TEST_F(TxEngineTest, Ring0FramesReachTheDeviceInRingOrderWhenKicksMeet)
{
    Start();
    const WDFIOTARGET messages = WdfUsbTargetPipeGetIoTarget(ctx()->UsbLink.BulkOutPipes[USB_BULK_OUT_MESSAGES]);
    int sends = 0;
    // The ring-1 frame goes first, then the first ring-0 frame: hold that one.
    plat::SeamArm("WdfRequestSend", [&](const void *target) { return target == messages && ++sends == 2; });
    Packet &first = Ndis(Numbered(0));
    Packet &internal = Internal(Numbered(9));
    Packet &second = Ndis(Numbered(1));
    plat::KnownThread sender("sender", [&] { Send(slot(1), {&first, &internal, &second}); });
    ASSERT_TRUE(plat::SeamWaitParked("WdfRequestSend", 10'000'000));
    ASSERT_TRUE(WaitUntil([&] { return Frames().size() == 1; }));
    Idle(20);
    plat::SeamRelease("WdfRequestSend");
    sender.Join();
    ASSERT_TRUE(WaitCompleted(3));
    std::vector<UCHAR> order;
    for (const Bytes &f : Frames()) {
        order.push_back(f.back());
    }
    EXPECT_EQ(order, (std::vector<UCHAR>{9, 0, 1}));
}

TEST_F(TxEngineTest, RekickSendsOnePer10MsOnlyWhileAssociatedAndNotBlocked)
{
    Start();
    device_->SetWriteCompletion(kOut2, sim::WriteCompletion::Held);
    Send(slot(1), NdisPackets(10));
    ASSERT_TRUE(WaitUntil([&] { return device_->HeldWriteCount() == 1; }));
    ArmRekick();
    Idle(55);
    EXPECT_EQ(device_->HeldWriteCount(), 1u) << "not associated";

    // Fires at 60, 70 and 80 ms.
    InterlockedExchange(&ctx()->gAssociated, 1);
    Idle(32);
    EXPECT_EQ(device_->HeldWriteCount(), 4u);

    // More than 1,000 writes outstanding block it.
    InterlockedExchangeAdd(&ctx()->gUsbWritesOutstanding, TX_WRITES_OUTSTANDING_LIMIT);
    Idle(30);
    EXPECT_EQ(device_->HeldWriteCount(), 4u);
    InterlockedExchangeAdd(&ctx()->gUsbWritesOutstanding, -TX_WRITES_OUTSTANDING_LIMIT);

    // The transmit hold stops ring 0; ring 1 goes on.
    ctx()->gTxHold = 1;
    Send(slot(1), {&Internal(Numbered(99))});
    ASSERT_TRUE(WaitUntil([&] { return device_->HeldWriteCount() == 5; }));
    Idle(40);
    EXPECT_EQ(device_->HeldWriteCount(), 5u);
    device_->SetWriteCompletion(kOut2, sim::WriteCompletion::Immediate);
    device_->ReleaseHeldWrites();
    ASSERT_TRUE(WaitCompleted(1));
    Idle(20);
    std::vector<Completion> calls = CompletionLog::Get().All();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].packets[0]->DriverBuilt);

    ctx()->gTxHold = 0;
    ASSERT_TRUE(WaitCompleted(11));
    EXPECT_EQ(Frames().size(), 11u);
    InterlockedExchange(&ctx()->gAssociated, 0);
}

}  // namespace
}  // namespace tavro::test
