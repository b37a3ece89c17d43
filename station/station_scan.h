// Station scanning: the operating system's scan requests and the station's
// own periodic scans, both run on the control port's scan engine, and the
// BSS list enumeration method.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;
typedef struct _DOT11_SCAN_REQUEST_V2 *PDOT11_SCAN_REQUEST_V2;

// STATION_CONTEXT ScanFlags beside STATION_SCAN_OS_ACTIVE and
// STATION_SCAN_PERIODIC_ACTIVE (station_type.h), changed under the station
// spin lock.
#define STATION_SCAN_OS_ISSUED          0x00000002u // the OS scan is with the scan engine
#define STATION_SCAN_PERIODIC_ISSUED    0x00000020u // a periodic scan is with the scan engine
#define STATION_SCAN_TIMER_ARMED        0x00000040u // the periodic-scan timer is queued
#define STATION_SCAN_PAUSED             0x00000100u // scanning paused (pause count above 0)

// Builds the periodic-scan timer and request; StationScanRelease frees what
// is there. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationScanInit(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
VOID StationScanRelease(_In_ PSTATION_CONTEXT Station);

// The set body of OID_DOT11_SCAN_REQUEST: validates the request against its
// buffer length and starts the OS scan; success means
// NDIS_STATUS_DOT11_SCAN_CONFIRM follows. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationSetScanRequest(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(BufferLength) PVOID Buffer,
                                  _In_ ULONG BufferLength, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded);

// Starts the OS scan of RequestId on a private copy of the request.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationScanStart(_In_ PSTATION_CONTEXT Station, _In_opt_ PVOID RequestId,
                             _In_reads_bytes_(BufferLength) PDOT11_SCAN_REQUEST_V2 Request, _In_ ULONG BufferLength);

// The scan engine's completion routine for both kinds of station scan.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationScanCompleteCallback(_In_ PPORT Port, _In_ NDIS_STATUS *Status);

// Port pause and restart, and the reset: pause holds periodic scanning and
// cancels a scan in flight, resume releases it, stop ends the OS scan.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationScanPause(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
VOID StationScanResume(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
VOID StationScanStop(_In_ PSTATION_CONTEXT Station);

// Link supervision's scan trigger: the port's station runs its periodic
// scan decision at once. IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationPortScanTrigger(_In_ PPORT Port);

// Shortens a queued periodic-scan wait to 10 ms; nothing while a periodic
// scan runs or scanning is paused. IRQL: <= DISPATCH_LEVEL, station spin
// lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationScanTimerKick(_In_ PSTATION_CONTEXT Station);

// Cancels the periodic scan until its routine and scan have ended.
// IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationScanCancelPeriodic(_In_ PSTATION_CONTEXT Station);

// The roam test of a periodic scan's completion, station spin lock held.
// IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN StationRoamNeeded(_In_ PSTATION_CONTEXT Station);

// The method body of OID_DOT11_ENUM_BSS_LIST. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationEnumBssList(_In_ PPORT Port, _Inout_updates_bytes_(OutputBufferLength) PVOID Buffer,
                               _In_ ULONG InputBufferLength, _In_ ULONG OutputBufferLength, _Out_ PULONG BytesRead,
                               _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded);
