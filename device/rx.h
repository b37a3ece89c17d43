// Receive engine: the receive descriptor pool and the continuous reader.
#pragma once

#include <ndis.h>

#include "driver/objects.h"

// Builds the receive pool and starts the reader; on failure undoes its own
// work. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS RxStart(_In_ PDEVICE_CONTEXT Device);

// Stops the reader and frees the pool. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID RxStop(_In_ PDEVICE_CONTEXT Device);

// Placeholder: replaced when the receive engine is built; the descriptor fields the read completion fills.
typedef struct _RX_DESCRIPTOR {
    PUCHAR Buffer;                      // the frame, FCS included
    ULONG Length;                       // frame length with FCS
    LONG Rssi;                          // signed RSSI from the receive header
} RX_DESCRIPTOR, *PRX_DESCRIPTOR;

// Takes a free receive descriptor, or NULL when none is free.
// IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
PRX_DESCRIPTOR RxDescriptorGet(_In_ PDEVICE_CONTEXT Device);

// Gives a descriptor back to the pool; AtDispatch says the caller runs at
// DISPATCH_LEVEL. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID RxDescriptorReturn(_In_ PDEVICE_CONTEXT Device, _In_ PRX_DESCRIPTOR Descriptor, _In_ BOOLEAN AtDispatch);

// The receive routine for one frame taken by the reader, or for none when no
// descriptor was free; it owns the descriptor from here. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID RxProcessFrame(_In_ PDEVICE_CONTEXT Device, _In_opt_ PRX_DESCRIPTOR Descriptor);
