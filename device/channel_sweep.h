// Channel sweep: the device's walk over a scan step's channels on its timer,
// dwelling on each, before the step's completion routine is called.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

typedef struct _MAC_SLOT MAC_SLOT, *PMAC_SLOT;
typedef struct _SCAN_STEP SCAN_STEP, *PSCAN_STEP;

// The sweep state, embedded in the DEVICE_CONTEXT.
typedef struct _CHANNEL_SWEEP {
    PMAC_SLOT Slot;                 // the slot being swept
    PSCAN_STEP Step;                // NULL when no sweep runs
    UCHAR Running;                  // 1 from a successful set-up to the end of the sweep
    UCHAR Idle;                     // 1 when no sweep runs (start-up defaults and the end of a sweep)
    NDIS_HANDLE Timer;              // the sweep timer, made with the device's other timers
    ULONG ProbeDelay;               // ms waited after recording a channel
    ULONG ChannelCount;             // entries of ChannelList
    PULONG ChannelList;             // channel numbers ("QemL")
    ULONG Dwell;                    // ms on each channel
    ULONG ChannelIndex;             // next channel
    ULONG PhyIndex;                 // PHY record of the slot that the sweep writes
    ULONG Phase;                    // 0 before a channel is recorded, 1 after
    ULONG SavedPhyIndex;            // the slot's PHY index when the sweep started
    UCHAR SavedChannel;             // byte 0 of that PHY record when the sweep started
} CHANNEL_SWEEP, *PCHANNEL_SWEEP;

// The sweep timer's callback: one step of the sweep; FunctionContext is the
// DEVICE_CONTEXT. IRQL: DISPATCH_LEVEL.
NDIS_TIMER_FUNCTION ChannelSweepTimerCallback;
