// The IBSS member's beacons, probe handling, data and management frames.
#include "sim/peers/ibss_peer.h"

namespace tavro::sim {

using namespace frames;

// Plays one member of an ad hoc network: it beacons, answers probe requests and logs what it
// hears. The BeaconTimer drives SendBeacon, heard frames go through Hear to Take, and the other
// Send methods share SendBuilt. Frames are built under mu_, which guards the BSSID, SSID, sequence
// counter, logs and counts, and are sent after it is released. lastBeaconMine_ links the two
// directions: sending a beacon sets it, hearing one from the same BSSID clears it, and only while
// it is set are probes answered.
IbssPeer::IbssPeer(Air &air, IbssConfig config, const std::string &name)
    : Peer(air, name, config.channel),
      config_(std::move(config)),
      bssid_(config_.bssid),
      ssid_(config_.ssid),
      lastBeaconMine_(config_.beacons)
{
    // Done in the body, when bssid_, ssid_ and lastBeaconMine_ already have the values Take works
    // with.
    AttachToAir();
    if (config_.beacons) {
        beacon_ = std::make_unique<BeaconTimer>(name + " beacons", config_.beaconIntervalTu, [this] { SendBeacon(); });
    }
}

IbssPeer::~IbssPeer()
{
    // Set before the timer is destroyed, so that a SendBeacon waiting out its delay sees the stop
    // condition and returns.
    stopping_ = true;
    beacon_.reset();
    DetachFromAir();
}

// Takes no lock itself: callers hold mu_, because ssid_ can change, and locking a std::mutex again
// on the same thread is not allowed.
BssDescription IbssPeer::Description() const
{
    BssDescription b;
    b.timestamp = Tsf();
    b.beaconIntervalTu = config_.beaconIntervalTu;
    // Forces the IBSS bit on and the ESS bit off whatever the configuration says: 0x0011 becomes
    // 0x0012.
    b.capability = uint16_t((config_.capability | kCapIbss) & ~kCapEss);
    b.ssid = ssid_;
    b.rates = config_.rates;
    b.channel = Channel();
    b.atimWindow = config_.atimWindow;
    return b;
}

void IbssPeer::SendBeacon()
{
    // Times 10 turns microseconds into 100 ns units, so 500 becomes 5000. A true result means the
    // peer is stopping, and no beacon goes out.
    if (config_.beaconDelayUs != 0 &&
        tavro::plat::SchedulerWait("ibss: beacon delay", [this] { return stopping_.load(); },
                                   int64_t(config_.beaconDelayUs) * 10)) {
        return;
    }
    // Tested after the delay, so silence set during the wait still holds back this beacon.
    if (silent_) {
        return;
    }
    Bytes beacon;
    {
        std::lock_guard<std::mutex> lk(mu_);
        beacon = BuildBeacon(config_.mac, bssid_, Description(), sequence_.Next());
        lastBeaconMine_ = true;
    }
    Send({std::move(beacon)});
    // Counted once it is on the air, waits woken again (see the access point).
    {
        std::lock_guard<std::mutex> lk(mu_);
        beaconsSent_++;
    }
    // Called with mu_ released, so a woken thread can go straight to BeaconsSent().
    tavro::plat::SchedulerNotify();
}

void IbssPeer::Hear(const HeardFrame &heard)
{
    const Bytes &f = heard.frame;
    auto h = ParseHeader(f);
    if (!h) {
        return;
    }
    // Replies are collected under the lock and sent after it, so Send never runs with mu_ held.
    std::vector<Bytes> out;
    {
        std::lock_guard<std::mutex> lk(mu_);
        Take(heard, *h, out);
    }
    Send(std::move(out));
}

// Runs with mu_ held by Hear, so it must use bssid_ and ssid_ directly; Bssid() or Ssid() would
// lock mu_ a second time.
void IbssPeer::Take(const HeardFrame &heard, const Header &h, std::vector<Bytes> &out)
{
    const Bytes &f = heard.frame;
    IbssReceived r;
    r.sa = h.addr2;
    r.da = h.addr1;
    r.bssid = h.addr3;
    r.time100ns = heard.time100ns;
    if (h.Is(Type::Management, Subtype::ProbeRequest)) {
        auto probe = ParseProbeRequest(h, f);
        if (!probe) {
            return;
        }
        // Logging and answering are separate decisions: a request for another SSID, or one heard
        // while silent, is still recorded.
        if (h.addr1 == config_.mac || h.addr1 == kBroadcast) {
            r.kind = IbssReceived::Kind::ProbeRequest;
            r.ssid = probe->ssid;
            r.rates = probe->rates;
            received_.push_back(std::move(r));
        }
        if (ProbeAsksFor(h, *probe, config_.mac, bssid_, ssid_) && lastBeaconMine_ && !silent_) {
            out.push_back(BuildProbeResponse(h.addr2, config_.mac, bssid_, Description(), sequence_.Next()));
            // Counted when the reply is queued, before Hear sends it.
            probesAnswered_++;
        }
    } else if (h.Is(Type::Management, Subtype::Beacon) ||
               (h.Is(Type::Management, Subtype::ProbeResponse) && h.addr1 == config_.mac)) {
        const bool response = h.subtype == uint8_t(Subtype::ProbeResponse);
        auto bss = ParseBssDescription(h, f);
        // The header alone decides this, whatever the body holds. The flag stays false until this
        // peer sends its next beacon.
        if (!response && h.addr3 == bssid_) {
            lastBeaconMine_ = false;
        }
        // A probe response to this peer is kept for any network. A beacon must match the SSID and
        // have the IBSS bit, but may come from another BSSID.
        if (bss && (response || (bss->ssid == ssid_ && (bss->capability & kCapIbss) != 0))) {
            seen_.push_back({h.addr2, response, std::move(*bss), heard.rssi});
        }
    } else if (h.Is(Type::Management, Subtype::Auth) && h.addr1 == config_.mac) {
        if (auto auth = ParseAuth(h, f)) {
            r.kind = IbssReceived::Kind::Authentication;
            r.auth = *auth;
            received_.push_back(std::move(r));
        }
    } else if (h.Is(Type::Management, Subtype::Deauth) && h.addr1 == config_.mac) {
        if (auto reason = ParseReason(h, f)) {
            r.kind = IbssReceived::Kind::Deauthentication;
            r.reason = *reason;
            received_.push_back(std::move(r));
        }
    } else if (h.type == Type::Data && (h.flags & (kFlagToDs | kFlagFromDs)) == 0 && h.addr3 == bssid_ &&
               (h.addr1 == config_.mac || h.addr1 == kBroadcast)) {
        // Null frames are dropped here, as ParseData returns nothing for them. Protected ones are
        // kept, with EtherType 0 and the whole body as payload.
        if (auto data = ParseData(h, f)) {
            data_.push_back({data->sa, data->da, data->isProtected, data->etherType, std::move(data->payload)});
        }
    }
}

MacAddress IbssPeer::Bssid() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return bssid_;
}

std::string IbssPeer::Ssid() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return ssid_;
}

// Applies to the next frame built and to the filter on heard frames. lastBeaconMine_ and the logs
// stay as they were.
void IbssPeer::SetBssid(const MacAddress &bssid)
{
    std::lock_guard<std::mutex> lk(mu_);
    bssid_ = bssid;
}

void IbssPeer::SetSsid(const std::string &ssid)
{
    std::lock_guard<std::mutex> lk(mu_);
    ssid_ = ssid;
}

// Stops beacons and probe answers only; frames are still logged, and the explicit Send methods
// still transmit.
void IbssPeer::SetSilent(bool silent)
{
    silent_ = silent;
}

// Returns a copy taken under mu_, so the caller can walk it while Hear keeps adding. Reading does
// not clear the log.
std::vector<IbssSeen> IbssPeer::Seen() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
}

std::vector<IbssData> IbssPeer::DataFrames() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return data_;
}

std::vector<IbssReceived> IbssPeer::Received() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
}

uint64_t IbssPeer::BeaconsSent() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return beaconsSent_;
}

uint64_t IbssPeer::ProbesAnswered() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return probesAnswered_;
}

void IbssPeer::SendBuilt(const std::function<Bytes(const MacAddress &bssid, uint16_t sequence)> &build)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The callback runs under mu_, so BSSID and sequence number are taken together. It must
        // use its arguments and not call Bssid(), which would lock again.
        f = build(bssid_, sequence_.Next());
    }
    Send({std::move(f)});
}

void IbssPeer::SendProbeRequest(const std::string &ssid)
{
    // Ignores the BSSID argument, since the request goes to the broadcast address and broadcast
    // BSSID to reach any network.
    SendBuilt([&](const MacAddress &, uint16_t sequence) {
        return BuildProbeRequest(config_.mac, kBroadcast, kBroadcast, ssid, config_.rates, sequence);
    });
}

void IbssPeer::SendData(const MacAddress &da, uint16_t etherType, const Bytes &payload)
{
    SendBuilt([&](const MacAddress &bssid, uint16_t sequence) {
        return BuildData(DataDirection::Ibss, da, config_.mac, bssid, etherType, payload, sequence);
    });
}

// Sends only the first open-system transaction. An answer is not waited for; it turns up in
// Received().
void IbssPeer::SendAuthentication(const MacAddress &da)
{
    SendBuilt([&](const MacAddress &bssid, uint16_t sequence) {
        return BuildAuth(da, config_.mac, bssid, Auth{kAuthOpenSystem, 1, kStatusSuccess, std::nullopt}, sequence);
    });
}

void IbssPeer::SendDeauthentication(const MacAddress &da, uint16_t reason)
{
    SendBuilt([&](const MacAddress &bssid, uint16_t sequence) {
        return BuildReasonFrame(Subtype::Deauth, da, config_.mac, bssid, reason, sequence);
    });
}

}  // namespace tavro::sim
