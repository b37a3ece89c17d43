// Channel sweep.
#include "device/channel_sweep.h"

// Placeholder: replaced when the channel sweep is built; no sweep arms the timer yet.
_Use_decl_annotations_
VOID ChannelSweepTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                               PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(FunctionContext);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);
}
