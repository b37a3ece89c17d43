// The USB transport against the framework's USB stand-in and the device
// model: configuration and pipe roles, the start-up messages and vendor
// requests as the device sees them, frame writes through the write ring, and
// the continuous reader's delivery of status messages and frames.
#include <array>
#include <cstring>
#include <vector>

#include "tests/usb_standin/usb_fixture.h"

#include "device/device.h"
#include "device/link_supervision.h"
#include "device/rx.h"
#include "device/tx.h"
#include "device/usb_link.h"
#include "one_descriptor_pool.h"

namespace tavro::test {
namespace {

// Drives the USB link functions over a simulated device and checks both ends: descriptor flags and
// context fields on the driver's side, recorded traffic, start-up state and air frames on the
// device's. Link loads the image, then configures the link over a cleared context, so it comes
// before the other link calls in the tests that use it. Frame tests then create the write ring and
// free it once no write is outstanding; the reader test builds its pool before starting the
// reader. Completions and reads arrive asynchronously, so their results are polled with WaitUntil.
// TearDown turns protocol errors and verifier findings into failures.
class UsbLinkTest : public UsbStandinTest {
protected:
    void TearDown() override
    {
        // The missing-pipe test resets device_ itself, so there may be no model to ask. front() is
        // evaluated only when the check fails, that is when the list has an entry.
        if (device_ != nullptr) {
            EXPECT_TRUE(device_->ProtocolErrors().empty()) << device_->ProtocolErrors().front();
        }
        EXPECT_TRUE(plat::VerifierFindings().empty()) << FindingsText();
        UsbStandinTest::TearDown();
    }

    // The device model with its image loaded (through the fixture's own
    // configuration), then the link configured over it.
    void Link(sim::DeviceConfig config = Config())
    {
        Attach(std::move(config));
        CreateTarget();
        Configure();
        LoadImage();
        // Clearing the context wipes the pointers and the address, so they are filled in after it
        // and before the configuration is selected.
        context_ = {};
        context_.UsbLink.UsbDevice = usb_;
        context_.UsbLink.Device = &context_;
        std::memcpy(context_.MacAddress, mac_.data(), 6);
        KeInitializeDpc(&context_.TxCompleteDpc, TxCompleteDpcRoutine, &context_);
        ASSERT_EQ(UsbLinkSelectConfiguration(&context_.UsbLink), STATUS_SUCCESS);
    }

    // A frame of L bytes at offset 24 of a 2,500-byte buffer, zero behind it.
    static std::vector<UCHAR> FrameBuffer(size_t frameLength)
    {
        std::vector<UCHAR> buffer(RX_READ_SIZE, 0);
        buffer[24] = 0x08;  // data, version 0
        // Byte 1 stays 0 and the others hold their own index, cut to eight bits: a length of 100
        // puts 2 to 99 at buffer[26] to buffer[123]. The length must not exceed the buffer size
        // less 24.
        for (size_t i = 2; i < frameLength; i++) {
            buffer[24 + i] = UCHAR(i);
        }
        return buffer;
    }

    // Its address is stored in UsbLink.Device and in the DPC, so Link reassigns it in place and it
    // must not move while the link is in use.
    DEVICE_CONTEXT context_{};
    sim::MacAddress mac_ = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
};

// The address bit 0x80 marks an IN pipe, so the order is both IN pipes, then the three OUT pipes.
// The list takes in the whole traffic log, so a reset made by the fixture's own configuration
// would show as an extra entry.
TEST_F(UsbLinkTest, ConfigurationResetsTheFivePipesInOrder)
{
    Link();
    std::vector<uint8_t> resets;
    for (const sim::TrafficEvent &e : device_->Traffic()) {
        if (e.kind == sim::TrafficEvent::Kind::PipeReset) {
            resets.push_back(e.code);
        }
    }
    EXPECT_EQ(resets, (std::vector<uint8_t>{0x81, 0x82, 0x01, 0x02, 0x03}));
}

// Covers one absent IN pipe and one absent OUT pipe. Link cannot be used here, because it asserts
// that the configuration succeeds.
TEST_F(UsbLinkTest, DeviceWithoutOnePipeIsRefused)
{
    const sim::Pipe missing[] = {sim::Pipe::In1, sim::Pipe::Out2};
    for (sim::Pipe pipe : missing) {
        Attach(Config(sim::EndpointsWithout(pipe)));
        CreateTarget();
        context_ = {};
        context_.UsbLink.UsbDevice = usb_;
        EXPECT_EQ(UsbLinkSelectConfiguration(&context_.UsbLink), STATUS_UNSUCCESSFUL);
        // Each round ends with its own teardown so that the next Attach starts afresh; clearing
        // wdfDevice_ leaves no handle to the deleted object. The protocol errors are read here
        // because TearDown cannot see a model that has been reset.
        WdfObjectDelete(wdfDevice_);
        wdfDevice_ = nullptr;
        EXPECT_TRUE(device_->ProtocolErrors().empty());
        device_.reset();
    }
}

TEST_F(UsbLinkTest, VendorRequestsReadTheMacAndWaitASecondAfterwards)
{
    Link();
    std::array<UCHAR, 6> mac{};
    int64_t before = plat::ClockElapsed100ns();
    EXPECT_EQ(UsbLinkVendorRequest(usb_, VENDOR_REQUEST_READ_MAC_ADDRESS, mac.data(), 6,
                                   VENDOR_DIRECTION_DEVICE_TO_HOST),
              6u);
    // The clock counts in units of 100 ns, so 10,000,000 of them make the one second that the
    // request must take at least.
    EXPECT_GE(plat::ClockElapsed100ns() - before, 10000000);
    EXPECT_EQ(0, std::memcmp(mac.data(), sim::DeviceConfig{}.macAddress.data(), 6));

    // A failing request gives 0 bytes.
    device_->InjectFault({sim::Fault::On::Control, VENDOR_REQUEST_FPGA_STATUS, sim::Fault::Action::Fail});
    std::array<UCHAR, 2> status{};
    EXPECT_EQ(UsbLinkVendorRequest(usb_, VENDOR_REQUEST_FPGA_STATUS, status.data(), 2,
                                   VENDOR_DIRECTION_DEVICE_TO_HOST),
              0u);
}

TEST_F(UsbLinkTest, StartupMessagesReachTheDevice)
{
    Link();
    EXPECT_EQ(UsbLinkSendCommand2(&context_.UsbLink, 1), 0);
    EXPECT_EQ(UsbLinkSendMacAddress(&context_.UsbLink, &context_), 0);
    EXPECT_EQ(UsbLinkSendCommand3(&context_.UsbLink, 7), 0);

    // The model's view is read back, which shows what was received and not just that the sends
    // returned 0. The last three entries of messageOrder, 2, 1 and 3, are the three calls above in
    // order.
    sim::StartupState startup = device_->Startup();
    EXPECT_EQ(startup.macAddress, mac_);
    EXPECT_EQ(startup.command2, 1);
    EXPECT_EQ(startup.command3, 1);  // any non-zero argument is sent as 1
    EXPECT_EQ(startup.messageOrder, (std::vector<uint32_t>{1, 2, 1, 3}));  // the fixture's load sent the first 1

    // Start-up messages use the same bulk OUT pipe as frames, 0x03. The call that returned 0 above
    // now has to report the failed write as -1.
    device_->InjectFault({sim::Fault::On::BulkOut, 0x03, sim::Fault::Action::Fail});
    EXPECT_EQ(UsbLinkSendCommand2(&context_.UsbLink, 1), -1);
}

TEST_F(UsbLinkTest, SubmittedFrameReachesTheAirAndCompletes)
{
    Link();
    ASSERT_EQ(UsbLinkCreateWriteRing(&context_), STATUS_SUCCESS);
    std::vector<UCHAR> buffer = FrameBuffer(100);
    TX_DESCRIPTOR descriptor{};
    // The caller marks the descriptor pending before it submits. Completion clears that bit and
    // adds TX_DESC_FAILED on failure, so a flags value of exactly 0 means the frame went out
    // whole.
    descriptor.Flags = TX_DESC_SUBMIT_PENDING;

    EXPECT_EQ(UsbLinkSubmitFrame(&context_.UsbLink, buffer.data(), 100, &descriptor), STATUS_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return (descriptor.Flags & TX_DESC_SUBMIT_PENDING) == 0; }));
    EXPECT_EQ(descriptor.Flags, 0);
    EXPECT_EQ(device_->FramesTransmitted(), 1u);
    EXPECT_EQ(context_.UsbLink.SubmitIndex, 1);  // the first write uses slot 1
    EXPECT_EQ(context_.UsbLink.CompletionIndex, 0);
    EXPECT_EQ(context_.gUsbWritesOutstanding, 0);

    // A write the device fails carries the failure to the descriptor.
    device_->InjectFault({sim::Fault::On::BulkOut, 0x03, sim::Fault::Action::Fail});
    // Assigning the whole field, not just setting a bit, drops the flags of the previous write, so
    // the exact comparison below judges this write alone.
    descriptor.Flags = TX_DESC_SUBMIT_PENDING;
    // The returned status is only printed if the check fails; the descriptor's flags are what the
    // test holds the driver to.
    NTSTATUS status = UsbLinkSubmitFrame(&context_.UsbLink, buffer.data(), 100, &descriptor);
    EXPECT_TRUE(WaitUntil([&] { return (descriptor.Flags & TX_DESC_SUBMIT_PENDING) == 0; }));
    EXPECT_EQ(descriptor.Flags, TX_DESC_FAILED) << std::hex << status;

    // So does a write the device takes short while it reports success.
    device_->InjectFault({sim::Fault::On::BulkOut, 0x03, sim::Fault::Action::Short, 50});
    descriptor.Flags = TX_DESC_SUBMIT_PENDING;
    // Submission succeeds because the shortfall, 50 of 100 bytes, is known only at completion. The
    // byte count has to be compared there, since the device's status alone says success.
    EXPECT_EQ(UsbLinkSubmitFrame(&context_.UsbLink, buffer.data(), 100, &descriptor), STATUS_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return (descriptor.Flags & TX_DESC_SUBMIT_PENDING) == 0; }));
    EXPECT_EQ(descriptor.Flags, TX_DESC_FAILED);
    EXPECT_EQ(context_.gUsbWritesOutstanding, 0);

    UsbLinkFreeWriteRing(&context_.UsbLink);
    EXPECT_EQ(context_.UsbLink.WriteRing, nullptr);
}

TEST_F(UsbLinkTest, RingHoldsAtMost2047WritesAndFailuresDoNotShrinkIt)
{
    Link();
    ASSERT_EQ(UsbLinkCreateWriteRing(&context_), STATUS_SUCCESS);
    // Held writes stay outstanding, so the ring fills up without completions freeing slots in
    // between.
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Held);
    std::vector<UCHAR> buffer = FrameBuffer(60);
    std::vector<TX_DESCRIPTOR> descriptors(USB_WRITE_RING_SIZE + 1);

    // Refused submissions, before and at the limit, leave the ring whole.
    EXPECT_EQ(UsbLinkSubmitFrame(&context_.UsbLink, buffer.data(), 0, &descriptors[0]), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(UsbLinkSubmitFrame(&context_.UsbLink, nullptr, 60, &descriptors[0]), STATUS_INVALID_PARAMETER);
    for (int i = 0; i < USB_WRITE_RING_SIZE - 1; i++) {
        descriptors[i].Flags = TX_DESC_SUBMIT_PENDING;
        ASSERT_EQ(UsbLinkSubmitFrame(&context_.UsbLink, buffer.data(), 60, &descriptors[i]), STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(context_.gUsbWritesOutstanding, USB_WRITE_RING_SIZE - 1);
    // With 2047 writes in a ring of 2048 slots, one more is refused. No completion will follow for
    // it, so the submit call itself must replace the pending flag with TX_DESC_FAILED.
    descriptors[2047].Flags = TX_DESC_SUBMIT_PENDING;
    EXPECT_EQ(UsbLinkSubmitFrame(&context_.UsbLink, buffer.data(), 60, &descriptors[2047]),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(descriptors[2047].Flags, TX_DESC_FAILED);

    // The count shows that the accepted writes all reached the device and the refused ones did
    // not. The outstanding count must drop to 0 before the descriptors are used again.
    EXPECT_EQ(device_->ReleaseHeldWrites(), size_t(USB_WRITE_RING_SIZE - 1));
    EXPECT_TRUE(WaitUntil([&] { return context_.gUsbWritesOutstanding == 0; }));
    for (int i = 0; i < USB_WRITE_RING_SIZE - 1; i++) {
        EXPECT_EQ(descriptors[i].Flags, 0) << i;
    }
    // The whole ring is available again.
    for (int i = 0; i < USB_WRITE_RING_SIZE - 1; i++) {
        ASSERT_EQ(UsbLinkSubmitFrame(&context_.UsbLink, buffer.data(), 60, &descriptors[i]), STATUS_SUCCESS) << i;
    }
    EXPECT_EQ(device_->ReleaseHeldWrites(), size_t(USB_WRITE_RING_SIZE - 1));
    EXPECT_TRUE(WaitUntil([&] { return context_.gUsbWritesOutstanding == 0; }));
    UsbLinkFreeWriteRing(&context_.UsbLink);
}

TEST_F(UsbLinkTest, SubmissionsTheFrameworkRefusesGiveTheirSlotBack)
{
    Link();
    ASSERT_EQ(UsbLinkCreateWriteRing(&context_), STATUS_SUCCESS);
    std::vector<UCHAR> buffer = FrameBuffer(60);
    TX_DESCRIPTOR descriptor{};

    // More refused sends than the ring has slots: each must give its slot
    // back, or the ring would be gone long before the loop ends.
    plat::FaultFailCall("WdfRequestSend", STATUS_INVALID_DEVICE_STATE, USB_WRITE_RING_SIZE + 10);
    // That is 2058 refusals against 2047 usable slots. The descriptor is marked pending anew each
    // time, so a flag left from the round before cannot pass for this round's result.
    for (int i = 0; i < USB_WRITE_RING_SIZE + 10; i++) {
        descriptor.Flags = TX_DESC_SUBMIT_PENDING;
        EXPECT_NE(UsbLinkSubmitFrame(&context_.UsbLink, buffer.data(), 60, &descriptor), STATUS_SUCCESS) << i;
        ASSERT_EQ(descriptor.Flags, TX_DESC_FAILED) << i;
    }
    plat::FaultClear();
    EXPECT_EQ(context_.gUsbWritesOutstanding, 0);

    // A zero outstanding count alone would not reveal a lost slot, so the ring is filled to its
    // limit once more with held writes.
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Held);
    std::vector<TX_DESCRIPTOR> descriptors(USB_WRITE_RING_SIZE - 1);
    for (auto &d : descriptors) {
        d.Flags = TX_DESC_SUBMIT_PENDING;
        ASSERT_EQ(UsbLinkSubmitFrame(&context_.UsbLink, buffer.data(), 60, &d), STATUS_SUCCESS);
    }
    EXPECT_EQ(device_->ReleaseHeldWrites(), size_t(USB_WRITE_RING_SIZE - 1));
    EXPECT_TRUE(WaitUntil([&] { return context_.gUsbWritesOutstanding == 0; }));
    UsbLinkFreeWriteRing(&context_.UsbLink);
}

TEST_F(UsbLinkTest, ReaderDeliversStatusMessagesAndFrames)
{
    Link();
    // The 0xEE filling differs from the frame's first byte, so storage[0] turning to 0x08 shows
    // that the frame was copied in.
    std::vector<UCHAR> storage(2500, 0xEE);
    // The pool sets up the locks and lists that received frames go through, so it must exist
    // before the reader starts and outlive it.
    OneDescriptorPool pool(context_, storage.data());
    ASSERT_EQ(UsbLinkStartReader(&context_.UsbLink), STATUS_SUCCESS);

    device_->InjectStatus(sim::kStatusTxHold);
    EXPECT_TRUE(WaitUntil([&] { return context_.gTxHold == 1; }));
    device_->InjectStatus(sim::kStatusRxOn);
    EXPECT_TRUE(WaitUntil([&] { return context_.gRxEnabled == 1; }));

    std::vector<uint8_t> frame(40, 0x33);
    frame[0] = 0x08;
    frame[1] = 0x00;
    sim::RxParams params;
    params.signalBytes = std::array<uint8_t, 2>{0x00, 0x18};
    device_->DeliverFromAir(frame, params);
    EXPECT_TRUE(WaitUntil([&] { return storage[0] == 0x08; }));
    EXPECT_EQ(0, std::memcmp(storage.data(), frame.data(), frame.size()));
    EXPECT_EQ(context_.gLinkQuality, 58u);

    // A malformed read does not stop the reader.
    device_->InjectRead(std::vector<uint8_t>(12, 0));
    // After a 12-byte read of zeros and a failed bulk IN transfer, only a reader that still runs
    // can deliver the resume message and take gTxHold from 1 back to 0.
    device_->InjectFault({sim::Fault::On::BulkIn, 0x82, sim::Fault::Action::Fail});
    device_->InjectStatus(sim::kStatusTxResume);
    EXPECT_TRUE(WaitUntil([&] { return context_.gTxHold == 0; }));

    // The reader is stopped first, so the free list is checked with no read in progress and the
    // pool and its storage can go out of scope.
    UsbLinkStopReader(&context_.UsbLink);
    EXPECT_TRUE(pool.Free());
}

}  // namespace
}  // namespace tavro::test
