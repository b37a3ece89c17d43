// The operating system's WPA2-PSK authenticator for one soft-AP port.
#include "authenticator.h"

#include <cstring>

#include "supplicant.h"

namespace tavro::host {

namespace {

using sim::frames::Bytes;

// The same id goes into gtk_, which every handshake is built with, and into both default-key OIDs,
// so the clients and the driver are told one key id.
constexpr ULONG kGroupKeyId = 1;

}  // namespace

// The passphrase and SSID are turned into the PMK once, and every later handshake reuses it. The
// group key is drawn here but no OID is issued, so the driver knows nothing of it until
// SetGroupKey runs.
Authenticator::Authenticator(Host &host, MiniportAdapter &adapter, NDIS_PORT_NUMBER port, const sim::MacAddress &bssid,
                             std::string passphrase, std::string ssid)
    : host_(host), adapter_(adapter), port_(port), bssid_(bssid), pmk_(sim::rsn::PmkFromPassphrase(passphrase, ssid))
{
    gtk_.keyId = uint8_t(kGroupKeyId);
    gtk_.tx = true;
    gtk_.key = sim::rsn::RandomBytes(sim::rsn::kCcmpKeyLength);
}

// Sends the key drawn in the constructor, so a second call installs the same key again. The key id
// is set even when the key itself was refused, which leaves a step with its own status for each of
// the two.
bool Authenticator::SetGroupKey()
{
    const OidReply key = host_.Set(adapter_, OID_DOT11_CIPHER_DEFAULT_KEY, DefaultKeyValue(kGroupKeyId, 0, gtk_.key), port_);
    steps_.push_back({Step::Kind::GroupKeySet, {}, 0, OID_DOT11_CIPHER_DEFAULT_KEY, key.result.status,
                      "group key id " + std::to_string(kGroupKeyId) + " (CCMP) -> " + StatusName(key.result.status)});
    // The OID's value is the bare ULONG, so its four bytes are copied in the machine's own order.
    std::vector<UCHAR> id(4);
    std::memcpy(id.data(), &kGroupKeyId, 4);
    const OidReply current = host_.Set(adapter_, OID_DOT11_CIPHER_DEFAULT_KEY_ID, id, port_);
    steps_.push_back({Step::Kind::GroupKeySet, {}, 0, OID_DOT11_CIPHER_DEFAULT_KEY_ID, current.result.status,
                      "default key id " + std::to_string(kGroupKeyId) + " -> " + StatusName(current.result.status)});
    return key.result.status == NDIS_STATUS_SUCCESS && current.result.status == NDIS_STATUS_SUCCESS;
}

bool Authenticator::AssociationCompleted(const std::vector<UCHAR> &indication)
{
    using P = DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS;
    // The size test comes first because the reads of the fixed fields below, the peer address
    // among them, rely on it. A nonzero uStatus is a failed association and leaves no step behind.
    if (indication.size() < sizeof(P) || IndicationU32(indication, FIELD_OFFSET(P, uStatus)) != 0) {
        return false;
    }
    sim::MacAddress peer;
    std::memcpy(peer.data(), indication.data() + FIELD_OFFSET(P, PeerMacAddr), 6);
    // The beacon starts with 12 fixed bytes; the request body with the
    // capability and the listen interval, and a reassociation's also with
    // the current AP's address.
    const size_t bodyFixed = indication[FIELD_OFFSET(P, bReAssocReq)] ? 10 : 4;
    std::optional<Bytes> beacon = IndicationPart(indication, IndicationU32(indication, FIELD_OFFSET(P, uBeaconOffset)),
                                                 IndicationU32(indication, FIELD_OFFSET(P, uBeaconSize)));
    std::optional<Bytes> request = IndicationPart(indication, IndicationU32(indication, FIELD_OFFSET(P, uAssocReqOffset)),
                                                  IndicationU32(indication, FIELD_OFFSET(P, uAssocReqSize)));
    std::optional<Bytes> apRsn, staRsn;
    // A beacon shorter than its fixed part is treated like a missing one: apRsn stays empty and
    // the completion is ignored. With exactly 12 bytes the search runs over an empty element list.
    if (beacon && beacon->size() >= 12) {
        apRsn = RsnElementOf(Bytes(beacon->begin() + 12, beacon->end()));
    }
    if (request && request->size() >= bodyFixed) {
        staRsn = RsnElementOf(Bytes(request->begin() + long(bodyFixed), request->end()));
    }
    if (!apRsn || !staRsn) {
        steps_.push_back({Step::Kind::Ignored, peer, 0, 0, NDIS_STATUS_SUCCESS,
                          "association completion of " + MacText(peer) + " without " +
                              (!apRsn ? "the AP's RSN element" : "the request's RSN element")});
        return false;
    }
    // A client that associates again reuses its map entry, and the reset puts message back to 1,
    // sends to 0 and keyed to false. Keyed therefore answers false until the new handshake
    // finishes, while the count in sent_ carries on.
    Handshake &handshake = handshakes_[peer];
    handshake = {};
    handshake.rsn = std::make_unique<sim::rsn::Authenticator>(pmk_, bssid_, peer, *apRsn, *staRsn, gtk_, 0);
    steps_.push_back({Step::Kind::Started, peer, 0, 0, NDIS_STATUS_SUCCESS,
                      "handshake with " + MacText(peer) + ", AP RSN element " + std::to_string(apRsn->size()) +
                          " bytes, client's " + std::to_string(staRsn->size()) + " bytes"});
    SendMessage(peer, handshake, handshake.rsn->Message1());
    return true;
}

// True means that the frame was EAPOL and has been dealt with, even if it was only logged as
// ignored. False leaves it to the caller as ordinary data.
bool Authenticator::Receive(const std::vector<UCHAR> &frame)
{
    std::optional<std::pair<uint16_t, std::vector<UCHAR>>> payload = DataPayload(frame);
    // The length test covers the address read below: offset 10 plus 6 bytes needs 16.
    if (!payload || payload->first != sim::rsn::kEtherTypeEapol || frame.size() < 16) {
        return false;
    }
    sim::MacAddress peer;
    // The second address of the 802.11 header, the transmitter, follows frame control (2),
    // duration (2) and the first address (6), hence offset 10.
    std::memcpy(peer.data(), frame.data() + 10, 6);
    auto it = handshakes_.find(peer);
    // Finish sets message to 0 but keeps the entry, so a repeated message 4 stops here and does
    // not set the key and open the port again.
    if (it == handshakes_.end() || it->second.message == 0) {
        steps_.push_back({Step::Kind::Ignored, peer, 0, 0, NDIS_STATUS_SUCCESS,
                          "EAPOL frame from " + MacText(peer) + " outside a handshake"});
        return true;
    }
    Handshake &handshake = it->second;
    // Kept in a local because the handshake moves on below. The answer's number is one higher than
    // the message it answers: 1 brings 2, and 3 brings 4.
    const unsigned answering = handshake.message;
    std::optional<Bytes> reply = handshake.rsn->Receive(payload->second);
    const bool done = handshake.rsn->State() == sim::rsn::Authenticator::Stage::Done;
    // Nothing in the handshake changes for a refused frame, so the resend timer and the send count
    // go on as if it had not arrived.
    if (!reply && !done) {
        steps_.push_back({Step::Kind::Ignored, peer, answering + 1, 0, NDIS_STATUS_SUCCESS,
                          "EAPOL-Key frame from " + MacText(peer) + " ignored (" +
                              std::to_string(payload->second.size()) + " bytes)"});
        return true;
    }
    steps_.push_back({Step::Kind::MessageReceived, peer, answering + 1, 0, NDIS_STATUS_SUCCESS,
                      "message " + std::to_string(answering + 1) + " from " + MacText(peer)});
    if (reply) {
        // Both fields are set before SendMessage, which reads message for its step and increments
        // sends. Starting from 0 gives message 3 its own four sends, whatever message 1 used up.
        handshake.message = 3;
        handshake.sends = 0;
        SendMessage(peer, handshake, *reply);
        return true;
    }
    Finish(peer, handshake);
    return true;
}

// If called each second, a message first sent at 0 s goes out again at 1, 2 and 3 s, which makes
// four sends, and the client is given up at 4 s. Clients to drop are gathered first, because
// erasing the current entry would break the loop over the map.
void Authenticator::Tick()
{
    const int64_t now = plat::ClockElapsed100ns();
    std::vector<sim::MacAddress> gaveUp;
    for (auto &[peer, handshake] : handshakes_) {
        if (handshake.message == 0 || now - handshake.sentAt < kResendAfter100ns) {
            continue;
        }
        if (handshake.sends >= kSendsPerMessage) {
            gaveUp.push_back(peer);
            continue;
        }
        SendMessage(peer, handshake,
                    handshake.message == 1 ? handshake.rsn->Message1() : handshake.rsn->ResendMessage3());
    }
    for (const sim::MacAddress &peer : gaveUp) {
        // The handshake is gone whatever status the disassociation returns. The peer address is
        // still valid, as it is the copy in gaveUp and not the map's key.
        handshakes_.erase(peer);
        DOT11_DISASSOCIATE_PEER_REQUEST request{};
        request.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_DISASSOCIATE_PEER_REQUEST_REVISION_1,
                          sizeof(DOT11_DISASSOCIATE_PEER_REQUEST)};
        std::memcpy(request.PeerMacAddr, peer.data(), 6);
        request.usReason = kReasonHandshakeTimeout;
        const OidReply r = host_.Set(adapter_, OID_DOT11_DISASSOCIATE_PEER_REQUEST, StructBytes(request), port_);
        steps_.push_back({Step::Kind::GaveUp, peer, 0, OID_DOT11_DISASSOCIATE_PEER_REQUEST, r.result.status,
                          "no answer from " + MacText(peer) + " after " + std::to_string(kSendsPerMessage) +
                              " sends: disassociated, reason " + std::to_string(kReasonHandshakeTimeout) + " -> " +
                              StatusName(r.result.status)});
    }
}

// Also drops the keyed state, so Keyed turns false, but sent_ keeps its count. An unknown client
// is no error.
void Authenticator::Forget(const sim::MacAddress &peer) { handshakes_.erase(peer); }

bool Authenticator::Keyed(const sim::MacAddress &peer) const
{
    auto it = handshakes_.find(peer);
    return it != handshakes_.end() && it->second.keyed;
}

unsigned Authenticator::MessagesSent(const sim::MacAddress &peer) const
{
    auto it = sent_.find(peer);
    return it == sent_.end() ? 0 : it->second;
}

// The swap empties steps_, so each step is handed out once, in the order it was recorded.
std::vector<Authenticator::Step> Authenticator::TakeSteps()
{
    std::vector<Step> out;
    out.swap(steps_);
    return out;
}

NDIS_STATUS Authenticator::SendEapol(const sim::MacAddress &peer, const Bytes &packet)
{
    // The NBL refers to the context by address. A deque does not move its elements when it grows
    // at the end, so earlier addresses stay valid; a vector could move them.
    DOT11_EXTSTA_SEND_CONTEXT &context = contexts_.emplace_back(EapolSendContext());
    return SendWithContext(host_, adapter_, port_, OsApDataFrame(peer, bssid_, bssid_, sim::rsn::kEtherTypeEapol, packet),
                           &context);
}

// Used for first sends and repeats alike. A send that fails still counts towards the limit and is
// tried again by Tick. The time is taken after the send returns, so the wait for an answer does
// not include the send itself.
void Authenticator::SendMessage(const sim::MacAddress &peer, Handshake &handshake, const Bytes &packet)
{
    const NDIS_STATUS status = SendEapol(peer, packet);
    handshake.sends++;
    sent_[peer]++;
    handshake.sentAt = plat::ClockElapsed100ns();
    steps_.push_back({Step::Kind::MessageSent, peer, handshake.message, 0, status,
                      "message " + std::to_string(handshake.message) + " to " + MacText(peer) +
                          (handshake.sends > 1 ? " (again, send " + std::to_string(handshake.sends) + ")" : "") +
                          ", " + std::to_string(packet.size()) + " bytes"});
}

void Authenticator::Finish(const sim::MacAddress &peer, Handshake &handshake)
{
    // Cleared first, so that Tick no longer resends and Receive takes no more messages for this
    // handshake. The pairwise key is set before the port opens. Both sets are attempted, and keyed
    // needs both to succeed.
    handshake.message = 0;
    const OidReply key =
        host_.Set(adapter_, OID_DOT11_CIPHER_KEY_MAPPING_KEY, KeyMappingKeyValue(peer, handshake.rsn->Keys().tk), port_);
    steps_.push_back({Step::Kind::KeySet, peer, 0, OID_DOT11_CIPHER_KEY_MAPPING_KEY, key.result.status,
                      "pairwise key for " + MacText(peer) + " (CCMP, both directions) -> " +
                          StatusName(key.result.status)});
    DOT11_PORT_STATE_NOTIFICATION open{};
    open.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_PORT_STATE_NOTIFICATION_REVISION_1,
                   sizeof(DOT11_PORT_STATE_NOTIFICATION)};
    std::memcpy(open.PeerMac, peer.data(), 6);
    open.bOpen = TRUE;
    const OidReply state = host_.Set(adapter_, OID_DOT11_PORT_STATE_NOTIFICATION, StructBytes(open), port_);
    steps_.push_back({Step::Kind::PortOpened, peer, 0, OID_DOT11_PORT_STATE_NOTIFICATION, state.result.status,
                      "port of " + MacText(peer) + " open -> " + StatusName(state.result.status)});
    handshake.keyed = key.result.status == NDIS_STATUS_SUCCESS && state.result.status == NDIS_STATUS_SUCCESS;
}

}  // namespace tavro::host
