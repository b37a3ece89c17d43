// Pending operations: hardware operations that a port asks of its proxy and
// that wait, in order, until the proxy's context is on the hardware or holds
// exclusive access. The proxy's worker runs them; the requester learns the
// result through a completion routine or a status event.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"

typedef enum _PENDING_OP_TYPE {
    PENDING_OP_JOIN_BSS = 0,
    PENDING_OP_HOLD = 1,
    PENDING_OP_CALLBACK = 2,
    PENDING_OP_RESET = 3,
    PENDING_OP_SET_CHANNEL = 4,
    PENDING_OP_START_BSS = 5,
    PENDING_OP_STOP_BSS = 6,
    PENDING_OP_SET_DEFAULT_KEY = 7,
    PENDING_OP_SET_PHY_ID = 8,
    PENDING_OP_SET_PHY_LIST = 9,
    PENDING_OP_SET_POWER_STATE = 10
} PENDING_OP_TYPE;
C_ASSERT(sizeof(PENDING_OP_TYPE) == 4);

// A queue node of a proxy's operation queue.
typedef struct _PENDING_OP {
    LIST_ENTRY Links;
    ULONG Type;                         // PENDING_OP_TYPE
    PVOID Payload;                      // owned by the node from queueing to freeing
} PENDING_OP, *PPENDING_OP;

// Called with no proxy lock held; the result is ignored.
typedef NDIS_STATUS (*PROXY_COMPLETION_ROUTINE)(_In_ PPORT Port, _In_ PNDIS_STATUS Status);
// An exclusive-access routine of the control port.
typedef NDIS_STATUS (*PROXY_CALLER_ROUTINE)(_In_ PPORT Port, _In_opt_ PVOID Context);

// What a requester that waits is woken with: the operation's status is
// stored before the event is set. It lives on the requester's stack.
typedef struct _PROXY_STATUS_EVENT {
    NDIS_EVENT Event;
    NDIS_STATUS Status;
} PROXY_STATUS_EVENT, *PPROXY_STATUS_EVENT;

// A join or start request. A 64-byte header with every field at a multiple
// of its own width, then TotalIeLength bytes of information elements; the
// proxy copies header and elements as one block and reads only the BSSID.
typedef struct _BSS_JOIN_PARAMS {
    ULONG BssType;                      // DOT11_BSS_TYPE
    UCHAR Bssid[6];
    UCHAR MacAddress[6];
    USHORT BeaconPeriod;                // time units
    ULONGLONG Timestamp;                // TSF; 0 for a BSS started here
    USHORT Capability;
    ULONG PhyId;
    UCHAR Channel;                      // 0 when not written
    ULONG BeaconIeLength;
    ULONG BeaconIeOffset;               // from the start of the element area
    ULONG ProbeResponseIeLength;
    ULONG ProbeResponseIeOffset;
    ULONG TotalIeLength;                // bytes used in the element area
    // the element area follows
} BSS_JOIN_PARAMS, *PBSS_JOIN_PARAMS;
C_ASSERT(FIELD_OFFSET(BSS_JOIN_PARAMS, Timestamp) == 24);
C_ASSERT(FIELD_OFFSET(BSS_JOIN_PARAMS, Channel) == 40);
C_ASSERT(sizeof(BSS_JOIN_PARAMS) == 64);

// Payloads by kind.
typedef struct _PENDING_OP_JOIN_PAYLOAD {          // kinds 0 and 5
    PBSS_JOIN_PARAMS Params;                        // the proxy's copy
    ULONG JoinTimeout;                              // kind 0; carried, not read
    PROXY_COMPLETION_ROUTINE CompletionRoutine;
} PENDING_OP_JOIN_PAYLOAD, *PPENDING_OP_JOIN_PAYLOAD;

typedef struct _PENDING_OP_CALLBACK_PAYLOAD {      // kind 2
    PROXY_CALLER_ROUTINE Routine;
    PVOID Context;
    PPROXY_STATUS_EVENT AbortEvent;                 // woken when the routine will never run; may be NULL
} PENDING_OP_CALLBACK_PAYLOAD, *PPENDING_OP_CALLBACK_PAYLOAD;

typedef struct _PENDING_OP_RESET_PAYLOAD {         // kind 3
    PPROXY_STATUS_EVENT StatusEvent;
    PVOID ResetRequest;                             // carried, not read
} PENDING_OP_RESET_PAYLOAD, *PPENDING_OP_RESET_PAYLOAD;

typedef struct _PENDING_OP_CHANNEL_PAYLOAD {       // kind 4
    ULONG ChannelOrFrequency;
    ULONG PhyId;
    BOOLEAN IsChannel;                              // 1: the first value is a channel number
    PROXY_COMPLETION_ROUTINE CompletionRoutine;
} PENDING_OP_CHANNEL_PAYLOAD, *PPENDING_OP_CHANNEL_PAYLOAD;

typedef struct _PENDING_OP_STOP_BSS_PAYLOAD {      // kind 6
    PROXY_COMPLETION_ROUTINE CompletionRoutine;
} PENDING_OP_STOP_BSS_PAYLOAD, *PPENDING_OP_STOP_BSS_PAYLOAD;

typedef struct _PENDING_OP_DEFAULT_KEY_PAYLOAD {   // kind 7
    PPROXY_STATUS_EVENT StatusEvent;
    UCHAR MacAddress[6];
    ULONG KeyIndex;
    BOOLEAN Static;
    ULONG Algorithm;                                // DOT11_CIPHER_ALGORITHM
    ULONG KeyLength;                                // 0 deletes the key
    PUCHAR Key;                                     // the proxy's copy; NULL for length 0
} PENDING_OP_DEFAULT_KEY_PAYLOAD, *PPENDING_OP_DEFAULT_KEY_PAYLOAD;

typedef struct _PENDING_OP_PHY_ID_PAYLOAD {        // kind 8
    PPROXY_STATUS_EVENT StatusEvent;
    ULONG PhyId;
} PENDING_OP_PHY_ID_PAYLOAD, *PPENDING_OP_PHY_ID_PAYLOAD;

typedef struct _PENDING_OP_PHY_LIST_PAYLOAD {      // kind 9
    PPROXY_STATUS_EVENT StatusEvent;
    PULONG PhyIds;                                  // the proxy's copy; NULL when empty
    ULONG Count;
} PENDING_OP_PHY_LIST_PAYLOAD, *PPENDING_OP_PHY_LIST_PAYLOAD;

typedef struct _PENDING_OP_POWER_PAYLOAD {         // kind 10
    PPROXY_STATUS_EVENT StatusEvent;
    BOOLEAN PowerOn;                                // nonzero: radio on
    BOOLEAN Second;                                 // carried, not read
} PENDING_OP_POWER_PAYLOAD, *PPENDING_OP_POWER_PAYLOAD;

// TRUE for the kinds that run only while the proxy holds exclusive access.
// IRQL: any.
BOOLEAN PendingOpNeedsExclusive(_In_ ULONG Type);

// Frees a node's payload by kind, then the node unless it is the proxy's
// reserved node. IRQL: <= DISPATCH_LEVEL.
VOID PendingOpFree(_In_ PHW_PROXY Proxy, _In_ PPENDING_OP Op);

// Clears the reserved node and payload and restores the node's kind and
// payload pointer. IRQL: <= DISPATCH_LEVEL, proxy lock held after start.
VOID ProxyResetReservedOp(_Inout_ PHW_PROXY Proxy);

// Asks for exclusive access and runs the operation at once when it is
// granted and nothing is queued; otherwise queues it. The kind's result when
// run at once (0 for kinds 2 and 3), NDIS_STATUS_PENDING when queued (the
// payload then belongs to the queue), NDIS_STATUS_RESET_IN_PROGRESS with
// FailIfReset during a reset, NDIS_STATUS_REQUEST_ABORTED once the proxy
// is stopping, STATUS_INSUFFICIENT_RESOURCES. With
// MustNotFail the reserved node carries the operation and nothing is
// allocated. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySubmit(_In_ PHW_PROXY Proxy, _In_ ULONG Type, _In_opt_ PVOID Payload, _In_ BOOLEAN FailIfReset,
                        _In_ BOOLEAN MustNotFail);

// Appends an operation at the tail of the queue. 0 or
// STATUS_INSUFFICIENT_RESOURCES with nothing appended. Proxy lock held.
// IRQL: DISPATCH_LEVEL.
NDIS_STATUS ProxyEnqueue(_Inout_ PHW_PROXY Proxy, _In_ ULONG Type, _In_opt_ PVOID Payload, _In_ BOOLEAN MustNotFail);

// The proxy's work item: runs the queued operations in order while it may,
// then passes held sends on. IRQL: PASSIVE_LEVEL.
NDIS_IO_WORKITEM_FUNCTION ProxyWorker;

// Ends an operation taken off the queue that will never run: its requester
// learns NDIS_STATUS_REQUEST_ABORTED (completion routine, status event, or
// the abort event of a caller routine, which is not run); a hold has nobody
// to tell. Then frees it. Proxy lock not held. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PendingOpAbort(_In_ PHW_PROXY Proxy, _In_ PPENDING_OP Op);

// Takes every queued operation off and ends it with PendingOpAbort. Proxy
// lock not held. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyDrainPendingOps(_Inout_ PHW_PROXY Proxy);

// With the proxy lock held: unlinks the first queued join and returns it, or
// NULL. The caller finishes its own work under the lock, releases it and
// then ends the join with PendingOpAbort. IRQL: DISPATCH_LEVEL.
PPENDING_OP ProxyRemoveJoinOp(_Inout_ PHW_PROXY Proxy);

// ---- Queued operations the ports call --------------------------------------------------

// Channel (or centre frequency) and PHY id: the step's result when run at
// once (the routine is then not called), or NDIS_STATUS_PENDING and the
// routine later. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxySetChannel(_In_ PHW_PROXY Proxy, _In_ ULONG ChannelOrFrequency, _In_ ULONG PhyId,
                            _In_ BOOLEAN IsChannel, _In_ PROXY_COMPLETION_ROUTINE CompletionRoutine);

// Installs (length > 0) or deletes a default key. Waits, when queued, until
// the worker has run it, and returns the installation's result either way.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxySetDefaultKey(_In_ PHW_PROXY Proxy, _In_reads_(6) const UCHAR *MacAddress, _In_ ULONG KeyIndex,
                               _In_ BOOLEAN Static, _In_ ULONG Algorithm, _In_ ULONG KeyLength,
                               _In_reads_bytes_opt_(KeyLength) const UCHAR *Key);

// PHY id, desired PHY list and NIC power state, each as the default key.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxySetCurrentPhyId(_In_ PHW_PROXY Proxy, _In_ ULONG PhyId);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxySetDesiredPhyList(_In_ PHW_PROXY Proxy, _In_reads_(Count) const ULONG *PhyIds, _In_ ULONG Count);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxySetNicPowerState(_In_ PHW_PROXY Proxy, _In_ BOOLEAN PowerOn, _In_ BOOLEAN Second);

// Join, start and stop a BSS: need only the context on the hardware. On the
// hardware with nothing queued the step runs now and its result (0) is
// returned without a routine call; otherwise NDIS_STATUS_PENDING and the
// routine later. Params is copied (64 bytes and TotalIeLength). A stopping
// proxy answers NDIS_STATUS_REQUEST_ABORTED. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyJoinBss(_In_ PHW_PROXY Proxy, _In_ PBSS_JOIN_PARAMS Params, _In_ ULONG JoinTimeout,
                         _In_ PROXY_COMPLETION_ROUTINE CompletionRoutine);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyStartBss(_In_ PHW_PROXY Proxy, _In_ PBSS_JOIN_PARAMS Params,
                          _In_opt_ PROXY_COMPLETION_ROUTINE CompletionRoutine);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ProxyStopBss(_In_ PHW_PROXY Proxy, _In_opt_ PROXY_COMPLETION_ROUTINE CompletionRoutine);

// A hold on the hardware: counted at once when the proxy is on the hardware
// with nothing queued, else queued. ProxyReleaseHold removes the first
// queued hold, or lowers the count. A stopping proxy takes no hold.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyAcquireHold(_In_ PHW_PROXY Proxy);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyReleaseHold(_In_ PHW_PROXY Proxy);
