// The framework stand-in: bindings of driver objects made by the loader
// stub, the framework driver object in miniport mode, miniport device
// objects and object deletion with cleanup callbacks. A framework call
// while no driver is bound is a finding; objects alive at unload are leaks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <tavro_platform/wdf_loader.h>

#include "wdf/wdf_internal.h"

namespace tavro::wdf {

// Keeps a process-wide registry of live framework objects and driver bindings, and implements the
// driver-facing Wdf entry points on top of it. A handle is an object's address, so an entry point
// passes it through Find, which looks it up in gObjects before the object is touched. Control runs
// from WdfVersionBind to WdfDriverCreate, then to device creation, and ends in
// WdfDriverMiniportUnload or, after a failed entry, in WdfVersionUnbind. Register links objects
// into a parent/child tree and Delete takes them out again. Both lock gMutex themselves, and it is
// not recursive, so neither may be called with it held.
std::mutex gMutex;
// Held through unique_ptr so that a Binding keeps its address when the vector grows;
// WdfVersionBind hands that raw address out in BindInfo->Binding.
std::vector<std::unique_ptr<Binding>> gBindings;
std::set<Object *> gObjects;

// The name also goes to the object tracker in Register and Delete, so an object's kind must not
// change between the two.
const char *KindName(Kind kind)
{
    switch (kind) {
    case Kind::Driver: return "WDFDRIVER";
    case Kind::Device: return "WDFDEVICE";
    case Kind::UsbDevice: return "WDFUSBDEVICE";
    case Kind::UsbInterface: return "WDFUSBINTERFACE";
    case Kind::UsbPipe: return "WDFUSBPIPE";
    case Kind::Request: return "WDFREQUEST";
    case Kind::Memory: return "WDFMEMORY";
    }
    return "WDFOBJECT";
}

std::string Ptr(const void *p)
{
    char b[32];
    // Pads to at least twelve hex digits: 0x7f10 becomes 0x000000007f10. Even a full 64-bit value
    // takes 18 characters and the terminator, which fits the buffer.
    std::snprintf(b, sizeof(b), "0x%012llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return b;
}

bool CheckBound(const char *call)
{
    bool bound;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        // Asks whether there is any binding at all, not whether the calling driver has one;
        // WdfDriverCreate makes that narrower test itself.
        bound = !gBindings.empty();
    }
    if (!bound) {
        plat::VerifierReport("wdf.call-outside-binding", std::string(call) +
                                                             " called while no driver is bound to the framework");
    }
    return bound;
}

// The entry points in this file ignore the result, so a call at too high an IRQL is reported and
// then carried out.
bool CheckIrql(const char *call, KIRQL max)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > max) {
        plat::VerifierReport(max == PASSIVE_LEVEL ? "irql.passive-only" : "irql.too-high",
                             std::string(call) + " called at IRQL " + std::to_string(irql));
        return false;
    }
    return true;
}

Object *Find(WDFOBJECT handle, const char *call)
{
    auto *object = static_cast<Object *>(handle);
    std::lock_guard<std::mutex> guard(gMutex);
    // The address is only compared with the set, never dereferenced, so a stale or garbage handle
    // can be tested. A null handle is reported in the same way.
    if (gObjects.count(object) == 0) {
        plat::VerifierReport("wdf.bad-handle", std::string(call) + ": " + Ptr(handle) + " is not a live framework object");
        return nullptr;
    }
    return object;
}

Object *FindKind(WDFOBJECT handle, Kind kind, const char *call)
{
    Object *object = Find(handle, call);
    // A null from Find has been reported already, so the kind test is skipped and a bad handle
    // gives one finding, not two.
    if (object != nullptr && object->kind != kind) {
        plat::VerifierReport("wdf.bad-handle", std::string(call) + ": " + Ptr(handle) + " is a " +
                                                   KindName(object->kind) + ", not a " + KindName(kind));
        return nullptr;
    }
    return object;
}

bool AttributesValid(PWDF_OBJECT_ATTRIBUTES attributes, const char *call)
{
    // Null attributes are valid and mean no callbacks and the default parent. Otherwise Size must
    // match exactly, which catches a structure that was not initialised.
    if (attributes != nullptr && attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        plat::VerifierReport("wdf.attributes", std::string(call) + ": WDF_OBJECT_ATTRIBUTES.Size is " +
                                                   std::to_string(attributes->Size) + ", not " +
                                                   std::to_string(sizeof(WDF_OBJECT_ATTRIBUTES)));
        return false;
    }
    return true;
}

Object *BoundDriver()
{
    std::lock_guard<std::mutex> guard(gMutex);
    // With several bindings the most recent one counts. The result is also null between the bind
    // and WdfDriverCreate, while the binding has no driver object yet.
    return gBindings.empty() ? nullptr : gBindings.back()->driver;
}

bool Register(Object *object, Object *parent, PWDF_OBJECT_ATTRIBUTES attributes, const std::string &description,
              const char *call)
{
    if (attributes != nullptr && attributes->ParentObject != nullptr) {
        // Resolved before the lock below is taken, because Find locks gMutex itself. On failure
        // the object has not been entered anywhere and still belongs to the caller.
        parent = Find(attributes->ParentObject, call);
        if (parent == nullptr) {
            return false;
        }
    }
    if (attributes != nullptr) {
        object->cleanup = attributes->EvtCleanupCallback;
        object->destroy = attributes->EvtDestroyCallback;
    }
    object->parent = parent;
    {
        // The live set and the parent's child list change under one hold of the lock, so no other
        // thread sees an object that is live but not yet linked.
        std::lock_guard<std::mutex> guard(gMutex);
        gObjects.insert(object);
        if (parent != nullptr) {
            parent->children.push_back(object);
        }
    }
    if (object->tracked) {
        plat::TrackObject(KindName(object->kind), object, description);
    }
    return true;
}

// The order is teardown, children, the two callbacks, unlinking, untracking, then freeing. The
// object stays in gObjects until its callbacks have returned, so its handle still resolves inside
// them.
void Delete(Object *object, std::vector<std::unique_ptr<Object>> *retired)
{
    object->Teardown();
    std::vector<Object *> children;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        // Works on a copy, because each recursive call erases the child from object->children and
        // would invalidate an iterator over that list.
        children = object->children;
    }
    for (Object *child : children) {
        Delete(child, retired);
    }
    if (object->cleanup != nullptr) {
        // Called without gMutex, since a callback may enter the framework again and calls such as
        // CheckBound and Find take that lock.
        object->cleanup(object);
    }
    if (object->destroy != nullptr) {
        object->destroy(object);
    }
    {
        std::lock_guard<std::mutex> guard(gMutex);
        gObjects.erase(object);
        if (object->parent != nullptr) {
            auto &siblings = object->parent->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), object), siblings.end());
        }
        // The recursion has emptied this list of the copied children. What is left was attached
        // after the copy was taken; it stays live as a root, without a pointer to the parent that
        // is going away.
        for (Object *child : object->children) {
            child->parent = nullptr;
        }
    }
    if (object->tracked) {
        plat::UntrackObject(KindName(object->kind), object);
    }
    if (retired != nullptr) {
        // Ownership passes to the caller's list. The address stays allocated, so new objects
        // cannot reuse it, while gObjects no longer contains it.
        retired->emplace_back(object);
    } else {
        delete object;
    }
}

// The status is written only when the result is true, so callers may pass an uninitialised
// variable and must read it only in that case.
bool Injected(const char *call, NTSTATUS *status)
{
    LONG injected = 0;
    if (plat::FaultCallShouldFail(call, &injected)) {
        *status = injected;
        return true;
    }
    return false;
}

namespace {

// Ends the I/O of objects the driver left alive at unload; they stay
// tracked, so the unload check reports them.
void TeardownLeft(Object *object)
{
    // Stops the whole subtree from the top down but runs no callbacks and removes nothing from
    // gObjects, unlike Delete.
    object->Teardown();
    std::vector<Object *> children;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        children = object->children;
    }
    for (Object *child : children) {
        TeardownLeft(child);
    }
}

Object *Create(Kind kind, Object *parent, PWDF_OBJECT_ATTRIBUTES attributes, const std::string &description)
{
    // Driver and device objects take no ParentObject.
    WDF_OBJECT_ATTRIBUTES own;
    if (attributes != nullptr) {
        // Clearing ParentObject in a private copy leaves the caller's structure unchanged and
        // makes Register use the given parent.
        own = *attributes;
        own.ParentObject = nullptr;
    }
    auto *object = new Object;
    object->kind = kind;
    // The result can be ignored: Register fails only on a bad ParentObject, and none is passed
    // here.
    Register(object, parent, attributes != nullptr ? &own : nullptr, description, "WdfCreate");
    return object;
}

// The caller must hold gMutex, here and in RemoveBinding, and must not keep using the binding once
// it has been removed.
Binding *BindingFor(PDRIVER_OBJECT driverObject)
{
    for (auto &b : gBindings) {
        if (b->driverObject == driverObject) {
            return b.get();
        }
    }
    return nullptr;
}

void RemoveBinding(Binding *binding)
{
    gBindings.erase(std::remove_if(gBindings.begin(), gBindings.end(),
                                   [&](const std::unique_ptr<Binding> &b) { return b.get() == binding; }),
                    gBindings.end());
}

}  // namespace
}  // namespace tavro::wdf

namespace tavro::ndis {

size_t WdfBindingCount()
{
    std::lock_guard<std::mutex> guard(wdf::gMutex);
    return wdf::gBindings.size();
}

bool WdfBound(PDRIVER_OBJECT driverObject)
{
    std::lock_guard<std::mutex> guard(wdf::gMutex);
    return wdf::BindingFor(driverObject) != nullptr;
}

}  // namespace tavro::ndis

using namespace tavro;

extern "C" NTSTATUS WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo)
{
    wdf::CheckIrql("WdfVersionBind", PASSIVE_LEVEL);
    // The null tests come first, so Size and Component are read only from a structure that is
    // there.
    if (DriverObject == nullptr || BindInfo == nullptr || BindInfo->Size != sizeof(WDF_BIND_INFO) ||
        BindInfo->Component == nullptr) {
        plat::VerifierReport("wdf.bind", "WdfVersionBind: missing driver object or malformed WDF_BIND_INFO");
        return STATUS_INVALID_PARAMETER;
    }
    // The stand-in is the KMDF 1.11 library.
    if (std::strcmp(BindInfo->Component, "KmdfLibrary") != 0 || BindInfo->Version.Major != 1 ||
        BindInfo->Version.Minor > 11) {
        // Version 1.9 or 1.11 binds, while 1.13 or 2.0 ends here. This is a plain refusal, without
        // a verifier finding.
        return STATUS_NOT_SUPPORTED;
    }
    // Held from the duplicate test to the push_back, so two threads cannot both bind the same
    // driver object.
    std::lock_guard<std::mutex> guard(wdf::gMutex);
    if (wdf::BindingFor(DriverObject) != nullptr) {
        plat::VerifierReport("wdf.bind", "WdfVersionBind: the driver object is bound already");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto binding = std::make_unique<wdf::Binding>();
    binding->driverObject = DriverObject;
    binding->flags = BindInfo->Flags;
    BindInfo->Binding = binding.get();
    wdf::gBindings.push_back(std::move(binding));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo)
{
    wdf::CheckIrql("WdfVersionUnbind", PASSIVE_LEVEL);
    auto *binding = BindInfo != nullptr ? static_cast<wdf::Binding *>(BindInfo->Binding) : nullptr;
    wdf::Object *driver = nullptr;
    {
        std::lock_guard<std::mutex> guard(wdf::gMutex);
        // Looks for the address among the live bindings before it is dereferenced, as the binding
        // may be gone since the miniport unload. A null BindInfo gives a null binding, which
        // matches nothing, so the function returns before it writes to BindInfo.
        bool live = std::any_of(wdf::gBindings.begin(), wdf::gBindings.end(),
                                [&](const std::unique_ptr<wdf::Binding> &b) { return b.get() == binding; });
        if (!live) {
            plat::VerifierReport("wdf.bind", "WdfVersionUnbind: the binding is not live (unbound twice?)");
            return STATUS_INVALID_PARAMETER;
        }
        driver = binding->driver;
    }
    // Unbinding after a failed entry ends the framework driver object with
    // everything under it.
    if (driver != nullptr) {
        // Runs after the lock is released, because Delete takes it, and before the binding is
        // removed, so framework calls from the cleanup callbacks still find a bound driver.
        wdf::Delete(driver);
    }
    std::lock_guard<std::mutex> guard(wdf::gMutex);
    wdf::RemoveBinding(binding);
    BindInfo->Binding = nullptr;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                    PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                    WDFDRIVER *Driver)
{
    // Cleared before the first return, so a caller that ignores the status finds null and not an
    // old value.
    if (Driver != nullptr) {
        *Driver = nullptr;
    }
    if (!wdf::CheckBound("WdfDriverCreate")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    wdf::CheckIrql("WdfDriverCreate", PASSIVE_LEVEL);
    NTSTATUS injected;
    // Comes after the binding check, so a call outside a binding is reported even when a failure
    // is set up for it, but before the arguments are validated.
    if (wdf::Injected("WdfDriverCreate", &injected)) {
        return injected;
    }
    if (DriverConfig == nullptr || DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        plat::VerifierReport("wdf.config", "WdfDriverCreate: WDF_DRIVER_CONFIG missing or of the wrong size");
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (!wdf::AttributesValid(DriverAttributes, "WdfDriverCreate")) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    wdf::Binding *binding;
    {
        std::lock_guard<std::mutex> guard(wdf::gMutex);
        binding = wdf::BindingFor(DriverObject);
    }
    if (binding == nullptr) {
        plat::VerifierReport("wdf.call-outside-binding", "WdfDriverCreate for a driver object that is not bound");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A binding holds at most one driver object. WdfDriverMiniportUnload resets the field, which
    // allows another create if the binding survives the unload.
    if (binding->driver != nullptr) {
        plat::VerifierReport("wdf.driver", "WdfDriverCreate called twice for one driver object");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Created without a parent, as the root of the tree; device objects are attached below it.
    wdf::Object *driver = wdf::Create(wdf::Kind::Driver, nullptr, DriverAttributes, "framework driver object");
    driver->driverObject = DriverObject;
    driver->initFlags = DriverConfig->DriverInitFlags;
    {
        std::lock_guard<std::mutex> guard(wdf::gMutex);
        binding->driver = driver;
    }
    if (Driver != nullptr) {
        *Driver = reinterpret_cast<WDFDRIVER>(driver);
    }
    return STATUS_SUCCESS;
}

extern "C" WDFDRIVER WdfGetDriver(VOID)
{
    if (!wdf::CheckBound("WdfGetDriver")) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(wdf::gMutex);
    // Null until WdfDriverCreate has stored its object in the binding.
    return reinterpret_cast<WDFDRIVER>(wdf::gBindings.back()->driver);
}

extern "C" PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver)
{
    if (!wdf::CheckBound("WdfDriverWdmGetDriverObject")) {
        return nullptr;
    }
    wdf::Object *driver = wdf::Find(Driver, "WdfDriverWdmGetDriverObject");
    // A live handle of another kind gives null without a finding; only a handle that is not live
    // is reported.
    return driver != nullptr && driver->kind == wdf::Kind::Driver ? driver->driverObject : nullptr;
}

extern "C" VOID WdfDriverMiniportUnload(WDFDRIVER Driver)
{
    if (!wdf::CheckBound("WdfDriverMiniportUnload")) {
        return;
    }
    wdf::CheckIrql("WdfDriverMiniportUnload", PASSIVE_LEVEL);
    wdf::Object *driver = wdf::Find(Driver, "WdfDriverMiniportUnload");
    if (driver == nullptr || driver->kind != wdf::Kind::Driver) {
        return;
    }
    size_t children;
    {
        std::lock_guard<std::mutex> guard(wdf::gMutex);
        children = driver->children.size();
    }
    if (children != 0) {
        // Objects the driver did not delete stay tracked: the unload check
        // reports them as leaks. Their I/O ends here.
        std::vector<wdf::Object *> left;
        {
            std::lock_guard<std::mutex> guard(wdf::gMutex);
            // Copied because TeardownLeft takes gMutex at each level, so the list cannot be walked
            // under the lock.
            left = driver->children;
        }
        for (wdf::Object *child : left) {
            wdf::TeardownLeft(child);
        }
        std::lock_guard<std::mutex> guard(wdf::gMutex);
        // Cutting the links keeps Delete from descending into these objects. They stay in gObjects
        // and in the tracker, and their cleanup and destroy callbacks are not run.
        for (wdf::Object *child : driver->children) {
            child->parent = nullptr;
        }
        driver->children.clear();
    }
    // Saved now because Delete frees the driver, and the binding is looked up by this value
    // afterwards.
    PDRIVER_OBJECT driverObject = driver->driverObject;
    wdf::Delete(driver);
    std::lock_guard<std::mutex> guard(wdf::gMutex);
    wdf::Binding *binding = wdf::BindingFor(driverObject);
    if (binding != nullptr) {
        // Cleared even if the binding stays, so that it does not point to the freed driver object.
        binding->driver = nullptr;
        if ((binding->flags & WDF_BIND_UNBIND_AT_MINIPORT_UNLOAD) != 0) {
            wdf::RemoveBinding(binding);
        }
    }
}

extern "C" NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes,
                                            PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT AttachedDeviceObject,
                                            PDEVICE_OBJECT Pdo, WDFDEVICE *Device)
{
    *Device = nullptr;
    if (!wdf::CheckBound("WdfDeviceMiniportCreate")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    wdf::CheckIrql("WdfDeviceMiniportCreate", PASSIVE_LEVEL);
    NTSTATUS injected;
    if (wdf::Injected("WdfDeviceMiniportCreate", &injected)) {
        return injected;
    }
    wdf::Object *driver = wdf::Find(Driver, "WdfDeviceMiniportCreate");
    if (driver == nullptr || driver->kind != wdf::Kind::Driver) {
        return STATUS_INVALID_PARAMETER;
    }
    // Reports the missing flag but still creates the device.
    if ((driver->initFlags & WdfDriverInitNoDispatchOverride) == 0) {
        plat::VerifierReport("wdf.miniport", "WdfDeviceMiniportCreate: the framework driver was created without "
                                             "WdfDriverInitNoDispatchOverride, so it took NDIS's dispatch table");
    }
    if (DeviceObject == nullptr) {
        plat::VerifierReport("wdf.miniport", "WdfDeviceMiniportCreate without a device object");
        return STATUS_INVALID_PARAMETER;
    }
    if (!wdf::AttributesValid(Attributes, "WdfDeviceMiniportCreate")) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // As a child of the driver object, the device is deleted with it on a failed entry. At a
    // miniport unload it is detached first and counts as left alive.
    wdf::Object *device = wdf::Create(wdf::Kind::Device, driver, Attributes, "miniport device object " + wdf::Ptr(DeviceObject));
    device->fdo = DeviceObject;
    // The USB device the host attached to the adapter of this device object.
    device->usb = ndis::UsbDeviceForDeviceObject(DeviceObject);
    *Device = reinterpret_cast<WDFDEVICE>(device);
    return STATUS_SUCCESS;
}

extern "C" PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device)
{
    if (!wdf::CheckBound("WdfDeviceWdmGetDeviceObject")) {
        return nullptr;
    }
    wdf::Object *device = wdf::Find(Device, "WdfDeviceWdmGetDeviceObject");
    return device != nullptr && device->kind == wdf::Kind::Device ? device->fdo : nullptr;
}

extern "C" VOID WdfObjectDelete(WDFOBJECT Object)
{
    if (!wdf::CheckBound("WdfObjectDelete")) {
        return;
    }
    wdf::CheckIrql("WdfObjectDelete", DISPATCH_LEVEL);
    wdf::Object *object = wdf::Find(Object, "WdfObjectDelete");
    if (object == nullptr) {
        return;
    }
    if (object->kind == wdf::Kind::Driver) {
        plat::VerifierReport("wdf.delete-driver", "WdfObjectDelete on the framework driver object (a miniport "
                                                  "ends it with WdfDriverMiniportUnload)");
        return;
    }
    // A refusing object has reported the reason itself, so nothing is added here.
    if (!object->MayDelete()) {
        return;
    }
    // No retired list is passed, so the object and its subtree are freed at once.
    wdf::Delete(object);
}
