// A bare adapter for control-port tests: a small test miniport registered
// with the NDIS stand-in whose adapter context is the test's ADAPTER. Its
// pause and restart handlers are the driver's MiniportPause and
// MiniportRestart, its OID handler the driver's MiniportOidRequest with the
// adapter's OID work item, and its halt deletes the ports as the driver's
// halt does. The adapter has a started arbiter and
// control port and the running station port on NDIS port 0; the device half
// is bare (its MAC slots only). Virtual clock, verifier recording, the
// unload check at the end.
#pragma once

#include <gtest/gtest.h>
#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include <memory>
#include <vector>

#include "device/device.h"
#include "driver/adapter.h"
#include "port/control_port.h"
#include "port/port.h"

namespace tavro::test {

// The adapter's MAC address as the device reported it.
extern const UCHAR kAdapterMac[6];

// One OID request as the test issued it, with its buffer after completion.
struct OidCall {
    ndis::OidResult result;
    std::vector<UCHAR> buffer;
};

class ControlPortFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    OidCall Method(NDIS_OID oid, std::vector<UCHAR> buffer, ULONG outputLength, NDIS_PORT_NUMBER port = 0);
    OidCall Set(NDIS_OID oid, std::vector<UCHAR> buffer, NDIS_PORT_NUMBER port = 0);
    OidCall Query(NDIS_OID oid, std::vector<UCHAR> buffer, NDIS_PORT_NUMBER port = 0);
    OidCall Issue(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<UCHAR> buffer, ULONG outputLength,
                  NDIS_PORT_NUMBER port);

    // OID_DOT11_CREATE_MAC with a 16-byte output, and OID_DOT11_DELETE_MAC.
    // The NDIS port calls that follow the completion are waited for: each
    // returns once NDIS holds `portsBefore` and, after a creation that
    // succeeded, the new number.
    OidCall CreateMac(const std::vector<NDIS_PORT_NUMBER> &portsBefore = {});
    OidCall DeleteMac(ULONG portNumber, const std::vector<NDIS_PORT_NUMBER> &portsAfter = {});
    OidCall SetPower(ULONG state);

    // The control port's type context.
    PCONTROL_PORT_EXT Ext() { return (PCONTROL_PORT_EXT)adapter_.ControlPort->TypeContext; }
    // MAC slots claimed by a proxy.
    ULONG ClaimedSlots();
    // Events of one kind recorded since the last ClearEvents.
    template <typename T>
    std::vector<T> EventsOf()
    {
        std::vector<T> out;
        for (const ndis::EventRecord &r : ndis::Events()) {
            if (const T *e = std::get_if<T>(&r.event)) {
                out.push_back(*e);
            }
        }
        return out;
    }

    DRIVER_OBJECT driverObject_{};
    std::unique_ptr<ndis::MiniportAdapter> ndisAdapter_;
    ADAPTER adapter_{};
    std::unique_ptr<DEVICE_CONTEXT> device_;
};

}  // namespace tavro::test
