// Device context: the device half of one adapter, its creation and release,
// the surprise-removal handler, the start-up steps that initialisation runs
// in order, and the device's 802.11 attributes.
#pragma once

#include <bcrypt.h>
#include <ndis.h>

#include "device/channel_sweep.h"
#include "device/keys.h"
#include "device/mac_slot.h"
#include "device/rx.h"
#include "device/send_queue.h"
#include "device/tx.h"
#include "device/usb_link.h"
#include "driver/objects.h"
// The 802.11 attributes and capability queries, for the device's users.
#include "device/device_attributes.h"

#define DEVICE_FLAG_REMOVED 0x00000200u     // set by DeviceSurpriseRemoval, never cleared
#define DEVICE_FLAG_STOPPED 0x00000400u     // set by DeviceStop at halt; no timer re-arms once it is set
// Any of these bits makes the device not ready for transmission.
#define DEVICE_NOT_READY_MASK 0x00001FF3u

// Lifetime of a reassembly entry in system clock ticks.
#define DEVICE_REASSEMBLY_LIFETIME 512

#define DEVICE_MAC_ADDRESS_LENGTH 6


// The device's registry settings, filled by DeviceReadRegistry: the
// NetworkAddress override and the values of the device table (defaults and
// ranges in the table).
typedef struct _DEVICE_REGISTRY_SETTINGS {
    UCHAR NetworkAddress[DEVICE_MAC_ADDRESS_LENGTH];
    UCHAR NetworkAddressValid;          // 1 when NetworkAddress holds a usable unicast, locally administered address
    ULONG ReceiveBuffers;               // *ReceiveBuffers: receive pool
    ULONG NumRxBuffersUpperLimit;
    ULONG NumRxBuffersLowerBase;        // receive pool
    ULONG TransmitBuffers;              // *TransmitBuffers: transmit engine
    ULONG MaximumTxRate;
    ULONG MultipleMacAddressEnabled;
    ULONG MaxRxPacketsToProcess;
    ULONG MinPacketsSentForTxRateUpdate;
    ULONG TxFailureThresholdForRateFallback;
    ULONG TxFailureThresholdForRateIncrease;
    ULONG TxFailureThresholdForRoam;
    ULONG TxDataRateFallbackSkipLevel;
    ULONG BeaconPeriod;
    ULONG RtsThreshold;
    ULONG FragmentationThreshold;
} DEVICE_REGISTRY_SETTINGS, *PDEVICE_REGISTRY_SETTINGS;

// The device half of one adapter, allocated zero-filled ("QemH") with the
// ADAPTER and freed with it. The members grouped as parts belong to the
// engines named beside them, which set them up.
typedef struct _DEVICE_CONTEXT {
    NDIS_HANDLE MiniportAdapterHandle;  // the handle every device allocation that needs one uses
    PADAPTER Adapter;                   // the owner; its WDFDEVICE is the USB target's parent
    PHW_ARBITER Arbiter;                // recorded by DeviceStart
    ULONG volatile Flags;               // DEVICE_FLAG_*; changed with interlocked operations
    KSPIN_LOCK Lock;                    // the device spin lock, innermost of all locks
    KIRQL SavedIrql;                    // saved by KeAcquireSpinLockRaiseToDpc on Lock
    DEVICE_REGISTRY_SETTINGS RegistrySettings;

    // Transmit part (transmit engine).
    TX_RING TxRings[TX_RING_COUNT];     // ring 0 NDIS traffic, ring 1 driver-built frames; device lock
    SEND_QUEUE TxRefusedQueue;          // packets TxSend did not take, completed by the completion DPC
    LONG volatile TxCallsInProgress;    // TxSend, completion DPCs and re-kicks inside the engine
    LONG volatile TxStopping;           // set by TxStop: nothing more is handed to the device
    PVOID TxWepKeyObject;               // memory of the per-MPDU RC4 key object ("QemK"); device lock
    ULONG TxWepKeyObjectLength;
    NDIS_HANDLE TxRekickTimer;          // TxRekickTimerCallback, every 10 ms once the first sweep ran

    // Receive part (receive engine): pool, lists, reassembly table, read order.
    RX_ENGINE Rx;

    // Sweep part: the channel sweep with its timer, and link supervision.
    CHANNEL_SWEEP Sweep;
    NDIS_HANDLE LinkSupervisionTimer;   // LinkSupervisionTimerCallback, every 10 ms once the first sweep ran

    ULONG ReassemblyLifetime;           // system clock ticks; DEVICE_REASSEMBLY_LIFETIME from DeviceStart on
    ULONG CurrentPhyIndex;              // PHY index of the channel sweep; 0 from DeviceStart on
    UCHAR RadioOff;                     // the RadioOff registry value, 0 or 1
    UCHAR RadioState;                   // RadioOff as it was when the image was loaded
    MAC_SLOT MacSlots[MAC_SLOT_COUNT];  // the device's three MAC identities
    ULONG SlotsInUse;                   // claimed MAC slots

    // Software CCMP (open only above NDIS 6.0).
    BCRYPT_ALG_HANDLE AlgorithmHandle;  // AES in CCM mode; NULL when software CCMP is not available
    BCRYPT_ALG_HANDLE Rc4AlgorithmHandle;  // RC4 for WEP; open exactly when AlgorithmHandle is
    ULONG KeyObjectLength;              // the provider's ObjectLength
    ULONG KeyGeneration;                // the last generation given to a stored key; device lock
    NPAGED_LOOKASIDE_LIST CcmpBufferLookaside;  // CCMP_WORK_BUFFER_SIZE-byte work buffers ("QemI")

    USB_LINK UsbLink;                   // USB target, pipes and write ring
    USHORT TxSequence;                  // 802.11 sequence numbers of sent frames
    KDPC TxCompleteDpc;                 // queued by every completed frame write
    PEER_ENTRY Peers[PEER_TABLE_SIZE];  // device peer table; group keys live in each MAC slot
    UCHAR DefaultKeyId;                 // device default key id 0-3
    ULONGLONG LinkSpeed;                // bit/s, from the rate indexes of received frames
    UCHAR MacAddress[DEVICE_MAC_ADDRESS_LENGTH];  // read from the device by request 54

    // ---- The adapter's link flags and device counters --------------------------
    // Each adapter has its own set, zero from DeviceContextCreate on; none is
    // reset at adapter start. The flags are single aligned values written
    // whole, without a lock; every decision made from them tolerates a value
    // one tick stale.

    // Set when the station's association completes for a known peer; cleared
    // only at halt; gates the transmit re-kick timer. Interlocked writes.
    LONG volatile gAssociated;
    // Set whenever a key is stored; cleared by a disassociation. Interlocked writes.
    LONG volatile gKeysSet;
    // The link flags. Each is read and written whole through the platform's
    // NoFence accessors, never as a plain access.
    // Written by the read completion from received beacons (one in eleven
    // goes on), by link supervision and by the connection manager's
    // DeviceLinkConnected and DeviceLinkLost.
    UCHAR volatile gBeaconSeen;         // 1 when a beacon of any BSS came since the last tick counted it
    UCHAR volatile gLinkUp;             // 1 from the first beacon that goes on, 0 on beacon loss
    UCHAR volatile gApChanged;          // 1 when the associated AP fell silent while other beacons came
    UCHAR volatile gBeaconWatchEnabled; // 1 between a successful connect and one that ran out of candidates
    UCHAR volatile gLinkedApSeen;       // 1 when a beacon of the associated AP came since the last tick
    // The associated AP's address in the low 48 bits (first byte lowest)
    // with DEVICE_LINKED_AP_VALID; 0 while the station has no AP.
    ULONG64 volatile gLinkedAp;
    // Private to link supervision, whose timer runs one tick at a time.
    ULONG gLinkStateTicks;              // ticks counted up to the first link-state indication
    UCHAR gPhyStateIndicated;           // 1 after the first PHY-state indication
    UCHAR gLastPhyState;                // the gLinkUp value last indicated
    ULONG gBeaconMisses;                // consecutive beacon-watch ticks without any beacon
    ULONG gApBeaconMisses;              // consecutive beacon-watch ticks without a beacon of gApMissesFor
    ULONG64 gApMissesFor;               // the gLinkedAp value gApBeaconMisses counts for
    ULONG gApChangeScanPending;         // 1 from the AP-change scan trigger until gApChanged is clear
    // Written by the read completion alone; read anywhere.
    UCHAR volatile gRxEnabled;          // 1 between status 2 and status 3 or 447; starts 0
    USHORT volatile gTxHold;            // 1 while the device holds transmission (status 1), 0 after status 0
    ULONG volatile gLinkQuality;        // 10, 30, 56, 58 or 60, from the last frame taken
    LONG volatile gUsbWritesOutstanding;  // frame writes sent and not completed (interlocked)
    // Private to the read handler, which runs on one processor at a time
    // (the receive part's ReadLock).
    ULONG gBeaconThinCount;             // beacons dropped since the last one that went on
    UCHAR gRateIndexRingPos;            // next entry of gRateIndexRing
    UCHAR gRateIndexRing[USB_RATE_INDEX_RING_SIZE];  // rate indexes of the last directed data frames
} DEVICE_CONTEXT;

// Marks gLinkedAp as holding an address.
#define DEVICE_LINKED_AP_VALID (1ull << 48)

// An address as gLinkedAp holds it: first byte lowest, with the valid bit.
// IRQL: any.
FORCEINLINE ULONG64 DeviceLinkPackAddress(_In_reads_(DEVICE_MAC_ADDRESS_LENGTH) const UCHAR *Address)
{
    ULONG64 packed = DEVICE_LINKED_AP_VALID;
    ULONG i;

    for (i = 0; i < DEVICE_MAC_ADDRESS_LENGTH; i++) {
        packed |= (ULONG64)Address[i] << (8 * i);
    }
    return packed;
}

// ---- Life and start-up ----------------------------------------------------------

// Creates the device context with its three timers and, above NDIS 6.0, the
// CNG provider. On failure nothing is left and *Device is NULL: the context
// allocation gives STATUS_INSUFFICIENT_RESOURCES, a timer the status of its
// allocation, the provider STATUS_UNSUCCESSFUL. Freed with DeviceContextFree.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS DeviceContextCreate(_In_ NDIS_HANDLE MiniportAdapterHandle, _Outptr_result_maybenull_ PDEVICE_CONTEXT *Device,
                                _In_ PADAPTER Adapter);

// Closes the provider, cancels and frees the timers and frees the context.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID DeviceContextFree(_In_ PDEVICE_CONTEXT Device);

// Every device PnP event; only a surprise removal changes the device: it is
// marked removed and both transmit rings are flushed. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID DeviceSurpriseRemoval(_In_ PDEVICE_CONTEXT Device, _In_ PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);

// Start-up steps, in the order MiniportInitializeEx runs them; each runs only
// after the previous one succeeded. None sets the error code or value that
// initialisation logs. IRQL: PASSIVE_LEVEL.

// Creates the USB target device over the adapter's WDFDEVICE (client contract
// 0x602); STATUS_UNSUCCESSFUL when it cannot. Clears the error code and value.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS DeviceCreateUsbTarget(_In_ PDEVICE_CONTEXT Device, _Out_ PULONG ErrorCode, _Out_ PULONG ErrorValue);

// Selects the configuration and collects and resets the pipes; the
// selection's status.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS DeviceConfigureUsb(_In_ PDEVICE_CONTEXT Device);

// Reads the MAC address (request 54; STATUS_UNSUCCESSFUL unless 6 bytes come
// back) and runs the build's image step, whose failure status it returns. On
// success the radio state takes the RadioOff value.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS DeviceLoadImage(_In_ PDEVICE_CONTEXT Device);

// The device table and the NetworkAddress keyword; a NULL handle gives the
// defaults.
_IRQL_requires_(PASSIVE_LEVEL)
VOID DeviceReadRegistry(_In_ PDEVICE_CONTEXT Device, _In_opt_ NDIS_HANDLE ConfigurationHandle);

// Records the arbiter, links the USB link back to the device, sends the
// start-up messages (types 2, 1 and 3; their results are not examined) and
// sets the start-up defaults. Clears the error code and value; succeeds.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS DeviceStart(_In_ PDEVICE_CONTEXT Device, _In_ PHW_ARBITER Arbiter, _Out_ PULONG ErrorCode,
                        _Out_ PULONG ErrorValue);

// The halt's first device step, before the ports are deleted: sets
// DEVICE_FLAG_STOPPED, cancels the three timers, waits for callbacks in
// flight, cancels again what they re-armed and ends with a last wait, so
// that no timer callback runs (or reaches a port) and none is armed once it
// returns. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID DeviceStop(_In_ PDEVICE_CONTEXT Device);

// TRUE once DeviceStop has begun. Every device timer callback asks first and
// returns at once, without work and without re-arming, when it is TRUE.
// IRQL: any.
BOOLEAN DeviceIsStopped(_In_ PDEVICE_CONTEXT Device);
