// Proxy send queue: the sends a proxy holds back until its context may hand
// them to the transmit engine, the count of sends at the device, and the
// return of held sends to the port on a pause or reset.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

typedef struct _SEND_DESCRIPTOR SEND_DESCRIPTOR, *PSEND_DESCRIPTOR;

// Descriptors the transmit engine has finished, Count of them chained
// through ChainLink: they go back to the port, and only here is the count of
// sends at the device lowered. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxySendComplete(_In_ PHW_PROXY Proxy, _In_ PSEND_DESCRIPTOR Chain, _In_ ULONG Count, _In_ ULONG CompleteFlags);

// A port's pause: gives the held sends back and waits, bounded, until the
// device has nearly drained the proxy's sends. Returns 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxyFlushSends(_In_ PHW_PROXY Proxy);

// With the proxy lock held: gives the held sends back to the port unsent
// (the lock is dropped around the port call). The count of sends at the
// device is left to their completions. IRQL: DISPATCH_LEVEL.
VOID ProxyFlushSendQueue(_Inout_ PHW_PROXY Proxy);

// With the proxy lock held: moves the held sends on, or back to the port
// during a reset. DispatchFlag is the caller's dispatch bit.
// IRQL: DISPATCH_LEVEL.
VOID ProxyPumpSends(_Inout_ PHW_PROXY Proxy, _In_ ULONG DispatchFlag);
