// Scan engine of the control port: two request slots, one request run at a
// time, a throttle, steps over the channel list each under exclusive
// hardware access, 100 ms between steps, one completion per request.
#include "port/scan.h"

#include "driver/pool_tags.h"
#include "port/control_port.h"
#include "port/port.h"
#include "sharing/proxy_interface.h"

#define SCAN_STEP_PAUSE_100NS   (-1000000LL)        // 100 ms between steps
#define SCAN_CANCEL_POLL_US     20000               // a cancel looks at its slot every 20 ms
#define SCAN_SECOND_100NS       10000000ULL
#define SCAN_PACKET_FILTER      (NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT | NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT)

static NDIS_STATUS ScanAccessGranted(_In_ PPORT ControlPort, _In_opt_ PVOID Context);
static NDIS_STATUS ScanStepDone(_In_ PPORT ControlPort, _In_ PNDIS_STATUS Status);
static VOID ScanComplete(_In_ PCONTROL_PORT_EXT Ext, _In_ PSCAN_SLOT Slot, _In_ NDIS_STATUS Status);
// The end of a request in two halves: the state change under the control
// port's lock, then the completion routine, the release and the next
// dispatch without it.
static VOID ScanBeginCompletion(_In_ PCONTROL_PORT_EXT Ext, _Inout_ PSCAN_SLOT Slot);
static VOID ScanEndCompletion(_In_ PCONTROL_PORT_EXT Ext, _In_ PSCAN_SLOT Slot, _In_ NDIS_STATUS Status);
static VOID ScanDispatch(_In_ PCONTROL_PORT_EXT Ext);

static PCONTROL_PORT_EXT ScanExtOf(_In_ PPORT ControlPort)
{
    return (PCONTROL_PORT_EXT)ControlPort->TypeContext;
}

// ---- Request validation -----------------------------------------------------------------

// TRUE when Count entries of Size bytes from ucBuffer + Offset end inside
// the request; the sum is taken in 64 bits so that no offset or count wraps.
static BOOLEAN ScanRequestRangeInside(ULONG Offset, ULONGLONG Count, ULONGLONG Size, ULONG RequestLength)
{
    ULONGLONG end = (ULONGLONG)FIELD_OFFSET(DOT11_SCAN_REQUEST_V2, ucBuffer) + Offset + Count * Size;

    return (BOOLEAN)(end <= RequestLength);
}

_Use_decl_annotations_
BOOLEAN ScanRequestListsInside(const DOT11_SCAN_REQUEST_V2 *Request, ULONG RequestLength)
{
    ULONG listSize;

    if (RequestLength < FIELD_OFFSET(DOT11_SCAN_REQUEST_V2, ucBuffer)) {
        return FALSE;
    }
    if (!ScanRequestRangeInside(Request->udot11SSIDsOffset, Request->uNumOfdot11SSIDs, sizeof(DOT11_SSID),
                                RequestLength)) {
        return FALSE;
    }
    if (Request->uNumOfPhyTypeInfos == 0) {
        return TRUE;
    }
    if (!ScanRequestRangeInside(Request->uPhyTypeInfosOffset, 1, FIELD_OFFSET(DOT11_PHY_TYPE_INFO, ucChannelListBuffer),
                                RequestLength)) {
        return FALSE;
    }
    // The PHY type info may sit at any byte offset.
    NdisMoveMemory(&listSize,
                   Request->ucBuffer + Request->uPhyTypeInfosOffset + FIELD_OFFSET(DOT11_PHY_TYPE_INFO, uChannelListSize),
                   sizeof(listSize));
    return ScanRequestRangeInside(Request->uPhyTypeInfosOffset,
                                  1, (ULONGLONG)FIELD_OFFSET(DOT11_PHY_TYPE_INFO, ucChannelListBuffer) + listSize,
                                  RequestLength);
}

_Use_decl_annotations_
NDIS_STATUS PortValidateScanRequest(PPORT Port, PDOT11_SCAN_REQUEST_V2 Request, ULONG RequestLength)
{
    NDIS_STATUS listStatus = NDIS_STATUS_SUCCESS;
    ULONG bssType;
    ULONG scanType;
    ULONG ssidLength;
    ULONG i;

    UNREFERENCED_PARAMETER(Port);

    if (RequestLength < FIELD_OFFSET(DOT11_SCAN_REQUEST_V2, ucBuffer)) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (!ScanRequestListsInside(Request, RequestLength)) {
        listStatus = NDIS_STATUS_INVALID_LENGTH;
    } else {
        for (i = 0; i < Request->uNumOfdot11SSIDs; i++) {
            NdisMoveMemory(&ssidLength, Request->ucBuffer + Request->udot11SSIDsOffset + i * sizeof(DOT11_SSID),
                           sizeof(ssidLength));
            if (ssidLength > DOT11_SSID_MAX_LENGTH) {
                listStatus = NDIS_STATUS_INVALID_LENGTH;
                break;
            }
        }
    }

    // Read as the ULONG it is on the wire: any value may come.
    NdisMoveMemory(&bssType, &Request->dot11BSSType, sizeof(bssType));
    if (bssType != dot11_BSS_type_infrastructure && bssType != dot11_BSS_type_independent &&
        bssType != dot11_BSS_type_any) {
        return STATUS_NOT_SUPPORTED;
    }
    scanType = (ULONG)Request->dot11ScanType & ~(ULONG)dot11_scan_type_forced;
    if (scanType < dot11_scan_type_active || scanType > dot11_scan_type_auto) {
        return STATUS_NOT_SUPPORTED;
    }
    return listStatus;
}

// ---- Channel lists ----------------------------------------------------------------------

static VOID ScanFreeChannelLists(_In_ PCONTROL_PORT_EXT Ext)
{
    ULONG i;

    for (i = 0; i < ARRAYSIZE(Ext->ChannelLists); i++) {
        if (Ext->ChannelLists[i].Channels != NULL) {
            NdisFreeMemory(Ext->ChannelLists[i].Channels, 0, 0);
        }
        NdisZeroMemory(&Ext->ChannelLists[i], sizeof(Ext->ChannelLists[i]));
    }
}

// One channel list per listed PHY type that is ERP (or HR/DSSS when ERP is
// not listed) or OFDM, as many as there are entries.
static NDIS_STATUS ScanBuildChannelLists(_In_ PCONTROL_PORT_EXT Ext)
{
    PHW_PROXY proxy = Ext->Port->Proxy;
    DOT11_SUPPORTED_PHY_TYPES phyTypes;
    DOT11_PHY_TYPE wanted = dot11_phy_type_hrdsss;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG written;
    ULONG needed;
    ULONG entries;
    ULONG listIndex = 0;
    ULONG count;
    ULONG i;

    NdisZeroMemory(&phyTypes, sizeof(phyTypes));
    (VOID)ProxyGetSupportedPhyTypes(proxy, &phyTypes, sizeof(phyTypes), &written, &needed);
    entries = (written >= sizeof(phyTypes)) ? phyTypes.uNumOfEntries : 0;
    if (entries > ARRAYSIZE(phyTypes.dot11PHYType)) {
        entries = ARRAYSIZE(phyTypes.dot11PHYType);
    }
    for (i = 0; i < entries; i++) {
        if (phyTypes.dot11PHYType[i] == dot11_phy_type_erp) {
            wanted = dot11_phy_type_erp;
        }
    }

    for (i = 0; i < entries && listIndex < ARRAYSIZE(Ext->ChannelLists); i++) {
        PSCAN_CHANNEL_LIST list = &Ext->ChannelLists[listIndex];

        if (phyTypes.dot11PHYType[i] != wanted && phyTypes.dot11PHYType[i] != dot11_phy_type_ofdm) {
            continue;
        }
        count = 0;
        if (ProxyGetChannelList(proxy, &count, NULL) != NDIS_STATUS_BUFFER_TOO_SHORT) {
            break;
        }
        list->Channels = (PULONG)NdisAllocateMemoryWithTagPriority(Ext->Port->NdisHandle, count * sizeof(ULONG),
                                                                   POOL_TAG_PORT, NormalPoolPriority);
        if (list->Channels == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        NdisZeroMemory(list->Channels, count * sizeof(ULONG));
        status = ProxyGetChannelList(proxy, &count, list->Channels);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        list->ChannelCount = count;
        list->PhyIndex = i;
        listIndex++;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        ScanFreeChannelLists(Ext);
    }
    return status;
}

// ---- Slots ------------------------------------------------------------------------------

// Drops one reference; the last one frees the step array and the slot.
// The control port's lock is held.
static VOID ScanSlotRelease(_In_ PCONTROL_PORT_EXT Ext, _Inout_ PSCAN_SLOT Slot)
{
    if (InterlockedDecrement(&Slot->References) != 0) {
        return;
    }
    if (Slot->Step.Channels != NULL) {
        NdisFreeMemory(Slot->Step.Channels, 0, 0);
        Slot->Step.Channels = NULL;
    }
    Ext->BusySlotCount--;
    Slot->State = SCAN_STATE_FREE;
}

// Calls the requester's completion routine with no lock held.
static VOID ScanCallCompletion(_In_ PSCAN_SLOT Slot, _In_ NDIS_STATUS Status)
{
    NDIS_STATUS status = Status;

    Slot->Completion(Slot->Port, &status);
}

// COMPLETED and the request's reference dropped, after the completion ran.
static VOID ScanSlotCompleted(_In_ PCONTROL_PORT_EXT Ext, _Inout_ PSCAN_SLOT Slot)
{
    PortLock(Ext->Port);
    Slot->State = SCAN_STATE_COMPLETED;
    ScanSlotRelease(Ext, Slot);
    PortUnlock(Ext->Port);
}

// Whether a dispatched slot must scan. The control port's lock is held.
static BOOLEAN ScanIsNeeded(_In_ PCONTROL_PORT_EXT Ext, _In_ PSCAN_SLOT Slot)
{
    LARGE_INTEGER now;

    if (((ULONG)ReadNoFence((LONG const volatile *)&Ext->Port->Flags) & PORT_FLAGS_NOT_READY) != 0 || Slot->Cancelled ||
        Slot->State != SCAN_STATE_QUEUED) {
        return FALSE;
    }
    if (((ULONG)Slot->Params->Request->dot11ScanType & (ULONG)dot11_scan_type_forced) != 0) {
        return TRUE;
    }
    if ((Slot->Params->Flags & SCAN_FLAG_BYPASS_THROTTLE) != 0) {
        return TRUE;
    }
    NdisGetCurrentSystemTime(&now);
    return (BOOLEAN)((ULONGLONG)now.QuadPart >=
                     Ext->LastScanStart + (ULONGLONG)Ext->Settings->InterScanTime * SCAN_SECOND_100NS);
}

// The failure of an access request that a step asked for: a cancel that
// found the slot waiting for that access completes it, so only the
// request's reference is dropped; otherwise the slot completes with the
// failure. Decided and marked under one hold of the lock, so that a cancel
// coming in between cannot complete the slot a second time.
static VOID ScanAccessFailed(_In_ PCONTROL_PORT_EXT Ext, _In_ PSCAN_SLOT Slot, _In_ NDIS_STATUS Status)
{
    BOOLEAN cancelCompletes;

    PortLock(Ext->Port);
    cancelCompletes = (BOOLEAN)(Slot->Cancelled && Slot->StateAtCancel == SCAN_STATE_WAIT_ACCESS);
    if (cancelCompletes) {
        ScanSlotRelease(Ext, Slot);
    } else {
        ScanBeginCompletion(Ext, Slot);
    }
    PortUnlock(Ext->Port);
    if (!cancelCompletes) {
        ScanEndCompletion(Ext, Slot, Status);
    }
}

// Asks for the next step's access for a slot that is in WAIT_ACCESS.
static VOID ScanRequestAccess(_In_ PCONTROL_PORT_EXT Ext, _In_ PSCAN_SLOT Slot)
{
    NDIS_STATUS status;

    status = ControlPortRequestAccess(Ext, ScanAccessGranted, Slot, NULL, FALSE);
    if (status == NDIS_STATUS_SUCCESS) {
        (VOID)ScanAccessGranted(Ext->Port, Slot);
    } else if (status != NDIS_STATUS_PENDING) {
        ScanAccessFailed(Ext, Slot, status);
    }
}

static VOID ScanPrepare(_In_ PCONTROL_PORT_EXT Ext, _In_ PSCAN_SLOT Slot)
{
    LARGE_INTEGER now;
    ULONG perStep;
    ULONG i;
    BOOLEAN cancelled;

    if (Slot->Params->ChannelCount != 0) {
        perStep = Slot->Params->ChannelCount;
    } else {
        perStep = 0;
        for (i = 0; i < ARRAYSIZE(Ext->ChannelLists); i++) {
            if (Ext->ChannelLists[i].ChannelCount > perStep) {
                perStep = Ext->ChannelLists[i].ChannelCount;
            }
        }
    }
    Slot->ChannelsPerStep = perStep;
    // One entry at least, so that a step without channels has an array too.
    Slot->Step.Channels = (PULONG)NdisAllocateMemoryWithTagPriority(
        Ext->Port->NdisHandle, (perStep != 0 ? perStep : 1) * sizeof(ULONG), POOL_TAG_PORT, NormalPoolPriority);
    if (Slot->Step.Channels == NULL) {
        ScanComplete(Ext, Slot, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }

    NdisGetCurrentSystemTime(&now);
    Ext->LastScanStart = (ULONGLONG)now.QuadPart;
    Slot->Step.Request = Slot->Params->Request;
    Slot->Step.RequestLength = Slot->Params->RequestLength;

    PortLock(Ext->Port);
    cancelled = Slot->Cancelled;
    if (!cancelled) {
        Slot->State = SCAN_STATE_WAIT_ACCESS;
    }
    PortUnlock(Ext->Port);

    if (cancelled) {
        ScanComplete(Ext, Slot, NDIS_STATUS_REQUEST_ABORTED);
    } else {
        ScanRequestAccess(Ext, Slot);
    }
}

static VOID ScanDispatch(_In_ PCONTROL_PORT_EXT Ext)
{
    PSCAN_SLOT slot = NULL;
    BOOLEAN needed = FALSE;
    ULONG i;

    PortLock(Ext->Port);
    if (Ext->CurrentScanSlot == NULL) {
        for (i = 0; i < CONTROL_PORT_SCAN_SLOTS; i++) {
            if (Ext->ScanSlots[i].State == SCAN_STATE_QUEUED) {
                slot = &Ext->ScanSlots[i];
                break;
            }
        }
    }
    if (slot != NULL) {
        needed = ScanIsNeeded(Ext, slot);
        if (needed) {
            Ext->CurrentScanSlot = slot;
            slot->State = SCAN_STATE_STARTED;
        } else {
            slot->State = SCAN_STATE_COMPLETING;
        }
    }
    PortUnlock(Ext->Port);

    if (slot == NULL) {
        return;
    }
    if (needed) {
        ScanPrepare(Ext, slot);
    } else {
        // The BSS list already holds what the last scan found.
        ScanCallCompletion(slot, NDIS_STATUS_SUCCESS);
        ScanSlotCompleted(Ext, slot);
    }
}

static VOID ScanBeginCompletion(PCONTROL_PORT_EXT Ext, PSCAN_SLOT Slot)
{
    // A cancel may already have made another slot current.
    if (Ext->CurrentScanSlot == Slot) {
        Ext->CurrentScanSlot = NULL;
    }
    Slot->State = SCAN_STATE_COMPLETING;
}

static VOID ScanEndCompletion(PCONTROL_PORT_EXT Ext, PSCAN_SLOT Slot, NDIS_STATUS Status)
{
    ScanCallCompletion(Slot, Status);
    ScanSlotCompleted(Ext, Slot);
    ScanDispatch(Ext);
}

static VOID ScanComplete(PCONTROL_PORT_EXT Ext, PSCAN_SLOT Slot, NDIS_STATUS Status)
{
    PortLock(Ext->Port);
    ScanBeginCompletion(Ext, Slot);
    PortUnlock(Ext->Port);
    ScanEndCompletion(Ext, Slot, Status);
}

// ---- Steps ------------------------------------------------------------------------------

static VOID ScanStepFinished(_In_ PCONTROL_PORT_EXT Ext, _In_ PSCAN_SLOT Slot, _In_ NDIS_STATUS Status)
{
    PSCAN_CHANNEL_LIST list;
    LARGE_INTEGER due;
    BOOLEAN more = FALSE;
    ULONG i;

    // Access is given back after every step, so other ports' hardware work
    // runs between steps.
    ControlPortReleaseAccess(Ext);

    PortLock(Ext->Port);
    if (!Slot->Cancelled && Slot->Params->ChannelCount == 0) {
        list = &Ext->ChannelLists[Slot->ChannelListIndex];
        if (Slot->ChannelsDone < list->ChannelCount) {
            more = TRUE;
        } else {
            for (i = Slot->ChannelListIndex + 1; i < ARRAYSIZE(Ext->ChannelLists); i++) {
                if (Ext->ChannelLists[i].ChannelCount != 0) {
                    Slot->ChannelListIndex = i;
                    Slot->ChannelsDone = 0;
                    more = TRUE;
                    break;
                }
            }
        }
    }
    if (!more) {
        Slot->State = SCAN_STATE_FINISHING;
    }
    PortUnlock(Ext->Port);

    if (!more || Status != NDIS_STATUS_SUCCESS) {
        ScanComplete(Ext, Slot, Status);
        return;
    }
    due.QuadPart = SCAN_STEP_PAUSE_100NS;
    (VOID)NdisSetTimerObject(Ext->ScanStepTimer, due, 0, NULL);
}

static VOID ScanSubmitStep(_In_ PCONTROL_PORT_EXT Ext, _In_ PSCAN_SLOT Slot)
{
    PSCAN_CHANNEL_LIST list;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG n;

    PortLock(Ext->Port);
    if (Slot->Cancelled) {
        status = NDIS_STATUS_REQUEST_ABORTED;
    } else {
        Slot->State = SCAN_STATE_STEP_SUBMITTED;
    }
    PortUnlock(Ext->Port);

    if (status == NDIS_STATUS_SUCCESS) {
        if (Slot->Params->ChannelCount != 0) {
            n = Slot->Params->ChannelCount;
            NdisMoveMemory(Slot->Step.Channels, Slot->Params->Channels, n * sizeof(ULONG));
            Slot->Step.PhyIndex = Slot->Params->PhyIndex;
        } else {
            list = &Ext->ChannelLists[Slot->ChannelListIndex];
            n = list->ChannelCount - Slot->ChannelsDone;
            if (n > Slot->ChannelsPerStep) {
                n = Slot->ChannelsPerStep;
            }
            NdisMoveMemory(Slot->Step.Channels, list->Channels + Slot->ChannelsDone, n * sizeof(ULONG));
            Slot->Step.PhyIndex = list->PhyIndex;
            Slot->ChannelsDone += n;
        }
        Slot->Step.ChannelCount = n;

        status = ProxyScan(Ext->Port->Proxy, &Slot->Step, ScanStepDone);
        if (status == NDIS_STATUS_PENDING) {
            return;
        }
        if (status == NDIS_STATUS_SUCCESS) {
            (VOID)ScanStepDone(Ext->Port, &status);
            return;
        }
    }
    ScanStepFinished(Ext, Slot, status);
}

// The exclusive-access routine of a step: in the requester's thread or in
// the control proxy's worker.
static NDIS_STATUS ScanAccessGranted(PPORT ControlPort, PVOID Context)
{
    PCONTROL_PORT_EXT ext = ScanExtOf(ControlPort);
    PSCAN_SLOT slot = (PSCAN_SLOT)Context;
    BOOLEAN granted = FALSE;

    PortLock(ControlPort);
    if (slot->State == SCAN_STATE_WAIT_ACCESS && !slot->Cancelled) {
        slot->State = SCAN_STATE_ACCESS_GRANTED;
        granted = TRUE;
    }
    PortUnlock(ControlPort);

    if (granted) {
        ScanSubmitStep(ext, slot);
        return NDIS_STATUS_SUCCESS;
    }
    // Cancelled while it waited: the cancel completes the slot, this only
    // gives back the access and the request's reference.
    ControlPortReleaseAccess(ext);
    PortLock(ControlPort);
    ScanSlotRelease(ext, slot);
    PortUnlock(ControlPort);
    return NDIS_STATUS_SUCCESS;
}

// The step completion handed to the proxy: the sweep's end, or the submit
// itself when the proxy finished at once.
static NDIS_STATUS ScanStepDone(PPORT ControlPort, PNDIS_STATUS Status)
{
    PCONTROL_PORT_EXT ext = ScanExtOf(ControlPort);
    PSCAN_SLOT slot;

    PortLock(ControlPort);
    slot = ext->CurrentScanSlot;
    PortUnlock(ControlPort);
    NT_ASSERT(slot != NULL);
    ScanStepFinished(ext, slot, *Status);
    return NDIS_STATUS_SUCCESS;
}

// The next step of the current slot, or its end when it was cancelled.
static VOID ScanTimerWork(_In_ PCONTROL_PORT_EXT Ext)
{
    PSCAN_SLOT slot;
    BOOLEAN cancelled = FALSE;

    PortLock(Ext->Port);
    slot = Ext->CurrentScanSlot;
    if (slot != NULL) {
        cancelled = slot->Cancelled;
        if (!cancelled) {
            slot->State = SCAN_STATE_WAIT_ACCESS;
        }
    }
    PortUnlock(Ext->Port);

    if (slot == NULL) {
        return;
    }
    if (cancelled) {
        ScanComplete(Ext, slot, NDIS_STATUS_REQUEST_ABORTED);
    } else {
        ScanRequestAccess(Ext, slot);
    }
}

static VOID ScanTimer(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2, PVOID SystemSpecific3)
{
    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);

    ScanTimerWork((PCONTROL_PORT_EXT)FunctionContext);
}

// ---- Entry points -----------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS ScanEngineInitialize(PCONTROL_PORT_EXT ControlPortExt)
{
    NDIS_TIMER_CHARACTERISTICS timer;
    NDIS_STATUS status;

    PAGED_CODE();

    ControlPortExt->CurrentScanSlot = NULL;
    NdisZeroMemory(&timer, sizeof(timer));
    timer.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    timer.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    timer.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    timer.AllocationTag = POOL_TAG_PORT;
    timer.TimerFunction = ScanTimer;
    timer.FunctionContext = ControlPortExt;
    status = NdisAllocateTimerObject(ControlPortExt->Port->NdisHandle, &timer, &ControlPortExt->ScanStepTimer);
    if (status != NDIS_STATUS_SUCCESS) {
        ControlPortExt->ScanStepTimer = NULL;
        return status;
    }
    status = ScanBuildChannelLists(ControlPortExt);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisFreeTimerObject(ControlPortExt->ScanStepTimer);
        ControlPortExt->ScanStepTimer = NULL;
        return status;
    }
    NdisZeroMemory(ControlPortExt->ScanSlots, sizeof(ControlPortExt->ScanSlots));
    ControlPortExt->BusySlotCount = 0;
    (VOID)ProxySetValue(ControlPortExt->Port->Proxy, SCAN_PACKET_FILTER);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ScanEngineRelease(PCONTROL_PORT_EXT ControlPortExt)
{
    ULONG i;

    PAGED_CODE();

    if (ControlPortExt->ScanStepTimer != NULL) {
        (VOID)NdisCancelTimerObject(ControlPortExt->ScanStepTimer);
    }
    PortLock(ControlPortExt->Port);
    if (ControlPortExt->BusySlotCount != 0) {
        for (i = 0; i < CONTROL_PORT_SCAN_SLOTS; i++) {
            if (ControlPortExt->ScanSlots[i].State != SCAN_STATE_FREE) {
                ScanSlotRelease(ControlPortExt, &ControlPortExt->ScanSlots[i]);
            }
        }
    }
    PortUnlock(ControlPortExt->Port);
    if (ControlPortExt->ScanStepTimer != NULL) {
        NdisFreeTimerObject(ControlPortExt->ScanStepTimer);
        ControlPortExt->ScanStepTimer = NULL;
    }
    ScanFreeChannelLists(ControlPortExt);
}

_Use_decl_annotations_
NDIS_STATUS ScanStart(PPORT ControlPort, PPORT Port, PSCAN_PARAMS ScanParams, SCAN_COMPLETION_ROUTINE CompletionRoutine)
{
    PCONTROL_PORT_EXT ext = ScanExtOf(ControlPort);
    PSCAN_SLOT slot = NULL;
    ULONG i;

    PortLock(ControlPort);
    for (i = 0; i < CONTROL_PORT_SCAN_SLOTS; i++) {
        if (ext->ScanSlots[i].State == SCAN_STATE_FREE) {
            slot = &ext->ScanSlots[i];
            break;
        }
    }
    if (slot == NULL) {
        PortUnlock(ControlPort);
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    ext->BusySlotCount++;
    InterlockedIncrement(&slot->References);
    slot->Port = Port;
    slot->Params = ScanParams;
    slot->Completion = CompletionRoutine;
    slot->ChannelListIndex = 0;
    slot->ChannelsDone = 0;
    slot->Cancelled = FALSE;
    slot->State = SCAN_STATE_QUEUED;
    PortUnlock(ControlPort);

    ScanDispatch(ext);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ScanCancel(PPORT ControlPort, PPORT Port)
{
    PCONTROL_PORT_EXT ext = ScanExtOf(ControlPort);
    PSCAN_SLOT slot = NULL;
    SCAN_STATE found = SCAN_STATE_FREE;
    SCAN_STATE state;
    ULONG i;

    PAGED_CODE();

    PortLock(ControlPort);
    for (i = 0; i < CONTROL_PORT_SCAN_SLOTS; i++) {
        PSCAN_SLOT candidate = &ext->ScanSlots[i];

        if (candidate->Port == Port && candidate->State != SCAN_STATE_FREE &&
            candidate->State != SCAN_STATE_COMPLETED) {
            slot = candidate;
            break;
        }
    }
    if (slot != NULL) {
        slot->Cancelled = TRUE;
        InterlockedIncrement(&slot->References);
        found = slot->State;
        slot->StateAtCancel = found;
        if (found == SCAN_STATE_QUEUED) {
            slot->State = SCAN_STATE_COMPLETING;
        }
    }
    PortUnlock(ControlPort);

    if (slot == NULL) {
        return;
    }
    if (found == SCAN_STATE_QUEUED) {
        ScanCallCompletion(slot, NDIS_STATUS_REQUEST_ABORTED);
        PortLock(ControlPort);
        slot->State = SCAN_STATE_COMPLETED;
        ScanSlotRelease(ext, slot);
        ScanSlotRelease(ext, slot);
        PortUnlock(ControlPort);
        return;
    }

    if (NdisCancelTimerObject(ext->ScanStepTimer)) {
        ScanTimerWork(ext);
    } else if (found == SCAN_STATE_WAIT_ACCESS) {
        // The access request is still out: its late grant (or failure) only
        // gives back the access and the request's reference.
        PortLock(ControlPort);
        if (ext->CurrentScanSlot == slot) {
            ext->CurrentScanSlot = NULL;
        }
        slot->State = SCAN_STATE_COMPLETED;
        PortUnlock(ControlPort);
        ScanCallCompletion(slot, NDIS_STATUS_REQUEST_ABORTED);
    }

    // A step already at the device is not cut short: wait for its end.
    for (;;) {
        PortLock(ControlPort);
        state = slot->State;
        PortUnlock(ControlPort);
        if (state == SCAN_STATE_COMPLETED) {
            break;
        }
        NdisMSleep(SCAN_CANCEL_POLL_US);
    }
    PortLock(ControlPort);
    ScanSlotRelease(ext, slot);
    PortUnlock(ControlPort);
    ScanDispatch(ext);
}
