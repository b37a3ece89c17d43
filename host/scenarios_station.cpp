// The station scenario: the extensible-station bring-up on port 0 as the
// operating system's wireless service runs it, from the adapter's
// attributes to a WPA2-PSK profile, the BSS list with an access point on
// the air and the statistics.
#include <cstring>
#include <functional>

#include "scenario.h"
#include "sim/peers/access_point.h"

namespace tavro::scenario {

namespace {

using Bytes = std::vector<UCHAR>;
using Decoder = std::function<std::pair<std::string, nlohmann::json>(const Bytes &)>;

// The five pair lists of the extensible-station block, in the order the
// block carries them, and what the OS needs of them.
const size_t kExpectedPairs[5] = {15, 23, 5, 5, 5};
const char kSsid[] = "tavro-ap";
// The simulated access point's passphrase: the air's WPA2-PSK network.
const char kApPassphrase[] = "tavro-scenario-passphrase";

// An NDIS_OBJECT_HEADER of type NDIS_OBJECT_TYPE_DEFAULT, revision 1.
Bytes Header(USHORT size)
{
    return {NDIS_OBJECT_TYPE_DEFAULT, 1, UCHAR(size), UCHAR(size >> 8)};
}

void Append(Bytes *b, const Bytes &more)
{
    b->insert(b->end(), more.begin(), more.end());
}

// A list with one u32 entry (authentication algorithms, ciphers), hdr 16.
Bytes OneEntryList(ULONG value)
{
    Bytes b = Header(16);
    Append(&b, Le32Bytes(1));
    Append(&b, Le32Bytes(1));
    Append(&b, Le32Bytes(value));
    return b;
}

Bytes SsidList(const std::string &ssid)
{
    Bytes b = Header(48);
    Append(&b, Le32Bytes(1));
    Append(&b, Le32Bytes(1));
    Append(&b, Le32Bytes(ULONG(ssid.size())));
    Bytes name(32, 0);
    std::memcpy(name.data(), ssid.data(), ssid.size());
    Append(&b, name);
    return b;
}

// The EAPOL exemption: ether type 88-8E, exempt while no key-mapping key is
// set, for unicast and multicast packets alike; hdr 20.
Bytes EapolExemption()
{
    Bytes b = Header(20);
    Append(&b, Le32Bytes(1));
    Append(&b, Le32Bytes(1));
    Append(&b, {0x88, 0x8E, DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE, 0, 3, 0, 0, 0});
    return b;
}

std::string Hex32(ULONG v)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", v);
    return text;
}

std::string MacText(const Bytes &b, size_t at)
{
    if (b.size() < at + 6) {
        return "";
    }
    return DecodeAnswer(Decode::Mac, Bytes(b.begin() + at, b.begin() + at + 6)).first;
}

// A list answer: uNumOfEntries and uTotalNumOfEntries after the header, then
// entries of `size` bytes, each told by `entry`.
Decoder ListDecoder(size_t size, std::function<std::string(const Bytes &, size_t)> entry)
{
    return [size, entry](const Bytes &b) {
        const ULONG n = Le32At(b, 4), total = Le32At(b, 8);
        std::string text = std::to_string(n) + " of " + std::to_string(total) + ":";
        nlohmann::json entries = nlohmann::json::array();
        for (ULONG i = 0; i < n && 12 + size * (i + 1) <= b.size(); i++) {
            const std::string e = entry(b, 12 + size * i);
            text += " " + e;
            entries.push_back(e);
        }
        return std::make_pair(text, nlohmann::json{{"entries", n}, {"total", total}, {"list", entries}});
    };
}

Decoder Plain(Decode decode)
{
    return [decode](const Bytes &b) { return DecodeAnswer(decode, b); };
}

const Decoder kU32List = ListDecoder(4, [](const Bytes &b, size_t at) { return Hex32(Le32At(b, at)); });
const Decoder kPairList = ListDecoder(8, [](const Bytes &b, size_t at) {
    return std::to_string(Le32At(b, at)) + "/" + Hex32(Le32At(b, at + 4));
});
const Decoder kSsidList = ListDecoder(36, [](const Bytes &b, size_t at) {
    const ULONG length = std::min<ULONG>(Le32At(b, at), 32);
    return "\"" + std::string(b.begin() + at + 4, b.begin() + at + 4 + length) + "\"";
});
const Decoder kMacList = ListDecoder(6, [](const Bytes &b, size_t at) { return MacText(b, at); });
const Decoder kExemptionList = ListDecoder(6, [](const Bytes &b, size_t at) {
    char text[48];
    std::snprintf(text, sizeof(text), "%02X-%02X action %u packets %u", b[at], b[at + 1],
                  unsigned(b[at + 2] | b[at + 3] << 8), unsigned(b[at + 4] | b[at + 5] << 8));
    return std::string(text);
});

std::pair<std::string, nlohmann::json> ExtStaCapability(const Bytes &b)
{
    static const char *const names[] = {"scan SSIDs", "desired BSSIDs", "desired SSIDs", "excluded MACs",
                                        "exemptions", "key mappings", "default keys", "WEP key length",
                                        "PMKIDs", "per-STA default key tables"};
    std::string text;
    nlohmann::json j = nlohmann::json::object();
    for (size_t i = 0; i < 10; i++) {
        const ULONG v = Le32At(b, 4 + 4 * i);
        text += (i == 0 ? "" : ", ") + std::string(names[i]) + " " + std::to_string(v);
        j[names[i]] = v;
    }
    return {text, j};
}

std::pair<std::string, nlohmann::json> ResetStatus(const Bytes &b)
{
    return {"type " + std::to_string(Le32At(b, 0)) + ", status " + Hex32(Le32At(b, 4)),
            {{"type", Le32At(b, 0)}, {"status", Le32At(b, 4)}}};
}

// The frames each MAC counter set excluded for want of encryption.
std::pair<std::string, nlohmann::json> Statistics(const Bytes &b)
{
    const ULONG unicast = Le32At(b, 64), multicast = Le32At(b, 176);
    return {"excluded unicast " + std::to_string(unicast) + ", multicast " + std::to_string(multicast),
            {{"excluded_unicast", unicast}, {"excluded_multicast", multicast}}};
}

// The BSS list answer: a DOT11_BYTE_ARRAY whose entries follow its 12-byte
// head, each a 64-byte fixed part and its elements.
std::pair<std::string, nlohmann::json> BssListSummary(const Bytes &b)
{
    return {std::to_string(Le32At(b, 4)) + " of " + std::to_string(Le32At(b, 8)) + " bytes of entries",
            {{"bytes", Le32At(b, 4)}, {"total_bytes", Le32At(b, 8)}}};
}

size_t PrintBssEntries(Printer &out, const Bytes &b)
{
    size_t entries = 0;
    const size_t end = std::min<size_t>(b.size(), 12 + size_t(Le32At(b, 4)));
    for (size_t at = 12; at + 64 <= end; entries++) {
        const ULONG length = Le32At(b, at + 60);
        const size_t elementsEnd = std::min<size_t>(end, at + 64 + length);
        std::string ssid;
        int channel = 0;
        for (size_t e = at + 64; e + 2 <= elementsEnd && e + 2 + b[e + 1] <= elementsEnd; e += 2 + b[e + 1]) {
            if (b[e] == 0 && ssid.empty()) {
                ssid.assign(b.begin() + e + 2, b.begin() + e + 2 + b[e + 1]);
            } else if (b[e] == 3 && b[e + 1] == 1) {
                channel = b[e + 2];
            }
        }
        const LONG rssi = LONG(Le32At(b, at + 28));
        const ULONG capability = b[at + 56] | b[at + 57] << 8;
        out.Line({{"event", "bss_entry"}, {"bssid", MacText(b, at + 16)}, {"ssid", ssid}, {"channel", channel},
                  {"phy_id", Le32At(b, at)}, {"bss_type", Le32At(b, at + 24)}, {"rssi", rssi},
                  {"link_quality", Le32At(b, at + 32)}, {"beacon_period", b[at + 38] | b[at + 39] << 8},
                  {"capability", capability}, {"elements", length}},
                 "bss entry         " + MacText(b, at + 16) + " \"" + ssid + "\" channel " + std::to_string(channel) +
                     ", type " + std::to_string(Le32At(b, at + 24)) + ", RSSI " + std::to_string(rssi) +
                     ", link quality " + std::to_string(Le32At(b, at + 32)) + ", capability " + Hex32(capability) +
                     ", " + std::to_string(length) + " element bytes");
        at += 64 + length;
    }
    return entries;
}

// One request of the sequence: printed with its counts and decoded answer;
// *ok stays true only while each answers `expect`.
class Sequence {
public:
    Sequence(host::Host &h, host::MiniportAdapter &adapter, Printer &out) : h_(h), adapter_(adapter), out_(out) {}

    host::OidReply Query(const char *name, NDIS_OID oid, ULONG length, const Decoder &decode,
                         NDIS_STATUS expect = NDIS_STATUS_SUCCESS)
    {
        return Print(name, "query", h_.Query(adapter_, oid, length), decode, expect);
    }

    host::OidReply Set(const char *name, NDIS_OID oid, const Bytes &value, const Decoder &decode)
    {
        host::OidReply r = h_.Set(adapter_, oid, value);
        std::pair<std::string, nlohmann::json> told = decode(value);
        PrintOid(out_, name, "set", r, told.first, told.second);
        Check(r, NDIS_STATUS_SUCCESS);
        return r;
    }

    host::OidReply Method(const char *name, NDIS_OID oid, const Bytes &input, ULONG outputLength,
                          const Decoder &decode)
    {
        return Print(name, "method", h_.Method(adapter_, oid, 0, input, outputLength), decode, NDIS_STATUS_SUCCESS);
    }

    // A set, then the query that reads it back: the answer must repeat the
    // first `meaningful` bytes that were set.
    void SetAndReadBack(const char *name, NDIS_OID oid, const Bytes &value, size_t meaningful, const Decoder &decode)
    {
        Set(name, oid, value, decode);
        host::OidReply back = Query(name, oid, ULONG(value.size()), decode);
        const bool same = back.data.size() >= meaningful &&
                          std::equal(value.begin(), value.begin() + meaningful, back.data.begin());
        ok_ = ok_ && same;
    }

    bool Ok() const { return ok_; }
    void Require(bool condition) { ok_ = ok_ && condition; }

private:
    host::OidReply Print(const char *name, const char *request, host::OidReply r, const Decoder &decode,
                         NDIS_STATUS expect)
    {
        std::pair<std::string, nlohmann::json> answer{"", nullptr};
        if (r.result.completed && r.result.status == NDIS_STATUS_SUCCESS) {
            answer = decode(r.data);
        }
        PrintOid(out_, name, request, r, answer.first, answer.second);
        Check(r, expect);
        return r;
    }

    void Check(const host::OidReply &r, NDIS_STATUS expect)
    {
        ok_ = ok_ && r.result.completed && r.result.status == expect;
    }

    host::Host &h_;
    host::MiniportAdapter &adapter_;
    Printer &out_;
    bool ok_ = true;
};

// The extensible-station block the adapter gave NDIS; true when it is the
// one the OS needs: revision 3 in 152 bytes, the five pair lists and
// extensible-station mode only.
bool PrintExtStaAttributes(host::Host &h, Printer &out, std::vector<UCHAR> *address)
{
    for (const ndis::AttributesEvent &e : h.EventsOf<ndis::AttributesEvent>()) {
        if (e.general) {
            *address = e.general->currentMacAddress;
        }
        if (!e.native80211) {
            continue;
        }
        const ndis::Native80211Attributes &n = *e.native80211;
        if (!n.extSta) {
            out.Line({{"event", "ext_sta_attributes"}, {"present", false}, {"op_mode_capability", n.opModeCapability}},
                     "ext sta           none; op modes " + Hex32(n.opModeCapability));
            return false;
        }
        const ndis::Native80211Attributes::ExtSta &x = *n.extSta;
        const std::vector<size_t> pairs = {x.infraUcast.size(), x.infraMcast.size(), x.adhocUcast.size(), x.adhocMcast.size(),
                                 x.infraMcastMgmt.size()};
        bool ok = x.attributes.Header.Revision == DOT11_EXTSTA_ATTRIBUTES_REVISION_3 &&
                  x.attributes.Header.Size == DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_3 &&
                  (n.opModeCapability & DOT11_OPERATION_MODE_EXTENSIBLE_STATION) != 0;
        std::string counts;
        for (size_t i = 0; i < 5; i++) {
            ok = ok && pairs[i] == kExpectedPairs[i];
            counts += (i == 0 ? "" : ", ") + std::to_string(pairs[i]);
        }
        out.Line({{"event", "ext_sta_attributes"}, {"present", true}, {"revision", x.attributes.Header.Revision},
                  {"size", x.attributes.Header.Size}, {"op_mode_capability", n.opModeCapability},
                  {"pairs", pairs}, {"mfp_capable", x.attributes.bMFPCapable != FALSE}},
                 "ext sta           revision " + std::to_string(x.attributes.Header.Revision) + ", " +
                     std::to_string(x.attributes.Header.Size) + " bytes, pairs " + counts + ", op modes " +
                     Hex32(n.opModeCapability) + (x.attributes.bMFPCapable ? ", MFP capable" : ""));
        return ok;
    }
    out.Line({{"event", "ext_sta_attributes"}, {"present", false}}, "ext sta           no Native 802.11 attributes");
    return false;
}

// A pair list as the OS asks for it: in 12 bytes, which tells it the length
// it needs, then in that length.
void PairList(Sequence &s, const char *name, NDIS_OID oid)
{
    host::OidReply first = s.Query(name, oid, 12, kPairList, NDIS_STATUS_BUFFER_OVERFLOW);
    s.Require(first.result.bytesNeeded > 12);
    s.Query(name, oid, std::max<ULONG>(first.result.bytesNeeded, 12), kPairList);
}

}  // namespace

// The station scenario: every step is one the OS needs once the station is
// built; the scenario succeeds only when each did.
bool Station(host::Host &h, const Options &o, Printer &out, Context &)
{
    host::MiniportAdapter &adapter = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12));
    bool ok = Step(out, "initialize", adapter.Initialize()) && Step(out, "restart", adapter.Restart());
    if (!ok) {
        return false;
    }
    std::vector<UCHAR> address;
    ok = PrintExtStaAttributes(h, out, &address);
    address.resize(6, 0);

    Sequence s(h, adapter, out);
    s.Query("OID_DOT11_OPERATION_MODE_CAPABILITY", OID_DOT11_OPERATION_MODE_CAPABILITY, 24,
            Plain(Decode::OpModeCapability));
    s.Set("OID_DOT11_CURRENT_OPERATION_MODE", OID_DOT11_CURRENT_OPERATION_MODE,
          {0, 0, 0, 0, UCHAR(DOT11_OPERATION_MODE_EXTENSIBLE_STATION), 0, 0, 0}, Plain(Decode::OpMode));
    // A reset of PHY and MAC (type 3) to the defaults for the adapter's address.
    Bytes reset = Le32Bytes(3);
    Append(&reset, address);
    Append(&reset, {TRUE, 0});
    s.Method("OID_DOT11_RESET_REQUEST", OID_DOT11_RESET_REQUEST, reset, 8, ResetStatus);
    s.Query("OID_DOT11_EXTSTA_CAPABILITY", OID_DOT11_EXTSTA_CAPABILITY, 44, ExtStaCapability);
    PairList(s, "OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR", OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR);
    PairList(s, "OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR", OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR);
    s.Query("OID_DOT11_HARDWARE_PHY_STATE", OID_DOT11_HARDWARE_PHY_STATE, 1, Plain(Decode::Boolean));
    s.Query("OID_DOT11_CURRENT_ADDRESS", OID_DOT11_CURRENT_ADDRESS, 6, Plain(Decode::Mac));

    // The defaults the reset left.
    s.Query("OID_DOT11_DESIRED_BSS_TYPE", OID_DOT11_DESIRED_BSS_TYPE, 4, Plain(Decode::Ulong));
    s.Query("OID_DOT11_DESIRED_SSID_LIST", OID_DOT11_DESIRED_SSID_LIST, 48, kSsidList);
    s.Query("OID_DOT11_DESIRED_BSSID_LIST", OID_DOT11_DESIRED_BSSID_LIST, 12 + 6 * 8, kMacList);
    s.Query("OID_DOT11_DESIRED_PHY_LIST", OID_DOT11_DESIRED_PHY_LIST, 12 + 4 * 5, kU32List);
    s.Query("OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 16, kU32List);
    s.Query("OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 16, kU32List);
    s.Query("OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 12 + 4 * 6,
            kU32List);
    s.Query("OID_DOT11_EXCLUDE_UNENCRYPTED", OID_DOT11_EXCLUDE_UNENCRYPTED, 1, Plain(Decode::Boolean));
    s.Query("OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD", OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, 4,
            Plain(Decode::Ulong));

    // The WPA2-PSK profile, each setting read back.
    s.SetAndReadBack("OID_GEN_CURRENT_PACKET_FILTER", OID_GEN_CURRENT_PACKET_FILTER,
                     Le32Bytes(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST), 4,
                     Plain(Decode::Ulong));
    s.SetAndReadBack("OID_DOT11_DESIRED_BSS_TYPE", OID_DOT11_DESIRED_BSS_TYPE, Le32Bytes(dot11_BSS_type_infrastructure),
                     4, Plain(Decode::Ulong));
    s.SetAndReadBack("OID_DOT11_DESIRED_SSID_LIST", OID_DOT11_DESIRED_SSID_LIST, SsidList(kSsid), 48, kSsidList);
    s.SetAndReadBack("OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
                     OneEntryList(DOT11_AUTH_ALGO_RSNA_PSK), 16, kU32List);
    s.SetAndReadBack("OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
                     OneEntryList(DOT11_CIPHER_ALGO_CCMP), 16, kU32List);
    s.SetAndReadBack("OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
                     OneEntryList(DOT11_CIPHER_ALGO_CCMP), 16, kU32List);
    s.SetAndReadBack("OID_DOT11_EXCLUDE_UNENCRYPTED", OID_DOT11_EXCLUDE_UNENCRYPTED, {TRUE}, 1,
                     Plain(Decode::Boolean));
    s.SetAndReadBack("OID_DOT11_PRIVACY_EXEMPTION_LIST", OID_DOT11_PRIVACY_EXEMPTION_LIST, EapolExemption(), 18,
                     kExemptionList);

    // The BSS list once an access point has beaconed on the device's channel
    // long enough for its beacons to pass the device's thinning (one in
    // eleven reaches the driver).
    {
        sim::ApConfig config;
        config.ssid = kSsid;
        config.channel = h.Device(0) != nullptr ? h.Device(0)->Channel() : 1;
        config.passphrase = kApPassphrase;
        sim::AccessPoint ap(h.Air(), config);
        const bool heard = plat::SchedulerWait("station scenario: beacons", [&] { return ap.BeaconsSent() >= 23; },
                                               50'000'000) &&
                           h.Air().WaitIdle();
        s.Require(heard);
        host::OidReply list = s.Method("OID_DOT11_ENUM_BSS_LIST", OID_DOT11_ENUM_BSS_LIST, {0, 0, 0}, 16384,
                                       BssListSummary);
        s.Require(PrintBssEntries(out, list.data) >= 1);
    }
    s.Query("OID_DOT11_STATISTICS", OID_DOT11_STATISTICS, 400, Statistics);

    ok = s.Ok() && ok;
    ok = Step(out, "pause", adapter.Pause()) && ok;
    if (adapter.State() == ndis::AdapterState::Paused) {
        HaltStep(out, adapter, NdisHaltDeviceDisabled);
    }
    return ok;
}

}  // namespace tavro::scenario
