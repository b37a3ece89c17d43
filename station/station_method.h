// Station method OIDs, the station reset and the completion routine of the
// station's and the soft AP's asynchronous OID requests.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// Completes the port's pending OID request with *Status when a hardware
// operation it started ends; the completion routine given to
// ProxySetChannel by the station and the soft AP. Returns 0.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationOidCompleteCallback(_In_ PPORT Port, _In_ PNDIS_STATUS Status);
