// The test host: plays NDIS and the operating system around one driver
// module. It loads the module, runs its loader-stub entry, keeps the
// registration, creates and drives adapters, sends NBL chains it builds,
// issues OID requests, and keeps everything the driver showed NDIS in one
// ordered event log. Tests and the tavro-host program use this one API.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "sim/air/air.h"
#include "sim/air/device_node.h"
#include "sim_usb.h"

namespace tavro::host {

// The bytes of a fixed-size structure, as an OID's information buffer.
template <typename T>
std::vector<UCHAR> StructBytes(const T &value)
{
    std::vector<UCHAR> b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    return b;
}

// Hands each entry of a queue that an event listener fills on other
// threads to handle, oldest first, taking it out under the queue's mutex
// (which handle may take again), until the queue is empty.
template <typename T, typename F>
void DrainQueue(std::mutex &mutex, std::deque<T> &queue, F handle)
{
    for (;;) {
        T next;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (queue.empty()) {
                return;
            }
            next = std::move(queue.front());
            queue.pop_front();
        }
        handle(next);
    }
}

using ndis::AdapterOptions;
using ndis::EventRecord;
using ndis::MiniportAdapter;
using ndis::OidResult;
using ndis::RegistryValue;

// The module of a build ("k", "km" or "kn"): $TAVRO_MODULE_DIR/tavro_<b>_x64.so
// when the variable is set, else ../modules beside the running executable.
// Empty for an unknown build.
std::string ModulePathForBuild(const std::string &build);

struct DriverOptions {
    ULONG ndisVersion = NDIS_RUNTIME_VERSION_620;   // what NdisGetVersion reports
    std::vector<std::string> hiddenRoutines;        // NdisGetRoutineAddress answers NULL
    std::string registryPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavro";
};

// The reply to one OID request issued by the host.
struct OidReply {
    OidResult result;
    std::vector<UCHAR> data;    // query and method: the first BytesWritten bytes of the buffer
    std::vector<UCHAR> buffer;  // query and method: the whole buffer after the request
};

class Host {
public:
    // Starts the platform in virtual-clock mode unless it runs already, and
    // attaches the calling thread as "host" unless it is known already.
    Host();
    // Halts every adapter that is not halted and unloads a loaded driver.
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    // ---- Driver ----
    // dlopen (RTLD_NOW | RTLD_LOCAL), then FxDriverEntry with a fresh driver
    // object and the registry path. Returns the entry's status; on failure
    // the module is closed again and the unload check runs.
    NTSTATUS Load(const std::string &modulePath, const DriverOptions &options = {});
    bool Loaded() const;
    // The registration (the last one of this driver), when it registered.
    std::optional<ndis::RegistrationEvent> Registration() const;
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS *Characteristics() const;
    PDRIVER_OBJECT DriverObject();
    // Halts live adapters, calls the unload handler, closes the module and
    // runs the verifier's unload check (leaks, live bindings).
    void Unload();

    // ---- Adapters ----
    // Creates an adapter with a USB device behind it: `device`, else a
    // device of the model the loaded build expects (DeviceConfigForBuild),
    // which the host puts on its air under the adapter's name; none for a
    // module of no known build. A device the caller gives stays off the
    // host's air (the caller connects it). MiniportAdapter::AttachUsbDevice
    // replaces it before Initialize.
    MiniportAdapter &AddAdapter(AdapterOptions options = {}, std::shared_ptr<sim::UsbDevice> device = nullptr);
    // Every transfer of the devices attached by later AddAdapter calls goes
    // to the listener as it happens (null: none).
    void SetUsbTrafficListener(UsbTrafficListener listener);
    MiniportAdapter &Adapter(size_t index = 0);
    size_t AdapterCount() const;
    // The device model the host attached to the index-th adapter added
    // since the last Load (null when it attached none).
    // It stays readable after Unload.
    sim::UsbDevice *Device(size_t index = 0) const;
    // The device the loaded build expects: its model and the start-up image
    // file the build made. None for a module of no known build; an image
    // file that cannot be read is a "host.device-image" finding.
    std::optional<sim::DeviceConfig> DeviceConfigForBuild() const;

    // The radio medium the devices the host makes are on; made with the
    // Host, ended after the devices' nodes. Peers attach to it; a capture of
    // it (StartCapture) holds every frame of the run.
    sim::Air &Air() { return *air_; }

    // ---- Frames ----
    // Builds an NBL with one NET_BUFFER over one MDL holding `frame`. The
    // host owns it until the Host is destroyed.
    PNET_BUFFER_LIST BuildNbl(const std::vector<UCHAR> &frame);
    // Builds one NBL per frame, chains them, sends the chain and waits for
    // every completion; returns each NBL's completion status in order (the
    // status is NDIS_STATUS_PENDING for an NBL not completed in time).
    std::vector<NDIS_STATUS> SendFrames(MiniportAdapter &adapter, NDIS_PORT_NUMBER port,
                                        const std::vector<std::vector<UCHAR>> &frames, ULONG sendFlags = 0,
                                        bool atDispatch = false);
    // The bytes an NBL's first NET_BUFFER describes.
    static std::vector<UCHAR> NblData(PNET_BUFFER_LIST nbl);
    // The byte count of each MDL of an NBL's first NET_BUFFER, in chain order.
    static std::vector<ULONG> NblMdlLengths(PNET_BUFFER_LIST nbl);

    // ---- OID requests ----
    // Query and Method fill their buffer with this byte before the request
    // (after the input of a method), so that what the driver left unwritten
    // shows in OidReply::buffer. 0 until set.
    void SetOidFill(UCHAR fill) { oidFill_ = fill; }
    OidReply Query(MiniportAdapter &adapter, NDIS_OID oid, ULONG bufferLength, NDIS_PORT_NUMBER port = 0,
                   bool direct = false);
    OidReply Set(MiniportAdapter &adapter, NDIS_OID oid, const std::vector<UCHAR> &data, NDIS_PORT_NUMBER port = 0,
                 bool direct = false);
    OidReply Method(MiniportAdapter &adapter, NDIS_OID oid, ULONG methodId, const std::vector<UCHAR> &input,
                    ULONG outputLength, NDIS_PORT_NUMBER port = 0, bool direct = false);

    // ---- What the driver showed NDIS ----
    // The events recorded since this Host was created (or the last Clear).
    std::vector<EventRecord> Events() const;
    void ClearEvents();
    // The verifier findings among them.
    std::vector<plat::Finding> Findings() const;
    // Events of one kind, in order.
    template <typename T>
    std::vector<T> EventsOf() const
    {
        std::vector<T> out;
        for (const EventRecord &r : Events()) {
            if (const T *e = std::get_if<T>(&r.event)) {
                out.push_back(*e);
            }
        }
        return out;
    }

private:
    struct Frame;
    struct Pending;
    void ReleaseOutstanding();
    static OidReply Issue(MiniportAdapter &adapter, Pending &pending, bool direct, ULONG outLength);

    uint64_t firstSequence_ = 0;
    void *module_ = nullptr;
    std::unique_ptr<DRIVER_OBJECT> driverObject_;
    std::u16string registryPathText_;
    UNICODE_STRING registryPath_{};
    ndis::MiniportDriver *driver_ = nullptr;
    std::vector<std::unique_ptr<MiniportAdapter>> adapters_;
    std::unique_ptr<sim::Air> air_;
    std::vector<std::shared_ptr<sim::UsbDevice>> devices_;  // one per adapter added since Load
    UsbTrafficListener usbTrafficListener_;
    std::vector<std::unique_ptr<sim::DeviceNode>> nodes_;   // the host-made devices on the air
    std::string modulePath_;
    UCHAR oidFill_ = 0;
    std::deque<std::unique_ptr<Frame>> frames_;
    std::deque<std::unique_ptr<Pending>> pendingOids_;  // requests not completed in time stay alive
};

// ---- Rendering ----------------------------------------------------------------------

// One event as a person reads it (one or more lines, no trailing newline).
std::string DescribeEvent(const EventRecord &record);
// One event as one JSON object on one line ("event" names the kind).
std::string EventJson(const EventRecord &record);
// The device model's record after a run: image, MAC address, requests by
// code, writes per bulk OUT pipe, messages by type, protocol errors; as
// lines for people and as one JSON object ("event": "device").
std::string DescribeDevice(const sim::UsbDevice &device);
std::string DeviceJson(const sim::UsbDevice &device);
// Names of well-known status codes ("NDIS_STATUS_SUCCESS"); hex otherwise.
std::string StatusName(NDIS_STATUS status);

// ---- The host's view of a run --------------------------------------------------------
// Each view is one line (or block) for people and one JSON object for
// scripts; the JSON carries "event" and the caller adds "seq" and "time_100ns".

// The registry tables the driver reads while an adapter initialises, with the
// keyword order, defaults and ranges its installation documents. The driver
// keeps what it applied to itself; the host shows what NDIS answered and the
// value the table's rules give for it: the answer when it lies in the range,
// else the default.
struct RegistryTableRow {
    std::string keyword;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;  // of the read
    std::optional<ULONG> answered;             // the integer NDIS gave
    ULONG defaultValue = 0, minimum = 0, maximum = 0;
    ULONG expected = 0;                        // after the range check and default
};
struct RegistryTableView {
    std::string table;                         // "control-port", "station", "device"
    std::string adapter;
    std::vector<RegistryTableRow> rows;
};
// Reads reads[from...] as the start of one table (its rows in table order,
// all of one adapter): fills *view and returns how many reads it took; 0 when
// no table starts there.
size_t RegistryTableAt(const std::vector<ndis::ConfigurationReadEvent> &reads, size_t from, RegistryTableView *view);
std::string DescribeRegistryTable(const RegistryTableView &view);
std::string RegistryTableJson(const RegistryTableView &view);

// Consecutive transfers of one kind on one request code or endpoint.
struct UsbTrafficRun {
    UsbTraffic first;
    uint64_t transfers = 0;
    uint64_t bytes = 0;
    uint64_t failed = 0;                       // transfers whose status was not success
    NTSTATUS lastFailure = STATUS_SUCCESS;
    int64_t lastTime100ns = 0;
    // True (and counted) when t continues the run.
    bool Add(const UsbTraffic &t);
};
std::string DescribeUsbTrafficRun(const UsbTrafficRun &run);
std::string UsbTrafficRunJson(const UsbTrafficRun &run);

// Pool use by tag (plat::PoolLedger), live and peak.
std::string DescribePoolLedger();
std::string PoolLedgerJson();

}  // namespace tavro::host
