// The soft AP's part of the adapter's registry settings: the soft AP reads
// no registry value, so its part is always empty.
#pragma once

#include <ndis.h>

// Sets *Part to NULL and succeeds. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApReadRegistry(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_opt_ NDIS_HANDLE ConfigurationHandle,
                               _Outptr_result_maybenull_ PVOID *Part);
