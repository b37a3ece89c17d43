// BSS start and stop of a soft-AP port through its proxy's queued
// operations, and the beacon and probe-response element builder.
#pragma once

#include <ndis.h>

#include "softap/softap_type.h"

// Stops the BSS: state STOPPING, the hardware stop, a wait until no hook or
// direct OID is inside the soft AP, every client removed, the timers'
// queued routines flushed; state IDLE and the port in PORT_STATE_INIT.
// Returns the hardware stop's status (a pended stop counts as success).
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApStopBss(_In_ PSOFTAP_PORT SoftAp);

// The proxy's stop-BSS operation, waited for when it pends (success then).
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApStopBssInHardware(_In_ PSOFTAP_PORT SoftAp);
