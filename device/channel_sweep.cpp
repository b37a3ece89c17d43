// Channel sweep: a scan step's channels walked on the sweep timer. Each
// channel is recorded in the slot's PHY record and dwelt on while the
// receive engine passes up what it hears; the radio gets no command and no
// probe is sent, so every sweep is passive.
#include "device/channel_sweep.h"

#include "device/device.h"
#include "driver/pool_tags.h"
#include "port/scan.h"

#define SWEEP_DWELL_PASSIVE_MS  130
#define SWEEP_DWELL_DEFAULT_MS  60
#define SWEEP_MS_100NS          (-10000LL)          // one millisecond, relative
#define SWEEP_AT_ONCE_100NS     (-1LL)

_Use_decl_annotations_
ULONG ChannelToFrequency(UCHAR Channel)
{
    if (Channel == 0) {
        return 0;
    }
    if (Channel <= 13) {
        return 2407 + 5 * (ULONG)Channel;
    }
    if (Channel == 14) {
        return 2484;
    }
    return 5000 + 5 * (ULONG)Channel;
}

_Use_decl_annotations_
NDIS_STATUS FrequenciesToChannels(const ULONG *Frequencies, ULONG Count, PULONG Channels)
{
    ULONG f;
    ULONG base;
    ULONG i;

    NdisZeroMemory(Channels, Count * sizeof(ULONG));
    for (i = 0; i < Count; i++) {
        f = Frequencies[i];
        if (f == 2484) {
            Channels[i] = 14;
            continue;
        }
        if (f >= 2412 && f <= 2472) {
            base = 2407;
        } else if (f >= 5000 && f <= 6000) {
            base = 5000;
        } else {
            return NDIS_STATUS_INVALID_DATA;
        }
        if ((f - base) % 5 != 0) {
            return NDIS_STATUS_INVALID_DATA;
        }
        Channels[i] = (f - base) / 5;
    }
    return NDIS_STATUS_SUCCESS;
}

// Allocates the sweep's channel list of Count entries ("QemL"); one entry
// at least, so that an empty sweep has a list too.
static PULONG ChannelSweepAllocateList(_In_ PDEVICE_CONTEXT Device, _In_ ULONG Count)
{
    ULONG entries = (Count != 0) ? Count : 1;
    PULONG list;

    list = (PULONG)NdisAllocateMemoryWithTagPriority(Device->MiniportAdapterHandle, entries * sizeof(ULONG),
                                                     POOL_TAG_CHANNEL_LIST, NormalPoolPriority);
    if (list != NULL) {
        NdisZeroMemory(list, entries * sizeof(ULONG));
    }
    return list;
}

// The sweep's parameters from the first rule that applies: a restricted
// scan sweeps channel 0 for the default dwell; a first PHY type info that
// asks for its parameters gives the probe delay, the dwell and the channel
// list (frequencies converted unless they are logical channel numbers);
// otherwise the step's own channels, copied as they are. A request whose
// lists lie outside its length is refused.
static NDIS_STATUS ChannelSweepSetup(_In_ PDEVICE_CONTEXT Device, _In_ PMAC_SLOT Slot, _In_ PSCAN_STEP Step)
{
    PCHANNEL_SWEEP sweep = &Device->Sweep;
    PDOT11_SCAN_REQUEST_V2 request = Step->Request;
    DOT11_PHY_TYPE_INFO phy;
    const UCHAR *phyBytes;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    LARGE_INTEGER due;
    ULONG scanType;
    ULONG dwell;
    ULONG count;

    if (!ScanRequestListsInside(request, Step->RequestLength)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    scanType = (ULONG)request->dot11ScanType;
    dwell = (scanType == dot11_scan_type_passive || scanType == (dot11_scan_type_passive | dot11_scan_type_forced))
                ? SWEEP_DWELL_PASSIVE_MS
                : SWEEP_DWELL_DEFAULT_MS;
    NdisZeroMemory(&phy, sizeof(phy));
    phyBytes = request->ucBuffer + request->uPhyTypeInfosOffset;
    if (!request->bRestrictedScan && request->uNumOfPhyTypeInfos != 0) {
        NdisMoveMemory(&phy, phyBytes, FIELD_OFFSET(DOT11_PHY_TYPE_INFO, ucChannelListBuffer));
    }

    if (request->bRestrictedScan) {
        sweep->ProbeDelay = 0;
        sweep->Dwell = dwell;
        sweep->ChannelCount = 1;
        sweep->PhyIndex = Device->CurrentPhyIndex;
        sweep->ChannelList = ChannelSweepAllocateList(Device, 1);
    } else if (phy.bUseParameters) {
        sweep->ProbeDelay = phy.uProbeDelay;
        // The middle of the window; a maximum below the minimum dwells for
        // the minimum.
        sweep->Dwell = (phy.uMaxChannelTime >= phy.uMinChannelTime)
                           ? phy.uMinChannelTime + (phy.uMaxChannelTime - phy.uMinChannelTime) / 2
                           : phy.uMinChannelTime;
        count = phy.uChannelListSize / sizeof(ULONG);
        sweep->ChannelCount = count;
        sweep->ChannelList = ChannelSweepAllocateList(Device, count);
        if (sweep->ChannelList != NULL) {
            ULONG description;

            // Read as the ULONG it is on the wire: any value may come.
            NdisMoveMemory(&description, &phy.ChDescriptionType, sizeof(description));
            if (description == ch_description_type_logical) {
                NdisMoveMemory(sweep->ChannelList, phyBytes + FIELD_OFFSET(DOT11_PHY_TYPE_INFO, ucChannelListBuffer),
                               count * sizeof(ULONG));
            } else {
                ULONG frequencies[16];
                ULONG done = 0;
                ULONG n;

                // The frequencies may sit at any byte offset: converted in
                // aligned chunks.
                while (done < count && status == NDIS_STATUS_SUCCESS) {
                    n = count - done;
                    if (n > ARRAYSIZE(frequencies)) {
                        n = ARRAYSIZE(frequencies);
                    }
                    NdisMoveMemory(frequencies,
                                   phyBytes + FIELD_OFFSET(DOT11_PHY_TYPE_INFO, ucChannelListBuffer) +
                                       done * sizeof(ULONG),
                                   n * sizeof(ULONG));
                    status = FrequenciesToChannels(frequencies, n, sweep->ChannelList + done);
                    done += n;
                }
            }
        }
    } else {
        sweep->ProbeDelay = 0;
        sweep->Dwell = dwell;
        sweep->ChannelCount = Step->ChannelCount;
        sweep->PhyIndex = Step->PhyIndex;
        sweep->ChannelList = ChannelSweepAllocateList(Device, Step->ChannelCount);
        if (sweep->ChannelList != NULL && Step->ChannelCount != 0) {
            NdisMoveMemory(sweep->ChannelList, Step->Channels, Step->ChannelCount * sizeof(ULONG));
        }
    }

    if (sweep->ChannelList == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        if (sweep->ChannelList != NULL) {
            NdisFreeMemory(sweep->ChannelList, 0, 0);
            sweep->ChannelList = NULL;
        }
        sweep->Step = NULL;
        return status;
    }

    sweep->Slot = Slot;
    sweep->Step = Step;
    sweep->Running = 1;
    sweep->Idle = 0;
    sweep->ChannelIndex = 0;
    sweep->Phase = 0;
    sweep->SavedPhyIndex = Slot->PhyIndex;
    sweep->SavedChannel = (Slot->PhyIndex < MAC_SLOT_PHY_RECORDS) ? Slot->PhyRecords[Slot->PhyIndex][0] : 0;

    due.QuadPart = SWEEP_AT_ONCE_100NS;
    (VOID)NdisSetTimerObject(sweep->Timer, due, 0, NULL);
    // Link supervision starts with the first sweep and re-arms itself from then on.
    (VOID)NdisSetTimerObject(Device->LinkSupervisionTimer, due, 0, NULL);
    (VOID)NdisSetTimerObject(Device->TxRekickTimer, due, 0, NULL);
    return NDIS_STATUS_SUCCESS;
}

// Hands the sweep's end to the routine MacSlotStartScan stored.
static VOID MacSlotCompleteScan(_In_ PMAC_SLOT Slot, _In_ NDIS_STATUS Status)
{
    PDEVICE_CONTEXT device = Slot->Device;
    MAC_SLOT_SCAN_COMPLETION routine;
    NDIS_STATUS status = Status;
    PVOID context;
    KIRQL irql;

    KeAcquireSpinLock(&device->Lock, &irql);
    routine = (MAC_SLOT_SCAN_COMPLETION)Slot->ScanCompletionRoutine;
    context = Slot->ScanCompletionContext;
    Slot->ScanCompletionRoutine = NULL;
    Slot->ScanCompletionContext = NULL;
    KeReleaseSpinLock(&device->Lock, irql);

    if (routine != NULL) {
        (VOID)routine(Slot->Proxy, context, &status);
    }
    InterlockedDecrement(&Slot->OperationsInProgress);
}

static VOID ChannelSweepEnd(_In_ PDEVICE_CONTEXT Device)
{
    PCHANNEL_SWEEP sweep = &Device->Sweep;
    PMAC_SLOT slot = sweep->Slot;

    NdisFreeMemory(sweep->ChannelList, 0, 0);
    sweep->ChannelList = NULL;
    sweep->Step = NULL;
    sweep->Running = 0;
    sweep->Idle = 1;
    MacSlotCompleteScan(slot, NDIS_STATUS_SUCCESS);
}

// Flips the phase and waits the probe delay after a channel was recorded.
static VOID ChannelSweepArm(_In_ PDEVICE_CONTEXT Device)
{
    LARGE_INTEGER due;

    Device->Sweep.Phase = 1;
    due.QuadPart = SWEEP_MS_100NS * (LONGLONG)Device->Sweep.ProbeDelay;
    (VOID)NdisSetTimerObject(Device->Sweep.Timer, due, 0, NULL);
}

_Use_decl_annotations_
NDIS_STATUS MacSlotStartScan(PMAC_SLOT Slot, PSCAN_STEP Step, MAC_SLOT_SCAN_COMPLETION Routine, PVOID Context)
{
    PDEVICE_CONTEXT device = Slot->Device;
    NDIS_STATUS status;
    KIRQL irql;

    KeAcquireSpinLock(&device->Lock, &irql);
    InterlockedIncrement(&Slot->OperationsInProgress);
    Slot->ScanCompletionRoutine = (PVOID)Routine;
    Slot->ScanCompletionContext = Context;
    KeReleaseSpinLock(&device->Lock, irql);

    status = ChannelSweepSetup(device, Slot, Step);
    if (status == NDIS_STATUS_SUCCESS) {
        return NDIS_STATUS_PENDING;
    }
    KeAcquireSpinLock(&device->Lock, &irql);
    Slot->ScanCompletionRoutine = NULL;
    Slot->ScanCompletionContext = NULL;
    KeReleaseSpinLock(&device->Lock, irql);
    InterlockedDecrement(&Slot->OperationsInProgress);
    return status;
}

_Use_decl_annotations_
VOID ChannelSweepTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                               PVOID SystemSpecific3)
{
    PDEVICE_CONTEXT device = (PDEVICE_CONTEXT)FunctionContext;
    PCHANNEL_SWEEP sweep = &device->Sweep;
    PMAC_SLOT slot = sweep->Slot;
    LARGE_INTEGER due;

    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);

    if (DeviceIsStopped(device) || sweep->Step == NULL) {
        return;
    }
    if (sweep->ChannelIndex == sweep->ChannelCount) {
        // Back to the slot's channel record from before the sweep.
        slot->PhyIndex = sweep->SavedPhyIndex;
        if (sweep->SavedPhyIndex < MAC_SLOT_PHY_RECORDS) {
            slot->PhyRecords[sweep->SavedPhyIndex][0] = sweep->SavedChannel;
        }
        ChannelSweepEnd(device);
        return;
    }
    if (sweep->Phase == 0) {
        if (sweep->PhyIndex < MAC_SLOT_PHY_RECORDS) {
            slot->PhyRecords[sweep->PhyIndex][0] = (UCHAR)(sweep->ChannelList[sweep->ChannelIndex] & 0xFF);
        }
        slot->PhyIndex = sweep->PhyIndex;
        ChannelSweepArm(device);
        return;
    }
    sweep->Phase = 0;
    sweep->ChannelIndex++;
    due.QuadPart = SWEEP_MS_100NS * (LONGLONG)sweep->Dwell;
    (VOID)NdisSetTimerObject(sweep->Timer, due, 0, NULL);
}
