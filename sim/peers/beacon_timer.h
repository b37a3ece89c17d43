// A known platform thread that runs a task at every target beacon
// transmission time: whenever the platform clock, less the timer's offset,
// is a multiple of the beacon interval. It waits with SchedulerWait, so on the
// virtual clock a hundred intervals pass without real waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "tavro_platform/control.h"

namespace tavro::sim {

class BeaconTimer {
public:
    // Starts the thread; the first run is at the first beacon time after now.
    // The task runs on that thread at PASSIVE_LEVEL. The offset (100 ns
    // units) is taken modulo the interval.
    BeaconTimer(const std::string &name, uint16_t intervalTu, std::function<void()> task, int64_t offset100ns = 0);
    // Stops and joins the thread (from a known thread); the task does not run
    // after it returns.
    ~BeaconTimer();
    BeaconTimer(const BeaconTimer &) = delete;
    BeaconTimer &operator=(const BeaconTimer &) = delete;

private:
    void Run();

    const std::string name_;
    const int64_t period100ns_;
    const int64_t offset100ns_;
    const std::function<void()> task_;
    std::atomic<bool> stop_{false};
    tavro::plat::KnownThread thread_;
};

}  // namespace tavro::sim
