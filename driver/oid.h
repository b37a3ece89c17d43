// OID request path: the NDIS OID handlers and the list of supported OIDs.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// Fails with NDIS_STATUS_FAILURE after a surprise removal; otherwise serves
// the request. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MiniportOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNDIS_OID_REQUEST OidRequest);

// Direct OID requests (registered under NDIS 6.20 only); fails with
// NDIS_STATUS_FAILURE after a surprise removal. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MiniportDirectOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNDIS_OID_REQUEST OidRequest);

// The OIDs the adapter reports in its general attributes: a constant list
// and its length in bytes. IRQL: any.
VOID AdapterSupportedOids(_Out_ PNDIS_OID *OidList, _Out_ PULONG OidListLength);
