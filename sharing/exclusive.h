// Exclusive access: at most one proxy owns the device at a time. Requests
// wait on the arbiter's list in arrival order; the arbiter's worker grants
// the oldest one by switching the device to the requester's context.
#pragma once

#include <ndis.h>

#include "driver/objects.h"
#include "sharing/pending_op.h"

// Requests of one proxy that are not yet released.
typedef struct _ARBITER_REQUEST {
    PHW_PROXY Proxy;
    ULONG Count;
} ARBITER_REQUEST, *PARBITER_REQUEST;

// One node per record on the arbiter's request list.
typedef struct _ARBITER_REQUEST_NODE {
    LIST_ENTRY Links;                   // arrival order
    ULONG Type;                         // always 0
    PARBITER_REQUEST Record;
} ARBITER_REQUEST_NODE, *PARBITER_REQUEST_NODE;

// Clears the reserved request record and the embedded node. Arbiter lock
// held after start. IRQL: <= DISPATCH_LEVEL.
VOID ArbiterResetReservedRequest(_Inout_ PHW_ARBITER Arbiter);

// Adds a request of the proxy: 0 = granted now (the proxy is the forced
// proxy, or it owns the device outside the default context),
// NDIS_STATUS_PENDING = queued for the worker, STATUS_INSUFFICIENT_RESOURCES
// (never with MustNotFail). Called with the proxy lock held.
// IRQL: DISPATCH_LEVEL.
NDIS_STATUS ArbiterRequestExclusive(_In_ PHW_ARBITER Arbiter, _In_ PHW_PROXY Proxy, _In_ BOOLEAN MustNotFail);

// Gives back one request of the proxy: 0 when its oldest record is used up
// (the worker is woken for the next grant), NDIS_STATUS_PENDING when the
// record still counts requests or the proxy has none. IRQL: <= DISPATCH_LEVEL.
NDIS_STATUS ArbiterReleaseExclusive(_In_ PHW_ARBITER Arbiter, _In_ PHW_PROXY Proxy);

// With the arbiter lock held: takes every request of a leaving proxy off
// the list, and the owner and forced-proxy records when they name it.
// TRUE when the worker must look for the next grant (no owner is left
// after a removal, or the oldest request was removed); the caller sets the
// exclusive-request event after releasing the lock. IRQL: DISPATCH_LEVEL.
BOOLEAN ArbiterRemoveProxyRequests(_Inout_ PHW_ARBITER Arbiter, _In_ PHW_PROXY Proxy);

// The worker's grant of the oldest request. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ArbiterGrantExclusive(_In_ PHW_ARBITER Arbiter);

// Forces the proxy's context on the hardware with exclusive access for its
// members; a port proxy becomes the forced proxy, whose requests are granted
// at once. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ArbiterActivateProxyContext(_In_ PHW_ARBITER Arbiter, _In_ PHW_PROXY Proxy);

// Runs Routine(port, Context) with exclusive access: 0 = granted now and the
// caller runs it itself; NDIS_STATUS_PENDING = the proxy's worker runs it
// later; NDIS_STATUS_REQUEST_ABORTED once the proxy is stopping; any other
// status = it never runs. Either way after 0 or pending the requester calls
// ProxyReleaseExclusive when the work is done. When the proxy stops before
// a pending routine ran, the routine never runs and AbortEvent (when given;
// the requester's, which it waits on) is set with NDIS_STATUS_REQUEST_ABORTED.
// With MustNotFail nothing is allocated (one such request at a time).
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyRunExclusive(_In_ PHW_PROXY Proxy, _In_ PROXY_CALLER_ROUTINE Routine, _In_opt_ PVOID Context,
                              _In_opt_ PPROXY_STATUS_EVENT AbortEvent, _In_ BOOLEAN MustNotFail);

// Gives back one exclusive-access request; returns 0. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyReleaseExclusive(_In_ PHW_PROXY Proxy);

// The same with the proxy lock held: the exclusive byte is cleared when the
// proxy's record is used up. Returns 0. IRQL: DISPATCH_LEVEL.
NDIS_STATUS ProxyDropExclusive(_Inout_ PHW_PROXY Proxy);
