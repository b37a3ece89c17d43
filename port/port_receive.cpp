// Port receive path: NBLs returned by NDIS.
#include "driver/adapter.h"
#include "port/port.h"
#include "port/port_receive.h"

_Use_decl_annotations_
VOID MiniportReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                  ULONG ReturnFlags)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;

    UNREFERENCED_PARAMETER(NetBufferLists);
    UNREFERENCED_PARAMETER(ReturnFlags);

    InterlockedIncrement(&adapter->CallsInProgress);
    // Placeholder: replaced when the port receive path is built; nothing is indicated yet, so nothing comes back.
    InterlockedDecrement(&adapter->CallsInProgress);
}

_Use_decl_annotations_
VOID PortIndicateFrames(PPORT Port, PRX_INDICATION Indications, ULONG ReceiveFlags)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Indications);
    UNREFERENCED_PARAMETER(ReceiveFlags);

    // Placeholder: replaced when the port receive path is built; the receive engine hands nothing up yet.
}

_Use_decl_annotations_
VOID PortReturnReceivedNbls(PPORT Port, PNET_BUFFER_LIST NetBufferLists, ULONG ReturnFlags)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(NetBufferLists);
    UNREFERENCED_PARAMETER(ReturnFlags);

    // Placeholder: replaced when the port receive path is built; nothing is indicated, so nothing comes back.
}
