// Scan engine of the control port: every port's scans run through it.
#pragma once

#include <ndis.h>

#include "driver/adapter.h"

// Accepts a scan request of a port: 0 when accepted (the completion routine
// will be called once), NDIS_STATUS_DOT11_MEDIA_IN_USE when both request
// slots are busy (it will not be called). IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ScanStart(_In_ PPORT ControlPort, _In_ PPORT Port, _In_ PSCAN_PARAMS ScanParams,
                      _In_ SCAN_COMPLETION_ROUTINE CompletionRoutine);

// Cancels a port's scan request; returns when it has been completed.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ScanCancel(_In_ PPORT ControlPort, _In_ PPORT Port);
