// Port receive path: received MSDUs from the proxy to NDIS as NBLs of the
// port's pool, and their return.
#pragma once

#include <ndis.h>

#include "port/port.h"

// Lets the port type and the packet filter decide on each frame and
// indicates the accepted ones. IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortIndicateFrames(_In_ PPORT Port, _In_ PRX_INDICATION Indications, _In_ ULONG ReceiveFlags);

// Takes back NBLs NDIS returns and gives their frames to the device.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortReturnReceivedNbls(_In_ PPORT Port, _In_ PNET_BUFFER_LIST NetBufferLists, _In_ ULONG ReturnFlags);
