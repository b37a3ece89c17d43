// The continuous reader of an IN pipe and the I/O target start and stop.
// Once the pipe's target is started, a known platform thread takes each
// read the device completes (waiting on the device's in-ready notifier with
// a platform wait) into one of the reader's NumPendingReads buffers (the
// framework's default of 2 when the driver gives 0), and a DPC on that
// buffer's own virtual processor hands it to the driver's completion
// routine at DISPATCH_LEVEL in the framework-owned memory object. So with
// several reads in flight their completions run at once on several
// processors and may return in any order. They enter in the device's
// order: a read's completion starts once the one before it has released
// the first spin lock it took, or returned (on a real machine the few
// instructions a completion runs under its first lock are far shorter than
// the dispatch of the next one), so a driver that numbers its reads under a
// lock sees them in the device's order.
// A buffer is read into again once its completion has returned. A failed
// read goes to the driver's readers-failed callback at PASSIVE_LEVEL once
// the completions in flight have returned; TRUE (or no callback) resets the
// pipe and reads on, FALSE (or a reset that fails) stops reading until the
// target is stopped and started again.
#include <cstring>

#include "wdf/usb_internal.h"

namespace tavro::wdf {
namespace {

std::string Hex8(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof(b), "0x%02x", v & 0xFF);
    return b;
}

// NumPendingReads above this is refused, as the framework refuses it.
constexpr UCHAR kMaxPendingReads = 10;
// The number of reads in flight when the driver leaves NumPendingReads 0.
constexpr UCHAR kDefaultPendingReads = 2;

// Queues the DPC of the read numbered r.nextStart when the device has
// completed it. Called with r.dispatchMu held.
void DispatchNextLocked(Reader &r)
{
    ReadSlot &slot = *r.slots[r.nextStart % r.slots.size()];
    if (slot.taken && !slot.dispatched && slot.number == r.nextStart) {
        slot.dispatched = true;
        KeInsertQueueDpc(&slot.dpc, nullptr, nullptr);
    }
}

// Lets the next read's completion start.
void StartNext(Reader &r)
{
    std::lock_guard<std::mutex> guard(r.dispatchMu);
    r.nextStart++;
    DispatchNextLocked(r);
}

// The DPC of one read: runs the driver's completion routine, letting the
// next read's completion start once this one has released its first spin
// lock (or returned without one), then frees the buffer for the next read.
VOID ReadDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *slot = static_cast<ReadSlot *>(context);
    Reader &r = *slot->reader;
    UsbPipeObj *pipe = slot->pipe;
    // Held past the last count below, after which the reader may end.
    std::shared_ptr<UsbIo> io = pipe->device->io;
    bool handedOn = false;
    plat::ThreadOnNextSpinLock([&r, &handedOn] {
        handedOn = true;
        StartNext(r);
    });
    r.config.EvtUsbTargetPipeReadComplete(reinterpret_cast<WDFUSBPIPE>(pipe), reinterpret_cast<WDFMEMORY>(slot->buffer),
                                          slot->data.size(), r.config.EvtUsbTargetPipeReadCompleteContext);
    plat::ThreadOnNextSpinLock(nullptr);
    if (!handedOn) {
        StartNext(r);
    }
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        plat::VerifierReport("irql.callback-return", "the continuous reader's completion routine of pipe " +
                                                         Hex8(pipe->endpoint.address) + " returned at IRQL " +
                                                         std::to_string(KeGetCurrentIrql()) + ", not DISPATCH_LEVEL");
        KIRQL ignored;
        if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
            KeRaiseIrql(DISPATCH_LEVEL, &ignored);
        } else {
            KeLowerIrql(DISPATCH_LEVEL);
        }
    }
    {
        std::lock_guard<std::mutex> guard(r.dispatchMu);
        slot->taken = false;
    }
    r.inFlight--;
    io->NotifyRead();  // for the reader thread, and a stop waiting on this read
}

void Failed(UsbPipeObj *pipe, Reader &r, const ndis::UsbTransferResult &result)
{
    BOOLEAN again = TRUE;
    if (r.config.EvtUsbTargetPipeReadersFailed != nullptr) {
        again = r.config.EvtUsbTargetPipeReadersFailed(reinterpret_cast<WDFUSBPIPE>(pipe), result.status,
                                                       result.usbdStatus);
    }
    bool recovered = again && NT_SUCCESS(pipe->device->link->ResetPipe(pipe->endpoint.address).status);
    if (!recovered) {
        std::lock_guard<std::mutex> guard(pipe->device->io->mu);
        r.halted = true;
    }
}

void WaitForCompletions(Reader &r, const std::string &what)
{
    plat::SchedulerWait(what, [&r] { return r.inFlight.load() == 0; });
}

void ReaderLoop(UsbPipeObj *pipe)
{
    Reader &r = *pipe->reader;
    UsbIo &io = *pipe->device->io;
    std::shared_ptr<ndis::UsbDeviceLink> link = pipe->device->link;
    std::vector<UCHAR> data;
    data.reserve(r.config.TransferLength);
    const std::string what = "continuous reader of pipe " + Hex8(pipe->endpoint.address);
    {
        std::lock_guard<std::mutex> guard(io.mu);
        r.threadId = std::this_thread::get_id();
    }
    for (;;) {
        const uint64_t seen = io.readEpoch.load();
        ReadSlot *slot = nullptr;
        {
            std::lock_guard<std::mutex> guard(io.mu);
            if (r.exit) {
                break;
            }
            if (r.started && !r.halted) {
                std::lock_guard<std::mutex> dispatch(r.dispatchMu);
                ReadSlot *next = r.slots[r.nextTake % r.slots.size()].get();
                if (!next->taken) {
                    slot = next;
                    r.busy = true;
                }
            }
        }
        if (slot != nullptr) {
            data.clear();
            std::optional<ndis::UsbTransferResult> taken = link->TryTakeIn(pipe->endpoint.address, r.config.TransferLength, &data);
            if (taken && NT_SUCCESS(taken->status)) {
                slot->data.swap(data);
                std::memcpy(slot->buffer->buffer + r.config.HeaderLength, slot->data.data(), slot->data.size());
                r.inFlight++;
                std::lock_guard<std::mutex> dispatch(r.dispatchMu);
                slot->number = r.nextTake++;
                slot->taken = true;
                slot->dispatched = false;
                DispatchNextLocked(r);
            } else if (taken) {
                WaitForCompletions(r, what + " (a failed read waits for the completions in flight)");
                Failed(pipe, r, *taken);
            }
            r.busy = false;
            plat::SchedulerNotify();  // for a stop waiting on this read
            if (taken) {
                continue;
            }
        }
        // A slot comes free, or the device gets a read, often a moment
        // later: watch for it before sleeping.
        if (plat::SchedulerSpinBriefly([&io, seen] { return io.readEpoch.load() != seen; })) {
            continue;
        }
        plat::SchedulerWait(what, [&io, seen] { return io.readEpoch.load() != seen; });
    }
    // The reads taken still run their completions; the buffers must outlive them.
    WaitForCompletions(r, what + " (ending: the completions in flight)");
}

}  // namespace

void ReaderStop(UsbPipeObj *pipe, WDF_IO_TARGET_SENT_IO_ACTION action)
{
    if (pipe->reader == nullptr) {
        return;
    }
    Reader &r = *pipe->reader;
    UsbIo &io = *pipe->device->io;
    bool self;
    {
        std::lock_guard<std::mutex> guard(io.mu);
        r.started = false;
        self = r.threadId == std::this_thread::get_id();
    }
    io.NotifyRead();
    // From the reader's own readers-failed callback there is nothing to wait for.
    if (action == WdfIoTargetLeaveSentIoPending || self) {
        return;
    }
    // Reads the device completed before the stop still reach the driver.
    plat::SchedulerWait("stopping the continuous reader of pipe " + Hex8(pipe->endpoint.address),
                        [&r] { return !r.busy.load() && r.inFlight.load() == 0; });
}

void ReaderEnd(UsbPipeObj *pipe)
{
    if (pipe->reader == nullptr) {
        return;
    }
    Reader &r = *pipe->reader;
    {
        std::lock_guard<std::mutex> guard(pipe->device->io->mu);
        r.exit = true;
    }
    pipe->device->io->NotifyRead();
    r.thread.Join();
}

}  // namespace tavro::wdf

using namespace tavro;
using wdf::Kind;
using wdf::Ptr;

extern "C" NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE Pipe, PWDF_USB_CONTINUOUS_READER_CONFIG Config)
{
    const char *call = "WdfUsbTargetPipeConfigContinuousReader";
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!wdf::CheckIrql(call, PASSIVE_LEVEL)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS injected;
    if (wdf::Injected(call, &injected)) {
        return injected;
    }
    auto *pipe = wdf::FindAs<wdf::UsbPipeObj>(Pipe, Kind::UsbPipe, call);
    if (pipe == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Config == nullptr || Config->Size != sizeof(WDF_USB_CONTINUOUS_READER_CONFIG)) {
        plat::VerifierReport("wdf.config", std::string(call) + ": WDF_USB_CONTINUOUS_READER_CONFIG missing or of the wrong size");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (!pipe->IsIn()) {
        plat::VerifierReport("wdf.usb-direction", std::string(call) + " on the OUT pipe " + wdf::Hex8(pipe->endpoint.address));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (pipe->Type() != WdfUsbPipeTypeBulk && pipe->Type() != WdfUsbPipeTypeInterrupt) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (pipe->reader != nullptr) {
        plat::VerifierReport("wdf.usb-reader", std::string(call) + ": the pipe " + wdf::Hex8(pipe->endpoint.address) +
                                                   " has a continuous reader already");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Config->EvtUsbTargetPipeReadComplete == nullptr || Config->TransferLength == 0 ||
        Config->NumPendingReads > wdf::kMaxPendingReads || !wdf::AttributesValid(Config->BufferAttributes, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!pipe->noMaxPacketCheck && pipe->endpoint.maxPacketSize != 0 &&
        Config->TransferLength % pipe->endpoint.maxPacketSize != 0) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    auto reader = std::make_unique<wdf::Reader>();
    reader->config = *Config;
    const UCHAR reads = Config->NumPendingReads != 0 ? Config->NumPendingReads : wdf::kDefaultPendingReads;
    const ULONG processors = KeQueryActiveProcessorCount(nullptr);
    for (UCHAR i = 0; i < reads; i++) {
        auto slot = std::make_unique<wdf::ReadSlot>();
        slot->reader = reader.get();
        slot->pipe = pipe;
        auto *buffer = new wdf::MemoryObj;
        buffer->kind = Kind::Memory;
        buffer->tracked = false;
        buffer->frameworkOwned = true;
        buffer->size = Config->HeaderLength + Config->TransferLength + Config->TrailerLength;
        buffer->owned.assign(buffer->size, 0);
        buffer->buffer = buffer->owned.data();
        wdf::Register(buffer, pipe, nullptr, "continuous reader buffer", call);
        slot->buffer = buffer;
        slot->data.reserve(Config->TransferLength);
        KeInitializeDpc(&slot->dpc, wdf::ReadDpc, slot.get());
        KeSetTargetProcessorDpc(&slot->dpc, CCHAR(i % processors));
        reader->slots.push_back(std::move(slot));
    }
    pipe->reader = std::move(reader);
    pipe->reader->thread = plat::KnownThread("usb reader " + wdf::Hex8(pipe->endpoint.address), [pipe] { wdf::ReaderLoop(pipe); });
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget)
{
    const char *call = "WdfIoTargetStart";
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!wdf::CheckIrql(call, PASSIVE_LEVEL)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS injected;
    if (wdf::Injected(call, &injected)) {
        return injected;
    }
    wdf::Object *target = wdf::Find(IoTarget, call);
    if (target == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (target->kind == Kind::UsbDevice) {
        static_cast<wdf::UsbDeviceObj *>(target)->stopped = false;
        return STATUS_SUCCESS;
    }
    if (target->kind != Kind::UsbPipe) {
        plat::VerifierReport("wdf.bad-handle", std::string(call) + ": " + Ptr(target) + " is a " +
                                                   wdf::KindName(target->kind) + ", not an I/O target");
        return STATUS_INVALID_PARAMETER;
    }
    auto *pipe = static_cast<wdf::UsbPipeObj *>(target);
    pipe->stopped = false;
    if (pipe->reader != nullptr) {
        {
            std::lock_guard<std::mutex> guard(pipe->device->io->mu);
            pipe->reader->started = true;
            pipe->reader->halted = false;
        }
        pipe->device->io->NotifyRead();
    }
    return STATUS_SUCCESS;
}

extern "C" VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action)
{
    const char *call = "WdfIoTargetStop";
    if (!wdf::CheckBound(call)) {
        return;
    }
    if (!wdf::CheckIrql(call, Action == WdfIoTargetLeaveSentIoPending ? DISPATCH_LEVEL : PASSIVE_LEVEL)) {
        return;
    }
    if (Action < WdfIoTargetCancelSentIo || Action > WdfIoTargetLeaveSentIoPending) {
        plat::VerifierReport("wdf.config", std::string(call) + ": sent-I/O action " + std::to_string(Action));
        return;
    }
    wdf::Object *target = wdf::Find(IoTarget, call);
    if (target == nullptr) {
        return;
    }
    if (target->kind == Kind::UsbDevice) {
        static_cast<wdf::UsbDeviceObj *>(target)->stopped = true;
        return;
    }
    if (target->kind != Kind::UsbPipe) {
        plat::VerifierReport("wdf.bad-handle", std::string(call) + ": " + Ptr(target) + " is a " +
                                                   wdf::KindName(target->kind) + ", not an I/O target");
        return;
    }
    auto *pipe = static_cast<wdf::UsbPipeObj *>(target);
    pipe->stopped = true;
    wdf::ReaderStop(pipe, Action);
    if (Action == WdfIoTargetCancelSentIo) {
        wdf::CancelPendingWrites(*pipe->device->io, pipe);
    }
    if (Action != WdfIoTargetLeaveSentIoPending) {
        wdf::WaitForWrites(*pipe->device->io, pipe);
    }
}
