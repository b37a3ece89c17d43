// Link supervision. The link flags it reads are the DEVICE_CONTEXT's.
#pragma once

#include <ndis.h>

// The link-supervision timer's callback: one 10 ms tick; FunctionContext is
// the DEVICE_CONTEXT. IRQL: DISPATCH_LEVEL.
NDIS_TIMER_FUNCTION LinkSupervisionTimerCallback;
