// Pending operations: submission, the proxy's operation queue, its worker and
// the execution of each kind.
#include "sharing/pending_op.h"

#include "device/mac_slot.h"
#include "driver/utility.h"
#include "sharing/arbiter.h"
#include "sharing/hw_proxy.h"

// Tells ProxyWorker whether it may run an operation without exclusive access. Join, start, stop
// and hold fall to the default and need only the worker to reach them. A new kind also lands there
// until it is listed, so the worker would then run it without the grant.
_Use_decl_annotations_
BOOLEAN PendingOpNeedsExclusive(ULONG Type)
{
    switch (Type) {
    case PENDING_OP_CALLBACK:
    case PENDING_OP_RESET:
    case PENDING_OP_SET_CHANNEL:
    case PENDING_OP_SET_DEFAULT_KEY:
    case PENDING_OP_SET_PHY_ID:
    case PENDING_OP_SET_PHY_LIST:
    case PENDING_OP_SET_POWER_STATE:
        return TRUE;
    default:
        return FALSE;
    }
}

// Frees a payload and what it owns, by kind; never the reserved payload.
static VOID PendingOpFreePayload(PHW_PROXY Proxy, ULONG Type, PVOID Payload)
{
    // A hold carries no payload, and ProxyQueueBssOp comes here with NULL when its first
    // allocation failed.
    if (Payload == NULL) {
        return;
    }
    // What the payload points to is freed first, because the pointer to it is gone once the
    // payload itself is freed. The payloads are allocated zeroed, so a nested buffer that was
    // never allocated is NULL here and is skipped.
    switch (Type) {
    case PENDING_OP_JOIN_BSS:
    case PENDING_OP_START_BSS:
        MemoryFreeIfSet(((PPENDING_OP_JOIN_PAYLOAD)Payload)->Params);
        break;
    case PENDING_OP_CALLBACK:
        // The reserved payload belongs to the proxy and is used again for later callbacks, so only
        // a separately allocated callback payload goes on to the free below.
        if (Payload == Proxy->ReservedPayload) {
            return;
        }
        break;
    case PENDING_OP_SET_DEFAULT_KEY:
        MemoryFreeIfSet(((PPENDING_OP_DEFAULT_KEY_PAYLOAD)Payload)->Key);
        break;
    case PENDING_OP_SET_PHY_LIST:
        MemoryFreeIfSet(((PPENDING_OP_PHY_LIST_PAYLOAD)Payload)->PhyIds);
        break;
    default:
        break;
    }
    NdisFreeMemory(Payload, 0, 0);
}

// Frees an operation that is already off the queue. The payload goes first because its kind is
// read from the node. The reserved node is a field of HW_PROXY and not an allocation of its own,
// so it must not reach NdisFreeMemory.
_Use_decl_annotations_
VOID PendingOpFree(PHW_PROXY Proxy, PPENDING_OP Op)
{
    PendingOpFreePayload(Proxy, Op->Type, Op->Payload);
    if (Op != &Proxy->ReservedNode) {
        NdisFreeMemory(Op, 0, 0);
    }
}

// Puts the reserved node and payload back to their idle state. Zeroing also wipes the type and the
// payload pointer, so both are set again; PendingOpFree relies on them to recognise the reserved
// payload and leave it alone.
_Use_decl_annotations_
VOID ProxyResetReservedOp(PHW_PROXY Proxy)
{
    NdisZeroMemory(Proxy->ReservedPayload, sizeof(PENDING_OP_CALLBACK_PAYLOAD));
    NdisZeroMemory(&Proxy->ReservedNode, sizeof(PENDING_OP));
    Proxy->ReservedNode.Type = PENDING_OP_CALLBACK;
    Proxy->ReservedNode.Payload = Proxy->ReservedPayload;
}

// Appends an operation with the proxy lock held. With MustNotFail the node embedded in the proxy
// is used, so no allocation can fail. On failure nothing is queued and the payload still belongs
// to the caller. The worker is not started here; that is left to the caller or to the next
// activation.
_Use_decl_annotations_
NDIS_STATUS ProxyEnqueue(PHW_PROXY Proxy, ULONG Type, PVOID Payload, BOOLEAN MustNotFail)
{
    PPENDING_OP op;

    if (MustNotFail) {
        NT_ASSERT(Type == PENDING_OP_CALLBACK && Payload == Proxy->ReservedPayload);
        op = &Proxy->ReservedNode;
    } else {
        if (MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(PENDING_OP), (PVOID *)&op) != NDIS_STATUS_SUCCESS) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        op->Type = Type;
        op->Payload = Payload;
    }
    InsertTailList(&Proxy->OperationQueue, &op->Links);
    // The arbiter reads HasQueuedWork without the proxy lock, so it is published again after each
    // change of the queue.
    ProxyNoteQueues(Proxy);
    return NDIS_STATUS_SUCCESS;
}

// ---- Device steps that end in the sharing layer ------------------------------------------

// Counted, with the lock dropped and retaken; nothing reaches the device.
static NDIS_STATUS ProxyDeviceStep(PHW_PROXY Proxy, PROXY_WORK Kind)
{
    // The counter is raised before the lock is dropped, so the step shows as work in progress
    // while others can take the lock. They may change the queue or the reset byte in that gap, so
    // callers must not rely on what they read before the step.
    ProxyWorkRaise(Proxy, Kind, 1);
    ProxyUnlock(Proxy);
    ProxyLock(Proxy);
    ProxyWorkLower(Proxy, Kind, 1);
    return NDIS_STATUS_SUCCESS;
}

// Join and start also make the request's BSSID the slot's BSSID.
static NDIS_STATUS ProxyDeviceBssStep(PHW_PROXY Proxy, PROXY_WORK Kind, PBSS_JOIN_PARAMS Params)
{
    NDIS_STATUS status = ProxyDeviceStep(Proxy, Kind);

    // Params is read after the step has dropped and retaken the lock, so it must outlive the step.
    // A queued payload does, since ProxyWorker frees it only after the operation has returned.
    MacSlotSetBssid(Proxy->Slot, Params->Bssid);
    return status;
}

static NDIS_STATUS ProxyDeviceJoinBss(PHW_PROXY Proxy, PBSS_JOIN_PARAMS Params)
{
    return ProxyDeviceBssStep(Proxy, PROXY_WORK_JOIN_STEP, Params);
}

static NDIS_STATUS ProxyDeviceStartBss(PHW_PROXY Proxy, PBSS_JOIN_PARAMS Params)
{
    return ProxyDeviceBssStep(Proxy, PROXY_WORK_START_BSS_STEP, Params);
}

static NDIS_STATUS ProxyDeviceStopBss(PHW_PROXY Proxy)
{
    return ProxyDeviceStep(Proxy, PROXY_WORK_STOP_BSS_STEP);
}

static NDIS_STATUS ProxyDeviceSetChannel(PHW_PROXY Proxy)
{
    return ProxyDeviceStep(Proxy, PROXY_WORK_CHANNEL_STEP);
}

static NDIS_STATUS ProxyDeviceSetPhyId(PHW_PROXY Proxy)
{
    return ProxyDeviceStep(Proxy, PROXY_WORK_PHY_ID_STEP);
}

static NDIS_STATUS ProxyDeviceSetPhyList(PHW_PROXY Proxy)
{
    return ProxyDeviceStep(Proxy, PROXY_WORK_PHY_LIST_STEP);
}

static NDIS_STATUS ProxyDeviceSetPowerState(PHW_PROXY Proxy)
{
    return ProxyDeviceStep(Proxy, PROXY_WORK_POWER_STATE_STEP);
}

static NDIS_STATUS ProxyDeviceSetDefaultKey(PHW_PROXY Proxy, PPENDING_OP_DEFAULT_KEY_PAYLOAD Payload)
{
    NDIS_STATUS status;

    // Unlike the other steps this one calls into the MAC slot, and does so without the proxy lock.
    // The payload stays valid meanwhile: it is freed by the worker after execution, or by the
    // requester after ProxySubmit returns.
    ProxyWorkRaise(Proxy, PROXY_WORK_DEFAULT_KEY_STEP, 1);
    ProxyUnlock(Proxy);
    status = MacSlotSetDefaultKey(Proxy->Slot, Payload->MacAddress, Payload->KeyIndex, Payload->Static,
                                  Payload->Algorithm, Payload->KeyLength, Payload->Key);
    ProxyLock(Proxy);
    ProxyWorkLower(Proxy, PROXY_WORK_DEFAULT_KEY_STEP, 1);
    return status;
}

// ---- Execution of each kind (proxy lock held) ---------------------------------------------
// From the queue the requester learns the result through its completion
// routine or its status event; run at once the requester takes the result.

// Calls a completion routine with the lock dropped.
static VOID ProxyCallCompletion(PHW_PROXY Proxy, PROXY_COMPLETION_ROUTINE Routine, NDIS_STATUS Status)
{
    // The routine receives a pointer to the status, so it is given a local copy that lives until
    // it returns.
    NDIS_STATUS status = Status;

    if (Routine == NULL) {
        return;
    }
    // A spin lock cannot be taken twice by its holder, so a routine that calls back into the proxy
    // would deadlock if the lock were still held.
    ProxyUnlock(Proxy);
    (VOID)Routine(Proxy->Port, &status);
    ProxyLock(Proxy);
}

// Wakes the requester of an event kind with the operation's status. The
// event is the last thing touched: the requester's stack frame ends after it.
static VOID ProxySignalStatus(PPROXY_STATUS_EVENT StatusEvent, NDIS_STATUS Status)
{
    // The status is stored before the event is set, because the waiter in ProxySubmitAndWait reads
    // it as soon as it wakes.
    StatusEvent->Status = Status;
    NdisSetEvent(&StatusEvent->Event);
}

// The end of a completion kind: a queued one reports to its routine.
static NDIS_STATUS ProxyCompleteOp(PHW_PROXY Proxy, PROXY_COMPLETION_ROUTINE Routine, NDIS_STATUS Status,
                                   BOOLEAN FromQueue)
{
    // An operation run at once hands its status back through the return value and its routine is
    // not called, so a requester never gets the same result twice.
    if (FromQueue && Status != NDIS_STATUS_PENDING) {
        ProxyCallCompletion(Proxy, Routine, Status);
    }
    return Status;
}

// The end of an event kind: its exclusive access goes back, then a queued
// one wakes its requester.
static NDIS_STATUS ProxyEndEventOp(PHW_PROXY Proxy, PPROXY_STATUS_EVENT StatusEvent, NDIS_STATUS Status,
                                   BOOLEAN FromQueue)
{
    (VOID)ProxyDropExclusive(Proxy);
    if (FromQueue && Status != NDIS_STATUS_PENDING) {
        ProxySignalStatus(StatusEvent, Status);
    }
    return Status;
}

static NDIS_STATUS ProxyExecJoinBss(PHW_PROXY Proxy, PBSS_JOIN_PARAMS Params, PROXY_COMPLETION_ROUTINE Routine,
                                    BOOLEAN FromQueue)
{
    // Reset is tested here, under the lock, because the operation may have been queued before a
    // reset began. In that case the step is skipped, the slot keeps its BSSID and the routine gets
    // NDIS_STATUS_RESET_IN_PROGRESS.
    NDIS_STATUS status = Proxy->Reset ? NDIS_STATUS_RESET_IN_PROGRESS : ProxyDeviceJoinBss(Proxy, Params);

    return ProxyCompleteOp(Proxy, Routine, status, FromQueue);
}

static NDIS_STATUS ProxyExecStartBss(PHW_PROXY Proxy, PBSS_JOIN_PARAMS Params, PROXY_COMPLETION_ROUTINE Routine,
                                     BOOLEAN FromQueue)
{
    NDIS_STATUS status = Proxy->Reset ? NDIS_STATUS_RESET_IN_PROGRESS : ProxyDeviceStartBss(Proxy, Params);

    return ProxyCompleteOp(Proxy, Routine, status, FromQueue);
}

static NDIS_STATUS ProxyExecStopBss(PHW_PROXY Proxy, PROXY_COMPLETION_ROUTINE Routine, BOOLEAN FromQueue)
{
    NDIS_STATUS status = Proxy->Reset ? NDIS_STATUS_RESET_IN_PROGRESS : ProxyDeviceStopBss(Proxy);

    return ProxyCompleteOp(Proxy, Routine, status, FromQueue);
}

// Join, start or stop (kinds 0, 5, 6), which need only the context on
// the hardware.
static NDIS_STATUS ProxyExecBssOp(PHW_PROXY Proxy, ULONG Type, PBSS_JOIN_PARAMS Params,
                                  PROXY_COMPLETION_ROUTINE Routine, BOOLEAN FromQueue)
{
    // Every kind other than join and start is taken as a stop, so callers must pass only these
    // three. Params may be NULL for a stop, which ignores it.
    switch (Type) {
    case PENDING_OP_JOIN_BSS:
        return ProxyExecJoinBss(Proxy, Params, Routine, FromQueue);
    case PENDING_OP_START_BSS:
        return ProxyExecStartBss(Proxy, Params, Routine, FromQueue);
    default:
        return ProxyExecStopBss(Proxy, Routine, FromQueue);
    }
}

static VOID ProxyExecHold(PHW_PROXY Proxy)
{
    // A hold that reaches its turn during a reset is dropped without being counted. The later
    // ProxyReleaseHold still copes, because the hold counter is not lowered below 0.
    if (!Proxy->Reset) {
        ProxyWorkRaise(Proxy, PROXY_WORK_HOLD, 1);
    }
}

// Run at once the requester runs its routine itself. Exclusive access stays
// until the requester releases it.
static NDIS_STATUS ProxyExecCallback(PHW_PROXY Proxy, PPENDING_OP_CALLBACK_PAYLOAD Payload, BOOLEAN FromQueue)
{
    // Both values are copied out first, because resetting the reserved operation below zeroes the
    // payload they come from.
    PROXY_CALLER_ROUTINE routine = Payload->Routine;
    PVOID context = Payload->Context;

    if (!FromQueue) {
        return NDIS_STATUS_SUCCESS;
    }
    // The worker has already unlinked the node, so it is made ready before the lock is dropped.
    // From then on the reserved operation can be queued again, even by the routine about to run.
    if (Payload == Proxy->ReservedPayload) {
        ProxyResetReservedOp(Proxy);
    }
    ProxyUnlock(Proxy);
    (VOID)routine(Proxy->Port, context);
    ProxyLock(Proxy);
    return NDIS_STATUS_SUCCESS;
}

// Exclusive access stays until ProxyEndReset.
static NDIS_STATUS ProxyExecReset(PHW_PROXY Proxy, PPENDING_OP_RESET_PAYLOAD Payload, BOOLEAN FromQueue)
{
    // Set under the lock and before the requester is woken, so operations that look at Reset from
    // here on already see the reset. One hold is given up with it, if any is counted.
    Proxy->Reset = TRUE;
    ProxyWorkLower(Proxy, PROXY_WORK_HOLD, 1);
    if (FromQueue) {
        ProxySignalStatus(Payload->StatusEvent, NDIS_STATUS_SUCCESS);
    }
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS ProxyExecSetChannel(PHW_PROXY Proxy, PPENDING_OP_CHANNEL_PAYLOAD Payload, BOOLEAN FromQueue)
{
    // The order at the end differs from the event kinds: a queued channel change calls its
    // completion routine while exclusive access is still held and drops the access afterwards,
    // whereas ProxyEndEventOp drops it first.
    NDIS_STATUS status = Proxy->Reset ? NDIS_STATUS_RESET_IN_PROGRESS : ProxyDeviceSetChannel(Proxy);

    (VOID)ProxyCompleteOp(Proxy, Payload->CompletionRoutine, status, FromQueue);
    (VOID)ProxyDropExclusive(Proxy);
    return status;
}

static NDIS_STATUS ProxyExecSetDefaultKey(PHW_PROXY Proxy, PPENDING_OP_DEFAULT_KEY_PAYLOAD Payload,
                                          BOOLEAN FromQueue)
{
    NDIS_STATUS status = Proxy->Reset ? NDIS_STATUS_RESET_IN_PROGRESS : ProxyDeviceSetDefaultKey(Proxy, Payload);

    return ProxyEndEventOp(Proxy, Payload->StatusEvent, status, FromQueue);
}

static NDIS_STATUS ProxyExecSetPhyId(PHW_PROXY Proxy, PPENDING_OP_PHY_ID_PAYLOAD Payload, BOOLEAN FromQueue)
{
    NDIS_STATUS status = Proxy->Reset ? NDIS_STATUS_RESET_IN_PROGRESS : ProxyDeviceSetPhyId(Proxy);

    return ProxyEndEventOp(Proxy, Payload->StatusEvent, status, FromQueue);
}

static NDIS_STATUS ProxyExecSetPhyList(PHW_PROXY Proxy, PPENDING_OP_PHY_LIST_PAYLOAD Payload, BOOLEAN FromQueue)
{
    NDIS_STATUS status = Proxy->Reset ? NDIS_STATUS_RESET_IN_PROGRESS : ProxyDeviceSetPhyList(Proxy);

    return ProxyEndEventOp(Proxy, Payload->StatusEvent, status, FromQueue);
}

// Runs in reset too: the radio's power follows the system's power state.
static NDIS_STATUS ProxyExecSetPowerState(PHW_PROXY Proxy, PPENDING_OP_POWER_PAYLOAD Payload, BOOLEAN FromQueue)
{
    // There is no look at Reset here, so a power change that was queued before a reset began still
    // runs. A new request made during a reset is refused earlier, because ProxySubmitAndWait asks
    // ProxySubmit to fail then.
    return ProxyEndEventOp(Proxy, Payload->StatusEvent, ProxyDeviceSetPowerState(Proxy), FromQueue);
}

// The kinds that need exclusive access.
static NDIS_STATUS ProxyExecExclusiveOp(PHW_PROXY Proxy, ULONG Type, PVOID Payload, BOOLEAN FromQueue)
{
    // Called with the lock held and exclusive access granted. Each kind decides itself when the
    // access goes back: channel, key, PHY and power changes drop it before they return, while a
    // callback and a reset keep it.
    switch (Type) {
    case PENDING_OP_CALLBACK:
        return ProxyExecCallback(Proxy, (PPENDING_OP_CALLBACK_PAYLOAD)Payload, FromQueue);
    case PENDING_OP_RESET:
        return ProxyExecReset(Proxy, (PPENDING_OP_RESET_PAYLOAD)Payload, FromQueue);
    case PENDING_OP_SET_CHANNEL:
        return ProxyExecSetChannel(Proxy, (PPENDING_OP_CHANNEL_PAYLOAD)Payload, FromQueue);
    case PENDING_OP_SET_DEFAULT_KEY:
        return ProxyExecSetDefaultKey(Proxy, (PPENDING_OP_DEFAULT_KEY_PAYLOAD)Payload, FromQueue);
    case PENDING_OP_SET_PHY_ID:
        return ProxyExecSetPhyId(Proxy, (PPENDING_OP_PHY_ID_PAYLOAD)Payload, FromQueue);
    case PENDING_OP_SET_PHY_LIST:
        return ProxyExecSetPhyList(Proxy, (PPENDING_OP_PHY_LIST_PAYLOAD)Payload, FromQueue);
    case PENDING_OP_SET_POWER_STATE:
        return ProxyExecSetPowerState(Proxy, (PPENDING_OP_POWER_PAYLOAD)Payload, FromQueue);
    default:
        // ProxyWorker ignores this status, so an unknown kind is simply taken off the queue and
        // freed.
        return STATUS_UNSUCCESSFUL;
    }
}

// Asks for exclusive access and then runs the operation or queues it. NDIS_STATUS_PENDING means
// the queue now owns the payload and the worker will free it. With any other status the operation
// has run or was refused, and the payload is still the caller's to free.
_Use_decl_annotations_
NDIS_STATUS ProxySubmit(PHW_PROXY Proxy, ULONG Type, PVOID Payload, BOOLEAN FailIfReset, BOOLEAN MustNotFail)
{
    NDIS_STATUS status;
    NDIS_STATUS queued;

    ProxyLock(Proxy);
    if (Proxy->Stopping) {
        // Nothing may reach the arbiter or the queue of a proxy that is
        // going away: its port frees it once the stop returns.
        status = NDIS_STATUS_REQUEST_ABORTED;
    } else if (FailIfReset && Proxy->Reset) {
        status = NDIS_STATUS_RESET_IN_PROGRESS;
    } else {
        // The lock is held from this request until the operation has run or is queued, so no other
        // holder of the lock finds a pending request without its operation, except where a step
        // drops the lock itself.
        status = ArbiterRequestExclusive(Proxy->Arbiter, Proxy, MustNotFail);
        if (status == NDIS_STATUS_SUCCESS) {
            Proxy->Exclusive = TRUE;
            Proxy->Active = TRUE;
            // Even with access granted, a new operation must not overtake older ones. With a join
            // still queued, a channel change goes in behind it, the worker is started and the
            // caller gets NDIS_STATUS_PENDING. With an empty queue the change runs right here.
            if (IsListEmpty(&Proxy->OperationQueue)) {
                status = ProxyExecExclusiveOp(Proxy, Type, Payload, FALSE);
            } else {
                queued = ProxyEnqueue(Proxy, Type, Payload, MustNotFail);
                if (queued == NDIS_STATUS_SUCCESS) {
                    // Nothing else would run what is now queued behind the
                    // earlier operations.
                    ProxyStartWorker(Proxy);
                    status = NDIS_STATUS_PENDING;
                } else {
                    (VOID)ProxyDropExclusive(Proxy);
                    status = queued;
                }
            }
        } else if (status == NDIS_STATUS_PENDING) {
            // The grant comes later, with a context switch; ProxyContextActivated then starts the
            // worker because work is queued.
            queued = ProxyEnqueue(Proxy, Type, Payload, MustNotFail);
            // Without a queued operation nothing would use the grant or give it back, so the
            // request is withdrawn from the arbiter.
            if (queued != NDIS_STATUS_SUCCESS) {
                (VOID)ArbiterReleaseExclusive(Proxy->Arbiter, Proxy);
                status = queued;
            }
        }
    }
    ProxyUnlock(Proxy);
    return status;
}

// Runs queued operations oldest first until the queue is empty, the head needs access the proxy
// does not hold, or the control proxy has run one callback. Execution can drop the lock, and
// others may then add or remove operations, so the head is read afresh on every round.
_Use_decl_annotations_
VOID ProxyWorker(PVOID WorkItemContext, NDIS_HANDLE NdisIoWorkItemHandle)
{
    PHW_PROXY proxy = (PHW_PROXY)WorkItemContext;
    PPENDING_OP op;
    BOOLEAN stoppedAtExclusive = FALSE;
    ULONG type;

    UNREFERENCED_PARAMETER(NdisIoWorkItemHandle);
    PAGED_CODE();

    ProxyLock(proxy);
    while (!IsListEmpty(&proxy->OperationQueue)) {
        // The head is only looked at here and stays linked, so an operation that has to wait for
        // exclusive access keeps its place. Later ones wait behind it, even a join that needs no
        // exclusive access.
        op = CONTAINING_RECORD(proxy->OperationQueue.Flink, PENDING_OP, Links);
        // Kept in a local because the node may be freed before the type is tested again at the end
        // of the round.
        type = op->Type;
        if (PendingOpNeedsExclusive(type) && !proxy->Exclusive) {
            stoppedAtExclusive = TRUE;
            break;
        }
        RemoveEntryList(&op->Links);
        ProxyNoteQueues(proxy);
        switch (type) {
        case PENDING_OP_JOIN_BSS:
        case PENDING_OP_START_BSS:
            (VOID)ProxyExecBssOp(proxy, type, ((PPENDING_OP_JOIN_PAYLOAD)op->Payload)->Params,
                                 ((PPENDING_OP_JOIN_PAYLOAD)op->Payload)->CompletionRoutine, TRUE);
            break;
        case PENDING_OP_STOP_BSS:
            (VOID)ProxyExecStopBss(proxy, ((PPENDING_OP_STOP_BSS_PAYLOAD)op->Payload)->CompletionRoutine, TRUE);
            break;
        case PENDING_OP_HOLD:
            ProxyExecHold(proxy);
            break;
        default:
            (VOID)ProxyExecExclusiveOp(proxy, type, op->Payload, TRUE);
            break;
        }
        PendingOpFree(proxy, op);
        if (type == PENDING_OP_CALLBACK && ProxyIsControl(proxy)) {
            // The control port's next routine waits for the next activation.
            break;
        }
    }
    // Held sends wait as well while the head waits for exclusive access. The control proxy's early
    // exit after a callback does not count as such a stop, so its sends are still pumped.
    if (!stoppedAtExclusive && !SendQueueIsEmpty(&proxy->SendQueue)) {
        ProxyPumpSends(proxy, 0);
    }
    if (!ProxyIsControl(proxy)) {
        ProxyWorkLower(proxy, PROXY_WORK_WORKER_RUN, 1);
    }
    // The flag and the event change together under the lock, so WorkerIdle is set exactly while no
    // worker is queued or running, which is what those waiting for the worker depend on.
    proxy->WorkerRunning = FALSE;
    NdisSetEvent(&proxy->WorkerIdle);
    ProxyUnlock(proxy);
}

// Ends an operation that will not run: its requester is told NDIS_STATUS_REQUEST_ABORTED in the
// way its kind expects, then it is freed. The operation must be off the queue and the lock not
// held, since completion routines are called directly from here.
_Use_decl_annotations_
VOID PendingOpAbort(PHW_PROXY Proxy, PPENDING_OP Op)
{
    NDIS_STATUS status = NDIS_STATUS_REQUEST_ABORTED;
    PVOID payload = Op->Payload;

    switch (Op->Type) {
    case PENDING_OP_JOIN_BSS:
    case PENDING_OP_START_BSS:
        if (((PPENDING_OP_JOIN_PAYLOAD)payload)->CompletionRoutine != NULL) {
            (VOID)((PPENDING_OP_JOIN_PAYLOAD)payload)->CompletionRoutine(Proxy->Port, &status);
        }
        break;
    case PENDING_OP_STOP_BSS:
        if (((PPENDING_OP_STOP_BSS_PAYLOAD)payload)->CompletionRoutine != NULL) {
            (VOID)((PPENDING_OP_STOP_BSS_PAYLOAD)payload)->CompletionRoutine(Proxy->Port, &status);
        }
        break;
    case PENDING_OP_SET_CHANNEL:
        (VOID)((PPENDING_OP_CHANNEL_PAYLOAD)payload)->CompletionRoutine(Proxy->Port, &status);
        break;
    case PENDING_OP_RESET:
        ProxySignalStatus(((PPENDING_OP_RESET_PAYLOAD)payload)->StatusEvent, status);
        break;
    // For the event kinds the StatusEvent lies on the waiting requester's stack and may vanish
    // once it is signalled. PendingOpFree touches only the payload and its own buffers after that,
    // not the event.
    case PENDING_OP_SET_DEFAULT_KEY:
        ProxySignalStatus(((PPENDING_OP_DEFAULT_KEY_PAYLOAD)payload)->StatusEvent, status);
        break;
    case PENDING_OP_SET_PHY_ID:
        ProxySignalStatus(((PPENDING_OP_PHY_ID_PAYLOAD)payload)->StatusEvent, status);
        break;
    case PENDING_OP_SET_PHY_LIST:
        ProxySignalStatus(((PPENDING_OP_PHY_LIST_PAYLOAD)payload)->StatusEvent, status);
        break;
    case PENDING_OP_SET_POWER_STATE:
        ProxySignalStatus(((PPENDING_OP_POWER_PAYLOAD)payload)->StatusEvent, status);
        break;
    case PENDING_OP_CALLBACK:
        // The routine is not run; a requester that waits for it is woken.
        if (((PPENDING_OP_CALLBACK_PAYLOAD)payload)->AbortEvent != NULL) {
            ProxySignalStatus(((PPENDING_OP_CALLBACK_PAYLOAD)payload)->AbortEvent, status);
        }
        break;
    default:
        // A hold has no requester to tell.
        break;
    }
    PendingOpFree(Proxy, Op);
}

// Aborts one operation at a time, with the lock dropped for each so that its routine may take it.
// The loop comes to an end only if Stopping is already set, because the submitting functions then
// add nothing more.
_Use_decl_annotations_
VOID ProxyDrainPendingOps(PHW_PROXY Proxy)
{
    PPENDING_OP op;

    PAGED_CODE();

    for (;;) {
        ProxyLock(Proxy);
        if (IsListEmpty(&Proxy->OperationQueue)) {
            ProxyUnlock(Proxy);
            return;
        }
        op = CONTAINING_RECORD(RemoveHeadList(&Proxy->OperationQueue), PENDING_OP, Links);
        ProxyNoteQueues(Proxy);
        ProxyUnlock(Proxy);
        PendingOpAbort(Proxy, op);
    }
}

// The first queued operation of a kind, or NULL; lock held.
static PPENDING_OP ProxyFindOp(PHW_PROXY Proxy, ULONG Type)
{
    PLIST_ENTRY entry;
    PPENDING_OP op;

    // Walks from the oldest entry. The result stays linked, so the caller must keep the lock until
    // it has removed the operation.
    for (entry = Proxy->OperationQueue.Flink; entry != &Proxy->OperationQueue; entry = entry->Flink) {
        op = CONTAINING_RECORD(entry, PENDING_OP, Links);
        if (op->Type == Type) {
            return op;
        }
    }
    return NULL;
}

// Takes the oldest queued join off the queue, with the lock held by the caller, who then owns the
// operation and has to end and free it. Its completion routine is not called here. NULL also
// covers a join that the worker has already taken.
_Use_decl_annotations_
PPENDING_OP ProxyRemoveJoinOp(PHW_PROXY Proxy)
{
    PPENDING_OP op = ProxyFindOp(Proxy, PENDING_OP_JOIN_BSS);

    if (op != NULL) {
        RemoveEntryList(&op->Links);
        ProxyNoteQueues(Proxy);
    }
    return op;
}

// ---- Requesters of the exclusive kinds ---------------------------------------------------------

// Submits an event kind and, when it was queued, waits for the worker to
// run it; the result either way.
static NDIS_STATUS ProxySubmitAndWait(PHW_PROXY Proxy, ULONG Type, PVOID Payload, PPROXY_STATUS_EVENT StatusEvent)
{
    NDIS_STATUS status;

    // This may block until the worker has run the operation, so it must not be called from a
    // routine that the worker itself is running: a queued operation would then wait for the very
    // thread that has to execute it.
    status = ProxySubmit(Proxy, Type, Payload, TRUE, FALSE);
    if (status == NDIS_STATUS_PENDING) {
        (VOID)NdisWaitEvent(&StatusEvent->Event, 0);
        // The worker or an abort frees the payload, so after a pending submit only the event on
        // the requester's own stack may be read.
        return StatusEvent->Status;
    }
    PendingOpFreePayload(Proxy, Type, Payload);
    return status;
}

// Must come before the submit, because the worker may signal the event before the requester starts
// to wait.
static VOID ProxyStatusEventInit(PPROXY_STATUS_EVENT StatusEvent)
{
    NdisInitializeEvent(&StatusEvent->Event);
    StatusEvent->Status = NDIS_STATUS_SUCCESS;
}

// Does not wait. NDIS_STATUS_PENDING means that CompletionRoutine will report the result; any
// other status is the final result, and the routine is not called.
_Use_decl_annotations_
NDIS_STATUS ProxySetChannel(PHW_PROXY Proxy, ULONG ChannelOrFrequency, ULONG PhyId, BOOLEAN IsChannel,
                            PROXY_COMPLETION_ROUTINE CompletionRoutine)
{
    PPENDING_OP_CHANNEL_PAYLOAD payload;
    NDIS_STATUS status;

    status = MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(PENDING_OP_CHANNEL_PAYLOAD), (PVOID *)&payload);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    payload->ChannelOrFrequency = ChannelOrFrequency;
    payload->PhyId = PhyId;
    payload->IsChannel = IsChannel;
    payload->CompletionRoutine = CompletionRoutine;
    status = ProxySubmit(Proxy, PENDING_OP_SET_CHANNEL, payload, TRUE, FALSE);
    if (status != NDIS_STATUS_PENDING) {
        PendingOpFreePayload(Proxy, PENDING_OP_SET_CHANNEL, payload);
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS ProxySetDefaultKey(PHW_PROXY Proxy, const UCHAR *MacAddress, ULONG KeyIndex, BOOLEAN Static,
                               ULONG Algorithm, ULONG KeyLength, const UCHAR *Key)
{
    PPENDING_OP_DEFAULT_KEY_PAYLOAD payload;
    PROXY_STATUS_EVENT statusEvent;
    NDIS_STATUS status;

    PAGED_CODE();

    // A length of 0 is accepted with or without a key pointer; no buffer is allocated then and
    // payload->Key stays NULL.
    if (KeyLength != 0 && Key == NULL) {
        return NDIS_STATUS_INVALID_DATA;
    }
    status = MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(PENDING_OP_DEFAULT_KEY_PAYLOAD), (PVOID *)&payload);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (KeyLength != 0) {
        status = MemoryAllocateZeroed(Proxy->NdisHandle, KeyLength, (PVOID *)&payload->Key);
        if (status != NDIS_STATUS_SUCCESS) {
            NdisFreeMemory(payload, 0, 0);
            return status;
        }
        NdisMoveMemory(payload->Key, Key, KeyLength);
    }
    // The event can live in this stack frame because ProxySubmitAndWait does not return for a
    // queued operation until the event has been signalled.
    ProxyStatusEventInit(&statusEvent);
    payload->StatusEvent = &statusEvent;
    NdisMoveMemory(payload->MacAddress, MacAddress, sizeof(payload->MacAddress));
    payload->KeyIndex = KeyIndex;
    payload->Static = Static;
    payload->Algorithm = Algorithm;
    payload->KeyLength = KeyLength;
    return ProxySubmitAndWait(Proxy, PENDING_OP_SET_DEFAULT_KEY, payload, &statusEvent);
}

_Use_decl_annotations_
NDIS_STATUS ProxySetCurrentPhyId(PHW_PROXY Proxy, ULONG PhyId)
{
    PPENDING_OP_PHY_ID_PAYLOAD payload;
    PROXY_STATUS_EVENT statusEvent;
    NDIS_STATUS status;

    PAGED_CODE();

    status = MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(PENDING_OP_PHY_ID_PAYLOAD), (PVOID *)&payload);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    ProxyStatusEventInit(&statusEvent);
    payload->StatusEvent = &statusEvent;
    payload->PhyId = PhyId;
    return ProxySubmitAndWait(Proxy, PENDING_OP_SET_PHY_ID, payload, &statusEvent);
}

_Use_decl_annotations_
NDIS_STATUS ProxySetDesiredPhyList(PHW_PROXY Proxy, const ULONG *PhyIds, ULONG Count)
{
    PPENDING_OP_PHY_LIST_PAYLOAD payload;
    PROXY_STATUS_EVENT statusEvent;
    NDIS_STATUS status;

    PAGED_CODE();

    // The limit keeps the byte length within a ULONG. 1073741823 entries of 4 bytes still fit,
    // while one more would need 4294967296 bytes and wrap to 0 in 32 bits. An empty list is valid
    // and leaves PhyIds NULL.
    if (Count != 0 && (PhyIds == NULL || Count > MAXULONG / sizeof(ULONG))) {
        return NDIS_STATUS_INVALID_DATA;
    }
    status = MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(PENDING_OP_PHY_LIST_PAYLOAD), (PVOID *)&payload);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (Count != 0) {
        status = MemoryAllocateZeroed(Proxy->NdisHandle, Count * sizeof(ULONG), (PVOID *)&payload->PhyIds);
        if (status != NDIS_STATUS_SUCCESS) {
            NdisFreeMemory(payload, 0, 0);
            return status;
        }
        NdisMoveMemory(payload->PhyIds, PhyIds, Count * sizeof(ULONG));
    }
    ProxyStatusEventInit(&statusEvent);
    payload->StatusEvent = &statusEvent;
    payload->Count = Count;
    return ProxySubmitAndWait(Proxy, PENDING_OP_SET_PHY_LIST, payload, &statusEvent);
}

_Use_decl_annotations_
NDIS_STATUS ProxySetNicPowerState(PHW_PROXY Proxy, BOOLEAN PowerOn, BOOLEAN Second)
{
    PPENDING_OP_POWER_PAYLOAD payload;
    PROXY_STATUS_EVENT statusEvent;
    NDIS_STATUS status;

    PAGED_CODE();

    status = MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(PENDING_OP_POWER_PAYLOAD), (PVOID *)&payload);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    ProxyStatusEventInit(&statusEvent);
    payload->StatusEvent = &statusEvent;
    payload->PowerOn = PowerOn;
    payload->Second = Second;
    return ProxySubmitAndWait(Proxy, PENDING_OP_SET_POWER_STATE, payload, &statusEvent);
}

// ---- Self-queued kinds -----------------------------------------------------------------------------

// Join, start or stop: runs now on the hardware with nothing queued, else
// queues the operation (a join or start with a copy of Params) without
// asking for exclusive access.
static NDIS_STATUS ProxyQueueBssOp(PHW_PROXY Proxy, ULONG Type, PBSS_JOIN_PARAMS Params, ULONG JoinTimeout,
                                   PROXY_COMPLETION_ROUTINE CompletionRoutine)
{
    PPENDING_OP_JOIN_PAYLOAD joinPayload = NULL;
    PPENDING_OP_STOP_BSS_PAYLOAD stopPayload = NULL;
    PVOID payload = NULL;
    BOOLEAN applyNow;
    ULONG length;
    NDIS_STATUS status;

    // The queued copy needs the structure plus TotalIeLength bytes, so a length whose sum would
    // wrap is refused before anything is allocated. A stop passes NULL and has nothing to check.
    if (Params != NULL && Params->TotalIeLength > MAXULONG - sizeof(BSS_JOIN_PARAMS)) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    ProxyLock(Proxy);
    status = Proxy->Stopping ? NDIS_STATUS_REQUEST_ABORTED : ProxyCheckDirectAccess(Proxy, &applyNow);
    if (status != NDIS_STATUS_SUCCESS) {
        ProxyUnlock(Proxy);
        return status;
    }
    // Run at once, the operation uses the caller's Params directly and its status is returned
    // without calling CompletionRoutine. If older operations are queued it has to line up behind
    // them, even on active hardware.
    if (Proxy->Active && IsListEmpty(&Proxy->OperationQueue)) {
        status = ProxyExecBssOp(Proxy, Type, Params, CompletionRoutine, FALSE);
        ProxyUnlock(Proxy);
        return status;
    }

    if (Type == PENDING_OP_STOP_BSS) {
        status = MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(*stopPayload), (PVOID *)&stopPayload);
        if (status == NDIS_STATUS_SUCCESS) {
            stopPayload->CompletionRoutine = CompletionRoutine;
            payload = stopPayload;
        }
    } else {
        // The information elements are copied together with the structure as one block, so
        // TotalIeLength 200 gives sizeof(BSS_JOIN_PARAMS) + 200 bytes. The caller's buffer must
        // really be that long.
        length = (ULONG)sizeof(BSS_JOIN_PARAMS) + Params->TotalIeLength;
        status = MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(*joinPayload), (PVOID *)&joinPayload);
        if (status == NDIS_STATUS_SUCCESS) {
            // Set before the second allocation, so that if the copy of Params cannot be allocated
            // the failure path below still finds the outer payload and frees it.
            payload = joinPayload;
            status = MemoryAllocateZeroed(Proxy->NdisHandle, length, (PVOID *)&joinPayload->Params);
        }
        if (status == NDIS_STATUS_SUCCESS) {
            // The operation can run long after the caller has returned, so it must not refer to
            // the caller's Params.
            NdisMoveMemory(joinPayload->Params, Params, length);
            joinPayload->JoinTimeout = JoinTimeout;
            joinPayload->CompletionRoutine = CompletionRoutine;
        }
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = ProxyEnqueue(Proxy, Type, payload, FALSE);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // Queued successfully, the payload now belongs to the queue and the result will arrive
        // through CompletionRoutine.
        status = NDIS_STATUS_PENDING;
    } else {
        PendingOpFreePayload(Proxy, Type, payload);
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    ProxyUnlock(Proxy);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS ProxyJoinBss(PHW_PROXY Proxy, PBSS_JOIN_PARAMS Params, ULONG JoinTimeout,
                         PROXY_COMPLETION_ROUTINE CompletionRoutine)
{
    return ProxyQueueBssOp(Proxy, PENDING_OP_JOIN_BSS, Params, JoinTimeout, CompletionRoutine);
}

_Use_decl_annotations_
NDIS_STATUS ProxyStartBss(PHW_PROXY Proxy, PBSS_JOIN_PARAMS Params, PROXY_COMPLETION_ROUTINE CompletionRoutine)
{
    return ProxyQueueBssOp(Proxy, PENDING_OP_START_BSS, Params, 0, CompletionRoutine);
}

_Use_decl_annotations_
NDIS_STATUS ProxyStopBss(PHW_PROXY Proxy, PROXY_COMPLETION_ROUTINE CompletionRoutine)
{
    return ProxyQueueBssOp(Proxy, PENDING_OP_STOP_BSS, NULL, 0, CompletionRoutine);
}

_Use_decl_annotations_
VOID ProxyAcquireHold(PHW_PROXY Proxy)
{
    ProxyLock(Proxy);
    // A stopping proxy neither counts nor queues a hold.
    if (!Proxy->Stopping) {
        // A hold is counted at once only when nothing is ahead of it. Otherwise it is queued, so
        // that it takes effect after the operations requested before it.
        if (Proxy->Active && IsListEmpty(&Proxy->OperationQueue)) {
            ProxyWorkRaise(Proxy, PROXY_WORK_HOLD, 1);
        } else {
            // Without memory the hold is simply not taken.
            (VOID)ProxyEnqueue(Proxy, PENDING_OP_HOLD, NULL, FALSE);
        }
    }
    ProxyUnlock(Proxy);
}

// Undoes one ProxyAcquireHold, whether that hold was counted or is still queued. A queued one is
// cancelled first: with one hold counted and one queued, the first release removes the queued one
// and leaves the counter at 1, and the second lowers it to 0.
_Use_decl_annotations_
VOID ProxyReleaseHold(PHW_PROXY Proxy)
{
    PPENDING_OP op;

    ProxyLock(Proxy);
    op = ProxyFindOp(Proxy, PENDING_OP_HOLD);
    if (op != NULL) {
        RemoveEntryList(&op->Links);
        ProxyNoteQueues(Proxy);
        PendingOpFree(Proxy, op);
    } else {
        // This does nothing when the counter is already 0, as after a hold that was never taken
        // for lack of memory or was given up by a reset.
        ProxyWorkLower(Proxy, PROXY_WORK_HOLD, 1);
    }
    ProxyUnlock(Proxy);
}
