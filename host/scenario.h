// What the scenarios of tavro-host share: the command-line options, the
// printer of what happens, the decoding of OID answers, the common steps,
// and the table of scenarios by name.
#pragma once

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"

namespace tavro::scenario {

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
    std::string security = "wpa2";  // the connection scenarios' network: open, shared or wpa2
    std::string scenario;
};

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

// How OID answers read.
enum class Decode { Hex, Ulong, Boolean, Mac, PhyTypes, RateSet, OpModeCapability, OpMode };

// The little-endian u32 at `at`, 0 when the bytes are short.
ULONG Le32At(const std::vector<UCHAR> &b, size_t at);
std::vector<UCHAR> Le32Bytes(ULONG value);
std::string HexBytes(const std::vector<UCHAR> &b, size_t max = 16);

// The answer as a person reads it, and as JSON.
std::pair<std::string, nlohmann::json> DecodeAnswer(Decode decode, const std::vector<UCHAR> &b);

// Prints one OID of the start-up sequence with its status and counts.
void PrintOid(Printer &out, const char *name, const char *request, const host::OidReply &r, const std::string &text,
              const nlohmann::json &answer);

// The operating system's start-up OIDs on port 0, then extensible-station
// mode; true when what must succeed did.
bool StartupOids(host::Host &h, host::MiniportAdapter &adapter, Printer &out);

host::AdapterOptions AdapterOptionsFor(const Options &o, const std::string &name, NET_IFINDEX ifIndex);

// Prints one step and its status; true when it succeeded.
bool Step(Printer &out, const char *name, NDIS_STATUS s);

// Prints one OID step with its status, byte counts and decoded answer; true
// when it succeeded.
bool OidStep(Printer &out, const std::string &name, const host::OidReply &r, const std::string &answer = "");

void HaltStep(Printer &out, host::MiniportAdapter &adapter, NDIS_HALT_ACTION action);

// Surprise removal as NDIS reports it: the PnP event, then the halt.
void RemovedStep(Printer &out, host::MiniportAdapter &adapter);

// What main gives a scenario beyond the host and the options.
struct Context {
    // The removal scenario's device to remove amid its start-up image (taken
    // by main's traffic listener at the tenth transfer that carries data).
    std::atomic<sim::UsbDevice *> *removeDuringStartup;
};

// One scenario: its name on the command line, a line of what it does, and
// the routine that runs it after the load (true when it succeeded).
struct Scenario {
    const char *name;
    const char *summary;
    bool (*run)(host::Host &h, const Options &o, Printer &out, Context &context);
};

// The scenarios by name, NULL for none.
const Scenario *FindScenario(const std::string &name);

// The scenarios in the order the usage lists them.
const std::vector<Scenario> &Scenarios();

// The scenarios, each in its own file.
bool Bringup(host::Host &h, const Options &o, Printer &out, Context &context);
bool Ports(host::Host &h, const Options &o, Printer &out, Context &context);
bool Removal(host::Host &h, const Options &o, Printer &out, Context &context);
bool Send(host::Host &h, const Options &o, Printer &out, Context &context);
bool Receive(host::Host &h, const Options &o, Printer &out, Context &context);
bool Station(host::Host &h, const Options &o, Printer &out, Context &context);
bool Scan(host::Host &h, const Options &o, Printer &out, Context &context);
bool Connect(host::Host &h, const Options &o, Printer &out, Context &context);
bool Roam(host::Host &h, const Options &o, Printer &out, Context &context);
bool BeaconLoss(host::Host &h, const Options &o, Printer &out, Context &context);
bool Hostile(host::Host &h, const Options &o, Printer &out, Context &context);
bool Adhoc(host::Host &h, const Options &o, Printer &out, Context &context);
bool SoftAp(host::Host &h, const Options &o, Printer &out, Context &context);

}  // namespace tavro::scenario
