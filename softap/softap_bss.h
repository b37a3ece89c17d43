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

#define SOFTAP_DEFAULT_CHANNEL    11
#define SOFTAP_IES_MODE_BEACON    0
#define SOFTAP_IES_MODE_RESPONSE  1
#define SOFTAP_RSN_IE_LENGTH      22

// Starts the BSS from the idle state: manager started, beacon and
// probe-response elements built, the channel set and the start-BSS request
// handed to the proxy, each waited for when it pends; RUNNING and the port
// in PORT_STATE_OP on success, the manager stopped and IDLE on failure.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApStartBss(_In_ PSOFTAP_PORT SoftAp);

// Builds the elements of one mode (SSID, rates, the DS parameter set when
// the PHY calls for it, the RSN element under RSNA-PSK, then the operating
// system's IEs of that mode when they fit) at Area. *Room is reduced by
// what was written, *Written set to it. STATUS_BUFFER_TOO_SMALL when an
// element does not fit. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApIesBuild(_In_ PSOFTAP_PORT SoftAp, _Out_writes_bytes_(*Room) PUCHAR Area, _In_ ULONG Mode,
                           _Inout_ PUSHORT Room, _Out_ PUSHORT Written);

// Copies the operating system's additional IEs (already validated) and
// rebuilds and hands both modes' elements to the proxy; on any failure the
// previous IEs and built elements stay. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSettingsSetAdditionalIe(_Inout_ PSOFTAP_SETTINGS Settings, _In_ const DOT11_ADDITIONAL_IE *Ies);
