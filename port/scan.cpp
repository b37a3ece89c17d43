// Scan engine of the control port.
#include "port/scan.h"

_Use_decl_annotations_
NDIS_STATUS ScanStart(PPORT ControlPort, PPORT Port, PSCAN_PARAMS ScanParams, SCAN_COMPLETION_ROUTINE CompletionRoutine)
{
    UNREFERENCED_PARAMETER(ControlPort);
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(ScanParams);
    UNREFERENCED_PARAMETER(CompletionRoutine);

    // Placeholder: replaced when the scan engine is built; every request is answered as if both slots were busy.
    return NDIS_STATUS_DOT11_MEDIA_IN_USE;
}

_Use_decl_annotations_
VOID ScanCancel(PPORT ControlPort, PPORT Port)
{
    UNREFERENCED_PARAMETER(ControlPort);
    UNREFERENCED_PARAMETER(Port);
    PAGED_CODE();

    // Placeholder: replaced when the scan engine is built; no request can be outstanding.
}

_Use_decl_annotations_
NDIS_STATUS ScanEngineInitialize(PCONTROL_PORT_EXT ControlPortExt)
{
    UNREFERENCED_PARAMETER(ControlPortExt);
    PAGED_CODE();

    // Placeholder: replaced when the scan engine is built; no channel list or step timer yet.
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ScanEngineRelease(PCONTROL_PORT_EXT ControlPortExt)
{
    UNREFERENCED_PARAMETER(ControlPortExt);
    PAGED_CODE();

    // Placeholder: replaced when the scan engine is built; nothing was built at start.
}
