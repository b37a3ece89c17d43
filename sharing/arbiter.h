// Arbiter: shares the device's MAC slots among the ports' hardware proxies
// and carries the virtual-WiFi attributes.
#pragma once

#include <ndis.h>

#include "driver/objects.h"
#include "driver/platform_gaps.h"

// Placeholder: replaced when the arbiter is built; the fields the adapter lifecycle needs.
typedef struct _HW_ARBITER {
    NDIS_HANDLE NdisHandle;
    PADAPTER Adapter;
    PDEVICE_CONTEXT Device;             // stored at start
} HW_ARBITER;

// Allocates the arbiter; 0 or STATUS_INSUFFICIENT_RESOURCES with *Arbiter
// NULL. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ArbiterAllocate(_In_ NDIS_HANDLE NdisHandle, _Outptr_result_maybenull_ PHW_ARBITER *Arbiter,
                            _In_ PADAPTER Adapter);

// Resets the arbiter and queues its worker. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ArbiterStart(_In_ PHW_ARBITER Arbiter, _In_ PDEVICE_CONTEXT Device);

// Tells the worker to end. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID ArbiterStop(_In_ PHW_ARBITER Arbiter);

// Waits for the arbiter's work items and frees it; nothing for NULL.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID ArbiterFree(_In_opt_ PHW_ARBITER Arbiter);

// Hangs the virtual-WiFi block on the Native 802.11 attributes (NDIS 6.20
// only); ArbiterFreeVwifiAttributes frees it and may be called without a
// block. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS ArbiterBuildVwifiAttributes(_In_ PHW_ARBITER Arbiter,
                                        _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

_IRQL_requires_(PASSIVE_LEVEL)
VOID ArbiterFreeVwifiAttributes(_In_ PHW_ARBITER Arbiter,
                                _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);
