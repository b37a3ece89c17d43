// Surprise removal of the device model while the reader runs and writes
// are held: every transfer fails with the device's status, held writes
// complete with it, the reader reports once and stops, and the target
// ends without a hang or a leak.
#include <mutex>

#include "usb_fixture.h"

namespace tavro::test {
namespace {

// Pulls the simulated device away while a bulk write is held and a continuous reader runs, then
// tries a write, a vendor request and a reused asynchronous request against the missing device.
// The callbacks may run on another thread, so they append statuses to gLog under its mutex and the
// test body polls the counts. Nothing clears gLog, so the write count reaches one after the
// removal and two after the resend.
struct Log {
    std::mutex mu;
    std::vector<std::pair<NTSTATUS, USBD_STATUS>> failures;
    std::vector<NTSTATUS> writes;
};
Log gLog;

VOID OnRead(WDFUSBPIPE, WDFMEMORY, size_t, WDFCONTEXT) {}

// TRUE asks the framework to reset the pipe and restart the reader. With FALSE the reader would
// stop anyway, and the later check for a second report would prove nothing.
BOOLEAN OnFailed(WDFUSBPIPE, NTSTATUS Status, USBD_STATUS UsbdStatus)
{
    std::lock_guard<std::mutex> lk(gLog.mu);
    gLog.failures.emplace_back(Status, UsbdStatus);
    return TRUE;
}

VOID OnWrite(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT)
{
    std::lock_guard<std::mutex> lk(gLog.mu);
    gLog.writes.push_back(Params->IoStatus.Status);
}

TEST_F(UsbStandinTest, SurpriseRemovalFailsEveryTransferWithTheDeviceStatus)
{
    Ready();
    LoadImage();
    // 2500 is not a multiple of a bulk packet size such as 64 or 512, so the framework's length
    // check would refuse this reader.
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipes_[kIn1]);
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, OnRead, nullptr, 2500);
    config.EvtUsbTargetPipeReadersFailed = OnFailed;
    ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[kIn1], &config), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipes_[kIn1])), STATUS_SUCCESS);

    // Set after LoadImage, whose MAC message goes to this same endpoint without a time-out and
    // would block if held.
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Held);
    std::vector<UCHAR> message = Command(2, 1);
    WDFMEMORY memory;
    ASSERT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, message.data(), message.size(), &memory), STATUS_SUCCESS);
    WDFREQUEST request;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetDeviceGetIoTarget(usb_), &request), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[kOut2], request, memory, nullptr), STATUS_SUCCESS);
    WdfRequestSetCompletionRoutine(request, OnWrite, nullptr);
    ASSERT_TRUE(WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(pipes_[kOut2]), WDF_NO_SEND_OPTIONS));

    plat::KnownThread remover("remover", [this] { device_->SurpriseRemove(); });
    remover.Join();
    // The join covers the removal call, not the callbacks, so both counts are polled for up to 10
    // s of virtual time.
    ASSERT_TRUE(WaitUntil([] {
        std::lock_guard<std::mutex> lk(gLog.mu);
        return gLog.failures.size() == 1 && gLog.writes.size() == 1;
    }));
    {
        std::lock_guard<std::mutex> lk(gLog.mu);
        EXPECT_EQ(gLog.failures[0], std::make_pair(STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE));
        EXPECT_EQ(gLog.writes[0], STATUS_NO_SUCH_DEVICE);
    }
    // The failed reset after TRUE stops the reader: no second report.
    EXPECT_FALSE(WaitUntil([] {
        std::lock_guard<std::mutex> lk(gLog.mu);
        return gLog.failures.size() > 1;
    }, WDF_TIMEOUT_TO_SEC));

    ULONG bytes = 99;
    EXPECT_EQ(Write(kOut2, Command(3, 1), &bytes), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(bytes, 0u);
    std::vector<UCHAR> mac(6);
    EXPECT_EQ(Vendor(sim::kRequestReadMacAddress, BmRequestDeviceToHost, &mac, &bytes), STATUS_NO_SUCH_DEVICE);
    // A completed request must be reused before it is formatted and sent again. The send still
    // returns TRUE; the missing device shows in the completion status.
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestReuse(request, &reuse), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[kOut2], request, memory, nullptr), STATUS_SUCCESS);
    WdfRequestSetCompletionRoutine(request, OnWrite, nullptr);
    ASSERT_TRUE(WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(pipes_[kOut2]), WDF_NO_SEND_OPTIONS));
    ASSERT_TRUE(WaitUntil([] {
        std::lock_guard<std::mutex> lk(gLog.mu);
        return gLog.writes.size() == 2;
    }));
    EXPECT_EQ(WdfRequestGetStatus(request), STATUS_NO_SUCH_DEVICE);

    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(pipes_[kIn1]), WdfIoTargetCancelSentIo);
    // The request refers to the memory object and that to the message vector, so they are deleted
    // in this order, before Unload runs its check.
    WdfObjectDelete(request);
    WdfObjectDelete(memory);
    Unload();
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

}  // namespace
}  // namespace tavro::test
