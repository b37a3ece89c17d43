// The client station's requests and what it makes of the answers.
#include "sim/peers/client_station.h"

#include "sim/peers/ciphers.h"

namespace tavro::sim {

using namespace frames;

namespace {

// The lowest bit of the first octet marks a group address; broadcast counts as one too.
bool IsGroup(const MacAddress &address) { return (address[0] & 0x01) != 0; }

}  // namespace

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

// Attaching happens in the body, once the members that Hear works on have been constructed.
ClientStation::ClientStation(Air &air, ClientConfig config, const std::string &name)
    : Peer(air, name, config.channel), config_(std::move(config))
{
    AttachToAir();
}

// The probe thread calls SendProbeRequest on this object, so it is joined first. Detaching then
// comes before the members that Hear uses are destroyed.
ClientStation::~ClientStation()
{
    StopProbing();
    DetachFromAir();
}

void ClientStation::StartProbing(const std::string &ssid, uint16_t intervalTu)
{
    // Without this the old timer would keep running until the assignment below, alongside the new
    // one. It also means that an interval of 0, for which BeaconTimer throws, leaves probing
    // stopped.
    StopProbing();
    prober_ = std::make_unique<BeaconTimer>(Name() + " probes", intervalTu, [this, ssid] { SendProbeRequest(ssid); });
}

// Destroying the timer joins its thread, whose task locks mu_. Calling this with mu_ held could
// therefore deadlock.
void ClientStation::StopProbing() { prober_.reset(); }

// Answers are collected in out while mu_ is held and sent after it is released, so that mu_ is not
// held across Send.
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

// Sorts one frame by type, records it and moves the connection state; mu_ must be held. Responses
// are recorded even when unexpected, but they change the state only if they come from bssid_ while
// the station is waiting for them.
void ClientStation::HearLocked(const Header &h, const HeardFrame &heard, std::vector<Bytes> &out)
{
    const Bytes &f = heard.frame;
    // Beacons are taken from any BSS, probe responses only when addressed to this station. One
    // meant for another station ends in the empty branch below.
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
        // Transaction 2 is the AP's answer to the opening request; other numbers are neither
        // recorded nor acted on.
        if (auth && auth->transaction == 2) {
            records_.push_back({ClientRecord::Kind::AuthResponse, h.addr2, auth->status, 0, std::nullopt, heard.rssi});
            if (state_ == ClientState::Authenticating && bssid_ == h.addr2) {
                state_ = auth->status == kStatusSuccess ? ClientState::Authenticated : ClientState::Idle;
                // This is the second half of Connect. The security state is prepared before the
                // request is queued, so the supplicant exists by the time the AP can start the
                // handshake.
                if (state_ == ClientState::Authenticated && connecting_) {
                    BeginSecurity(h.addr2, connectSsid_);
                    out.push_back(AssocFrame(h.addr2, connectSsid_, std::nullopt));
                    state_ = ClientState::Associating;
                }
                // Cleared on failure as well as success, so one Connect leads to at most one
                // automatic association request.
                connecting_ = false;
            }
        }
    } else if (h.Is(Type::Management, Subtype::AssocResponse) || h.Is(Type::Management, Subtype::ReassocResponse)) {
        if (auto response = ParseAssocResponse(h, f)) {
            const bool re = h.subtype == uint8_t(Subtype::ReassocResponse);
            records_.push_back({re ? ClientRecord::Kind::ReassocResponse : ClientRecord::Kind::AssocResponse, h.addr2,
                                response->status, response->aid, std::nullopt, heard.rssi});
            // A refusal falls back to Authenticated rather than Idle, since the authentication
            // itself still stands.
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
            // Only a notice from the current BSS ends the link; one from elsewhere is just
            // recorded. The keys go in both cases, but a disassociation keeps bssid_ and steps
            // back only from Associating or Associated.
            if (bssid_ == h.addr2) {
                aid_ = 0;
                supplicant_.reset();
                pairwise_.reset();
                group_.reset();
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
        OnData(h, f, out);
    }
    // Group frames are not addressed to the station's own MAC, so the chain above leaves them in
    // its empty branch and they are handled here. A frame to an individual address fails IsGroup
    // and is not delivered twice.
    if (h.type == Type::Data && (h.flags & (kFlagToDs | kFlagFromDs)) == kFlagFromDs && IsGroup(h.addr1) &&
        state_ == ClientState::Associated && bssid_ == h.addr2) {
        OnData(h, f, out);
    }
}

// Opens a data frame if it is protected, feeds the handshake if it is EAPOL, and records whatever
// is accepted. Called with mu_ held; handshake replies go to out for Hear to send.
void ClientStation::OnData(const Header &h, const Bytes &f, std::vector<Bytes> &out)
{
    Bytes plain = f;
    const bool isProtected = (h.flags & kFlagProtected) != 0;
    const bool group = IsGroup(h.addr1);
    if (isProtected) {
        std::optional<CcmpKey> &key = group ? group_ : pairwise_;
        // With no key installed nothing is opened, and the test below stops at the empty result
        // before it touches key.
        auto opened = key ? cipher::CcmpDecrypt(key->tk, f) : std::nullopt;
        // Packet numbers must rise but may skip: after 5, 7 is accepted and a late 6 is then
        // refused. The counter moves only after the MIC has verified, so a forged frame cannot
        // push it ahead.
        if (!opened || opened->pn <= key->lastRxPn) {
            refused_++;
            return;
        }
        key->lastRxPn = opened->pn;
        plain = std::move(opened->mpdu);
    }
    // Parsed again because decryption returns a new MPDU, with the Protected flag cleared and the
    // CCMP header and MIC gone.
    auto plainHeader = ParseHeader(plain);
    auto data = plainHeader ? ParseData(*plainHeader, plain) : std::nullopt;
    if (!data) {
        return;
    }
    // EAPOL that arrives protected is not counted here: it is recorded like other data and does
    // not reach the supplicant.
    const bool eapol = !isProtected && data->etherType == rsn::kEtherTypeEapol;
    // A non-empty pmk_ is the sign that this station uses WPA2; BeginSecurity fills it when a
    // passphrase is configured.
    if (!pmk_.empty() && !isProtected && !eapol) {
        refused_++;  // under WPA2 only EAPOL comes in the clear
        return;
    }
    if (eapol && supplicant_ && !group) {
        if (auto reply = supplicant_->Receive(data->payload)) {
            // The reply is built as plain data and never passes through CcmpEncrypt, even when it
            // is the one that completes the handshake.
            out.push_back(BuildData(DataDirection::ToAp, h.addr2, config_.mac, h.addr2, rsn::kEtherTypeEapol, *reply,
                                    sequence_.Next()));
            // Keys are installed once per handshake. If the supplicant answers a repeated message
            // later, the existing key stays, so nextPn does not restart at 1 and reuse nonces, and
            // lastRxPn does not drop back and admit old frames.
            if (supplicant_->Done() && !pairwise_) {
                pairwise_ = CcmpKey{supplicant_->Keys().tk, 0, 1, 0};
                const rsn::Gtk &gtk = supplicant_->GroupKey();
                // The group counter starts from the value the handshake supplied: with 40, group
                // frame 40 is refused and 41 accepted.
                group_ = CcmpKey{gtk.key, gtk.keyId, 1, supplicant_->GroupRsc()};
            }
        }
    }
    data_.push_back({data->sa, data->da, isProtected, group, data->etherType, std::move(data->payload)});
}

// Both the association request and the supplicant take the element from here, so the two agree on
// what the station announced.
Bytes ClientStation::RsnElement() const
{
    return config_.rsnElement.empty() ? rsn::RsnElementPskCcmp() : config_.rsnElement;
}

// Discards the previous keys and handshake first, so that each association starts afresh. Without
// a passphrase supplicant_ stays null and data travels in the clear.
void ClientStation::BeginSecurity(const MacAddress &bssid, const std::string &ssid)
{
    supplicant_.reset();
    pairwise_.reset();
    group_.reset();
    if (config_.passphrase.empty()) {
        return;
    }
    // The PMK depends on the passphrase and the SSID. The passphrase cannot change after
    // construction, so only a different SSID calls for a new derivation.
    if (pmk_.empty() || pmkSsid_ != ssid) {
        pmk_ = rsn::PmkFromPassphrase(config_.passphrase, ssid);
        pmkSsid_ = ssid;
    }
    supplicant_ = std::make_unique<rsn::Supplicant>(
        pmk_, bssid, config_.mac, RsnElement(),
        config_.apRsnElement.empty() ? rsn::RsnElementPskCcmp() : config_.apRsnElement);
}

Bytes ClientStation::AssocFrame(const MacAddress &bssid, const std::string &ssid, std::optional<MacAddress> currentAp)
{
    AssocRequest r;
    r.capability = config_.capability;
    r.listenInterval = config_.listenInterval;
    r.currentAp = currentAp;
    r.ssid = ssid;
    r.rates = config_.rates;
    if (!config_.passphrase.empty()) {
        r.extraElements = RsnElement();
    }
    Bytes f = BuildAssocRequest(bssid, config_.mac, r, sequence_.Next());
    // The frame is built normally and then cut back to its fixed fields: kHeaderSize + 4 bytes, or
    // kHeaderSize + 10 for a reassociation.
    if (config_.rawAssocElements) {
        // Header, capability, listen interval and (reassociation) the current AP.
        const size_t fixed = kHeaderSize + 4 + (currentAp ? 6 : 0);
        f.resize(fixed);
        f.insert(f.end(), config_.rawAssocElements->begin(), config_.rawAssocElements->end());
    }
    return f;
}

// Also runs on the probe thread, so the shared sequence counter is advanced under mu_. The bssid
// argument serves as both destination and BSSID.
void ClientStation::SendProbeRequest(const std::string &ssid, const MacAddress &bssid)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        f = BuildProbeRequest(config_.mac, bssid, bssid, ssid, config_.rates, sequence_.Next());
    }
    Send({std::move(f)});
}

// The state is set before the frame leaves, because the answer may be heard before Send returns.
// With connecting_ cleared, a success stops at Authenticated.
void ClientStation::Authenticate(const MacAddress &bssid, uint16_t algorithm, uint16_t transaction)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        state_ = ClientState::Authenticating;
        bssid_ = bssid;
        aid_ = 0;
        connecting_ = false;
        f = BuildAuth(bssid, config_.mac, bssid, Auth{algorithm, transaction, kStatusSuccess, std::nullopt},
                      sequence_.Next());
    }
    Send({std::move(f)});
}

// Sends only the authentication request and returns without waiting. HearLocked sends the
// association request when a successful answer arrives, using the SSID stored here.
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

// The current state is not checked, so the request goes out even if no authentication came before
// it.
void ClientStation::Associate(const MacAddress &bssid, const std::string &ssid)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        state_ = ClientState::Associating;
        bssid_ = bssid;
        BeginSecurity(bssid, ssid);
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
        BeginSecurity(bssid, ssid);
        f = AssocFrame(bssid, ssid, currentAp);
    }
    Send({std::move(f)});
}

void ClientStation::Deauthenticate(uint16_t reason)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Without a current BSS there is nobody to address, so nothing is sent and the state stays
        // as it is.
        if (!bssid_) {
            return;
        }
        // Built before the reset below, since it still reads bssid_.
        f = BuildReasonFrame(Subtype::Deauth, *bssid_, config_.mac, *bssid_, reason, sequence_.Next());
        state_ = ClientState::Idle;
        bssid_.reset();
        aid_ = 0;
        supplicant_.reset();
        pairwise_.reset();
        group_.reset();
    }
    Send({std::move(f)});
}

// Unlike Deauthenticate, this keeps bssid_, so the station still has a BSS to address afterwards.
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
        supplicant_.reset();
        pairwise_.reset();
        group_.reset();
    }
    Send({std::move(f)});
}

void ClientStation::SendData(const MacAddress &da, uint16_t etherType, const Bytes &payload,
                             std::optional<uint64_t> pn)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Without a BSS the frame still goes out, with broadcast as its BSSID.
        const MacAddress bssid = bssid_.value_or(kBroadcast);
        f = BuildData(DataDirection::ToAp, da, config_.mac, bssid, etherType, payload, sequence_.Next());
        if (pairwise_) {
            // nextPn advances only when the caller gives no packet number. It starts at 1 because
            // 0 would fail a receiver's test for a number above its initial 0.
            f = *cipher::CcmpEncrypt(pairwise_->tk, f, pn ? *pn : pairwise_->nextPn++, pairwise_->keyId);
        }
    }
    Send({std::move(f)});
}

void ClientStation::SendRaw(const Bytes &mpdu) { Send({mpdu}); }

// The pairwise key is installed only when the supplicant reports completion, so this stays false
// on an open network and turns false again once the link is dropped.
bool ClientStation::HandshakeDone() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return pairwise_.has_value();
}

uint64_t ClientStation::RefusedData() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return refused_;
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

// Returns a copy made under the lock, so the caller can go through it while Hear keeps adding
// records.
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
