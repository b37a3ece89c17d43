// Control port: adapter-wide pause and restart, pause, restart and
// termination of one port, NDIS port management, and the control port's
// registry settings.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// The control port's part of the adapter's registry settings, filled from
// the control-port table.
typedef struct _CONTROL_PORT_SETTINGS {
    ULONG RSSILinkQualityThreshold;     // link quality under which a BSS record counts as low quality
    ULONG BSSEntryExpireTime;           // 100 ns units: age at which a BSS record may be recycled
    ULONG BSSEntryMaxCount;             // size limit of the BSS list
    ULONG ActiveScanChannelCount;       // read and kept; scan steps are sized without it
    ULONG PassiveScanChannelCount;      // read and kept; scan steps are sized without it
    ULONG ScanRescheduleTime;           // milliseconds; read and kept, the pause between scan steps is fixed
    ULONG InterScanTime;                // seconds: scan throttle
} CONTROL_PORT_SETTINGS;

// Allocates the settings zeroed and reads the control-port table into them;
// missing or out-of-range values take their defaults, and a NULL
// configuration handle gives every default. On failure *Settings is NULL.
// Freed with ControlPortSettingsFree. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ControlPortReadRegistry(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_opt_ NDIS_HANDLE ConfigurationHandle,
                                    _Outptr_result_maybenull_ PCONTROL_PORT_SETTINGS *Settings);

// Frees the settings; nothing for NULL. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ControlPortSettingsFree(_In_opt_ PCONTROL_PORT_SETTINGS Settings);

// Adapter-wide pause; nested pauses count. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ControlPortPauseAll(_In_ PPORT ControlPort, _In_opt_ PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters);

// Adapter-wide restart; only the restart of the last pause restarts the
// ports and clears ADAPTER_FLAG_PAUSED. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ControlPortRestartAll(_In_ PPORT ControlPort, _In_opt_ PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters);

// Pause and restart of one port. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ControlPortPausePort(_In_ PPORT ControlPort, _In_ PPORT Port);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ControlPortRestartPort(_In_ PPORT ControlPort, _In_ PPORT Port);

// Stops a port with termination; the caller frees it afterwards.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ControlPortTerminatePort(_In_ PPORT ControlPort, _In_ PPORT Port);

// Removes every virtual port after the first together with its NDIS port.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ControlPortDeleteExtraPorts(_In_ PPORT ControlPort);

// Serves the four OIDs that concern the whole adapter: OID_DOT11_CREATE_MAC,
// OID_DOT11_DELETE_MAC, OID_PNP_SET_POWER and OID_PNP_QUERY_POWER; any other
// OID, or one of the four with another request type, answers
// STATUS_NOT_SUPPORTED. *CompletedHere is TRUE when the request was already
// completed to NDIS here; the caller then neither completes it nor reads the
// status. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ControlPortOidRequest(_In_ PPORT ControlPort, _In_ PNDIS_OID_REQUEST OidRequest,
                                  _Out_ PBOOLEAN CompletedHere);

// ---- Port-type operations of the control port ---------------------------------

// Placeholder: replaced when the control port is built; the type context without the BSS list and scan engine.
typedef struct _CONTROL_PORT_EXT {
    PPORT Port;                         // the control port that owns this context
    PCONTROL_PORT_SETTINGS Settings;    // stored by ControlPortStart
    ULONG DevicePowerState;             // NDIS_DEVICE_POWER_STATE last applied
} CONTROL_PORT_EXT, *PCONTROL_PORT_EXT;

// Allocates the zeroed type context and links it both ways with the port.
// 0 or STATUS_INSUFFICIENT_RESOURCES. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ControlPortAllocate(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_ PADAPTER Adapter, _In_ PPORT Port);

// Frees the type context when it is set. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ControlPortFree(_In_ PPORT Port);

// Starts the BSS list, the scan engine and the receive hook.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ControlPortStart(_In_ PPORT Port, _In_ PCONTROL_PORT_SETTINGS Settings);

// Releases the scan engine and empties the BSS list. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ControlPortStop(_In_ PPORT Port);
