// Station frame hooks: the SendCheck and ReceiveFilter slots of a station
// port.
#pragma once

#include <ndis.h>

#include "port/port.h"

// The SendCheck slot: every send is allowed (0). IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
NDIS_STATUS StationSendCheck(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptor, _In_ ULONG SendFlags);

// The ReceiveFilter slot: a verdict per MSDU in each indication; returns 0.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationReceiveFrames(_In_ PPORT Port, _In_ PRX_INDICATION Indications, _In_ ULONG ReceiveFlags);
