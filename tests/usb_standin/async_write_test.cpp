// Bulk writes formatted into driver requests: they complete through the
// request's completion routine at DISPATCH_LEVEL, in the order the device
// completes them, with the written length; requests are reused, and
// misuse is a finding.
#include <mutex>

#include "usb_fixture.h"

namespace tavro::test {
namespace {

using ::testing::ElementsAre;

// Everything is copied out by value, so a test can still check a completion after its request has
// been reused or deleted.
struct Completion {
    WDFREQUEST request;
    WDFIOTARGET target;
    KIRQL irql;
    NTSTATUS status;
    size_t length;
    USBD_STATUS usbd;
    WDFCONTEXT context;
};

// Filled from the completion routine and read by the test, so mu guards done. An entry's index is
// its completion order, which may differ from the order of sending.
struct CompletionLog {
    std::mutex mu;
    std::vector<Completion> done;
    // Takes mu itself. A caller that already holds it must not call this, because std::mutex is
    // not recursive.
    size_t Count()
    {
        std::lock_guard<std::mutex> lk(mu);
        return done.size();
    }
};

// Context is the log that Send registered. The entry is appended whole as the last step, so once
// Count rises a waiting test can read every field of it.
VOID OnWriteComplete(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context)
{
    auto *log = static_cast<CompletionLog *>(Context);
    Completion c{Request, Target, KeGetCurrentIrql(), Params->IoStatus.Status,
                 Params->Parameters.Usb.Completion->Parameters.PipeWrite.Length,
                 Params->Parameters.Usb.Completion->UsbdStatus, Context};
    std::lock_guard<std::mutex> lk(log->mu);
    log->done.push_back(c);
}

// One write slot as a driver keeps it: a buffer, a memory object over it and
// a reusable request.
struct Slot {
    // The memory object points into this storage and holds no copy, so the vector must not be
    // resized or destroyed while a write uses it.
    std::vector<UCHAR> bytes;
    WDFMEMORY memory = nullptr;
    WDFREQUEST request = nullptr;
};

class AsyncWriteTest : public UsbStandinTest {
protected:
    void SetUp() override
    {
        UsbStandinTest::SetUp();
        Ready();
        LoadImage();
    }

    void Make(Slot &slot, std::vector<UCHAR> bytes)
    {
        // The bytes move in first, since the memory object made next takes its address and length
        // from slot.bytes.
        slot.bytes = std::move(bytes);
        ASSERT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, slot.bytes.data(), slot.bytes.size(), &slot.memory),
                  STATUS_SUCCESS);
        // Created against the device's own target, although Send later formats and sends it to a
        // pipe's target.
        ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetDeviceGetIoTarget(usb_), &slot.request),
                  STATUS_SUCCESS);
    }

    // Formats and sends at DISPATCH_LEVEL, as a send path does.
    BOOLEAN Send(Slot &slot)
    {
        // The null offset selects the whole memory object, so the written length is the buffer's
        // length. Formatting comes before the level is raised; only the send itself runs at
        // DISPATCH_LEVEL. A failed format is recorded, and the send is still tried.
        EXPECT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[kOut2], slot.request, slot.memory, nullptr), STATUS_SUCCESS);
        // Set on every send, so a request that comes back from Reuse has its routine again.
        WdfRequestSetCompletionRoutine(slot.request, OnWriteComplete, &log_);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // FALSE means the request was not sent: the completion routine will not run for it, and
        // WdfRequestGetStatus gives the reason.
        BOOLEAN sent = WdfRequestSend(slot.request, WdfUsbTargetPipeGetIoTarget(pipes_[kOut2]), WDF_NO_SEND_OPTIONS);
        KeLowerIrql(old);
        return sent;
    }

    // Only for a request that has completed. It clears the old result, and the request must then
    // be formatted again before it is sent, which Send does.
    void Reuse(Slot &slot)
    {
        WDF_REQUEST_REUSE_PARAMS params;
        WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestReuse(slot.request, &params), STATUS_SUCCESS);
    }

    // Call only when the write is no longer in flight; otherwise both deletes are refused and
    // recorded. The request goes first because it was formatted with the memory object.
    void Free(Slot &slot)
    {
        WdfObjectDelete(slot.request);
        WdfObjectDelete(slot.memory);
    }

    // One log for all sends of a test. Entries add up across reuses, so tests wait for running
    // totals: a fourth send waits for a count of 4.
    CompletionLog log_;
};

TEST_F(AsyncWriteTest, WritesCompleteInTheDeviceOrderWithTheWrittenLength)
{
    // Set before the first send, so that every write stays pending until the test releases it.
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Held);
    Slot slots[3];
    Make(slots[0], Command(2, 1));
    Make(slots[1], MacMessage(sim::DeviceConfig{}.macAddress));
    Make(slots[2], Command(3, 0));
    for (Slot &s : slots) {
        ASSERT_TRUE(Send(s));
        EXPECT_EQ(WdfRequestGetStatus(s.request), STATUS_PENDING);
    }
    EXPECT_EQ(log_.Count(), 0u) << "held by the device";
    // Releasing two of three shows that the oldest writes go first: slots 0 and 1 complete, and
    // slot 2 stays held until the next release.
    EXPECT_EQ(device_->ReleaseHeldWrites(2), 2u);
    ASSERT_TRUE(WaitUntil([this] { return log_.Count() == 2; }));
    EXPECT_EQ(device_->ReleaseHeldWrites(), 1u);
    ASSERT_TRUE(WaitUntil([this] { return log_.Count() == 3; }));

    // Whole buffer lengths in send order: a command is 16 bytes and the MAC message 20.
    const size_t lengths[] = {16, 20, 16};
    // A unique_lock, so that it can be given up before the objects are freed and the driver is
    // unloaded.
    std::unique_lock<std::mutex> lk(log_.mu);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log_.done[i].request, slots[i].request);
        EXPECT_EQ(log_.done[i].target, WdfUsbTargetPipeGetIoTarget(pipes_[kOut2]));
        EXPECT_EQ(log_.done[i].irql, DISPATCH_LEVEL);
        EXPECT_EQ(log_.done[i].status, STATUS_SUCCESS);
        EXPECT_EQ(log_.done[i].usbd, USBD_STATUS_SUCCESS);
        EXPECT_EQ(log_.done[i].length, lengths[i]);
        EXPECT_EQ(log_.done[i].context, &log_);
        // The request keeps its own completion parameters until it is reused or deleted, so this
        // second view must be read before Free.
        WDF_REQUEST_COMPLETION_PARAMS params;
        WDF_REQUEST_COMPLETION_PARAMS_INIT(&params);
        WdfRequestGetCompletionParams(slots[i].request, &params);
        EXPECT_EQ(params.Type, WdfRequestTypeUsb);
        EXPECT_EQ(params.IoStatus.Information, lengths[i]);
        EXPECT_EQ(params.Parameters.Usb.Completion->Type, WdfUsbRequestTypePipeWrite);
        EXPECT_EQ(params.Parameters.Usb.Completion->Parameters.PipeWrite.Buffer, slots[i].memory);
    }
    lk.unlock();
    // The last three entries are the writes in order: command 2, the MAC message, command 3. The
    // leading 1 was recorded before them.
    EXPECT_THAT(device_->Startup().messageOrder, ElementsAre(1u, 2u, 1u, 3u));
    for (Slot &s : slots) {
        Free(s);
    }
    // Comes after Free, because objects still alive at unload are reported as leaks.
    Unload();
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

TEST_F(AsyncWriteTest, ARequestIsReusedAndRepointedForEachWrite)
{
    Slot slot;
    Make(slot, {0});
    // These vectors must outlive the sends, since the memory object is pointed straight at their
    // data.
    std::vector<UCHAR> a = Command(2, 1), b = Command(3, 1);
    size_t sent = 0;
    for (std::vector<UCHAR> *frame : {&a, &b}) {
        // Changes address and length together, replacing the one-byte buffer from Make before
        // anything is sent. It is done only while the request is not in flight: before the first
        // send, then after Reuse.
        ASSERT_EQ(WdfMemoryAssignBuffer(slot.memory, frame->data(), frame->size()), STATUS_SUCCESS);
        ASSERT_TRUE(Send(slot));
        sent++;
        // The request is the driver's again once its completion routine has run.
        ASSERT_TRUE(WaitUntil([&] { return log_.Count() == sent; }));
        // Read before Reuse, which overwrites the status.
        EXPECT_EQ(WdfRequestGetStatus(slot.request), STATUS_SUCCESS);
        Reuse(slot);
    }
    EXPECT_EQ(log_.Count(), 2u);
    // Command 3 is only in the second buffer, so its arrival shows that the repointing took
    // effect.
    EXPECT_EQ(device_->Startup().command3, 1);
    Free(slot);
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

TEST_F(AsyncWriteTest, DelayedCompletionsFollowThePlatformClock)
{
    // The delay is in 100 ns units: 2 * 10,000,000 = 20,000,000 for two seconds.
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Delayed, 2 * WDF_TIMEOUT_TO_SEC);
    Slot slot;
    Make(slot, Command(2, 1));
    // Taken before the send, so the measured time covers the whole delay.
    int64_t before = plat::ClockElapsed100ns();
    ASSERT_TRUE(Send(slot));
    ASSERT_TRUE(WaitUntil([this] { return log_.Count() == 1; }));
    // Exactly the delay on the virtual clock; at least it on the real one.
    const int64_t waited = plat::ClockElapsed100ns() - before;
    if (plat::ClockGetMode() == plat::ClockMode::Virtual) {
        EXPECT_EQ(waited, 2 * WDF_TIMEOUT_TO_SEC);
    } else {
        EXPECT_GE(waited, 2 * WDF_TIMEOUT_TO_SEC);
    }
    Free(slot);
}

TEST_F(AsyncWriteTest, MisusedRequestsAreFindings)
{
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Held);
    Slot slot;
    Make(slot, Command(2, 1));
    ASSERT_TRUE(Send(slot));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The second send is refused without disturbing the first, which stays held and completes once
    // when released below.
    EXPECT_FALSE(WdfRequestSend(slot.request, WdfUsbTargetPipeGetIoTarget(pipes_[kOut2]), WDF_NO_SEND_OPTIONS));
    KeLowerIrql(old);
    // Both deletes are refused while the write is in flight, so the two handles remain valid for
    // the rest of the test.
    WdfObjectDelete(slot.request);
    WdfObjectDelete(slot.memory);
    // Findings come in the order of the calls: send, delete request, delete memory. Taking them
    // also empties the list, so later checks see only newer ones.
    EXPECT_THAT(TakeRules(), ElementsAre("wdf.request-sent-twice", "wdf.request-in-flight", "wdf.memory-in-use"));
    device_->ReleaseHeldWrites();
    ASSERT_TRUE(WaitUntil([this] { return log_.Count() == 1; }));
    // Completed and not reused: neither formatted nor sent again.
    EXPECT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[kOut2], slot.request, slot.memory, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_FALSE(WdfRequestSend(slot.request, WdfUsbTargetPipeGetIoTarget(pipes_[kOut2]), WDF_NO_SEND_OPTIONS));
    EXPECT_THAT(TakeRules(), ElementsAre("wdf.request-not-reused", "wdf.request-not-reused"));
    Reuse(slot);
    // Formatted for one pipe, sent to another.
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(pipes_[kOut2], slot.request, slot.memory, nullptr), STATUS_SUCCESS);
    // The refused send leaves nothing in flight, so the slot can be freed without waiting for a
    // completion.
    EXPECT_FALSE(WdfRequestSend(slot.request, WdfUsbTargetPipeGetIoTarget(pipes_[kOut1]), WDF_NO_SEND_OPTIONS));
    EXPECT_EQ(WdfRequestGetStatus(slot.request), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_THAT(TakeRules(), ElementsAre("wdf.request-target"));
    Free(slot);
}

TEST_F(AsyncWriteTest, StopWithCancelCompletesHeldWritesCancelled)
{
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Held);
    Slot slot;
    Make(slot, Command(2, 1));
    ASSERT_TRUE(Send(slot));
    // Cancels the sent write and waits for its completion, which is why the count is checked next
    // without WaitUntil.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(pipes_[kOut2]), WdfIoTargetCancelSentIo);
    ASSERT_EQ(log_.Count(), 1u) << "completed before the stop returned";
    {
        std::lock_guard<std::mutex> lk(log_.mu);
        EXPECT_EQ(log_.done[0].status, STATUS_CANCELLED);
    }
    Reuse(slot);
    // The formatting inside Send still succeeds on a stopped target; only the send is refused.
    EXPECT_FALSE(Send(slot)) << "the target is stopped";
    EXPECT_EQ(WdfRequestGetStatus(slot.request), STATUS_INVALID_DEVICE_STATE);
    // The device ended the cancelled write; nothing completes twice.
    EXPECT_EQ(device_->HeldWriteCount(), 0u);
    EXPECT_EQ(device_->ReleaseHeldWrites(), 0u);
    // Expected to run out its one second: the count must stay at 1, with no second completion from
    // the cancelled write or from the refused send.
    EXPECT_FALSE(WaitUntil([this] { return log_.Count() != 1; }, WDF_TIMEOUT_TO_SEC));
    Free(slot);
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

// One sent write cancelled: the device ends a held one as cancelled, a
// delayed one ends without waiting for its time; the others go on; a request
// that is not in flight is not cancelled.
TEST_F(AsyncWriteTest, CancelSentRequestEndsThatWriteAlone)
{
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Held);
    Slot slots[3];
    for (Slot &s : slots) {
        Make(s, Command(2, 1));
        ASSERT_TRUE(Send(s));
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // TRUE says only that the cancel was accepted. The write ends through its completion routine,
    // so the test waits for that next.
    EXPECT_TRUE(WdfRequestCancelSentRequest(slots[1].request));
    KeLowerIrql(old);
    ASSERT_TRUE(WaitUntil([this] { return log_.Count() == 1; }));
    {
        std::lock_guard<std::mutex> lk(log_.mu);
        // The cancelled write is logged first although slot 0 was sent before it, so cancelling
        // does not wait for older writes.
        EXPECT_EQ(log_.done[0].request, slots[1].request);
        EXPECT_EQ(log_.done[0].status, STATUS_CANCELLED);
        EXPECT_EQ(log_.done[0].usbd, USBD_STATUS_CANCELED);
        EXPECT_EQ(log_.done[0].length, 0u);
    }
    EXPECT_EQ(device_->HeldWriteCount(), 2u) << "the device still holds the others";
    // Cancelling a completed request just returns FALSE. It is not misuse, as the empty findings
    // at the end confirm.
    EXPECT_FALSE(WdfRequestCancelSentRequest(slots[1].request)) << "completed already";
    EXPECT_EQ(device_->ReleaseHeldWrites(), 2u);
    ASSERT_TRUE(WaitUntil([this] { return log_.Count() == 3; }));
    {
        std::lock_guard<std::mutex> lk(log_.mu);
        EXPECT_EQ(log_.done[1].status, STATUS_SUCCESS);
        EXPECT_EQ(log_.done[2].status, STATUS_SUCCESS);
    }
    EXPECT_FALSE(WdfRequestCancelSentRequest(slots[0].request));

    // A delay of 60 seconds, far longer than the cancel should take, so waiting it out would show
    // up in the elapsed time.
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Delayed, 60 * WDF_TIMEOUT_TO_SEC);
    Reuse(slots[0]);
    const int64_t before = plat::ClockElapsed100ns();
    ASSERT_TRUE(Send(slots[0]));
    EXPECT_TRUE(WdfRequestCancelSentRequest(slots[0].request));
    ASSERT_TRUE(WaitUntil([this] { return log_.Count() == 4; }));
    // Without waiting for the delay: no time passes on the virtual clock.
    if (plat::ClockGetMode() == plat::ClockMode::Virtual) {
        EXPECT_EQ(plat::ClockElapsed100ns(), before);
    } else {
        EXPECT_LT(plat::ClockElapsed100ns() - before, 60 * WDF_TIMEOUT_TO_SEC);
    }
    EXPECT_EQ(WdfRequestGetStatus(slots[0].request), STATUS_CANCELLED);
    for (Slot &s : slots) {
        Free(s);
    }
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

}  // namespace
}  // namespace tavro::test
