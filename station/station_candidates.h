// Connection candidates: the access points a station may join, picked from
// the control port's BSS list and ordered best link quality first, and the
// PHY-id test of the desired PHY list.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;

// Fills the station's CONNECT_CANDIDATES with referenced records; with
// PenaltyLimited only records updated since the last scan start and of
// penalty at most BSS_RECORD_PENALTY_MAX. STATUS_UNSUCCESSFUL when there is
// no BSS list. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationCandidatesBuild(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN PenaltyLimited);

// Whether a PHY id is allowed by the desired PHY list; DOT11_PHY_ID_ANY and
// 0x80000000 never are. IRQL: any.
BOOLEAN StationPhyIdAllowed(_In_ PSTATION_CONTEXT Station, _In_ ULONG PhyId);
