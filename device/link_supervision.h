// Link supervision. The link flags it reads are the DEVICE_CONTEXT's.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// The link-supervision timer's callback: one 10 ms tick; FunctionContext is
// the DEVICE_CONTEXT. IRQL: DISPATCH_LEVEL.
NDIS_TIMER_FUNCTION LinkSupervisionTimerCallback;

// A connect or roam sequence ended with success with the AP of ApAddress:
// the beacon watch starts and the AP-changed note is cleared.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID DeviceLinkConnected(_In_ PDEVICE_CONTEXT Device, _In_reads_(6) const UCHAR *ApAddress);

// A connect or roam sequence ran out of candidates: the link is down and the
// beacon watch stops. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID DeviceLinkLost(_In_ PDEVICE_CONTEXT Device);
