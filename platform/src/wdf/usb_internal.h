// Internal interface of the framework's USB I/O targets: the USB target
// device, its interface and pipes, driver requests and memory objects, and
// the I/O state the device's completion thread and the pipes' continuous
// readers share with the calls that feed them.
//
// Locking: UsbIo::mu guards the I/O state; it is never held across a call
// into the device model, the driver or the scheduler (the scheduler runs
// wait conditions under its own lock, and those read only atomics here).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <wdfusb.h>

#include "wdf/wdf_internal.h"

namespace tavro::wdf {

struct UsbDeviceObj;
struct UsbPipeObj;

struct MemoryObj : Object {
    bool MayDelete() override;

    std::vector<UCHAR> owned;   // WdfMemoryCreate and reader buffers
    PUCHAR buffer = nullptr;
    size_t size = 0;
    bool preallocated = false;
    bool frameworkOwned = false;  // a continuous reader's buffer
    std::atomic<int> busy{0};     // requests in flight that write from it
};

enum class RequestState { Idle, Formatted, Sent, Completed };

struct RequestObj : Object {
    bool MayDelete() override;

    std::mutex mu;  // guards everything below
    RequestState state = RequestState::Idle;
    NTSTATUS status = STATUS_SUCCESS;
    // The format: a write of `length` bytes at `data` to the pipe.
    UsbPipeObj *pipe = nullptr;
    MemoryObj *memory = nullptr;
    size_t offset = 0;
    size_t length = 0;
    PUCHAR data = nullptr;  // the memory's buffer at `offset` when formatted
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = nullptr;
    WDFCONTEXT context = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS params{};
    WDF_USB_REQUEST_COMPLETION_PARAMS usbParams{};
};

// A write in flight to the device, in the device's completion order once
// it completes.
struct PendingWrite {
    RequestObj *request = nullptr;
    UsbPipeObj *pipe = nullptr;
    ndis::UsbTransferResult result;
};

// A synchronous write the device holds.
struct HeldSyncWrite {
    std::atomic<bool> done{false};
    ndis::UsbTransferResult result;
};

// One read the continuous reader keeps in flight: its buffer, and the DPC
// that runs its completion on the slot's processor.
struct Reader;
struct ReadSlot {
    Reader *reader = nullptr;
    UsbPipeObj *pipe = nullptr;
    MemoryObj *buffer = nullptr;
    std::vector<UCHAR> data;  // what the device gave the read
    uint64_t number = 0;      // the read's place in the device's order
    bool taken = false;       // between the device completing it and its callback returning; Reader::dispatchMu
    bool dispatched = false;  // its DPC was queued; Reader::dispatchMu
    KDPC dpc{};
};

struct Reader {
    WDF_USB_CONTINUOUS_READER_CONFIG config{};
    std::vector<std::unique_ptr<ReadSlot>> slots;  // NumPendingReads of them, used in turn
    bool started = false;         // the target is started
    bool halted = false;          // a failed read was not recovered; waits for a restart
    bool exit = false;
    std::atomic<bool> busy{false};  // the reader thread is taking a read from the device
    std::atomic<size_t> inFlight{0};  // reads taken whose callback has not returned
    // Completions start in the device's order: the read numbered
    // nextStart is the one whose DPC may be queued next.
    std::mutex dispatchMu;
    uint64_t nextTake = 0;
    uint64_t nextStart = 0;
    std::thread::id threadId;
    plat::KnownThread thread;
};

// The state the device model's notifiers reach (they hold it by shared
// pointer, so a late notification outlives the objects harmlessly).
struct UsbIo {
    // Bumped (then SchedulerNotify) when the reader threads may have
    // something to do (a read ready, a start, stop or end), and when the
    // completion thread may (a write queued or released, the end).
    std::atomic<uint64_t> readEpoch{0};
    std::atomic<uint64_t> writeEpoch{0};
    void NotifyRead();
    void NotifyWrite();

    std::mutex mu;
    std::deque<PendingWrite> ready;                 // completed by the device, oldest first
    std::multimap<int64_t, PendingWrite> delayed;   // by completion time on the platform clock
    std::map<uint64_t, PendingWrite> heldAsync;     // by the device's ticket
    std::map<uint64_t, std::shared_ptr<HeldSyncWrite>> heldSync;
    std::map<uint64_t, ndis::UsbTransferResult> releasedEarly;  // released before their write was filed
    std::set<uint64_t> cancelled;                   // tickets of held writes cancelled since
    std::atomic<size_t> inFlightTotal{0};           // async writes whose completion routine has not returned
    bool exit = false;
    // The device the writes go to; set at creation, valid while the USB
    // target device lives (it holds the link).
    ndis::UsbDeviceLink *link = nullptr;

    // Files a held async write under its ticket, or queues it at once when
    // the device released it already. Called with mu held.
    void FileHeld(uint64_t ticket, PendingWrite write);
    // Release notification from the device.
    void Released(uint64_t ticket, const ndis::UsbTransferResult &result);
};

struct UsbInterfaceObj : Object {
    bool MayDelete() override;
    std::vector<UsbPipeObj *> pipes;
};

struct UsbPipeObj : Object {
    void Teardown() override;
    bool MayDelete() override;

    UsbDeviceObj *device = nullptr;
    ndis::UsbEndpointInfo endpoint;
    bool noMaxPacketCheck = false;
    std::atomic<bool> stopped{false};  // WdfIoTargetStop without a start since
    std::atomic<size_t> inFlight{0};   // async writes whose completion routine has not returned
    std::unique_ptr<Reader> reader;

    bool IsIn() const { return (endpoint.address & 0x80) != 0; }
    WDF_USB_PIPE_TYPE Type() const;
};

struct UsbDeviceObj : Object {
    void Teardown() override;

    Object *wdfDevice = nullptr;
    std::shared_ptr<ndis::UsbDeviceLink> link;
    std::shared_ptr<UsbIo> io;
    UsbInterfaceObj *iface = nullptr;
    std::vector<std::unique_ptr<Object>> retired;  // the interface and pipes of replaced configurations
    std::atomic<bool> stopped{false};
    bool tornDown = false;
    plat::KnownThread completer;  // runs the completion routines of async writes
};

// usb_request.cpp
// Completes async writes in order on the device's completion thread.
void CompletionThread(UsbDeviceObj *device);
// Cancels the async writes of one pipe (all when null) that the device has
// not completed: they complete with STATUS_CANCELLED (held ones ended by the
// device model).
void CancelPendingWrites(UsbIo &io, UsbPipeObj *pipe);
// Ends the writes `match` selects that the device has not completed, as
// CancelPendingWrites does; returns how many.
size_t CancelWrites(UsbIo &io, const std::function<bool(const PendingWrite &)> &match);
// Waits until the async writes of one pipe (all when null) have completed.
void WaitForWrites(UsbIo &io, UsbPipeObj *pipe);
// The buffer a memory descriptor names and its length; false after a
// finding or for a malformed descriptor.
bool DescriptorBuffer(PWDF_MEMORY_DESCRIPTOR descriptor, const char *call, PUCHAR *buffer, size_t *length);
// A send-options time-out as a relative time (100 ns units); -1 when none.
bool SendTimeout(PWDF_REQUEST_SEND_OPTIONS options, const char *call, int64_t *timeout100ns);

// usb_reader.cpp
// Stops a pipe's reader with the action's semantics.
void ReaderStop(UsbPipeObj *pipe, WDF_IO_TARGET_SENT_IO_ACTION action);
// Ends a pipe's reader thread.
void ReaderEnd(UsbPipeObj *pipe);

}  // namespace tavro::wdf
