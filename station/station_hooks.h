// Station frame hooks: the SendCheck and ReceiveFilter slots of a station
// port, and the receive filter's parts: management frames to the station's
// receivers, beacons and probe responses to the ad hoc peers and the AP's
// beacon handling, data frames through the BSS and privacy rules.
#pragma once

#include <ndis.h>

#include "device/rx.h"
#include "port/port.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;

// The SendCheck slot: every send is allowed (0). IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
NDIS_STATUS StationSendCheck(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptor, _In_ ULONG SendFlags);

// The ReceiveFilter slot: for each indication of the chain, a management
// frame gets StationReceiveManagement's verdict and a data frame
// StationReceiveDataFilter's, written into its Status; other types keep the
// status they came with. An indication without a first fragment is
// refused. Returns 0. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationReceiveFrames(_In_ PPORT Port, _In_ PRX_INDICATION Indications, _In_ ULONG ReceiveFlags);

// A management frame of Length bytes at Fragment->Data: shorter than 24
// bytes NDIS_STATUS_NOT_ACCEPTED; otherwise handed to the receiver of its
// subtype, if any, and 0. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationReceiveManagement(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment, _In_ ULONG Length);

// A beacon or probe response of any BSS: one whose elements are whole goes
// to the ad hoc peers (IBSS capability bit set) and to the AP's beacon
// handling; a shorter one than its fixed fields, or one with an element
// overrunning it, changes nothing. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationReceiveBeacon(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment, _In_ ULONG Length);

// A data frame of Length bytes at Fragment->Data, which arrived protected
// (its indication's Protected flag: the receive engine removed a security
// header) or not: 0 when it may go up, else
// NDIS_STATUS_NOT_ACCEPTED. Refused: shorter than 24 bytes; a BSSID other
// than the station's BSS (infrastructure: the current AP's once its
// association response was accepted, no data before; ad hoc: the IBSS's);
// then a fragment other than the first passes; shorter than 32 bytes
// refused; safe mode passes; then the shared privacy rules, a frame refused
// for exclude-unencrypted counting as excluded unicast or multicast. An
// accepted ad hoc frame to the own address confirms its sender.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationReceiveDataFilter(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment, _In_ ULONG Length);
