// Station OIDs: the OidRequest slot of a station port, its query and set
// dispatchers with their bodies, the station's authentication and cipher
// policy, power management, connect and disconnect.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;

// A station OID that has no name of its own: answered and set like
// OID_DOT11_SAFE_MODE_ENABLED.
#define OID_STATION_0E0101A0 0x0E0101A0

// The OidRequest slot of a station port: queries, query-statistics, sets and
// methods go to the station's dispatchers; an OID the station does not own
// goes to PortOidRequest. Returns the status (NDIS_STATUS_PENDING leaves the
// request pending on the port). IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationOidRequest(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);

// Answers a station query. The buffer has passed the rule table's minimum
// length. Every byte counted in *BytesWritten is written; list answers
// zero the whole buffer first. NDIS_STATUS_NOT_RECOGNIZED for an OID the
// station does not own. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationQueryInformation(_In_ PPORT Port, _In_ NDIS_OID Oid,
                                    _Out_writes_bytes_to_(BufferLength, *BytesWritten) PVOID Buffer,
                                    _In_ ULONG BufferLength, _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded);

// Applies a station set; a refused value leaves the settings as they were
// (the desired PHY list and safe mode are stored before the proxy is told;
// the key-mapping walk keeps the keys installed before a failing entry).
// NDIS_STATUS_NOT_RECOGNIZED for an OID the station does not own.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationSetInformation(_In_ PPORT Port, _In_ NDIS_OID Oid, _In_reads_bytes_(BufferLength) PVOID Buffer,
                                  _In_ ULONG BufferLength, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded);

// The DOT11_EXTSTA_CAPABILITY of a station (44 bytes, which the caller
// provides). Returns 0. IRQL: any.
NDIS_STATUS StationQueryExtStaCapability(_In_ PPORT Port, _Out_writes_bytes_(BufferLength) PVOID Buffer,
                                         _In_ ULONG BufferLength, _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded);

// Whether an algorithm may be enabled for the desired BSS type, and which
// ciphers go with an algorithm, from the hardware's ciphers. IRQL: any.
BOOLEAN StationAuthAlgorithmAllowed(_In_ PSTATION_CONTEXT Station, _In_ ULONG AuthAlgorithm);
BOOLEAN StationUnicastCipherAllowed(_In_ PSTATION_CONTEXT Station, _In_ ULONG AuthAlgorithm, _In_ ULONG Cipher);
BOOLEAN StationMulticastCipherAllowed(_In_ PSTATION_CONTEXT Station, _In_ ULONG AuthAlgorithm, _In_ ULONG Cipher);

// Chooses the default algorithm for the desired BSS type, then its default
// ciphers; the ciphers are told to the proxy. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationSelectDefaultAuth(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
VOID StationSelectDefaultCiphers(_In_ PSTATION_CONTEXT Station);

// Applies a power-saving level (0, 8, 16 or 24) through the proxy and
// stores it on success; while associated with an AID that lacked its top
// bits it changes nothing and answers success. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationSetPowerMgmt(_In_ PSTATION_CONTEXT Station, _In_ ULONG Level);

// Stores a new desired BSS type (3 is taken as 1) and chooses its default
// security. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationSetDesiredBssType(_In_ PSTATION_CONTEXT Station, _In_ ULONG BssType);

// The OS connect and disconnect. Connect puts the port in PORT_STATE_OP on
// success or NDIS_STATUS_PENDING; disconnect puts it back in PORT_STATE_INIT
// whatever the result. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationConnect(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationDisconnect(_In_ PSTATION_CONTEXT Station);
