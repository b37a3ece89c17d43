// What every peer shares: its place on the air, its channel, its sequence
// counter and its lock, sending frames with no lock held, the TSF it puts in
// beacons, and the rule for answering a probe request.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/peers/frames.h"

namespace tavro::sim {

class Peer : public AirNode {
public:
    ~Peer() override;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    NodeId Id() const { return id_; }
    const std::string &Name() const { return name_; }
    int Channel() const override { return channel_.load(); }
    // Moves the peer to another channel (1-14) for what it hears and sends
    // from now on.
    void SetChannel(int channel);

protected:
    Peer(Air &air, const std::string &name, int channel);
    // A derived peer attaches once it is fully built and detaches first thing
    // in its destructor, so Hear never runs on a half-made object.
    void AttachToAir();
    void DetachFromAir();
    // Transmits on the current channel, in order. Called with mu_ not held.
    void Send(std::vector<frames::Bytes> frames);
    // Time stamp for beacons and probe responses: the platform clock in
    // microseconds.
    static uint64_t Tsf();

    mutable std::mutex mu_;           // the derived peer's state
    frames::SequenceCounter sequence_;  // under mu_

private:
    Air &air_;
    const std::string name_;
    std::atomic<int> channel_;
    NodeId id_ = 0;
};

// Whether a probe request asks for this BSS: sent to broadcast or to `self`,
// with a wildcard or equal BSSID field and a wildcard or equal SSID.
bool ProbeAsksFor(const frames::Header &header, const frames::ProbeRequest &probe, const MacAddress &self,
                  const MacAddress &bssid, const std::string &ssid);

}  // namespace tavro::sim
