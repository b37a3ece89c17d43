// The beacon timer thread.
#include "sim/peers/beacon_timer.h"

#include <stdexcept>

#include "sim/peers/frames.h"

namespace tavro::sim {

// The double modulo brings negative offsets into range too: with an interval of 1000, an offset of
// -300 becomes 700. The zero test in the initializer keeps the modulo from dividing by zero before
// the body can throw.
BeaconTimer::BeaconTimer(const std::string &name, uint16_t intervalTu, std::function<void()> task,
                         int64_t offset100ns)
    : name_(name), period100ns_(int64_t(intervalTu) * frames::kTu100ns),
      offset100ns_(intervalTu == 0 ? 0 : ((offset100ns % period100ns_) + period100ns_) % period100ns_),
      task_(std::move(task))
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
    const int64_t now = tavro::plat::ClockElapsed100ns();
    // Picks the first beacon time strictly after now: with interval 1000 and offset 300, a start
    // at 2500 gives 3300 and a start at exactly 300 gives 1300.
    int64_t next = now < offset100ns_ ? offset100ns_ : ((now - offset100ns_) / period100ns_ + 1) * period100ns_ + offset100ns_;
    const std::string what = name_ + ": waiting for the next beacon time";
    for (;;) {
        const int64_t wait = next - tavro::plat::ClockElapsed100ns();
        if (wait > 0 && tavro::plat::SchedulerWait(what, [this] { return stop_.load(); }, wait)) {
            return;
        }
        // Catches a stop when the deadline had already passed and no wait was made.
        if (stop_) {
            return;
        }
        task_();
        next += period100ns_;
    }
}

}  // namespace tavro::sim
