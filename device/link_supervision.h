// Link supervision and the device-wide link flags.
#pragma once

#include <ndis.h>

// Set when the station's association completes for a known peer; cleared
// only at halt; gates the transmit re-kick timer. Changed with interlocked
// operations, read without a lock.
extern LONG volatile gAssociated;

// Link flags, written by the read completion from received beacons (one in
// eleven goes on) and read by link supervision; no lock.
// 1 once any beacon was received.
extern UCHAR volatile gBeaconSeen;
// 1 from the first beacon that goes on.
extern UCHAR volatile gLinkUp;
// 1 when a beacon that goes on comes from another transmitter than the last one.
extern UCHAR volatile gApChanged;

// The link-supervision timer's callback: one 10 ms tick; FunctionContext is
// the DEVICE_CONTEXT. IRQL: DISPATCH_LEVEL.
NDIS_TIMER_FUNCTION LinkSupervisionTimerCallback;
