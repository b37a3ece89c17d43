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

typedef struct _SEND_FRAGMENT SEND_FRAGMENT, *PSEND_FRAGMENT;

// One NBL, or one driver-built frame, on its way to the device. Entries of
// the port's descriptor lookaside.
typedef struct _SEND_DESCRIPTOR {
    PSEND_DESCRIPTOR QueueLink;         // link inside a SEND_QUEUE; must be first
    PSEND_DESCRIPTOR ChainLink;         // link of chains between port, proxy and device
    PNET_BUFFER_LIST Nbl;               // NULL for a driver-built frame
    PSEND_FRAGMENT Fragment;
    USHORT FragmentCount;               // 1
    BOOLEAN DriverBuilt;
    UCHAR SendContext[32];              // copy of the NBL's DOT11_EXTSTA_SEND_CONTEXT
    NDIS_STATUS Status;                 // completion status; 0 while in flight
    PVOID OwnerSlot;                    // the MAC slot that sent it, written by the transmit engine
} SEND_DESCRIPTOR;

// The data of a descriptor. Entries of the port's fragment lookaside.
typedef struct _SEND_FRAGMENT {
    PSEND_DESCRIPTOR Parent;
    PNET_BUFFER NetBuffer;              // NULL for a driver-built frame
    PUCHAR Data;                        // driver-built frame: its bytes
    USHORT Length;                      // driver-built frame: its length
    PVOID OwnedBuffer;                  // block of a driver-built frame, else NULL
} SEND_FRAGMENT;

// Queues an NBL chain on a started port and drains what it can.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortSendQueueNbls(_In_ PPORT Port, _In_ PNET_BUFFER_LIST NetBufferLists, _In_ ULONG SendFlags);

// One drain pass of the port's send queue. Called and returns with the port
// lock held. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID PortSendDrain(_In_ PPORT Port, _In_ ULONG SendFlags);

// Completes descriptors the proxy gives back. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortSendCompleteDescriptors(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptors, _In_ ULONG CompleteFlags);

// Fails every queued send with the port's not-ready status.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID PortSendFlush(_In_ PPORT Port);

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
