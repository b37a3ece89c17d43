// Port entry of a routed OID request: the check against the rule table, the
// change of operation mode, and the completion of requests a port left
// pending.
#include "port/port_oid.h"

#include "driver/adapter.h"
#include "driver/oid.h"
#include "sharing/proxy_interface.h"

// The buffer length a request brings, and where its BytesNeeded is.
static ULONG PortOidRequestLength(PNDIS_OID_REQUEST OidRequest, PUINT *BytesNeeded)
{
    switch (OidRequest->RequestType) {
    case NdisRequestSetInformation:
        *BytesNeeded = &OidRequest->DATA.SET_INFORMATION.BytesNeeded;
        return OidRequest->DATA.SET_INFORMATION.InformationBufferLength;
    case NdisRequestMethod:
        *BytesNeeded = &OidRequest->DATA.METHOD_INFORMATION.BytesNeeded;
        // The larger of the two lengths counts.
        return (OidRequest->DATA.METHOD_INFORMATION.InputBufferLength >
                OidRequest->DATA.METHOD_INFORMATION.OutputBufferLength)
                   ? OidRequest->DATA.METHOD_INFORMATION.InputBufferLength
                   : OidRequest->DATA.METHOD_INFORMATION.OutputBufferLength;
    default:
        *BytesNeeded = &OidRequest->DATA.QUERY_INFORMATION.BytesNeeded;
        return OidRequest->DATA.QUERY_INFORMATION.InformationBufferLength;
    }
}

static const OID_RULE *PortFindOidRule(NDIS_OID Oid)
{
    ULONG i;

    for (i = 0; i < OID_RULE_TABLE_ROWS; i++) {
        if (OidRuleTable[i].Oid == Oid) {
            return &OidRuleTable[i];
        }
    }
    return NULL;
}

static BOOLEAN PortIsOperationModeSet(PNDIS_OID_REQUEST OidRequest)
{
    return (BOOLEAN)(OidRequest->RequestType == NdisRequestSetInformation &&
                     OidRequest->DATA.SET_INFORMATION.Oid == OID_DOT11_CURRENT_OPERATION_MODE);
}

// The three operation modes a port can run in.
static BOOLEAN PortIsKnownOperationMode(ULONG OperationMode)
{
    return (BOOLEAN)(OperationMode == DOT11_OPERATION_MODE_EXTENSIBLE_STATION ||
                     OperationMode == DOT11_OPERATION_MODE_EXTENSIBLE_AP ||
                     OperationMode == DOT11_OPERATION_MODE_NETWORK_MONITOR);
}

// Whether a PHY-specific OID fits the PHY type; OIDs without a PHY rule fit.
static BOOLEAN PortOidFitsPhyType(NDIS_OID Oid, DOT11_PHY_TYPE PhyType)
{
    if (Oid >= OID_DOT11_CURRENT_CHANNEL && Oid <= OID_DOT11_ED_THRESHOLD) {
        return (BOOLEAN)(PhyType == dot11_phy_type_dsss || PhyType == dot11_phy_type_hrdsss ||
                         PhyType == dot11_phy_type_erp);
    }
    if (Oid == OID_DOT11_CURRENT_FREQUENCY || Oid == OID_DOT11_FREQUENCY_BANDS_SUPPORTED) {
        return (BOOLEAN)(PhyType == dot11_phy_type_ofdm);
    }
    if (Oid >= OID_DOT11_SHORT_PREAMBLE_OPTION_IMPLEMENTED && Oid <= OID_DOT11_CHANNEL_AGILITY_ENABLED) {
        return (BOOLEAN)(PhyType == dot11_phy_type_hrdsss || PhyType == dot11_phy_type_erp);
    }
    if (Oid >= OID_DOT11_ERP_PBCC_OPTION_IMPLEMENTED && Oid <= OID_DOT11_SHORT_SLOT_TIME_OPTION_ENABLED) {
        return (BOOLEAN)(PhyType == dot11_phy_type_erp);
    }
    return TRUE;
}

_Use_decl_annotations_
NDIS_STATUS PortValidateOid(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    NDIS_OID oid = OidRequestGetOid(OidRequest);
    const OID_RULE *rule;
    UCHAR needed;
    PUINT bytesNeeded;
    ULONG length;

    PAGED_CODE();

    rule = PortFindOidRule(oid);
    if (rule == NULL) {
        return NDIS_STATUS_SUCCESS;
    }

    switch (Port->OperationMode) {
    case DOT11_OPERATION_MODE_EXTENSIBLE_STATION:
        needed = OID_RULE_STATION;
        break;
    case DOT11_OPERATION_MODE_EXTENSIBLE_AP:
        needed = OID_RULE_AP;
        break;
    case DOT11_OPERATION_MODE_NETWORK_MONITOR:
        needed = OID_RULE_NETMON;
        break;
    default:
        // No mode (after a failed change of type): only a new mode may be set.
        needed = 0;
        if (!PortIsOperationModeSet(OidRequest)) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        break;
    }
    if ((rule->Flags & needed) != needed) {
        return STATUS_INVALID_DEVICE_STATE;
    }

    switch (OidRequest->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        needed = OID_RULE_QUERY;
        break;
    case NdisRequestSetInformation:
        needed = (Port->State == PORT_STATE_OP) ? OID_RULE_SET_OP : OID_RULE_SET_INIT;
        break;
    case NdisRequestMethod:
        // Methods exist for these three only, whatever the flags say.
        if (oid != OID_DOT11_RESET_REQUEST && oid != OID_DOT11_ENUM_BSS_LIST &&
            oid != OID_DOT11_RECV_SENSITIVITY_LIST) {
            return NDIS_STATUS_INVALID_OID;
        }
        needed = 0;
        break;
    default:
        return STATUS_NOT_SUPPORTED;
    }
    if ((rule->Flags & needed) != needed) {
        return STATUS_INVALID_DEVICE_STATE;
    }

    length = PortOidRequestLength(OidRequest, &bytesNeeded);
    if (length < rule->MinimumLength) {
        *bytesNeeded = rule->MinimumLength;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }

    if ((rule->Flags & OID_RULE_PHY_STATE) != 0 &&
        !PortOidFitsPhyType(oid, PortPhyTypeAtIndex(Port, ProxyGetCurrentPhyId(Port->Proxy)))) {
        return NDIS_STATUS_INVALID_DATA;
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS PortSwitchOperationMode(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    PDOT11_CURRENT_OPERATION_MODE mode =
        (PDOT11_CURRENT_OPERATION_MODE)OidRequest->DATA.SET_INFORMATION.InformationBuffer;
    PADAPTER adapter = Port->Adapter;
    PORT_TYPE newType;
    BOOLEAN typeChanged;
    NDIS_STATUS status;

    PAGED_CODE();

    newType = PortTypeForOperationMode(mode->uCurrentOpMode);
    if (newType == Port->Type) {
        (VOID)PortSetOperationMode(Port, mode->uCurrentOpMode);
        return ProxySetOperationMode(Port->Proxy, mode);
    }

    status = AdapterPausePort(adapter, Port);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    status = PortChangeType(Port, newType);
    typeChanged = (BOOLEAN)(status == NDIS_STATUS_SUCCESS);
    if (typeChanged) {
        (VOID)PortSetOperationMode(Port, mode->uCurrentOpMode);
        status = ProxySetOperationMode(Port->Proxy, mode);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        if (typeChanged) {
            // Tears the new type part down the way a change of type does:
            // slots back at their defaults and drained, the type stopped
            // and freed, no type context. No port type follows, so the
            // change itself answers STATUS_INVALID_PARAMETER.
            (VOID)PortChangeType(Port, PORT_TYPE_NONE);
        }
        PortResetHandlers(Port);
    }

    (VOID)AdapterRestartPort(adapter, Port);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS PortOidEntry(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    PDOT11_CURRENT_OPERATION_MODE mode;
    NDIS_STATUS status;

    PAGED_CODE();

    status = PortValidateOid(Port, OidRequest);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    (VOID)InterlockedExchangePointer((PVOID volatile *)&Port->PendingOidRequest, OidRequest);

    // The slots change only in this work item or before it first ran.
    if (PortIsOperationModeSet(OidRequest)) {
        // The rule table guarantees the 8 bytes.
        OidRequest->DATA.SET_INFORMATION.BytesRead = sizeof(DOT11_CURRENT_OPERATION_MODE);
        mode = (PDOT11_CURRENT_OPERATION_MODE)OidRequest->DATA.SET_INFORMATION.InformationBuffer;
        if (!PortIsKnownOperationMode(mode->uCurrentOpMode)) {
            // Nothing is paused or stored for a mode no port type runs in.
            status = NDIS_STATUS_INVALID_DATA;
        } else {
            status = PortSwitchOperationMode(Port, OidRequest);
            if (status != NDIS_STATUS_SUCCESS) {
                status = Port->Handlers.OidRequest(Port, OidRequest);
            }
        }
    } else {
        status = Port->Handlers.OidRequest(Port, OidRequest);
    }

    if (status != NDIS_STATUS_PENDING) {
        (VOID)InterlockedExchangePointer((PVOID volatile *)&Port->PendingOidRequest, NULL);
    }
    return status;
}

_Use_decl_annotations_
VOID PortCompletePendingOid(PPORT Port, NDIS_STATUS Status)
{
    PNDIS_OID_REQUEST request;

    request = (PNDIS_OID_REQUEST)InterlockedExchangePointer((PVOID volatile *)&Port->PendingOidRequest, NULL);
    if (request != NULL) {
        AdapterCompleteOid(Port->Adapter, Port, request, Status);
    }
}
