// Station scanning.
#include "station/station_scan.h"

#include "station/station_type.h"

// Placeholders: the BSS-list and scan issue builds the OS scan path here.

_Use_decl_annotations_
NDIS_STATUS StationScanInit(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();
    return NDIS_STATUS_SUCCESS;  // placeholder: nothing to build before the scan path exists
}

_Use_decl_annotations_
VOID StationScanRelease(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();  // placeholder: nothing was built
}

_Use_decl_annotations_
NDIS_STATUS StationSetScanRequest(PSTATION_CONTEXT Station, PVOID Buffer, ULONG BufferLength, PULONG BytesRead,
                                  PULONG BytesNeeded)
{
    UNREFERENCED_PARAMETER(Station);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(BufferLength);
    PAGED_CODE();
    *BytesRead = 0;
    *BytesNeeded = 0;
    return NDIS_STATUS_DOT11_MEDIA_IN_USE;  // placeholder: no scan engine to run it on yet
}

_Use_decl_annotations_
NDIS_STATUS StationScanStart(PSTATION_CONTEXT Station, PVOID RequestId, PDOT11_SCAN_REQUEST_V2 Request,
                             ULONG BufferLength)
{
    UNREFERENCED_PARAMETER(Station);
    UNREFERENCED_PARAMETER(RequestId);
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(BufferLength);
    PAGED_CODE();
    return NDIS_STATUS_DOT11_MEDIA_IN_USE;  // placeholder: no scan engine to run it on yet
}

_Use_decl_annotations_
VOID StationScanCompleteCallback(PPORT Port, NDIS_STATUS *Status)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Status);  // placeholder: no station scan is ever started
}

_Use_decl_annotations_
VOID StationScanPause(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();  // placeholder: no scan can be in flight
}

_Use_decl_annotations_
VOID StationScanResume(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();  // placeholder: no periodic scanning yet
}

_Use_decl_annotations_
VOID StationScanStop(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    PAGED_CODE();  // placeholder: no scan can be in flight
}

_Use_decl_annotations_
NDIS_STATUS StationEnumBssList(PPORT Port, PVOID Buffer, ULONG InputBufferLength, ULONG OutputBufferLength,
                               PULONG BytesRead, PULONG BytesWritten, PULONG BytesNeeded)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(InputBufferLength);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    PAGED_CODE();
    *BytesRead = 0;
    *BytesWritten = 0;
    *BytesNeeded = 0;
    return NDIS_STATUS_NOT_RECOGNIZED;  // placeholder: the common handler answers until the BSS list exists
}
