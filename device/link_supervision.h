// Link supervision: the 10 ms tick that turns the read completion's beacon
// notes into link-state and PHY-state indications, the AP-change scan
// trigger and the beacon-loss disconnect of the port on MAC slot 1. The link
// flags it reads are the DEVICE_CONTEXT's.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// Ticks without any beacon after which the tick that follows disconnects
// (the 402nd, about 4 s); also the window in which the associated AP must be
// heard while other BSSs are.
#define LINK_BEACON_LOSS_TICKS 400

// The link-supervision timer's callback: one 10 ms tick; FunctionContext is
// the DEVICE_CONTEXT. Re-arms itself for 10 ms unless the device is stopped.
// IRQL: DISPATCH_LEVEL.
NDIS_TIMER_FUNCTION LinkSupervisionTimerCallback;

// Indicates NDIS_STATUS_DOT11_PHY_STATE_CHANGED with PhyState as both the
// hardware and the software state of every PHY to the port that holds MAC
// slot 1. TRUE when it was indicated, FALSE when slot 1 is not in use or no
// port holds it. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN DeviceIndicatePhyState(_In_ UCHAR PhyState, _In_ PDEVICE_CONTEXT Device);

// A connect or roam sequence ended with success with the AP of ApAddress:
// the beacon watch starts, the AP-changed note is cleared and that AP's
// beacons are watched from now on. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID DeviceLinkConnected(_In_ PDEVICE_CONTEXT Device, _In_reads_(6) const UCHAR *ApAddress);

// A connect or roam sequence ran out of candidates: the link is down, the
// beacon watch stops and no AP is watched. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID DeviceLinkLost(_In_ PDEVICE_CONTEXT Device);
