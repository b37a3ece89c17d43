// Scan engine of the control port: every port's scans run through it.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/adapter.h"

typedef struct _CONTROL_PORT_EXT CONTROL_PORT_EXT, *PCONTROL_PORT_EXT;

// Scan even within InterScanTime of the last scan.
#define SCAN_FLAG_BYPASS_THROTTLE 0x00000001u

// A port's scan request; it stays valid until the completion routine ran.
typedef struct _SCAN_PARAMS {
    PDOT11_SCAN_REQUEST_V2 Request;
    ULONG Flags;                        // SCAN_FLAG_*
    ULONG RequestLength;                // bytes of Request
    PULONG Channels;                    // explicit channel list, or NULL
    ULONG ChannelCount;                 // 0: the engine's channel list
    ULONG PhyIndex;                     // goes with the explicit list
} SCAN_PARAMS;

// One step of a scan, as the proxy and the channel sweep see it.
typedef struct _SCAN_STEP {
    PDOT11_SCAN_REQUEST_V2 Request;
    ULONG RequestLength;
    PULONG Channels;                    // the slot's per-step array
    ULONG ChannelCount;
    ULONG PhyIndex;
} SCAN_STEP;

typedef enum _SCAN_STATE {
    SCAN_STATE_FREE = 0,
    SCAN_STATE_COMPLETING = 1,
    SCAN_STATE_QUEUED = 2,
    SCAN_STATE_STARTED = 3,
    SCAN_STATE_WAIT_ACCESS = 4,
    SCAN_STATE_ACCESS_GRANTED = 5,
    SCAN_STATE_STEP_SUBMITTED = 6,      // step at the proxy, or waiting for the step timer
    SCAN_STATE_FINISHING = 7,           // no step left; completion follows
    SCAN_STATE_COMPLETED = 8            // completion returned; free once the last reference is dropped
} SCAN_STATE;
C_ASSERT(sizeof(SCAN_STATE) == 4);

// One of the engine's two request slots.
typedef struct _SCAN_SLOT {
    PPORT Port;                         // the requesting port
    PSCAN_PARAMS Params;
    SCAN_COMPLETION_ROUTINE Completion; // called once when the request ends
    SCAN_STATE State;
    BOOLEAN Cancelled;
    SCAN_STATE StateAtCancel;
    LONG volatile References;           // 1 for the request, +1 while a cancel runs
    ULONG ChannelListIndex;
    ULONG ChannelsDone;
    ULONG ChannelsPerStep;
    SCAN_STEP Step;                     // the step in progress
} SCAN_SLOT, *PSCAN_SLOT;

// The channels of one supported PHY, built when the control port starts.
typedef struct _SCAN_CHANNEL_LIST {
    ULONG PhyIndex;                     // position in the supported-PHY list
    ULONG ChannelCount;
    PULONG Channels;
} SCAN_CHANNEL_LIST, *PSCAN_CHANNEL_LIST;

// Builds the channel list and the step timer of the control port.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ScanEngineInitialize(_In_ PCONTROL_PORT_EXT ControlPortExt);

// Completes what is left in the slots and frees the timer and the channel
// list. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ScanEngineRelease(_In_ PCONTROL_PORT_EXT ControlPortExt);

// Accepts a scan request of a port: 0 when accepted (the completion routine
// will be called once), NDIS_STATUS_DOT11_MEDIA_IN_USE when both request
// slots are busy (it will not be called). IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ScanStart(_In_ PPORT ControlPort, _In_ PPORT Port, _In_ PSCAN_PARAMS ScanParams,
                      _In_ SCAN_COMPLETION_ROUTINE CompletionRoutine);

// Cancels a port's scan request; returns when it has been completed.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ScanCancel(_In_ PPORT ControlPort, _In_ PPORT Port);

// Checks a scan request of RequestLength bytes before a port scans with it:
// NDIS_STATUS_INVALID_LENGTH when the fixed part is short;
// STATUS_NOT_SUPPORTED for a BSS type other than 1-3 or a scan type other
// than 1-3 (with or without the forced bit); NDIS_STATUS_INVALID_LENGTH for
// an SSID longer than 32 bytes or an SSID list or first PHY type info (with
// its channel list) that does not lie inside the request; else 0. The BSS
// type is checked first, then the scan type, then the lists.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS PortValidateScanRequest(_In_ PPORT Port, _In_reads_bytes_(RequestLength) PDOT11_SCAN_REQUEST_V2 Request,
                                    _In_ ULONG RequestLength);

// TRUE when the SSID list and the first PHY type info with its channel list
// lie inside the RequestLength bytes of the request, whose fixed part must
// be there too. IRQL: any.
BOOLEAN ScanRequestListsInside(_In_reads_bytes_(RequestLength) const DOT11_SCAN_REQUEST_V2 *Request,
                               _In_ ULONG RequestLength);
