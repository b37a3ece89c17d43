// Link supervision's tick running on its timer while another thread does
// what the read completion and the connection manager do to the link flags:
// notes beacons (of the associated AP or another BSS), connects and loses
// the link. Every flag is read and written whole, so ThreadSanitizer finds
// no race; each station call is made on the station port only.
#include <atomic>

#include "../control_port/control_port_fixture.h"
#include "device/link_supervision.h"
#include "driver/pool_tags.h"

namespace tavro::test {
namespace {

std::atomic<int> gStationCalls{0};

}  // namespace

extern "C" VOID __wrap__Z22StationPortScanTriggerP5_PORT(PPORT) { gStationCalls++; }
extern "C" NDIS_STATUS __wrap__Z21StationPortDisconnectP5_PORT(PPORT)
{
    gStationCalls++;
    return NDIS_STATUS_PENDING;
}

namespace {

const UCHAR kAp[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};

class LinkSupervisionConcurrencyTest : public ControlPortFixture {};

TEST_F(LinkSupervisionConcurrencyTest, TheTickAndTheLinkFlagWritersShareNoPlainAccess)
{
    NDIS_TIMER_CHARACTERISTICS timer{};
    timer.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                    NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    timer.AllocationTag = POOL_TAG_DEVICE;
    timer.TimerFunction = LinkSupervisionTimerCallback;
    timer.FunctionContext = device_.get();
    ASSERT_EQ(NdisAllocateTimerObject(adapter_.MiniportAdapterHandle, &timer, &device_->LinkSupervisionTimer),
              NDIS_STATUS_SUCCESS);
    LARGE_INTEGER due;
    due.QuadPart = -100000;
    NdisSetTimerObject(device_->LinkSupervisionTimer, due, 0, nullptr);

    plat::KnownThread writer("link flags", [&] {
        for (int round = 0; round < 40; round++) {
            DeviceLinkConnected(device_.get(), kAp);
            WriteUCharNoFence(&device_->gLinkUp, 1);
            for (int i = 0; i < 50; i++) {
                WriteUCharNoFence(&device_->gBeaconSeen, 1);
                if (i % 3 == 0) {
                    WriteUCharNoFence(&device_->gLinkedApSeen, 1);
                }
                WriteULong64NoFence(&device_->LinkSpeed, 14062500ull * (i % 3));
                NdisMSleep(7000);
            }
            DeviceLinkLost(device_.get());
            NdisMSleep(50000);
        }
    });
    writer.Join();

    InterlockedOr((LONG volatile *)&device_->Flags, DEVICE_FLAG_STOPPED);
    NdisCancelTimerObject(device_->LinkSupervisionTimer);
    KeFlushQueuedDpcs();
    NdisCancelTimerObject(device_->LinkSupervisionTimer);
    NdisFreeTimerObject(device_->LinkSupervisionTimer);
    device_->LinkSupervisionTimer = nullptr;
    EXPECT_GT(device_->gLinkStateTicks, 0u);
}

}  // namespace
}  // namespace tavro::test
