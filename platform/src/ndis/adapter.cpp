// One miniport adapter as NDIS keeps it: its lifetime, its registry, its
// initialisation, and the device property call. The other calls on an
// adapter are in attributes.cpp, oids.cpp, sends.cpp, receives.cpp,
// status.cpp and pause_halt.cpp.
#include <set>

#include "ndis/adapter_internal.h"

namespace tavro::ndis {

namespace {

// Tracks which adapters exist, so that a handle from a driver can be told from a stale or foreign
// value. The constructor copies the host's options, links three device objects into a stack and
// enters the adapter in the live set; the destructor takes it out. Initialize moves an adapter
// from created or halted through initializing to paused or halted, and the driver's handler sets
// its attributes in between. One process-wide mutex guards the live set and the mutable adapter
// state used here. It is not recursive, so code that holds it must not call a method that locks it
// again.
std::set<MiniportAdapter *> &LiveAdapters()
{
    static std::set<MiniportAdapter *> adapters;
    return adapters;
}

// Folds ASCII letters only, whatever the locale. Registry keywords pass through here when stored,
// looked up and erased, which is what makes them case-blind: "NetworkAddress" and "NETWORKADDRESS"
// share one entry.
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

}  // namespace

namespace detail {

std::string HandleText(const void *p)
{
    return detail::Hex(reinterpret_cast<uintptr_t>(p), 12);
}

// A negative due time means a relative wait to the kernel, hence the sign change: 10,000,000 units
// of 100 ns become -10,000,000, one second from now. Zero only polls the event.
bool WaitFor(KEVENT *event, int64_t wait100ns)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -wait100ns;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0;
}

// The check is one-sided: a set flag below DISPATCH_LEVEL is reported, but a clear flag at
// DISPATCH_LEVEL is not. Above DISPATCH_LEVEL (2) the second test reports regardless of the flag,
// so IRQL 3 with the flag set yields two findings.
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

std::mutex &Lock()
{
    static std::mutex mutex;
    return mutex;
}

// Gives exported calls a lookup that also reports a bad handle under the name of the call. The
// caller must still handle the null result.
MiniportAdapter *AdapterFromDriverCall(NDIS_HANDLE handle, const char *call)
{
    MiniportAdapter *adapter = AdapterForHandle(handle);
    if (adapter == nullptr) {
        plat::VerifierReport("ndis.bad-handle", std::string(call) + ": " + HandleText(handle) +
                                                    " is not a miniport adapter handle");
    }
    return adapter;
}

// Copies the value out under the lock, so the caller's copy is unaffected by a later SetRegistry.
// When the keyword is absent, *value is left untouched. The adapter is dereferenced without a
// check, so it must be live.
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

// Each of these factories sets the kind together with the one field that kind uses; readers must
// switch on kind before they read a field.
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
    // Reached only for a value outside the enumerators above; it keeps the result printable in
    // findings.
    return "?";
}

// Only compares the pointer value with the set and never dereferences it, so null or an arbitrary
// value simply gives nullptr.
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
    // The options may spell keywords in mixed case. If two differ only in case, the one visited
    // later overwrites the earlier.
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
    // AttachedDevice points to the device above, so the stack from the bottom up is pdo, next,
    // fdo, and the fdo has nothing on top.
    impl_->fdo.AttachedDevice = nullptr;
    impl_->next.AttachedDevice = &impl_->fdo;
    impl_->pdo.AttachedDevice = &impl_->next;
    KeInitializeEvent(&impl_->pauseDone, NotificationEvent, FALSE);
    KeInitializeEvent(&impl_->restartDone, NotificationEvent, FALSE);
    // Starts signalled because a new adapter has no sends outstanding; the pause and restart
    // events start clear.
    KeInitializeEvent(&impl_->sendsDone, NotificationEvent, TRUE);
    // Entering the set comes last, since from here on other threads can find the adapter through
    // it.
    std::lock_guard<std::mutex> guard(detail::Lock());
    LiveAdapters().insert(this);
}

// The adapter leaves the set before impl_ is destroyed, because members are destroyed only after
// this body ends. A lookup under the lock therefore does not meet a half-destroyed adapter.
MiniportAdapter::~MiniportAdapter()
{
    detail::PortsAdapterGone(this);
    std::lock_guard<std::mutex> guard(detail::Lock());
    LiveAdapters().erase(this);
}

const std::string &MiniportAdapter::Name() const { return impl_->options.name; }
// The handle is the object's own address, which is why AdapterForHandle can cast it straight back.
NDIS_HANDLE MiniportAdapter::Handle() const { return const_cast<MiniportAdapter *>(this); }
PDEVICE_OBJECT MiniportAdapter::Pdo() const { return &impl_->pdo; }
PDEVICE_OBJECT MiniportAdapter::Fdo() const { return &impl_->fdo; }
PDEVICE_OBJECT MiniportAdapter::NextDevice() const { return &impl_->next; }
// The link held before is released while the lock is held, so if this was its last owner, its
// destructor must not take the same lock.
void MiniportAdapter::AttachUsbDevice(std::shared_ptr<UsbDeviceLink> device)
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    impl_->usbDevice = std::move(device);
}

// The returned pointer does not own the device: it is good only while something still holds the
// link. UsbDeviceForDeviceObject returns a shared owner instead.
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
            // Reads the field directly because UsbDevice() would lock the mutex again. Fdo() above
            // takes no lock, so it can be called here.
            return AdapterAccess::Of(adapter).usbDevice;
        }
    }
    return nullptr;
}

// Null until the driver has set its registration attributes, and null again once Initialize clears
// them.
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

// Runs the driver's initialise handler once and turns its status into a state. It refuses to
// start, changing nothing and recording no event, unless the adapter is created or halted. Success
// leaves the adapter paused, not running.
NDIS_STATUS MiniportAdapter::Initialize()
{
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS &c = impl_->driver->characteristics;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        if (impl_->state != AdapterState::Created && impl_->state != AdapterState::Halted) {
            return NDIS_STATUS_FAILURE;
        }
        // Must be set before the handler runs, because NdisMSetMiniportAttributes refuses any
        // other state. The old attributes are cleared too, or a second initialisation after a halt
        // would be refused for setting registration attributes twice.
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
    // Called without the lock: the handler calls back into functions that take it, and would
    // deadlock otherwise.
    NDIS_STATUS status = c.InitializeHandlerEx(Handle(), impl_->driver->context, &params);
    detail::CheckHandlerIrql("MiniportInitializeEx", Name(), before);
    if (status == NDIS_STATUS_PENDING) {
        plat::VerifierReport("ndis.handler-status", "MiniportInitializeEx of " + Name() + " returned NDIS_STATUS_PENDING");
        // NDIS_STATUS_PENDING is 0x103, which NT_SUCCESS counts as success. Without this change
        // the adapter would end up paused; with it, it becomes halted, and the event and return
        // value show a failure.
        status = NDIS_STATUS_FAILURE;
    }
    bool haveRegistration, haveGeneral;
    {
        std::lock_guard<std::mutex> guard(detail::Lock());
        haveRegistration = impl_->registration.has_value();
        haveGeneral = impl_->general.has_value();
        impl_->state = NT_SUCCESS(status) ? AdapterState::Paused : AdapterState::Halted;
    }
    // Missing attributes are only reported: the status and the paused state stand. If both blocks
    // are missing, the finding names just the registration one.
    if (NT_SUCCESS(status) && (!haveRegistration || !haveGeneral)) {
        plat::VerifierReport("ndis.attributes-missing", "MiniportInitializeEx of " + Name() +
                                                            " succeeded without " +
                                                            (!haveRegistration ? "registration" : "general") + " attributes");
    }
    detail::Record(HandlerEvent{Name(), "MiniportInitializeEx", status, false});
    return status;
}

}  // namespace tavro::ndis

using namespace tavro;
using tavro::ndis::AdapterAccess;

// Each output is optional, and a null pointer skips it. With a bad handle the outputs are left
// unwritten, and as the call returns nothing, the driver gets no other sign of it.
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
