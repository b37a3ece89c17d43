// The receive scenario as a script runs it on the K build: the station
// connects to the AP, the directed frame and the fragmented MSDU come up on
// port 0 as the AP sent them, every NBL goes back, it exits 0, and its
// capture dissects without a malformed frame.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../common/scenario_run.h"

namespace tavro::test {
namespace {

using nlohmann::json;

TEST(ReceiveScenarioTest, DirectedAndFragmentedDataComeUpWholeAndEveryNblGoesBack)
{
    const std::string pcap = std::string(TAVRO_SCENARIO_DIR) + "/receive_k.pcap";
    std::remove(pcap.c_str());
    const ProgramRun run =
        RunJsonLines(std::string(TAVRO_HOST_PROGRAM) + " --build k --json --pcap " + pcap + " receive");
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back().value("event", ""), "result");
    EXPECT_TRUE(run.lines.back().value("ok", false));

    const std::vector<json> connected = EventsOf(run.lines, "connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_TRUE(connected[0].value("connected", false)) << connected[0].dump();

    std::map<std::string, json> msdus;
    for (const json &m : EventsOf(run.lines, "msdu")) {
        msdus[m.value("msdu", "")] = m;
    }
    ASSERT_EQ(msdus.count("directed"), 1u);
    ASSERT_EQ(msdus.count("fragmented"), 1u);
    EXPECT_TRUE(msdus["directed"].value("indicated", false));
    EXPECT_EQ(msdus["directed"].value("fragments", 0), 1);
    // 24-byte header, LLC/SNAP and 100 payload bytes.
    EXPECT_EQ(msdus["directed"].value("length", 0), 24 + 8 + 100);
    // 608 bytes of body in pieces of at most 228: one header and three MDLs.
    EXPECT_TRUE(msdus["fragmented"].value("indicated", false));
    EXPECT_EQ(msdus["fragmented"].value("fragments", 0), 3);
    EXPECT_EQ(msdus["fragmented"].value("length", 0), 24 + 8 + 600);

    const std::vector<json> nbls = EventsOf(run.lines, "nbl");
    ASSERT_GE(nbls.size(), 2u);
    for (const json &n : nbls) {
        EXPECT_EQ(n.value("rssi", 0), -40) << n.dump();
        EXPECT_EQ(n.value("mpdus", 0), n.value("fragments", -1)) << n.dump();
        EXPECT_EQ(n.value("address2", ""), "02:00:00:a0:00:01") << n.dump();
    }

    const std::vector<json> pool = EventsOf(run.lines, "receive_pool");
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].value("held_after_return", -1), 0);
    EXPECT_TRUE(pool[0].value("device_unchanged", false));

    if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
        const ProgramRun malformed = RunJsonLines("tshark -r " + pcap + " -Y _ws.malformed 2>/dev/null");
        EXPECT_EQ(malformed.exitStatus, 0);
        EXPECT_TRUE(malformed.lines.empty()) << "tshark finds malformed frames in " << pcap;
    }
}

}  // namespace
}  // namespace tavro::test
