// The NDIS stand-in's event log: one ordered record of what the driver
// showed NDIS, with the verifier's findings taken in as they appear.
#include <cstdio>
#include <vector>

#include "ndis/ndis_internal.h"

namespace tavro::ndis {
namespace {

struct Log {
    std::mutex mutex;   // guards the log only (never held while calling out)
    std::vector<EventRecord> records;
    uint64_t nextSequence = 1;
    size_t findingsSeen = 0;
    uint64_t findingsChangedSeen = 0;  // VerifierFindingsChanged when last taken
    std::function<void(const EventRecord &)> listener;
};

Log &TheLog()
{
    static Log *log = new Log;  // lives until exit: drivers may record from late threads
    return *log;
}

// Appends findings the verifier recorded since the last look; returns the
// new records for the listener. Log mutex held.
void TakeFindings(Log &log, std::vector<EventRecord> *added)
{
    // Most records come with no new finding: no copy of the findings then.
    const uint64_t changed = plat::VerifierFindingsChanged();
    if (changed == log.findingsChangedSeen) {
        return;
    }
    log.findingsChangedSeen = changed;
    std::vector<plat::Finding> findings = plat::VerifierFindings();
    if (findings.size() < log.findingsSeen) {
        log.findingsSeen = 0;  // the verifier was cleared
    }
    for (size_t i = log.findingsSeen; i < findings.size(); i++) {
        EventRecord r;
        r.sequence = log.nextSequence++;
        r.time100ns = plat::PlatformStarted() ? plat::ClockElapsed100ns() : 0;
        r.event = FindingEvent{findings[i].rule, findings[i].message};
        log.records.push_back(r);
        if (added != nullptr) {
            added->push_back(r);
        }
    }
    log.findingsSeen = findings.size();
}

}  // namespace

namespace detail {

void Record(Event event)
{
    Log &log = TheLog();
    std::vector<EventRecord> added;
    std::function<void(const EventRecord &)> listener;
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        TakeFindings(log, &added);
        EventRecord r;
        r.sequence = log.nextSequence++;
        r.time100ns = plat::PlatformStarted() ? plat::ClockElapsed100ns() : 0;
        r.event = std::move(event);
        listener = log.listener;
        if (listener) {
            added.push_back(r);
        }
        log.records.push_back(std::move(r));
    }
    if (listener) {
        for (const EventRecord &r : added) {
            listener(r);
        }
    }
}

}  // namespace detail

std::vector<EventRecord> Events()
{
    Log &log = TheLog();
    std::vector<EventRecord> added;
    std::vector<EventRecord> copy;
    std::function<void(const EventRecord &)> listener;
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        TakeFindings(log, &added);
        copy = log.records;
        listener = log.listener;
    }
    if (listener) {
        for (const EventRecord &r : added) {
            listener(r);
        }
    }
    return copy;
}

void ClearEvents()
{
    Log &log = TheLog();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.records.clear();
    log.findingsSeen = plat::VerifierFindings().size();
}

void SetEventListener(std::function<void(const EventRecord &)> listener)
{
    Log &log = TheLog();
    std::lock_guard<std::mutex> guard(log.mutex);
    log.listener = std::move(listener);
}

bool RegistrationEvent::Has(const std::string &handler) const
{
    for (const std::string &h : handlers) {
        if (h == handler) {
            return true;
        }
    }
    return false;
}

}  // namespace tavro::ndis
