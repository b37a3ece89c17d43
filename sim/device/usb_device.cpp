// The simulated adapter: vendor requests, image checks, bulk messages, the
// reads it hands up, faults and removal, all under one mutex that is never
// held while calling out.
#include "sim/device/usb_device.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tavro_platform/control.h"

namespace tavro::sim {

// Models a USB adapter that answers control requests, bulk writes and bulk reads, and notes each
// protocol error the host makes. Calls with outside consequences change state under mu_, collect
// those consequences in an Effects object, and pass it to Finish after unlocking. A sent frame
// goes from BulkOut through HandleMessage and airOutbox_ to DrainAir; a received one goes from
// DeliverFromAir through QueueRead and inQueue_ to TryTakeInTransfer. The host must select the
// configuration before it uses a pipe, and the image must be loaded before messages on OUT 2 are
// parsed.
const char *DeviceModelName(DeviceModel model)
{
    switch (model) {
    case DeviceModel::K:
        return "K";
    case DeviceModel::KM:
        return "KM";
    case DeviceModel::KN:
        return "KN";
    }
    return "?";
}

const char *TransferStatusName(TransferStatus status)
{
    switch (status) {
    case TransferStatus::Success:
        return "success";
    case TransferStatus::Stall:
        return "stall";
    case TransferStatus::Failed:
        return "failed";
    case TransferStatus::Babble:
        return "babble";
    case TransferStatus::Removed:
        return "removed";
    case TransferStatus::Cancelled:
        return "cancelled";
    }
    return "?";
}

const char *ImageStateName(ImageState state)
{
    switch (state) {
    case ImageState::NotLoaded:
        return "not loaded";
    case ImageState::Loading:
        return "loading";
    case ImageState::Loaded:
        return "loaded";
    case ImageState::Failed:
        return "failed";
    }
    return "?";
}

// Stall and Failed share one NTSTATUS here; UsbdStatusOf is what tells them apart.
uint32_t NtStatusOf(TransferStatus status)
{
    switch (status) {
    case TransferStatus::Success:
        return 0x00000000;
    case TransferStatus::Stall:
    case TransferStatus::Failed:
        return 0xC0000001;  // STATUS_UNSUCCESSFUL
    case TransferStatus::Babble:
        return 0xC000009C;  // STATUS_DEVICE_DATA_ERROR
    case TransferStatus::Removed:
        return 0xC000000E;  // STATUS_NO_SUCH_DEVICE
    case TransferStatus::Cancelled:
        return 0xC0000120;  // STATUS_CANCELLED
    }
    return 0xC0000001;
}

uint32_t UsbdStatusOf(TransferStatus status)
{
    switch (status) {
    case TransferStatus::Success:
        return 0x00000000;
    case TransferStatus::Stall:
        return 0xC0000004;  // USBD_STATUS_STALL_PID
    case TransferStatus::Failed:
        return 0xC0000005;  // USBD_STATUS_DEV_NOT_RESPONDING
    case TransferStatus::Babble:
        return 0xC0000012;  // USBD_STATUS_BABBLE_DETECTED
    case TransferStatus::Removed:
        return 0xC0007000;  // USBD_STATUS_DEVICE_GONE
    case TransferStatus::Cancelled:
        return 0xC0010000;  // USBD_STATUS_CANCELED
    }
    // A value outside the enumeration is reported like Failed, in step with the fallback of
    // NtStatusOf.
    return 0xC0000005;
}

// The order matters: RoleOf gives out roles by position among the bulk endpoints of one direction.
// Here 0x81 and 0x82 become In0 and In1, and 0x01 to 0x03 become Out0 to Out2.
std::vector<EndpointDescriptor> DefaultEndpoints()
{
    return {
        {0x81, EndpointType::Bulk, 512, 0},
        {0x82, EndpointType::Bulk, 512, 0},
        {0x01, EndpointType::Bulk, 512, 0},
        {0x02, EndpointType::Bulk, 512, 0},
        {0x03, EndpointType::Bulk, 512, 0},
    };
}

std::vector<EndpointDescriptor> EndpointsWithout(Pipe missing)
{
    std::vector<EndpointDescriptor> all = DefaultEndpoints();
    // Uses the Pipe value as an index, so the enumerators must stay in the order of
    // DefaultEndpoints. The endpoints behind the gap move up a role: without 0x81, RoleOf takes
    // 0x82 for In0.
    all.erase(all.begin() + static_cast<int>(missing));
    return all;
}

std::vector<uint8_t> ReadImageFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open image file " + path);
    }
    // Stream-buffer iterators copy raw bytes; formatted input iterators would skip those that look
    // like white space. An empty file gives an empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a call must do once the lock is released, in this order.
struct UsbDevice::Effects {
    std::vector<std::string> errors;
    // Tickets of held writes that are now complete, each with the status to complete it with.
    std::vector<std::pair<uint64_t, TransferStatus>> released;
    // Set when a waiting reader should try again: a read was queued, a bulk IN fault was injected
    // or the device was removed. One flag covers several reads, so the notifier runs once per
    // call.
    bool inReady = false;
    bool drainAir = false;
};

namespace {

// Which devices answer a request: every model, the FPGA-based K and KM, or
// the soft-processor KN.
enum class Serves { All, Fpga, Firmware };

// What a well-formed request looks like; VendorRequest stalls one that departs from its rule.
struct RequestRule {
    uint8_t code;
    const char *name;
    bool in;
    // The exact wLength, not an upper limit. It also bounds the copies into the caller's buffer,
    // whose size must equal wLength.
    uint16_t length;
    Serves serves;
};

// A new request needs a row here and a case in the switch of VendorRequest. With the row alone it
// would succeed and do nothing.
const RequestRule kRequests[] = {
    {kRequestFpgaStatus, "FPGA status", true, 2, Serves::Fpga},
    {kRequestFpgaStart, "FPGA start", false, 0, Serves::Fpga},
    {kRequestFpgaDone, "FPGA done", false, 0, Serves::Fpga},
    {kRequestReadMacAddress, "read MAC address", true, 6, Serves::All},
    {kRequestFirmwareStart, "firmware start", false, 0, Serves::Firmware},
    {kRequestFirmwareChunk, "firmware chunk", false, kFirmwareChunkSize, Serves::Firmware},
    {kRequestFirmwareSegment, "firmware segment", false, kFirmwareChunkSize, Serves::Firmware},
    {kRequestFirmwareDone, "firmware done", false, 0, Serves::Firmware},
};

const RequestRule *FindRequest(uint8_t code)
{
    for (const RequestRule &r : kRequests) {
        if (r.code == code) {
            return &r;
        }
    }
    return nullptr;
}

// Pads to two digits, so endpoint 1 prints as 0x01. The buffer has room for 0x, five digits and
// the terminator.
std::string Hex8(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof(buf), "0x%02X", v);
    return buf;
}

}  // namespace

// The later initialisers read config_, because config has been moved from by then. This relies on
// config_ being declared before those members.
UsbDevice::UsbDevice(DeviceConfig config)
    : config_(std::move(config)),
      fpgaStatus_(config_.fpgaStatus),
      channel_(config_.channel),
      receiveAll_(config_.receiveAllChannels)
{
    // Exactly one of the two checks exists for the device's lifetime. The model tests in
    // VendorRequest and BulkOut keep the other, empty one from being used.
    if (config_.model == DeviceModel::KN) {
        firmware_.emplace(config_.image);
    } else {
        fpga_.emplace(config_.image);
    }
}

UsbDevice::~UsbDevice() = default;

// Finds an endpoint's role by counting bulk endpoints of its direction up to it. With the default
// list, 0x02 is the second OUT, so index is 1 and the role is Out1. Endpoints of other types do
// not count and have no role.
std::optional<Pipe> UsbDevice::RoleOf(uint8_t endpoint) const
{
    int ins = 0;
    int outs = 0;
    for (const EndpointDescriptor &e : config_.endpoints) {
        if (e.type != EndpointType::Bulk) {
            continue;
        }
        // Counted before the address is compared, so endpoints that do not match still advance the
        // position.
        const int index = e.IsIn() ? ins++ : outs++;
        if (e.address != endpoint) {
            continue;
        }
        if (e.IsIn() && index < 2) {
            return index == 0 ? Pipe::In0 : Pipe::In1;
        }
        if (!e.IsIn() && index < 3) {
            return index == 0 ? Pipe::Out0 : index == 1 ? Pipe::Out1 : Pipe::Out2;
        }
        // A third bulk IN or a fourth bulk OUT endpoint exists in the configuration but plays no
        // part in the device.
        return std::nullopt;
    }
    return std::nullopt;
}

// The reverse of RoleOf. The result is empty when the configuration has too few bulk endpoints in
// that direction.
std::optional<uint8_t> UsbDevice::EndpointOf(Pipe pipe) const
{
    for (const EndpointDescriptor &e : config_.endpoints) {
        if (RoleOf(e.address) == pipe) {
            return e.address;
        }
    }
    return std::nullopt;
}

// Needs mu_ held. The message is stored twice: in errors_ for ProtocolErrors, and in effects for
// the report Finish makes once the lock is free.
void UsbDevice::Error(Effects &effects, const std::string &message)
{
    errors_.push_back(message);
    effects.errors.push_back(message);
}

// Needs mu_ held. When the limit is reached the oldest events stay and new ones are only counted,
// so the summary shows how many are absent from the trace.
void UsbDevice::Record(TrafficEvent event)
{
    if (traffic_.size() < config_.recordLimit) {
        traffic_.push_back(std::move(event));
    } else {
        summary_.eventsNotRecorded++;
    }
}

// Must run after the caller has released mu_, since it takes that lock itself. It leaves effects
// unchanged, which ReleaseHeldWrites relies on for its return value.
void UsbDevice::Finish(Effects &effects)
{
    std::function<void()> inReady;
    std::function<void(uint64_t, TransferStatus)> released;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The callbacks are copied under the lock and run without it, so a notifier can call back
        // into the device, for example to take the read it was told about.
        inReady = inReady_;
        released = writeReleased_;
    }
    for (const std::string &e : effects.errors) {
        tavro::plat::VerifierReport("device.protocol", "tavro " + std::string(DeviceModelName(config_.model)) +
                                                           " device: " + e);
    }
    if (released) {
        for (const auto &r : effects.released) {
            released(r.first, r.second);
        }
    }
    if (effects.inReady && inReady) {
        inReady();
    }
    if (effects.drainAir) {
        DrainAir();
    }
}

// One thread at a time hands frames to the air, in the order they were
// written; a writer that finds another thread draining leaves its frame in
// the outbox for that thread. No lock is held while the air runs.
void UsbDevice::DrainAir()
{
    std::unique_lock<std::mutex> lk(mu_);
    // The frame is not lost: the draining thread tests the outbox again under the lock after each
    // frame.
    if (airDraining_) {
        return;
    }
    airDraining_ = true;
    while (!airOutbox_.empty()) {
        AirFrame f = std::move(airOutbox_.front());
        airOutbox_.pop_front();
        // Read again for each frame, so a changed link applies from the next frame on. With no
        // link the frame is taken out and dropped.
        AirLink *air = air_;
        lk.unlock();
        if (air != nullptr) {
            air->Transmit(f.channel, std::move(f.frame));
        }
        lk.lock();
    }
    // Cleared under the same hold of the lock that found the outbox empty. If the lock were
    // released in between, another writer could add a frame, see the flag still set and leave it
    // with nobody to send it.
    airDraining_ = false;
}

// Faults that match this transfer: each with transfers still to skip counts
// it; the first one due applies. allowShort false leaves Short faults alone
// (a read that has no data to cut).
std::optional<Fault::Action> UsbDevice::TakeFault(Fault::On on, int match, size_t *accept, bool allowShort)
{
    std::optional<Fault::Action> action;
    for (FaultState &f : faults_) {
        // The match value is a request code for control transfers and an endpoint address for bulk
        // ones; -1 matches every transfer of the kind.
        if (f.fault.on != on || (f.fault.match != -1 && f.fault.match != match) || f.countLeft == 0) {
            continue;
        }
        // Skipped before the counters are touched, so a read that finds no data does not use up a
        // Short fault.
        if (!allowShort && f.fault.action == Fault::Action::Short) {
            continue;
        }
        // With skip 2 and count 1, two matching transfers pass, the third gets the fault and the
        // entry is then removed. A second fault that is due on the same transfer keeps its count
        // and waits for the next one.
        if (f.skipLeft > 0) {
            f.skipLeft--;
        } else if (!action) {
            action = f.fault.action;
            *accept = f.fault.accept;
            f.countLeft--;
        }
    }
    faults_.erase(std::remove_if(faults_.begin(), faults_.end(), [](const FaultState &f) { return f.countLeft == 0; }),
                  faults_.end());
    return action;
}

TransferStatus UsbDevice::SelectConfiguration()
{
    Effects fx;
    TransferStatus status = TransferStatus::Success;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (removed_) {
            status = TransferStatus::Removed;
        } else {
            // Lets the pipe calls through; until then they fail with a protocol error. Selecting
            // again is harmless.
            configured_ = true;
        }
        TrafficEvent ev;
        ev.kind = TrafficEvent::Kind::SelectConfiguration;
        ev.status = status;
        Record(std::move(ev));
    }
    Finish(fx);
    return status;
}

TransferStatus UsbDevice::ResetPipe(uint8_t endpoint)
{
    Effects fx;
    TransferStatus status = TransferStatus::Success;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Looks at every configured endpoint, not only those with a role, so an interrupt endpoint
        // can be reset too.
        const bool known = std::any_of(config_.endpoints.begin(), config_.endpoints.end(),
                                       [&](const EndpointDescriptor &e) { return e.address == endpoint; });
        // Tested first, so a reset sent to a removed device is not held against the host as a
        // protocol error.
        if (removed_) {
            status = TransferStatus::Removed;
        } else if (!known) {
            Error(fx, "pipe reset of endpoint " + Hex8(endpoint) + ", which the configuration does not have");
            status = TransferStatus::Stall;
        } else if (!configured_) {
            Error(fx, "pipe reset of endpoint " + Hex8(endpoint) + " before the configuration was selected");
            status = TransferStatus::Failed;
        } else {
            // The only place that ends a halt; until then transfers on the endpoint stall.
            halted_[endpoint] = false;
            summary_.pipeResets++;
        }
        TrafficEvent ev;
        ev.kind = TrafficEvent::Kind::PipeReset;
        ev.code = endpoint;
        ev.status = status;
        Record(std::move(ev));
    }
    Finish(fx);
    return status;
}

ControlResult UsbDevice::ControlTransfer(const SetupPacket &setup, uint8_t *buffer, size_t bufferLength)
{
    Effects fx;
    ControlResult r;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Counts every attempt, including those that stall or reach a removed device.
        summary_.vendorRequests[setup.bRequest]++;
        if (removed_) {
            r.status = TransferStatus::Removed;
        } else {
            r = VendorRequest(fx, setup, buffer, bufferLength);
        }
        TrafficEvent ev;
        ev.kind = TrafficEvent::Kind::Control;
        ev.requestType = setup.bmRequestType;
        ev.code = setup.bRequest;
        ev.length = r.bytesTransferred;
        ev.status = r.status;
        // Copied after the request ran, so the trace holds the device's answer for an IN request
        // and the bytes it took for an OUT request.
        if (r.status == TransferStatus::Success && buffer != nullptr) {
            ev.data.assign(buffer, buffer + r.bytesTransferred);
        }
        Record(std::move(ev));
    }
    Finish(fx);
    return r;
}

// Needs mu_ held. The checks go from the request type to the buffer, and the first that fails
// reports one error and stalls. They come before TakeFault, so a malformed request does not use up
// an injected fault.
ControlResult UsbDevice::VendorRequest(Effects &fx, const SetupPacket &setup, uint8_t *buffer, size_t bufferLength)
{
    ControlResult stall{TransferStatus::Stall, 0};
    const std::string name = "request " + std::to_string(setup.bRequest);
    if (setup.bmRequestType != kRequestTypeVendorOut && setup.bmRequestType != kRequestTypeVendorIn) {
        Error(fx, name + " with bmRequestType " + Hex8(setup.bmRequestType) +
                      "; the device answers only vendor requests to the device (0x40, 0xC0)");
        return stall;
    }
    const RequestRule *rule = FindRequest(setup.bRequest);
    if (rule == nullptr) {
        Error(fx, "unknown vendor request " + std::to_string(setup.bRequest));
        return stall;
    }
    const std::string what = name + " (" + rule->name + ")";
    // This test is also what makes the later uses of fpga_ and firmware_ valid, as only the
    // model's own check holds a value.
    const Serves own = config_.model == DeviceModel::KN ? Serves::Firmware : Serves::Fpga;
    if (rule->serves != Serves::All && rule->serves != own) {
        Error(fx, what + " is not a request of the " + DeviceModelName(config_.model) + " device");
        return stall;
    }
    const bool in = setup.bmRequestType == kRequestTypeVendorIn;
    if (in != rule->in) {
        Error(fx, what + " sent " + (in ? "device to host" : "host to device") + " (bmRequestType " +
                      Hex8(setup.bmRequestType) + "), expected " + (rule->in ? "device to host" : "host to device"));
        return stall;
    }
    if (setup.wValue != 0 || setup.wIndex != 0) {
        Error(fx, what + " with wValue " + std::to_string(setup.wValue) + " and wIndex " + std::to_string(setup.wIndex) +
                      ", expected 0 and 0");
        return stall;
    }
    if (setup.wLength != rule->length) {
        Error(fx, what + " with wLength " + std::to_string(setup.wLength) + ", expected " +
                      std::to_string(rule->length));
        return stall;
    }
    // The buffer is now known to be as long as the rule says, which the copies and the firmware
    // checks below depend on.
    if (bufferLength != setup.wLength || (setup.wLength != 0 && buffer == nullptr)) {
        Error(fx, what + ": wLength " + std::to_string(setup.wLength) + " but a " + std::to_string(bufferLength) +
                      "-byte buffer");
        return stall;
    }

    size_t accept = 0;
    std::optional<Fault::Action> fault = TakeFault(Fault::On::Control, setup.bRequest, &accept, true);
    // An injected failure or stall returns before the switch, so the image checks do not see the
    // request and the host can send it again.
    if (fault == Fault::Action::Fail) {
        return {TransferStatus::Failed, 0};
    }
    if (fault == Fault::Action::Stall) {
        return stall;
    }
    // This also covers requests without data: a Short fault on FPGA start reports success with 0
    // bytes, and the stream is not started.
    if (fault == Fault::Action::Short && !in) {
        // The device took part of the data stage; it acts on no partial request.
        return {TransferStatus::Success, std::min(accept, bufferLength)};
    }
    // A Short fault with accept 4 on the MAC address request copies 4 of the 6 bytes and still
    // reports success.
    const size_t answer = fault == Fault::Action::Short ? std::min(accept, bufferLength) : bufferLength;

    std::string error;
    switch (setup.bRequest) {
    case kRequestReadMacAddress:
        std::memcpy(buffer, config_.macAddress.data(), answer);
        break;
    case kRequestFpgaStatus:
        std::memcpy(buffer, fpgaStatus_.data(), answer);
        break;
    case kRequestFpgaStart:
        fpga_->Start();
        image_ = ImageState::Loading;
        break;
    case kRequestFpgaDone: {
        bool configured = false;
        error = fpga_->Done(&configured);
        // Set from the result alone, so a done request without a stream also ends in Failed.
        image_ = configured ? ImageState::Loaded : ImageState::Failed;
        break;
    }
    case kRequestFirmwareStart:
        error = firmware_->Start();
        image_ = ImageState::Loading;
        break;
    case kRequestFirmwareSegment:
        error = firmware_->Segment(buffer);
        break;
    case kRequestFirmwareChunk:
        error = firmware_->Chunk(buffer);
        break;
    case kRequestFirmwareDone: {
        bool running = false;
        error = firmware_->Done(&running);
        image_ = running ? ImageState::Loaded : ImageState::Failed;
        break;
    }
    }
    // A wrong download step is reported but the transfer itself still succeeds; the host learns of
    // it only through the image state.
    if (!error.empty()) {
        Error(fx, error);
        // Only a download in progress is spoiled. A stray chunk request after a finished download
        // gives an error and leaves the image Loaded.
        if (image_ == ImageState::Loading) {
            image_ = ImageState::Failed;
        }
    }
    return {TransferStatus::Success, answer};
}

BulkOutResult UsbDevice::BulkOut(uint8_t endpoint, const uint8_t *data, size_t length)
{
    Effects fx;
    BulkOutResult r;
    {
        std::lock_guard<std::mutex> lk(mu_);
        TrafficEvent ev;
        ev.kind = TrafficEvent::Kind::BulkOut;
        ev.code = endpoint;
        const std::optional<Pipe> role = RoleOf(endpoint);
        // Spelled out because role is empty for an unknown endpoint and may also be an IN pipe.
        const bool outRole = role == Pipe::Out0 || role == Pipe::Out1 || role == Pipe::Out2;
        size_t accept = 0;
        std::optional<Fault::Action> fault;
        if (removed_) {
            r.status = TransferStatus::Removed;
        } else if (!outRole) {
            Error(fx, "bulk OUT write of " + std::to_string(length) + " bytes to endpoint " + Hex8(endpoint) +
                          ", which is not one of the device's bulk OUT endpoints");
            r.status = TransferStatus::Stall;
        } else if (!configured_) {
            Error(fx, "bulk OUT write to endpoint " + Hex8(endpoint) + " before the configuration was selected");
            // Once the endpoint is known to be valid, an early write fails without halting it, so
            // no pipe reset is needed afterwards.
            r.status = TransferStatus::Failed;
        } else if (halted_[endpoint]) {
            // A halt is the device's doing, so writes during it stall without a protocol error.
            r.status = TransferStatus::Stall;
        } else if ((fault = TakeFault(Fault::On::BulkOut, endpoint, &accept, true)) == Fault::Action::Fail) {
            r.status = TransferStatus::Failed;
        } else if (fault == Fault::Action::Stall) {
            halted_[endpoint] = true;
            r.status = TransferStatus::Stall;
        } else {
            // An accept value at or above the length cuts nothing, and the message is handled as a
            // whole one.
            const bool cut = fault == Fault::Action::Short && accept < length;
            r.accepted = cut ? accept : length;
            if (role == Pipe::Out0) {
                // The error does not fail the write: it is still accepted, counted and completed
                // like others.
                Error(fx, "bulk OUT 0 carries no traffic; " + std::to_string(length) + " bytes written");
            } else if (role == Pipe::Out1) {
                if (config_.model == DeviceModel::KN) {
                    Error(fx, "bulk OUT 1 carries the FPGA stream, which the KN device does not take; " +
                                  std::to_string(length) + " bytes written");
                } else {
                    // Only the accepted part is checked. If 100 of 512 bytes are accepted, the
                    // stream position moves by 100 and the host has to go on from there.
                    std::string error = fpga_->Data(data, r.accepted);
                    if (!error.empty()) {
                        Error(fx, error);
                        image_ = ImageState::Failed;
                    }
                }
            } else if (!cut) {
                // A message cut by an injected short write is the test's doing:
                // the device drops it unparsed.
                ev.messageType = HandleMessage(fx, data, length);
            }
            // Only messages keep their bytes in the trace; writes to the other OUT pipes are
            // recorded by length.
            if (role == Pipe::Out2) {
                ev.data.assign(data, data + r.accepted);
            }
            PipeCount &count = summary_.bulkOut[endpoint];
            count.transfers++;
            count.bytes += r.accepted;
            auto policy = writeCompletion_.find(endpoint);
            // An endpoint without an entry keeps the default completion of BulkOutResult.
            if (policy != writeCompletion_.end()) {
                r.completion = policy->second.first;
                r.delay100ns = policy->second.second;
                if (r.completion == WriteCompletion::Held) {
                    // Only the completion is held back: the data has already been handled above.
                    // The ticket names the write for CancelHeldWrite and for the release notifier.
                    r.heldTicket = nextTicket_++;
                    held_.push_back(r.heldTicket);
                }
            }
        }
        ev.length = r.accepted;
        ev.status = r.status;
        Record(std::move(ev));
        // May also be set by frames another thread left behind; DrainAir sorts out which thread
        // sends them.
        fx.drainAir = !airOutbox_.empty();
    }
    Finish(fx);
    return r;
}

// One OUT 2 transfer: exactly one message. Returns its type once it parsed.
uint32_t UsbDevice::HandleMessage(Effects &fx, const uint8_t *data, size_t length)
{
    // Needs mu_ held, like Error and QueueRead, which it calls. The return value 0 stands for a
    // message that was refused, and such messages are not counted in the summary.
    if (image_ != ImageState::Loaded) {
        Error(fx, std::string("bulk message on OUT 2 while the device's ") +
                      (config_.model == DeviceModel::KN ? "firmware" : "FPGA configuration") + " is " +
                      ImageStateName(image_));
        return 0;
    }
    BulkMessage m;
    std::string error = ParseBulkMessage(data, length, &m);
    if (!error.empty()) {
        Error(fx, error);
        return 0;
    }
    switch (m.type) {
    case kMessageSetMacAddress:
        startup_.macAddress = m.macAddress;
        startup_.messageOrder.push_back(m.type);
        break;
    case kMessageCommand2:
        startup_.command2 = m.argument;
        startup_.messageOrder.push_back(m.type);
        break;
    case kMessageCommand3:
        startup_.command3 = m.argument;
        startup_.messageOrder.push_back(m.type);
        if (config_.rxOnAfterStartup) {
            // The status message goes up as an ordinary read, so it can be dropped by a full queue
            // and is announced through fx.
            QueueRead(fx, BuildStatusMessage(kStatusRxOn));
        }
        break;
    case kMessageFrame:
        if (!startup_.macAddress) {
            Error(fx, "frame message (type 8) before the set-MAC-address message (type 1)");
            return 0;
        }
        // The channel is fixed at the time of the write, so a later SetChannel does not move
        // frames that are still waiting.
        airOutbox_.push_back({channel_, std::move(m.frame)});
        // Counts frames accepted from the host, whether or not an air link is there to carry them.
        framesTransmitted_++;
        break;
    }
    summary_.messages[m.type]++;
    return m.type;
}

// Does not wait. An empty result means there is nothing to complete yet, and the caller should try
// again after the in-ready notifier; every other outcome, errors included, completes the read.
std::optional<InTransfer> UsbDevice::TryTakeInTransfer(uint8_t endpoint, size_t maxLength)
{
    Effects fx;
    std::optional<InTransfer> result;
    {
        std::lock_guard<std::mutex> lk(mu_);
        const std::optional<Pipe> role = RoleOf(endpoint);
        // Comes before the removal test, so a read from a wrong endpoint is reported even on a
        // removed device.
        if (role != Pipe::In0 && role != Pipe::In1) {
            Error(fx, "bulk IN read from endpoint " + Hex8(endpoint) +
                          ", which is not one of the device's bulk IN endpoints");
            result = InTransfer{TransferStatus::Stall, {}};
        } else if (removed_) {
            result = InTransfer{TransferStatus::Removed, {}};
        } else if (!configured_) {
            Error(fx, "bulk IN read from endpoint " + Hex8(endpoint) + " before the configuration was selected");
            result = InTransfer{TransferStatus::Failed, {}};
        } else if (halted_[endpoint]) {
            result = InTransfer{TransferStatus::Stall, {}};
        } else {
            // Only IN 1 carries reads; a failing or stalling fault completes
            // a read even when the device has nothing to send.
            const bool hasData = role == Pipe::In1 && !inQueue_.empty();
            size_t accept = 0;
            std::optional<Fault::Action> fault = TakeFault(Fault::On::BulkIn, endpoint, &accept, hasData);
            if (fault == Fault::Action::Fail) {
                result = InTransfer{TransferStatus::Failed, {}};
            } else if (fault == Fault::Action::Stall) {
                halted_[endpoint] = true;
                result = InTransfer{TransferStatus::Stall, {}};
            } else if (hasData) {
                std::vector<uint8_t> read = std::move(inQueue_.front());
                inQueue_.pop_front();
                if (fault == Fault::Action::Short && accept < read.size()) {
                    // The read has already left the queue, so the bytes cut off are lost and do
                    // not appear in the next read.
                    read.resize(accept);
                }
                // A 600-byte read offered to a 512-byte buffer ends as Babble: it is gone from the
                // queue, hands over no data and is left out of the byte counts.
                if (read.size() > maxLength) {
                    result = InTransfer{TransferStatus::Babble, {}};
                } else {
                    PipeCount &count = summary_.bulkIn[endpoint];
                    count.transfers++;
                    count.bytes += read.size();
                    result = InTransfer{TransferStatus::Success, std::move(read)};
                }
            }
        }
        // Reads with nothing to return and reads from a removed device leave no event, so repeated
        // polling does not fill the trace.
        if (result && result->status != TransferStatus::Removed) {
            TrafficEvent ev;
            ev.kind = TrafficEvent::Kind::BulkIn;
            ev.code = endpoint;
            ev.length = result->data.size();
            ev.status = result->status;
            ev.data = result->data;
            Record(std::move(ev));
        }
    }
    Finish(fx);
    return result;
}

// The notifier runs on whichever thread caused the event, without mu_ held. It is only a hint:
// another reader may have emptied the queue by then.
void UsbDevice::SetInReadyNotifier(std::function<void()> notifier)
{
    std::lock_guard<std::mutex> lk(mu_);
    inReady_ = std::move(notifier);
}

void UsbDevice::SetWriteReleaseNotifier(std::function<void(uint64_t, TransferStatus)> notifier)
{
    std::lock_guard<std::mutex> lk(mu_);
    writeReleased_ = std::move(notifier);
}

void UsbDevice::SetAirLink(AirLink *air)
{
    std::lock_guard<std::mutex> lk(mu_);
    air_ = air;
}

int UsbDevice::Channel() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return channel_;
}

void UsbDevice::SetChannel(int channel)
{
    std::lock_guard<std::mutex> lk(mu_);
    channel_ = channel;
}

bool UsbDevice::HearsChannel(int channel) const
{
    std::lock_guard<std::mutex> lk(mu_);
    // Listening on every channel affects reception only; frames the host sends still go out on
    // channel_.
    return receiveAll_ ? channel >= 1 && channel <= 14 : channel == channel_;
}

void UsbDevice::SetReceiveAllChannels(bool all)
{
    std::lock_guard<std::mutex> lk(mu_);
    receiveAll_ = all;
}

// Needs mu_ held. A full queue drops the new read and keeps the old ones, and in that case no
// notification is requested.
void UsbDevice::QueueRead(Effects &fx, std::vector<uint8_t> read)
{
    if (removed_ || inQueue_.size() >= config_.inQueueLimit) {
        inDropped_++;
        return;
    }
    inQueue_.push_back(std::move(read));
    fx.inReady = true;
}

void UsbDevice::DeliverFromAir(const std::vector<uint8_t> &frame, const RxParams &params)
{
    // The read is built before the lock is taken, as this work needs no device state.
    std::vector<uint8_t> withFcs = AppendFcs(frame);
    RxHeaderFields header;
    header.signal = params.signalBytes ? *params.signalBytes : SignalBytesFromRssi(params.rssi);
    header.rateIndex = params.rateIndex;
    // Unless overridden, the length includes the FCS: a 100-byte frame is announced as 104. An
    // override changes only the header, not the bytes that follow.
    header.frameLength = params.lengthField ? *params.lengthField : uint32_t(withFcs.size());
    std::vector<uint8_t> read = BuildRxRead(header, withFcs);
    Effects fx;
    {
        std::lock_guard<std::mutex> lk(mu_);
        QueueRead(fx, std::move(read));
    }
    Finish(fx);
}

void UsbDevice::InjectStatus(uint16_t code) { InjectRead(BuildStatusMessage(code)); }

// Queues the bytes exactly as given, with no header or FCS added, so malformed reads can be
// produced as well.
void UsbDevice::InjectRead(std::vector<uint8_t> read)
{
    Effects fx;
    {
        std::lock_guard<std::mutex> lk(mu_);
        QueueRead(fx, std::move(read));
    }
    Finish(fx);
}

void UsbDevice::SetFpgaStatus(std::array<uint8_t, 2> answer)
{
    std::lock_guard<std::mutex> lk(mu_);
    fpgaStatus_ = answer;
}

void UsbDevice::InjectFault(const Fault &fault)
{
    Effects fx;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The skip and count values become running counters, while the fault itself is kept
        // unchanged for matching.
        faults_.push_back({fault, fault.skip, fault.count});
        // A reader that is waiting on an empty queue has to try again, or a Fail or Stall fault
        // would not reach it until data came.
        fx.inReady = fault.on == Fault::On::BulkIn;
    }
    Finish(fx);
}

void UsbDevice::ClearFaults()
{
    std::lock_guard<std::mutex> lk(mu_);
    // An endpoint that a Stall fault already halted stays halted until ResetPipe.
    faults_.clear();
}

void UsbDevice::SetWriteCompletion(uint8_t endpoint, WriteCompletion completion, int64_t delay100ns)
{
    std::lock_guard<std::mutex> lk(mu_);
    // Applies to writes from now on; those already held stay held until released, cancelled or
    // ended by removal.
    writeCompletion_[endpoint] = {completion, delay100ns};
}

// Completes the oldest held writes first. The result can be lower than count when fewer are
// waiting.
size_t UsbDevice::ReleaseHeldWrites(size_t count)
{
    Effects fx;
    {
        std::lock_guard<std::mutex> lk(mu_);
        while (count > 0 && !held_.empty()) {
            fx.released.emplace_back(held_.front(), TransferStatus::Success);
            held_.pop_front();
            count--;
        }
    }
    Finish(fx);
    return fx.released.size();
}

// Returns false when the ticket is no longer held. Tickets are taken out of held_ under the lock,
// so a cancel that races with a release completes the write once, with one of the two statuses.
bool UsbDevice::CancelHeldWrite(uint64_t ticket)
{
    Effects fx;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = std::find(held_.begin(), held_.end(), ticket);
        if (it == held_.end()) {
            return false;
        }
        held_.erase(it);
        fx.released.emplace_back(ticket, TransferStatus::Cancelled);
    }
    Finish(fx);
    return true;
}

size_t UsbDevice::HeldWriteCount() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return held_.size();
}

// Ends everything the host is waiting for: held writes complete as Removed, and queued reads are
// discarded and counted as dropped. A second call finds nothing more to release.
void UsbDevice::SurpriseRemove()
{
    Effects fx;
    {
        std::lock_guard<std::mutex> lk(mu_);
        removed_ = true;
        inDropped_ += inQueue_.size();
        inQueue_.clear();
        for (uint64_t ticket : held_) {
            fx.released.emplace_back(ticket, TransferStatus::Removed);
        }
        held_.clear();
        // Wakes a waiting reader although the queue is empty, so that its next attempt returns
        // Removed.
        fx.inReady = true;
    }
    Finish(fx);
}

bool UsbDevice::Removed() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return removed_;
}

StartupState UsbDevice::Startup() const
{
    std::lock_guard<std::mutex> lk(mu_);
    StartupState s = startup_;
    // These two are tracked outside startup_ and are filled in here, so the snapshot is consistent
    // at one moment.
    s.configured = configured_;
    s.image = image_;
    return s;
}

std::vector<TrafficEvent> UsbDevice::Traffic() const
{
    std::lock_guard<std::mutex> lk(mu_);
    // A copy made under the lock, so the caller can go through it while transfers continue.
    return traffic_;
}

TrafficSummary UsbDevice::Summary() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return summary_;
}

std::vector<std::string> UsbDevice::ProtocolErrors() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return errors_;
}

size_t UsbDevice::InQueueDepth() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return inQueue_.size();
}

// Includes reads refused by a full queue or a removed device, and those still queued at removal.
// Reads lost to Babble are not included.
uint64_t UsbDevice::InReadsDropped() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return inDropped_;
}

uint64_t UsbDevice::FramesTransmitted() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return framesTransmitted_;
}

}  // namespace tavro::sim
