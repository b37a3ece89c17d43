// Station status indications: the connection, association, roaming,
// disassociation and link-quality indications of a station port, each made
// to NDIS (StationIndicateStatus) and, where the connection state changes,
// to the port's proxy, in the order the proxy's peer records need; and the
// handling of the associated AP's beacons (link quality, ERP protection).
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "device/rx.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;
typedef struct _BSS_RECORD BSS_RECORD, *PBSS_RECORD;

// The fixed bytes of a beacon body before its elements: timestamp, beacon
// interval, capability.
#define STATION_BEACON_FIXED_LENGTH 12
// The 802.11 management header before an association frame's body.
#define STATION_MGMT_HEADER_LENGTH 24
// The link-quality indication: its header and one entry.
#define STATION_LINK_QUALITY_LENGTH (sizeof(DOT11_LINK_QUALITY_PARAMETERS) + sizeof(DOT11_LINK_QUALITY_ENTRY))

// ASSOCIATION_START with the AP's address (read under the record's lock) and
// the desired SSID: NDIS, then the proxy (not connected).
// IRQL: <= DISPATCH_LEVEL, no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationIndicateAssociationStart(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss);

// ASSOCIATION_COMPLETION of an attempt with the AP, Status its
// DOT11_ASSOC_STATUS: the 88-byte parameters followed by the active PHY id,
// the AP's beacon body, the held association request and response bodies and
// (on success) the AID. The held request and response are freed and cleared
// whatever happens. Delivered to the proxy (connected when Status is 0), the
// hold released, then to NDIS; link-quality indications are on afterwards.
// Returns 0, or STATUS_INSUFFICIENT_RESOURCES when the block could not be
// allocated and the station's fallback buffer carried the 88 bytes alone.
// IRQL: <= DISPATCH_LEVEL, no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationIndicateAssociationCompletion(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss,
                                                 _In_ DOT11_ASSOC_STATUS Status);

// CONNECTION_START of the desired BSS type: NDIS, then the proxy (not
// connected). IRQL: <= DISPATCH_LEVEL, no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationIndicateConnectionStart(_In_ PSTATION_CONTEXT Station);

// CONNECTION_COMPLETION with Status: the proxy (connected when Status is 0),
// then NDIS. IRQL: <= DISPATCH_LEVEL, no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationIndicateConnectionCompletion(_In_ PSTATION_CONTEXT Station, _In_ DOT11_ASSOC_STATUS Status);

// ROAMING_START with Reason: NDIS, then the proxy with the caller's
// connected flag. IRQL: <= DISPATCH_LEVEL, no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationIndicateRoamingStart(_In_ PSTATION_CONTEXT Station, _In_ DOT11_ASSOC_STATUS Reason,
                                 _In_ BOOLEAN Connected);

// ROAMING_COMPLETION with Status: the proxy (connected when Status is 0),
// then NDIS. IRQL: <= DISPATCH_LEVEL, no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationIndicateRoamingCompletion(_In_ PSTATION_CONTEXT Station, _In_ DOT11_ASSOC_STATUS Status);

// DISASSOCIATION from the AP (its address read under the record's lock) with
// Reason: NDIS, then the proxy (not connected).
// IRQL: <= DISPATCH_LEVEL, no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationIndicateDisassociation(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss,
                                   _In_ DOT11_ASSOC_STATUS Reason);

// CONNECTION_START of an ad hoc network with the desired SSID and Bssid (0
// when none): to NDIS, or only to the proxy (connected) when ToProxy is set.
// IRQL: <= DISPATCH_LEVEL, no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID IbssIndicateConnectionStart(_In_ PSTATION_CONTEXT Station, _In_opt_ const UCHAR *Bssid,
                                 _In_ BOOLEAN ToProxy);

// CONNECTION_COMPLETION of an ad hoc connect: Status 0 gives 0,
// NDIS_STATUS_REQUEST_ABORTED cancelled, anything else failure; to NDIS, or
// only to the proxy (connected when Status is 0) when ToProxy is set.
// IRQL: <= DISPATCH_LEVEL, no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID IbssIndicateConnectionCompletion(_In_ PSTATION_CONTEXT Station, _In_ NDIS_STATUS Status, _In_ BOOLEAN ToProxy);

// For a beacon or probe response the station port received (Fragment, whose
// Elements are Length bytes): when it comes from the associated AP, applies
// its ERP protection once after an ERP refresh was asked for, and indicates
// LINK_QUALITY with the adapter's link quality while link-quality
// indications are on. IRQL: DISPATCH_LEVEL (receive path), no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationApBeaconUpdate(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment,
                           _In_reads_bytes_(Length) const UCHAR *Elements, _In_ ULONG Length);

// Hands the Use_Protection bit of the ERP Information element in Elements
// (FALSE when there is none of length 1) to the proxy.
// IRQL: <= DISPATCH_LEVEL, no station lock held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationApplyErpProtection(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(Length) const UCHAR *Elements,
                               _In_ ULONG Length);
