// What the air tests share: a platform on the virtual clock with an air, a
// node that records what it hears and sends raw frames, and a wait on the
// platform clock for a condition.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/air/air.h"
#include "tavro_platform/control.h"

namespace tavro::sim::test {

// One second on the platform clock.
constexpr int64_t kSecond = 10'000'000;

class Recorder final : public AirNode {
public:
    Recorder(Air &air, int channel, const std::string &name = "recorder")
        : air_(air), channel_(channel), id_(air.Attach(this, name))
    {
    }
    ~Recorder() override { air_.Detach(id_); }

    NodeId Id() const { return id_; }
    int Channel() const override { return channel_; }
    void Hear(const HeardFrame &frame) override
    {
        std::lock_guard<std::mutex> lk(mu_);
        heard_.push_back(frame);
    }
    void Send(std::vector<uint8_t> frame) { air_.Transmit(id_, channel_, std::move(frame)); }

    std::vector<HeardFrame> Heard() const
    {
        std::lock_guard<std::mutex> lk(mu_);
        return heard_;
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> lk(mu_);
        return heard_.size();
    }

private:
    Air &air_;
    const int channel_;
    const NodeId id_;
    mutable std::mutex mu_;
    std::vector<HeardFrame> heard_;
};

// Waits on the platform clock until `done` holds; false after the time-out.
inline bool WaitFor(std::function<bool()> done, int64_t timeout100ns = 10 * kSecond)
{
    return tavro::plat::SchedulerWait("test: waiting for the air", std::move(done), timeout100ns);
}

class AirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Beacon times, fades and probe intervals are checked exactly: the
        // virtual clock whatever the environment asks for.
        tavro::plat::PlatformStart(tavro::plat::ClockMode::VirtualOnly, 1);
        air_ = std::make_unique<Air>();
    }
    void TearDown() override
    {
        air_.reset();
        tavro::plat::PlatformStop();
    }

    Air &air() { return *air_; }

    std::unique_ptr<Air> air_;
};

}  // namespace tavro::sim::test
