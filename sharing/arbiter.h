// Arbiter: shares the device among the ports' hardware proxies. It groups
// the proxies into at most three contexts, keeps one context on the
// hardware, switches contexts, grants exclusive access, carries the
// notifications between proxies and builds the virtual-WiFi attributes.
#pragma once

#include <ndis.h>

#include "driver/objects.h"
#include "sharing/exclusive.h"
#include "sharing/notification.h"

// As many contexts as MAC slots: a context has at least one started proxy.
#define ARBITER_CONTEXT_COUNT 3

#define ARBITER_FLAG_SUSPENDED  0x1u    // all ports paused: no periodic switch
#define ARBITER_FLAG_SWITCHING  0x2u    // a switch or in-place grant runs with the lock dropped
#define ARBITER_FLAG_DELIVERING 0x4u    // notifications are being delivered with the lock dropped

// Periodic re-examination of the contexts, relative, 100 ns units.
#define ARBITER_SWITCH_INTERVAL (-2000000LL)

// Two requirements are compatible when both values agree and the flags share
// no bit. Every proxy reports zero, so all contexts are compatible.
typedef struct _CONTEXT_REQUIREMENT {
    ULONG ValueA;
    ULONG ValueB;
    UCHAR Flags;
} CONTEXT_REQUIREMENT, *PCONTEXT_REQUIREMENT;

// A group of proxies that are on the device together.
typedef struct _ARBITER_CONTEXT {
    BOOLEAN InUse;
    LIST_ENTRY QueueLink;               // in the waiting queue; self-linked when not queued
    ULONG MemberCount;
    LIST_ENTRY MemberList;              // HW_PROXY through ContextLink, in order of joining
    CONTEXT_REQUIREMENT Requirement;    // recomputed from the members whenever read
} ARBITER_CONTEXT, *PARBITER_CONTEXT;

typedef struct _HW_ARBITER {
    KSPIN_LOCK Lock;
    KIRQL SavedIrql;
    UCHAR LockHeld;
    BOOLEAN WorkerEnabled;              // ArbiterStart queues the worker only when set
    NDIS_HANDLE NdisHandle;
    NDIS_HANDLE WorkerWorkItem;
    KEVENT StopEvent;                   // notification: ends the worker
    KEVENT SwitchEvent;                 // synchronization: a periodic switch now
    KEVENT ExclusiveRequestEvent;       // synchronization: grant exclusive access
    ULONG OutstandingWorkItems;         // worker and notification work item queued or running
    ULONG Flags;                        // ARBITER_FLAG_*
    PHW_PROXY ExclusiveOwner;
    PHW_PROXY ForcedProxy;              // the port proxy whose context was last forced on
    PADAPTER Adapter;
    PDEVICE_CONTEXT Device;
    LIST_ENTRY MemberList;              // registered non-control proxies through MemberLink
    ARBITER_CONTEXT Contexts[ARBITER_CONTEXT_COUNT];
    ULONG ContextsInUse;
    PARBITER_CONTEXT ActiveContext;
    LIST_ENTRY WaitingQueue;            // in-use contexts but the active and the default one, oldest first
    PARBITER_CONTEXT DefaultContext;    // the control proxy's
    LIST_ENTRY RequestList;             // ARBITER_REQUEST_NODEs in arrival order
    LIST_ENTRY NotificationQueue;       // ARBITER_NOTIFICATION_NODEs, oldest first
    NDIS_HANDLE NotificationWorkItem;
    BOOLEAN NotificationQueued;
    ARBITER_NOTIFICATION RememberedNotification;  // last channel announcement
    PARBITER_REQUEST ReservedRequest;   // for must-not-fail requests
    ARBITER_REQUEST_NODE EmbeddedRequestNode;
} HW_ARBITER;

// ---- Life ----------------------------------------------------------------------------

// Allocates the arbiter with its work items and reserved request; 0 or
// STATUS_INSUFFICIENT_RESOURCES with *Arbiter NULL. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ArbiterAllocate(_In_ NDIS_HANDLE NdisHandle, _Outptr_result_maybenull_ PHW_ARBITER *Arbiter,
                            _In_ PADAPTER Adapter);

// Resets the arbiter and queues its worker, which runs until ArbiterStop.
// Called before any proxy registers. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ArbiterStart(_In_ PHW_ARBITER Arbiter, _In_ PDEVICE_CONTEXT Device);

// Tells the worker to end. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ArbiterStop(_In_ PHW_ARBITER Arbiter);

// Waits for the arbiter's work items and frees it; nothing for NULL.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ArbiterFree(_In_opt_ PHW_ARBITER Arbiter);

// ---- Lock ----------------------------------------------------------------------------

// The arbiter lock. Never held while a proxy is called. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ArbiterLock(_In_ PHW_ARBITER Arbiter);

_IRQL_requires_(DISPATCH_LEVEL)
VOID ArbiterUnlock(_In_ PHW_ARBITER Arbiter);

// Takes the lock once no switch is in progress, sleeping 10 ms between
// looks. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ArbiterLockWhenIdle(_In_ PHW_ARBITER Arbiter);

// ---- Membership ------------------------------------------------------------------------

// The control proxy gets the default context; any other proxy a waiting
// context of its own and a copy of the remembered channel announcement.
// Return 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ArbiterRegisterControlProxy(_In_ PHW_ARBITER Arbiter, _In_ PHW_PROXY Proxy);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ArbiterRegisterProxy(_In_ PHW_ARBITER Arbiter, _In_ PHW_PROXY Proxy);

// Leave the arbiter once no switch or delivery still has the proxy in
// hand; a context left empty is released. The proxy's exclusive-access
// requests leave in the same lock hold, so no grant can ever pick a proxy
// without a context, and the worker is woken when the removal calls for the
// next grant. Return 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ArbiterUnregisterControlProxy(_In_ PHW_ARBITER Arbiter, _In_ PHW_PROXY Proxy);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ArbiterUnregisterProxy(_In_ PHW_ARBITER Arbiter, _In_ PHW_PROXY Proxy);

// Gives a proxy that shares its context a fresh waiting one. Lock held.
// IRQL: DISPATCH_LEVEL.
VOID ArbiterSplitProxyContext(_Inout_ PHW_ARBITER Arbiter, _In_ PHW_PROXY Proxy);

// ---- Switching -------------------------------------------------------------------------

// Set and clear ARBITER_FLAG_SUSPENDED, which stops the periodic switch
// while all ports are paused. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ArbiterSuspend(_In_ PHW_ARBITER Arbiter);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ArbiterResume(_In_ PHW_ARBITER Arbiter);

// Puts Target (or, when NULL, the next waiting context a member of which
// wants the hardware) on the hardware: the old members are deactivated, the
// new ones activated with SwitchFlags. Without RerunIfSame a switch to the
// active context calls no proxy. Entered and left with the lock held, taken
// through ArbiterLockWhenIdle; the lock is dropped around every proxy call.
// IRQL: PASSIVE_LEVEL.
VOID ArbiterSwitchContext(_Inout_ PHW_ARBITER Arbiter, _In_opt_ PARBITER_CONTEXT Target, _In_ BOOLEAN RerunIfSame,
                          _In_ ULONG SwitchFlags);

// Calls Callback(proxy, SwitchFlags) for each member of the context, in
// member order, with the lock dropped. Lock held on entry and on return.
// IRQL: PASSIVE_LEVEL.
typedef VOID (*ARBITER_PROXY_CALLBACK)(_In_ PHW_PROXY Proxy, _In_ ULONG SwitchFlags);
VOID ContextForEachProxy(_Inout_ PHW_ARBITER Arbiter, _In_ PARBITER_CONTEXT Context,
                         _In_ ARBITER_PROXY_CALLBACK Callback, _In_ ULONG SwitchFlags);

// ---- Virtual-WiFi attributes -------------------------------------------------------------

// Hangs the 28-byte virtual-WiFi block (one combination: one infrastructure
// station and one soft AP) on the Native 802.11 attributes; called only
// above NDIS 6.1. 0, or STATUS_INSUFFICIENT_RESOURCES with the pointer NULL.
// ArbiterFreeVwifiAttributes frees the block when the pointer is set and
// clears it. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ArbiterBuildVwifiAttributes(_In_ PHW_ARBITER Arbiter,
                                        _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

_IRQL_requires_(PASSIVE_LEVEL)
VOID ArbiterFreeVwifiAttributes(_In_ PHW_ARBITER Arbiter,
                                _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);
