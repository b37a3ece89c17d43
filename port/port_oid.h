// Port side of the OID path: the entry of a routed request with its check
// against the rule table and the change of operation mode, the completion
// of requests that a port left pending, and the common port OID handler
// (the OIDs every port type answers the same way, and the fallback of the
// station and soft-AP handlers) with its two PHY-list lookups.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "port/port.h"

// PortPhyIndexOfType's answer for a PHY type the device does not support.
#define PORT_PHY_INDEX_NONE 0xFFFFFFFFu

// ---- Entry of a routed request ---------------------------------------------------

// Checks the request with PortValidateOid (a refusal is returned as it is),
// records it as the port's pending request, handles a set of
// OID_DOT11_CURRENT_OPERATION_MODE (8 bytes read; a mode other than
// extensible station, extensible AP and network monitor is refused with
// NDIS_STATUS_INVALID_DATA before anything changes; a failed switch passes
// the request on to the OidRequest slot) and hands every other request to
// the OidRequest slot. Returns the status; NDIS_STATUS_PENDING leaves the
// request recorded until PortCompletePendingOid. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortOidEntry(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);

// The rule-table check: operation mode, request type, INIT or OP state,
// minimum length (BytesNeeded of the request type's part set on a short
// buffer) and, for PHY-specific OIDs, the port's current PHY type. An OID
// without a row passes. Returns 0 or the refusal status. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortValidateOid(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);

// A set of OID_DOT11_CURRENT_OPERATION_MODE with a known mode: the mode is
// stored and handed to the proxy; a mode of another port type changes the
// type of the port between a pause and a restart of that port. When the
// new type cannot be made to work the port is left as PORT_TYPE_NONE with
// default handlers. Returns the status. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortSwitchOperationMode(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);

// Takes and clears the port's pending request and completes it with the
// status; nothing when no request is pending. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortCompletePendingOid(_In_ PPORT Port, _In_ NDIS_STATUS Status);

// ---- Common port OID handler ---------------------------------------------------------

// The default OidRequest slot: queries and query-statistics requests go to
// PortQueryInformation, sets to PortSetInformation, anything else answers
// STATUS_NOT_SUPPORTED. The counts of the request are written.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortOidRequest(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);

// Answers a query of an OID that does not depend on the port type. A buffer
// too short for a fixed-size answer gets nothing, *BytesNeeded the size and
// NDIS_STATUS_BUFFER_OVERFLOW. Every byte reported in *BytesWritten is
// written. STATUS_NOT_SUPPORTED for an OID it does not know.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortQueryInformation(_In_ PPORT Port, _In_ NDIS_OID Oid,
                                 _Out_writes_bytes_to_(InformationBufferLength, *BytesWritten) PVOID InformationBuffer,
                                 _In_ ULONG InformationBufferLength, _Out_ PULONG BytesWritten,
                                 _Out_ PULONG BytesNeeded);

// Applies a set of an OID that does not depend on the port type; a refused
// value changes nothing. STATUS_NOT_SUPPORTED for an OID it does not apply.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortSetInformation(_In_ PPORT Port, _In_ NDIS_OID Oid,
                               _In_reads_bytes_(InformationBufferLength) PVOID InformationBuffer,
                               _In_ ULONG InformationBufferLength, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded);

// ---- PHY-list lookups -----------------------------------------------------------------

// The index of a PHY type in the device's list of supported PHY types, or
// PORT_PHY_INDEX_NONE. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG PortPhyIndexOfType(_In_ PPORT Port, _In_ DOT11_PHY_TYPE PhyType);

// The PHY type at an index of that list, or dot11_phy_type_unknown when the
// index is beyond it. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
DOT11_PHY_TYPE PortPhyTypeAtIndex(_In_ PPORT Port, _In_ ULONG Index);
