// Synchronous transfers on the calling thread: vendor control requests,
// bulk writes with short accepts, held and delayed writes against the send
// options' time-out on the virtual clock, and the verifier's checks.
#include "usb_fixture.h"

namespace tavro::test {
namespace {

using ::testing::ElementsAre;

// Runs the framework's synchronous transfer calls against the simulated device and compares
// status, byte count, device traffic and recorded rule names. Each test starts with Ready; those
// that need the device to take a message on OUT 2 call LoadImage next, since that pipe takes every
// message once the image and MAC address are in. Faults and completion modes are set after these
// steps, so the start-up transfers do not run into them. Tests of refused calls skip LoadImage, as
// their writes are stopped before they reach the device.
TEST_F(UsbStandinTest, VendorRequestsReachTheDeviceAndItsAnswerComesBack)
{
    sim::DeviceConfig config = Config();
    config.macAddress = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    config.fpgaStatus = {0x05, 0x00};
    Ready(config);

    std::vector<UCHAR> mac(6);
    ULONG bytes = 0;
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    // Relative time-outs are negative counts of 100 ns: 5 s is 5 * 10,000,000 units, hence
    // -50000000.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(5));
    EXPECT_EQ(options.Timeout, -50000000);
    ASSERT_EQ(Vendor(sim::kRequestReadMacAddress, BmRequestDeviceToHost, &mac, &bytes, &options), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 6u);
    EXPECT_EQ(mac, std::vector<UCHAR>(config.macAddress.begin(), config.macAddress.end()));

    std::vector<UCHAR> status(2);
    ASSERT_EQ(Vendor(sim::kRequestFpgaStatus, BmRequestDeviceToHost, &status, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(status, (std::vector<UCHAR>{0x05, 0x00}));
    EXPECT_EQ(Vendor(sim::kRequestFpgaStart, BmRequestHostToDevice, nullptr, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 0u);

    std::vector<sim::TrafficEvent> traffic = device_->Traffic();
    std::vector<std::pair<int, int>> controls;
    for (const sim::TrafficEvent &e : traffic) {
        if (e.kind == sim::TrafficEvent::Kind::Control) {
            controls.emplace_back(e.requestType, e.code);
        }
    }
    // 0xC0 is device-to-host (0x80) plus vendor (0x40) with the device as recipient (0); 0x40 is
    // the same without the direction bit. The order is that of the three calls above.
    EXPECT_THAT(controls, ElementsAre(std::make_pair(0xC0, 54), std::make_pair(0xC0, 51), std::make_pair(0x40, 52)));
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

TEST_F(UsbStandinTest, AStalledVendorRequestFailsWithNoBytes)
{
    Ready();
    device_->InjectFault({sim::Fault::On::Control, sim::kRequestReadMacAddress, sim::Fault::Action::Stall});
    std::vector<UCHAR> mac(6);
    // Starts at 99 so that 0 afterwards proves the failed call wrote the count.
    ULONG bytes = 99;
    EXPECT_EQ(Vendor(sim::kRequestReadMacAddress, BmRequestDeviceToHost, &mac, &bytes), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(UsbStandinTest, ASynchronousWriteTheDeviceTakesShortReportsTheAcceptedLength)
{
    Ready();
    std::vector<UCHAR> status(2);
    ULONG bytes = 0;
    ASSERT_EQ(Vendor(sim::kRequestFpgaStatus, BmRequestDeviceToHost, &status, &bytes), STATUS_SUCCESS);
    ASSERT_EQ(Vendor(sim::kRequestFpgaStart, BmRequestHostToDevice, nullptr, &bytes), STATUS_SUCCESS);
    // Status and start above open the FPGA stream as LoadImage does; the first 300 image bytes
    // then go out bit-reversed, as that stream requires.
    std::vector<UCHAR> chunk = Image();
    chunk.resize(300);
    for (UCHAR &b : chunk) {
        b = sim::ReverseBits(b);
    }
    device_->InjectFault({sim::Fault::On::BulkOut, 0x02, sim::Fault::Action::Short, 100});
    ULONG written = 0;
    // A short accept is still a success, so a sender must look at the count and resume there: 100
    // of 300 bytes are taken, then the remaining 200 go out from offset 100, and the fault no
    // longer cuts them.
    EXPECT_EQ(Write(kOut1, chunk, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(Write(kOut1, std::vector<UCHAR>(chunk.begin() + 100, chunk.end()), &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 200u);
    EXPECT_TRUE(device_->ProtocolErrors().empty());
}

TEST_F(UsbStandinTest, AFailedWriteReportsTheDeviceStatus)
{
    Ready();
    LoadImage();
    device_->InjectFault({sim::Fault::On::BulkOut, 0x03, sim::Fault::Action::Fail});
    ULONG written = 7;
    EXPECT_EQ(Write(kOut2, Command(2, 1), &written), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(written, 0u);
}

TEST_F(UsbStandinTest, HeldAndDelayedWritesAgainstTheTimeOutOnTheVirtualClock)
{
    struct Case {
        const char *name;
        sim::WriteCompletion completion;
        int64_t delay;
        NTSTATUS status;
        ULONG written;
        int64_t elapsed;
    };
    const int64_t second = WDF_TIMEOUT_TO_SEC;
    // The time-out is 5 s. A held write does not complete by itself, so the call ends at 5 s with
    // 0 bytes; a 1 s delay fits and gives the full 16 bytes; a 10 s delay does not, so the call
    // ends at 5 s again.
    const Case cases[] = {
        {"held", sim::WriteCompletion::Held, 0, STATUS_IO_TIMEOUT, 0, 5 * second},
        {"delayed 1 s", sim::WriteCompletion::Delayed, 1 * second, STATUS_SUCCESS, 16, 1 * second},
        {"delayed 10 s", sim::WriteCompletion::Delayed, 10 * second, STATUS_IO_TIMEOUT, 0, 5 * second},
    };
    Ready();
    LoadImage();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device_->SetWriteCompletion(0x03, c.completion, c.delay);
        WDF_REQUEST_SEND_OPTIONS options;
        WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
        WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(5));
        ULONG written = 99;
        int64_t before = plat::ClockElapsed100ns();
        EXPECT_EQ(Write(kOut2, Command(2, 1), &written, &options), c.status);
        EXPECT_EQ(written, c.written);
        // Exact equality works because the virtual clock moves when the known threads wait, not
        // with the speed of the machine.
        EXPECT_EQ(plat::ClockElapsed100ns() - before, c.elapsed);
    }
    // The timed-out held write finds nobody waiting when it is released.
    EXPECT_EQ(device_->ReleaseHeldWrites(), 1u);
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

TEST_F(UsbStandinTest, AHeldWriteReleasedInTimeCompletes)
{
    Ready();
    LoadImage();
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Held);
    plat::KnownThread releaser("releaser", [this] {
        // Releasing before the write arrives would free nothing, and the write, sent here without
        // a time-out, would stay blocked.
        WaitUntil([this] { return device_->HeldWriteCount() == 1; });
        device_->ReleaseHeldWrites();
    });
    ULONG written = 0;
    EXPECT_EQ(Write(kOut2, Command(3, 1), &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 16u);
    releaser.Join();
}

TEST_F(UsbStandinTest, SynchronousCallsAtDispatchLevelAreFindings)
{
    Ready();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONG bytes;
    std::vector<UCHAR> mac(6);
    // Results are kept in locals and checked after KeLowerIrql, so the assertions do not run at
    // raised IRQL.
    NTSTATUS control = Vendor(sim::kRequestReadMacAddress, BmRequestDeviceToHost, &mac, &bytes);
    NTSTATUS write = Write(kOut2, Command(2, 1), &bytes);
    NTSTATUS reset = WdfUsbTargetPipeResetSynchronously(pipes_[0], WDF_NO_HANDLE, nullptr);
    KeLowerIrql(old);
    EXPECT_EQ(control, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(write, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(reset, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_THAT(TakeRules(), ElementsAre("irql.passive-only", "irql.passive-only", "irql.passive-only"));
    EXPECT_TRUE(device_->Traffic().size() == 1u) << "only the selection reached the device";
}

TEST_F(UsbStandinTest, AMemoryObjectTooSmallForTheTransferIsAFinding)
{
    Ready();
    UCHAR placeholder = 0;
    WDFMEMORY memory;
    ASSERT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, &placeholder, 1, &memory), STATUS_SUCCESS);
    WDFREQUEST request;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetDeviceGetIoTarget(usb_), &request), STATUS_SUCCESS);
    // Offset 0 with length 124 runs past the 1-byte object. The format call and the synchronous
    // write both detect this, but return different statuses.
    WDFMEMORY_OFFSET offset = {0, 124};
    EXPECT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[kOut2], request, memory, &offset), STATUS_INVALID_BUFFER_SIZE);
    WDF_MEMORY_DESCRIPTOR descriptor;
    WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(&descriptor, memory, &offset);
    ULONG written;
    EXPECT_EQ(WdfUsbTargetPipeWriteSynchronously(pipes_[kOut2], WDF_NO_HANDLE, nullptr, &descriptor, &written),
              STATUS_INVALID_PARAMETER);
    EXPECT_THAT(TakeRules(), ElementsAre("wdf.memory-too-small", "wdf.memory-too-small"));
    WdfObjectDelete(request);
    WdfObjectDelete(memory);
}

TEST_F(UsbStandinTest, WritesToAnInPipeAndAReaderOnAnOutPipeAreRefused)
{
    Ready();
    ULONG written;
    EXPECT_EQ(Write(kIn1, Command(2, 1), &written), STATUS_INVALID_DEVICE_REQUEST);
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, [](WDFUSBPIPE, WDFMEMORY, size_t, WDFCONTEXT) {}, nullptr, 512);
    // Direction is checked when the reader is configured, so it is refused before any start, under
    // the same rule as the write above.
    EXPECT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[kOut2], &config), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_THAT(TakeRules(), ElementsAre("wdf.usb-direction", "wdf.usb-direction"));
}

}  // namespace
}  // namespace tavro::test
