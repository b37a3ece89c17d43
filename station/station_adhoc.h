// Ad hoc station: the peer list, joining and starting an IBSS, its
// beaconing and the association information of its peers.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"
#include "device/rx.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;

// Builds and releases the ad hoc part. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssInitialize(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
VOID IbssRelease(_In_ PSTATION_CONTEXT Station);

// The OS connect and disconnect of an independent station, and the reset
// of the ad hoc part. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssConnect(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssDisconnect(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssReset(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN Flag);

// Stops and starts beaconing of a running IBSS around a port pause.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID IbssBssStop(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
VOID IbssBssStart(_In_ PSTATION_CONTEXT Station);

// Fills the list with one entry per acceptable peer that fits, counting the
// others in uTotalNumOfEntries. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssQueryAssociationInfo(_In_ PSTATION_CONTEXT Station, _Inout_ PDOT11_ASSOCIATION_INFO_LIST List,
                                     _In_ ULONG BufferLength);

// A beacon or probe response with the IBSS bit: Body is the frame body
// (from its timestamp), ElementLength the length of its validated elements.
// IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS IbssPeerUpdateFromBeacon(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment,
                                     _In_ const UCHAR *Body, _In_ ULONG ElementLength);

// An accepted data frame to the own address confirms its sender.
// IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID IbssPeerConfirmByData(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(24) const UCHAR *Frame);

// An authentication or deauthentication received in an IBSS.
// IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID IbssReceiveAuthentication(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(Length) const UCHAR *Frame,
                               _In_ ULONG Length);
