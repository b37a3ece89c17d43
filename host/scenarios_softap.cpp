// softap: one adapter, two ports. Port 0's station connects to a WPA2 AP
// and carries data throughout; a second port becomes a WPA2 soft AP whose
// OS decides on each association and runs the 4-way handshake as the
// authenticator. Clients A and B are admitted and keyed, C is refused by the
// OS; CCMP data both ways and group data to both; the peer table; a station
// scan and a station reconnect while the soft AP serves its clients; the
// OS disconnects B; the reset stops the BSS; the port is deleted. Under NDIS
// 6.0 and 6.1 the driver refuses every client (status 1).
#include "scenario_connect.h"
#include "softap_os.h"

#include "sim/peers/client_station.h"

namespace tavro::scenario {

using namespace connect;

namespace {

constexpr NDIS_PORT_NUMBER kApPort = 1;
const char kSoftApSsid[] = "tavro-softap";
const char kSoftApPassphrase[] = "tavro-softap-passphrase";
constexpr USHORT kRefusal = 12;         // the OS's reason for C
constexpr USHORT kDisassociateB = 3;    // the OS's reason when it sends B away
// The OS sends to A this often while the station scans.
constexpr int64_t kScanDataInterval100ns = 10 * kMs100ns;

struct Client {
    const char *name;
    MacAddress mac;
    bool refused;
    std::unique_ptr<sim::ClientStation> station;
};

std::string SoftApIndicationName(NDIS_STATUS code)
{
    switch (code) {
    case NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED: return "INCOMING_ASSOC_STARTED";
    case NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED: return "INCOMING_ASSOC_REQUEST_RECEIVED";
    case NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION: return "INCOMING_ASSOC_COMPLETION";
    default: return IndicationName(code);
    }
}

// One soft-AP indication decoded: its fields as JSON and as a line.
std::pair<nlohmann::json, std::string> DecodeSoftApIndication(const ndis::StatusIndicationEvent &e)
{
    const Bytes &b = e.buffer;
    const std::string name = SoftApIndicationName(e.statusCode);
    nlohmann::json j = {{"event", "indication"}, {"indication", name}, {"port", e.port}, {"size", b.size()}};
    std::string text = name + " (port " + std::to_string(e.port) + ")";
    const std::string mac = b.size() >= 10 ? MacText(b.data() + 4) : std::string("?");
    switch (e.statusCode) {
    case NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED:
        j["mac"] = mac;
        text += " " + mac;
        break;
    case NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED: {
        using P = DOT11_INCOMING_ASSOC_REQUEST_RECEIVED_PARAMETERS;
        j["mac"] = mac;
        j["reassociation"] = b.size() > FIELD_OFFSET(P, bReAssocReq) && b[FIELD_OFFSET(P, bReAssocReq)] != 0;
        j["request_size"] = Le32At(b, FIELD_OFFSET(P, uAssocReqSize));
        text += " " + mac + ", request body " + std::to_string(Le32At(b, FIELD_OFFSET(P, uAssocReqSize))) + " bytes";
        break;
    }
    case NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION: {
        using P = DOT11_INCOMING_ASSOC_COMPLETION_PARAMETERS;
        const ULONG status = Le32At(b, FIELD_OFFSET(P, uStatus));
        const ULONG response = Le32At(b, FIELD_OFFSET(P, uAssocRespOffset));
        const ULONG responseSize = Le32At(b, FIELD_OFFSET(P, uAssocRespSize));
        // The response body: capability, status, AID.
        const bool hasAid = responseSize >= 6 && size_t(response) + 6 <= b.size();
        const unsigned aid = hasAid ? unsigned(b[response + 4] | b[response + 5] << 8) : 0;
        j["mac"] = mac;
        j["status"] = status;
        j["error_source"] = b.size() > FIELD_OFFSET(P, ucErrorSource) ? b[FIELD_OFFSET(P, ucErrorSource)] : 0;
        j["aid"] = hasAid ? nlohmann::json(aid) : nlohmann::json(nullptr);
        j["request_size"] = Le32At(b, FIELD_OFFSET(P, uAssocReqSize));
        j["response_size"] = responseSize;
        j["beacon_size"] = Le32At(b, FIELD_OFFSET(P, uBeaconSize));
        j["auth"] = Le32At(b, FIELD_OFFSET(P, AuthAlgo));
        j["unicast_cipher"] = Le32At(b, FIELD_OFFSET(P, UnicastCipher));
        j["multicast_cipher"] = Le32At(b, FIELD_OFFSET(P, MulticastCipher));
        char aidText[8];
        std::snprintf(aidText, sizeof(aidText), "0x%04X", aid);
        text += " " + mac + " status " + std::to_string(status) + ", AID " + (hasAid ? aidText : "none") +
                ", request " + std::to_string(Le32At(b, FIELD_OFFSET(P, uAssocReqSize))) + ", response " +
                std::to_string(responseSize) + ", beacon " + std::to_string(Le32At(b, FIELD_OFFSET(P, uBeaconSize))) +
                " bytes";
        break;
    }
    default: {
        // The others read as on a station port.
        std::pair<nlohmann::json, std::string> d = DecodeIndication(e);
        d.second += " (port " + std::to_string(e.port) + ")";
        return d;
    }
    }
    return {j, text};
}

// The soft AP's side of the scenario: the OS above port 1, its clients on
// the air, and what each did, printed as it happens.
class SoftApScene {
public:
    SoftApScene(host::Host &h, Printer &out, Os &os, host::SoftApOs &ap, int channel)
        : h_(h), out_(out), os_(os), ap_(ap), channel_(channel)
    {
    }

    Client &AddClient(const char *name, const MacAddress &mac, bool refused)
    {
        sim::ClientConfig config;
        config.mac = mac;
        config.channel = channel_;
        config.passphrase = kSoftApPassphrase;
        clients_.push_back({name, mac, refused,
                            std::make_unique<sim::ClientStation>(h_.Air(), config, std::string("client-") + name)});
        if (refused) {
            ap_.Refuse(mac, kRefusal);
        }
        return clients_.back();
    }

    std::deque<Client> &Clients() { return clients_; }

    // Waits on the platform clock, taking in what both ports indicated and
    // printing the authenticator's steps, until `done` holds or the time-out
    // passed.
    bool WaitFor(const std::string &what, const std::function<bool()> &done, int64_t timeout100ns)
    {
        return os_.WaitFor(
            what,
            [&] {
                Pump();
                return done();
            },
            timeout100ns);
    }

    void Pass(int64_t duration100ns)
    {
        WaitFor("time passes", [] { return false; }, duration100ns);
    }

    void Pump()
    {
        ap_.Pump();
        if (ap_.Rsn() == nullptr) {
            return;
        }
        for (const host::Authenticator::Step &s : ap_.Rsn()->TakeSteps()) {
            static const char *const kinds[] = {"group_key_set", "started", "sent",     "received",
                                                "key_set",       "port_open", "gave_up", "ignored"};
            out_.Line({{"event", "authenticator"}, {"step", kinds[int(s.kind)]}, {"peer", MacText(s.peer)},
                       {"message", s.message}, {"oid", s.oid}, {"status", s.status}, {"text", s.text}},
                      "authenticator     " + s.text +
                          (s.kind == host::Authenticator::Step::Kind::MessageSent ? " -> " + host::StatusName(s.status)
                                                                                  : ""));
        }
    }

    // The soft AP's data: each client to the OS, the OS to each client, one
    // group frame to all; every payload checked where it arrived, and none
    // of them at the station port.
    bool Data(const std::string &tag, const std::vector<Client *> &to)
    {
        struct Sent {
            std::string from;
            Bytes payload;
        };
        std::vector<Bytes> up, down;
        size_t downSucceeded = 0;
        for (Client *c : to) {
            up.push_back(Payload("softap " + tag + ": client " + c->name + " to the OS"));
            c->station->SendData(ap_.Bssid(), kEtherTypeData, up.back());
            down.push_back(Payload("softap " + tag + ": the OS to client " + c->name));
            downSucceeded += ap_.SendData(c->mac, kEtherTypeData, down.back()) == NDIS_STATUS_SUCCESS;
        }
        const Bytes group = Payload("softap " + tag + ": the OS to every client");
        const bool groupSent = ap_.SendData(kBroadcast, kEtherTypeData, group) == NDIS_STATUS_SUCCESS;
        Pass(300 * kMs100ns);

        size_t upIntact = 0, downIntact = 0, groupIntact = 0;
        const std::vector<host::SoftApOs::Received> received = ap_.ReceivedData();
        for (size_t i = 0; i < to.size(); i++) {
            upIntact += std::count_if(received.begin(), received.end(), [&](const host::SoftApOs::Received &r) {
                            std::optional<std::pair<uint16_t, Bytes>> p = host::DataPayload(r.frame);
                            return p && p->second == up[i] && r.frame.size() >= 16 &&
                                   std::equal(to[i]->mac.begin(), to[i]->mac.end(), r.frame.begin() + 10);
                        }) == 1;
            const std::vector<sim::ClientData> got = to[i]->station->DataFrames();
            downIntact += std::count_if(got.begin(), got.end(), [&](const sim::ClientData &d) {
                              return d.isProtected && !d.group && d.payload == down[i];
                          }) == 1;
            groupIntact += std::count_if(got.begin(), got.end(), [&](const sim::ClientData &d) {
                               return d.isProtected && d.group && d.payload == group;
                           }) == 1;
        }
        // Nothing of the soft AP's BSS at the station port, nothing of the
        // station's at the soft AP's.
        const size_t atStation = os_.ReceivedHolding(Payload("softap " + tag));
        // The station's payloads (DataBothWays) say who sent them.
        const size_t stationAtAp = size_t(std::count_if(received.begin(), received.end(), [](const host::SoftApOs::Received &r) {
            for (const char *marker : {"station to AP #", "AP to station #", "AP to everyone #"}) {
                const std::string m = marker;
                if (std::search(r.frame.begin(), r.frame.end(), m.begin(), m.end()) != r.frame.end()) {
                    return true;
                }
            }
            return false;
        }));
        const bool ok = upIntact == to.size() && downSucceeded == to.size() && downIntact == to.size() && groupSent &&
                        groupIntact == to.size() && atStation == 0 && stationAtAp == 0;
        std::vector<std::string> payloads;
        for (const std::vector<Bytes> *list : {&up, &down}) {
            for (const Bytes &p : *list) {
                payloads.emplace_back(p.begin(), p.end());
            }
        }
        payloads.emplace_back(group.begin(), group.end());
        out_.Line({{"event", "softap_data"}, {"tag", tag}, {"clients", to.size()}, {"up_intact", upIntact},
                   {"payloads", payloads},
                   {"down_succeeded", downSucceeded}, {"down_intact", downIntact}, {"group_intact", groupIntact},
                   {"at_station_port", atStation}, {"station_frames_at_softap", stationAtAp}, {"ok", ok}},
                  "softap data       " + tag + ": " + std::to_string(upIntact) + " of " + std::to_string(to.size()) +
                      " client payloads at the OS, " + std::to_string(downIntact) + " of " +
                      std::to_string(to.size()) + " unicast and " + std::to_string(groupIntact) +
                      " group payloads at the clients, CCMP; " + std::to_string(atStation) +
                      " at the station port, " + std::to_string(stationAtAp) + " station frames at the soft AP" +
                      (ok ? "" : "  <-- wrong"));
        return ok;
    }

    // One line per peer of ENUM_PEER_INFO; true when exactly `expected`
    // are listed, each associated with the AID its COMPLETION gave.
    bool PeerInfo(const std::vector<Client *> &expected)
    {
        const std::optional<std::vector<DOT11_PEER_INFO>> peers = ap_.PeerInfo();
        bool ok = peers.has_value() && peers->size() == expected.size();
        for (const DOT11_PEER_INFO &p : peers.value_or(std::vector<DOT11_PEER_INFO>{})) {
            MacAddress mac;
            std::copy_n(p.MacAddress, 6, mac.begin());
            const Client *c = nullptr;
            for (const Client *e : expected) {
                c = e->mac == mac ? e : c;
            }
            const unsigned aid = p.usAssociationID;
            const uint64_t sent = p.Statistics.ullTxPacketSuccessCount;
            const bool right = c != nullptr && p.AssociationState == dot11_assoc_state_auth_assoc &&
                               (aid & 0x3FFF) == c->station->Aid() && (aid & 0xC000) == 0xC000 && sent > 0;
            char aidText[8];
            std::snprintf(aidText, sizeof(aidText), "0x%04X", aid);
            out_.Line({{"event", "peer_info"}, {"mac", MacText(mac)}, {"client", c ? c->name : "?"},
                       {"state", int(p.AssociationState)}, {"aid", aid}, {"tx_success", sent},
                       {"tx_failure", p.Statistics.ullTxPacketFailureCount},
                       {"rx_success", p.Statistics.ullRxPacketSuccessCount}, {"ok", right}},
                      std::string("peer info         ") + (c ? c->name : "?") + " " + MacText(mac) + ", state " +
                          std::to_string(int(p.AssociationState)) + ", AID " + aidText + ", " +
                          std::to_string(sent) + " sent, " +
                          std::to_string(p.Statistics.ullTxPacketFailureCount) + " failed, " +
                          std::to_string(p.Statistics.ullRxPacketSuccessCount) + " received" +
                          (right ? "" : "  <-- wrong"));
            ok = ok && right;
        }
        return ok;
    }

    // One line per client: what the soft AP answered and what the handshake
    // did.
    void PrintClients()
    {
        for (Client &c : clients_) {
            uint16_t assoc = 0xFFFF;
            size_t deauths = 0;
            std::string deauthReasons;
            for (const sim::ClientRecord &r : c.station->Records()) {
                if (r.kind == sim::ClientRecord::Kind::AssocResponse) {
                    assoc = r.code;
                }
                if (r.kind == sim::ClientRecord::Kind::Deauth) {
                    deauths++;
                    deauthReasons += (deauthReasons.empty() ? "" : ",") + std::to_string(r.code);
                }
            }
            const unsigned messages = ap_.Rsn() ? ap_.Rsn()->MessagesSent(c.mac) : 0;
            out_.Line({{"event", "client"}, {"client", c.name}, {"mac", MacText(c.mac)},
                       {"assoc_status", assoc}, {"aid", c.station->Aid()},
                       {"state", sim::ClientStateName(c.station->State())},
                       {"handshake_done", c.station->HandshakeDone()}, {"key_messages_sent", messages},
                       {"deauthentications", deauths}, {"refused_data", c.station->RefusedData()}},
                      std::string("client            ") + c.name + " " + MacText(c.mac) + ": association status " +
                          std::to_string(assoc) + ", AID " + std::to_string(c.station->Aid()) + ", " +
                          sim::ClientStateName(c.station->State()) + ", handshake " +
                          (c.station->HandshakeDone() ? "done" : "not done") + ", " + std::to_string(deauths) +
                          " deauthentications" + (deauths ? " (reason " + deauthReasons + ")" : ""));
        }
    }

private:
    host::Host &h_;
    Printer &out_;
    Os &os_;
    host::SoftApOs &ap_;
    const int channel_;
    std::deque<Client> clients_;  // references to its clients stay valid as it grows
};

// The deauthentications a client got with this reason.
size_t DeauthsWith(const Client &c, uint16_t reason)
{
    size_t n = 0;
    for (const sim::ClientRecord &r : c.station->Records()) {
        n += r.kind == sim::ClientRecord::Kind::Deauth && r.code == reason;
    }
    return n;
}

// The soft AP's DISASSOCIATION indications for a client with this reason.
size_t DisassociationsOf(host::SoftApOs &ap, const MacAddress &mac, ULONG reason)
{
    size_t n = 0;
    for (const host::SoftApOs::Indication &i : ap.Indications()) {
        n += i.code == NDIS_STATUS_DOT11_DISASSOCIATION && i.buffer.size() >= 16 &&
             std::equal(mac.begin(), mac.end(), i.buffer.begin() + 4) && Le32At(i.buffer, 12) == reason;
    }
    return n;
}

bool Check(Printer &out, const std::string &what, bool ok)
{
    out.Line({{"event", "check"}, {"check", what}, {"ok", ok}},
             "check             " + what + (ok ? ": yes" : ": NO"));
    return ok;
}

}  // namespace

bool SoftAp(host::Host &h, const Options &o, Printer &out, Context &)
{
    Options wpa2 = o;
    wpa2.security = "wpa2";
    Network softApNetwork;
    softApNetwork.ssid = kSoftApSsid;
    softApNetwork.passphrase = kSoftApPassphrase;
    Scene scene(h, o, out, NetworkFor(wpa2, "tavro-station"));
    PrintNetwork(out, softApNetwork);
    if (scene.Adapter() == nullptr) {
        return scene.End(false);
    }
    host::SoftApOs ap(h, *scene.Adapter(), kApPort);
    ap.SetOidObserver([&out](const std::string &name, const host::OidReply &r) { OidStep(out, name, r); });
    ap.SetDecisionHooks(nullptr, [&out](const MacAddress &peer, NDIS_STATUS status) {
        out.Line({{"event", "decision"}, {"peer", MacText(peer)}, {"status", status}},
                 "decision          OID_DOT11_INCOMING_ASSOCIATION_DECISION for " + MacText(peer) +
                     " inside REQUEST_RECEIVED (direct) -> " + host::StatusName(status));
    });
    // The soft AP's events: printed, then to the OS's soft-AP side (which
    // decides inside REQUEST_RECEIVED).
    const bool ok0 = scene.Bringup([&out, &ap](const host::EventRecord &r) {
        if (const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event)) {
            const std::pair<nlohmann::json, std::string> d = DecodeSoftApIndication(*e);
            out.Line(d.first, "indication        " + d.second);
        }
        ap.Listen(r);
    });
    if (!ok0) {
        return scene.End(false);
    }
    // The protocols return each received NBL at once: a port's pause (as
    // CREATE_MAC and DELETE_MAC pause every port) waits for them.
    scene.Adapter()->SetReturnReceivesAtOnce(true);
    const bool refusedByDriver = o.ndis < NDIS_RUNTIME_VERSION_620;
    // Without a CCMP provider (NDIS 6.0) every CCMP key set is refused: the
    // station's handshake ends with its key sets refused, and so does the
    // soft AP's group key.
    const bool noCcmp = o.ndis == NDIS_RUNTIME_VERSION_60;

    // The station connects and carries data.
    sim::AccessPoint &stationAp = scene.AddAp(kApOne, "ap");
    scene.Beacons(stationAp, 23);
    Os &os = scene.os();
    bool ok = scene.Connect();
    if (noCcmp) {
        ok = Check(out, "the station's key sets refused without a CCMP provider", os.Supplicant()->KeyRefused());
    }
    const auto stationData = [&](const std::string &tag) {
        return noCcmp || DataBothWays(os, out, stationAp, scene.Monitor(), scene.Net(), tag);
    };
    ok = ok && stationData("station before the soft AP");

    // The soft AP: port 1, settings, start, group key.
    ok = ap.CreatePort() && ok;
    out.Line({{"event", "softap"}, {"port", kApPort}, {"bssid", MacText(ap.Bssid())}, {"ssid", kSoftApSsid}},
             "softap            port " + std::to_string(kApPort) + ", BSSID " + MacText(ap.Bssid()) + ", \"" +
                 kSoftApSsid + "\"");
    host::SoftApOs::Settings settings;
    settings.ssid = kSoftApSsid;
    settings.rsn = true;
    settings.passphrase = kSoftApPassphrase;
    const bool started = ap.Start(settings);
    ok = (started || noCcmp) && ok;
    SoftApScene soft(h, out, os, ap, scene.Device()->Channel());
    Client &a = soft.AddClient("A", {0x02, 0x00, 0x00, 0xC0, 0x00, 0x0A}, false);
    Client &b = soft.AddClient("B", {0x02, 0x00, 0x00, 0xC0, 0x00, 0x0B}, false);
    Client &c = soft.AddClient("C", {0x02, 0x00, 0x00, 0xC0, 0x00, 0x0C}, true);
    size_t connecting = 0;
    for (Client &client : soft.Clients()) {
        client.station->Connect(ap.Bssid(), kSoftApSsid);
        connecting++;
        soft.WaitFor("the association of client " + std::string(client.name),
                     [&] { return ap.Count(NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION) >= connecting; },
                     2 * kSecond100ns);
    }

    if (refusedByDriver) {
        // The decision is read when REQUEST_RECEIVED returns only under NDIS
        // 6.20: before it, every client is refused with status 1.
        soft.Pass(300 * kMs100ns);
        bool allRefused = true;
        for (Client &client : soft.Clients()) {
            bool refused = false;
            for (const sim::ClientRecord &r : client.station->Records()) {
                refused = refused || (r.kind == sim::ClientRecord::Kind::AssocResponse && r.code == 1);
            }
            allRefused = allRefused && refused && client.station->State() != sim::ClientState::Associated;
        }
        ok = Check(out, "every client refused with status 1 under NDIS " + std::to_string(o.ndis >> 16) + "." +
                            std::to_string(o.ndis & 0xFFFF),
                   allRefused) &&
             ok;
    } else {
        ok = soft.WaitFor("the 4-way handshakes",
                          [&] {
                              return ap.Rsn()->Keyed(a.mac) && ap.Rsn()->Keyed(b.mac) && a.station->HandshakeDone() &&
                                     b.station->HandshakeDone();
                          },
                          10 * kSecond100ns) &&
             ok;
        ok = Check(out, "A and B associated with AIDs 0xC001 and 0xC002, keyed",
                   a.station->Aid() == 1 && b.station->Aid() == 2 && ap.Rsn()->Keyed(a.mac) &&
                       ap.Rsn()->Keyed(b.mac)) &&
             ok;
        // C: refused with the OS's reason, gone 250 ms later.
        bool cRefused = false;
        for (const sim::ClientRecord &r : c.station->Records()) {
            cRefused = cRefused || (r.kind == sim::ClientRecord::Kind::AssocResponse && r.code == kRefusal);
        }
        soft.Pass(300 * kMs100ns);
        const std::optional<std::vector<DOT11_PEER_INFO>> peers = ap.PeerInfo();
        const bool cGone = peers && std::none_of(peers->begin(), peers->end(), [&](const DOT11_PEER_INFO &p) {
                               return std::equal(c.mac.begin(), c.mac.end(), p.MacAddress);
                           });
        ok = Check(out, "C refused with status 12 and gone 250 ms later", cRefused && cGone && DeauthsWith(c, 2) == 1) &&
             ok;

        // Data on both BSSs.
        ok = soft.Data("both clients", {&a, &b}) && ok;
        ok = stationData("station beside the soft AP") && ok;
        ok = soft.PeerInfo({&a, &b}) && ok;

        // A station scan while the soft AP carries data: its frames wait
        // out each step off its channel and none is lost.
        const size_t confirms = os.Count(NDIS_STATUS_DOT11_SCAN_CONFIRM);
        ok = os.ScanRequest() && ok;
        std::vector<Bytes> during;
        int64_t next = plat::ClockElapsed100ns();
        ok = soft.WaitFor("the scan confirmation",
                          [&] {
                              if (plat::ClockElapsed100ns() >= next) {
                                  during.push_back(Payload("softap during the scan #" +
                                                           std::to_string(during.size() + 1)));
                                  (VOID)ap.SendData(a.mac, kEtherTypeData, during.back());
                                  next += kScanDataInterval100ns;
                              }
                              return os.Count(NDIS_STATUS_DOT11_SCAN_CONFIRM) > confirms;
                          },
                          30 * kSecond100ns) &&
             ok;
        soft.Pass(500 * kMs100ns);
        size_t arrived = 0;
        const std::vector<sim::ClientData> atA = a.station->DataFrames();
        for (const Bytes &p : during) {
            arrived += std::count_if(atA.begin(), atA.end(), [&](const sim::ClientData &d) {
                           return d.isProtected && d.payload == p;
                       }) == 1;
        }
        std::vector<std::string> duringText;
        for (const Bytes &p : during) {
            duringText.emplace_back(p.begin(), p.end());
        }
        out.Line({{"event", "scan_hold"}, {"sent", during.size()}, {"arrived", arrived}, {"payloads", duringText}},
                 "scan hold         " + std::to_string(arrived) + " of " + std::to_string(during.size()) +
                     " soft-AP frames sent during the station's scan reached A");
        ok = Check(out, "no soft-AP frame lost to the station's scan", !during.empty() && arrived == during.size()) &&
             ok;
        (VOID)os.EnumBssList();

        // The station reconnects; the soft AP's CCMP keeps working.
        ok = os.Disconnect() && ok;
        ok = os.Connect() && ok;
        ok = stationData("station after its reconnect") && ok;
        ok = soft.Data("after the station's reconnect", {&a, &b}) && ok;

        // The OS sends B away.
        ok = ap.Disassociate(b.mac, kDisassociateB).result.status == NDIS_STATUS_SUCCESS && ok;
        soft.Pass(100 * kMs100ns);
        ok = Check(out, "B disassociated by the OS: DISASSOCIATION 7, deauthentication on the air",
                   DisassociationsOf(ap, b.mac, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS) == 1 &&
                       DeauthsWith(b, kDisassociateB) == 1) &&
             ok;
        ok = soft.PeerInfo({&a}) && ok;
    }

    // The reset stops the BSS: A is deauthenticated (reason 1).
    ok = ap.Reset().result.status == NDIS_STATUS_SUCCESS && ok;
    soft.Pass(100 * kMs100ns);
    if (!refusedByDriver) {
        ok = Check(out, "the reset deauthenticated A (reason 1): DISASSOCIATION 7",
                   DisassociationsOf(ap, a.mac, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS) == 1 && DeauthsWith(a, 1) == 1) &&
             ok;
    }
    soft.PrintClients();
    ok = ap.DeletePort() && ok;
    ok = stationData("station after the soft AP") && ok;
    return scene.End(ok);
}

}  // namespace tavro::scenario
