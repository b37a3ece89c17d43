// The station's per-adapter registry block: the limits and ages that the
// station ports of an adapter share, read once at adapter initialisation.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// Filled from the station table; owned by the adapter's settings.
typedef struct _STATION_REG_PARAMS {
    ULONG AdhocStationMaxCount;         // limit of the ad hoc peer list
    ULONG BSSEntryExpireTime;           // 100 ns units: age limit of BSS entries, candidates and ad hoc peers
    ULONG LostAPRoamBeaconCount;        // read and kept; no station behaviour consults it
    ULONG RSSIRoamBeaconCount;          // read and kept; no station behaviour consults it
} STATION_REG_PARAMS;

// Allocates the block zeroed and reads the station table into it; missing
// or out-of-range values take their defaults, and a NULL configuration
// handle gives every default. On failure *Params is NULL. The caller frees
// the block with MemoryFreeIfSet. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationReadRegistry(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_opt_ NDIS_HANDLE ConfigurationHandle,
                                _Outptr_result_maybenull_ PSTATION_REG_PARAMS *Params);
