// A simulated IBSS (ad hoc) member: beacons with the IBSS capability and the
// IBSS Parameter Set every beacon interval, probe responses to probe
// requests for its network, probe requests of its own, data frames to and
// from other members, and the beacons and probe responses it hears kept
// for tests. As the standard has it, a member answers probes only while the
// last beacon of its IBSS was its own; it does not merge with another BSSID.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sim/peers/beacon_timer.h"
#include "sim/peers/peer.h"

namespace tavro::sim {

struct IbssConfig {
    std::string ssid = "tavro-adhoc";
    MacAddress mac = {0x02, 0x00, 0x00, 0xB0, 0x00, 0x01};
    // Locally administered, individual, as a member that started the IBSS
    // would pick it.
    MacAddress bssid = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x01};
    int channel = 1;
    uint16_t beaconIntervalTu = 100;
    // Sent as it is, with the IBSS bit always added.
    uint16_t capability = frames::kCapIbss;
    std::vector<uint8_t> rates = frames::DefaultRates();
    uint16_t atimWindow = 0;
    bool beacons = true;  // false: a member that never beacons (nor answers probes)
};

// A beacon of this network from another member, or a probe response to
// this peer.
struct IbssSeen {
    MacAddress sa{};
    bool probeResponse = false;
    frames::BssDescription bss;
    int16_t rssi = 0;
};

struct IbssData {
    MacAddress sa{};
    MacAddress da{};
    bool isProtected = false;
    uint16_t etherType = 0;  // 0 when protected or without LLC/SNAP
    frames::Bytes payload;
};

class IbssPeer final : public Peer {
public:
    IbssPeer(Air &air, IbssConfig config, const std::string &name = "ibss");
    ~IbssPeer() override;

    const IbssConfig &Config() const { return config_; }
    void Hear(const HeardFrame &frame) override;

    // Beacons with this peer's SSID and the IBSS bit, and probe responses
    // sent to it, in the order heard.
    std::vector<IbssSeen> Seen() const;
    // Data frames of this BSSID sent to this peer or to broadcast.
    std::vector<IbssData> DataFrames() const;
    uint64_t BeaconsSent() const;
    uint64_t ProbesAnswered() const;

    // A probe request to broadcast for `ssid` (empty: wildcard).
    void SendProbeRequest(const std::string &ssid);
    void SendData(const MacAddress &da, uint16_t etherType, const frames::Bytes &payload);

private:
    frames::BssDescription Description() const;
    void SendBeacon();

    const IbssConfig config_;
    std::vector<IbssSeen> seen_;  // under mu_
    std::vector<IbssData> data_;
    uint64_t beaconsSent_ = 0;
    uint64_t probesAnswered_ = 0;
    bool lastBeaconMine_;  // answers probes while set
    std::unique_ptr<BeaconTimer> beacon_;
};

}  // namespace tavro::sim
