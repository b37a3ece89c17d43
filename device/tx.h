// Transmit engine: the two transmit rings, their descriptors, the hand-off of
// prepared frames to the USB write ring and the return of finished packets,
// grouped by owner and kind, to the sharing layer.
#pragma once

#include <ndis.h>

#include "device/keys.h"
#include "device/send_queue.h"
#include "driver/objects.h"

typedef struct _SEND_FRAGMENT SEND_FRAGMENT, *PSEND_FRAGMENT;

#define TX_RING_NDIS        0           // ring 0: NDIS traffic
#define TX_RING_INTERNAL    1           // ring 1: frames the driver built
#define TX_RING_COUNT       2
#define TX_RING0_KIND       3
#define TX_RING1_KIND       2
#define TX_RING0_MIN_DESCRIPTORS 2      // a ring of N holds N - 1 frames: one at least
#define TX_RING1_DESCRIPTORS 16
#define TX_RING0_QUEUE_LIMIT 0xFFFFFFFFu  // NDIS packets wait without limit
#define TX_RING1_QUEUE_LIMIT 0u           // a driver-built frame never waits
#define TX_REFILL_BATCH     5           // waiting packets one service moves at most
#define TX_BUFFER_SIZE      2500        // each descriptor's USB buffer
#define TX_REKICK_PERIOD_100NS (-100000)  // 10 ms, relative
#define TX_WRITES_OUTSTANDING_LIMIT 1000  // above it the engine is blocked

// Descriptor states, changed with interlocked operations.
#define TX_DESC_FILLED      0x1         // a packet is attached
#define TX_DESC_PREPARED    0x2         // its MPDU is in the buffer, or it is marked failed
#define TX_DESC_ON_USB      0x4         // handed to the USB write ring, or passed over failed
#define TX_DESC_STATE_READY (TX_DESC_FILLED | TX_DESC_PREPARED)
#define TX_DESC_STATE_KICKED (TX_DESC_FILLED | TX_DESC_PREPARED | TX_DESC_ON_USB)

// Descriptor flags, shared with the USB write ring.
#define TX_DESC_SUBMIT_PENDING 0x01     // set at fill; cleared when its write ended (or never started)
#define TX_DESC_FAILED         0x02     // not sent, or its write failed

// What preparation inserted into the copy of the frame.
typedef struct _TX_FRAGMENT_RECORD {
    PSEND_FRAGMENT Fragment;            // the packet's fragment the copy was made from
    UCHAR SecurityHeaderLength;         // bytes of security header behind the 802.11 header
    UCHAR TrailerLength;                // bytes of MIC or ICV behind the body
} TX_FRAGMENT_RECORD, *PTX_FRAGMENT_RECORD;

// One transmit descriptor. Its buffer holds the prepared MPDU at offset 24,
// behind the TX_FRAME_HEADER the USB write ring writes; the NET_BUFFER the
// frame came from is never changed.
typedef struct _TX_DESCRIPTOR {
    PSEND_DESCRIPTOR Packet;            // the packet it carries; NULL when free
    PDEVICE_CONTEXT Device;
    ULONG Index;                        // its place in the ring
    UCHAR RingId;
    TX_FRAGMENT_RECORD FragmentRecord;
    USHORT FragmentCount;               // 1 while filled, else 0
    LONG volatile State;                // TX_DESC_FILLED | TX_DESC_PREPARED | TX_DESC_ON_USB
    PUCHAR UsbBuffer;                   // TX_BUFFER_SIZE bytes, NdisAllocateMemoryWithTag ("QemH")
    LONG volatile Flags;                // TX_DESC_SUBMIT_PENDING | TX_DESC_FAILED
    UCHAR EncryptFlags;                 // TX_DESC_ENCRYPT while a selected key still has to cipher the body
    ULONG PhyIndex;                     // slot 1's PHY index at preparation; TX_PHY_INDEX_NONE when free
    ULONG TotalLength;                  // bytes of the prepared MPDU
    PKEY_ENTRY Key;                     // the selected key
    PMDL FrameMdl;                      // the buffer from offset 24 on, for CcmpEncrypt
    PMDL MicMdl;                        // Mic, the MIC area CcmpEncrypt writes
    UCHAR Mic[8];
} TX_DESCRIPTOR, *PTX_DESCRIPTOR;

#define TX_DESC_ENCRYPT     0x01
#define TX_PHY_INDEX_NONE   0xFFFFFFFFu

// One of the two rings. The indexes run 0..Count-1 and wrap.
typedef struct _TX_RING {
    ULONG Kind;                         // 3 for ring 0, 2 for ring 1; kept, not used
    ULONG RingId;
    SEND_QUEUE WaitQueue;               // packets that found no free descriptor, in arrival order
    ULONG QueueLimit;                   // packets that may wait (unsigned compare)
    PTX_DESCRIPTOR Descriptors;         // Count of them, non-paged ("QemH")
    ULONG Count;
    LONG volatile Free;                 // descriptors free to fill; Count - 1 when empty
    ULONG FillIndex;                    // next to fill (device lock)
    ULONG ReapIndex;                    // next to reap (device lock)
    LONG volatile SendIndex;            // next to hand to USB (interlocked)
    LONG volatile Kicked;               // descriptors turned ON_USB and not yet reaped
} TX_RING, *PTX_RING;

// Creates the rings with their descriptors and buffers, the USB write ring
// and the completion DPC. When something cannot be allocated, *ErrorCode is
// NDIS_ERROR_CODE_OUT_OF_RESOURCES, *ErrorValue 0, nothing is left, and
// STATUS_INSUFFICIENT_RESOURCES is returned. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS TxStart(_In_ PDEVICE_CONTEXT Device, _Out_ PULONG ErrorCode, _Out_ PULONG ErrorValue);

// Stops bulk OUT 2 (writes in flight cancelled), waits until no transmit
// call and no completion DPC runs, and frees everything TxStart made. No
// packet may be left in the engine. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID TxStop(_In_ PDEVICE_CONTEXT Device);

// True when no DEVICE_NOT_READY_MASK bit of the device flags is set.
// IRQL: any.
BOOLEAN TxIsReady(_In_ PDEVICE_CONTEXT Device);

// Why transmission is blocked (NDIS_STATUS_PAUSED, ..._RESET_IN_PROGRESS,
// ..._CLOSING, ..._ADAPTER_REMOVED, ..._DOT11_POWER_STATE_INVALID), or
// STATUS_UNSUCCESSFUL when it is not. IRQL: any.
NDIS_STATUS TxBlockedStatus(_In_ PDEVICE_CONTEXT Device);

// Takes a chain of Slot's descriptors (chained through ChainLink): NDIS
// packets go to ring 0, driver-built frames to ring 1, each in chain order.
// Every one comes back through the completion DPC, never synchronously, so
// a caller may hold its own locks around the call. SendFlags bit 0 says the
// caller runs at DISPATCH_LEVEL; Kick asks for ring 0 to be submitted at
// once, which also happens when ring 0 has nothing at the device.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID TxSend(_In_ PMAC_SLOT Slot, _In_ PSEND_DESCRIPTOR Chain, _In_ ULONG SendFlags, _In_ BOOLEAN Kick);

// Cancels the writes of Slot's frames that are at the device; they complete
// as failed through the completion path. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID TxCancelSends(_In_ PMAC_SLOT Slot);

// The transmit-completion DPC, queued by every completed frame write with
// the device as first argument: gives refused packets back, reaps both
// rings (ring 0 only while the device does not hold transmission), refills
// them from their waiting queues and kicks them. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID TxCompleteDpcRoutine(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext, _In_opt_ PVOID SystemArgument1,
                          _In_opt_ PVOID SystemArgument2);

// The transmit re-kick timer's callback: while gAssociated is set, the
// adapter is present and transmission is not blocked, sends the next ring-0
// frame; then re-arms itself for 10 ms. FunctionContext is the
// DEVICE_CONTEXT. IRQL: DISPATCH_LEVEL.
NDIS_TIMER_FUNCTION TxRekickTimerCallback;

// Flushes both rings (surprise removal): waiting packets complete with
// TxBlockedStatus, descriptors not yet at the device as failed; writes in
// flight complete as failed when the device ends them. AtDispatch says the
// caller runs at DISPATCH_LEVEL. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID TxReset(_In_ PDEVICE_CONTEXT Device, _In_ BOOLEAN AtDispatch);
