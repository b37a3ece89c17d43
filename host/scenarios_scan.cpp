// The scan scenario: access points on channels 1, 6 and 11 (the one on 11
// hidden, its name heard in the answers to a client's probes), an ad hoc
// peer and an access point that fades away; the OS's scan request as the
// wireless service sends it, the sweep's channel timeline with what was on
// the air on each channel meanwhile, the confirmation, and the BSS list as
// the OS enumerates it, before and after the faded AP aged out.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "scenario.h"
#include "sim/peers/access_point.h"
#include "sim/peers/client_station.h"
#include "sim/peers/ibss_peer.h"
#include "sim/peers/monitor.h"

namespace tavro::scenario {

namespace {

constexpr int64_t kMs100ns = 10'000;
constexpr int64_t kSecond100ns = 10'000'000;

// The wireless service's channel times: long enough that each AP's beacons
// get through the receive path's beacon thinning while the sweep is on its
// channel.
constexpr ULONG kProbeDelayMs = 10;
constexpr ULONG kMinChannelTimeMs = 1500;
constexpr ULONG kMaxChannelTimeMs = 2500;
const std::vector<ULONG> kFrequencies = {2412, 2437, 2462};
const std::vector<int> kChannels = {1, 6, 11};

// Age limit of the station's enumeration (BSSEntryExpireTime default 75 s),
// and a little more.
constexpr int64_t kAgeOut100ns = 80 * kSecond100ns;

// Output room for one entry of the fixed part only: too small for any entry
// with elements.
constexpr ULONG kSmallEnumLength = 12 + 64;
constexpr ULONG kFullEnumLength = 16 * 1024;

void Put32(std::vector<UCHAR> &b, size_t at, ULONG v) { std::memcpy(b.data() + at, &v, 4); }

// DOT11_SCAN_REQUEST_V2 as the service lays it out: the 56-byte fixed part,
// one wildcard DOT11_SSID at ucBuffer + 0, then one DOT11_PHY_TYPE_INFO with
// its parameters and a list of centre frequencies.
std::vector<UCHAR> ServiceScanRequest()
{
    const size_t fixed = 56, ssid = 36, phyFixed = 28;
    std::vector<UCHAR> b(fixed + ssid + phyFixed + 4 * kFrequencies.size(), 0);
    Put32(b, 0, 3);                                 // dot11BSSType: any
    std::memset(b.data() + 4, 0xFF, 6);             // dot11BSSID: broadcast
    Put32(b, 12, 3);                                // dot11ScanType: auto
    b[16] = 0;                                      // bRestrictedScan
    Put32(b, 20, 0);                                // udot11SSIDsOffset
    Put32(b, 24, 1);                                // uNumOfdot11SSIDs: the wildcard
    b[28] = 0;                                      // bUseRequestIE
    Put32(b, 40, (ULONG)ssid);                      // uPhyTypeInfosOffset
    Put32(b, 44, 1);                                // uNumOfPhyTypeInfos
    const size_t phy = fixed + ssid;
    Put32(b, phy + 0, 0);                           // dot11PhyType: any
    b[phy + 4] = 1;                                 // bUseParameters
    Put32(b, phy + 8, kProbeDelayMs);
    Put32(b, phy + 12, kMinChannelTimeMs);
    Put32(b, phy + 16, kMaxChannelTimeMs);
    Put32(b, phy + 20, 2);                          // ChDescriptionType: centre frequency
    Put32(b, phy + 24, (ULONG)(4 * kFrequencies.size()));
    for (size_t i = 0; i < kFrequencies.size(); i++) {
        Put32(b, phy + phyFixed + 4 * i, kFrequencies[i]);
    }
    return b;
}

std::string MacText(const UCHAR *m)
{
    char b[18];
    std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// The elements of an entry: the SSID and the DS channel as the OS reads them.
void ReadElements(const UCHAR *p, size_t n, std::string *ssid, int *channel)
{
    *channel = -1;
    for (size_t at = 0; at + 2 <= n && at + 2 + p[at + 1] <= n; at += 2 + p[at + 1]) {
        const UCHAR id = p[at], len = p[at + 1];
        if (id == 0 && ssid->empty()) {
            ssid->assign(reinterpret_cast<const char *>(p + at + 2), len);
        } else if (id == 3 && len == 1) {
            *channel = p[at + 2];
        }
    }
}

// Prints one OID_DOT11_ENUM_BSS_LIST answer: the DOT11_BYTE_ARRAY head, then
// each DOT11_BSS_ENTRY decoded from its bytes; true when it answered
// success or a buffer overflow.
bool PrintEnumeration(Printer &out, const std::string &name, const host::OidReply &r)
{
    const std::vector<UCHAR> &b = r.data;
    const ULONG numBytes = Le32At(b, 4), totalBytes = Le32At(b, 8);
    OidStep(out, name, r,
            b.size() >= 12 ? "entries " + std::to_string(numBytes) + " of " + std::to_string(totalBytes) + " bytes"
                           : "");
    for (size_t at = 12; at + 64 <= b.size() && at + 64 <= 12 + (size_t)numBytes;) {
        const UCHAR *e = b.data() + at;
        const ULONG elements = Le32At(b, at + 60);
        std::string ssid;
        int channel = -1;
        if (at + 64 + elements <= b.size()) {
            ReadElements(e + 64, elements, &ssid, &channel);
        }
        LONG rssi;
        std::memcpy(&rssi, e + 28, 4);
        USHORT period, capability;
        std::memcpy(&period, e + 38, 2);
        std::memcpy(&capability, e + 56, 2);
        const ULONG type = Le32At(b, at + 24), phyId = Le32At(b, at);
        char text[256];
        std::snprintf(text, sizeof(text),
                      "bss               %s \"%s\" %s, RSSI %d dBm, period %u TU, capability 0x%04x, DS channel %d, "
                      "PHY id %u",
                      MacText(e + 16).c_str(), ssid.c_str(),
                      type == 1 ? "infrastructure" : type == 2 ? "independent" : "type ?", (int)rssi, period,
                      capability, channel, phyId);
        out.Line({{"event", "bss"}, {"bssid", MacText(e + 16)}, {"ssid", ssid}, {"type", type}, {"rssi", rssi},
                  {"beacon_period", period}, {"capability", capability}, {"ds_channel", channel}, {"phy_id", phyId}},
                 text);
        at += 64 + elements;
    }
    return r.result.completed &&
           (r.result.status == NDIS_STATUS_SUCCESS || r.result.status == NDIS_STATUS_BUFFER_OVERFLOW);
}

// The confirmations of scans that the driver indicated so far, with the
// time of each.
std::vector<std::pair<int64_t, ndis::StatusIndicationEvent>> ScanConfirms(host::Host &h)
{
    std::vector<std::pair<int64_t, ndis::StatusIndicationEvent>> out;
    for (const host::EventRecord &r : h.Events()) {
        const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event);
        if (e != nullptr && e->statusCode == NDIS_STATUS_DOT11_SCAN_CONFIRM) {
            out.emplace_back(r.time100ns, *e);
        }
    }
    return out;
}

}  // namespace

bool Scan(host::Host &h, const Options &o, Printer &out, Context &)
{
    // The device on the air with a node of its own, so that the fading AP's
    // link to it can be named.
    std::optional<sim::DeviceConfig> config = h.DeviceConfigForBuild();
    if (!config) {
        return false;
    }
    auto device = std::make_shared<sim::UsbDevice>(std::move(*config));
    sim::DeviceNode node(h.Air(), *device, "adapter0");
    host::MiniportAdapter &adapter = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12), device);

    sim::ApConfig one;
    one.ssid = "tavro-one";
    one.bssid = {0x02, 0x00, 0x00, 0xA0, 0x00, 0x01};
    one.channel = 1;
    sim::ApConfig six = one;
    six.ssid = "tavro-six";
    six.bssid = {0x02, 0x00, 0x00, 0xA0, 0x00, 0x06};
    six.channel = 6;
    sim::ApConfig hidden = one;
    hidden.ssid = "tavro-hidden";
    hidden.bssid = {0x02, 0x00, 0x00, 0xA0, 0x00, 0x0B};
    hidden.channel = 11;
    hidden.hiddenSsid = sim::ApConfig::HiddenSsid::Empty;
    sim::ApConfig fading = one;
    fading.ssid = "tavro-fading";
    fading.bssid = {0x02, 0x00, 0x00, 0xA0, 0x00, 0x66};
    fading.channel = 6;
    fading.beaconIntervalTu = 200;
    sim::IbssConfig adhoc;
    adhoc.channel = 1;
    sim::ClientConfig client;
    client.channel = 11;

    std::vector<std::unique_ptr<sim::Monitor>> monitors;
    for (int c : kChannels) {
        monitors.push_back(std::make_unique<sim::Monitor>(h.Air(), c, "monitor-" + std::to_string(c)));
    }
    sim::AccessPoint apOne(h.Air(), one, "ap-one");
    sim::AccessPoint apSix(h.Air(), six, "ap-six");
    sim::AccessPoint apHidden(h.Air(), hidden, "ap-hidden");
    sim::AccessPoint apFading(h.Air(), fading, "ap-fading");
    sim::IbssPeer ibss(h.Air(), adhoc, "ibss");
    sim::ClientStation prober(h.Air(), client, "client");
    for (const auto &[name, text] : std::vector<std::pair<std::string, std::string>>{
             {"ap-one", "AP \"tavro-one\" 02:00:00:a0:00:01 on channel 1"},
             {"ap-six", "AP \"tavro-six\" 02:00:00:a0:00:06 on channel 6"},
             {"ap-hidden", "AP \"tavro-hidden\" 02:00:00:a0:00:0b on channel 11, SSID hidden in beacons"},
             {"ap-fading", "AP \"tavro-fading\" 02:00:00:a0:00:66 on channel 6, fades away later"},
             {"ibss", "IBSS \"tavro-adhoc\" 02:5a:11:00:00:01 on channel 1"},
             {"client", "client 02:00:00:c0:00:01 on channel 11, probing for \"tavro-hidden\" every 200 TU"}}) {
        out.Line({{"event", "peer"}, {"peer", name}, {"text", text}}, "peer              " + text);
    }

    bool ok = Step(out, "initialize", adapter.Initialize()) && Step(out, "restart", adapter.Restart()) &&
              StartupOids(h, adapter, out);
    if (ok) {
        prober.StartProbing("tavro-hidden", 200);
        for (auto &m : monitors) {
            m->Clear();
        }
        const std::vector<UCHAR> request = ServiceScanRequest();
        const int64_t start = plat::ClockElapsed100ns();
        const host::OidReply set = h.Set(adapter, OID_DOT11_SCAN_REQUEST, request);
        ok = OidStep(out, "OID_DOT11_SCAN_REQUEST (auto, wildcard SSID, 2412/2437/2462 MHz, " +
                              std::to_string(kMinChannelTimeMs) + "-" + std::to_string(kMaxChannelTimeMs) + " ms)",
                     set);
        // The event log is read between waits, never inside a wait's
        // predicate: NDIS records indications under its own lock.
        for (int i = 0; ok && i < 2000 && ScanConfirms(h).empty(); i++) {
            (VOID)plat::SchedulerWait("scan: confirmation", [] { return false; }, 10 * kMs100ns);
        }
        prober.StopProbing();

        // The sweep records each channel, waits the probe delay, then
        // dwells in the middle of the request's channel times.
        const int64_t perChannel = (kProbeDelayMs + (kMinChannelTimeMs + kMaxChannelTimeMs) / 2) * kMs100ns;
        for (size_t i = 0; i < kChannels.size(); i++) {
            const int64_t from = start + (int64_t)i * perChannel, to = from + perChannel;
            std::map<std::string, std::pair<int, int>> heard;  // transmitter: beacons, probe responses
            for (const sim::HeardFrame &f : monitors[i]->Frames()) {
                if (f.time100ns < from || f.time100ns >= to || f.frame.size() < 24 || (f.frame[0] & 0x0C) != 0) {
                    continue;
                }
                const UCHAR subtype = f.frame[0] >> 4;
                if (subtype == 8) {
                    heard[MacText(f.frame.data() + 10)].first++;
                } else if (subtype == 5) {
                    heard[MacText(f.frame.data() + 10)].second++;
                }
            }
            std::string onAir;
            nlohmann::json senders = nlohmann::json::array();
            for (const auto &[mac, counts] : heard) {
                onAir += (onAir.empty() ? "" : ", ") + mac + " " + std::to_string(counts.first) + " beacons" +
                         (counts.second != 0 ? " " + std::to_string(counts.second) + " probe responses" : "");
                senders.push_back({{"transmitter", mac}, {"beacons", counts.first}, {"probe_responses", counts.second}});
            }
            char text[160];
            std::snprintf(text, sizeof(text), "sweep             channel %2d (%u MHz) %.3f s to %.3f s: ", kChannels[i],
                          kFrequencies[i], (double)from / 1e7, (double)to / 1e7);
            out.Line({{"event", "sweep"}, {"channel", kChannels[i]}, {"frequency", kFrequencies[i]},
                      {"from_100ns", from}, {"to_100ns", to}, {"probe_delay_ms", kProbeDelayMs},
                      {"dwell_ms", perChannel / kMs100ns - kProbeDelayMs}, {"on_air", senders}},
                     std::string(text) + (onAir.empty() ? "nothing on the air" : onAir));
        }
        const auto confirms = ScanConfirms(h);
        NDIS_STATUS scanStatus = STATUS_UNSUCCESSFUL;
        int64_t took = 0;
        if (confirms.size() == 1 && confirms[0].second.buffer.size() == 4) {
            std::memcpy(&scanStatus, confirms[0].second.buffer.data(), 4);
            took = confirms[0].first - start;
        }
        out.Line({{"event", "scan_confirm"}, {"count", confirms.size()}, {"status", scanStatus},
                  {"request_id", confirms.empty() ? false : confirms[0].second.requestId != nullptr}, {"took_100ns", took}},
                 "confirm           NDIS_STATUS_DOT11_SCAN_CONFIRM x" + std::to_string(confirms.size()) + ": " +
                     host::StatusName(scanStatus) + ", with the OID's request id, after " +
                     std::to_string(took / kMs100ns) + " ms");
        ok = ok && confirms.size() == 1 && scanStatus == NDIS_STATUS_SUCCESS && confirms[0].second.requestId != nullptr &&
             took >= (int64_t)kChannels.size() * perChannel;

        // The OS asks with a small buffer first, then with what it was told.
        const host::OidReply small = h.Method(adapter, OID_DOT11_ENUM_BSS_LIST, 0, {}, kSmallEnumLength);
        PrintEnumeration(out, "OID_DOT11_ENUM_BSS_LIST (" + std::to_string(kSmallEnumLength) + " bytes)", small);
        const ULONG fullLength = std::max<ULONG>(kFullEnumLength, small.result.bytesNeeded);
        PrintEnumeration(out, "OID_DOT11_ENUM_BSS_LIST (" + std::to_string(fullLength) + " bytes)",
                         h.Method(adapter, OID_DOT11_ENUM_BSS_LIST, 0, {}, fullLength));

        h.Air().FadeLinkRssi(apFading.Id(), node.Id(), -100, 2 * kSecond100ns);
        out.Line({{"event", "step"}, {"step", "fade"}, {"peer", "ap-fading"}, {"rssi", -100}},
                 "step              ap-fading fades to -100 dBm, below the reception floor, then " +
                     std::to_string(kAgeOut100ns / kSecond100ns) + " s pass");
        (VOID)plat::SchedulerWait("scan: the faded AP ages out", [] { return false; }, kAgeOut100ns);
        PrintEnumeration(out, "OID_DOT11_ENUM_BSS_LIST after the fade (" + std::to_string(fullLength) + " bytes)",
                         h.Method(adapter, OID_DOT11_ENUM_BSS_LIST, 0, {}, fullLength));

        ok = Step(out, "pause", adapter.Pause()) && ok;
    }
    if (adapter.State() == ndis::AdapterState::Paused) {
        HaltStep(out, adapter, NdisHaltDeviceDisabled);
    }
    return ok;
}

}  // namespace tavro::scenario
