// Soft-AP OID handling: the query, set and method dispatchers behind the
// OidRequest and DirectOidRequest slots, with their length wrappers, header
// checks, validators and state gates.
#pragma once

#include <ndis.h>

#include "softap/softap_type.h"

#define SOFTAP_STATISTICS_SIZE      400     // OID_DOT11_STATISTICS, as its rule row has it
#define SOFTAP_SCAN_REQUEST_MINIMUM 56      // OID_DOT11_SCAN_REQUEST

// Answers a query the soft AP owns; NDIS_STATUS_NOT_RECOGNIZED for any
// other. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApQueryInformation(_In_ PSOFTAP_PORT SoftAp, _In_ NDIS_OID Oid,
                                   _Out_writes_bytes_(Length) PVOID Buffer, _In_ ULONG Length,
                                   _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded);

// Applies a set the soft AP owns; NDIS_STATUS_NOT_RECOGNIZED for any other.
// Direct says the request came through the direct path, where the sets that
// wait for the hardware or use the port's pending request are refused with
// STATUS_NOT_SUPPORTED. IRQL: PASSIVE_LEVEL, <= DISPATCH_LEVEL when Direct.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSetInformation(_In_ PSOFTAP_PORT SoftAp, _In_ NDIS_OID Oid, _In_reads_bytes_(Length) PVOID Buffer,
                                 _In_ ULONG Length, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded,
                                 _In_ BOOLEAN Direct);

// OID_DOT11_RESET_REQUEST; NDIS_STATUS_NOT_RECOGNIZED for any other method.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApMethodRequest(_In_ PSOFTAP_PORT SoftAp, _Inout_ PNDIS_OID_REQUEST OidRequest);
