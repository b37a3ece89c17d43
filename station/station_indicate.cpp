// Station status indications towards NDIS.
#include "station/station_indicate.h"

#include "port/port.h"
#include "station/station_type.h"

_Use_decl_annotations_
VOID StationIndicateStatus(PSTATION_CONTEXT Station, NDIS_STATUS StatusCode, PVOID RequestId, PVOID StatusBuffer,
                           ULONG StatusBufferSize)
{
    NDIS_STATUS_INDICATION indication;
    PPORT port = Station->Port;

    // The PMKID candidate list is kept by the station but never reported.
    if (StatusCode == NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST) {
        return;
    }

    NdisZeroMemory(&indication, sizeof(indication));
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = port->NdisHandle;
    indication.PortNumber = port->PortNumber;
    indication.StatusCode = StatusCode;
    indication.RequestId = RequestId;
    indication.StatusBuffer = StatusBuffer;
    indication.StatusBufferSize = StatusBufferSize;
    NdisMIndicateStatusEx(port->NdisHandle, &indication);
}

_Use_decl_annotations_
VOID StationPortIndicateStatus(PPORT Port, NDIS_STATUS StatusCode, PVOID StatusBuffer, ULONG StatusBufferSize)
{
    StationIndicateStatus((PSTATION_CONTEXT)Port->TypeContext, StatusCode, NULL, StatusBuffer, StatusBufferSize);
}
