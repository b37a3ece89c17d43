// A simulated access point: beacons every beacon interval, probe responses
// to broadcast and directed probe requests, open-system authentication,
// association and reassociation with AID assignment, deauthentication and
// disassociation both ways, and data frames to and from its associated
// stations, kept for tests. Shared-key authentication is refused (status
// 13) and there is no WPA2 authenticator.
//
// Threading: as every peer, it hears frames on the air thread and beacons on
// its own known thread; the accessors and actions may be called from any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/peers/beacon_timer.h"
#include "sim/peers/peer.h"

namespace tavro::sim {

struct ApConfig {
    std::string ssid = "tavro-ap";
    MacAddress bssid = {0x02, 0x00, 0x00, 0xA0, 0x00, 0x01};
    int channel = 1;
    uint16_t beaconIntervalTu = 100;
    // Sent as it is, with the ESS bit always added.
    uint16_t capability = frames::kCapEss | frames::kCapShortSlot;
    std::vector<uint8_t> rates = frames::DefaultRates();  // bit 7 marks the basic rates
    bool beacons = true;     // false: the AP only answers probes
    uint16_t maxStations = 2007;
    // Non-zero: every authentication, or every (re)association, is refused
    // with this status (to test a station's failure paths).
    uint16_t refuseAuthWith = 0;
    uint16_t refuseAssocWith = 0;
    frames::Bytes extraElements;  // added to beacons and probe responses
};

struct ApStation {
    MacAddress mac{};
    bool associated = false;
    uint16_t aid = 0;  // when associated
    uint16_t capability = 0;
    uint16_t listenInterval = 0;
    std::vector<uint8_t> rates;
    bool reassociated = false;  // the last association was a reassociation
    int16_t rssi = 0;           // of the last frame heard from it
};

// What the AP did or was told, in order.
struct ApEvent {
    enum class Kind {
        ProbeAnswered,   // code: 0
        Authenticated,   // code: the status sent
        Associated,      // code: the status sent; aid when it succeeded
        Reassociated,    // as Associated
        DeauthReceived,  // code: the reason
        DisassocReceived,
        DeauthSent,
        DisassocSent,
    };
    Kind kind;
    MacAddress peer{};
    uint16_t code = 0;
    uint16_t aid = 0;
};

struct ApData {
    MacAddress sa{};
    MacAddress da{};
    bool isProtected = false;
    uint16_t etherType = 0;  // 0 when protected or without LLC/SNAP
    frames::Bytes payload;
    int16_t rssi = 0;
};

class AccessPoint final : public Peer {
public:
    // Attaches to the air and, when it beacons, starts its beacon thread.
    // Throws std::out_of_range for a channel outside 1-14.
    AccessPoint(Air &air, ApConfig config, const std::string &name = "ap");
    ~AccessPoint() override;

    const ApConfig &Config() const { return config_; }
    void Hear(const HeardFrame &frame) override;

    // Known stations (authenticated, possibly associated), by address.
    std::vector<ApStation> Stations() const;
    std::optional<ApStation> Station(const MacAddress &mac) const;
    std::vector<ApEvent> Events() const;
    // Data frames heard from associated stations.
    std::vector<ApData> DataFrames() const;
    uint64_t BeaconsSent() const;

    // Sends a deauthentication and forgets the station.
    void Deauthenticate(const MacAddress &station, uint16_t reason);
    // Sends a disassociation; the station stays authenticated.
    void Disassociate(const MacAddress &station, uint16_t reason);
    // A From-DS data frame to an associated station (or broadcast), source
    // address the BSSID, behind LLC/SNAP.
    void SendData(const MacAddress &da, uint16_t etherType, const frames::Bytes &payload);

private:
    frames::BssDescription Description() const;
    void SendBeacon();
    void OnAuth(const frames::Header &h, const frames::Bytes &f, std::vector<frames::Bytes> &out);
    void OnAssoc(const frames::Header &h, const frames::Bytes &f, std::vector<frames::Bytes> &out);
    void OnData(const frames::Header &h, const frames::Bytes &f, int16_t rssi, std::vector<frames::Bytes> &out);
    uint16_t FreeAid() const;

    const ApConfig config_;
    std::vector<ApStation> stations_;  // under mu_
    std::vector<ApEvent> events_;
    std::vector<ApData> data_;
    uint64_t beaconsSent_ = 0;
    std::unique_ptr<BeaconTimer> beacon_;
};

}  // namespace tavro::sim
