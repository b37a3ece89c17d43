// Traffic of a running device: frames to and from the air, status messages,
// write completions, faults on demand, surprise removal, and the model under
// concurrent callers.
#include <atomic>
#include <condition_variable>
#include <thread>

#include "device_host.h"

namespace tavro::sim::test {
namespace {

// Drives the device model through Host and checks both ends. A frame written on OUT 2 must reach
// the air link's Transmit by the time the write returns, and a delivered frame or injected status
// must queue for a read on 0x82 and call the in-ready notifier. StartedDevice attaches the air and
// the notifier, then runs the start-up sequence before a test sends traffic. Tests that need
// another model or configuration derive from DeviceTest and build their own device. The verifier
// records findings, so ExpectClean can show that a fault or removal was not taken for a protocol
// error.
const MacAddress kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

class FakeAir : public AirLink {
public:
    // Keeps each frame with the channel it was sent on, in call order. Tests look at sent right
    // after a write returns, so they rely on the device calling this before BulkOut is done.
    void Transmit(int channel, std::vector<uint8_t> frame) override
    {
        std::lock_guard<std::mutex> lk(mu);
        sent.emplace_back(channel, std::move(frame));
    }
    std::mutex mu;
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
};

// A started KN device (the shortest start-up) with an air and a counting
// in-ready notifier.
class StartedDevice : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // The image is 108 bytes: a count, one offset and a 100-byte segment. As segment 0 it is
        // rounded up to 128 bytes, so the download takes just two 64-byte chunks, the second
        // padded with 28 zeros.
        device_ = std::make_unique<UsbDevice>(Config(DeviceModel::KN, SmallFirmware({100})));
        host_ = std::make_unique<Host>(*device_);
        device_->SetAirLink(&air_);
        // Set before start-up, so the RX_ON message that answers the type-3 message is counted
        // too. That is why the counter goes back to zero at the end of SetUp.
        device_->SetInReadyNotifier([this] { notified_++; });
        // StartUp also reads the RX_ON message from IN 1, so each test begins with an empty IN
        // queue.
        host_->StartUp(SmallFirmware({100}));
        ASSERT_EQ(device_->Startup().image, ImageState::Loaded);
        ExpectClean(*device_);
        notified_ = 0;
    }

    // Takes the next queued transfer from 0x82, which is IN 1, without waiting. An empty optional
    // means that nothing was there to complete the read.
    std::optional<InTransfer> Read(size_t max = 2500) { return device_->TryTakeInTransfer(0x82, max); }
    BulkOutResult SendFrame(size_t length) { return host_->Write(Pipe::Out2, FrameMessage(DataFrame(length, kPeer, DeviceConfig{}.macAddress))); }

    // Members are destroyed in reverse order: the host, which refers to the device, goes first,
    // then the device, and only then the counter and the air that the device calls into. Keep this
    // order when adding members.
    FakeAir air_;
    std::atomic<int> notified_{0};
    std::unique_ptr<UsbDevice> device_;
    std::unique_ptr<Host> host_;
};

TEST_F(StartedDevice, FrameWrittenOnOut2GoesOnTheAirOnTheCurrentChannel)
{
    EXPECT_EQ(device_->Channel(), 1);
    SendFrame(100);
    // Changed between the two writes: the first frame must keep channel 1 and only the second may
    // go out on 6.
    device_->SetChannel(6);
    // 1509 bytes hit the padding case of FrameMessage. The length field comes to 1528, and 1528 +
    // 8 = 1536 is a multiple of 512, so 4 bytes are added and the whole transfer is 1540 bytes.
    const std::vector<uint8_t> frame = DataFrame(1509, kPeer, DeviceConfig{}.macAddress, 0xC3);
    BulkOutResult r = host_->Write(Pipe::Out2, FrameMessage(frame));
    EXPECT_EQ(r.status, TransferStatus::Success);
    EXPECT_EQ(r.accepted, TxTransferLength(1509));
    EXPECT_EQ(r.completion, WriteCompletion::Immediate);
    ASSERT_EQ(air_.sent.size(), 2u);
    EXPECT_EQ(air_.sent[0].first, 1);
    EXPECT_EQ(air_.sent[0].second.size(), 100u);
    EXPECT_EQ(air_.sent[1].first, 6);
    EXPECT_EQ(air_.sent[1].second, frame) << "the frame as the driver wrote it, without FCS";
    ExpectClean(*device_);
}

TEST_F(StartedDevice, FrameFromTheAirComesUpOnIn1BehindTheReceiveHeader)
{
    struct Case {
        const char *name;
        RxParams params;
        uint8_t signal0, signal1;
        uint32_t lengthField;
    };
    // A 60-byte frame gains a 4-byte FCS, hence the usual length field of 64 and a read of 16 + 64
    // = 80 bytes.
    const std::vector<uint8_t> frame = DataFrame(60, DeviceConfig{}.macAddress, kPeer);
    // The signal is a signed 16-bit value, low byte first: -40 is 0xFFD8 and gives D8 FF, 12 gives
    // 0C 00. A raw pair replaces the value computed from the RSSI. An announced length changes
    // only the header field, not the number of bytes delivered.
    const Case cases[] = {
        {"rssi -40 at rate 7", RxParams{}, 0xD8, 0xFF, 64},
        {"rssi 12 at rate 3", RxParams{12, std::nullopt, 3, std::nullopt}, 0x0C, 0x00, 64},
        {"raw signal 00 1E", RxParams{0, std::array<uint8_t, 2>{0x00, 0x1E}, 0, std::nullopt}, 0x00, 0x1E, 64},
        {"announced length 1561", RxParams{-60, std::nullopt, 7, 1561u}, 0xC4, 0xFF, 1561},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Read()) << "nothing queued";
        const int before = notified_;
        device_->DeliverFromAir(frame, c.params);
        EXPECT_EQ(notified_, before + 1);
        std::optional<InTransfer> r = Read();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, TransferStatus::Success);
        const std::vector<uint8_t> &d = r->data;
        ASSERT_EQ(d.size(), 16u + 64);
        EXPECT_EQ(d[0], c.signal0);
        EXPECT_EQ(d[1], c.signal1);
        EXPECT_EQ(d[2], c.params.rateIndex);
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 3, d.begin() + 12), std::vector<uint8_t>(9, 0));
        // Unlike the signal and the FCS, the length field is big-endian.
        EXPECT_EQ(ReadBe32(&d[12]), c.lengthField);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), d.begin() + 16));
        const uint32_t fcs = Crc32(frame.data(), frame.size());
        EXPECT_EQ(ReadLe32(&d[16 + 60]), fcs) << "FCS behind the frame, least significant byte first";
    }
    EXPECT_FALSE(device_->TryTakeInTransfer(0x81, 2500)) << "IN 0 carries nothing";
    ExpectClean(*device_);
}

TEST_F(StartedDevice, InjectedStatusMessagesAreEightByteReads)
{
    // The code sits in the last two bytes, high byte first, behind six zeros; kStatusRxHalt shows
    // the order with 01 BF. The plain 5 shows that a code given as a bare number passes through in
    // the same form.
    const std::pair<uint16_t, std::vector<uint8_t>> cases[] = {
        {kStatusTxResume, {0, 0, 0, 0, 0, 0, 0x00, 0x00}}, {kStatusTxHold, {0, 0, 0, 0, 0, 0, 0x00, 0x01}},
        {kStatusRxOn, {0, 0, 0, 0, 0, 0, 0x00, 0x02}},     {kStatusRxOff, {0, 0, 0, 0, 0, 0, 0x00, 0x03}},
        {kStatusRxHalt, {0, 0, 0, 0, 0, 0, 0x01, 0xBF}},   {5, {0, 0, 0, 0, 0, 0, 0x00, 0x05}},
    };
    for (const auto &c : cases) {
        device_->InjectStatus(c.first);
    }
    // All six are queued before the first read, so the loop below also checks that they come out
    // in the order they went in.
    EXPECT_EQ(device_->InQueueDepth(), 6u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        std::optional<InTransfer> r = Read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, c.second);
    }
    EXPECT_EQ(notified_, 6);
}

// Reception goes on only once the device is started (the type-3 message),
// unless the device is made to leave it to the test.
TEST_F(DeviceTest, RxOnFollowsTheTypeThreeMessageUnlessConfiguredOff)
{
    for (bool rxOn : {true, false}) {
        SCOPED_TRACE(rxOn);
        // The steps of Host::StartUp are written out here because StartUp reads the RX_ON message
        // itself, while this test has to see the queue just before and just after the type-3
        // message.
        DeviceConfig config = Config(DeviceModel::KN, SmallFirmware({100}));
        config.rxOnAfterStartup = rxOn;
        UsbDevice device(config);
        Host host(device);
        host.Configure();
        host.FirmwareDownload(SmallFirmware({100}));
        host.Write(Pipe::Out2, CommandMessage(2, 1));
        host.Write(Pipe::Out2, MacMessage(DeviceConfig{}.macAddress));
        EXPECT_EQ(device.InQueueDepth(), 0u) << "nothing before the type-3 message";
        host.Write(Pipe::Out2, CommandMessage(3, 1));
        std::optional<InTransfer> r = device.TryTakeInTransfer(0x82, 2500);
        if (rxOn) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x00, 0x02}));
        } else {
            EXPECT_FALSE(r);
        }
        EXPECT_EQ(device.InQueueDepth(), 0u);
        ExpectClean(device);
    }
}

TEST_F(StartedDevice, ReadsThatDoNotFitAreLostAndAFullQueueDrops)
{
    device_->DeliverFromAir(DataFrame(100, DeviceConfig{}.macAddress, kPeer));
    // The read needs 16 + 100 + 4 = 120 bytes, so a 64-byte buffer is too small. The transfer is
    // used up instead of being cut or kept for a larger read.
    std::optional<InTransfer> r = Read(64);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TransferStatus::Babble);
    EXPECT_FALSE(Read()) << "the read that did not fit is gone";

    for (size_t i = 0; i < DeviceConfig{}.inQueueLimit + 3; i++) {
        device_->InjectStatus(kStatusRxOn);
    }
    EXPECT_EQ(device_->InQueueDepth(), DeviceConfig{}.inQueueLimit);
    // Three is exactly the overflow. The read lost to babble above is not counted as dropped.
    EXPECT_EQ(device_->InReadsDropped(), 3u);
}

TEST_F(DeviceTest, ShortFpgaChunkStopsTheStreamWithoutDone)
{
    UsbDevice device(Config(DeviceModel::K, ImageK()));
    Host host(device);
    host.Configure();
    Fault f;
    f.on = Fault::On::BulkOut;
    f.match = *device.EndpointOf(Pipe::Out1);
    f.action = Fault::Action::Short;
    // Two full chunks of 16384 bytes pass, then the third is cut to 16000. FpgaStream sees fewer
    // bytes accepted than it sent and returns before request 53, so the image stays in Loading.
    f.accept = 16000;
    f.skip = 2;
    device.InjectFault(f);
    EXPECT_FALSE(host.FpgaStream(ImageK()));
    ExpectClean(device);
    TrafficSummary sum = device.Summary();
    EXPECT_EQ(sum.bulkOut[0x02].transfers, 3u);
    EXPECT_EQ(sum.bulkOut[0x02].bytes, 2 * 16384u + 16000);
    EXPECT_EQ(sum.vendorRequests.count(kRequestFpgaDone), 0u);
    EXPECT_EQ(device.Startup().image, ImageState::Loading);
}

TEST_F(StartedDevice, FaultsApplyToTheChosenTransfers)
{
    // Request 54: one goes through, the next two fail, then it works again.
    Fault control;
    control.on = Fault::On::Control;
    control.match = kRequestReadMacAddress;
    control.skip = 1;
    control.count = 2;
    device_->InjectFault(control);
    std::vector<uint8_t> mac;
    std::vector<TransferStatus> results;
    for (int i = 0; i < 4; i++) {
        results.push_back(host_->In(kRequestReadMacAddress, &mac, 6).status);
    }
    EXPECT_EQ(results, (std::vector<TransferStatus>{TransferStatus::Success, TransferStatus::Failed,
                                                    TransferStatus::Failed, TransferStatus::Success}));

    // A stalled OUT 2 stays halted until its pipe is reset; the stalled
    // frames never reach the air.
    Fault stall;
    stall.on = Fault::On::BulkOut;
    stall.match = 0x03;
    stall.action = Fault::Action::Stall;
    device_->InjectFault(stall);
    EXPECT_EQ(SendFrame(80).status, TransferStatus::Stall);
    // The fault itself fires once. This second stall comes from the halted endpoint, which only
    // ResetPipe clears.
    EXPECT_EQ(SendFrame(80).status, TransferStatus::Stall);
    EXPECT_EQ(device_->ResetPipe(0x03), TransferStatus::Success);
    EXPECT_EQ(SendFrame(80).status, TransferStatus::Success);
    EXPECT_EQ(air_.sent.size(), 1u);

    // A failing read completes even with nothing queued and leaves queued
    // reads in place; a short read cuts the next one.
    Fault failRead;
    failRead.on = Fault::On::BulkIn;
    failRead.action = Fault::Action::Fail;
    const int before = notified_;
    device_->InjectFault(failRead);
    EXPECT_EQ(notified_, before + 1) << "a reader waiting for data learns of the failure";
    std::optional<InTransfer> r = Read();
    ASSERT_TRUE(r);
    // The injected failure is spent by this one read, so the next finds an ordinary empty queue.
    EXPECT_EQ(r->status, TransferStatus::Failed);
    EXPECT_FALSE(Read());

    Fault shortRead;
    shortRead.on = Fault::On::BulkIn;
    shortRead.action = Fault::Action::Short;
    shortRead.accept = 20;
    device_->InjectFault(shortRead);
    // The empty read does not use up the fault; it stays armed for the frame delivered next.
    EXPECT_FALSE(Read()) << "a short read needs a read to cut";
    device_->DeliverFromAir(DataFrame(100, DeviceConfig{}.macAddress, kPeer));
    r = Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TransferStatus::Success);
    // Of the 120 bytes, 20 arrive: the 16-byte header and the first 4 bytes of the frame. The
    // status is still Success, so only comparing the size with the announced 104 reveals the cut.
    EXPECT_EQ(r->data.size(), 20u);
    EXPECT_EQ(ReadBe32(&r->data[12]), 104u) << "the header still announces the whole frame";
    ExpectClean(*device_);
}

TEST_F(StartedDevice, HeldAndDelayedWriteCompletions)
{
    std::vector<std::pair<uint64_t, TransferStatus>> released;
    device_->SetWriteReleaseNotifier([&](uint64_t t, TransferStatus s) { released.emplace_back(t, s); });
    // The delay is in units of 100 ns, so 5000 is half a millisecond.
    device_->SetWriteCompletion(0x03, WriteCompletion::Delayed, 5000);
    BulkOutResult delayed = SendFrame(50);
    EXPECT_EQ(delayed.completion, WriteCompletion::Delayed);
    EXPECT_EQ(delayed.delay100ns, 5000);

    device_->SetWriteCompletion(0x03, WriteCompletion::Held);
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 4; i++) {
        BulkOutResult r = SendFrame(50);
        EXPECT_EQ(r.completion, WriteCompletion::Held);
        tickets.push_back(r.heldTicket);
    }
    // One delayed write and four held ones.
    EXPECT_EQ(air_.sent.size(), 5u) << "held writes were taken; only their completion waits";
    EXPECT_EQ(device_->HeldWriteCount(), 4u);
    EXPECT_EQ(device_->ReleaseHeldWrites(2), 2u);
    // Tickets are released oldest first. The delayed write does not show up here, as it never held
    // a ticket.
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0], std::make_pair(tickets[0], TransferStatus::Success));
    EXPECT_EQ(released[1], std::make_pair(tickets[1], TransferStatus::Success));
    // Removal must not leave a writer waiting: the two tickets still held are completed at once,
    // with Removed in place of Success.
    device_->SurpriseRemove();
    ASSERT_EQ(released.size(), 4u);
    EXPECT_EQ(released[2], std::make_pair(tickets[2], TransferStatus::Removed));
    EXPECT_EQ(released[3], std::make_pair(tickets[3], TransferStatus::Removed));
    EXPECT_EQ(device_->HeldWriteCount(), 0u);
}

TEST_F(StartedDevice, AfterSurpriseRemovalEveryTransferFailsAsRemoved)
{
    device_->InjectStatus(kStatusRxOn);
    const int before = notified_;
    device_->SurpriseRemove();
    EXPECT_TRUE(device_->Removed());
    EXPECT_EQ(notified_, before + 1) << "a waiting reader wakes to see the removal";
    EXPECT_EQ(device_->InQueueDepth(), 0u);

    std::vector<uint8_t> mac;
    EXPECT_EQ(host_->In(kRequestReadMacAddress, &mac, 6).status, TransferStatus::Removed);
    EXPECT_EQ(SendFrame(100).status, TransferStatus::Removed);
    EXPECT_EQ(SendFrame(100).accepted, 0u);
    EXPECT_EQ(device_->ResetPipe(0x82), TransferStatus::Removed);
    EXPECT_EQ(device_->SelectConfiguration(), TransferStatus::Removed);
    // A frame arriving after removal is discarded without an error. With the status message purged
    // by the removal it makes the two drops counted below.
    device_->DeliverFromAir(DataFrame(60, DeviceConfig{}.macAddress, kPeer));
    std::optional<InTransfer> r = Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TransferStatus::Removed);
    EXPECT_EQ(NtStatusOf(r->status), 0xC000000Eu);
    EXPECT_EQ(UsbdStatusOf(r->status), 0xC0007000u);
    EXPECT_EQ(device_->InReadsDropped(), 2u);
    EXPECT_EQ(air_.sent.size(), 0u);
    ExpectClean(*device_);
}

// Writers on several threads, an air that answers every frame at once from
// inside Transmit (calling back into the device), and a reader woken by the
// notifier: nothing is lost, nothing reordered per writer, no finding.
TEST_F(DeviceTest, ConcurrentWritersReaderAndEchoingAir)
{
    class EchoAir : public AirLink {
    public:
        UsbDevice *device = nullptr;
        std::atomic<int> count{0};
        // Runs on the writer's thread, inside its BulkOut call, and enters the device again. The
        // device must therefore not hold a non-recursive lock that DeliverFromAir needs while it
        // calls Transmit.
        void Transmit(int, std::vector<uint8_t> frame) override
        {
            count++;
            device->DeliverFromAir(frame);
        }
    };
    // With no segments the image is just a zero count, and the download shrinks to its start and
    // done requests.
    DeviceConfig config = Config(DeviceModel::KN, SmallFirmware({}));
    // Far above the 1200 frames sent, so a slow reader cannot cause drops that would look like
    // lost frames.
    config.inQueueLimit = 1u << 20;
    config.recordLimit = 0;  // counts only
    UsbDevice device(config);
    Host host(device);
    EchoAir air;
    air.device = &device;
    device.SetAirLink(&air);
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    // Called on the writers' threads. The flag is set under the mutex, so a frame that arrives
    // between the reader's empty take and its wait is still noticed.
    device.SetInReadyNotifier([&] {
        std::lock_guard<std::mutex> lk(mu);
        ready = true;
        cv.notify_one();
    });
    host.StartUp(SmallFirmware({}));

    constexpr int kWriters = 4;
    constexpr int kFrames = 300;
    std::vector<std::vector<int>> seen(kWriters);
    std::thread reader([&] {
        int total = 0;
        while (total < kWriters * kFrames) {
            std::optional<InTransfer> r = device.TryTakeInTransfer(0x82, 2500);
            if (!r) {
                std::unique_lock<std::mutex> lk(mu);
                cv.wait(lk, [&] { return ready; });
                // Cleared before the queue is tried again. One flag may stand for many frames, so
                // the reader keeps taking until the queue is empty and only then waits.
                ready = false;
                continue;
            }
            ASSERT_EQ(r->status, TransferStatus::Success);
            // Skips the 16-byte receive header and the 24-byte MAC header to reach the tag the
            // writer put in the body.
            const uint8_t writer = r->data.at(16 + 24);
            const int index = r->data.at(16 + 25) | (r->data.at(16 + 26) << 8);
            seen.at(writer).push_back(index);
            total++;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kFrames; i++) {
                // Lengths cycle from 40 to 640 bytes, so messages of different sizes interleave,
                // and even the shortest has room for the tag in bytes 24 to 26.
                std::vector<uint8_t> frame = DataFrame(40 + (i % 7) * 100, kPeer, DeviceConfig{}.macAddress);
                frame[24] = uint8_t(w);
                // The index needs two bytes, low byte first: 299 is stored as 2B 01 and read back
                // as 43 + 256.
                frame[25] = uint8_t(i);
                frame[26] = uint8_t(i >> 8);
                std::vector<uint8_t> m = FrameMessage(frame);
                ASSERT_EQ(device.BulkOut(0x03, m.data(), m.size()).status, TransferStatus::Success);
            }
        });
    }
    for (std::thread &t : writers) {
        t.join();
    }
    // The reader counts to 1200 before it returns normally. Only it writes to seen, so after the
    // join the lists can be read without a lock.
    reader.join();
    EXPECT_EQ(air.count, kWriters * kFrames);
    for (int w = 0; w < kWriters; w++) {
        std::vector<int> expected(kFrames);
        for (int i = 0; i < kFrames; i++) {
            expected[i] = i;
        }
        // Order is required within each writer only; frames of different writers may mix in any
        // way.
        EXPECT_EQ(seen[w], expected) << "writer " << w;
    }
    ExpectClean(device);
}

}  // namespace
}  // namespace tavro::sim::test
