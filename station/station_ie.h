// Station information elements: the security elements the station writes
// (the RSN element of an IBSS it starts, the RSN or WPA element of its
// association request), the match of a BSS's security element against the
// station's settings, the rate intersection with an AP and the PHY-type
// lookup.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "port/dot11_ie.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;
typedef struct _BSS_RECORD BSS_RECORD, *PBSS_RECORD;

// Length of the RSN element of an IBSS the station starts.
#define STATION_IBSS_RSN_IE_LENGTH 22
// Lengths of the association-request security element: RSN, RSN with a
// cached PMKID, WPA.
#define STATION_ASSOC_RSN_IE_LENGTH 22
#define STATION_ASSOC_RSN_PMKID_IE_LENGTH 40
#define STATION_ASSOC_WPA_IE_LENGTH 26

// StationPhyTypeToId's answer for a PHY type the device does not support.
#define STATION_PHY_ID_NONE 0x80000000u

// Writes the 22-byte RSN element of an IBSS (the station's group, unicast
// and authentication settings) at *Cursor, advances it and reduces *Room by
// 22; the caller has reserved the room. Returns 0. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationWriteIbssRsnIe(_In_ PSTATION_CONTEXT Station, _Inout_ PUCHAR *Cursor, _Inout_ PUSHORT Room);

// Writes the security element of an association request to the AP: RSN for
// RSNA and RSNA-PSK (with the cached PMKID of the AP under RSNA), WPA for any
// other algorithm, with the AP's group suite, which also becomes the
// station's group cipher. The AP's element is read from the record's current
// elements (the caller keeps the record). A missing or unparsable element
// returns the finder's or parser's status, an element without a group suite
// NDIS_STATUS_INVALID_DATA, a room too small STATUS_BUFFER_TOO_SMALL; each
// writes nothing and leaves *Cursor and *Room as they were. On success
// *Cursor is advanced and *Room reduced by the element's length; 0.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationWriteAssocSecurityIe(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _Inout_ PUCHAR *Cursor,
                                        _Inout_ PUSHORT Room);

// Keeps in RateSet only the rates (compared without the basic flag) that the
// AP's Supported and Extended Supported Rates also carry; a dropped rate is
// replaced by the set's last one. The AP's rate failure is returned as it is;
// otherwise 0 when a rate is left, STATUS_UNSUCCESSFUL when none is.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationIntersectRates(_In_ PBSS_RECORD Bss, _Inout_ PDOT11_RATE_SET RateSet);

// TRUE when a BSS's parsed RSN or WPA element suits the station: version 1;
// in an IBSS exactly one pairwise and one AKM suite and no PMKID; a group
// cipher among the enabled multicast ciphers; the enabled unicast cipher
// among its pairwise suites and the enabled algorithm among its AKM suites.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN StationCheckRsnIe(_In_ PSTATION_CONTEXT Station, _In_ const RSN_IE_INFO *Info);

// The station port's PHY id of a PHY type, STATION_PHY_ID_NONE when the
// device does not support it. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG StationPhyTypeToId(_In_ PSTATION_CONTEXT Station, _In_ DOT11_PHY_TYPE PhyType);
