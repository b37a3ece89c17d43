// Station authentication and association exchange: the management frames
// an infrastructure station builds, the two step timers, and the handling
// of the AP's authentication, association response, deauthentication and
// disassociation frames.
#pragma once

#include <ndis.h>

#include "driver/objects.h"
#include "device/rx.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;
typedef struct _BSS_RECORD BSS_RECORD, *PBSS_RECORD;

// Starts the authentication step with the BSS, guarded by a TimeoutMs
// one-shot timer; the step ends in the association step or in the
// attempt's result. IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationAuthenticate(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ ULONG TimeoutMs);

// The step timers' routines; FunctionContext is the STATION_CONTEXT.
// IRQL: DISPATCH_LEVEL.
NDIS_TIMER_FUNCTION StationAuthTimerCallback;
NDIS_TIMER_FUNCTION StationAssocTimerCallback;

// The time-out of each step, also run by a stop that cancelled its timer:
// ends the attempt when its step is still waiting and lowers the busy count
// for the timer's hold. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationAuthTimeout(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationAssocTimeout(_In_ PSTATION_CONTEXT Station);

// Sends a 26-byte deauthentication or disassociation with the reason code
// to the BSS. Returns the send's status. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationSendDeauthentication(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ USHORT Reason);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationSendDisassociation(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ USHORT Reason);

// The receivers of the management frames the station's receive filter
// dispatches; Length bytes at Fragment->Data, at least 24.
// IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationReceiveAuthentication(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment, _In_ ULONG Length);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationReceiveAssocResponse(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment, _In_ ULONG Length);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationReceiveDeauthentication(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment, _In_ ULONG Length);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationReceiveDisassociation(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment, _In_ ULONG Length);
