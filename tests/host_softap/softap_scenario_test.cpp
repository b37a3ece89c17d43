// The softap scenario of tavro-host, run as a script would: a station and a
// WPA2 soft AP on one adapter, what the run printed as JSON lines, and its
// capture as tshark reads it with both networks' passphrases (no malformed
// frame, four EAPOL-Key messages per admitted client, every CCMP frame
// deciphered to a payload the run sent, no soft-AP data in the clear).
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../common/scenario_run.h"
#include "../sim_air/tshark.h"

namespace {

using nlohmann::json;
using tavro::test::EventsOf;

const std::string kA = "02:00:00:c0:00:0a", kB = "02:00:00:c0:00:0b", kC = "02:00:00:c0:00:0c";

struct ScenarioRun {
    std::vector<json> lines;
    int exitStatus = -1;
    std::string pcap;
};

ScenarioRun RunSoftAp(const std::string &options)
{
    ScenarioRun run;
    run.pcap = ::testing::TempDir() + "softap_" + std::to_string(getpid()) + "_" +
               std::to_string(std::hash<std::string>()(options)) + ".pcap";
    tavro::test::ProgramRun program = tavro::test::RunJsonLines(std::string(TAVRO_HOST_PROGRAM) +
                                                                " --json --build kn --pcap " + run.pcap + " " +
                                                                options + " softap");
    run.lines = std::move(program.lines);
    run.exitStatus = program.exitStatus;
    return run;
}

void ExpectClean(const ScenarioRun &run)
{
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.lines.back().value("ok", false)) << run.lines.back().dump();
    EXPECT_EQ(run.lines.back().value("findings", -1), 0);
    for (const json &c : EventsOf(run.lines, "check")) {
        EXPECT_TRUE(c["ok"].get<bool>()) << c.dump();
    }
}

// The soft AP's indications (port 1) as "NAME mac [status|reason]".
std::vector<std::string> SoftApIndications(const std::vector<json> &lines)
{
    std::vector<std::string> out;
    for (const json &l : EventsOf(lines, "indication")) {
        if (l.value("port", 0) != 1 || l["indication"] == "PHY_FREQUENCY_ADOPTED") {
            continue;
        }
        std::string s = l["indication"].get<std::string>() + " " + l.value("mac", "");
        if (l.contains("status")) {
            s += " " + std::to_string(l["status"].get<unsigned long>());
        } else if (l.contains("reason")) {
            s += " " + std::to_string(l["reason"].get<unsigned long>());
        }
        out.push_back(s);
    }
    return out;
}

std::map<std::string, json> ClientsByName(const std::vector<json> &lines)
{
    std::map<std::string, json> out;
    for (const json &c : EventsOf(lines, "client")) {
        out[c["client"]] = c;
    }
    return out;
}

std::vector<std::string> Tshark(const std::string &pcap, const std::string &options, const std::string &filter,
                                const std::string &fields = "")
{
    return tavro::sim::test::Lines("tshark -r " + pcap + " " + options + " -Y '" + filter + "'" +
                                   (fields.empty() ? "" : " -T fields " + fields) + " 2>/dev/null");
}

std::string Unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(SoftApScenarioTest, StationAndWpa2SoftApShareTheAdapter)
{
    const ScenarioRun run = RunSoftAp("");
    ExpectClean(run);

    // Both networks are named with what a capture needs.
    const std::vector<json> networks = EventsOf(run.lines, "network");
    ASSERT_EQ(networks.size(), 2u);
    for (const json &n : networks) {
        EXPECT_FALSE(n.value("ssid", "").empty());
        EXPECT_FALSE(n.value("passphrase", "").empty());
    }
    const std::vector<json> softap = EventsOf(run.lines, "softap");
    ASSERT_EQ(softap.size(), 1u);
    const std::string bssid = softap[0]["bssid"];

    // A and B admitted, C refused by the OS's decision (12); the OS sends B
    // away, then the reset ends A: DISASSOCIATION 7 each.
    EXPECT_EQ(SoftApIndications(run.lines),
              (std::vector<std::string>{
                  "INCOMING_ASSOC_STARTED " + kA, "INCOMING_ASSOC_REQUEST_RECEIVED " + kA,
                  "INCOMING_ASSOC_COMPLETION " + kA + " 0", "INCOMING_ASSOC_STARTED " + kB,
                  "INCOMING_ASSOC_REQUEST_RECEIVED " + kB, "INCOMING_ASSOC_COMPLETION " + kB + " 0",
                  "INCOMING_ASSOC_STARTED " + kC, "INCOMING_ASSOC_REQUEST_RECEIVED " + kC,
                  "INCOMING_ASSOC_COMPLETION " + kC + " 12", "DISASSOCIATION " + kB + " 7",
                  "DISASSOCIATION " + kA + " 7"}));
    std::vector<json> completions;
    for (const json &l : EventsOf(run.lines, "indication")) {
        if (l["indication"] == "INCOMING_ASSOC_COMPLETION") {
            completions.push_back(l);
        }
    }
    ASSERT_EQ(completions.size(), 3u);
    EXPECT_EQ(completions[0]["aid"], 0xC001);
    EXPECT_EQ(completions[1]["aid"], 0xC002);
    for (int i = 0; i < 2; i++) {
        EXPECT_GT(completions[i]["request_size"].get<int>(), 0);
        EXPECT_GT(completions[i]["beacon_size"].get<int>(), 12);
        EXPECT_EQ(completions[i]["auth"], 7);
        EXPECT_EQ(completions[i]["unicast_cipher"], 4);
    }
    for (const json &d : EventsOf(run.lines, "decision")) {
        EXPECT_EQ(d["status"], 0);
    }
    EXPECT_EQ(EventsOf(run.lines, "decision").size(), 3u);

    // The authenticator: the group key once, then per admitted client
    // messages 1-4, the pairwise key and the open port, every step a success.
    std::map<std::string, std::vector<std::string>> steps;
    for (const json &s : EventsOf(run.lines, "authenticator")) {
        EXPECT_EQ(s["status"], 0) << s.dump();
        steps[s["step"] == "group_key_set" ? "group" : s["peer"].get<std::string>()].push_back(
            s["step"].get<std::string>() + (s["message"] != 0 ? " " + std::to_string(s["message"].get<int>()) : ""));
    }
    EXPECT_EQ(steps["group"], (std::vector<std::string>{"group_key_set", "group_key_set"}));
    for (const std::string &client : {kA, kB}) {
        EXPECT_EQ(steps[client], (std::vector<std::string>{"started", "sent 1", "received 2", "sent 3", "received 4",
                                                           "key_set", "port_open"}))
            << client;
    }
    EXPECT_EQ(steps.count(kC), 0u);

    // What each client saw: A deauthenticated by the reset (1), B by the
    // OS's disassociation (its reason, 3), C by its 250 ms timer (2).
    std::map<std::string, json> clients = ClientsByName(run.lines);
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients["A"]["assoc_status"], 0);
    EXPECT_EQ(clients["B"]["assoc_status"], 0);
    EXPECT_EQ(clients["C"]["assoc_status"], 12);
    EXPECT_EQ(clients["A"]["key_messages_sent"], 2);
    EXPECT_EQ(clients["B"]["key_messages_sent"], 2);
    for (const auto &[name, c] : clients) {
        EXPECT_EQ(c["deauthentications"], 1) << name;
        EXPECT_EQ(c["refused_data"], 0) << name;
    }

    // Data on both BSSs, the peer table, the scan and the reconnect.
    const std::vector<json> data = EventsOf(run.lines, "softap_data");
    ASSERT_EQ(data.size(), 2u);
    for (const json &d : data) {
        EXPECT_TRUE(d["ok"].get<bool>()) << d.dump();
        EXPECT_EQ(d["at_station_port"], 0);
        EXPECT_EQ(d["station_frames_at_softap"], 0);
    }
    for (const json &r : EventsOf(run.lines, "data_received")) {
        EXPECT_EQ(r["unicast"], 3) << r.dump();
        EXPECT_EQ(r["group"], 2) << r.dump();
    }
    EXPECT_EQ(EventsOf(run.lines, "data_received").size(), 4u);
    const std::vector<json> peers = EventsOf(run.lines, "peer_info");
    ASSERT_EQ(peers.size(), 3u);  // A and B, then A after B left
    for (const json &p : peers) {
        EXPECT_TRUE(p["ok"].get<bool>()) << p.dump();
        EXPECT_EQ(p["state"], 3);
    }
    const std::vector<json> hold = EventsOf(run.lines, "scan_hold");
    ASSERT_EQ(hold.size(), 1u);
    EXPECT_GT(hold[0]["sent"].get<int>(), 0);
    EXPECT_EQ(hold[0]["arrived"], hold[0]["sent"]);

    if (!tavro::sim::test::TsharkInstalled()) {
        return;
    }
    EXPECT_EQ(Tshark(run.pcap, "", "_ws.malformed"), std::vector<std::string>{});
    // Four EAPOL-Key messages for each admitted client, none for C.
    for (const std::string &client : {kA, kB, kC}) {
        const std::vector<std::string> messages =
            Tshark(run.pcap, "", "eapol && (wlan.sa == " + client + " || wlan.da == " + client + ")",
                   "-e wlan_rsna_eapol.keydes.msgnr");
        EXPECT_EQ(messages, (client == kC ? std::vector<std::string>{}
                                          : std::vector<std::string>{"1", "2", "3", "4"}))
            << client;
    }
    // Every CCMP frame deciphers under one of the two networks to a payload
    // the run sent; each soft-AP payload is among them.
    std::string keys = "-o wlan.enable_decryption:TRUE";
    for (const json &n : networks) {
        keys += " -o 'uat:80211_keys:\"wpa-pwd\",\"" + n["passphrase"].get<std::string>() + ":" +
                n["ssid"].get<std::string>() + "\"'";
    }
    const std::string ccmp = "(wlan.fc.type_subtype == 0x0020 || wlan.fc.type_subtype == 0x0028) && "
                             "wlan.fc.protected == 1";
    EXPECT_EQ(Tshark(run.pcap, keys, ccmp + " && !llc"), std::vector<std::string>{});
    std::multiset<std::string> deciphered;
    for (const std::string &hex : Tshark(run.pcap, keys, ccmp + " && llc", "-e data.data")) {
        deciphered.insert(Unhex(hex));
    }
    EXPECT_FALSE(deciphered.empty());
    for (const std::string &p : deciphered) {
        EXPECT_TRUE(p.rfind("station ", 0) == 0 || p.rfind("softap ", 0) == 0) << p;
    }
    std::vector<std::string> softApPayloads = hold[0]["payloads"].get<std::vector<std::string>>();
    for (const json &d : data) {
        for (const std::string &p : d["payloads"].get<std::vector<std::string>>()) {
            softApPayloads.push_back(p);
        }
    }
    for (const std::string &p : softApPayloads) {
        EXPECT_EQ(deciphered.count(p), 1u) << p;
    }
    // No data of the soft AP's BSS in the clear but EAPOL.
    EXPECT_EQ(Tshark(run.pcap, "",
                     "(wlan.fc.type_subtype == 0x0020 || wlan.fc.type_subtype == 0x0028) && "
                     "wlan.fc.protected == 0 && wlan.bssid == " + bssid + " && !eapol"),
              std::vector<std::string>{});
}

// Before NDIS 6.20 the decision is not read when REQUEST_RECEIVED returns:
// every client is refused with status 1 and no handshake starts.
TEST(SoftApScenarioTest, BeforeNdis620EveryClientIsRefusedWithStatus1)
{
    for (const char *version : {"6.0", "6.1"}) {
        SCOPED_TRACE(version);
        const ScenarioRun run = RunSoftAp(std::string("--ndis ") + version);
        ExpectClean(run);
        size_t refused = 0;
        for (const json &l : EventsOf(run.lines, "indication")) {
            if (l["indication"] == "INCOMING_ASSOC_COMPLETION") {
                EXPECT_EQ(l["status"], 1) << l.dump();
                refused++;
            }
        }
        EXPECT_EQ(refused, 3u);
        for (const auto &[name, c] : ClientsByName(run.lines)) {
            EXPECT_EQ(c["assoc_status"], 1) << name;
            EXPECT_FALSE(c["handshake_done"].get<bool>()) << name;
        }
        for (const json &s : EventsOf(run.lines, "authenticator")) {
            EXPECT_EQ(s["step"], "group_key_set") << s.dump();
        }
    }
}

}  // namespace
