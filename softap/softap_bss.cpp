// BSS start and stop of a soft-AP port.
#include "softap/softap_bss.h"

#include "driver/pool_tags.h"
#include "port/dot11_ie.h"
#include "port/port.h"
#include "sharing/notification.h"
#include "sharing/pending_op.h"
#include "sharing/proxy_interface.h"

// Brings a soft-AP port's BSS up and down through the port's proxy, and builds the information
// elements that beacons and probe responses carry. Starting runs strictly in order: association
// manager, request with both element areas, channel, then start-BSS, and a failing step skips the
// rest and returns to idle. Proxy operations may pend; a completion routine then signals an event
// in the manager, on which the starting or stopping thread blocks. The element builder reads the
// shared settings and serves both the start path and the path that replaces the operating system's
// additional elements.
#define SOFTAP_START_REQUEST_SIZE (sizeof(BSS_JOIN_PARAMS) + 2 * SOFTAP_IE_AREA_SIZE)
// Pins the sum of the structure and two element areas at compile time, so a change to either size
// shows up as a build error.
C_ASSERT(SOFTAP_START_REQUEST_SIZE == 4676);

static PVOID SoftApAllocate(PSOFTAP_PORT SoftAp, ULONG Size)
{
    // May return NULL. The buffer comes back zeroed, so fields a caller does not fill, such as
    // those of the start request, read as zero.
    PVOID buffer = NdisAllocateMemoryWithTagPriority(SoftAp->Port->NdisHandle, Size, POOL_TAG_SOFTAP,
                                                     NormalPoolPriority);
    if (buffer != NULL) {
        NdisZeroMemory(buffer, Size);
    }
    return buffer;
}

// Accepts NULL so that cleanup paths can release every pointer they might hold without tracking
// which allocations succeeded. The length passed is 0 because the memory was allocated by tag.
static VOID SoftApFreeIfSet(PVOID Buffer)
{
    if (Buffer != NULL) {
        NdisFreeMemory(Buffer, 0, 0);
    }
}

// The channel another port announced, else the default.
static UCHAR SoftApChannel(PSOFTAP_PORT SoftAp)
{
    BOOLEAN known;
    ULONG channel = ProxyGetNotifiedChannel(SoftAp->Port->Proxy, &known);

    // A notified channel of 0 counts as none, so it also falls back to SOFTAP_DEFAULT_CHANNEL, 11.
    return (UCHAR)((known && channel != 0) ? channel : SOFTAP_DEFAULT_CHANNEL);
}

// Stores the low byte first, as 802.11 fields require, and byte by byte so that Where needs no
// alignment: 0x1234 becomes 34 12.
static VOID SoftApWriteU16(PUCHAR Where, USHORT Value)
{
    Where[0] = (UCHAR)Value;
    Where[1] = (UCHAR)(Value >> 8);
}

static VOID SoftApWriteU32(PUCHAR Where, ULONG Value)
{
    SoftApWriteU16(Where, (USHORT)Value);
    SoftApWriteU16(Where + 2, (USHORT)(Value >> 16));
}

// The AP's 22-byte RSN element: one group, one pairwise and one AKM suite.
static NDIS_STATUS SoftApRsnIeBuild(PSOFTAP_PORT SoftAp, PUCHAR *Cursor, PUSHORT Room)
{
    const SOFTAP_ASSOC_SETTINGS *settings = &SoftAp->Manager.Settings;
    // The body holds 20 bytes: version (2), group suite (4), pairwise count (2) and suite (4), AKM
    // count (2) and suite (4), capabilities (2). The offsets below follow from these sizes, so
    // adding a suite would shift everything after it.
    UCHAR body[SOFTAP_RSN_IE_LENGTH - DOT11_IE_HEADER_LENGTH];

    SoftApWriteU16(body, 1);
    SoftApWriteU32(body + 2, Dot11CipherSuiteFromCipher(DOT11_OUI_RSN, settings->MulticastCipher));
    SoftApWriteU16(body + 6, 1);
    SoftApWriteU32(body + 8, Dot11CipherSuiteFromCipher(DOT11_OUI_RSN, settings->UnicastCipher));
    SoftApWriteU16(body + 12, 1);
    SoftApWriteU32(body + 14, Dot11AkmSuiteFromAuth(settings->AuthAlgorithm));
    SoftApWriteU16(body + 18, (USHORT)ProxyReturnZero(SoftAp->Port->Proxy));
    return Dot11IeAppend(Cursor, Room, DOT11_INFO_ELEMENT_ID_RSN, sizeof(body), body);
}

// Each append advances the cursor and lowers *Room, and the first failure ends the build. *Written
// is set only on success, so after a failure it stays 0 even though Area may already hold some
// elements.
_Use_decl_annotations_
NDIS_STATUS SoftApIesBuild(PSOFTAP_PORT SoftAp, PUCHAR Area, ULONG Mode, PUSHORT Room, PUSHORT Written)
{
    const SOFTAP_ASSOC_SETTINGS *settings = &SoftAp->Manager.Settings;
    const SOFTAP_SETTINGS *own = &SoftAp->Settings;
    PHW_PROXY proxy = SoftAp->Port->Proxy;
    ULONG rates = settings->OperationalRateSet.uRateSetLength;
    ULONG phyType = ProxyGetCurrentPhyType(proxy);
    PUCHAR cursor = Area;
    const UCHAR *extra;
    ULONG extraLength;
    UCHAR channel;
    NDIS_STATUS status;

    *Written = 0;
    // Keeps the later reads inside ucRateSet when the stored length is larger than the array.
    if (rates > DOT11_RATE_SET_MAX_LENGTH) {
        rates = DOT11_RATE_SET_MAX_LENGTH;
    }
    status = Dot11IeAppend(&cursor, Room, DOT11_INFO_ELEMENT_ID_SSID, (UCHAR)settings->DesiredSsid.uSSIDLength,
                           settings->DesiredSsid.ucSSID);
    if (status == NDIS_STATUS_SUCCESS) {
        // A Supported Rates element holds at most 8 rates; the rest go into the extended element.
        // With 12 rates, 8 are written here and 4 below; with 8 or fewer the extended element is
        // left out.
        status = Dot11IeAppend(&cursor, Room, DOT11_INFO_ELEMENT_ID_SUPPORTED_RATES, (UCHAR)(rates < 8 ? rates : 8),
                               settings->OperationalRateSet.ucRateSet);
    }
    if (status == NDIS_STATUS_SUCCESS && rates > 8) {
        status = Dot11IeAppend(&cursor, Room, DOT11_INFO_ELEMENT_ID_EXTD_SUPPORTED_RATES, (UCHAR)(rates - 8),
                               settings->OperationalRateSet.ucRateSet + 8);
    }
    if (status == NDIS_STATUS_SUCCESS &&
        (phyType == dot11_phy_type_dsss || phyType == dot11_phy_type_hrdsss || phyType == dot11_phy_type_erp)) {
        channel = SoftApChannel(SoftAp);
        status = Dot11IeAppend(&cursor, Room, DOT11_INFO_ELEMENT_ID_DS_PARAM_SET, 1, &channel);
    }
    if (status == NDIS_STATUS_SUCCESS && settings->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA_PSK) {
        // Building has a side effect under RSNA-PSK: the multicast cipher is handed to the proxy
        // each time, once for each mode built.
        ProxySetCipher(proxy, FALSE, settings->MulticastCipher);
        status = SoftApRsnIeBuild(SoftAp, &cursor, Room);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // The operating system's elements go in unchanged when they fit.
    extra = Mode == SOFTAP_IES_MODE_BEACON ? own->AdditionalBeaconIes : own->AdditionalResponseIes;
    extraLength = Mode == SOFTAP_IES_MODE_BEACON ? own->AdditionalBeaconIesLength : own->AdditionalResponseIesLength;
    // Elements that do not fit are left out as a whole and the build still succeeds, unlike the
    // AP's own elements, whose failure ends it. With 100 bytes of room, 100 extra bytes are copied
    // and 101 are skipped.
    if (extra != NULL && extraLength != 0 && extraLength <= *Room) {
        NdisMoveMemory(cursor, extra, extraLength);
        cursor += extraLength;
        *Room = (USHORT)(*Room - extraLength);
    }
    *Written = (USHORT)(cursor - Area);
    return NDIS_STATUS_SUCCESS;
}

// Copies Length bytes at Offset of the request, or NULL for none.
static NDIS_STATUS SoftApCopyIes(PSOFTAP_PORT SoftAp, const DOT11_ADDITIONAL_IE *Ies, ULONG Offset, ULONG Length,
                                 PUCHAR *Copy)
{
    *Copy = NULL;
    // An empty list is a success with a NULL copy, which SoftApIesBuild later treats as nothing to
    // append.
    if (Length == 0) {
        return NDIS_STATUS_SUCCESS;
    }
    *Copy = (PUCHAR)SoftApAllocate(SoftAp, Length);
    if (*Copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The offset counts from the start of the request structure, not from its end.
    NdisMoveMemory(*Copy, (const UCHAR *)Ies + Offset, Length);
    return NDIS_STATUS_SUCCESS;
}

// Works in stages so that it can be undone: allocate everything, put the new copies into the
// settings, build both modes, hand them to the proxy, and only then free the old copies.
_Use_decl_annotations_
NDIS_STATUS SoftApSettingsSetAdditionalIe(PSOFTAP_SETTINGS Settings, const DOT11_ADDITIONAL_IE *Ies)
{
    PSOFTAP_PORT softAp = Settings->Owner;
    PUCHAR beaconCopy = NULL;
    PUCHAR responseCopy = NULL;
    PUCHAR oldBeacon;
    PUCHAR oldResponse;
    ULONG oldBeaconLength;
    ULONG oldResponseLength;
    PUCHAR built[2] = {NULL, NULL};
    USHORT written[2] = {0, 0};
    USHORT room;
    NDIS_STATUS status;
    ULONG mode;

    // All four buffers are obtained before the settings are touched, so running out of memory
    // needs nothing but frees.
    status = SoftApCopyIes(softAp, Ies, Ies->uBeaconIEsOffset, Ies->uBeaconIEsLength, &beaconCopy);
    if (status == NDIS_STATUS_SUCCESS) {
        status = SoftApCopyIes(softAp, Ies, Ies->uResponseIEsOffset, Ies->uResponseIEsLength, &responseCopy);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        built[0] = (PUCHAR)SoftApAllocate(softAp, SOFTAP_IE_AREA_SIZE);
        built[1] = (PUCHAR)SoftApAllocate(softAp, SOFTAP_IE_AREA_SIZE);
        if (built[0] == NULL || built[1] == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (status != NDIS_STATUS_SUCCESS) {
        SoftApFreeIfSet(beaconCopy);
        SoftApFreeIfSet(responseCopy);
        SoftApFreeIfSet(built[0]);
        SoftApFreeIfSet(built[1]);
        return status;
    }

    // The old pointers and lengths are kept until the proxy has accepted both modes, because the
    // failure path below puts them back.
    oldBeacon = Settings->AdditionalBeaconIes;
    oldBeaconLength = Settings->AdditionalBeaconIesLength;
    oldResponse = Settings->AdditionalResponseIes;
    oldResponseLength = Settings->AdditionalResponseIesLength;
    // The new copies must be in place before the build, since SoftApIesBuild takes the additional
    // elements from the settings and not from a parameter.
    Settings->AdditionalBeaconIes = beaconCopy;
    Settings->AdditionalBeaconIesLength = Ies->uBeaconIEsLength;
    Settings->AdditionalResponseIes = responseCopy;
    Settings->AdditionalResponseIesLength = Ies->uResponseIEsLength;

    for (mode = SOFTAP_IES_MODE_BEACON; mode <= SOFTAP_IES_MODE_RESPONSE && status == NDIS_STATUS_SUCCESS; mode++) {
        // The builder lowers room, so each mode starts again with a full area.
        room = SOFTAP_IE_AREA_SIZE;
        status = SoftApIesBuild(softAp, built[mode], mode, &room, &written[mode]);
    }
    // A separate loop, so the proxy receives nothing until both modes have been built without
    // error.
    for (mode = SOFTAP_IES_MODE_BEACON; mode <= SOFTAP_IES_MODE_RESPONSE && status == NDIS_STATUS_SUCCESS; mode++) {
        status = ProxySetAdditionalIes(softAp->Port->Proxy, built[mode], written[mode]);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // The old pointers go back before the new copies are freed, so the settings do not point
        // at freed memory.
        Settings->AdditionalBeaconIes = oldBeacon;
        Settings->AdditionalBeaconIesLength = oldBeaconLength;
        Settings->AdditionalResponseIes = oldResponse;
        Settings->AdditionalResponseIesLength = oldResponseLength;
        SoftApFreeIfSet(beaconCopy);
        SoftApFreeIfSet(responseCopy);
        SoftApFreeIfSet(built[0]);
        SoftApFreeIfSet(built[1]);
        return status;
    }
    SoftApFreeIfSet(oldBeacon);
    SoftApFreeIfSet(oldResponse);
    if (written[0] != 0) {
        // The built beacon elements pass to the settings here and must not be freed afterwards.
        // The response elements are not kept and are freed below.
        SoftApSettingsKeepBeaconIes(Settings, built[0], written[0]);
    } else {
        SoftApFreeIfSet(built[0]);
    }
    SoftApFreeIfSet(built[1]);
    return NDIS_STATUS_SUCCESS;
}

// Completion routine of the channel change. The status is stored before the event is set, because
// the waiter reads it as soon as it wakes.
static NDIS_STATUS SoftApSetChannelComplete(PPORT Port, PNDIS_STATUS Status)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;

    softAp->Manager.SetChannelStatus = *Status;
    NdisSetEvent(&softAp->Manager.SetChannelEvent);
    return NDIS_STATUS_SUCCESS;
}

// Same contract as the channel completion, status first and event second, for the start-BSS
// operation.
static NDIS_STATUS SoftApStartBssComplete(PPORT Port, PNDIS_STATUS Status)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;

    softAp->Manager.StartBssStatus = *Status;
    NdisSetEvent(&softAp->Manager.StartBssEvent);
    return NDIS_STATUS_SUCCESS;
}

// Completion routine of the stop-BSS operation: wakes the waiter only.
static NDIS_STATUS SoftApStopBssComplete(PPORT Port, PNDIS_STATUS Status)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;

    UNREFERENCED_PARAMETER(Status);
    NdisSetEvent(&softAp->Manager.StopBssEvent);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApStopBssInHardware(PSOFTAP_PORT SoftAp)
{
    NDIS_STATUS status;

    PAGED_CODE();

    // Must come before the proxy call: a reset after it could wipe out a completion that had
    // already arrived, and the wait would never end.
    NdisResetEvent(&SoftAp->Manager.StopBssEvent);
    status = ProxyStopBss(SoftAp->Port->Proxy, SoftApStopBssComplete);
    if (status == NDIS_STATUS_PENDING) {
        // A timeout of 0 waits without limit, so the stop depends on the completion routine being
        // called.
        NdisWaitEvent(&SoftAp->Manager.StopBssEvent, 0);
        status = NDIS_STATUS_SUCCESS;
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS SoftApStopBss(PSOFTAP_PORT SoftAp)
{
    NDIS_STATUS status;

    PAGED_CODE();

    // The state changes before the hardware stop, so that the hooks see STOPPING while the rest is
    // being torn down.
    SoftApSetState(SoftAp, SOFTAP_STATE_STOPPING);
    // The status is only remembered for the caller; a failed hardware stop does not cut the
    // teardown short.
    status = SoftApStopBssInHardware(SoftAp);
    // The hooks refuse new work from here on; wait for those already inside.
    while (InterlockedAdd(&SoftAp->CallsInFlight, 0) > 1) {
        // Sleeps 10 ms between looks at the counter. Adding 0 is an atomic read, and the loop ends
        // at 1, so a count of 1 means nobody is inside.
        NdisMSleep(10000);
    }
    SoftApAssocStop(&SoftAp->Manager);
    // Waits for timer routines already queued to finish before the state becomes IDLE, from which
    // a new start may begin.
    KeFlushQueuedDpcs();
    SoftApSetState(SoftAp, SOFTAP_STATE_IDLE);
    SoftAp->Port->State = PORT_STATE_INIT;
    return status;
}

// Fills the start request's header and both element areas.
static NDIS_STATUS SoftApBuildStartRequest(PSOFTAP_PORT SoftAp, PBSS_JOIN_PARAMS Request)
{
    // The elements follow the fixed structure directly, and the offsets stored in the request
    // count from this point.
    PUCHAR area = (PUCHAR)(Request + 1);
    USHORT room = SOFTAP_IE_AREA_SIZE;
    USHORT beacon = 0;
    USHORT response = 0;
    PUCHAR copy;
    NDIS_STATUS status;

    Request->BssType = dot11_BSS_type_infrastructure;
    NdisMoveMemory(Request->Bssid, SoftAp->Manager.Settings.Bssid, sizeof(Request->Bssid));
    NdisMoveMemory(Request->MacAddress, ProxyGetMacAddress(SoftAp->Port->Proxy), sizeof(Request->MacAddress));
    Request->BeaconPeriod = (USHORT)SoftAp->Settings.BeaconPeriod;
    Request->Capability = SoftAp->Manager.Settings.Capability;

    status = SoftApIesBuild(SoftAp, area, SOFTAP_IES_MODE_BEACON, &room, &beacon);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    Request->BeaconIeOffset = 0;
    Request->BeaconIeLength = beacon;
    // A copy for the COMPLETIONs; without one the previous elements stay.
    copy = beacon != 0 ? (PUCHAR)SoftApAllocate(SoftAp, beacon) : NULL;
    if (copy != NULL) {
        NdisMoveMemory(copy, area, beacon);
        SoftApSettingsKeepBeaconIes(&SoftAp->Settings, copy, beacon);
    }
    // The response elements start right behind the beacon's, not at a fixed second area: with 60
    // beacon bytes they begin at offset 60. A full area of room still fits, because the beacon
    // part is at most one area and the request holds two.
    room = SOFTAP_IE_AREA_SIZE;
    status = SoftApIesBuild(SoftAp, area + beacon, SOFTAP_IES_MODE_RESPONSE, &room, &response);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    Request->ProbeResponseIeOffset = beacon;
    Request->ProbeResponseIeLength = response;
    Request->TotalIeLength = (ULONG)beacon + response;
    return NDIS_STATUS_SUCCESS;
}

// Runs a proxy operation that may pend and waits for its completion event.
static NDIS_STATUS SoftApWaitIfPending(NDIS_STATUS Status, PNDIS_EVENT Event, const NDIS_STATUS *Stored)
{
    // The operation has already been issued when this runs, since its result is the first
    // argument. The caller therefore resets the event beforehand. *Stored is meaningful only after
    // the wait; without pending, the direct status is the answer.
    if (Status == NDIS_STATUS_PENDING) {
        NdisWaitEvent(Event, 0);
        return *Stored;
    }
    return Status;
}

_Use_decl_annotations_
NDIS_STATUS SoftApStartBss(PSOFTAP_PORT SoftAp)
{
    PSOFTAP_ASSOC_MANAGER manager = &SoftAp->Manager;
    PHW_PROXY proxy = SoftAp->Port->Proxy;
    PBSS_JOIN_PARAMS request = NULL;
    BOOLEAN held = FALSE;
    NDIS_STATUS status;

    PAGED_CODE();

    SoftApSetState(SoftAp, SOFTAP_STATE_STARTING);
    status = SoftApAssocStart(manager);
    if (status == NDIS_STATUS_SUCCESS) {
        request = (PBSS_JOIN_PARAMS)SoftApAllocate(SoftAp, SOFTAP_START_REQUEST_SIZE);
        status = request != NULL ? SoftApBuildStartRequest(SoftAp, request) : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        // Reset before the operation is issued, so an early completion is not lost.
        NdisResetEvent(&manager->SetChannelEvent);
        status = SoftApWaitIfPending(ProxySetChannel(proxy, SoftApChannel(SoftAp), 0, TRUE, SoftApSetChannelComplete),
                                     &manager->SetChannelEvent, &manager->SetChannelStatus);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        SoftApIndicateFrequencyAdopted(SoftAp);
        // The hold spans the start and the rate setting. The flag makes the release below match
        // it, as earlier failures never reach this point.
        ProxyAcquireHold(proxy);
        held = TRUE;
        NdisResetEvent(&manager->StartBssEvent);
        status = SoftApWaitIfPending(ProxyStartBss(proxy, request, SoftApStartBssComplete), &manager->StartBssEvent,
                                     &manager->StartBssStatus);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        (VOID) ProxySetOperationalRateSet(proxy, &manager->Settings.OperationalRateSet, 100);
    }
    // Freed only after the wait, as the proxy may still be using the request while the operation
    // pends.
    SoftApFreeIfSet(request);
    if (held) {
        ProxyReleaseHold(proxy);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        SoftApAssocStop(manager);
        SoftApSetState(SoftAp, SOFTAP_STATE_IDLE);
        return status;
    }
    // Set only after every required step has succeeded; the result of the rate setting is ignored
    // and cannot undo the start.
    SoftAp->Port->State = PORT_STATE_OP;
    SoftApSetState(SoftAp, SOFTAP_STATE_RUNNING);
    return NDIS_STATUS_SUCCESS;
}
