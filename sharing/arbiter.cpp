// Arbiter and its contexts.
#include "sharing/arbiter.h"

#include "driver/pool_tags.h"

_Use_decl_annotations_
NDIS_STATUS ArbiterAllocate(NDIS_HANDLE NdisHandle, PHW_ARBITER *Arbiter, PADAPTER Adapter)
{
    PHW_ARBITER arbiter;

    PAGED_CODE();

    // Placeholder: replaced when the arbiter is built; no work items and no reserved request.
    *Arbiter = NULL;
    arbiter = (PHW_ARBITER)NdisAllocateMemoryWithTagPriority(NdisHandle, sizeof(HW_ARBITER), POOL_TAG_SHARING,
                                                             NormalPoolPriority);
    if (arbiter == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(arbiter, sizeof(HW_ARBITER));
    arbiter->NdisHandle = NdisHandle;
    arbiter->Adapter = Adapter;
    *Arbiter = arbiter;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS ArbiterStart(PHW_ARBITER Arbiter, PDEVICE_CONTEXT Device)
{
    PAGED_CODE();

    // Placeholder: replaced when the arbiter is built; no worker is queued.
    Arbiter->Device = Device;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ArbiterStop(PHW_ARBITER Arbiter)
{
    UNREFERENCED_PARAMETER(Arbiter);

    // Placeholder: replaced when the arbiter is built; there is no worker to stop.
}

_Use_decl_annotations_
VOID ArbiterFree(PHW_ARBITER Arbiter)
{
    PAGED_CODE();

    // Placeholder: replaced when the arbiter is built; only the arbiter itself exists.
    if (Arbiter != NULL) {
        NdisFreeMemory(Arbiter, 0, 0);
    }
}
