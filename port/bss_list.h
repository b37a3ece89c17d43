// BSS list of the control port: the BSSs heard in beacons and probe
// responses, lent to the station and soft-AP ports.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

typedef struct _CONTROL_PORT_EXT CONTROL_PORT_EXT, *PCONTROL_PORT_EXT;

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

// Drops every record that no port holds. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID BssListFlush(_In_ PPORT ControlPort);
