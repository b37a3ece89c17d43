// OID request path: the NDIS OID handlers, the work item that serves every
// ordinary request at passive level, the completion of requests, the rule
// table that ports check requests against, and the list of supported OIDs.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// Rule flags of an OID_RULE row.
#define OID_RULE_SET_INIT  0x01  // a set is allowed in PORT_STATE_INIT
#define OID_RULE_SET_OP    0x02  // a set is allowed in PORT_STATE_OP
#define OID_RULE_QUERY     0x04  // query and query-statistics requests are allowed
#define OID_RULE_STATION   0x08  // allowed in extensible-station mode
#define OID_RULE_AP        0x10  // allowed in extensible-AP mode
#define OID_RULE_NETMON    0x20  // allowed in network-monitor mode
#define OID_RULE_PHY_STATE 0x40  // specific to a PHY type: must match the port's current one

// One row of the rule table.
typedef struct _OID_RULE {
    NDIS_OID Oid;
    UCHAR Flags;                        // OID_RULE_*
    ULONG MinimumLength;                // bytes the request's buffer must hold
} OID_RULE, *POID_RULE;

#define OID_RULE_TABLE_ROWS 123
#define SUPPORTED_OID_COUNT 129

// The rules, in table order; the first row of an OID is its rule.
extern const OID_RULE OidRuleTable[OID_RULE_TABLE_ROWS];

// Fails with NDIS_STATUS_FAILURE after a surprise removal (nothing is
// queued); otherwise records the request as the one in progress, queues the
// adapter's OID work item and returns NDIS_STATUS_PENDING. NDIS sends one
// ordinary request at a time. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MiniportOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNDIS_OID_REQUEST OidRequest);

// The OID work item: routes the request in progress to the control port
// (OID_DOT11_CREATE_MAC, OID_DOT11_DELETE_MAC, OID_PNP_SET_POWER and
// OID_PNP_QUERY_POWER, whatever the port number) or to the port its number
// names, and completes it unless it pends or the control port completed it.
// IRQL: PASSIVE_LEVEL.
NDIS_IO_WORKITEM_FUNCTION MiniportOidWorkItem;

// Direct OID requests (registered under NDIS 6.20 only): NDIS_STATUS_FAILURE
// after a surprise removal, NDIS_STATUS_INVALID_PORT for a port number that
// names no port, else the port's DirectOidRequest slot, in the caller's
// context without any table check. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MiniportDirectOidRequest(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNDIS_OID_REQUEST OidRequest);

// Clears the request in progress, then completes the request to NDIS. The
// port is not used. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID AdapterCompleteOid(_In_ PADAPTER Adapter, _In_opt_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest,
                        _In_ NDIS_STATUS Status);

// The OID of a request, whatever its type. IRQL: any.
NDIS_OID OidRequestGetOid(_In_ const NDIS_OID_REQUEST *OidRequest);

// The OIDs the adapter reports in its general attributes: a constant list
// of SUPPORTED_OID_COUNT OIDs and its length in bytes. IRQL: any.
VOID AdapterSupportedOids(_Out_ PNDIS_OID *OidList, _Out_ PULONG OidListLength);
