// Send queue: the head-tail-count list of SEND_DESCRIPTORs that ports,
// proxies and the transmit rings hold. It does no locking; the owner's lock
// covers it.
#pragma once

#include <ndis.h>

typedef struct _SEND_DESCRIPTOR SEND_DESCRIPTOR, *PSEND_DESCRIPTOR;

typedef struct _SEND_QUEUE {
    PSEND_DESCRIPTOR Head;      // NULL when empty
    PSEND_DESCRIPTOR Tail;
    LONG Count;
} SEND_QUEUE, *PSEND_QUEUE;

// Each routine runs under the owner's lock. IRQL: any.
VOID SendQueueInit(_Out_ PSEND_QUEUE Queue);
BOOLEAN SendQueueIsEmpty(_In_ const SEND_QUEUE *Queue);
VOID SendQueuePushTail(_Inout_ PSEND_QUEUE Queue, _In_ PSEND_DESCRIPTOR Descriptor);
// Returns the new count.
LONG SendQueuePushHead(_Inout_ PSEND_QUEUE Queue, _In_ PSEND_DESCRIPTOR Descriptor);
// The caller tests SendQueueIsEmpty first.
PSEND_DESCRIPTOR SendQueuePopHead(_Inout_ PSEND_QUEUE Queue);

// Every queued descriptor as one chain through ChainLink, in queue order;
// NULL when the queue is empty, which it is afterwards.
PSEND_DESCRIPTOR SendQueueTakeAll(_Inout_ PSEND_QUEUE Queue);

// Appends every descriptor of a ChainLink chain, in chain order.
VOID SendQueueAppendChain(_Inout_ PSEND_QUEUE Queue, _In_opt_ PSEND_DESCRIPTOR Chain);
