// The operating system's side of a soft AP on one port of an adapter, as the
// OS's soft-AP service drives a Native 802.11 miniport: the port made with
// OID_DOT11_CREATE_MAC and put in operation mode 8; its settings
// (auto-configuration off, the SSID, open or RSNA-PSK with CCMP, and under
// RSNA the EAPOL exemption with action 2 and exclude unencrypted); the start
// request and, under RSNA, the group key and the 4-way handshake of its
// authenticator with each client; the decision on every association, given
// through the direct OID path from inside the REQUEST_RECEIVED indication by
// a policy per address; the peers' table, the OS's disassociation, the
// reset and OID_DOT11_DELETE_MAC.
//
// Threading: Listen runs on the thread that records the driver's events
// (inside the driver's indication); every other call comes from the one
// host thread that issues the port's OIDs and sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "authenticator.h"
#include "host.h"

namespace tavro::host {

class SoftApOs {
public:
    // What the BSS is.
    struct Settings {
        std::string ssid;
        // RSNA-PSK with CCMP; open with no cipher otherwise.
        bool rsn = false;
        // Under RSNA: the passphrase of the authenticator, which sets the
        // group key after the start and runs the 4-way handshake with each
        // client (8-63 characters); empty: neither (settings only).
        std::string passphrase;
        // Under RSNA: the EAPOL exemption (88-8E, action 2) and exclude
        // unencrypted among the settings.
        bool exemptEapol = true;
    };

    // A received data frame and when it came.
    struct Received {
        int64_t time100ns = 0;
        std::vector<UCHAR> frame;
    };

    // An indication on the soft AP's port and when it came.
    struct Indication {
        int64_t time100ns = 0;
        NDIS_STATUS code = 0;
        std::vector<UCHAR> buffer;
    };

    SoftApOs(Host &host, MiniportAdapter &adapter, NDIS_PORT_NUMBER port);

    // Each OID the OS issues goes to the observer with a name a person reads
    // (null: none).
    void SetOidObserver(std::function<void(const std::string &, const OidReply &)> observer);
    // Run inside REQUEST_RECEIVED before the decision is given, and after it
    // with the decision's status (null: none).
    void SetDecisionHooks(std::function<void(const sim::MacAddress &)> before,
                          std::function<void(const sim::MacAddress &, NDIS_STATUS)> after);

    // The OS's answer for an address: accept (the default) or refuse with
    // the reason given.
    void Refuse(const sim::MacAddress &mac, USHORT reason);

    // OID_DOT11_CREATE_MAC, the new port, operation mode 8 on it; true when
    // each succeeded.
    bool CreatePort();
    // The settings, the start request and, with a passphrase, the group
    // key; true when each succeeded.
    bool Start(const Settings &settings);

    // On the recording thread: gives the decision inside REQUEST_RECEIVED of
    // the port and keeps the port's indications and received frames for
    // Pump. Other events are left alone.
    void Listen(const EventRecord &record);
    // On the host thread: hands what Listen kept to the authenticator
    // (association completions, disassociations, EAPOL frames) and to the
    // received data, and lets the authenticator send again what went
    // unanswered.
    void Pump();

    // The peers in OID_DOT11_ENUM_PEER_INFO; none when the query failed.
    std::optional<std::vector<DOT11_PEER_INFO>> PeerInfo();
    // OID_DOT11_DISASSOCIATE_PEER_REQUEST for one client (broadcast: all).
    OidReply Disassociate(const sim::MacAddress &peer, USHORT reason);
    // OID_DOT11_RESET_REQUEST (PHY and MAC) on the port.
    OidReply Reset();
    // OID_DOT11_DELETE_MAC of the port and its going; true when both happened.
    bool DeletePort();

    // Sends one data NBL from the OS to `da` through the BSS (From DS, the
    // BSSID as the source); returns its status.
    NDIS_STATUS SendData(const sim::MacAddress &da, uint16_t etherType, const std::vector<UCHAR> &payload);

    // What came in so far (after Pump).
    std::vector<Indication> Indications() const;
    std::vector<Received> ReceivedData() const;
    size_t Count(NDIS_STATUS code) const;
    int DecisionsGiven() const { return decisions_.load(); }

    // The authenticator of the last start with a passphrase (null: none).
    Authenticator *Rsn() { return authenticator_.get(); }
    NDIS_PORT_NUMBER Port() const { return port_; }
    // The adapter's address (known once CreatePort ran).
    const sim::MacAddress &Bssid() const { return bssid_; }

private:
    OidReply Set(const std::string &name, NDIS_OID oid, const std::vector<UCHAR> &data);
    bool SetOk(const std::string &name, NDIS_OID oid, const std::vector<UCHAR> &data);
    void Decide(const std::vector<UCHAR> &request);

    Host &host_;
    MiniportAdapter &adapter_;
    const NDIS_PORT_NUMBER port_;
    sim::MacAddress bssid_{};
    std::unique_ptr<Authenticator> authenticator_;
    std::function<void(const std::string &, const OidReply &)> observer_;
    std::function<void(const sim::MacAddress &)> beforeDecision_;
    std::function<void(const sim::MacAddress &, NDIS_STATUS)> afterDecision_;
    std::atomic<int> decisions_{0};  // given with success
    std::deque<DOT11_EXTSTA_SEND_CONTEXT> contexts_;
    mutable std::mutex mutex_;  // guards what follows
    std::map<sim::MacAddress, USHORT> refused_;
    std::deque<std::variant<Indication, Received>> queue_;
    std::vector<Indication> indications_;
    std::vector<Received> data_;
};

}  // namespace tavro::host
