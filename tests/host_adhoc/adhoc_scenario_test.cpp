// The ad hoc scenario of tavro-host as a script reads its JSON lines: the
// connection and each member's association as the OS reads them, the
// silent member's two probe requests and its loss, the deauthenticating
// member's loss, the disconnect, every check of the run passed, and a
// capture that tshark dissects without a malformed frame.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tshark.h"

namespace {

using nlohmann::json;
using tavro::sim::test::Lines;

constexpr int64_t kSecond = 10'000'000;
const std::string kBssid = "02:5a:11:00:00:01";
const std::string kFirst = "02:00:00:b0:00:01";
const std::string kSecondMember = "02:00:00:b0:00:02";

std::vector<json> RunHost(const std::string &arguments)
{
    std::vector<json> out;
    for (const std::string &line : Lines(std::string(TAVRO_HOST_PROGRAM) + " " + arguments)) {
        out.push_back(json::parse(line, nullptr, false));
    }
    return out;
}

// The indications of one kind (all when `kind` is empty), in order.
std::vector<json> Indications(const std::vector<json> &lines, const std::string &kind = "")
{
    std::vector<json> out;
    for (const json &l : lines) {
        if (l.is_object() && l.value("event", "") == "indication" && (kind.empty() || l.value("kind", "") == kind)) {
            out.push_back(l);
        }
    }
    return out;
}

std::vector<json> Of(const std::vector<json> &lines, const std::string &event, const std::string &frame = "")
{
    std::vector<json> out;
    for (const json &l : lines) {
        if (l.is_object() && l.value("event", "") == event && (frame.empty() || l.value("frame", "") == frame)) {
            out.push_back(l);
        }
    }
    return out;
}

// The same build behaves the same in every model; one is run.
TEST(AdhocScenarioTest, ConnectAssociationsProbesLossesAndDisconnectAsTheOsSeesThem)
{
    const std::string pcap = std::string(TAVRO_SCENARIO_DIR) + "/adhoc_kn.pcap";
    std::remove(pcap.c_str());
    const std::vector<json> lines = RunHost("--json --build kn --pcap " + pcap + " adhoc");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("event", ""), "result");
    EXPECT_TRUE(lines.back().value("ok", false)) << lines.back().dump();
    for (const json &c : Of(lines, "check")) {
        EXPECT_TRUE(c.value("ok", false)) << c.dump();
    }

    // Connection start for the IBSS, completion 0, then each member's
    // association start and completion: its beacon at 88, the active PHY
    // id 0 right behind it (at element length + 100).
    const std::vector<json> all = Indications(lines);
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(all[0]["kind"], "connection_start");
    EXPECT_EQ(all[0]["bss_type"], 2);
    EXPECT_EQ(all[0]["bssid"], kBssid);
    EXPECT_EQ(all[0]["ssid"], "tavro-adhoc");
    EXPECT_EQ(all[1]["kind"], "connection_completion");
    EXPECT_EQ(all[1]["status"], 0);
    std::vector<std::string> associated;
    for (size_t i = 2; i + 1 < 6; i += 2) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i]["kind"], "association_start");
        const json &c = all[i + 1];
        EXPECT_EQ(c["kind"], "association_completion");
        EXPECT_EQ(c["peer"], all[i]["peer"]);
        EXPECT_EQ(c["status"], 0);
        EXPECT_EQ(c["beacon_offset"], 88);
        EXPECT_EQ(c["beacon_ssid"], "tavro-adhoc");
        EXPECT_EQ(c["phy_offset"], 88 + c["beacon_size"].get<int>());
        EXPECT_EQ(c["phy_size"], 4);
        EXPECT_EQ(c["phy_id"], 0);
        EXPECT_EQ(c["size"], 88 + c["beacon_size"].get<int>() + 4);
        associated.push_back(c["peer"]);
    }
    std::sort(associated.begin(), associated.end());
    EXPECT_EQ(associated, (std::vector<std::string>{kFirst, kSecondMember}));

    // The silent member, probed on the air, is lost with 2; the member that
    // deauthenticates us twice with 0x20008; the disconnect ends with the
    // broadcast address and 7.
    std::vector<std::pair<std::string, int>> losses;
    for (const json &d : Indications(lines, "disassociation")) {
        losses.emplace_back(d["peer"], d["reason"]);
    }
    EXPECT_EQ(losses, (std::vector<std::pair<std::string, int>>{
                          {kFirst, 2}, {kSecondMember, 0x20008}, {kSecondMember, 0x20008}, {"ff:ff:ff:ff:ff:ff", 7}}));
    const std::vector<json> probes = Of(lines, "air", "probe_request");
    ASSERT_EQ(probes.size(), 2u);
    for (const json &p : probes) {
        EXPECT_EQ(p["to"], kFirst);
        EXPECT_EQ(p["bssid"], kBssid);
        EXPECT_EQ(p["ssid"], "tavro-adhoc");
    }
    // Its last beacon the driver heard came at most about 2.2 s before it
    // fell silent (one beacon in eleven, the members in turn); it is probed
    // at the first aging run 6 s after that beacon.
    EXPECT_GT(probes[0]["after_100ns"].get<int64_t>(), 6 * kSecond - 25 * kSecond / 10);
    EXPECT_LE(probes[0]["after_100ns"].get<int64_t>(), 8 * kSecond + kSecond / 10);
    EXPECT_EQ(Of(lines, "air", "deauthentication").size(), 2u);
    EXPECT_EQ(Of(lines, "air", "authentication").size(), 1u);

    if (tavro::sim::test::TsharkInstalled()) {
        EXPECT_TRUE(Lines("tshark -r " + pcap + " -Y _ws.malformed 2>/dev/null").empty())
            << "tshark finds malformed frames in " << pcap;
        // The station's frames as tshark reads them: the two probe
        // requests to the silent member, the authentication answer, and a
        // deauthentication with reason 3 to each member.
        const std::string ours =
            "wlan.bssid == " + kBssid + " && wlan.ta != " + kFirst + " && wlan.ta != " + kSecondMember + " && ";
        const auto count = [&](const std::string &filter) {
            return Lines("tshark -r " + pcap + " -Y '" + ours + filter + "' 2>/dev/null").size();
        };
        EXPECT_EQ(count("wlan.fc.type_subtype == 4"), 2u);
        EXPECT_EQ(count("wlan.fc.type_subtype == 11 && wlan.fixed.auth_seq == 2"), 1u);
        EXPECT_EQ(count("wlan.fc.type_subtype == 12 && wlan.fixed.reason_code == 3"), 2u);
    }
}

}  // namespace
