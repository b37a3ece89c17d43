// The continuous reader on bulk IN 1: reads the device completes reach the
// completion routine at DISPATCH_LEVEL in order, stop ends them, and a
// failed read goes to the readers-failed callback, whose answer decides
// whether reading goes on; several reads in flight complete at once.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "usb_fixture.h"

namespace tavro::test {
namespace {

// The bytes are copied because the reader's buffer goes back to the framework when the completion
// routine returns.
struct Read {
    KIRQL irql;
    WDFUSBPIPE pipe;
    WDFCONTEXT context;
    std::vector<UCHAR> bytes;
};

// The mutex guards every member, answer included, since the callbacks and the test run on
// different threads. Reads and Failures lock it themselves, so call them without holding it.
struct ReaderLog {
    std::mutex mu;
    std::vector<Read> reads;
    struct Failure {
        KIRQL irql;
        NTSTATUS status;
        USBD_STATUS usbd;
    };
    std::vector<Failure> failures;
    // What OnFailed returns: TRUE has the framework reset the pipe and read on, FALSE leaves the
    // reader stopped.
    BOOLEAN answer = TRUE;
    size_t Reads()
    {
        std::lock_guard<std::mutex> lk(mu);
        return reads.size();
    }
    size_t Failures()
    {
        std::lock_guard<std::mutex> lk(mu);
        return failures.size();
    }
};
// The readers-failed callback receives no context argument, so it can find the log only through
// this global.
ReaderLog *gLog = nullptr;
// Bytes reserved in front of the data in each read buffer; the device's data starts after them.
constexpr size_t kHeader = 4;

VOID OnRead(WDFUSBPIPE Pipe, WDFMEMORY Buffer, size_t NumBytesTransferred, WDFCONTEXT Context)
{
    size_t size = 0;
    auto *p = static_cast<UCHAR *>(WdfMemoryGetBuffer(Buffer, &size));
    Read r{KeGetCurrentIrql(), Pipe, Context, {}};
    // NumBytesTransferred leaves out the header, so an 8-byte message lies at offsets 4 to 11. If
    // the range does not fit the buffer, the read is logged with no bytes: the count still rises
    // and the content checks fail.
    if (p != nullptr && kHeader + NumBytesTransferred <= size) {
        r.bytes.assign(p + kHeader, p + kHeader + NumBytesTransferred);
    }
    auto *log = static_cast<ReaderLog *>(Context);
    std::lock_guard<std::mutex> lk(log->mu);
    log->reads.push_back(std::move(r));
}

BOOLEAN OnFailed(WDFUSBPIPE, NTSTATUS Status, USBD_STATUS UsbdStatus)
{
    std::lock_guard<std::mutex> lk(gLog->mu);
    gLog->failures.push_back({KeGetCurrentIrql(), Status, UsbdStatus});
    return gLog->answer;
}

class ReaderTest : public UsbStandinTest {
protected:
    void SetUp() override
    {
        UsbStandinTest::SetUp();
        // Set before any reader can be started, because OnFailed uses the pointer without a check.
        gLog = &log_;
        Ready();
        LoadImage();
    }
    void TearDown() override
    {
        // The base teardown goes first, so gLog stays valid for a failure callback that arrives
        // while the reader is being ended.
        UsbStandinTest::TearDown();
        gLog = nullptr;
    }

    NTSTATUS ConfigReader(bool sizeCheckOff = true)
    {
        // The transfer length of 2500 is not a multiple of the 512-byte packet: four packets make
        // 2048 and leave 452. The framework refuses such a length unless the check is off.
        if (sizeCheckOff) {
            WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipes_[kIn1]);
        }
        WDF_USB_CONTINUOUS_READER_CONFIG config;
        WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, OnRead, &log_, 2500);
        // Set after the INIT call, which clears the whole structure.
        config.HeaderLength = kHeader;
        config.EvtUsbTargetPipeReadersFailed = OnFailed;
        return WdfUsbTargetPipeConfigContinuousReader(pipes_[kIn1], &config);
    }
    WDFIOTARGET Target() { return WdfUsbTargetPipeGetIoTarget(pipes_[kIn1]); }

    ReaderLog log_;
};

TEST_F(ReaderTest, ATransferLengthOfPartPacketsNeedsTheSizeCheckOff)
{
    // This must come first, as the other call turns the check off for the pipe. A refused
    // configuration leaves no reader behind, so the second attempt can succeed.
    EXPECT_EQ(ConfigReader(false), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(ConfigReader(true), STATUS_SUCCESS);
}

TEST_F(ReaderTest, DeliversAStatusMessageAndAFrameAtDispatchLevelAndStopsCleanly)
{
    ASSERT_EQ(ConfigReader(), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetStart(Target()), STATUS_SUCCESS);
    device_->InjectStatus(sim::kStatusRxOn);
    std::vector<UCHAR> frame(60, 0x5A);
    frame[0] = 0x08;
    sim::RxParams params;
    params.rssi = -40;
    device_->DeliverFromAir(frame, params);
    ASSERT_TRUE(WaitUntil([this] { return log_.Reads() == 2; }));

    {
        std::lock_guard<std::mutex> lk(log_.mu);
        for (const Read &r : log_.reads) {
            EXPECT_EQ(r.irql, DISPATCH_LEVEL);
            EXPECT_EQ(r.pipe, pipes_[kIn1]);
            EXPECT_EQ(r.context, &log_);
        }
        ASSERT_EQ(log_.reads[0].bytes.size(), 8u);
        EXPECT_EQ(log_.reads[0].bytes[6], 0x00);
        EXPECT_EQ(log_.reads[0].bytes[7], 0x02);
        const std::vector<UCHAR> &f = log_.reads[1].bytes;
        ASSERT_EQ(f.size(), 16u + 60u + 4u) << "receive header, frame, FCS";
        EXPECT_EQ(f[0], 0xD8);  // -40 little-endian
        EXPECT_EQ(f[1], 0xFF);
        // The frame follows the 16-byte header and ends at 16 + 60 = 76; the last 4 bytes are left
        // out.
        EXPECT_EQ(std::vector<UCHAR>(f.begin() + 16, f.begin() + 76), frame);
    }

    // Ends the pending reads, so the message injected next stays in the device's queue. The
    // restart further down delivers it as the third read, with no new configuration.
    WdfIoTargetStop(Target(), WdfIoTargetCancelSentIo);
    device_->InjectStatus(sim::kStatusTxHold);
    // Every thread waits, the virtual clock moves on: the stopped reader takes nothing.
    EXPECT_FALSE(WaitUntil([this] { return log_.Reads() != 2; }, WDF_TIMEOUT_TO_SEC));
    EXPECT_EQ(device_->InQueueDepth(), 1u);
    ASSERT_EQ(WdfIoTargetStart(Target()), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([this] { return log_.Reads() == 3; }));
    WdfIoTargetStop(Target(), WdfIoTargetCancelSentIo);
    Unload();
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

TEST_F(ReaderTest, AFailedReadCallsReadersFailedAndItsAnswerDecides)
{
    struct Case {
        const char *name;
        BOOLEAN answer;
        bool readsOn;
    };
    ASSERT_EQ(ConfigReader(), STATUS_SUCCESS);
    // Each pass ends with the target stopped and the endpoint working, so the next one can start
    // cleanly.
    for (const Case &c : {Case{"TRUE resets and reads on", TRUE, true}, Case{"FALSE stops reading", FALSE, false}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lk(log_.mu);
            log_.answer = c.answer;
            log_.failures.clear();
            log_.reads.clear();
        }
        ASSERT_EQ(WdfIoTargetStart(Target()), STATUS_SUCCESS);
        device_->InjectFault({sim::Fault::On::BulkIn, 0x82, sim::Fault::Action::Stall});
        ASSERT_TRUE(WaitUntil([this] { return log_.Failures() == 1; }));
        {
            std::lock_guard<std::mutex> lk(log_.mu);
            // Failures are reported at PASSIVE_LEVEL, unlike read completions, and the synchronous
            // pipe reset requires that level.
            EXPECT_EQ(log_.failures[0].irql, PASSIVE_LEVEL);
            EXPECT_EQ(log_.failures[0].status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(log_.failures[0].usbd, USBD_STATUS_STALL_PID);
        }
        device_->InjectStatus(sim::kStatusRxOn);
        // For the FALSE case this wait has to time out. The message stays queued and is the one
        // read after the manual reset and restart below.
        EXPECT_EQ(WaitUntil([this] { return log_.Reads() == 1; }, WDF_TIMEOUT_TO_SEC), c.readsOn);
        WdfIoTargetStop(Target(), WdfIoTargetCancelSentIo);
        if (!c.readsOn) {
            // The endpoint stays halted until the driver resets it; then a restart reads again.
            EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(pipes_[kIn1], WDF_NO_HANDLE, nullptr), STATUS_SUCCESS);
            ASSERT_EQ(WdfIoTargetStart(Target()), STATUS_SUCCESS);
            EXPECT_TRUE(WaitUntil([this] { return log_.Reads() == 1; }));
            WdfIoTargetStop(Target(), WdfIoTargetCancelSentIo);
        }
    }
    Unload();
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

TEST_F(ReaderTest, AReadLongerThanTheTransferLengthFailsAsBabble)
{
    ASSERT_EQ(ConfigReader(), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetStart(Target()), STATUS_SUCCESS);
    // One byte more than the transfer length of 2500.
    device_->InjectRead(std::vector<uint8_t>(2501, 0));
    ASSERT_TRUE(WaitUntil([this] { return log_.Failures() == 1; }));
    std::lock_guard<std::mutex> lk(log_.mu);
    EXPECT_EQ(log_.failures[0].status, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(log_.failures[0].usbd, USBD_STATUS_BABBLE_DETECTED);
    EXPECT_TRUE(log_.reads.empty());
}

// Several reads in flight: each completion enters in the device's order
// once the one before it has taken its first spin lock, and from there they
// run at once on the reads' processors.
struct Overlap {
    // Stands for a driver's own lock and is the first one a completion takes, so the order of
    // acquiring it is the order of entry.
    KSPIN_LOCK lock = 0;
    // Guards entered and processors, which the test also reads from its own thread.
    std::mutex mu;
    std::vector<UCHAR> entered;         // first byte of each read, in the order completions took the lock
    std::set<ULONG> processors;
    // Both counters change outside the locks, where completions overlap, so they are atomic.
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
};

VOID OnOverlappingRead(WDFUSBPIPE, WDFMEMORY Buffer, size_t NumBytesTransferred, WDFCONTEXT Context)
{
    auto *o = static_cast<Overlap *>(Context);
    auto *p = static_cast<UCHAR *>(WdfMemoryGetBuffer(Buffer, nullptr));
    const ULONG processor = KeGetCurrentProcessorNumber();
    // This variant does not raise the level itself; it relies on the completion already running at
    // DISPATCH_LEVEL.
    KeAcquireSpinLockAtDpcLevel(&o->lock);
    {
        std::lock_guard<std::mutex> lk(o->mu);
        // 0xFF marks an empty read and cannot be mistaken for the values 0 to 11 that the test
        // sends.
        o->entered.push_back(NumBytesTransferred != 0 ? p[0] : 0xFF);
        o->processors.insert(processor);
    }
    KeReleaseSpinLockFromDpcLevel(&o->lock);
    int now = ++o->running;
    int most = o->mostAtOnce.load();
    // Raises the maximum without a lock. A failed exchange reloads most, so with now at 2 and
    // another thread having stored 3, the loop ends and 3 stays.
    while (now > most && !o->mostAtOnce.compare_exchange_weak(most, now)) {
    }
    // The first read stays in its completion until a second one runs beside it.
    if (p[0] == 0) {
        // Runs after the spin lock is released, or the second completion could not enter. It has
        // no time limit and so depends on at least two reads being in flight.
        while (o->mostAtOnce.load() < 2) {
            std::this_thread::yield();
        }
    }
    --o->running;
}

TEST_F(ReaderTest, SeveralReadsInFlightCompleteAtOnceOnTheirProcessorsEnteringInOrder)
{
    Overlap overlap;
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipes_[kIn1]);
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, OnOverlappingRead, &overlap, 2500);
    // Without several pending reads there would be no second completion to run beside the first,
    // which waits for one.
    config.NumPendingReads = 3;
    ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[kIn1], &config), STATUS_SUCCESS);
    constexpr UCHAR kReads = 12;
    for (UCHAR i = 0; i < kReads; i++) {
        // Read i holds 20 + i bytes, all equal to i, so its first byte identifies it: the last one
        // is 31 bytes of 11. All are queued before the start, so there is work for every pending
        // read.
        device_->InjectRead(std::vector<uint8_t>(20 + i, i));
    }
    ASSERT_EQ(WdfIoTargetStart(Target()), STATUS_SUCCESS);
    ASSERT_TRUE(WaitUntil([&overlap] {
        std::lock_guard<std::mutex> lk(overlap.mu);
        return overlap.entered.size() == kReads;
    }));
    // The wait above counts entries, not returns, so callbacks may still be running. The reader
    // has to be stopped before overlap goes out of scope.
    WdfIoTargetStop(Target(), WdfIoTargetCancelSentIo);
    {
        std::lock_guard<std::mutex> lk(overlap.mu);
        for (UCHAR i = 0; i < kReads; i++) {
            EXPECT_EQ(overlap.entered[i], i);
        }
        // Three reads are pending, but with two processors there can be only two distinct numbers.
        EXPECT_EQ(overlap.processors.size(), 2u) << "the fixture's two processors";
    }
    EXPECT_GE(overlap.mostAtOnce.load(), 2);
    Unload();
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

TEST_F(ReaderTest, DeletingTheTargetEndsARunningReader)
{
    ASSERT_EQ(ConfigReader(), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetStart(Target()), STATUS_SUCCESS);
    // Enough messages to keep the reader busy when Unload begins. How many are delivered depends
    // on timing, so the reads are not counted; the test checks only that unloading without an
    // explicit stop leaves no findings.
    for (int i = 0; i < 50; i++) {
        device_->InjectStatus(sim::kStatusRxOn);
    }
    Unload();
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

}  // namespace
}  // namespace tavro::test
