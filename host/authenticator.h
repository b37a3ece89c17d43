// The operating system's WPA2-PSK authenticator for one soft-AP port, as the
// OS's soft-AP service runs it above a Native 802.11 miniport: it sets the
// group key once when the BSS starts; on each successful
// INCOMING_ASSOC_COMPLETION it starts a 4-way handshake with the client the
// indication names (the AP's RSN element from the indication's beacon
// elements, the client's from its request body); sends EAPOL-Key messages
// 1 and 3 as data NBLs (From DS, LLC/SNAP 88-8E, exempt while no
// key-mapping key is set); takes messages 2 and 4 from the received data
// NBLs; and after message 4 sets the client's pairwise key
// (OID_DOT11_CIPHER_KEY_MAPPING_KEY) and opens its port
// (OID_DOT11_PORT_STATE_NOTIFICATION). A message left unanswered is sent
// again after a second; after four sends the client is disassociated.
//
// Threading: every call comes from the one host thread that issues the
// port's OIDs and sends (it waits for each send and OID to complete).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "sim/peers/rsn.h"

namespace tavro::host {

class Authenticator {
public:
    // One thing the authenticator did.
    struct Step {
        enum class Kind { GroupKeySet, Started, MessageSent, MessageReceived, KeySet, PortOpened, GaveUp, Ignored } kind;
        sim::MacAddress peer{};
        unsigned message = 0;                      // 1-4 for the message kinds
        NDIS_OID oid = 0;                          // the key and port sets
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;  // of the send or the OID
        std::string text;                          // how a person reads it
    };

    static constexpr int64_t kResendAfter100ns = 10'000'000;  // 1 s
    static constexpr unsigned kSendsPerMessage = 4;
    static constexpr USHORT kReasonHandshakeTimeout = 15;

    Authenticator(Host &host, MiniportAdapter &adapter, NDIS_PORT_NUMBER port, const sim::MacAddress &bssid,
                  std::string passphrase, std::string ssid);

    // A fresh group key under key id 1: OID_DOT11_CIPHER_DEFAULT_KEY, then
    // OID_DOT11_CIPHER_DEFAULT_KEY_ID. True when both succeeded.
    bool SetGroupKey();

    // An INCOMING_ASSOC_COMPLETION indication's buffer. A successful one
    // starts a new handshake with its client and sends message 1. Returns
    // false when the indication holds no usable handshake input.
    bool AssociationCompleted(const std::vector<UCHAR> &indication);

    // A received 802.11 data frame as the NBL carried it. An EAPOL-Key frame
    // from a client in a handshake is taken (and answered); returns false for
    // any other frame.
    bool Receive(const std::vector<UCHAR> &frame);

    // Sends again what went unanswered for a second; gives up after the last
    // send. Call as time passes.
    void Tick();

    // The client left (disassociated or deauthenticated): its handshake ends.
    void Forget(const sim::MacAddress &peer);

    // The client's handshake completed and its keys and port were set.
    bool Keyed(const sim::MacAddress &peer) const;
    // The EAPOL-Key messages 1 and 3 sent to the client, resends included,
    // over every handshake with it (also after it left).
    unsigned MessagesSent(const sim::MacAddress &peer) const;

    std::vector<Step> TakeSteps();

private:
    struct Handshake {
        std::unique_ptr<sim::rsn::Authenticator> rsn;
        unsigned message = 1;  // the one awaiting its answer (1 or 3), 0 when done
        unsigned sends = 0;    // of that message
        int64_t sentAt = 0;
        bool keyed = false;
    };

    NDIS_STATUS SendEapol(const sim::MacAddress &peer, const sim::frames::Bytes &packet);
    void SendMessage(const sim::MacAddress &peer, Handshake &handshake, const sim::frames::Bytes &packet);
    void Finish(const sim::MacAddress &peer, Handshake &handshake);

    Host &host_;
    MiniportAdapter &adapter_;
    const NDIS_PORT_NUMBER port_;
    const sim::MacAddress bssid_;
    const sim::frames::Bytes pmk_;
    sim::rsn::Gtk gtk_;
    std::map<sim::MacAddress, Handshake> handshakes_;
    std::map<sim::MacAddress, unsigned> sent_;  // messages sent, by client
    std::vector<Step> steps_;
    // The send contexts of the NBLs sent; they stay alive with the host's NBLs.
    std::deque<DOT11_EXTSTA_SEND_CONTEXT> contexts_;
};

}  // namespace tavro::host
