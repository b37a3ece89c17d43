// Memory objects, driver requests formatted as bulk writes, and their
// asynchronous completion: the device model completes a write at once,
// after a delay on the platform clock, or when it releases a held write;
// the USB target device's completion thread then runs the request's
// completion routine at DISPATCH_LEVEL, in the order the device completed
// the writes.
#include <cstring>
#include <functional>

#include <ndis/nbl.h>

#include "wdf/usb_internal.h"

namespace tavro::wdf {
namespace {

// Only the low byte is printed, so 0x181 gives "0x81". The result is four characters and a
// terminator, which b holds with room to spare.
std::string Hex8(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof(b), "0x%02x", v & 0xFF);
    return b;
}

// The result given to writes cancelled on this side, without the device model's word: no bytes
// count as transferred.
const ndis::UsbTransferResult kCancelled = {STATUS_CANCELLED, USBD_STATUS_CANCELED, 0};

// A held write's completion: the bytes the device took, unless the release
// carries a failure.
ndis::UsbTransferResult ReleasedResult(const ndis::UsbTransferResult &taken, const ndis::UsbTransferResult &release)
{
    // If the device took 512 bytes and the release succeeds, the result keeps the 512. If the
    // release carries STATUS_CANCELLED, the result is that status with 0 bytes.
    return NT_SUCCESS(release.status) ? taken : ndis::UsbTransferResult{release.status, release.usbdStatus, 0};
}

// Ends one write: records the result in the request, runs the driver's routine, then drops the
// in-flight counts. Called from CompletionThread without io.mu held, because the routine may send
// again and WdfRequestSend takes that mutex.
void Complete(UsbIo &io, PendingWrite &write)
{
    RequestObj *request = write.request;
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine;
    WDFCONTEXT context;
    {
        std::lock_guard<std::mutex> guard(request->mu);
        request->usbParams = {};
        request->usbParams.UsbdStatus = write.result.usbdStatus;
        request->usbParams.Type = WdfUsbRequestTypePipeWrite;
        request->usbParams.Parameters.PipeWrite.Buffer = reinterpret_cast<WDFMEMORY>(request->memory);
        request->usbParams.Parameters.PipeWrite.Length = write.result.bytes;
        request->usbParams.Parameters.PipeWrite.Offset = request->offset;
        WDF_REQUEST_COMPLETION_PARAMS_INIT(&request->params);
        request->params.Type = WdfRequestTypeUsb;
        request->params.IoStatus.Status = write.result.status;
        request->params.IoStatus.Information = write.result.bytes;
        // The parameters point at the request's own usbParams, so they stay meaningful only until
        // WdfRequestReuse clears both.
        request->params.Parameters.Usb.Completion = &request->usbParams;
        request->status = write.result.status;
        // Set before the routine runs, so the routine can reuse, format and send this same
        // request. While the state is Sent all three are refused.
        request->state = RequestState::Completed;
        // Routine and context are copied out under the lock and called after it is released. The
        // routine may call back into functions that lock request->mu, and a std::mutex cannot be
        // locked twice by one thread.
        routine = request->routine;
        context = request->context;
        // Undoes the count WdfRequestSend added. It drops before the routine runs, so the routine
        // may delete the memory object or assign it another buffer, unless another write still
        // uses it.
        request->memory->busy.fetch_sub(1);
    }
    if (routine != nullptr) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        routine(reinterpret_cast<WDFREQUEST>(request), reinterpret_cast<WDFIOTARGET>(write.pipe), &request->params, context);
        // A routine that returns at another IRQL is reported, and the thread then goes back to its
        // earlier level in either case.
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
            plat::VerifierReport("irql.callback-return", "the completion routine of the request " + Ptr(request) +
                                                             " returned at IRQL " + std::to_string(KeGetCurrentIrql()) +
                                                             ", not DISPATCH_LEVEL");
        }
        KeLowerIrql(old);
    }
    // The counts drop only after the routine has returned, so WaitForWrites also waits for running
    // routines. From here on only write.pipe and io are used: the routine may have deleted the
    // request or sent it again.
    write.pipe->inFlight.fetch_sub(1);
    io.inFlightTotal.fetch_sub(1);
}

}  // namespace

// Files a write the device holds, under its ticket. The caller must hold mu, as WdfRequestSend
// does. The release can arrive between BulkOut returning the ticket and this call; it then sits in
// releasedEarly, and the write goes straight to ready instead of waiting for a release that has
// already come.
void UsbIo::FileHeld(uint64_t ticket, PendingWrite write)
{
    auto early = releasedEarly.find(ticket);
    if (early != releasedEarly.end()) {
        write.result = ReleasedResult(write.result, early->second);
        releasedEarly.erase(early);
        ready.push_back(write);
        return;
    }
    heldAsync[ticket] = write;
}

// Takes the device model's release of a held write. A ticket is looked up among the synchronous
// writes, then the asynchronous ones, then the tickets cancelled here. One found nowhere belongs
// to a write not filed yet, so its result is kept for FileHeld. Takes mu itself, so the caller
// must not hold it.
void UsbIo::Released(uint64_t ticket, const ndis::UsbTransferResult &result)
{
    {
        std::lock_guard<std::mutex> guard(mu);
        if (auto s = heldSync.find(ticket); s != heldSync.end()) {
            s->second->result = ReleasedResult(s->second->result, result);
            // The synchronous waiter owns the PendingWrite-like entry's follow-up: it is only
            // marked done here and does not pass through ready, so no completion routine runs for
            // it from this path.
            s->second->done = true;
            heldSync.erase(s);
        } else if (auto a = heldAsync.find(ticket); a != heldAsync.end()) {
            a->second.result = ReleasedResult(a->second.result, result);
            ready.push_back(a->second);
            heldAsync.erase(a);
        } else if (cancelled.erase(ticket) == 0) {
            releasedEarly[ticket] = result;
        }
    }
    NotifyWrite();
}

// The loop of a device's completion thread. Each round moves the delayed writes that are due into
// ready, takes the whole ready queue, and completes it in order. It sleeps only after a round that
// found nothing.
void CompletionThread(UsbDeviceObj *device)
{
    UsbIo &io = *device->io;
    for (;;) {
        // Read before the queues are looked at. A change of the epoch after this point makes the
        // wait conditions below true at once, so a write filed between the look and the sleep is
        // not missed.
        const uint64_t seen = io.writeEpoch.load();
        std::deque<PendingWrite> batch;
        int64_t wait = -1;
        bool exit;
        {
            std::lock_guard<std::mutex> guard(io.mu);
            const int64_t now = plat::ClockElapsed100ns();
            // The earliest due time comes first, so the loop can stop at the first write that is
            // still in the future. Due writes go behind those already in ready.
            while (!io.delayed.empty() && io.delayed.begin()->first <= now) {
                io.ready.push_back(io.delayed.begin()->second);
                io.delayed.erase(io.delayed.begin());
            }
            // The queue is taken as a whole so the routines run without io.mu. Writes they send
            // land in the now empty ready queue and are found in the next round.
            batch.swap(io.ready);
            if (!io.delayed.empty()) {
                // The sleep must end when the next delayed write is due, since no notification
                // marks that moment. With a due time of 5000 and now at 2000, wait is 3000 units
                // of 100 ns, or 300 microseconds. It stays -1 when nothing is delayed.
                wait = io.delayed.begin()->first - now;
            }
            exit = io.exit;
        }
        for (PendingWrite &write : batch) {
            Complete(io, write);
        }
        if (!batch.empty()) {
            // For WaitForWrites, and for any wait on what the routines changed.
            plat::SchedulerNotify();
            // Looks at the queues again before any sleep or exit, because the routines may have
            // sent more and delayed writes may have come due meanwhile.
            continue;
        }
        // Reached only with an empty batch, so writes that were ready when exit was set still get
        // their completion routines.
        if (exit) {
            return;
        }
        // The next write often follows at once (its submitter runs on
        // another processor): watch for it before sleeping.
        if (plat::SchedulerSpinBriefly([&io, seen] { return io.writeEpoch.load() != seen; })) {
            continue;
        }
        plat::SchedulerWait("USB write completions of " + Ptr(device),
                            [&io, seen] { return io.writeEpoch.load() != seen; }, wait);
    }
}

// A delayed write ends at once; a held one through the device model (which
// ends it as cancelled), or here when the model does not know it.
size_t CancelWrites(UsbIo &io, const std::function<bool(const PendingWrite &)> &match)
{
    // Counts the writes this call ended. A write already in ready, or not filed yet by
    // WdfRequestSend, is not found here and keeps its own result.
    size_t ended = 0;
    // Held tickets are only collected under io.mu and cancelled after it is released, because
    // CancelHeldWrite leads back into Released, which locks the same mutex.
    std::vector<uint64_t> held;
    {
        std::lock_guard<std::mutex> guard(io.mu);
        for (auto it = io.delayed.begin(); it != io.delayed.end();) {
            if (match(it->second)) {
                it->second.result = kCancelled;
                io.ready.push_back(it->second);
                // erase returns the next element, which keeps the iterator valid while entries are
                // removed during the walk.
                it = io.delayed.erase(it);
                ended++;
            } else {
                ++it;
            }
        }
        for (const auto &[ticket, write] : io.heldAsync) {
            if (match(write)) {
                held.push_back(ticket);
            }
        }
    }
    // The model's release notification (Released) files the write as ready
    // before CancelHeldWrite returns.
    for (uint64_t ticket : held) {
        if (io.link != nullptr && io.link->CancelHeldWrite(ticket)) {
            ended++;
        }
    }
    {
        std::lock_guard<std::mutex> guard(io.mu);
        // Second look at the collected tickets. Those the model cancelled or released have left
        // heldAsync through Released; what remains is unknown to the model, or there is no link,
        // and is ended here.
        for (uint64_t ticket : held) {
            auto it = io.heldAsync.find(ticket);
            if (it != io.heldAsync.end()) {
                it->second.result = kCancelled;
                io.ready.push_back(it->second);
                // Remembers the ticket so that a release arriving later is swallowed by Released.
                io.cancelled.insert(ticket);
                io.heldAsync.erase(it);
                ended++;
            }
        }
    }
    io.NotifyWrite();
    return ended;
}

// Cancels the writes of one pipe, or those of the whole device when pipe is null. It does not
// wait: the completion routines still run on the completion thread, and WaitForWrites is the call
// that waits for them.
void CancelPendingWrites(UsbIo &io, UsbPipeObj *pipe)
{
    CancelWrites(io, [pipe](const PendingWrite &w) { return pipe == nullptr || w.pipe == pipe; });
}

// Waits until the writes of the pipe, or of the device when pipe is null, have completed and their
// routines have returned. A completion routine must not call it for its own pipe or device, as its
// own write is still counted until it returns.
void WaitForWrites(UsbIo &io, UsbPipeObj *pipe)
{
    if (pipe != nullptr) {
        plat::SchedulerWait("USB writes in flight on pipe " + Hex8(pipe->endpoint.address),
                            [pipe] { return pipe->inFlight.load() == 0; });
    } else {
        plat::SchedulerWait("USB writes in flight", [&io] { return io.inFlightTotal.load() == 0; });
    }
}

// Turns one of the three descriptor kinds into a plain address and length. On false the problem
// leaves the outputs unfit for use, since some cases fill them in before their checks.
bool DescriptorBuffer(PWDF_MEMORY_DESCRIPTOR descriptor, const char *call, PUCHAR *buffer, size_t *length)
{
    switch (descriptor->Type) {
    case WdfMemoryDescriptorTypeBuffer:
        *buffer = static_cast<PUCHAR>(descriptor->u.BufferType.Buffer);
        *length = descriptor->u.BufferType.Length;
        // A null buffer is accepted when the length is 0, which describes a transfer without data.
        if (*buffer == nullptr && *length != 0) {
            plat::VerifierReport("wdf.memory-descriptor", std::string(call) + ": a buffer descriptor of " +
                                                              std::to_string(*length) + " bytes without a buffer");
            return false;
        }
        return true;
    case WdfMemoryDescriptorTypeMdl: {
        PMDL mdl = descriptor->u.MdlType.Mdl;
        *length = descriptor->u.MdlType.BufferLength;
        *buffer = mdl != nullptr ? static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, 0)) : nullptr;
        // A null MDL gives a null buffer, so the first test also keeps mdl->ByteCount from being
        // read through a null pointer.
        if (*buffer == nullptr || mdl->ByteCount < *length) {
            plat::VerifierReport("wdf.memory-too-small", std::string(call) + ": the MDL describes fewer than the " +
                                                             std::to_string(*length) + " bytes of the transfer");
            return false;
        }
        return true;
    }
    case WdfMemoryDescriptorTypeHandle: {
        auto *memory = FindAs<MemoryObj>(descriptor->u.HandleType.Memory, Kind::Memory, call);
        if (memory == nullptr) {
            return false;
        }
        PWDFMEMORY_OFFSET offsets = descriptor->u.HandleType.Offsets;
        size_t offset = offsets != nullptr ? offsets->BufferOffset : 0;
        // Without a BufferLength the rest of the object is meant: size 64 and offset 16 give 48.
        // An offset past the end makes this unsigned subtraction wrap, which is why the next test
        // looks at the offset first.
        size_t wanted = offsets != nullptr && offsets->BufferLength != 0 ? offsets->BufferLength : memory->size - offset;
        // Compares with the bytes left instead of adding offset and wanted, since a huge wanted
        // could make that sum wrap and pass.
        if (offset > memory->size || wanted > memory->size - offset) {
            plat::VerifierReport("wdf.memory-too-small", std::string(call) + ": " + std::to_string(wanted) +
                                                             " bytes at offset " + std::to_string(offset) +
                                                             " of a " + std::to_string(memory->size) +
                                                             "-byte memory object");
            return false;
        }
        *buffer = memory->buffer + offset;
        *length = wanted;
        return true;
    }
    default:
        plat::VerifierReport("wdf.memory-descriptor", std::string(call) + ": memory descriptor of type " +
                                                          std::to_string(descriptor->Type));
        return false;
    }
}

// Converts the send options into a relative time-out in 100 ns units. The result is -1 for no
// limit: without options, without the time-out flag, or with a Timeout of 0. False means the
// options have the wrong size.
bool SendTimeout(PWDF_REQUEST_SEND_OPTIONS options, const char *call, int64_t *timeout100ns)
{
    *timeout100ns = -1;
    if (options == nullptr) {
        return true;
    }
    if (options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        plat::VerifierReport("wdf.config", std::string(call) + ": WDF_REQUEST_SEND_OPTIONS.Size is " +
                                               std::to_string(options->Size) + " (not initialised?)");
        return false;
    }
    if ((options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) == 0 || options->Timeout == 0) {
        return true;
    }
    // A negative value is relative to now: -50000 becomes 50000, or 5 ms.
    if (options->Timeout < 0) {
        *timeout100ns = -options->Timeout;
    } else {
        // A positive value is an absolute system time, so what counts is the distance from now. A
        // time already past gives 0, which expires at once and stays distinct from the -1 of no
        // limit.
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        *timeout100ns = options->Timeout > now.QuadPart ? options->Timeout - now.QuadPart : 0;
    }
    return true;
}

// Decides whether WdfObjectDelete may go on. The continuous reader's buffers are refused because
// the reader fills them again for later reads.
bool MemoryObj::MayDelete()
{
    if (frameworkOwned) {
        plat::VerifierReport("wdf.delete-framework-object", "WdfObjectDelete on the continuous reader's buffer " +
                                                                Ptr(this) + ", which belongs to the framework");
        return false;
    }
    // The count is raised by WdfRequestSend and dropped by Complete just before the driver's
    // routine, so deletion is refused exactly while a sent write may read the bytes.
    if (busy.load() != 0) {
        plat::VerifierReport("wdf.memory-in-use", "WdfObjectDelete on the memory object " + Ptr(this) +
                                                      " while a request in flight writes from it");
        return false;
    }
    return true;
}

// Complete still has to write its result into a sent request, so it must outlive the flight. From
// the completion routine on, the state is Completed and deletion is allowed.
bool RequestObj::MayDelete()
{
    std::lock_guard<std::mutex> guard(mu);
    if (state == RequestState::Sent) {
        plat::VerifierReport("wdf.request-in-flight", "WdfObjectDelete on the request " + Ptr(this) +
                                                          " while it is in flight");
        return false;
    }
    return true;
}

}  // namespace tavro::wdf

using namespace tavro;
using wdf::Kind;
using wdf::Ptr;

namespace {

// Shared by both create calls, which have checked the arguments and cleared *Memory. A
// preallocated object only points at the driver's buffer, which the driver must keep valid while
// the object uses it; otherwise the bytes live in the object's own vector. The tag serves only the
// description.
NTSTATUS NewMemory(PWDF_OBJECT_ATTRIBUTES Attributes, PUCHAR buffer, size_t size, bool preallocated, ULONG tag,
                   WDFMEMORY *Memory, const char *call)
{
    auto *memory = new wdf::MemoryObj;
    memory->kind = Kind::Memory;
    memory->preallocated = preallocated;
    if (preallocated) {
        memory->buffer = buffer;
    } else {
        // Pool contents are undefined: a pattern shows reads of bytes never written.
        memory->owned.assign(size, 0xA5);
        memory->buffer = memory->owned.data();
    }
    memory->size = size;
    std::string description = std::to_string(size) + "-byte memory object" +
                              (preallocated ? " (preallocated)" : " (tag " + plat::PoolTagName(tag) + ")");
    // The object is still ours when registration fails, so it is deleted here, and *Memory is left
    // as the caller cleared it.
    if (!wdf::Register(memory, wdf::BoundDriver(), Attributes, description, call)) {
        delete memory;
        return STATUS_INVALID_PARAMETER;
    }
    *Memory = reinterpret_cast<WDFMEMORY>(memory);
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                                    size_t BufferSize, WDFMEMORY *Memory, PVOID *Buffer)
{
    const char *call = "WdfMemoryCreate";
    *Memory = nullptr;
    // Both outputs are cleared before the first check, so each failure below leaves null handles
    // and pointers behind.
    if (Buffer != nullptr) {
        *Buffer = nullptr;
    }
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The lowest bit of the pool type marks paged pool, which limits the call to PASSIVE_LEVEL.
    // Nonpaged types may be used up to DISPATCH_LEVEL.
    if (!wdf::CheckIrql(call, (PoolType & 1) != 0 ? PASSIVE_LEVEL : DISPATCH_LEVEL)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS injected;
    if (wdf::Injected(call, &injected)) {
        return injected;
    }
    if (BufferSize == 0 || !wdf::AttributesValid(Attributes, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = NewMemory(Attributes, nullptr, BufferSize, false, PoolTag, Memory, call);
    if (NT_SUCCESS(status) && Buffer != nullptr) {
        *Buffer = reinterpret_cast<wdf::MemoryObj *>(*Memory)->buffer;
    }
    return status;
}

extern "C" NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                                WDFMEMORY *Memory)
{
    const char *call = "WdfMemoryCreatePreallocated";
    *Memory = nullptr;
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!wdf::CheckIrql(call, DISPATCH_LEVEL)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS injected;
    if (wdf::Injected(call, &injected)) {
        return injected;
    }
    if (Buffer == nullptr || BufferSize == 0 || !wdf::AttributesValid(Attributes, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    return NewMemory(Attributes, static_cast<PUCHAR>(Buffer), BufferSize, true, 0, Memory, call);
}

// Points a preallocated memory object at another buffer, so one object can serve many buffers in
// turn. Assign before formatting a request with it: the format call fixes the data address, and a
// later assignment does not change it.
extern "C" NTSTATUS WdfMemoryAssignBuffer(WDFMEMORY Memory, PVOID Buffer, size_t BufferSize)
{
    const char *call = "WdfMemoryAssignBuffer";
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    wdf::CheckIrql(call, DISPATCH_LEVEL);
    auto *memory = wdf::FindAs<wdf::MemoryObj>(Memory, Kind::Memory, call);
    if (memory == nullptr || Buffer == nullptr || BufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // An object with its own storage is refused, as its buffer must stay the one its vector holds.
    if (!memory->preallocated) {
        plat::VerifierReport("wdf.memory-assign", std::string(call) + " on " + Ptr(memory) +
                                                      ", which was not created preallocated");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The request in flight has the old address and the device may still be reading from it, so
    // the driver must wait for the completion routine.
    if (memory->busy.load() != 0) {
        plat::VerifierReport("wdf.memory-in-use", std::string(call) + " on " + Ptr(memory) +
                                                      " while a request in flight writes from it");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    memory->buffer = static_cast<PUCHAR>(Buffer);
    memory->size = BufferSize;
    return STATUS_SUCCESS;
}

extern "C" PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t *BufferSize)
{
    // Zeroed first, so a bad handle gives a null pointer together with size 0.
    if (BufferSize != nullptr) {
        *BufferSize = 0;
    }
    if (!wdf::CheckBound("WdfMemoryGetBuffer")) {
        return nullptr;
    }
    auto *memory = wdf::FindAs<wdf::MemoryObj>(Memory, Kind::Memory, "WdfMemoryGetBuffer");
    if (memory == nullptr) {
        return nullptr;
    }
    if (BufferSize != nullptr) {
        *BufferSize = memory->size;
    }
    return memory->buffer;
}

// Creates an idle request. The usual order afterwards is format, set the completion routine, send,
// and then reuse before the next round.
extern "C" NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST *Request)
{
    const char *call = "WdfRequestCreate";
    *Request = nullptr;
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!wdf::CheckIrql(call, DISPATCH_LEVEL)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS injected;
    if (wdf::Injected(call, &injected)) {
        return injected;
    }
    if (!wdf::AttributesValid(RequestAttributes, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The target is optional and only checked. It is not stored: the request gets its pipe when it
    // is formatted.
    if (IoTarget != nullptr) {
        wdf::Object *target = wdf::Find(IoTarget, call);
        if (target == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        if (target->kind != Kind::UsbDevice && target->kind != Kind::UsbPipe) {
            plat::VerifierReport("wdf.bad-handle", std::string(call) + ": " + Ptr(target) + " is a " +
                                                       wdf::KindName(target->kind) + ", not an I/O target");
            return STATUS_INVALID_PARAMETER;
        }
    }
    auto *request = new wdf::RequestObj;
    request->kind = Kind::Request;
    if (!wdf::Register(request, wdf::BoundDriver(), RequestAttributes, "request", call)) {
        delete request;
        return STATUS_INVALID_PARAMETER;
    }
    *Request = reinterpret_cast<WDFREQUEST>(request);
    return STATUS_SUCCESS;
}

// Takes a request back to Idle after completion or a refused send. This is required before it can
// be formatted again, and it may be done inside the completion routine.
extern "C" NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams)
{
    const char *call = "WdfRequestReuse";
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    wdf::CheckIrql(call, DISPATCH_LEVEL);
    auto *request = wdf::FindAs<wdf::RequestObj>(Request, Kind::Request, call);
    if (request == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ReuseParams == nullptr || ReuseParams->Size != sizeof(WDF_REQUEST_REUSE_PARAMS)) {
        plat::VerifierReport("wdf.config", std::string(call) + ": WDF_REQUEST_REUSE_PARAMS missing or of the wrong size");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if ((ReuseParams->Flags & WDF_REQUEST_REUSE_SET_NEW_IRP) != 0) {
        plat::VerifierReport("wdf.unsupported", std::string(call) + ": WDF_REQUEST_REUSE_SET_NEW_IRP; the "
                                                    "stand-in's requests carry no IRP");
        return STATUS_NOT_SUPPORTED;
    }
    std::lock_guard<std::mutex> guard(request->mu);
    if (request->state == wdf::RequestState::Sent) {
        plat::VerifierReport("wdf.request-in-flight", std::string(call) + " on the request " + Ptr(request) +
                                                          " while it is in flight");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    request->state = wdf::RequestState::Idle;
    // The driver chooses the status that WdfRequestGetStatus reports until the next send.
    request->status = ReuseParams->Status;
    request->pipe = nullptr;
    request->memory = nullptr;
    request->offset = request->length = 0;
    request->data = nullptr;
    // The routine and its context are cleared too, so the driver must set them again for each
    // send, or the write completes silently.
    request->routine = nullptr;
    request->context = nullptr;
    request->params = {};
    request->usbParams = {};
    return STATUS_SUCCESS;
}

extern "C" VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                               WDFCONTEXT CompletionContext)
{
    const char *call = "WdfRequestSetCompletionRoutine";
    if (!wdf::CheckBound(call)) {
        return;
    }
    auto *request = wdf::FindAs<wdf::RequestObj>(Request, Kind::Request, call);
    if (request == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(request->mu);
    // Complete picks the routine up when the write ends, so a change during the flight would
    // decide which routine an already sent write runs.
    if (request->state == wdf::RequestState::Sent) {
        plat::VerifierReport("wdf.request-in-flight", std::string(call) + " on the request " + Ptr(request) +
                                                          " while it is in flight");
        return;
    }
    request->routine = CompletionRoutine;
    request->context = CompletionContext;
}

// Gives STATUS_PENDING while the write is in flight, then its final status. After WdfRequestSend
// returned FALSE for an idle or formatted request, this tells the reason.
extern "C" NTSTATUS WdfRequestGetStatus(WDFREQUEST Request)
{
    if (!wdf::CheckBound("WdfRequestGetStatus")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto *request = wdf::FindAs<wdf::RequestObj>(Request, Kind::Request, "WdfRequestGetStatus");
    if (request == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(request->mu);
    return request->status;
}

// Copies the result of a completed request; in other states the caller gets freshly initialised
// parameters. The copy's USB part is still a pointer into the request, so it must be read before
// the request is reused or deleted.
extern "C" VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params)
{
    if (!wdf::CheckBound("WdfRequestGetCompletionParams")) {
        return;
    }
    auto *request = wdf::FindAs<wdf::RequestObj>(Request, Kind::Request, "WdfRequestGetCompletionParams");
    if (request == nullptr || Params == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(request->mu);
    if (request->state != wdf::RequestState::Completed) {
        WDF_REQUEST_COMPLETION_PARAMS_INIT(Params);
        return;
    }
    *Params = request->params;
}

// Binds a request to an OUT pipe and a range of a memory object, without sending or copying bytes.
// An idle request may be formatted, and a formatted one may be formatted anew, which replaces the
// earlier range.
extern "C" NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE Pipe, WDFREQUEST Request, WDFMEMORY WriteMemory,
                                                          PWDFMEMORY_OFFSET WriteOffset)
{
    const char *call = "WdfUsbTargetPipeFormatRequestForWrite";
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!wdf::CheckIrql(call, DISPATCH_LEVEL)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS injected;
    if (wdf::Injected(call, &injected)) {
        return injected;
    }
    auto *pipe = wdf::FindAs<wdf::UsbPipeObj>(Pipe, Kind::UsbPipe, call);
    auto *request = wdf::FindAs<wdf::RequestObj>(Request, Kind::Request, call);
    if (pipe == nullptr || request == nullptr || WriteMemory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *memory = wdf::FindAs<wdf::MemoryObj>(WriteMemory, Kind::Memory, call);
    if (memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (pipe->IsIn()) {
        plat::VerifierReport("wdf.usb-direction", std::string(call) + " on the IN pipe " + wdf::Hex8(pipe->endpoint.address));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    size_t offset = WriteOffset != nullptr ? WriteOffset->BufferOffset : 0;
    // Without a length the rest of the object is written: size 64 and offset 16 give 48. For an
    // offset of 80 the std::min makes the length 0 instead of letting it wrap, and the next test
    // refuses the offset.
    size_t length = WriteOffset != nullptr && WriteOffset->BufferLength != 0 ? WriteOffset->BufferLength
                                                                             : memory->size - std::min(offset, memory->size);
    if (offset > memory->size || length > memory->size - offset) {
        plat::VerifierReport("wdf.memory-too-small", std::string(call) + ": " + std::to_string(length) +
                                                         " bytes at offset " + std::to_string(offset) + " of a " +
                                                         std::to_string(memory->size) + "-byte memory object");
        return STATUS_INVALID_BUFFER_SIZE;
    }
    std::lock_guard<std::mutex> guard(request->mu);
    if (request->state == wdf::RequestState::Sent) {
        plat::VerifierReport("wdf.request-in-flight", std::string(call) + ": the request " + Ptr(request) +
                                                          " is in flight");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Insisting on a reuse here keeps the results and routine of the last send from being carried
    // into the next one.
    if (request->state == wdf::RequestState::Completed) {
        plat::VerifierReport("wdf.request-not-reused", std::string(call) + ": the request " + Ptr(request) +
                                                           " completed and was not reused (WdfRequestReuse)");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    request->pipe = pipe;
    request->memory = memory;
    request->offset = offset;
    request->length = length;
    // The address is worked out once, here, and is what WdfRequestSend hands to the device. The
    // bytes themselves are read at the send, so the driver may still fill them in until then.
    request->data = memory->buffer + offset;
    request->state = wdf::RequestState::Formatted;
    return STATUS_SUCCESS;
}

// Sends a formatted write. TRUE means it went to the device model and the completion routine, if
// set, will report the outcome, even a failure. FALSE means no routine will run for this call, and
// the request stays with the driver.
extern "C" BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options)
{
    const char *call = "WdfRequestSend";
    plat::SeamReach(call, Target);
    if (!wdf::CheckBound(call)) {
        return FALSE;
    }
    wdf::CheckIrql(call, DISPATCH_LEVEL);
    auto *request = wdf::FindAs<wdf::RequestObj>(Request, Kind::Request, call);
    wdf::Object *target = wdf::Find(Target, call);
    if (request == nullptr || target == nullptr) {
        return FALSE;
    }
    // A unique_lock, because the mutex has to be released before the transfer, while each refusal
    // needs it to the end.
    std::unique_lock<std::mutex> lock(request->mu);
    // Records why the send was refused and marks the request Completed, so the driver must call
    // WdfRequestReuse before trying it again.
    auto refuse = [&](NTSTATUS status) {
        request->status = status;
        request->state = wdf::RequestState::Completed;
        return FALSE;
    };
    switch (request->state) {
    // This case and the next return without refuse, because the status and state belong to the
    // earlier send and must not be overwritten.
    case wdf::RequestState::Sent:
        plat::VerifierReport("wdf.request-sent-twice", std::string(call) + ": the request " + Ptr(request) +
                                                           " is in flight already");
        return FALSE;
    case wdf::RequestState::Completed:
        plat::VerifierReport("wdf.request-not-reused", std::string(call) + ": the request " + Ptr(request) +
                                                           " completed and was not reused (WdfRequestReuse)");
        return FALSE;
    case wdf::RequestState::Idle:
        plat::VerifierReport("wdf.request-not-formatted", std::string(call) + ": the request " + Ptr(request) +
                                                              " was not formatted");
        return refuse(STATUS_INVALID_DEVICE_REQUEST);
    case wdf::RequestState::Formatted:
        break;
    }
    wdf::UsbPipeObj *pipe = request->pipe;
    if (target != pipe) {
        plat::VerifierReport("wdf.request-target", std::string(call) + ": the request " + Ptr(request) +
                                                       " was formatted for the pipe " + Ptr(pipe) + " and sent to " +
                                                       Ptr(target));
        return refuse(STATUS_INVALID_DEVICE_REQUEST);
    }
    if (Options != nullptr) {
        if (Options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
            plat::VerifierReport("wdf.config", std::string(call) + ": WDF_REQUEST_SEND_OPTIONS.Size is " +
                                                   std::to_string(Options->Size) + " (not initialised?)");
            return refuse(STATUS_INVALID_PARAMETER);
        }
        // Only the flag to ignore the target's state is accepted. A time-out flag, for example, is
        // refused with STATUS_NOT_SUPPORTED instead of being dropped unnoticed.
        if ((Options->Flags & ~WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0) {
            plat::VerifierReport("wdf.unsupported", std::string(call) + ": send options " +
                                                        std::to_string(Options->Flags) +
                                                        "; the stand-in sends formatted USB writes asynchronously, "
                                                        "without a time-out");
            return refuse(STATUS_NOT_SUPPORTED);
        }
    }
    const bool ignoreState = Options != nullptr && (Options->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;
    // The ignore flag gets a write past a stopped pipe, but not past a device that has been torn
    // down.
    if ((pipe->stopped && !ignoreState) || pipe->device->tornDown) {
        return refuse(STATUS_INVALID_DEVICE_STATE);
    }
    NTSTATUS injected;
    if (wdf::Injected(call, &injected)) {
        return refuse(injected);
    }
    wdf::UsbIo &io = *pipe->device->io;
    // Set while the lock is still held, so a second send, a reuse or a delete from another thread
    // finds the request in flight.
    request->state = wdf::RequestState::Sent;
    request->status = STATUS_PENDING;
    // The counts go up before the transfer starts, so a wait or a deletion that begins during
    // BulkOut already sees this write. Complete takes each of the three down again.
    request->memory->busy.fetch_add(1);
    pipe->inFlight.fetch_add(1);
    io.inFlightTotal.fetch_add(1);
    const PUCHAR data = request->data;
    const size_t length = request->length;
    // Released before calling into the device model. Once the write is filed below, the completion
    // thread may finish the request and its routine may delete it, so nothing after this point
    // looks inside the request.
    lock.unlock();

    ndis::UsbWriteResult r = pipe->device->link->BulkOut(pipe->endpoint.address, data, length);
    wdf::PendingWrite write{request, pipe, r};
    {
        std::lock_guard<std::mutex> guard(io.mu);
        // A failed write goes to ready whatever completion kind it carries, so its failure reaches
        // the routine like any other result and not as a FALSE from this call.
        if (!NT_SUCCESS(r.status) || r.completion == ndis::UsbWriteCompletion::Immediate) {
            io.ready.push_back(write);
        } else if (r.completion == ndis::UsbWriteCompletion::Delayed) {
            // Keyed by the time it is due: at clock 1000000 with a delay of 50000 the key is
            // 1050000, which is 5 ms later.
            io.delayed.emplace(plat::ClockElapsed100ns() + r.delay100ns, write);
        } else {
            io.FileHeld(r.ticket, write);
        }
    }
    // Wakes the completion thread, also for a delayed write, since its sleep may have to be
    // shortened to the new due time.
    io.NotifyWrite();
    return TRUE;
}

// Tries to cancel one sent write. The completion routine still runs, on the completion thread, so
// the driver must wait for it before it reuses or deletes the request.
extern "C" BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request)
{
    const char *call = "WdfRequestCancelSentRequest";
    if (!wdf::CheckBound(call)) {
        return FALSE;
    }
    wdf::CheckIrql(call, DISPATCH_LEVEL);
    auto *request = wdf::FindAs<wdf::RequestObj>(Request, Kind::Request, call);
    if (request == nullptr) {
        return FALSE;
    }
    wdf::UsbPipeObj *pipe;
    {
        std::lock_guard<std::mutex> guard(request->mu);
        if (request->state != wdf::RequestState::Sent) {
            return FALSE;
        }
        // Copied out so that request->mu is free before CancelWrites takes io.mu; the two locks
        // are not held together here.
        pipe = request->pipe;
    }
    const size_t ended = wdf::CancelWrites(*pipe->device->io,
                                           [request](const wdf::PendingWrite &w) { return w.request == request; });
    // FALSE also covers a write that had already finished and was waiting in ready. It completes
    // with its real result, not as cancelled.
    return ended != 0 ? TRUE : FALSE;
}
