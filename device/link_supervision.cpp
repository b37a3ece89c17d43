// Link supervision.
#include "device/link_supervision.h"

#include "device/device.h"

// Placeholder: replaced when link supervision is built; no sweep arms the timer yet.
_Use_decl_annotations_
VOID LinkSupervisionTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                  PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(FunctionContext);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
}

_Use_decl_annotations_
VOID DeviceLinkConnected(PDEVICE_CONTEXT Device, const UCHAR *ApAddress)
{
    UNREFERENCED_PARAMETER(ApAddress);  // placeholder: link supervision (issue 16) remembers the AP
    Device->gBeaconWatchEnabled = 1;
    Device->gApChanged = 0;
}

_Use_decl_annotations_
VOID DeviceLinkLost(PDEVICE_CONTEXT Device)
{
    Device->gLinkUp = 0;
    Device->gBeaconWatchEnabled = 0;
}
