// Hardware proxy: each port's whole handle on the device. It claims a MAC
// slot while its port lives, joins the arbiter's contexts, queues hardware
// operations and passes the port's frames to and from the device.
#pragma once

#include <ndis.h>

#include "device/send_queue.h"
#include "driver/objects.h"
#include "port/port.h"
#include "sharing/pending_op.h"
#include "sharing/proxy_interface.h"
#include "sharing/proxy_send.h"

typedef struct _ARBITER_CONTEXT ARBITER_CONTEXT, *PARBITER_CONTEXT;
typedef struct _MAC_SLOT MAC_SLOT, *PMAC_SLOT;

// Work counters: counts of hardware work in progress, by kind. Bookkeeping
// only; no decision reads them except that the hold count never goes below 0.
typedef enum _PROXY_WORK {
    PROXY_WORK_HOLD = 0,
    PROXY_WORK_JOIN_STEP = 1,
    PROXY_WORK_WORKER_RUN = 2,          // non-control proxies only
    PROXY_WORK_SENDS_AT_DEVICE = 3,
    PROXY_WORK_CHANNEL_STEP = 4,
    PROXY_WORK_DIRECT_CALL = 5,
    PROXY_WORK_START_BSS_STEP = 6,
    PROXY_WORK_STOP_BSS_STEP = 7,
    PROXY_WORK_DEFAULT_KEY_STEP = 8,
    PROXY_WORK_UNUSED = 9,
    PROXY_WORK_PHY_ID_STEP = 10,
    PROXY_WORK_PHY_LIST_STEP = 11,
    PROXY_WORK_SCAN_STEP = 12,
    PROXY_WORK_POWER_STATE_STEP = 13,
    PROXY_WORK_KINDS = 14
} PROXY_WORK;

// A reset or pause waits while more sends than this are at the device.
#define PROXY_RESET_SEND_LIMIT 3
// Sleeps of one drain wait, 10 ms each, before it gives up.
#define PROXY_DRAIN_SLEEPS 30
#define PROXY_SLEEP_US 10000

// Switch flags handed to the context callbacks.
#define CONTEXT_SWITCH_GRANT 0x1u   // the arriving members get exclusive access
#define CONTEXT_SWITCH_FORCE 0x4u   // a port's context is forced on

typedef struct _HW_PROXY {
    LIST_ENTRY ContextLink;             // in the ARBITER_CONTEXT's member list; must be first
    LIST_ENTRY MemberLink;              // in the arbiter's member list; self-linked for the control proxy
    PARBITER_CONTEXT Context;           // NULL while detached; changed under the arbiter lock
    KSPIN_LOCK Lock;
    KIRQL SavedIrql;
    UCHAR LockHeld;
    ULONG TotalWorkCount;               // sum of the work counters
    ULONG WorkCounters[PROXY_WORK_KINDS];
    NDIS_HANDLE NdisHandle;
    BOOLEAN Stopping;                   // set by ProxyStop, never cleared
    BOOLEAN Active;                     // the proxy's context is on the hardware
    BOOLEAN Exclusive;                  // the proxy holds exclusive access
    BOOLEAN Reset;                      // a hardware reset of the port is in progress
    PORT_TYPE PortType;                 // PORT_TYPE_CONTROL marks the control proxy
    NDIS_PORT_NUMBER PortNumber;
    PPORT Port;
    PHW_ARBITER Arbiter;
    PDEVICE_CONTEXT Device;
    PMAC_SLOT Slot;                     // NULL until claimed
    LIST_ENTRY OperationQueue;          // PENDING_OPs, oldest first
    SEND_QUEUE SendQueue;               // sends held until they may go to the device
    LONG SendsAtDevice;                 // handed to the transmit engine, not completed
    NDIS_HANDLE WorkItem;               // runs ProxyWorker
    BOOLEAN WorkerRunning;              // ProxyWorker is queued or running
    NDIS_EVENT WorkerIdle;              // set exactly while WorkerRunning is 0
    BOOLEAN WantsHardware;              // read by the arbiter without the proxy lock
    BOOLEAN HasQueuedWork;              // operations or sends are queued; read by the arbiter without the proxy lock
    ULONG NotifiedChannel;              // 0 = none
    PHW_PROXY NotifiedBy;
    PPENDING_OP_CALLBACK_PAYLOAD ReservedPayload;
    PENDING_OP ReservedNode;            // type PENDING_OP_CALLBACK, payload ReservedPayload
    BOOLEAN LastConnected;              // last value ProxyPostConnected posted
} HW_PROXY;

#define ProxyIsControl(Proxy) ((Proxy)->PortType == PORT_TYPE_CONTROL)

// ---- Life ----------------------------------------------------------------------------

// Allocates the proxy of a port with its work item and reserved payload.
// 0, STATUS_INVALID_PARAMETER for a NULL out pointer, or
// STATUS_INSUFFICIENT_RESOURCES with *Proxy NULL. Freed with ProxyFree.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxyAllocate(_In_ NDIS_HANDLE NdisHandle, _Outptr_result_maybenull_ PHW_PROXY *Proxy, _In_ PPORT Port);

// Claims a MAC slot and registers with the arbiter: the control proxy in the
// default context, any other in a waiting context of its own. Fails only
// when no slot is free, and then holds nothing. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxyStart(_In_ PHW_PROXY Proxy, _In_ PHW_ARBITER Arbiter, _In_ PDEVICE_CONTEXT Device,
                       _In_ PORT_TYPE PortType, _In_ NDIS_PORT_NUMBER PortNumber);

// Unregisters (taking the proxy's exclusive-access requests off the
// arbiter), waits for the worker, gives held sends back to the port, waits
// until every send handed to the transmit engine has completed (cancelling
// the slot's writes once the usual drain time has passed), releases the
// slot and completes every
// queued operation with NDIS_STATUS_REQUEST_ABORTED. A stopped proxy is not
// started again. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyStop(_In_ PHW_PROXY Proxy);

// Frees the proxy; its send queue is empty. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyFree(_In_ PHW_PROXY Proxy);

// Stores the port's new type; slot, context and queues stay. Called only
// while the port is paused. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxySetPortType(_In_ PHW_PROXY Proxy, _In_ PORT_TYPE PortType);

// ---- Lock ----------------------------------------------------------------------------

// The proxy lock, raising to DISPATCH_LEVEL with the old IRQL kept in the
// proxy. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyLock(_In_ PHW_PROXY Proxy);

_IRQL_requires_(DISPATCH_LEVEL)
VOID ProxyUnlock(_In_ PHW_PROXY Proxy);

// The send path's form: with NDIS_SEND_FLAGS_DISPATCH_LEVEL in SendFlags the
// caller is at DISPATCH_LEVEL and the lock is taken without raising.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ProxyLockForSend(_In_ PHW_PROXY Proxy, _In_ ULONG SendFlags);

_IRQL_requires_(DISPATCH_LEVEL)
VOID ProxyUnlockForSend(_In_ PHW_PROXY Proxy, _In_ ULONG SendFlags);

// ---- Bookkeeping (lock held) -----------------------------------------------------------

// Raise or lower one work counter by Count; the hold counter is lowered
// only while it is not 0. IRQL: DISPATCH_LEVEL.
VOID ProxyWorkRaise(_Inout_ PHW_PROXY Proxy, _In_ PROXY_WORK Kind, _In_ ULONG Count);
VOID ProxyWorkLower(_Inout_ PHW_PROXY Proxy, _In_ PROXY_WORK Kind, _In_ ULONG Count);

// Publishes whether operations or sends are queued, after either queue
// changed. IRQL: DISPATCH_LEVEL.
VOID ProxyNoteQueues(_Inout_ PHW_PROXY Proxy);

// Queues ProxyWorker unless it is queued or running. IRQL: DISPATCH_LEVEL.
VOID ProxyStartWorker(_Inout_ PHW_PROXY Proxy);

// What the arbiter reads of a proxy without its lock: the port wants the
// hardware, or the proxy has queued work. IRQL: any.
BOOLEAN ProxyWantsHardware(_In_ PHW_PROXY Proxy);

// ---- Context switch ------------------------------------------------------------------

// The proxy's side of a context switch, called by the arbiter for every
// member of the leaving and of the arriving context. Deactivation waits for
// a reset in progress to end; activation waits for a running worker (except
// the control proxy's under CONTEXT_SWITCH_FORCE) and starts the worker when
// work is queued. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyContextDeactivated(_In_ PHW_PROXY Proxy, _In_ ULONG SwitchFlags);

_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyContextProgrammed(_In_ PHW_PROXY Proxy, _In_ ULONG SwitchFlags);

_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyContextActivated(_In_ PHW_PROXY Proxy, _In_ ULONG SwitchFlags);

// ---- Reset protocol --------------------------------------------------------------------

// Begins a hardware reset of the port: takes exclusive access (waiting for
// the grant when it cannot be had at once), marks the proxy in reset, gives
// the held sends back and waits, bounded, for the device to drain. 0, or the
// failure with nothing held; only after 0 does the caller call
// ProxyEndReset. ResetRequest is kept, never read. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxyBeginReset(_In_ PHW_PROXY Proxy, _In_opt_ PVOID ResetRequest);

// Ends the reset: clears the reset and wants-hardware bytes, gives back the
// exclusive access and announces channel 0 and, when it changes, connected
// 0. Returns 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ProxyEndReset(_In_ PHW_PROXY Proxy);

// Returns once the reset byte is 0, sleeping 10 ms between looks.
// IRQL: PASSIVE_LEVEL, proxy lock not held.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ProxyWaitResetDone(_In_ PHW_PROXY Proxy);

// Called and returns with the proxy lock held, taken at PASSIVE_LEVEL: while
// more than PROXY_RESET_SEND_LIMIT sends are at the device, drops the lock,
// sleeps 10 ms and looks again, at most PROXY_DRAIN_SLEEPS times per call, so
// that every wait is bounded.
VOID ProxyWaitSendsDrained(_Inout_ PHW_PROXY Proxy);
