// Port send path: NBLs from NDIS to the ports.
#include "driver/adapter.h"
#include "port/port.h"
#include "port/port_send.h"

_Use_decl_annotations_
VOID MiniportSendNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                NDIS_PORT_NUMBER PortNumber, ULONG SendFlags)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
    PNET_BUFFER_LIST nbl;
    ULONG completeFlags = 0;
    NDIS_STATUS status;

    UNREFERENCED_PARAMETER(PortNumber);

    // The adapter-wide pause waits for this count to drain.
    InterlockedIncrement(&adapter->CallsInProgress);
    if (adapter->Flags != 0) {
        status = AdapterNotReadyStatus(adapter);
    } else {
        // Placeholder: replaced when the port send path is built; a ready adapter refuses every send.
        status = NDIS_STATUS_FAILURE;
    }
    InterlockedDecrement(&adapter->CallsInProgress);

    if (status != NDIS_STATUS_SUCCESS) {
        for (nbl = NetBufferLists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            NET_BUFFER_LIST_STATUS(nbl) = status;
        }
        if (NDIS_TEST_SEND_AT_DISPATCH_LEVEL(SendFlags)) {
            completeFlags |= NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL;
        }
        NdisMSendNetBufferListsComplete(adapter->MiniportAdapterHandle, NetBufferLists, completeFlags);
    }
}

_Use_decl_annotations_
VOID PortSendQueueNbls(PPORT Port, PNET_BUFFER_LIST NetBufferLists, ULONG SendFlags)
{
    PNET_BUFFER_LIST nbl;

    // Placeholder: replaced when the port send path is built; the chain is refused as a whole.
    for (nbl = NetBufferLists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_FAILURE;
    }
    NdisMSendNetBufferListsComplete(Port->NdisHandle, NetBufferLists,
                                    NDIS_TEST_SEND_AT_DISPATCH_LEVEL(SendFlags) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL
                                                                                : 0);
}

_Use_decl_annotations_
VOID PortSendDrain(PPORT Port, ULONG SendFlags)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(SendFlags);

    // Placeholder: replaced when the port send path is built; nothing is ever queued.
}

_Use_decl_annotations_
VOID PortSendCompleteDescriptors(PPORT Port, PSEND_DESCRIPTOR Descriptors, ULONG CompleteFlags)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Descriptors);
    UNREFERENCED_PARAMETER(CompleteFlags);

    // Placeholder: replaced when the port send path is built; no descriptor reaches the proxy.
}

_Use_decl_annotations_
VOID PortSendFlush(PPORT Port)
{
    UNREFERENCED_PARAMETER(Port);
    PAGED_CODE();

    // Placeholder: replaced when the port send path is built; the send queue is always empty.
}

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
