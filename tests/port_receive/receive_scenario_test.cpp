// The receive scenario as a script runs it on the K build: it exits 0, the
// directed frame and the fragmented MSDU come up on port 0 as the AP sent
// them, every NBL goes back, and its capture dissects without a malformed
// frame.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavro::test {
namespace {

using nlohmann::json;

struct ProgramRun {
    int exitStatus = -1;
    std::vector<json> lines;
};

ProgramRun RunProgram(const std::string &command)
{
    ProgramRun run;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return run;
    }
    char buffer[8192];
    std::string line;
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        line += buffer;
        if (line.back() == '\n') {
            run.lines.push_back(json::parse(line, nullptr, false));
            line.clear();
        }
    }
    const int status = pclose(pipe);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::vector<json> Of(const ProgramRun &run, const std::string &event)
{
    std::vector<json> out;
    for (const json &j : run.lines) {
        if (j.is_object() && j.value("event", "") == event) {
            out.push_back(j);
        }
    }
    return out;
}

TEST(ReceiveScenarioTest, DirectedAndFragmentedDataComeUpWholeAndEveryNblGoesBack)
{
    const std::string pcap = std::string(TAVRO_SCENARIO_DIR) + "/receive_k.pcap";
    std::remove(pcap.c_str());
    const ProgramRun run = RunProgram(std::string(TAVRO_HOST_PROGRAM) + " --build k --json --pcap " + pcap + " receive");
    EXPECT_EQ(run.exitStatus, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back().value("event", ""), "result");
    EXPECT_TRUE(run.lines.back().value("ok", false));

    std::map<std::string, json> msdus;
    for (const json &m : Of(run, "msdu")) {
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

    const std::vector<json> nbls = Of(run, "nbl");
    ASSERT_GE(nbls.size(), 2u);
    for (const json &n : nbls) {
        EXPECT_EQ(n.value("rssi", 0), -40) << n.dump();
        EXPECT_EQ(n.value("mpdus", 0), n.value("fragments", -1)) << n.dump();
        EXPECT_EQ(n.value("address2", ""), "02:00:00:a0:00:01") << n.dump();
    }

    const std::vector<json> pool = Of(run, "receive_pool");
    ASSERT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool[0].value("held_after_return", -1), 0);
    EXPECT_TRUE(pool[0].value("device_unchanged", false));

    if (std::system("command -v tshark >/dev/null 2>&1") == 0) {
        const ProgramRun malformed = RunProgram("tshark -r " + pcap + " -Y _ws.malformed 2>/dev/null");
        EXPECT_EQ(malformed.exitStatus, 0);
        EXPECT_TRUE(malformed.lines.empty()) << "tshark finds malformed frames in " << pcap;
    }
}

}  // namespace
}  // namespace tavro::test
