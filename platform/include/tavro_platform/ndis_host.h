// Host-side control of the NDIS and KMDF stand-ins: what NDIS itself does
// around a miniport driver. The test host (host/) and the platform's own
// tests use it; the driver never includes this header.
//
// The stand-in keeps the registered drivers (their characteristics, within
// the size they registered), one MiniportAdapter per bound device, and one
// ordered event log of what the driver showed NDIS: registration, attribute
// blocks, configuration reads, OID completions, status indications,
// error-log entries, send completions, receive indications and verifier
// findings.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../ndis.h"
#include "../windot11.h"

namespace tavro::ndis {

// ---- Version and routine table ------------------------------------------------

// What NdisGetVersion reports (default 0x00060014, NDIS 6.20).
void SetVersion(ULONG version);
ULONG Version();
// NdisGetRoutineAddress answers NULL for a hidden name.
void HideRoutine(const std::string &name);
void ShowAllRoutines();
// Every name NdisGetRoutineAddress knows (hidden or not).
std::vector<std::string> RoutineNames();

// ---- Events -------------------------------------------------------------------------

struct RegistrationEvent {
    NDIS_STATUS status = 0;                 // what NdisMRegisterMiniportDriver returned
    ULONG runningVersion = 0;               // NdisGetVersion at the time
    unsigned type = 0, revision = 0, size = 0;
    unsigned majorNdis = 0, minorNdis = 0, majorDriver = 0, minorDriver = 0;
    ULONG flags = 0;
    std::vector<std::string> handlers;      // registered (non-null, within size), in field order
    bool Has(const std::string &handler) const;
};

struct DeregistrationEvent {};

struct RegistrationAttributes {
    NDIS_HANDLE context = nullptr;
    ULONG attributeFlags = 0;
    UINT checkForHangSeconds = 0;
    ULONG interfaceType = 0;
};

struct GeneralAttributes {
    ULONG flags = 0, mediaType = 0, physicalMediumType = 0, mtuSize = 0;
    ULONG64 maxXmitLinkSpeed = 0, xmitLinkSpeed = 0, maxRcvLinkSpeed = 0, rcvLinkSpeed = 0;
    ULONG mediaConnectState = 0, mediaDuplexState = 0, lookaheadSize = 0;
    std::optional<NDIS_PNP_CAPABILITIES> pnpCapabilities;  // PowerManagementCapabilities set
    std::optional<NDIS_PM_CAPABILITIES> pmCapabilities;    // PowerManagementCapabilitiesEx set (revision 2)
    ULONG macOptions = 0, supportedPacketFilters = 0, maxMulticastListSize = 0;
    std::vector<UCHAR> permanentMacAddress, currentMacAddress;   // MacAddressLength bytes
    bool recvScaleCapabilities = false;
    ULONG accessType = 0, directionType = 0, connectionType = 0;
    unsigned ifType = 0;
    bool ifConnectorPresent = false;
    ULONG supportedStatistics = 0, supportedPauseFunctions = 0, dataBackFillSize = 0, contextBackFillSize = 0;
    ULONG supportedOidListLength = 0;       // bytes, as given
    std::vector<NDIS_OID> supportedOids;
    ULONG autoNegotiationFlags = 0;
};

struct Native80211Attributes {
    ULONG opModeCapability = 0, numOfTxBuffers = 0, numOfRxBuffers = 0;
    bool multiDomainCapabilityImplemented = false;
    ULONG numSupportedPhys = 0;
    std::vector<DOT11_PHY_ATTRIBUTES> phyAttributes;         // NumSupportedPhys entries when set
    struct ExtSta {
        DOT11_EXTSTA_ATTRIBUTES attributes{};                // pointers inside cleared
        std::vector<std::array<UCHAR, 3>> countryOrRegionStrings;
        std::vector<DOT11_AUTH_CIPHER_PAIR> infraUcast, infraMcast, adhocUcast, adhocMcast;
        std::vector<DOT11_AUTH_CIPHER_PAIR> infraMcastMgmt;  // revision 3
    };
    std::optional<ExtSta> extSta;
    struct VWifi {
        ULONG totalNumOfEntries = 0;
        std::vector<DOT11_VWIFI_COMBINATION> combinations;
    };
    std::optional<VWifi> vwifi;                              // revision 2 only
    struct ExtAp {
        DOT11_EXTAP_ATTRIBUTES attributes{};                 // pointers inside cleared
        std::vector<std::array<UCHAR, 3>> countryOrRegionStrings;
        std::vector<DOT11_AUTH_CIPHER_PAIR> infraUcast, infraMcast;
    };
    std::optional<ExtAp> extAp;                              // revision 2 only
};

struct AttributesEvent {
    std::string adapter;
    unsigned type = 0, revision = 0, size = 0;
    NDIS_STATUS status = 0;                 // what NdisMSetMiniportAttributes returned
    std::optional<RegistrationAttributes> registration;
    std::optional<GeneralAttributes> general;
    std::optional<Native80211Attributes> native80211;
};

struct OidCompletionEvent {
    std::string adapter;
    bool direct = false;
    bool pended = false;                    // the handler returned NDIS_STATUS_PENDING
    NDIS_REQUEST_TYPE requestType = NdisRequestQueryInformation;
    NDIS_PORT_NUMBER port = 0;
    NDIS_OID oid = 0;
    NDIS_STATUS status = 0;
    UINT bytesWritten = 0, bytesRead = 0, bytesNeeded = 0;
};

struct StatusIndicationEvent {
    std::string adapter;
    NDIS_PORT_NUMBER port = 0;
    NDIS_STATUS statusCode = 0;
    ULONG flags = 0;
    PVOID requestId = nullptr;
    unsigned revision = 0, size = 0;
    std::vector<UCHAR> buffer;              // copy of StatusBuffer
};

struct ErrorLogEvent {
    std::string adapter;
    NDIS_ERROR_CODE code = 0;
    std::vector<ULONG> values;
};

struct SendCompletionEvent {
    std::string adapter;
    PNET_BUFFER_LIST nbl = nullptr;         // one event per completed NBL
    NDIS_PORT_NUMBER port = 0;
    NDIS_STATUS status = 0;
    ULONG flags = 0;
};

struct ReceiveEvent {
    std::string adapter;
    PNET_BUFFER_LIST nbl = nullptr;         // one event per indicated NBL
    NDIS_PORT_NUMBER port = 0;
    ULONG flags = 0;
    std::vector<UCHAR> data;                // bytes of the NBL's first NET_BUFFER
};

struct FindingEvent {
    std::string rule;
    std::string message;
};

// One NDIS port call of the miniport, with its result: a port number
// allocated or freed, or a port activated or deactivated (one event per port
// of the notification).
struct PortEvent {
    enum class Kind { Allocate, Activate, Deactivate, Free } kind = Kind::Allocate;
    std::string adapter;
    NDIS_PORT_NUMBER port = 0;
    NDIS_STATUS status = 0;
};
const char *PortEventKindName(PortEvent::Kind kind);

// The handlers NDIS calls, with their result (one per call).
struct HandlerEvent {
    std::string adapter;                    // empty for driver-wide handlers
    std::string handler;                    // "MiniportInitializeEx", ...
    NDIS_STATUS status = 0;                 // final status (after a pended completion)
    bool pended = false;
};

// One NdisReadConfiguration call and what NDIS answered.
struct ConfigurationReadEvent {
    std::string adapter;
    std::string keyword;                    // as the driver asked for it
    NDIS_PARAMETER_TYPE parameterType = NdisParameterInteger;  // asked for
    NDIS_STATUS status = 0;                 // what the call returned
    std::optional<ULONG> integer;           // the answer to an integer read
};

using Event = std::variant<RegistrationEvent, DeregistrationEvent, AttributesEvent, OidCompletionEvent,
                           StatusIndicationEvent, ErrorLogEvent, SendCompletionEvent, ReceiveEvent, FindingEvent,
                           HandlerEvent, ConfigurationReadEvent, PortEvent>;

struct EventRecord {
    uint64_t sequence = 0;
    int64_t time100ns = 0;                  // platform clock since start
    Event event;
};

// The log, in order (new verifier findings are taken in on every call).
std::vector<EventRecord> Events();
void ClearEvents();
// Called for every event as it is recorded, on the recording thread, with
// no stand-in lock held (null clears).
void SetEventListener(std::function<void(const EventRecord &)> listener);
// Whether each indicated NBL's bytes are copied into its ReceiveEvent's
// data. On at start; a host that never reads them (a benchmark) turns it
// off, and its receive events then carry no data.
void SetReceiveDataRecorded(bool recorded);

// ---- Registered drivers ------------------------------------------------------------

struct MiniportDriver;  // the NDIS_HANDLE NdisMRegisterMiniportDriver hands out

// The driver registered for a driver object, or null.
MiniportDriver *DriverForObject(PDRIVER_OBJECT driverObject);
// The characteristics as kept: fields beyond the registered size are zero.
const NDIS_MINIPORT_DRIVER_CHARACTERISTICS &DriverCharacteristics(const MiniportDriver *driver);
NDIS_HANDLE DriverContext(const MiniportDriver *driver);
// Calls the driver's unload handler (with the IRQL check); the driver must
// deregister from inside it.
void DriverUnload(MiniportDriver *driver);
// Drivers still registered.
size_t RegisteredDriverCount();

// ---- Adapters -------------------------------------------------------------------------

// A registry value as the installation wrote it. Integer reads of a String
// value parse it (base 10, or 16 for NdisParameterHexInteger).
struct RegistryValue {
    enum class Kind { Dword, String, MultiString, Binary } kind = Kind::String;
    ULONG dword = 0;
    std::string text;                       // String (ASCII)
    std::vector<std::string> strings;       // MultiString
    std::vector<UCHAR> bytes;               // Binary
    static RegistryValue Dword(ULONG v);
    static RegistryValue String(const std::string &s);
    static RegistryValue Multi(const std::vector<std::string> &v);
    static RegistryValue Binary(const std::vector<UCHAR> &b);
};

enum class AdapterState { Created, Initializing, Paused, Restarting, Running, Pausing, Halted };
const char *AdapterStateName(AdapterState state);

// ---- The USB device behind an adapter ---------------------------------------------

// One endpoint of the device's single interface, as its descriptor gives it.
struct UsbEndpointInfo {
    UCHAR address = 0;          // bit 7 set for IN
    UCHAR transferType = 2;     // bmAttributes bits 0-1: 1 isochronous, 2 bulk, 3 interrupt
    USHORT maxPacketSize = 512;
    UCHAR interval = 0;
};

// The outcome of one transfer as the host controller reports it.
struct UsbTransferResult {
    NTSTATUS status = STATUS_SUCCESS;
    LONG usbdStatus = 0;        // USBD_STATUS
    size_t bytes = 0;           // transferred (OUT: the bytes the device took)
};

// When the host controller completes a bulk OUT write the device took.
enum class UsbWriteCompletion {
    Immediate,                  // at once
    Delayed,                    // after delay100ns on the platform clock
    Held,                       // when the device releases `ticket` (write-release notifier)
};

struct UsbWriteResult : UsbTransferResult {
    UsbWriteCompletion completion = UsbWriteCompletion::Immediate;
    int64_t delay100ns = 0;
    uint64_t ticket = 0;
};

// The device the KMDF USB stand-in routes a WDFUSBDEVICE's transfers to. The
// host attaches one to each adapter (AdapterOptions::usbDevice); the device
// object NDIS gives the miniport carries it to WdfDeviceMiniportCreate.
// Every call may come from any thread at any IRQL and must not block; the
// notifiers may be called from any thread with no stand-in lock held.
// The host attaches one to an adapter (MiniportAdapter::AttachUsbDevice)
// before MiniportInitializeEx.
class UsbDeviceLink {
public:
    virtual ~UsbDeviceLink() = default;
    // The endpoints of the interface, in configuration order.
    virtual std::vector<UsbEndpointInfo> Endpoints() const = 0;
    virtual UsbTransferResult SelectConfiguration() = 0;
    virtual UsbTransferResult ResetPipe(UCHAR endpoint) = 0;
    // Endpoint 0: `buffer` holds the data sent, or room for the answer.
    virtual UsbTransferResult ControlTransfer(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                              PUCHAR buffer, USHORT length) = 0;
    virtual UsbWriteResult BulkOut(UCHAR endpoint, const UCHAR *data, size_t length) = 0;
    // The next IN transfer the device has completed, or nothing yet. `data`
    // receives its bytes (at most maxLength).
    virtual std::optional<UsbTransferResult> TryTakeIn(UCHAR endpoint, size_t maxLength, std::vector<UCHAR> *data) = 0;
    // Called whenever TryTakeIn may have something new (null clears).
    virtual void SetInReadyNotifier(std::function<void()> notifier) = 0;
    // Called for each held write when it completes (null clears).
    virtual void SetWriteReleaseNotifier(std::function<void(uint64_t ticket, UsbTransferResult result)> notifier) = 0;
    // The host cancels the held write `ticket`: the device ends it and calls
    // the write-release notifier with STATUS_CANCELLED before returning.
    // False when it holds no such write; the stand-in then ends it itself.
    virtual bool CancelHeldWrite(uint64_t ticket)
    {
        (void)ticket;
        return false;
    }
};

struct AdapterOptions {
    std::string name = "adapter0";
    std::map<std::string, RegistryValue> registry;   // keywords compared without case
    NET_IFINDEX ifIndex = 12;
};

// The outcome of one OID request.
struct OidResult {
    NDIS_STATUS status = 0;
    bool pended = false;
    bool completed = false;                 // false: not completed in the time allowed
    UINT bytesWritten = 0, bytesRead = 0, bytesNeeded = 0;
};

// The virtual-clock time NDIS waits for a pended handler or request before it
// reports it as never completed (100 ns units).
constexpr int64_t kDefaultWait100ns = 60LL * 10 * 1000 * 1000;

class MiniportAdapter {
public:
    MiniportAdapter(MiniportDriver *driver, AdapterOptions options);
    ~MiniportAdapter();
    MiniportAdapter(const MiniportAdapter &) = delete;
    MiniportAdapter &operator=(const MiniportAdapter &) = delete;

    const std::string &Name() const;
    NDIS_HANDLE Handle() const;             // the MiniportAdapterHandle the driver gets
    NDIS_HANDLE Context() const;            // MiniportAdapterContext from the registration attributes
    AdapterState State() const;
    PDEVICE_OBJECT Pdo() const;
    PDEVICE_OBJECT Fdo() const;
    PDEVICE_OBJECT NextDevice() const;
    // The USB device behind the adapter (null detaches it). A WDFDEVICE
    // created afterwards binds to it; one made before keeps the old one.
    void AttachUsbDevice(std::shared_ptr<UsbDeviceLink> device);
    // The USB device attached to the adapter, or null.
    UsbDeviceLink *UsbDevice() const;

    void SetRegistry(const std::string &keyword, RegistryValue value);
    void RemoveRegistry(const std::string &keyword);

    // The attribute blocks kept from the last initialisation.
    std::optional<RegistrationAttributes> Registration() const;
    std::optional<GeneralAttributes> General() const;
    std::optional<Native80211Attributes> Native80211() const;

    // The handlers, called from the calling (known, PASSIVE_LEVEL) thread the
    // way NDIS calls them; each checks the IRQL on return. Pause and restart
    // wait for a pended completion up to `wait` on the platform clock.
    NDIS_STATUS Initialize();
    NDIS_STATUS Restart(int64_t wait = kDefaultWait100ns);
    NDIS_STATUS Pause(ULONG pauseReason = NDIS_PAUSE_NDIS_INTERNAL, int64_t wait = kDefaultWait100ns);
    // Pauses first when running; NDIS halts only paused adapters.
    void Halt(NDIS_HALT_ACTION action = NdisHaltDeviceDisabled);
    void PnPEvent(NDIS_DEVICE_PNP_EVENT event, const void *buffer = nullptr, ULONG length = 0,
                  NDIS_PORT_NUMBER port = NDIS_DEFAULT_PORT_NUMBER);
    void Shutdown(NDIS_SHUTDOWN_ACTION action = NdisShutdownPowerOff);

    // Issues a request (the caller fills Header, RequestType, PortNumber and
    // DATA) through the OID handler, or the direct OID handler when `direct`,
    // and waits for its completion. A direct request to a driver that did not
    // register the direct handler is not issued: NDIS_STATUS_NOT_SUPPORTED.
    // The request must stay alive while it is outstanding (completed false).
    OidResult Oid(NDIS_OID_REQUEST &request, bool direct = false, int64_t wait = kDefaultWait100ns);

    // Hands a chain of NBLs to the send handler; at DISPATCH_LEVEL with
    // NDIS_SEND_FLAGS_DISPATCH_LEVEL when `atDispatch`. The NBLs are
    // outstanding until the driver completes them.
    void Send(PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER port, ULONG sendFlags = 0, bool atDispatch = false);
    size_t OutstandingSends() const;
    // Waits until no send is outstanding; false when time ran out.
    bool WaitSendsComplete(int64_t wait = kDefaultWait100ns);

    // The NDIS port numbers the miniport holds (allocated and not freed), and
    // those of them it activated, in ascending order.
    std::vector<NDIS_PORT_NUMBER> AllocatedPorts() const;
    std::vector<NDIS_PORT_NUMBER> ActivePorts() const;
    // Waits on the platform clock until exactly `ports` are allocated and
    // all of them active: a miniport announces a new port, or frees a
    // deleted one, after it completed the OID that made or deleted it.
    // False when time ran out.
    bool WaitForPorts(const std::vector<NDIS_PORT_NUMBER> &ports, int64_t wait = kDefaultWait100ns) const;

    // NBLs indicated without NDIS_RECEIVE_FLAGS_RESOURCES and not returned yet.
    size_t HeldReceives() const;
    // Returns the held NBLs through the return handler, from the calling
    // thread: in one chain in the order they were indicated (NBLs of every
    // port mixed), or one call per NBL when `singly`; at DISPATCH_LEVEL with
    // NDIS_RETURN_FLAGS_DISPATCH_LEVEL when `atDispatch`.
    void ReturnReceives(bool singly = false, bool atDispatch = false);
    // With `atOnce` every later indication without RESOURCES is returned
    // from inside NdisMIndicateReceiveNetBufferLists, at the indication's
    // IRQL, before the call returns; otherwise NBLs are held (the default).
    void SetReturnReceivesAtOnce(bool atOnce);

private:
    friend struct AdapterAccess;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The adapter whose handle this is, or null (for the host and the tests).
MiniportAdapter *AdapterForHandle(NDIS_HANDLE handle);
// The USB device of the live adapter whose functional device object this
// is, or null (the framework stand-in binds a WDFDEVICE with it).
std::shared_ptr<UsbDeviceLink> UsbDeviceForDeviceObject(PDEVICE_OBJECT fdo);

// ---- Framework (KMDF) ---------------------------------------------------------------------

// Live bindings of driver objects to the framework stand-in.
size_t WdfBindingCount();
// True while driverObject is bound.
bool WdfBound(PDRIVER_OBJECT driverObject);

}  // namespace tavro::ndis
