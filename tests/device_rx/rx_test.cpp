// The receive engine: validation, reassembly, the choice of MAC slot, the
// copies and loans handed up, the pool counts, expiry and start-up.
#include "rx_fixture.h"

namespace rx_test {
namespace {

constexpr uint16_t kSeq = 0x123;

Bytes Truncated(Bytes frame, size_t length)
{
    frame.resize(length);
    return frame;
}

struct ValidationCase {
    const char *what;
    Bytes frame;
    bool indicated;
};

TEST_F(RxTest, ValidationTable)
{
    Claim();
    Claim();
    const Bytes data = Data(kOwn, {});                                   // 24 bytes
    const Bytes fourAddress = Concat({Header(0x08, 0x03, kOwn, kAp, kAp), Bytes{}});  // 30 bytes
    const Bytes management = Header(0x40, 0x00, kBroadcast, kAp, kAp);  // probe request, 24 bytes
    const Bytes ack = Concat({Bytes{0xD4, 0x00, 0, 0}, Bytes(kOwn, kOwn + 6)});       // 10 bytes
    const Bytes rts = Concat({Bytes{0xB4, 0x00, 0, 0}, Bytes(kOwn, kOwn + 6), Bytes(kAp, kAp + 6)});  // 16
    Bytes protectedData = Data(kOwn, Pattern(4, 1));                     // 28 bytes, no key: goes on protected
    protectedData[1] |= 0x40;
    const ValidationCase cases[] = {
        {"9 bytes", Truncated(ack, 9), false},
        {"ACK at 10", ack, true},
        {"RTS below 16", Truncated(rts, 15), false},
        {"RTS at 16", rts, true},
        {"management below 24", Truncated(management, 23), false},
        {"management at 24", management, true},
        {"data below 24", Truncated(data, 23), false},
        {"data at 24", data, true},
        {"four-address data below 30", Truncated(fourAddress, 29), false},
        {"four-address data at 30", fourAddress, true},
        {"protected below header + 4", Truncated(protectedData, 27), false},
        {"protected at header + 4, no key", protectedData, true},
        {"above 2,500 bytes", Data(kOwn, Pattern(2500 - 24 - 4 + 1, 2)), false},
    };
    for (const ValidationCase &c : cases) {
        SCOPED_TRACE(c.what);
        ClearSeen();
        Feed(c.frame);
        const auto seen = Seen_();
        if (c.indicated) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].fragments[0], c.frame);
            EXPECT_EQ(seen[0].proxy, ProxyOf(1));
            EXPECT_EQ(seen[0].flags, ULONG(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL));
            EXPECT_EQ(seen[0].rssi, -40);
        } else {
            EXPECT_TRUE(seen.empty());
        }
        EXPECT_EQ(FreeCount(), kBuffers);
    }
}

TEST_F(RxTest, LaterFragmentsShorterThanTheFirstFragmentsHeaderAreRefused)
{
    Claim();
    Claim();
    // A four-address first fragment: every later fragment must hold 30
    // bytes of header, whatever its own frame control says. Below 24 bytes
    // the fragment fails validation and the entry waits; from 24 on it
    // reaches reassembly, which frees the entry with it.
    uint16_t seq = 1;
    for (size_t length = 10; length <= 29; length++, seq++) {
        SCOPED_TRACE(length);
        const ULONG waiting = device_->Rx.TableCount;
        Feed(Concat({Header(0x08, 0x07, kOwn, kAp, kAp, seq, 0), Pattern(40, 3)}));
        Bytes later = Concat({Header(0x08, 0x02, kOwn, kAp, kAp, seq, 1), Pattern(40, 4)});
        later.resize(length);
        Feed(later);
        EXPECT_TRUE(Seen_().empty());
        EXPECT_EQ(device_->Rx.TableCount, length < 24 ? waiting + 1 : waiting);
        EXPECT_EQ(FreeCount(), kBuffers - device_->Rx.TableCount);
    }
}

struct ReassemblyCase {
    const char *what;
    std::vector<int> fragments;  // fragment numbers in arrival order; the last number ends the MSDU
    bool management;
    size_t indications;
};

TEST_F(RxTest, ReassemblyTable)
{
    Claim();
    Claim();
    const ReassemblyCase cases[] = {
        {"0 1 2", {0, 1, 2}, false, 1},
        {"0 2", {0, 2}, false, 0},
        {"0 1 1 2", {0, 1, 1, 2}, false, 1},
        {"fragmented management frame", {0, 1}, true, 0},
        {"1 without 0", {1, 2}, false, 0},
    };
    for (const ReassemblyCase &c : cases) {
        SCOPED_TRACE(c.what);
        ClearSeen();
        const int last = c.fragments.back();
        std::vector<Bytes> bodies;
        for (int n : c.fragments) {
            bool more = n != last;
            Bytes header = c.management ? Header(0xD0, UCHAR(more ? 0x04 : 0), kOwn, kAp, kAp, kSeq, UCHAR(n))
                                        : Header(0x08, UCHAR(0x02 | (more ? 0x04 : 0)), kOwn, kAp, kAp, kSeq, UCHAR(n));
            bodies.push_back(Pattern(100 + n, unsigned(n)));
            Feed(Concat({header, bodies.back()}));
        }
        const auto seen = Seen_();
        ASSERT_EQ(seen.size(), c.indications);
        if (c.indications == 1) {
            ASSERT_EQ(seen[0].fragments.size(), 3u);
            EXPECT_EQ(seen[0].mpdus, 3);
            EXPECT_EQ(seen[0].fragments[0].size(), 24u + 100);
            EXPECT_EQ(seen[0].fragments[1], Pattern(101, 1));  // header trimmed
            EXPECT_EQ(seen[0].fragments[2], Pattern(102, 2));
        }
        EXPECT_EQ(FreeCount(), kBuffers);
    }
}

TEST_F(RxTest, ThirtyThreeFirstFragmentsMeetTheTableAndExpiryFreesEverySlot)
{
    Claim();
    Claim();
    for (uint16_t seq = 1; seq <= 33; seq++) {
        Feed(Concat({Header(0x08, 0x06, kOwn, kAp, kAp, seq, 0), Pattern(30, seq)}));
    }
    EXPECT_EQ(device_->Rx.TableCount, 32u);
    EXPECT_EQ(FreeCount(), kBuffers - 32) << "the 33rd entry was freed with its descriptor";
    Feed(Concat({Header(0x08, 0x02, kOwn, kAp, kAp, 33, 1), Pattern(30, 1)}));
    EXPECT_TRUE(Seen_().empty());

    // Not yet expired: a new first fragment finds the table still full.
    SleepTicks(DEVICE_REASSEMBLY_LIFETIME - 20);
    Feed(Concat({Header(0x08, 0x06, kOwn, kAp, kAp, 40, 0), Pattern(30, 2)}));
    EXPECT_EQ(device_->Rx.TableCount, 32u);

    // Past the lifetime every one of the 32 slots is freed by the next insert.
    SleepTicks(40);
    Feed(Concat({Header(0x08, 0x06, kOwn, kAp, kAp, 41, 0), Pattern(30, 3)}));
    EXPECT_EQ(device_->Rx.TableCount, 1u);
    EXPECT_EQ(device_->Rx.Table[0]->SequenceNumber, 41);
    Feed(Concat({Header(0x08, 0x02, kOwn, kAp, kAp, 41, 1), Pattern(30, 4)}));
    ASSERT_EQ(Seen_().size(), 1u);
    EXPECT_EQ(FreeCount(), kBuffers);
}

TEST_F(RxTest, ExpiryRunsOnTheFirstCallAndEvery251stAfter)
{
    Claim();
    Claim();
    const Bytes ack = Concat({Bytes{0xD4, 0x00, 0, 0}, Bytes(kOwn, kOwn + 6)});
    Feed(ack);  // the first call runs expiry
    Feed(Concat({Header(0x08, 0x06, kOwn, kAp, kAp, 7, 0), Pattern(30, 1)}));
    SleepTicks(DEVICE_REASSEMBLY_LIFETIME + 2);
    for (int i = 0; i < 249; i++) {
        Feed(ack);
    }
    EXPECT_EQ(device_->Rx.TableCount, 1u);
    Feed(ack);
    EXPECT_EQ(device_->Rx.TableCount, 0u);
    EXPECT_EQ(FreeCount(), kBuffers);
}

TEST_F(RxTest, RoutingByTheNumberOfClaimedSlots)
{
    const Bytes data = Data(kOwn, Pattern(20, 1));
    Bytes beacon = Concat({Header(0x80, 0x00, kBroadcast, kAp, kAp), Pattern(12, 2)});

    // Control slot only: data goes nowhere, a beacon only as a copy to it.
    Claim();
    Hold();
    Feed(data);
    EXPECT_TRUE(Seen_().empty());
    FeedBeacon(beacon);
    auto seen = Seen_();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].proxy, ProxyOf(0));
    EXPECT_EQ(seen[0].flags, ULONG(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES));
    EXPECT_EQ(FreeCount(), kBuffers) << "a copy never comes back";

    // Two slots: slot 1 gets the frame on loan; a beacon goes to both.
    Claim();
    ClearSeen();
    Feed(data);
    FeedBeacon(beacon);
    seen = Seen_();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].proxy, ProxyOf(1));
    EXPECT_EQ(seen[0].flags, ULONG(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL));
    EXPECT_EQ(seen[1].proxy, ProxyOf(0));
    EXPECT_EQ(seen[1].flags & NDIS_RECEIVE_FLAGS_RESOURCES, ULONG(NDIS_RECEIVE_FLAGS_RESOURCES));
    EXPECT_EQ(seen[2].proxy, ProxyOf(1));
    EXPECT_EQ(seen[2].flags, ULONG(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL));
    EXPECT_EQ(HeldCount(), 2u);
    EXPECT_EQ(device_->MacSlots[1].RxIndicationsOutstanding, 2);
    EXPECT_EQ(FreeCount(), kBuffers - 2);
    ReturnHeld();
    EXPECT_EQ(device_->MacSlots[1].RxIndicationsOutstanding, 0);
    EXPECT_EQ(FreeCount(), kBuffers);

    // Three slots: no claimed slot matches a BSSID, so copies go to 1 and 2.
    Claim();
    MacSlotSetBssid(&device_->MacSlots[2], kAp);
    ClearSeen();
    Feed(data);
    seen = Seen_();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].proxy, ProxyOf(1));
    EXPECT_EQ(seen[1].proxy, ProxyOf(2));
    for (const auto &s : seen) {
        EXPECT_EQ(s.flags, ULONG(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES));
        EXPECT_EQ(s.fragments[0], data);
    }
    EXPECT_EQ(HeldCount(), 0u);
    EXPECT_EQ(FreeCount(), kBuffers);
}

TEST_F(RxTest, AReleasedSlotGetsNothingAndItsReleaseWaitsForItsIndications)
{
    Claim();
    PMAC_SLOT station = Claim();
    Hold();
    Feed(Data(kOwn, Pattern(20, 1)));
    ASSERT_EQ(HeldCount(), 1u);

    std::atomic<bool> released{false};
    plat::KnownThread release("release", [&] {
        MacSlotRelease(device_.get(), station);
        released = true;
    });
    NdisMSleep(20000);
    EXPECT_FALSE(released) << "the slot still lends an indication";
    // While the release waits the slot is no longer claimed: nothing new goes up.
    Feed(Data(kOwn, Pattern(20, 2)));
    EXPECT_EQ(Seen_().size(), 1u);
    ReturnHeld();
    release.Join();
    EXPECT_TRUE(released);
    EXPECT_EQ(FreeCount(), kBuffers);
}

TEST_F(RxTest, ReadsWithoutADescriptorAreLostAndThePoolRefillsFromTheOverflow)
{
    Claim();
    Claim();
    Hold();
    for (ULONG i = 0; i < kBuffers + 3; i++) {
        Feed(Data(kOwn, Pattern(20, i), uint16_t(i + 1)));
    }
    EXPECT_EQ(Seen_().size(), size_t(kBuffers));
    EXPECT_EQ(FreeCount(), 0u);
    ReturnHeld();
    EXPECT_EQ(FreeCount(), kBuffers);
    EXPECT_EQ(device_->Rx.OverflowCount, 0u);
}

TEST_F(RxTest, EntryAllocationFailureDropsTheFrameAndLeaksNothing)
{
    Claim();
    Claim();
    plat::FaultFailNthAllocation(1);
    Feed(Data(kOwn, Pattern(20, 1)));
    plat::FaultClear();
    EXPECT_TRUE(Seen_().empty());
    EXPECT_EQ(FreeCount(), kBuffers);
    Feed(Data(kOwn, Pattern(20, 2)));
    EXPECT_EQ(Seen_().size(), 1u);
}

}  // namespace

// Start-up: a shortfall is forgiven from the lower base on; a reader that
// does not start fails the start and leaves nothing.
class RxStartTest : public RxTest {
protected:
    void Restart(ULONG lowerBase, uint64_t failAt, bool readerFails, NDIS_STATUS expected)
    {
        RxStop(device_.get());
        device_->RegistrySettings.NumRxBuffersLowerBase = lowerBase;
        Rec().startFails = readerFails;
        if (failAt != 0) {
            plat::FaultFailNthAllocation(failAt);
        }
        EXPECT_EQ(RxStart(device_.get()), expected);
        plat::FaultClear();
        Rec().startFails = false;
    }
};

TEST_F(RxStartTest, ShortfallsAndReaderFailures)
{
    // Each descriptor takes two allocations (descriptor, buffer).
    Restart(kBuffers, 2 * 10 + 2, false, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device_->Rx.Allocated, 0u);
    Restart(10, 2 * 10 + 2, false, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(device_->Rx.Allocated, 10u);
    EXPECT_EQ(FreeCount(), 10u);
    Restart(kBuffers, 0, true, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device_->Rx.Allocated, 0u);
    Restart(kBuffers, 0, false, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(FreeCount(), kBuffers);
}

}  // namespace rx_test
