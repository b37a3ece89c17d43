// Ad hoc BSS join and start.
#include "station/station_ibss_join.h"

#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/dot11_ie.h"
#include "port/port.h"
#include "sharing/pending_op.h"
#include "sharing/proxy_interface.h"
#include "station/station_ie.h"
#include "station/station_status.h"
#include "station/station_type.h"

// A join request carries three bytes beyond its header and elements.
#define IBSS_JOIN_REQUEST_SLACK 3

// Capability bits of a started IBSS.
#define IBSS_CAPABILITY_IBSS            0x0002
#define IBSS_CAPABILITY_PRIVACY         0x0010
#define IBSS_CAPABILITY_SHORT_PREAMBLE  0x0020
#define IBSS_CAPABILITY_PBCC            0x0040
#define IBSS_CAPABILITY_CHANNEL_AGILITY 0x0080
#define IBSS_CAPABILITY_SHORT_SLOT_TIME 0x0400
#define IBSS_CAPABILITY_DSSS_OFDM       0x2000

// The PHY options the proxy is asked about (ProxyGetPhyOption).
#define IBSS_PHY_OPTION_SHORT_PREAMBLE  0
#define IBSS_PHY_OPTION_PBCC            1
#define IBSS_PHY_OPTION_CHANNEL_AGILITY 2
#define IBSS_PHY_OPTION_SHORT_SLOT_TIME 3
#define IBSS_PHY_OPTION_DSSS_OFDM       4

// Elements of a started IBSS that the element routines have no name for.
#define IBSS_IE_FH_PARAM_SET   2
#define IBSS_IE_IBSS_PARAM_SET 6
#define IBSS_FH_PARAM_LENGTH   6
#define IBSS_RATES_IN_FIRST    8

// One capability bit taken from a PHY option, for the PHY types listed.
typedef struct _IBSS_PHY_CAPABILITY {
    // Passed to ProxyGetPhyOption, which says whether the option is on; Bit is set in the
    // capability only then.
    ULONG Option;
    USHORT Bit;
    // TRUE makes IbssStartCapability skip the row unless the PHY type is ERP; FALSE rows also
    // count for HR/DSSS.
    BOOLEAN ErpOnly;
} IBSS_PHY_CAPABILITY;

// With the short preamble and short slot time options on, an ERP PHY without privacy yields 0x0002
// | 0x0020 | 0x0400 = 0x0422. An HR/DSSS PHY with the same options yields 0x0022, since the short
// slot row is ERP only.
static const IBSS_PHY_CAPABILITY IbssPhyCapabilities[] = {
    {IBSS_PHY_OPTION_SHORT_PREAMBLE, IBSS_CAPABILITY_SHORT_PREAMBLE, FALSE},
    {IBSS_PHY_OPTION_PBCC, IBSS_CAPABILITY_PBCC, FALSE},
    {IBSS_PHY_OPTION_CHANNEL_AGILITY, IBSS_CAPABILITY_CHANNEL_AGILITY, FALSE},
    {IBSS_PHY_OPTION_SHORT_SLOT_TIME, IBSS_CAPABILITY_SHORT_SLOT_TIME, TRUE},
    {IBSS_PHY_OPTION_DSSS_OFDM, IBSS_CAPABILITY_DSSS_OFDM, TRUE},
};

// The proxy's completion routines get only the port, so this is how they reach the station whose
// events and status fields they write. The cast is unchecked: the port must be one whose
// TypeContext holds a station.
static PSTATION_CONTEXT IbssStationOf(_In_ PPORT Port) { return (PSTATION_CONTEXT)Port->TypeContext; }

// IBSS, privacy as the peer has it or as the unicast cipher asks for a new
// IBSS, and the PHY-option bits of an HR/DSSS or ERP PHY.
static USHORT IbssStartCapability(_In_ PSTATION_CONTEXT Station, _In_opt_ PIBSS_PEER Peer, _In_ ULONG PhyType)
{
    PHW_PROXY proxy = Station->Port->Proxy;
    USHORT capability = IBSS_CAPABILITY_IBSS;
    ULONG i;

    // The peer's privacy bit is carried over as it stands, whatever the own unicast cipher is, so
    // the started BSS announces the same privacy as the one it takes after. Only a new IBSS
    // derives the bit from the settings.
    if (Peer != NULL) {
        capability |= (USHORT)(Peer->Capability & IBSS_CAPABILITY_PRIVACY);
    } else if (Station->Settings.UnicastCipher != DOT11_CIPHER_ALGO_NONE) {
        capability |= IBSS_CAPABILITY_PRIVACY;
    }
    // Other PHY types never ask the proxy for options; they end with 0x0002, or 0x0012 with
    // privacy.
    if (PhyType != dot11_phy_type_hrdsss && PhyType != dot11_phy_type_erp) {
        return capability;
    }
    for (i = 0; i < RTL_NUMBER_OF(IbssPhyCapabilities); i++) {
        if (IbssPhyCapabilities[i].ErpOnly && PhyType != dot11_phy_type_erp) {
            continue;
        }
        if (ProxyGetPhyOption(proxy, IbssPhyCapabilities[i].Option)) {
            capability |= IbssPhyCapabilities[i].Bit;
        }
    }
    return capability;
}

// The rates of the IBSS: the peer's basic rates, or for a new IBSS every
// supported rate made basic. Fails when the peer has no Supported Rates.
static NDIS_STATUS IbssStartRates(_In_ PSTATION_CONTEXT Station, _In_opt_ PIBSS_PEER Peer,
                                  _Out_ PDOT11_RATE_SET RateSet)
{
    NDIS_STATUS status;
    ULONG i;

    NdisZeroMemory(RateSet, sizeof(*RateSet));
    if (Peer != NULL) {
        status = Dot11IeGetRates(Peer->Elements, Peer->ElementLength, TRUE, RateSet);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
    } else {
        ProxyGetSupportedRates(Station->Port->Proxy, RateSet, sizeof(*RateSet));
        // The length comes from the proxy and is clamped only after this loop, so the loop needs
        // the array bound as well.
        for (i = 0; i < RateSet->uRateSetLength && i < DOT11_RATE_SET_MAX_LENGTH; i++) {
            RateSet->ucRateSet[i] |= DOT11_RATE_BASIC_FLAG;
        }
    }
    // Callers index ucRateSet by this length, both for the extended rates element and for
    // ProxySetBssRates, so it must not exceed the array.
    if (RateSet->uRateSetLength > DOT11_RATE_SET_MAX_LENGTH) {
        RateSet->uRateSetLength = DOT11_RATE_SET_MAX_LENGTH;
    }
    return NDIS_STATUS_SUCCESS;
}

// Appends an element the peer carries with exactly Length body bytes; a
// missing one or one of another length is left out.
static NDIS_STATUS IbssAppendPeerElement(_In_ PIBSS_PEER Peer, _In_ UCHAR ElementId, _In_ UCHAR Length,
                                         _Inout_ PUCHAR *Cursor, _Inout_ PUSHORT Room)
{
    const UCHAR *body;
    UCHAR bodyLength;

    // Absence is reported as success so that the caller goes on building; a failure from this
    // routine can only be the append's.
    if (Dot11IeFind(Peer->Elements, Peer->ElementLength, ElementId, &bodyLength, &body) != NDIS_STATUS_SUCCESS ||
        bodyLength != Length) {
        return NDIS_STATUS_SUCCESS;
    }
    return Dot11IeAppend(Cursor, Room, ElementId, bodyLength, body);
}

// The elements of a started IBSS, in beacon order, into Room bytes at Area.
static NDIS_STATUS IbssBuildStartElements(_In_ PSTATION_CONTEXT Station, _In_opt_ PIBSS_PEER Peer, _In_ ULONG PhyType,
                                          _Out_ PDOT11_RATE_SET RateSet, _Out_writes_bytes_(Room) PUCHAR Area,
                                          _In_ USHORT Room, _Out_ PULONG Length)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    PHW_PROXY proxy = Station->Port->Proxy;
    PUCHAR cursor = Area;
    USHORT room = Room;
    const UCHAR *body;
    UCHAR bodyLength;
    UCHAR first;
    UCHAR channel;
    UCHAR atim[2];
    ULONG atimWindow = 0;
    NDIS_STATUS status;

    *Length = 0;

    // SSID.
    if (Peer != NULL) {
        // A peer without an SSID element fails the whole start, unlike the optional elements
        // below, which are just left out.
        status = Dot11IeFind(Peer->Elements, Peer->ElementLength, DOT11_INFO_ELEMENT_ID_SSID, &bodyLength, &body);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        // The length byte comes from a received element and can be as high as 255, so it is
        // checked before the SSID is copied on.
        if (bodyLength > DOT11_SSID_MAX_LENGTH) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
        status = Dot11IeAppend(&cursor, &room, DOT11_INFO_ELEMENT_ID_SSID, bodyLength, body);
    } else {
        status = Dot11IeAppend(&cursor, &room, DOT11_INFO_ELEMENT_ID_SSID, (UCHAR)settings->DesiredSsid.uSSIDLength,
                               settings->DesiredSsid.ucSSID);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    // Supported Rates, the first eight, and Extended Supported Rates.
    status = IbssStartRates(Station, Peer, RateSet);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // Twelve rates, for example, split into eight here and four in the extended element; with
    // eight or fewer the extended element is not written.
    first = (UCHAR)(RateSet->uRateSetLength > IBSS_RATES_IN_FIRST ? IBSS_RATES_IN_FIRST : RateSet->uRateSetLength);
    status = Dot11IeAppend(&cursor, &room, DOT11_INFO_ELEMENT_ID_SUPPORTED_RATES, first, RateSet->ucRateSet);
    if (status == NDIS_STATUS_SUCCESS && RateSet->uRateSetLength > IBSS_RATES_IN_FIRST) {
        status = Dot11IeAppend(&cursor, &room, DOT11_INFO_ELEMENT_ID_EXTD_SUPPORTED_RATES,
                               (UCHAR)(RateSet->uRateSetLength - IBSS_RATES_IN_FIRST),
                               RateSet->ucRateSet + IBSS_RATES_IN_FIRST);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    // The PHY's parameter set.
    if (PhyType == dot11_phy_type_fhss) {
        if (Peer != NULL) {
            status = IbssAppendPeerElement(Peer, IBSS_IE_FH_PARAM_SET, IBSS_FH_PARAM_LENGTH, &cursor, &room);
        }
    } else if (PhyType == dot11_phy_type_dsss || PhyType == dot11_phy_type_hrdsss || PhyType == dot11_phy_type_erp) {
        if (Peer != NULL) {
            status = IbssAppendPeerElement(Peer, DOT11_INFO_ELEMENT_ID_DS_PARAM_SET, 1, &cursor, &room);
        } else {
            channel = (UCHAR)ProxyGetCurrentChannel(proxy, FALSE);
            status = Dot11IeAppend(&cursor, &room, DOT11_INFO_ELEMENT_ID_DS_PARAM_SET, 1, &channel);
        }
    }
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    // IBSS Parameter Set: the peer's ATIM window, handed to the hardware first.
    if (Peer != NULL &&
        Dot11IeFind(Peer->Elements, Peer->ElementLength, IBSS_IE_IBSS_PARAM_SET, &bodyLength, &body) ==
            NDIS_STATUS_SUCCESS &&
        bodyLength == sizeof(atim)) {
        // The window is little-endian on the air: body bytes 0x0A 0x00 give 10. A new IBSS, or a
        // peer whose element is missing or not two bytes long, keeps the window at 0.
        atimWindow = (ULONG)body[0] | ((ULONG)body[1] << 8);
    }
    // Called for a window of 0 too, and a failure ends the build before the element is written, so
    // no start request announces a window the proxy refused.
    status = ProxySetValue(proxy, atimWindow);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    atim[0] = (UCHAR)(atimWindow & 0xFF);
    atim[1] = (UCHAR)(atimWindow >> 8);
    status = Dot11IeAppend(&cursor, &room, IBSS_IE_IBSS_PARAM_SET, sizeof(atim), atim);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    // RSN with the group cipher of the IBSS.
    if (settings->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA || settings->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA_PSK) {
        // With more than one multicast cipher configured, the group cipher is chosen here: the
        // peer's, or the first of the list for a new IBSS. With one or none, GroupCipher keeps its
        // present value. The choice has to come before StationWriteIbssRsnIe, which writes
        // GroupCipher into the element.
        if (settings->MulticastCipherCount > 1) {
            settings->GroupCipher = (Peer != NULL) ? Peer->GroupCipher : settings->MulticastCiphers[0];
            ProxySetCipher(proxy, FALSE, settings->GroupCipher);
        }
        // StationWriteIbssRsnIe does not check the room itself and subtracts the length from an
        // unsigned 16-bit count, so the check must be made here first.
        if (room < STATION_IBSS_RSN_IE_LENGTH) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        status = StationWriteIbssRsnIe(Station, &cursor, &room);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
    }

    // The OS's extra elements, when they fit.
    if (settings->ExtraElements != NULL && settings->ExtraElementsLength > 0 &&
        settings->ExtraElementsLength <= room) {
        // The elements are copied raw, since they already carry their own headers. Room is not
        // reduced because nothing is appended after them; if they do not fit they are dropped and
        // the start still succeeds.
        NdisMoveMemory(cursor, settings->ExtraElements, settings->ExtraElementsLength);
        cursor += settings->ExtraElementsLength;
    }

    *Length = (ULONG)(cursor - Area);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS IbssJoin(PSTATION_CONTEXT Station, PIBSS_PEER Peer)
{
    PPORT port = Station->Port;
    PBSS_JOIN_PARAMS request = NULL;
    BOOLEAN aborted;
    NDIS_STATUS status;

    PAGED_CODE();

    // Each path from here on leaves through Exit, so this indication is paired with exactly one
    // completion, also when the allocation fails or the join is aborted.
    IbssIndicateConnectionStart(Station, Peer->Bssid, TRUE);

    // The elements lie directly behind the header in the same allocation, so one free releases
    // both.
    status = MemoryAllocateZeroed(port->NdisHandle,
                                  sizeof(BSS_JOIN_PARAMS) + Peer->ElementLength + IBSS_JOIN_REQUEST_SLACK,
                                  (PVOID *)&request);
    if (status != NDIS_STATUS_SUCCESS) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    request->BssType = dot11_BSS_type_independent;
    NdisMoveMemory(request->Bssid, Peer->Bssid, sizeof(DOT11_MAC_ADDRESS));
    request->BeaconPeriod = Peer->BeaconInterval;
    request->Timestamp = Peer->Timestamp;
    request->Capability = Peer->Capability;
    request->PhyId = Peer->PhyId;
    request->Channel = Peer->Channel;
    // All three lengths describe the single copy of the elements behind the header; it serves as
    // both the beacon's and the probe response's.
    request->BeaconIeLength = Peer->ElementLength;
    request->ProbeResponseIeLength = Peer->ElementLength;
    request->TotalIeLength = Peer->ElementLength;
    if (Peer->ElementLength > 0) {
        NdisMoveMemory((PUCHAR)(request + 1), Peer->Elements, Peer->ElementLength);
    }

    // The abort bit is tested and the request published under one hold of the lock, so whoever
    // sets the bit under the same lock comes either before both or after both. The event is
    // cleared here, before the proxy is asked for anything; clearing it later could wipe out a
    // completion that has already signalled, and the wait below would not end.
    KeAcquireSpinLock(&Station->AdhocLock, &Station->AdhocLockIrql);
    aborted = (Station->AdhocState & IBSS_STATE_ABORT) != 0;
    if (!aborted) {
        NdisResetEvent(&Station->JoinEvent);
        Station->JoinRequest = request;
    }
    KeReleaseSpinLock(&Station->AdhocLock, Station->AdhocLockIrql);
    if (aborted) {
        status = NDIS_STATUS_REQUEST_ABORTED;
        goto Exit;
    }

    // Three outcomes: pending means the proxy calls IbssJoinChannelSetDone later; success means it
    // is called directly below; any other status means that no completion follows, so the wait is
    // skipped and the status itself is the result.
    status = ProxySetChannel(port->Proxy, request->Channel, request->PhyId, TRUE, IbssJoinChannelSetDone);
    if (status == NDIS_STATUS_SUCCESS) {
        // The channel is set: the hardware join follows at once.
        (VOID)IbssJoinChannelSetDone(port, &status);
    }
    // Status tells only how the channel set went, even after the direct call, so the join's
    // outcome is read from JoinStatus once the event is set. A wait time of 0 means no time limit
    // in NdisWaitEvent: every completion path has to set JoinEvent or this thread stays blocked.
    if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING) {
        (VOID)NdisWaitEvent(&Station->JoinEvent, 0);
        status = (NDIS_STATUS)Station->JoinStatus;
    }
    // Cleared before Exit frees the request, so the station does not keep a pointer to freed
    // memory.
    Station->JoinRequest = NULL;

Exit:
    IbssIndicateConnectionCompletion(Station, status, TRUE);
    // The request has to live until here because IbssJoinChannelSetDone hands it to the proxy
    // while this thread waits. On an allocation failure it is still NULL.
    MemoryFreeIfSet(request);
    return status;
}

// Second step of the join, run by the proxy or directly by IbssJoin. The return value carries no
// result: a failure reaches the waiter only through JoinStatus and JoinEvent.
_Use_decl_annotations_
NDIS_STATUS IbssJoinChannelSetDone(PPORT Port, PNDIS_STATUS Status)
{
    PSTATION_CONTEXT station = IbssStationOf(Port);
    PHW_PROXY proxy = Port->Proxy;
    NDIS_STATUS result;

    // No hold has been taken yet, so a failed channel set only wakes the waiter.
    if (*Status != NDIS_STATUS_SUCCESS) {
        station->JoinStatus = (ULONG)*Status;
        NdisSetEvent(&station->JoinEvent);
        return NDIS_STATUS_SUCCESS;
    }
    // Taken before the join is asked for, because IbssJoinDone may run before ProxyJoinBss returns
    // and it releases the hold.
    ProxyAcquireHold(proxy);
    result = ProxyJoinBss(proxy, station->JoinRequest, IBSS_JOIN_TIMEOUT, IbssJoinDone);
    // Any result but pending, immediate success included, is finished here: the hold is released
    // and the waiter woken. For a pending join IbssJoinDone does both, so each hold is released
    // once.
    if (result != NDIS_STATUS_PENDING) {
        ProxyReleaseHold(proxy);
        station->JoinStatus = (ULONG)result;
        NdisSetEvent(&station->JoinEvent);
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS IbssJoinDone(PPORT Port, PNDIS_STATUS Status)
{
    PSTATION_CONTEXT station = IbssStationOf(Port);
    PHW_PROXY proxy = Port->Proxy;

    // Stored before the event is set, since IbssJoin reads it as soon as it wakes. From then on
    // the join request may be freed, so nothing below touches it.
    station->JoinStatus = (ULONG)*Status;
    NdisSetEvent(&station->JoinEvent);
    ProxyReleaseHold(proxy);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS IbssStart(PSTATION_CONTEXT Station, PIBSS_PEER Peer, const UCHAR *Bssid)
{
    PPORT port = Station->Port;
    PHW_PROXY proxy = port->Proxy;
    PBSS_JOIN_PARAMS request = NULL;
    DOT11_RATE_SET rateSet;
    ULONG phyType;
    ULONG length;
    NDIS_STATUS status;

    PAGED_CODE();

    IbssIndicateConnectionStart(Station, (Peer != NULL) ? Peer->Bssid : Bssid, TRUE);

    // The size is fixed, as the element length is not known yet: 2370 bytes less the 64-byte
    // header leave 2306 for the elements.
    status = MemoryAllocateZeroed(port->NdisHandle, IBSS_START_REQUEST_SIZE, (PVOID *)&request);
    if (status != NDIS_STATUS_SUCCESS) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    phyType = ProxyGetCurrentPhyType(proxy);
    // Built first because the header needs the resulting length. This step also changes state
    // outside the request: the ATIM window goes to the proxy, and the group cipher may be set.
    status = IbssBuildStartElements(Station, Peer, phyType, &rateSet, (PUCHAR)(request + 1),
                                    (USHORT)(IBSS_START_REQUEST_SIZE - sizeof(BSS_JOIN_PARAMS)), &length);
    if (status != NDIS_STATUS_SUCCESS) {
        goto Exit;
    }
    request->BssType = dot11_BSS_type_independent;
    NdisMoveMemory(request->Bssid, (Peer != NULL) ? Peer->Bssid : Bssid, sizeof(DOT11_MAC_ADDRESS));
    NdisMoveMemory(request->MacAddress, ProxyGetMacAddress(proxy), sizeof(DOT11_MAC_ADDRESS));
    // A new IBSS takes the proxy's current PHY id as its beacon period.
    request->BeaconPeriod = (Peer != NULL) ? Peer->BeaconInterval : (USHORT)ProxyGetCurrentPhyId(proxy);
    request->Timestamp = (Peer != NULL) ? Peer->Timestamp : 0;
    request->Capability = IbssStartCapability(Station, Peer, phyType);
    request->PhyId = IbssPhyIdOfType(Station, phyType);
    request->BeaconIeLength = length;
    request->ProbeResponseIeLength = length;
    request->TotalIeLength = length;

    // The request of an earlier start is freed and the station takes over the new one. The local
    // pointer is cleared so that the free at Exit leaves the station's request alone.
    MemoryFreeIfSet(Station->StartRequest);
    Station->StartRequest = request;
    request = NULL;
    status = IbssBssStart(Station);
    // The pointer is cleared along with the free, so a later IbssBssStart finds no request and
    // does nothing.
    if (status != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(Station->StartRequest, 0, 0);
        Station->StartRequest = NULL;
        goto Exit;
    }
    (VOID)ProxySetBssRates(proxy, rateSet.ucRateSet, rateSet.uRateSetLength);
    // Changed only after a successful start; a failed one leaves the previous active PHY in place.
    Station->Settings.ActivePhyId = IbssPhyIdOfType(Station, phyType);

Exit:
    MemoryFreeIfSet(request);
    IbssIndicateConnectionCompletion(Station, status, TRUE);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS IbssBssStart(PSTATION_CONTEXT Station)
{
    NDIS_STATUS status;

    PAGED_CODE();

    // Already beaconing or having nothing to start counts as success. IbssBssStop keeps
    // StartRequest, so calling this again after a stop restarts the same IBSS without rebuilding
    // its elements.
    if (Station->Beaconing || Station->StartRequest == NULL) {
        return NDIS_STATUS_SUCCESS;
    }
    // Has to come before ProxyStartBss, whose completion may set the event before the call
    // returns.
    NdisResetEvent(&Station->StartEvent);
    // Counts this request as outstanding until its result is known, the wait included; each
    // increment has its decrement on the single way out.
    InterlockedIncrement(&Station->HardwareRequests);
    status = ProxyStartBss(Station->Port->Proxy, Station->StartRequest, IbssBssStartDone);
    // Only a pending start has a completion to wait for and a StartStatus to read; any other
    // status is already the result.
    if (status == NDIS_STATUS_PENDING) {
        (VOID)NdisWaitEvent(&Station->StartEvent, 0);
        status = (NDIS_STATUS)Station->StartStatus;
        // A start cut off by a reset is reported as aborted, the same status IbssJoin gives for an
        // aborted connect.
        if (status == NDIS_STATUS_RESET_IN_PROGRESS) {
            status = NDIS_STATUS_REQUEST_ABORTED;
        }
    }
    if (status == NDIS_STATUS_SUCCESS) {
        Station->Beaconing = TRUE;
    }
    InterlockedDecrement(&Station->HardwareRequests);
    return status;
}

_Use_decl_annotations_
VOID IbssBssStop(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    if (!Station->Beaconing) {
        return;
    }
    NdisResetEvent(&Station->StopEvent);
    InterlockedIncrement(&Station->HardwareRequests);
    // Any status but pending means that no completion is awaited. The stop's result is not looked
    // at: the station counts as no longer beaconing either way.
    if (ProxyStopBss(Station->Port->Proxy, IbssBssStopDone) == NDIS_STATUS_PENDING) {
        (VOID)NdisWaitEvent(&Station->StopEvent, 0);
    }
    Station->Beaconing = FALSE;
    InterlockedDecrement(&Station->HardwareRequests);
}

_Use_decl_annotations_
NDIS_STATUS IbssBssStartDone(PPORT Port, PNDIS_STATUS Status)
{
    PSTATION_CONTEXT station = IbssStationOf(Port);

    // Stored before the event is set, because IbssBssStart reads it right after waking.
    station->StartStatus = (ULONG)*Status;
    NdisSetEvent(&station->StartEvent);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS IbssBssStopDone(PPORT Port, PNDIS_STATUS Status)
{
    PSTATION_CONTEXT station = IbssStationOf(Port);

    station->StopStatus = (ULONG)*Status;
    NdisSetEvent(&station->StopEvent);
    return NDIS_STATUS_SUCCESS;
}
