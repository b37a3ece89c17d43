// The status with which a not-ready adapter refuses calls, for every mix of
// flags. NDIS halts only a paused adapter, so a send during a halt meets
// PAUSED and HALTING together and is refused with NDIS_STATUS_PAUSED.
#include <gtest/gtest.h>

#include "driver/adapter.h"

namespace {

struct NotReadyCase {
    ULONG flags;
    NDIS_STATUS status;
};

TEST(AdapterNotReadyStatus, FirstMatchInFlagOrder)
{
    const NotReadyCase cases[] = {
        {ADAPTER_FLAG_PAUSED, NDIS_STATUS_PAUSED},
        {ADAPTER_FLAG_PAUSING, NDIS_STATUS_PAUSED},
        {ADAPTER_FLAG_HALTING, NDIS_STATUS_CLOSING},
        {ADAPTER_FLAG_REMOVED, NDIS_STATUS_ADAPTER_REMOVED},
        // During a halt: paused and halting.
        {ADAPTER_FLAG_PAUSED | ADAPTER_FLAG_HALTING, NDIS_STATUS_PAUSED},
        // A halt after a surprise removal.
        {ADAPTER_FLAG_PAUSED | ADAPTER_FLAG_HALTING | ADAPTER_FLAG_REMOVED, NDIS_STATUS_PAUSED},
        {ADAPTER_FLAG_HALTING | ADAPTER_FLAG_REMOVED, NDIS_STATUS_CLOSING},
        {ADAPTER_FLAG_PAUSING | ADAPTER_FLAG_REMOVED, NDIS_STATUS_PAUSED},
        {0, NDIS_STATUS_FAILURE},
    };
    for (const NotReadyCase &c : cases) {
        ADAPTER adapter;
        RtlZeroMemory(&adapter, sizeof(adapter));
        adapter.Flags = c.flags;
        EXPECT_EQ(AdapterNotReadyStatus(&adapter), c.status) << "flags 0x" << std::hex << c.flags;
    }
}

}  // namespace
