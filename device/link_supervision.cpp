// Link supervision.
#include "device/link_supervision.h"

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
