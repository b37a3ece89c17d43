// The device's three MAC identities. Each hardware proxy claims one slot
// while its port lives; the slot carries the port's device-layer state:
// operation mode, keys and peers, security settings, the channel record of
// the sweep and the pending scan completion.
//
// Locking: the device spin lock guards a slot's claim, its key tables, its
// peers (Peers, PeerCount) and its BSSID. The association hook and the BSSID
// writer take it themselves; the receive engine reads the peers and the
// BSSID under it. The proxy lock its callers may hold is taken before it,
// never after.
#pragma once

#include <ndis.h>

#include "driver/objects.h"
#include <windot11.h>
#include "device/keys.h"

#define MAC_SLOT_COUNT          3
#define MAC_SLOT_IN_USE         0x00000001u
#define MAC_SLOT_CLAIMED        0x00000010u
#define MAC_SLOT_PHY_RECORDS    2
#define MAC_SLOT_PHY_RECORD_SIZE 268    // byte 0: the channel the sweep last recorded for the PHY

// Slot roles by index: 0 the control port, 1 the station port on NDIS port 0
// (default receiver, link indications, the security settings of every sent
// frame), 2 a port created through OID_DOT11_CREATE_MAC.
#define MAC_SLOT_CONTROL        0
#define MAC_SLOT_STATION        1

typedef struct _MAC_SLOT {
    PDEVICE_CONTEXT Device;             // the owner
    PHW_PROXY Proxy;                    // the proxy that claimed the slot
    LONG volatile SendsInEngine;        // packets of this slot inside the transmit engine
    LONG volatile RxIndicationsOutstanding;  // receive indications held by the port
    LONG volatile OperationsInProgress; // channel sweeps started and not completed
    ULONG volatile Flags;               // MAC_SLOT_IN_USE | MAC_SLOT_CLAIMED; interlocked only
    ULONG OperationMode;                // DOT11_OPERATION_MODE_*; extensible station after a claim
    ULONG PortNumber;                   // NDIS port number of the claiming port
    UCHAR Address[6];                   // the adapter's MAC address
    UCHAR Bssid[6];                     // written when the slot's proxy joins or starts a BSS; device lock
    ULONG DesiredBssType;               // DOT11_BSS_TYPE
    KEY_ENTRY Keys[KEY_TABLE_SIZE];     // 0-3 default keys, 4-15 key-mapping keys
    UCHAR DefaultKeyId;                 // 0-3
    UCHAR KeyMappingCount;              // key slots 4-15 in use
    PEER_ENTRY Peers[PEER_TABLE_SIZE];  // association peers; device lock
    UCHAR PeerCount;                    // active entries of Peers; device lock
    PEER_ENTRY GroupPeer;               // RSNA group keys installed without an address
    PEER_ENTRY AddressedGroupPeer;      // RSNA group keys installed with an address: each slot keeps its own
    ULONG AuthAlgorithm;                // DOT11_AUTH_ALGORITHM
    ULONG UnicastCipher;                // DOT11_CIPHER_ALGORITHM; 0: none
    ULONG MulticastCipher;              // DOT11_CIPHER_ALGORITHM
    ULONG PhyIndex;                     // written by the channel sweep
    UCHAR PhyRecords[MAC_SLOT_PHY_RECORDS][MAC_SLOT_PHY_RECORD_SIZE];
    ULONG BeaconWait;                   // cleared by the receive engine's beacon hook
    NDIS_HANDLE BeaconWaitTimer;        // freed by the teardown when one exists
    PVOID ScanCompletionRoutine;        // the routine the slot's channel sweep calls when it ends
    PVOID ScanCompletionContext;
} MAC_SLOT;

// Claims the lowest free slot for Proxy and its NDIS port number and hands
// it out. *Slot is NULL first; STATUS_UNSUCCESSFUL when all three are in
// use. Released with MacSlotRelease. IRQL: PASSIVE_LEVEL; takes the device
// lock.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS MacSlotClaim(_In_ PDEVICE_CONTEXT Device, _Outptr_result_maybenull_ PMAC_SLOT *Slot,
                         _In_ PHW_PROXY Proxy, _In_ ULONG PortNumber);

// Fills a free slot: zeroed, owned by Device and Proxy, extensible station
// mode, the adapter's address. Index is not used. Returns 0.
// IRQL: DISPATCH_LEVEL, device lock held.
_IRQL_requires_(DISPATCH_LEVEL)
NDIS_STATUS MacSlotInit(_In_ PDEVICE_CONTEXT Device, _Out_ PMAC_SLOT Slot, _In_ PHW_PROXY Proxy, _In_ ULONG Index);

// Frees a claimed slot: its claim cleared, then, once every receive
// indication it holds has come back, its flags cleared, its keys released
// (MacSlotTeardown) and the count of slots in use lowered. IRQL: PASSIVE_LEVEL; takes the
// device lock.
_IRQL_requires_(PASSIVE_LEVEL)
VOID MacSlotRelease(_In_ PDEVICE_CONTEXT Device, _Inout_ PMAC_SLOT Slot);

// Releases every key of the slot (its key table, and its peers' and both
// group peers' group keys; other slots' keys stay), frees the beacon-wait timer and zeroes the slot.
// IRQL: DISPATCH_LEVEL, device lock held.
_IRQL_requires_(DISPATCH_LEVEL)
VOID MacSlotTeardown(_In_ PDEVICE_CONTEXT Device, _Inout_ PMAC_SLOT Slot);

// The association hook, fed with the port's status indications (buffer
// StatusBufferSize bytes long; null buffers never arrive): an association
// start adds its peer, an association completion for a known peer stores the
// association id (taken from the 32-bit value at uIHVDataOffset when
// Connected is set and the value lies inside the buffer, else 0) and sets
// gAssociated whatever the association's status, a disassociation clears
// gKeysSet and removes its peer. Other codes, and buffers too short for the
// code's parameters, change nothing. OnHardware is not used.
// IRQL: <= DISPATCH_LEVEL; takes the device lock (callers may hold the proxy
// lock).
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID MacSlotHandleStatus(_In_ PMAC_SLOT Slot, _In_ BOOLEAN Connected, _In_ NDIS_STATUS StatusCode,
                         _In_reads_bytes_(StatusBufferSize) PVOID StatusBuffer, _In_ ULONG StatusBufferSize,
                         _In_ BOOLEAN OnHardware);

// Stores uCurrentOpMode as the slot's operation mode; returns 0.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MacSlotSetOperationMode(_In_ PMAC_SLOT Slot, _In_ PDOT11_CURRENT_OPERATION_MODE Mode,
                                    _In_ BOOLEAN ApplyNow);

// Records the BSSID of the BSS that the slot's proxy joins or starts.
// IRQL: <= DISPATCH_LEVEL; takes the device lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID MacSlotSetBssid(_In_ PMAC_SLOT Slot, _In_reads_(6) const UCHAR *Bssid);

// The slot's BSSID and own address, six bytes inside the slot that stay
// valid while the slot is claimed. The own address never changes after the
// claim; a reader that must not see a BSSID half written copies it under the
// device lock. IRQL: any.
PUCHAR MacSlotGetBssid(_In_ PMAC_SLOT Slot);
PUCHAR MacSlotGetAddress(_In_ PMAC_SLOT Slot);

// The default key id of the slot's device. IRQL: any.
UCHAR DeviceGetDefaultKeyId(_In_ PMAC_SLOT Slot);
