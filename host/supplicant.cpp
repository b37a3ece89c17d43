// The operating system's WPA2-PSK supplicant for one station port.
#include "supplicant.h"

#include <cstring>

namespace tavro::host {

namespace {

using sim::frames::Bytes;

// Plays the station's side of the WPA2-PSK handshake and builds the key values and data frames
// that the soft AP's side can use too. The constructor derives the PMK, and a successful
// AssociationCompleted then creates the handshake state, without which Receive declines every
// frame. Receive feeds the AP's EAPOL frames to that state and sends its answers, and once the
// first message 4 has gone out SetKeys installs the pairwise and group keys. Each stage appends to
// a shared step log that TakeSteps empties.
constexpr size_t kLlcSnapSize = 8;
const UCHAR kLlcSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// The CCMP key material of the cipher OIDs: the receive sequence counter,
// the key length and the key.
std::vector<UCHAR> CcmpMaterial(uint64_t pn, const Bytes &key)
{
    // Sized from the key's offset because ucCCMPKey is a one-element trailing array. A 16-byte key
    // gives 12 + 16 = 28 bytes.
    std::vector<UCHAR> m(FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ucCCMPKey) + key.size(), 0);
    std::memcpy(m.data() + FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ullPN), &pn, sizeof(pn));
    const ULONG length = ULONG(key.size());
    std::memcpy(m.data() + FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ulCCMPKeyLength), &length, sizeof(length));
    std::memcpy(m.data() + FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ucCCMPKey), key.data(), key.size());
    return m;
}

// Writes revision 1 and the size of the fixed structure given by the caller, not the length of the
// buffer. The buffer must already be large enough for the header.
void PutHeader(std::vector<UCHAR> &b, USHORT size)
{
    NDIS_OBJECT_HEADER h{};
    h.Type = NDIS_OBJECT_TYPE_DEFAULT;
    h.Revision = 1;
    h.Size = size;
    std::memcpy(b.data(), &h, sizeof(h));
}

}  // namespace

// Reads a little-endian value, so 10 00 00 00 gives 16. A field past the end reads as 0, which
// makes a missing offset and size describe an empty part and not a stray one.
ULONG IndicationU32(const std::vector<UCHAR> &b, size_t at)
{
    if (b.size() < at + 4) {
        return 0;
    }
    return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}

std::optional<Bytes> IndicationPart(const std::vector<UCHAR> &b, ULONG offset, ULONG size)
{
    // Comparing with the space left avoids adding the two values: offset 0xFFFFFFF0 plus size 0x20
    // would wrap to 0x10 and pass. The first test keeps the subtraction from going below zero.
    if (offset > b.size() || size > b.size() - offset) {
        return std::nullopt;
    }
    return Bytes(b.begin() + offset, b.begin() + offset + size);
}

std::optional<Bytes> RsnElementOf(const Bytes &elements)
{
    std::optional<std::vector<sim::frames::Element>> parsed = sim::frames::ParseElements(elements.data(), elements.size());
    if (!parsed) {
        return std::nullopt;
    }
    const sim::frames::Element *rsn = sim::frames::FindElement(*parsed, 48);
    if (rsn == nullptr) {
        return std::nullopt;
    }
    // The parser hands back just the element's body, so the id and length bytes are put back in
    // front. A 20-byte body becomes 22 bytes beginning 30 14.
    Bytes element = {48, uint8_t(rsn->data.size())};
    element.insert(element.end(), rsn->data.begin(), rsn->data.end());
    return element;
}

std::string MacText(const sim::MacAddress &m)
{
    // Six pairs of digits, five colons and the terminating zero make 18.
    char b[18];
    std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// Nests three layouts: a byte array whose buffer holds one key-mapping entry, whose key field in
// turn holds the CCMP material. Fields not written stay zero from the vector's fill, bDelete among
// them, so the entry adds a key.
std::vector<UCHAR> KeyMappingKeyValue(const sim::MacAddress &peer, const Bytes &tk)
{
    // A fresh pairwise key has received nothing yet, so its receive counter starts at 0.
    const std::vector<UCHAR> pairwise = CcmpMaterial(0, tk);
    const size_t entryHead = FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, ucKey);
    const size_t arrayHead = FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer);
    std::vector<UCHAR> mapping(arrayHead + entryHead + pairwise.size(), 0);
    PutHeader(mapping, sizeof(DOT11_BYTE_ARRAY));
    // Counts the entry alone, without the byte array's own head. Both byte counts get the same
    // value because the one entry is complete.
    const ULONG bytes = ULONG(entryHead + pairwise.size());
    std::memcpy(mapping.data() + FIELD_OFFSET(DOT11_BYTE_ARRAY, uNumOfBytes), &bytes, 4);
    std::memcpy(mapping.data() + FIELD_OFFSET(DOT11_BYTE_ARRAY, uTotalNumOfBytes), &bytes, 4);
    UCHAR *entry = mapping.data() + arrayHead;
    std::memcpy(entry + FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, PeerMacAddr), peer.data(), 6);
    const ULONG algorithm = DOT11_CIPHER_ALGO_CCMP, direction = DOT11_DIR_BOTH;
    std::memcpy(entry + FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, AlgorithmId), &algorithm, 4);
    std::memcpy(entry + FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, Direction), &direction, 4);
    // The length of the whole CCMP material, not of the bare key: 28 for a 16-byte key.
    const USHORT keyLength = USHORT(pairwise.size());
    std::memcpy(entry + FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, usKeyLength), &keyLength, 2);
    std::memcpy(entry + entryHead, pairwise.data(), pairwise.size());
    return mapping;
}

// Unlike the pairwise value this has no byte array around it, and the peer address stays zero
// because the key belongs to no single peer. The counter starts from rsc, so group frames sent
// before the station joined count as old.
std::vector<UCHAR> DefaultKeyValue(ULONG keyId, uint64_t rsc, const Bytes &key)
{
    const std::vector<UCHAR> group = CcmpMaterial(rsc, key);
    const size_t head = FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey);
    std::vector<UCHAR> value(head + group.size(), 0);
    PutHeader(value, sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE));
    const ULONG algorithm = DOT11_CIPHER_ALGO_CCMP;
    std::memcpy(value.data() + FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, uKeyIndex), &keyId, 4);
    std::memcpy(value.data() + FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, AlgorithmId), &algorithm, 4);
    const USHORT groupLength = USHORT(group.size());
    std::memcpy(value.data() + FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, usKeyLength), &groupLength, 2);
    std::memcpy(value.data() + head, group.data(), group.size());
    return value;
}

namespace {

// A data frame with the DS bits given, three addresses, LLC/SNAP with the
// EtherType, then the payload.
std::vector<UCHAR> ThreeAddressData(UCHAR dsBits, const sim::MacAddress &a1, const sim::MacAddress &a2,
                                    const sim::MacAddress &a3, uint16_t etherType, const std::vector<UCHAR> &payload)
{
    // 0x08 is the first frame control byte of a plain data frame. With the duration, three
    // addresses and the sequence control the header is 24 bytes, so the payload starts at byte 32,
    // after LLC/SNAP.
    std::vector<UCHAR> f = {0x08, dsBits, 0, 0};
    f.insert(f.end(), a1.begin(), a1.end());
    f.insert(f.end(), a2.begin(), a2.end());
    f.insert(f.end(), a3.begin(), a3.end());
    f.insert(f.end(), {0, 0});
    f.insert(f.end(), kLlcSnap, kLlcSnap + sizeof(kLlcSnap));
    // The EtherType goes out high byte first, so 0x888E becomes 88 8E.
    f.push_back(UCHAR(etherType >> 8));
    f.push_back(UCHAR(etherType));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

}  // namespace

// Towards the DS the first address is the BSSID that receives the frame, and the final destination
// moves to the third.
std::vector<UCHAR> OsDataFrame(const sim::MacAddress &bssid, const sim::MacAddress &own, const sim::MacAddress &da,
                               uint16_t etherType, const std::vector<UCHAR> &payload)
{
    return ThreeAddressData(sim::frames::kFlagToDs, bssid, own, da, etherType, payload);
}

// From the DS the client is addressed directly, the BSSID is the transmitter, and the original
// source takes the third address.
std::vector<UCHAR> OsApDataFrame(const sim::MacAddress &da, const sim::MacAddress &bssid, const sim::MacAddress &sa,
                                 uint16_t etherType, const std::vector<UCHAR> &payload)
{
    return ThreeAddressData(sim::frames::kFlagFromDs, da, bssid, sa, etherType, payload);
}

std::optional<std::pair<uint16_t, std::vector<UCHAR>>> DataPayload(const std::vector<UCHAR> &frame)
{
    std::optional<sim::frames::Header> h = sim::frames::ParseHeader(frame);
    // Asking for all eight LLC/SNAP bytes covers both the comparison and the EtherType read below.
    // With a 24-byte header, a 32-byte frame passes and yields an empty payload.
    if (!h || h->type != sim::frames::Type::Data || frame.size() < h->headerLength + kLlcSnapSize ||
        std::memcmp(frame.data() + h->headerLength, kLlcSnap, sizeof(kLlcSnap)) != 0) {
        return std::nullopt;
    }
    const size_t at = h->headerLength + sizeof(kLlcSnap);
    return std::make_pair(uint16_t(frame[at] << 8 | frame[at + 1]),
                          std::vector<UCHAR>(frame.begin() + at + 2, frame.end()));
}

DOT11_EXTSTA_SEND_CONTEXT EapolSendContext()
{
    DOT11_EXTSTA_SEND_CONTEXT context{};
    context.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    context.Header.Revision = DOT11_EXTSTA_SEND_CONTEXT_REVISION_1;
    context.Header.Size = DOT11_SIZEOF_SEND_CONTEXT_REVISION_1;
    // EAPOL goes out in the clear while the peer has no key-mapping key, which the first handshake
    // depends on. Once that key is set, the same context lets the frames be encrypted.
    context.usExemptionActionType = DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE;
    context.uPhyId = DOT11_PHY_ID_ANY;
    return context;
}

// Sends one frame and waits for it to complete. The NBL keeps the caller's context pointer, so the
// context must outlive the send, even after this returns.
NDIS_STATUS SendWithContext(Host &host, MiniportAdapter &adapter, NDIS_PORT_NUMBER port,
                            const std::vector<UCHAR> &frame, DOT11_EXTSTA_SEND_CONTEXT *context)
{
    PNET_BUFFER_LIST nbl = host.BuildNbl(frame);
    NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = context;
    adapter.Send(nbl, port);
    // The NBL's status means something only once the driver has completed it. A wait that runs out
    // is reported as pending, and the send may still be in progress.
    if (!adapter.WaitSendsComplete()) {
        return NDIS_STATUS_PENDING;
    }
    return NET_BUFFER_LIST_STATUS(nbl);
}

// The PMK is computed from the members, because the parameters have been moved from by then.
// Members are initialised in the order they are declared, so passphrase_ and ssid_ must be
// declared before pmk_.
Supplicant::Supplicant(Host &host, MiniportAdapter &adapter, std::string passphrase, std::string ssid,
                       NDIS_PORT_NUMBER port)
    : host_(host), adapter_(adapter), passphrase_(std::move(passphrase)), ssid_(std::move(ssid)), port_(port),
      pmk_(sim::rsn::PmkFromPassphrase(passphrase_, ssid_))
{
}

// Starts a new handshake. Each failure returns before any handshake state is touched, so an
// earlier handshake stays as it was.
bool Supplicant::AssociationCompleted(const std::vector<UCHAR> &indication)
{
    if (indication.size() < DOT11_SIZEOF_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1 ||
        IndicationU32(indication, FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus)) != DOT11_ASSOC_STATUS_SUCCESS) {
        return false;
    }
    // The beacon starts with its 12 fixed bytes; the request body with the
    // capability and the listen interval.
    std::optional<Bytes> beacon =
        IndicationPart(indication, IndicationU32(indication, FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uBeaconOffset)),
             IndicationU32(indication, FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uBeaconSize)));
    std::optional<Bytes> request =
        IndicationPart(indication, IndicationU32(indication, FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uAssocReqOffset)),
             IndicationU32(indication, FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uAssocReqSize)));
    std::optional<Bytes> apRsn, ownRsn;
    // A part that is missing or shorter than its fixed fields leaves the element unset, and that
    // is reported below as a missing RSN element.
    if (beacon && beacon->size() >= 12) {
        apRsn = RsnElementOf(Bytes(beacon->begin() + 12, beacon->end()));
    }
    if (request && request->size() >= 4) {
        ownRsn = RsnElementOf(Bytes(request->begin() + 4, request->end()));
    }
    // The station's current address is asked for because the pairwise key is derived from both
    // addresses, and a wrong one would make the handshake fail.
    const OidReply address = host_.Query(adapter_, OID_DOT11_CURRENT_ADDRESS, 6, port_);
    if (!apRsn || !ownRsn || address.result.status != NDIS_STATUS_SUCCESS || address.data.size() != 6) {
        steps_.push_back({Step::Kind::Ignored, 0, 0, NDIS_STATUS_SUCCESS,
                          std::string("association completion without ") +
                              (!apRsn ? "the AP's RSN element" : !ownRsn ? "the request's RSN element" : "an address")});
        return false;
    }
    std::memcpy(ap_.data(), indication.data() + FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, MacAddr), 6);
    std::memcpy(own_.data(), address.data.data(), 6);
    // Built after ap_ and own_ are filled in, since it takes both. Replacing the object discards
    // the nonces and keys of the previous association, and the flags below are cleared to match.
    rsn_ = std::make_unique<sim::rsn::Supplicant>(pmk_, ap_, own_, *ownRsn, *apRsn);
    message4Sent_ = false;
    keyed_ = false;
    keyRefused_ = false;
    steps_.push_back({Step::Kind::Started, 0, 0, NDIS_STATUS_SUCCESS,
                      "handshake with " + MacText(ap_) + " as " + MacText(own_) + ", AP RSN element " +
                          std::to_string(apRsn->size()) + " bytes, own " + std::to_string(ownRsn->size()) + " bytes"});
    return true;
}

// True means the frame belonged to the handshake, even if it was then ignored. False leaves it to
// the caller as ordinary data.
bool Supplicant::Receive(const std::vector<UCHAR> &frame)
{
    std::optional<std::pair<uint16_t, std::vector<UCHAR>>> payload = DataPayload(frame);
    // The transmitter address, bytes 10 to 15 in a frame from the AP, must be that of the AP
    // joined. The length test comes first so that the comparison stays within the frame.
    if (rsn_ == nullptr || !payload || payload->first != sim::rsn::kEtherTypeEapol || frame.size() < 16 ||
        std::memcmp(frame.data() + 10, ap_.data(), 6) != 0) {
        return false;
    }
    // Taken before the frame is processed, because message 3 can turn Done to true and the key
    // step below needs to see that change.
    const bool wasDone = rsn_->Done();
    std::optional<sim::rsn::EapolKey> key = sim::rsn::ParseEapolKey(payload->second);
    // Message 3 carries the Install bit and message 1 does not. A frame that cannot be parsed
    // counts as 1; the number serves the step log and the choice of answer.
    const unsigned message = key && (key->info & sim::rsn::kKeyInfoInstall) != 0 ? 3 : 1;
    std::optional<Bytes> reply = rsn_->Receive(payload->second);
    if (!reply) {
        steps_.push_back({Step::Kind::Ignored, message, 0, NDIS_STATUS_SUCCESS,
                          "EAPOL-Key frame ignored (" + std::to_string(payload->second.size()) + " bytes)"});
        return true;
    }
    steps_.push_back({Step::Kind::MessageReceived, message, 0, NDIS_STATUS_SUCCESS,
                      "message " + std::to_string(message) + " from " + MacText(ap_)});
    const unsigned answer = message + 1;
    const NDIS_STATUS status = SendEapol(*reply);
    steps_.push_back({Step::Kind::MessageSent, answer, 0, status,
                      "message " + std::to_string(answer) + " sent, " + std::to_string(reply->size()) + " bytes"});
    // Keys go in after message 4 has completed, so it still leaves unencrypted under the
    // exemption. A repeated message 3 finds wasDone true: message 4 is sent again, but the keys
    // are not installed a second time, which would set their packet counters back.
    if (answer == 4 && !wasDone && rsn_->Done() && status == NDIS_STATUS_SUCCESS) {
        message4Sent_ = true;
        SetKeys();
    }
    return true;
}

// Swapping empties the log, so each step is handed out once.
std::vector<Supplicant::Step> Supplicant::TakeSteps()
{
    std::vector<Step> out;
    out.swap(steps_);
    return out;
}

NDIS_STATUS Supplicant::SendEapol(const std::vector<UCHAR> &packet)
{
    // The context is stored in the object because the NBL points to it until the send completes.
    // The AP is both receiver and final destination, so its address is passed twice.
    DOT11_EXTSTA_SEND_CONTEXT &context = contexts_.emplace_back(EapolSendContext());
    return SendWithContext(host_, adapter_, port_, OsDataFrame(ap_, own_, ap_, sim::rsn::kEtherTypeEapol, packet),
                           &context);
}

// Sets both keys even if the first is refused, so the step log shows the driver's answer to each.
void Supplicant::SetKeys()
{
    // The pairwise key for the AP, both directions.
    const std::vector<UCHAR> mapping = KeyMappingKeyValue(ap_, rsn_->Keys().tk);
    const OidReply m = host_.Set(adapter_, OID_DOT11_CIPHER_KEY_MAPPING_KEY, mapping, port_);
    steps_.push_back({Step::Kind::KeySet, 0, OID_DOT11_CIPHER_KEY_MAPPING_KEY, m.result.status,
                      "pairwise key for " + MacText(ap_) + " (CCMP, both directions) -> " + StatusName(m.result.status)});

    // The group key under its key id, with the RSC of message 3.
    const sim::rsn::Gtk &gtk = rsn_->GroupKey();
    // The AP's key id is used unchanged as the default key index, since received group frames name
    // their key by that id.
    const ULONG index = gtk.keyId;
    const std::vector<UCHAR> value = DefaultKeyValue(index, rsn_->GroupRsc(), gtk.key);
    const OidReply d = host_.Set(adapter_, OID_DOT11_CIPHER_DEFAULT_KEY, value, port_);
    steps_.push_back({Step::Kind::KeySet, 0, OID_DOT11_CIPHER_DEFAULT_KEY, d.result.status,
                      "group key id " + std::to_string(index) + " (CCMP, RSC " + std::to_string(rsn_->GroupRsc()) +
                          ") -> " + StatusName(d.result.status)});
    // Half a key set counts as refused: a pairwise success with a group failure leaves keyed_
    // false and keyRefused_ true.
    keyed_ = m.result.status == NDIS_STATUS_SUCCESS && d.result.status == NDIS_STATUS_SUCCESS;
    keyRefused_ = !keyed_;
}

}  // namespace tavro::host
