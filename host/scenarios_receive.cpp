// The receive scenario: the station connects to an access point on the
// device's channel (open system), which then sends data the way a network
// does (directed, broadcast, multicast, one MSDU long enough to go in
// fragments) and beacons; the host prints every NBL the driver indicates,
// what the AP sent that never came up, and the pool after it has returned
// everything.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/peers/access_point.h"
#include "scenario.h"

namespace tavro::scenario {

namespace {

// What the AP sends, in order; each payload starts with its own name so the
// NBL that carries it can be found again.
struct ReceiveFrame {
    const char *name;
    sim::MacAddress da;  // all zeros: the device's address
    size_t length;       // payload bytes behind LLC/SNAP
};

const sim::MacAddress kDevice = {};
const sim::MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const sim::MacAddress kMulticast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};

const ReceiveFrame kFrames[] = {
    {"directed", kDevice, 100},
    {"broadcast", kBroadcast, 100},
    {"multicast", kMulticast, 100},
    {"fragmented", kDevice, 600},  // above the AP's threshold: three fragments
};

constexpr size_t kFrameCount = sizeof(kFrames) / sizeof(kFrames[0]);

// The AP's fragmentation threshold: an MPDU of at most 256 bytes on the air.
constexpr size_t kThreshold = 256;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
// Beacons the host waits for: one in eleven gets past the driver's thinning.
constexpr uint64_t kBeacons = 24;
constexpr int64_t kPoll100ns = 1000000;         // 100 ms
constexpr int64_t kConnectLimit100ns = 100000000;  // 10 s

// One NBL as it was indicated, read while NDIS held it.
struct Indicated {
    NDIS_PORT_NUMBER port = 0;
    ULONG receiveFlags = 0;
    std::vector<UCHAR> data;
    unsigned mdls = 0;
    bool context = false;  // the NBL carried a receive context
    DOT11_EXTSTA_RECV_CONTEXT recv{};
};

std::vector<UCHAR> Payload(const ReceiveFrame &f)
{
    std::vector<UCHAR> p(f.length);
    for (size_t i = 0; i < p.size(); i++) {
        p[i] = UCHAR(i);
    }
    std::memcpy(p.data(), f.name, std::strlen(f.name));
    return p;
}

std::string Mac(const UCHAR *a)
{
    return DecodeAnswer(Decode::Mac, std::vector<UCHAR>(a, a + 6)).first;
}

std::string Kind(const std::vector<UCHAR> &frame)
{
    if (frame.size() < 2) {
        return "short";
    }
    const unsigned type = (frame[0] >> 2) & 3, subtype = frame[0] >> 4;
    if (type == 0) {
        return subtype == 8 ? "beacon" : subtype == 5 ? "probe response" : "management " + std::to_string(subtype);
    }
    return type == 2 ? "data" : type == 1 ? "control" : "type 3";
}

std::string Hex32(ULONG v)
{
    char b[16];
    std::snprintf(b, sizeof(b), "0x%08X", v);
    return b;
}

void PrintIndicated(Printer &out, const Indicated &n)
{
    const std::vector<UCHAR> &d = n.data;
    nlohmann::json j = {{"event", "nbl"},          {"port", n.port},     {"length", d.size()},
                        {"fragments", n.mdls},     {"receive_flags", n.receiveFlags},
                        {"kind", Kind(d)}};
    std::string text = "nbl               port " + std::to_string(n.port) + ", " + std::to_string(d.size()) +
                       " bytes, " + std::to_string(n.mdls) + (n.mdls == 1 ? " fragment" : " fragments") + ", " +
                       Kind(d);
    if (n.context) {
        j["rssi"] = n.recv.lRSSI;
        j["mpdus"] = n.recv.usNumberOfMPDUsReceived;
        j["context_flags"] = n.recv.uReceiveFlags;
        text += ", RSSI " + std::to_string(n.recv.lRSSI) + " dBm, " + std::to_string(n.recv.usNumberOfMPDUsReceived) +
                " MPDUs, context flags " + Hex32(n.recv.uReceiveFlags);
    } else {
        text += ", no receive context";
    }
    text += ", receive flags " + Hex32(n.receiveFlags) +
            ((n.receiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0 ? " (resources)" : "");
    if (d.size() >= 22) {
        j["address1"] = Mac(&d[4]);
        j["address2"] = Mac(&d[10]);
        j["address3"] = Mac(&d[16]);
        text += "; to " + Mac(&d[4]) + ", from " + Mac(&d[10]) + ", BSSID " + Mac(&d[16]);
    }
    out.Line(j, text);
}

// Whether OID_DOT11_ENUM_BSS_LIST lists the BSSID.
bool Listed(host::Host &h, host::MiniportAdapter &adapter, const sim::MacAddress &bssid)
{
    const host::OidReply r = h.Method(adapter, OID_DOT11_ENUM_BSS_LIST, 0, {}, 16 * 1024);
    const std::vector<UCHAR> &b = r.data;
    const size_t start = FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer);
    const size_t end = std::min(b.size(), start + Le32At(b, FIELD_OFFSET(DOT11_BYTE_ARRAY, uNumOfBytes)));
    const size_t fixed = FIELD_OFFSET(DOT11_BSS_ENTRY, ucBuffer);
    for (size_t at = start; at + fixed <= end;) {
        if (std::equal(bssid.begin(), bssid.end(), b.begin() + at + FIELD_OFFSET(DOT11_BSS_ENTRY, dot11BSSID))) {
            return true;
        }
        at += fixed + Le32At(b, at + FIELD_OFFSET(DOT11_BSS_ENTRY, uBufferLength));
    }
    return false;
}

// The OS connects port 0 to the AP with open system, as it connects: once
// its beacons listed the AP, the reset, the AP's SSID, open authentication
// and no cipher, the connect request, and the CONNECTION_COMPLETION, whose
// status `completion` holds (-1 until it comes). True when it connected.
bool ConnectOpen(host::Host &h, host::MiniportAdapter &adapter, Printer &out, const sim::AccessPoint &ap,
                 const sim::MacAddress &device, const std::atomic<int64_t> &completion)
{
    int64_t waited = 0;
    for (; waited < kConnectLimit100ns && !Listed(h, adapter, ap.Config().bssid); waited += kPoll100ns) {
        plat::SchedulerWait("the AP listed", [] { return false; }, kPoll100ns);
    }
    out.Line({{"event", "bss_listed"}, {"listed", waited < kConnectLimit100ns}, {"waited_100ns", waited}},
             std::string("bss listed        the AP ") + (waited < kConnectLimit100ns ? "is" : "is not") +
                 " in the BSS list");

    DOT11_RESET_REQUEST reset{};
    reset.dot11ResetType = dot11_reset_type_phy_and_mac;
    std::copy(device.begin(), device.end(), reset.dot11MacAddress);
    reset.bSetDefaultMIB = TRUE;
    bool ok = OidStep(out, "OID_DOT11_RESET_REQUEST",
                      h.Method(adapter, OID_DOT11_RESET_REQUEST, 0, host::StructBytes(reset), sizeof(DOT11_STATUS_INDICATION)));
    DOT11_SSID_LIST ssids{};
    ssids.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_SSID_LIST_REVISION_1, USHORT(sizeof(DOT11_SSID_LIST))};
    ssids.uNumOfEntries = ssids.uTotalNumOfEntries = 1;
    ssids.SSIDs[0].uSSIDLength = ULONG(std::min<size_t>(ap.Config().ssid.size(), sizeof(ssids.SSIDs[0].ucSSID)));
    std::memcpy(ssids.SSIDs[0].ucSSID, ap.Config().ssid.data(), ssids.SSIDs[0].uSSIDLength);
    DOT11_AUTH_ALGORITHM_LIST auth{};
    auth.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_AUTH_ALGORITHM_LIST_REVISION_1,
                   USHORT(sizeof(DOT11_AUTH_ALGORITHM_LIST))};
    auth.uNumOfEntries = auth.uTotalNumOfEntries = 1;
    auth.AlgorithmIds[0] = DOT11_AUTH_ALGO_80211_OPEN;
    DOT11_CIPHER_ALGORITHM_LIST cipher{};
    cipher.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_CIPHER_ALGORITHM_LIST_REVISION_1,
                     USHORT(sizeof(DOT11_CIPHER_ALGORITHM_LIST))};
    cipher.uNumOfEntries = cipher.uTotalNumOfEntries = 1;
    cipher.AlgorithmIds[0] = DOT11_CIPHER_ALGO_NONE;
    const struct {
        std::string name;
        NDIS_OID oid;
        std::vector<UCHAR> value;
    } profile[] = {
        {"OID_DOT11_DESIRED_SSID_LIST \"" + ap.Config().ssid + "\"", OID_DOT11_DESIRED_SSID_LIST, host::StructBytes(ssids)},
        {"OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM open", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, host::StructBytes(auth)},
        {"OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM none", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
         host::StructBytes(cipher)},
        {"OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM none", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
         host::StructBytes(cipher)},
        {"OID_DOT11_CONNECT_REQUEST", OID_DOT11_CONNECT_REQUEST, {}},
    };
    for (const auto &step : profile) {
        ok = ok && OidStep(out, step.name, h.Set(adapter, step.oid, step.value));
    }
    plat::SchedulerWait("the connection completion", [&] { return completion.load() >= 0; }, kConnectLimit100ns);
    const bool connected = ok && completion.load() == DOT11_ASSOC_STATUS_SUCCESS;
    out.Line({{"event", "connected"}, {"connected", connected}, {"status", completion.load()}},
             std::string("connected         ") + (connected ? "to the AP" : "not connected"));
    return connected;
}

}  // namespace

// The receive scenario. The adapter comes up in extensible-station mode,
// the OS connects it to the AP and asks for directed, multicast and
// broadcast data and broadcast management frames; the AP then sends its
// frames and beacons. Succeeds when the directed frames came up whole, NDIS
// got its NBLs back, and the device's receive memory is what it was before
// the traffic.
bool Receive(host::Host &h, const Options &o, Printer &out, Context &)
{
    host::MiniportAdapter &adapter = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12));
    bool ok = Step(out, "initialize", adapter.Initialize()) && Step(out, "restart", adapter.Restart()) &&
              StartupOids(h, adapter, out);
    const host::OidReply address = h.Query(adapter, OID_DOT11_CURRENT_ADDRESS, 6);
    ok = ok && OidStep(out, "current address", address, DecodeAnswer(Decode::Mac, address.data).first) &&
         address.data.size() == 6;
    if (!ok) {
        if (adapter.State() == ndis::AdapterState::Paused || adapter.State() == ndis::AdapterState::Running) {
            HaltStep(out, adapter, NdisHaltDeviceDisabled);
        }
        return false;
    }
    sim::MacAddress device;
    std::copy(address.data.begin(), address.data.end(), device.begin());

    // Every NBL is read while it is being indicated: a copy under
    // NDIS_RECEIVE_FLAGS_RESOURCES is gone once the call returns.
    std::mutex lock;
    std::vector<Indicated> indicated;
    std::atomic<int64_t> completion{-1};
    ndis::SetEventListener([&](const host::EventRecord &r) {
        out.Event(r);
        if (const auto *s = std::get_if<ndis::StatusIndicationEvent>(&r.event)) {
            if (s->port == NDIS_DEFAULT_PORT_NUMBER && s->statusCode == NDIS_STATUS_DOT11_CONNECTION_COMPLETION) {
                completion = Le32At(s->buffer, FIELD_OFFSET(DOT11_CONNECTION_COMPLETION_PARAMETERS, uStatus));
                plat::SchedulerNotify();
            }
            return;
        }
        const ndis::ReceiveEvent *e = std::get_if<ndis::ReceiveEvent>(&r.event);
        if (e == nullptr || e->nbl == nullptr) {
            return;
        }
        Indicated n;
        n.port = e->port;
        n.receiveFlags = e->flags;
        n.data = e->data;
        n.mdls = unsigned(host::Host::NblMdlLengths(e->nbl).size());
        if (const void *info = NET_BUFFER_LIST_INFO(e->nbl, MediaSpecificInformation)) {
            n.context = true;
            std::memcpy(&n.recv, info, sizeof(n.recv));
        }
        std::lock_guard<std::mutex> guard(lock);
        indicated.push_back(std::move(n));
    });

    sim::ApConfig config;
    config.ssid = "tavro-receive";
    config.fragmentationThreshold = kThreshold;
    auto ap = std::make_unique<sim::AccessPoint>(h.Air(), config);
    ok = ConnectOpen(h, adapter, out, *ap, device, completion) && ok;

    // The filter the OS asks for; a driver that keeps its own shows it in
    // the query that follows, and the NBLs show what it let through.
    const ULONG wanted = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                         NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT;
    OidStep(out, "set packet filter " + Hex32(wanted), h.Set(adapter, OID_GEN_CURRENT_PACKET_FILTER, Le32Bytes(wanted)));
    const host::OidReply filterReply = h.Query(adapter, OID_GEN_CURRENT_PACKET_FILTER, 4);
    const ULONG filter = Le32At(filterReply.data, 0);
    OidStep(out, "packet filter", filterReply, Hex32(filter));

    const std::map<ULONG, plat::PoolTagStats> before = plat::PoolLedger();
    {
        for (const ReceiveFrame &f : kFrames) {
            ap->SendData(f.da == kDevice ? device : f.da, kEtherTypeIpv4, Payload(f));
        }
        const uint64_t from = ap->BeaconsSent();
        plat::SchedulerWait("the AP's beacons", [&] { return ap->BeaconsSent() >= from + kBeacons; },
                            10 * 10000000LL);
        const uint64_t beacons = ap->BeaconsSent() - from;
        // The AP stops here; what it sent is handed up within the next
        // moments (the host waits until everything is back or out).
        h.Air().WaitIdle(10000000);
        plat::SchedulerWait("the reads handed up", [] { return false; }, 1000000);
        out.Line({{"event", "ap"}, {"frames", kFrameCount}, {"beacons", beacons}, {"threshold", kThreshold}},
                 "ap                sent " + std::to_string(kFrameCount) + " MSDUs (fragments above " +
                     std::to_string(kThreshold) + " bytes) and " + std::to_string(beacons) + " beacons");
        ap.reset();
    }

    std::vector<Indicated> nbls;
    {
        std::lock_guard<std::mutex> guard(lock);
        nbls = indicated;
    }
    for (const Indicated &n : nbls) {
        PrintIndicated(out, n);
    }

    // What each MSDU became: the NBL that carries its payload whole, or
    // nothing (the driver says no more; the filter is what the OS set).
    for (const ReceiveFrame &f : kFrames) {
        const std::vector<UCHAR> payload = Payload(f);
        const Indicated *found = nullptr;
        for (const Indicated &n : nbls) {
            if (std::search(n.data.begin(), n.data.end(), payload.begin(), payload.end()) != n.data.end()) {
                found = &n;
                break;
            }
        }
        const bool directed = f.da == kDevice;
        if (found != nullptr) {
            out.Line({{"event", "msdu"}, {"msdu", f.name}, {"indicated", true}, {"port", found->port},
                      {"fragments", found->mdls}, {"length", found->data.size()}},
                     std::string("msdu              ") + f.name + ": port " + std::to_string(found->port) + ", " +
                         std::to_string(found->data.size()) + " bytes in " + std::to_string(found->mdls) +
                         (found->mdls == 1 ? " fragment" : " fragments"));
        } else {
            out.Line({{"event", "msdu"}, {"msdu", f.name}, {"indicated", false}, {"packet_filter", filter}},
                     std::string("refused           ") + f.name + ": not indicated (port 0's packet filter " +
                         Hex32(filter) + ")");
        }
        // A directed frame goes up whatever the filter.
        ok = ok && (found != nullptr || !directed);
    }
    size_t beaconsUp = 0;
    for (const Indicated &n : nbls) {
        beaconsUp += Kind(n.data) == "beacon";
    }
    if (beaconsUp == 0) {
        out.Line({{"event", "msdu"}, {"msdu", "beacon"}, {"indicated", false}, {"packet_filter", filter}},
                 "refused           beacons: none indicated (port 0's packet filter " + Hex32(filter) + ")");
    }

    const size_t held = adapter.HeldReceives();
    adapter.ReturnReceives();
    const size_t heldAfter = adapter.HeldReceives();
    // The descriptors go back to the driver's pool as NDIS returns their
    // NBLs: once all are back, nothing received may still hold memory.
    const std::map<ULONG, plat::PoolTagStats> after = plat::PoolLedger();
    std::string counts;
    nlohmann::json tags = nlohmann::json::object();
    bool same = true;
    for (const auto &[tag, stats] : after) {
        const auto b = before.find(tag);
        const uint64_t was = b == before.end() ? 0 : b->second.liveBlocks;
        tags[plat::PoolTagName(tag)] = {{"before", was}, {"after", stats.liveBlocks}};
        counts += " " + plat::PoolTagName(tag) + " " + std::to_string(was) + "->" + std::to_string(stats.liveBlocks);
        // The device tag holds the descriptors and reassembly entries; the
        // others may grow with what the frames taught the driver.
        same = same && (plat::PoolTagName(tag) != "QemH" || was == stats.liveBlocks);
    }
    out.Line({{"event", "receive_pool"}, {"held", held}, {"held_after_return", heldAfter}, {"tags", tags},
              {"device_unchanged", same}},
             "receive pool      " + std::to_string(held) + " NBLs held, returned, " + std::to_string(heldAfter) +
                 " left; live blocks by tag before the traffic and after the returns:" + counts);
    ok = ok && heldAfter == 0 && same;

    ndis::SetEventListener([&out](const host::EventRecord &r) { out.Event(r); });
    ok = Step(out, "pause", adapter.Pause()) && ok;
    if (adapter.State() == ndis::AdapterState::Paused) {
        HaltStep(out, adapter, NdisHaltDeviceDisabled);
    }
    return ok;
}

}  // namespace tavro::scenario
