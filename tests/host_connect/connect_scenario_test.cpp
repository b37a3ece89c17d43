// The connection scenarios of tavro-host, run as a script would: what each
// printed as JSON lines, its exit status, and its capture as tshark reads
// it (no malformed frame; every protected data frame deciphered from the
// network the run printed first).
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../common/scenario_run.h"
#include "../sim_air/tshark.h"

namespace {

using nlohmann::json;

// What one run leaves behind for the checks. exitStatus stays -1 until the program has run.
struct ScenarioRun {
    std::vector<json> lines;
    int exitStatus = -1;
    std::string pcap;
};

ScenarioRun RunScenario(const std::string &scenario, const std::string &options)
{
    ScenarioRun run;
    // Scenario, process id and a hash of the options keep the captures of parallel processes and
    // of differing options apart. The hash stands in for the options because their text holds
    // spaces, as in "--security wpa2".
    run.pcap = ::testing::TempDir() + scenario + "_" + std::to_string(getpid()) + "_" +
               std::to_string(std::hash<std::string>()(options)) + ".pcap";
    tavro::test::ProgramRun program = tavro::test::RunJsonLines(std::string(TAVRO_HOST_PROGRAM) +
                                                                " --json --build kn --pcap " + run.pcap + " " +
                                                                options + " " + scenario);
    run.lines = std::move(program.lines);
    run.exitStatus = program.exitStatus;
    return run;
}

// The station indications in order, as "NAME" or "NAME value" (status or
// reason), link-quality runs as "LINK_QUALITY".
std::vector<std::string> Indications(const std::vector<json> &lines)
{
    std::vector<std::string> out;
    for (const json &l : tavro::test::EventsOf(lines, "indication")) {
        std::string s = l["indication"];
        // These two are left out so that the tests can compare whole lists without fixing where
        // scans and PHY changes fall.
        if (s == "SCAN_CONFIRM" || s == "PHY_STATE_CHANGED") {
            continue;
        }
        // A status of 0 gives "ASSOCIATION_COMPLETION 0" and a reason of 7 gives "DISASSOCIATION
        // 7". The status of a link quality indication is dropped, so the expected lists need not
        // know it.
        if (l.contains("status") && s != "LINK_QUALITY") {
            s += " " + std::to_string(l["status"].get<unsigned long>());
        } else if (l.contains("reason")) {
            s += " " + std::to_string(l["reason"].get<unsigned long>());
        }
        out.push_back(s);
    }
    return out;
}

// The network the run names first: the first line the scenario prints
// after the load.
json Network(const ScenarioRun &run)
{
    bool loaded = false;
    for (const json &l : run.lines) {
        if (loaded) {
            if (l.value("event", "") == "network") {
                return l;
            }
            break;
        }
        // Set at the end of the pass, so the check above applies to the line right after the load
        // step. If that line is not the network, the search ends there.
        loaded = l.value("event", "") == "step" && l.value("step", "") == "load";
    }
    ADD_FAILURE() << "the scenario does not start with its network";
    // Callers keep the result in a const json, where operator[] on an absent key is undefined. The
    // fallback therefore carries every key they read, and the test goes on to report its other
    // failures.
    return {{"security", ""}, {"ssid", ""}, {"passphrase", ""}, {"wep_key", ""}};
}

// The shell's exit status is 0 only when it finds the program. The tests leave out their capture
// checks otherwise.
bool HaveTshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

// The filter is put in single quotes for the shell and must not contain one itself. options goes
// in as it is, so the caller quotes what needs it.
std::vector<std::string> Tshark(const std::string &pcap, const std::string &options, const std::string &filter)
{
    return tavro::sim::test::Lines("tshark -r " + pcap + " " + options + " -Y '" + filter + "' 2>/dev/null");
}

// Every protected data frame with a body decrypts under `keys`, group ones
// included; returns how many there were.
size_t CheckDecryption(const ScenarioRun &run, const std::string &keys, bool groupToo)
{
    // keys is one record of tshark's key table and contains double quotes; the single quotes
    // around it carry them through the shell.
    const std::string options = "-o wlan.enable_decryption:TRUE -o '" + keys + "'";
    // Data (0x20) and QoS data (0x28) only. The null-function subtypes have no body and so nothing
    // to decrypt.
    const std::string data = "(wlan.fc.type_subtype == 0x0020 || wlan.fc.type_subtype == 0x0028) && "
                             "wlan.fc.protected == 1";
    const std::vector<std::string> all = Tshark(run.pcap, options, data);
    // tshark shows an LLC header in a protected frame only once it has decrypted the body, so a
    // frame without one was not deciphered. Comparing with an empty list prints the offending
    // frames on failure.
    EXPECT_EQ(Tshark(run.pcap, options, data + " && !llc"), std::vector<std::string>{});
    // WPA2 protects group frames with a key of their own, so success with unicast frames says
    // nothing about them. At least one broadcast frame must decrypt too.
    if (groupToo) {
        EXPECT_FALSE(Tshark(run.pcap, options, data + " && llc && wlan.da == ff:ff:ff:ff:ff:ff").empty());
    }
    // The check for undeciphered frames also holds when there are no frames at all, so callers
    // require a count above 0.
    return all.size();
}

// The assertion guards back() against an empty list, but it leaves only this helper and the
// calling test continues. A last line without "ok" counts as a failure.
void ExpectClean(const ScenarioRun &run)
{
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(run.lines.back().value("ok", false)) << run.lines.back().dump();
}

// Does nothing where tshark is absent, so the checks on the JSON lines still count there.
void ExpectNotMalformed(const ScenarioRun &run)
{
    if (HaveTshark()) {
        EXPECT_EQ(Tshark(run.pcap, "", "_ws.malformed"), std::vector<std::string>{});
    }
}

// security serves as the command-line option, as the name expected in the network line and as the
// suffix of the test's name, so it must stay a plain word. auth and cipher are the values expected
// in the association completion.
struct ConnectCase {
    const char *security;
    unsigned auth;
    unsigned cipher;
};

class ConnectScenarioTest : public ::testing::TestWithParam<ConnectCase> {};

// Connect, data both ways, association info, disconnect, under each
// security; the indications come in the order of a first connect.
TEST_P(ConnectScenarioTest, ConnectsCarriesDataAndDisconnects)
{
    const ConnectCase c = GetParam();
    const ScenarioRun run = RunScenario("connect", std::string("--security ") + c.security);
    ExpectClean(run);
    const json network = Network(run);
    EXPECT_EQ(network["security"], std::string(c.security));

    // The whole list is compared, so an extra indication, such as a second association attempt,
    // fails as surely as a missing one.
    EXPECT_EQ(Indications(run.lines),
              (std::vector<std::string>{"CONNECTION_START", "ASSOCIATION_START", "ASSOCIATION_COMPLETION 0",
                                        "CONNECTION_COMPLETION 0", "LINK_QUALITY", "DISASSOCIATION 7"}));
    const std::vector<json> completion = [&] {
        std::vector<json> out;
        for (const json &l : tavro::test::EventsOf(run.lines, "indication")) {
            if (l["indication"] == "ASSOCIATION_COMPLETION") {
                out.push_back(l);
            }
        }
        return out;
    }();
    ASSERT_EQ(completion.size(), 1u);
    EXPECT_EQ(completion[0]["auth"], c.auth);
    EXPECT_EQ(completion[0]["unicast_cipher"], c.cipher);
    EXPECT_EQ(completion[0]["aid"], 1);
    EXPECT_EQ(completion[0]["beacon_offset"], 92);
    EXPECT_EQ(completion[0]["ds_info"], 2);

    const std::vector<json> sent = tavro::test::EventsOf(run.lines, "data_sent");
    const std::vector<json> received = tavro::test::EventsOf(run.lines, "data_received");
    // Both sizes are asserted before the first elements are read, because indexing an empty vector
    // is undefined.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(received.size(), 1u);
    // Reception is the same in all three cases, even under shared key, where sending fails.
    EXPECT_EQ(received[0]["unicast"], 3);
    EXPECT_EQ(received[0]["group"], 2);
    if (std::string(c.security) == "shared") {
        // No key is selected outside RSNA: every NBL fails and none goes out.
        EXPECT_EQ(sent[0]["unsuccessful"], 3);
        EXPECT_EQ(sent[0]["on_air"], 0);
    } else {
        // A completed send does not prove that the frame arrived, so the count at the access point
        // is checked as well.
        EXPECT_EQ(sent[0]["succeeded"], 3);
        EXPECT_EQ(sent[0]["at_ap"], 3);
    }
    const std::vector<json> info = tavro::test::EventsOf(run.lines, "association_info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["entries"], 1);
    EXPECT_EQ(info[0]["peer"], "02:00:00:a0:01:01");
    EXPECT_GT(tavro::test::EventsOf(run.lines, "link_state")[0]["count"].get<int>(), 0);

    // Only WPA2 has the four-way handshake: messages 1 and 3 come in, 2 and 4 go out, and then two
    // keys are set. Each entry reads step, message, status, so "sent 2 0" is message 2 sent with
    // status 0.
    if (std::string(c.security) == "wpa2") {
        std::vector<std::string> steps;
        for (const json &s : tavro::test::EventsOf(run.lines, "handshake")) {
            if (s["step"] != "started") {
                steps.push_back(s["step"].get<std::string>() + " " + std::to_string(s["message"].get<int>()) + " " +
                                std::to_string(s["status"].get<unsigned long>()));
            }
        }
        EXPECT_EQ(steps, (std::vector<std::string>{"received 1 0", "sent 2 0", "received 3 0", "sent 4 0",
                                                   "key_set 0 0", "key_set 0 0"}));
    }
    ExpectNotMalformed(run);
    if (HaveTshark() && std::string(c.security) == "wpa2") {
        // tshark takes passphrase and SSID as one field joined by a colon. It derives the session
        // keys from them and the handshake in the capture, so the capture has to include that
        // handshake.
        EXPECT_GT(CheckDecryption(run,
                                  "uat:80211_keys:\"wpa-pwd\",\"" + network["passphrase"].get<std::string>() + ":" +
                                      network["ssid"].get<std::string>() + "\"",
                                  true),
                  0u);
    }
    if (HaveTshark() && std::string(c.security) == "shared") {
        std::string key = network["wep_key"];
        std::string colons;
        // tshark wants the WEP key as byte pairs with colons between them. "0a1b2c" is cut at 0, 2
        // and 4 and becomes "0a:1b:2c".
        for (size_t i = 0; i < key.size(); i += 2) {
            colons += (i == 0 ? "" : ":") + key.substr(i, 2);
        }
        // The station's own sends fail under shared key, so this count rests on the frames sent to
        // it.
        EXPECT_GT(CheckDecryption(run, "uat:80211_keys:\"wep\",\"" + colons + "\"", true), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Security, ConnectScenarioTest,
                         // Algorithms as the indication carries them: RSNA-PSK 7 with CCMP 4,
                         // shared key 2 with WEP 0x101, open 1 with none.
                         ::testing::Values(ConnectCase{"wpa2", 7, 0x4}, ConnectCase{"shared", 2, 0x101},
                                           ConnectCase{"open", 1, 0}),
                         [](const ::testing::TestParamInfo<ConnectCase> &i) { return std::string(i.param.security); });

// Without a CCMP provider the handshake completes and the key set is
// refused, which the run prints as its outcome.
TEST(ConnectScenarioNdis60Test, Wpa2EndsAtTheRefusedKeySet)
{
    const ScenarioRun run = RunScenario("connect", "--ndis 6.0");
    // The refused key set is an expected outcome of this run, so it still exits with 0 and reports
    // ok.
    ExpectClean(run);
    const std::vector<json> outcome = tavro::test::EventsOf(run.lines, "outcome");
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_TRUE(outcome[0]["refused"].get<bool>());
    EXPECT_TRUE(tavro::test::EventsOf(run.lines, "data_sent").empty());
}

TEST(RoamScenarioTest, TheFadingApIsLeftForTheSecondAndBothStrongKeepTheStationPut)
{
    const ScenarioRun run = RunScenario("roam", "");
    ExpectClean(run);
    std::vector<std::string> order = Indications(run.lines);
    // From the fade on: the last link quality of the first AP, then the roam.
    const std::vector<std::string> roam = {"LINK_QUALITY",           "DISASSOCIATION 2",       "ROAMING_START 11",
                                           "ASSOCIATION_START",      "ASSOCIATION_COMPLETION 2", "ASSOCIATION_START",
                                           "ASSOCIATION_COMPLETION 0", "ROAMING_COMPLETION 0"};
    // Finds the roam as one unbroken block. What comes before or after it is left open, but an
    // indication in the middle breaks the match.
    auto at = std::search(order.begin(), order.end(), roam.begin(), roam.end());
    ASSERT_NE(at, order.end()) << ::testing::PrintToString(order);
    std::vector<std::string> macs;
    for (const json &l : tavro::test::EventsOf(run.lines, "indication")) {
        if (l["indication"] == "ASSOCIATION_START" || l["indication"] == "DISASSOCIATION") {
            macs.push_back(l["mac"]);
        }
    }
    // In order: the first connect, the loss of that access point, the failed new attempt at it,
    // the start at the second one, and the final disassociation from the second.
    EXPECT_EQ(macs, (std::vector<std::string>{"02:00:00:a0:01:01", "02:00:00:a0:01:01", "02:00:00:a0:01:01",
                                              "02:00:00:a0:01:02", "02:00:00:a0:01:02"}));
    // The first AP fails after its 1 s authentication time-out.
    std::vector<int64_t> times;
    for (const json &l : tavro::test::EventsOf(run.lines, "indication")) {
        if (l["indication"] == "ASSOCIATION_START" || l["indication"] == "ASSOCIATION_COMPLETION") {
            times.push_back(l["time_100ns"].get<int64_t>());
        }
    }
    ASSERT_EQ(times.size(), 6u);
    // Starts and completions alternate, so entries 2 and 3 are the failed attempt, after the pair
    // of the first connect. In units of 100 ns the limits are 1 s and 1.1 s.
    EXPECT_GE(times[3] - times[2], 10'000'000);
    EXPECT_LT(times[3] - times[2], 11'000'000);
    // Two handshakes, data before and after, no roam while both are strong.
    size_t keySets = 0;
    for (const json &s : tavro::test::EventsOf(run.lines, "handshake")) {
        // The comparison adds 1 or 0. Each handshake sets two keys, so two handshakes give the 4
        // expected below.
        keySets += s["step"] == "key_set" && s["status"] == 0;
    }
    EXPECT_EQ(keySets, 4u);
    // Applies to every data phase of the run, so the second access point must deliver as much as
    // the first.
    for (const json &r : tavro::test::EventsOf(run.lines, "data_received")) {
        EXPECT_EQ(r["unicast"], 3);
        EXPECT_EQ(r["group"], 2);
    }
    const std::vector<json> stable = tavro::test::EventsOf(run.lines, "stable");
    ASSERT_EQ(stable.size(), 1u);
    EXPECT_EQ(stable[0]["roaming_starts"], 0);
    ExpectNotMalformed(run);
    if (HaveTshark()) {
        const json network = Network(run);
        // One passphrase and SSID serve both access points, so a single record has to decrypt the
        // frames from before and after the roam.
        EXPECT_GT(CheckDecryption(run,
                                  "uat:80211_keys:\"wpa-pwd\",\"" + network["passphrase"].get<std::string>() + ":" +
                                      network["ssid"].get<std::string>() + "\"",
                                  true),
                  0u);
    }
}

TEST(BeaconLossScenarioTest, DisconnectsAfterTheFourHundredSecondTickAndConnectsWhenTheApReturns)
{
    const ScenarioRun run = RunScenario("beacon-loss", "");
    ExpectClean(run);
    const std::vector<json> loss = tavro::test::EventsOf(run.lines, "beacon_loss");
    ASSERT_EQ(loss.size(), 1u);
    EXPECT_EQ(loss[0]["reason"], 7);
    EXPECT_EQ(loss[0]["air_order"], "dD");
    EXPECT_TRUE(loss[0]["phy_off"].get<bool>());
    // 402 ticks of 10 ms after the last beacon the device took, which may
    // be the one before the last on the air (one beacon interval).
    const int64_t since = loss[0]["since_last_beacon_100ns"];
    // Microseconds times 10 give units of 100 ns: 4,020,000 is 4.02 s, or 40,200,000 units. The
    // upper limit of 4.15 s leaves 130 ms for the beacon the device may have missed.
    EXPECT_GE(since, 4'020'000LL * 10);
    EXPECT_LE(since, 4'150'000LL * 10);
    const std::vector<std::string> order = Indications(run.lines);
    // Two connections, the first and the one after the access point returns, each ending with
    // reason 7. The strings include the value, so a completion with another status is not counted.
    EXPECT_EQ(std::count(order.begin(), order.end(), "CONNECTION_COMPLETION 0"), 2);
    EXPECT_EQ(std::count(order.begin(), order.end(), "DISASSOCIATION 7"), 2);
    ExpectNotMalformed(run);
}

TEST(HostileScenarioTest, NothingInjectedReachesTheOsButTheProperFrame)
{
    const ScenarioRun run = RunScenario("hostile", "");
    ExpectClean(run);
    const std::vector<json> frames = tavro::test::EventsOf(run.lines, "hostile");
    ASSERT_EQ(frames.size(), 10u);
    // The program judges each frame itself and prints the verdict; the test requires all ten to be
    // ok.
    for (const json &f : frames) {
        EXPECT_TRUE(f["ok"].get<bool>()) << f.dump();
    }
    // The last frame is the proper one and must get through. Without this check, a driver that
    // dropped everything could pass.
    EXPECT_TRUE(frames.back()["seen"].get<bool>());
}

}  // namespace
