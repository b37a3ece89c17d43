// Arbiter notifications: proxies tell each other the channel a port uses and
// changes of a port's connected state. The arbiter queues a copy of each and
// delivers it from a work item to every other member and to the control
// proxy; it remembers the last channel announcement for later members.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

#define ARBITER_NOTIFY_CHANNEL   0u
#define ARBITER_NOTIFY_CONNECTED 1u

// Built on the poster's stack, every other byte 0.
typedef struct _ARBITER_NOTIFICATION {
    PHW_PROXY Originator;               // NULL in the remembered copy: none
    ULONG Kind;                         // ARBITER_NOTIFY_*
    UCHAR Size;                         // sizeof the record; the queue copies this many bytes
    ULONG Value;                        // channel (0 = none), or connected 0 or 1 in the low byte
} ARBITER_NOTIFICATION, *PARBITER_NOTIFICATION;

typedef struct _ARBITER_NOTIFICATION_NODE {
    LIST_ENTRY Links;
    PARBITER_NOTIFICATION Notification; // a separately allocated copy
} ARBITER_NOTIFICATION_NODE, *PARBITER_NOTIFICATION_NODE;

// Announces the channel the port uses (0 = none). IRQL: <= DISPATCH_LEVEL,
// proxy lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyPostChannel(_In_ PHW_PROXY Proxy, _In_ ULONG Channel);

// Announces the connected state when it differs from the last one posted.
// IRQL: <= DISPATCH_LEVEL, proxy lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyPostConnected(_In_ PHW_PROXY Proxy, _In_ BOOLEAN Connected);

// Queues a copy for delivery (a channel is also remembered). Out of memory
// drops it silently. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ArbiterPostNotification(_In_ PHW_ARBITER Arbiter, _In_ const ARBITER_NOTIFICATION *Notification);

// Delivers and frees every queued notification. IRQL: PASSIVE_LEVEL.
NDIS_IO_WORKITEM_FUNCTION ArbiterNotificationWorkItem;

// A receiver's side: a channel other than 0 is recorded with its
// originator; channel 0 from that same originator clears it. 1 when a
// channel was recorded. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG ProxyReceiveNotification(_In_ PHW_PROXY Proxy, _In_ const ARBITER_NOTIFICATION *Notification);

// The channel another proxy announced, 0 for none; *HasChannel says which.
// IRQL: any.
ULONG ProxyGetNotifiedChannel(_In_ PHW_PROXY Proxy, _Out_ PBOOLEAN HasChannel);
