// tavro-host: brings a driver build up through the test host and prints what
// the operating system sees, for people (default) or scripts (--json).
//
//   tavro-host [--build k|km|kn | --driver PATH] [--ndis 6.0|6.1|6.20|6.30]
//              [--registry KEYWORD=VALUE ...] [--hide-routine NAME]... [--time-budget SECONDS]
//              [--fail-alloc N] [--fail-call NAME]... [--pcap FILE] [--json] SCENARIO
//
// The scenarios are listed in scenarios.cpp, each with a line of what it
// does (printed by the usage).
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

#include "scenario.h"

using namespace tavro;
using namespace tavro::scenario;

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: tavro-host [--build k|km|kn | --driver PATH] [--ndis 6.0|6.1|6.20|6.30]\n"
                 "                  [--registry KEYWORD=VALUE ...] [--hide-routine NAME]... [--time-budget SECONDS]\n"
                 "                  [--fail-alloc N] [--fail-call NAME]... [--pcap FILE] [--json]\n"
                 "                  [--security open|shared|wpa2]\n"
                 "                  SCENARIO\n"
                 "scenarios:\n");
    for (const Scenario &s : Scenarios()) {
        std::fprintf(stderr, "  %-10s %s\n", s.name, s.summary);
    }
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
        } else if (a == "--security") {
            if (!next(&o->security) || (o->security != "open" && o->security != "shared" && o->security != "wpa2")) {
                return false;
            }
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
    const Scenario *scenario = FindScenario(o.scenario);
    if (scenario == nullptr) {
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
            Context context{&removeDuringStartup};
            ok = scenario->run(h, o, out, context);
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
