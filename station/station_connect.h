// Station connection manager: the infrastructure connection's timers and
// fallback buffer, connecting and disconnecting, leaving an AP, the roam
// state of a reset and the association information of the current AP.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;
typedef struct _BSS_RECORD BSS_RECORD, *PBSS_RECORD;

// Makes the authentication and association timers, the station spin lock
// and mutex, the fallback indication buffer, and asks the proxy for the
// directed management frames. A failure releases what was made.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationConnectionInit(_In_ PSTATION_CONTEXT Station);

// Frees the timers and the fallback buffer that are present and clears
// them. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationConnectionRelease(_In_ PSTATION_CONTEXT Station);

// Takes and releases the station spin lock, keeping the IRQL to go back to
// in the context. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationLock(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(DISPATCH_LEVEL)
VOID StationUnlock(_In_ PSTATION_CONTEXT Station);

// Adds penalty points to a BSS the station failed with or left, under the
// record's lock. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationBssPenalize(_In_ PBSS_RECORD Bss, _In_ ULONG Points);

// The OS connect of an infrastructure station: a connection attempt
// sequence as the OS asked for it. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationInfraConnect(_In_ PSTATION_CONTEXT Station);

// One connection attempt sequence: the OS connect (OsRequest TRUE) or the
// internal attempt after a periodic scan. 0 when an attempt is under way or
// none could be made yet. IRQL: <= DISPATCH_LEVEL, station spin lock not
// held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationConnectAttempt(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN OsRequest);

// After a periodic scan, with the station spin lock held: roams when the
// scan found a reason. The lock is released meanwhile and held again on
// return. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID StationRoamCheck(_In_ PSTATION_CONTEXT Station);

// The roam of a connected station: leaves the associated AP when the
// candidates call for it and tries them as a roam sequence. 0 when a roam
// is under way or not needed, else the candidate build's or the last
// candidate's status, STATUS_UNSUCCESSFUL when not connected or
// while an attempt sequence runs.
// IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationRoam(_In_ PSTATION_CONTEXT Station);

// One attempt with a candidate: it becomes the current BSS (one reference
// taken), ASSOCIATION_START is indicated and the join starts the exchange.
// 0 when the attempt is under way; a failure gives the reference back.
// IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationAssociateCandidate(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss);

// The infrastructure join: records the AP's channel and completes at once
// (StationJoinComplete), without a hardware request. JoinTimeout is not
// used. 0, or STATUS_UNSUCCESSFUL when the connection is no longer wanted.
// IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationJoin(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ ULONG JoinTimeout);

// The join's completion and its result: authentication starts, or the
// attempt ends CANCELLED when a stop runs. Both return 0.
// IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationJoinComplete(_In_ PPORT Port, _In_ PNDIS_STATUS Status);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationJoinResult(_In_ PPORT Port, _In_ PNDIS_STATUS Status);

// The end of a connect or roam sequence: link flags, power saving back,
// the candidates released, the connection state, CONNECTION_COMPLETION or
// ROAMING_COMPLETION, and the sequence's busy-count hold given back.
// IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationConnectionComplete(_In_ PSTATION_CONTEXT Station, _In_ DOT11_ASSOC_STATUS Status);

// The end of one attempt with 0 or a DOT11_ASSOC_STATUS: indicates it and
// goes on with the next candidate or ends the sequence. IRQL: <=
// DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationAssociationResult(_In_ PSTATION_CONTEXT Station, _In_ DOT11_ASSOC_STATUS Status);

// The OS or beacon-loss disconnect of an infrastructure station:
// STATUS_UNSUCCESSFUL when no connection is wanted, else the connection is
// stopped with frames and 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationInfraDisconnect(_In_ PSTATION_CONTEXT Station);

// Ends the connection; Leave sends the frames and the indication of leaving
// an associated AP. May sleep. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationConnectionStop(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN Leave);

// Leaves a BSS from the given association state: frames and, from the
// associated state, the DISASSOCIATION indication. Returns the status of the
// last frame sent. IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationLeaveBss(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ ULONG AssocState);

// Clears the roam state as part of a reset. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationRoamReset(_In_ PSTATION_CONTEXT Station);

// Fills the list with the current AP's entry, or none. Returns 0.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationInfraQueryAssociationInfo(_In_ PSTATION_CONTEXT Station, _Inout_ PDOT11_ASSOCIATION_INFO_LIST List);
