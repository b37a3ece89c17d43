// The IBSS member's beacons, probe handling and data.
#include "sim/peers/ibss_peer.h"

namespace tavro::sim {

using namespace frames;

IbssPeer::IbssPeer(Air &air, IbssConfig config, const std::string &name)
    : Peer(air, name, config.channel), config_(std::move(config)), lastBeaconMine_(config_.beacons)
{
    AttachToAir();
    if (config_.beacons) {
        beacon_ = std::make_unique<BeaconTimer>(name + " beacons", config_.beaconIntervalTu, [this] { SendBeacon(); });
    }
}

IbssPeer::~IbssPeer()
{
    beacon_.reset();
    DetachFromAir();
}

BssDescription IbssPeer::Description() const
{
    BssDescription b;
    b.timestamp = Tsf();
    b.beaconIntervalTu = config_.beaconIntervalTu;
    b.capability = uint16_t((config_.capability | kCapIbss) & ~kCapEss);
    b.ssid = config_.ssid;
    b.rates = config_.rates;
    b.channel = Channel();
    b.atimWindow = config_.atimWindow;
    return b;
}

void IbssPeer::SendBeacon()
{
    const BssDescription b = Description();
    Bytes beacon;
    {
        std::lock_guard<std::mutex> lk(mu_);
        beacon = BuildBeacon(config_.mac, config_.bssid, b, sequence_.Next());
        lastBeaconMine_ = true;
    }
    Send({std::move(beacon)});
    // Counted once it is on the air, waits woken again (see the access point).
    {
        std::lock_guard<std::mutex> lk(mu_);
        beaconsSent_++;
    }
    tavro::plat::SchedulerNotify();
}

void IbssPeer::Hear(const HeardFrame &heard)
{
    const Bytes &f = heard.frame;
    auto h = ParseHeader(f);
    if (!h) {
        return;
    }
    std::vector<Bytes> out;
    if (h->Is(Type::Management, Subtype::ProbeRequest)) {
        auto probe = ParseProbeRequest(*h, f);
        if (probe && ProbeAsksFor(*h, *probe, config_.mac, config_.bssid, config_.ssid)) {
            const BssDescription b = Description();
            std::lock_guard<std::mutex> lk(mu_);
            if (lastBeaconMine_) {
                out.push_back(BuildProbeResponse(h->addr2, config_.mac, config_.bssid, b, sequence_.Next()));
                probesAnswered_++;
            }
        }
    } else if (h->Is(Type::Management, Subtype::Beacon) ||
               (h->Is(Type::Management, Subtype::ProbeResponse) && h->addr1 == config_.mac)) {
        const bool response = h->subtype == uint8_t(Subtype::ProbeResponse);
        auto bss = ParseBssDescription(*h, f);
        if (!response && h->addr3 == config_.bssid) {
            std::lock_guard<std::mutex> lk(mu_);
            lastBeaconMine_ = false;
        }
        if (bss && (response || (bss->ssid == config_.ssid && (bss->capability & kCapIbss) != 0))) {
            std::lock_guard<std::mutex> lk(mu_);
            seen_.push_back({h->addr2, response, std::move(*bss), heard.rssi});
        }
    } else if (h->type == Type::Data && (h->flags & (kFlagToDs | kFlagFromDs)) == 0 && h->addr3 == config_.bssid &&
               (h->addr1 == config_.mac || h->addr1 == kBroadcast)) {
        auto data = ParseData(*h, f);
        if (data) {
            std::lock_guard<std::mutex> lk(mu_);
            data_.push_back({data->sa, data->da, data->isProtected, data->etherType, std::move(data->payload)});
        }
    }
    Send(std::move(out));
}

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

void IbssPeer::SendProbeRequest(const std::string &ssid)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        f = BuildProbeRequest(config_.mac, kBroadcast, kBroadcast, ssid, config_.rates, sequence_.Next());
    }
    Send({std::move(f)});
}

void IbssPeer::SendData(const MacAddress &da, uint16_t etherType, const Bytes &payload)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        f = BuildData(DataDirection::Ibss, da, config_.mac, config_.bssid, etherType, payload, sequence_.Next());
    }
    Send({std::move(f)});
}

}  // namespace tavro::sim
