// Soft-AP port type: the type context of a soft access point port, the type
// operations that the port layer calls, and the count of the soft AP's calls
// in flight.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// Placeholder: replaced when the soft-AP port type is built; the back link and the count of calls in flight only.
typedef struct _SOFTAP_PORT {
    PPORT Port;                         // owning port
    LONG volatile CallsInFlight;        // 1 once initialised; above 1 while a hook runs
} SOFTAP_PORT, *PSOFTAP_PORT;

// Allocates the zeroed context and links it both ways with the port.
// 0 or STATUS_INSUFFICIENT_RESOURCES. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApAllocate(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_ PADAPTER Adapter, _In_ PPORT Port);

// Frees the context. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApFree(_In_ PPORT Port);

// Initialises the soft AP and installs its handlers; the settings part is
// always NULL and not read. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApInitialize(_In_ PPORT Port, _In_opt_ PVOID Settings);

// Type pause and restart, ending in the port's base operations.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApPause(_In_ PPORT Port);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApRestart(_In_ PPORT Port);

// Stops a running BSS and releases the association manager and settings.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApStop(_In_ PPORT Port);

// Leaving D0 stops a running BSS in the hardware. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApSetPowerState(_In_ PPORT Port, _In_ NDIS_DEVICE_POWER_STATE PowerState);

// Frees an extensible-AP block hung on the attributes, if there is one.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApAttributesFree(_Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

// Enter and leave one call of a soft-AP hook; each returns the new count.
// IRQL: any.
LONG SoftApEnterCall(_In_ PSOFTAP_PORT SoftAp);
LONG SoftApLeaveCall(_In_ PSOFTAP_PORT SoftAp);
