// Ad hoc station. Placeholders: the ad hoc station (issue 17) builds every routine here.
#include "station/station_adhoc.h"

#include "station/station_type.h"

_Use_decl_annotations_
NDIS_STATUS IbssInitialize(PSTATION_CONTEXT Station)
{
    PAGED_CODE();
    InitializeListHead(&Station->PeerList);  // placeholder (issue 17): no lock, timer or work item yet
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID IbssRelease(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();  // placeholder (issue 17): nothing was built
}

_Use_decl_annotations_
NDIS_STATUS IbssConnect(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();
    return NDIS_STATUS_DOT11_MEDIA_IN_USE;  // placeholder (issue 17): no ad hoc connect yet
}

_Use_decl_annotations_
NDIS_STATUS IbssDisconnect(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();
    return STATUS_UNSUCCESSFUL;  // placeholder (issue 17): no IBSS is ever joined
}

_Use_decl_annotations_
NDIS_STATUS IbssReset(PSTATION_CONTEXT Station, BOOLEAN Flag)
{
    UNREFERENCED_PARAMETER(Station);
    UNREFERENCED_PARAMETER(Flag);
    PAGED_CODE();
    return NDIS_STATUS_SUCCESS;  // placeholder (issue 17): no ad hoc state to reset
}

_Use_decl_annotations_
VOID IbssBssStop(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();  // placeholder (issue 17): never beaconing
}

_Use_decl_annotations_
VOID IbssBssStart(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();  // placeholder (issue 17): never beaconing
}

_Use_decl_annotations_
NDIS_STATUS IbssQueryAssociationInfo(PSTATION_CONTEXT Station, PDOT11_ASSOCIATION_INFO_LIST List, ULONG BufferLength)
{
    UNREFERENCED_PARAMETER(Station);
    UNREFERENCED_PARAMETER(BufferLength);
    PAGED_CODE();
    List->uNumOfEntries = 0;  // placeholder (issue 17): no peers are kept
    List->uTotalNumOfEntries = 0;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS IbssPeerUpdateFromBeacon(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, const UCHAR *Body,
                                     ULONG ElementLength)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder (issue 17): no peer list yet
    UNREFERENCED_PARAMETER(Fragment);
    UNREFERENCED_PARAMETER(Body);
    UNREFERENCED_PARAMETER(ElementLength);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID IbssPeerConfirmByData(PSTATION_CONTEXT Station, const UCHAR *Frame)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder (issue 17): no peer list yet
    UNREFERENCED_PARAMETER(Frame);
}

_Use_decl_annotations_
VOID IbssReceiveAuthentication(PSTATION_CONTEXT Station, const UCHAR *Frame, ULONG Length)
{
    UNREFERENCED_PARAMETER(Station);  // placeholder (issue 17): no peers are answered yet
    UNREFERENCED_PARAMETER(Frame);
    UNREFERENCED_PARAMETER(Length);
}
