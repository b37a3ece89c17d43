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

// Builds the periodic-scan timer (routine StationScanTimer), the 96-byte
// periodic request and its one-entry channel list, and sets the pause count
// to 1: periodic scanning starts at the first resume. A failure frees what
// was made. StationScanRelease frees what is there. IRQL: PASSIVE_LEVEL.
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

// The periodic-scan timer's routine; FunctionContext is the station. Scans
// when a connection waits for an AP, the AP changed or (ad hoc) every 61st
// run, and arms itself again for 30 s unless scanning is paused or a scan
// was started (its completion arms it). IRQL: DISPATCH_LEVEL.
NDIS_TIMER_FUNCTION StationScanTimer;

// The scan engine's completion routine for both kinds of station scan: a
// periodic scan's results lead to an internal connection attempt or the
// roam test, an OS scan's to NDIS_STATUS_DOT11_SCAN_CONFIRM.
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

// Link supervision's scan trigger: the port's station takes its queued
// periodic-scan timer out and runs the decision at once; nothing when a
// periodic scan runs already or the timer routine has started. Port must be
// a station port. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationPortScanTrigger(_In_ PPORT Port);

// Shortens a queued periodic-scan wait to 10 ms; nothing while a periodic
// scan runs or scanning is paused. IRQL: <= DISPATCH_LEVEL, station spin
// lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationScanTimerKick(_In_ PSTATION_CONTEXT Station);

// Cancels the periodic scan until its routine and scan have ended.
// IRQL: PASSIVE_LEVEL, station spin lock not held.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationScanCancelPeriodic(_In_ PSTATION_CONTEXT Station);

// The roam test of a periodic scan's completion, station spin lock held:
// an infrastructure connection that has lost its AP, or that is associated
// and scanned for a reason. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
BOOLEAN StationRoamNeeded(_In_ PSTATION_CONTEXT Station);

// Refreshes the stored PMKID candidates (at most 3, best first, those with
// an RSN element) from fresh candidates, at most every 120 s while
// associated under RSNA. The list is handed to StationIndicateStatus, which
// does not pass it on. Takes the station spin lock, then the BSS-list and
// record locks. IRQL: <= DISPATCH_LEVEL, station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationPmkidCandidatesUpdate(_In_ PSTATION_CONTEXT Station);

// The method body of OID_DOT11_ENUM_BSS_LIST. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationEnumBssList(_In_ PPORT Port, _Inout_updates_bytes_(OutputBufferLength) PVOID Buffer,
                               _In_ ULONG InputBufferLength, _In_ ULONG OutputBufferLength, _Out_ PULONG BytesRead,
                               _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded);
