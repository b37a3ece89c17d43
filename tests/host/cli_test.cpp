// The tavro-host program as a person or a script runs it: what it prints and
// in which order, the registry tables it shows, the fault options and the
// removal scenario. Each case runs the program and reads its JSON lines.
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavro::test {
namespace {

using nlohmann::json;

// Runs the host program as a child process for each case and checks its exit status and what it
// printed. RunHost collects the output into a HostRun, parsing each line as JSON unless a
// plain-text run was asked for. The tests then look events up with Find, whose result is an index
// into the lines, and compare two indexes to prove that one event came before another. Find gives
// -1 for an event that is absent, so a result has to be checked before it is used as a plain
// index. Parameterised fixtures repeat the same checks for several builds and NDIS versions.
struct HostRun {
    // Stays -1 when popen fails and becomes -1 when pclose reports anything but a normal exit, so
    // neither can pass for an expected 0 or 2.
    int exitStatus = -1;
    std::vector<json> lines;  // --json runs
    std::string text;         // everything printed

    // The index of the first line with this "event" (and key = value); -1 when none.
    long Find(const std::string &event, const std::string &key = "", const json &value = nullptr, size_t from = 0) const
    {
        // A line without "event" reads as an empty string and is passed over. With an empty key
        // only the event name counts. A line that lacks the key reads as JSON null there, so it
        // matches only when null is the value looked for.
        for (size_t i = from; i < lines.size(); i++) {
            if (lines[i].value("event", "") == event && (key.empty() || lines[i].value(key, json()) == value)) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
    // Needs at least one parsed line, because back() on an empty vector is undefined. A run with
    // asJson false leaves lines empty.
    const json &Result() const { return lines.back(); }
};

// The command goes through the shell that popen starts, which splits the arguments at blanks. Only
// standard output is read back. A failure to start is recorded as a test failure here, and the
// caller still gets a HostRun, with status -1 and no lines.
HostRun RunHost(const std::string &arguments, bool asJson = true)
{
    std::string command = std::string(TAVRO_HOST_PROGRAM) + (asJson ? " --json " : " ") + arguments;
    HostRun run;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return run;
    }
    char buffer[4096];
    std::string line;
    // fgets hands over at most 4095 characters at a time, so a long JSON line arrives in pieces.
    // They are joined until the newline comes: a line of 10,000 characters with its newline takes
    // three reads, of 4095, 4095 and 1810. Parsing a piece by itself would fail.
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        line += buffer;
        if (line.back() != '\n') {
            continue;
        }
        run.text += line;
        if (asJson) {
            // parse throws on text that is not JSON, so a single stray line on standard output
            // fails a --json case.
            run.lines.push_back(json::parse(line));
        }
        line.clear();
    }
    // pclose waits for the child and returns a wait status, not the exit code, so the code has to
    // be unpacked before it can be compared with 0 or 2.
    int status = pclose(pipe);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The rows of one registry table event, by keyword.
std::map<std::string, json> RowsOf(const json &table)
{
    std::map<std::string, json> rows;
    for (const json &row : table["rows"]) {
        // A repeated keyword would replace the earlier row, so the size of the map counts distinct
        // keywords. The rows are copies and do not depend on the run they came from.
        rows[row["keyword"]] = row;
    }
    return rows;
}

// The parameter is the word given to --build, and each TEST_P of this fixture runs once per build.
class HostCliTest : public ::testing::TestWithParam<const char *> {};

TEST_P(HostCliTest, BringupIsPrintedAsItHappensNumberedAndTimed)
{
    HostRun run = RunHost(std::string("--build ") + GetParam() + " bringup");
    ASSERT_EQ(run.exitStatus, 0) << run.text;
    // seq is raised before each comparison, so the first line must carry 1 and no number may be
    // missing or repeated. Times are held to less: two lines may share one, but none may go back.
    uint64_t seq = 0;
    int64_t time = 0;
    for (const json &line : run.lines) {
        ASSERT_TRUE(line.contains("seq") && line.contains("time_100ns")) << line.dump();
        EXPECT_EQ(line["seq"].get<uint64_t>(), ++seq) << line.dump();
        EXPECT_GE(line["time_100ns"].get<int64_t>(), time) << line.dump();
        time = line["time_100ns"];
    }
    // The device's start-up and the registry tables come before the attributes.
    long attributes = run.Find("attributes");
    ASSERT_GE(attributes, 0);
    uint64_t startupBytes = 0;
    // Stops short of the attributes event, so bytes sent later cannot make up the total expected
    // of the start-up.
    for (long i = 0; i < attributes; i++) {
        if (run.lines[i]["event"] == "usb") {
            startupBytes += run.lines[i]["bytes"].get<uint64_t>();
        }
    }
    EXPECT_GT(startupBytes, 10000u);  // the start-up image went down before
    for (const char *table : {"control-port", "station", "device"}) {
        long at = run.Find("registry_table", "table", table);
        ASSERT_GE(at, 0) << table;
        EXPECT_LT(at, attributes) << table;
    }
    EXPECT_LT(run.Find("step", "step", "initialize"), run.Find("step", "step", "unload"));
    // Pool use by tag after the unload: nothing live, something at the peak.
    long pool = run.Find("pool");
    // This also catches a missing pool event: -1 is greater than no index Find can return, so the
    // test ends here before pool is used as an index.
    ASSERT_GT(pool, run.Find("step", "step", "unload"));
    ASSERT_FALSE(run.lines[pool]["tags"].empty());
    for (const auto &[tag, use] : run.lines[pool]["tags"].items()) {
        EXPECT_EQ(use["live_blocks"], 0) << tag;
        EXPECT_EQ(use["live_bytes"], 0) << tag;
        // A tag is listed only if it was used: a peak of at least one block keeps the zero live
        // counts from passing on a tag that never held anything.
        EXPECT_GE(use["peak_blocks"].get<uint64_t>(), 1u) << tag;
        EXPECT_EQ(use["allocations"], use["frees"]) << tag;
    }
    EXPECT_EQ(run.Result()["event"], "result");
    EXPECT_EQ(run.Result()["findings"], 0);
}

// A build added here gets both the bring-up and the removal case.
INSTANTIATE_TEST_SUITE_P(Builds, HostCliTest, ::testing::Values("k", "km", "kn"));

TEST(HostCliViewTest, NativeLineShowsTheExtStaBlock)
{
    // A plain-text run: only run.text is filled, so the check has to search the text and cannot
    // use Find.
    HostRun run = RunHost("--build k bringup", false);
    ASSERT_EQ(run.exitStatus, 0) << run.text;
    EXPECT_NE(run.text.find("ExtSTA attributes: revision 3 (152 bytes), infrastructure pairs 15 unicast/23 multicast"),
              std::string::npos)
        << run.text;
}

// Out-of-range and missing values take the table's default; values in range,
// the bounds included, are taken.
TEST(HostCliViewTest, RegistryTablesShowTheValuesAfterRangeChecksAndDefaults)
{
    HostRun run = RunHost("--build kn --registry FragmentationThreshold=255 *TransmitBuffers=0 RTSThreshold=0 "
                      "BSSEntryExpireTime=4294967295 RadioOff=2 InterScanTime=1000 bringup");
    ASSERT_EQ(run.exitStatus, 0) << run.text;
    // If a table is missing, Find's -1 turns into a huge unsigned index and at() throws, where
    // plain indexing would read outside the vector.
    auto device = RowsOf(run.lines.at(run.Find("registry_table", "table", "device")));
    auto control = RowsOf(run.lines.at(run.Find("registry_table", "table", "control-port")));
    auto station = RowsOf(run.lines.at(run.Find("registry_table", "table", "station")));
    struct Case {
        std::map<std::string, json> *table;
        const char *keyword;
        // What the row must show as read from the registry; null stands for a keyword that was not
        // given.
        json registry;
        uint32_t value;
    };
    // FragmentationThreshold is given as 255 and must show both that 255 and the 2346 used in its
    // place, while InterScanTime keeps its 1000. BeaconPeriod is not on the command line, so its
    // registry side is null and its value 100. BSSEntryExpireTime is shown in two tables and must
    // fall back to 750000000 in both.
    const Case cases[] = {
        {&device, "FragmentationThreshold", 255, 2346},
        {&device, "*TransmitBuffers", 0, 64},
        {&device, "RTSThreshold", 0, 0},
        {&device, "RadioOff", 2, 0},
        {&device, "BeaconPeriod", nullptr, 100},
        {&control, "BSSEntryExpireTime", 4294967295u, 750000000},
        {&control, "InterScanTime", 1000, 1000},
        {&station, "BSSEntryExpireTime", 4294967295u, 750000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyword);
        // Stops before at() can throw, so a missing keyword is reported under its own trace.
        ASSERT_EQ(c.table->count(c.keyword), 1u);
        const json &row = c.table->at(c.keyword);
        EXPECT_EQ(row["registry"], c.registry);
        EXPECT_EQ(row["value"], c.value);
    }
    // Exact sizes: a keyword added to or dropped from a table has to be matched here.
    EXPECT_EQ(device.size(), 16u);
    EXPECT_EQ(control.size(), 7u);
    EXPECT_EQ(station.size(), 4u);
}

// Each injected fault fires, the bring-up unwinds (or, for a configuration
// that cannot be opened, goes on without the registry) and the verifier
// finds nothing at the unload.
TEST(HostCliFaultTest, InjectedFaultsUnwindCleanly)
{
    struct Case {
        const char *arguments;
        // Whether the initialize step must still end with status 0 although the fault fired.
        bool initializes;
    };
    // Only the failed NdisOpenConfigurationEx is survived; each of the other faults must make the
    // initialisation fail.
    const Case cases[] = {
        {"--fail-alloc 1", false},
        {"--fail-alloc 12", false},
        {"--fail-alloc 20", false},
        {"--fail-call WdfUsbTargetDeviceCreateWithParameters", false},
        {"--fail-call NdisMSetMiniportAttributes", false},
        {"--fail-call NdisOpenConfigurationEx", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arguments);
        HostRun run = RunHost(std::string("--build k ") + c.arguments + " bringup");
        // The exit status is 0 even where the initialisation failed, because an injected fault
        // that unwinds is a good outcome for the program.
        EXPECT_EQ(run.exitStatus, 0) << run.text;
        long fault = run.Find("fault");
        ASSERT_GE(fault, 0);
        EXPECT_EQ(run.lines[fault]["fired"], true);
        long initialize = run.Find("step", "step", "initialize");
        ASSERT_GE(initialize, 0);
        // Compares two booleans, so an initialisation that succeeds against expectation fails the
        // case just as an unexpected failure does.
        EXPECT_EQ(run.lines[initialize]["status"] == 0, c.initializes);
        EXPECT_EQ(run.Result()["fault_injected"], true);
        EXPECT_EQ(run.Result()["findings"], 0);
        // The unload step has to be reached on the failing paths too, since the findings are only
        // worth reading once everything should have been released.
        EXPECT_GE(run.Find("step", "step", "unload"), 0);
    }
}

TEST(HostCliFaultTest, AFaultThatNeverFiresIsSaidSoAndTheScenarioMustSucceed)
{
    // Both faults go into one run, and each must get a fault event of its own, told apart by its
    // "call" or "allocation" key.
    HostRun run = RunHost("--build k --fail-call NoSuchRoutine --fail-alloc 100000 bringup");
    EXPECT_EQ(run.exitStatus, 0) << run.text;
    long call = run.Find("fault", "call", "NoSuchRoutine");
    // The literal is signed and the parsed number unsigned, but the JSON library compares integers
    // by value, so they match.
    long allocation = run.Find("fault", "allocation", 100000);
    ASSERT_GE(call, 0);
    ASSERT_GE(allocation, 0);
    EXPECT_EQ(run.lines[call]["fired"], false);
    EXPECT_EQ(run.lines[allocation]["fired"], false);
    EXPECT_EQ(run.Result()["fault_injected"], false);
    EXPECT_EQ(run.Result()["scenario_ok"], true);
}

TEST(HostCliFaultTest, BadFaultOptionsAreRefused)
{
    // "5x" would catch a parser that stops at the first non-digit and takes the 5. These are
    // --json runs, so a refusal must not put plain text on standard output: parsing it would
    // throw.
    for (const char *arguments : {"--fail-alloc 0 bringup", "--fail-alloc -3 bringup", "--fail-alloc 5x bringup",
                                  "--fail-call", "--build k removal extra"}) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(RunHost(std::string("--build k ") + arguments).exitStatus, 2);
    }
}

// adapter0's device goes amid its start-up image: an initialisation that
// fails unwinds, one that goes on regardless (KN reports no download
// failure) gets the removal event and the halt. adapter1's goes after
// restart: the removal event, then the halt. Nothing is left at the unload.
TEST_P(HostCliTest, RemovalDuringBringUpAndAfterRestartEndsCleanly)
{
    HostRun run = RunHost(std::string("--build ") + GetParam() + " removal");
    ASSERT_EQ(run.exitStatus, 0) << run.text;
    long failed = -1;
    // Stops at the first failed transfer of any adapter. A usb event has to carry "failed",
    // because a missing key reads as null, which is not equal to 0 and would count as a failure.
    for (size_t i = 0; i < run.lines.size() && failed < 0; i++) {
        if (run.lines[i]["event"] == "usb" && run.lines[i]["failed"] != 0) {
            failed = static_cast<long>(i);
        }
    }
    ASSERT_GE(failed, 0);
    EXPECT_EQ(run.lines[failed]["adapter"], "adapter0");
    // Find returns the first MiniportInitializeEx line of either adapter, so the transfer must
    // have failed before any initialisation was reported. If there is no such line, -1 fails the
    // comparison as well.
    EXPECT_LT(failed, run.Find("handler", "handler", "MiniportInitializeEx"));

    // The handlers each adapter saw, in order.
    std::map<std::string, std::vector<std::string>> handlers;
    // Handler lines with an empty adapter name are left out. Any status other than 0 adds "
    // failed" to the name, so a single string comparison checks both the order and the outcome.
    for (const json &line : run.lines) {
        if (line["event"] == "handler" && !line["adapter"].get<std::string>().empty()) {
            handlers[line["adapter"]].push_back(line["handler"].get<std::string>() +
                                                (line["status"] == 0 ? "" : " failed"));
        }
    }
    using Seq = std::vector<std::string>;
    // A failed initialisation must be the only call the adapter sees: NDIS does not halt an
    // adapter that never initialised.
    const Seq unwound = {"MiniportInitializeEx failed"};
    const Seq removedPaused = {"MiniportInitializeEx", "MiniportDevicePnPEventNotify", "MiniportHaltEx"};
    // A running adapter gets the removal event first, then has to be paused before it is halted.
    // The sequence above has no pause because that adapter was never restarted.
    const Seq removedRunning = {"MiniportInitializeEx", "MiniportRestart", "MiniportDevicePnPEventNotify",
                                "MiniportPause", "MiniportHaltEx"};
    // Either ending is accepted for every build. An adapter0 without any handler lines gives an
    // empty list, which matches neither.
    EXPECT_TRUE(handlers["adapter0"] == unwound || handlers["adapter0"] == removedPaused)
        << ::testing::PrintToString(handlers["adapter0"]);
    EXPECT_EQ(handlers["adapter1"], removedRunning);
    EXPECT_EQ(run.Result()["scenario_ok"], true);
    EXPECT_EQ(run.Result()["findings"], 0);
}

// The station scenario sends the extensible-station bring-up in the order
// the operating system does and answers what the adapter answers today: the
// operation mode, the address and the packet filter; the station's own OIDs
// and its attributes come with the station port type.
constexpr unsigned kExtensibleStation = 4;  // DOT11_OPERATION_MODE_EXTENSIBLE_STATION
// The modes are bits: both together make 4 | 8 = 12, which the 6.20 run expects in the attributes,
// while the 6.0 run expects 4.
constexpr unsigned kExtensibleAp = 8;       // DOT11_OPERATION_MODE_EXTENSIBLE_AP

// The parameter is the version text given to --ndis, which the scenario event must repeat.
class HostCliStationTest : public ::testing::TestWithParam<const char *> {};

TEST_P(HostCliStationTest, SendsTheBringUpInOrderAndEveryStepSucceeds)
{
    HostRun run = RunHost(std::string("--build kn --ndis ") + GetParam() + " station");
    // The exit status is checked last, so that a failing step is reported in detail first. The
    // later lookups need lines to work on, hence this check up front.
    ASSERT_FALSE(run.lines.empty()) << run.text;
    EXPECT_EQ(run.lines.at(run.Find("scenario")).value("ndis", ""), GetParam());
    ASSERT_GE(run.Find("step", "step", "restart"), 0) << run.text;
    EXPECT_EQ(run.lines.at(run.Find("step", "step", "restart"))["status"], 0);
    const long ext = run.Find("ext_sta_attributes");
    ASSERT_GE(ext, 0) << run.text;
    // From NDIS 6.20 on the extensible access point is advertised too.
    EXPECT_EQ(run.lines.at(ext)["op_mode_capability"],
              std::string(GetParam()) == "6.20" ? kExtensibleStation | kExtensibleAp : kExtensibleStation);

    // Repeats are part of the expectation: each algorithm pair OID is queried twice in a row, and
    // sending it once or three times fails the comparison. Most settings are followed by a query
    // of the same OID.
    const std::vector<std::pair<std::string, std::string>> sequence = {
        {"query", "OID_DOT11_OPERATION_MODE_CAPABILITY"},
        {"set", "OID_DOT11_CURRENT_OPERATION_MODE"},
        {"method", "OID_DOT11_RESET_REQUEST"},
        {"query", "OID_DOT11_EXTSTA_CAPABILITY"},
        {"query", "OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR"},
        {"query", "OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR"},
        {"query", "OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR"},
        {"query", "OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR"},
        {"query", "OID_DOT11_HARDWARE_PHY_STATE"},
        {"query", "OID_DOT11_CURRENT_ADDRESS"},
        {"query", "OID_DOT11_DESIRED_BSS_TYPE"},
        {"query", "OID_DOT11_DESIRED_SSID_LIST"},
        {"query", "OID_DOT11_DESIRED_BSSID_LIST"},
        {"query", "OID_DOT11_DESIRED_PHY_LIST"},
        {"query", "OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM"},
        {"query", "OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM"},
        {"query", "OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM"},
        {"query", "OID_DOT11_EXCLUDE_UNENCRYPTED"},
        {"query", "OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD"},
        {"set", "OID_GEN_CURRENT_PACKET_FILTER"},
        {"query", "OID_GEN_CURRENT_PACKET_FILTER"},
        {"set", "OID_DOT11_DESIRED_BSS_TYPE"},
        {"query", "OID_DOT11_DESIRED_BSS_TYPE"},
        {"set", "OID_DOT11_DESIRED_SSID_LIST"},
        {"query", "OID_DOT11_DESIRED_SSID_LIST"},
        {"set", "OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM"},
        {"query", "OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM"},
        {"set", "OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM"},
        {"query", "OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM"},
        {"set", "OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM"},
        {"query", "OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM"},
        {"set", "OID_DOT11_EXCLUDE_UNENCRYPTED"},
        {"query", "OID_DOT11_EXCLUDE_UNENCRYPTED"},
        {"set", "OID_DOT11_PRIVACY_EXEMPTION_LIST"},
        {"query", "OID_DOT11_PRIVACY_EXEMPTION_LIST"},
        {"method", "OID_DOT11_ENUM_BSS_LIST"},
        {"query", "OID_DOT11_STATISTICS"},
    };
    std::vector<std::pair<std::string, std::string>> sent;
    std::map<std::string, json> answered;  // the first answer to each request and OID
    for (const json &line : run.lines) {
        if (line.value("event", "") == "startup_oid") {
            sent.emplace_back(line["request"], line["oid"]);
            // emplace leaves an existing key alone. OID_DOT11_DESIRED_BSS_TYPE, for one, is
            // queried before and after it is set, and the map keeps the answer from before.
            answered.emplace(line["request"].get<std::string>() + " " + line["oid"].get<std::string>(), line);
        }
    }
    EXPECT_EQ(sent, sequence);

    // A request that was never sent gets a null entry here, and reading a key of null through the
    // const reference throws, which fails the case. Later lookups may add entries without harm to
    // these references, since a std::map does not move its elements.
    const json &capability = answered["query OID_DOT11_OPERATION_MODE_CAPABILITY"];
    EXPECT_EQ(capability["status"], 0);
    EXPECT_EQ(capability["bytes_written"], 24);
    // The answer is 4 in both runs, even under 6.20, where the attributes advertise 12.
    EXPECT_EQ(capability["answer"], kExtensibleStation);
    const json &mode = answered["set OID_DOT11_CURRENT_OPERATION_MODE"];
    EXPECT_EQ(mode["status"], 0);
    EXPECT_EQ(mode["bytes_read"], 8);
    const json &address = answered["query OID_DOT11_CURRENT_ADDRESS"];
    EXPECT_EQ(address["status"], 0);
    EXPECT_EQ(address["bytes_written"], 6);
    EXPECT_EQ(answered["query OID_GEN_CURRENT_PACKET_FILTER"]["status"], 0);
    const json &reset = answered["method OID_DOT11_RESET_REQUEST"];
    EXPECT_EQ(reset["status"], 0);
    EXPECT_EQ(reset["bytes_written"], 8);
    // The access point beaconing on the device's channel is listed.
    const json &list = answered["method OID_DOT11_ENUM_BSS_LIST"];
    EXPECT_EQ(list["status"], 0);
    EXPECT_GT(list["bytes_written"].get<long>(), 12);
    const json &statistics = answered["query OID_DOT11_STATISTICS"];
    EXPECT_EQ(statistics["status"], 0);
    EXPECT_EQ(statistics["bytes_written"], 400);
    EXPECT_GE(run.Find("step", "step", "unload"), 0);
    EXPECT_EQ(run.Result()["event"], "result");
    EXPECT_EQ(run.Result()["findings"], 0);
    EXPECT_EQ(run.Result()["scenario_ok"], true);
    EXPECT_EQ(run.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(Ndis, HostCliStationTest, ::testing::Values("6.0", "6.20"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // dot has to go. A third version needs a branch of its own, or its
                             // name would clash with Ndis620.
                             return std::string(info.param) == "6.0" ? "Ndis60" : "Ndis620";
                         });

}  // namespace
}  // namespace tavro::test
