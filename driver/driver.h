// Driver entry and miniport registration: the driver-wide NDIS handle and the
// small NDIS handlers that do next to nothing.
#pragma once

#include <ndis.h>
#include <wdf.h>


// NdisGetVersion() of NDIS 6.1. A newer NDIS gets the NDIS 6.20 forms of the
// registration, the attributes and the read-write locks.
#define DRIVER_NDIS_VERSION_6_1 ((ULONG)0x00060001)

// Handle returned by NdisMRegisterMiniportDriver; also the default owner of
// NDIS 6.20 read-write locks. Written only by DriverEntry.
extern NDIS_HANDLE gMiniportDriverHandle;

// Creates the framework driver object, fills LockOps and registers the
// miniport with NDIS (the 6.20 form when NDIS is newer than 6.1, the 6.0 form
// otherwise). Called once by the framework loader stub.
// IRQL: PASSIVE_LEVEL.
extern "C" _IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath);

// Deregisters the miniport and unbinds the framework. Every adapter is gone
// by then. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID MiniportDriverUnload(_In_ PDRIVER_OBJECT DriverObject);

// Registers no optional services; returns NDIS_STATUS_SUCCESS.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS MiniportSetOptions(_In_ NDIS_HANDLE NdisDriverHandle, _In_ NDIS_HANDLE DriverContext);

// The cancel-send, cancel-OID and cancel-direct-OID handler: does nothing,
// since sends and OID requests always run to completion.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID MiniportCancelIgnore(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PVOID CancelId);

// Does nothing: the device is not touched at shutdown.
// IRQL: any (may be called at high IRQL on a bug check).
VOID MiniportShutdownEx(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ NDIS_SHUTDOWN_ACTION ShutdownAction);

// Device PnP events: a surprise removal marks the adapter removed and tells
// the device layer; the other known events only reach the device layer.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID MiniportDevicePnPEventNotify(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
