// BSS list of the control port: the BSSs heard in beacons and probe
// responses, lent to the station and soft-AP ports.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

typedef struct _CONTROL_PORT_EXT CONTROL_PORT_EXT, *PCONTROL_PORT_EXT;
typedef struct _RX_FRAGMENT RX_FRAGMENT, *PRX_FRAGMENT;

// A BSS record is skipped when roaming once its penalty is above this.
#define BSS_RECORD_PENALTY_MAX 10

// One BSS heard in beacons or probe responses, keyed by its transmitter
// address. The list holds one reference; every holder outside it adds one
// (interlocked) while the list's read lock is held. Lock guards every field
// after it.
typedef struct _BSS_RECORD {
    LIST_ENTRY Link;                    // in the control port's BSS list
    LONG volatile RefCount;             // 1 for the list, +1 per holder
    KSPIN_LOCK Lock;
    KIRQL LockIrql;
    ULONG PhyType;                      // the proxy's PHY type for capability and channel
    ULONG PhyIndex;                     // its position in the supported-PHY list (uPhyId)
    LONG Rssi;                          // of the last beacon or probe response
    ULONG LinkQuality;
    ULONG ChannelCenterFrequency;       // MHz
    ULONG BssType;                      // DOT11_BSS_TYPE: 2 when the IBSS capability bit is set, else 1
    UCHAR Bssid[6];                     // Address 3 of the last frame
    UCHAR Address[6];                   // Address 2: the key of the list
    USHORT BeaconInterval;
    ULONGLONG Timestamp;
    ULONGLONG LastUpdate;               // system time, 100 ns units
    USHORT Capability;
    ULONG BeaconBodyCapacity;           // bytes allocated for BeaconBody
    PUCHAR BeaconBody;                  // timestamp, interval, capability, then the elements
    ULONG BeaconBodyLength;             // 0: none kept
    ULONG ProbeBodyCapacity;
    PUCHAR ProbeBody;
    ULONG ProbeBodyLength;
    PUCHAR Elements;                    // the elements of the body updated last (body + 12)
    ULONG ElementsLength;
    UCHAR Channel;                      // from the DS Parameter Set element
    PUCHAR AssocRequest;                // station: the association request last sent, owned by the station
    USHORT AssocRequestLength;
    USHORT AssocResponseLength;
    PUCHAR AssocResponse;               // station: copy of the association response, owned by the station
    USHORT AssocId;
    ULONG AssocState;                   // DOT11_ASSOCIATION_STATE: 1, 2 authenticated, 3 associated
    ULONGLONG AssocTime;                // system time the association was accepted
    ULONG Penalty;                      // +2 per failed attempt, +1 when the station leaves
    ULONGLONG LostApTimeout;            // kept by the roam decision
    ULONG LowQualityCount;              // consecutive updates below RSSILinkQualityThreshold
} BSS_RECORD, *PBSS_RECORD;

// Initialises the list lock and the empty list. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS BssListInitialize(_In_ PCONTROL_PORT_EXT ControlPortExt);

// Frees the list lock. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID BssListLockFree(_In_ PCONTROL_PORT_EXT ControlPortExt);

// Takes the list lock for reading and returns the list head.
// IRQL: <= DISPATCH_LEVEL; raises to DISPATCH_LEVEL until the unlock.
_IRQL_requires_max_(DISPATCH_LEVEL)
PLIST_ENTRY BssListLockRead(_In_ PPORT ControlPort, _In_ PPORT Port, _Out_ PRW_LOCK_STATE LockState);

// Releases the lock BssListLockRead took. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID BssListUnlockRead(_In_ PPORT ControlPort, _In_ PLIST_ENTRY ListHead, _In_ PRW_LOCK_STATE LockState);

// Drops every record that no port holds; borrowed records stay, in their
// order. Clears the scan throttle (LastScanStart := 0). IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID BssListFlush(_In_ PPORT ControlPort);

// Checks one received management frame (the first fragment of an
// indication, FrameLength bytes) and records a beacon or probe response of
// at least 36 bytes whose elements all lie inside the frame. Returns
// NDIS_STATUS_NOT_ACCEPTED for a frame shorter than its 24-byte header, 0
// otherwise, also when the frame was ignored or could not be recorded.
// IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
NDIS_STATUS BssListFrameCheck(_In_ PCONTROL_PORT_EXT ControlPortExt, _In_ PRX_FRAGMENT Fragment,
                              _In_ USHORT FrameLength);
