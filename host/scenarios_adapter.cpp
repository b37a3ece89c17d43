// The adapter scenarios: bring-up, ports, surprise removal.
#include <algorithm>
#include <cstring>

#include "scenario.h"

namespace tavro::scenario {

// The bringup scenario: every step must succeed.
bool Bringup(host::Host &h, const Options &o, Printer &out, Context &)
{
    host::MiniportAdapter &adapter = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12));
    bool ok = Step(out, "initialize", adapter.Initialize()) && Step(out, "restart", adapter.Restart());
    if (ok) {
        ok = StartupOids(h, adapter, out);
        ok = Step(out, "pause", adapter.Pause()) && ok;
    }
    if (adapter.State() == ndis::AdapterState::Paused) {
        HaltStep(out, adapter, NdisHaltDeviceDisabled);
    }
    return ok;
}

// The ports scenario: the OS creates a second port, asks it for its address
// and deletes it, each time going on once NDIS has seen the port come or go;
// then NDIS pauses the adapter, takes the device to D3 and back to D0 and
// restarts it, as it does around a sleep. Every step must succeed.
bool Ports(host::Host &h, const Options &o, Printer &out, Context &)
{
    host::MiniportAdapter &adapter = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12));
    bool ok = Step(out, "initialize", adapter.Initialize()) && Step(out, "restart", adapter.Restart());
    if (ok) {
        const host::OidReply create = h.Method(adapter, OID_DOT11_CREATE_MAC, 0, {}, sizeof(DOT11_MAC_INFO));
        DOT11_MAC_INFO info{};
        std::memcpy(&info, create.data.data(), std::min(create.data.size(), sizeof(info)));
        const std::string port = std::to_string(info.uNdisPortNumber);
        ok = OidStep(out, "create mac", create, "port " + port + ", MAC " + DecodeAnswer(Decode::Mac, std::vector<UCHAR>(info.MacAddr, info.MacAddr + 6)).first) &&
             adapter.WaitForPorts({info.uNdisPortNumber});
        if (ok) {
            const host::OidReply address = h.Query(adapter, OID_DOT11_CURRENT_ADDRESS, 6, info.uNdisPortNumber);
            ok = OidStep(out, "current address on port " + port, address,
                         DecodeAnswer(Decode::Mac, address.data).first);
            std::vector<UCHAR> remove(sizeof(DOT11_MAC_INFO), 0);
            std::memcpy(remove.data() + FIELD_OFFSET(DOT11_MAC_INFO, uNdisPortNumber), &info.uNdisPortNumber, 4);
            ok = OidStep(out, "delete mac " + port, h.Set(adapter, OID_DOT11_DELETE_MAC, remove)) &&
                 adapter.WaitForPorts({}) && ok;
        }
        ok = Step(out, "pause", adapter.Pause()) &&
             OidStep(out, "set power D3", h.Set(adapter, OID_PNP_SET_POWER, Le32Bytes(NdisDeviceStateD3))) &&
             OidStep(out, "set power D0", h.Set(adapter, OID_PNP_SET_POWER, Le32Bytes(NdisDeviceStateD0))) &&
             Step(out, "restart", adapter.Restart()) && Step(out, "pause", adapter.Pause()) && ok;
    }
    if (adapter.State() == ndis::AdapterState::Paused) {
        HaltStep(out, adapter, NdisHaltDeviceDisabled);
    }
    return ok;
}

// The removal scenario: adapter0's device goes away amid its start-up image
// (removeDuringStartup, taken by the traffic listener); adapter1's once it
// runs. An initialisation that fails must unwind; an adapter that came up
// gets the removal event and the halt. Either way nothing may be left.
bool Removal(host::Host &h, const Options &o, Printer &out, Context &context)
{
    host::MiniportAdapter &first = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12));
    context.removeDuringStartup->store(h.Device(0));
    bool initialized = Step(out, "initialize", first.Initialize());
    context.removeDuringStartup->store(nullptr);
    bool ok = h.Device(0) != nullptr && h.Device(0)->Removed();
    out.Line({{"event", "step"}, {"step", "remove"}, {"adapter", first.Name()}, {"status", ok ? 0 : STATUS_UNSUCCESSFUL}},
             "step              remove " + first.Name() + (ok ? " during its start-up" : ": the start-up ended first"));
    if (initialized) {
        RemovedStep(out, first);
    }

    host::MiniportAdapter &second = h.AddAdapter(AdapterOptionsFor(o, "adapter1", 13));
    if (!Step(out, "initialize", second.Initialize()) || !Step(out, "restart", second.Restart())) {
        return false;
    }
    if (sim::UsbDevice *device = h.Device(1)) {
        device->SurpriseRemove();
    }
    out.Line({{"event", "step"}, {"step", "remove"}, {"adapter", second.Name()}, {"status", 0}},
             "step              remove " + second.Name());
    RemovedStep(out, second);
    return ok;
}

}  // namespace tavro::scenario
