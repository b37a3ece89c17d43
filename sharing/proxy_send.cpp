// Proxy send queue: the hand-off of a port's sends to the transmit engine,
// the sends held while the proxy's context is off the hardware or the device
// is not ready, their return to the port on a pause or reset, and the count
// of sends at the device.
#include "sharing/proxy_send.h"

#include "device/device.h"
#include "device/send_queue.h"
#include "device/rx.h"
#include "device/tx.h"
#include "port/port.h"
#include "port/port_send.h"
#include "sharing/hw_proxy.h"

// Gives a chain back to the port unsent. Each descriptor carries the port's
// reason for not sending (paused, resetting, stopping), so that NDIS never
// hears that a frame the device never saw was sent.
static VOID ProxyReturnChain(PHW_PROXY Proxy, PSEND_DESCRIPTOR Chain, ULONG CompleteFlags)
{
    NDIS_STATUS status = PortNotReadyStatus(Proxy->Port);
    PSEND_DESCRIPTOR descriptor;

    for (descriptor = Chain; descriptor != NULL; descriptor = descriptor->ChainLink) {
        descriptor->Status = status;
    }
    PortSendComplete(Proxy->Port, Chain, CompleteFlags);
}

// Hands every held send back to the port with the lock dropped.
static VOID ProxyReturnHeldSends(PHW_PROXY Proxy, ULONG DispatchFlag)
{
    PSEND_DESCRIPTOR chain = SendQueueTakeAll(&Proxy->SendQueue);

    ProxyNoteQueues(Proxy);
    ProxyUnlockForSend(Proxy, DispatchFlag);
    ProxyReturnChain(Proxy, chain, 0);
    ProxyLockForSend(Proxy, DispatchFlag);
}

// Counts the chain at the device and gives it to the transmit engine. From
// the pump (LockHeld) the proxy lock stays held and ring 0 is kicked at once;
// otherwise the lock is dropped around the call. Proxy lock held on entry and
// on return.
static VOID ProxySendToDevice(PHW_PROXY Proxy, ULONG Count, PSEND_DESCRIPTOR Chain, ULONG SendFlags,
                              BOOLEAN LockHeld)
{
    Proxy->SendsAtDevice += (LONG)Count;
    ProxyWorkRaise(Proxy, PROXY_WORK_SENDS_AT_DEVICE, Count);
    if (LockHeld) {
        TxSend(Proxy->Slot, Chain, SendFlags, TRUE);
        return;
    }
    ProxyUnlockForSend(Proxy, SendFlags);
    TxSend(Proxy->Slot, Chain, SendFlags, FALSE);
    ProxyLockForSend(Proxy, SendFlags);
}

_Use_decl_annotations_
VOID ProxySend(PHW_PROXY Proxy, PSEND_DESCRIPTOR Chain, ULONG Count, ULONG SendFlags)
{
    ProxyLockForSend(Proxy, SendFlags);
    if (Proxy->Reset) {
        ProxyUnlockForSend(Proxy, SendFlags);
        ProxyReturnChain(Proxy, Chain,
                         NDIS_TEST_SEND_AT_DISPATCH_LEVEL(SendFlags) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0);
        return;
    }
    // A batch never overtakes held sends: it goes straight down only when
    // nothing waits before it.
    if (Proxy->Active && TxIsReady(Proxy->Slot->Device) && SendQueueIsEmpty(&Proxy->SendQueue)) {
        ProxySendToDevice(Proxy, Count, Chain, SendFlags, FALSE);
    } else {
        SendQueueAppendChain(&Proxy->SendQueue, Chain);
        ProxyNoteQueues(Proxy);
    }
    ProxyUnlockForSend(Proxy, SendFlags);
}

_Use_decl_annotations_
VOID ProxyFlushSendQueue(PHW_PROXY Proxy)
{
    // Sends already at the device are counted down by their completions
    // alone; zeroing the count here would let it go negative later.
    if (!SendQueueIsEmpty(&Proxy->SendQueue)) {
        ProxyReturnHeldSends(Proxy, 0);
    }
}

_Use_decl_annotations_
VOID ProxyPumpSends(PHW_PROXY Proxy, ULONG DispatchFlag)
{
    PSEND_DESCRIPTOR chain;
    ULONG count;

    if (Proxy->Reset) {
        ProxyReturnHeldSends(Proxy, DispatchFlag);
        return;
    }
    // The active flag is not consulted: a completion that arrives after the
    // context left the hardware still moves the held sends on.
    if (TxIsReady(Proxy->Slot->Device) && !SendQueueIsEmpty(&Proxy->SendQueue)) {
        count = (ULONG)Proxy->SendQueue.Count;
        chain = SendQueueTakeAll(&Proxy->SendQueue);
        ProxyNoteQueues(Proxy);
        ProxySendToDevice(Proxy, count, chain, 0, TRUE);
    }
}

_Use_decl_annotations_
NDIS_STATUS ProxyFlushSends(PHW_PROXY Proxy)
{
    PAGED_CODE();

    ProxyLock(Proxy);
    ProxyFlushSendQueue(Proxy);
    ProxyWaitSendsDrained(Proxy);
    ProxyUnlock(Proxy);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ProxySendComplete(PHW_PROXY Proxy, PSEND_DESCRIPTOR Chain, ULONG Count, ULONG CompleteFlags)
{
    PortSendComplete(Proxy->Port, Chain, CompleteFlags);

    ProxyLockForSend(Proxy, CompleteFlags);
    Proxy->SendsAtDevice -= (LONG)Count;
    ProxyWorkLower(Proxy, PROXY_WORK_SENDS_AT_DEVICE, Count);
    if (!SendQueueIsEmpty(&Proxy->SendQueue)) {
        ProxyPumpSends(Proxy, CompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    }
    ProxyUnlockForSend(Proxy, CompleteFlags);
}

_Use_decl_annotations_
VOID ArbiterSendComplete(PHW_PROXY Proxy, PSEND_DESCRIPTOR Chain, ULONG Count, ULONG CompleteFlags)
{
    ProxySendComplete(Proxy, Chain, Count, CompleteFlags);
}

_Use_decl_annotations_
VOID ProxyCancelSends(PHW_PROXY Proxy)
{
    PAGED_CODE();

    if (Proxy->Slot != NULL) {
        TxCancelSends(Proxy->Slot);
    }
}

// ---- Receive pass-through ---------------------------------------------------------

_Use_decl_annotations_
VOID ArbiterIndicateReceive(PHW_PROXY Proxy, PRX_INDICATION Indications, ULONG ReceiveFlags)
{
    ProxyIndicateReceive(Proxy, Indications, ReceiveFlags);
}

_Use_decl_annotations_
VOID ProxyIndicateReceive(PHW_PROXY Proxy, PRX_INDICATION Indications, ULONG ReceiveFlags)
{
    PortReceiveFrames(Proxy->Port, Indications, ReceiveFlags);
}

_Use_decl_annotations_
VOID ProxyReturnReceive(PHW_PROXY Proxy, PRX_INDICATION Indications, ULONG Flags)
{
    if (Indications != NULL) {
        RxReturnIndications(Proxy->Slot, Indications, Flags);
    }
}
