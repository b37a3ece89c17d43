// Ad hoc BSS join and start: the join request handed to the proxy after its
// channel is set, the start request of a beaconing IBSS with the elements
// built here, and the proxy's completion routines, which store a status and
// set the event the station waits on.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"
#include "station/station_adhoc.h"

// Bytes of a start request: the 64-byte header and the element room.
#define IBSS_START_REQUEST_SIZE 2370
// The hardware join's time-out handed to the proxy.
#define IBSS_JOIN_TIMEOUT 20

// Joins the candidate's IBSS: sets the channel, then the hardware join with
// a hold on the hardware; waits for both. The proxy is told CONNECTION_START
// and CONNECTION_COMPLETION with the result. NDIS_STATUS_REQUEST_ABORTED
// without asking the proxy when a reset aborts the connect.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssJoin(_In_ PSTATION_CONTEXT Station, _In_ PIBSS_PEER Peer);

// Builds the start request for the candidate's IBSS (Peer) or a new one
// (Bssid) and starts beaconing with it; the request stays the station's
// start request on success. The proxy is told CONNECTION_START and
// CONNECTION_COMPLETION with the result. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssStart(_In_ PSTATION_CONTEXT Station, _In_opt_ PIBSS_PEER Peer, _In_opt_ const UCHAR *Bssid);

// Completion routines of the proxy's channel set, join, start and stop.
// Return 0. IRQL: <= DISPATCH_LEVEL.
NDIS_STATUS IbssJoinChannelSetDone(_In_ PPORT Port, _In_ PNDIS_STATUS Status);
NDIS_STATUS IbssJoinDone(_In_ PPORT Port, _In_ PNDIS_STATUS Status);
NDIS_STATUS IbssBssStartDone(_In_ PPORT Port, _In_ PNDIS_STATUS Status);
NDIS_STATUS IbssBssStopDone(_In_ PPORT Port, _In_ PNDIS_STATUS Status);
