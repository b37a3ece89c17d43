// Soft-AP port type: the type context of a soft access point port, the type
// operations that the port layer calls, and the count of the soft AP's calls
// in flight.
#pragma once

#include <ndis.h>

#include "driver/objects.h"
#include "softap/softap_assoc.h"

typedef enum _SOFTAP_STATE {
    SOFTAP_STATE_UNINITIALIZED = -1,    // allocated, or stopped
    SOFTAP_STATE_IDLE = 0,              // initialised, no BSS
    SOFTAP_STATE_STARTING = 1,
    SOFTAP_STATE_RUNNING = 2,           // BSS up, port in PORT_STATE_OP
    SOFTAP_STATE_STOPPING = 3
} SOFTAP_STATE;
C_ASSERT(sizeof(SOFTAP_STATE) == 4);

// The type context of a soft-AP port.
struct _SOFTAP_PORT {
    PPORT Port;                         // owning port
    ULONG DefaultBeaconPeriod;
    ULONG DefaultDtimPeriod;
    LONG volatile State;                // SOFTAP_STATE; SoftApGetState and SoftApSetState
    LONG volatile CallsInFlight;        // 1 once initialised; above 1 while a hook or direct OID runs
    SOFTAP_SETTINGS Settings;
    SOFTAP_ASSOC_MANAGER Manager;
};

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

// Hangs the extensible-AP block (pool tag "QemA", with its unicast and
// multicast algorithm-pair arrays) on the Native 802.11 attributes and adds
// DOT11_OPERATION_MODE_EXTENSIBLE_AP to their OpModeCapability; Port's proxy
// answers the capability questions. 0, or STATUS_INSUFFICIENT_RESOURCES with
// nothing left hung. SoftApAttributesFree frees it. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApAttributesBuild(_In_ PPORT Port, _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

// Frees an extensible-AP block hung on the attributes, if there is one.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApAttributesFree(_Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

// Enter and leave one call of a soft-AP hook; each returns the new count.
// IRQL: any.
LONG SoftApEnterCall(_In_ PSOFTAP_PORT SoftAp);
LONG SoftApLeaveCall(_In_ PSOFTAP_PORT SoftAp);

// The state word: read by an interlocked add of 0, changed by an
// interlocked exchange that returns the previous state. IRQL: any.
LONG SoftApGetState(_In_ PSOFTAP_PORT SoftAp);
LONG SoftApSetState(_In_ PSOFTAP_PORT SoftAp, _In_ LONG NewState);

// Indicates a status on the port's NDIS port number. The buffer stays the
// caller's. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApIndicateStatus(_In_ PSOFTAP_PORT SoftAp, _In_ NDIS_STATUS StatusCode, _In_opt_ PVOID RequestId,
                          _In_reads_bytes_opt_(StatusBufferSize) PVOID StatusBuffer, _In_ ULONG StatusBufferSize);

// NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED with the proxy's PHY id and
// channel. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApIndicateFrequencyAdopted(_In_ PSOFTAP_PORT SoftAp);
