// Virtual-WiFi attributes: the combinations of virtual MACs the adapter runs
// at once, declared under NDIS 6.20.
#include "sharing/arbiter.h"

#include "driver/pool_tags.h"

// The registered block: the attributes' header and count, then one
// revision-2 combination in place of the first revision-1 one. The header
// declares revision 1 with the size of a revision-1 block with one entry,
// while the block itself is 28 bytes.
typedef struct _ARBITER_VWIFI_BLOCK {
    NDIS_OBJECT_HEADER Header;
    ULONG uTotalNumOfEntries;
    DOT11_VWIFI_COMBINATION_V2 Combination;
} ARBITER_VWIFI_BLOCK, *PARBITER_VWIFI_BLOCK;
C_ASSERT(FIELD_OFFSET(ARBITER_VWIFI_BLOCK, Combination) == FIELD_OFFSET(DOT11_VWIFI_ATTRIBUTES, Combinations));
C_ASSERT(sizeof(ARBITER_VWIFI_BLOCK) == 28);
C_ASSERT(DOT11_SIZEOF_VWIFI_ATTRIBUTES(1) == 24);

_Use_decl_annotations_
NDIS_STATUS ArbiterBuildVwifiAttributes(PHW_ARBITER Arbiter, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    PARBITER_VWIFI_BLOCK block;

    PAGED_CODE();

    block = (PARBITER_VWIFI_BLOCK)NdisAllocateMemoryWithTagPriority(Arbiter->NdisHandle, sizeof(ARBITER_VWIFI_BLOCK),
                                                                    POOL_TAG_ADAPTER, NormalPoolPriority);
    Attributes->VWiFiAttributes = (PDOT11_VWIFI_ATTRIBUTES)block;
    if (block == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(block, sizeof(ARBITER_VWIFI_BLOCK));
    block->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    block->Header.Revision = DOT11_VWIFI_ATTRIBUTES_REVISION_1;
    block->Header.Size = (USHORT)DOT11_SIZEOF_VWIFI_ATTRIBUTES(1);
    block->uTotalNumOfEntries = 1;
    block->Combination.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    block->Combination.Header.Revision = DOT11_VWIFI_COMBINATION_REVISION_2;
    block->Combination.Header.Size = (USHORT)DOT11_SIZEOF_VWIFI_COMBINATION_REVISION_2;
    block->Combination.uNumInfrastructure = 1;
    block->Combination.uNumAdhoc = 0;
    block->Combination.uNumSoftAP = 1;
    block->Combination.uNumVirtualStation = 0;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ArbiterFreeVwifiAttributes(PHW_ARBITER Arbiter, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    UNREFERENCED_PARAMETER(Arbiter);
    PAGED_CODE();

    if (Attributes->VWiFiAttributes != NULL) {
        NdisFreeMemory(Attributes->VWiFiAttributes, 0, 0);
        Attributes->VWiFiAttributes = NULL;
    }
}
