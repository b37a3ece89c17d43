// The client station's requests and what it makes of the answers.
#include "sim/peers/client_station.h"

namespace tavro::sim {

using namespace frames;

const char *ClientStateName(ClientState state)
{
    switch (state) {
    case ClientState::Idle:
        return "Idle";
    case ClientState::Authenticating:
        return "Authenticating";
    case ClientState::Authenticated:
        return "Authenticated";
    case ClientState::Associating:
        return "Associating";
    case ClientState::Associated:
        return "Associated";
    }
    return "?";
}

ClientStation::ClientStation(Air &air, ClientConfig config, const std::string &name)
    : Peer(air, name, config.channel), config_(std::move(config))
{
    AttachToAir();
}

ClientStation::~ClientStation()
{
    StopProbing();
    DetachFromAir();
}

void ClientStation::StartProbing(const std::string &ssid, uint16_t intervalTu)
{
    StopProbing();
    prober_ = std::make_unique<BeaconTimer>(Name() + " probes", intervalTu, [this, ssid] { SendProbeRequest(ssid); });
}

void ClientStation::StopProbing() { prober_.reset(); }

void ClientStation::Hear(const HeardFrame &heard)
{
    auto h = ParseHeader(heard.frame);
    if (!h) {
        return;
    }
    std::vector<Bytes> out;
    {
        std::lock_guard<std::mutex> lk(mu_);
        HearLocked(*h, heard, out);
    }
    Send(std::move(out));
}

void ClientStation::HearLocked(const Header &h, const HeardFrame &heard, std::vector<Bytes> &out)
{
    const Bytes &f = heard.frame;
    if (h.Is(Type::Management, Subtype::Beacon) ||
        (h.Is(Type::Management, Subtype::ProbeResponse) && h.addr1 == config_.mac)) {
        if (auto bss = ParseBssDescription(h, f)) {
            const bool beacon = h.subtype == uint8_t(Subtype::Beacon);
            records_.push_back({beacon ? ClientRecord::Kind::Beacon : ClientRecord::Kind::ProbeResponse, h.addr3, 0, 0,
                                std::move(*bss), heard.rssi});
        }
    } else if (h.addr1 != config_.mac) {
        // Everything else the station takes must be addressed to it.
    } else if (h.Is(Type::Management, Subtype::Auth)) {
        auto auth = ParseAuth(h, f);
        if (auth && auth->transaction == 2) {
            records_.push_back({ClientRecord::Kind::AuthResponse, h.addr2, auth->status, 0, std::nullopt, heard.rssi});
            if (state_ == ClientState::Authenticating && bssid_ == h.addr2) {
                state_ = auth->status == kStatusSuccess ? ClientState::Authenticated : ClientState::Idle;
                if (state_ == ClientState::Authenticated && connecting_) {
                    out.push_back(AssocFrame(h.addr2, connectSsid_, std::nullopt));
                    state_ = ClientState::Associating;
                }
                connecting_ = false;
            }
        }
    } else if (h.Is(Type::Management, Subtype::AssocResponse) || h.Is(Type::Management, Subtype::ReassocResponse)) {
        if (auto response = ParseAssocResponse(h, f)) {
            const bool re = h.subtype == uint8_t(Subtype::ReassocResponse);
            records_.push_back({re ? ClientRecord::Kind::ReassocResponse : ClientRecord::Kind::AssocResponse, h.addr2,
                                response->status, response->aid, std::nullopt, heard.rssi});
            if (state_ == ClientState::Associating && bssid_ == h.addr2) {
                const bool ok = response->status == kStatusSuccess;
                state_ = ok ? ClientState::Associated : ClientState::Authenticated;
                aid_ = ok ? response->aid : 0;
            }
        }
    } else if (h.Is(Type::Management, Subtype::Deauth) || h.Is(Type::Management, Subtype::Disassoc)) {
        if (auto reason = ParseReason(h, f)) {
            const bool deauth = h.subtype == uint8_t(Subtype::Deauth);
            records_.push_back({deauth ? ClientRecord::Kind::Deauth : ClientRecord::Kind::Disassoc, h.addr2, *reason,
                                0, std::nullopt, heard.rssi});
            if (bssid_ == h.addr2) {
                aid_ = 0;
                if (deauth) {
                    state_ = ClientState::Idle;
                    bssid_.reset();
                } else if (state_ == ClientState::Associated || state_ == ClientState::Associating) {
                    state_ = ClientState::Authenticated;
                }
            }
        }
    } else if (h.type == Type::Data && (h.flags & (kFlagToDs | kFlagFromDs)) == kFlagFromDs &&
               state_ == ClientState::Associated && bssid_ == h.addr2) {
        if (auto data = ParseData(h, f)) {
            data_.push_back({data->sa, data->da, data->isProtected, data->etherType, std::move(data->payload)});
        }
    }
}

Bytes ClientStation::AssocFrame(const MacAddress &bssid, const std::string &ssid, std::optional<MacAddress> currentAp)
{
    AssocRequest r;
    r.capability = config_.capability;
    r.listenInterval = config_.listenInterval;
    r.currentAp = currentAp;
    r.ssid = ssid;
    r.rates = config_.rates;
    return BuildAssocRequest(bssid, config_.mac, r, sequence_.Next());
}

void ClientStation::SendProbeRequest(const std::string &ssid, const MacAddress &bssid)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        f = BuildProbeRequest(config_.mac, bssid, bssid, ssid, config_.rates, sequence_.Next());
    }
    Send({std::move(f)});
}

void ClientStation::Authenticate(const MacAddress &bssid)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        state_ = ClientState::Authenticating;
        bssid_ = bssid;
        aid_ = 0;
        connecting_ = false;
        f = BuildAuth(bssid, config_.mac, bssid, Auth{kAuthOpenSystem, 1, kStatusSuccess, std::nullopt},
                      sequence_.Next());
    }
    Send({std::move(f)});
}

void ClientStation::Connect(const MacAddress &bssid, const std::string &ssid)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        state_ = ClientState::Authenticating;
        bssid_ = bssid;
        aid_ = 0;
        connecting_ = true;
        connectSsid_ = ssid;
        f = BuildAuth(bssid, config_.mac, bssid, Auth{kAuthOpenSystem, 1, kStatusSuccess, std::nullopt},
                      sequence_.Next());
    }
    Send({std::move(f)});
}

void ClientStation::Associate(const MacAddress &bssid, const std::string &ssid)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        state_ = ClientState::Associating;
        bssid_ = bssid;
        f = AssocFrame(bssid, ssid, std::nullopt);
    }
    Send({std::move(f)});
}

void ClientStation::Reassociate(const MacAddress &bssid, const std::string &ssid, const MacAddress &currentAp)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        state_ = ClientState::Associating;
        bssid_ = bssid;
        f = AssocFrame(bssid, ssid, currentAp);
    }
    Send({std::move(f)});
}

void ClientStation::Deauthenticate(uint16_t reason)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!bssid_) {
            return;
        }
        f = BuildReasonFrame(Subtype::Deauth, *bssid_, config_.mac, *bssid_, reason, sequence_.Next());
        state_ = ClientState::Idle;
        bssid_.reset();
        aid_ = 0;
    }
    Send({std::move(f)});
}

void ClientStation::Disassociate(uint16_t reason)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!bssid_) {
            return;
        }
        f = BuildReasonFrame(Subtype::Disassoc, *bssid_, config_.mac, *bssid_, reason, sequence_.Next());
        state_ = ClientState::Authenticated;
        aid_ = 0;
    }
    Send({std::move(f)});
}

void ClientStation::SendData(const MacAddress &da, uint16_t etherType, const Bytes &payload)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        const MacAddress bssid = bssid_.value_or(kBroadcast);
        f = BuildData(DataDirection::ToAp, da, config_.mac, bssid, etherType, payload, sequence_.Next());
    }
    Send({std::move(f)});
}

ClientState ClientStation::State() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return state_;
}

std::optional<MacAddress> ClientStation::Bssid() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return bssid_;
}

uint16_t ClientStation::Aid() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return aid_;
}

std::vector<ClientRecord> ClientStation::Records() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return records_;
}

std::vector<ClientData> ClientStation::DataFrames() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return data_;
}

}  // namespace tavro::sim
