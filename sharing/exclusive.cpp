// Exclusive access: the arbiter's request list, the grant, the forced
// activation of a port's context and the caller-routine request.
#include "sharing/exclusive.h"

#include "driver/utility.h"
#include "sharing/arbiter.h"
#include "sharing/hw_proxy.h"

// Queues requests for the device and gives it to one proxy at a time. A request is put on the
// arbiter's list and, unless it is granted at once, sets ExclusiveRequestEvent;
// ArbiterGrantExclusive then takes the oldest request whose proxy still has a context and
// activates that context. A granted record stays listed until it is released, and the release that
// uses it up clears the owner and sets the event again. The list, the owner and the forced proxy
// are shared under the arbiter lock, which is taken inside the proxy lock. ProxyRunExclusive
// builds on this to queue a routine for the proxy's worker.
_Use_decl_annotations_
VOID ArbiterResetReservedRequest(PHW_ARBITER Arbiter)
{
    Arbiter->ReservedRequest->Proxy = NULL;
    Arbiter->ReservedRequest->Count = 0;
    Arbiter->EmbeddedRequestNode.Links.Flink = NULL;
    Arbiter->EmbeddedRequestNode.Links.Blink = NULL;
    Arbiter->EmbeddedRequestNode.Type = 0;
    // The node keeps pointing at the reserved record, so a must-not-fail request only has to fill
    // the record and link the node.
    Arbiter->EmbeddedRequestNode.Record = Arbiter->ReservedRequest;
}

// The proxy's first node in list order, or NULL.
static PARBITER_REQUEST_NODE ArbiterFindRequest(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    PLIST_ENTRY entry;
    PARBITER_REQUEST_NODE node;

    for (entry = Arbiter->RequestList.Flink; entry != &Arbiter->RequestList; entry = entry->Flink) {
        node = CONTAINING_RECORD(entry, ARBITER_REQUEST_NODE, Links);
        if (node->Record->Proxy == Proxy) {
            return node;
        }
    }
    return NULL;
}

// A new record {Proxy, Count} with its node, or NULL.
static PARBITER_REQUEST_NODE ArbiterNewRequest(PHW_ARBITER Arbiter, PHW_PROXY Proxy, ULONG Count)
{
    PARBITER_REQUEST record;
    PARBITER_REQUEST_NODE node;

    if (MemoryAllocateZeroed(Arbiter->NdisHandle, sizeof(ARBITER_REQUEST), (PVOID *)&record) != NDIS_STATUS_SUCCESS) {
        return NULL;
    }
    if (MemoryAllocateZeroed(Arbiter->NdisHandle, sizeof(ARBITER_REQUEST_NODE), (PVOID *)&node) !=
        NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(record, 0, 0);
        return NULL;
    }
    record->Proxy = Proxy;
    record->Count = Count;
    node->Type = 0;
    node->Record = record;
    return node;
}

// Adds one request of the proxy; arbiter lock held. A proxy outside the
// default context keeps one record whose count rises; the control proxy
// gets a record per request.
static NDIS_STATUS ArbiterAddRequest(PHW_ARBITER Arbiter, PHW_PROXY Proxy, BOOLEAN MustNotFail)
{
    PARBITER_REQUEST_NODE node = NULL;
    PARBITER_REQUEST_NODE replacement;

    // The control proxy skips the lookup, so two requests from it make two records of count 1,
    // each released and granted on its own.
    if (Proxy->Context != Arbiter->DefaultContext) {
        node = ArbiterFindRequest(Arbiter, Proxy);
    }
    if (node != NULL) {
        if (node->Record != Arbiter->ReservedRequest) {
            node->Record->Count++;
            return NDIS_STATUS_SUCCESS;
        }
        // The reserved record must be free for the next must-not-fail
        // request: an allocated one takes its place in the list.
        replacement = ArbiterNewRequest(Arbiter, Proxy, node->Record->Count + 1);
        if (replacement == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Splices the replacement in at the old node's place; adding it at the tail would cost the
        // proxy its turn in arrival order.
        replacement->Links.Flink = node->Links.Flink;
        replacement->Links.Blink = node->Links.Blink;
        node->Links.Blink->Flink = &replacement->Links;
        node->Links.Flink->Blink = &replacement->Links;
        // Must follow the splice and the copy of the count, because it clears both the embedded
        // node's links and the reserved record.
        ArbiterResetReservedRequest(Arbiter);
        return NDIS_STATUS_SUCCESS;
    }
    // Nothing is allocated on this path: the record and the node both belong to the arbiter.
    if (MustNotFail) {
        Arbiter->ReservedRequest->Proxy = Proxy;
        Arbiter->ReservedRequest->Count = 1;
        InsertTailList(&Arbiter->RequestList, &Arbiter->EmbeddedRequestNode.Links);
        return NDIS_STATUS_SUCCESS;
    }
    node = ArbiterNewRequest(Arbiter, Proxy, 1);
    if (node == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InsertTailList(&Arbiter->RequestList, &node->Links);
    return NDIS_STATUS_SUCCESS;
}

// Unlinks a node and frees it with its record; the reserved ones are reset.
static VOID ArbiterDeleteRequest(PHW_ARBITER Arbiter, PARBITER_REQUEST_NODE Node)
{
    // Unlinking comes first, since the reset below clears the links of the embedded node.
    RemoveEntryList(&Node->Links);
    // The embedded node is part of the arbiter's own memory and must not reach NdisFreeMemory.
    if (Node == &Arbiter->EmbeddedRequestNode) {
        ArbiterResetReservedRequest(Arbiter);
        return;
    }
    if (Node->Record == Arbiter->ReservedRequest) {
        ArbiterResetReservedRequest(Arbiter);
    } else {
        NdisFreeMemory(Node->Record, 0, 0);
    }
    NdisFreeMemory(Node, 0, 0);
}

_Use_decl_annotations_
NDIS_STATUS ArbiterRequestExclusive(PHW_ARBITER Arbiter, PHW_PROXY Proxy, BOOLEAN MustNotFail)
{
    NDIS_STATUS status;

    ArbiterLock(Arbiter);
    // The request is on the list even when it is then granted at once, so a return of 0 needs a
    // matching release just as a pending one does.
    status = ArbiterAddRequest(Arbiter, Proxy, MustNotFail);
    if (status != NDIS_STATUS_SUCCESS) {
        ArbiterUnlock(Arbiter);
        return status;
    }
    // While a forced proxy is set, it alone is granted at once; even the exclusive owner is told
    // to wait.
    if (Arbiter->ForcedProxy != NULL) {
        status = (Arbiter->ForcedProxy == Proxy) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_PENDING;
    } else {
        // An owner in the default context still gets pending, so each further request of the
        // control proxy waits for a grant of its own.
        status = (Arbiter->ExclusiveOwner == Proxy && Proxy->Context != Arbiter->DefaultContext)
                     ? NDIS_STATUS_SUCCESS
                     : NDIS_STATUS_PENDING;
    }
    ArbiterUnlock(Arbiter);
    if (status == NDIS_STATUS_PENDING) {
        KeSetEvent(&Arbiter->ExclusiveRequestEvent, IO_NO_INCREMENT, FALSE);
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS ArbiterReleaseExclusive(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    PARBITER_REQUEST_NODE node;
    BOOLEAN wake = FALSE;

    ArbiterLock(Arbiter);
    node = ArbiterFindRequest(Arbiter, Proxy);
    // The order of the tests keeps a count of 0 from wrapping. With a count of 2, the first
    // release leaves 1 and returns pending; the second reaches 0 and goes on to delete the record.
    if (node == NULL || node->Record->Count == 0 || --node->Record->Count != 0) {
        ArbiterUnlock(Arbiter);
        return NDIS_STATUS_PENDING;
    }
    // Ownership ends with this one record: if the control proxy has another request listed, that
    // one waits for a new grant. When a different proxy owns the device, no wake is needed, as
    // that owner's release brings it.
    if (Arbiter->ExclusiveOwner == Proxy) {
        Arbiter->ExclusiveOwner = NULL;
        wake = TRUE;
    } else if (Arbiter->ExclusiveOwner == NULL) {
        wake = TRUE;
    }
    ArbiterDeleteRequest(Arbiter, node);
    ArbiterUnlock(Arbiter);
    if (wake) {
        KeSetEvent(&Arbiter->ExclusiveRequestEvent, IO_NO_INCREMENT, FALSE);
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
BOOLEAN ArbiterRemoveProxyRequests(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    PARBITER_REQUEST_NODE node;
    BOOLEAN removed = FALSE;
    BOOLEAN removedHead = FALSE;

    // Loops because the control proxy can have several records, and a record leaves here whatever
    // its count.
    while ((node = ArbiterFindRequest(Arbiter, Proxy)) != NULL) {
        // Has to be tested before the deletion, which moves the list head on.
        if (&node->Links == Arbiter->RequestList.Flink) {
            removedHead = TRUE;
        }
        ArbiterDeleteRequest(Arbiter, node);
        removed = TRUE;
    }
    if (Arbiter->ExclusiveOwner == Proxy) {
        Arbiter->ExclusiveOwner = NULL;
    }
    if (Arbiter->ForcedProxy == Proxy) {
        Arbiter->ForcedProxy = NULL;
    }
    // With another proxy still the owner, removing a request from the middle of the list gives
    // FALSE, as the next grant is unchanged.
    return (BOOLEAN)(removed && (Arbiter->ExclusiveOwner == NULL || removedHead));
}

// Drops the oldest requests whose proxy has left its context (it is being
// stopped); the oldest remaining node, or NULL. Arbiter lock held.
static PARBITER_REQUEST_NODE ArbiterFirstGrantableRequest(PHW_ARBITER Arbiter)
{
    PARBITER_REQUEST_NODE node;

    while (!IsListEmpty(&Arbiter->RequestList)) {
        node = CONTAINING_RECORD(Arbiter->RequestList.Flink, ARBITER_REQUEST_NODE, Links);
        if (node->Record->Proxy->Context != NULL) {
            return node;
        }
        ArbiterDeleteRequest(Arbiter, node);
    }
    return NULL;
}

_Use_decl_annotations_
VOID ArbiterGrantExclusive(PHW_ARBITER Arbiter)
{
    PARBITER_REQUEST_NODE node;
    PHW_PROXY proxy;
    BOOLEAN periodic = FALSE;

    PAGED_CODE();

    ArbiterLockWhenIdle(Arbiter);
    // While there is an owner the request just stays listed; the owner's release sets the event
    // again.
    if (Arbiter->ExclusiveOwner == NULL) {
        node = ArbiterFirstGrantableRequest(Arbiter);
        if (node == NULL) {
            // With no request waiting, the worker is sent to a periodic switch instead; the event
            // is set only after the lock is released.
            periodic = TRUE;
        } else {
            proxy = node->Record->Proxy;
            // Comes before the comparison with the active context because it can change
            // proxy->Context: a proxy that shared the active context now has a waiting one and
            // takes the switch path.
            ArbiterSplitProxyContext(Arbiter, proxy);
            if (proxy->Context == Arbiter->ActiveContext) {
                // The context is already on the hardware, so its members are only told of the
                // grant. The owner and the switching flag are set first because
                // ContextForEachProxy drops the lock, and the flag holds off ArbiterLockWhenIdle
                // callers meanwhile.
                Arbiter->ExclusiveOwner = proxy;
                Arbiter->Flags |= ARBITER_FLAG_SWITCHING;
                ContextForEachProxy(Arbiter, proxy->Context, ProxyContextActivated, CONTEXT_SWITCH_GRANT);
                Arbiter->Flags &= ~ARBITER_FLAG_SWITCHING;
            } else {
                ArbiterSwitchContext(Arbiter, proxy->Context, FALSE, CONTEXT_SWITCH_GRANT);
            }
        }
    }
    ArbiterUnlock(Arbiter);
    if (periodic) {
        KeSetEvent(&Arbiter->SwitchEvent, IO_NO_INCREMENT, FALSE);
    }
}

_Use_decl_annotations_
VOID ArbiterActivateProxyContext(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    PAGED_CODE();

    ArbiterLockWhenIdle(Arbiter);
    ArbiterSplitProxyContext(Arbiter, Proxy);
    // Neither the current owner nor the waiting requests are looked at here, unlike in
    // ArbiterGrantExclusive.
    ArbiterSwitchContext(Arbiter, Proxy->Context, FALSE, CONTEXT_SWITCH_GRANT | CONTEXT_SWITCH_FORCE);
    ArbiterUnlock(Arbiter);
}

_Use_decl_annotations_
NDIS_STATUS ProxyRunExclusive(PHW_PROXY Proxy, PROXY_CALLER_ROUTINE Routine, PVOID Context,
                              PPROXY_STATUS_EVENT AbortEvent, BOOLEAN MustNotFail)
{
    PPENDING_OP_CALLBACK_PAYLOAD payload;
    NDIS_STATUS status;

    // The reserved payload was allocated with the proxy, so this path cannot run out of memory
    // before the submission.
    if (MustNotFail) {
        // Only the submission below writes the reserved payload, under the lock.
        ProxyLock(Proxy);
        payload = Proxy->ReservedPayload;
        payload->Routine = Routine;
        payload->Context = Context;
        payload->AbortEvent = AbortEvent;
        ProxyUnlock(Proxy);
    } else {
        status = MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(PENDING_OP_CALLBACK_PAYLOAD), (PVOID *)&payload);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        payload->Routine = Routine;
        payload->Context = Context;
        payload->AbortEvent = AbortEvent;
    }
    status = ProxySubmit(Proxy, PENDING_OP_CALLBACK, payload, FALSE, MustNotFail);
    // Only pending hands the payload to the queue. On 0 the caller runs the routine itself, so the
    // payload is given back here just as after a failure.
    if (status != NDIS_STATUS_PENDING) {
        // Nothing was queued: the payload is not needed.
        if (payload == Proxy->ReservedPayload) {
            // The reserved payload lives as long as the proxy, so it is reset for the next use and
            // not freed.
            ProxyLock(Proxy);
            ProxyResetReservedOp(Proxy);
            ProxyUnlock(Proxy);
        } else {
            NdisFreeMemory(payload, 0, 0);
        }
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS ProxyDropExclusive(PHW_PROXY Proxy)
{
    // Exclusive stays TRUE while the record still counts requests: after two requests, the first
    // drop leaves it set and the second clears it.
    if (ArbiterReleaseExclusive(Proxy->Arbiter, Proxy) == NDIS_STATUS_SUCCESS) {
        Proxy->Exclusive = FALSE;
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS ProxyReleaseExclusive(PHW_PROXY Proxy)
{
    // The proxy lock is taken before the arbiter lock, the same order as in a request; the reverse
    // order could deadlock.
    ProxyLock(Proxy);
    (VOID)ProxyDropExclusive(Proxy);
    ProxyUnlock(Proxy);
    return NDIS_STATUS_SUCCESS;
}
