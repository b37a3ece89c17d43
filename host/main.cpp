// tavro-host: brings a driver build up through the test host and prints what
// the operating system sees, for people (default) or scripts (--json).
//
//   tavro-host [--build k|km|kn | --driver PATH] [--ndis 6.0|6.1|6.20|6.30]
//              [--registry KEYWORD=VALUE ...] [--hide-routine NAME]... [--time-budget SECONDS]
//              [--fail-alloc N] [--fail-call NAME]... [--pcap FILE] [--json] SCENARIO
//
// Scenarios: bringup (load, initialise, restart, the operating system's
// start-up OIDs on port 0, pause, halt, unload);
// removal (one adapter whose device is surprise-removed amid its start-up image,
// a second one removed after restart, each halted and the driver unloaded);
// ports (a second port created through OID_DOT11_CREATE_MAC, an OID on it,
// its deletion, then a pause, D3, D0 and a restart).
// --fail-alloc N fails the Nth pool allocation from the load on; --fail-call
// NAME fails the next call of that platform routine. Everything is printed
// as it happens, the device's transfers in runs, the registry tables as they
// are read, pool use by tag after the unload. Each device is on the host's
// simulated air; --pcap writes every frame of the run's air to FILE
// (radiotap, readable by tshark and Wireshark).
// The exit status is 0 only when the verifier found nothing (a device
// protocol error is a "device.protocol" finding) and the scenario succeeded,
// or failed under an injected fault.
#include <atomic>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "host.h"

using namespace tavro;

namespace {

struct Options {
    std::string build;
    std::string driver;
    ULONG ndis = NDIS_RUNTIME_VERSION_620;
    std::vector<std::pair<std::string, std::string>> registry;
    std::vector<std::string> hidden;
    uint64_t failAlloc = 0;
    std::vector<std::string> failCalls;
    bool json = false;
    long long timeBudgetSeconds = 0;  // 0: the platform's default
    std::string pcap;
    std::string scenario;
};

void Usage()
{
    std::fprintf(stderr,
                 "usage: tavro-host [--build k|km|kn | --driver PATH] [--ndis 6.0|6.1|6.20|6.30]\n"
                 "                  [--registry KEYWORD=VALUE ...] [--hide-routine NAME]... [--time-budget SECONDS]\n"
                 "                  [--fail-alloc N] [--fail-call NAME]... [--pcap FILE] [--json]\n"
                 "                  SCENARIO\n"
                 "scenarios: bringup, removal, ports\n");
}

bool ParseVersion(const std::string &s, ULONG *version)
{
    static const std::pair<const char *, ULONG> versions[] = {
        {"6.0", NDIS_RUNTIME_VERSION_60}, {"6.1", NDIS_RUNTIME_VERSION_61},
        {"6.20", NDIS_RUNTIME_VERSION_620}, {"6.30", NDIS_RUNTIME_VERSION_630}};
    for (const auto &v : versions) {
        if (s == v.first) {
            *version = v.second;
            return true;
        }
    }
    return false;
}

bool Parse(int argc, char **argv, Options *o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&](std::string *out) {
            if (i + 1 >= argc) {
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--build") {
            if (!next(&o->build)) return false;
        } else if (a == "--driver") {
            if (!next(&o->driver)) return false;
        } else if (a == "--ndis") {
            if (!next(&v) || !ParseVersion(v, &o->ndis)) return false;
        } else if (a == "--registry") {
            // One or more KEYWORD=VALUE arguments follow.
            bool any = false;
            while (i + 1 < argc && std::strchr(argv[i + 1], '=') != nullptr && std::strncmp(argv[i + 1], "--", 2) != 0) {
                std::string kv = argv[++i];
                size_t eq = kv.find('=');
                if (eq == 0) return false;
                o->registry.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
                any = true;
            }
            if (!any) return false;
        } else if (a == "--hide-routine") {
            if (!next(&v)) return false;
            o->hidden.push_back(v);
        } else if (a == "--time-budget") {
            // Virtual seconds the run may use before it is stopped as hung.
            char *end = nullptr;
            if (!next(&v) || (o->timeBudgetSeconds = std::strtoll(v.c_str(), &end, 10)) <= 0 || *end != '\0' ||
                o->timeBudgetSeconds > 1000LL * 1000 * 1000) {
                return false;
            }
        } else if (a == "--fail-alloc") {
            char *end = nullptr;
            if (!next(&v) || v.empty() || v[0] == '-') return false;
            o->failAlloc = std::strtoull(v.c_str(), &end, 10);
            if (*end != '\0' || o->failAlloc == 0) return false;
        } else if (a == "--fail-call") {
            if (!next(&v) || v.empty()) return false;
            o->failCalls.push_back(v);
        } else if (a == "--pcap") {
            if (!next(&o->pcap)) return false;
        } else if (a == "--json") {
            o->json = true;
        } else if (a == "--help" || a == "-h") {
            return false;
        } else if (!a.empty() && a[0] == '-') {
            return false;
        } else if (o->scenario.empty()) {
            o->scenario = a;
        } else {
            return false;
        }
    }
    if (o->scenario.empty() || (o->build.empty() == o->driver.empty())) {
        return false;
    }
    return true;
}

// Prints what happens as it happens, in one order, every line numbered
// ("seq") and timed ("time_100ns"). Registry reads are gathered into their
// tables and consecutive device transfers of one kind into runs; each is
// printed when the next thing of another kind happens.
class Printer {
public:
    explicit Printer(bool json) : json_(json) {}

    void Event(const host::EventRecord &r)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (std::holds_alternative<ndis::ConfigurationReadEvent>(r.event)) {
            FlushRun();
            reads_.push_back(r);
            return;
        }
        FlushLocked();
        Emit(nlohmann::json::parse(host::EventJson(r)), r.time100ns, host::DescribeEvent(r), false);
    }

    void Usb(const host::UsbTraffic &t)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        FlushReads();
        if (run_.transfers != 0 && run_.Add(t)) {
            return;
        }
        FlushRun();
        run_.Add(t);
    }

    void Line(const nlohmann::json &j, const std::string &text)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        FlushLocked();
        Emit(j, plat::PlatformStarted() ? plat::ClockElapsed100ns() : 0, text, true);
    }

    void Flush()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        FlushLocked();
    }

private:
    void FlushLocked()
    {
        FlushReads();
        FlushRun();
    }

    void Emit(nlohmann::json j, int64_t time100ns, const std::string &text, bool stamp)
    {
        j["seq"] = ++seq_;
        j["time_100ns"] = time100ns;
        if (json_) {
            std::cout << j.dump() << std::endl;
            return;
        }
        if (!stamp) {
            std::cout << text << std::endl;
            return;
        }
        char b[32];
        std::snprintf(b, sizeof(b), "[%9.3f s] ", static_cast<double>(time100ns) / 1e7);
        std::cout << b << text << std::endl;
    }

    void FlushRun()
    {
        if (run_.transfers != 0) {
            Emit(nlohmann::json::parse(host::UsbTrafficRunJson(run_)), run_.first.time100ns,
                 host::DescribeUsbTrafficRun(run_), true);
            run_ = {};
        }
    }

    void FlushReads()
    {
        std::vector<ndis::ConfigurationReadEvent> reads;
        for (const host::EventRecord &r : reads_) {
            reads.push_back(std::get<ndis::ConfigurationReadEvent>(r.event));
        }
        for (size_t i = 0; i < reads_.size();) {
            host::RegistryTableView view;
            size_t n = host::RegistryTableAt(reads, i, &view);
            if (n != 0) {
                Emit(nlohmann::json::parse(host::RegistryTableJson(view)), reads_[i].time100ns,
                     host::DescribeRegistryTable(view), true);
                i += n;
            } else {
                Emit(nlohmann::json::parse(host::EventJson(reads_[i])), reads_[i].time100ns,
                     host::DescribeEvent(reads_[i]), false);
                i++;
            }
        }
        reads_.clear();
    }

    bool json_;
    std::mutex mutex_;
    uint64_t seq_ = 0;
    std::vector<host::EventRecord> reads_;
    host::UsbTrafficRun run_;
};

// How the start-up OIDs' answers read.
enum class Decode { Hex, Ulong, Boolean, Mac, PhyTypes, RateSet, OpModeCapability, OpMode };

struct StartupOid {
    const char *name;
    NDIS_OID oid;
    ULONG length;
    Decode decode;
    bool mustSucceed;           // answered by the common handler; the station's own OIDs may not be yet
};

// What the operating system asks a Native 802.11 adapter right after its
// restart, before it puts port 0 in extensible-station mode.
const StartupOid kStartupOids[] = {
    {"OID_DOT11_OPERATION_MODE_CAPABILITY", OID_DOT11_OPERATION_MODE_CAPABILITY, 24, Decode::OpModeCapability, true},
    {"OID_DOT11_OPTIONAL_CAPABILITY", OID_DOT11_OPTIONAL_CAPABILITY, 8, Decode::Hex, true},
    {"OID_DOT11_EXTSTA_CAPABILITY", OID_DOT11_EXTSTA_CAPABILITY, 44, Decode::Hex, false},
    {"OID_DOT11_CURRENT_OPERATION_MODE", OID_DOT11_CURRENT_OPERATION_MODE, 8, Decode::OpMode, true},
    {"OID_DOT11_PERMANENT_ADDRESS", OID_DOT11_PERMANENT_ADDRESS, 6, Decode::Mac, true},
    {"OID_DOT11_CURRENT_ADDRESS", OID_DOT11_CURRENT_ADDRESS, 6, Decode::Mac, true},
    {"OID_DOT11_MAC_ADDRESS", OID_DOT11_MAC_ADDRESS, 6, Decode::Mac, true},
    {"OID_DOT11_SUPPORTED_PHY_TYPES", OID_DOT11_SUPPORTED_PHY_TYPES, 12, Decode::PhyTypes, true},
    {"OID_DOT11_CURRENT_PHY_ID", OID_DOT11_CURRENT_PHY_ID, 4, Decode::Ulong, false},
    {"OID_DOT11_OPERATIONAL_RATE_SET", OID_DOT11_OPERATIONAL_RATE_SET, 132, Decode::RateSet, true},
    {"OID_DOT11_SUPPORTED_DATA_RATES_VALUE", OID_DOT11_SUPPORTED_DATA_RATES_VALUE, 510, Decode::Hex, true},
    {"OID_DOT11_NIC_POWER_STATE", OID_DOT11_NIC_POWER_STATE, 1, Decode::Boolean, true},
    {"OID_DOT11_HARDWARE_PHY_STATE", OID_DOT11_HARDWARE_PHY_STATE, 1, Decode::Boolean, false},
    {"OID_GEN_CURRENT_PACKET_FILTER", OID_GEN_CURRENT_PACKET_FILTER, 4, Decode::Ulong, true},
};

ULONG Le32At(const std::vector<UCHAR> &b, size_t at)
{
    if (b.size() < at + 4) {
        return 0;
    }
    return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}

std::string HexBytes(const std::vector<UCHAR> &b, size_t max = 16)
{
    std::string out;
    char part[4];
    for (size_t i = 0; i < b.size() && i < max; i++) {
        std::snprintf(part, sizeof(part), i == 0 ? "%02x" : " %02x", b[i]);
        out += part;
    }
    if (b.size() > max) {
        out += " ... (" + std::to_string(b.size()) + " bytes)";
    }
    return out;
}

// The answer as a person reads it, and as JSON.
std::pair<std::string, nlohmann::json> DecodeAnswer(Decode decode, const std::vector<UCHAR> &b)
{
    char text[64];
    switch (decode) {
    case Decode::Ulong:
        return {std::to_string(Le32At(b, 0)), Le32At(b, 0)};
    case Decode::Boolean:
        return {b.empty() ? "" : (b[0] ? "TRUE" : "FALSE"), !b.empty() && b[0] != 0};
    case Decode::Mac:
        if (b.size() == 6) {
            std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
            return {text, text};
        }
        break;
    case Decode::PhyTypes: {
        nlohmann::json types = nlohmann::json::array();
        std::string t = std::to_string(Le32At(b, 0)) + " of " + std::to_string(Le32At(b, 4)) + ":";
        for (ULONG i = 0; i < Le32At(b, 0) && 8 + 4 * (i + 1) <= b.size(); i++) {
            t += " " + std::to_string(Le32At(b, 8 + 4 * i));
            types.push_back(Le32At(b, 8 + 4 * i));
        }
        return {t + " (4 = OFDM)", types};
    }
    case Decode::RateSet: {
        nlohmann::json rates = nlohmann::json::array();
        std::string t;
        for (ULONG i = 0; i < Le32At(b, 0) && 4 + i < b.size(); i++) {
            std::snprintf(text, sizeof(text), "%s%g", t.empty() ? "" : " ", b[4 + i] / 2.0);
            t += text;
            rates.push_back(b[4 + i] / 2.0);
        }
        return {t + " Mbit/s", rates};
    }
    case Decode::OpModeCapability:
        std::snprintf(text, sizeof(text), "modes 0x%x", Le32At(b, 20));
        return {text, Le32At(b, 20)};
    case Decode::OpMode:
        std::snprintf(text, sizeof(text), "mode 0x%x", Le32At(b, 4));
        return {text, Le32At(b, 4)};
    case Decode::Hex:
        break;
    }
    return {HexBytes(b), HexBytes(b, b.size())};
}

void PrintOid(Printer &out, const char *name, const char *request, const host::OidReply &r, const std::string &text,
              const nlohmann::json &answer)
{
    std::string line = std::string("startup oid       ") + request + " " + name + " -> " +
                       host::StatusName(r.result.status) + ", written " + std::to_string(r.result.bytesWritten) +
                       ", read " + std::to_string(r.result.bytesRead) + ", needed " +
                       std::to_string(r.result.bytesNeeded);
    if (!text.empty()) {
        line += ": " + text;
    }
    out.Line({{"event", "startup_oid"}, {"request", request}, {"oid", name}, {"status", r.result.status},
              {"bytes_written", r.result.bytesWritten}, {"bytes_read", r.result.bytesRead},
              {"bytes_needed", r.result.bytesNeeded}, {"answer", answer}},
             line);
}

// The operating system's start-up OIDs on port 0: capability, address, PHY,
// rate and power queries, then extensible-station mode. The OIDs the common
// handler answers must succeed; the station's own may still be refused.
bool StartupOids(host::Host &h, host::MiniportAdapter &adapter, Printer &out)
{
    bool ok = true;
    for (const StartupOid &q : kStartupOids) {
        const host::OidReply r = h.Query(adapter, q.oid, q.length);
        const bool succeeded = r.result.completed && r.result.status == NDIS_STATUS_SUCCESS;
        std::pair<std::string, nlohmann::json> answer{"", nullptr};
        if (succeeded) {
            answer = DecodeAnswer(q.decode, r.data);
        }
        PrintOid(out, q.name, "query", r, answer.first, answer.second);
        ok = ok && (succeeded || !q.mustSucceed);
    }
    const std::vector<UCHAR> mode = {0, 0, 0, 0, UCHAR(DOT11_OPERATION_MODE_EXTENSIBLE_STATION), 0, 0, 0};
    const host::OidReply r = h.Set(adapter, OID_DOT11_CURRENT_OPERATION_MODE, mode);
    PrintOid(out, "OID_DOT11_CURRENT_OPERATION_MODE", "set", r, "mode 0x4", DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    return ok && r.result.completed && r.result.status == NDIS_STATUS_SUCCESS;
}

host::AdapterOptions AdapterOptionsFor(const Options &o, const std::string &name, NET_IFINDEX ifIndex)
{
    host::AdapterOptions a;
    a.name = name;
    a.ifIndex = ifIndex;
    for (const auto &kv : o.registry) {
        a.registry[kv.first] = host::RegistryValue::String(kv.second);
    }
    return a;
}

// Prints one step and its status; true when it succeeded.
bool Step(Printer &out, const char *name, NDIS_STATUS s)
{
    out.Line({{"event", "step"}, {"step", name}, {"status", s}},
             std::string("step              ") + name + " -> " + host::StatusName(s));
    return s == NDIS_STATUS_SUCCESS;
}

void HaltStep(Printer &out, host::MiniportAdapter &adapter, NDIS_HALT_ACTION action)
{
    adapter.Halt(action);
    out.Line({{"event", "step"}, {"step", "halt"}, {"adapter", adapter.Name()}, {"status", 0}},
             "step              halt " + adapter.Name());
}

// The bringup scenario: every step must succeed.
bool Bringup(host::Host &h, const Options &o, Printer &out)
{
    host::MiniportAdapter &adapter = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12));
    bool ok = Step(out, "initialize", adapter.Initialize()) && Step(out, "restart", adapter.Restart());
    if (ok) {
        ok = StartupOids(h, adapter, out);
        ok = Step(out, "pause", adapter.Pause()) && ok;
    }
    if (adapter.State() == ndis::AdapterState::Paused) {
        HaltStep(out, adapter, NdisHaltDeviceDisabled);
    }
    return ok;
}


std::vector<UCHAR> Le32Bytes(ULONG value)
{
    return {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
}

// Prints one OID step with its status, byte counts and decoded answer; true
// when it succeeded.
bool OidStep(Printer &out, const std::string &name, const host::OidReply &r, const std::string &answer = "")
{
    out.Line({{"event", "step"}, {"step", name}, {"status", r.result.status}, {"bytes_written", r.result.bytesWritten},
              {"bytes_read", r.result.bytesRead}, {"bytes_needed", r.result.bytesNeeded}, {"answer", answer}},
             "step              " + name + " -> " + host::StatusName(r.result.status) + ", written " +
                 std::to_string(r.result.bytesWritten) + ", read " + std::to_string(r.result.bytesRead) +
                 ", needed " + std::to_string(r.result.bytesNeeded) + (answer.empty() ? "" : "; " + answer));
    return r.result.status == NDIS_STATUS_SUCCESS;
}

// The ports scenario: the OS creates a second port, asks it for its address
// and deletes it, each time going on once NDIS has seen the port come or go;
// then NDIS pauses the adapter, takes the device to D3 and back to D0 and
// restarts it, as it does around a sleep. Every step must succeed.
bool Ports(host::Host &h, const Options &o, Printer &out)
{
    host::MiniportAdapter &adapter = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12));
    bool ok = Step(out, "initialize", adapter.Initialize()) && Step(out, "restart", adapter.Restart());
    if (ok) {
        const host::OidReply create = h.Method(adapter, OID_DOT11_CREATE_MAC, 0, {}, sizeof(DOT11_MAC_INFO));
        DOT11_MAC_INFO info{};
        std::memcpy(&info, create.data.data(), std::min(create.data.size(), sizeof(info)));
        const std::string port = std::to_string(info.uNdisPortNumber);
        ok = OidStep(out, "create mac", create, "port " + port + ", MAC " + DecodeAnswer(Decode::Mac, std::vector<UCHAR>(info.MacAddr, info.MacAddr + 6)).first) &&
             adapter.WaitForPorts({info.uNdisPortNumber});
        if (ok) {
            const host::OidReply address = h.Query(adapter, OID_DOT11_CURRENT_ADDRESS, 6, info.uNdisPortNumber);
            ok = OidStep(out, "current address on port " + port, address,
                         DecodeAnswer(Decode::Mac, address.data).first);
            std::vector<UCHAR> remove(sizeof(DOT11_MAC_INFO), 0);
            std::memcpy(remove.data() + FIELD_OFFSET(DOT11_MAC_INFO, uNdisPortNumber), &info.uNdisPortNumber, 4);
            ok = OidStep(out, "delete mac " + port, h.Set(adapter, OID_DOT11_DELETE_MAC, remove)) &&
                 adapter.WaitForPorts({}) && ok;
        }
        ok = Step(out, "pause", adapter.Pause()) &&
             OidStep(out, "set power D3", h.Set(adapter, OID_PNP_SET_POWER, Le32Bytes(NdisDeviceStateD3))) &&
             OidStep(out, "set power D0", h.Set(adapter, OID_PNP_SET_POWER, Le32Bytes(NdisDeviceStateD0))) &&
             Step(out, "restart", adapter.Restart()) && Step(out, "pause", adapter.Pause()) && ok;
    }
    if (adapter.State() == ndis::AdapterState::Paused) {
        HaltStep(out, adapter, NdisHaltDeviceDisabled);
    }
    return ok;
}

// Surprise removal as NDIS reports it to a running or paused adapter: the
// PnP event, then the halt.
void RemovedStep(Printer &out, host::MiniportAdapter &adapter)
{
    adapter.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
    HaltStep(out, adapter, NdisHaltDeviceSurpriseRemoved);
}

// The removal scenario: adapter0's device goes away amid its start-up image
// (removeDuringStartup, taken by the traffic listener); adapter1's once it
// runs. An initialisation that fails must unwind; an adapter that came up
// gets the removal event and the halt. Either way nothing may be left.
bool Removal(host::Host &h, const Options &o, Printer &out, std::atomic<sim::UsbDevice *> *removeDuringStartup)
{
    host::MiniportAdapter &first = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12));
    removeDuringStartup->store(h.Device(0));
    bool initialized = Step(out, "initialize", first.Initialize());
    removeDuringStartup->store(nullptr);
    bool ok = h.Device(0) != nullptr && h.Device(0)->Removed();
    out.Line({{"event", "step"}, {"step", "remove"}, {"adapter", first.Name()}, {"status", ok ? 0 : STATUS_UNSUCCESSFUL}},
             "step              remove " + first.Name() + (ok ? " during its start-up" : ": the start-up ended first"));
    if (initialized) {
        RemovedStep(out, first);
    }

    host::MiniportAdapter &second = h.AddAdapter(AdapterOptionsFor(o, "adapter1", 13));
    if (!Step(out, "initialize", second.Initialize()) || !Step(out, "restart", second.Restart())) {
        return false;
    }
    if (sim::UsbDevice *device = h.Device(1)) {
        device->SurpriseRemove();
    }
    out.Line({{"event", "step"}, {"step", "remove"}, {"adapter", second.Name()}, {"status", 0}},
             "step              remove " + second.Name());
    RemovedStep(out, second);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!Parse(argc, argv, &o)) {
        Usage();
        return 2;
    }
    std::string path = o.driver.empty() ? host::ModulePathForBuild(o.build) : o.driver;
    if (path.empty()) {
        std::fprintf(stderr, "tavro-host: unknown build '%s' (k, km or kn)\n", o.build.c_str());
        return 2;
    }
    if (o.scenario != "bringup" && o.scenario != "removal" && o.scenario != "ports") {
        std::fprintf(stderr, "tavro-host: unknown scenario '%s'\n", o.scenario.c_str());
        Usage();
        return 2;
    }

    if (o.timeBudgetSeconds != 0) {
        plat::ClockSetTimeBudget(o.timeBudgetSeconds * 10000000);
    }
    plat::PlatformStart(plat::ClockMode::Virtual);
    plat::VerifierSetMode(plat::VerifierMode::Record);
    Printer out(o.json);
    ndis::SetEventListener([&](const host::EventRecord &r) { out.Event(r); });
    char version[16];
    std::snprintf(version, sizeof(version), "%u.%u", (o.ndis >> 16) & 0xFFFF, o.ndis & 0xFFFF);
    out.Line({{"event", "scenario"}, {"scenario", o.scenario}, {"driver", path}, {"ndis", version}},
             "tavro-host: " + o.scenario + " of " + path + " on NDIS " + version);

    bool injected = false;  // an injected fault fired
    bool ok;
    {
        host::Host h;
        bool capturing = !o.pcap.empty();
        bool captureFailed = false;
        if (capturing) {
            try {
                h.Air().StartCapture(o.pcap);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "tavro-host: %s\n", e.what());
                capturing = false;
                captureFailed = true;
            }
        }
        std::atomic<sim::UsbDevice *> removeDuringStartup{nullptr};
        std::atomic<unsigned> dataTransfers{0};
        h.SetUsbTrafficListener([&](const host::UsbTraffic &t) {
            out.Usb(t);
            // The removal scenario's first device goes at its tenth transfer
            // that carries data: in the middle of its start-up image.
            if (t.bytes != 0 && removeDuringStartup.load() != nullptr && ++dataTransfers == 10) {
                if (sim::UsbDevice *device = removeDuringStartup.exchange(nullptr)) {
                    device->SurpriseRemove();
                }
            }
        });
        uint64_t allocationsBefore = plat::PoolAllocationCount();
        if (o.failAlloc != 0) {
            plat::FaultFailNthAllocation(o.failAlloc);
        }
        for (const std::string &call : o.failCalls) {
            plat::FaultFailCall(call, STATUS_UNSUCCESSFUL);
        }
        host::DriverOptions d;
        d.ndisVersion = o.ndis;
        d.hiddenRoutines = o.hidden;
        NTSTATUS status = h.Load(path, d);
        out.Line({{"event", "step"}, {"step", "load"}, {"status", status}},
                 "step              load " + path + " -> " + host::StatusName(status));
        ok = NT_SUCCESS(status);
        if (ok) {
            ok = o.scenario == "bringup" ? Bringup(h, o, out)
                 : o.scenario == "ports"   ? Ports(h, o, out)
                                           : Removal(h, o, out, &removeDuringStartup);
            for (size_t i = 0; i < h.AdapterCount(); i++) {
                if (const sim::UsbDevice *device = h.Device(i)) {
                    out.Line(nlohmann::json::parse(host::DeviceJson(*device)), host::DescribeDevice(*device));
                }
            }
            h.Unload();
            out.Line({{"event", "step"}, {"step", "unload"}, {"status", 0}}, "step              unload");
        }
        bool allocationFailed = o.failAlloc != 0 && plat::PoolAllocationCount() - allocationsBefore >= o.failAlloc;
        injected = allocationFailed;
        for (const std::string &call : o.failCalls) {
            // A call fault still armed never fired.
            LONG unused;
            bool armed = plat::FaultCallShouldFail(call, &unused);
            injected = injected || !armed;
            out.Line({{"event", "fault"}, {"call", call}, {"fired", !armed}},
                     "fault             " + call + (armed ? " was never called" : " failed once"));
        }
        if (o.failAlloc != 0) {
            out.Line({{"event", "fault"}, {"allocation", o.failAlloc}, {"fired", allocationFailed}},
                     "fault             allocation " + std::to_string(o.failAlloc) +
                         (allocationFailed ? " failed" : " was never made"));
        }
        plat::FaultClear();
        if (capturing) {
            h.Air().StopCapture();
            const uint64_t frames = h.Air().FramesTransmitted();
            out.Line({{"event", "capture"}, {"file", o.pcap}, {"frames", frames}},
                     "capture           " + o.pcap + ": " + std::to_string(frames) + " frames");
        }
        ok = ok && !captureFailed;
    }
    ndis::Events();  // takes in (and prints) findings the last steps left
    out.Flush();
    ndis::SetEventListener(nullptr);
    out.Line(nlohmann::json::parse(host::PoolLedgerJson()), host::DescribePoolLedger());
    size_t findings = plat::VerifierFindings().size();
    bool passed = findings == 0 && (ok || injected);
    out.Line({{"event", "result"}, {"ok", passed}, {"scenario_ok", ok}, {"fault_injected", injected},
              {"findings", findings}},
             std::string("result: ") + (passed ? "OK" : "FAILED") + " (" + (ok ? "scenario succeeded" : "scenario failed") +
                 (injected ? " under an injected fault" : "") + ", " + std::to_string(findings) + " verifier findings)");
    plat::PlatformStop();
    return passed ? 0 : 1;
}
