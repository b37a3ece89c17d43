// The device's stop step at halt: once it returns no timer callback runs or
// is armed, even when a callback re-arms its timer on every run, and on the
// real clock with due times short enough that a re-armed timer fires while
// the stop step is still cancelling.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "device/device.h"
#include "device/link_supervision.h"
#include "driver/pool_tags.h"

namespace plat = tavro::plat;

namespace {

std::atomic<int> gRuns{0};          // ticks that did their work
std::atomic<int> gInside{0};        // callbacks between entry and return
std::atomic<LONGLONG> gDue100ns{0};

}  // namespace

// Stands in for the link-supervision callback as every device timer
// callback is written: it returns at once once the device is stopped, else
// does some work and re-arms its timer.
extern "C" VOID __wrap__Z28LinkSupervisionTimerCallbackPvS_S_S_(PVOID SystemSpecific1, PVOID FunctionContext,
                                                                PVOID SystemSpecific2, PVOID SystemSpecific3)
{
    PDEVICE_CONTEXT device = (PDEVICE_CONTEXT)FunctionContext;
    gInside++;
    // What a callback does before it reaches its check (its DPC's dispatch,
    // its locals): long enough that a callback which fired late is seen.
    KeStallExecutionProcessor(20);
    if (DeviceIsStopped(device)) {
        gInside--;
        return;
    }
    gRuns++;
    LARGE_INTEGER due;
    due.QuadPart = -gDue100ns.load();
    NdisSetTimerObject(device->LinkSupervisionTimer, due, 0, device);
    // Work after re-arming, about as long as the due time: the timer tends
    // to fire just as the callback returns.
    KeStallExecutionProcessor(ULONG(gDue100ns.load() / 10));
    gInside--;
}

namespace {

struct StopCase {
    const char *name;
    plat::ClockMode clock;
    LONGLONG due100ns;  // the callback's re-arm due time
    int cycles;         // devices started and stopped in turn
};

[[maybe_unused]] void PrintTo(const StopCase &c, std::ostream *os)
{
    *os << c.name;
}

class DeviceStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(DeviceStopTest, NoCallbackRunsOrIsArmedOnceTheStopReturns)
{
    const StopCase &c = GetParam();
    plat::PlatformStart(c.clock, 4);
    plat::VerifierSetMode(plat::VerifierMode::Record);
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    tavro::ndis::SetVersion(NDIS_RUNTIME_VERSION_620);
    gDue100ns = c.due100ns;

    for (int cycle = 0; cycle < c.cycles; cycle++) {
        SCOPED_TRACE(cycle);
        PDEVICE_CONTEXT device = nullptr;
        ASSERT_EQ(DeviceContextCreate((NDIS_HANDLE)&device, &device, nullptr), NDIS_STATUS_SUCCESS);
        gRuns = 0;
        LARGE_INTEGER due;
        due.QuadPart = -c.due100ns;
        NdisSetTimerObject(device->LinkSupervisionTimer, due, 0, device);
        for (int i = 0; i < 1000 && gRuns.load() < 5; i++) {
            NdisMSleep(ULONG(c.due100ns / 10));
        }
        EXPECT_GE(gRuns.load(), 5) << "the callback keeps itself running";

        DeviceStop(device);
        EXPECT_EQ(gInside.load(), 0) << "a callback still runs after the stop step";
        const int runsAtStop = gRuns.load();
        NdisMSleep(ULONG(c.due100ns / 10) * 20);
        EXPECT_EQ(gRuns.load(), runsAtStop) << "a callback did its work after the stop step";
        EXPECT_FALSE(NdisCancelTimerObject(device->LinkSupervisionTimer)) << "nothing is left armed";
        DeviceContextFree(device);
    }

    plat::VerifierCheckUnload();
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
    plat::PlatformStop();
}

INSTANTIATE_TEST_SUITE_P(Clocks, DeviceStopTest,
                         ::testing::Values(StopCase{"virtual clock, 10 ms", plat::ClockMode::Virtual, 100000, 3},
                                           StopCase{"real clock, 100 us", plat::ClockMode::Real, 1000, 100}));

}  // namespace
