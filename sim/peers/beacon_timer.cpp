// The beacon timer thread.
#include "sim/peers/beacon_timer.h"

#include <stdexcept>

#include "sim/peers/frames.h"

namespace tavro::sim {

BeaconTimer::BeaconTimer(const std::string &name, uint16_t intervalTu, std::function<void()> task)
    : name_(name), period100ns_(int64_t(intervalTu) * frames::kTu100ns), task_(std::move(task))
{
    if (intervalTu == 0) {
        throw std::invalid_argument("beacon interval of 0 TU");
    }
    thread_ = tavro::plat::KnownThread(name, [this] { Run(); });
}

BeaconTimer::~BeaconTimer()
{
    stop_ = true;
    tavro::plat::SchedulerNotify();
    thread_.Join();
}

void BeaconTimer::Run()
{
    // Deadlines are absolute, so time spent in the task (real clock) does
    // not push the next beacon back.
    int64_t next = (tavro::plat::ClockElapsed100ns() / period100ns_ + 1) * period100ns_;
    const std::string what = name_ + ": waiting for the next beacon time";
    for (;;) {
        const int64_t wait = next - tavro::plat::ClockElapsed100ns();
        if (wait > 0 && tavro::plat::SchedulerWait(what, [this] { return stop_.load(); }, wait)) {
            return;
        }
        if (stop_) {
            return;
        }
        task_();
        next += period100ns_;
    }
}

}  // namespace tavro::sim
