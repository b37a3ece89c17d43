// Station frame hooks.
#include "station/station_hooks.h"

#include "station/station_type.h"

_Use_decl_annotations_
NDIS_STATUS StationSendCheck(PPORT Port, PSEND_DESCRIPTOR Descriptor, ULONG SendFlags)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(SendFlags);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationReceiveFrames(PPORT Port, PRX_INDICATION Indications, ULONG ReceiveFlags)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;

    UNREFERENCED_PARAMETER(Indications);
    UNREFERENCED_PARAMETER(ReceiveFlags);

    // Placeholder: replaced when the station frame hooks are built; every frame is accepted as it is.
    NT_ASSERT(station != NULL && station->Port == Port);
    return NDIS_STATUS_SUCCESS;
}
