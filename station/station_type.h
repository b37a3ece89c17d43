// Station port type: the type context of an extensible station port and the
// type operations that the port layer calls (create, start, pause, restart,
// stop, free, power state, operation mode) with the station's Native 802.11
// attributes.
#pragma once

#include <ndis.h>

#include "driver/objects.h"
#include "port/scan.h"

// Placeholder: replaced when the station port type is built; the back link, the registry block, the lock and the scan fields only.
typedef struct _STATION_CONTEXT {
    PPORT Port;                         // owning port
    PSTATION_REG_PARAMS RegParams;      // the adapter's station block, not freed here

    // Connection group: the station spin lock guards the scan fields below.
    KSPIN_LOCK Lock;
    KIRQL LockIrql;

    // Scan group.
    PVOID OsScanRequestId;              // RequestId of the pending OID_DOT11_SCAN_REQUEST
    SCAN_PARAMS OsScanParams;           // private copy of the OS request, its length, throttle bypass
    NDIS_HANDLE PeriodicScanTimer;      // routine StationScanTimer
    SCAN_PARAMS PeriodicScanParams;     // the reusable 96-byte request and one-entry channel list
    ULONG ScanFlags;                    // STATION_SCAN_*, changed under Lock
    LONG volatile ScanPauseCount;       // 1 after initialisation; periodic scans run only at 0
    ULONG AdhocScanCounter;             // timer runs since the last ad hoc periodic scan
    LONGLONG LastScanStart;             // system time of the last scan start, 0 after a flush
    ULONG ScanReason;                   // STATION_SCAN_REASON_*
    BOOLEAN ScanWithDesiredSsid;        // periodic scans carry the desired SSID
} STATION_CONTEXT, *PSTATION_CONTEXT;

// Allocates the zeroed context, links it both ways with the port and puts
// the port in extensible-station mode, PORT_STATE_INIT. 0 or
// STATUS_INSUFFICIENT_RESOURCES. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationAllocate(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_ PADAPTER Adapter, _In_ PPORT Port);

// Sets the station defaults, starts its parts and installs its handlers.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationInitialize(_In_ PPORT Port, _In_opt_ PSTATION_REG_PARAMS RegParams);

// Type pause and restart; each ends in the port's base operation and
// returns its status. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationPause(_In_ PPORT Port);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationRestart(_In_ PPORT Port);

// Stops the connection without sending frames and restores the defaults.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationStop(_In_ PPORT Port);

// Releases the station's parts and frees the context. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationFree(_In_ PPORT Port);

// D0 does nothing; any other state turns the radio off. Returns 0.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationSetPowerState(_In_ PPORT Port, _In_ NDIS_DEVICE_POWER_STATE PowerState);

// Auto-configuration 0 in network-monitor mode, 3 in any other. Returns 0.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationSetOperationMode(_In_ PPORT Port, _In_ ULONG OperationMode);

// Hangs the extensible-station block on the Native 802.11 attributes;
// StationAttributesFree frees what is there. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationAttributesBuild(_In_ PPORT Port, _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

_IRQL_requires_(PASSIVE_LEVEL)
VOID StationAttributesFree(_In_ PPORT Port, _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);
