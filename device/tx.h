// Transmit engine: the two transmit rings and the USB write ring.
#pragma once

#include <ndis.h>

#include "device/send_queue.h"
#include "driver/objects.h"

// Creates the transmit part. When it cannot be allocated, *ErrorCode is
// NDIS_ERROR_CODE_OUT_OF_RESOURCES, *ErrorValue 0, nothing is left, and
// STATUS_INSUFFICIENT_RESOURCES is returned. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS TxStart(_In_ PDEVICE_CONTEXT Device, _Out_ PULONG ErrorCode, _Out_ PULONG ErrorValue);

// Frees everything TxStart made. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID TxStop(_In_ PDEVICE_CONTEXT Device);

// True when no DEVICE_NOT_READY_MASK bit of the device flags is set.
// IRQL: any.
BOOLEAN TxIsReady(_In_ PDEVICE_CONTEXT Device);

// Takes a chain of Slot's descriptors (chained through ChainLink); every one
// comes back through the completion path, never synchronously, so a caller
// may hold its own locks around the call. SendFlags bit 0 says the caller
// runs at DISPATCH_LEVEL; Kick asks for ring 0 to be submitted at once.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID TxSend(_In_ PMAC_SLOT Slot, _In_ PSEND_DESCRIPTOR Chain, _In_ ULONG SendFlags, _In_ BOOLEAN Kick);

// Cancels the writes of Slot's frames that are at the device; they complete
// as failed through the completion path. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID TxCancelSends(_In_ PMAC_SLOT Slot);

// Placeholder: replaced when the transmit engine is built; the descriptor fields the USB write ring uses.
typedef struct _TX_DESCRIPTOR {
    LONG volatile Flags;                // TX_DESC_*; changed with interlocked operations
} TX_DESCRIPTOR, *PTX_DESCRIPTOR;

#define TX_DESC_SUBMIT_PENDING 0x01     // handed to the USB write ring and not yet ended there
#define TX_DESC_FAILED         0x02     // not sent, or its write failed

// The transmit-completion DPC, queued by every completed frame write with
// the device as first argument. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID TxCompleteDpcRoutine(_In_ PKDPC Dpc, _In_opt_ PVOID DeferredContext, _In_opt_ PVOID SystemArgument1,
                          _In_opt_ PVOID SystemArgument2);

// The transmit re-kick timer's callback: re-kicks ring 0 every 10 ms;
// FunctionContext is the DEVICE_CONTEXT. IRQL: DISPATCH_LEVEL.
NDIS_TIMER_FUNCTION TxRekickTimerCallback;

// Flushes both transmit rings (surprise removal); AtDispatch says the caller
// runs at DISPATCH_LEVEL. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID TxReset(_In_ PDEVICE_CONTEXT Device, _In_ BOOLEAN AtDispatch);
