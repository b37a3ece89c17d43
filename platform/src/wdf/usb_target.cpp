// The framework's USB target device: creation over a miniport's WDFDEVICE
// (bound to the USB device the host attached to its adapter), configuration
// selection with a single interface, the interface's pipes and their
// information, and the synchronous transfers (control, bulk write, pipe
// reset) that run on the calling thread.
#include <cstring>

#include "wdf/usb_internal.h"

namespace tavro::wdf {
namespace {

// Formats the low byte as two hex digits for reports and object names: 0x81 gives "0x81", and
// 0x181 also gives "0x81" because of the mask. The text needs five bytes with its terminator, so
// the eight-byte buffer is never filled.
std::string Hex8(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof(b), "0x%02x", v & 0xFF);
    return b;
}

// The shared body of both creation entry points; call carries the entry point's name into the
// reports and the injection lookup. The output handle is cleared before the first check, so each
// failing return leaves it null, and it is set once the target is registered and its completion
// thread has been started.
NTSTATUS CreateTarget(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE *UsbDevice, const char *call)
{
    if (UsbDevice != nullptr) {
        *UsbDevice = nullptr;
    }
    if (!CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!CheckIrql(call, PASSIVE_LEVEL)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS injected;
    // Injection is consulted before the arguments are looked at, so an injected status wins over a
    // parameter error in the same call.
    if (Injected(call, &injected)) {
        return injected;
    }
    if (UsbDevice == nullptr || !AttributesValid(Attributes, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    Object *device = FindKind(Device, Kind::Device, call);
    if (device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (device->usb == nullptr) {
        // The adapter has no USB device behind it.
        return STATUS_NO_SUCH_DEVICE;
    }
    {
        // One target per device: a child of kind UsbDevice refuses the call. gMutex covers the
        // walk over the children list and is dropped before Register is called.
        std::lock_guard<std::mutex> guard(gMutex);
        for (Object *child : device->children) {
            if (child->kind == Kind::UsbDevice) {
                plat::VerifierReport("wdf.usb-device", std::string(call) + ": the device " + Ptr(device) +
                                                           " has a USB target device already (" + Ptr(child) + ")");
                return STATUS_INVALID_DEVICE_STATE;
            }
        }
    }
    // The kind, the link and the I/O state are filled in before Register makes the object known
    // under the device. From then on the target is the device's child, which is what the scan
    // above finds on a second call.
    auto *usb = new UsbDeviceObj;
    usb->kind = Kind::UsbDevice;
    usb->wdfDevice = device;
    usb->link = device->usb;
    // The I/O state is a separate shared object, because the notifiers installed below hold
    // references to it that do not depend on the target object's own lifetime.
    usb->io = std::make_shared<UsbIo>();
    usb->io->link = usb->link.get();
    if (!Register(usb, device, Attributes, "USB target device of " + Ptr(device), call)) {
        // A failed Register leaves the object with this function. No notifier is installed and no
        // thread runs yet, so a plain delete is enough and Teardown has nothing to undo.
        delete usb;
        return STATUS_INVALID_PARAMETER;
    }
    // The lambdas capture this shared pointer and not usb. A callback from the device model
    // therefore always finds a live UsbIo.
    std::shared_ptr<UsbIo> io = usb->io;
    usb->link->SetInReadyNotifier([io] { io->NotifyRead(); });
    usb->link->SetWriteReleaseNotifier([io](uint64_t ticket, ndis::UsbTransferResult result) { io->Released(ticket, result); });
    // The thread starts last, when the link, the I/O state and the notifiers are in place. It uses
    // the raw usb pointer, so the target must not be freed before Teardown has joined the thread.
    usb->completer = plat::KnownThread("usb completions " + Ptr(usb), [usb] { CompletionThread(usb); });
    *UsbDevice = reinterpret_cast<WDFUSBDEVICE>(usb);
    return STATUS_SUCCESS;
}

// Ends a configuration: its pipes' I/O, then the interface and the pipes,
// whose handles stay invalid for the life of the target.
void RetireInterface(UsbDeviceObj *usb)
{
    if (usb->iface != nullptr) {
        Delete(usb->iface, &usb->retired);
        // Clearing the pointer makes a repeated call do nothing and keeps Teardown from walking
        // the pipes of an interface that has been deleted.
        usb->iface = nullptr;
    }
}

// Checks the optional request of a synchronous call. Null passes; a handle that is not a request,
// or a request still in the Sent state, fails. The request's state is read under its own lock and
// left as it was: the synchronous transfers run without marking the request as sent.
bool RequestUsable(WDFREQUEST Request, const char *call)
{
    if (Request == nullptr) {
        return true;
    }
    auto *request = FindAs<RequestObj>(Request, Kind::Request, call);
    if (request == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> guard(request->mu);
    if (request->state == RequestState::Sent) {
        plat::VerifierReport("wdf.request-in-flight", std::string(call) + ": the request " + Ptr(request) +
                                                          " is in flight");
        return false;
    }
    return true;
}

// Waits on the platform clock; false when the time ran out first.
bool WaitFor(const std::string &what, std::function<bool()> ready, int64_t timeout100ns)
{
    return plat::SchedulerWait(what, std::move(ready), timeout100ns);
}

}  // namespace

void UsbIo::NotifyRead()
{
    // The count moves before the wake-up, so a waiter that is woken and reads the epoch sees the
    // new value. NotifyWrite keeps the same order.
    readEpoch.fetch_add(1);
    plat::SchedulerNotify();
}

void UsbIo::NotifyWrite()
{
    writeEpoch.fetch_add(1);
    plat::SchedulerNotify();
}

// Maps the low two bits of the endpoint's transfer type, ignoring the rest: 0x02 is bulk, and 0x0D
// is isochronous because 0x0D & 3 is 1. The default case can only be 3, interrupt.
WDF_USB_PIPE_TYPE UsbPipeObj::Type() const
{
    switch (endpoint.transferType & 3) {
    case 0: return WdfUsbPipeTypeControl;
    case 1: return WdfUsbPipeTypeIsochronous;
    case 2: return WdfUsbPipeTypeBulk;
    default: return WdfUsbPipeTypeInterrupt;
    }
}

// Ends the I/O of this one pipe: passing this limits the cancel and the wait to its writes, where
// the device's Teardown passes null to cover the writes of the whole target. Cancelling comes
// before waiting, so that the wait is not left to writes still pending. The I/O state is reached
// through device, which must therefore outlive its pipes.
void UsbPipeObj::Teardown()
{
    ReaderEnd(this);
    CancelPendingWrites(*device->io, this);
    WaitForWrites(*device->io, this);
}

// Refuses a driver's WdfObjectDelete with a report. The configuration's own end does not come this
// way: RetireInterface deletes the interface, and the pipes go with it.
bool UsbPipeObj::MayDelete()
{
    plat::VerifierReport("wdf.delete-framework-object", "WdfObjectDelete on the pipe " + Ptr(this) +
                                                            ": pipes belong to the framework and end with the "
                                                            "configuration or the USB target device");
    return false;
}

bool UsbInterfaceObj::MayDelete()
{
    plat::VerifierReport("wdf.delete-framework-object", "WdfObjectDelete on the interface " + Ptr(this) +
                                                            ": interfaces belong to the framework");
    return false;
}

void UsbDeviceObj::Teardown()
{
    // Makes a second call a no-op; without it the thread would be joined twice.
    if (tornDown) {
        return;
    }
    tornDown = true;
    // The result is not used: a wrong IRQL does not stop the teardown.
    CheckIrql("deleting a WDFUSBDEVICE", PASSIVE_LEVEL);
    // Readers first, then the writes still in flight, then the thread that
    // completes them; the device model's notifiers let go last.
    if (iface != nullptr) {
        for (UsbPipeObj *pipe : iface->pipes) {
            ReaderEnd(pipe);
        }
    }
    CancelPendingWrites(*io, nullptr);
    WaitForWrites(*io, nullptr);
    {
        // The exit flag is set under the lock of the I/O state and followed by a wake-up, so that
        // the completion thread gets to see it. Without the wake-up the Join below could wait on a
        // sleeping thread.
        std::lock_guard<std::mutex> guard(io->mu);
        io->exit = true;
    }
    io->NotifyWrite();
    completer.Join();
    // Dropping the notifiers also releases the references to the I/O state that their lambdas
    // hold.
    link->SetInReadyNotifier(nullptr);
    link->SetWriteReleaseNotifier(nullptr);
}

}  // namespace tavro::wdf

using namespace tavro;
using wdf::Kind;
using wdf::Ptr;

extern "C" NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE *UsbDevice)
{
    return wdf::CreateTarget(Device, Attributes, UsbDevice, "WdfUsbTargetDeviceCreate");
}

// Checks the config and then follows the same path as the plain call. The client contract version
// is tested for the invalid value and goes no further. These checks run before CreateTarget clears
// the output handle, so each early return clears it itself.
extern "C" NTSTATUS WdfUsbTargetDeviceCreateWithParameters(WDFDEVICE Device, PWDF_USB_DEVICE_CREATE_CONFIG Config,
                                                           PWDF_OBJECT_ATTRIBUTES Attributes, WDFUSBDEVICE *UsbDevice)
{
    const char *call = "WdfUsbTargetDeviceCreateWithParameters";
    if (Config == nullptr || Config->Size != sizeof(WDF_USB_DEVICE_CREATE_CONFIG)) {
        if (UsbDevice != nullptr) {
            *UsbDevice = nullptr;
        }
        plat::VerifierReport("wdf.config", std::string(call) + ": WDF_USB_DEVICE_CREATE_CONFIG missing or of the wrong size");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Config->USBDClientContractVersion == USBD_CLIENT_CONTRACT_VERSION_INVALID) {
        if (UsbDevice != nullptr) {
            *UsbDevice = nullptr;
        }
        return STATUS_INVALID_PARAMETER;
    }
    return wdf::CreateTarget(Device, Attributes, UsbDevice, call);
}

// The target object is its own I/O target: the same pointer comes back under another handle type,
// with nothing new created or owned by the caller. An unknown handle gives null.
extern "C" WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDevice)
{
    if (!wdf::CheckBound("WdfUsbTargetDeviceGetIoTarget")) {
        return nullptr;
    }
    auto *usb = wdf::FindAs<wdf::UsbDeviceObj>(UsbDevice, Kind::UsbDevice, "WdfUsbTargetDeviceGetIoTarget");
    return reinterpret_cast<WDFIOTARGET>(usb);
}

// Selects the configuration in three stages: validate, retire the old interface, then build the
// new interface and its pipes from the link's endpoint list. A call refused during validation
// leaves the current configuration as it was. Params receives the interface handle and the pipe
// count on success alone.
extern "C" NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                                   PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params)
{
    const char *call = "WdfUsbTargetDeviceSelectConfig";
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
    auto *usb = wdf::FindAs<wdf::UsbDeviceObj>(UsbDevice, Kind::UsbDevice, call);
    if (usb == nullptr || !wdf::AttributesValid(PipeAttributes, call)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Params == nullptr || Params->Size != sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS)) {
        plat::VerifierReport("wdf.config", std::string(call) + ": WDF_USB_DEVICE_SELECT_CONFIG_PARAMS missing or of the wrong size");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Params->Type != WdfUsbTargetDeviceSelectConfigTypeSingleInterface) {
        plat::VerifierReport("wdf.unsupported", std::string(call) + ": selection type " + std::to_string(Params->Type) +
                                                    "; the stand-in's devices have one interface and take "
                                                    "single-interface parameters only");
        return STATUS_NOT_SUPPORTED;
    }
    // A new selection replaces the interface and pipes of the last one.
    wdf::RetireInterface(usb);
    // The old interface is already gone here. If the device refuses the selection, the target is
    // left without an interface and the driver's earlier pipe handles are invalid.
    ndis::UsbTransferResult r = usb->link->SelectConfiguration();
    if (!NT_SUCCESS(r.status)) {
        return r.status;
    }
    auto *iface = new wdf::UsbInterfaceObj;
    iface->kind = Kind::UsbInterface;
    iface->tracked = false;
    // The interface is a child of the target and the pipes are children of the interface, so
    // deleting the interface takes its pipes along.
    wdf::Register(iface, usb, nullptr, "interface 0", call);
    // A local copy lets the parent be cleared without changing the caller's structure. It stays
    // uninitialised when no attributes were given, and Register is then passed null in its place.
    WDF_OBJECT_ATTRIBUTES pipeAttributes;
    if (PipeAttributes != nullptr) {
        pipeAttributes = *PipeAttributes;
        pipeAttributes.ParentObject = nullptr;  // pipes belong to their interface
    }
    // The endpoint order becomes the pipe index that WdfUsbInterfaceGetConfiguredPipe takes:
    // endpoints 0x81 and 0x02, listed in that order, become pipes 0 and 1.
    for (const ndis::UsbEndpointInfo &e : usb->link->Endpoints()) {
        auto *pipe = new wdf::UsbPipeObj;
        pipe->kind = Kind::UsbPipe;
        pipe->tracked = false;
        pipe->device = usb;
        pipe->endpoint = e;
        wdf::Register(pipe, iface, PipeAttributes != nullptr ? &pipeAttributes : nullptr,
                      "pipe " + wdf::Hex8(e.address), call);
        iface->pipes.push_back(pipe);
    }
    // The interface is attached to the target after its pipe list is complete.
    usb->iface = iface;
    Params->Types.SingleInterface.ConfiguredUsbInterface = reinterpret_cast<WDFUSBINTERFACE>(iface);
    Params->Types.SingleInterface.NumberConfiguredPipes = static_cast<UCHAR>(iface->pipes.size());
    return STATUS_SUCCESS;
}

// A bad handle also gives 0, so the count alone does not tell it apart from an interface without
// pipes.
extern "C" BYTE WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE UsbInterface)
{
    if (!wdf::CheckBound("WdfUsbInterfaceGetNumConfiguredPipes")) {
        return 0;
    }
    auto *iface = wdf::FindAs<wdf::UsbInterfaceObj>(UsbInterface, Kind::UsbInterface, "WdfUsbInterfaceGetNumConfiguredPipes");
    return iface != nullptr ? static_cast<BYTE>(iface->pipes.size()) : 0;
}

// The caller must set Size before the call. With a wrong size, a null structure or a bad handle
// the structure is left untouched, and as there is no return value the driver cannot tell from the
// call itself.
extern "C" VOID WdfUsbTargetPipeGetInformation(WDFUSBPIPE Pipe, PWDF_USB_PIPE_INFORMATION PipeInformation)
{
    const char *call = "WdfUsbTargetPipeGetInformation";
    if (!wdf::CheckBound(call)) {
        return;
    }
    auto *pipe = wdf::FindAs<wdf::UsbPipeObj>(Pipe, Kind::UsbPipe, call);
    if (pipe == nullptr || PipeInformation == nullptr) {
        return;
    }
    if (PipeInformation->Size != sizeof(WDF_USB_PIPE_INFORMATION)) {
        plat::VerifierReport("wdf.config", std::string(call) + ": WDF_USB_PIPE_INFORMATION.Size is " +
                                               std::to_string(PipeInformation->Size) + " (not initialised?)");
        return;
    }
    PipeInformation->MaximumPacketSize = pipe->endpoint.maxPacketSize;
    PipeInformation->EndpointAddress = pipe->endpoint.address;
    PipeInformation->Interval = pipe->endpoint.interval;
    // The setting index, like the maximum transfer size below, is a constant and does not come
    // from the endpoint.
    PipeInformation->SettingIndex = 0;
    PipeInformation->PipeType = pipe->Type();
    PipeInformation->MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
}

// An index past the end gives null without a report from this function, so a driver may loop until
// it gets null: with three pipes, 0 to 2 return handles and 3 returns null. The pipe is returned
// even when PipeInfo has a wrong Size and was not filled in.
extern "C" WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE UsbInterface, UCHAR PipeIndex,
                                                       PWDF_USB_PIPE_INFORMATION PipeInfo)
{
    const char *call = "WdfUsbInterfaceGetConfiguredPipe";
    if (!wdf::CheckBound(call)) {
        return nullptr;
    }
    auto *iface = wdf::FindAs<wdf::UsbInterfaceObj>(UsbInterface, Kind::UsbInterface, call);
    if (iface == nullptr || PipeIndex >= iface->pipes.size()) {
        return nullptr;
    }
    auto pipe = reinterpret_cast<WDFUSBPIPE>(iface->pipes[PipeIndex]);
    if (PipeInfo != nullptr) {
        WdfUsbTargetPipeGetInformation(pipe, PipeInfo);
    }
    return pipe;
}

extern "C" BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE Pipe)
{
    if (!wdf::CheckBound("WdfUsbTargetPipeIsInEndpoint")) {
        return FALSE;
    }
    auto *pipe = wdf::FindAs<wdf::UsbPipeObj>(Pipe, Kind::UsbPipe, "WdfUsbTargetPipeIsInEndpoint");
    return pipe != nullptr && pipe->IsIn() ? TRUE : FALSE;
}

// Not the plain opposite of WdfUsbTargetPipeIsInEndpoint: for a bad handle both return FALSE, so
// FALSE from one does not prove the other direction.
extern "C" BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE Pipe)
{
    if (!wdf::CheckBound("WdfUsbTargetPipeIsOutEndpoint")) {
        return FALSE;
    }
    auto *pipe = wdf::FindAs<wdf::UsbPipeObj>(Pipe, Kind::UsbPipe, "WdfUsbTargetPipeIsOutEndpoint");
    return pipe != nullptr && !pipe->IsIn() ? TRUE : FALSE;
}

extern "C" WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE Pipe)
{
    if (!wdf::CheckBound("WdfUsbTargetPipeGetType")) {
        return WdfUsbPipeTypeInvalid;
    }
    auto *pipe = wdf::FindAs<wdf::UsbPipeObj>(Pipe, Kind::UsbPipe, "WdfUsbTargetPipeGetType");
    return pipe != nullptr ? pipe->Type() : WdfUsbPipeTypeInvalid;
}

// The flag sits on the pipe object. Selecting a configuration again creates new pipe objects, so
// the driver has to repeat this call for them.
extern "C" VOID WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE Pipe)
{
    if (!wdf::CheckBound("WdfUsbTargetPipeSetNoMaximumPacketSizeCheck")) {
        return;
    }
    auto *pipe = wdf::FindAs<wdf::UsbPipeObj>(Pipe, Kind::UsbPipe, "WdfUsbTargetPipeSetNoMaximumPacketSizeCheck");
    if (pipe != nullptr) {
        pipe->noMaxPacketCheck = true;
    }
}

// A pipe is its own I/O target too, so this handle ends together with the pipe when the
// configuration is replaced.
extern "C" WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE Pipe)
{
    if (!wdf::CheckBound("WdfUsbTargetPipeGetIoTarget")) {
        return nullptr;
    }
    auto *pipe = wdf::FindAs<wdf::UsbPipeObj>(Pipe, Kind::UsbPipe, "WdfUsbTargetPipeGetIoTarget");
    return reinterpret_cast<WDFIOTARGET>(pipe);
}

extern "C" NTSTATUS WdfUsbTargetPipeResetSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions)
{
    const char *call = "WdfUsbTargetPipeResetSynchronously";
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!wdf::CheckIrql(call, PASSIVE_LEVEL)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto *pipe = wdf::FindAs<wdf::UsbPipeObj>(Pipe, Kind::UsbPipe, call);
    // The time-out is parsed so that bad send options are refused; its value is not used, since
    // the reset goes straight to the link without a wait here.
    int64_t timeout;
    if (pipe == nullptr || !wdf::RequestUsable(Request, call) || !wdf::SendTimeout(RequestOptions, call, &timeout)) {
        return STATUS_INVALID_PARAMETER;
    }
    return pipe->device->link->ResetPipe(pipe->endpoint.address).status;
}

// Runs a control transfer on the calling thread. The setup packet supplies the request type,
// request, value and index, while the length in the packet is not read.
extern "C" NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                                       PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                                       PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                                       PULONG BytesTransferred)
{
    const char *call = "WdfUsbTargetDeviceSendControlTransferSynchronously";
    if (BytesTransferred != nullptr) {
        *BytesTransferred = 0;
    }
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!wdf::CheckIrql(call, PASSIVE_LEVEL)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto *usb = wdf::FindAs<wdf::UsbDeviceObj>(UsbDevice, Kind::UsbDevice, call);
    int64_t timeout;
    if (usb == nullptr || SetupPacket == nullptr || !wdf::RequestUsable(Request, call) ||
        !wdf::SendTimeout(RequestOptions, call, &timeout)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Without a memory descriptor the buffer stays null and the length 0, which is how a request
    // with no data stage is sent.
    PUCHAR buffer = nullptr;
    size_t length = 0;
    if (MemoryDescriptor != nullptr && !wdf::DescriptorBuffer(MemoryDescriptor, call, &buffer, &length)) {
        return STATUS_INVALID_PARAMETER;
    }
    // wLength is a 16-bit field: 65535 bytes still fit, while 65536 would turn into 0 in the cast
    // to USHORT below.
    if (length > 0xFFFF) {
        plat::VerifierReport("wdf.usb-control", std::string(call) + ": a " + std::to_string(length) +
                                                    "-byte buffer does not fit wLength");
        return STATUS_INVALID_PARAMETER;
    }
    if (usb->stopped) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const auto &p = SetupPacket->Packet;
    // The framework sets wLength from the transfer buffer; the device model
    // never holds a control transfer, so the time-out cannot expire.
    ndis::UsbTransferResult r = usb->link->ControlTransfer(p.bm.Byte, p.bRequest, p.wValue.Value, p.wIndex.Value, buffer,
                                                           static_cast<USHORT>(length));
    // The count is stored whatever the status is, unlike the pipe write, which leaves it at 0 on
    // failure.
    if (BytesTransferred != nullptr) {
        *BytesTransferred = static_cast<ULONG>(r.bytes);
    }
    return r.status;
}

// Hands the buffer to the device first and then waits according to how the device model says the
// write completes: not at all, for a set delay, or until the device releases it. BytesWritten
// stays 0 on each path that does not end in success, time-outs included.
extern "C" NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE Pipe, WDFREQUEST Request,
                                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                       PWDF_MEMORY_DESCRIPTOR MemoryDescriptor, PULONG BytesWritten)
{
    const char *call = "WdfUsbTargetPipeWriteSynchronously";
    if (BytesWritten != nullptr) {
        *BytesWritten = 0;
    }
    if (!wdf::CheckBound(call)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!wdf::CheckIrql(call, PASSIVE_LEVEL)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto *pipe = wdf::FindAs<wdf::UsbPipeObj>(Pipe, Kind::UsbPipe, call);
    int64_t timeout;
    if (pipe == nullptr || !wdf::RequestUsable(Request, call) || !wdf::SendTimeout(RequestOptions, call, &timeout)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (pipe->IsIn()) {
        plat::VerifierReport("wdf.usb-direction", std::string(call) + " on the IN pipe " + wdf::Hex8(pipe->endpoint.address));
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PUCHAR buffer = nullptr;
    size_t length = 0;
    if (MemoryDescriptor != nullptr && !wdf::DescriptorBuffer(MemoryDescriptor, call, &buffer, &length)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (pipe->stopped) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    wdf::UsbIo &io = *pipe->device->io;
    // The device has the data before any waiting starts, so a time-out below does not mean that
    // the write never reached it.
    ndis::UsbWriteResult r = pipe->device->link->BulkOut(pipe->endpoint.address, buffer, length);
    // This is the final result unless a held write is later released with a failure.
    ndis::UsbTransferResult result = r;
    const std::string what = std::string(call) + " on pipe " + wdf::Hex8(pipe->endpoint.address);
    if (NT_SUCCESS(r.status) && r.completion == ndis::UsbWriteCompletion::Delayed) {
        // A negative time-out sets no limit here. With a delay of 50000 units (5 ms) and a
        // time-out of 20000 (2 ms), the call waits 2 ms and returns STATUS_IO_TIMEOUT; a time-out
        // of 50000 or more waits the full 5 ms and succeeds, as the comparison is strict. The
        // predicate is constantly false, so the wait ends by time alone.
        if (timeout >= 0 && timeout < r.delay100ns) {
            wdf::WaitFor(what, [] { return false; }, timeout);
            return STATUS_IO_TIMEOUT;
        }
        wdf::WaitFor(what, [] { return false; }, r.delay100ns);
    } else if (NT_SUCCESS(r.status) && r.completion == ndis::UsbWriteCompletion::Held) {
        // Shared between this call and the table of held writes, so that a release arriving after
        // this call has timed out still finds a live object.
        auto held = std::make_shared<wdf::HeldSyncWrite>();
        {
            std::lock_guard<std::mutex> guard(io.mu);
            // The release can come from another thread between BulkOut returning and this lock
            // being taken; its result is then already stored under the ticket. Looking there and
            // filing the wait under one hold of io.mu leaves no gap in which a release could be
            // missed. An early result is erased once taken, and done makes the wait below finish
            // at once.
            auto early = io.releasedEarly.find(r.ticket);
            if (early != io.releasedEarly.end()) {
                held->result = early->second;
                held->done = true;
                io.releasedEarly.erase(early);
            } else {
                io.heldSync[r.ticket] = held;
            }
        }
        // A write that times out stays filed: its release finds nobody waiting.
        if (!wdf::WaitFor(what + " (held by the device)", [held] { return held->done.load(); }, timeout)) {
            return STATUS_IO_TIMEOUT;
        }
        // The result is shared with the releasing side, so it is read under the same lock that
        // guards the tables.
        std::lock_guard<std::mutex> guard(io.mu);
        // A successful release keeps the byte count from BulkOut: 512 bytes accepted and then
        // released with success report 512. A failed release replaces the status and sets the
        // count to 0.
        if (!NT_SUCCESS(held->result.status)) {
            result = held->result;
            result.bytes = 0;
        }
    }
    if (BytesWritten != nullptr && NT_SUCCESS(result.status)) {
        *BytesWritten = static_cast<ULONG>(result.bytes);
    }
    return result.status;
}
