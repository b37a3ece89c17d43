// The operating system's WPA2-PSK supplicant for one station port, as the
// wireless service runs it above a Native 802.11 miniport: on each
// successful ASSOCIATION_COMPLETION it starts a 4-way handshake with the AP
// the indication names, answers the AP's EAPOL-Key messages with data NBLs
// (To DS, LLC/SNAP 88-8E, exempt while no key-mapping key is set), and once
// message 4 has been sent sets the pairwise key (OID_DOT11_CIPHER_KEY_MAPPING_KEY)
// and the group key (OID_DOT11_CIPHER_DEFAULT_KEY).
//
// Threading: every call comes from the one host thread that issues the
// port's OIDs and sends (it waits for each send and OID to complete).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "sim/peers/rsn.h"

namespace tavro::host {

class Supplicant {
public:
    // One thing the supplicant did: a message taken or sent, a key set.
    struct Step {
        enum class Kind { Started, MessageReceived, MessageSent, KeySet, Ignored } kind;
        unsigned message = 0;                  // 1-4 for the message kinds
        NDIS_OID oid = 0;                      // KeySet
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;  // of the send or the OID
        std::string text;                      // how a person reads it
    };

    Supplicant(Host &host, MiniportAdapter &adapter, std::string passphrase, std::string ssid,
               NDIS_PORT_NUMBER port = NDIS_DEFAULT_PORT_NUMBER);

    // An ASSOCIATION_COMPLETION indication's buffer. A successful one starts
    // a new handshake: the station's address (OID_DOT11_CURRENT_ADDRESS), the
    // AP's address and RSN element (from the indication's beacon) and the
    // station's own (from the association request body). Returns false when
    // the indication holds no usable handshake input (nothing starts).
    bool AssociationCompleted(const std::vector<UCHAR> &indication);

    // A received 802.11 data frame as the NBL carried it. An EAPOL-Key frame
    // from the AP of the handshake is taken (and answered); returns false for
    // any other frame.
    bool Receive(const std::vector<UCHAR> &frame);

    // What it did since the last call, in order.
    std::vector<Step> TakeSteps();

    // The handshake of the last association completed and both keys were set
    // with success.
    bool Keyed() const { return keyed_; }
    // The handshake completed (message 4 sent), whatever the key sets did.
    bool Done() const { return rsn_ != nullptr && rsn_->Done() && message4Sent_; }
    // A key set was refused.
    bool KeyRefused() const { return keyRefused_; }
    const sim::MacAddress &Ap() const { return ap_; }
    const sim::MacAddress &Own() const { return own_; }

private:
    NDIS_STATUS SendEapol(const std::vector<UCHAR> &packet);
    void SetKeys();

    Host &host_;
    MiniportAdapter &adapter_;
    const std::string passphrase_;
    const std::string ssid_;
    const NDIS_PORT_NUMBER port_;
    sim::frames::Bytes pmk_;
    std::unique_ptr<sim::rsn::Supplicant> rsn_;
    sim::MacAddress ap_{};
    sim::MacAddress own_{};
    bool message4Sent_ = false;
    bool keyed_ = false;
    bool keyRefused_ = false;
    std::vector<Step> steps_;
    // The send contexts of the NBLs sent; they stay alive with the host's NBLs.
    std::deque<DOT11_EXTSTA_SEND_CONTEXT> contexts_;
};

// The data frame the OS sends to its AP: To DS, Address 1 the BSSID,
// Address 2 the station, Address 3 the destination, LLC/SNAP with the
// EtherType, then the payload.
std::vector<UCHAR> OsDataFrame(const sim::MacAddress &bssid, const sim::MacAddress &own, const sim::MacAddress &da,
                               uint16_t etherType, const std::vector<UCHAR> &payload);

// The data frame the OS sends through its soft AP: From DS, Address 1 the
// destination, Address 2 the BSSID, Address 3 the source, LLC/SNAP with the
// EtherType, then the payload.
std::vector<UCHAR> OsApDataFrame(const sim::MacAddress &da, const sim::MacAddress &bssid, const sim::MacAddress &sa,
                                 uint16_t etherType, const std::vector<UCHAR> &payload);

// The payload of a received data frame behind its header and LLC/SNAP, with
// its EtherType; empty when the frame is not a data frame of that shape.
std::optional<std::pair<uint16_t, std::vector<UCHAR>>> DataPayload(const std::vector<UCHAR> &frame);

// The little-endian u32 at `at` of an indication's buffer; 0 when the
// bytes are short.
ULONG IndicationU32(const std::vector<UCHAR> &b, size_t at);
// The bytes at offset..offset+size of an indication's buffer; empty when
// they run past its end.
std::optional<sim::frames::Bytes> IndicationPart(const std::vector<UCHAR> &b, ULONG offset, ULONG size);
// The RSN element (ID and length included) among the elements; empty when
// the elements do not parse or hold none.
std::optional<sim::frames::Bytes> RsnElementOf(const sim::frames::Bytes &elements);
std::string MacText(const sim::MacAddress &m);
// The OID_DOT11_CIPHER_KEY_MAPPING_KEY buffer: one CCMP key for the peer,
// both directions, receive counter 0.
std::vector<UCHAR> KeyMappingKeyValue(const sim::MacAddress &peer, const sim::frames::Bytes &tk);
// The OID_DOT11_CIPHER_DEFAULT_KEY buffer: a CCMP group key under its key
// id with its receive counter, no address.
std::vector<UCHAR> DefaultKeyValue(ULONG keyId, uint64_t rsc, const sim::frames::Bytes &key);
// The send context of an EAPOL-Key NBL: exempt while no key-mapping key
// is set (exemption action 2), any PHY.
DOT11_EXTSTA_SEND_CONTEXT EapolSendContext();

// Sends one NBL with a send context carrying the exemption action, waits for
// its completion and returns its status (NDIS_STATUS_PENDING when it never
// completed). `context` must stay alive as long as the host's NBLs.
NDIS_STATUS SendWithContext(Host &host, MiniportAdapter &adapter, NDIS_PORT_NUMBER port,
                            const std::vector<UCHAR> &frame, DOT11_EXTSTA_SEND_CONTEXT *context);

}  // namespace tavro::host
