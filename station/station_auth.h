// Station authentication and association exchange: the management frames
// an infrastructure station builds, the two step timers, and the handling
// of the AP's authentication, association response, deauthentication and
// disassociation frames.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"
#include "device/rx.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;
typedef struct _BSS_RECORD BSS_RECORD, *PBSS_RECORD;

// Starts the authentication step with the BSS, guarded by a TimeoutMs
// one-shot timer; the step ends in the association step or in the
// attempt's result. IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationAuthenticate(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ ULONG TimeoutMs);

// The authentication step (StationAuthenticate's body): builds and sends
// the request, arms the step timer; a failure ends the attempt with
// DOT11_ASSOC_STATUS_SYSTEM_ERROR. Returns the build's or the send's status
// (STATUS_CANCELLED when the connection was stopped first).
// IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationAuthStart(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ ULONG TimeoutMs);

// The 30-byte authentication request (sequence 1) to the BSS in a new
// buffer that the caller frees with StationFrameFree. 0 or
// STATUS_INSUFFICIENT_RESOURCES. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationAuthBuildRequest(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _Outptr_ PUCHAR *Frame,
                                    _Out_ PULONG Length);

// The shared-key sequence-3 reply to a received sequence-2 frame of
// ReceivedLength bytes: a new buffer of the same length (the received frame
// is not touched) with Frame Control 0x40B0, the received Duration, the
// addresses of the BSS, algorithm 1, sequence 3, status 0 and the challenge
// as received. The caller frees it with StationFrameFree. 0,
// NDIS_STATUS_INVALID_LENGTH or STATUS_INSUFFICIENT_RESOURCES.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationAuthBuildChallengeReply(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss,
                                           _In_reads_bytes_(ReceivedLength) const UCHAR *Received,
                                           _In_ ULONG ReceivedLength, _Outptr_ PUCHAR *Frame);

// The end of the authentication step: a failure ends the attempt, success
// marks the BSS authenticated and starts the association step.
// IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationConnectStepComplete(_In_ PSTATION_CONTEXT Station, _In_ DOT11_ASSOC_STATUS Status);

// The association step: builds and sends the request, which the BSS's
// record keeps for the association completion, and arms the step timer; a
// failure ends the attempt with DOT11_ASSOC_STATUS_SYSTEM_ERROR. Returns the
// build's or the send's status. IRQL: <= DISPATCH_LEVEL, station spin lock
// not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationAssocStart(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ ULONG TimeoutMs);

// The association request to the BSS in a new buffer that the caller frees
// with StationFrameFree (or hands to the record). A rate, security-element
// or room failure is returned with nothing built. IRQL: <= DISPATCH_LEVEL,
// the BSS's record lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationAssocBuildRequest(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _Outptr_ PUCHAR *Frame,
                                     _Out_ PULONG Length);

// The end of the association step: the attempt's result.
// IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationAssocComplete(_In_ PSTATION_CONTEXT Station, _In_ DOT11_ASSOC_STATUS Status);

// Frees a frame built here; NULL is allowed. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationFrameFree(_In_ PSTATION_CONTEXT Station, _In_opt_ PBSS_RECORD Bss, _In_opt_ PUCHAR Frame,
                      _In_ ULONG Length);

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

// An infrastructure station's authentication answer of Length bytes (at
// least 30 taken): ends or continues the authentication step when it
// matches the step under way. IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationReceiveAuthResponse(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(Length) const UCHAR *Frame,
                                _In_ ULONG Length);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationReceiveAssocResponse(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment, _In_ ULONG Length);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationReceiveDeauthentication(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment, _In_ ULONG Length);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationReceiveDisassociation(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment, _In_ ULONG Length);
