// Proxy send queue: the sends a proxy holds back until its context may hand
// them to the transmit engine, the count of sends at the device, and the
// return of held sends to the port on a pause or reset; and the pass-through
// of received frames between the arbiter, the port and the receive engine.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

typedef struct _SEND_DESCRIPTOR SEND_DESCRIPTOR, *PSEND_DESCRIPTOR;
typedef struct _RX_INDICATION RX_INDICATION, *PRX_INDICATION;

// A batch of Count descriptors chained through ChainLink (or one
// driver-built frame, flags 0) from the proxy's port. It goes to the
// transmit engine when the proxy's context is on the hardware, the device is
// ready and nothing is held before it; otherwise it is held in order behind
// the others. During a reset it goes back to the port at once, each
// descriptor with the port's not-ready status. SendFlags bit 0 says the
// caller runs at DISPATCH_LEVEL. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxySend(_In_ PHW_PROXY Proxy, _In_ PSEND_DESCRIPTOR Chain, _In_ ULONG Count, _In_ ULONG SendFlags);

// The arbiter's entry for descriptors the transmit engine has finished, one
// call per run of one MAC slot's descriptors; forwards to ProxySendComplete.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ArbiterSendComplete(_In_ PHW_PROXY Proxy, _In_ PSEND_DESCRIPTOR Chain, _In_ ULONG Count,
                         _In_ ULONG CompleteFlags);

// Descriptors the transmit engine has finished, Count of them chained
// through ChainLink: they go back to the port, and only here is the count of
// sends at the device lowered. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxySendComplete(_In_ PHW_PROXY Proxy, _In_ PSEND_DESCRIPTOR Chain, _In_ ULONG Count, _In_ ULONG CompleteFlags);

// A port's pause: gives the held sends back and waits, bounded, until the
// device has nearly drained the proxy's sends. Returns 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxyFlushSends(_In_ PHW_PROXY Proxy);

// With the proxy lock held: gives the held sends back to the port unsent,
// each with the port's not-ready status (the lock is dropped around the port
// call). The count of sends at the device is left to their completions.
// IRQL: DISPATCH_LEVEL.
VOID ProxyFlushSendQueue(_Inout_ PHW_PROXY Proxy);

// With the proxy lock held: hands the held sends to the transmit engine in
// one call (ring 0 kicked at once) when the device is ready, or gives them
// back to the port during a reset. DispatchFlag is the caller's dispatch bit.
// IRQL: DISPATCH_LEVEL.
VOID ProxyPumpSends(_Inout_ PHW_PROXY Proxy, _In_ ULONG DispatchFlag);

// Asks the transmit engine to cancel the writes of the proxy's slot still
// at the device; their completions come back failed. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyCancelSends(_In_ PHW_PROXY Proxy);

// ---- Receive pass-through ---------------------------------------------------------

// The arbiter's entry for received frames of the proxy's MAC slot; hands
// them to ProxyIndicateReceive. IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ArbiterIndicateReceive(_In_ PHW_PROXY Proxy, _In_ PRX_INDICATION Indications, _In_ ULONG ReceiveFlags);

// Hands received frames to the proxy's port, whatever the proxy's state
// (also while its context is off the hardware or in reset); no lock taken.
// IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyIndicateReceive(_In_ PHW_PROXY Proxy, _In_ PRX_INDICATION Indications, _In_ ULONG ReceiveFlags);

// Gives frames the port is done with back to the receive engine of the
// proxy's slot. Flags bit 0: the caller runs at DISPATCH_LEVEL.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyReturnReceive(_In_ PHW_PROXY Proxy, _In_opt_ PRX_INDICATION Indications, _In_ ULONG Flags);
