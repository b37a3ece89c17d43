// The ad hoc scenario: two members of an IBSS beacon on the device's
// channel; the OS's wireless service sets an open ad hoc profile and, once
// both are heard, connects. The station reports each member associated;
// data goes both ways; a member's authentication is answered. One member
// falls silent and is probed, reported unreachable and associated again
// when it returns; the other deauthenticates us twice and is associated
// again after its data, then after the aging runs alone. The OS then
// disconnects (a deauthentication to each member on the air) and resets.
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include "scenario.h"
#include "sim/peers/ibss_peer.h"

namespace tavro::scenario {

namespace {

using Bytes = std::vector<UCHAR>;

// Times here count units of 100 ns: 10,000 make a millisecond and 10,000,000 a second.
constexpr int64_t kMs100ns = 10'000;
constexpr int64_t kSecond100ns = 10'000'000;
constexpr char kSsid[] = "tavro-adhoc";
// The addresses begin with 0x02, which marks them as locally administered and not group addresses.
// kFirst must sort before kSecond: Connected compares a sorted peer list with the two in that
// order.
const sim::MacAddress kBssid = {0x02, 0x5A, 0x11, 0x00, 0x00, 0x01};
const sim::MacAddress kFirst = {0x02, 0x00, 0x00, 0xB0, 0x00, 0x01};
const sim::MacAddress kSecond = {0x02, 0x00, 0x00, 0xB0, 0x00, 0x02};
const sim::MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The threshold the OS sets; with two peers a member unheard for
// 2,000 x (2 + 1) ms is probed.
constexpr ULONG kUnreachableMs = 2000;
// Two seconds, 20,000,000 units. The checks on probe spacing and the waits for aging runs are all
// multiples of this, so they move together when it changes.
constexpr int64_t kAgingPeriod100ns = 2 * kSecond100ns;
// How far a frame of an aging run may trail the run on the air.
constexpr int64_t kSlack100ns = 10 * kMs100ns;

// Holds for a gap of 2.000 s to 2.010 s, both ends included: 2.004 s passes, 1.999 s and 2.011 s
// do not. The earlier time must come first, as a negative gap fails.
bool AgingPeriodApart(int64_t earlier, int64_t later)
{
    return later - earlier >= kAgingPeriod100ns && later - earlier <= kAgingPeriod100ns + kSlack100ns;
}
// A local experimental EtherType: opaque to tshark.
constexpr USHORT kEtherType = 0x88B5;

// m must point to at least six bytes. Peers are compared as this text throughout, so an address
// has to go through Mac before it is matched with Indication::peer.
std::string Mac(const UCHAR *m)
{
    return DecodeAnswer(Decode::Mac, Bytes(m, m + 6)).first;
}

std::string Mac(const sim::MacAddress &m) { return Mac(m.data()); }

// Prints no leading zeros, so 0x00020008 becomes "0x20008". The longest result, "0x" with eight
// digits and the terminator, takes 11 of the 16 characters.
std::string Hex32(ULONG v)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", v);
    return text;
}

// Dividing by 1e7 turns units of 100 ns into seconds: 20,000,000 gives "2.000 s".
std::string Seconds(int64_t t100ns)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f s", double(t100ns) / 1e7);
    return text;
}

// An NDIS_OBJECT_HEADER of type NDIS_OBJECT_TYPE_DEFAULT, revision 1.
void PutHeader(Bytes &b, USHORT size)
{
    b[0] = NDIS_OBJECT_TYPE_DEFAULT;
    b[1] = 1;
    // The size goes in low byte first: 48 is stored as 30 00. The buffer must already hold these
    // four bytes.
    b[2] = UCHAR(size);
    b[3] = UCHAR(size >> 8);
}

// Copies the value in the machine's own byte order. The caller must have sized b to at least at +
// 4 bytes, since nothing here grows it.
void Put32(Bytes &b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }

// A list of one u32 (authentication algorithm, cipher): header, 1 of 1.
Bytes OneEntryList(ULONG value)
{
    // Sixteen bytes: the header at 0, the number of entries at 4, the total at 8 and the single
    // value at 12.
    Bytes b(16, 0);
    PutHeader(b, 16);
    Put32(b, 4, 1);
    Put32(b, 8, 1);
    Put32(b, 12, value);
    return b;
}

Bytes SsidList(const std::string &ssid)
{
    // Twelve bytes of header and counts, four of SSID length and the 32 bytes an SSID may fill
    // make 48. For "tavro-adhoc" the length is 11 and the last 21 bytes stay zero.
    Bytes b(48, 0);
    PutHeader(b, 48);
    Put32(b, 4, 1);
    Put32(b, 8, 1);
    Put32(b, 12, ULONG(ssid.size()));
    // The name must be no longer than 32 bytes, or the copy runs past the buffer.
    std::memcpy(b.data() + 16, ssid.data(), ssid.size());
    return b;
}

// DOT11_IBSS_PARAMS: join an IBSS or start one, no extra elements.
Bytes IbssParams(bool joinOnly)
{
    // The zero fill is what says "no extra elements": the fields not set below stay 0. Adhoc
    // passes false for joinOnly, so the station may also start the IBSS itself.
    Bytes b(sizeof(DOT11_IBSS_PARAMS), 0);
    PutHeader(b, sizeof(DOT11_IBSS_PARAMS));
    b[offsetof(DOT11_IBSS_PARAMS, bJoinOnly)] = joinOnly;
    return b;
}

Bytes ResetRequest(const Bytes &address)
{
    // The address must hold six bytes; Adhoc checks that before its first reset. Because the
    // request asks for the default MIB, settings made before a reset cannot be counted on after
    // it, which is why Adhoc resets first and sets its profile afterwards.
    Bytes b(sizeof(DOT11_RESET_REQUEST), 0);
    Put32(b, 0, dot11_reset_type_phy_and_mac);
    std::memcpy(b.data() + offsetof(DOT11_RESET_REQUEST, dot11MacAddress), address.data(), 6);
    b[offsetof(DOT11_RESET_REQUEST, bSetDefaultMIB)] = TRUE;
    return b;
}

// A data frame of the IBSS as the OS hands it down: neither DS bit,
// Address 1 the member, Address 2 our address, Address 3 the BSSID, then
// LLC/SNAP with the EtherType and the payload.
Bytes DataFrame(const sim::MacAddress &to, const Bytes &self, const std::string &payload)
{
    // Frame control 08 00 is a plain data frame with neither DS bit set, followed by a zero
    // duration.
    Bytes f = {0x08, 0x00, 0x00, 0x00};
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), self.begin(), self.end());
    f.insert(f.end(), kBssid.begin(), kBssid.end());
    // Two bytes of sequence control come first, then the eight of LLC/SNAP, whose EtherType is
    // high byte first: 88 B5. The payload thus starts at byte 32.
    f.insert(f.end(), {0x00, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, UCHAR(kEtherType >> 8), UCHAR(kEtherType)});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// One station indication as the OS reads it.
struct Indication {
    // Taken from the event record and not from the clock at printing, so the gaps the checks
    // measure are those between the events themselves.
    int64_t time100ns = 0;
    NDIS_STATUS code = 0;
    std::string peer;  // the MAC address it names, when it names one
    ULONG status = 0;  // uStatus or uReason
    // The raw bytes are kept so that a check can read a field that has no member here, as Adhoc
    // does with the BSS type of the connection start.
    Bytes buffer;
};

// What the OS sees of the station's connection: every indication decoded
// and printed as it comes, kept for the waits. Data NBLs from a member are
// kept by payload.
class Watcher {
public:
    // Takes over the event listener for as long as the object lives. Indications that came earlier
    // are not kept, so the Watcher has to exist before the first request whose indications matter.
    explicit Watcher(Printer &out) : out_(out)
    {
        ndis::SetEventListener([this](const host::EventRecord &r) { Take(r); });
    }
    ~Watcher()
    {
        // Goes back to plain printing. The lambda holds the printer and not this, because it stays
        // installed after the Watcher is gone; the printer must therefore outlive both.
        ndis::SetEventListener([&out = out_](const host::EventRecord &r) { out.Event(r); });
    }

    // Returns a copy, so the caller can search it without the lock while Take goes on appending.
    // The list only grows, so an index taken from Count() keeps its meaning.
    std::vector<Indication> Indications() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return indications_;
    }
    std::vector<Bytes> Received() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }

    // Waits on the platform clock until `done` holds for the indications
    // from `from` on; false after the time-out.
    bool WaitFor(const std::string &what, size_t from, const std::function<bool(const std::vector<Indication> &)> &done,
                 int64_t timeout100ns)
    {
        // Take notifies the scheduler after each event it keeps, so that the predicate is looked
        // at again. `done` runs with mutex_ held and must not call back into the Watcher, whose
        // methods take the same non-recursive mutex.
        return plat::SchedulerWait(
            "adhoc: " + what,
            [&] {
                std::lock_guard<std::mutex> guard(mutex_);
                // Only the tail from `from` is handed over, so older indications cannot satisfy
                // the wait. With `from` 5 and three indications stored, the bound turns this into
                // an empty list and not a range past the end.
                return done(std::vector<Indication>(indications_.begin() + std::min(from, indications_.size()),
                                                    indications_.end()));
            },
            timeout100ns);
    }
    // Read this before the action to be observed: the value is the index of the first indication
    // that follows. Read afterwards, it could already have stepped over the one that is awaited.
    size_t Count() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return indications_.size();
    }

private:
    void Take(const host::EventRecord &r)
    {
        // Each event is printed, but only received data and the station's connection indications
        // are stored and wake the waits; the others return before the notification.
        out_.Event(r);
        if (const auto *e = std::get_if<ndis::ReceiveEvent>(&r.event)) {
            std::lock_guard<std::mutex> guard(mutex_);
            received_.push_back(e->data);
        } else if (const auto *s = std::get_if<ndis::StatusIndicationEvent>(&r.event)) {
            // Called without the lock, because Describe takes mutex_ itself once it has something
            // to store.
            if (!Describe(r.time100ns, *s)) {
                return;
            }
        } else {
            return;
        }
        // With no lock of ours held: a wait's predicate takes it under the
        // scheduler's.
        plat::SchedulerNotify();
    }

    // Prints and keeps one of the station's connection indications; false
    // for any other status.
    bool Describe(int64_t time100ns, const ndis::StatusIndicationEvent &s)
    {
        // Each branch tests the status code together with the least size its structure needs
        // before copying out of the buffer. An indication that is too short falls through to the
        // last else and is neither kept nor printed as decoded.
        Indication n;
        n.time100ns = time100ns;
        n.code = s.statusCode;
        n.buffer = s.buffer;
        const Bytes &b = s.buffer;
        nlohmann::json j = {{"event", "indication"}, {"size", b.size()}};
        std::string text;
        if (s.statusCode == NDIS_STATUS_DOT11_CONNECTION_START &&
            b.size() >= sizeof(DOT11_CONNECTION_START_PARAMETERS)) {
            DOT11_CONNECTION_START_PARAMETERS p;
            std::memcpy(&p, b.data(), sizeof(p));
            // The length comes out of the indication, so it is capped at the 32 bytes of the
            // array: a length of 40 would read 32.
            const std::string ssid(reinterpret_cast<const char *>(p.AdhocSSID.ucSSID),
                                   std::min<ULONG>(p.AdhocSSID.uSSIDLength, 32));
            n.peer = Mac(p.AdhocBSSID);
            j.update({{"kind", "connection_start"}, {"bss_type", p.BSSType}, {"bssid", n.peer}, {"ssid", ssid}});
            text = "connection start: BSS type " + std::to_string(p.BSSType) + ", BSSID " + n.peer + ", SSID \"" +
                   ssid + "\"";
        } else if (s.statusCode == NDIS_STATUS_DOT11_CONNECTION_COMPLETION &&
                   b.size() >= sizeof(DOT11_CONNECTION_COMPLETION_PARAMETERS)) {
            DOT11_CONNECTION_COMPLETION_PARAMETERS p;
            std::memcpy(&p, b.data(), sizeof(p));
            n.status = p.uStatus;
            j.update({{"kind", "connection_completion"}, {"status", p.uStatus}});
            text = "connection completion: status " + Hex32(p.uStatus);
        } else if (s.statusCode == NDIS_STATUS_DOT11_ASSOCIATION_START &&
                   b.size() >= sizeof(DOT11_ASSOCIATION_START_PARAMETERS)) {
            DOT11_ASSOCIATION_START_PARAMETERS p;
            std::memcpy(&p, b.data(), sizeof(p));
            n.peer = Mac(p.MacAddr);
            j.update({{"kind", "association_start"}, {"peer", n.peer}});
            text = "association start: " + n.peer;
        } else if (s.statusCode == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION &&
                   b.size() >= DOT11_SIZEOF_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1) {
            // Only the part of revision 1 is required and copied; the rest of the structure stays
            // zero. A longer, later revision is accepted too, with its additions left out.
            DOT11_ASSOCIATION_COMPLETION_PARAMETERS p{};
            std::memcpy(&p, b.data(), DOT11_SIZEOF_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1);
            n.peer = Mac(p.MacAddr);
            n.status = p.uStatus;
            // The beacon: timestamp, interval, capability, then the
            // elements; the active PHY id after it.
            const bool beaconFits = p.uBeaconSize >= 12 && size_t(p.uBeaconOffset) + p.uBeaconSize <= b.size();
            // The offsets are widened to size_t before adding, so that on a 64-bit build a large
            // 32-bit offset cannot wrap round and pass as inside the buffer. Just one PHY id of
            // four bytes is accepted; otherwise 0xFFFFFFFF is shown in its place.
            const bool phyFits = p.uActivePhyListSize == 4 && size_t(p.uActivePhyListOffset) + 4 <= b.size();
            const ULONG phyId = phyFits ? Le32At(b, p.uActivePhyListOffset) : 0xFFFFFFFF;
            std::string ssid;
            if (beaconFits) {
                // Starts past the 12 fixed bytes (8 of timestamp, 2 of interval, 2 of capability).
                // An element is an id, a length and that many bytes, so an 11-byte SSID moves the
                // walk on by 13. It stops as soon as an element's header or body would pass the
                // beacon's end.
                for (size_t at = p.uBeaconOffset + 12, end = size_t(p.uBeaconOffset) + p.uBeaconSize;
                     at + 2 <= end && at + 2 + b[at + 1] <= end; at += 2 + b[at + 1]) {
                    // Element id 0 is the SSID. If none is found, or the beacon does not fit in
                    // the buffer, the name stays empty and the indication is still kept.
                    if (b[at] == 0) {
                        ssid.assign(b.begin() + at + 2, b.begin() + at + 2 + b[at + 1]);
                        break;
                    }
                }
            }
            j.update({{"kind", "association_completion"}, {"peer", n.peer}, {"status", p.uStatus},
                      {"beacon_offset", p.uBeaconOffset}, {"beacon_size", p.uBeaconSize}, {"beacon_ssid", ssid},
                      {"phy_offset", p.uActivePhyListOffset}, {"phy_size", p.uActivePhyListSize}, {"phy_id", phyId},
                      {"auth", p.AuthAlgo}, {"unicast_cipher", p.UnicastCipher}});
            text = "association completion: " + n.peer + ", status " + Hex32(p.uStatus) + ", beacon at " +
                   std::to_string(p.uBeaconOffset) + " (" + std::to_string(p.uBeaconSize) + " bytes, SSID \"" + ssid +
                   "\"), active PHY id " + std::to_string(phyId) + " at " + std::to_string(p.uActivePhyListOffset);
        } else if (s.statusCode == NDIS_STATUS_DOT11_DISASSOCIATION &&
                   b.size() >= sizeof(DOT11_DISASSOCIATION_PARAMETERS)) {
            DOT11_DISASSOCIATION_PARAMETERS p;
            std::memcpy(&p, b.data(), sizeof(p));
            n.peer = Mac(p.MacAddr);
            n.status = p.uReason;
            j.update({{"kind", "disassociation"}, {"peer", n.peer}, {"reason", p.uReason}});
            text = "disassociation: " + n.peer + ", reason " + Hex32(p.uReason);
        } else {
            // Take has already given this status to the printer, so nothing is lost by leaving it
            // out; it just does not count as an indication for the waits.
            return false;
        }
        // Printed before the lock is taken, so a reader of the lists does not wait for output.
        out_.Line(j, "indication        " + text);
        std::lock_guard<std::mutex> guard(mutex_);
        indications_.push_back(std::move(n));
        return true;
    }

    Printer &out_;
    // Guards both lists below: Take's side appends to them while the scenario reads. It is mutable
    // so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<Indication> indications_;
    std::vector<Bytes> received_;
};

// Indications of one kind, for one peer when `peer` is not empty.
std::vector<Indication> Of(const std::vector<Indication> &all, NDIS_STATUS code, const std::string &peer = "")
{
    // Keeps the order of arrival, so front() of the result is the earliest match and back() the
    // latest; the checks rely on this.
    std::vector<Indication> out;
    for (const Indication &n : all) {
        if (n.code == code && (peer.empty() || n.peer == peer)) {
            out.push_back(n);
        }
    }
    return out;
}

// A completion with another status does not count, but it does no harm either: a failed attempt
// followed by a successful one gives true. The answer covers the whole list passed in and does not
// look for a later disassociation, so callers pass only what came after their own starting point.
bool Associated(const std::vector<Indication> &all, const sim::MacAddress &peer)
{
    for (const Indication &n : Of(all, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, Mac(peer))) {
        if (n.status == DOT11_ASSOC_STATUS_SUCCESS) {
            return true;
        }
    }
    return false;
}

// Whether the indications report the peer disassociated.
std::function<bool(const std::vector<Indication> &)> Lost(const sim::MacAddress &peer)
{
    // The address is captured by value, as the predicate is used after the call that made it has
    // returned.
    return [peer](const std::vector<Indication> &n) {
        return !Of(n, NDIS_STATUS_DOT11_DISASSOCIATION, Mac(peer)).empty();
    };
}

// The frames a member kept of one kind from `from` on.
std::vector<sim::IbssReceived> ReceivedOf(const sim::IbssPeer &member, sim::IbssReceived::Kind kind, int64_t from)
{
    std::vector<sim::IbssReceived> out;
    for (const sim::IbssReceived &r : member.Received()) {
        // A frame at exactly `from` is included, so callers read the clock just before the action
        // and miss nothing it causes.
        if (r.kind == kind && r.time100ns >= from) {
            out.push_back(r);
        }
    }
    return out;
}

// Prints one expectation of the scenario; false keeps *ok false.
void Check(Printer &out, bool *ok, const std::string &what, bool holds, const std::string &detail = "")
{
    // A failed check is printed and remembered but stops nothing, so one run shows every check it
    // reaches. Callers that need a condition to go on must test it themselves.
    out.Line({{"event", "check"}, {"check", what}, {"ok", holds}, {"detail", detail}},
             std::string("check             ") + (holds ? "ok      " : "FAILED  ") + what +
                 (detail.empty() ? "" : ": " + detail));
    *ok = *ok && holds;
}

// OID_DOT11_ENUM_ASSOCIATION_INFO: each entry's peer, BSSID and state.
bool PrintAssociationInfo(Printer &out, const host::OidReply &r, std::vector<std::pair<std::string, ULONG>> *peers)
{
    const Bytes &b = r.data;
    const ULONG n = Le32At(b, 4), total = Le32At(b, 8);
    OidStep(out, "OID_DOT11_ENUM_ASSOCIATION_INFO", r,
            b.size() >= 12 ? std::to_string(n) + " of " + std::to_string(total) + " entries" : "");
    constexpr size_t kEntry = sizeof(DOT11_ASSOCIATION_INFO_EX);
    const size_t first = offsetof(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo);
    // Bounded twice: by the count the reply states and by the bytes it really has. A reply that
    // claims 4 entries but carries 2 yields 2.
    for (size_t i = 0; i < n && first + kEntry * (i + 1) <= b.size(); i++) {
        DOT11_ASSOCIATION_INFO_EX e;
        // Copied out and not read in place, since the reply is a plain byte buffer with no promise
        // of alignment.
        std::memcpy(&e, b.data() + first + kEntry * i, kEntry);
        const std::string peer = Mac(e.PeerMacAddress);
        // The pairs are added in the order of the reply; the caller sorts them before comparing.
        peers->emplace_back(peer, ULONG(e.dot11AssociationState));
        out.Line({{"event", "association_info"}, {"peer", peer}, {"bssid", Mac(e.BSSID)},
                  {"state", e.dot11AssociationState}, {"capability", e.usCapabilityInformation},
                  {"listen_interval", e.usListenInterval}},
                 "association info  " + peer + ", BSSID " + Mac(e.BSSID) + ", state " +
                     std::to_string(e.dot11AssociationState) + ", capability " + Hex32(e.usCapabilityInformation));
    }
    return r.result.completed && r.result.status == NDIS_STATUS_SUCCESS;
}

// Entries of the BSS list with the IBSS's BSSID: one for each member heard.
size_t MembersListed(host::Host &h, host::MiniportAdapter &adapter)
{
    const host::OidReply r = h.Method(adapter, OID_DOT11_ENUM_BSS_LIST, 0, {0, 0, 0}, 16384);
    const Bytes &b = r.data;
    // The list's bytes begin after 12 bytes of header and counts, and the number at offset 4 says
    // how many there are: 300 puts the end at 312. The shorter of that and the reply's own length
    // wins.
    const size_t end = std::min<size_t>(b.size(), 12 + size_t(Le32At(b, 4)));
    size_t members = 0;
    const size_t fixed = offsetof(DOT11_BSS_ENTRY, ucBuffer);
    // Entries differ in size: the fixed part is followed by as many bytes as uBufferLength says,
    // and the next entry starts right there. An entry whose fixed part does not fit ends the walk.
    for (size_t at = 12; at + fixed <= end; at += fixed + Le32At(b, at + offsetof(DOT11_BSS_ENTRY, uBufferLength))) {
        // Adds 1 for a match and 0 otherwise. Entries are told apart only by BSSID, so the result
        // counts entries and not distinct member addresses.
        members += std::equal(kBssid.begin(), kBssid.end(), b.begin() + at + offsetof(DOT11_BSS_ENTRY, dot11BSSID));
    }
    return members;
}

// The wireless service's steps, each printed; ok only while each answered
// success.
class Service {
public:
    Service(host::Host &h, host::MiniportAdapter &adapter, Printer &out) : h_(h), adapter_(adapter), out_(out) {}

    // The result speaks for this one request, while ok_ also remembers all earlier ones: after one
    // failure Set may return true and Ok() still be false.
    bool Set(const std::string &name, NDIS_OID oid, const Bytes &value, NDIS_STATUS expect = NDIS_STATUS_SUCCESS)
    {
        const host::OidReply r = h_.Set(adapter_, oid, value);
        OidStep(out_, name, r);
        ok_ = ok_ && r.result.completed && r.result.status == expect;
        return r.result.completed && r.result.status == expect;
    }
    host::OidReply Query(NDIS_OID oid, ULONG length)
    {
        // Prints nothing, unlike Set and Reset; the caller prints the reply, as
        // PrintAssociationInfo does.
        host::OidReply r = h_.Query(adapter_, oid, length);
        ok_ = ok_ && r.result.completed && r.result.status == NDIS_STATUS_SUCCESS;
        return r;
    }
    void Reset(const Bytes &address)
    {
        const host::OidReply r = h_.Method(adapter_, OID_DOT11_RESET_REQUEST, 0, ResetRequest(address),
                                           sizeof(DOT11_STATUS_INDICATION));
        // The status inside the returned indication is only shown; ok_ follows the status of the
        // request itself.
        OidStep(out_, "OID_DOT11_RESET_REQUEST (PHY and MAC, default MIB)", r,
                "status " + Hex32(Le32At(r.data, offsetof(DOT11_STATUS_INDICATION, ndisStatus))));
        ok_ = ok_ && r.result.completed && r.result.status == NDIS_STATUS_SUCCESS;
    }
    bool Ok() const { return ok_; }
    // Lets Check write into the same flag as the requests, so a failed expectation and a failed
    // request give one common verdict, which Ok() reports.
    bool *OkFlag() { return &ok_; }

private:
    host::Host &h_;
    host::MiniportAdapter &adapter_;
    Printer &out_;
    bool ok_ = true;
};

// Connected: data both ways, the association information, a member's
// authentication answered, a member that falls silent and one that
// deauthenticates us.
void Connected(host::Host &h, host::MiniportAdapter &adapter, Printer &out, Watcher &watch, Service &service,
               const Bytes &self, sim::IbssPeer &first, sim::IbssPeer &second)
{
    // The checks below lower the service's own flag, which is how this function reports failure to
    // Adhoc. It needs both members associated at the start, and each part leaves both associated
    // for the next.
    bool *ok = service.OkFlag();
    sim::MacAddress station;
    std::copy(self.begin(), self.end(), station.begin());

    // Data both ways.
    for (sim::IbssPeer *member : {&first, &second}) {
        const std::string name = Mac(member->Config().mac);
        // The text names direction and member, so the four payloads of the two rounds all differ
        // and a frame from one round cannot pass for one of the other.
        const std::string down = "to " + name, up = "from " + name;
        const std::vector<NDIS_STATUS> sent = h.SendFrames(adapter, 0, {DataFrame(member->Config().mac, self, down)});
        member->SendData(station, kEtherType, Bytes(up.begin(), up.end()));
        // The wait that follows has a predicate that never holds, so it always runs its full 100
        // ms; it leaves time for the member's frame to come up through the driver.
        h.Air().WaitIdle(kSecond100ns);
        (VOID)plat::SchedulerWait("adhoc: data handed up", [] { return false; }, 100 * kMs100ns);
        bool heard = false;
        for (const sim::IbssData &d : member->DataFrames()) {
            // The member must have heard our address as the source and exactly this payload.
            heard = heard || (d.sa == station && std::string(d.payload.begin(), d.payload.end()) == down);
        }
        bool indicated = false;
        for (const Bytes &d : watch.Received()) {
            // Searched for and not compared, because the indicated data holds the frame's headers
            // in front of the payload.
            indicated = indicated || std::search(d.begin(), d.end(), up.begin(), up.end()) != d.end();
        }
        out.Line({{"event", "data"}, {"peer", name}, {"send_status", sent.empty() ? 0 : sent[0]}, {"heard", heard},
                  {"indicated", indicated}},
                 "data              " + name + ": sent " + host::StatusName(sent.empty() ? 0 : sent[0]) +
                     (heard ? ", heard by the member" : ", not heard by the member") +
                     (indicated ? "; its frame indicated" : "; its frame not indicated"));
        Check(out, ok, "data both ways with " + name,
              sent.size() == 1 && sent[0] == NDIS_STATUS_SUCCESS && heard && indicated);
    }

    std::vector<std::pair<std::string, ULONG>> peers;
    // There is room for four entries where two are expected, so that a surplus peer would show up
    // in the list and fail the comparison below.
    PrintAssociationInfo(out, service.Query(OID_DOT11_ENUM_ASSOCIATION_INFO,
                                            ULONG(offsetof(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo) +
                                                  4 * sizeof(DOT11_ASSOCIATION_INFO_EX))),
                         &peers);
    // The order in which the driver lists its peers does not matter after this. The comparison is
    // of whole lists, so a missing, doubled or extra peer fails it.
    std::sort(peers.begin(), peers.end());
    Check(out, ok, "both members listed associated (state 3)",
          peers == std::vector<std::pair<std::string, ULONG>>{{Mac(kFirst), 3}, {Mac(kSecond), 3}});

    // A member's open-system authentication, answered while it is
    // associated.
    int64_t start = plat::ClockElapsed100ns();
    // The start time is read before sending, so that only answers to this request are collected.
    second.SendAuthentication(station);
    h.Air().WaitIdle(kSecond100ns);
    (VOID)plat::SchedulerWait("adhoc: authentication answer", [&] {
        return !ReceivedOf(second, sim::IbssReceived::Kind::Authentication, start).empty();
    }, kSecond100ns);
    // Read again after the wait, which ends at the first answer: the check wants exactly one. In
    // open-system authentication the request is sequence 1 and the answer sequence 2, with status
    // 0 for success.
    const std::vector<sim::IbssReceived> answers = ReceivedOf(second, sim::IbssReceived::Kind::Authentication, start);
    for (const sim::IbssReceived &a : answers) {
        out.Line({{"event", "air"}, {"frame", "authentication"}, {"to", Mac(a.da)}, {"from", Mac(a.sa)},
                  {"bssid", Mac(a.bssid)}, {"algorithm", a.auth.algorithm}, {"transaction", a.auth.transaction},
                  {"status", a.auth.status}},
                 "air               authentication " + Mac(a.sa) + " -> " + Mac(a.da) + ", algorithm " +
                     std::to_string(a.auth.algorithm) + ", sequence " + std::to_string(a.auth.transaction) +
                     ", status " + std::to_string(a.auth.status));
    }
    Check(out, ok, "the authentication answered with sequence 2, status 0",
          answers.size() == 1 && answers[0].sa == station && answers[0].bssid == kBssid &&
              answers[0].auth.transaction == 2 && answers[0].auth.status == 0);

    // The first member falls silent: probed twice, 2 s apart, then
    // reported unreachable; associated again when it is back.
    size_t from = watch.Count();
    // Both marks are taken before the silence begins: `from` for the indications, `start` for the
    // frames on the air and the times shown.
    start = plat::ClockElapsed100ns();
    first.SetSilent(true);
    out.Line({{"event", "peer_silent"}, {"peer", Mac(kFirst)}},
             "step              " + Mac(kFirst) + " falls silent (no beacons, no probe answers)");
    // The threshold lets 6 s pass before the first probe; the second probe and the report follow
    // at steps of 2 s. Forty seconds leaves ample room, so a time-out means that the report did
    // not come.
    const bool lost = watch.WaitFor("the silent member reported unreachable", from, Lost(kFirst), 40 * kSecond100ns);
    const std::vector<sim::IbssReceived> probes = ReceivedOf(first, sim::IbssReceived::Kind::ProbeRequest, start);
    for (const sim::IbssReceived &p : probes) {
        out.Line({{"event", "air"}, {"frame", "probe_request"}, {"to", Mac(p.da)}, {"from", Mac(p.sa)},
                  {"bssid", Mac(p.bssid)}, {"ssid", p.ssid}, {"after_100ns", p.time100ns - start}},
                 "air               probe request " + Mac(p.sa) + " -> " + Mac(p.da) + " for \"" + p.ssid + "\", " +
                     Seconds(p.time100ns - start) + " after it fell silent");
    }
    // Looks through the whole run and not just from `from`, so the count of one below also demands
    // that this member was never reported lost before.
    const std::vector<Indication> gone = Of(watch.Indications(), NDIS_STATUS_DOT11_DISASSOCIATION, Mac(kFirst));
    // The number of probes is tested before they are indexed, and the same holds for the
    // indication. Probes at 7.000 s and 9.000 s with the report at 11.000 s pass: both gaps are
    // one aging period.
    Check(out, ok, "the silent member probed twice, 2 s apart, then disassociated with 2",
          lost && probes.size() == 2 && AgingPeriodApart(probes[0].time100ns, probes[1].time100ns) &&
              gone.size() == 1 && gone[0].status == DOT11_ASSOC_STATUS_UNREACHABLE &&
              AgingPeriodApart(probes[1].time100ns, gone[0].time100ns),
          probes.size() == 2 ? "probes at " + Seconds(probes[0].time100ns - start) + " and " +
                                   Seconds(probes[1].time100ns - start)
                             : std::to_string(probes.size()) + " probes");
    // Taken anew, since the member's first association is in the list as well and would satisfy
    // the wait at once.
    from = watch.Count();
    first.SetSilent(false);
    out.Line({{"event", "peer_back"}, {"peer", Mac(kFirst)}}, "step              " + Mac(kFirst) + " beacons again");
    Check(out, ok, "the member associated again when it returned",
          watch.WaitFor("the member back", from, [](const std::vector<Indication> &n) { return Associated(n, kFirst); },
                        10 * kSecond100ns));

    // The second member deauthenticates us, then sends data: associated
    // again only after the data.
    from = watch.Count();
    second.SendDeauthentication(station, 3);
    out.Line({{"event", "peer_deauthenticates"}, {"peer", Mac(kSecond)}},
             "step              " + Mac(kSecond) + " deauthenticates us (reason 3)");
    const bool deauthenticated = watch.WaitFor("the deauthentication reported", from, Lost(kSecond), kSecond100ns);
    const std::vector<Indication> d = Of(watch.Indications(), NDIS_STATUS_DOT11_DISASSOCIATION, Mac(kSecond));
    // d.back() is read only when the wait succeeded, and then the list has at least one entry. The
    // member sent reason 3, but the status expected is the peer-disassociated base plus 8, not
    // plus 3.
    Check(out, ok, "the deauthentication reported as disassociation 0x20008",
          deauthenticated && d.back().status == DOT11_ASSOC_STATUS_PEER_DISASSOCIATED + 8);
    from = watch.Count();
    // Here the time-out is the good outcome: the wait has to run its full 4 s, two aging periods,
    // without an association.
    const bool early = watch.WaitFor("no association before its data", from,
                                     [](const std::vector<Indication> &n) { return Associated(n, kSecond); },
                                     2 * kAgingPeriod100ns);
    Check(out, ok, "not associated again during two aging runs without its data", !early);
    second.SendData(station, kEtherType, Bytes{'d', 'a', 't', 'a'});
    out.Line({{"event", "peer_data"}, {"peer", Mac(kSecond)}}, "step              " + Mac(kSecond) + " sends us data");
    // `from` is still the mark set before the quiet wait. An association during that wait would
    // satisfy this check immediately, but then the check before it has already failed.
    Check(out, ok, "associated again after its data",
          watch.WaitFor("associated after its data", from,
                        [](const std::vector<Indication> &n) { return Associated(n, kSecond); }, 10 * kSecond100ns));

    // Deauthenticated again, without data: associated again after more
    // than three aging runs.
    from = watch.Count();
    // The time is read before the frame is sent, so the delay reported below includes the frame's
    // way to the station.
    start = plat::ClockElapsed100ns();
    second.SendDeauthentication(station, 3);
    out.Line({{"event", "peer_deauthenticates"}, {"peer", Mac(kSecond)}},
             "step              " + Mac(kSecond) + " deauthenticates us again and sends nothing");
    const bool again = watch.WaitFor("associated after the aging runs", from,
                                     [](const std::vector<Indication> &n) { return Associated(n, kSecond); },
                                     20 * kSecond100ns);
    // Searches the whole run, so the last entry is the new association only if the wait succeeded.
    // After a time-out it is an older one and the delay comes out negative; `again` keeps that
    // from counting.
    const std::vector<Indication> back =
        Of(watch.Indications(), NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, Mac(kSecond));
    const int64_t after = back.empty() ? 0 : back.back().time100ns - start;
    // Strictly more than 6 s: 7.500 s passes, 6.000 s does not.
    Check(out, ok, "associated again only after more than three aging runs",
          again && after > 3 * kAgingPeriod100ns, "after " + Seconds(after));
}

}  // namespace

// Brings the adapter up, puts two simulated members on the air, plays the wireless service from
// reset to connect, hands over to Connected for the exchanges, then disconnects, resets and halts.
// After the start-up, failures are collected in the service's flag, and the reset, pause and halt
// at the end are reached whatever the checks said.
bool Adhoc(host::Host &h, const Options &o, Printer &out, Context &)
{
    host::MiniportAdapter &adapter = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12));
    bool ok = Step(out, "initialize", adapter.Initialize()) && Step(out, "restart", adapter.Restart()) &&
              StartupOids(h, adapter, out);
    const host::OidReply address = h.Query(adapter, OID_DOT11_CURRENT_ADDRESS, 6);
    ok = ok && OidStep(out, "OID_DOT11_CURRENT_ADDRESS", address, DecodeAnswer(Decode::Mac, address.data).first) &&
         address.data.size() == 6;
    if (!ok) {
        // An adapter that never came as far as Paused or Running has nothing to halt here.
        if (adapter.State() == ndis::AdapterState::Paused || adapter.State() == ndis::AdapterState::Running) {
            HaltStep(out, adapter, NdisHaltDeviceDisabled);
        }
        return false;
    }
    const Bytes self = address.data;
    // NBLs go back at once: the run indicates data for minutes.
    adapter.SetReturnReceivesAtOnce(true);

    // Two members of one IBSS on the device's channel, beaconing in turn.
    sim::IbssConfig one;
    one.ssid = kSsid;
    one.bssid = kBssid;
    one.mac = kFirst;
    // The members must beacon on the channel the device is on, or it would not hear them; channel
    // 1 is used only when there is no device to ask.
    one.channel = h.Device(0) != nullptr ? h.Device(0)->Channel() : 1;
    // Copied after the first is filled in, so SSID, BSSID and channel are the same, which makes
    // the two members of one IBSS. Only the address and the beacon delay differ.
    sim::IbssConfig two = one;
    two.mac = kSecond;
    two.beaconDelayUs = 100;
    sim::IbssPeer first(h.Air(), one, "member-one");
    sim::IbssPeer second(h.Air(), two, "member-two");
    for (const sim::IbssConfig *c : {&one, &two}) {
        const std::string text = "IBSS member " + Mac(c->mac) + " of \"" + kSsid + "\" " + Mac(kBssid) +
                                 " on channel " + std::to_string(c->channel) + ", beacons " +
                                 std::to_string(c->beaconDelayUs) + " us after each target beacon time";
        out.Line({{"event", "peer"}, {"peer", Mac(c->mac)}, {"text", text}}, "peer              " + text);
    }

    // Built before the reset, so that its lists cover everything the service causes. It is
    // destroyed before the two peers and stays the listener through the pause and halt below.
    Watcher watch(out);
    Service service(h, adapter, out);
    // First of all the settings, since it restores the default MIB. It also passes the adapter's
    // own address back in, so the station keeps the address that the frames and checks use.
    service.Reset(self);
    service.Set("OID_GEN_CURRENT_PACKET_FILTER (directed, multicast, broadcast)", OID_GEN_CURRENT_PACKET_FILTER,
                Le32Bytes(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST));
    service.Set("OID_DOT11_DESIRED_BSS_TYPE (independent)", OID_DOT11_DESIRED_BSS_TYPE,
                Le32Bytes(dot11_BSS_type_independent));
    service.Set("OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM (open)", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
                OneEntryList(DOT11_AUTH_ALGO_80211_OPEN));
    service.Set("OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM (none)", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
                OneEntryList(DOT11_CIPHER_ALGO_NONE));
    service.Set("OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM (none)", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
                OneEntryList(DOT11_CIPHER_ALGO_NONE));
    service.Set(std::string("OID_DOT11_DESIRED_SSID_LIST (\"") + kSsid + "\")", OID_DOT11_DESIRED_SSID_LIST,
                SsidList(kSsid));
    service.Set("OID_DOT11_IBSS_PARAMS (join or start, no elements)", OID_DOT11_IBSS_PARAMS, IbssParams(false));
    service.Set("OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD (" + std::to_string(kUnreachableMs) + " ms)",
                OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, Le32Bytes(kUnreachableMs));

    // The reader passes one beacon in eleven: the service waits until the
    // BSS list holds both members.
    size_t listed = 0;
    // Up to 30 rounds of one second each, ended early when both are listed. The wait's predicate
    // never holds, so each round lasts its full second.
    for (int i = 0; i < 30 && listed < 2; i++) {
        (VOID)plat::SchedulerWait("adhoc: beacons", [] { return false; }, kSecond100ns);
        listed = MembersListed(h, adapter);
    }
    out.Line({{"event", "heard"}, {"members", listed}, {"beacons", {first.BeaconsSent(), second.BeaconsSent()}}},
             "heard             " + std::to_string(listed) + " members of " + Mac(kBssid) + " in the BSS list after " +
                 std::to_string(first.BeaconsSent()) + " and " + std::to_string(second.BeaconsSent()) + " beacons");
    // Exactly two: a third entry with this BSSID fails the check just as a missing one does.
    Check(out, service.OkFlag(), "both members heard", listed == 2);

    size_t from = watch.Count();
    // Not sent at all when a setting failed or a member was not heard, because Ok() covers the
    // checks too.
    bool connected = service.Ok() && service.Set("OID_DOT11_CONNECT_REQUEST", OID_DOT11_CONNECT_REQUEST, {});
    connected = connected && watch.WaitFor("the connection completed", from, [](const std::vector<Indication> &n) {
        return !Of(n, NDIS_STATUS_DOT11_CONNECTION_COMPLETION).empty();
    }, 10 * kSecond100ns);
    // All indications since the Watcher was built, so the test below also fails if a connection
    // start or completion came before the request.
    const std::vector<Indication> early = watch.Indications();
    const std::vector<Indication> starts = Of(early, NDIS_STATUS_DOT11_CONNECTION_START);
    const std::vector<Indication> completions = Of(early, NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
    connected = connected && starts.size() == 1 && completions.size() == 1 && completions[0].status == 0;
    // `connected` is tested first and is true only with exactly one start, which makes starts[0]
    // valid. The BSS type 2 is dot11_BSS_type_independent, the one set above.
    Check(out, service.OkFlag(), "connection start for the IBSS, completion 0",
          connected && starts[0].buffer.size() >= sizeof(DOT11_CONNECTION_START_PARAMETERS) &&
              Le32At(starts[0].buffer, offsetof(DOT11_CONNECTION_START_PARAMETERS, BSSType)) == 2 &&
              starts[0].peer == Mac(kBssid));
    // Without a connection the whole middle part is skipped and the run goes on to the reset,
    // pause and halt.
    if (connected) {
        Check(out, service.OkFlag(), "both members associated",
              watch.WaitFor("both members associated", from, [](const std::vector<Indication> &n) {
                  return Associated(n, kFirst) && Associated(n, kSecond);
              }, 15 * kSecond100ns));
        // Connected presumes two associated members, so it runs only while nothing has failed.
        if (service.Ok()) {
            Connected(h, adapter, out, watch, service, self, first, second);
        }
        // Connected, the port is in OP: a setting of the INIT state is
        // refused.
        const host::OidReply refused =
            h.Set(adapter, OID_DOT11_DESIRED_BSS_TYPE, Le32Bytes(dot11_BSS_type_independent));
        OidStep(out, "OID_DOT11_DESIRED_BSS_TYPE while connected", refused);
        // The request went through the host and not through the service, whose flag would have
        // been cleared by the refusal that is wanted here. Any status but success will do.
        Check(out, service.OkFlag(), "the port in OP while connected", refused.result.status != NDIS_STATUS_SUCCESS);

        // Marks the point before the disconnect, so the disassociations that Connected provoked
        // are not counted below.
        from = watch.Count();
        const int64_t start = plat::ClockElapsed100ns();
        service.Set("OID_DOT11_DISCONNECT_REQUEST", OID_DOT11_DISCONNECT_REQUEST, {});
        h.Air().WaitIdle(kSecond100ns);
        const std::vector<Indication> after = watch.Indications();
        // The bound on `from` keeps the range valid, as in WaitFor.
        const std::vector<Indication> all =
            Of(std::vector<Indication>(after.begin() + std::min(from, after.size()), after.end()),
               NDIS_STATUS_DOT11_DISASSOCIATION);
        // The station reports the loss of all its peers in one indication with the broadcast
        // address, so a separate one for each member would fail this.
        Check(out, service.OkFlag(), "one disassociation for FF-FF-FF-FF-FF-FF with 7",
              all.size() == 1 && all[0].peer == Mac(kBroadcast) &&
                  all[0].status == DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS);
        // What the members heard is checked apart from what the OS was told: each must have had
        // exactly one deauthentication since `start`, carrying the IBSS's BSSID.
        for (sim::IbssPeer *member : {&first, &second}) {
            const std::vector<sim::IbssReceived> deauth =
                ReceivedOf(*member, sim::IbssReceived::Kind::Deauthentication, start);
            for (const sim::IbssReceived &r : deauth) {
                out.Line({{"event", "air"}, {"frame", "deauthentication"}, {"to", Mac(r.da)}, {"from", Mac(r.sa)},
                          {"bssid", Mac(r.bssid)}, {"reason", r.reason}},
                         "air               deauthentication " + Mac(r.sa) + " -> " + Mac(r.da) + ", reason " +
                             std::to_string(r.reason));
            }
            Check(out, service.OkFlag(), "a deauthentication with reason 3 to " + Mac(member->Config().mac),
                  deauth.size() == 1 && deauth[0].reason == 3 && deauth[0].bssid == kBssid);
        }
        // The very request that was refused while connected; its success now shows that the port
        // has left OP.
        const host::OidReply init = h.Set(adapter, OID_DOT11_DESIRED_BSS_TYPE, Le32Bytes(dot11_BSS_type_independent));
        OidStep(out, "OID_DOT11_DESIRED_BSS_TYPE after the disconnect", init);
        Check(out, service.OkFlag(), "the port in INIT after the disconnect",
              init.result.status == NDIS_STATUS_SUCCESS);
    }
    // Done on the failed path as well, so the port is reset before the pause either way.
    service.Reset(self);
    ok = service.Ok() && connected;
    // Pause stands on the left of the && so that it is carried out even when the run has already
    // failed; with the operands swapped, a failed run would leave the adapter running.
    ok = Step(out, "pause", adapter.Pause()) && ok;
    // Halted only if the pause really got it to Paused.
    if (adapter.State() == ndis::AdapterState::Paused) {
        HaltStep(out, adapter, NdisHaltDeviceDisabled);
    }
    return ok;
}

}  // namespace tavro::scenario
