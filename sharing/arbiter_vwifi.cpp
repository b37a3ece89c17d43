// Virtual-WiFi attributes: the combinations of virtual MACs the adapter runs.
#include "sharing/arbiter.h"

#include "driver/pool_tags.h"

// One DOT11_VWIFI_ATTRIBUTES with one combination, as registered.
#define VWIFI_BLOCK_SIZE 28

_Use_decl_annotations_
NDIS_STATUS ArbiterBuildVwifiAttributes(PHW_ARBITER Arbiter, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    PDOT11_VWIFI_ATTRIBUTES vwifi;

    PAGED_CODE();

    // Placeholder: replaced when the virtual-WiFi attributes are built; a revision-1 combination.
    vwifi = (PDOT11_VWIFI_ATTRIBUTES)NdisAllocateMemoryWithTagPriority(Arbiter->NdisHandle, VWIFI_BLOCK_SIZE,
                                                                       POOL_TAG_ADAPTER, NormalPoolPriority);
    Attributes->VWiFiAttributes = vwifi;
    if (vwifi == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(vwifi, VWIFI_BLOCK_SIZE);
    vwifi->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    vwifi->Header.Revision = DOT11_VWIFI_ATTRIBUTES_REVISION_1;
    vwifi->Header.Size = (USHORT)DOT11_SIZEOF_VWIFI_ATTRIBUTES(1);
    vwifi->uTotalNumOfEntries = 1;
    vwifi->Combinations[0].Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    vwifi->Combinations[0].Header.Revision = DOT11_VWIFI_COMBINATION_REVISION_1;
    vwifi->Combinations[0].Header.Size = DOT11_SIZEOF_VWIFI_COMBINATION_REVISION_1;
    vwifi->Combinations[0].uNumInfrastructure = 1;
    vwifi->Combinations[0].uNumSoftAP = 1;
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
