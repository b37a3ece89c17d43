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

// What a slot's sweep calls when it ends: the slot's proxy, the context
// given to MacSlotStartScan and a pointer to the status (always 0).
typedef NDIS_STATUS (*MAC_SLOT_SCAN_COMPLETION)(_In_ PHW_PROXY Proxy, _In_ PVOID Context, _In_ PNDIS_STATUS Status);

// Starts the channel sweep of one scan step on the slot. NDIS_STATUS_PENDING
// when it runs (Routine is then called once, from the sweep timer, when the
// last channel is done); otherwise the set-up's failure and Routine is never
// called: STATUS_INSUFFICIENT_RESOURCES for the channel list,
// NDIS_STATUS_INVALID_DATA for a request whose lists lie outside its length
// or a frequency that names no channel. The step stays the caller's and must
// live until Routine ran. One sweep at a time for the device.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MacSlotStartScan(_In_ PMAC_SLOT Slot, _In_ PSCAN_STEP Step, _In_ MAC_SLOT_SCAN_COMPLETION Routine,
                             _In_opt_ PVOID Context);

// The sweep timer's callback: one step of the sweep; FunctionContext is the
// DEVICE_CONTEXT. IRQL: DISPATCH_LEVEL.
NDIS_TIMER_FUNCTION ChannelSweepTimerCallback;

// Centre frequency in MHz of a channel: 0 for channel 0, 2407 + 5 x channel
// for 1-13, 2484 for 14, 5000 + 5 x channel for any other. IRQL: any.
ULONG ChannelToFrequency(_In_ UCHAR Channel);

// Channel numbers of Count frequencies in MHz (2484, 2412-2472 and
// 5000-6000 on a 5 MHz raster); Channels is cleared first.
// NDIS_STATUS_INVALID_DATA at the first frequency that names no channel,
// else 0. IRQL: any.
NDIS_STATUS FrequenciesToChannels(_In_reads_(Count) const ULONG *Frequencies, _In_ ULONG Count,
                                  _Out_writes_(Count) PULONG Channels);
