// The shared part of the peers.
#include "sim/peers/peer.h"

#include <stdexcept>

namespace tavro::sim {

// Holds a node's registration with the air and the channel its frames go out on. A derived peer
// attaches once built, which sets the id that Send passes along, and detaching clears it.
Peer::Peer(Air &air, const std::string &name, int channel) : air_(air), name_(name), channel_(channel)
{
    ChannelFrequencyMhz(channel);  // throws outside 1-14
}

Peer::~Peer() { DetachFromAir(); }

void Peer::SetChannel(int channel)
{
    // Checked before the store, so a bad channel throws and leaves the old one in use.
    ChannelFrequencyMhz(channel);
    channel_ = channel;
}

void Peer::AttachToAir() { id_ = air_.Attach(this, name_); }

void Peer::DetachFromAir()
{
    // The zeroed id makes a second call do nothing; ~Peer calls this again after a derived
    // destructor has.
    if (id_ != 0) {
        air_.Detach(id_);
        id_ = 0;
    }
}

void Peer::Send(std::vector<frames::Bytes> frames)
{
    for (frames::Bytes &f : frames) {
        // The channel is read for each frame, so a SetChannel during the loop moves the remaining
        // ones.
        air_.Transmit(id_, channel_.load(), std::move(f));
    }
}

uint64_t Peer::Tsf() { return uint64_t(tavro::plat::ClockElapsed100ns() / 10); }

bool ProbeAsksFor(const frames::Header &header, const frames::ProbeRequest &probe, const MacAddress &self,
                  const MacAddress &bssid, const std::string &ssid)
{
    return (header.addr1 == frames::kBroadcast || header.addr1 == self) &&
           (header.addr3 == frames::kBroadcast || header.addr3 == bssid) && (probe.ssid.empty() || probe.ssid == ssid);
}

}  // namespace tavro::sim
