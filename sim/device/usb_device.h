// The simulated adapter as the driver sees it over USB: its identity and
// configuration, the vendor control requests, the start-up image checks, the
// bulk-OUT message protocol, the bulk-IN reads it originates, faults on
// demand and surprise removal. The USB stand-in routes the driver's
// transfers here; the radio medium connects through AirLink and
// DeliverFromAir; tests drive and observe it through the rest.
//
// Strictness: anything the driver sends that the protocol does not allow is
// a protocol error. Each one is kept (ProtocolErrors) and reported to the
// platform verifier as rule "device.protocol", so it fails the test.
//
// Threading: every member may be called from any thread, at any IRQL the
// stand-in runs at. The model takes only its own mutex, never blocks while
// holding it, and calls out (verifier, notifiers, AirLink) with no lock held.
// Nothing here waits: a reader that wants data polls TryTakeInTransfer and
// waits with a platform wait for the in-ready notifier.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/device/image_check.h"
#include "sim/device/wire.h"

namespace tavro::sim {

enum class DeviceModel { K, KM, KN };
const char *DeviceModelName(DeviceModel model);

// ---- Configuration ---------------------------------------------------------------

enum class EndpointType { Isochronous = 1, Bulk = 2, Interrupt = 3 };  // bmAttributes bits 0-1

struct EndpointDescriptor {
    uint8_t address = 0;  // bit 7 set for IN
    EndpointType type = EndpointType::Bulk;
    uint16_t maxPacketSize = 512;
    uint8_t interval = 0;
    bool IsIn() const { return (address & 0x80) != 0; }
};

// The roles the device gives its bulk endpoints: in configuration order, the
// first two bulk IN endpoints are IN 0 and IN 1, the first three bulk OUT
// endpoints OUT 0, OUT 1 and OUT 2.
enum class Pipe { In0, In1, Out0, Out1, Out2 };

// One interface (number 0, alternate setting 0) in configuration 1 with, in
// this order: bulk IN 0x81 (IN 0), bulk IN 0x82 (IN 1), bulk OUT 0x01
// (OUT 0), bulk OUT 0x02 (OUT 1), bulk OUT 0x03 (OUT 2); high speed, 512-byte
// packets.
std::vector<EndpointDescriptor> DefaultEndpoints();
// The default layout without the endpoint of one role (a device that lacks a
// pipe).
std::vector<EndpointDescriptor> EndpointsWithout(Pipe missing);

struct DeviceConfig {
    DeviceModel model = DeviceModel::K;
    MacAddress macAddress = {0x00, 0x1F, 0x7A, 0x10, 0x20, 0x30};
    // The start-up image the device expects: the FPGA configuration file of
    // the K or KM build, or the firmware image of the KN build, as the build
    // carries it (not bit-reversed).
    std::vector<uint8_t> image;
    // Answer to request 51; byte 0 = 6 means ready to be configured.
    std::array<uint8_t, 2> fpgaStatus = {kFpgaReady, 0x00};
    std::vector<EndpointDescriptor> endpoints = DefaultEndpoints();
    uint16_t vendorId = 0x221A;
    uint16_t productId = 0x0100;
    // Channel the radio transmits on. No USB message carries a channel, so it
    // only changes through SetChannel (the test or the air side).
    int channel = 1;
    // The radio hears every 2.4 GHz channel (1-14), since the driver never
    // tells it one; false narrows reception to `channel`.
    bool receiveAllChannels = true;
    // After each type-3 start-up message the device switches reception on:
    // it queues a RX_ON status message on bulk IN 1.
    bool rxOnAfterStartup = true;
    // Reads the device holds for the host on bulk IN 1; more are dropped.
    size_t inQueueLimit = 1024;
    // Traffic events kept for Traffic(); later ones are only counted.
    size_t recordLimit = 1u << 16;
};

// Reads an image file whole; throws std::runtime_error when it cannot.
std::vector<uint8_t> ReadImageFile(const std::string &path);

// ---- Transfers ------------------------------------------------------------------

enum class TransferStatus {
    Success,
    Stall,    // the endpoint answered STALL (a bulk endpoint stays halted until ResetPipe)
    Failed,   // transaction error (device not responding)
    Babble,   // the device sent more than the host's buffer holds
    Removed,  // the device is gone
    Cancelled,  // the host cancelled the transfer (a held write, CancelHeldWrite)
};
const char *TransferStatusName(TransferStatus status);
// NTSTATUS and USBD status a Windows host sees for each result:
//   Success  0x00000000 / 0x00000000
//   Stall    0xC0000001 STATUS_UNSUCCESSFUL / 0xC0000004 USBD_STATUS_STALL_PID
//   Failed   0xC0000001 STATUS_UNSUCCESSFUL / 0xC0000005 USBD_STATUS_DEV_NOT_RESPONDING
//   Babble   0xC000009C STATUS_DEVICE_DATA_ERROR / 0xC0000012 USBD_STATUS_BABBLE_DETECTED
//   Removed  0xC000000E STATUS_NO_SUCH_DEVICE / 0xC0007000 USBD_STATUS_DEVICE_GONE
//   Cancelled 0xC0000120 STATUS_CANCELLED / 0xC0010000 USBD_STATUS_CANCELED
uint32_t NtStatusOf(TransferStatus status);
uint32_t UsbdStatusOf(TransferStatus status);

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

struct ControlResult {
    TransferStatus status = TransferStatus::Success;
    size_t bytesTransferred = 0;
};

// When the host controller completes a bulk OUT write the device took.
enum class WriteCompletion {
    Immediate,  // at once
    Delayed,    // after delay100ns on the platform clock (the stand-in arms the wait)
    Held,       // when the test calls ReleaseHeldWrites (or at removal, or the host cancels it)
};

struct BulkOutResult {
    TransferStatus status = TransferStatus::Success;
    size_t accepted = 0;  // bytes the device took
    WriteCompletion completion = WriteCompletion::Immediate;
    int64_t delay100ns = 0;   // Delayed
    uint64_t heldTicket = 0;  // Held: handed to the write-release notifier later
};

struct InTransfer {
    TransferStatus status = TransferStatus::Success;
    std::vector<uint8_t> data;  // empty unless Success
};

// ---- Faults on demand --------------------------------------------------------------

struct Fault {
    enum class On { Control, BulkOut, BulkIn };
    enum class Action {
        Fail,   // the transfer fails (TransferStatus::Failed); the device ignores its data
        Stall,  // STALL; a bulk endpoint stays halted until ResetPipe
        Short,  // OUT: the device takes only `accept` bytes; IN: returns only the first `accept` bytes
    };
    On on = On::BulkOut;
    int match = -1;          // Control: the bRequest; bulk: the endpoint address; -1 = any
    Action action = Action::Fail;
    size_t accept = 0;       // Short
    unsigned skip = 0;       // matching transfers that go through before the fault applies
    unsigned count = 1;      // matching transfers it applies to
};

// ---- The radio side -------------------------------------------------------------------

// What the device puts on the air; implemented by the radio medium. Frames on
// this boundary never carry an FCS (the device adds it on the way up).
// Transmit runs on the thread that wrote the frame (a driver thread, possibly
// at DISPATCH_LEVEL): it must not wait. It may call DeliverFromAir on any
// device, this one included.
class AirLink {
public:
    virtual ~AirLink() = default;
    virtual void Transmit(int channel, std::vector<uint8_t> frame) = 0;
};

// How a frame heard on the air is handed up.
struct RxParams {
    int16_t rssi = -40;  // sent as signed 16-bit little-endian in bytes 0-1
    std::optional<std::array<uint8_t, 2>> signalBytes;  // raw bytes 0-1 instead of rssi
    uint8_t rateIndex = 7;                              // byte 2
    std::optional<uint32_t> lengthField;                // bytes 12-15 instead of the true length
};

// ---- Observation ---------------------------------------------------------------------

struct TrafficEvent {
    enum class Kind { SelectConfiguration, PipeReset, Control, BulkOut, BulkIn };
    Kind kind = Kind::Control;
    uint8_t requestType = 0;  // Control: bmRequestType
    uint8_t code = 0;         // Control: bRequest; PipeReset, BulkOut, BulkIn: endpoint address
    size_t length = 0;        // bytes transferred (OUT: accepted)
    TransferStatus status = TransferStatus::Success;
    uint32_t messageType = 0;   // BulkOut on OUT 2: the parsed message type (0 when not parsed)
    std::vector<uint8_t> data;  // Control data, OUT 2 messages and IN reads; not the OUT 1 stream
};

struct PipeCount {
    uint64_t transfers = 0;
    uint64_t bytes = 0;
};

struct TrafficSummary {
    std::map<uint8_t, uint64_t> vendorRequests;  // by bRequest, every control transfer
    std::map<uint8_t, PipeCount> bulkOut;        // by endpoint, successful writes, accepted bytes
    std::map<uint8_t, PipeCount> bulkIn;         // by endpoint, successful reads
    std::map<uint32_t, uint64_t> messages;       // well-formed OUT 2 messages by type
    uint64_t pipeResets = 0;
    uint64_t eventsNotRecorded = 0;  // beyond DeviceConfig::recordLimit
};

enum class ImageState { NotLoaded, Loading, Loaded, Failed };
const char *ImageStateName(ImageState state);

struct StartupState {
    bool configured = false;  // SelectConfiguration succeeded
    ImageState image = ImageState::NotLoaded;
    std::optional<MacAddress> macAddress;  // from the last type-1 message
    std::optional<uint8_t> command2;       // argument of the last type-2 message
    std::optional<uint8_t> command3;       // argument of the last type-3 message
    std::vector<uint32_t> messageOrder;    // types 1, 2, 3 in the order they came
};

// ---- The device --------------------------------------------------------------------------

class UsbDevice {
public:
    // Throws std::invalid_argument for a KN device whose image has an
    // inconsistent segment table.
    explicit UsbDevice(DeviceConfig config);
    ~UsbDevice();
    UsbDevice(const UsbDevice &) = delete;
    UsbDevice &operator=(const UsbDevice &) = delete;

    // Identity and descriptors (fixed for the device's life).
    DeviceModel Model() const { return config_.model; }
    uint16_t VendorId() const { return config_.vendorId; }
    uint16_t ProductId() const { return config_.productId; }
    const std::vector<EndpointDescriptor> &Endpoints() const { return config_.endpoints; }
    // The address of the endpoint with this role; none when the device lacks it.
    std::optional<uint8_t> EndpointOf(Pipe pipe) const;

    // ---- Host side: called by the USB stand-in ----

    // Selects configuration 1 (the single interface). Bulk transfers and
    // pipe resets before it are protocol errors.
    TransferStatus SelectConfiguration();
    // Clears a halt (stall) on the endpoint and records the reset.
    TransferStatus ResetPipe(uint8_t endpoint);
    // One control transfer on endpoint 0. `buffer` holds bufferLength bytes:
    // the data the host sends, or room for what the device returns. The
    // framework sets wLength from the buffer, so wLength must equal
    // bufferLength. Unknown requests, a wrong direction, wValue, wIndex or
    // length are protocol errors and stall.
    ControlResult ControlTransfer(const SetupPacket &setup, uint8_t *buffer, size_t bufferLength);
    // One bulk OUT transfer. OUT 1 carries the FPGA stream; OUT 2 one message
    // per transfer; OUT 0 no traffic.
    BulkOutResult BulkOut(uint8_t endpoint, const uint8_t *data, size_t length);
    // The next read the device has for the host on this IN endpoint, cut to
    // nothing when none is ready (never waits). A read longer than maxLength
    // completes as Babble and is lost. After removal every call returns
    // Removed; a halted endpoint returns Stall.
    std::optional<InTransfer> TryTakeInTransfer(uint8_t endpoint, size_t maxLength);
    // Called (no lock held, from whichever thread made the change) whenever
    // TryTakeInTransfer may have something new: a read queued, an IN fault
    // injected, the device removed. It should be quick (signal a platform
    // event and return); it may call back into the device.
    void SetInReadyNotifier(std::function<void()> notifier);
    // Called for each held write when it is released, with the status its
    // completion carries (Success, Removed at surprise removal, Cancelled
    // when the host cancelled it).
    void SetWriteReleaseNotifier(std::function<void(uint64_t ticket, TransferStatus status)> notifier);

    // The host cancels a held write: the device ends it at once, and the
    // write-release notifier gets it with Cancelled. False when the device
    // holds no write with this ticket (released already, or never held).
    bool CancelHeldWrite(uint64_t ticket);

    // ---- Air side ----

    // Not owned; set before traffic flows (nullptr: transmitted frames are
    // counted and dropped).
    void SetAirLink(AirLink *air);
    int Channel() const;
    void SetChannel(int channel);
    // Whether the radio hears a frame on `channel`: any of 1-14, or only
    // Channel() once reception is narrowed.
    bool HearsChannel(int channel) const;
    void SetReceiveAllChannels(bool all);
    // A frame (without FCS) the radio heard: queued on
    // bulk IN 1 behind the receive header, with its FCS appended. Dropped
    // after removal or when the queue is full.
    void DeliverFromAir(const std::vector<uint8_t> &frame, const RxParams &params = {});

    // ---- Test side ----

    // Queues an 8-byte status message on bulk IN 1 (kStatusTxHold,
    // kStatusRxOff, kStatusRxHalt, ...).
    void InjectStatus(uint16_t code);
    // Queues any bytes as one read on bulk IN 1 (malformed reads).
    void InjectRead(std::vector<uint8_t> read);
    void SetFpgaStatus(std::array<uint8_t, 2> answer);
    void InjectFault(const Fault &fault);
    void ClearFaults();
    // Completion policy for writes to one bulk OUT endpoint (default Immediate).
    void SetWriteCompletion(uint8_t endpoint, WriteCompletion completion, int64_t delay100ns = 0);
    // Releases up to `count` held writes, oldest first; returns how many.
    size_t ReleaseHeldWrites(size_t count = SIZE_MAX);
    size_t HeldWriteCount() const;
    // The device is gone: every later transfer fails with Removed, queued
    // reads are dropped, held writes are released with Removed.
    void SurpriseRemove();
    bool Removed() const;

    // ---- Observation ----

    StartupState Startup() const;
    std::vector<TrafficEvent> Traffic() const;
    TrafficSummary Summary() const;
    std::vector<std::string> ProtocolErrors() const;
    size_t InQueueDepth() const;
    uint64_t InReadsDropped() const;     // queue full or removed
    uint64_t FramesTransmitted() const;  // type-8 frames handed to the air (or dropped without one)

private:
    struct Effects;
    struct FaultState {
        Fault fault;
        unsigned skipLeft;
        unsigned countLeft;
    };
    struct AirFrame {
        int channel;
        std::vector<uint8_t> frame;
    };

    void Finish(Effects &effects);
    void Error(Effects &effects, const std::string &message);
    void Record(TrafficEvent event);
    std::optional<Fault::Action> TakeFault(Fault::On on, int match, size_t *accept, bool allowShort);
    std::optional<Pipe> RoleOf(uint8_t endpoint) const;
    void QueueRead(Effects &effects, std::vector<uint8_t> read);
    ControlResult VendorRequest(Effects &effects, const SetupPacket &setup, uint8_t *buffer, size_t bufferLength);
    uint32_t HandleMessage(Effects &effects, const uint8_t *data, size_t length);
    void DrainAir();

    const DeviceConfig config_;

    mutable std::mutex mu_;
    bool configured_ = false;
    bool removed_ = false;
    std::array<uint8_t, 2> fpgaStatus_;
    int channel_;
    bool receiveAll_;
    ImageState image_ = ImageState::NotLoaded;
    std::optional<FpgaStreamCheck> fpga_;
    std::optional<FirmwareDownloadCheck> firmware_;
    StartupState startup_;
    std::vector<FaultState> faults_;
    std::map<uint8_t, bool> halted_;
    std::map<uint8_t, std::pair<WriteCompletion, int64_t>> writeCompletion_;
    std::deque<uint64_t> held_;  // tickets of held writes, oldest first
    uint64_t nextTicket_ = 1;
    std::deque<std::vector<uint8_t>> inQueue_;  // reads for bulk IN 1
    uint64_t inDropped_ = 0;
    std::vector<TrafficEvent> traffic_;
    TrafficSummary summary_;
    std::vector<std::string> errors_;
    std::function<void()> inReady_;
    std::function<void(uint64_t, TransferStatus)> writeReleased_;
    AirLink *air_ = nullptr;
    std::deque<AirFrame> airOutbox_;
    bool airDraining_ = false;
    uint64_t framesTransmitted_ = 0;
};

}  // namespace tavro::sim
