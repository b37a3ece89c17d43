// A simulated client station, the soft AP's counterpart: probe requests,
// open-system authentication, association and reassociation, leaving with a
// deauthentication or disassociation, data frames to and from its AP, and a
// record of every response it gets, probing at an interval on request.
// Connect runs authentication and then association by itself, given the
// BSSID (a soft AP sends no beacon to learn it from); the single steps are
// there for tests that want to send them one by one (or out of order).
//
// With a passphrase the station is a WPA2-PSK client: its association
// request carries an RSN element, it answers the AP's 4-way handshake
// (EAPOL-Key in data frames), and then protects and opens data with CCMP,
// refusing replayed packet numbers. The hostile knobs (another RSN element
// or raw elements in the request, any authentication algorithm and
// transaction, a raw frame, a chosen packet number) serve the soft AP's
// tests of bad clients.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/peers/beacon_timer.h"
#include "sim/peers/peer.h"
#include "sim/peers/rsn.h"

namespace tavro::sim {

struct ClientConfig {
    MacAddress mac = {0x02, 0x00, 0x00, 0xC0, 0x00, 0x01};
    int channel = 1;
    uint16_t capability = frames::kCapEss | frames::kCapShortSlot;
    uint16_t listenInterval = 10;
    std::vector<uint8_t> rates = frames::DefaultRates();
    // WPA2-PSK with CCMP when set (8-63 characters): the PMK is made from it
    // and the SSID of Connect.
    std::string passphrase;
    // The RSN element of the association request under WPA2; empty: the
    // PSK/CCMP element (rsn::RsnElementPskCcmp).
    frames::Bytes rsnElement;
    // The AP's RSN element, which message 3 must repeat; empty: the PSK/CCMP
    // element.
    frames::Bytes apRsnElement;
    // When set, the association request carries these bytes as its whole
    // element area (SSID, rates and RSN element left out): malformed
    // elements for hostile tests.
    std::optional<frames::Bytes> rawAssocElements;
};

enum class ClientState { Idle, Authenticating, Authenticated, Associating, Associated };
const char *ClientStateName(ClientState state);

// A response or notice the station got, in order.
struct ClientRecord {
    enum class Kind { Beacon, ProbeResponse, AuthResponse, AssocResponse, ReassocResponse, Deauth, Disassoc };
    Kind kind;
    MacAddress from{};
    uint16_t code = 0;  // status (responses) or reason (deauth, disassoc)
    uint16_t aid = 0;   // association responses
    std::optional<frames::BssDescription> bss;  // beacons and probe responses
    int16_t rssi = 0;
};

struct ClientData {
    MacAddress sa{};
    MacAddress da{};
    bool isProtected = false;  // came protected (and a key opened it)
    bool group = false;        // to a group address
    uint16_t etherType = 0;    // 0 without LLC/SNAP
    frames::Bytes payload;
};

class ClientStation final : public Peer {
public:
    ClientStation(Air &air, ClientConfig config, const std::string &name = "client");
    ~ClientStation() override;

    const ClientConfig &Config() const { return config_; }
    void Hear(const HeardFrame &frame) override;

    // Probe request for `ssid` (empty: wildcard) to `bssid` (broadcast by
    // default: a broadcast probe; an AP's address: a directed one).
    void SendProbeRequest(const std::string &ssid, const MacAddress &bssid = frames::kBroadcast);
    // A broadcast probe request for `ssid` (empty: wildcard) at every
    // multiple of the interval on the platform clock, from its own thread,
    // until StopProbing (or the station ends). A new call replaces the last.
    void StartProbing(const std::string &ssid, uint16_t intervalTu);
    void StopProbing();
    // Authentication request: open system, transaction 1 unless told
    // otherwise.
    void Authenticate(const MacAddress &bssid, uint16_t algorithm = frames::kAuthOpenSystem,
                      uint16_t transaction = 1);
    // (Re)association request for `ssid`; reassociation names the AP the
    // station is leaving.
    void Associate(const MacAddress &bssid, const std::string &ssid);
    void Reassociate(const MacAddress &bssid, const std::string &ssid, const MacAddress &currentAp);
    // Authenticate, then on success associate with `ssid`.
    void Connect(const MacAddress &bssid, const std::string &ssid);
    // To the current BSS; the state goes back to Idle (deauthentication) or
    // Authenticated (disassociation).
    void Deauthenticate(uint16_t reason);
    void Disassociate(uint16_t reason);
    // A To-DS data frame through the current BSS, behind LLC/SNAP; once the
    // handshake is done protected under the pairwise key with its next
    // packet number, or with `pn` (which leaves the counter alone: a replay).
    void SendData(const MacAddress &da, uint16_t etherType, const frames::Bytes &payload,
                  std::optional<uint64_t> pn = std::nullopt);
    // Puts a frame on the air exactly as given (header and body, no FCS).
    void SendRaw(const frames::Bytes &mpdu);

    // WPA2: the 4-way handshake completed and the keys are in use.
    bool HandshakeDone() const;
    // Data frames refused: protected frames no key opened or with a packet
    // number already seen, and unprotected data other than EAPOL under WPA2.
    uint64_t RefusedData() const;

    ClientState State() const;
    std::optional<MacAddress> Bssid() const;  // of the BSS it authenticated or associated with
    uint16_t Aid() const;                     // 0 unless associated
    std::vector<ClientRecord> Records() const;
    std::vector<ClientData> DataFrames() const;

private:
    void HearLocked(const frames::Header &header, const HeardFrame &heard, std::vector<frames::Bytes> &out);
    frames::Bytes AssocFrame(const MacAddress &bssid, const std::string &ssid, std::optional<MacAddress> currentAp);
    // Starts security for an association request to `ssid`. mu_ held.
    void BeginSecurity(const MacAddress &bssid, const std::string &ssid);
    void OnData(const frames::Header &h, const frames::Bytes &f, std::vector<frames::Bytes> &out);
    frames::Bytes RsnElement() const;

    struct CcmpKey {
        frames::Bytes tk;
        uint8_t keyId = 0;
        uint64_t nextPn = 1;
        uint64_t lastRxPn = 0;
    };

    const ClientConfig config_;
    ClientState state_ = ClientState::Idle;  // under mu_
    std::optional<MacAddress> bssid_;
    std::string connectSsid_;  // set by Connect: associate after authentication
    bool connecting_ = false;
    uint16_t aid_ = 0;
    std::vector<ClientRecord> records_;
    std::vector<ClientData> data_;
    uint64_t refused_ = 0;
    frames::Bytes pmk_;        // of the passphrase and the SSID last connected to
    std::string pmkSsid_;
    std::unique_ptr<rsn::Supplicant> supplicant_;
    std::optional<CcmpKey> pairwise_;
    std::optional<CcmpKey> group_;
    std::unique_ptr<BeaconTimer> prober_;  // set and reset by the caller's thread only
};

}  // namespace tavro::sim
