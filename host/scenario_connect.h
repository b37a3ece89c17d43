// What the connection scenarios share: the operating system above a
// station port (scan, BSS list, profile, connect, the 4-way handshake of its
// supplicant, data, association info, disconnect, every station indication
// printed decoded), the network and its APs, and the scene they stand on
// (the device with a node of its own on the host's air, a monitor, the APs
// and the OS). The soft-AP scenario runs its station port on it too.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <variant>

#include "scenario.h"
#include "sim/peers/access_point.h"
#include "sim/peers/monitor.h"
#include "supplicant.h"

namespace tavro::scenario::connect {


using Bytes = std::vector<UCHAR>;
using sim::MacAddress;

constexpr int64_t kMs100ns = 10'000;
constexpr int64_t kSecond100ns = 10'000'000;
// The local experimental EtherType: tshark shows its payload as data.
constexpr uint16_t kEtherTypeData = 0x88B5;
constexpr uint16_t kEtherTypeEapol = 0x888E;
constexpr int kScansForTheNetwork = 3;  // scans the OS makes until every AP of the network is listed
inline const MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The host behind the AP that the station's data go to.
inline const MacAddress kWiredHost = {0x02, 0x00, 0x00, 0xD0, 0x00, 0x01};

enum class Security { Open, Shared, Wpa2 };

// The network a scenario uses; printed first, so that a capture can be
// checked from the output alone.
struct Network {
    Security security = Security::Wpa2;
    std::string ssid;
    std::string passphrase;  // WPA2
    Bytes wepKey;            // shared key: 13 bytes, key id 0
};

inline const char *SecurityName(Security s)
{
    return s == Security::Open ? "open" : s == Security::Shared ? "shared" : "wpa2";
}

inline std::string Hex32(ULONG v)
{
    char b[16];
    std::snprintf(b, sizeof(b), "0x%x", v);
    return b;
}

inline std::string MacText(const UCHAR *m)
{
    char b[18];
    std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

inline std::string MacText(const MacAddress &m) { return MacText(m.data()); }

inline std::string HexText(const Bytes &b)
{
    std::string s;
    char x[3];
    for (UCHAR c : b) {
        std::snprintf(x, sizeof(x), "%02x", c);
        s += x;
    }
    return s;
}

// DOT11_ASSOC_STATUS as a person reads it.
inline std::string AssocStatusText(ULONG s)
{
    switch (s) {
    case 0: return "success";
    case 1: return "failure";
    case 2: return "unreachable";
    case 5: return "cancelled";
    case 6: return "candidate list exhausted";
    case 7: return "disassociated by the OS";
    case 10: return "system error";
    case 11: return "roaming, better AP found";
    case 12: return "roaming, association lost";
    default: break;
    }
    const ULONG base = s & 0xFFFF0000u, code = s & 0xFFFF;
    if (base == 0x10000) return "deauthenticated by the peer, reason " + std::to_string(code);
    if (base == 0x20000) return "disassociated by the peer, reason " + std::to_string(code);
    if (base == 0x30000) return "refused by the AP, status " + std::to_string(code);
    return "status " + Hex32(s);
}

inline std::string IndicationName(NDIS_STATUS code)
{
    switch (code) {
    case NDIS_STATUS_DOT11_SCAN_CONFIRM: return "SCAN_CONFIRM";
    case NDIS_STATUS_DOT11_ASSOCIATION_START: return "ASSOCIATION_START";
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: return "ASSOCIATION_COMPLETION";
    case NDIS_STATUS_DOT11_CONNECTION_START: return "CONNECTION_START";
    case NDIS_STATUS_DOT11_CONNECTION_COMPLETION: return "CONNECTION_COMPLETION";
    case NDIS_STATUS_DOT11_ROAMING_START: return "ROAMING_START";
    case NDIS_STATUS_DOT11_ROAMING_COMPLETION: return "ROAMING_COMPLETION";
    case NDIS_STATUS_DOT11_DISASSOCIATION: return "DISASSOCIATION";
    case NDIS_STATUS_DOT11_LINK_QUALITY: return "LINK_QUALITY";
    case NDIS_STATUS_DOT11_PHY_STATE_CHANGED: return "PHY_STATE_CHANGED";
    case NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST: return "PMKID_CANDIDATE_LIST";
    case NDIS_STATUS_LINK_STATE: return "LINK_STATE";
    case NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED: return "PHY_FREQUENCY_ADOPTED";
    default: return Hex32(ULONG(code));
    }
}

// One station indication decoded: its fields as JSON and as a line.
inline std::pair<nlohmann::json, std::string> DecodeIndication(const ndis::StatusIndicationEvent &e)
{
    const Bytes &b = e.buffer;
    const std::string name = IndicationName(e.statusCode);
    nlohmann::json j = {{"event", "indication"}, {"indication", name}, {"port", e.port}, {"size", b.size()}};
    std::string text = name;
    auto mac = [&](size_t at) { return b.size() >= at + 6 ? MacText(b.data() + at) : std::string("?"); };
    switch (e.statusCode) {
    case NDIS_STATUS_DOT11_SCAN_CONFIRM:
        j["status"] = Le32At(b, 0);
        text += " " + host::StatusName(NDIS_STATUS(Le32At(b, 0)));
        break;
    case NDIS_STATUS_DOT11_ASSOCIATION_START: {
        const ULONG length = std::min<ULONG>(Le32At(b, 12), 32);
        const std::string ssid = b.size() >= 16 + length ? std::string(b.begin() + 16, b.begin() + 16 + length) : "";
        j["mac"] = mac(4);
        j["ssid"] = ssid;
        text += " " + mac(4) + " \"" + ssid + "\"";
        break;
    }
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: {
        using P = DOT11_ASSOCIATION_COMPLETION_PARAMETERS;
        const ULONG status = Le32At(b, FIELD_OFFSET(P, uStatus));
        const ULONG ihvOffset = Le32At(b, FIELD_OFFSET(P, uIHVDataOffset));
        const ULONG ihvSize = Le32At(b, FIELD_OFFSET(P, uIHVDataSize));
        const bool hasAid = ihvSize == 4 && ihvOffset + 4 <= b.size();
        const ULONG aid = hasAid ? Le32At(b, ihvOffset) : 0;
        j["mac"] = mac(4);
        j["status"] = status;
        j["auth"] = Le32At(b, FIELD_OFFSET(P, AuthAlgo));
        j["unicast_cipher"] = Le32At(b, FIELD_OFFSET(P, UnicastCipher));
        j["multicast_cipher"] = Le32At(b, FIELD_OFFSET(P, MulticastCipher));
        j["ds_info"] = Le32At(b, FIELD_OFFSET(P, DSInfo));
        j["aid"] = hasAid ? nlohmann::json(aid) : nlohmann::json(nullptr);
        const std::pair<const char *, size_t> offsets[] = {
            {"request", FIELD_OFFSET(P, uAssocReqOffset)}, {"response", FIELD_OFFSET(P, uAssocRespOffset)},
            {"beacon", FIELD_OFFSET(P, uBeaconOffset)},    {"phy_list", FIELD_OFFSET(P, uActivePhyListOffset)},
            {"ihv", FIELD_OFFSET(P, uIHVDataOffset)}};
        std::string parts;
        for (const auto &[part, at] : offsets) {
            j[std::string(part) + "_offset"] = Le32At(b, at);
            j[std::string(part) + "_size"] = Le32At(b, at + 4);
            parts += std::string(", ") + part + " " + std::to_string(Le32At(b, at)) + "/" +
                     std::to_string(Le32At(b, at + 4));
        }
        text += " " + mac(4) + " " + Hex32(status) + " (" + AssocStatusText(status) + "), auth " +
                std::to_string(Le32At(b, FIELD_OFFSET(P, AuthAlgo))) + ", ciphers " +
                Hex32(Le32At(b, FIELD_OFFSET(P, UnicastCipher))) + "/" +
                Hex32(Le32At(b, FIELD_OFFSET(P, MulticastCipher))) + ", AID " +
                (hasAid ? std::to_string(aid) : std::string("none")) + ", DS info " +
                std::to_string(Le32At(b, FIELD_OFFSET(P, DSInfo))) + "; offset/size" + parts;
        break;
    }
    case NDIS_STATUS_DOT11_CONNECTION_START:
        j["bss_type"] = Le32At(b, 4);
        text += " BSS type " + std::to_string(Le32At(b, 4));
        break;
    case NDIS_STATUS_DOT11_CONNECTION_COMPLETION:
    case NDIS_STATUS_DOT11_ROAMING_COMPLETION:
        j["status"] = Le32At(b, 4);
        text += " " + Hex32(Le32At(b, 4)) + " (" + AssocStatusText(Le32At(b, 4)) + ")";
        break;
    case NDIS_STATUS_DOT11_ROAMING_START:
        j["reason"] = Le32At(b, 48);
        text += " reason " + std::to_string(Le32At(b, 48)) + " (" + AssocStatusText(Le32At(b, 48)) + ")";
        break;
    case NDIS_STATUS_DOT11_DISASSOCIATION:
        j["mac"] = mac(4);
        j["reason"] = Le32At(b, 12);
        text += " " + mac(4) + " reason " + Hex32(Le32At(b, 12)) + " (" + AssocStatusText(Le32At(b, 12)) + ")";
        break;
    case NDIS_STATUS_DOT11_PHY_STATE_CHANGED: {
        const bool on = b.size() >= 10 && b[8] != 0 && b[9] != 0;
        j["on"] = on;
        text += on ? " on" : " off";
        break;
    }
    default:
        j["buffer"] = HexText(b);
        text += " " + std::to_string(b.size()) + " bytes";
        break;
    }
    return {j, text};
}

struct Indication {
    int64_t time100ns = 0;
    NDIS_STATUS code = 0;
    Bytes buffer;
};

struct Received {
    int64_t time100ns = 0;
    Bytes frame;
};

// The operating system above port 0 of one adapter: its requests, its
// supplicant, and what the driver indicated, printed as it happens.
class Os {
public:
    // The station indications and received frames of port 0 are the OS's
    // own; those of other ports go to `otherPorts` when it is given (on the
    // recording thread).
    Os(host::Host &h, host::MiniportAdapter &adapter, Printer &out, const Network &network,
       std::function<void(const host::EventRecord &)> otherPorts = nullptr)
        : h_(h), adapter_(adapter), out_(out), network_(network), otherPorts_(std::move(otherPorts))
    {
        if (network.security == Security::Wpa2) {
            supplicant_ = std::make_unique<host::Supplicant>(h, adapter, network.passphrase, network.ssid);
        }
        ndis::SetEventListener([this](const host::EventRecord &r) { Listen(r); });
    }

    ~Os()
    {
        ndis::SetEventListener([&out = out_](const host::EventRecord &r) { out.Event(r); });
    }

    // Initialise, restart, the start-up OIDs, extensible-station mode, the
    // reset, and the station's address.
    bool Bringup()
    {
        bool ok = Step(out_, "initialize", adapter_.Initialize()) && Step(out_, "restart", adapter_.Restart()) &&
                  StartupOids(h_, adapter_, out_);
        if (!ok) {
            return false;
        }
        const host::OidReply address = h_.Query(adapter_, OID_DOT11_CURRENT_ADDRESS, 6);
        ok = OidStep(out_, "OID_DOT11_CURRENT_ADDRESS", address, DecodeAnswer(Decode::Mac, address.data).first) &&
             address.data.size() == 6;
        if (ok) {
            std::copy(address.data.begin(), address.data.end(), own_.begin());
        }
        Bytes reset = Le32Bytes(3);  // PHY and MAC, to the defaults, for the station's address
        reset.insert(reset.end(), own_.begin(), own_.end());
        reset.insert(reset.end(), {TRUE, 0});
        ok = OidStep(out_, "OID_DOT11_RESET_REQUEST", h_.Method(adapter_, OID_DOT11_RESET_REQUEST, 0, reset, 8)) && ok;
        return ok;
    }

    // The OS's scan (wildcard SSID, the device's channels), its confirmation
    // and the BSS list; returns the BSSIDs listed.
    std::vector<MacAddress> Scan()
    {
        const size_t confirmsBefore = Count(NDIS_STATUS_DOT11_SCAN_CONFIRM);
        ScanRequest();
        WaitFor("scan confirmation", [&] { return Count(NDIS_STATUS_DOT11_SCAN_CONFIRM) > confirmsBefore; },
                30 * kSecond100ns);
        return EnumBssList();
    }

    // The scan request alone; its confirmation comes later.
    bool ScanRequest()
    {
        Bytes request(56 + 36, 0);
        const ULONG any = 3, scanAuto = 3, one = 1, ssidsAt = 0, phyAt = 36;
        std::memcpy(request.data() + 0, &any, 4);  // dot11BSSType: any
        std::memset(request.data() + 4, 0xFF, 6);  // dot11BSSID: broadcast
        std::memcpy(request.data() + 12, &scanAuto, 4);
        std::memcpy(request.data() + 20, &ssidsAt, 4);
        std::memcpy(request.data() + 24, &one, 4);  // the wildcard SSID
        std::memcpy(request.data() + 40, &phyAt, 4);
        return OidStep(out_, "OID_DOT11_SCAN_REQUEST (wildcard SSID)",
                       h_.Set(adapter_, OID_DOT11_SCAN_REQUEST, request));
    }

    std::vector<MacAddress> EnumBssList()
    {
        const host::OidReply r = h_.Method(adapter_, OID_DOT11_ENUM_BSS_LIST, 0, {}, 16 * 1024);
        const Bytes &b = r.data;
        OidStep(out_, "OID_DOT11_ENUM_BSS_LIST", r,
                b.size() >= 12 ? std::to_string(Le32At(b, 4)) + " of " + std::to_string(Le32At(b, 8)) + " bytes" : "");
        std::vector<MacAddress> listed;
        const size_t end = std::min<size_t>(b.size(), 12 + size_t(Le32At(b, 4)));
        for (size_t at = 12; at + 64 <= end;) {
            const ULONG elements = Le32At(b, at + 60);
            std::string ssid;
            for (size_t e = at + 64; e + 2 <= std::min(end, at + 64 + elements) && e + 2 + b[e + 1] <= end;
                 e += 2 + b[e + 1]) {
                if (b[e] == 0) {
                    ssid.assign(b.begin() + e + 2, b.begin() + e + 2 + b[e + 1]);
                    break;
                }
            }
            MacAddress bssid;
            std::copy(b.begin() + at + 16, b.begin() + at + 22, bssid.begin());
            listed.push_back(bssid);
            const LONG rssi = LONG(Le32At(b, at + 28));
            out_.Line({{"event", "bss"}, {"bssid", MacText(bssid)}, {"ssid", ssid}, {"rssi", rssi},
                       {"link_quality", Le32At(b, at + 32)}},
                      "bss               " + MacText(bssid) + " \"" + ssid + "\", RSSI " + std::to_string(rssi) +
                          " dBm, link quality " + std::to_string(Le32At(b, at + 32)));
            at += 64 + elements;
        }
        return listed;
    }

    // The profile of the network: packet filter, BSS type, SSID, algorithms,
    // exclude unencrypted, the EAPOL exemption, and the static WEP key.
    bool Profile()
    {
        bool ok = Set("OID_GEN_CURRENT_PACKET_FILTER", OID_GEN_CURRENT_PACKET_FILTER,
                      Le32Bytes(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST));
        ok = Set("OID_DOT11_DESIRED_BSS_TYPE", OID_DOT11_DESIRED_BSS_TYPE, Le32Bytes(dot11_BSS_type_infrastructure)) &&
             ok;
        Bytes ssid = Header(48);
        Append(&ssid, Le32Bytes(1));
        Append(&ssid, Le32Bytes(1));
        Append(&ssid, Le32Bytes(ULONG(network_.ssid.size())));
        Bytes name(32, 0);
        std::memcpy(name.data(), network_.ssid.data(), std::min<size_t>(32, network_.ssid.size()));
        Append(&ssid, name);
        ok = Set("OID_DOT11_DESIRED_SSID_LIST \"" + network_.ssid + "\"", OID_DOT11_DESIRED_SSID_LIST, ssid) && ok;
        const ULONG auth = network_.security == Security::Open     ? DOT11_AUTH_ALGO_80211_OPEN
                           : network_.security == Security::Shared ? DOT11_AUTH_ALGO_80211_SHARED_KEY
                                                                    : DOT11_AUTH_ALGO_RSNA_PSK;
        const ULONG cipher = network_.security == Security::Open     ? DOT11_CIPHER_ALGO_NONE
                             : network_.security == Security::Shared ? DOT11_CIPHER_ALGO_WEP
                                                                      : DOT11_CIPHER_ALGO_CCMP;
        ok = Set("OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM " + std::to_string(auth),
                 OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OneEntryList(auth)) &&
             ok;
        ok = Set("OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM " + Hex32(cipher),
                 OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, OneEntryList(cipher)) &&
             ok;
        ok = Set("OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM " + Hex32(cipher),
                 OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, OneEntryList(cipher)) &&
             ok;
        const bool exclude = network_.security != Security::Open;
        ok = Set(std::string("OID_DOT11_EXCLUDE_UNENCRYPTED ") + (exclude ? "TRUE" : "FALSE"),
                 OID_DOT11_EXCLUDE_UNENCRYPTED, {UCHAR(exclude)}) &&
             ok;
        if (network_.security == Security::Wpa2) {
            // 88-8E exempt while no key-mapping key is set, unicast and multicast.
            Bytes exemption = Header(20);
            Append(&exemption, Le32Bytes(1));
            Append(&exemption, Le32Bytes(1));
            Append(&exemption, {0x88, 0x8E, DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE, 0, DOT11_EXEMPT_BOTH, 0, 0, 0});
            ok = Set("OID_DOT11_PRIVACY_EXEMPTION_LIST 88-8E", OID_DOT11_PRIVACY_EXEMPTION_LIST, exemption) && ok;
        }
        if (network_.security == Security::Shared) {
            const size_t head = FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey);
            Bytes key(head + network_.wepKey.size(), 0);
            std::memcpy(key.data(), Header(sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE)).data(), 4);
            const ULONG index = 0, algorithm = DOT11_CIPHER_ALGO_WEP;
            std::memcpy(key.data() + FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, uKeyIndex), &index, 4);
            std::memcpy(key.data() + FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, AlgorithmId), &algorithm, 4);
            key[FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, bStatic)] = TRUE;
            const USHORT length = USHORT(network_.wepKey.size());
            std::memcpy(key.data() + FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, usKeyLength), &length, 2);
            std::memcpy(key.data() + head, network_.wepKey.data(), network_.wepKey.size());
            ok = Set("OID_DOT11_CIPHER_DEFAULT_KEY 0 (WEP, static, 13 bytes)", OID_DOT11_CIPHER_DEFAULT_KEY, key) && ok;
            ok = Set("OID_DOT11_CIPHER_DEFAULT_KEY_ID 0", OID_DOT11_CIPHER_DEFAULT_KEY_ID, Le32Bytes(0)) && ok;
        }
        return ok;
    }

    // The connect request, then its outcome: CONNECTION_COMPLETION (or the
    // end of a roam) and, under WPA2, the handshake with its key sets. A
    // failed connect is followed by the OS's disconnect.
    bool Connect()
    {
        const size_t completions = Count(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
        const host::OidReply r = h_.Set(adapter_, OID_DOT11_CONNECT_REQUEST, {});
        OidStep(out_, "OID_DOT11_CONNECT_REQUEST", r);
        if (r.result.status != NDIS_STATUS_SUCCESS) {
            return false;
        }
        WaitFor("connection completion", [&] { return Count(NDIS_STATUS_DOT11_CONNECTION_COMPLETION) > completions; },
                60 * kSecond100ns);
        const std::optional<Indication> done = Last(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
        const bool connected = Count(NDIS_STATUS_DOT11_CONNECTION_COMPLETION) > completions && done &&
                               Le32At(done->buffer, 4) == DOT11_ASSOC_STATUS_SUCCESS;
        if (!connected) {
            Disconnect(true);
            return false;
        }
        connected_ = true;
        return Secured();
    }

    // Under WPA2 the handshake of the last association, until its keys are
    // set or refused; true at once otherwise.
    bool Secured()
    {
        if (!supplicant_) {
            return true;
        }
        WaitFor("the 4-way handshake", [&] { return supplicant_->Keyed() || supplicant_->KeyRefused(); },
                20 * kSecond100ns);
        return supplicant_->Keyed();
    }

    // The disconnect request; after a failed connect STATUS_UNSUCCESSFUL is
    // what the driver answers too.
    bool Disconnect(bool afterFailure = false)
    {
        const host::OidReply r = h_.Set(adapter_, OID_DOT11_DISCONNECT_REQUEST, {});
        OidStep(out_, std::string("OID_DOT11_DISCONNECT_REQUEST") + (afterFailure ? " (after the failed connect)" : ""),
                r);
        connected_ = false;
        Pump();
        return r.result.status == NDIS_STATUS_SUCCESS ||
               (afterFailure && r.result.status == NDIS_STATUS(STATUS_UNSUCCESSFUL));
    }

    // The association info of the port: one entry for the AP when connected.
    bool AssociationInfo(const MacAddress &ap)
    {
        const host::OidReply r = h_.Query(adapter_, OID_DOT11_ENUM_ASSOCIATION_INFO, 344 + 328);
        const Bytes &b = r.data;
        using E = DOT11_ASSOCIATION_INFO_EX;
        const size_t at = FIELD_OFFSET(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo);
        const ULONG entries = Le32At(b, 4);
        std::string text = std::to_string(entries) + " of " + std::to_string(Le32At(b, 8));
        bool ok = r.result.status == NDIS_STATUS_SUCCESS && entries == 1 && b.size() >= at + sizeof(E);
        nlohmann::json j = {{"event", "association_info"}, {"status", r.result.status}, {"entries", entries}};
        if (ok) {
            USHORT aid;
            std::memcpy(&aid, b.data() + at + FIELD_OFFSET(E, usAssociationID), 2);
            const ULONG state = Le32At(b, at + FIELD_OFFSET(E, dot11AssociationState));
            j["peer"] = MacText(b.data() + at + FIELD_OFFSET(E, PeerMacAddress));
            j["bssid"] = MacText(b.data() + at + FIELD_OFFSET(E, BSSID));
            j["aid"] = aid;
            j["state"] = state;
            text += ": peer " + j["peer"].get<std::string>() + ", BSSID " + j["bssid"].get<std::string>() + ", AID " +
                    std::to_string(aid) + ", state " + std::to_string(state);
            ok = j["peer"] == MacText(ap) && state == dot11_assoc_state_auth_assoc;
        }
        OidStep(out_, "OID_DOT11_ENUM_ASSOCIATION_INFO", r, text);
        out_.Line(j, "association info  " + text);
        return ok;
    }

    // Sends data NBLs to the host behind the AP; returns their statuses.
    std::vector<NDIS_STATUS> SendData(const MacAddress &ap, const std::vector<Bytes> &payloads)
    {
        std::vector<NDIS_STATUS> statuses;
        for (const Bytes &p : payloads) {
            DOT11_EXTSTA_SEND_CONTEXT &context = contexts_.emplace_back();
            context.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_SEND_CONTEXT_REVISION_1,
                              DOT11_SIZEOF_SEND_CONTEXT_REVISION_1};
            context.uPhyId = DOT11_PHY_ID_ANY;
            statuses.push_back(host::SendWithContext(h_, adapter_, NDIS_DEFAULT_PORT_NUMBER,
                                                     host::OsDataFrame(ap, own_, kWiredHost, kEtherTypeData, p),
                                                     &context));
        }
        Pump();
        return statuses;
    }

    // Waits on the platform clock, taking in what the driver indicated
    // between the waits (never inside a wait's predicate), until `done` holds
    // or the time-out passed.
    bool WaitFor(const std::string &what, const std::function<bool()> &done, int64_t timeout100ns)
    {
        const int64_t end = plat::ClockElapsed100ns() + timeout100ns;
        Pump();
        while (!done()) {
            if (plat::ClockElapsed100ns() >= end) {
                return false;
            }
            (VOID)plat::SchedulerWait("connect: " + what, [] { return false; }, 10 * kMs100ns);
            Pump();
        }
        return true;
    }

    void Pass(int64_t duration100ns)
    {
        WaitFor("time passes", [] { return false; }, duration100ns);
    }

    // Takes in the indications and received frames since the last call:
    // association completions and EAPOL frames go to the supplicant, other
    // frames to the received data.
    void Pump()
    {
        host::DrainQueue(mutex_, queue_, [this](std::variant<Indication, Received> &next) {
            if (const Indication *i = std::get_if<Indication>(&next)) {
                if (supplicant_ && i->code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) {
                    supplicant_->AssociationCompleted(i->buffer);
                }
            } else {
                const Received &r = std::get<Received>(next);
                if (!supplicant_ || !supplicant_->Receive(r.frame)) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    data_.push_back(r);
                }
            }
            PrintHandshake();
        });
    }

    // The indications of one kind so far.
    size_t Count(NDIS_STATUS code)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return size_t(std::count_if(indications_.begin(), indications_.end(),
                                    [code](const Indication &i) { return i.code == code; }));
    }

    std::optional<Indication> Last(NDIS_STATUS code)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = indications_.rbegin(); it != indications_.rend(); ++it) {
            if (it->code == code) {
                return *it;
            }
        }
        return std::nullopt;
    }

    std::vector<Indication> Indications()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return indications_;
    }

    // Received data frames (EAPOL of the handshake not included) that carry
    // this payload behind LLC/SNAP.
    size_t ReceivedWith(const Bytes &payload)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return size_t(std::count_if(data_.begin(), data_.end(), [&](const Received &r) {
            std::optional<std::pair<uint16_t, Bytes>> p = host::DataPayload(r.frame);
            return p && p->second == payload;
        }));
    }

    // Received frames whose bytes hold `marker` anywhere.
    size_t ReceivedHolding(const Bytes &marker)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return size_t(std::count_if(data_.begin(), data_.end(), [&](const Received &r) {
            return std::search(r.frame.begin(), r.frame.end(), marker.begin(), marker.end()) != r.frame.end();
        }));
    }

    // The excluded unicast and multicast counters of OID_DOT11_STATISTICS.
    std::pair<uint64_t, uint64_t> Excluded()
    {
        const host::OidReply r = h_.Query(adapter_, OID_DOT11_STATISTICS, sizeof(DOT11_STATISTICS));
        uint64_t unicast = 0, multicast = 0;
        if (r.data.size() >= 184) {
            std::memcpy(&unicast, r.data.data() + 64, 8);
            std::memcpy(&multicast, r.data.data() + 176, 8);
        }
        return {unicast, multicast};
    }

    // Ends what is still being printed and prints the link-state count.
    uint64_t Finish()
    {
        Pump();
        {
            std::lock_guard<std::mutex> guard(mutex_);
            FlushLinkQuality();
        }
        const uint64_t count = linkStates_.load();
        out_.Line({{"event", "link_state"}, {"count", count}},
                  "link state        NDIS_STATUS_LINK_STATE indicated " + std::to_string(count) + " times");
        return count;
    }

    void Halt()
    {
        if (adapter_.State() == ndis::AdapterState::Running) {
            Step(out_, "pause", adapter_.Pause());
        }
        if (adapter_.State() == ndis::AdapterState::Paused) {
            HaltStep(out_, adapter_, NdisHaltDeviceDisabled);
        }
    }

    const MacAddress &Own() const { return own_; }
    host::Supplicant *Supplicant() { return supplicant_.get(); }
    // Connected as the OS knows it: a connect succeeded and neither the OS
    // nor the driver (Lost) ended it since.
    bool Connected() const { return connected_; }
    void Lost() { connected_ = false; }

private:
    static Bytes Header(USHORT size) { return {NDIS_OBJECT_TYPE_DEFAULT, 1, UCHAR(size), UCHAR(size >> 8)}; }
    static void Append(Bytes *b, const Bytes &more) { b->insert(b->end(), more.begin(), more.end()); }
    static Bytes OneEntryList(ULONG value)
    {
        Bytes b = Header(16);
        Append(&b, Le32Bytes(1));
        Append(&b, Le32Bytes(1));
        Append(&b, Le32Bytes(value));
        return b;
    }

    bool Set(const std::string &name, NDIS_OID oid, const Bytes &value)
    {
        return OidStep(out_, name, h_.Set(adapter_, oid, value));
    }

    // On the recording thread: prints each station indication decoded (the
    // link-quality ones as runs), counts link states, and queues what the
    // host thread takes in.
    void Listen(const host::EventRecord &r)
    {
        if (otherPorts_) {
            const auto *status = std::get_if<ndis::StatusIndicationEvent>(&r.event);
            const auto *receive = std::get_if<ndis::ReceiveEvent>(&r.event);
            if ((status != nullptr && status->port != NDIS_DEFAULT_PORT_NUMBER) ||
                (receive != nullptr && receive->port != NDIS_DEFAULT_PORT_NUMBER)) {
                otherPorts_(r);
                return;
            }
        }
        if (const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event)) {
            if (e->statusCode == NDIS_STATUS_LINK_STATE) {
                linkStates_++;
                return;
            }
            std::lock_guard<std::mutex> guard(mutex_);
            indications_.push_back({r.time100ns, e->statusCode, e->buffer});
            if (e->statusCode == NDIS_STATUS_DOT11_LINK_QUALITY) {
                if (linkQuality_.count == 0) {
                    linkQuality_.first = r.time100ns;
                }
                linkQuality_.count++;
                linkQuality_.values.insert(e->buffer.size() >= 19 ? e->buffer[18] : 0);
                return;
            }
            FlushLinkQuality();
            std::pair<nlohmann::json, std::string> d = DecodeIndication(*e);
            out_.Line(d.first, "indication        " + d.second);
            queue_.push_back(Indication{r.time100ns, e->statusCode, e->buffer});
            return;
        }
        if (const auto *e = std::get_if<ndis::ReceiveEvent>(&r.event)) {
            std::lock_guard<std::mutex> guard(mutex_);
            queue_.push_back(Received{r.time100ns, e->data});
            return;
        }
        if (std::holds_alternative<ndis::SendCompletionEvent>(r.event) ||
            std::holds_alternative<ndis::OidCompletionEvent>(r.event)) {
            return;  // each send and OID is printed by its step
        }
        out_.Event(r);
    }

    // Prints the run of LINK_QUALITY indications since the last other one.
    // Called with mutex_ held.
    void FlushLinkQuality()
    {
        if (linkQuality_.count == 0) {
            return;
        }
        std::string values;
        for (unsigned v : linkQuality_.values) {
            values += (values.empty() ? "" : ", ") + std::to_string(v);
        }
        out_.Line({{"event", "indication"}, {"indication", "LINK_QUALITY"}, {"count", linkQuality_.count},
                   {"values", std::vector<unsigned>(linkQuality_.values.begin(), linkQuality_.values.end())},
                   {"first_100ns", linkQuality_.first}},
                  "indication        LINK_QUALITY x" + std::to_string(linkQuality_.count) + " since " +
                      std::to_string(double(linkQuality_.first) / 1e7) + " s, values " + values);
        linkQuality_ = {};
    }

    void PrintHandshake()
    {
        if (!supplicant_) {
            return;
        }
        for (const host::Supplicant::Step &s : supplicant_->TakeSteps()) {
            static const char *const kinds[] = {"started", "received", "sent", "key_set", "ignored"};
            out_.Line({{"event", "handshake"}, {"step", kinds[int(s.kind)]}, {"message", s.message},
                       {"oid", s.oid}, {"status", s.status}, {"text", s.text}},
                      "handshake         " + s.text +
                          (s.kind == host::Supplicant::Step::Kind::MessageSent ? " -> " + host::StatusName(s.status)
                                                                               : ""));
        }
    }

    struct LinkQualityRun {
        uint64_t count = 0;
        int64_t first = 0;
        std::set<unsigned> values;
    };

    host::Host &h_;
    host::MiniportAdapter &adapter_;
    Printer &out_;
    const Network network_;
    const std::function<void(const host::EventRecord &)> otherPorts_;
    MacAddress own_{};
    bool connected_ = false;
    std::unique_ptr<host::Supplicant> supplicant_;
    std::deque<DOT11_EXTSTA_SEND_CONTEXT> contexts_;
    std::atomic<uint64_t> linkStates_{0};
    std::mutex mutex_;  // guards what follows; the printer has its own lock
    std::vector<Indication> indications_;
    std::deque<std::variant<Indication, Received>> queue_;
    std::vector<Received> data_;
    LinkQualityRun linkQuality_;
};

inline Network NetworkFor(const Options &o, const std::string &ssid)
{
    Network n;
    n.ssid = ssid;
    n.security = o.security == "open" ? Security::Open : o.security == "shared" ? Security::Shared : Security::Wpa2;
    if (n.security == Security::Wpa2) {
        n.passphrase = "tavro-connect-passphrase";
    } else if (n.security == Security::Shared) {
        n.wepKey = {0x74, 0x61, 0x76, 0x72, 0x6F, 0x2D, 0x77, 0x65, 0x70, 0x2D, 0x6B, 0x65, 0x79};
    }
    return n;
}

inline sim::ApConfig ApConfigFor(const Network &n, const MacAddress &bssid, int channel)
{
    sim::ApConfig c;
    c.ssid = n.ssid;
    c.bssid = bssid;
    c.channel = channel;
    c.passphrase = n.passphrase;
    c.wepKey = n.wepKey;
    c.wepKeyId = 0;
    return c;
}

inline void PrintNetwork(Printer &out, const Network &n)
{
    nlohmann::json j = {{"event", "network"}, {"ssid", n.ssid}, {"security", SecurityName(n.security)}};
    std::string text = "network           \"" + n.ssid + "\", " + SecurityName(n.security);
    if (n.security == Security::Wpa2) {
        j["passphrase"] = n.passphrase;
        text += ", passphrase \"" + n.passphrase + "\"";
    } else if (n.security == Security::Shared) {
        j["wep_key"] = HexText(n.wepKey);
        j["wep_key_id"] = 0;
        text += ", WEP key " + HexText(n.wepKey) + " (id 0)";
    }
    out.Line(j, text);
}

inline Bytes Payload(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// What the AP was told and did, one line each, and the data it took.
inline void PrintAp(Printer &out, const sim::AccessPoint &ap, const std::string &name)
{
    static const char *const kinds[] = {"probe answered", "authenticated",   "associated",   "reassociated",
                                        "deauth received", "disassoc received", "deauth sent", "disassoc sent",
                                        "key message sent", "key message refused", "handshake done", "data refused"};
    for (const sim::ApEvent &e : ap.Events()) {
        if (e.kind == sim::ApEvent::Kind::ProbeAnswered) {
            continue;
        }
        const char *kind = kinds[int(e.kind)];
        out.Line({{"event", "ap_event"}, {"ap", name}, {"kind", kind}, {"peer", MacText(e.peer)}, {"code", e.code},
                  {"aid", e.aid}},
                 "ap                " + name + " " + kind + " " + MacText(e.peer) + ", code " + std::to_string(e.code) +
                     (e.aid != 0 ? ", " + std::to_string(e.aid) : ""));
    }
    size_t eapol = 0, data = 0, deciphered = 0;
    for (const sim::ApData &d : ap.DataFrames()) {
        (d.etherType == kEtherTypeEapol ? eapol : data)++;
        deciphered += d.deciphered;
    }
    out.Line({{"event", "ap_data"}, {"ap", name}, {"eapol", eapol}, {"data", data}, {"deciphered", deciphered}},
             "ap                " + name + " took " + std::to_string(eapol) + " EAPOL and " + std::to_string(data) +
                 " data frames, " + std::to_string(deciphered) + " of them deciphered");
}

// Unicast data both ways and group data from the AP, each payload checked
// where it arrived. Under shared key the station's NBLs must fail and
// stay off the air.
inline bool DataBothWays(Os &os, Printer &out, sim::AccessPoint &ap, sim::Monitor &monitor, const Network &n,
                  const std::string &tag)
{
    std::vector<Bytes> up;
    for (int i = 1; i <= 3; i++) {
        up.push_back(Payload(tag + " station to AP #" + std::to_string(i)));
    }
    monitor.Clear();
    const std::vector<NDIS_STATUS> statuses = os.SendData(ap.Config().bssid, up);
    (VOID)os.WaitFor("the AP takes the data", [] { return false; }, 200 * kMs100ns);
    size_t atAp = 0, onAir = 0;
    for (const Bytes &p : up) {
        for (const sim::ApData &d : ap.DataFrames()) {
            atAp += d.payload == p && d.etherType == kEtherTypeData;
        }
    }
    for (const sim::HeardFrame &f : monitor.Frames()) {
        std::optional<sim::frames::Header> hdr = sim::frames::ParseHeader(f.frame);
        onAir += hdr && hdr->type == sim::frames::Type::Data && hdr->addr2 == os.Own();
    }
    size_t succeeded = 0, unsuccessful = 0;
    for (NDIS_STATUS s : statuses) {
        succeeded += s == NDIS_STATUS_SUCCESS;
        unsuccessful += s == NDIS_STATUS(STATUS_UNSUCCESSFUL);
    }
    out.Line({{"event", "data_sent"}, {"tag", tag}, {"nbls", statuses.size()}, {"succeeded", succeeded},
              {"unsuccessful", unsuccessful}, {"on_air", onAir}, {"at_ap", atAp}},
             "data sent         " + tag + ": " + std::to_string(statuses.size()) + " NBLs, " +
                 std::to_string(succeeded) + " succeeded, " + std::to_string(unsuccessful) +
                 " STATUS_UNSUCCESSFUL; " + std::to_string(onAir) + " data frames on the air, " +
                 std::to_string(atAp) + " payloads at the AP");
    bool ok = n.security == Security::Shared
                  ? unsuccessful == statuses.size() && onAir == 0
                  : succeeded == statuses.size() && atAp == statuses.size();

    std::vector<Bytes> down, group;
    for (int i = 1; i <= 3; i++) {
        down.push_back(Payload(tag + " AP to station #" + std::to_string(i)));
        ap.SendData(os.Own(), kEtherTypeData, down.back());
    }
    for (int i = 1; i <= 2; i++) {
        group.push_back(Payload(tag + " AP to everyone #" + std::to_string(i)));
        ap.SendData(kBroadcast, kEtherTypeData, group.back());
    }
    (VOID)os.WaitFor("the station takes the data", [] { return false; }, 500 * kMs100ns);
    size_t unicast = 0, broadcast = 0;
    for (const Bytes &p : down) {
        unicast += os.ReceivedWith(p) == 1;
    }
    for (const Bytes &p : group) {
        broadcast += os.ReceivedWith(p) == 1;
    }
    out.Line({{"event", "data_received"}, {"tag", tag}, {"unicast", unicast}, {"unicast_sent", down.size()},
              {"group", broadcast}, {"group_sent", group.size()}},
             "data received     " + tag + ": " + std::to_string(unicast) + " of " + std::to_string(down.size()) +
                 " unicast and " + std::to_string(broadcast) + " of " + std::to_string(group.size()) +
                 " group payloads intact");
    return ok && unicast == down.size() && broadcast == group.size();
}

inline const MacAddress kApOne = {0x02, 0x00, 0x00, 0xA0, 0x01, 0x01};
inline const MacAddress kApTwo = {0x02, 0x00, 0x00, 0xA0, 0x01, 0x02};
inline const int kChannel = 1;  // the device's channel

// What every connection scenario stands on: the network printed first, the
// device on the host's air with a node of its own (so that the links
// between it and the APs can be set), a monitor on its channel, the APs,
// and the OS above the adapter.
class Scene {
public:
    Scene(host::Host &h, const Options &o, Printer &out, Network network)
        : h_(h), out_(out), network_(std::move(network))
    {
        PrintNetwork(out_, network_);
        if (std::optional<sim::DeviceConfig> config = h.DeviceConfigForBuild()) {
            device_ = std::make_shared<sim::UsbDevice>(std::move(*config));
            node_ = std::make_unique<sim::DeviceNode>(h.Air(), *device_, "adapter0");
            adapter_ = &h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12), device_);
            monitor_ = std::make_unique<sim::Monitor>(h.Air(), kChannel, "monitor");
        }
    }

    // An AP of the network at `rssi` dBm to the device (both ways).
    sim::AccessPoint &AddAp(const MacAddress &bssid, const std::string &name, int16_t rssi = -40)
    {
        aps_.push_back(std::make_unique<sim::AccessPoint>(h_.Air(), ApConfigFor(network_, bssid, kChannel), name));
        names_.push_back(name);
        h_.Air().SetLinkRssi(aps_.back()->Id(), node_->Id(), rssi);
        return *aps_.back();
    }

    // The adapter up as the OS brings it up; false without a device. The
    // events of ports other than 0 go to `otherPorts` when it is given.
    bool Bringup(std::function<void(const host::EventRecord &)> otherPorts = nullptr)
    {
        if (adapter_ == nullptr) {
            return false;
        }
        os_ = std::make_unique<Os>(h_, *adapter_, out_, network_, std::move(otherPorts));
        return os_->Bringup();
    }

    // The AP's beacons until `count` more passed.
    void Beacons(sim::AccessPoint &ap, uint64_t count)
    {
        const uint64_t from = ap.BeaconsSent();
        (VOID)os_->WaitFor("beacons", [&] { return ap.BeaconsSent() >= from + count; }, 10 * kSecond100ns);
    }

    // The scan with the network's APs listed, the profile and the connect
    // with its handshake; true when the station is connected (and keyed).
    bool Connect()
    {
        // A busy machine can delay an AP's probe answer past the scan's dwell
        // on the channel; like the OS's wireless service, scan again then.
        std::vector<MacAddress> listed;
        bool ok = false;
        for (int scan = 0; scan < kScansForTheNetwork && !ok; scan++) {
            listed = os_->Scan();
            ok = true;
            for (const auto &ap : aps_) {
                ok = ok && std::find(listed.begin(), listed.end(), ap->Config().bssid) != listed.end();
            }
        }
        out_.Line({{"event", "scan_result"}, {"listed", listed.size()}, {"expected_listed", ok}},
                  "scan result       " + std::to_string(listed.size()) + " BSSs listed" +
                      (ok ? ", the network's APs among them" : ", an AP of the network missing"));
        ok = os_->Profile() && ok;
        return os_->Connect() && ok;
    }

    // The disconnect (when connected), what the APs got, the link-state
    // count, pause and halt; `ok` and the disconnect's outcome.
    bool End(bool ok)
    {
        if (os_ && os_->Connected()) {
            ok = os_->Disconnect() && ok;
            (VOID)os_->WaitFor("the AP hears the disconnect", [] { return false; }, 100 * kMs100ns);
        }
        for (size_t i = 0; i < aps_.size(); i++) {
            PrintAp(out_, *aps_[i], names_[i]);
        }
        if (os_) {
            os_->Finish();
            os_->Halt();
        }
        return ok;
    }

    Os &os() { return *os_; }
    // The adapter and its device; null without a device.
    host::MiniportAdapter *Adapter() { return adapter_; }
    sim::UsbDevice *Device() { return device_.get(); }
    sim::Monitor &Monitor() { return *monitor_; }
    sim::NodeId Node() const { return node_->Id(); }
    const Network &Net() const { return network_; }

private:
    host::Host &h_;
    Printer &out_;
    const Network network_;
    std::shared_ptr<sim::UsbDevice> device_;
    std::unique_ptr<sim::DeviceNode> node_;
    host::MiniportAdapter *adapter_ = nullptr;
    std::unique_ptr<sim::Monitor> monitor_;
    std::vector<std::unique_ptr<sim::AccessPoint>> aps_;
    std::vector<std::string> names_;
    std::unique_ptr<Os> os_;
};

}  // namespace tavro::scenario::connect
