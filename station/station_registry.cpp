// The station's per-adapter registry block.
#include "station/station_registry.h"

#include "driver/pool_tags.h"
#include "driver/registry.h"

// Builds the settings block in a local pointer and stores it in *Params only after the table read,
// so a failed allocation leaves the caller with NULL.
_Use_decl_annotations_
NDIS_STATUS StationReadRegistry(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE ConfigurationHandle,
                                PSTATION_REG_PARAMS *Params)
{
    PSTATION_REG_PARAMS params;

    PAGED_CODE();

    *Params = NULL;
    params = (PSTATION_REG_PARAMS)NdisAllocateMemoryWithTagPriority(MiniportAdapterHandle, sizeof(STATION_REG_PARAMS),
                                                                    POOL_TAG_STATION, NormalPoolPriority);
    if (params == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory arrives uninitialised; zeroing keeps stray data out of any field the table read
    // leaves unwritten.
    NdisZeroMemory(params, sizeof(STATION_REG_PARAMS));
    (VOID)RegistryReadTable(params, ConfigurationHandle, StationRegistryTable, STATION_REGISTRY_TABLE_ROWS);
    *Params = params;
    return NDIS_STATUS_SUCCESS;
}
