// Port receive path: received MSDUs from the proxy to NDIS as NBLs of the
// port's pool, and their return.
#pragma once

#include <ndis.h>

#include "port/port.h"

// Lets the port type and the packet filter decide on each frame of the
// chain, indicates the accepted ones on the port's NDIS port number and
// gives the refused ones back to the device (under RESOURCES nothing is
// kept or given back). While the port is paused, pausing or stopping the
// frames go back unindicated. IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortIndicateFrames(_In_ PPORT Port, _In_ PRX_INDICATION Indications, _In_ ULONG ReceiveFlags);

// TRUE when the port's 802.11 packet filter accepts the indication's frame.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN PortReceivePacketFilter(_In_ PPORT Port, _In_ PRX_INDICATION Indication);

// Takes back NBLs NDIS returns and gives their frames to the device.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortReturnReceivedNbls(_In_ PPORT Port, _In_ PNET_BUFFER_LIST NetBufferLists, _In_ ULONG ReturnFlags);

// Returns when NDIS holds no received NBL of the port and no indication
// call is inside it. The caller has set a flag that stops indications.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID PortWaitReceivedNbls(_In_ PPORT Port);
