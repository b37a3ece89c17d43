// Common port OID handler: the OIDs every port type answers the same way,
// and the fallback of the station and soft-AP handlers.
#pragma once

#include <ndis.h>

#include "port/port.h"

// The default OidRequest slot. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortOidRequest(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);
