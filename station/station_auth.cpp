// Station authentication and association exchange.
#include "station/station_auth.h"

#include "driver/dot11_frame.h"
#include "driver/pool_tags.h"
#include "port/bss_list.h"
#include "port/port.h"
#include "port/port_send.h"
#include "sharing/proxy_interface.h"
#include "station/station_type.h"

#define STATION_LEAVE_FRAME_LENGTH 26   // management header and the reason code

// Builds and sends one deauthentication or disassociation.
static NDIS_STATUS StationSendLeaveFrame(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ UCHAR Subtype,
                                         _In_ USHORT Reason)
{
    PPORT port = Station->Port;
    PUCHAR frame;
    NDIS_STATUS status;

    frame = (PUCHAR)NdisAllocateMemoryWithTagPriority(port->NdisHandle, STATION_LEAVE_FRAME_LENGTH, POOL_TAG_STATION,
                                                      NormalPoolPriority);
    if (frame == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(frame, STATION_LEAVE_FRAME_LENGTH);
    frame[0] = (UCHAR)((DOT11_FC_TYPE_MANAGEMENT << 2) | (Subtype << 4));
    NdisMoveMemory(frame + DOT11_ADDRESS1_OFFSET, Bss->Address, DOT11_ADDRESS_LENGTH);
    NdisMoveMemory(frame + DOT11_ADDRESS2_OFFSET, ProxyGetMacAddress(port->Proxy), DOT11_ADDRESS_LENGTH);
    NdisMoveMemory(frame + DOT11_ADDRESS3_OFFSET, Bss->Bssid, DOT11_ADDRESS_LENGTH);
    frame[DOT11_HEADER_LENGTH_3ADDR] = (UCHAR)(Reason & 0xFF);
    frame[DOT11_HEADER_LENGTH_3ADDR + 1] = (UCHAR)(Reason >> 8);
    status = PortSendInternalFrame(port, frame, STATION_LEAVE_FRAME_LENGTH);
    NdisFreeMemory(frame, 0, 0);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS StationSendDeauthentication(PSTATION_CONTEXT Station, PBSS_RECORD Bss, USHORT Reason)
{
    return StationSendLeaveFrame(Station, Bss, DOT11_FC_SUBTYPE_DEAUTHENTICATION, Reason);
}

_Use_decl_annotations_
NDIS_STATUS StationSendDisassociation(PSTATION_CONTEXT Station, PBSS_RECORD Bss, USHORT Reason)
{
    return StationSendLeaveFrame(Station, Bss, DOT11_FC_SUBTYPE_DISASSOCIATION, Reason);
}

_Use_decl_annotations_
NDIS_STATUS StationAuthenticate(PSTATION_CONTEXT Station, PBSS_RECORD Bss, ULONG TimeoutMs)
{
    UNREFERENCED_PARAMETER(Station);
    UNREFERENCED_PARAMETER(Bss);
    UNREFERENCED_PARAMETER(TimeoutMs);
    return STATUS_UNSUCCESSFUL;  // placeholder: the authentication exchange (issue 16) is built here
}

_Use_decl_annotations_
VOID StationAuthTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                              PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
    StationAuthTimeout((PSTATION_CONTEXT)FunctionContext);
}

_Use_decl_annotations_
VOID StationAssocTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                               PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
    StationAssocTimeout((PSTATION_CONTEXT)FunctionContext);
}

_Use_decl_annotations_
VOID StationAuthTimeout(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder: the authentication time-out (issue 16)
}

_Use_decl_annotations_
VOID StationAssocTimeout(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder: the association time-out (issue 16)
}

_Use_decl_annotations_
VOID StationReceiveAuthentication(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder: the authentication answer (issue 16)
    UNREFERENCED_PARAMETER(Fragment);
    UNREFERENCED_PARAMETER(Length);
}

_Use_decl_annotations_
VOID StationReceiveAssocResponse(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder: the association response (issue 16)
    UNREFERENCED_PARAMETER(Fragment);
    UNREFERENCED_PARAMETER(Length);
}

_Use_decl_annotations_
VOID StationReceiveDeauthentication(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder: the AP's deauthentication (issue 16)
    UNREFERENCED_PARAMETER(Fragment);
    UNREFERENCED_PARAMETER(Length);
}

_Use_decl_annotations_
VOID StationReceiveDisassociation(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder: the AP's disassociation (issue 16)
    UNREFERENCED_PARAMETER(Fragment);
    UNREFERENCED_PARAMETER(Length);
}
