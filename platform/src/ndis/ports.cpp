// NDIS ports of each adapter as NDIS keeps them: the numbers the miniport
// allocated, which of them it activated, and the protocol checks on the
// port calls (activating a number it never allocated, freeing an active
// port, freeing a number twice, leaving ports behind at halt).
#include <map>

#include "ndis/ndis_internal.h"

namespace tavro::ndis {
namespace {

// Port number -> active. Guarded by detail::Lock().
using PortTable = std::map<NDIS_PORT_NUMBER, bool>;

// Hands out the process-wide tables, built on first use. The caller must hold detail::Lock() for
// as long as it uses the reference or an iterator into it.
std::map<const MiniportAdapter *, PortTable> &Tables()
{
    static std::map<const MiniportAdapter *, PortTable> tables;
    return tables;
}

// Reports a call made above PASSIVE_LEVEL but does not refuse it; the calling function carries on.
void CheckPassive(const char *call)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        plat::VerifierReport("irql.passive-only", std::string(call) + " called at IRQL " +
                                                      std::to_string(KeGetCurrentIrql()));
    }
}

// Must be called after the lock is released, since detail::Record may not be entered with it held.
// That is why the callers below change the table in a small block and log afterwards.
void RecordPort(PortEvent::Kind kind, const MiniportAdapter *adapter, NDIS_PORT_NUMBER port, NDIS_STATUS status)
{
    detail::Record(PortEvent{kind, adapter->Name(), port, status});
}

// Accepts just the revision 1 header with its matching size; `what` is the name used for the
// structure in a finding.
bool CheckCharacteristics(const NDIS_PORT_CHARACTERISTICS *c, const char *what)
{
    return plat::VerifyNdisObjectHeader(&c->Header, NDIS_OBJECT_TYPE_DEFAULT,
                                        {{NDIS_PORT_CHARACTERISTICS_REVISION_1,
                                          NDIS_SIZEOF_PORT_CHARACTERISTICS_REVISION_1}},
                                        what);
}

// Marks each port of an activation list active.
NDIS_STATUS Activate(MiniportAdapter *adapter, const NET_PNP_EVENT &event)
{
    // The length only has to cover the first NDIS_PORT. The others are reached through Next and
    // may lie elsewhere, so BufferLength says nothing about how many there are.
    if (event.Buffer == nullptr || event.BufferLength < sizeof(NDIS_PORT)) {
        plat::VerifierReport("ndis.port-event", "NetEventPortActivation on " + adapter->Name() + " with a buffer of " +
                                                    std::to_string(event.BufferLength) + " bytes (one NDIS_PORT is " +
                                                    std::to_string(sizeof(NDIS_PORT)) + ")");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The walk stops at the first bad port and does not undo earlier ones. With ports 1 and 2
    // allocated and a list of 1, 3, 2, port 1 becomes active, port 3 is reported as never
    // allocated, and port 2 stays inactive.
    for (const NDIS_PORT *p = static_cast<const NDIS_PORT *>(event.Buffer); p != nullptr; p = p->Next) {
        if (!CheckCharacteristics(&p->PortCharacteristics, "NDIS_PORT_CHARACTERISTICS of NetEventPortActivation")) {
            return NDIS_STATUS_INVALID_PARAMETER;
        }
        const NDIS_PORT_NUMBER number = p->PortCharacteristics.PortNumber;
        // Filled in under the lock and acted on after it, so that reporting and logging happen
        // with the lock free. Empty means the port was activated.
        std::string problem;
        {
            std::lock_guard<std::mutex> guard(detail::Lock());
            // An adapter that has no table yet gets an empty one here, so the lookup fails and the
            // port counts as not allocated.
            PortTable &table = Tables()[adapter];
            auto it = table.find(number);
            if (it == table.end()) {
                problem = "ndis.port-not-allocated";
            } else if (it->second) {
                problem = "ndis.port-already-active";
            } else {
                it->second = true;
            }
        }
        if (!problem.empty()) {
            plat::VerifierReport(problem, "NetEventPortActivation on " + adapter->Name() + " for port " +
                                              std::to_string(number) +
                                              (problem == "ndis.port-not-allocated" ? ", which was never allocated"
                                                                                    : ", which is active already"));
            return NDIS_STATUS_INVALID_PORT;
        }
        RecordPort(PortEvent::Kind::Activate, adapter, number, NDIS_STATUS_SUCCESS);
    }
    return NDIS_STATUS_SUCCESS;
}

// Marks each port number of a deactivation array inactive.
NDIS_STATUS Deactivate(MiniportAdapter *adapter, const NET_PNP_EVENT &event)
{
    // Deactivation takes a flat array of port numbers, not a linked list. With 4-byte numbers, 8
    // bytes name two ports, while 6 bytes are refused as a whole.
    if (event.Buffer == nullptr || event.BufferLength == 0 || event.BufferLength % sizeof(NDIS_PORT_NUMBER) != 0) {
        plat::VerifierReport("ndis.port-event", "NetEventPortDeactivation on " + adapter->Name() + " with a buffer of " +
                                                    std::to_string(event.BufferLength) +
                                                    " bytes (not a whole array of port numbers)");
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const auto *numbers = static_cast<const NDIS_PORT_NUMBER *>(event.Buffer);
    for (ULONG i = 0; i < event.BufferLength / sizeof(NDIS_PORT_NUMBER); i++) {
        bool active = false;
        {
            std::lock_guard<std::mutex> guard(detail::Lock());
            PortTable &table = Tables()[adapter];
            auto it = table.find(numbers[i]);
            // A number that was never allocated and one that is allocated but inactive both leave
            // `active` false and give the same finding.
            if (it != table.end() && it->second) {
                it->second = false;
                active = true;
            }
        }
        if (!active) {
            plat::VerifierReport("ndis.port-not-active", "NetEventPortDeactivation on " + adapter->Name() +
                                                             " for port " + std::to_string(numbers[i]) +
                                                             ", which is not active");
            // As with activation, ports handled before the bad one keep their new state, and later
            // ones are not looked at.
            return NDIS_STATUS_INVALID_PORT;
        }
        RecordPort(PortEvent::Kind::Deactivate, adapter, numbers[i], NDIS_STATUS_SUCCESS);
    }
    return NDIS_STATUS_SUCCESS;
}

// Returns a snapshot in ascending order, because the map is sorted by port number. It uses find,
// so asking about an adapter without ports does not create a table.
std::vector<NDIS_PORT_NUMBER> PortsOf(const MiniportAdapter *adapter, bool activeOnly)
{
    std::vector<NDIS_PORT_NUMBER> out;
    std::lock_guard<std::mutex> guard(detail::Lock());
    auto it = Tables().find(adapter);
    if (it != Tables().end()) {
        for (const auto &kv : it->second) {
            if (!activeOnly || kv.second) {
                out.push_back(kv.first);
            }
        }
    }
    return out;
}

}  // namespace

const char *PortEventKindName(PortEvent::Kind kind)
{
    switch (kind) {
    case PortEvent::Kind::Allocate: return "allocate";
    case PortEvent::Kind::Activate: return "activate";
    case PortEvent::Kind::Deactivate: return "deactivate";
    case PortEvent::Kind::Free: return "free";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "?";
}

std::vector<NDIS_PORT_NUMBER> MiniportAdapter::AllocatedPorts() const { return PortsOf(this, false); }
std::vector<NDIS_PORT_NUMBER> MiniportAdapter::ActivePorts() const { return PortsOf(this, true); }

// Polls until the allocated ports and the active ports both equal `ports` exactly, so an extra or
// inactive port prevents a match. The list must be ascending and without duplicates: {2, 1} never
// matches. An empty list matches an adapter with no ports.
bool MiniportAdapter::WaitForPorts(const std::vector<NDIS_PORT_NUMBER> &ports, int64_t wait) const
{
    constexpr int64_t kPoll100ns = 10000;  // 1 ms
    // Time is counted in whole polls of 100 ns units, and the ports are checked before the
    // deadline. A wait of 25000 gives checks at 0, 10000, 20000 and 30000 and then false; a wait
    // of 0 checks once.
    for (int64_t waited = 0;; waited += kPoll100ns) {
        if (PortsOf(this, false) == ports && PortsOf(this, true) == ports) {
            return true;
        }
        if (waited >= wait) {
            return false;
        }
        // A plain sleep on the platform clock: nothing to wake early for.
        plat::SchedulerWait("ndis ports", [] { return false; }, kPoll100ns);
    }
}

namespace detail {

// Reports what the driver left allocated and forgets it, so numbering starts at 1 again if the
// adapter is used anew.
void PortsAdapterHalted(const MiniportAdapter *adapter)
{
    PortTable left;
    {
        std::lock_guard<std::mutex> guard(Lock());
        auto it = Tables().find(adapter);
        if (it != Tables().end()) {
            // The table is moved to a local so the findings can be reported after the lock is
            // released.
            left.swap(it->second);
            Tables().erase(it);
        }
    }
    for (const auto &kv : left) {
        plat::VerifierReport("ndis.port-leak", "MiniportHaltEx of " + adapter->Name() + " returned with port " +
                                                   std::to_string(kv.first) + (kv.second ? " still active" : " still allocated"));
    }
}

// Drops the table without reporting anything. Tables are keyed by address, so a leftover one could
// be taken for that of a new adapter created in the same place. Erasing a missing key does
// nothing.
void PortsAdapterGone(const MiniportAdapter *adapter)
{
    std::lock_guard<std::mutex> guard(Lock());
    Tables().erase(adapter);
}

}  // namespace detail
}  // namespace tavro::ndis

using namespace tavro;

// Gives the driver the lowest free port number, initially inactive; the driver activates it later
// through NdisMNetPnPEvent.
extern "C" NDIS_STATUS NdisMAllocatePort(NDIS_HANDLE NdisMiniportHandle, PNDIS_PORT_CHARACTERISTICS PortCharacteristics)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(NdisMiniportHandle, "NdisMAllocatePort");
    if (adapter == nullptr || PortCharacteristics == nullptr) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    ndis::CheckPassive("NdisMAllocatePort");
    if (!ndis::CheckCharacteristics(PortCharacteristics, "NDIS_PORT_CHARACTERISTICS of NdisMAllocatePort")) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    LONG injected = 0;
    // An injected failure comes after the argument checks and before the table is touched, so no
    // number is used up. It is logged with port 0, as none was assigned.
    if (plat::FaultCallShouldFail("NdisMAllocatePort", &injected)) {
        ndis::RecordPort(ndis::PortEvent::Kind::Allocate, adapter, 0, injected);
        return injected;
    }
    // Numbering starts at 1 because 0 is the NDIS default port. Freed numbers are reused: with 1
    // and 3 taken, the search stops at 2.
    NDIS_PORT_NUMBER number = 1;
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        ndis::PortTable &table = ndis::Tables()[adapter];
        while (table.count(number) != 0) {
            number++;
        }
        // Inserted under the same lock hold as the search, otherwise two threads could pick the
        // same number.
        table[number] = false;
    }
    PortCharacteristics->PortNumber = number;
    ndis::RecordPort(ndis::PortEvent::Kind::Allocate, adapter, number, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
}

// Removes an allocated, inactive port. A refused call leaves the table's ports as they were and
// gives a finding instead of a port event.
extern "C" NDIS_STATUS NdisMFreePort(NDIS_HANDLE NdisMiniportHandle, NDIS_PORT_NUMBER PortNumber)
{
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(NdisMiniportHandle, "NdisMFreePort");
    if (adapter == nullptr) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    ndis::CheckPassive("NdisMFreePort");
    // Carries the decision out of the locked block, so the findings and the event below are issued
    // without the lock.
    enum { Freed, NotAllocated, Active } outcome;
    {
        std::lock_guard<std::mutex> guard(ndis::detail::Lock());
        ndis::PortTable &table = ndis::Tables()[adapter];
        auto it = table.find(PortNumber);
        if (it == table.end()) {
            outcome = NotAllocated;
        } else if (it->second) {
            // The port stays allocated and active; the driver has to deactivate it before it can
            // free it.
            outcome = Active;
        } else {
            table.erase(it);
            outcome = Freed;
        }
    }
    if (outcome == NotAllocated) {
        plat::VerifierReport("ndis.port-double-free", "NdisMFreePort on " + adapter->Name() + " for port " +
                                                          std::to_string(PortNumber) +
                                                          ", which is not allocated (freed twice?)");
        return NDIS_STATUS_INVALID_PORT;
    }
    if (outcome == Active) {
        plat::VerifierReport("ndis.port-free-active", "NdisMFreePort on " + adapter->Name() + " for port " +
                                                          std::to_string(PortNumber) + ", which is still active");
        return NDIS_STATUS_INVALID_PORT_STATE;
    }
    ndis::RecordPort(ndis::PortEvent::Kind::Free, adapter, PortNumber, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
}

// Entry point for a miniport's network PnP events. The handle, the pointer and the header are
// checked before the event inside is used, and port activation and deactivation then update the
// adapter's table.
extern "C" NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE MiniportAdapterHandle, PNET_PNP_EVENT_NOTIFICATION NetPnPEventNotification)
{
    plat::SeamReach("NdisMNetPnPEvent", NetPnPEventNotification);
    ndis::MiniportAdapter *adapter = ndis::detail::AdapterFromDriverCall(MiniportAdapterHandle, "NdisMNetPnPEvent");
    if (adapter == nullptr || NetPnPEventNotification == nullptr) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    ndis::CheckPassive("NdisMNetPnPEvent");
    if (!plat::VerifyNdisObjectHeader(&NetPnPEventNotification->Header, NDIS_OBJECT_TYPE_DEFAULT,
                                      {{NET_PNP_EVENT_NOTIFICATION_REVISION_1,
                                        NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_1}},
                                      "NET_PNP_EVENT_NOTIFICATION")) {
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    LONG injected = 0;
    // The injected status is returned before the event is dispatched, so no port changes state and
    // no port event is logged.
    if (plat::FaultCallShouldFail("NdisMNetPnPEvent", &injected)) {
        return injected;
    }
    const NET_PNP_EVENT &event = NetPnPEventNotification->NetPnPEvent;
    switch (event.NetEvent) {
    case NetEventPortActivation:
        return ndis::Activate(adapter, event);
    case NetEventPortDeactivation:
        return ndis::Deactivate(adapter, event);
    // Other events are accepted and have no effect on the port table.
    default:
        return NDIS_STATUS_SUCCESS;
    }
}
