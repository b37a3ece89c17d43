// OID tables: the supported-OID list reported to NDIS.
#include "driver/oid.h"

// Placeholder: replaced when the OID tables are built; the general OIDs only.
static const NDIS_OID SupportedOidList[] = {
    0x0001010F,  // OID_GEN_CURRENT_LOOKAHEAD
    0x0001010E,  // OID_GEN_CURRENT_PACKET_FILTER
    0x00010102,  // OID_GEN_HARDWARE_STATUS
};

_Use_decl_annotations_
VOID AdapterSupportedOids(PNDIS_OID *OidList, PULONG OidListLength)
{
    *OidList = (PNDIS_OID)SupportedOidList;
    *OidListLength = sizeof(SupportedOidList);
}
