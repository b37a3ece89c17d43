// A simulated client station, the soft AP's counterpart: probe requests,
// open-system authentication, association and reassociation, leaving with a
// deauthentication or disassociation, data frames to and from its AP, and a
// record of every response it gets, probing at an interval on request. Connect runs authentication and then
// association by itself; the single steps are there for tests that want to
// send them one by one (or out of order). No supplicant (WPA2) yet.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/peers/beacon_timer.h"
#include "sim/peers/peer.h"

namespace tavro::sim {

struct ClientConfig {
    MacAddress mac = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x01};
    int channel = 1;
    uint16_t capability = frames::kCapEss | frames::kCapShortSlot;
    uint16_t listenInterval = 10;
    std::vector<uint8_t> rates = frames::DefaultRates();
};

enum class ClientState { Idle, Authenticating, Authenticated, Associating, Associated };
const char *ClientStateName(ClientState state);

// A response or notice the station got, in order.
struct ClientRecord {
    enum class Kind { Beacon, ProbeResponse, AuthResponse, AssocResponse, ReassocResponse, Deauth, Disassoc };
    Kind kind;
    MacAddress from{};
    uint16_t code = 0;  // status (responses) or reason (deauth, disassoc)
    uint16_t aid = 0;   // association responses
    std::optional<frames::BssDescription> bss;  // beacons and probe responses
    int16_t rssi = 0;
};

struct ClientData {
    MacAddress sa{};
    MacAddress da{};
    bool isProtected = false;
    uint16_t etherType = 0;  // 0 when protected or without LLC/SNAP
    frames::Bytes payload;
};

class ClientStation final : public Peer {
public:
    ClientStation(Air &air, ClientConfig config, const std::string &name = "client");
    ~ClientStation() override;

    const ClientConfig &Config() const { return config_; }
    void Hear(const HeardFrame &frame) override;

    // Probe request for `ssid` (empty: wildcard) to `bssid` (broadcast by
    // default: a broadcast probe; an AP's address: a directed one).
    void SendProbeRequest(const std::string &ssid, const MacAddress &bssid = frames::kBroadcast);
    // A broadcast probe request for `ssid` (empty: wildcard) at every
    // multiple of the interval on the platform clock, from its own thread,
    // until StopProbing (or the station ends). A new call replaces the last.
    void StartProbing(const std::string &ssid, uint16_t intervalTu);
    void StopProbing();
    // Open-system authentication, transaction 1.
    void Authenticate(const MacAddress &bssid);
    // (Re)association request for `ssid`; reassociation names the AP the
    // station is leaving.
    void Associate(const MacAddress &bssid, const std::string &ssid);
    void Reassociate(const MacAddress &bssid, const std::string &ssid, const MacAddress &currentAp);
    // Authenticate, then on success associate with `ssid`.
    void Connect(const MacAddress &bssid, const std::string &ssid);
    // To the current BSS; the state goes back to Idle (deauthentication) or
    // Authenticated (disassociation).
    void Deauthenticate(uint16_t reason);
    void Disassociate(uint16_t reason);
    // A To-DS data frame through the current BSS, behind LLC/SNAP.
    void SendData(const MacAddress &da, uint16_t etherType, const frames::Bytes &payload);

    ClientState State() const;
    std::optional<MacAddress> Bssid() const;  // of the BSS it authenticated or associated with
    uint16_t Aid() const;                     // 0 unless associated
    std::vector<ClientRecord> Records() const;
    std::vector<ClientData> DataFrames() const;

private:
    void HearLocked(const frames::Header &header, const HeardFrame &heard, std::vector<frames::Bytes> &out);
    frames::Bytes AssocFrame(const MacAddress &bssid, const std::string &ssid, std::optional<MacAddress> currentAp);

    const ClientConfig config_;
    ClientState state_ = ClientState::Idle;  // under mu_
    std::optional<MacAddress> bssid_;
    std::string connectSsid_;  // set by Connect: associate after authentication
    bool connecting_ = false;
    uint16_t aid_ = 0;
    std::vector<ClientRecord> records_;
    std::vector<ClientData> data_;
    std::unique_ptr<BeaconTimer> prober_;  // set and reset by the caller's thread only
};

}  // namespace tavro::sim
