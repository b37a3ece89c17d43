// Port send path: NBLs from NDIS become send descriptors on the port's send
// queue, drain passes hand them in small batches to the port's hardware proxy,
// and completed descriptors go back to NDIS. Frames the driver builds itself
// bypass the queue.
#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/port.h"
#include "port/port_send.h"
#include "sharing/proxy_send.h"

// The send-complete flags that go with the send flags of the call that
// started a path.
static ULONG PortSendCompleteFlags(ULONG SendFlags)
{
    return NDIS_TEST_SEND_AT_DISPATCH_LEVEL(SendFlags) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
}

// Gives each NBL of the chain the status and completes the chain.
static VOID PortSendRefuseNbls(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST NetBufferLists, NDIS_STATUS Status,
                               ULONG CompleteFlags)
{
    PNET_BUFFER_LIST nbl;

    for (nbl = NetBufferLists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_STATUS(nbl) = Status;
    }
    NdisMSendNetBufferListsComplete(NdisHandle, NetBufferLists, CompleteFlags);
}

_Use_decl_annotations_
VOID MiniportSendNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                NDIS_PORT_NUMBER PortNumber, ULONG SendFlags)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
    PPORT port;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    // The adapter-wide pause waits for this count to drain; it covers only
    // the synchronous part of the send.
    InterlockedIncrement(&adapter->CallsInProgress);
    if (ReadNoFence((LONG const volatile *)&adapter->Flags) != 0) {
        status = AdapterNotReadyStatus(adapter);
    } else {
        port = AdapterFindPort(adapter, PortNumber);
        if (port == NULL) {
            status = STATUS_NDIS_REQUEST_ABORTED;
        } else {
            PortSendNetBufferLists(port, NetBufferLists, SendFlags);
        }
    }
    InterlockedDecrement(&adapter->CallsInProgress);

    if (status != NDIS_STATUS_SUCCESS) {
        PortSendRefuseNbls(adapter->MiniportAdapterHandle, NetBufferLists, status, PortSendCompleteFlags(SendFlags));
    }
}

_Use_decl_annotations_
NDIS_STATUS PortNotReadyStatus(const PORT *Port)
{
    // Read without the port lock: the flag bits change with interlocked
    // operations while sends run.
    ULONG flags = (ULONG)ReadNoFence((LONG const volatile *)&Port->Flags);

    if ((flags & (PORT_FLAG_PAUSED | PORT_FLAG_PAUSING)) != 0) {
        return NDIS_STATUS_PAUSED;
    }
    if ((flags & PORT_FLAG_RESETTING) != 0) {
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    if ((flags & PORT_FLAG_STOPPING) != 0) {
        return NDIS_STATUS_CLOSING;
    }
    return NDIS_STATUS_FAILURE;
}

// ---- Descriptors ------------------------------------------------------------------------

// Gives every descriptor of the chain and its fragment back to the lookasides.
static VOID PortSendDescriptorsFree(PPORT Port, PSEND_DESCRIPTOR Descriptors)
{
    PSEND_DESCRIPTOR descriptor = Descriptors;
    PSEND_DESCRIPTOR next;

    while (descriptor != NULL) {
        next = descriptor->ChainLink;
        if (descriptor->Fragment != NULL) {
            NdisFreeToNPagedLookasideList(&Port->FragmentLookaside, descriptor->Fragment);
        }
        NdisFreeToNPagedLookasideList(&Port->DescriptorLookaside, descriptor);
        descriptor = next;
    }
}

// An NBL the transmit engine can send: one NET_BUFFER with data, whose MDL
// chain holds DataLength bytes from the current MDL's current offset on.
static NDIS_STATUS PortSendCheckNbl(PNET_BUFFER_LIST Nbl)
{
    PNET_BUFFER netBuffer = NET_BUFFER_LIST_FIRST_NB(Nbl);
    PMDL mdl;
    ULONG offset;
    ULONG needed;
    ULONG available;

    // One MPDU a descriptor: an NBL of several NET_BUFFERs is not taken.
    if (netBuffer == NULL || NET_BUFFER_NEXT_NB(netBuffer) != NULL) {
        return NDIS_STATUS_INVALID_PACKET;
    }
    needed = NET_BUFFER_DATA_LENGTH(netBuffer);
    mdl = NET_BUFFER_CURRENT_MDL(netBuffer);
    offset = NET_BUFFER_CURRENT_MDL_OFFSET(netBuffer);
    if (needed == 0 || mdl == NULL || offset >= MmGetMdlByteCount(mdl)) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    while (mdl != NULL && needed != 0) {
        available = MmGetMdlByteCount(mdl) - offset;
        needed = (available >= needed) ? 0 : needed - available;
        offset = 0;
        mdl = NDIS_MDL_LINKAGE(mdl);
    }
    return (needed == 0) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_LENGTH;
}

// Builds the descriptor of one NBL (the NBL already unlinked from its chain).
// On failure nothing is taken and *Descriptor is NULL.
static NDIS_STATUS PortSendDescriptorsBuild(PPORT Port, PNET_BUFFER_LIST Nbl, PSEND_DESCRIPTOR *Descriptor)
{
    PSEND_DESCRIPTOR descriptor;
    PSEND_FRAGMENT fragment;
    PDOT11_EXTSTA_SEND_CONTEXT context;
    NDIS_STATUS status;

    *Descriptor = NULL;
    status = PortSendCheckNbl(Nbl);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    descriptor = (PSEND_DESCRIPTOR)NdisAllocateFromNPagedLookasideList(&Port->DescriptorLookaside);
    if (descriptor == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(descriptor, sizeof(*descriptor));
    fragment = (PSEND_FRAGMENT)NdisAllocateFromNPagedLookasideList(&Port->FragmentLookaside);
    if (fragment == NULL) {
        PortSendDescriptorsFree(Port, descriptor);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(fragment, sizeof(*fragment));

    descriptor->Nbl = Nbl;
    // An NBL without a well-formed send context keeps the zeroed one.
    context = (PDOT11_EXTSTA_SEND_CONTEXT)NET_BUFFER_LIST_INFO(Nbl, MediaSpecificInformation);
    if (context != NULL && context->Header.Type == NDIS_OBJECT_TYPE_DEFAULT &&
        context->Header.Revision >= DOT11_EXTSTA_SEND_CONTEXT_REVISION_1 &&
        context->Header.Size >= DOT11_SIZEOF_SEND_CONTEXT_REVISION_1) {
        NdisMoveMemory(&descriptor->SendContext, context, sizeof(descriptor->SendContext));
    }
    fragment->Parent = descriptor;
    fragment->NetBuffer = NET_BUFFER_LIST_FIRST_NB(Nbl);
    descriptor->Fragment = fragment;
    descriptor->FragmentCount = 1;
    NET_BUFFER_LIST_MINIPORT_RESERVED(Nbl)[0] = descriptor;
    // Counted until the NBL is completed to NDIS, so that a pause or a stop
    // can wait until no NBL of the port is left in the driver.
    InterlockedIncrement(&Port->SendNblsOutstanding);
    *Descriptor = descriptor;
    return NDIS_STATUS_SUCCESS;
}

// Completes the NBLs of a descriptor chain with their descriptors' statuses,
// in chain order, after the SendComplete slot when CallSlot is set; frees
// driver-built frames that came back, then every descriptor. Returns the
// number of NBLs completed; the caller takes them off the port's count once
// it no longer touches the port.
static LONG PortSendCompleteChain(PPORT Port, PSEND_DESCRIPTOR Descriptors, ULONG CompleteFlags, BOOLEAN CallSlot)
{
    PSEND_DESCRIPTOR descriptor;
    PSEND_DESCRIPTOR next;
    PNET_BUFFER_LIST head = NULL;
    PNET_BUFFER_LIST tail = NULL;
    PNET_BUFFER_LIST nbl;
    LONG completed = 0;

    for (descriptor = Descriptors; descriptor != NULL; descriptor = next) {
        next = descriptor->ChainLink;
        if (descriptor->Nbl != NULL) {
            if (CallSlot) {
                // The slot sees one descriptor, not the rest of the chain.
                descriptor->ChainLink = NULL;
                PortCallSendComplete(Port, descriptor, CompleteFlags);
                descriptor->ChainLink = next;
            }
            nbl = descriptor->Nbl;
            NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
            NET_BUFFER_LIST_STATUS(nbl) = descriptor->Status;
            NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = NULL;
            if (tail == NULL) {
                head = nbl;
            } else {
                NET_BUFFER_LIST_NEXT_NBL(tail) = nbl;
            }
            tail = nbl;
            completed++;
        } else if (descriptor->Fragment != NULL) {
            // A driver-built frame the proxy gave back.
            MemoryFreeIfSet(descriptor->Fragment->OwnedBuffer);
            descriptor->Fragment->OwnedBuffer = NULL;
        }
    }
    PortSendDescriptorsFree(Port, Descriptors);
    if (head != NULL) {
        NdisMSendNetBufferListsComplete(Port->NdisHandle, head, CompleteFlags);
    }
    return completed;
}

// Completes descriptors that never reached the proxy, with their statuses.
static VOID PortSendFailChain(PPORT Port, PSEND_DESCRIPTOR Descriptors, ULONG CompleteFlags)
{
    LONG completed = PortSendCompleteChain(Port, Descriptors, CompleteFlags, FALSE);

    InterlockedExchangeAdd(&Port->SendNblsOutstanding, -completed);
}

// ---- Queue and drain ----------------------------------------------------------------------

_Use_decl_annotations_
VOID PortSendQueueNbls(PPORT Port, PNET_BUFFER_LIST NetBufferLists, ULONG SendFlags)
{
    PNET_BUFFER_LIST refused = NULL;
    PNET_BUFFER_LIST nbl;
    PNET_BUFFER_LIST next;
    PSEND_DESCRIPTOR descriptor;
    NDIS_STATUS status;

    PortLock(Port);
    if ((ReadNoFence((LONG const volatile *)&Port->Flags) & PORT_FLAGS_NOT_READY) != 0) {
        status = PortNotReadyStatus(Port);
        PortUnlock(Port);
        PortSendRefuseNbls(Port->NdisHandle, NetBufferLists, status, PortSendCompleteFlags(SendFlags));
        return;
    }

    for (nbl = NetBufferLists; nbl != NULL; nbl = next) {
        next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        status = PortSendDescriptorsBuild(Port, nbl, &descriptor);
        if (status == NDIS_STATUS_SUCCESS) {
            SendQueuePushTail(&Port->SendQueue, descriptor);
        } else {
            // Each refused NBL keeps its own reason; the others go on.
            NET_BUFFER_LIST_STATUS(nbl) = status;
            NET_BUFFER_LIST_NEXT_NBL(nbl) = refused;
            refused = nbl;
        }
    }
    PortSendDrain(Port, SendFlags);
    PortUnlock(Port);

    if (refused != NULL) {
        NdisMSendNetBufferListsComplete(Port->NdisHandle, refused, PortSendCompleteFlags(SendFlags));
    }
}

_Use_decl_annotations_
VOID PortSendDrain(PPORT Port, ULONG SendFlags)
{
    PSEND_DESCRIPTOR accepted = NULL;
    PSEND_DESCRIPTOR acceptedTail = NULL;
    PSEND_DESCRIPTOR refused = NULL;
    PSEND_DESCRIPTOR descriptor;
    ULONG count = 0;
    NDIS_STATUS result;

    if ((ReadNoFence((LONG const volatile *)&Port->Flags) & PORT_FLAGS_NOT_READY) != 0) {
        return;
    }

    while (!SendQueueIsEmpty(&Port->SendQueue) && count < PORT_SEND_BATCH) {
        descriptor = SendQueuePopHead(&Port->SendQueue);
        descriptor->ChainLink = NULL;
        descriptor->Status = NDIS_STATUS_SUCCESS;
        result = PortCallSendCheck(Port, descriptor, SendFlags);
        if (result == NDIS_STATUS_SUCCESS) {
            // A check may also refuse by writing the status.
            result = descriptor->Status;
        }
        if (result == NDIS_STATUS_SUCCESS) {
            if (acceptedTail == NULL) {
                accepted = descriptor;
            } else {
                acceptedTail->ChainLink = descriptor;
            }
            acceptedTail = descriptor;
            count++;
        } else if (result == NDIS_STATUS_PENDING) {
            // Not yet: it stays first in line and the pass ends.
            (VOID)SendQueuePushHead(&Port->SendQueue, descriptor);
            break;
        } else {
            descriptor->Status = result;
            descriptor->ChainLink = refused;
            refused = descriptor;
        }
    }
    if (accepted == NULL && refused == NULL) {
        return;
    }

    // No proxy or NDIS call with the port lock held.
    PortUnlock(Port);
    if (accepted != NULL) {
        ProxySend(Port->Proxy, accepted, count, SendFlags);
    }
    if (refused != NULL) {
        PortSendFailChain(Port, refused, PortSendCompleteFlags(SendFlags));
    }
    PortLock(Port);
}

// One more drain pass from the completion path, when the sender token is
// free; otherwise the send thread is woken to make it. Port lock held.
static VOID PortSendKick(PPORT Port, ULONG DispatchFlag)
{
    if (PortSenderTokenTake(Port)) {
        PortSendDrain(Port, DispatchFlag);
        PortSenderTokenRelease(Port);
    } else {
        NdisSetEvent(&Port->WakeEvent);
    }
}

_Use_decl_annotations_
VOID PortSendCompleteDescriptors(PPORT Port, PSEND_DESCRIPTOR Descriptors, ULONG CompleteFlags)
{
    LONG completed = PortSendCompleteChain(Port, Descriptors, CompleteFlags, TRUE);

    if (completed == 0) {
        return;
    }
    PortLock(Port);
    if (!SendQueueIsEmpty(&Port->SendQueue)) {
        PortSendKick(Port, (CompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0 ? NDIS_SEND_FLAGS_DISPATCH_LEVEL
                                                                                    : 0);
    }
    PortUnlock(Port);
    // Last touch of the port: a pause or stop waiting for the count may go on.
    InterlockedExchangeAdd(&Port->SendNblsOutstanding, -completed);
}

_Use_decl_annotations_
VOID PortSendWaitCompleted(PPORT Port)
{
    PAGED_CODE();

    // The proxy's drain wait is bounded; past it, the port's writes still at
    // the device are cancelled, and their failed completions end the wait.
    // Sends a drain pass handed over while the pause began may still reach
    // the proxy's queue, so each round gives held sends back again.
    while (ReadNoFence(&Port->SendNblsOutstanding) != 0) {
        ProxyFlushSends(Port->Proxy);
        if (ReadNoFence(&Port->SendNblsOutstanding) == 0) {
            break;
        }
        ProxyCancelSends(Port->Proxy);
        NdisMSleep(PORT_SEND_WAIT_US);
    }
}

_Use_decl_annotations_
VOID PortSendFlush(PPORT Port)
{
    PSEND_DESCRIPTOR head;
    PSEND_DESCRIPTOR descriptor;
    NDIS_STATUS status;

    PAGED_CODE();

    status = PortNotReadyStatus(Port);
    PortLock(Port);
    head = SendQueueTakeAll(&Port->SendQueue);
    PortUnlock(Port);

    if (head != NULL) {
        for (descriptor = head; descriptor != NULL; descriptor = descriptor->ChainLink) {
            descriptor->Status = status;
        }
        PortSendFailChain(Port, head, 0);
    }
}

// ---- Driver-built frames --------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS PortSendInternalFrame(PPORT Port, const UCHAR *Frame, USHORT Length)
{
    PSEND_DESCRIPTOR descriptor = NULL;
    PSEND_FRAGMENT fragment = NULL;
    PUCHAR block = NULL;

    if (Frame == NULL || Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }

    descriptor = (PSEND_DESCRIPTOR)NdisAllocateFromNPagedLookasideList(&Port->DescriptorLookaside);
    if (descriptor != NULL) {
        NdisZeroMemory(descriptor, sizeof(*descriptor));
        fragment = (PSEND_FRAGMENT)NdisAllocateFromNPagedLookasideList(&Port->FragmentLookaside);
    }
    if (fragment != NULL) {
        NdisZeroMemory(fragment, sizeof(*fragment));
        block = (PUCHAR)NdisAllocateMemoryWithTagPriority(Port->NdisHandle, (UINT)Length + PORT_SEND_FRAME_HEADROOM,
                                                          POOL_TAG_STATION, NormalPoolPriority);
    }
    if (block == NULL) {
        if (fragment != NULL) {
            NdisFreeToNPagedLookasideList(&Port->FragmentLookaside, fragment);
        }
        if (descriptor != NULL) {
            NdisFreeToNPagedLookasideList(&Port->DescriptorLookaside, descriptor);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The headroom in front of the bytes stays for the transmit engine.
    NdisZeroMemory(block, PORT_SEND_FRAME_HEADROOM);
    NdisMoveMemory(block + PORT_SEND_FRAME_HEADROOM, Frame, Length);
    fragment->Parent = descriptor;
    fragment->OwnedBuffer = block;
    fragment->Data = block + PORT_SEND_FRAME_HEADROOM;
    fragment->Length = Length;
    descriptor->Fragment = fragment;
    descriptor->FragmentCount = 1;
    descriptor->SendContext.usExemptionActionType = DOT11_EXEMPT_ALWAYS;
    descriptor->SendContext.uPhyId = PORT_SEND_PHY_ID_ANY;
    descriptor->DriverBuilt = TRUE;

    ProxySend(Port->Proxy, descriptor, 1, 0);
    return NDIS_STATUS_SUCCESS;
}

// ---- Sender token and send thread -----------------------------------------------------------

_Use_decl_annotations_
BOOLEAN PortSenderTokenTake(PPORT Port)
{
    return (BOOLEAN)(InterlockedExchange(&Port->SenderToken, 0) == 1);
}

_Use_decl_annotations_
VOID PortSenderTokenRelease(PPORT Port)
{
    InterlockedExchange(&Port->SenderToken, 1);
}

_Use_decl_annotations_
BOOLEAN PortSenderTokenWait(PPORT Port, ULONG Sleeps)
{
    PAGED_CODE();

    while (!PortSenderTokenTake(Port)) {
        if (Sleeps == 0) {
            return FALSE;
        }
        NdisMSleep(10000);
        Sleeps--;
    }
    return TRUE;
}

_Use_decl_annotations_
VOID PortSendThread(PVOID Context)
{
    PPORT port = (PPORT)Context;
    BOOLEAN woken;
    BOOLEAN idle;

    PAGED_CODE();

    while ((InterlockedOr(&port->Flags, 0) & PORT_FLAG_STOPPING) == 0) {
        woken = NdisWaitEvent(&port->WakeEvent, PORT_SEND_THREAD_WAIT_MS);
        if (!woken) {
            PortLock(port);
            idle = SendQueueIsEmpty(&port->SendQueue);
            PortUnlock(port);
            if (idle) {
                continue;
            }
        }
        if (!PortSenderTokenWait(port, PORT_SENDER_TOKEN_SLEEPS)) {
            continue;
        }
        NdisResetEvent(&port->WakeEvent);
        PortLock(port);
        PortSendDrain(port, 0);
        PortUnlock(port);
        PortSenderTokenRelease(port);
    }
    // The thread ends when this routine returns.
}
