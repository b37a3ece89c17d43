// Control port: the adapter's coordinator. It owns the BSS list and the scan
// engine, serves the adapter-wide OIDs (creation and deletion of the extra
// port, the device power state), manages the NDIS ports it creates, and runs
// the adapter-wide pause and restart, the pause, restart and termination of
// one port and the power-state change under its mutex and exclusive hardware
// access.
#pragma once

#include <ndis.h>

#include "driver/lock_ops.h"
#include "driver/objects.h"
#include "port/scan.h"
#include "sharing/pending_op.h"

typedef struct _RX_INDICATION RX_INDICATION, *PRX_INDICATION;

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

// Stops a port with termination; the caller frees it afterwards. Returns
// the status of the exclusive-access request: when it failed, the port was
// stopped without exclusive access, so it never runs once this returns.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ControlPortTerminatePort(_In_ PPORT ControlPort, _In_ PPORT Port);

// Removes every virtual port after the first together with its NDIS port
// (deactivated and freed). Halt path: no pause around it.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ControlPortDeleteExtraPorts(_In_ PPORT ControlPort);

// Serves OID_DOT11_CREATE_MAC (method), OID_DOT11_DELETE_MAC (set),
// OID_PNP_SET_POWER (set) and OID_PNP_QUERY_POWER (query); anything else
// answers STATUS_NOT_SUPPORTED. *CompletedHere is TRUE when the request was
// completed here with NdisMOidRequestComplete: the caller then neither
// completes it nor reads the returned status. IRQL: PASSIVE_LEVEL, in the
// OID work item.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ControlPortOidRequest(_In_ PPORT ControlPort, _In_ PNDIS_OID_REQUEST OidRequest,
                                  _Out_ PBOOLEAN CompletedHere);

// Asks for exclusive access on the control port's proxy to run Routine
// (control port, Context): 0 = granted now, the caller runs the routine
// itself; NDIS_STATUS_PENDING = the control proxy's worker runs it later,
// or sets AbortEvent (when given) if the proxy stops first; any other
// status = it never runs. With MustNotFail nothing is allocated. After 0 or
// a run of the routine the access is given back with
// ControlPortReleaseAccess. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ControlPortRequestAccess(_In_ PCONTROL_PORT_EXT Ext, _In_ PROXY_CALLER_ROUTINE Routine,
                                     _In_opt_ PVOID Context, _In_opt_ PPROXY_STATUS_EVENT AbortEvent,
                                     _In_ BOOLEAN MustNotFail);

// Gives back one exclusive access of the control port's proxy.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ControlPortReleaseAccess(_In_ PCONTROL_PORT_EXT Ext);

// ---- Port-type operations of the control port ---------------------------------

#define CONTROL_PORT_SCAN_SLOTS 2

// The control port's type context.
typedef struct _CONTROL_PORT_EXT {
    PPORT Port;                         // the control port that owns this context
    LIST_ENTRY BssList;                 // BSS records of the adapter
    RW_LOCK BssListLock;                // taken only through LockOps
    ULONG BssMaxCount;                  // BSSEntryMaxCount when the port started
    ULONG BssCount;                     // records in the list
    ULONG DevicePowerState;             // NDIS_DEVICE_POWER_STATE last applied, D0 from start
    PSCAN_SLOT CurrentScanSlot;         // the slot the scan engine runs, or NULL
    ULONGLONG LastScanStart;            // system time of the last step sequence; 0 = none
    SCAN_SLOT ScanSlots[CONTROL_PORT_SCAN_SLOTS];
    LONG BusySlotCount;                 // slots that are not free
    SCAN_CHANNEL_LIST ChannelLists[1];  // built at start
    NDIS_HANDLE ScanStepTimer;          // between scan steps
    PCONTROL_PORT_SETTINGS Settings;    // stored by ControlPortStart
} CONTROL_PORT_EXT;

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

// The control port's ReceiveFilter slot: beacons and probe responses feed
// the BSS list. Returns 0. IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS ControlPortReceiveFrames(_In_ PPORT Port, _In_ PRX_INDICATION Indications, _In_ ULONG ReceiveFlags);
