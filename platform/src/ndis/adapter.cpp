// One miniport adapter as NDIS keeps it: its state, its handlers' calls
// with the verifier's checks, the attribute blocks it set, the OID requests,
// sends and receives in flight, and the calls the driver makes on it
// (attributes, device property, completions, indications, error log).
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <set>

#include "ndis/ndis_internal.h"

namespace tavro::ndis {

struct OidWait {
    KEVENT done;
    bool direct = false;
    bool completed = false;
    NDIS_STATUS status = NDIS_STATUS_PENDING;
};

struct MiniportAdapter::Impl {
    MiniportDriver *driver = nullptr;
    AdapterOptions options;
    std::map<std::string, RegistryValue> registry;  // lower-case keywords
    AdapterState state = AdapterState::Created;
    DEVICE_OBJECT pdo{}, fdo{}, next{};
    std::optional<RegistrationAttributes> registration;
    std::optional<GeneralAttributes> general;
    std::optional<Native80211Attributes> native80211;
    std::map<PNDIS_OID_REQUEST, std::shared_ptr<OidWait>> oids;
    KEVENT pauseDone{}, restartDone{}, sendsDone{};
    bool pausePending = false, restartPending = false;
    NDIS_STATUS restartStatus = NDIS_STATUS_SUCCESS;
    std::map<PNET_BUFFER_LIST, NDIS_PORT_NUMBER> sends;
    std::vector<PNET_BUFFER_LIST> held;
    std::shared_ptr<UsbDeviceLink> usbDevice;
};

struct AdapterAccess {
    static MiniportAdapter::Impl &Of(MiniportAdapter *adapter) { return *adapter->impl_; }
};

namespace {

std::set<MiniportAdapter *> &LiveAdapters()
{
    static std::set<MiniportAdapter *> adapters;
    return adapters;
}

std::string Lower(const std::string &s)
{
    std::string out = s;
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string HandleText(const void *p)
{
    return detail::Hex(reinterpret_cast<uintptr_t>(p), 12);
}

bool WaitFor(KEVENT *event, int64_t wait100ns)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -wait100ns;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0;
}

template <typename T>
std::vector<T> CopyArray(const T *p, ULONG count)
{
    std::vector<T> out;
    if (p != nullptr) {
        out.assign(p, p + count);
    }
    return out;
}

std::vector<std::array<UCHAR, 3>> CopyCountries(PDOT11_COUNTRY_OR_REGION_STRING p, ULONG count)
{
    std::vector<std::array<UCHAR, 3>> out;
    for (ULONG i = 0; p != nullptr && i < count; i++) {
        out.push_back({p[i][0], p[i][1], p[i][2]});
    }
    return out;
}

GeneralAttributes DecodeGeneral(const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES &a, const std::string &adapter)
{
    GeneralAttributes g;
    g.flags = a.Flags;
    g.mediaType = a.MediaType;
    g.physicalMediumType = a.PhysicalMediumType;
    g.mtuSize = a.MtuSize;
    g.maxXmitLinkSpeed = a.MaxXmitLinkSpeed;
    g.xmitLinkSpeed = a.XmitLinkSpeed;
    g.maxRcvLinkSpeed = a.MaxRcvLinkSpeed;
    g.rcvLinkSpeed = a.RcvLinkSpeed;
    g.mediaConnectState = a.MediaConnectState;
    g.mediaDuplexState = a.MediaDuplexState;
    g.lookaheadSize = a.LookaheadSize;
    if (a.PowerManagementCapabilities != nullptr) {
        g.pnpCapabilities = *a.PowerManagementCapabilities;
    }
    if (a.Header.Revision >= NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 &&
        a.PowerManagementCapabilitiesEx != nullptr) {
        const NDIS_PM_CAPABILITIES *pm = a.PowerManagementCapabilitiesEx;
        if (plat::VerifyNdisObjectHeader(&pm->Header, NDIS_OBJECT_TYPE_DEFAULT,
                                         {{NDIS_PM_CAPABILITIES_REVISION_1, NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1},
                                          {NDIS_PM_CAPABILITIES_REVISION_2, NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_2}},
                                         "NDIS_PM_CAPABILITIES")) {
            NDIS_PM_CAPABILITIES copy{};
            std::memcpy(&copy, pm, pm->Header.Size);
            g.pmCapabilities = copy;
        }
    }
    if (g.pnpCapabilities && a.Header.Revision >= 2 && a.PowerManagementCapabilitiesEx != nullptr) {
        plat::VerifierReport("ndis.general-attributes", adapter + ": both PowerManagementCapabilities and "
                                                                  "PowerManagementCapabilitiesEx are set");
    }
    g.macOptions = a.MacOptions;
    g.supportedPacketFilters = a.SupportedPacketFilters;
    g.maxMulticastListSize = a.MaxMulticastListSize;
    if (a.MacAddressLength > NDIS_MAX_PHYS_ADDRESS_LENGTH) {
        plat::VerifierReport("ndis.general-attributes", adapter + ": MacAddressLength " +
                                                            std::to_string(a.MacAddressLength) + " exceeds 32");
    } else {
        g.permanentMacAddress.assign(a.PermanentMacAddress, a.PermanentMacAddress + a.MacAddressLength);
        g.currentMacAddress.assign(a.CurrentMacAddress, a.CurrentMacAddress + a.MacAddressLength);
    }
    g.recvScaleCapabilities = a.RecvScaleCapabilities != nullptr;
    g.accessType = a.AccessType;
    g.directionType = a.DirectionType;
    g.connectionType = a.ConnectionType;
    g.ifType = a.IfType;
    g.ifConnectorPresent = a.IfConnectorPresent != FALSE;
    g.supportedStatistics = a.SupportedStatistics;
    g.supportedPauseFunctions = a.SupportedPauseFunctions;
    g.dataBackFillSize = a.DataBackFillSize;
    g.contextBackFillSize = a.ContextBackFillSize;
    g.supportedOidListLength = a.SupportedOidListLength;
    if (a.SupportedOidListLength % sizeof(NDIS_OID) != 0 ||
        (a.SupportedOidListLength != 0 && a.SupportedOidList == nullptr)) {
        plat::VerifierReport("ndis.general-attributes", adapter + ": SupportedOidListLength " +
                                                            std::to_string(a.SupportedOidListLength) +
                                                            " is not a whole list of OIDs");
    } else {
        g.supportedOids = CopyArray(a.SupportedOidList, a.SupportedOidListLength / sizeof(NDIS_OID));
    }
    g.autoNegotiationFlags = a.AutoNegotiationFlags;
    return g;
}

Native80211Attributes DecodeNative(const NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES &a)
{
    Native80211Attributes n;
    n.opModeCapability = a.OpModeCapability;
    n.numOfTxBuffers = a.NumOfTXBuffers;
    n.numOfRxBuffers = a.NumOfRXBuffers;
    n.multiDomainCapabilityImplemented = a.MultiDomainCapabilityImplemented != FALSE;
    n.numSupportedPhys = a.NumSupportedPhys;
    if (a.SupportedPhyAttributes != nullptr) {
        for (ULONG i = 0; i < a.NumSupportedPhys; i++) {
            const DOT11_PHY_ATTRIBUTES &phy = a.SupportedPhyAttributes[i];
            std::string what = "DOT11_PHY_ATTRIBUTES[" + std::to_string(i) + "]";
            plat::VerifyNdisObjectHeader(&phy.Header, NDIS_OBJECT_TYPE_DEFAULT,
                                         {{DOT11_PHY_ATTRIBUTES_REVISION_1, DOT11_SIZEOF_PHY_ATTRIBUTES_REVISION_1}},
                                         what.c_str());
            n.phyAttributes.push_back(phy);
        }
    }
    if (a.ExtSTAAttributes != nullptr) {
        const DOT11_EXTSTA_ATTRIBUTES &e = *a.ExtSTAAttributes;
        if (plat::VerifyNdisObjectHeader(&e.Header, NDIS_OBJECT_TYPE_DEFAULT,
                                         {{DOT11_EXTSTA_ATTRIBUTES_REVISION_1, DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_1},
                                          {DOT11_EXTSTA_ATTRIBUTES_REVISION_2, DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_2}},
                                         "DOT11_EXTSTA_ATTRIBUTES")) {
            Native80211Attributes::ExtSta x;
            std::memcpy(&x.attributes, &e, e.Header.Size);
            x.countryOrRegionStrings = CopyCountries(e.pSupportedCountryOrRegionStrings, e.uNumSupportedCountryOrRegionStrings);
            x.infraUcast = CopyArray(e.pInfraSupportedUcastAlgoPairs, e.uInfraNumSupportedUcastAlgoPairs);
            x.infraMcast = CopyArray(e.pInfraSupportedMcastAlgoPairs, e.uInfraNumSupportedMcastAlgoPairs);
            x.adhocUcast = CopyArray(e.pAdhocSupportedUcastAlgoPairs, e.uAdhocNumSupportedUcastAlgoPairs);
            x.adhocMcast = CopyArray(e.pAdhocSupportedMcastAlgoPairs, e.uAdhocNumSupportedMcastAlgoPairs);
            x.attributes.pSupportedCountryOrRegionStrings = nullptr;
            x.attributes.pInfraSupportedUcastAlgoPairs = nullptr;
            x.attributes.pInfraSupportedMcastAlgoPairs = nullptr;
            x.attributes.pAdhocSupportedUcastAlgoPairs = nullptr;
            x.attributes.pAdhocSupportedMcastAlgoPairs = nullptr;
            n.extSta = std::move(x);
        }
    }
    if (a.Header.Revision >= NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_2) {
        if (a.VWiFiAttributes != nullptr) {
            const DOT11_VWIFI_ATTRIBUTES &v = *a.VWiFiAttributes;
            if (plat::VerifyNdisObjectHeader(&v.Header, NDIS_OBJECT_TYPE_DEFAULT,
                                             {{DOT11_VWIFI_ATTRIBUTES_REVISION_1,
                                               static_cast<unsigned>(DOT11_SIZEOF_VWIFI_ATTRIBUTES(v.uTotalNumOfEntries))}},
                                             "DOT11_VWIFI_ATTRIBUTES")) {
                Native80211Attributes::VWifi x;
                x.totalNumOfEntries = v.uTotalNumOfEntries;
                // Each combination is revision 1 (16 bytes) or revision 2 (20
                // bytes, with uNumVirtualStation); they follow each other by
                // their own size.
                const UCHAR *entry = reinterpret_cast<const UCHAR *>(&v.Combinations[0]);
                for (ULONG i = 0; i < v.uTotalNumOfEntries; i++) {
                    std::string what = "DOT11_VWIFI_COMBINATION[" + std::to_string(i) + "]";
                    const auto *c = reinterpret_cast<const DOT11_VWIFI_COMBINATION *>(entry);
                    if (!plat::VerifyNdisObjectHeader(&c->Header, NDIS_OBJECT_TYPE_DEFAULT,
                                                      {{DOT11_VWIFI_COMBINATION_REVISION_1,
                                                        DOT11_SIZEOF_VWIFI_COMBINATION_REVISION_1},
                                                       {DOT11_VWIFI_COMBINATION_REVISION_2,
                                                        DOT11_SIZEOF_VWIFI_COMBINATION_REVISION_2}},
                                                      what.c_str())) {
                        break;
                    }
                    x.combinations.push_back(*c);
                    entry += c->Header.Size;
                }
                n.vwifi = std::move(x);
            }
        }
        if (a.ExtAPAttributes != nullptr) {
            const DOT11_EXTAP_ATTRIBUTES &e = *a.ExtAPAttributes;
            if (plat::VerifyNdisObjectHeader(&e.Header, NDIS_OBJECT_TYPE_DEFAULT,
                                             {{DOT11_EXTAP_ATTRIBUTES_REVISION_1, DOT11_SIZEOF_EXTAP_ATTRIBUTES_REVISION_1}},
                                             "DOT11_EXTAP_ATTRIBUTES")) {
                Native80211Attributes::ExtAp x;
                x.attributes = e;
                x.countryOrRegionStrings = CopyCountries(e.pSupportedCountryOrRegionStrings, e.uNumSupportedCountryOrRegionStrings);
                x.infraUcast = CopyArray(e.pInfraSupportedUcastAlgoPairs, e.uInfraNumSupportedUcastAlgoPairs);
                x.infraMcast = CopyArray(e.pInfraSupportedMcastAlgoPairs, e.uInfraNumSupportedMcastAlgoPairs);
                x.attributes.pSupportedCountryOrRegionStrings = nullptr;
                x.attributes.pInfraSupportedUcastAlgoPairs = nullptr;
                x.attributes.pInfraSupportedMcastAlgoPairs = nullptr;
                n.extAp = std::move(x);
            }
        }
    }
    return n;
}

// Checks a completion or indication's IRQL against its DISPATCH_LEVEL flag.
void CheckDispatchFlag(const char *call, bool flagSet)
{
    KIRQL irql = KeGetCurrentIrql();
    if (flagSet && irql != DISPATCH_LEVEL) {
        plat::VerifierReport("ndis.dispatch-flag", std::string(call) + ": the DISPATCH_LEVEL flag is set at IRQL " +
                                                       std::to_string(irql));
    }
    if (irql > DISPATCH_LEVEL) {
        plat::VerifierReport("ndis.irql", std::string(call) + " called at IRQL " + std::to_string(irql));
    }
}

}  // namespace

namespace detail {

std::mutex &Lock()
{
    static std::mutex mutex;
    return mutex;
}

MiniportAdapter *AdapterFromDriverCall(NDIS_HANDLE handle, const char *call)
{
    MiniportAdapter *adapter = AdapterForHandle(handle);
    if (adapter == nullptr) {
        plat::VerifierReport("ndis.bad-handle", std::string(call) + ": " + HandleText(handle) +
                                                    " is not a miniport adapter handle");
    }
    return adapter;
}

bool AdapterRegistryLookup(MiniportAdapter *adapter, const std::string &keyword, RegistryValue *value)
{
    std::lock_guard<std::mutex> guard(Lock());
    const auto &registry = AdapterAccess::Of(adapter).registry;
    auto it = registry.find(Lower(keyword));
    if (it == registry.end()) {
        return false;
    }
    *value = it->second;
    return true;
}

}  // namespace detail

RegistryValue RegistryValue::Dword(ULONG v)
{
    RegistryValue r;
    r.kind = Kind::Dword;
    r.dword = v;
    return r;
}

RegistryValue RegistryValue::String(const std::string &s)
{
    RegistryValue r;
    r.kind = Kind::String;
    r.text = s;
    return r;
}

RegistryValue RegistryValue::Multi(const std::vector<std::string> &v)
{
    RegistryValue r;
    r.kind = Kind::MultiString;
    r.strings = v;
    return r;
}

RegistryValue RegistryValue::Binary(const std::vector<UCHAR> &b)
{
    RegistryValue r;
    r.kind = Kind::Binary;
    r.bytes = b;
    return r;
}

const char *AdapterStateName(AdapterState state)
{
    switch (state) {
    case AdapterState::Created: return "created";
    case AdapterState::Initializing: return "initializing";
    case AdapterState::Paused: return "paused";
    case AdapterState::Restarting: return "restarting";
    case AdapterState::Running: return "running";
    case AdapterState::Pausing: return "pausing";
    case AdapterState::Halted: return "halted";
    }
    return "?";
}

MiniportAdapter *AdapterForHandle(NDIS_HANDLE handle)
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    auto *adapter = static_cast<MiniportAdapter *>(handle);
    return LiveAdapters().count(adapter) != 0 ? adapter : nullptr;
}

MiniportAdapter::MiniportAdapter(MiniportDriver *driver, AdapterOptions options) : impl_(std::make_unique<Impl>())
{
    impl_->driver = driver;
    impl_->options = std::move(options);
    for (const auto &kv : impl_->options.registry) {
        impl_->registry[Lower(kv.first)] = kv.second;
    }
    for (DEVICE_OBJECT *d : {&impl_->pdo, &impl_->fdo, &impl_->next}) {
        d->Type = 3;  // IO_TYPE_DEVICE
        d->Size = sizeof(DEVICE_OBJECT);
        d->ReferenceCount = 1;
        d->DriverObject = driver != nullptr ? driver->driverObject : nullptr;
        d->DeviceType = FILE_DEVICE_PHYSICAL_NETCARD;
    }
    impl_->fdo.AttachedDevice = nullptr;
    impl_->next.AttachedDevice = &impl_->fdo;
    impl_->pdo.AttachedDevice = &impl_->next;
    KeInitializeEvent(&impl_->pauseDone, NotificationEvent, FALSE);
    KeInitializeEvent(&impl_->restartDone, NotificationEvent, FALSE);
    KeInitializeEvent(&impl_->sendsDone, NotificationEvent, TRUE);
    std::lock_guard<std::mutex> guard(detail::Lock());
    LiveAdapters().insert(this);
}

MiniportAdapter::~MiniportAdapter()
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    LiveAdapters().erase(this);
}

const std::string &MiniportAdapter::Name() const { return impl_->options.name; }
NDIS_HANDLE MiniportAdapter::Handle() const { return const_cast<MiniportAdapter *>(this); }
PDEVICE_OBJECT MiniportAdapter::Pdo() const { return &impl_->pdo; }
PDEVICE_OBJECT MiniportAdapter::Fdo() const { return &impl_->fdo; }
PDEVICE_OBJECT MiniportAdapter::NextDevice() const { return &impl_->next; }
void MiniportAdapter::AttachUsbDevice(std::shared_ptr<UsbDeviceLink> device)
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    impl_->usbDevice = std::move(device);
}

UsbDeviceLink *MiniportAdapter::UsbDevice() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->usbDevice.get();
}

std::shared_ptr<UsbDeviceLink> UsbDeviceForDeviceObject(PDEVICE_OBJECT fdo)
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    for (MiniportAdapter *adapter : LiveAdapters()) {
        if (adapter->Fdo() == fdo) {
            return AdapterAccess::Of(adapter).usbDevice;
        }
    }
    return nullptr;
}

NDIS_HANDLE MiniportAdapter::Context() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->registration ? impl_->registration->context : nullptr;
}

AdapterState MiniportAdapter::State() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->state;
}

void MiniportAdapter::SetRegistry(const std::string &keyword, RegistryValue value)
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    impl_->registry[Lower(keyword)] = std::move(value);
}

void MiniportAdapter::RemoveRegistry(const std::string &keyword)
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    impl_->registry.erase(Lower(keyword));
}

std::optional<RegistrationAttributes> MiniportAdapter::Registration() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->registration;
}

std::optional<GeneralAttributes> MiniportAdapter::General() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->general;
}

std::optional<Native80211Attributes> MiniportAdapter::Native80211() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->native80211;
}

NDIS_STATUS MiniportAdapter::Initialize()
{
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS &c = impl_->driver->characteristics;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        if (impl_->state != AdapterState::Created && impl_->state != AdapterState::Halted) {
            return NDIS_STATUS_FAILURE;
        }
        impl_->state = AdapterState::Initializing;
        impl_->registration.reset();
        impl_->general.reset();
        impl_->native80211.reset();
    }
    NDIS_MINIPORT_INIT_PARAMETERS params{};
    params.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS;
    params.Header.Revision = NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1;
    params.Header.Size = NDIS_SIZEOF_MINIPORT_INIT_PARAMETER_REVISION_1;
    params.IfIndex = impl_->options.ifIndex;
    params.NetLuid.Info.IfType = IF_TYPE_IEEE80211;
    params.NetLuid.Info.NetLuidIndex = impl_->options.ifIndex;

    KIRQL before = KeGetCurrentIrql();
    NDIS_STATUS status = c.InitializeHandlerEx(Handle(), impl_->driver->context, &params);
    detail::CheckHandlerIrql("MiniportInitializeEx", Name(), before);
    if (status == NDIS_STATUS_PENDING) {
        plat::VerifierReport("ndis.handler-status", "MiniportInitializeEx of " + Name() + " returned NDIS_STATUS_PENDING");
        status = NDIS_STATUS_FAILURE;
    }
    bool haveRegistration, haveGeneral;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        haveRegistration = impl_->registration.has_value();
        haveGeneral = impl_->general.has_value();
        impl_->state = NT_SUCCESS(status) ? AdapterState::Paused : AdapterState::Halted;
    }
    if (NT_SUCCESS(status) && (!haveRegistration || !haveGeneral)) {
        plat::VerifierReport("ndis.attributes-missing", "MiniportInitializeEx of " + Name() +
                                                            " succeeded without " +
                                                            (!haveRegistration ? "registration" : "general") + " attributes");
    }
    detail::Record(HandlerEvent{Name(), "MiniportInitializeEx", status, false});
    return status;
}

NDIS_STATUS MiniportAdapter::Restart(int64_t wait)
{
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        if (impl_->state != AdapterState::Paused) {
            return NDIS_STATUS_INVALID_DEVICE_REQUEST;
        }
        impl_->state = AdapterState::Restarting;
        impl_->restartPending = true;
        KeClearEvent(&impl_->restartDone);
    }
    NDIS_MINIPORT_RESTART_PARAMETERS params{};
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision = NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1;
    params.Header.Size = NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1;
    KIRQL before = KeGetCurrentIrql();
    NDIS_STATUS status = impl_->driver->characteristics.RestartHandler(Context(), &params);
    detail::CheckHandlerIrql("MiniportRestart", Name(), before);
    bool pended = status == NDIS_STATUS_PENDING;
    if (pended) {
        if (!WaitFor(&impl_->restartDone, wait)) {
            plat::VerifierReport("ndis.not-completed", "MiniportRestart of " + Name() +
                                                           " pended and NdisMRestartComplete never came");
            status = NDIS_STATUS_FAILURE;
        } else {
            std::lock_guard<std::mutex> guard(detail::Lock());
            status = impl_->restartStatus;
        }
    }
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        impl_->restartPending = false;
        impl_->state = NT_SUCCESS(status) ? AdapterState::Running : AdapterState::Paused;
    }
    detail::Record(HandlerEvent{Name(), "MiniportRestart", status, pended});
    return status;
}

NDIS_STATUS MiniportAdapter::Pause(ULONG pauseReason, int64_t wait)
{
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        if (impl_->state != AdapterState::Running) {
            return NDIS_STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    // The protocols above pause first and give back what they hold.
    ReturnReceives();
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        impl_->state = AdapterState::Pausing;
        impl_->pausePending = true;
        KeClearEvent(&impl_->pauseDone);
    }
    NDIS_MINIPORT_PAUSE_PARAMETERS params{};
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision = NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1;
    params.Header.Size = NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1;
    params.PauseReason = pauseReason;
    KIRQL before = KeGetCurrentIrql();
    NDIS_STATUS status = impl_->driver->characteristics.PauseHandler(Context(), &params);
    detail::CheckHandlerIrql("MiniportPause", Name(), before);
    bool pended = status == NDIS_STATUS_PENDING;
    if (pended) {
        if (WaitFor(&impl_->pauseDone, wait)) {
            status = NDIS_STATUS_SUCCESS;
        } else {
            plat::VerifierReport("ndis.not-completed", "MiniportPause of " + Name() +
                                                           " pended and NdisMPauseComplete never came");
            status = NDIS_STATUS_FAILURE;
        }
    } else if (status != NDIS_STATUS_SUCCESS) {
        plat::VerifierReport("ndis.handler-status", "MiniportPause of " + Name() + " returned " +
                                                        detail::Hex(static_cast<ULONG>(status)) +
                                                        " (a pause must succeed or pend)");
    }
    size_t outstanding;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        impl_->pausePending = false;
        impl_->state = AdapterState::Paused;
        outstanding = impl_->sends.size();
    }
    if (outstanding != 0) {
        plat::VerifierReport("ndis.pause-with-sends", "MiniportPause of " + Name() + " completed with " +
                                                          std::to_string(outstanding) + " sends not completed");
    }
    detail::Record(HandlerEvent{Name(), "MiniportPause", status, pended});
    return status;
}

void MiniportAdapter::Halt(NDIS_HALT_ACTION action)
{
    if (State() == AdapterState::Running) {
        Pause();
    }
    if (State() != AdapterState::Paused) {
        return;
    }
    KIRQL before = KeGetCurrentIrql();
    impl_->driver->characteristics.HaltHandlerEx(Context(), action);
    detail::CheckHandlerIrql("MiniportHaltEx", Name(), before);
    size_t oids, sends;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        impl_->state = AdapterState::Halted;
        oids = impl_->oids.size();
        sends = impl_->sends.size();
    }
    if (oids != 0 || sends != 0) {
        plat::VerifierReport("ndis.halt-outstanding", "MiniportHaltEx of " + Name() + " returned with " +
                                                          std::to_string(oids) + " OID requests and " +
                                                          std::to_string(sends) + " sends not completed");
    }
    detail::Record(HandlerEvent{Name(), "MiniportHaltEx", NDIS_STATUS_SUCCESS, false});
}

void MiniportAdapter::PnPEvent(NDIS_DEVICE_PNP_EVENT event, const void *buffer, ULONG length, NDIS_PORT_NUMBER port)
{
    NET_DEVICE_PNP_EVENT e{};
    e.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    e.Header.Revision = NET_DEVICE_PNP_EVENT_REVISION_1;
    e.Header.Size = NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1;
    e.PortNumber = port;
    e.DevicePnPEvent = event;
    std::vector<UCHAR> copy;
    if (buffer != nullptr && length != 0) {
        copy.assign(static_cast<const UCHAR *>(buffer), static_cast<const UCHAR *>(buffer) + length);
        e.InformationBuffer = copy.data();
        e.InformationBufferLength = length;
    }
    KIRQL before = KeGetCurrentIrql();
    impl_->driver->characteristics.DevicePnPEventNotifyHandler(Context(), &e);
    detail::CheckHandlerIrql("MiniportDevicePnPEventNotify", Name(), before);
    detail::Record(HandlerEvent{Name(), "MiniportDevicePnPEventNotify", NDIS_STATUS_SUCCESS, false});
}

void MiniportAdapter::Shutdown(NDIS_SHUTDOWN_ACTION action)
{
    KIRQL before = KeGetCurrentIrql();
    impl_->driver->characteristics.ShutdownHandlerEx(Context(), action);
    detail::CheckHandlerIrql("MiniportShutdownEx", Name(), before);
    detail::Record(HandlerEvent{Name(), "MiniportShutdownEx", NDIS_STATUS_SUCCESS, false});
}

namespace {

void FillOidEvent(OidCompletionEvent &e, const NDIS_OID_REQUEST &r)
{
    e.requestType = r.RequestType;
    e.port = r.PortNumber;
    switch (r.RequestType) {
    case NdisRequestSetInformation:
        e.oid = r.DATA.SET_INFORMATION.Oid;
        e.bytesRead = r.DATA.SET_INFORMATION.BytesRead;
        e.bytesNeeded = r.DATA.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod:
        e.oid = r.DATA.METHOD_INFORMATION.Oid;
        e.bytesWritten = r.DATA.METHOD_INFORMATION.BytesWritten;
        e.bytesRead = r.DATA.METHOD_INFORMATION.BytesRead;
        e.bytesNeeded = r.DATA.METHOD_INFORMATION.BytesNeeded;
        break;
    default:
        e.oid = r.DATA.QUERY_INFORMATION.Oid;
        e.bytesWritten = r.DATA.QUERY_INFORMATION.BytesWritten;
        e.bytesNeeded = r.DATA.QUERY_INFORMATION.BytesNeeded;
        break;
    }
}

void CompleteOid(NDIS_HANDLE handle, PNDIS_OID_REQUEST request, NDIS_STATUS status, bool direct)
{
    const char *call = direct ? "NdisMDirectOidRequestComplete" : "NdisMOidRequestComplete";
    MiniportAdapter *adapter = detail::AdapterFromDriverCall(handle, call);
    if (adapter == nullptr) {
        return;
    }
    CheckDispatchFlag(call, false);
    std::shared_ptr<OidWait> wait;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        auto &oids = AdapterAccess::Of(adapter).oids;
        auto it = oids.find(request);
        if (it != oids.end() && !it->second->completed) {
            wait = it->second;
        }
    }
    if (!wait) {
        plat::VerifierReport("ndis.oid-completed-twice", std::string(call) + " on " + adapter->Name() + ": request " +
                                                             HandleText(request) + " is not outstanding (completed twice, "
                                                             "or returned without pending)");
        return;
    }
    if (wait->direct != direct) {
        plat::VerifierReport("ndis.oid-complete-routine", std::string(call) + " on " + adapter->Name() +
                                                              " for a request of the " +
                                                              (wait->direct ? "direct" : "ordinary") + " OID handler");
    }
    if (status == NDIS_STATUS_PENDING) {
        plat::VerifierReport("ndis.oid-completed-pending", std::string(call) + " on " + adapter->Name() +
                                                               " with NDIS_STATUS_PENDING");
    }
    OidCompletionEvent e;
    e.adapter = adapter->Name();
    e.direct = wait->direct;
    e.pended = true;
    e.status = status;
    FillOidEvent(e, *request);
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        wait->completed = true;
        wait->status = status;
    }
    detail::Record(e);
    KeSetEvent(&wait->done, 0, FALSE);
}

}  // namespace

OidResult MiniportAdapter::Oid(NDIS_OID_REQUEST &request, bool direct, int64_t wait)
{
    OidResult result;
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS &c = impl_->driver->characteristics;
    MINIPORT_OID_REQUEST_HANDLER handler = direct ? c.DirectOidRequestHandler : c.OidRequestHandler;
    if (handler == nullptr) {
        result.status = NDIS_STATUS_NOT_SUPPORTED;
        result.completed = true;
        return result;
    }
    auto pending = std::make_shared<OidWait>();
    KeInitializeEvent(&pending->done, NotificationEvent, FALSE);
    pending->direct = direct;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        if (impl_->state == AdapterState::Created || impl_->state == AdapterState::Halted ||
            impl_->state == AdapterState::Initializing) {
            result.status = NDIS_STATUS_ADAPTER_NOT_READY;
            result.completed = true;
            return result;
        }
        impl_->oids[&request] = pending;
    }
    KIRQL before = KeGetCurrentIrql();
    NDIS_STATUS status = handler(Context(), &request);
    detail::CheckHandlerIrql(direct ? "MiniportDirectOidRequest" : "MiniportOidRequest", Name(), before);
    if (status != NDIS_STATUS_PENDING) {
        bool completedToo;
        {
            std::lock_guard<std::mutex> guard(detail::Lock());
            completedToo = pending->completed;
            impl_->oids.erase(&request);
        }
        if (completedToo) {
            plat::VerifierReport("ndis.oid-completed-twice", "the OID handler of " + Name() + " completed request " +
                                                                 HandleText(&request) + " and also returned " +
                                                                 detail::Hex(static_cast<ULONG>(status)));
        } else {
            OidCompletionEvent e;
            e.adapter = Name();
            e.direct = direct;
            e.status = status;
            FillOidEvent(e, request);
            detail::Record(e);
        }
        result.status = status;
        result.completed = true;
    } else {
        result.pended = true;
        result.completed = WaitFor(&pending->done, wait);
        std::lock_guard<std::mutex> guard(detail::Lock());
        if (result.completed) {
            result.status = pending->status;
            impl_->oids.erase(&request);
        } else {
            result.status = NDIS_STATUS_PENDING;
        }
    }
    if (!result.completed) {
        plat::VerifierReport("ndis.not-completed", "OID request " + HandleText(&request) + " of " + Name() +
                                                       " pended and was not completed in time");
    }
    OidCompletionEvent fields;
    FillOidEvent(fields, request);
    result.bytesWritten = fields.bytesWritten;
    result.bytesRead = fields.bytesRead;
    result.bytesNeeded = fields.bytesNeeded;
    return result;
}

void MiniportAdapter::Send(PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER port, ULONG sendFlags, bool atDispatch)
{
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            impl_->sends[nbl] = port;
        }
        KeClearEvent(&impl_->sendsDone);
    }
    KIRQL before = KeGetCurrentIrql();
    KIRQL old = before;
    if (atDispatch) {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        sendFlags |= NDIS_SEND_FLAGS_DISPATCH_LEVEL;
    }
    KIRQL called = KeGetCurrentIrql();
    impl_->driver->characteristics.SendNetBufferListsHandler(Context(), chain, port, sendFlags);
    detail::CheckHandlerIrql("MiniportSendNetBufferLists", Name(), called);
    if (atDispatch) {
        KeLowerIrql(old);
    }
}

size_t MiniportAdapter::OutstandingSends() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->sends.size();
}

bool MiniportAdapter::WaitSendsComplete(int64_t wait)
{
    if (OutstandingSends() == 0) {
        return true;
    }
    return WaitFor(&impl_->sendsDone, wait) && OutstandingSends() == 0;
}

size_t MiniportAdapter::HeldReceives() const
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    return impl_->held.size();
}

void MiniportAdapter::ReturnReceives()
{
    std::vector<PNET_BUFFER_LIST> held;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        held.swap(impl_->held);
    }
    if (held.empty()) {
        return;
    }
    for (size_t i = 0; i < held.size(); i++) {
        NET_BUFFER_LIST_NEXT_NBL(held[i]) = i + 1 < held.size() ? held[i + 1] : nullptr;
    }
    KIRQL before = KeGetCurrentIrql();
    impl_->driver->characteristics.ReturnNetBufferListsHandler(Context(), held[0], 0);
    detail::CheckHandlerIrql("MiniportReturnNetBufferLists", Name(), before);
}

}  // namespace tavro::ndis

using namespace tavro;
using tavro::ndis::AdapterAccess;

extern "C" NDIS_STATUS NdisMSetMiniportAttributes(NDIS_HANDLE NdisMiniportHandle,
                                                  PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(NdisMiniportHandle, "NdisMSetMiniportAttributes");
    if (adapter == nullptr || MiniportAttributes == nullptr) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    ndis::AttributesEvent event;
    event.adapter = adapter->Name();
    const NDIS_OBJECT_HEADER &h = MiniportAttributes->Header;
    event.type = h.Type;
    event.revision = h.Revision;
    event.size = h.Size;
    auto finish = [&](NDIS_STATUS status) {
        event.status = status;
        ndis::detail::Record(event);
        return status;
    };
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        plat::VerifierReport("irql.passive-only", "NdisMSetMiniportAttributes called at IRQL " +
                                                      std::to_string(KeGetCurrentIrql()));
    }
    ndis::AdapterState state;
    bool haveRegistration, haveGeneral;
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        auto &impl = AdapterAccess::Of(adapter);
        state = impl.state;
        haveRegistration = impl.registration.has_value();
        haveGeneral = impl.general.has_value();
    }
    if (state != ndis::AdapterState::Initializing) {
        plat::VerifierReport("ndis.attributes-state", "NdisMSetMiniportAttributes on " + adapter->Name() +
                                                          " outside MiniportInitializeEx (adapter " +
                                                          ndis::AdapterStateName(state) + ")");
        return finish(NDIS_STATUS_FAILURE);
    }
    LONG injected = 0;
    if (plat::FaultCallShouldFail("NdisMSetMiniportAttributes", &injected)) {
        return finish(injected);
    }
    bool ndis620 = ndis::Version() >= NDIS_RUNTIME_VERSION_620;
    switch (h.Type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES: {
        if (!plat::VerifyNdisObjectHeader(&h, h.Type,
                                          {{NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
                                            NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1}},
                                          "NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES")) {
            return finish(NDIS_STATUS_INVALID_PARAMETER);
        }
        if (haveRegistration) {
            plat::VerifierReport("ndis.attributes-order", adapter->Name() + ": registration attributes set twice");
            return finish(NDIS_STATUS_FAILURE);
        }
        const auto &a = MiniportAttributes->RegistrationAttributes;
        ndis::RegistrationAttributes r{a.MiniportAdapterContext, a.AttributeFlags, a.CheckForHangTimeInSeconds,
                                       static_cast<ULONG>(a.InterfaceType)};
        event.registration = r;
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        AdapterAccess::Of(adapter).registration = r;
        break;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES: {
        bool ok = ndis620 ? plat::VerifyNdisObjectHeader(&h, h.Type,
                                                         {{1, NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1},
                                                          {2, NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2}},
                                                         "NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES")
                          : plat::VerifyNdisObjectHeader(&h, h.Type,
                                                         {{1, NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1}},
                                                         "NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES");
        if (!ok) {
            return finish(NDIS_STATUS_INVALID_PARAMETER);
        }
        if (!haveRegistration) {
            plat::VerifierReport("ndis.attributes-order", adapter->Name() +
                                                              ": general attributes before the registration attributes");
            return finish(NDIS_STATUS_FAILURE);
        }
        ndis::GeneralAttributes g = ndis::DecodeGeneral(MiniportAttributes->GeneralAttributes, adapter->Name());
        event.general = g;
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        AdapterAccess::Of(adapter).general = g;
        break;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES: {
        bool ok = ndis620 ? plat::VerifyNdisObjectHeader(&h, h.Type,
                                                         {{1, NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_1},
                                                          {2, NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_2}},
                                                         "NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES")
                          : plat::VerifyNdisObjectHeader(&h, h.Type,
                                                         {{1, NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_1}},
                                                         "NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES");
        if (!ok) {
            return finish(NDIS_STATUS_INVALID_PARAMETER);
        }
        if (!haveRegistration || !haveGeneral) {
            plat::VerifierReport("ndis.attributes-order", adapter->Name() +
                                                              ": Native 802.11 attributes before the " +
                                                              (!haveRegistration ? "registration" : "general") +
                                                              " attributes");
            return finish(NDIS_STATUS_FAILURE);
        }
        ndis::Native80211Attributes n = ndis::DecodeNative(MiniportAttributes->Native_802_11_Attributes);
        event.native80211 = n;
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        AdapterAccess::Of(adapter).native80211 = n;
        break;
    }
    default:
        plat::VerifierReport("ndis.object-header", "NdisMSetMiniportAttributes on " + adapter->Name() +
                                                       ": unknown attribute type " + ndis::detail::Hex(h.Type, 2));
        return finish(NDIS_STATUS_INVALID_PARAMETER);
    }
    return finish(NDIS_STATUS_SUCCESS);
}

extern "C" VOID NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_OBJECT *PhysicalDeviceObject,
                                       PDEVICE_OBJECT *FunctionalDeviceObject, PDEVICE_OBJECT *NextDeviceObject,
                                       PCM_RESOURCE_LIST *AllocatedResources,
                                       PCM_RESOURCE_LIST *AllocatedResourcesTranslated)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMGetDeviceProperty");
    if (adapter == nullptr) {
        return;
    }
    if (PhysicalDeviceObject != nullptr) {
        *PhysicalDeviceObject = adapter->Pdo();
    }
    if (FunctionalDeviceObject != nullptr) {
        *FunctionalDeviceObject = adapter->Fdo();
    }
    if (NextDeviceObject != nullptr) {
        *NextDeviceObject = adapter->NextDevice();
    }
    if (AllocatedResources != nullptr) {
        *AllocatedResources = nullptr;  // a USB device has no hardware resources
    }
    if (AllocatedResourcesTranslated != nullptr) {
        *AllocatedResourcesTranslated = nullptr;
    }
}

extern "C" VOID NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest,
                                        NDIS_STATUS Status)
{
    ndis::CompleteOid(MiniportAdapterHandle, OidRequest, Status, false);
}

extern "C" VOID NdisMDirectOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest,
                                              NDIS_STATUS Status)
{
    ndis::CompleteOid(MiniportAdapterHandle, OidRequest, Status, true);
}

extern "C" VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMIndicateStatusEx");
    if (adapter == nullptr || StatusIndication == nullptr) {
        return;
    }
    ndis::CheckDispatchFlag("NdisMIndicateStatusEx", false);
    const NDIS_STATUS_INDICATION &s = *StatusIndication;
    if (!plat::VerifyNdisObjectHeader(&s.Header, NDIS_OBJECT_TYPE_STATUS_INDICATION,
                                      {{NDIS_STATUS_INDICATION_REVISION_1, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1}},
                                      "NDIS_STATUS_INDICATION")) {
        return;
    }
    if (s.SourceHandle != MiniportAdapterHandle) {
        plat::VerifierReport("ndis.status-indication", "NdisMIndicateStatusEx on " + adapter->Name() +
                                                           ": SourceHandle " + ndis::HandleText(s.SourceHandle) +
                                                           " is not the adapter handle");
    }
    if (s.StatusBufferSize != 0 && s.StatusBuffer == nullptr) {
        plat::VerifierReport("ndis.status-indication", "NdisMIndicateStatusEx on " + adapter->Name() +
                                                           ": StatusBufferSize " + std::to_string(s.StatusBufferSize) +
                                                           " with no StatusBuffer");
        return;
    }
    ndis::StatusIndicationEvent e;
    e.adapter = adapter->Name();
    e.port = s.PortNumber;
    e.statusCode = s.StatusCode;
    e.flags = s.Flags;
    e.requestId = s.RequestId;
    e.revision = s.Header.Revision;
    e.size = s.Header.Size;
    if (s.StatusBuffer != nullptr) {
        const UCHAR *p = static_cast<const UCHAR *>(s.StatusBuffer);
        e.buffer.assign(p, p + s.StatusBufferSize);
    }
    ndis::detail::Record(std::move(e));
}

extern "C" VOID NdisMPauseComplete(NDIS_HANDLE MiniportAdapterHandle)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMPauseComplete");
    if (adapter == nullptr) {
        return;
    }
    auto &impl = AdapterAccess::Of(adapter);
    bool expected;
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        expected = impl.pausePending;
        impl.pausePending = false;
    }
    if (!expected) {
        plat::VerifierReport("ndis.unexpected-completion", "NdisMPauseComplete on " + adapter->Name() +
                                                               " with no pause pending");
        return;
    }
    KeSetEvent(&impl.pauseDone, 0, FALSE);
}

extern "C" VOID NdisMRestartComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMRestartComplete");
    if (adapter == nullptr) {
        return;
    }
    auto &impl = AdapterAccess::Of(adapter);
    bool expected;
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        expected = impl.restartPending;
        impl.restartPending = false;
        impl.restartStatus = Status;
    }
    if (!expected) {
        plat::VerifierReport("ndis.unexpected-completion", "NdisMRestartComplete on " + adapter->Name() +
                                                               " with no restart pending");
        return;
    }
    KeSetEvent(&impl.restartDone, 0, FALSE);
}

extern "C" VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                                ULONG SendCompleteFlags)
{
    ndis::MiniportAdapter *adapter =
        ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMSendNetBufferListsComplete");
    if (adapter == nullptr) {
        return;
    }
    ndis::CheckDispatchFlag("NdisMSendNetBufferListsComplete",
                            (SendCompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0);
    auto &impl = AdapterAccess::Of(adapter);
    std::vector<ndis::SendCompletionEvent> completed;
    std::vector<PNET_BUFFER_LIST> unknown;
    bool allDone;
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            auto it = impl.sends.find(nbl);
            if (it == impl.sends.end()) {
                unknown.push_back(nbl);
                continue;
            }
            completed.push_back({adapter->Name(), nbl, it->second, NET_BUFFER_LIST_STATUS(nbl), SendCompleteFlags});
            impl.sends.erase(it);
        }
        allDone = impl.sends.empty();
    }
    for (PNET_BUFFER_LIST nbl : unknown) {
        plat::VerifierReport("ndis.send-completed-twice", "NdisMSendNetBufferListsComplete on " + adapter->Name() +
                                                              ": NBL " + ndis::HandleText(nbl) +
                                                              " is not an outstanding send (completed twice?)");
    }
    for (auto &e : completed) {
        ndis::detail::Record(std::move(e));
    }
    if (allDone) {
        KeSetEvent(&impl.sendsDone, 0, FALSE);
    }
}

extern "C" VOID NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                                   NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                                   ULONG ReceiveFlags)
{
    ndis::MiniportAdapter *adapter =
        ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMIndicateReceiveNetBufferLists");
    if (adapter == nullptr) {
        return;
    }
    ndis::CheckDispatchFlag("NdisMIndicateReceiveNetBufferLists",
                            (ReceiveFlags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0);
    ndis::AdapterState state = adapter->State();
    if (state != ndis::AdapterState::Running) {
        plat::VerifierReport("ndis.receive-while-paused", "NdisMIndicateReceiveNetBufferLists on " + adapter->Name() +
                                                              " while the adapter is " + ndis::AdapterStateName(state));
    }
    ULONG count = 0;
    std::vector<ndis::ReceiveEvent> events;
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        count++;
        ndis::ReceiveEvent e;
        e.adapter = adapter->Name();
        e.nbl = nbl;
        e.port = PortNumber;
        e.flags = ReceiveFlags;
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        if (nb != nullptr) {
            ULONG remaining = NET_BUFFER_DATA_LENGTH(nb);
            ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
            for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); mdl != nullptr && remaining != 0; mdl = mdl->Next) {
                const UCHAR *p = static_cast<const UCHAR *>(MmGetSystemAddressForMdlSafe(mdl, 0));
                if (p == nullptr || offset > mdl->ByteCount) {
                    plat::VerifierReport("ndis.nbl-layout", "received NBL " + ndis::HandleText(nbl) +
                                                                " has an unmapped MDL or an offset beyond it");
                    break;
                }
                ULONG take = std::min(remaining, mdl->ByteCount - offset);
                e.data.insert(e.data.end(), p + offset, p + offset + take);
                remaining -= take;
                offset = 0;
            }
        }
        events.push_back(std::move(e));
    }
    if (count != NumberOfNetBufferLists) {
        plat::VerifierReport("ndis.receive-count", "NdisMIndicateReceiveNetBufferLists on " + adapter->Name() + ": " +
                                                       std::to_string(NumberOfNetBufferLists) + " NBLs announced, " +
                                                       std::to_string(count) + " chained");
    }
    if ((ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        for (const auto &e : events) {
            AdapterAccess::Of(adapter).held.push_back(e.nbl);
        }
    }
    for (auto &e : events) {
        ndis::detail::Record(std::move(e));
    }
}

extern "C" VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                                       ULONG NumberOfErrorValues, ...)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(NdisAdapterHandle, "NdisWriteErrorLogEntry");
    ndis::ErrorLogEvent e;
    e.adapter = adapter != nullptr ? adapter->Name() : "";
    e.code = ErrorCode;
    va_list values;
    va_start(values, NumberOfErrorValues);
    for (ULONG i = 0; i < NumberOfErrorValues; i++) {
        e.values.push_back(va_arg(values, ULONG));
    }
    va_end(values);
    ndis::detail::Record(std::move(e));
}
