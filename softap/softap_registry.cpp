// The soft AP's (empty) part of the adapter's registry settings.
#include "softap/softap_registry.h"

_Use_decl_annotations_
NDIS_STATUS SoftApReadRegistry(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE ConfigurationHandle, PVOID *Part)
{
    UNREFERENCED_PARAMETER(MiniportAdapterHandle);
    UNREFERENCED_PARAMETER(ConfigurationHandle);
    PAGED_CODE();

    *Part = NULL;
    return NDIS_STATUS_SUCCESS;
}
