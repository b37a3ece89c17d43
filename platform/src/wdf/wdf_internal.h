// Internal interface of the framework stand-in shared by its files: the
// object tree every framework handle points into, the bindings of driver
// objects, and the checks every framework call makes.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>
#include <wdf.h>

namespace tavro::wdf {

enum class Kind { Driver, Device, UsbDevice, UsbInterface, UsbPipe, Request, Memory };

// One framework object. A handle is the object's address. Kinds with their
// own state derive from it (usb_internal.h).
struct Object {
    virtual ~Object() = default;
    // Runs when the object is deleted, before its children are: ends the
    // object's I/O and threads. Also runs for objects left alive at unload.
    virtual void Teardown() {}
    // False (after reporting why) when the driver may not delete the object now.
    virtual bool MayDelete() { return true; }

    Kind kind = Kind::Driver;
    Object *parent = nullptr;
    std::vector<Object *> children;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    // Objects the driver owns are tracked for the unload check; the ones the
    // framework makes for its own use (interfaces, pipes, reader buffers) are not.
    bool tracked = true;
    PDRIVER_OBJECT driverObject = nullptr;     // driver
    ULONG initFlags = 0;                        // driver
    PDEVICE_OBJECT fdo = nullptr;               // device
    std::shared_ptr<ndis::UsbDeviceLink> usb;  // device: the USB device behind its adapter, if any
};

struct Binding {
    PDRIVER_OBJECT driverObject = nullptr;
    ULONG flags = 0;
    Object *driver = nullptr;
};

// Guards the bindings, the set of live objects and every object's
// parent/children links.
extern std::mutex gMutex;
extern std::vector<std::unique_ptr<Binding>> gBindings;
extern std::set<Object *> gObjects;

const char *KindName(Kind kind);
std::string Ptr(const void *p);

// Reports a framework call made while no driver is bound.
bool CheckBound(const char *call);
// Reports a call above `max` ("irql.passive-only" or "irql.too-high").
// Returns false then.
bool CheckIrql(const char *call, KIRQL max);
// The live object behind a handle, or null after a "wdf.bad-handle" finding.
Object *Find(WDFOBJECT handle, const char *call);
// Find, and the object must be of this kind.
Object *FindKind(WDFOBJECT handle, Kind kind, const char *call);
template <typename T>
T *FindAs(WDFOBJECT handle, Kind kind, const char *call)
{
    return static_cast<T *>(FindKind(handle, kind, call));
}
bool AttributesValid(PWDF_OBJECT_ATTRIBUTES attributes, const char *call);
// The framework driver object of the bound driver (the default parent).
Object *BoundDriver();

// Enters an object the caller made into the tree: under attributes'
// ParentObject when it is set, else under `parent`; takes the callbacks.
// Returns false (and deletes nothing) when ParentObject is not a live object.
bool Register(Object *object, Object *parent, PWDF_OBJECT_ATTRIBUTES attributes, const std::string &description,
              const char *call);
// Tears down and deletes an object after its children; callbacks run
// without the lock. With `retired`, the objects leave the tree but are kept
// there instead of freed, so that a stale handle to them is reported
// rather than aliasing a new object.
void Delete(Object *object, std::vector<std::unique_ptr<Object>> *retired = nullptr);
// True when a named call is to fail now (plat::FaultFailCall), with its status.
bool Injected(const char *call, NTSTATUS *status);

}  // namespace tavro::wdf
