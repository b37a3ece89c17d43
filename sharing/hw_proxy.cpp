// Hardware proxy: its life, its lock, its side of a context switch and the
// hardware-reset protocol.
#include "sharing/hw_proxy.h"

#include "device/mac_slot.h"
#include "sharing/proxy_send.h"
#include "driver/utility.h"
#include "sharing/arbiter.h"

// ---- Lock ------------------------------------------------------------------------------

_Use_decl_annotations_
VOID ProxyLock(PHW_PROXY Proxy)
{
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Proxy->Lock);

    Proxy->SavedIrql = irql;
    Proxy->LockHeld = 1;
}

_Use_decl_annotations_
VOID ProxyUnlock(PHW_PROXY Proxy)
{
    KIRQL irql = Proxy->SavedIrql;

    Proxy->LockHeld = 0;
    KeReleaseSpinLock(&Proxy->Lock, irql);
}

_Use_decl_annotations_
VOID ProxyLockForSend(PHW_PROXY Proxy, ULONG SendFlags)
{
    if (NDIS_TEST_SEND_AT_DISPATCH_LEVEL(SendFlags)) {
        KeAcquireSpinLockAtDpcLevel(&Proxy->Lock);
        // A plain ProxyUnlock under this hold must stay at DISPATCH_LEVEL,
        // not restore an earlier holder's IRQL.
        Proxy->SavedIrql = DISPATCH_LEVEL;
        Proxy->LockHeld = 1;
    } else {
        ProxyLock(Proxy);
    }
}

_Use_decl_annotations_
VOID ProxyUnlockForSend(PHW_PROXY Proxy, ULONG SendFlags)
{
    if (NDIS_TEST_SEND_AT_DISPATCH_LEVEL(SendFlags)) {
        Proxy->LockHeld = 0;
        KeReleaseSpinLockFromDpcLevel(&Proxy->Lock);
    } else {
        ProxyUnlock(Proxy);
    }
}

// ---- Bookkeeping ---------------------------------------------------------------------------

_Use_decl_annotations_
VOID ProxyWorkRaise(PHW_PROXY Proxy, PROXY_WORK Kind, ULONG Count)
{
    Proxy->WorkCounters[Kind] += Count;
    Proxy->TotalWorkCount += Count;
}

_Use_decl_annotations_
VOID ProxyWorkLower(PHW_PROXY Proxy, PROXY_WORK Kind, ULONG Count)
{
    if (Kind == PROXY_WORK_HOLD && Proxy->WorkCounters[Kind] == 0) {
        return;
    }
    Proxy->WorkCounters[Kind] -= Count;
    Proxy->TotalWorkCount -= Count;
}

_Use_decl_annotations_
VOID ProxyNoteQueues(PHW_PROXY Proxy)
{
    WriteRelease(&Proxy->HasQueuedWork,
                 (BOOLEAN)(!IsListEmpty(&Proxy->OperationQueue) || !SendQueueIsEmpty(&Proxy->SendQueue)));
}

_Use_decl_annotations_
BOOLEAN ProxyWantsHardware(PHW_PROXY Proxy)
{
    // A port that never says it wants the hardware still gets its context
    // on when it has work waiting.
    return (BOOLEAN)(ReadNoFence(&Proxy->WantsHardware) || ReadNoFence(&Proxy->HasQueuedWork));
}

_Use_decl_annotations_
VOID ProxyStartWorker(PHW_PROXY Proxy)
{
    if (Proxy->WorkerRunning) {
        return;
    }
    if (!ProxyIsControl(Proxy)) {
        ProxyWorkRaise(Proxy, PROXY_WORK_WORKER_RUN, 1);
    }
    NdisResetEvent(&Proxy->WorkerIdle);
    Proxy->WorkerRunning = TRUE;
    NdisQueueIoWorkItem(Proxy->WorkItem, ProxyWorker, Proxy);
}

// ---- Life ------------------------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS ProxyAllocate(NDIS_HANDLE NdisHandle, PHW_PROXY *Proxy, PPORT Port)
{
    PHW_PROXY proxy;
    NDIS_STATUS status;

    PAGED_CODE();

    if (Proxy == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Proxy = NULL;
    status = MemoryAllocateZeroed(NdisHandle, sizeof(HW_PROXY), (PVOID *)&proxy);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    InitializeListHead(&proxy->OperationQueue);
    InitializeListHead(&proxy->ContextLink);
    InitializeListHead(&proxy->MemberLink);
    proxy->WorkItem = NdisAllocateIoWorkItem(NdisHandle);
    if (proxy->WorkItem == NULL) {
        NdisFreeMemory(proxy, 0, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = MemoryAllocateZeroed(NdisHandle, sizeof(PENDING_OP_CALLBACK_PAYLOAD), (PVOID *)&proxy->ReservedPayload);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisFreeIoWorkItem(proxy->WorkItem);
        NdisFreeMemory(proxy, 0, 0);
        return status;
    }
    KeInitializeSpinLock(&proxy->Lock);
    SendQueueInit(&proxy->SendQueue);
    proxy->NdisHandle = NdisHandle;
    proxy->Port = Port;
    *Proxy = proxy;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS ProxyStart(PHW_PROXY Proxy, PHW_ARBITER Arbiter, PDEVICE_CONTEXT Device, PORT_TYPE PortType,
                       NDIS_PORT_NUMBER PortNumber)
{
    NDIS_STATUS status;

    PAGED_CODE();

    Proxy->Arbiter = Arbiter;
    Proxy->Device = Device;
    Proxy->PortType = PortType;
    Proxy->TotalWorkCount = 0;
    Proxy->WorkerRunning = FALSE;
    Proxy->SendsAtDevice = 0;
    Proxy->Active = FALSE;
    Proxy->Exclusive = FALSE;
    Proxy->Reset = FALSE;
    Proxy->PortNumber = PortNumber;
    ProxyResetReservedOp(Proxy);
    Proxy->WantsHardware = FALSE;
    Proxy->HasQueuedWork = FALSE;
    NdisInitializeEvent(&Proxy->WorkerIdle);
    NdisSetEvent(&Proxy->WorkerIdle);

    status = MacSlotClaim(Device, &Proxy->Slot, Proxy, PortNumber);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    if (ProxyIsControl(Proxy)) {
        (VOID)ArbiterRegisterControlProxy(Arbiter, Proxy);
    } else {
        (VOID)ArbiterRegisterProxy(Arbiter, Proxy);
    }
    return NDIS_STATUS_SUCCESS;
}

// Every send the proxy handed to the transmit engine names the slot, and
// through it this proxy, until its completion has run: the slot may go only
// once the count of sends at the device is 0. Held sends go back to the
// port first. The device gets the usual bounded time to finish the frames
// (a stopping soft AP's deauthentications among them); past it, the slot's
// writes still at the device are cancelled each round, so that a device
// that stopped completing them cannot hold the stop.
static VOID ProxyWaitSendsReturned(_Inout_ PHW_PROXY Proxy)
{
    ULONG sleeps = 0;

    ProxyLock(Proxy);
    ProxyFlushSendQueue(Proxy);
    while (Proxy->SendsAtDevice != 0) {
        ProxyUnlock(Proxy);
        if (sleeps >= PROXY_DRAIN_SLEEPS) {
            ProxyCancelSends(Proxy);
        }
        NdisMSleep(PROXY_SLEEP_US);
        sleeps++;
        ProxyLock(Proxy);
        ProxyFlushSendQueue(Proxy);
    }
    ProxyUnlock(Proxy);
}

_Use_decl_annotations_
VOID ProxyStop(PHW_PROXY Proxy)
{
    PAGED_CODE();

    ProxyLock(Proxy);
    Proxy->Stopping = TRUE;
    ProxyUnlock(Proxy);

    // Its exclusive-access requests leave with it: no grant may come to
    // this proxy any more, nor stay owned by it.
    if (ProxyIsControl(Proxy)) {
        (VOID)ArbiterUnregisterControlProxy(Proxy->Arbiter, Proxy);
    } else {
        (VOID)ArbiterUnregisterProxy(Proxy->Arbiter, Proxy);
    }

    (VOID)NdisWaitEvent(&Proxy->WorkerIdle, 0);

    if (Proxy->Slot != NULL) {
        ProxyWaitSendsReturned(Proxy);
        MacSlotRelease(Proxy->Device, Proxy->Slot);
        Proxy->Slot = NULL;
    }

    ProxyDrainPendingOps(Proxy);
}

_Use_decl_annotations_
VOID ProxyFree(PHW_PROXY Proxy)
{
    PAGED_CODE();

    NdisFreeIoWorkItem(Proxy->WorkItem);
    NdisFreeMemory(Proxy->ReservedPayload, 0, 0);
    NdisFreeMemory(Proxy, 0, 0);
}

_Use_decl_annotations_
VOID ProxySetPortType(PHW_PROXY Proxy, PORT_TYPE PortType)
{
    PAGED_CODE();

    Proxy->PortType = PortType;
}

// ---- Context switch ---------------------------------------------------------------------------

_Use_decl_annotations_
VOID ProxyContextDeactivated(PHW_PROXY Proxy, ULONG SwitchFlags)
{
    UNREFERENCED_PARAMETER(SwitchFlags);
    PAGED_CODE();

    ProxyLock(Proxy);
    Proxy->Active = FALSE;
    if (!ProxyIsControl(Proxy)) {
        // The control proxy keeps its exclusive access while off the hardware.
        Proxy->Exclusive = FALSE;
    }
    ProxyUnlock(Proxy);
    ProxyWaitResetDone(Proxy);
}

_Use_decl_annotations_
VOID ProxyContextProgrammed(PHW_PROXY Proxy, ULONG SwitchFlags)
{
    UNREFERENCED_PARAMETER(Proxy);
    UNREFERENCED_PARAMETER(SwitchFlags);
    PAGED_CODE();
}

_Use_decl_annotations_
VOID ProxyContextActivated(PHW_PROXY Proxy, ULONG SwitchFlags)
{
    PAGED_CODE();

    ProxyLock(Proxy);
    if (Proxy->Stopping) {
        ProxyUnlock(Proxy);
        return;
    }
    Proxy->Active = TRUE;
    if ((SwitchFlags & CONTEXT_SWITCH_FORCE) != 0 && ProxyIsControl(Proxy) && Proxy->WorkerRunning) {
        // The control port's routines force contexts on from inside that
        // worker; waiting for it would never end.
        ProxyUnlock(Proxy);
        return;
    }
    if (Proxy->WorkerRunning) {
        ProxyUnlock(Proxy);
        (VOID)NdisWaitEvent(&Proxy->WorkerIdle, 0);
        ProxyLock(Proxy);
    }
    if ((SwitchFlags & CONTEXT_SWITCH_GRANT) != 0) {
        Proxy->Exclusive = TRUE;
    }
    if (!IsListEmpty(&Proxy->OperationQueue) || !SendQueueIsEmpty(&Proxy->SendQueue)) {
        ProxyStartWorker(Proxy);
    }
    ProxyUnlock(Proxy);
}

// ---- Reset protocol and waits -----------------------------------------------------------------

_Use_decl_annotations_
VOID ProxyWaitResetDone(PHW_PROXY Proxy)
{
    PAGED_CODE();

    ProxyLock(Proxy);
    while (Proxy->Reset) {
        ProxyUnlock(Proxy);
        NdisMSleep(PROXY_SLEEP_US);
        ProxyLock(Proxy);
    }
    ProxyUnlock(Proxy);
}

_Use_decl_annotations_
VOID ProxyWaitSendsDrained(PHW_PROXY Proxy)
{
    ULONG sleeps = 0;

    // Bounded on every call: a device that stops completing writes must not
    // hold a pause, reset or halt forever.
    while (Proxy->SendsAtDevice > PROXY_RESET_SEND_LIMIT && sleeps < PROXY_DRAIN_SLEEPS) {
        ProxyUnlock(Proxy);
        NdisMSleep(PROXY_SLEEP_US);
        ProxyLock(Proxy);
        sleeps++;
    }
}

_Use_decl_annotations_
NDIS_STATUS ProxyBeginReset(PHW_PROXY Proxy, PVOID ResetRequest)
{
    PPENDING_OP_RESET_PAYLOAD payload;
    PROXY_STATUS_EVENT statusEvent;
    NDIS_STATUS status;

    PAGED_CODE();

    status = MemoryAllocateZeroed(Proxy->NdisHandle, sizeof(PENDING_OP_RESET_PAYLOAD), (PVOID *)&payload);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    NdisInitializeEvent(&statusEvent.Event);
    statusEvent.Status = NDIS_STATUS_SUCCESS;
    payload->StatusEvent = &statusEvent;
    payload->ResetRequest = ResetRequest;

    status = ProxySubmit(Proxy, PENDING_OP_RESET, payload, FALSE, FALSE);
    if (status == NDIS_STATUS_PENDING) {
        // The queue owns the payload now.
        (VOID)NdisWaitEvent(&statusEvent.Event, 0);
        status = statusEvent.Status;
    } else {
        NdisFreeMemory(payload, 0, 0);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        ProxyLock(Proxy);
        Proxy->Reset = FALSE;
        ProxyUnlock(Proxy);
        return status;
    }

    ProxyLock(Proxy);
    ProxyFlushSendQueue(Proxy);
    ProxyWaitSendsDrained(Proxy);
    ProxyUnlock(Proxy);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS ProxyEndReset(PHW_PROXY Proxy)
{
    PAGED_CODE();

    ProxyLock(Proxy);
    Proxy->Reset = FALSE;
    WriteRelease(&Proxy->WantsHardware, (BOOLEAN)FALSE);
    (VOID)ProxyDropExclusive(Proxy);
    ProxyUnlock(Proxy);

    ProxyPostChannel(Proxy, 0);
    ProxyPostConnected(Proxy, FALSE);
    return NDIS_STATUS_SUCCESS;
}
