// A simulated IBSS (ad hoc) member: beacons with the IBSS capability and the
// IBSS Parameter Set every beacon interval, probe responses to probe
// requests for its network, probe requests of its own, data frames to and
// from other members, and the beacons and probe responses it hears kept
// for tests. As the standard has it, a member answers probes only while the
// last beacon of its IBSS was its own; it does not merge with another BSSID.
//
// Members of one IBSS all beacon, each `beaconDelayUs` after the target
// beacon time, so that their beacons go on the air in a fixed order. A
// member can fall silent (no beacons, no probe answers; it still hears) and
// come back, move to another BSSID or SSID, and send an open-system
// authentication request and a deauthentication. It keeps the probe
// requests, authentications and deauthentications sent to it.
//
// Threading: it hears frames on the air thread and beacons on its own known
// thread; the accessors and actions may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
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
    // Microseconds after each target beacon time at which the beacon goes
    // (the member's place in the beacon contention, fixed here).
    uint32_t beaconDelayUs = 0;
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

// A management frame sent to this member: a probe request to its address or
// to broadcast, an authentication or a deauthentication to its address.
struct IbssReceived {
    enum class Kind { ProbeRequest, Authentication, Deauthentication };
    Kind kind = Kind::ProbeRequest;
    MacAddress sa{};
    MacAddress da{};
    MacAddress bssid{};      // Address 3
    std::string ssid;        // probe request: empty for the wildcard
    std::vector<uint8_t> rates;  // probe request
    frames::Auth auth;       // authentication
    uint16_t reason = 0;     // deauthentication
    int64_t time100ns = 0;   // platform clock when it was sent
};

class IbssPeer final : public Peer {
public:
    IbssPeer(Air &air, IbssConfig config, const std::string &name = "ibss");
    ~IbssPeer() override;

    // As made; the BSSID and SSID in use are Bssid() and Ssid().
    const IbssConfig &Config() const { return config_; }
    void Hear(const HeardFrame &frame) override;

    MacAddress Bssid() const;
    std::string Ssid() const;
    // Beacons and probe answers from now on carry this BSSID or SSID; data
    // is taken for the new BSSID only.
    void SetBssid(const MacAddress &bssid);
    void SetSsid(const std::string &ssid);
    // Silent: no beacons and no probe answers until it comes back.
    void SetSilent(bool silent);

    // Beacons with this peer's SSID and the IBSS bit, and probe responses
    // sent to it, in the order heard.
    std::vector<IbssSeen> Seen() const;
    // Data frames of this BSSID sent to this peer or to broadcast.
    std::vector<IbssData> DataFrames() const;
    std::vector<IbssReceived> Received() const;
    uint64_t BeaconsSent() const;
    uint64_t ProbesAnswered() const;

    // A probe request to broadcast for `ssid` (empty: wildcard).
    void SendProbeRequest(const std::string &ssid);
    void SendData(const MacAddress &da, uint16_t etherType, const frames::Bytes &payload);
    // Open-system authentication, transaction sequence 1, to `da`.
    void SendAuthentication(const MacAddress &da);
    void SendDeauthentication(const MacAddress &da, uint16_t reason);

private:
    // Called with mu_ held.
    frames::BssDescription Description() const;
    void SendBeacon();
    // What a heard frame does: kept, and answered into `out`. mu_ held.
    void Take(const HeardFrame &heard, const frames::Header &header, std::vector<frames::Bytes> &out);
    // Sends the frame `build` makes from the BSSID in use and the next
    // sequence number.
    void SendBuilt(const std::function<frames::Bytes(const MacAddress &bssid, uint16_t sequence)> &build);

    const IbssConfig config_;
    MacAddress bssid_;  // under mu_
    std::string ssid_;
    std::vector<IbssSeen> seen_;
    std::vector<IbssData> data_;
    std::vector<IbssReceived> received_;
    uint64_t beaconsSent_ = 0;
    uint64_t probesAnswered_ = 0;
    bool lastBeaconMine_;  // answers probes while set
    std::atomic<bool> silent_{false};
    std::atomic<bool> stopping_{false};
    std::unique_ptr<BeaconTimer> beacon_;
};

}  // namespace tavro::sim
