// Station method OIDs (reset, receive sensitivity list, BSS list
// enumeration), the association information, the station reset with its two
// halves and default security, the beacon-loss disconnect, and the
// completion routine of the station's and the soft AP's asynchronous OID
// requests.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;

// The method dispatcher: the three counts are zeroed, then
// OID_DOT11_RESET_REQUEST, OID_DOT11_RECV_SENSITIVITY_LIST and
// OID_DOT11_ENUM_BSS_LIST go to their bodies; NDIS_STATUS_NOT_RECOGNIZED
// for any other OID. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationMethodRequest(_In_ PPORT Port, _Inout_ PNDIS_OID_REQUEST OidRequest);

// OID_DOT11_RESET_REQUEST: checks the lengths and the reset type, then
// StationReset. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationResetRequest(_In_ PSTATION_CONTEXT Station, _Inout_ PNDIS_OID_REQUEST OidRequest);

// Resets the port through its proxy under the port's mutex: the station is
// left disconnected with default settings and security, scanning resumed,
// the port in PORT_STATE_INIT. Writes the DOT11_STATUS_INDICATION {4, the
// result} and returns the result. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationReset(_In_ PPORT Port, _Inout_ PNDIS_OID_REQUEST OidRequest);

// The two halves of a reset: stop scans and connection and restore the
// defaults; then default security and scans again. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationResetStop(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
VOID StationResetResume(_In_ PSTATION_CONTEXT Station);

// The default algorithm and ciphers for the BSS type, told to the proxy,
// then no power saving; returns the power-management status.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationSetDefaultSecurity(_In_ PSTATION_CONTEXT Station);

// OID_DOT11_RECV_SENSITIVITY_LIST: the proxy's entries; the counts reported
// never cover more than OutputBufferLength. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationQueryRecvSensitivityList(_In_ PSTATION_CONTEXT Station,
                                            _Inout_updates_bytes_(OutputBufferLength) PVOID Buffer,
                                            _In_ ULONG InputBufferLength, _In_ ULONG OutputBufferLength,
                                            _Out_ PULONG BytesRead, _Out_ PULONG BytesWritten,
                                            _Out_ PULONG BytesNeeded);

// OID_DOT11_ENUM_ASSOCIATION_INFO: the buffer (at least the 344 bytes of one
// entry) is zeroed and filled for the BSS type; STATUS_INVALID_DEVICE_STATE
// for another type. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationQueryAssociationInfo(_In_ PSTATION_CONTEXT Station, _Out_writes_bytes_(BufferLength) PVOID Buffer,
                                        _In_ ULONG BufferLength, _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded);

// Link supervision's beacon-loss entry: queues the station's disconnect
// work item, which runs StationDisconnect at PASSIVE_LEVEL; a call while it
// is queued adds none. Returns NDIS_STATUS_PENDING, or 0 when the station
// has no work item (not started or already freed). IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationPortDisconnect(_In_ PPORT Port);

// Returns once no beacon-loss disconnect is queued or running; pause, stop
// and free call it. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationWaitPortDisconnect(_In_ PSTATION_CONTEXT Station);

// Completes the port's pending OID request with *Status when a hardware
// operation it started ends; the completion routine given to
// ProxySetChannel by the station and the soft AP. Returns 0.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationOidCompleteCallback(_In_ PPORT Port, _In_ PNDIS_STATUS Status);
