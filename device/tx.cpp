// Transmit engine: ring 0 carries NDIS traffic, one frame handed to the USB
// write ring per kick (each write completion and the 10 ms re-kick kick it);
// ring 1 carries the frames the driver built, handed over as soon as they
// are prepared. Fill, preparation and reap run under the device lock; the
// kicks run without it, a descriptor passing from ready to kicked by one
// compare-exchange, so that each is handed over once and only its kicker
// touches it until its write has ended.
#include "device/tx.h"

#include <wdfusb.h>

#include "device/ccmp.h"
#include "device/device.h"
#include "device/mpdu.h"
#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/port_send.h"
#include "sharing/proxy_send.h"

// Device flags of DEVICE_NOT_READY_MASK and the statuses they block with.
#define TX_BLOCK_PAUSED         0x00000001u
#define TX_BLOCK_PAUSING        0x00000002u
#define TX_BLOCK_CLOSING        0x00000010u
#define TX_BLOCK_RESETTING      0x00000020u
#define TX_BLOCK_POWER          0x00001000u

// Poll of TxStop while transmit calls are still inside the engine.
#define TX_STOP_POLL_US 100

// ---- Locking ------------------------------------------------------------------------

static KIRQL TxLock(_In_ PDEVICE_CONTEXT Device, _In_ BOOLEAN AtDispatch)
{
    if (AtDispatch) {
        KeAcquireSpinLockAtDpcLevel(&Device->Lock);
        return DISPATCH_LEVEL;
    }
    return KeAcquireSpinLockRaiseToDpc(&Device->Lock);
}

static VOID TxUnlock(_In_ PDEVICE_CONTEXT Device, _In_ BOOLEAN AtDispatch, _In_ KIRQL Irql)
{
    if (AtDispatch) {
        KeReleaseSpinLockFromDpcLevel(&Device->Lock);
    } else {
        KeReleaseSpinLock(&Device->Lock, Irql);
    }
}

static ULONG TxCompleteFlags(_In_ BOOLEAN AtDispatch)
{
    return AtDispatch ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
}

// TRUE once the adapter is gone or the engine stops: nothing more goes to
// the device.
static BOOLEAN TxDeviceGone(_In_ PDEVICE_CONTEXT Device)
{
    if ((ReadNoFence((LONG const volatile *)&Device->Flags) & DEVICE_FLAG_REMOVED) != 0 ||
        ReadNoFence(&Device->TxStopping) != 0) {
        return TRUE;
    }
    return (BOOLEAN)(Device->Adapter != NULL &&
                     (ReadNoFence((LONG const volatile *)&Device->Adapter->Flags) & ADAPTER_FLAG_REMOVED) != 0);
}

// ---- Readiness ---------------------------------------------------------------------------

_Use_decl_annotations_
BOOLEAN TxIsReady(PDEVICE_CONTEXT Device)
{
    return (BOOLEAN)((ReadNoFence((LONG const volatile *)&Device->Flags) & DEVICE_NOT_READY_MASK) == 0);
}

_Use_decl_annotations_
NDIS_STATUS TxBlockedStatus(PDEVICE_CONTEXT Device)
{
    ULONG flags = ReadNoFence((LONG const volatile *)&Device->Flags);

    if ((flags & TX_BLOCK_PAUSED) != 0 || ReadNoFence(&Device->gUsbWritesOutstanding) > TX_WRITES_OUTSTANDING_LIMIT) {
        return NDIS_STATUS_PAUSED;
    }
    if ((flags & TX_BLOCK_PAUSING) != 0) {
        return NDIS_STATUS_PAUSED;
    }
    if ((flags & TX_BLOCK_RESETTING) != 0) {
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    if ((flags & TX_BLOCK_CLOSING) != 0) {
        return NDIS_STATUS_CLOSING;
    }
    if ((flags & DEVICE_FLAG_REMOVED) != 0) {
        return NDIS_STATUS_ADAPTER_REMOVED;
    }
    if ((flags & TX_BLOCK_POWER) != 0) {
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
    return STATUS_UNSUCCESSFUL;
}

// ---- Start and stop ---------------------------------------------------------------------

// Frees what TxStart made of the rings; parts never made are skipped.
static VOID TxFreeRings(_In_ PDEVICE_CONTEXT Device)
{
    PTX_RING ring;
    PTX_DESCRIPTOR descriptor;
    ULONG r;
    ULONG i;

    for (r = 0; r < TX_RING_COUNT; r++) {
        ring = &Device->TxRings[r];
        if (ring->Descriptors == NULL) {
            continue;
        }
        for (i = 0; i < ring->Count; i++) {
            descriptor = &ring->Descriptors[i];
            if (descriptor->MicMdl != NULL) {
                NdisFreeMdl(descriptor->MicMdl);
            }
            if (descriptor->FrameMdl != NULL) {
                NdisFreeMdl(descriptor->FrameMdl);
            }
            if (descriptor->UsbBuffer != NULL) {
                NdisFreeMemory(descriptor->UsbBuffer, 0, 0);
            }
        }
        ExFreePoolWithTag(ring->Descriptors, POOL_TAG_DEVICE);
        ring->Descriptors = NULL;
    }
    if (Device->TxWepKeyObject != NULL) {
        NdisFreeMemory(Device->TxWepKeyObject, 0, 0);
        Device->TxWepKeyObject = NULL;
    }
}

// One ring: its descriptors, each with its buffer and the two MDLs that
// hand the prepared frame and its MIC area to CcmpEncrypt.
static NDIS_STATUS TxCreateRing(_In_ PDEVICE_CONTEXT Device, _In_ ULONG RingId, _In_ ULONG Count)
{
    PTX_RING ring = &Device->TxRings[RingId];
    PTX_DESCRIPTOR descriptor;
    ULONG i;

    ring->Kind = RingId == TX_RING_NDIS ? TX_RING0_KIND : TX_RING1_KIND;
    ring->RingId = RingId;
    ring->QueueLimit = RingId == TX_RING_NDIS ? TX_RING0_QUEUE_LIMIT : TX_RING1_QUEUE_LIMIT;
    ring->Count = Count;
    SendQueueInit(&ring->WaitQueue);
    ring->Free = (LONG)Count - 1;
    ring->FillIndex = 0;
    ring->ReapIndex = 0;
    ring->SendIndex = 0;
    ring->Kicked = 0;
    ring->Descriptors = (PTX_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPoolNx, Count * sizeof(TX_DESCRIPTOR),
                                                              POOL_TAG_DEVICE);
    if (ring->Descriptors == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(ring->Descriptors, Count * sizeof(TX_DESCRIPTOR));
    for (i = 0; i < Count; i++) {
        descriptor = &ring->Descriptors[i];
        descriptor->Device = Device;
        descriptor->Index = i;
        descriptor->RingId = (UCHAR)RingId;
        descriptor->PhyIndex = TX_PHY_INDEX_NONE;
        if (NdisAllocateMemoryWithTag((PVOID *)&descriptor->UsbBuffer, TX_BUFFER_SIZE, POOL_TAG_DEVICE) !=
            NDIS_STATUS_SUCCESS) {
            descriptor->UsbBuffer = NULL;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NdisZeroMemory(descriptor->UsbBuffer, TX_BUFFER_SIZE);
        descriptor->FrameMdl = NdisAllocateMdl(Device->MiniportAdapterHandle,
                                               descriptor->UsbBuffer + sizeof(TX_FRAME_HEADER),
                                               TX_BUFFER_SIZE - sizeof(TX_FRAME_HEADER));
        descriptor->MicMdl = NdisAllocateMdl(Device->MiniportAdapterHandle, descriptor->Mic, sizeof(descriptor->Mic));
        if (descriptor->FrameMdl == NULL || descriptor->MicMdl == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        descriptor->FrameMdl->Next = descriptor->MicMdl;
    }
    return NDIS_STATUS_SUCCESS;
}

// The memory of the RC4 key object WEP makes per MPDU, when the provider is
// open.
static NDIS_STATUS TxCreateWepKeyObject(_In_ PDEVICE_CONTEXT Device)
{
    ULONG length = 0;
    ULONG bytes = 0;

    if (Device->Rc4AlgorithmHandle == NULL) {
        return NDIS_STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(BCryptGetProperty(Device->Rc4AlgorithmHandle, BCRYPT_OBJECT_LENGTH, (PUCHAR)&length,
                                      sizeof(length), &bytes, 0))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Device->TxWepKeyObject = NdisAllocateMemoryWithTagPriority(Device->MiniportAdapterHandle, length, POOL_TAG_CNG_KEY,
                                                               NormalPoolPriority);
    if (Device->TxWepKeyObject == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Device->TxWepKeyObjectLength = length;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS TxStart(PDEVICE_CONTEXT Device, PULONG ErrorCode, PULONG ErrorValue)
{
    ULONG ring0Count = Device->RegistrySettings.TransmitBuffers;
    NDIS_STATUS status;

    PAGED_CODE();

    *ErrorCode = 0;
    *ErrorValue = 0;
    // A ring of N holds N - 1 frames; ring 0 must hold one at least.
    if (ring0Count < TX_RING0_MIN_DESCRIPTORS) {
        ring0Count = TX_RING0_MIN_DESCRIPTORS;
    }
    SendQueueInit(&Device->TxRefusedQueue);
    Device->TxCallsInProgress = 0;
    Device->TxStopping = 0;
    Device->TxSequence = 0;

    do {
        status = TxCreateRing(Device, TX_RING_NDIS, ring0Count);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = TxCreateRing(Device, TX_RING_INTERNAL, TX_RING1_DESCRIPTORS);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = TxCreateWepKeyObject(Device);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        if (!NT_SUCCESS(UsbLinkCreateWriteRing(Device))) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        KeInitializeDpc(&Device->TxCompleteDpc, TxCompleteDpcRoutine, Device);
    } while (FALSE);

    if (status != NDIS_STATUS_SUCCESS) {
        UsbLinkFreeWriteRing(&Device->UsbLink);
        TxFreeRings(Device);
        *ErrorCode = NDIS_ERROR_CODE_OUT_OF_RESOURCES;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID TxStop(PDEVICE_CONTEXT Device)
{
    PAGED_CODE();

    // Nothing new reaches the device once the flag is seen; wait for the
    // calls that may have passed it.
    InterlockedExchange(&Device->TxStopping, 1);
    while (ReadNoFence(&Device->TxCallsInProgress) != 0) {
        NdisMSleep(TX_STOP_POLL_US);
    }
    // Stopping bulk OUT 2 cancels the writes still sent and returns once
    // they completed; the DPCs their completions queued run before the
    // descriptors go.
    UsbLinkFreeWriteRing(&Device->UsbLink);
    KeFlushQueuedDpcs();
    TxFreeRings(Device);
}

// ---- Descriptors ------------------------------------------------------------------------

// Attaches a packet to the descriptor at the fill index. Device lock held.
static VOID TxDescriptorFill(_Inout_ PTX_RING Ring, _In_ PSEND_DESCRIPTOR Packet)
{
    PTX_DESCRIPTOR descriptor = &Ring->Descriptors[Ring->FillIndex];

    InterlockedDecrement(&Ring->Free);
    descriptor->FragmentRecord.Fragment = Packet->Fragment;
    descriptor->FragmentRecord.SecurityHeaderLength = 0;
    descriptor->FragmentRecord.TrailerLength = 0;
    descriptor->FragmentCount = 1;
    Ring->FillIndex = (Ring->FillIndex + 1) % Ring->Count;
    descriptor->Packet = Packet;
    InterlockedExchange(&descriptor->Flags, TX_DESC_SUBMIT_PENDING);
    InterlockedOr(&descriptor->State, TX_DESC_FILLED);
}

// Finished: handed over (or passed over) and its write, if any, ended.
static BOOLEAN TxDescriptorIsDone(_In_ PTX_DESCRIPTOR Descriptor)
{
    return (BOOLEAN)((ReadNoFence(&Descriptor->State) & TX_DESC_ON_USB) != 0 &&
                     (ReadNoFence(&Descriptor->Flags) & TX_DESC_SUBMIT_PENDING) == 0);
}

static VOID TxDescriptorRelease(_Inout_ PTX_DESCRIPTOR Descriptor)
{
    Descriptor->FragmentRecord.Fragment = NULL;
    Descriptor->FragmentCount = 0;
    Descriptor->Packet = NULL;
    Descriptor->Key = NULL;
    Descriptor->EncryptFlags = 0;
    Descriptor->TotalLength = 0;
    Descriptor->PhyIndex = TX_PHY_INDEX_NONE;
    InterlockedExchange(&Descriptor->State, 0);
}

// Gives the finished descriptor at the reap index back to the ring and
// returns its packet with its status. Device lock held.
static PSEND_DESCRIPTOR TxDescriptorComplete(_Inout_ PTX_RING Ring)
{
    PTX_DESCRIPTOR descriptor = &Ring->Descriptors[Ring->ReapIndex];
    PSEND_DESCRIPTOR packet = descriptor->Packet;

    packet->Status = (ReadNoFence(&descriptor->Flags) & TX_DESC_FAILED) != 0 ? STATUS_UNSUCCESSFUL
                                                                              : NDIS_STATUS_SUCCESS;
    TxDescriptorRelease(descriptor);
    Ring->ReapIndex = (Ring->ReapIndex + 1) % Ring->Count;
    InterlockedDecrement(&Ring->Kicked);
    InterlockedIncrement(&Ring->Free);
    return packet;
}

// ---- Completion --------------------------------------------------------------------------

// Passes a chain of finished packets on, one call per run of packets that
// share their owner slot and their kind; the port frees driver-built frames
// and completes NDIS packets. No device lock held.
static VOID TxCompletePackets(_In_opt_ PSEND_DESCRIPTOR Chain, _In_ BOOLEAN AtDispatch)
{
    PSEND_DESCRIPTOR runEnd;
    PSEND_DESCRIPTOR next;
    PMAC_SLOT slot;
    ULONG count;

    while (Chain != NULL) {
        slot = (PMAC_SLOT)Chain->OwnerSlot;
        runEnd = Chain;
        count = 1;
        while (runEnd->ChainLink != NULL && runEnd->ChainLink->OwnerSlot == slot &&
               runEnd->ChainLink->DriverBuilt == Chain->DriverBuilt) {
            runEnd = runEnd->ChainLink;
            count++;
        }
        next = runEnd->ChainLink;
        runEnd->ChainLink = NULL;
        ArbiterSendComplete(slot->Proxy, Chain, count, TxCompleteFlags(AtDispatch));
        Chain = next;
    }
}

// Appends a packet to a chain kept by its head and tail.
static VOID TxChainAppend(_Inout_ PSEND_DESCRIPTOR *Head, _Inout_ PSEND_DESCRIPTOR *Tail,
                          _In_ PSEND_DESCRIPTOR Packet)
{
    Packet->ChainLink = NULL;
    if (*Tail == NULL) {
        *Head = Packet;
    } else {
        (*Tail)->ChainLink = Packet;
    }
    *Tail = Packet;
}

// ---- Kicks --------------------------------------------------------------------------------

// Hands a kicked descriptor's frame to the USB write ring. One that failed
// earlier, or whose submission fails, is finished without a write: the
// completion DPC is queued so that it is reaped and the ring moves on.
static VOID TxSubmitDescriptor(_In_ PDEVICE_CONTEXT Device, _Inout_ PTX_DESCRIPTOR Descriptor)
{
    if ((ReadNoFence(&Descriptor->Flags) & TX_DESC_FAILED) == 0 &&
        NT_SUCCESS(UsbLinkSubmitFrame(&Device->UsbLink, Descriptor->UsbBuffer, Descriptor->TotalLength, Descriptor))) {
        return;
    }
    InterlockedOr(&Descriptor->Flags, TX_DESC_FAILED);
    InterlockedAnd(&Descriptor->Flags, ~(LONG)TX_DESC_SUBMIT_PENDING);
    KeInsertQueueDpc(&Device->TxCompleteDpc, Device, NULL);
}

// Takes the descriptor at the ring's send index from ready to kicked and
// hands it over; FALSE when it is not ready (or another kicker took it).
// The send index moves on only after the hand-over, so a kicker that runs
// meanwhile finds this descriptor kicked and stops: frames reach the device
// in ring order.
static BOOLEAN TxKickOne(_In_ PDEVICE_CONTEXT Device, _Inout_ PTX_RING Ring)
{
    PTX_DESCRIPTOR descriptor = &Ring->Descriptors[ReadNoFence(&Ring->SendIndex)];

    if (InterlockedCompareExchange(&descriptor->State, TX_DESC_STATE_KICKED, TX_DESC_STATE_READY) !=
        TX_DESC_STATE_READY) {
        return FALSE;
    }
    InterlockedIncrement(&Ring->Kicked);
    TxSubmitDescriptor(Device, descriptor);
    (VOID)AtomicIncrementWrap(&Ring->SendIndex, (LONG)Ring->Count);
    return TRUE;
}

// Ring 0: one frame per call, never while the device holds transmission.
// When the frame's write already completed and was reaped before the send
// index moved on, that service found nothing to kick; the next frame then
// goes from here, so that nothing waits for a kick that was missed.
static VOID TxRekick(_In_ PDEVICE_CONTEXT Device)
{
    PTX_RING ring = &Device->TxRings[TX_RING_NDIS];

    if (ReadNoFence16((SHORT const volatile *)&Device->gTxHold) != 0 || TxDeviceGone(Device)) {
        return;
    }
    while (TxKickOne(Device, ring) && ReadNoFence(&ring->Kicked) == 0) {
    }
}

// Ring 1 goes out whole; ring 0 only when Kick is set.
static VOID TxKickRing(_In_ PDEVICE_CONTEXT Device, _Inout_ PTX_RING Ring, _In_ BOOLEAN Kick)
{
    if (TxDeviceGone(Device)) {
        return;
    }
    if (Ring->RingId == TX_RING_INTERNAL) {
        while (TxKickOne(Device, Ring)) {
        }
    } else if (Kick) {
        TxRekick(Device);
    }
}

// Prepares the Count descriptors filled from Start on and kicks the ring.
// Ring 0 is kicked also when nothing of it is at the device, so that a
// frame sent to an idle ring goes at once. A descriptor whose preparation
// fails is marked failed; the kick passes over it and the reap completes its
// packet with failure. Once the adapter is gone no kick runs: such
// descriptors are finished here and reaped by the completion DPC.
static VOID TxSubmitBatch(_In_ PDEVICE_CONTEXT Device, _Inout_ PTX_RING Ring, _In_ ULONG Start, _In_ ULONG Count,
                          _In_ BOOLEAN AtDispatch, _In_ BOOLEAN Kick)
{
    PTX_DESCRIPTOR descriptor;
    BOOLEAN finished = FALSE;
    BOOLEAN idle = FALSE;
    KIRQL irql;
    ULONG i;

    if (Count > 0) {
        irql = TxLock(Device, AtDispatch);
        for (i = 0; i < Count; i++) {
            descriptor = &Ring->Descriptors[(Start + i) % Ring->Count];
            if (TxDeviceGone(Device)) {
                InterlockedOr(&descriptor->Flags, TX_DESC_FAILED);
                InterlockedAnd(&descriptor->Flags, ~(LONG)TX_DESC_SUBMIT_PENDING);
                InterlockedOr(&descriptor->State, TX_DESC_PREPARED | TX_DESC_ON_USB);
                InterlockedIncrement(&Ring->Kicked);
                finished = TRUE;
                continue;
            }
            if (TxPrepareMpdus(Device, descriptor) != NDIS_STATUS_SUCCESS) {
                InterlockedOr(&descriptor->Flags, TX_DESC_FAILED);
                InterlockedAnd(&descriptor->Flags, ~(LONG)TX_DESC_SUBMIT_PENDING);
            }
            InterlockedOr(&descriptor->State, TX_DESC_PREPARED);
        }
        // Read under the lock the reap lowers it under: either the reap ran
        // before and this sees the ring idle, or it runs after and its own
        // kick finds these descriptors prepared.
        idle = (BOOLEAN)(ReadNoFence(&Ring->Kicked) == 0);
        TxUnlock(Device, AtDispatch, irql);
    }
    if (finished) {
        KeInsertQueueDpc(&Device->TxCompleteDpc, Device, NULL);
    }
    TxKickRing(Device, Ring, (BOOLEAN)(Kick || idle));
}

// ---- Send ------------------------------------------------------------------------------

// Queues refused packets for the completion DPC. Device lock held.
static VOID TxRefuse(_In_ PDEVICE_CONTEXT Device, _In_ PSEND_DESCRIPTOR Packet, _In_ NDIS_STATUS Status)
{
    Packet->Status = Status;
    Packet->ChainLink = NULL;
    SendQueuePushTail(&Device->TxRefusedQueue, Packet);
}

_Use_decl_annotations_
VOID TxSend(PMAC_SLOT Slot, PSEND_DESCRIPTOR Chain, ULONG SendFlags, BOOLEAN Kick)
{
    PDEVICE_CONTEXT device = Slot->Device;
    BOOLEAN atDispatch = (BOOLEAN)NDIS_TEST_SEND_AT_DISPATCH_LEVEL(SendFlags);
    ULONG start[TX_RING_COUNT];
    ULONG filled[TX_RING_COUNT] = {0, 0};
    BOOLEAN refused = FALSE;
    PSEND_DESCRIPTOR packet;
    PSEND_DESCRIPTOR next;
    NDIS_STATUS blocked;
    PTX_RING ring;
    KIRQL irql;
    ULONG r;

    InterlockedIncrement(&device->TxCallsInProgress);
    irql = TxLock(device, atDispatch);
    start[TX_RING_NDIS] = device->TxRings[TX_RING_NDIS].FillIndex;
    start[TX_RING_INTERNAL] = device->TxRings[TX_RING_INTERNAL].FillIndex;
    blocked = TxIsReady(device) && device->TxRings[TX_RING_NDIS].Descriptors != NULL ? NDIS_STATUS_SUCCESS
                                                                                     : TxBlockedStatus(device);
    for (packet = Chain; packet != NULL; packet = next) {
        next = packet->ChainLink;
        packet->ChainLink = NULL;
        packet->OwnerSlot = Slot;
        if (blocked != NDIS_STATUS_SUCCESS) {
            TxRefuse(device, packet, blocked);
            refused = TRUE;
            continue;
        }
        // Each kind keeps its order on its own ring; a packet never
        // overtakes one that waits.
        r = packet->DriverBuilt ? TX_RING_INTERNAL : TX_RING_NDIS;
        ring = &device->TxRings[r];
        InterlockedIncrement(&Slot->SendsInEngine);
        if (SendQueueIsEmpty(&ring->WaitQueue) && ring->Free > 0) {
            TxDescriptorFill(ring, packet);
            filled[r]++;
        } else if ((ULONG)ring->WaitQueue.Count >= ring->QueueLimit) {
            InterlockedDecrement(&Slot->SendsInEngine);
            TxRefuse(device, packet, STATUS_INSUFFICIENT_RESOURCES);
            refused = TRUE;
        } else {
            SendQueuePushTail(&ring->WaitQueue, packet);
        }
    }
    TxUnlock(device, atDispatch, irql);

    if (blocked == NDIS_STATUS_SUCCESS) {
        TxSubmitBatch(device, &device->TxRings[TX_RING_INTERNAL], start[TX_RING_INTERNAL], filled[TX_RING_INTERNAL],
                      atDispatch, FALSE);
        TxSubmitBatch(device, &device->TxRings[TX_RING_NDIS], start[TX_RING_NDIS], filled[TX_RING_NDIS], atDispatch,
                      Kick);
    }
    // Refused packets go back from the DPC: the caller may hold the lock
    // their completion takes.
    if (refused) {
        KeInsertQueueDpc(&device->TxCompleteDpc, device, NULL);
    }
    InterlockedDecrement(&device->TxCallsInProgress);
}

// ---- Service -------------------------------------------------------------------------------

// Reaps the ring's finished descriptors in ring order and completes their
// packets, refills it from its waiting queue (at most TX_REFILL_BATCH) and
// kicks it, ring 0 by one frame. IRQL: DISPATCH_LEVEL.
static VOID TxRingService(_In_ PDEVICE_CONTEXT Device, _Inout_ PTX_RING Ring)
{
    PSEND_DESCRIPTOR head = NULL;
    PSEND_DESCRIPTOR tail = NULL;
    PSEND_DESCRIPTOR packet;
    ULONG start;
    ULONG filled = 0;

    if (Ring->Descriptors == NULL) {
        return;
    }
    KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    while (Ring->Free < (LONG)Ring->Count - 1 && TxDescriptorIsDone(&Ring->Descriptors[Ring->ReapIndex])) {
        packet = TxDescriptorComplete(Ring);
        InterlockedDecrement(&((PMAC_SLOT)packet->OwnerSlot)->SendsInEngine);
        TxChainAppend(&head, &tail, packet);
    }
    if (head != NULL) {
        KeReleaseSpinLockFromDpcLevel(&Device->Lock);
        TxCompletePackets(head, TRUE);
        KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    }

    start = Ring->FillIndex;
    while (!SendQueueIsEmpty(&Ring->WaitQueue) && TxIsReady(Device) && filled < TX_REFILL_BATCH && Ring->Free > 0) {
        TxDescriptorFill(Ring, SendQueuePopHead(&Ring->WaitQueue));
        filled++;
    }
    KeReleaseSpinLockFromDpcLevel(&Device->Lock);

    TxSubmitBatch(Device, Ring, start, filled, TRUE, TRUE);
}

_Use_decl_annotations_
VOID TxCompleteDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PDEVICE_CONTEXT device = (PDEVICE_CONTEXT)DeferredContext;
    PSEND_DESCRIPTOR refused;

    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);

    InterlockedIncrement(&device->TxCallsInProgress);
    KeAcquireSpinLockAtDpcLevel(&device->Lock);
    refused = SendQueueTakeAll(&device->TxRefusedQueue);
    KeReleaseSpinLockFromDpcLevel(&device->Lock);
    TxCompletePackets(refused, TRUE);

    if (ReadNoFence16((SHORT const volatile *)&device->gTxHold) == 0) {
        TxRingService(device, &device->TxRings[TX_RING_NDIS]);
    }
    TxRingService(device, &device->TxRings[TX_RING_INTERNAL]);
    InterlockedDecrement(&device->TxCallsInProgress);
}

_Use_decl_annotations_
VOID TxRekickTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                           PVOID SystemSpecific3)
{
    PDEVICE_CONTEXT device = (PDEVICE_CONTEXT)FunctionContext;
    LARGE_INTEGER due;

    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);

    if (DeviceIsStopped(device)) {
        return;
    }
    InterlockedIncrement(&device->TxCallsInProgress);
    if (ReadNoFence(&device->gAssociated) != 0 && TxBlockedStatus(device) == STATUS_UNSUCCESSFUL &&
        device->TxRings[TX_RING_NDIS].Descriptors != NULL) {
        TxRekick(device);
    }
    InterlockedDecrement(&device->TxCallsInProgress);
    due.QuadPart = TX_REKICK_PERIOD_100NS;
    (VOID)NdisSetTimerObject(device->TxRekickTimer, due, 0, NULL);
}

// ---- Flush ----------------------------------------------------------------------------------

// Under the lock: every waiting packet fails with the blocked status, every
// descriptor not yet handed over is taken from the kickers and failed. A
// descriptor being handed over or in flight is left to its write's end, so
// that no descriptor is released while its kicker still uses it. Then the
// finished ones are reaped.
static VOID TxRingFlush(_In_ PDEVICE_CONTEXT Device, _Inout_ PTX_RING Ring, _In_ BOOLEAN AtDispatch)
{
    PSEND_DESCRIPTOR head = NULL;
    PSEND_DESCRIPTOR tail = NULL;
    PSEND_DESCRIPTOR packet;
    PTX_DESCRIPTOR descriptor;
    NDIS_STATUS status = TxBlockedStatus(Device);
    KIRQL irql;
    ULONG inUse;
    ULONG i;

    if (Ring->Descriptors == NULL) {
        return;
    }
    irql = TxLock(Device, AtDispatch);
    while (!SendQueueIsEmpty(&Ring->WaitQueue)) {
        packet = SendQueuePopHead(&Ring->WaitQueue);
        packet->Status = status;
        InterlockedDecrement(&((PMAC_SLOT)packet->OwnerSlot)->SendsInEngine);
        TxChainAppend(&head, &tail, packet);
    }
    inUse = Ring->Count - 1 - (ULONG)Ring->Free;
    for (i = 0; i < inUse; i++) {
        descriptor = &Ring->Descriptors[(Ring->ReapIndex + i) % Ring->Count];
        if (InterlockedCompareExchange(&descriptor->State, TX_DESC_STATE_KICKED, TX_DESC_STATE_READY) ==
            TX_DESC_STATE_READY) {
            InterlockedOr(&descriptor->Flags, TX_DESC_FAILED);
            InterlockedAnd(&descriptor->Flags, ~(LONG)TX_DESC_SUBMIT_PENDING);
            InterlockedIncrement(&Ring->Kicked);
        }
    }
    while (Ring->Free < (LONG)Ring->Count - 1 && TxDescriptorIsDone(&Ring->Descriptors[Ring->ReapIndex])) {
        packet = TxDescriptorComplete(Ring);
        InterlockedDecrement(&((PMAC_SLOT)packet->OwnerSlot)->SendsInEngine);
        TxChainAppend(&head, &tail, packet);
    }
    TxUnlock(Device, AtDispatch, irql);
    TxCompletePackets(head, AtDispatch);
}

_Use_decl_annotations_
VOID TxReset(PDEVICE_CONTEXT Device, BOOLEAN AtDispatch)
{
    InterlockedIncrement(&Device->TxCallsInProgress);
    TxRingFlush(Device, &Device->TxRings[TX_RING_NDIS], AtDispatch);
    TxRingFlush(Device, &Device->TxRings[TX_RING_INTERNAL], AtDispatch);
    InterlockedDecrement(&Device->TxCallsInProgress);
}

_Use_decl_annotations_
VOID TxCancelSends(PMAC_SLOT Slot)
{
    PAGED_CODE();

    UsbLinkCancelSlotWrites(&Slot->Device->UsbLink, Slot);
}
