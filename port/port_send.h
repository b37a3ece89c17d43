// Port send path: the send descriptors that carry NBLs from a port through its
// hardware proxy to the transmit engine, the drain of the port's send queue,
// and the port's send thread.
#pragma once

#include <ndis.h>

#include "device/send_queue.h"
#include "driver/objects.h"

// Descriptors a drain pass moves at most.
#define PORT_SEND_BATCH 5
// Longest wait of the send thread for its wake event.
#define PORT_SEND_THREAD_WAIT_MS 2000
// Sleeps of the send thread while another drainer holds the sender token.
#define PORT_SENDER_TOKEN_SLEEPS 10


// The PHY id of a driver-built frame: whichever PHY the slot uses.
#define PORT_SEND_PHY_ID_ANY 0xFFFFFFFFu
// Headroom in front of a driver-built frame's bytes.
#define PORT_SEND_FRAME_HEADROOM 8
// Poll of PortSendWaitCompleted, microseconds.
#define PORT_SEND_WAIT_US 10000

typedef struct _SEND_FRAGMENT SEND_FRAGMENT, *PSEND_FRAGMENT;

// One NBL, or one driver-built frame, on its way to the device and back.
// Entries of the port's descriptor lookaside, zeroed when taken. The NBL's
// MiniportReserved[0] points to its descriptor while the NBL is in the driver.
typedef struct _SEND_DESCRIPTOR {
    PSEND_DESCRIPTOR QueueLink;         // link inside a SEND_QUEUE; must be first
    PSEND_DESCRIPTOR ChainLink;         // link of chains between port, proxy and device
    PNET_BUFFER_LIST Nbl;               // NULL for a driver-built frame
    PSEND_FRAGMENT Fragment;            // the one fragment
    USHORT FragmentCount;               // 1
    BOOLEAN DriverBuilt;                // 1 for a frame from PortSendInternalFrame
    DOT11_EXTSTA_SEND_CONTEXT SendContext;  // copy of the NBL's; zeroed when it has none
    NDIS_STATUS Status;                 // completion status; 0 while in flight
    PVOID OwnerSlot;                    // the MAC slot that sent it, written by the transmit engine
} SEND_DESCRIPTOR;

// The data of a descriptor. Entries of the port's fragment lookaside, zeroed
// when taken.
typedef struct _SEND_FRAGMENT {
    PSEND_DESCRIPTOR Parent;
    PNET_BUFFER NetBuffer;              // NULL for a driver-built frame
    PUCHAR Data;                        // driver-built frame: its bytes
    USHORT Length;                      // driver-built frame: its length
    PVOID OwnedBuffer;                  // block of a driver-built frame, else NULL
} SEND_FRAGMENT;

// Turns each NBL of the chain into a descriptor on the port's send queue and
// makes one drain pass. A port that is not ready refuses the whole chain with
// PortNotReadyStatus; an NBL without exactly one NET_BUFFER is refused with
// NDIS_STATUS_INVALID_PACKET, one whose data is empty or longer than its MDL
// chain with NDIS_STATUS_INVALID_LENGTH, one without a descriptor with
// STATUS_INSUFFICIENT_RESOURCES; refused NBLs are completed at once.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortSendQueueNbls(_In_ PPORT Port, _In_ PNET_BUFFER_LIST NetBufferLists, _In_ ULONG SendFlags);

// One drain pass of the port's send queue: up to PORT_SEND_BATCH accepted
// descriptors, each through the SendCheck slot, go to the proxy as one batch;
// refused ones are completed with their status; a check answering
// NDIS_STATUS_PENDING ends the pass with its descriptor first in line. Called
// and returns with the port lock held; drops it around the proxy and NDIS
// calls. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID PortSendDrain(_In_ PPORT Port, _In_ ULONG SendFlags);

// Completes descriptors the proxy gives back, sent or not: each NBL after the
// SendComplete slot, with its descriptor's status; driver-built frames are
// freed. When an NBL was completed and sends wait, makes one more drain pass
// if the sender token is free, else wakes the send thread. CompleteFlags
// carries NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL when at dispatch level.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortSendCompleteDescriptors(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptors, _In_ ULONG CompleteFlags);

// Fails every queued send with the port's not-ready status (the pause and
// the reset). IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID PortSendFlush(_In_ PPORT Port);

// The status with which a port that is not ready refuses sends: paused or
// pausing NDIS_STATUS_PAUSED, resetting NDIS_STATUS_RESET_IN_PROGRESS,
// stopping NDIS_STATUS_CLOSING, else NDIS_STATUS_FAILURE. IRQL: any.
NDIS_STATUS PortNotReadyStatus(_In_ const PORT *Port);

// Sends a frame the driver built (Length bytes at Frame, copied) through the
// port's proxy, past the send queue and the SendCheck slot, exempt from
// encryption. The device layer frees the copy when its write completes; a
// frame the proxy gives back is freed by PortSendCompleteDescriptors.
// Returns 0, STATUS_INVALID_PARAMETER for an empty frame, or
// STATUS_INSUFFICIENT_RESOURCES. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS PortSendInternalFrame(_In_ PPORT Port, _In_reads_bytes_(Length) const UCHAR *Frame, _In_ USHORT Length);

// The sender token keeps the completion path and the send thread from
// draining together: Take returns TRUE when it got the token. IRQL: any.
BOOLEAN PortSenderTokenTake(_In_ PPORT Port);
VOID PortSenderTokenRelease(_In_ PPORT Port);

// Tries to take the token, sleeping 10 ms between tries at most Sleeps
// times. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
BOOLEAN PortSenderTokenWait(_In_ PPORT Port, _In_ ULONG Sleeps);

// Start routine of each station and soft-AP port's send thread: drains the
// queue when woken, or every 2 s while sends wait, until PORT_FLAG_STOPPING.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID PortSendThread(_In_ PVOID Context);

// Returns once no NBL of the port is left in the driver: every NBL handed to
// MiniportSendNetBufferLists has been completed to NDIS. Held sends are given
// back and, once the bounded drain gave up, the port's writes at the device
// are cancelled. The caller has made the port refuse new sends (paused,
// pausing or stopping). IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID PortSendWaitCompleted(_In_ PPORT Port);
