// Connection candidates: the access points a station may join, picked from
// the control port's BSS list and ordered best link quality first, and the
// PHY-id test of the desired PHY list.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;
typedef struct _STATION_SETTINGS STATION_SETTINGS, *PSTATION_SETTINGS;
typedef struct _BSS_RECORD BSS_RECORD, *PBSS_RECORD;

// Fills the station's CONNECT_CANDIDATES (count first set to 0) with
// referenced records in descending link quality: fresh enough, of the
// desired BSS type and matching the settings, rates and privacy. With
// PenaltyLimited only records updated since the last scan start and of
// penalty at most BSS_RECORD_PENALTY_MAX; otherwise records younger than
// BSSEntryExpireTime. At most CONNECT_CANDIDATES_MAX, the first in list order.
// Each listed record carries one reference that its user gives back.
// STATUS_UNSUCCESSFUL when there is no BSS list, else 0. Takes the BSS-list
// lock and the record locks, no station lock (the caller may hold the
// station spin lock). IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationCandidatesBuild(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN PenaltyLimited);

// Whether one record may be a candidate: referenced, of the desired BSS
// type, and matching the settings, rates and privacy. Record lock held.
// IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN StationCandidateMatch(_In_ PBSS_RECORD Bss, _In_ PSTATION_CONTEXT Station);

// The desired SSID (when one is set), the excluded addresses and the desired
// BSSIDs. Record lock held. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN StationCandidateSettingsMatch(_In_ PBSS_RECORD Bss, _In_ PSTATION_SETTINGS Settings);

// The SSID a record is known by: its beacon's, or its probe response's when
// the beacon carries none or one of zero bytes only (a hidden network).
// FALSE when the beacon body has elements without a valid SSID element, or
// when neither body gives one. Record lock held by the caller.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN StationCandidateSsid(_In_ PBSS_RECORD Bss, _Out_ PDOT11_SSID Ssid);

// The record's basic rates, as the hardware proxy judges them. Record lock
// held. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN StationCandidateRatesMatch(_In_ PBSS_RECORD Bss, _In_ PSTATION_CONTEXT Station);

// The record's Privacy bit and security element against the unicast cipher
// and authentication algorithm. Record lock held. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN StationCandidatePrivacyMatch(_In_ PBSS_RECORD Bss, _In_ PSTATION_CONTEXT Station);

// Orders the candidates by descending link quality. Returns 0.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationCandidatesSort(_In_ PSTATION_CONTEXT Station);

// Whether a PHY id is allowed by the desired PHY list; DOT11_PHY_ID_ANY and
// 0x80000000 never are. IRQL: any.
BOOLEAN StationPhyIdAllowed(_In_ PSTATION_CONTEXT Station, _In_ ULONG PhyId);
