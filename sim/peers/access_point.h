// A simulated access point: beacons every beacon interval, probe responses
// to broadcast and directed probe requests, open-system and shared-key
// authentication, association and reassociation with AID assignment,
// deauthentication and disassociation both ways, and data frames to and
// from its associated stations, kept for tests. The SSID can be hidden in
// beacons. Data the AP sends can be fragmented (a threshold) and protected
// with CCMP or WEP; what it receives under its keys it deciphers.
//
// With a WEP key the AP offers shared-key authentication (a 128-byte
// challenge, the station's reply checked after deciphering it) and WEP data.
// With a passphrase it is a WPA2-PSK network: the RSN element and Privacy in
// beacons and probe responses, the association request's RSN element
// checked, then the 4-way handshake as authenticator (messages 1 and 3 sent
// again each second, three times, then deauthentication 15); until it ends
// only EAPOL is taken from the station; then unicast data go under the
// pairwise key and group data under the GTK (key id 1 by default).
//
// Threading: as every peer, it hears frames on the air thread and beacons on
// its own known thread; a WPA2 AP resends handshake messages on a third. The
// accessors and actions may be called from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/peers/beacon_timer.h"
#include "sim/peers/peer.h"
#include "sim/peers/rsn.h"

namespace tavro::sim {

struct ApConfig {
    std::string ssid = "tavro-ap";
    MacAddress bssid = {0x02, 0x00, 0x00, 0xA0, 0x00, 0x01};
    int channel = 1;
    uint16_t beaconIntervalTu = 100;
    // Beacons go this many microseconds after each multiple of the interval
    // on the platform clock. Unset: an offset under 100 ms drawn from the
    // BSSID, so that two APs on one air never beacon at the same instant,
    // whose order on the air would be left to the timing of their threads.
    std::optional<uint32_t> beaconOffsetUs;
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
    // How beacons carry the SSID: as it is, or hidden as an SSID element of
    // length 0 or of as many zero bytes. A hidden AP answers only probe
    // requests that name its SSID, with the SSID in the response.
    enum class HiddenSsid { No, Empty, Zeros };
    HiddenSsid hiddenSsid = HiddenSsid::No;
    // Longest data MPDU the AP sends, in bytes on the air (header, security
    // header, body, MIC or ICV and FCS); a longer MSDU goes in fragments of
    // even body length, all but the last this long. 0: never fragments;
    // otherwise at least 64.
    size_t fragmentationThreshold = 0;
    // Shared-key authentication and WEP data under this key (5 or 13
    // bytes) and key id; empty: shared key is refused (status 13).
    frames::Bytes wepKey;
    uint8_t wepKeyId = 0;
    // WPA2-PSK with CCMP when set (8 to 63 characters), with the group key
    // under this key id (1-3).
    std::string passphrase;
    uint8_t gtkKeyId = 1;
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
    bool keysInstalled = false;  // WPA2: the 4-way handshake completed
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
        KeyMessageSent,     // code: the handshake message (1 or 3); aid: how often it went
        KeyMessageRefused,  // code: the message awaited (2 or 4)
        HandshakeDone,
        DataRefused,        // code: the EtherType (0 when protected)
    };
    Kind kind;
    MacAddress peer{};
    uint16_t code = 0;
    uint16_t aid = 0;
};

struct ApData {
    MacAddress sa{};
    MacAddress da{};
    bool isProtected = false;  // as it arrived
    bool deciphered = false;   // protected, and opened under one of the AP's keys
    uint16_t etherType = 0;    // 0 when still protected or without LLC/SNAP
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
    // Data frames taken from associated stations (EAPOL included).
    std::vector<ApData> DataFrames() const;
    uint64_t BeaconsSent() const;

    // Sends a deauthentication and forgets the station.
    void Deauthenticate(const MacAddress &station, uint16_t reason);
    // Sends a disassociation; the station stays authenticated.
    void Disassociate(const MacAddress &station, uint16_t reason);
    // A From-DS data frame to an associated station (or a group address),
    // source address `sa` (the BSSID by default), behind LLC/SNAP;
    // fragmented and protected as set. Each MPDU takes the next PN or IV of
    // its key. Throws std::length_error for an MSDU that would need more than
    // 16 fragments.
    void SendData(const MacAddress &da, uint16_t etherType, const frames::Bytes &payload);
    void SendData(const MacAddress &da, const MacAddress &sa, uint16_t etherType, const frames::Bytes &payload);

    // Keys for the data the AP sends. A frame to a station with a pairwise
    // key goes under CCMP with it (key id 0); a frame to a group address
    // under the group CCMP key; otherwise under the WEP key when one is set;
    // otherwise in the clear. `firstPn` and `firstIv` are what the first
    // MPDU under the key carries (a 24-bit IV counts up).
    void SetPairwiseKey(const MacAddress &station, const frames::Bytes &tk, uint64_t firstPn = 1);
    void SetGroupKey(uint8_t keyId, const frames::Bytes &gtk, uint64_t firstPn = 1);
    void SetWepKey(uint8_t keyId, const frames::Bytes &key, uint32_t firstIv = 1);
    void ClearKeys();

    // Puts a raw MPDU (header and body, no FCS) on the air: as it is, or
    // protected under the pairwise key of its Address 1, the group key or
    // the WEP key, with the key's next PN or IV, or with `pn` (which leaves
    // the key's counter alone). Returns the frame as sent; empty when that
    // key is not set or the header does not parse.
    enum class InjectKey { Clear, Pairwise, Group, Wep };
    std::optional<frames::Bytes> Inject(const frames::Bytes &mpdu, InjectKey key,
                                        std::optional<uint64_t> pn = std::nullopt);

    // The group CCMP key in use (the GTK under WPA2); empty when none.
    frames::Bytes GroupKey() const;

private:
    struct CcmpKey {
        frames::Bytes tk;
        uint8_t keyId = 0;
        uint64_t nextPn = 1;
    };
    struct WepKey {
        frames::Bytes key;
        uint8_t keyId = 0;
        uint32_t nextIv = 1;
    };
    // One station's 4-way handshake.
    struct Handshake {
        std::unique_ptr<rsn::Authenticator> authenticator;
        int64_t deadline100ns = 0;  // of the next resend
        unsigned sends = 0;         // of the current message
    };

    // For a beacon the SSID as hiddenSsid says; for a probe response as it is.
    frames::BssDescription Description(bool beacon) const;
    // The MSDU's MPDUs, fragmented and protected. Called with mu_ held.
    std::vector<frames::Bytes> DataMpdus(frames::Bytes msdu);
    void SendBeacon();
    void OnAuth(const frames::Header &h, const frames::Bytes &f, std::vector<frames::Bytes> &out);
    void OnAssoc(const frames::Header &h, const frames::Bytes &f, std::vector<frames::Bytes> &out);
    void OnData(const frames::Header &h, const frames::Bytes &f, int16_t rssi, std::vector<frames::Bytes> &out);
    void OnSharedKey(const frames::Header &h, const frames::Bytes &f, std::vector<frames::Bytes> &out);
    void OnEapol(const MacAddress &station, const frames::Bytes &packet, std::vector<frames::Bytes> &out);
    // The station becomes authenticated (and not associated). mu_ held.
    void AdmitStation(const MacAddress &mac);
    // Sends message 1 or 3 and starts its resend schedule. mu_ held.
    void SendKeyMessage(const MacAddress &station, Handshake &hs, const frames::Bytes &packet, uint16_t message,
                        std::vector<frames::Bytes> &out);
    // An EAPOL packet to the station as data frames. Called with mu_ held.
    void SendEapol(const MacAddress &station, const frames::Bytes &packet, std::vector<frames::Bytes> &out);
    // Forgets what the station had: handshake, challenge, keys. mu_ held.
    void ForgetSecurity(const MacAddress &station);
    // The deciphered MPDU; empty when a key should open it and does not.
    std::optional<frames::Bytes> Decipher(const frames::Header &h, const frames::Bytes &f, bool &deciphered);
    void RunHandshakeTimer();
    uint16_t FreeAid() const;

    const ApConfig config_;
    std::vector<ApStation> stations_;  // under mu_
    std::vector<ApEvent> events_;
    std::vector<ApData> data_;
    uint64_t beaconsSent_ = 0;
    std::map<MacAddress, CcmpKey> pairwise_;
    std::optional<CcmpKey> group_;
    std::optional<WepKey> wep_;
    std::map<MacAddress, uint64_t> lastRxPn_;          // of each pairwise key
    std::map<MacAddress, frames::Bytes> challenges_;  // shared key, between sequences 2 and 3
    std::map<MacAddress, Handshake> handshakes_;
    frames::Bytes pmk_;  // WPA2; fixed after construction
    std::atomic<bool> stopTimer_{false};
    std::atomic<bool> wakeTimer_{false};
    tavro::plat::KnownThread handshakeTimer_;
    std::unique_ptr<BeaconTimer> beacon_;
};

}  // namespace tavro::sim
