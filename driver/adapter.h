// The miniport adapter: one ADAPTER per bound device, from MiniportInitializeEx
// to MiniportHaltEx. It owns the device half, the arbiter, the control port
// and the virtual ports, and refuses calls while it is not ready.
#pragma once

#include <ndis.h>
#include <wdf.h>

#include "driver/objects.h"

#define ADAPTER_MAX_VIRTUAL_PORTS 2

// Adapter flags. Any bit that is set refuses sends.
#define ADAPTER_FLAG_PAUSED  0x00000001u  // set at start and by the adapter-wide pause
#define ADAPTER_FLAG_PAUSING 0x00000002u  // set while the adapter-wide pause runs
#define ADAPTER_FLAG_HALTING 0x00000010u  // set by MiniportHaltEx, never cleared
#define ADAPTER_FLAG_REMOVED 0x00000100u  // set on surprise removal, never cleared

#define ADAPTER_HALT_POLL_US 1000        // how often halt looks for the OID work item to end

typedef struct _ADAPTER {
    NDIS_HANDLE MiniportAdapterHandle;            // every NDIS call for the adapter
    PDEVICE_CONTEXT Device;
    PHW_ARBITER Arbiter;
    PPORT ControlPort;                            // never exposed as an NDIS port
    PPORT VirtualPorts[ADAPTER_MAX_VIRTUAL_PORTS];// creation order; [0] is NDIS port 0
    ULONG VirtualPortCount;
    ULONG volatile Flags;                         // ADAPTER_FLAG_*, read without a lock
    LONG volatile CallsInProgress;                // sends and returns inside the miniport
    NDIS_SPIN_LOCK Lock;                          // around the pause flags
    PADAPTER_SETTINGS Settings;
    NDIS_HANDLE OidWorkItem;                      // serves every OID request
    PNDIS_OID_REQUEST RequestInProgress;
    LONG volatile OidWorkItemsQueued;             // queued or running; halt waits for 0
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Fdo;
    PDEVICE_OBJECT NextDevice;
    WDFDEVICE WdfDevice;                          // parent of the USB target
} ADAPTER;

// ---- NDIS handlers --------------------------------------------------------

// Builds and starts the adapter in thirteen steps; on a failure undoes what
// completed, in reverse order, and writes one error-log entry when the failing
// step left an error code. The adapter starts paused.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS MiniportInitializeEx(_In_ NDIS_HANDLE NdisMiniportHandle, _In_ NDIS_HANDLE MiniportDriverContext,
                                 _In_ PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters);

// Clears gAssociated, marks the adapter halting, deletes its ports, stops it
// and frees it. NDIS halts only a paused adapter. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID MiniportHaltEx(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ NDIS_HALT_ACTION HaltAction);

// Adapter-wide pause through the control port. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS MiniportPause(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters);

// Adapter-wide restart through the control port. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS MiniportRestart(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters);

// ---- Adapter routines -------------------------------------------------------

// Allocates the adapter with its OID work item, arbiter, device context,
// control port and framework miniport device. On failure nothing is left and
// *Adapter is NULL. The caller frees the adapter with AdapterFree.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS AdapterAllocate(_In_ NDIS_HANDLE MiniportAdapterHandle, _Outptr_result_maybenull_ PADAPTER *Adapter);

// Frees whatever of the adapter exists, then the adapter. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID AdapterFree(_In_ PADAPTER Adapter);

// Opens the configuration and reads the control-port, station and device
// tables. A configuration that cannot be opened gives every default.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS AdapterReadRegistry(_In_ PADAPTER Adapter);

// Sets the registration attributes. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS AdapterSetRegistrationAttributes(_In_ PADAPTER Adapter);

// Marks the adapter paused and starts the arbiter and the control port; on
// failure stops what it started. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS AdapterStart(_In_ PADAPTER Adapter, _Out_ PULONG ErrorCode, _Out_ PULONG ErrorValue);

// Sets the general and the Native 802.11 attributes; the blocks built for the
// latter are freed before it returns. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS AdapterSetGeneralAttributes(_In_ PADAPTER Adapter);

// Creates and starts the station port on NDIS port 0; on failure nothing of
// it is left. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS AdapterCreateDefaultPort(_In_ PADAPTER Adapter);

// Stops and frees every virtual port. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID AdapterDeletePorts(_In_ PADAPTER Adapter, _In_ NDIS_HALT_ACTION HaltAction);

// Stops the control port, the device's receive and transmit parts and the
// arbiter. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID AdapterStop(_In_ PADAPTER Adapter);

// The status with which a call is refused, first match: paused or pausing,
// halting, removed, else NDIS_STATUS_FAILURE. Since NDIS halts only a paused
// adapter, sends during a halt are refused with NDIS_STATUS_PAUSED.
// IRQL: any.
NDIS_STATUS AdapterNotReadyStatus(_In_ const ADAPTER *Adapter);

// ---- Adapter-level entries of the port types --------------------------------
// Each forwards to the adapter's control port and returns what it returns.

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS AdapterPausePort(_In_ PADAPTER Adapter, _In_ PPORT Port);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS AdapterRestartPort(_In_ PADAPTER Adapter, _In_ PPORT Port);

// Completion routine of a scan: the requesting port and the scan's status.
typedef VOID (*SCAN_COMPLETION_ROUTINE)(_In_ PPORT Port, _In_ NDIS_STATUS *Status);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS AdapterScanStart(_In_ PADAPTER Adapter, _In_ PPORT Port, _In_ PSCAN_PARAMS ScanParams,
                             _In_ SCAN_COMPLETION_ROUTINE CompletionRoutine);

_IRQL_requires_(PASSIVE_LEVEL)
VOID AdapterScanCancel(_In_ PADAPTER Adapter, _In_ PPORT Port);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID AdapterBssListFlush(_In_ PADAPTER Adapter, _In_ PPORT Port);

// Takes the BSS-list lock for reading and returns the list head; release it
// with AdapterBssListUnlock and the same lock state. Raises to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
PLIST_ENTRY AdapterBssListLock(_In_ PADAPTER Adapter, _In_ PPORT Port, _Out_ PRW_LOCK_STATE LockState);

_IRQL_requires_(DISPATCH_LEVEL)
VOID AdapterBssListUnlock(_In_ PADAPTER Adapter, _In_ PLIST_ENTRY ListHead, _In_ PRW_LOCK_STATE LockState);
