// Seams: a test parks the thread that reaches a named point of the stand-in
// and lets it go on later (see control.h).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tavro_platform/control.h"

namespace tavro::plat {
namespace {

// The map and the waiting threads share ownership through shared_ptr, so a parked thread can still
// read released after its entry has left gSeams. taken is guarded by gSeamMutex, while the two
// atomics are read by wait predicates that do not take it.
struct Seam {
    SeamFilter filter;
    bool taken = false;  // a thread reached it and parked (or passed after release)
    std::atomic<bool> parked{false};
    std::atomic<bool> released{false};
};

std::mutex gSeamMutex;
std::map<std::string, std::shared_ptr<Seam>> gSeams;
// Mirrors gSeams.size() and is updated with it under the mutex, so SeamReach can return without
// locking when nothing is armed.
std::atomic<int> gArmed{0};

}  // namespace

void SeamArm(const std::string &point, SeamFilter filter)
{
    auto seam = std::make_shared<Seam>();
    seam->filter = std::move(filter);
    {
        std::lock_guard<std::mutex> guard(gSeamMutex);
        auto it = gSeams.find(point);
        // Arming a point again replaces its entry, after which SeamRelease can no longer find the
        // old seam. A thread parked on it must be let go here or it would stay parked.
        if (it != gSeams.end()) {
            it->second->released = true;
        }
        gSeams[point] = seam;
        gArmed = int(gSeams.size());
    }
    SchedulerNotify();
}

bool SeamWaitParked(const std::string &point, int64_t timeout100ns)
{
    std::shared_ptr<Seam> seam;
    {
        std::lock_guard<std::mutex> guard(gSeamMutex);
        auto it = gSeams.find(point);
        if (it == gSeams.end()) {
            return false;
        }
        seam = it->second;
    }
    // The wait runs on a private copy with the mutex dropped, because SeamReach needs that mutex
    // before it can park.
    return SchedulerWait("seam " + point + ": waiting for a thread to park",
                         [seam] { return seam->parked.load(); }, timeout100ns);
}

void SeamRelease(const std::string &point)
{
    {
        std::lock_guard<std::mutex> guard(gSeamMutex);
        auto it = gSeams.find(point);
        if (it == gSeams.end()) {
            return;
        }
        it->second->released = true;
        gSeams.erase(it);
        gArmed = int(gSeams.size());
    }
    SchedulerNotify();
}

void SeamClearAll()
{
    {
        std::lock_guard<std::mutex> guard(gSeamMutex);
        for (auto &[name, seam] : gSeams) {
            (void)name;
            seam->released = true;
        }
        gSeams.clear();
        gArmed = 0;
    }
    // The flags are reset in either case, but the scheduler is notified only when the platform is
    // running.
    if (PlatformStarted()) {
        SchedulerNotify();
    }
}

void SeamReach(const char *point, const void *object)
{
    if (gArmed.load(std::memory_order_relaxed) == 0) {
        return;
    }
    std::shared_ptr<Seam> seam;
    {
        std::lock_guard<std::mutex> guard(gSeamMutex);
        auto it = gSeams.find(point);
        if (it == gSeams.end() || it->second->taken) {
            return;
        }
        // The filter runs with gSeamMutex held, so it must not call back into the seam functions.
        // A rejected object leaves the seam untaken for a later thread.
        if (it->second->filter && !it->second->filter(object)) {
            return;
        }
        it->second->taken = true;
        seam = it->second;
    }
    // parked is set before the notification so that a thread in SeamWaitParked finds it true when
    // it checks again.
    seam->parked = true;
    SchedulerNotify();
    SchedulerWait(std::string("parked at seam ") + point, [seam] { return seam->released.load(); });
}

}  // namespace tavro::plat
