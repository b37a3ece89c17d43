// Station status indications towards NDIS: every indication a station port
// makes (scan confirmation, connection and association events, link quality,
// the device layer's link and PHY state) goes through StationIndicateStatus.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;

// Indicates StatusCode with its buffer on the station's NDIS port number;
// NDIS copies what it needs, so the buffer may live on the caller's stack.
// NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST is not passed on. Called without
// the station spin lock held. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationIndicateStatus(_In_ PSTATION_CONTEXT Station, _In_ NDIS_STATUS StatusCode, _In_opt_ PVOID RequestId,
                           _In_reads_bytes_opt_(StatusBufferSize) PVOID StatusBuffer, _In_ ULONG StatusBufferSize);

// The same indication with no request id, made from the PORT alone, so
// that it serves a port of any type; the device layer's entry for link and
// PHY state. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationPortIndicateStatus(_In_ PPORT Port, _In_ NDIS_STATUS StatusCode,
                               _In_reads_bytes_opt_(StatusBufferSize) PVOID StatusBuffer, _In_ ULONG StatusBufferSize);
