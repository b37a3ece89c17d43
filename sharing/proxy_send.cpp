// Proxy send queue: held sends, their return to the port and the count of
// sends at the device.
#include "sharing/proxy_send.h"

#include "port/port.h"
#include "port/port_send.h"
#include "sharing/hw_proxy.h"

// The held sends as one chain in queue order; the queue is left empty.
static PSEND_DESCRIPTOR SendQueueTakeAll(PSEND_QUEUE Queue)
{
    PSEND_DESCRIPTOR head = NULL;
    PSEND_DESCRIPTOR tail = NULL;
    PSEND_DESCRIPTOR descriptor;

    while (!SendQueueIsEmpty(Queue)) {
        descriptor = SendQueuePopHead(Queue);
        descriptor->ChainLink = NULL;
        if (tail == NULL) {
            head = descriptor;
        } else {
            tail->ChainLink = descriptor;
        }
        tail = descriptor;
    }
    return head;
}

// Hands every held send back to the port with the lock dropped.
static VOID ProxyReturnHeldSends(PHW_PROXY Proxy, ULONG DispatchFlag)
{
    PSEND_DESCRIPTOR chain = SendQueueTakeAll(&Proxy->SendQueue);

    ProxyNoteQueues(Proxy);
    ProxyUnlockForSend(Proxy, DispatchFlag);
    PortSendComplete(Proxy->Port, chain, 0);
    ProxyLockForSend(Proxy, DispatchFlag);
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
    if (Proxy->Reset) {
        ProxyReturnHeldSends(Proxy, DispatchFlag);
        return;
    }
    // Placeholder: replaced when the proxy send queue is built; held sends wait for the transmit engine.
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
