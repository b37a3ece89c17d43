// The operating system's side of a soft AP on one port of an adapter.
#include "softap_os.h"

#include <algorithm>
#include <cstring>

#include "supplicant.h"

namespace tavro::host {

namespace {

// Drives one soft AP port from the OS side by turning each step into an OID. CreatePort must come
// first because it fills in the BSSID, which the authenticator made by Start and the frames built
// by SendData both use. From then on control runs on two threads. Listen, inside the driver's
// indication, answers association requests at once through Decide and queues the rest, and Pump
// later empties that queue on the host thread into the authenticator or the received data. The
// queue, the records and the refusal table are shared under mutex_, while the authenticator and
// the send contexts belong to the host thread and take no lock.
std::vector<UCHAR> U32Bytes(ULONG value) { return StructBytes(value); }

}  // namespace

SoftApOs::SoftApOs(Host &host, MiniportAdapter &adapter, NDIS_PORT_NUMBER port)
    : host_(host), adapter_(adapter), port_(port)
{
}

void SoftApOs::SetOidObserver(std::function<void(const std::string &, const OidReply &)> observer)
{
    observer_ = std::move(observer);
}

// The hooks are stored without the lock and Decide reads them on the recording thread, so they
// have to be in place before a client can ask to associate.
void SoftApOs::SetDecisionHooks(std::function<void(const sim::MacAddress &)> before,
                                std::function<void(const sim::MacAddress &, NDIS_STATUS)> after)
{
    beforeDecision_ = std::move(before);
    afterDecision_ = std::move(after);
}

// Takes the lock because Decide looks the address up on the recording thread. A second call for
// the same address replaces the reason, and a decision already given is not changed.
void SoftApOs::Refuse(const sim::MacAddress &mac, USHORT reason)
{
    std::lock_guard<std::mutex> guard(mutex_);
    refused_[mac] = reason;
}

// Issues the OID on port_ and shows the reply to the observer whether it succeeded or not.
// CreatePort, Reset and DeletePort call the host directly, because they need a method request or
// no port, and so notify the observer themselves.
OidReply SoftApOs::Set(const std::string &name, NDIS_OID oid, const std::vector<UCHAR> &data)
{
    OidReply r = host_.Set(adapter_, oid, data, port_);
    if (observer_) {
        observer_(name, r);
    }
    return r;
}

bool SoftApOs::SetOk(const std::string &name, NDIS_OID oid, const std::vector<UCHAR> &data)
{
    return Set(name, oid, data).result.status == NDIS_STATUS_SUCCESS;
}

bool SoftApOs::CreatePort()
{
    // The BSSID is the adapter's own current address. When the general attributes are absent it
    // keeps its earlier value, which is all zeros at first, and the port is still created.
    if (const auto general = adapter_.General()) {
        std::copy_n(general->currentMacAddress.begin(), 6, bssid_.begin());
    }
    // Sent without a port number, as the port does not exist yet. The number in the reply is not
    // read. Waiting for port_ to appear instead means the number given to the constructor must be
    // the one the driver assigns.
    const OidReply create = host_.Method(adapter_, OID_DOT11_CREATE_MAC, 0, {}, sizeof(DOT11_MAC_INFO));
    if (observer_) {
        observer_("OID_DOT11_CREATE_MAC", create);
    }
    if (create.result.status != NDIS_STATUS_SUCCESS || !adapter_.WaitForPorts({port_})) {
        return false;
    }
    // This OID is addressed to the new port, so it can go out only after the wait above has seen
    // that port.
    const DOT11_CURRENT_OPERATION_MODE mode = {0, DOT11_OPERATION_MODE_EXTENSIBLE_AP};
    return SetOk("OID_DOT11_CURRENT_OPERATION_MODE 8 (extensible AP)", OID_DOT11_CURRENT_OPERATION_MODE, StructBytes(mode));
}

bool SoftApOs::Start(const Settings &settings)
{
    const bool rsn = settings.rsn;
    // Drops the authenticator of an earlier start, with its clients and keys, so an open start or
    // one without a passphrase leaves Rsn() null. A pointer taken from Rsn() before this call is
    // no longer valid.
    authenticator_.reset();
    if (rsn && !settings.passphrase.empty()) {
        authenticator_ = std::make_unique<Authenticator>(host_, adapter_, port_, bssid_, settings.passphrase, settings.ssid);
    }
    DOT11_SSID_LIST ssids{};
    ssids.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_SSID_LIST_REVISION_1, sizeof(ssids)};
    ssids.uNumOfEntries = ssids.uTotalNumOfEntries = 1;
    // The cap keeps the copy below inside ucSSID: a 40-byte name would be cut to 32 bytes.
    ssids.SSIDs[0].uSSIDLength = ULONG(std::min<size_t>(settings.ssid.size(), DOT11_SSID_MAX_LENGTH));
    std::memcpy(ssids.SSIDs[0].ucSSID, settings.ssid.data(), ssids.SSIDs[0].uSSIDLength);
    DOT11_AUTH_ALGORITHM_LIST auth{};
    auth.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_AUTH_ALGORITHM_LIST_REVISION_1, sizeof(auth)};
    auth.uNumOfEntries = auth.uTotalNumOfEntries = 1;
    auth.AlgorithmIds[0] = rsn ? DOT11_AUTH_ALGO_RSNA_PSK : DOT11_AUTH_ALGO_80211_OPEN;
    DOT11_CIPHER_ALGORITHM_LIST cipher{};
    cipher.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_CIPHER_ALGORITHM_LIST_REVISION_1, sizeof(cipher)};
    cipher.uNumOfEntries = cipher.uTotalNumOfEntries = 1;
    cipher.AlgorithmIds[0] = rsn ? DOT11_CIPHER_ALGO_CCMP : DOT11_CIPHER_ALGO_NONE;
    const std::string authName = rsn ? "RSNA-PSK" : "open";
    const std::string cipherName = rsn ? "CCMP" : "none";

    // The chain stops at the first refused OID. The later settings and the start request are then
    // not sent, and the observer's last entry is the one that failed.
    bool ok = SetOk("OID_DOT11_AUTO_CONFIG_ENABLED 0", OID_DOT11_AUTO_CONFIG_ENABLED, U32Bytes(0)) &&
              SetOk("OID_DOT11_DESIRED_SSID_LIST \"" + settings.ssid + "\"", OID_DOT11_DESIRED_SSID_LIST, StructBytes(ssids)) &&
              SetOk("OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM " + authName,
                    OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, StructBytes(auth)) &&
              SetOk("OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM " + cipherName,
                    OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, StructBytes(cipher)) &&
              SetOk("OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM " + cipherName,
                    OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, StructBytes(cipher));
    if (ok && rsn && settings.exemptEapol) {
        // 88-8E exempt while no key-mapping key is set, unicast and multicast.
        DOT11_PRIVACY_EXEMPTION_LIST exemption{};
        exemption.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_PRIVACY_EXEMPTION_LIST_REVISION_1,
                            sizeof(DOT11_PRIVACY_EXEMPTION_LIST)};
        exemption.uNumOfEntries = exemption.uTotalNumOfEntries = 1;
        // On a little-endian machine the value 0x8E88 is stored as the bytes 88 8E, the order in
        // which the EtherType travels.
        exemption.PrivacyExemptionEntries[0].usEtherType = 0x8E88;  // 88-8E as it stands in the frame
        exemption.PrivacyExemptionEntries[0].usExemptionActionType = DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE;
        exemption.PrivacyExemptionEntries[0].usExemptionPacketType = DOT11_EXEMPT_BOTH;
        // The exemption goes first, so plain frames are not excluded before EAPOL is let through.
        // The handshake starts before a client has a pairwise key, and its frames would otherwise
        // be dropped as unencrypted.
        ok = SetOk("OID_DOT11_PRIVACY_EXEMPTION_LIST 88-8E, action 2", OID_DOT11_PRIVACY_EXEMPTION_LIST,
                   StructBytes(exemption)) &&
             SetOk("OID_DOT11_EXCLUDE_UNENCRYPTED TRUE", OID_DOT11_EXCLUDE_UNENCRYPTED, {TRUE});
    }
    ok = ok && SetOk("OID_DOT11_START_AP_REQUEST", OID_DOT11_START_AP_REQUEST, {});
    // Waits even when a step failed, so what the OIDs set off on the simulated air has settled
    // before the group key is set or the result is returned.
    host_.Air().WaitIdle();
    if (ok && authenticator_) {
        ok = authenticator_->SetGroupKey();
    }
    return ok;
}

// Runs inside the driver's indication. The fixed-offset read of the peer's address relies on
// Listen having checked the buffer's size.
void SoftApOs::Decide(const std::vector<UCHAR> &request)
{
    sim::MacAddress peer;
    std::copy_n(request.begin() + FIELD_OFFSET(DOT11_INCOMING_ASSOC_REQUEST_RECEIVED_PARAMETERS, PeerMacAddr), 6,
                peer.begin());
    // Called before the table is read and with the lock free, so a hook may call Refuse for this
    // very peer and have it count. Under the lock that call would deadlock.
    if (beforeDecision_) {
        beforeDecision_(peer);
    }
    DOT11_INCOMING_ASSOC_DECISION decision{};
    decision.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_INCOMING_ASSOC_DECISION_REVISION_1,
                       sizeof(DOT11_INCOMING_ASSOC_DECISION)};
    std::copy(peer.begin(), peer.end(), decision.PeerMacAddr);
    {
        // The lock covers just the lookup and is released before the OID is issued. An indication
        // the driver raises during that call comes back through Listen, which takes the same
        // mutex.
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = refused_.find(peer);
        decision.bAccept = it == refused_.end();
        decision.usReasonCode = it == refused_.end() ? 0 : it->second;
    }
    // Goes to the host directly and not through Set, so the observer does not see decisions and is
    // not called on the recording thread.
    const OidReply reply =
        host_.Set(adapter_, OID_DOT11_INCOMING_ASSOCIATION_DECISION, StructBytes(decision), port_, true);
    // Counts refusals as well as acceptances, provided the driver took the decision.
    if (reply.result.status == NDIS_STATUS_SUCCESS) {
        decisions_++;
    }
    if (afterDecision_) {
        afterDecision_(peer, reply.result.status);
    }
}

void SoftApOs::Listen(const EventRecord &record)
{
    if (const auto *e = std::get_if<ndis::StatusIndicationEvent>(&record.event)) {
        if (e->port != port_) {
            return;
        }
        // A request shorter than the fixed structure is still recorded below but gets no decision.
        // Decide has to run before the lock is taken, because it locks mutex_ itself.
        if (e->statusCode == NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED &&
            e->buffer.size() >= sizeof(DOT11_INCOMING_ASSOC_REQUEST_RECEIVED_PARAMETERS)) {
            Decide(e->buffer);
        }
        std::lock_guard<std::mutex> guard(mutex_);
        // Kept twice: indications_ is the lasting record behind Indications and Count, while the
        // copy in queue_ is used up by Pump. Count therefore already includes indications that
        // Pump has not handled.
        indications_.push_back({record.time100ns, e->statusCode, e->buffer});
        queue_.push_back(Indication{record.time100ns, e->statusCode, e->buffer});
        return;
    }
    if (const auto *e = std::get_if<ndis::ReceiveEvent>(&record.event)) {
        if (e->port == port_) {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(Received{record.time100ns, e->data});
        }
    }
}

void SoftApOs::Pump()
{
    // One queue holds both kinds, so a client's association completion reaches the authenticator
    // before the EAPOL frames that followed it. The handler locks mutex_ when it stores data, so
    // it must be called with the lock free.
    DrainQueue(mutex_, queue_, [this](std::variant<Indication, Received> &next) {
        if (const Indication *i = std::get_if<Indication>(&next)) {
            if (authenticator_ && i->code == NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION) {
                // Ten bytes are the 4-byte object header plus the 6-byte address, the part that is
                // read here.
                authenticator_->AssociationCompleted(i->buffer);
            } else if (authenticator_ && i->code == NDIS_STATUS_DOT11_DISASSOCIATION && i->buffer.size() >= 10) {
                sim::MacAddress peer;
                std::copy_n(i->buffer.begin() + FIELD_OFFSET(DOT11_DISASSOCIATION_PARAMETERS, MacAddr), 6,
                            peer.begin());
                authenticator_->Forget(peer);
            }
            return;
        }
        Received &r = std::get<Received>(next);
        // A frame the authenticator takes ends here. Those it declines, and all frames when there
        // is no authenticator, become received data.
        if (!authenticator_ || !authenticator_->Receive(r.frame)) {
            std::lock_guard<std::mutex> guard(mutex_);
            data_.push_back(std::move(r));
        }
    });
    // Comes after the queue is drained, so answers that have already arrived are taken into
    // account before anything is sent again.
    if (authenticator_) {
        authenticator_->Tick();
    }
}

std::optional<std::vector<DOT11_PEER_INFO>> SoftApOs::PeerInfo()
{
    constexpr size_t kHead = FIELD_OFFSET(DOT11_PEER_INFO_LIST, PeerInfo);
    // The reply buffer has room for the list head and 32 peers.
    const OidReply r = host_.Query(adapter_, OID_DOT11_ENUM_PEER_INFO, ULONG(kHead + 32 * sizeof(DOT11_PEER_INFO)),
                                   port_);
    if (r.result.status != NDIS_STATUS_SUCCESS || r.data.size() < kHead) {
        return std::nullopt;
    }
    std::vector<DOT11_PEER_INFO> out;
    const ULONG count = IndicationU32(r.data, FIELD_OFFSET(DOT11_PEER_INFO_LIST, uNumOfEntries));
    // The driver's count is trusted only as far as the reply reaches: a count of 3 with bytes for
    // two whole entries gives two peers.
    for (ULONG i = 0; i < count && kHead + (i + 1) * sizeof(DOT11_PEER_INFO) <= r.data.size(); i++) {
        DOT11_PEER_INFO info;
        std::memcpy(&info, r.data.data() + kHead + i * sizeof(info), sizeof(info));
        out.push_back(info);
    }
    return out;
}

// Leaves the authenticator's state for the client alone. That is forgotten when the driver's
// disassociation indication passes through Pump.
OidReply SoftApOs::Disassociate(const sim::MacAddress &peer, USHORT reason)
{
    DOT11_DISASSOCIATE_PEER_REQUEST request{};
    request.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_DISASSOCIATE_PEER_REQUEST_REVISION_1,
                      sizeof(DOT11_DISASSOCIATE_PEER_REQUEST)};
    std::copy(peer.begin(), peer.end(), request.PeerMacAddr);
    request.usReason = reason;
    return Set("OID_DOT11_DISASSOCIATE_PEER_REQUEST " + MacText(peer) + " reason " + std::to_string(reason),
               OID_DOT11_DISASSOCIATE_PEER_REQUEST, StructBytes(request));
}

OidReply SoftApOs::Reset()
{
    DOT11_RESET_REQUEST request{};
    request.dot11ResetType = dot11_reset_type_phy_and_mac;
    const OidReply r = host_.Method(adapter_, OID_DOT11_RESET_REQUEST, 0, StructBytes(request),
                                    sizeof(DOT11_STATUS_INDICATION), port_);
    if (observer_) {
        observer_("OID_DOT11_RESET_REQUEST (PHY and MAC)", r);
    }
    return r;
}

// As with creation, the request goes to the adapter, and the port is named in the data. The wait
// for an empty port list is skipped when the driver refuses.
bool SoftApOs::DeletePort()
{
    DOT11_MAC_INFO info{};
    info.uNdisPortNumber = port_;
    const OidReply r = host_.Set(adapter_, OID_DOT11_DELETE_MAC, StructBytes(info));
    if (observer_) {
        observer_("OID_DOT11_DELETE_MAC port " + std::to_string(port_), r);
    }
    return r.result.status == NDIS_STATUS_SUCCESS && adapter_.WaitForPorts({});
}

NDIS_STATUS SoftApOs::SendData(const sim::MacAddress &da, uint16_t etherType, const std::vector<UCHAR> &payload)
{
    // The NBL carries a pointer to this context, and a send that timed out may still be using it.
    // Contexts are therefore kept, and a deque leaves earlier elements in place as it grows. The
    // new element starts zeroed, which asks for no encryption exemption.
    DOT11_EXTSTA_SEND_CONTEXT &context = contexts_.emplace_back();
    context.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_SEND_CONTEXT_REVISION_1,
                      DOT11_SIZEOF_SEND_CONTEXT_REVISION_1};
    context.uPhyId = DOT11_PHY_ID_ANY;
    return SendWithContext(host_, adapter_, port_, OsApDataFrame(da, bssid_, bssid_, etherType, payload),
                           &context);
}

// Returns a copy made under the lock, so the caller can walk it while Listen goes on adding.
std::vector<SoftApOs::Indication> SoftApOs::Indications() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return indications_;
}

std::vector<SoftApOs::Received> SoftApOs::ReceivedData() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return data_;
}

size_t SoftApOs::Count(NDIS_STATUS code) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return size_t(std::count_if(indications_.begin(), indications_.end(),
                                [code](const Indication &i) { return i.code == code; }));
}

}  // namespace tavro::host
