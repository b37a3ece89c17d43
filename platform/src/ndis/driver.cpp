// Miniport driver registration: NdisMRegisterMiniportDriver keeps the
// characteristics within the size the driver registered (a revision-1
// registration has no direct-OID handlers), calls MiniportSetOptions, and
// NdisMDeregisterMiniportDriver ends the registration from the unload handler.
#include <cstring>
#include <memory>
#include <vector>

#include "ndis/ndis_internal.h"

namespace tavro::ndis {
namespace {

// Every driver ever registered, so that handles stay valid for the checks.
std::vector<std::unique_ptr<MiniportDriver>> &Drivers()
{
    // Entries are appended and not erased; deregistration just clears the registered flag. The
    // unique_ptr keeps each MiniportDriver at a fixed address when the vector grows, so the raw
    // pointer given out as a handle stays valid. Walk or append with detail::Lock() held.
    static std::vector<std::unique_ptr<MiniportDriver>> drivers;
    return drivers;
}

// The offset serves twice during registration: to see whether the field lies inside the size the
// driver declared, and to read the pointer itself.
struct HandlerField {
    const char *name;
    size_t offset;
    bool required;
};

#define TAVRO_HANDLER(field, name, required) \
    {name, offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, field), required}
// Table order decides the order of names in RegistrationEvent::handlers and which missing
// mandatory handler is reported first. The two direct OID handlers are optional here because
// registration tests them as a pair after the loop.
const HandlerField kHandlers[] = {
    TAVRO_HANDLER(SetOptionsHandler, "SetOptionsHandler", false),
    TAVRO_HANDLER(InitializeHandlerEx, "InitializeHandlerEx", true),
    TAVRO_HANDLER(HaltHandlerEx, "HaltHandlerEx", true),
    TAVRO_HANDLER(UnloadHandler, "UnloadHandler", true),
    TAVRO_HANDLER(PauseHandler, "PauseHandler", true),
    TAVRO_HANDLER(RestartHandler, "RestartHandler", true),
    TAVRO_HANDLER(OidRequestHandler, "OidRequestHandler", true),
    TAVRO_HANDLER(SendNetBufferListsHandler, "SendNetBufferListsHandler", true),
    TAVRO_HANDLER(ReturnNetBufferListsHandler, "ReturnNetBufferListsHandler", true),
    TAVRO_HANDLER(CancelSendHandler, "CancelSendHandler", true),
    TAVRO_HANDLER(CheckForHangHandlerEx, "CheckForHangHandlerEx", false),
    TAVRO_HANDLER(ResetHandlerEx, "ResetHandlerEx", false),
    TAVRO_HANDLER(DevicePnPEventNotifyHandler, "DevicePnPEventNotifyHandler", true),
    TAVRO_HANDLER(ShutdownHandlerEx, "ShutdownHandlerEx", true),
    TAVRO_HANDLER(CancelOidRequestHandler, "CancelOidRequestHandler", true),
    TAVRO_HANDLER(DirectOidRequestHandler, "DirectOidRequestHandler", false),
    TAVRO_HANDLER(CancelDirectOidRequestHandler, "CancelDirectOidRequestHandler", false),
};
#undef TAVRO_HANDLER

// Copies the pointer out as raw bytes, since the fields have different function pointer types. The
// caller must make sure that a whole pointer at this offset lies inside the structure.
bool HandlerSet(const NDIS_MINIPORT_DRIVER_CHARACTERISTICS &c, size_t offset)
{
    void *p = nullptr;
    std::memcpy(&p, reinterpret_cast<const char *>(&c) + offset, sizeof(p));
    return p != nullptr;
}

// NDIS minor versions a 6.x driver may register with.
bool KnownMinor(unsigned minor)
{
    // The values are compared as plain numbers, so minor 20 is accepted while minor 2 is not.
    return minor == 0 || minor == 1 || minor == 20 || minor == 30;
}

}  // namespace

namespace detail {

// Compares addresses without dereferencing the handle, so a stale or foreign value just gives
// false. It takes detail::Lock(), which is a plain mutex, so the caller must not hold it already.
bool IsDriverHandle(NDIS_HANDLE handle)
{
    std::lock_guard<std::mutex> guard(Lock());
    for (const auto &d : Drivers()) {
        if (d.get() == handle && d->registered) {
            return true;
        }
    }
    return false;
}

// The caller reads the IRQL just before it calls the handler and passes it as `before`. An empty
// adapter name leaves out the " of ..." part, as for the driver-wide handlers in unload and
// registration.
void CheckHandlerIrql(const char *handler, const std::string &adapter, KIRQL before)
{
    KIRQL after = KeGetCurrentIrql();
    if (after == before) {
        return;
    }
    plat::VerifierReport("ndis.handler-irql", std::string(handler) + (adapter.empty() ? "" : " of " + adapter) +
                                                  " returned at IRQL " + std::to_string(after) + ", called at IRQL " +
                                                  std::to_string(before));
    // Lowering can undo just one direction. A handler called at 0 that returns at 2 is reported
    // and brought back to 0; one called at 2 that returns at 0 is reported and the IRQL stays at
    // 0.
    if (after > before) {
        KeLowerIrql(before);
    }
}

}  // namespace detail

// The registered test lets a driver object register again after deregistration: the old entry
// stays in the list but is passed over. This takes detail::Lock(), so it must not be called with
// that lock held.
MiniportDriver *DriverForObject(PDRIVER_OBJECT driverObject)
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    for (const auto &d : Drivers()) {
        if (d->driverObject == driverObject && d->registered) {
            return d.get();
        }
    }
    return nullptr;
}

// Gives a reference to the copy made at registration, not to the caller's structure, so the driver
// may discard its own once registration returns. The driver pointer must not be null.
const NDIS_MINIPORT_DRIVER_CHARACTERISTICS &DriverCharacteristics(const MiniportDriver *driver)
{
    return driver->characteristics;
}

NDIS_HANDLE DriverContext(const MiniportDriver *driver)
{
    return driver->context;
}

// Counts by flag, because the list also keeps drivers that have deregistered or whose
// MiniportSetOptions failed.
size_t RegisteredDriverCount()
{
    std::lock_guard<std::mutex> guard(detail::Lock());
    size_t n = 0;
    for (const auto &d : Drivers()) {
        n += d->registered ? 1 : 0;
    }
    return n;
}

void DriverUnload(MiniportDriver *driver)
{
    MINIPORT_DRIVER_UNLOAD unload = driver->characteristics.UnloadHandler;
    if (unload == nullptr) {
        return;
    }
    // The flag is up just while the handler and its IRQL check run. No lock is held across the
    // call, since the handler is expected to call NdisMDeregisterMiniportDriver, which takes
    // detail::Lock().
    driver->inUnload = true;
    KIRQL before = KeGetCurrentIrql();
    unload(driver->driverObject);
    detail::CheckHandlerIrql("MiniportDriverUnload", "", before);
    driver->inUnload = false;
    // Record takes in pending findings before it appends its own event, so an IRQL finding from
    // the check above comes ahead of the unload event in the log.
    detail::Record(HandlerEvent{"", "MiniportDriverUnload", NDIS_STATUS_SUCCESS, false});
    // The entry outlives deregistration, so the flag can still be read here. A finding made now
    // comes after the unload event and enters the log at the next Record or Events call.
    if (driver->registered) {
        plat::VerifierReport("ndis.unload-without-deregister",
                             "the unload handler returned without NdisMDeregisterMiniportDriver");
    }
}

}  // namespace tavro::ndis

using namespace tavro;

extern "C" NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                                   NDIS_HANDLE MiniportDriverContext,
                                                   PNDIS_MINIPORT_DRIVER_CHARACTERISTICS Characteristics,
                                                   PNDIS_HANDLE NdisMiniportDriverHandle)
{
    ndis::RegistrationEvent event;
    event.runningVersion = ndis::Version();
    // Captures the event by reference, so it records whatever has been filled in by then. A null
    // argument, for example, leaves an event with little more than the running version and the
    // status.
    auto finish = [&](NDIS_STATUS status) {
        event.status = status;
        ndis::detail::Record(event);
        return status;
    };
    *NdisMiniportDriverHandle = nullptr;
    // A wrong IRQL is a finding but does not end the registration; the call carries on with the
    // checks below.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        plat::VerifierReport("irql.passive-only", "NdisMRegisterMiniportDriver called at IRQL " +
                                                      std::to_string(KeGetCurrentIrql()));
    }
    if (DriverObject == nullptr || Characteristics == nullptr || RegistryPath == nullptr) {
        plat::VerifierReport("ndis.registration", "NdisMRegisterMiniportDriver: null driver object, registry path or characteristics");
        return finish(NDIS_STATUS_FAILURE);
    }
    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS &c = *Characteristics;
    // The header and version fields are copied before they are checked, so the event of a refused
    // registration still shows what the driver asked for.
    event.type = c.Header.Type;
    event.revision = c.Header.Revision;
    event.size = c.Header.Size;
    event.majorNdis = c.MajorNdisVersion;
    event.minorNdis = c.MinorNdisVersion;
    event.majorDriver = c.MajorDriverVersion;
    event.minorDriver = c.MinorDriverVersion;
    event.flags = c.Flags;

    LONG injected = 0;
    if (plat::FaultCallShouldFail("NdisMRegisterMiniportDriver", &injected)) {
        return finish(injected);
    }
    if (ndis::DriverForObject(DriverObject) != nullptr) {
        plat::VerifierReport("ndis.registration", "NdisMRegisterMiniportDriver: the driver object is registered already");
        return finish(NDIS_STATUS_FAILURE);
    }
    // NDIS 6.0 knows revision 1 only; revision 2 (direct OID handlers) came with 6.1.
    bool headerOk = ndis::Version() >= NDIS_RUNTIME_VERSION_61
                        ? plat::VerifyNdisObjectHeader(&c.Header, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                                                       {{1, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1},
                                                        {2, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2}},
                                                       "NDIS_MINIPORT_DRIVER_CHARACTERISTICS")
                        : plat::VerifyNdisObjectHeader(&c.Header, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                                                       {{1, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1}},
                                                       "NDIS_MINIPORT_DRIVER_CHARACTERISTICS");
    if (!headerOk) {
        return finish(NDIS_STATUS_BAD_CHARACTERISTICS);
    }
    // The low 16 bits hold the running minor version. If that is 1, a driver asking for 6.20
    // passes KnownMinor but is refused because 20 > 1; one asking for 6.0 is accepted.
    unsigned running = ndis::Version() & 0xFFFF;
    if (c.MajorNdisVersion != 6 || !ndis::KnownMinor(c.MinorNdisVersion) || c.MinorNdisVersion > running) {
        return finish(NDIS_STATUS_BAD_VERSION);
    }

    // Until it is moved into the list, the unique_ptr owns the new entry, so the failing returns
    // below destroy it and leave no trace in Drivers().
    auto driver = std::make_unique<ndis::MiniportDriver>();
    driver->driverObject = DriverObject;
    driver->context = MiniportDriverContext;
    std::memcpy(&driver->characteristics, &c, c.Header.Size);  // nothing beyond the registered size
    for (const ndis::HandlerField &h : ndis::kHandlers) {
        // The whole pointer must fit. With 8-byte pointers, a field at offset 200 needs a
        // registered size of at least 208; otherwise it is skipped, neither listed as set nor
        // demanded.
        if (h.offset + sizeof(void *) > c.Header.Size) {
            continue;
        }
        if (ndis::HandlerSet(driver->characteristics, h.offset)) {
            event.handlers.push_back(h.name);
        } else if (h.required) {
            plat::VerifierReport("ndis.registration", std::string("NdisMRegisterMiniportDriver: the mandatory ") +
                                                          h.name + " is not set");
            return finish(NDIS_STATUS_BAD_CHARACTERISTICS);
        }
    }
    // Comparing the two null tests is true when exactly one handler is set. Both set or both null
    // passes.
    if ((driver->characteristics.DirectOidRequestHandler == nullptr) !=
        (driver->characteristics.CancelDirectOidRequestHandler == nullptr)) {
        plat::VerifierReport("ndis.registration", "NdisMRegisterMiniportDriver: DirectOidRequestHandler and "
                                                  "CancelDirectOidRequestHandler must be set together");
        return finish(NDIS_STATUS_BAD_CHARACTERISTICS);
    }

    // The raw pointer is taken first because the move below empties `driver`.
    ndis::MiniportDriver *handle = driver.get();
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        // The flag is set before MiniportSetOptions runs, since that handler receives this handle
        // and IsDriverHandle has to accept it.
        handle->registered = true;
        ndis::Drivers().push_back(std::move(driver));
    }
    // Recorded before the handler is called, so the log shows the registration ahead of the
    // MiniportSetOptions event. The lock is free again by now, as Record may call the listener.
    finish(NDIS_STATUS_SUCCESS);

    // NDIS lets the driver register optional services before it returns.
    if (handle->characteristics.SetOptionsHandler != nullptr) {
        KIRQL before = KeGetCurrentIrql();
        NDIS_STATUS status = handle->characteristics.SetOptionsHandler(handle, MiniportDriverContext);
        ndis::detail::CheckHandlerIrql("MiniportSetOptions", "", before);
        ndis::detail::Record(ndis::HandlerEvent{"", "MiniportSetOptions", status, false});
        // A failure here withdraws the driver by clearing the flag. The caller gets the handler's
        // status and the handle stays null, although the RegistrationEvent already recorded
        // success; the HandlerEvent carries the failure.
        if (status != NDIS_STATUS_SUCCESS) {
            std::lock_guard<std::mutex> guard(ndis::detail::Lock());
            handle->registered = false;
            return status;
        }
    }
    *NdisMiniportDriverHandle = handle;
    return NDIS_STATUS_SUCCESS;
}

extern "C" VOID NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle)
{
    // The check comes before the cast, so an unknown handle is not dereferenced. A second call
    // with the same handle ends here too, because the flag is already down, and records no
    // DeregistrationEvent.
    if (!ndis::detail::IsDriverHandle(NdisMiniportDriverHandle)) {
        plat::VerifierReport("ndis.bad-handle", "NdisMDeregisterMiniportDriver: " +
                                                    ndis::detail::Hex(reinterpret_cast<uintptr_t>(NdisMiniportDriverHandle), 12) +
                                                    " is not a registered miniport driver");
        return;
    }
    auto *driver = static_cast<ndis::MiniportDriver *>(NdisMiniportDriverHandle);
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        // Just the flag changes. The object must survive, because DriverUnload still uses it after
        // the unload handler has returned.
        driver->registered = false;
    }
    ndis::detail::Record(ndis::DeregistrationEvent{});
}
