// The whole driver in the test's process on the simulated air: its entry
// run through the framework loader stub, one adapter initialised and
// restarted over the device model, the device on the air beside an access
// point, every NBL the driver indicates recorded by the NDIS stand-in and
// held until the test returns it. The test reaches into the adapter only to
// give the device layer the keys and packet filter the OS would set, and to
// read the receive pool's count; the station connects through the OS's
// OIDs.
#pragma once

#include <gtest/gtest.h>
#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/air/device_node.h"
#include "sim/device/usb_device.h"
#include "sim/peers/access_point.h"

#include "device/device.h"
#include "device/keys.h"
#include "device/mac_slot.h"
#include "driver/adapter.h"
#include "port/port.h"

namespace tavro::test {

using Bytes = std::vector<UCHAR>;

// The device's MAC address and the access point's.
extern const sim::MacAddress kDeviceMac;
extern const sim::MacAddress kApMac;

// One NBL as the driver indicated it, read during the indication.
struct Received {
    NDIS_PORT_NUMBER port = 0;
    ULONG flags = 0;                 // receive flags
    Bytes data;                      // the NET_BUFFER's bytes
    std::vector<ULONG> mdlLengths;   // byte count of each MDL, in chain order
    ULONG dataLength = 0;            // the NET_BUFFER's DataLength
};

class AirReceiveTest : public ::testing::Test {
protected:
    explicit AirReceiveTest(plat::ClockMode clock = plat::ClockMode::Virtual) : clock_(clock) {}
    void SetUp() override;
    void TearDown() override;

    // The access point on the device's channel, made once.
    sim::AccessPoint &Ap(sim::ApConfig config = {});

    // The station on `port` connects to the access point `ap`, or to the
    // fixture's (made now when the test has none yet), as the OS connects
    // it with open system: once the AP is in the BSS list, the reset, the
    // AP's SSID, open authentication, no cipher, the connect request; then
    // waits (virtual clock) for its CONNECTION_COMPLETION. A station takes
    // data only from the BSS it is associated with. True when it connected.
    bool Connect(NDIS_PORT_NUMBER port = 0, sim::AccessPoint *ap = nullptr);
    // Whether OID_DOT11_ENUM_BSS_LIST on `port` lists the BSSID.
    bool Listed(const sim::MacAddress &bssid, NDIS_PORT_NUMBER port = 0);

    PADAPTER Adapter() { return (PADAPTER)ndis_->Context(); }
    PMAC_SLOT Slot(ULONG index) { return &Adapter()->Device->MacSlots[index]; }
    PPORT Port(ULONG index) { return Adapter()->VirtualPorts[index]; }

    // Slot security as the OS's settings leave it.
    static void Security(PMAC_SLOT slot, ULONG auth, ULONG cipher);
    // A CCMP key-mapping key for the peer; a CCMP or WEP default key at a key id.
    static void Pairwise(PMAC_SLOT slot, const sim::MacAddress &peer, const Bytes &tk);
    static void DefaultKey(PMAC_SLOT slot, ULONG keyId, ULONG cipher, const Bytes &key);

    // Waits (virtual clock) until the air is idle and `count` NBLs were
    // indicated since the last TakeReceived, then a little longer so that
    // nothing more is on its way. False when they did not come.
    bool WaitReceived(size_t count);
    // Lets what is on the air and in the driver settle.
    void Settle();
    // The NBLs indicated since the last call, in order.
    std::vector<Received> TakeReceived();
    // NBLs indicated on a port since SetUp.
    size_t ReceivedOn(NDIS_PORT_NUMBER port);

    // OID requests as the OS issues them, waiting for their completion.
    ndis::OidResult Set(NDIS_OID oid, Bytes data, NDIS_PORT_NUMBER port = 0);
    ndis::OidResult Method(NDIS_OID oid, Bytes buffer, ULONG outputLength, Bytes *output = nullptr,
                           NDIS_PORT_NUMBER port = 0);
    // Free descriptors in the device's receive pool, and the pool's size.
    ULONG FreeDescriptors() { return Adapter()->Device->Rx.FreeCount; }
    ULONG ReceiveBuffers() { return Adapter()->Device->RegistrySettings.ReceiveBuffers; }

    // The data frame the AP sends for this payload, as NDIS gets it: header
    // with Protected clear and the sequence number the AP gave it, LLC/SNAP,
    // payload (compared past the sequence-control field).
    static bool CarriesPayload(const Received &r, const sim::MacAddress &da, const Bytes &payload);

    std::unique_ptr<sim::Air> air_;
    std::shared_ptr<sim::UsbDevice> device_;
    std::unique_ptr<sim::DeviceNode> node_;
    std::unique_ptr<sim::AccessPoint> ap_;
    std::unique_ptr<ndis::MiniportAdapter> ndis_;

private:
    DRIVER_OBJECT driverObject_{};
    std::u16string pathText_;
    UNICODE_STRING path_{};
    ndis::MiniportDriver *driver_ = nullptr;
    std::mutex lock_;
    std::vector<Received> received_;  // under lock_
    plat::ClockMode clock_;
    size_t taken_ = 0;
};

}  // namespace tavro::test
