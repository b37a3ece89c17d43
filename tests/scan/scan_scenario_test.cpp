// The scan scenario of tavro-host, as a script reads its JSON lines: the
// sweep's timeline over the request's three channels with what each
// channel's peers sent meanwhile, one confirmation with success after the
// whole sweep, and a clean end.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../common/scenario_run.h"

namespace {

using nlohmann::json;

// The scan scenario of one build, as JSON lines.
tavro::test::ProgramRun RunScanScenario(const std::string &build)
{
    return tavro::test::RunJsonLines(std::string(TAVRO_HOST_PROGRAM) + " --json --build " + build + " scan");
}

// The sweep is the same in every build; one build is run.
TEST(ScanScenarioTest, SweepTimelineOneConfirmationAndTheBssListBeforeAndAfterTheFade)
{
    const tavro::test::ProgramRun run = RunScanScenario("kn");
    const std::vector<json> &lines = run.lines;
    const int exitStatus = run.exitStatus;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(exitStatus, 0);
    EXPECT_TRUE(lines.back().value("ok", false)) << lines.back().dump();

    // 10 ms probe delay and the middle of 1500-2500 ms on each channel.
    const std::vector<json> sweep = tavro::test::EventsOf(lines, "sweep");
    ASSERT_EQ(sweep.size(), 3u);
    const int channels[] = {1, 6, 11};
    // Who beacons on each channel; the hidden AP's name comes from its
    // answers to the client's probes.
    const std::vector<std::vector<std::string>> senders = {
        {"02:00:00:a0:00:01", "02:00:00:b0:00:01"}, {"02:00:00:a0:00:06", "02:00:00:a0:00:66"}, {"02:00:00:a0:00:0b"}};
    for (size_t i = 0; i < sweep.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sweep[i]["channel"], channels[i]);
        EXPECT_EQ(sweep[i]["dwell_ms"], 2000);
        EXPECT_EQ(sweep[i]["to_100ns"].get<int64_t>() - sweep[i]["from_100ns"].get<int64_t>(), 2010 * 10'000LL);
        std::vector<std::string> heard;
        for (const json &s : sweep[i]["on_air"]) {
            heard.push_back(s["transmitter"]);
            EXPECT_GT(s["beacons"].get<int>(), 0);
        }
        EXPECT_EQ(heard, senders[i]);
    }
    EXPECT_GT(sweep[2]["on_air"][0]["probe_responses"].get<int>(), 0);

    const std::vector<json> confirm = tavro::test::EventsOf(lines, "scan_confirm");
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(confirm[0]["count"], 1);
    EXPECT_EQ(confirm[0]["status"], 0);
    EXPECT_TRUE(confirm[0]["request_id"].get<bool>());
    EXPECT_GE(confirm[0]["took_100ns"].get<int64_t>(), 3 * 2010 * 10'000LL);
    EXPECT_LE(confirm[0]["took_100ns"].get<int64_t>(), 3 * 2010 * 10'000LL + 10 * 10'000LL);

    // The first enumeration lists every BSS heard, the hidden AP under the
    // SSID of its probe responses; the second, after the fading AP fell below
    // the reception floor and aged out, lists all but that one.
    const std::vector<json> bss = tavro::test::EventsOf(lines, "bss");
    ASSERT_EQ(bss.size(), 9u);
    std::map<std::string, std::string> first, second;
    for (size_t i = 0; i < bss.size(); i++) {
        (i < 5 ? first : second)[bss[i]["bssid"]] = bss[i]["ssid"];
    }
    EXPECT_EQ(first.size(), 5u);
    EXPECT_EQ(first["02:00:00:a0:00:0b"], "tavro-hidden");
    EXPECT_EQ(first["02:00:00:a0:00:66"], "tavro-fading");
    EXPECT_EQ(second.size(), 4u);
    EXPECT_EQ(second.count("02:00:00:a0:00:66"), 0u);
    EXPECT_EQ(second["02:00:00:a0:00:0b"], "tavro-hidden");
}

}  // namespace
