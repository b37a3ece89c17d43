// A soft AP on NDIS port 1 of a built module, driven by the test host as the
// OS drives one: OID_DOT11_CREATE_MAC, operation mode 8, settings, the start
// request; the OS's decision on every association, given by the direct OID
// path from inside the REQUEST_RECEIVED indication by a policy per address.
// Client stations of sim/peers on the host's air talk to it; everything runs
// on the virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <host/host.h>
#include <host/softap_os.h>
#include <tavro_platform/control.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/peers/client_station.h"

namespace tavro::test {

using Bytes = std::vector<UCHAR>;

constexpr NDIS_PORT_NUMBER kApPort = 1;
constexpr char kApSsid[] = "tavro-softap";
constexpr char kApPassphrase[] = "tavro-softap-passphrase";

// The address of client station n.
sim::MacAddress ClientMac(unsigned n);

class SoftApHostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Port 1 in operation mode 8 with the SSID, open authentication and no
    // cipher, then the start request; false when a step failed.
    bool StartOpenAp();
    // The same under RSNA-PSK with CCMP (no key set yet).
    bool StartAp(bool rsn);
    // WPA2 as the OS runs it: RSNA-PSK with CCMP, the EAPOL exemption and
    // exclude unencrypted, the start, the group key, and the OS's
    // authenticator (os_->Rsn()) for each client os_->Pump hands it.
    bool StartWpa2Ap();
    // A client station on the device's channel.
    sim::ClientStation &Client(unsigned n, sim::ClientConfig config = {});
    // The adapter's address: the soft AP's BSSID.
    sim::MacAddress Bssid() const { return bssid_; }

    // The OS's answer for an address: accept (the default) or refuse with
    // the reason given.
    void Refuse(const sim::MacAddress &mac, USHORT reason);

    host::OidReply Set(NDIS_OID oid, const Bytes &data, NDIS_PORT_NUMBER port = kApPort);
    host::OidReply Query(NDIS_OID oid, ULONG length, NDIS_PORT_NUMBER port = kApPort);
    // OID_DOT11_RESET_REQUEST on the soft AP's port.
    host::OidReply Reset();
    // The association state (0 none, 2 authenticated, 3 associated) of
    // every peer in ENUM_PEER_INFO, by address.
    std::map<sim::MacAddress, ULONG> Peers();

    // The port's status indications of one code since the last Clear.
    std::vector<ndis::StatusIndicationEvent> Indications(NDIS_STATUS code);
    // The NBLs indicated on the soft AP's port.
    std::vector<ndis::ReceiveEvent> Received();
    // Lets the air and the driver settle, passing `ms` of virtual time.
    void Pass(int64_t ms);
    // Passes 10 ms at a time until `done` holds, at most `ms`; whether it
    // held (on the real clock a loaded machine takes longer).
    bool PassUntil(const std::function<bool()> &done, int64_t ms = 2000);

    static Bytes Header(size_t size, UCHAR revision = 1);
    template <typename T>
    static Bytes Struct(const T &value)
    {
        Bytes b(sizeof(T));
        std::memcpy(b.data(), &value, sizeof(T));
        return b;
    }

    std::unique_ptr<host::Host> host_;
    ndis::MiniportAdapter *adapter_ = nullptr;
    // The OS's side of the soft AP; its decision hooks run insideRequest_
    // and count decisionsInside_.
    std::unique_ptr<host::SoftApOs> os_;
    std::vector<std::unique_ptr<sim::ClientStation>> clients_;
    sim::MacAddress bssid_{};
    std::atomic<int> decisionsInside_{0};  // taken with success
    // Run inside the REQUEST_RECEIVED indication, before the decision.
    std::function<void(const sim::MacAddress &)> insideRequest_;
};

}  // namespace tavro::test
