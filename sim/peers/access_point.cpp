// The access point's management and data handling.
#include "sim/peers/access_point.h"

#include <algorithm>
#include <stdexcept>

#include "sim/peers/ciphers.h"
#include "sim/peers/rsn.h"

namespace tavro::sim {

using namespace frames;

namespace {

// Plays an access point on a simulated air: it beacons, answers probes, admits stations, runs the
// WPA2 handshake and exchanges data. Hear parses a frame, takes mu_ and passes it to a handler,
// which updates the shared station, key and event records and appends replies to a list that is
// sent after mu_ is released. A station passes through authentication, association and, with a
// passphrase, a key handshake that a timer thread resends. Decipher opens incoming data and
// DataMpdus fragments and encrypts outgoing data. The private helpers expect mu_ to be held, and
// pointers from FindStation last only until stations_ grows or shrinks.
ApStation *FindStation(std::vector<ApStation> &stations, const MacAddress &mac)
{
    auto it = std::find_if(stations.begin(), stations.end(), [&](const ApStation &s) { return s.mac == mac; });
    return it == stations.end() ? nullptr : &*it;
}

// Every basic rate of the BSS is among the station's rates.
bool SupportsBasicRates(const std::vector<uint8_t> &bss, const std::vector<uint8_t> &station)
{
    // The top bit marks a rate as basic and is masked off before comparing, so a station may list
    // the rate with or without it. A BSS with no basic rates accepts any station.
    return std::all_of(bss.begin(), bss.end(), [&](uint8_t r) {
        return (r & kBasicRate) == 0 || std::any_of(station.begin(), station.end(), [r](uint8_t s) {
                   return (s & 0x7F) == (r & 0x7F);
               });
    });
}

// The default beacon offset: a multiple of 100 us under 100 ms, mixed from
// every byte of the BSSID (FNV-1a).
uint32_t BeaconOffsetUs(const MacAddress &bssid)
{
    // The same BSSID gives the same offset on each run. A hash ending in 456 gives 45600 us.
    uint32_t hash = 2166136261u;
    for (uint8_t b : bssid) {
        hash = (hash ^ b) * 16777619u;
    }
    return (hash % 1000) * 100;
}

// One second counted in units of 100 ns.
constexpr int64_t kSecond100ns = 10'000'000;
constexpr size_t kChallengeSize = 128;
// Each handshake message goes out at most this often: once and three times again.
constexpr unsigned kKeyMessageSends = 4;

// The RSN element among a request's elements, ID and length included.
std::optional<Bytes> RsnElementOf(const Bytes &elements)
{
    // Elements that fail to parse are treated like a missing RSN element.
    auto parsed = ParseElements(elements.data(), elements.size());
    const Element *e = parsed ? FindElement(*parsed, kEidRsn) : nullptr;
    if (e == nullptr) {
        return std::nullopt;
    }
    // The parsed element holds only its data, so the two leading bytes are put back for the RSN
    // functions, which take the element whole. The size fits one byte because an element's length
    // field is one byte.
    Bytes whole{kEidRsn, uint8_t(e->data.size())};
    whole.insert(whole.end(), e->data.begin(), e->data.end());
    return whole;
}

}  // namespace

// The base class is initialised first, so the channel is read from config before config is moved
// into config_.
AccessPoint::AccessPoint(Air &air, ApConfig config, const std::string &name)
    : Peer(air, name, config.channel), config_(std::move(config))
{
    // The lower bound leaves room for a body in each fragment: 64 bytes less a 24-byte header, 16
    // bytes of CCMP overhead and a 4-byte FCS leaves 20. Zero turns fragmentation off.
    if (config_.fragmentationThreshold != 0 && config_.fragmentationThreshold < 64) {
        throw std::invalid_argument("a fragmentation threshold below 64 bytes");
    }
    if (!config_.wepKey.empty()) {
        if ((config_.wepKey.size() != 5 && config_.wepKey.size() != 13) || config_.wepKeyId > 3) {
            throw std::invalid_argument("a WEP key has 5 or 13 bytes and a key id of 0-3");
        }
        // The last value is the first IV to use.
        wep_ = WepKey{config_.wepKey, config_.wepKeyId, 1};
    }
    if (!config_.passphrase.empty()) {
        if (config_.gtkKeyId < 1 || config_.gtkKeyId > 3) {
            throw std::invalid_argument("a group key id of 1-3");
        }
        // A non-empty pmk_ is what the other methods test to see whether this is a WPA2 network.
        // The SSID goes into the derivation, so the same passphrase gives another key under
        // another name.
        pmk_ = rsn::PmkFromPassphrase(config_.passphrase, config_.ssid);
        // The group key is random for each access point object, and its packet numbers start at 1.
        group_ = CcmpKey{rsn::RandomBytes(rsn::kCcmpKeyLength), config_.gtkKeyId, 1};
    }
    // The keys are set before this because frames can reach Hear once the object is on the air.
    AttachToAir();
    if (config_.beacons) {
        // The offset is in microseconds and the timer takes units of 100 ns: 45600 us is passed as
        // 456000. An offset from the configuration replaces the one derived from the BSSID.
        beacon_ = std::make_unique<BeaconTimer>(name + " beacons", config_.beaconIntervalTu, [this] { SendBeacon(); },
                                                int64_t(config_.beaconOffsetUs.value_or(BeaconOffsetUs(config_.bssid))) * 10);
    }
    // Last: nothing after it can throw and leave the thread running.
    if (!pmk_.empty()) {
        handshakeTimer_ = tavro::plat::KnownThread(name + " handshakes", [this] { RunHandshakeTimer(); });
    }
}

// Both the handshake thread and the beacon timer call back into this object and send on the air,
// so they are ended before it detaches.
AccessPoint::~AccessPoint()
{
    if (handshakeTimer_.Joinable()) {
        // The flag is set before the notification, so that a woken thread finds its wait condition
        // true and leaves its loop.
        stopTimer_ = true;
        tavro::plat::SchedulerNotify();
        handshakeTimer_.Join();
    }
    beacon_.reset();
    DetachFromAir();
}

// Shared by beacons and probe responses. It takes no lock, since the configuration and pmk_ it
// reads are not changed here after construction.
BssDescription AccessPoint::Description(bool beacon) const
{
    BssDescription b;
    b.timestamp = Tsf();
    b.beaconIntervalTu = config_.beaconIntervalTu;
    b.capability = uint16_t(config_.capability | kCapEss);
    b.ssid = config_.ssid;
    // Hiding applies to beacons alone: the name is either dropped or replaced by as many zero
    // bytes as it has characters. A probe response carries the real name.
    if (beacon && config_.hiddenSsid == ApConfig::HiddenSsid::Empty) {
        b.ssid.clear();
    } else if (beacon && config_.hiddenSsid == ApConfig::HiddenSsid::Zeros) {
        b.ssid.assign(config_.ssid.size(), '\0');
    }
    b.rates = config_.rates;
    b.channel = Channel();
    b.tim = true;
    if (!pmk_.empty()) {
        b.capability |= kCapPrivacy;
        b.extraElements = rsn::RsnElementPskCcmp();
    } else if (!config_.wepKey.empty()) {
        b.capability |= kCapPrivacy;
    }
    // Configured elements follow the RSN element, so they add to it and do not replace it.
    b.extraElements.insert(b.extraElements.end(), config_.extraElements.begin(), config_.extraElements.end());
    return b;
}

void AccessPoint::SendBeacon()
{
    const BssDescription b = Description(true);
    Bytes beacon;
    {
        // The sequence counter is shared with the handlers and the timer thread, so a number is
        // drawn under mu_.
        std::lock_guard<std::mutex> lk(mu_);
        beacon = BuildBeacon(config_.bssid, config_.bssid, b, sequence_.Next());
    }
    Send({std::move(beacon)});
    // Counted once it is on the air, so a test that waits for the count can
    // then wait for the air to deliver it. The air may deliver it, and wake
    // the waits, before the count moves: wake them again.
    {
        std::lock_guard<std::mutex> lk(mu_);
        beaconsSent_++;
    }
    tavro::plat::SchedulerNotify();
}

// Frames with an unreadable header are dropped. Replies gather in out and leave at the end, after
// the lock scopes have closed.
void AccessPoint::Hear(const HeardFrame &heard)
{
    const Bytes &f = heard.frame;
    auto h = ParseHeader(f);
    if (!h) {
        return;
    }
    std::vector<Bytes> out;
    if (h->Is(Type::Management, Subtype::ProbeRequest)) {
        auto probe = ParseProbeRequest(*h, f);
        // A hidden network answers a probe only when the probe names an SSID; a probe with an
        // empty SSID gets no reply.
        const bool named = probe && !probe->ssid.empty();
        if (probe && ProbeAsksFor(*h, *probe, config_.bssid, config_.bssid, config_.ssid) &&
            (config_.hiddenSsid == ApConfig::HiddenSsid::No || named)) {
            const BssDescription b = Description(false);
            std::lock_guard<std::mutex> lk(mu_);
            out.push_back(BuildProbeResponse(h->addr2, config_.bssid, config_.bssid, b, sequence_.Next()));
            events_.push_back({ApEvent::Kind::ProbeAnswered, h->addr2});
        }
    } else if (h->addr1 == config_.bssid && (h->type == Type::Data || h->addr3 == config_.bssid)) {
        // Management frames must carry the BSSID in address 3 as well. Data is exempt because
        // address 3 of a frame towards the access point holds the final destination.
        std::lock_guard<std::mutex> lk(mu_);
        // Updated before the frame is handled, so a refused frame counts too. A station first
        // created by this very frame gets its signal strength from the next one.
        if (ApStation *s = FindStation(stations_, h->addr2)) {
            s->rssi = heard.rssi;
        }
        if (h->type == Type::Data) {
            OnData(*h, f, heard.rssi, out);
        } else if (h->Is(Type::Management, Subtype::Auth)) {
            OnAuth(*h, f, out);
        } else if (h->Is(Type::Management, Subtype::AssocRequest) || h->Is(Type::Management, Subtype::ReassocRequest)) {
            OnAssoc(*h, f, out);
        } else if (h->Is(Type::Management, Subtype::Deauth) || h->Is(Type::Management, Subtype::Disassoc)) {
            auto reason = ParseReason(*h, f);
            ApStation *s = FindStation(stations_, h->addr2);
            // A frame without a readable reason, or from an unknown station, changes nothing and
            // leaves no event.
            if (reason && s != nullptr) {
                const bool deauth = h->subtype == uint8_t(Subtype::Deauth);
                events_.push_back({deauth ? ApEvent::Kind::DeauthReceived : ApEvent::Kind::DisassocReceived, h->addr2,
                                   *reason});
                // Must run before the erase: it looks the station up again but does not resize
                // stations_, so s stays valid for the lines below.
                ForgetSecurity(h->addr2);
                if (deauth) {
                    // The pointer's distance from the start of the vector gives the index to
                    // erase.
                    stations_.erase(stations_.begin() + (s - stations_.data()));
                } else {
                    // A disassociated station stays in the list, which means it is still
                    // authenticated and may associate again without a new authentication.
                    s->associated = false;
                    s->aid = 0;
                }
            }
        }
    }
    Send(std::move(out));
}

// Transaction 1 from the station: open system is answered with
// transaction 2; shared key (with a WEP key set) with transaction 2 and a
// challenge. A new authentication ends an association the station had.
void AccessPoint::OnAuth(const Header &h, const Bytes &f, std::vector<Bytes> &out)
{
    // The only protected authentication frame expected is the third of a shared key exchange,
    // which is handled separately.
    if ((h.flags & kFlagProtected) != 0) {
        OnSharedKey(h, f, out);
        return;
    }
    auto auth = ParseAuth(h, f);
    if (!auth) {
        return;
    }
    if (auth->transaction != 1) {
        // Transaction 3 comes protected. Even transactions are the
        // authenticator's own: ignored.
        if (auth->transaction % 2 == 1) {
            // An unprotected transaction 3, for example, is answered with transaction 4 and the
            // out-of-sequence status.
            Auth reply{auth->algorithm, uint16_t(auth->transaction + 1), kStatusAuthOutOfSequence, std::nullopt};
            out.push_back(BuildAuth(h.addr2, config_.bssid, config_.bssid, reply, sequence_.Next()));
        }
        return;
    }
    // Shared key counts as supported only with a configured WEP key; without one it is refused as
    // an unsupported algorithm.
    const bool shared = auth->algorithm == kAuthSharedKey && !config_.wepKey.empty();
    uint16_t status = kStatusSuccess;
    if (auth->algorithm != kAuthOpenSystem && !shared) {
        status = kStatusUnsupportedAuthAlgorithm;
    } else if (config_.refuseAuthWith != 0) {
        status = config_.refuseAuthWith;
    }
    Auth reply{auth->algorithm, 2, status, std::nullopt};
    if (status == kStatusSuccess && shared) {
        // Authenticated only once the reply holds the challenge.
        reply.challenge = rsn::RandomBytes(kChallengeSize);
        // A repeated request overwrites the earlier challenge, so only the latest one can be
        // answered. No event is recorded yet, as the outcome comes in OnSharedKey.
        challenges_[h.addr2] = *reply.challenge;
        out.push_back(BuildAuth(h.addr2, config_.bssid, config_.bssid, reply, sequence_.Next()));
        return;
    }
    // A refusal leaves an existing station entry and its keys as they were.
    if (status == kStatusSuccess) {
        AdmitStation(h.addr2);
    }
    out.push_back(BuildAuth(h.addr2, config_.bssid, config_.bssid, reply, sequence_.Next()));
    // Recorded for refusals too, so the status has to be read to tell them from successes.
    events_.push_back({ApEvent::Kind::Authenticated, h.addr2, status});
}

// Shared key, transaction 3: the station's reply under WEP, which must carry
// the challenge of transaction 2. Transaction 4 gives the verdict.
void AccessPoint::OnSharedKey(const Header &h, const Bytes &f, std::vector<Bytes> &out)
{
    if (config_.wepKey.empty()) {
        return;
    }
    // Uses the configured key, not wep_, so SetWepKey and ClearKeys have no influence on shared
    // key authentication.
    auto opened = cipher::WepDecrypt(config_.wepKey, f);
    // Each step runs only if the one before it succeeded, so a failed decryption ends as an empty
    // auth and is judged below.
    auto plainHeader = opened ? ParseHeader(opened->mpdu) : std::nullopt;
    auto auth = plainHeader ? ParseAuth(*plainHeader, opened->mpdu) : std::nullopt;
    auto pending = challenges_.find(h.addr2);
    uint16_t status = kStatusSuccess;
    // The missing challenge is tested first, both because it has its own status and because the
    // next branch reads the stored challenge. A reply without a challenge element compares unequal
    // and fails there.
    if (pending == challenges_.end()) {
        status = kStatusAuthOutOfSequence;
    } else if (!auth || auth->algorithm != kAuthSharedKey || auth->transaction != 3 ||
               auth->challenge != pending->second) {
        status = kStatusChallengeFailure;  // a wrong key fails the ICV or garbles the challenge
    }
    // A challenge serves for one attempt, whether it passes or fails. The erase comes before
    // AdmitStation, which removes the same entry and would leave this iterator invalid.
    if (pending != challenges_.end()) {
        challenges_.erase(pending);
    }
    if (status == kStatusSuccess) {
        AdmitStation(h.addr2);
    }
    Auth reply{kAuthSharedKey, 4, status, std::nullopt};
    out.push_back(BuildAuth(h.addr2, config_.bssid, config_.bssid, reply, sequence_.Next()));
    events_.push_back({ApEvent::Kind::Authenticated, h.addr2, status});
}

// Leaves the station authenticated but not associated. A known station keeps its entry, with its
// signal strength and earlier rates, but loses its association ID and keys.
void AccessPoint::AdmitStation(const MacAddress &mac)
{
    ForgetSecurity(mac);
    if (ApStation *s = FindStation(stations_, mac)) {
        s->associated = false;
        s->aid = 0;
    } else {
        ApStation fresh;
        fresh.mac = mac;
        stations_.push_back(fresh);
    }
}

// Gives the lowest free association ID: with 1 and 3 taken and room for four, it is 2. IDs held by
// stations that are no longer associated are free again. Zero is not a valid ID and means that the
// access point is full.
uint16_t AccessPoint::FreeAid() const
{
    for (uint16_t aid = 1; aid <= config_.maxStations; aid++) {
        if (std::none_of(stations_.begin(), stations_.end(),
                         [aid](const ApStation &s) { return s.associated && s.aid == aid; })) {
            return aid;
        }
    }
    return 0;
}

void AccessPoint::OnAssoc(const Header &h, const Bytes &f, std::vector<Bytes> &out)
{
    const bool re = h.subtype == uint8_t(Subtype::ReassocRequest);
    ApStation *s = FindStation(stations_, h.addr2);
    if (s == nullptr) {
        // A class 2 frame from a station that has not authenticated.
        out.push_back(BuildReasonFrame(Subtype::Deauth, h.addr2, config_.bssid, config_.bssid,
                                       kReasonClass2FromUnauthenticated, sequence_.Next()));
        events_.push_back({ApEvent::Kind::DeauthSent, h.addr2, kReasonClass2FromUnauthenticated});
        return;
    }
    auto request = ParseAssocRequest(h, f);
    // A malformed request is dropped without a reply or an event.
    if (!request) {
        return;
    }
    AssocResponse response;
    response.capability = uint16_t(config_.capability | kCapEss);
    response.rates = config_.rates;
    // A station that is already associated keeps its ID, so associating again works even when the
    // access point is full.
    const uint16_t aid = s->associated ? s->aid : FreeAid();
    // The first reason that applies decides the status: wrong SSID, missing basic rate, configured
    // refusal, then no free ID.
    if (request->ssid != config_.ssid) {
        response.status = kStatusUnspecified;
    } else if (!SupportsBasicRates(config_.rates, request->rates)) {
        response.status = kStatusBasicRatesUnsupported;
    } else if (config_.refuseAssocWith != 0) {
        response.status = config_.refuseAssocWith;
    } else if (aid == 0) {
        response.status = kStatusApFull;
    }
    const std::optional<Bytes> staRsn = RsnElementOf(request->extraElements);
    // With a passphrase set, a request that has passed the other checks must also offer an RSN
    // element for PSK and CCMP. Without one, the element is not examined.
    if (response.status == kStatusSuccess && !pmk_.empty() && (!staRsn || !rsn::RsnElementIsPskCcmp(*staRsn))) {
        response.status = kStatusInvalidElement;
    }
    // The entry changes only on success, so a refused request from an associated station leaves
    // its old association standing.
    if (response.status == kStatusSuccess) {
        s->associated = true;
        s->aid = aid;
        s->capability = request->capability;
        s->listenInterval = request->listenInterval;
        s->rates = request->rates;
        s->reassociated = re;
        response.aid = aid;
    }
    out.push_back(BuildAssocResponse(h.addr2, config_.bssid, response, re, sequence_.Next()));
    // The status tells success from refusal; on a refusal the ID is the response's untouched
    // default.
    events_.push_back({re ? ApEvent::Kind::Reassociated : ApEvent::Kind::Associated, h.addr2, response.status,
                       response.aid});
    if (response.status == kStatusSuccess && !pmk_.empty()) {
        // A new association starts a new handshake under new keys.
        ForgetSecurity(h.addr2);
        s->keysInstalled = false;
        // Message 3 carries the group key in use (a test may have replaced
        // or cleared it) and the last PN sent under it.
        const rsn::Gtk gtk = group_ ? rsn::Gtk{group_->keyId, true, group_->tk}
                                    : rsn::Gtk{config_.gtkKeyId, true, Bytes(rsn::kCcmpKeyLength, 0)};
        Handshake &hs = handshakes_[h.addr2];
        // Dereferencing staRsn relies on the check above: with pmk_ set, a request without the
        // element has already lost its success status. For the packet number, a group key whose
        // next number is 4 passes 3.
        hs.authenticator = std::make_unique<rsn::Authenticator>(pmk_, config_.bssid, h.addr2,
                                                                rsn::RsnElementPskCcmp(), *staRsn, gtk,
                                                                group_ ? group_->nextPn - 1 : 0);
        // Queued after the association response, so the station learns that it is associated
        // before message 1 arrives.
        SendKeyMessage(h.addr2, hs, hs.authenticator->Message1(), 1, out);
    }
}

// To-DS data from an associated station is kept; class 3 frames from a
// station that is not associated are answered as the standard says: a
// disassociation when it is authenticated, a deauthentication otherwise.
void AccessPoint::OnData(const Header &h, const Bytes &f, int16_t rssi, std::vector<Bytes> &out)
{
    // Exactly To-DS must be set and From-DS clear; frames with both or neither are ignored without
    // an answer.
    if ((h.flags & (kFlagToDs | kFlagFromDs)) != kFlagToDs) {
        return;
    }
    ApStation *s = FindStation(stations_, h.addr2);
    if (s == nullptr || !s->associated) {
        const Subtype kind = s == nullptr ? Subtype::Deauth : Subtype::Disassoc;
        out.push_back(BuildReasonFrame(kind, h.addr2, config_.bssid, config_.bssid, kReasonClass3FromUnassociated,
                                       sequence_.Next()));
        events_.push_back({s == nullptr ? ApEvent::Kind::DeauthSent : ApEvent::Kind::DisassocSent, h.addr2,
                           kReasonClass3FromUnassociated});
        return;
    }
    bool deciphered = false;
    const std::optional<Bytes> plain = Decipher(h, f, deciphered);
    // The header is parsed again from the deciphered frame, as the flags of the frame on the air
    // may no longer describe it.
    const std::optional<Header> plainHeader = plain ? ParseHeader(*plain) : std::nullopt;
    auto data = plainHeader ? ParseData(*plainHeader, *plain) : std::nullopt;
    if (!data) {
        // Only a frame that Decipher refused is logged, with 0 for the EtherType that could not be
        // read. A frame that deciphers but yields no data passes without an event.
        if (!plain) {
            events_.push_back({ApEvent::Kind::DataRefused, h.addr2, 0});
        }
        return;  // forged, replayed, or null data: nothing to keep
    }
    // A frame still protected at this point has ciphertext where its EtherType would be, so that
    // value is not taken as EAPOL.
    const bool eapol = !data->isProtected && data->etherType == rsn::kEtherTypeEapol;
    if (!pmk_.empty() && !eapol && (!s->keysInstalled || !deciphered)) {
        // Until the handshake ends only EAPOL; after it, only what the pairwise key opened.
        events_.push_back({ApEvent::Kind::DataRefused, h.addr2, data->etherType});
        return;
    }
    // Handshake packets are recorded here as well, before they are answered. The protected flag
    // comes from the frame as heard, and the next field tells whether a key opened it.
    data_.push_back(ApData{data->sa, data->da, (h.flags & kFlagProtected) != 0, deciphered, data->etherType,
                           data->payload, rssi});
    if (eapol && !pmk_.empty()) {
        OnEapol(h.addr2, data->payload, out);
    }
}

// Returns nothing when a key was tried and the frame was refused. An unprotected frame comes back
// unchanged, with deciphered false, and the caller decides whether to accept it.
std::optional<Bytes> AccessPoint::Decipher(const Header &h, const Bytes &f, bool &deciphered)
{
    deciphered = false;
    if ((h.flags & kFlagProtected) == 0) {
        return f;
    }
    auto key = pairwise_.find(h.addr2);
    // A pairwise key takes precedence, and a frame it cannot open is refused without trying the
    // WEP key.
    if (key != pairwise_.end()) {
        auto opened = cipher::CcmpDecrypt(key->second.tk, f);
        // A station without an entry starts at 0, so its first packet number must be at least 1.
        // After 5, another 5 is refused as a replay, while 9 is accepted and makes 9 the new mark.
        // The mark moves only after decryption succeeds, so a forged frame cannot push it ahead.
        uint64_t &last = lastRxPn_[h.addr2];
        if (!opened || opened->pn <= last) {
            return std::nullopt;
        }
        last = opened->pn;
        deciphered = true;
        return opened->mpdu;
    }
    if (wep_) {
        auto opened = cipher::WepDecrypt(wep_->key, f);
        if (!opened) {
            return std::nullopt;
        }
        deciphered = true;
        return opened->mpdu;
    }
    return f;  // no key to try: kept as it came
}

// Message 2 is answered with message 3; message 4 installs the pairwise key.
void AccessPoint::OnEapol(const MacAddress &station, const Bytes &packet, std::vector<Bytes> &out)
{
    auto it = handshakes_.find(station);
    // The entry is removed when the handshake ends, so a repeated message 4 finds nothing and is
    // ignored.
    if (it == handshakes_.end()) {
        return;
    }
    Handshake &hs = it->second;
    // Read before Receive, which can move the handshake on; the refusal event below needs to know
    // which message was expected.
    const bool awaitingMessage2 = hs.authenticator->State() == rsn::Authenticator::Stage::Message1Sent;
    if (auto message3 = hs.authenticator->Receive(packet)) {
        SendKeyMessage(station, hs, *message3, 3, out);
    } else if (hs.authenticator->State() == rsn::Authenticator::Stage::Done) {
        // Pairwise key id 0, with packet numbers from 1. The key is copied out while the
        // authenticator still exists.
        pairwise_[station] = CcmpKey{hs.authenticator->Keys().tk, 0, 1};
        // Packet numbers start over under a new key, so the old mark would make valid frames look
        // like replays.
        lastRxPn_.erase(station);
        if (ApStation *s = FindStation(stations_, station)) {
            s->keysInstalled = true;
        }
        // Takes the handshake out of the timer's reach, which ends the resends. The reference hs
        // is invalid from here on.
        handshakes_.erase(it);
        events_.push_back({ApEvent::Kind::HandshakeDone, station});
    } else {
        events_.push_back({ApEvent::Kind::KeyMessageRefused, station, uint16_t(awaitingMessage2 ? 2 : 4)});
    }
}

// Used for the first sending of message 1 or 3. Message 3 thus gets a fresh count and a full
// second of its own, whatever message 1 had used up. Resends go through SendEapol directly.
void AccessPoint::SendKeyMessage(const MacAddress &station, Handshake &hs, const Bytes &packet, uint16_t message,
                                 std::vector<Bytes> &out)
{
    hs.sends = 1;
    hs.deadline100ns = tavro::plat::ClockElapsed100ns() + kSecond100ns;
    // Makes the timer thread look at the deadlines again, since it may be waiting on a later one
    // or on none.
    wakeTimer_ = true;
    SendEapol(station, packet, out);
    events_.push_back({ApEvent::Kind::KeyMessageSent, station, message, 1});
}

// Passes through DataMpdus like other data, so a long packet is fragmented when a threshold is
// set.
void AccessPoint::SendEapol(const MacAddress &station, const Bytes &packet, std::vector<Bytes> &out)
{
    for (Bytes &m : DataMpdus(BuildData(DataDirection::FromAp, station, config_.bssid, config_.bssid,
                                        rsn::kEtherTypeEapol, packet, sequence_.Next()))) {
        out.push_back(std::move(m));
    }
}

// Drops whatever belongs to the station's keys but keeps its entry and association; callers change
// those themselves. A station with nothing stored is fine. Because it erases from handshakes_, a
// caller that is iterating over that map must first move its iterator past the station.
void AccessPoint::ForgetSecurity(const MacAddress &station)
{
    handshakes_.erase(station);
    challenges_.erase(station);
    pairwise_.erase(station);
    lastRxPn_.erase(station);
    if (ApStation *s = FindStation(stations_, station)) {
        s->keysInstalled = false;
    }
}

// Resends each handshake message whose second is up, until it went out
// four times; a second after the last, the station is deauthenticated
// (reason 15).
void AccessPoint::RunHandshakeTimer()
{
    const std::string what = Name() + ": waiting for the next handshake resend";
    while (!stopTimer_) {
        // Stays -1 while no handshake is pending; otherwise it becomes the earliest deadline.
        int64_t next = -1;
        {
            std::lock_guard<std::mutex> lk(mu_);
            // Cleared under the same lock as the scan. A handshake added afterwards sets the flag
            // again and ends the wait, so its deadline is not missed.
            wakeTimer_ = false;
            for (const auto &entry : handshakes_) {
                if (next < 0 || entry.second.deadline100ns < next) {
                    next = entry.second.deadline100ns;
                }
            }
        }
        const int64_t now = tavro::plat::ClockElapsed100ns();
        if (next < 0 || next > now) {
            tavro::plat::SchedulerWait(what, [this] { return stopTimer_.load() || wakeTimer_.load(); },
                                       next < 0 ? -1 : next - now);
            continue;  // the deadlines may have moved
        }
        std::vector<Bytes> out;
        {
            std::lock_guard<std::mutex> lk(mu_);
            for (auto it = handshakes_.begin(); it != handshakes_.end();) {
                // A copy, because the erase below destroys the map key while the address is still
                // needed.
                const MacAddress station = it->first;
                Handshake &hs = it->second;
                // Not yet due. The test uses the time taken before the lock, so a deadline that
                // has just passed waits for the next round.
                if (hs.deadline100ns > now) {
                    // A message first sent at 0 s goes out again at 1, 2 and 3 s; at 4 s the count
                    // has reached four and the station is dropped.
                    ++it;
                } else if (hs.sends < kKeyMessageSends) {
                    // The stage tells which message is unanswered: message 3 if it has been sent,
                    // otherwise message 1.
                    const bool third = hs.authenticator->State() == rsn::Authenticator::Stage::Message3Sent;
                    SendEapol(station, third ? hs.authenticator->ResendMessage3() : hs.authenticator->Message1(), out);
                    hs.sends++;
                    // Counts from the old deadline and not from now, so a late wake-up does not
                    // shift the later resends.
                    hs.deadline100ns += kSecond100ns;
                    events_.push_back({ApEvent::Kind::KeyMessageSent, station, uint16_t(third ? 3 : 1),
                                       uint16_t(hs.sends)});
                    ++it;
                } else {
                    // Erasing here gives the next iterator. ForgetSecurity then finds no handshake
                    // to erase, so the iterator stays valid.
                    it = handshakes_.erase(it);
                    out.push_back(BuildReasonFrame(Subtype::Deauth, station, config_.bssid, config_.bssid,
                                                   kReasonHandshakeTimeout, sequence_.Next()));
                    ForgetSecurity(station);
                    stations_.erase(std::remove_if(stations_.begin(), stations_.end(),
                                                   [&](const ApStation &s) { return s.mac == station; }),
                                    stations_.end());
                    events_.push_back({ApEvent::Kind::DeauthSent, station, kReasonHandshakeTimeout});
                }
            }
        }
        Send(std::move(out));
    }
}

// Returns a copy taken under the lock, so a caller can examine it while frames keep arriving; it
// does not follow later changes.
std::vector<ApStation> AccessPoint::Stations() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return stations_;
}

std::optional<ApStation> AccessPoint::Station(const MacAddress &mac) const
{
    std::lock_guard<std::mutex> lk(mu_);
    for (const ApStation &s : stations_) {
        if (s.mac == mac) {
            return s;
        }
    }
    return std::nullopt;
}

std::vector<ApEvent> AccessPoint::Events() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
}

std::vector<ApData> AccessPoint::DataFrames() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return data_;
}

uint64_t AccessPoint::BeaconsSent() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return beaconsSent_;
}

// Sends the frame and records the event even for an unknown station. A known one is removed and
// has to authenticate again.
void AccessPoint::Deauthenticate(const MacAddress &station, uint16_t reason)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        f = BuildReasonFrame(Subtype::Deauth, station, config_.bssid, config_.bssid, reason, sequence_.Next());
        ForgetSecurity(station);
        stations_.erase(std::remove_if(stations_.begin(), stations_.end(),
                                       [&](const ApStation &s) { return s.mac == station; }),
                        stations_.end());
        events_.push_back({ApEvent::Kind::DeauthSent, station, reason});
    }
    Send({std::move(f)});
}

// Milder than Deauthenticate: the entry stays, without ID and keys, so the station can associate
// again directly.
void AccessPoint::Disassociate(const MacAddress &station, uint16_t reason)
{
    Bytes f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        f = BuildReasonFrame(Subtype::Disassoc, station, config_.bssid, config_.bssid, reason, sequence_.Next());
        ForgetSecurity(station);
        if (ApStation *s = FindStation(stations_, station)) {
            s->associated = false;
            s->aid = 0;
        }
        events_.push_back({ApEvent::Kind::DisassocSent, station, reason});
    }
    Send({std::move(f)});
}

void AccessPoint::SendData(const MacAddress &da, uint16_t etherType, const Bytes &payload)
{
    SendData(da, config_.bssid, etherType, payload);
}

// Does not look at the station list, so data can go to any address, associated or not. The message
// takes one sequence number, which its fragments share. If it needs too many fragments, DataMpdus
// throws and nothing is sent.
void AccessPoint::SendData(const MacAddress &da, const MacAddress &sa, uint16_t etherType, const Bytes &payload)
{
    std::vector<Bytes> mpdus;
    {
        std::lock_guard<std::mutex> lk(mu_);
        mpdus = DataMpdus(BuildData(DataDirection::FromAp, da, sa, config_.bssid, etherType, payload, sequence_.Next()));
    }
    Send(std::move(mpdus));
}

// Turns one plain data frame into the frames to send, fragmented if needed and encrypted with the
// key that fits the receiver. It advances packet numbers or IVs in the stored keys, so mu_ must be
// held. With no fitting key the frames stay in clear.
std::vector<Bytes> AccessPoint::DataMpdus(Bytes msdu)
{
    constexpr size_t kFcsSize = 4;
    MacAddress da;
    // Address 1, the receiver, follows two bytes of frame control and two of duration.
    std::copy(msdu.begin() + 4, msdu.begin() + 10, da.begin());
    // The lowest bit of the first byte marks multicast and broadcast, such as 01:00:5E or
    // FF:FF:FF, which use the group key.
    const bool group = (da[0] & 0x01) != 0;
    CcmpKey *ccmp = nullptr;
    if (!group) {
        auto it = pairwise_.find(da);
        ccmp = it == pairwise_.end() ? nullptr : &it->second;
    } else if (group_) {
        ccmp = &*group_;
    }
    // WEP serves group and single receivers alike, but only when no CCMP key applies.
    WepKey *wep = ccmp == nullptr && wep_ ? &*wep_ : nullptr;
    const size_t overhead = ccmp != nullptr ? cipher::kCcmpHeaderSize + cipher::kCcmpMicSize
                            : wep != nullptr ? cipher::kWepIvSize + cipher::kWepIcvSize
                                             : 0;

    // Fragments: the header repeated, the body cut in even pieces, More
    // Fragments on all but the last, the fragment number in Sequence Control.
    const Bytes header(msdu.begin(), msdu.begin() + kHeaderSize);
    const Bytes body(msdu.begin() + kHeaderSize, msdu.end());
    size_t piece = body.size();
    if (config_.fragmentationThreshold != 0 && kHeaderSize + overhead + body.size() + kFcsSize > config_.fragmentationThreshold) {
        // With a threshold of 256 and CCMP, a piece is 256 - 24 - 16 - 4 = 212 bytes, so a
        // 500-byte body becomes 212, 212 and 76. Clearing the low bit keeps the pieces even, as
        // 802.11 requires of all but the last.
        piece = (config_.fragmentationThreshold - kHeaderSize - overhead - kFcsSize) & ~size_t(1);
    }
    // Rounds the number of pieces up. Pieces of 212 bytes allow a body of at most 3392. An empty
    // body has a piece size of 0 and must skip the division.
    if (piece != 0 && (body.size() + piece - 1) / piece > 16) {
        // The fragment number has four bits.
        throw std::length_error("an MSDU of " + std::to_string(body.size()) + " bytes needs more than 16 fragments");
    }
    std::vector<Bytes> plain;
    // The second condition lets an empty body produce one frame; the loop then ends although the
    // step is 0.
    for (size_t at = 0; at < body.size() || plain.empty(); at += piece) {
        Bytes f = header;
        const size_t n = std::min(piece, body.size() - at);
        f.insert(f.end(), body.begin() + at, body.begin() + at + n);
        // The high four bits belong to the sequence number and stay. The number of fragments built
        // so far is this one's number, starting at 0.
        f[22] = uint8_t((header[22] & 0xF0) | plain.size());
        if (at + n < body.size()) {
            f[1] |= kFlagMoreFragments;
        }
        plain.push_back(std::move(f));
    }

    std::vector<Bytes> out;
    // Encryption follows fragmentation because each fragment is encrypted on its own, and CCMP
    // also authenticates the fragment number and the More Fragments flag, which must be final by
    // now.
    for (Bytes &f : plain) {
        if (ccmp != nullptr) {
            // Each fragment takes its own packet number, as a receiver refuses one it has seen.
            // The pointer leads to the stored key, so the increment lasts.
            out.push_back(*cipher::CcmpEncrypt(ccmp->tk, f, ccmp->nextPn++, ccmp->keyId));
        } else if (wep != nullptr) {
            const uint32_t iv = wep->nextIv;
            // The IV has 24 bits and returns to 0 after 0xFFFFFF.
            wep->nextIv = (wep->nextIv + 1) & 0xFFFFFF;
            out.push_back(*cipher::WepEncrypt(wep->key, {uint8_t(iv >> 16), uint8_t(iv >> 8), uint8_t(iv)},
                                              wep->keyId, f));
        } else {
            out.push_back(std::move(f));
        }
    }
    return out;
}

// Sets a key without a handshake and does not require the station to be known. It leaves
// keysInstalled alone, so on a passphrase network OnData goes on refusing the station's data until
// a handshake completes.
void AccessPoint::SetPairwiseKey(const MacAddress &station, const Bytes &tk, uint64_t firstPn)
{
    if (tk.size() != 16) {
        throw std::invalid_argument("a CCMP key has 16 bytes");
    }
    std::lock_guard<std::mutex> lk(mu_);
    pairwise_[station] = CcmpKey{tk, 0, firstPn};
    // The new key may start at a low packet number, so the old replay mark is dropped.
    lastRxPn_.erase(station);
}

// Replaces the key for group frames from now on; OnAssoc hands the current one to stations that
// associate later.
void AccessPoint::SetGroupKey(uint8_t keyId, const Bytes &gtk, uint64_t firstPn)
{
    if (gtk.size() != 16 || keyId > 3) {
        throw std::invalid_argument("a CCMP group key has 16 bytes and a key id of 0-3");
    }
    std::lock_guard<std::mutex> lk(mu_);
    group_ = CcmpKey{gtk, keyId, firstPn};
}

// Changes the key for data frames only. Shared key authentication and the privacy bit follow the
// configuration.
void AccessPoint::SetWepKey(uint8_t keyId, const Bytes &key, uint32_t firstIv)
{
    if ((key.size() != 5 && key.size() != 13) || keyId > 3) {
        throw std::invalid_argument("a WEP key has 5 or 13 bytes and a key id of 0-3");
    }
    std::lock_guard<std::mutex> lk(mu_);
    // The mask brings the IV into its 24 bits: 0x1000005 becomes 5.
    wep_ = WepKey{key, keyId, firstIv & 0xFFFFFF};
}

// Outgoing data is in clear afterwards, and a protected frame that arrives has no key to be tried
// with. Stations and running handshakes stay, so a handshake that finishes later installs a
// pairwise key again.
void AccessPoint::ClearKeys()
{
    std::lock_guard<std::mutex> lk(mu_);
    pairwise_.clear();
    lastRxPn_.clear();
    group_.reset();
    wep_.reset();
}

// Sends a finished frame under a chosen key, leaving its sequence number and length alone, and
// returns what went on the air. The result is empty, with nothing sent, if the header does not
// parse or the requested key is not set.
std::optional<Bytes> AccessPoint::Inject(const Bytes &mpdu, InjectKey key, std::optional<uint64_t> pn)
{
    auto h = ParseHeader(mpdu);
    if (!h) {
        return std::nullopt;
    }
    std::optional<Bytes> f;
    {
        std::lock_guard<std::mutex> lk(mu_);
        CcmpKey *ccmp = nullptr;
        if (key == InjectKey::Pairwise) {
            // The receiver's address selects the pairwise key.
            auto it = pairwise_.find(h->addr1);
            ccmp = it == pairwise_.end() ? nullptr : &it->second;
        } else if (key == InjectKey::Group && group_) {
            ccmp = &*group_;
        }
        if (key == InjectKey::Clear) {
            f = mpdu;
        } else if (ccmp != nullptr) {
            // A packet number given by the caller is used as it is and does not move the counter,
            // so a test can send an old number again. Otherwise the next number is taken and used
            // up.
            f = cipher::CcmpEncrypt(ccmp->tk, mpdu, pn ? *pn : ccmp->nextPn++, ccmp->keyId);
        } else if (key == InjectKey::Wep && wep_) {
            // Follows the same rule for the IV, using only the low 24 bits of the given number.
            const uint32_t iv = pn ? uint32_t(*pn & 0xFFFFFF) : wep_->nextIv;
            if (!pn) {
                wep_->nextIv = (wep_->nextIv + 1) & 0xFFFFFF;
            }
            f = cipher::WepEncrypt(wep_->key, {uint8_t(iv >> 16), uint8_t(iv >> 8), uint8_t(iv)}, wep_->keyId, mpdu);
        }
    }
    if (f) {
        Send({*f});
    }
    return f;
}

Bytes AccessPoint::GroupKey() const
{
    std::lock_guard<std::mutex> lk(mu_);
    // An empty result means that no group key is set, either because there was no passphrase or
    // after ClearKeys.
    return group_ ? group_->tk : Bytes();
}

}  // namespace tavro::sim
