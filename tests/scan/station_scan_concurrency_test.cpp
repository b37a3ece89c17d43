// Link supervision's scan trigger racing the pause and deletion of the
// station's port: the periodic scan it starts is cancelled and completed
// before the station is freed, so no completion runs into freed memory
// (AddressSanitizer) and ThreadSanitizer sees no race.
#include <gtest/gtest.h>

#include "scan_fixture.h"
#include "station/station_scan.h"
#include "station/station_type.h"

namespace tavro::test {
namespace {

using StationScanConcurrencyTest = StationScanFixture;

TEST_F(StationScanConcurrencyTest, PauseJustAfterATriggerLeavesNoCallbackIntoAFreedStation)
{
    for (ULONG round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(CreateMac().result.status, NDIS_STATUS_SUCCESS);
        PPORT port = adapter_.VirtualPorts[1];
        ASSERT_NE(port, nullptr);
        PSTATION_CONTEXT station = (PSTATION_CONTEXT)port->TypeContext;
        KIRQL irql;
        KeAcquireSpinLock(&station->Lock, &irql);
        station->ConnState = STATION_CONN_CONNECTING;
        station->AssocState = STATION_ASSOC_NONE;
        KeReleaseSpinLock(&station->Lock, irql);
        {
            // The trigger comes from link supervision's timer, at DISPATCH_LEVEL.
            plat::KnownThread trigger("trigger", [&] {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                StationPortScanTrigger(port);
                KeLowerIrql(old);
            });
        }
        KeAcquireSpinLock(&station->Lock, &irql);
        const ULONG flags = station->ScanFlags;
        KeReleaseSpinLock(&station->Lock, irql);
        EXPECT_NE(flags & STATION_SCAN_PERIODIC_ISSUED, 0u) << "the trigger started a scan";
        // The scan goes on in the engine while the port is paused, stopped
        // and freed; rounds differ in how far it got.
        NdisMSleep(round * 3000);
        KeAcquireSpinLock(&station->Lock, &irql);
        station->ConnState = STATION_CONN_IDLE;
        KeReleaseSpinLock(&station->Lock, irql);
        ASSERT_EQ(DeleteMac(1).result.status, NDIS_STATUS_SUCCESS);
        Run(1 * 10'000'000LL);
        EXPECT_TRUE(plat::SchedulerWait("test: slots free", [&] { return Ext()->BusySlotCount == 0; },
                                        10'000'000LL));
    }
}

}  // namespace
}  // namespace tavro::test

// The internal attempt a completed scan makes is the connection manager's.
extern "C" NDIS_STATUS __wrap__Z21StationConnectAttemptP16_STATION_CONTEXTh(PSTATION_CONTEXT, BOOLEAN)
{
    return NDIS_STATUS_SUCCESS;
}
