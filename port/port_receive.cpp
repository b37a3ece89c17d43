// Port receive path: the port type's and the packet filter's decision on
// each received MSDU, one NBL per MSDU with one MDL per fragment over the
// device's receive buffers, the indication to NDIS, and the return.
#include "port/port_receive.h"

#include "device/device.h"
#include "device/rx.h"
#include "driver/adapter.h"
#include "sharing/proxy_send.h"

// Poll interval of a pause or stop waiting for received NBLs.
#define PORT_RECEIVE_WAIT_US 1000

// Any one of these flags makes PortIndicateFrames refuse a whole chain. PORT_FLAG_RESETTING is not
// in the mask.
#define PORT_RECEIVE_NOT_READY (PORT_FLAG_PAUSED | PORT_FLAG_PAUSING | PORT_FLAG_STOPPING)

// Appends Indication to the chain *Head .. *Tail.
static VOID PortChainAppend(_Inout_ PRX_INDICATION *Head, _Inout_ PRX_INDICATION *Tail, _In_ PRX_INDICATION Indication)
{
    Indication->Next = NULL;
    // An empty chain is recognised by its head, so the tail is not read until a first element has
    // set it.
    if (*Head == NULL) {
        *Head = Indication;
    } else {
        (*Tail)->Next = Indication;
    }
    *Tail = Indication;
}

// Judges the whole MSDU by its first fragment: the type bits in byte 0 choose the group of filter
// bits, and Address 1 at bytes 4 to 9 tells whether the frame is directed, broadcast or multicast.
_Use_decl_annotations_
BOOLEAN PortReceivePacketFilter(PPORT Port, PRX_INDICATION Indication)
{
    const UCHAR *frame = Indication->Fragments[0]->Data;
    ULONG filter = Port->PacketFilter;
    UCHAR own[sizeof(DOT11_MAC_ADDRESS)];
    BOOLEAN broadcast = TRUE;
    BOOLEAN multicast;
    BOOLEAN directed;
    ULONG i;

    // Every frame handed up holds at least Address 1.
    for (i = 0; i < sizeof(DOT11_MAC_ADDRESS); i++) {
        if (frame[4 + i] != 0xFF) {
            broadcast = FALSE;
        }
    }
    // The group bit is also set in FF:FF:FF:FF:FF:FF, so a broadcast frame counts as multicast too
    // and passes when just a multicast bit is in the filter.
    multicast = (BOOLEAN)((frame[4] & 0x01) != 0);
    DeviceGetMacAddress(Port->Adapter->Device, own);
    directed = (BOOLEAN)NdisEqualMemory(frame + 4, own, sizeof(own));

    // Bits 2 and 3 of the first byte are the 802.11 frame type: 0x80 gives 0 (management), 0xB4
    // gives 1 (control), 0x88 gives 2 (data).
    switch ((frame[0] >> 2) & 0x3) {
    case 0:
        return (BOOLEAN)((directed && (filter & NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT) != 0) ||
                         (broadcast && (filter & NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT) != 0) ||
                         (multicast && (filter & (NDIS_PACKET_TYPE_802_11_MULTICAST_MGMT |
                                                  NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_MGMT)) != 0) ||
                         (filter & NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT) != 0);
    // Control frames have no multicast test, so one sent to a group address other than broadcast
    // needs the promiscuous bit.
    case 1:
        return (BOOLEAN)((directed && (filter & NDIS_PACKET_TYPE_802_11_DIRECTED_CTRL) != 0) ||
                         (broadcast && (filter & NDIS_PACKET_TYPE_802_11_BROADCAST_CTRL) != 0) ||
                         (filter & NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL) != 0);
    case 2:
        // Data frames to the port's own address pass whatever the filter holds, even 0.
        return (BOOLEAN)(directed || (broadcast && (filter & NDIS_PACKET_TYPE_BROADCAST) != 0) ||
                         (multicast && (filter & (NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST)) != 0) ||
                         (filter & (NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_802_11_RAW_DATA)) != 0);
    default:
        return FALSE;
    }
}

// Frees the MDLs alone; the receive buffers they describe still belong to the indications.
static VOID PortFreeMdlChain(_In_opt_ PMDL Mdl)
{
    PMDL next;

    for (; Mdl != NULL; Mdl = next) {
        next = Mdl->Next;
        NdisFreeMdl(Mdl);
    }
}

// Frees the NBLs of a chain with their MDLs.
static VOID PortReceiveNblsFree(_In_ PPORT Port, _In_opt_ PNET_BUFFER_LIST NetBufferLists)
{
    PNET_BUFFER_LIST nbl = NetBufferLists;
    PNET_BUFFER_LIST next;

    UNREFERENCED_PARAMETER(Port);

    while (nbl != NULL) {
        next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        // The MDL chain is reached through the NBL, so it has to go before the NBL does.
        PortFreeMdlChain(NET_BUFFER_CURRENT_MDL(NET_BUFFER_LIST_FIRST_NB(nbl)));
        NdisFreeNetBufferList(nbl);
        nbl = next;
    }
}

// One NBL per indication of the chain, in chain order; on failure nothing
// is left. STATUS_INSUFFICIENT_RESOURCES when an MDL or an NBL is missing.
static NDIS_STATUS PortReceiveNblsBuild(_In_ PPORT Port, _In_ PRX_INDICATION Indications,
                                        _Out_ PNET_BUFFER_LIST *NetBufferLists)
{
    PNET_BUFFER_LIST head = NULL;
    PNET_BUFFER_LIST tail = NULL;
    PNET_BUFFER_LIST nbl;
    PRX_INDICATION indication;
    PMDL first;
    PMDL last;
    PMDL mdl;
    ULONG total;
    ULONG i;

    *NetBufferLists = NULL;
    for (indication = Indications; indication != NULL; indication = indication->Next) {
        first = NULL;
        last = NULL;
        total = 0;
        for (i = 0; i < indication->FragmentCount; i++) {
            // The MDL describes the device's buffer in place and nothing is copied, so the
            // indication must not go back to the device while the NBL is in use.
            mdl = NdisAllocateMdl(Port->NdisHandle, indication->Fragments[i]->Data, indication->Fragments[i]->Length);
            if (mdl == NULL) {
                break;
            }
            if (first == NULL) {
                first = mdl;
            } else {
                last->Next = mdl;
            }
            last = mdl;
            total += indication->Fragments[i]->Length;
        }
        nbl = NULL;
        // The loop stops short of FragmentCount when an MDL is missing; no NBL is then made, and
        // both failures share the cleanup below.
        if (i == indication->FragmentCount) {
            // The data length is the sum over the fragments: two of 1500 and 600 bytes make one
            // NBL of 2100 bytes.
            nbl = NdisAllocateNetBufferAndNetBufferList(Port->NblPool, 0, 0, first, 0, total);
        }
        if (nbl == NULL) {
            PortFreeMdlChain(first);
            // Drops the NBLs built for earlier indications. The indications stay linked as they
            // were, so the caller can still return them.
            PortReceiveNblsFree(Port, head);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        nbl->SourceHandle = Port->NdisHandle;
        // The way back on return: slot 0 leads to the frame, slot 1 to the port, since NDIS passes
        // the miniport just its adapter context.
        NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = indication;
        NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[1] = Port;
        indication->ReceiveContext.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        indication->ReceiveContext.Header.Revision = DOT11_EXTSTA_RECV_CONTEXT_REVISION_1;
        indication->ReceiveContext.Header.Size = sizeof(DOT11_EXTSTA_RECV_CONTEXT);
        // The context lives inside the indication, so it stays valid for as long as the frame is
        // not returned.
        NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = &indication->ReceiveContext;
        if (head == NULL) {
            head = nbl;
        } else {
            NET_BUFFER_LIST_NEXT_NBL(tail) = nbl;
        }
        tail = nbl;
    }
    *NetBufferLists = head;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID PortIndicateFrames(PPORT Port, PRX_INDICATION Indications, ULONG ReceiveFlags)
{
    ULONG dispatchFlag = ReceiveFlags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL;
    PRX_INDICATION acceptedHead = NULL;
    PRX_INDICATION acceptedTail = NULL;
    PRX_INDICATION refusedHead = NULL;
    PRX_INDICATION refusedTail = NULL;
    PRX_INDICATION indication;
    PRX_INDICATION next;
    PNET_BUFFER_LIST nbls;
    NDIS_STATUS result;
    ULONG count = 0;

    // The call counts as one outstanding NBL until it ends: a pause or stop
    // that set its flag and waits for 0 cannot miss it.
    InterlockedIncrement(&Port->ReceiveNblsOutstanding);
    // The interlocked read is a full barrier and comes after the increment, so either this call
    // sees the flag or the waiter sees the count.
    if ((InterlockedOr((LONG volatile *)&Port->Flags, 0) & PORT_RECEIVE_NOT_READY) != 0) {
        refusedHead = Indications;
    } else {
        for (indication = Indications; indication != NULL; indication = next) {
            next = indication->Next;
            // Detached so that the port type judges this frame alone; the link was saved above.
            indication->Next = NULL;
            result = PortCallReceiveFilter(Port, indication, ReceiveFlags);
            // The port type can also refuse by writing the indication's status.
            if (result == NDIS_STATUS_SUCCESS) {
                result = indication->Status;
            }
            if (result == NDIS_STATUS_SUCCESS && !PortReceivePacketFilter(Port, indication)) {
                // The port type had already accepted this frame, so it gets its return call here.
                // Frames it refused itself get none.
                PortCallReceiveReturn(Port, indication, dispatchFlag);
                result = NDIS_STATUS_NOT_ACCEPTED;
            }
            if (result == NDIS_STATUS_SUCCESS) {
                PortChainAppend(&acceptedHead, &acceptedTail, indication);
                count++;
            } else {
                PortChainAppend(&refusedHead, &refusedTail, indication);
            }
        }
    }

    if (acceptedHead != NULL) {
        if (PortReceiveNblsBuild(Port, acceptedHead, &nbls) != NDIS_STATUS_SUCCESS) {
            // The port type accepted all of these, so it is told of their return before they join
            // the refused chain and go back to the device.
            PortCallReceiveReturn(Port, acceptedHead, dispatchFlag);
            acceptedTail->Next = refusedHead;
            refusedHead = acceptedHead;
        } else {
            // Counted before the indication, because NDIS may return NBLs before that call ends.
            // With three frames the count goes from 1 to 4, the returns take it to 1, and the
            // final decrement to 0.
            InterlockedAdd(&Port->ReceiveNblsOutstanding, (LONG)count);
            NdisMIndicateReceiveNetBufferLists(Port->NdisHandle, nbls, Port->PortNumber, count, ReceiveFlags);
            // Under RESOURCES NDIS gives the NBLs up when the indication returns and sends no
            // return call, so they are freed and uncounted here. Without the flag, neither the
            // NBLs nor the accepted frames may be touched any more.
            if ((ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0) {
                PortReceiveNblsFree(Port, nbls);
                InterlockedAdd(&Port->ReceiveNblsOutstanding, -(LONG)count);
                PortCallReceiveReturn(Port, acceptedHead, dispatchFlag);
            }
        }
    }
    // Under RESOURCES the refused frames, like the accepted ones, are left to the caller.
    if (refusedHead != NULL && (ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) {
        ProxyReturnReceive(Port->Proxy, refusedHead, dispatchFlag);
    }
    InterlockedDecrement(&Port->ReceiveNblsOutstanding);
}

_Use_decl_annotations_
VOID PortReturnReceivedNbls(PPORT Port, PNET_BUFFER_LIST NetBufferLists, ULONG ReturnFlags)
{
    PRX_INDICATION chain = NULL;
    PRX_INDICATION indication;
    PNET_BUFFER_LIST nbl;
    LONG count = 0;

    for (nbl = NetBufferLists; nbl != NULL; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        indication = (PRX_INDICATION)NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0];
        // Relinks the frames, since NDIS may return NBLs in other groups than they were indicated
        // in and the old links may be stale. Prepending reverses the order: A, B, C becomes C, B,
        // A.
        indication->Next = chain;
        chain = indication;
        count++;
    }
    // The frames were collected first because the NBLs hold the pointers to them. The MDLs must be
    // gone before the device gets its buffers back.
    PortReceiveNblsFree(Port, NetBufferLists);
    // The port type lets go of the frames before the device can reuse them.
    PortCallReceiveReturn(Port, chain, ReturnFlags & NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    ProxyReturnReceive(Port->Proxy, chain, ReturnFlags & NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
    // Last: a stop waiting for 0 frees the port only after this call is out
    // of it.
    InterlockedAdd(&Port->ReceiveNblsOutstanding, -count);
}

_Use_decl_annotations_
VOID MiniportReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                  ULONG ReturnFlags)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
    PNET_BUFFER_LIST nbl = NetBufferLists;
    PNET_BUFFER_LIST next;

    InterlockedIncrement(&adapter->CallsInProgress);
    while (nbl != NULL) {
        // One returned chain may mix NBLs of several ports, so each is cut out and handed alone to
        // the port in its slot 1. The link is read first because the NBL may be freed in the call.
        next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        PortReturnNetBufferLists((PPORT)NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[1], nbl, ReturnFlags);
        nbl = next;
    }
    InterlockedDecrement(&adapter->CallsInProgress);
}

_Use_decl_annotations_
VOID PortWaitReceivedNbls(PPORT Port)
{
    PAGED_CODE();

    // There is no time limit: the loop ends when NDIS has returned every NBL and running
    // indication calls are out. Without a not-ready flag set beforehand, new frames could keep the
    // count above 0.
    while (ReadNoFence(&Port->ReceiveNblsOutstanding) != 0) {
        NdisMSleep(PORT_RECEIVE_WAIT_US);
    }
}
