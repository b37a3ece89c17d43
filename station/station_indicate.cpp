// Station status indications towards NDIS.
#include "station/station_indicate.h"

#include "port/port.h"
#include "station/station_type.h"

// One status indication on the port's NDIS port number, built from the
// PORT alone.
static VOID PortIndicate(_In_ PPORT Port, _In_ NDIS_STATUS StatusCode, _In_opt_ PVOID RequestId,
                         _In_reads_bytes_opt_(StatusBufferSize) PVOID StatusBuffer, _In_ ULONG StatusBufferSize)
{
    NDIS_STATUS_INDICATION indication;

    NdisZeroMemory(&indication, sizeof(indication));
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = Port->NdisHandle;
    indication.PortNumber = Port->PortNumber;
    indication.StatusCode = StatusCode;
    indication.RequestId = RequestId;
    indication.StatusBuffer = StatusBuffer;
    indication.StatusBufferSize = StatusBufferSize;
    NdisMIndicateStatusEx(Port->NdisHandle, &indication);
}

_Use_decl_annotations_
VOID StationIndicateStatus(PSTATION_CONTEXT Station, NDIS_STATUS StatusCode, PVOID RequestId, PVOID StatusBuffer,
                           ULONG StatusBufferSize)
{
    // The PMKID candidate list is kept by the station but never reported.
    if (StatusCode == NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST) {
        return;
    }
    PortIndicate(Station->Port, StatusCode, RequestId, StatusBuffer, StatusBufferSize);
}

_Use_decl_annotations_
VOID StationPortIndicateStatus(PPORT Port, NDIS_STATUS StatusCode, PVOID StatusBuffer, ULONG StatusBufferSize)
{
    // The port may hold a soft AP by now: nothing of the type context is read.
    PortIndicate(Port, StatusCode, NULL, StatusBuffer, StatusBufferSize);
}
