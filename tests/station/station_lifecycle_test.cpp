// The station type's life cycle on the fixture's port 0: power states, the
// operation mode's auto-configuration, each allocation of a start failed in
// turn, and the extensible-station attributes with their failures.
#include "station_fixture.h"

#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "station/station_oid.h"

namespace tavro::test {
namespace {

// Runs the station's start, power and attribute code against the fixture's port 0 and checks what
// remains afterwards. The failure tests rest on one method: arm a fault, run the operation, clear
// the fault, then compare the pool's live blocks with a count taken beforehand. The start is
// exercised on a second context that temporarily takes the place of the running one in
// TypeContext, so the saved pointer has to be put back before the fixture uses the station again.
class StationLifecycleTest : public StationFixture {
protected:
    uint64_t LiveBlocks(ULONG tag) { return plat::PoolLedger()[tag].liveBlocks; }
};

TEST_F(StationLifecycleTest, D0ChangesNothing)
{
    // A copy of the raw context bytes catches a change to any field, including ones this test does
    // not name.
    std::vector<UCHAR> before((PUCHAR)Station(), (PUCHAR)Station() + sizeof(STATION_CONTEXT));
    EXPECT_EQ(PortSetPowerState(Port0(), NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>((PUCHAR)Station(), (PUCHAR)Station() + sizeof(STATION_CONTEXT)), before);
}

// Not associated, a radio off only marks the next scan.
TEST_F(StationLifecycleTest, D3WithoutAnApMarksTheNextScan)
{
    // With the network marked hidden, the radio-off is also expected to request that the next scan
    // carry the desired SSID.
    Station()->Settings.HiddenNetwork = TRUE;
    EXPECT_EQ(PortSetPowerState(Port0(), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Station()->ScanReason, (ULONG)STATION_SCAN_REASON_RADIO_OFF);
    EXPECT_TRUE(Station()->ScanWithDesiredSsid);
    // The power change must not leave the station counted as busy.
    EXPECT_EQ(Station()->BusyCount, 0);
}

TEST_F(StationLifecycleTest, NetworkMonitorTurnsAutoConfigurationOff)
{
    // The station mode comes second, so the loop also shows auto-configuration returning to 3
    // after the monitor mode set it to 0, and the port ends in the mode it is meant to have.
    for (ULONG mode : {0x80000000u, 4u}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, Cat({Le32(0), Le32(mode)})).result.status,
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Query(OID_DOT11_AUTO_CONFIG_ENABLED, Fill(4)).buffer, Le32(mode == 4 ? 3 : 0));
    }
}

// A second station context on port 0, started with each of its
// allocations failed in turn, then freed: nothing of it is left.
TEST_F(StationLifecycleTest, EachFailedAllocationOfAStartLeavesNothing)
{
    PPORT port = Port0();
    // StationAllocate works through the same TypeContext slot, so the running station's pointer is
    // saved here and restored after each round.
    PVOID running = port->TypeContext;
    const uint64_t stationBlocks = LiveBlocks(POOL_TAG_STATION);
    bool started = false;
    // Each round fails one allocation later. If a start made k allocations, rounds 1 to k would
    // fail and round k+1 would succeed and end the loop. The limit of 32 keeps it finite, and the
    // check on started after the loop reports a start that never got through.
    for (uint64_t n = 1; !started && n < 32; n++) {
        SCOPED_TRACE(n);
        plat::FaultFailNthAllocation(n);
        NDIS_STATUS status = StationAllocate(port->NdisHandle, &adapter_, port);
        if (status == NDIS_STATUS_SUCCESS) {
            status = StationInitialize(port, adapter_.Settings->Station);
            started = (status == NDIS_STATUS_SUCCESS);
            if (!started) {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            }
            // Reached after a failed StationInitialize as well as a successful one: the context
            // from StationAllocate exists in both cases. When StationAllocate itself fails there
            // is nothing to free.
            StationFree(port);
        } else {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        }
        // In the successful round the fault was never hit and is still armed, so it has to be
        // cleared before anything else allocates.
        plat::FaultClear();
        port->TypeContext = running;
        EXPECT_EQ(LiveBlocks(POOL_TAG_STATION), stationBlocks);
    }
    EXPECT_TRUE(started);

    // The disconnect work item is no pool allocation: its failure alone.
    ASSERT_EQ(StationAllocate(port->NdisHandle, &adapter_, port), NDIS_STATUS_SUCCESS);
    // NdisAllocateIoWorkItem returns a handle and not a status, so the failure is injected as 0, a
    // null handle.
    plat::FaultFailCall("NdisAllocateIoWorkItem", 0);
    EXPECT_EQ(StationInitialize(port, adapter_.Settings->Station), STATUS_INSUFFICIENT_RESOURCES);
    plat::FaultClear();
    StationFree(port);
    port->TypeContext = running;
    EXPECT_EQ(LiveBlocks(POOL_TAG_STATION), stationBlocks);
}

// Copies the pairs into a vector of plain numbers, so that two lists can be compared by content
// and order in a single expectation.
std::vector<std::pair<ULONG, ULONG>> PairsOf(const DOT11_AUTH_CIPHER_PAIR *pairs, ULONG count)
{
    std::vector<std::pair<ULONG, ULONG>> out;
    for (ULONG i = 0; i < count; i++) {
        out.emplace_back(pairs[i].AuthAlgoId, pairs[i].CipherAlgoId);
    }
    return out;
}

TEST_F(StationLifecycleTest, AttributesCarryTheFivePairLists)
{
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attributes{};
    ASSERT_EQ(StationAttributesBuild(adapter_.ControlPort, &attributes), NDIS_STATUS_SUCCESS);
    const DOT11_EXTSTA_ATTRIBUTES *e = attributes.ExtSTAAttributes;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(attributes.OpModeCapability, (ULONG)DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    EXPECT_EQ(e->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(e->Header.Revision, 3);
    EXPECT_EQ(e->Header.Size, 152);
    EXPECT_EQ(e->uDesiredBSSIDListSize, 8u);
    EXPECT_EQ(e->uPrivacyExemptionListSize, 32u);
    EXPECT_EQ(e->uPMKIDCacheSize, 3u);
    EXPECT_TRUE(e->bMFPCapable);
    EXPECT_EQ(e->uInfraNumSupportedUcastAlgoPairs, 15u);
    EXPECT_EQ(e->uInfraNumSupportedMcastAlgoPairs, 23u);
    EXPECT_EQ(e->uAdhocNumSupportedUcastAlgoPairs, 5u);
    EXPECT_EQ(e->uAdhocNumSupportedMcastAlgoPairs, 5u);
    EXPECT_EQ(e->uInfraNumSupportedMcastMgmtAlgoPairs, 5u);
    // The management-frame list is expected to equal the ad hoc unicast list pair for pair, so a
    // change to one table needs the same change in the other.
    EXPECT_EQ(PairsOf(e->pInfraSupportedMcastMgmtAlgoPairs, e->uInfraNumSupportedMcastMgmtAlgoPairs),
              PairsOf(e->pAdhocSupportedUcastAlgoPairs, e->uAdhocNumSupportedUcastAlgoPairs));
    // Only the first pair is read: algorithm 1 is open system and cipher 0 is none.
    EXPECT_EQ(PairsOf(e->pInfraSupportedUcastAlgoPairs, 1), (std::vector<std::pair<ULONG, ULONG>>{{1, 0}}));
    StationAttributesFree(adapter_.ControlPort, &attributes);
    EXPECT_EQ(attributes.ExtSTAAttributes, nullptr);
}

TEST_F(StationLifecycleTest, EachFailedAllocationOfTheAttributesLeavesNothing)
{
    const uint64_t stationBlocks = LiveBlocks(POOL_TAG_STATION);
    const uint64_t portBlocks = LiveBlocks(POOL_TAG_PORT);
    // All six rounds must fail, so the build has to make at least six allocations. One fewer would
    // let the sixth round succeed and break the expectation.
    for (uint64_t n = 1; n <= 6; n++) {
        SCOPED_TRACE(n);
        NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES attributes{};
        plat::FaultFailNthAllocation(n);
        EXPECT_EQ(StationAttributesBuild(adapter_.ControlPort, &attributes), STATUS_INSUFFICIENT_RESOURCES);
        plat::FaultClear();
        // A failed build must not leave a pointer to a block it has already released, since the
        // caller may still pass the structure to the free routine.
        EXPECT_EQ(attributes.ExtSTAAttributes, nullptr);
        EXPECT_EQ(LiveBlocks(POOL_TAG_STATION), stationBlocks);
        // Both tags are compared, so a block left behind under either one is noticed.
        EXPECT_EQ(LiveBlocks(POOL_TAG_PORT), portBlocks);
    }
}

}  // namespace
}  // namespace tavro::test
