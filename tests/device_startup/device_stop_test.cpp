// The device's stop step at halt: its timers are cancelled and callbacks in
// flight have returned before the ports go, even when a callback re-arms
// its timer on every run.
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

std::atomic<int> gRuns{0};

LARGE_INTEGER DueIn10Ms()
{
    LARGE_INTEGER due;
    due.QuadPart = -10 * 10000;
    return due;
}

}  // namespace

// Stands in for the link-supervision callback: counts its runs and re-arms
// its timer every time, whatever the device's state.
extern "C" VOID __wrap__Z28LinkSupervisionTimerCallbackPvS_S_S_(PVOID SystemSpecific1, PVOID FunctionContext,
                                                                PVOID SystemSpecific2, PVOID SystemSpecific3)
{
    PDEVICE_CONTEXT device = (PDEVICE_CONTEXT)FunctionContext;
    gRuns++;
    NdisSetTimerObject(device->LinkSupervisionTimer, DueIn10Ms(), 0, device);
}

TEST(DeviceStopTest, CancelsSelfArmingTimersAndWaitsForCallbacksInFlight)
{
    plat::PlatformStart(plat::ClockMode::Virtual, 2);
    plat::VerifierSetMode(plat::VerifierMode::Record);
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    tavro::ndis::SetVersion(NDIS_RUNTIME_VERSION_620);

    PDEVICE_CONTEXT device = nullptr;
    ASSERT_EQ(DeviceContextCreate((NDIS_HANDLE)&device, &device, nullptr), NDIS_STATUS_SUCCESS);
    NdisSetTimerObject(device->LinkSupervisionTimer, DueIn10Ms(), 0, device);
    NdisMSleep(100 * 1000);
    EXPECT_GE(gRuns.load(), 5) << "the callback keeps itself running";

    DeviceStop(device);
    const int runsAtStop = gRuns.load();
    NdisMSleep(1000 * 1000);
    EXPECT_EQ(gRuns.load(), runsAtStop) << "no callback runs after the stop step";
    EXPECT_FALSE(NdisCancelTimerObject(device->LinkSupervisionTimer)) << "nothing is left queued";

    DeviceContextFree(device);
    plat::VerifierCheckUnload();
    for (const plat::Finding &f : plat::VerifierFindings()) {
        ADD_FAILURE() << f.rule << ": " << f.message;
    }
    plat::PlatformStop();
}
