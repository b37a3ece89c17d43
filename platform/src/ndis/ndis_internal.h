// Shared state of the NDIS stand-in: the lock, the event log, the
// registered drivers and the live adapters.
#pragma once

#include <mutex>
#include <string>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

namespace tavro::ndis {

struct MiniportDriver {
    PDRIVER_OBJECT driverObject = nullptr;
    NDIS_HANDLE context = nullptr;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics{};  // only the registered size is copied
    bool registered = false;
    bool inUnload = false;
};

namespace detail {

// The stand-in's one lock. Never held while driver code runs.
std::mutex &Lock();

// Appends an event (takes new verifier findings in first) and tells the
// listener. Call without the lock held.
void Record(Event event);

// A short text form of a UNICODE_STRING (ASCII; other characters as '?').
std::string Narrow(const UNICODE_STRING *s);
std::u16string Widen(const std::string &s);
std::string Hex(uint64_t value, int digits = 8);

// True when handle is a registered driver's handle.
bool IsDriverHandle(NDIS_HANDLE handle);

// The adapter behind a handle the driver passed to `call`; reports an
// "ndis.bad-handle" finding and returns null for an unknown handle.
MiniportAdapter *AdapterFromDriverCall(NDIS_HANDLE handle, const char *call);

// Registry access for the configuration calls.
bool AdapterRegistryLookup(MiniportAdapter *adapter, const std::string &keyword, RegistryValue *value);

// Runs a driver handler: checks on return that it left the IRQL as it
// found it (a finding otherwise, and the IRQL is put back).
void CheckHandlerIrql(const char *handler, const std::string &adapter, KIRQL before);

// The adapter's NDIS ports at the end of a halt: each one still allocated
// is a finding, and the table is emptied. When the adapter object goes, its
// table goes with it.
void PortsAdapterHalted(const MiniportAdapter *adapter);
void PortsAdapterGone(const MiniportAdapter *adapter);

}  // namespace detail
}  // namespace tavro::ndis
