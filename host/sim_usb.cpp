// The link between the KMDF USB stand-in and a device model: endpoint
// descriptors, transfer results as the host controller reports them
// (NTSTATUS and USBD status) and the model's notifiers.
#include "sim_usb.h"

#include <tavro_platform/control.h>

namespace tavro::host {
namespace {

// Carries one model status in both forms a caller may read, NTSTATUS and USBD status. The byte
// count survives only on success: 64 bytes with any other status is reported as 0, so callers
// cannot learn of a partial transfer from it.
ndis::UsbTransferResult ResultOf(sim::TransferStatus status, size_t bytes)
{
    ndis::UsbTransferResult r;
    r.status = static_cast<NTSTATUS>(sim::NtStatusOf(status));
    r.usbdStatus = static_cast<LONG>(sim::UsbdStatusOf(status));
    r.bytes = status == sim::TransferStatus::Success ? bytes : 0;
    return r;
}

// Shares ownership of the device, so the model lives at least as long as the link. Each transfer
// or pipe request ends in Seen; endpoint queries, notifier changes and cancels bypass it and leave
// no traffic record.
class SimUsbLink : public ndis::UsbDeviceLink {
public:
    SimUsbLink(std::shared_ptr<sim::UsbDevice> device, std::string adapter, UsbTrafficListener listener)
        : device_(std::move(device)), adapter_(std::move(adapter)), listener_(std::move(listener))
    {
    }

    std::vector<ndis::UsbEndpointInfo> Endpoints() const override
    {
        std::vector<ndis::UsbEndpointInfo> out;
        for (const sim::EndpointDescriptor &e : device_->Endpoints()) {
            out.push_back({e.address, static_cast<UCHAR>(e.type), e.maxPacketSize, e.interval});
        }
        return out;
    }

    ndis::UsbTransferResult SelectConfiguration() override
    {
        return Seen(UsbTraffic::Kind::SelectConfiguration, 0, ResultOf(device_->SelectConfiguration(), 0));
    }

    ndis::UsbTransferResult ResetPipe(UCHAR endpoint) override
    {
        return Seen(UsbTraffic::Kind::PipeReset, endpoint, ResultOf(device_->ResetPipe(endpoint), 0));
    }

    ndis::UsbTransferResult ControlTransfer(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                            PUCHAR buffer, USHORT length) override
    {
        sim::SetupPacket setup{bmRequestType, bRequest, wValue, wIndex, length};
        sim::ControlResult r = device_->ControlTransfer(setup, buffer, length);
        // For control traffic the listener's code is bRequest, where pipe and bulk traffic pass
        // the endpoint address.
        return Seen(UsbTraffic::Kind::Control, bRequest, ResultOf(r.status, r.bytesTransferred));
    }

    ndis::UsbWriteResult BulkOut(UCHAR endpoint, const UCHAR *data, size_t length) override
    {
        sim::BulkOutResult r = device_->BulkOut(endpoint, data, length);
        ndis::UsbWriteResult out;
        // Assigning through the base reference fills just the inherited status and byte fields;
        // completion, delay and ticket are set separately below.
        static_cast<ndis::UsbTransferResult &>(out) = ResultOf(r.status, r.accepted);
        switch (r.completion) {
        case sim::WriteCompletion::Immediate: out.completion = ndis::UsbWriteCompletion::Immediate; break;
        case sim::WriteCompletion::Delayed: out.completion = ndis::UsbWriteCompletion::Delayed; break;
        case sim::WriteCompletion::Held: out.completion = ndis::UsbWriteCompletion::Held; break;
        }
        out.delay100ns = r.delay100ns;
        // This number ties the write to its later release or cancel: the release notifier and
        // CancelHeldWrite both identify a held write by it.
        out.ticket = r.heldTicket;
        // Called for the listener alone. Its return value is the base type, without the completion
        // fields, so the full result is returned instead.
        Seen(UsbTraffic::Kind::BulkOut, endpoint, out);
        return out;
    }

    std::optional<ndis::UsbTransferResult> TryTakeIn(UCHAR endpoint, size_t maxLength, std::vector<UCHAR> *data) override
    {
        std::optional<sim::InTransfer> t = device_->TryTakeInTransfer(endpoint, maxLength);
        // With no transfer to take, *data stays untouched and the listener is not told, so empty
        // polls add no traffic.
        if (!t) {
            return std::nullopt;
        }
        *data = std::move(t->data);
        // The size is read from *data because t->data has just been moved from. On a failed status
        // *data still receives the model's bytes while the result counts 0.
        return Seen(UsbTraffic::Kind::BulkIn, endpoint, ResultOf(t->status, data->size()));
    }

    void SetInReadyNotifier(std::function<void()> notifier) override { device_->SetInReadyNotifier(std::move(notifier)); }

    void SetWriteReleaseNotifier(std::function<void(uint64_t, ndis::UsbTransferResult)> notifier) override
    {
        // An empty notifier must reach the device as null. Wrapped in the lambda below it would
        // look set, and calling it would throw std::bad_function_call.
        if (!notifier) {
            device_->SetWriteReleaseNotifier(nullptr);
            return;
        }
        device_->SetWriteReleaseNotifier([notifier = std::move(notifier)](uint64_t ticket, sim::TransferStatus status) {
            // The release callback carries no length, so the result has 0 bytes even on success.
            notifier(ticket, ResultOf(status, 0));
        });
    }

    bool CancelHeldWrite(uint64_t ticket) override { return device_->CancelHeldWrite(ticket); }

private:
    // Runs the listener synchronously, before the caller gets the result, and hands that result
    // back unchanged.
    ndis::UsbTransferResult Seen(UsbTraffic::Kind kind, UCHAR code, const ndis::UsbTransferResult &result)
    {
        if (listener_) {
            listener_({adapter_, kind, code, result.bytes, result.status, plat::ClockElapsed100ns()});
        }
        return result;
    }

    std::shared_ptr<sim::UsbDevice> device_;
    const std::string adapter_;
    const UsbTrafficListener listener_;
};

// The whole file name must match: "lib/tavro_km_x64.so" gives "km", while a further suffix or
// another architecture gives an empty string.
std::string BuildOf(const std::string &modulePath)
{
    size_t slash = modulePath.rfind('/');
    std::string file = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
    for (const char *build : {"k", "km", "kn"}) {
        if (file == std::string("tavro_") + build + "_x64.so") {
            return build;
        }
    }
    return "";
}

}  // namespace

const char *UsbTrafficKindName(UsbTraffic::Kind kind)
{
    switch (kind) {
    case UsbTraffic::Kind::SelectConfiguration: return "select-configuration";
    case UsbTraffic::Kind::PipeReset: return "pipe-reset";
    case UsbTraffic::Kind::Control: return "control";
    case UsbTraffic::Kind::BulkOut: return "bulk-out";
    case UsbTraffic::Kind::BulkIn: return "bulk-in";
    }
    return "?";
}

std::shared_ptr<ndis::UsbDeviceLink> MakeUsbLink(std::shared_ptr<sim::UsbDevice> device, const std::string &adapter,
                                                 UsbTrafficListener listener)
{
    return std::make_shared<SimUsbLink>(std::move(device), adapter, std::move(listener));
}

std::optional<sim::DeviceModel> ModelForModule(const std::string &modulePath)
{
    std::string build = BuildOf(modulePath);
    if (build == "k") {
        return sim::DeviceModel::K;
    }
    if (build == "km") {
        return sim::DeviceModel::KM;
    }
    if (build == "kn") {
        return sim::DeviceModel::KN;
    }
    return std::nullopt;
}

// "out/tavro_kn_x64.so" becomes "out/../images/tavro_kn.fw", and a bare "tavro_k_x64.so" becomes
// "./../images/tavro_k.bit". The path is only composed; whether the file exists is not checked.
std::string ImagePathForModule(const std::string &modulePath)
{
    std::string build = BuildOf(modulePath);
    if (build.empty()) {
        return "";
    }
    size_t slash = modulePath.rfind('/');
    std::string dir = slash == std::string::npos ? "." : modulePath.substr(0, slash);
    return dir + "/../images/tavro_" + build + (build == "kn" ? ".fw" : ".bit");
}

}  // namespace tavro::host
