// Arbiter: its life, its worker, the contexts and the context switch.
#include "sharing/arbiter.h"

#include "driver/utility.h"
#include "sharing/hw_proxy.h"

// ---- Lock -------------------------------------------------------------------

_Use_decl_annotations_
VOID ArbiterLock(PHW_ARBITER Arbiter)
{
    // The old IRQL goes into a local first and is stored in the arbiter only once the lock is
    // owned. Writing SavedIrql earlier could overwrite the value the current holder still needs
    // for its release.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Arbiter->Lock);

    Arbiter->SavedIrql = irql;
    Arbiter->LockHeld = 1;
}

// Must run on the thread that took the lock. SavedIrql is read before the release, because the
// next owner overwrites it as soon as the lock is free.
_Use_decl_annotations_
VOID ArbiterUnlock(PHW_ARBITER Arbiter)
{
    KIRQL irql = Arbiter->SavedIrql;

    Arbiter->LockHeld = 0;
    KeReleaseSpinLock(&Arbiter->Lock, irql);
}

// Takes the lock once none of Busy is set in the flags.
static VOID ArbiterLockWhenClear(PHW_ARBITER Arbiter, ULONG Busy)
{
    // Returns with the lock held and with every bit of Busy clear, so the caller can act on that
    // state before anyone else changes it.
    ArbiterLock(Arbiter);
    while ((Arbiter->Flags & Busy) != 0) {
        // The lock has to be dropped for the sleep: whoever set the flag needs it to clear the
        // flag, and NdisMSleep may only be called at PASSIVE_LEVEL, not at the raised IRQL of a
        // spin lock holder.
        ArbiterUnlock(Arbiter);
        NdisMSleep(PROXY_SLEEP_US);
        ArbiterLock(Arbiter);
    }
}

_Use_decl_annotations_
VOID ArbiterLockWhenIdle(PHW_ARBITER Arbiter)
{
    PAGED_CODE();

    ArbiterLockWhenClear(Arbiter, ARBITER_FLAG_SWITCHING);
}

// Returns once no work item of the arbiter is queued or running.
static VOID ArbiterWaitWorkDone(PHW_ARBITER Arbiter)
{
    ULONG outstanding;

    // Polls about once a millisecond. The worker leaves only on the stop event, so if it was
    // started and ArbiterStop has not been called, this loop never ends.
    for (;;) {
        ArbiterLock(Arbiter);
        outstanding = Arbiter->OutstandingWorkItems;
        ArbiterUnlock(Arbiter);
        if (outstanding == 0) {
            return;
        }
        NdisMSleep(1000);
    }
}

// ---- Contexts ----------------------------------------------------------------------------

static VOID ContextInitialize(PARBITER_CONTEXT Context, BOOLEAN InUse)
{
    // Only resets the slot; members still linked to it are not detached. The caller also keeps
    // ContextsInUse in step.
    Context->InUse = InUse;
    // A self-linked entry makes RemoveEntryList harmless on a context that is in no queue.
    // ArbiterReleaseContext and ArbiterMakeContextActive both depend on this, since the default
    // and the active context are not queued.
    InitializeListHead(&Context->QueueLink);
    Context->MemberCount = 0;
    InitializeListHead(&Context->MemberList);
    NdisZeroMemory(&Context->Requirement, sizeof(CONTEXT_REQUIREMENT));
}

// A proxy's requirement on its context: every proxy reports all zero.
static VOID ProxyGetRequirement(PHW_PROXY Proxy, PCONTEXT_REQUIREMENT Requirement)
{
    UNREFERENCED_PARAMETER(Proxy);
    NdisZeroMemory(Requirement, sizeof(CONTEXT_REQUIREMENT));
}

// A context's requirement: the merge of its members' in member order, the
// values of the first and the flags of all; all zero when empty.
static VOID ContextComputeRequirement(PARBITER_CONTEXT Context)
{
    CONTEXT_REQUIREMENT merged;
    CONTEXT_REQUIREMENT member;
    PLIST_ENTRY entry;

    NdisZeroMemory(&merged, sizeof(merged));
    for (entry = Context->MemberList.Flink; entry != &Context->MemberList; entry = entry->Flink) {
        ProxyGetRequirement(CONTAINING_RECORD(entry, HW_PROXY, ContextLink), &member);
        if (entry == Context->MemberList.Flink) {
            merged = member;
        } else {
            merged.Flags |= member.Flags;
        }
    }
    Context->Requirement = merged;
}

// Both values must match and no flag may be set on both sides: flags 0x1 and 0x2 go together and
// merge to 0x3, which then refuses another 0x1. As every proxy reports zeros, any two contexts
// currently pass.
static BOOLEAN RequirementsCompatible(const CONTEXT_REQUIREMENT *A, const CONTEXT_REQUIREMENT *B)
{
    return (BOOLEAN)(A->ValueA == B->ValueA && A->ValueB == B->ValueB && (A->Flags & B->Flags) == 0);
}

// Leaves the context's Requirement stale, so callers recompute it afterwards. The proxy must
// already be out of its former context, because ContextLink can sit in only one member list.
static VOID ContextAppendProxy(PARBITER_CONTEXT Context, PHW_PROXY Proxy)
{
    InsertTailList(&Context->MemberList, &Proxy->ContextLink);
    Context->MemberCount++;
    Proxy->Context = Context;
}

// The first free context, in use with the proxy as its only member.
static PARBITER_CONTEXT ArbiterAcquireContext(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    PARBITER_CONTEXT context = NULL;
    ULONG i;

    for (i = 0; i < ARBITER_CONTEXT_COUNT; i++) {
        if (!Arbiter->Contexts[i].InUse) {
            context = &Arbiter->Contexts[i];
            break;
        }
    }
    // MacSlotClaim admits at most as many proxies as there are contexts.
    NT_ASSERT(context != NULL);
    // The new context is in no queue yet. The caller decides its role: the default context stays
    // unqueued, the others are appended to WaitingQueue.
    ContextInitialize(context, TRUE);
    ContextAppendProxy(context, Proxy);
    ContextComputeRequirement(context);
    Arbiter->ContextsInUse++;
    return context;
}

// Called when the last member has left. The slot can be handed out again at once, so the active
// and default pointers are cleared first; otherwise they would later name a context of some other
// proxy.
static VOID ArbiterReleaseContext(PHW_ARBITER Arbiter, PARBITER_CONTEXT Context)
{
    if (Arbiter->ActiveContext == Context) {
        Arbiter->ActiveContext = NULL;
    }
    if (Arbiter->DefaultContext == Context) {
        Arbiter->DefaultContext = NULL;
    }
    RemoveEntryList(&Context->QueueLink);
    ContextInitialize(Context, FALSE);
    Arbiter->ContextsInUse--;
}

// Takes the proxy out of its context and does nothing if it has none. The context may be released
// on the way, so a caller must not go on using it without checking InUse. The lock must be held.
static VOID ArbiterDetachProxy(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    PARBITER_CONTEXT context = Proxy->Context;

    if (context == NULL) {
        return;
    }
    RemoveEntryList(&Proxy->ContextLink);
    InitializeListHead(&Proxy->ContextLink);
    context->MemberCount--;
    Proxy->Context = NULL;
    if (IsListEmpty(&context->MemberList)) {
        ArbiterReleaseContext(Arbiter, context);
    } else {
        ContextComputeRequirement(context);
    }
}

// Gives a proxy that shares a context one of its own, at the tail of the waiting queue; the
// remaining members keep the old context and its role. A free slot exists because sharing leaves
// fewer contexts in use than there are proxies: three proxies with two sharing occupy two.
_Use_decl_annotations_
VOID ArbiterSplitProxyContext(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    PARBITER_CONTEXT context;

    if (Proxy->Context == NULL || Proxy->Context->MemberCount < 2) {
        return;
    }
    ArbiterDetachProxy(Arbiter, Proxy);
    context = ArbiterAcquireContext(Arbiter, Proxy);
    InsertTailList(&Arbiter->WaitingQueue, &context->QueueLink);
}

// Moves every member of From, first to last, into To; From is released
// when its last member leaves.
static VOID ArbiterMergeContexts(PHW_ARBITER Arbiter, PARBITER_CONTEXT From, PARBITER_CONTEXT To)
{
    PHW_PROXY proxy;

    // InUse is tested as well because detaching the last member releases From. Each proxy is
    // detached before it is appended, since both lists use the same link.
    while (From->InUse && !IsListEmpty(&From->MemberList)) {
        proxy = CONTAINING_RECORD(From->MemberList.Flink, HW_PROXY, ContextLink);
        ArbiterDetachProxy(Arbiter, proxy);
        ContextAppendProxy(To, proxy);
    }
    ContextComputeRequirement(To);
}

// Joins every waiting context to the first compatible kept one; TRUE when
// the number of contexts changed. Only with more than two in use.
static BOOLEAN ArbiterMergeCompatibleContexts(PHW_ARBITER Arbiter)
{
    PARBITER_CONTEXT kept[ARBITER_CONTEXT_COUNT];
    PARBITER_CONTEXT context;
    ULONG keptCount = 0;
    ULONG inUse = Arbiter->ContextsInUse;
    ULONG i;
    BOOLEAN merged;

    // One context is normally the default, which is never merged, so with two in use there is no
    // pair left to join.
    if (inUse <= 2) {
        return FALSE;
    }
    // The active context is offered first, so waiting contexts join it in preference to each
    // other. The default is left out even when active, which keeps the control proxy's context to
    // itself.
    if (Arbiter->ActiveContext != NULL && Arbiter->ActiveContext != Arbiter->DefaultContext) {
        kept[keptCount++] = Arbiter->ActiveContext;
    }
    while (!IsListEmpty(&Arbiter->WaitingQueue)) {
        context = CONTAINING_RECORD(RemoveHeadList(&Arbiter->WaitingQueue), ARBITER_CONTEXT, QueueLink);
        // The removed entry still points into the queue. It is self-linked here because a merge
        // releases this context, and the release unlinks QueueLink a second time.
        InitializeListHead(&context->QueueLink);
        merged = FALSE;
        for (i = 0; i < keptCount; i++) {
            ContextComputeRequirement(context);
            ContextComputeRequirement(kept[i]);
            if (RequirementsCompatible(&context->Requirement, &kept[i]->Requirement)) {
                ArbiterMergeContexts(Arbiter, context, kept[i]);
                merged = TRUE;
                break;
            }
        }
        if (!merged) {
            kept[keptCount++] = context;
        }
    }
    for (i = 0; i < keptCount; i++) {
        // The active context was placed in kept only as a merge target. Queueing it would make it
        // active and waiting at once. The others go back in their former order.
        if (kept[i] != Arbiter->ActiveContext) {
            InsertTailList(&Arbiter->WaitingQueue, &kept[i]->QueueLink);
        }
    }
    // The added one stands for the default context. With the default, active A and waiting B and
    // C, inUse is 4; B and C both join A, keptCount is 1, and 2 != 4 gives TRUE. Had none been
    // compatible, keptCount would be 3 and the result FALSE.
    return (BOOLEAN)(keptCount + 1 != inUse);
}

// The first waiting context with a member that wants the hardware; the
// active one when nothing waits; NULL when no waiting member wants it.
static PARBITER_CONTEXT ArbiterPickNextContext(PHW_ARBITER Arbiter)
{
    // Runs with the lock held, so ProxyWantsHardware is called at DISPATCH_LEVEL and must not
    // block. Queue order sets the priority, and one interested member is enough to select its
    // whole context.
    PLIST_ENTRY queueEntry;
    PLIST_ENTRY memberEntry;
    PARBITER_CONTEXT context;

    if (IsListEmpty(&Arbiter->WaitingQueue)) {
        return Arbiter->ActiveContext;
    }
    for (queueEntry = Arbiter->WaitingQueue.Flink; queueEntry != &Arbiter->WaitingQueue;
         queueEntry = queueEntry->Flink) {
        context = CONTAINING_RECORD(queueEntry, ARBITER_CONTEXT, QueueLink);
        for (memberEntry = context->MemberList.Flink; memberEntry != &context->MemberList;
             memberEntry = memberEntry->Flink) {
            if (ProxyWantsHardware(CONTAINING_RECORD(memberEntry, HW_PROXY, ContextLink))) {
                return context;
            }
        }
    }
    return NULL;
}

// The old context goes to the tail, which makes the contexts take turns: with A active and B, C
// waiting, switching to B leaves C, A in the queue. The default is not queued, so it becomes
// active again only when a caller names it as the target.
static VOID ArbiterMakeContextActive(PHW_ARBITER Arbiter, PARBITER_CONTEXT Old, PARBITER_CONTEXT New)
{
    RemoveEntryList(&New->QueueLink);
    InitializeListHead(&New->QueueLink);
    Arbiter->ActiveContext = New;
    if (Old != NULL && Old != Arbiter->DefaultContext) {
        InsertTailList(&Arbiter->WaitingQueue, &Old->QueueLink);
    }
}

static PHW_PROXY ContextFirstProxy(PARBITER_CONTEXT Context)
{
    if (Context == NULL || IsListEmpty(&Context->MemberList)) {
        return NULL;
    }
    return CONTAINING_RECORD(Context->MemberList.Flink, HW_PROXY, ContextLink);
}

// Entered and left with the lock held, but the callbacks run without it, so they may take it
// themselves. Arbiter state read before this call can have changed by the time it returns.
_Use_decl_annotations_
VOID ContextForEachProxy(PHW_ARBITER Arbiter, PARBITER_CONTEXT Context, ARBITER_PROXY_CALLBACK Callback,
                         ULONG SwitchFlags)
{
    PHW_PROXY members[ARBITER_CONTEXT_COUNT];
    ULONG count = 0;
    ULONG i;
    PLIST_ENTRY entry;

    // The members are taken while the lock is held; a proxy leaves only
    // once no switch runs, so each stays valid through the calls.
    for (entry = Context->MemberList.Flink; entry != &Context->MemberList && count < ARBITER_CONTEXT_COUNT;
         entry = entry->Flink) {
        members[count++] = CONTAINING_RECORD(entry, HW_PROXY, ContextLink);
    }
    ArbiterUnlock(Arbiter);
    for (i = 0; i < count; i++) {
        Callback(members[i], SwitchFlags);
    }
    ArbiterLock(Arbiter);
}

// Entered and left with the lock held, though it is dropped several times between.
// ARBITER_FLAG_SWITCHING guards those gaps, so it must be clear on entry: if two switches
// overlapped, the first to finish would clear the flag for both. The order is deactivate the old
// members, program the new, update owner and active context, then activate.
_Use_decl_annotations_
VOID ArbiterSwitchContext(PHW_ARBITER Arbiter, PARBITER_CONTEXT Target, BOOLEAN RerunIfSame, ULONG SwitchFlags)
{
    PARBITER_CONTEXT old;
    PHW_PROXY forced = NULL;
    PHW_PROXY control = NULL;
    BOOLEAN alreadyActive = FALSE;

    Arbiter->Flags |= ARBITER_FLAG_SWITCHING;
    old = Arbiter->ActiveContext;
    if (Target == NULL) {
        Target = ArbiterPickNextContext(Arbiter);
    }
    // RerunIfSame is for an active context whose membership changed. With A active and B merged
    // into it, the queue is empty, A is picked again, and only a full rerun gets B's proxy its
    // activation call.
    if (old != NULL && Target == old) {
        if (!RerunIfSame) {
            Arbiter->Flags &= ~ARBITER_FLAG_SWITCHING;
            return;
        }
        alreadyActive = TRUE;
    }
    if (Target == NULL) {
        Arbiter->Flags &= ~ARBITER_FLAG_SWITCHING;
        return;
    }

    // Both proxies are looked up before the first callback, while the lock has been held without a
    // break. A forced switch to a different proxy ends the earlier forcing here, before any member
    // is deactivated.
    if ((SwitchFlags & CONTEXT_SWITCH_FORCE) != 0) {
        forced = ContextFirstProxy(Target);
        control = ContextFirstProxy(Arbiter->DefaultContext);
        if (Arbiter->ForcedProxy != NULL && Arbiter->ForcedProxy != forced) {
            Arbiter->ForcedProxy = NULL;
        }
    }
    if (old != NULL) {
        ContextForEachProxy(Arbiter, old, ProxyContextDeactivated, 0);
    }
    ArbiterUnlock(Arbiter);
    ArbiterLock(Arbiter);

    // Programming the device for the context sends nothing: the MAC slots
    // already carry everything the device needs.
    ContextForEachProxy(Arbiter, Target, ProxyContextProgrammed, 0);

    // A forced switch to the control proxy leaves ForcedProxy NULL, so it serves to end forcing.
    // Force wins over grant: with both flags set, ExclusiveOwner is not touched. Either field is
    // set before the activation callbacks run.
    if ((SwitchFlags & CONTEXT_SWITCH_FORCE) != 0) {
        if (forced != control) {
            Arbiter->ForcedProxy = forced;
        }
    } else if ((SwitchFlags & CONTEXT_SWITCH_GRANT) != 0) {
        Arbiter->ExclusiveOwner = ContextFirstProxy(Target);
    }
    // On a rerun old and Target are the same context, and this call would put the active context
    // into the waiting queue.
    if (!alreadyActive) {
        ArbiterMakeContextActive(Arbiter, old, Target);
    }
    ArbiterUnlock(Arbiter);
    ArbiterLock(Arbiter);

    // Only this pass receives SwitchFlags; the deactivation and programming passes get 0. The
    // switching flag falls after the last callback, which is what lets waiting unregistrations
    // proceed.
    ContextForEachProxy(Arbiter, Target, ProxyContextActivated, SwitchFlags);
    Arbiter->Flags &= ~ARBITER_FLAG_SWITCHING;
}

// The worker's re-examination: merge, then bring on a waiting context that
// wants the hardware. Nothing while suspended or while someone owns the device.
static VOID ArbiterPeriodicSwitch(PHW_ARBITER Arbiter)
{
    BOOLEAN merged;

    // The suspended and owner checks, the merge and the raising of the switching flag all happen
    // under this one hold of the lock, so no owner can appear between the check and the start of
    // the switch.
    ArbiterLockWhenIdle(Arbiter);
    if ((Arbiter->Flags & ARBITER_FLAG_SUSPENDED) == 0 && Arbiter->ExclusiveOwner == NULL) {
        merged = ArbiterMergeCompatibleContexts(Arbiter);
        ArbiterSwitchContext(Arbiter, NULL, merged, 0);
    }
    ArbiterUnlock(Arbiter);
}

// The arbiter's worker: one NDIS I/O work item for the arbiter's life.
static VOID ArbiterWorker(PVOID WorkItemContext, NDIS_HANDLE NdisIoWorkItemHandle)
{
    PHW_ARBITER arbiter = (PHW_ARBITER)WorkItemContext;
    PVOID objects[3];
    LARGE_INTEGER timeout;
    NTSTATUS status;

    UNREFERENCED_PARAMETER(NdisIoWorkItemHandle);
    PAGED_CODE();

    // The position in this array is the offset from STATUS_WAIT_0 tested below, so the order here
    // and the comparisons must change together.
    objects[0] = &arbiter->StopEvent;
    objects[1] = &arbiter->SwitchEvent;
    objects[2] = &arbiter->ExclusiveRequestEvent;
    for (;;) {
        timeout.QuadPart = ARBITER_SWITCH_INTERVAL;
        status = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, NULL);
        if (status == STATUS_WAIT_0) {
            ArbiterLock(arbiter);
            // Once this count reaches zero, ArbiterFree may free the arbiter. Apart from the
            // unlock, nothing may touch it after this point.
            arbiter->OutstandingWorkItems--;
            ArbiterUnlock(arbiter);
            return;
        }
        if (status == STATUS_WAIT_0 + 1 || status == STATUS_TIMEOUT) {
            ArbiterPeriodicSwitch(arbiter);
        } else if (status == STATUS_WAIT_0 + 2) {
            ArbiterGrantExclusive(arbiter);
        }
    }
}

// ---- Life ----------------------------------------------------------------------------------

static VOID ArbiterInitializeEvents(PHW_ARBITER Arbiter)
{
    // The switch and request events reset themselves when a wait takes them, so several signals
    // before the worker wakes count as one. The stop event stays set, so a stop signalled in the
    // middle of a switch is still seen at the next wait.
    KeInitializeEvent(&Arbiter->SwitchEvent, SynchronizationEvent, FALSE);
    KeInitializeEvent(&Arbiter->StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Arbiter->ExclusiveRequestEvent, SynchronizationEvent, FALSE);
}

// Also cleans up after a failed ArbiterAllocate, hence the tests for missing work items. The
// worker must have ended.
static VOID ArbiterRelease(PHW_ARBITER Arbiter)
{
    PARBITER_REQUEST_NODE node;

    if (Arbiter->WorkerWorkItem != NULL) {
        NdisFreeIoWorkItem(Arbiter->WorkerWorkItem);
    }
    if (Arbiter->NotificationWorkItem != NULL) {
        NdisFreeIoWorkItem(Arbiter->NotificationWorkItem);
    }
    while (!IsListEmpty(&Arbiter->RequestList)) {
        node = CONTAINING_RECORD(RemoveHeadList(&Arbiter->RequestList), ARBITER_REQUEST_NODE, Links);
        // The embedded node is part of the arbiter's own memory and goes with it. The reserved
        // record is skipped in the loop and freed once afterwards, whether or not a node refers to
        // it.
        if (node != &Arbiter->EmbeddedRequestNode) {
            if (node->Record != Arbiter->ReservedRequest) {
                NdisFreeMemory(node->Record, 0, 0);
            }
            NdisFreeMemory(node, 0, 0);
        }
    }
    MemoryFreeIfSet(Arbiter->ReservedRequest);
    NdisFreeMemory(Arbiter, 0, 0);
}

_Use_decl_annotations_
NDIS_STATUS ArbiterAllocate(NDIS_HANDLE NdisHandle, PHW_ARBITER *Arbiter, PADAPTER Adapter)
{
    PHW_ARBITER arbiter;
    ULONG i;

    PAGED_CODE();

    *Arbiter = NULL;
    if (MemoryAllocateZeroed(NdisHandle, sizeof(HW_ARBITER), (PVOID *)&arbiter) != NDIS_STATUS_SUCCESS) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The lists are set up before anything else can fail, because ArbiterRelease walks RequestList
    // on the error paths.
    InitializeListHead(&arbiter->MemberList);
    InitializeListHead(&arbiter->WaitingQueue);
    InitializeListHead(&arbiter->RequestList);
    InitializeListHead(&arbiter->NotificationQueue);
    for (i = 0; i < ARBITER_CONTEXT_COUNT; i++) {
        ContextInitialize(&arbiter->Contexts[i], FALSE);
    }
    KeInitializeSpinLock(&arbiter->Lock);
    ArbiterInitializeEvents(arbiter);
    arbiter->NdisHandle = NdisHandle;
    arbiter->Adapter = Adapter;

    if (MemoryAllocateZeroed(NdisHandle, sizeof(ARBITER_REQUEST), (PVOID *)&arbiter->ReservedRequest) !=
        NDIS_STATUS_SUCCESS) {
        ArbiterRelease(arbiter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ArbiterResetReservedRequest(arbiter);
    arbiter->WorkerWorkItem = NdisAllocateIoWorkItem(NdisHandle);
    arbiter->NotificationWorkItem = NdisAllocateIoWorkItem(NdisHandle);
    // Both allocations are tried before the check; if just one succeeded, ArbiterRelease frees
    // that one.
    if (arbiter->WorkerWorkItem == NULL || arbiter->NotificationWorkItem == NULL) {
        ArbiterRelease(arbiter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    arbiter->WorkerEnabled = TRUE;
    *Arbiter = arbiter;
    return NDIS_STATUS_SUCCESS;
}

// Puts the arbiter back to its initial state and starts the worker. Contexts are wiped without
// detaching members, so proxies must register after this call, and the worker of an earlier start
// must have ended because its count and events are overwritten.
_Use_decl_annotations_
NDIS_STATUS ArbiterStart(PHW_ARBITER Arbiter, PDEVICE_CONTEXT Device)
{
    ULONG i;

    PAGED_CODE();

    Arbiter->Device = Device;
    Arbiter->OutstandingWorkItems = 0;
    Arbiter->ActiveContext = NULL;
    Arbiter->DefaultContext = NULL;
    Arbiter->ExclusiveOwner = NULL;
    Arbiter->ForcedProxy = NULL;
    Arbiter->Flags = 0;
    Arbiter->ContextsInUse = 0;
    Arbiter->NotificationQueued = FALSE;
    ArbiterResetReservedRequest(Arbiter);
    InitializeListHead(&Arbiter->WaitingQueue);
    for (i = 0; i < ARBITER_CONTEXT_COUNT; i++) {
        ContextInitialize(&Arbiter->Contexts[i], FALSE);
    }
    // Needed on a restart: the stop event would still be set from the last ArbiterStop, and the
    // new worker would exit on its first wait.
    ArbiterInitializeEvents(Arbiter);
    NdisZeroMemory(&Arbiter->RememberedNotification, sizeof(ARBITER_NOTIFICATION));

    if (Arbiter->WorkerEnabled) {
        // Counted before queueing, so the worker's decrement cannot come first and ArbiterFree
        // cannot see zero while the item is pending.
        Arbiter->OutstandingWorkItems++;
        NdisQueueIoWorkItem(Arbiter->WorkerWorkItem, ArbiterWorker, Arbiter);
        // Makes the worker's first wait return at once instead of after a full interval. The event
        // stays signalled until that wait, however late the work item starts.
        KeSetEvent(&Arbiter->SwitchEvent, IO_NO_INCREMENT, FALSE);
    }
    return NDIS_STATUS_SUCCESS;
}

// Only signals the worker and returns without waiting for it; the wait is in ArbiterFree.
_Use_decl_annotations_
VOID ArbiterStop(PHW_ARBITER Arbiter)
{
    KeSetEvent(&Arbiter->StopEvent, IO_NO_INCREMENT, FALSE);
}

_Use_decl_annotations_
VOID ArbiterFree(PHW_ARBITER Arbiter)
{
    PAGED_CODE();

    if (Arbiter == NULL) {
        return;
    }
    ArbiterWaitWorkDone(Arbiter);
    ArbiterRelease(Arbiter);
}

// ---- Membership ------------------------------------------------------------------------------

// Sets the exclusive-request event when a proxy's leaving calls for the
// next grant.
static VOID ArbiterWakeForGrant(PHW_ARBITER Arbiter, BOOLEAN Wake)
{
    if (Wake) {
        KeSetEvent(&Arbiter->ExclusiveRequestEvent, IO_NO_INCREMENT, FALSE);
    }
}

// The control proxy enters neither MemberList nor WaitingQueue, so the periodic switch does not
// select its context from the queue. It is reached through DefaultContext.
_Use_decl_annotations_
NDIS_STATUS ArbiterRegisterControlProxy(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    PAGED_CODE();

    ArbiterLock(Arbiter);
    Arbiter->DefaultContext = ArbiterAcquireContext(Arbiter, Proxy);
    ArbiterUnlock(Arbiter);
    return NDIS_STATUS_SUCCESS;
}

// The proxy gets its own context at the end of the waiting queue and is not active yet. A later
// periodic pass may merge that context or switch to it.
_Use_decl_annotations_
NDIS_STATUS ArbiterRegisterProxy(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    ARBITER_NOTIFICATION remembered;
    PARBITER_CONTEXT context;

    PAGED_CODE();

    ArbiterLock(Arbiter);
    InsertTailList(&Arbiter->MemberList, &Proxy->MemberLink);
    context = ArbiterAcquireContext(Arbiter, Proxy);
    InsertTailList(&Arbiter->WaitingQueue, &context->QueueLink);
    // Copied under the lock and delivered after it is released, so the proxy's handler does not
    // run while the spin lock is held. A NULL Originator means nothing is remembered.
    remembered = Arbiter->RememberedNotification;
    ArbiterUnlock(Arbiter);

    if (remembered.Originator != NULL) {
        (VOID)ProxyReceiveNotification(Proxy, &remembered);
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS ArbiterUnregisterControlProxy(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    BOOLEAN wake;

    PAGED_CODE();

    // A running switch holds proxy pointers outside the lock, in the array of ContextForEachProxy.
    // Waiting for both flags keeps the proxy in place until such calls are over.
    ArbiterLockWhenClear(Arbiter, ARBITER_FLAG_SWITCHING | ARBITER_FLAG_DELIVERING);
    ArbiterDetachProxy(Arbiter, Proxy);
    wake = ArbiterRemoveProxyRequests(Arbiter, Proxy);
    ArbiterUnlock(Arbiter);
    ArbiterWakeForGrant(Arbiter, wake);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS ArbiterUnregisterProxy(PHW_ARBITER Arbiter, PHW_PROXY Proxy)
{
    BOOLEAN wake;

    PAGED_CODE();

    ArbiterLockWhenClear(Arbiter, ARBITER_FLAG_SWITCHING | ARBITER_FLAG_DELIVERING);
    ArbiterDetachProxy(Arbiter, Proxy);
    RemoveEntryList(&Proxy->MemberLink);
    InitializeListHead(&Proxy->MemberLink);
    // Without this, the next proxy to register would be handed a notification whose originator has
    // already left.
    if (Arbiter->RememberedNotification.Originator == Proxy) {
        NdisZeroMemory(&Arbiter->RememberedNotification, sizeof(ARBITER_NOTIFICATION));
    }
    // The result is kept and acted on after the unlock: the event lets the worker grant access to
    // the next requester when this proxy's departure makes that necessary.
    wake = ArbiterRemoveProxyRequests(Arbiter, Proxy);
    ArbiterUnlock(Arbiter);
    ArbiterWakeForGrant(Arbiter, wake);
    return NDIS_STATUS_SUCCESS;
}

// Only stops later periodic passes. A switch already under way runs to its end, and the worker
// keeps waking but does no merge or switch.
_Use_decl_annotations_
VOID ArbiterSuspend(PHW_ARBITER Arbiter)
{
    ArbiterLock(Arbiter);
    Arbiter->Flags |= ARBITER_FLAG_SUSPENDED;
    ArbiterUnlock(Arbiter);
}

// Does not signal the worker, so periodic switching picks up at its next wake-up, through the
// switch event or the timeout.
_Use_decl_annotations_
VOID ArbiterResume(PHW_ARBITER Arbiter)
{
    ArbiterLock(Arbiter);
    Arbiter->Flags &= ~ARBITER_FLAG_SUSPENDED;
    ArbiterUnlock(Arbiter);
}
