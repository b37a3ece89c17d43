// Ad hoc station.
#include "station/station_adhoc.h"

#include "driver/dot11_frame.h"
#include "driver/lock_ops.h"
#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/dot11_ie.h"
#include "port/port.h"
#include "port/port_send.h"
#include "sharing/pending_op.h"
#include "sharing/proxy_interface.h"
#include "station/station_candidates.h"
#include "station/station_ibss_join.h"
#include "station/station_ie.h"
#include "station/station_indicate.h"
#include "station/station_registry.h"
#include "station/station_status.h"
#include "station/station_type.h"

// Frames the ad hoc station builds.
#define IBSS_AUTH_FRAME_LENGTH   30     // management header, algorithm, sequence, status
// 24 header bytes and 2 for the reason. It is also the shortest frame that
// IbssReceiveAuthentication looks at.
#define IBSS_DEAUTH_FRAME_LENGTH 26     // management header and the reason code
// Room for the largest probe request: 24 header bytes, 34 for a full SSID element, 10 for eight
// rates and 120 for the other 118 of a full rate set make 188.
#define IBSS_PROBE_BUFFER_SIZE   256
// These offsets count from the start of the frame; 24 is the first byte after the three-address
// management header.
#define IBSS_AUTH_ALGORITHM_OFFSET 24
#define IBSS_AUTH_SEQUENCE_OFFSET  26
#define IBSS_AUTH_STATUS_OFFSET    28
#define IBSS_DEAUTH_REASON_LEAVING 3
#define IBSS_CAPABILITY_PRIVACY    0x0010

// A peer that deauthenticated us counts as confirmed after this many aging runs.
#define IBSS_NEW_PEER_AGE_LIMIT 3
// Probe requests to a silent peer before it counts as unreachable.
#define IBSS_PROBES_BEFORE_LOST 2
// The unreachable time, the threshold times the peers plus one, within these (ms).
#define IBSS_UNREACHABLE_MIN_MS 5000
#define IBSS_UNREACHABLE_MAX_MS 30000
// The connect work item's pass period and the waits of disconnect and reset (us).
#define IBSS_CONNECT_RETRY_US  100000
#define IBSS_RESET_POLL_US     10000
#define IBSS_AGING_POLL_US     50
// The ad hoc periodic-scan counter that makes the next periodic-scan run scan.
#define IBSS_SCAN_COUNTER_NOW  60
// The management frames the connect adds to the port's packet filter.
#define IBSS_CONNECT_PACKET_FILTER (NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT | NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT)
// 100 ns units in one millisecond.
#define IBSS_100NS_PER_MS 10000ULL

// Stands for all peers at once in the DISASSOCIATION that IbssEndIdle indicates.
static const DOT11_MAC_ADDRESS IbssBroadcastAddress = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static VOID IbssConnectWorkItem(_In_opt_ PVOID Context, _In_ NDIS_HANDLE WorkItem);
static VOID IbssDeauthenticateAll(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN SendFrames);
static VOID IbssEndBeaconing(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN FreeRequest);

// System time in 100 ns units. LastSeen is kept in the same units, so the time limits added to it
// must be too.
static ULONGLONG IbssNow(VOID)
{
    LARGE_INTEGER now;

    NdisGetCurrentSystemTime(&now);
    return (ULONGLONG)now.QuadPart;
}

// Reads a little-endian field byte by byte, so the address need not be aligned: the bytes 10 00
// give 0x0010.
static USHORT IbssRead16(_In_reads_(2) const UCHAR *p) { return (USHORT)(p[0] | (p[1] << 8)); }

static VOID IbssWrite16(_Out_writes_(2) PUCHAR p, _In_ USHORT Value)
{
    p[0] = (UCHAR)(Value & 0xFF);
    p[1] = (UCHAR)(Value >> 8);
}

// A snapshot that may be out of date once the lock is dropped. Where a test and a change must hold
// together, as in IbssConnect, the lock is held over both. IbssPeerUpdateAssociation comes here
// with the peer-list lock held, so the peer-list lock must not be taken while the ad hoc lock is
// held, or the two could deadlock. AdhocLockIrql is shared and belongs to whoever holds the lock.
static ULONG IbssState(_In_ PSTATION_CONTEXT Station)
{
    ULONG state;

    KeAcquireSpinLock(&Station->AdhocLock, &Station->AdhocLockIrql);
    state = Station->AdhocState;
    KeReleaseSpinLock(&Station->AdhocLock, Station->AdhocLockIrql);
    return state;
}

// Compares the whole word: a connected state with ABORT or DISCONNECTING added to it counts as not
// connected. This is how a teardown shuts out the receive paths and the aging timer before it
// starts to undo things.
static BOOLEAN IbssIsConnected(_In_ PSTATION_CONTEXT Station) { return IbssState(Station) == IBSS_STATE_CONNECTED; }

// Assigns the whole word, so flags such as ABORT that were added to the old state are dropped with
// it.
static VOID IbssSetState(_In_ PSTATION_CONTEXT Station, _In_ ULONG State)
{
    KeAcquireSpinLock(&Station->AdhocLock, &Station->AdhocLockIrql);
    Station->AdhocState = State;
    KeReleaseSpinLock(&Station->AdhocLock, Station->AdhocLockIrql);
}

static BOOLEAN IbssAddressEqual(_In_reads_(6) const UCHAR *A, _In_reads_(6) const UCHAR *B)
{
    return NdisEqualMemory(A, B, sizeof(DOT11_MAC_ADDRESS)) ? TRUE : FALSE;
}

// Whether Address is among the first Count of a list of at most Size.
static BOOLEAN IbssAddressListed(_In_reads_(Size) const DOT11_MAC_ADDRESS *List, _In_ ULONG Count, _In_ ULONG Size,
                                 _In_reads_(6) const UCHAR *Address)
{
    ULONG i;

    // Both limits apply: the stored count ends the search early, and the array size stops it
    // should the count ever exceed the array.
    for (i = 0; i < Count && i < Size; i++) {
        if (IbssAddressEqual(List[i], Address)) {
            return TRUE;
        }
    }
    return FALSE;
}

static BOOLEAN IbssAddressExcluded(_In_ PSTATION_CONTEXT Station, _In_reads_(6) const UCHAR *Address)
{
    return IbssAddressListed(Station->Settings.ExcludedMacList, Station->Settings.ExcludedMacCount,
                             STATION_EXCLUDED_MAC_LIST_SIZE, Address);
}

// An empty list matches nothing. Whether any BSSID will do is a separate setting, AnyBssid, which
// the callers test first.
static BOOLEAN IbssBssidDesired(_In_ PSTATION_CONTEXT Station, _In_reads_(6) const UCHAR *Bssid)
{
    return IbssAddressListed(Station->Settings.DesiredBssidList, Station->Settings.DesiredBssidCount,
                             STATION_DESIRED_BSSID_LIST_SIZE, Bssid);
}

// The peer's elements carry an SSID element equal to the desired SSID.
static BOOLEAN IbssPeerSsidMatches(_In_ PSTATION_CONTEXT Station, _In_ PIBSS_PEER Peer)
{
    PDOT11_SSID ssid = &Station->Settings.DesiredSsid;
    const UCHAR *body;
    UCHAR length;

    // A peer without an SSID element does not match even when the desired SSID is empty; a
    // zero-length element does match an empty one.
    if (Dot11IeFind(Peer->Elements, Peer->ElementLength, DOT11_INFO_ELEMENT_ID_SSID, &length, &body) !=
        NDIS_STATUS_SUCCESS) {
        return FALSE;
    }
    return length == ssid->uSSIDLength && (length == 0 || NdisEqualMemory(body, ssid->ucSSID, length));
}

// Peer-list lock held.
static PIBSS_PEER IbssFindPeer(_In_ PSTATION_CONTEXT Station, _In_reads_(6) const UCHAR *Address)
{
    // The entry returned stays valid only while the lock is held, since the aging timer frees
    // peers under the write lock.
    PLIST_ENTRY entry;
    PIBSS_PEER peer;

    for (entry = Station->PeerList.Flink; entry != &Station->PeerList; entry = entry->Flink) {
        peer = CONTAINING_RECORD(entry, IBSS_PEER, Link);
        if (IbssAddressEqual(peer->MacAddress, Address)) {
            return peer;
        }
    }
    return NULL;
}

// The caller has already unlinked the peer and adjusted the counts. This is not for the copies
// made by IbssCandidatesBuild, whose elements lie inside the peer's own block; IbssCandidatesFree
// takes those.
static VOID IbssPeerFree(_In_ PIBSS_PEER Peer)
{
    MemoryFreeIfSet(Peer->Elements);
    NdisFreeMemory(Peer, 0, 0);
}

// ---- Indications ------------------------------------------------------------------

// DISASSOCIATION for Address with Reason: to NDIS when ToNdis, then to the
// proxy with the connected flag.
static VOID IbssIndicateDisassociation(_In_ PSTATION_CONTEXT Station, _In_reads_(6) const UCHAR *Address,
                                       _In_ DOT11_ASSOC_STATUS Reason, _In_ BOOLEAN ToNdis, _In_ BOOLEAN Connected)
{
    DOT11_DISASSOCIATION_PARAMETERS params;

    NdisZeroMemory(&params, sizeof(params));
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision = DOT11_DISASSOCIATION_PARAMETERS_REVISION_1;
    params.Header.Size = sizeof(params);
    NdisMoveMemory(params.MacAddr, Address, sizeof(DOT11_MAC_ADDRESS));
    params.uReason = Reason;
    if (ToNdis) {
        StationIndicateStatus(Station, NDIS_STATUS_DOT11_DISASSOCIATION, NULL, &params, sizeof(params));
    }
    ProxyIndicateStatus(Station->Port->Proxy, Connected, NDIS_STATUS_DOT11_DISASSOCIATION, &params, sizeof(params));
}

// An associated peer is lost: DISASSOCIATION to NDIS, the new state, the
// proxy forgets the peer, then the proxy's DISASSOCIATION. Peer-list lock held.
static VOID IbssPeerLeave(_In_ PSTATION_CONTEXT Station, _Inout_ PIBSS_PEER Peer, _In_ DOT11_ASSOC_STATUS Reason,
                          _In_ ULONG NewState)
{
    DOT11_DISASSOCIATION_PARAMETERS params;

    NdisZeroMemory(&params, sizeof(params));
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision = DOT11_DISASSOCIATION_PARAMETERS_REVISION_1;
    params.Header.Size = sizeof(params);
    NdisMoveMemory(params.MacAddr, Peer->MacAddress, sizeof(DOT11_MAC_ADDRESS));
    params.uReason = Reason;
    StationIndicateStatus(Station, NDIS_STATUS_DOT11_DISASSOCIATION, NULL, &params, sizeof(params));
    // The state changes here for the caller, but the counts do not: a caller that passes
    // IBSS_PEER_NEW must reset Age and raise NewPeerCount itself.
    Peer->State = NewState;
    ProxyRemovePeer(Station->Port->Proxy, Peer->MacAddress);
    ProxyIndicateStatus(Station->Port->Proxy, TRUE, NDIS_STATUS_DOT11_DISASSOCIATION, &params, sizeof(params));
}

// ASSOCIATION_START (NDIS, then proxy) and ASSOCIATION_COMPLETION (proxy,
// then NDIS) for a peer: the 88-byte parameters, the peer's beacon and the
// active PHY id. FALSE, with nothing indicated, when the block cannot be had.
// Peer-list lock held.
static BOOLEAN IbssIndicatePeerAssociation(_In_ PSTATION_CONTEXT Station, _In_ PIBSS_PEER Peer)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    PHW_PROXY proxy = Station->Port->Proxy;
    DOT11_ASSOCIATION_START_PARAMETERS start;
    PDOT11_ASSOCIATION_COMPLETION_PARAMETERS completion;
    const ULONG fixed = DOT11_SIZEOF_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1;
    // One block holds the parameters, the beacon and the PHY id, in that order. For 60 bytes of
    // elements the size is 60 + 88 + 12 + 4 = 164: the beacon starts at 88 and is 72 bytes long,
    // and the PHY id sits at 160.
    ULONG size = Peer->ElementLength + fixed + STATION_BEACON_FIXED_LENGTH + sizeof(ULONG);
    PUCHAR block = NULL;
    PUCHAR beacon;
    ULONG phyId = settings->ActivePhyId;

    C_ASSERT(DOT11_SIZEOF_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1 + STATION_BEACON_FIXED_LENGTH +
                 sizeof(ULONG) == 104);
    // On failure the caller leaves the peer KNOWN, so the peer's next beacon tries the indication
    // again.
    if (MemoryAllocateZeroed(Station->Port->NdisHandle, size, (PVOID *)&block) != NDIS_STATUS_SUCCESS) {
        return FALSE;
    }
    completion = (PDOT11_ASSOCIATION_COMPLETION_PARAMETERS)block;
    completion->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    completion->Header.Revision = DOT11_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1;
    completion->Header.Size = (USHORT)fixed;
    NdisMoveMemory(completion->MacAddr, Peer->MacAddress, sizeof(DOT11_MAC_ADDRESS));
    completion->uStatus = DOT11_ASSOC_STATUS_SUCCESS;
    completion->uBeaconOffset = fixed;
    completion->uBeaconSize = Peer->ElementLength + STATION_BEACON_FIXED_LENGTH;
    completion->AuthAlgo = (DOT11_AUTH_ALGORITHM)settings->AuthAlgorithm;
    completion->UnicastCipher = (DOT11_CIPHER_ALGORITHM)settings->UnicastCipher;
    completion->MulticastCipher = (DOT11_CIPHER_ALGORITHM)settings->GroupCipher;
    completion->uActivePhyListOffset = fixed + STATION_BEACON_FIXED_LENGTH + Peer->ElementLength;
    completion->uActivePhyListSize = sizeof(ULONG);
    completion->DSInfo = DOT11_DS_UNKNOWN;
    beacon = block + fixed;
    // Rebuilds the fixed part of a beacon body: 8 bytes of timestamp, then the interval at 8 and
    // the capability at 10, with the elements following at 12.
    NdisMoveMemory(beacon, &Peer->Timestamp, sizeof(ULONGLONG));
    IbssWrite16(beacon + 8, Peer->BeaconInterval);
    IbssWrite16(beacon + 10, Peer->Capability);
    if (Peer->ElementLength > 0) {
        NdisMoveMemory(beacon + STATION_BEACON_FIXED_LENGTH, Peer->Elements, Peer->ElementLength);
    }
    // Copied as bytes because the offset follows elements of any length and may not be aligned for
    // a ULONG.
    NdisMoveMemory(block + completion->uActivePhyListOffset, &phyId, sizeof(ULONG));

    NdisZeroMemory(&start, sizeof(start));
    start.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    start.Header.Revision = DOT11_ASSOCIATION_START_PARAMETERS_REVISION_1;
    start.Header.Size = sizeof(start);
    NdisMoveMemory(start.MacAddr, Peer->MacAddress, sizeof(DOT11_MAC_ADDRESS));
    start.SSID = settings->DesiredSsid;
    StationIndicateStatus(Station, NDIS_STATUS_DOT11_ASSOCIATION_START, NULL, &start, sizeof(start));
    ProxyIndicateStatus(proxy, TRUE, NDIS_STATUS_DOT11_ASSOCIATION_START, &start, sizeof(start));

    ProxyIndicateStatus(proxy, TRUE, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, block, size);
    StationIndicateStatus(Station, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, NULL, block, size);
    NdisFreeMemory(block, 0, 0);
    return TRUE;
}

// ---- Frames -------------------------------------------------------------------------

static VOID IbssWriteManagementHeader(_Out_writes_(24) PUCHAR Frame, _In_ UCHAR Subtype, _In_ PSTATION_CONTEXT Station,
                                      _In_reads_(6) const UCHAR *Destination)
{
    PHW_PROXY proxy = Station->Port->Proxy;

    // Zeroing leaves the flags, the duration and the sequence control at 0. The BSSID comes from
    // the proxy, so the frame must be built while the proxy still holds the one of this IBSS.
    NdisZeroMemory(Frame, DOT11_HEADER_LENGTH_3ADDR);
    // The type sits in bits 2 and 3 and the subtype in bits 4 to 7. Management is type 0, so a
    // deauthentication, subtype 12, gives 0xC0 and a probe request, subtype 4, gives 0x40.
    Frame[0] = (UCHAR)((DOT11_FC_TYPE_MANAGEMENT << 2) | (Subtype << 4));
    NdisMoveMemory(Frame + DOT11_ADDRESS1_OFFSET, Destination, DOT11_ADDRESS_LENGTH);
    NdisMoveMemory(Frame + DOT11_ADDRESS2_OFFSET, ProxyGetMacAddress(proxy), DOT11_ADDRESS_LENGTH);
    NdisMoveMemory(Frame + DOT11_ADDRESS3_OFFSET, ProxyGetBssid(proxy), DOT11_ADDRESS_LENGTH);
}

static VOID IbssSendDeauthentication(_In_ PSTATION_CONTEXT Station, _In_ PIBSS_PEER Peer)
{
    UCHAR frame[IBSS_DEAUTH_FRAME_LENGTH];

    IbssWriteManagementHeader(frame, DOT11_FC_SUBTYPE_DEAUTHENTICATION, Station, Peer->MacAddress);
    IbssWrite16(frame + DOT11_HEADER_LENGTH_3ADDR, IBSS_DEAUTH_REASON_LEAVING);
    (VOID)PortSendInternalFrame(Station->Port, frame, sizeof(frame));
}

// A probe request to a silent peer: the desired SSID and the peer's basic
// rates. Nothing is sent when the peer has no rates or an element does not fit.
static VOID IbssPeerSendProbeRequest(_In_ PSTATION_CONTEXT Station, _In_ PIBSS_PEER Peer)
{
    PDOT11_SSID ssid = &Station->Settings.DesiredSsid;
    UCHAR frame[IBSS_PROBE_BUFFER_SIZE];
    PUCHAR cursor = frame + DOT11_HEADER_LENGTH_3ADDR;
    USHORT room = IBSS_PROBE_BUFFER_SIZE - DOT11_HEADER_LENGTH_3ADDR;
    DOT11_RATE_SET rates;
    UCHAR first;
    NDIS_STATUS status;

    NdisZeroMemory(&rates, sizeof(rates));
    if (Dot11IeGetRates(Peer->Elements, Peer->ElementLength, TRUE, &rates) != NDIS_STATUS_SUCCESS) {
        return;
    }
    // The length is limited to the size of the array before it is used to read from it.
    if (rates.uRateSetLength > DOT11_RATE_SET_MAX_LENGTH) {
        rates.uRateSetLength = DOT11_RATE_SET_MAX_LENGTH;
    }
    IbssWriteManagementHeader(frame, DOT11_FC_SUBTYPE_PROBE_REQUEST, Station, Peer->MacAddress);
    status = Dot11IeAppend(&cursor, &room, DOT11_INFO_ELEMENT_ID_SSID,
                           (UCHAR)(ssid->uSSIDLength > DOT11_SSID_MAX_LENGTH ? DOT11_SSID_MAX_LENGTH
                                                                             : ssid->uSSIDLength),
                           ssid->ucSSID);
    // The supported-rates element carries at most eight rates and the extended element takes the
    // rest: 12 rates are sent as 8 and 4, while 6 rates need no second element.
    first = (UCHAR)(rates.uRateSetLength > 8 ? 8 : rates.uRateSetLength);
    if (status == NDIS_STATUS_SUCCESS) {
        status = Dot11IeAppend(&cursor, &room, DOT11_INFO_ELEMENT_ID_SUPPORTED_RATES, first, rates.ucRateSet);
    }
    if (status == NDIS_STATUS_SUCCESS && rates.uRateSetLength > 8) {
        status = Dot11IeAppend(&cursor, &room, DOT11_INFO_ELEMENT_ID_EXTD_SUPPORTED_RATES,
                               (UCHAR)(rates.uRateSetLength - 8), rates.ucRateSet + 8);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        return;
    }
    (VOID)PortSendInternalFrame(Station->Port, frame, (USHORT)(cursor - frame));
}

// ---- Life -------------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS IbssInitialize(PSTATION_CONTEXT Station)
{
    NDIS_STATUS status;

    PAGED_CODE();

    Station->Beaconing = FALSE;
    Station->StartRequest = NULL;
    Station->PeerCount = 0;
    Station->NewPeerCount = 0;
    Station->AdhocState = IBSS_STATE_IDLE;
    // The lock comes first because both later failure paths free it. The list, the spin lock and
    // the events need no undoing, so they may be set up in between.
    status = LockOps.Initialize(&Station->PeerListLock, Station->Port->NdisHandle);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    InitializeListHead(&Station->PeerList);
    KeInitializeSpinLock(&Station->AdhocLock);
    // This pointer also marks the ad hoc part as built: IbssRelease does nothing while it is NULL,
    // so the failure path below clears it after freeing the item.
    Station->ConnectWorkItem = NdisAllocateIoWorkItem(Station->Port->NdisHandle);
    if (Station->ConnectWorkItem == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto FreeLock;
    }
    NdisInitializeEvent(&Station->JoinEvent);
    NdisInitializeEvent(&Station->StartEvent);
    NdisInitializeEvent(&Station->StopEvent);

    status = TimerObjectAllocate(Station->Port->NdisHandle, POOL_TAG_STATION, IbssPeerAgingTimer, Station,
                                 &Station->AgingTimer);
    if (status != NDIS_STATUS_SUCCESS) {
        goto FreeWorkItem;
    }
    Station->AgingRunsArmed = 0;
    Station->HardwareRequests = 0;
    return NDIS_STATUS_SUCCESS;

// The labels fall through in reverse order of creation: a timer failure frees the work item and
// then the lock, a work item failure frees the lock alone.
FreeWorkItem:
    NdisFreeIoWorkItem(Station->ConnectWorkItem);
    Station->ConnectWorkItem = NULL;
FreeLock:
    LockOps.Free(&Station->PeerListLock);
    return status;
}

// Frees the peers, the start request, the timer, the work item and the lock. The connect work item
// must have ended and the aging timer must be stopped before this, since both use what is freed
// here; the peer list is therefore walked without its lock.
_Use_decl_annotations_
VOID IbssRelease(PSTATION_CONTEXT Station)
{
    PIBSS_PEER peer;

    PAGED_CODE();

    if (Station->ConnectWorkItem == NULL) {
        return;  // never built, or built and released
    }
    while (!IsListEmpty(&Station->PeerList)) {
        peer = CONTAINING_RECORD(RemoveHeadList(&Station->PeerList), IBSS_PEER, Link);
        IbssPeerFree(peer);
    }
    Station->PeerCount = 0;
    Station->NewPeerCount = 0;
    MemoryFreeIfSet(Station->StartRequest);
    Station->StartRequest = NULL;
    NdisFreeTimerObject(Station->AgingTimer);
    Station->AgingTimer = NULL;
    NdisFreeIoWorkItem(Station->ConnectWorkItem);
    Station->ConnectWorkItem = NULL;
    LockOps.Free(&Station->PeerListLock);
}

// ---- Connect ------------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS IbssConnect(PSTATION_CONTEXT Station)
{
    BOOLEAN scanning;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    PAGED_CODE();

    // The scan flag has a lock of its own, which is released before the ad hoc lock is taken, so
    // the two are not nested here. While the operating system's scan runs the connect is refused
    // and no state has changed.
    KeAcquireSpinLock(&Station->Lock, &Station->LockIrql);
    scanning = (Station->ScanFlags & STATION_SCAN_OS_ACTIVE) != 0;
    KeReleaseSpinLock(&Station->Lock, Station->LockIrql);
    if (scanning) {
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }

    KeAcquireSpinLock(&Station->AdhocLock, &Station->AdhocLockIrql);
    if (Station->AdhocState != IBSS_STATE_IDLE) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        // Test and change under one hold of the lock let a single caller through. A second connect
        // finds the state no longer idle and fails, so the one work item is not queued twice; a
        // reset in progress, which has added ABORT, keeps a connect out in the same way.
        Station->AdhocState |= IBSS_STATE_CONNECTING;
    }
    KeReleaseSpinLock(&Station->AdhocLock, Station->AdhocLockIrql);
    if (status == NDIS_STATUS_SUCCESS) {
        // Success means only that the work was queued. The real outcome comes later with the
        // connection completion that IbssConnectWorkItem indicates.
        NdisQueueIoWorkItem(Station->ConnectWorkItem, IbssConnectWorkItem, Station);
    }
    return status;
}

// Whether a reset has asked the connect to stop.
static BOOLEAN IbssAbortRequested(_In_ PSTATION_CONTEXT Station)
{
    return (IbssState(Station) & IBSS_STATE_ABORT) != 0;
}

// One pass over the candidates: join one, then start beaconing in its IBSS.
static NDIS_STATUS IbssConnectPass(_In_ PSTATION_CONTEXT Station, _In_reads_(Count) PIBSS_PEER *Candidates,
                                   _In_ ULONG Count)
{
    NDIS_STATUS status = STATUS_NOT_FOUND;
    NDIS_STATUS result;
    ULONG i;

    for (i = 0; i < Count; i++) {
        // An abort ends the pass at once, while any other failure moves on to the next candidate.
        // So does a join that succeeds but whose IbssStart fails.
        result = IbssJoin(Station, Candidates[i]);
        if (result == NDIS_STATUS_REQUEST_ABORTED) {
            return result;
        }
        if (result != NDIS_STATUS_SUCCESS) {
            continue;
        }
        Station->Settings.ErpRefresh = TRUE;
        if (IbssStart(Station, Candidates[i], NULL) == NDIS_STATUS_SUCCESS) {
            return NDIS_STATUS_SUCCESS;
        }
    }
    // An empty list and a list on which every candidate failed give the same STATUS_NOT_FOUND; the
    // single failures are not passed on.
    return status;
}

// A new IBSS, when the proxy's values allow one and an SSID is desired.
static NDIS_STATUS IbssConnectNew(_In_ PSTATION_CONTEXT Station, _In_ NDIS_STATUS Failure)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    PHW_PROXY proxy = Station->Port->Proxy;
    DOT11_MAC_ADDRESS bssid;
    NDIS_STATUS status;

    if (ProxyGetCurrentPhyId(proxy) <= ProxyGetAtimWindow(proxy) || settings->DesiredSsid.uSSIDLength == 0) {
        return Failure;
    }
    // When particular BSSIDs are wanted, the first on the list names the new IBSS; otherwise a
    // random one is derived from the own MAC address.
    if (!settings->AnyBssid && settings->DesiredBssidCount > 0) {
        NdisMoveMemory(bssid, settings->DesiredBssidList[0], sizeof(bssid));
    } else {
        Dot11RandomLocalMac(ProxyGetMacAddress(proxy), bssid);
    }
    // The current PHY is kept when the settings allow it. Otherwise the first desired PHY is
    // taken, and a failure to set it ends the connect with that status.
    if (!StationPhyIdAllowed(Station, ProxyGetCurrentPhyId(proxy))) {
        status = ProxySetCurrentPhyId(proxy, settings->DesiredPhyList[0]);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
    }
    return IbssStart(Station, NULL, bssid);
}

// Prepares the port, then tries the known peers as candidates until one is joined, a new IBSS is
// started or a reset aborts. Whatever the result, it runs to the end, indicates start and
// completion and assigns a state without CONNECTING, which IbssReset waits for; an early return
// would leave that wait without an end.
_Use_decl_annotations_
static VOID IbssConnectWorkItem(PVOID Context, NDIS_HANDLE WorkItem)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Context;
    PPORT port = station->Port;
    PIBSS_PEER *candidates = NULL;
    ULONG count = 0;
    BOOLEAN firstPass = TRUE;
    LARGE_INTEGER due;
    NDIS_STATUS status;

    UNREFERENCED_PARAMETER(WorkItem);
    PAGED_CODE();

    ProxyReleaseStaleKeys(port->Proxy);
    // A reset leaves the peers in the state they had, so some may still be ASSOCIATED from the
    // last connection. IbssPeerUpdateAssociation announces an association only for a KNOWN peer,
    // so without this they would not be announced in the new one. No frames are sent.
    IbssDeauthenticateAll(station, FALSE);
    (VOID)ProxySetValue(port->Proxy, port->PacketFilter | IBSS_CONNECT_PACKET_FILTER);

    for (;;) {
        if (firstPass) {
            KeAcquireSpinLock(&station->Lock, &station->LockIrql);
            // Asks the next periodic-scan run to scan, so that fresh peers turn up for later
            // passes. Done once; the retries below do not ask again.
            station->AdhocScanCounter = IBSS_SCAN_COUNTER_NOW;
            KeReleaseSpinLock(&station->Lock, station->LockIrql);
            firstPass = FALSE;
        } else {
            // A retry waits 100 ms and gives up the old copies, because the next pass has to see
            // the peers that beacons have added or changed meanwhile.
            NdisMSleep(IBSS_CONNECT_RETRY_US);
            IbssCandidatesFree(candidates, count);
            candidates = NULL;
            count = 0;
        }
        // A failure here means that memory ran out, and it ends the connect rather than being
        // retried. Finding no candidate is a success with a count of 0.
        status = IbssCandidatesBuild(station, &count, &candidates);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = IbssConnectPass(station, candidates, count);
        // A reset may come after the join last looked for one, so the flag is tested again after
        // the pass, whatever the pass returned.
        if (status != NDIS_STATUS_REQUEST_ABORTED && IbssAbortRequested(station)) {
            status = NDIS_STATUS_REQUEST_ABORTED;
        }
        if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_REQUEST_ABORTED) {
            break;
        }
        // Without a join-only setting one failed pass is enough, and a new IBSS is tried once.
        // With it the loop goes on every 100 ms until a join succeeds, memory runs out or a reset
        // aborts.
        if (!station->Settings.IbssJoinOnly) {
            status = IbssConnectNew(station, status);
            break;
        }
    }
    IbssCandidatesFree(candidates, count);

    // The outcome is settled under the ad hoc lock before it is indicated and
    // never changed afterwards: a success that a reset overtook is undone
    // here and reported aborted, since the reset waits for this item and
    // tears down only a port that ended connected.
    KeAcquireSpinLock(&station->AdhocLock, &station->AdhocLockIrql);
    if (status == NDIS_STATUS_SUCCESS && (station->AdhocState & IBSS_STATE_ABORT) != 0) {
        status = NDIS_STATUS_REQUEST_ABORTED;
    }
    KeReleaseSpinLock(&station->AdhocLock, station->AdhocLockIrql);
    if (status == NDIS_STATUS_REQUEST_ABORTED) {
        // A pass may have started beaconing before the abort was seen, so it is stopped here and
        // the start request is freed with it.
        IbssEndBeaconing(station, TRUE);
    }

    // The start is indicated only now, with the BSSID of the IBSS in use on success and none on
    // failure. The completion has to follow it.
    IbssIndicateConnectionStart(station, (status == NDIS_STATUS_SUCCESS) ? ProxyGetBssid(port->Proxy) : NULL, FALSE);
    IbssIndicateConnectionCompletion(station, status, FALSE);

    KeAcquireSpinLock(&station->AdhocLock, &station->AdhocLockIrql);
    if (status == NDIS_STATUS_SUCCESS) {
        // The count goes up before the timer is set, both under the lock, so that a teardown which
        // takes the lock afterwards finds a count that covers the armed run. The timer must not
        // fire uncounted, because its last run lowers the count.
        InterlockedIncrement(&station->AgingRunsArmed);
        due.QuadPart = IBSS_AGING_PERIOD;
        NdisSetTimerObject(station->AgingTimer, due, 0, NULL);
        // Assigned and not added, so CONNECTING goes, and with it an ABORT that came after the
        // outcome was settled. The waiting reset then finds a plain connected state and tears it
        // down itself.
        station->AdhocState = IBSS_STATE_CONNECTED;
    } else {
        station->AdhocState = IBSS_STATE_IDLE;
    }
    KeReleaseSpinLock(&station->AdhocLock, station->AdhocLockIrql);
}

// ---- Candidates ---------------------------------------------------------------------

_Use_decl_annotations_
VOID IbssCandidatesFree(PIBSS_PEER *Candidates, ULONG Count)
{
    ULONG i;

    if (Candidates == NULL) {
        return;
    }
    // One free per candidate is enough: IbssCandidatesBuild puts the elements in the same block as
    // the peer.
    for (i = 0; i < Count; i++) {
        NdisFreeMemory(Candidates[i], 0, 0);
    }
    NdisFreeMemory(Candidates, 0, 0);
}

// Copies the peers that fit the settings, so that callers can work on them for a long time without
// the peer-list lock. On a failed copy the ones already made are still handed out along with the
// error, so the caller must call IbssCandidatesFree whatever the status.
_Use_decl_annotations_
NDIS_STATUS IbssCandidatesBuild(PSTATION_CONTEXT Station, PULONG Count, PIBSS_PEER **Candidates)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    NDIS_HANDLE handle = Station->Port->NdisHandle;
    RW_LOCK_STATE lockState;
    PLIST_ENTRY entry;
    PIBSS_PEER peer;
    PIBSS_PEER copy;
    PIBSS_PEER *array = NULL;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    *Count = 0;
    *Candidates = NULL;
    LockOps.AcquireRead(&Station->PeerListLock, &lockState);
    // No peers, or a setting that excludes them all, gives an empty result with success and a NULL
    // array.
    if (Station->PeerCount == 0 || settings->ExcludeAll) {
        goto Exit;
    }
    // The array has a slot for each peer on the list, the most that can pass the tests. The lock
    // held from here to the end keeps that count from growing. An array may therefore be returned
    // with a count of 0.
    if (MemoryAllocateZeroed(handle, Station->PeerCount * sizeof(PIBSS_PEER), (PVOID *)&array) !=
        NDIS_STATUS_SUCCESS) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    for (entry = Station->PeerList.Flink; entry != &Station->PeerList; entry = entry->Flink) {
        peer = CONTAINING_RECORD(entry, IBSS_PEER, Link);
        if (!settings->AnyBssid && !IbssBssidDesired(Station, peer->Bssid)) {
            continue;
        }
        // Without a desired SSID this test is left out and peers of any SSID are taken.
        if (settings->DesiredSsid.uSSIDLength != 0 && !IbssPeerSsidMatches(Station, peer)) {
            continue;
        }
        if (!IbssPeerCheckAcceptable(Station, peer)) {
            continue;
        }
        if (MemoryAllocateZeroed(handle, sizeof(IBSS_PEER) + peer->ElementLength, (PVOID *)&copy) !=
            NDIS_STATUS_SUCCESS) {
            // The error is kept but the walk goes on, so peers after this one may still be copied.
            status = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        *copy = *peer;
        // The structure copy also copied the pointer to the live peer's elements. It must be
        // turned to the space behind this copy, or the candidate would read memory that the aging
        // timer may free once the lock is released.
        copy->Elements = (PUCHAR)(copy + 1);
        copy->ElementCapacity = peer->ElementLength;
        if (peer->ElementLength > 0) {
            NdisMoveMemory(copy->Elements, peer->Elements, peer->ElementLength);
        }
        // Replaces the copied list links, which still point into the live peer list.
        InitializeListHead(&copy->Link);
        array[(*Count)++] = copy;
    }
    *Candidates = array;

Exit:
    LockOps.Release(&Station->PeerListLock, &lockState);
    return status;
}

_Use_decl_annotations_
ULONG IbssPhyIdOfType(PSTATION_CONTEXT Station, ULONG PhyType)
{
    // An unknown type is the adapter's one PHY, as the BSS list keeps it.
    if (PhyType == dot11_phy_type_unknown) {
        return 0;
    }
    return StationPhyTypeToId(Station, (DOT11_PHY_TYPE)PhyType);
}

// Decides whether the settings and the hardware allow a peer, cheapest tests first. It also writes
// to the peer: PhyId once the exclusion test is passed, and GroupCipher when an RSNA algorithm is
// in use and the peer's RSN element is accepted. Candidates copied afterwards carry both values.
_Use_decl_annotations_
BOOLEAN IbssPeerCheckAcceptable(PSTATION_CONTEXT Station, PIBSS_PEER Peer)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    PHW_PROXY proxy = Station->Port->Proxy;
    DOT11_RATE_SET rates;
    RSN_IE_INFO info;
    const UCHAR *body;
    UCHAR length;

    if (IbssAddressExcluded(Station, Peer->MacAddress)) {
        return FALSE;
    }
    // The PHY is worked out anew each time, since a later beacon may have changed the capability
    // or the channel.
    Peer->PhyId = IbssPhyIdOfType(Station, ProxyGetBssPhyId(proxy, Peer->Capability, Peer->Channel));
    if (!StationPhyIdAllowed(Station, Peer->PhyId)) {
        return FALSE;
    }
    NdisZeroMemory(&rates, sizeof(rates));
    // A peer whose elements give no rates is refused, as there is nothing to check against the
    // hardware.
    if (Dot11IeGetRates(Peer->Elements, Peer->ElementLength, TRUE, &rates) != NDIS_STATUS_SUCCESS) {
        return FALSE;
    }
    if (rates.uRateSetLength > DOT11_RATE_SET_MAX_LENGTH) {
        rates.uRateSetLength = DOT11_RATE_SET_MAX_LENGTH;
    }
    if (ProxyCheckRates(proxy, Peer->PhyId, rates.ucRateSet, rates.uRateSetLength) != NDIS_STATUS_SUCCESS) {
        return FALSE;
    }
    // A peer that asks for encryption cannot be joined without a unicast cipher: a capability of
    // 0x0012 has the privacy bit 0x0010 set and is refused when the cipher is NONE.
    if ((Peer->Capability & IBSS_CAPABILITY_PRIVACY) != 0 && settings->UnicastCipher == DOT11_CIPHER_ALGO_NONE) {
        return FALSE;
    }
    if (settings->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA || settings->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA_PSK) {
        if (Dot11IeFind(Peer->Elements, Peer->ElementLength, DOT11_INFO_ELEMENT_ID_RSN, &length, &body) !=
                NDIS_STATUS_SUCCESS ||
            Dot11ParseRsnIe(body, DOT11_OUI_RSN, length, &info) != NDIS_STATUS_SUCCESS ||
            !StationCheckRsnIe(Station, &info)) {
            return FALSE;
        }
        // The group cipher is taken from the peer's element and not from the settings, since the
        // group keys in the IBSS have to follow the peer.
        Peer->GroupCipher = Dot11RsnGroupCipher(&info);
    }
    return TRUE;
}

// ---- Peers --------------------------------------------------------------------------

// Reports a change of a peer's association. Peer-list write lock held.
static VOID IbssPeerUpdateAssociation(_In_ PSTATION_CONTEXT Station, _Inout_ PIBSS_PEER Peer)
{
    BOOLEAN match;

    // Outside the connected state the peers are still recorded from their beacons, but none is
    // announced or dropped.
    if (!IbssIsConnected(Station)) {
        return;
    }
    // A peer belongs to us when both its BSSID and its SSID are ours; a beacon that changes either
    // one ends the association.
    match = IbssAddressEqual(Peer->Bssid, ProxyGetBssid(Station->Port->Proxy)) && IbssPeerSsidMatches(Station, Peer);
    if (Peer->State == IBSS_PEER_ASSOCIATED && !match) {
        IbssPeerLeave(Station, Peer, DOT11_ASSOC_STATUS_PEER_DISASSOCIATED + 8, IBSS_PEER_KNOWN);
    } else if (Peer->State == IBSS_PEER_KNOWN && match && IbssPeerCheckAcceptable(Station, Peer)) {
        // The state moves only after the indication went out. A peer in the NEW state takes
        // neither branch, so a beacon alone does not bring it back after a deauthentication;
        // IbssPeerConfirmByData or the aging timer has to make it KNOWN first.
        if (IbssIndicatePeerAssociation(Station, Peer)) {
            Peer->State = IBSS_PEER_ASSOCIATED;
        }
    }
}

// Finds or creates the peer for a beacon's sender, refreshes it from the frame and then lets
// IbssPeerUpdateAssociation judge it. The write lock is held throughout, as the list, the count
// and the peer may all change.
_Use_decl_annotations_
NDIS_STATUS IbssPeerUpdateFromBeacon(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, const UCHAR *Body,
                                     ULONG ElementLength)
{
    const UCHAR *frame = Fragment->Data;
    const UCHAR *elements = Body + STATION_BEACON_FIXED_LENGTH;
    RW_LOCK_STATE lockState;
    PIBSS_PEER peer;
    BOOLEAN created = FALSE;
    PUCHAR buffer;
    UCHAR channel;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    // Checks that the fixed fields and the elements lie within the frame. With the body at 24 and
    // 60 bytes of elements, the frame must have at least 24 + 12 + 60 = 96 bytes.
    if (Fragment->Length < DOT11_HEADER_LENGTH_3ADDR + STATION_BEACON_FIXED_LENGTH ||
        Body < frame + DOT11_HEADER_LENGTH_3ADDR ||
        (ULONG)(Body - frame) + STATION_BEACON_FIXED_LENGTH + ElementLength > Fragment->Length) {
        return NDIS_STATUS_INVALID_LENGTH;
    }

    LockOps.AcquireWrite(&Station->PeerListLock, &lockState);
    peer = IbssFindPeer(Station, frame + DOT11_ADDRESS2_OFFSET);
    if (peer == NULL) {
        // At the limit new senders are turned away, while peers already listed go on being
        // updated. Aging makes room again.
        if (Station->PeerCount >= Station->RegParams->AdhocStationMaxCount ||
            MemoryAllocateZeroed(Station->Port->NdisHandle, sizeof(IBSS_PEER), (PVOID *)&peer) !=
                NDIS_STATUS_SUCCESS) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto Exit;
        }
        // The new peer is not linked until its elements are stored, so that a failure below can
        // simply free it.
        created = TRUE;
        peer->State = IBSS_PEER_KNOWN;
        peer->PhyId = IBSS_PEER_PHY_ID_INITIAL;
        NdisMoveMemory(peer->MacAddress, frame + DOT11_ADDRESS2_OFFSET, sizeof(DOT11_MAC_ADDRESS));
    }

    NdisMoveMemory(peer->Bssid, frame + DOT11_ADDRESS3_OFFSET, sizeof(DOT11_MAC_ADDRESS));
    peer->LastSeen = IbssNow();
    NdisMoveMemory(&peer->Timestamp, Body, sizeof(ULONGLONG));
    peer->BeaconInterval = IbssRead16(Body + 8);
    peer->Capability = IbssRead16(Body + 10);
    // A beacon proves the peer alive, so the count of unanswered probes starts over together with
    // LastSeen.
    peer->Probes = 0;
    if (Dot11IeGetChannel(elements, ElementLength, &channel) != NDIS_STATUS_SUCCESS) {
        // Without a channel in the elements, the channel noted with the received frame is used.
        // Should that be 0 as well, the channel learnt earlier stays.
        channel = (Fragment->Owner != NULL) ? Fragment->Owner->Channel : 0;
    }
    if (channel != 0) {
        peer->Channel = channel;
    }
    // The buffer only grows: after a beacon with 200 bytes of elements, one with 120 reuses it and
    // only ElementLength shrinks. ElementCapacity keeps the real size.
    if (peer->ElementCapacity < ElementLength) {
        buffer = (PUCHAR)NdisAllocateMemoryWithTagPriority(Station->Port->NdisHandle, ElementLength, POOL_TAG_STATION,
                                                           NormalPoolPriority);
        if (buffer == NULL) {
            // A known peer keeps its old elements and their length, although its timestamp,
            // capability and channel are already the new ones.
            status = STATUS_INSUFFICIENT_RESOURCES;
            if (created) {
                NdisFreeMemory(peer, 0, 0);
            }
            goto Exit;
        }
        MemoryFreeIfSet(peer->Elements);
        peer->Elements = buffer;
        peer->ElementCapacity = ElementLength;
    }
    if (ElementLength > 0) {
        NdisMoveMemory(peer->Elements, elements, ElementLength);
    }
    peer->ElementLength = ElementLength;

    if (created) {
        InsertTailList(&Station->PeerList, &peer->Link);
        Station->PeerCount++;
    }
    // Comes after the elements are in place, because the SSID, the rates and the RSN element are
    // read from them.
    IbssPeerUpdateAssociation(Station, peer);

Exit:
    LockOps.Release(&Station->PeerListLock, &lockState);
    return status;
}

// A data frame from a peer that had deauthenticated shows that it is taking part again. The peer
// only becomes KNOWN here; its next matching beacon then makes it associated and indicates that.
_Use_decl_annotations_
VOID IbssPeerConfirmByData(PSTATION_CONTEXT Station, const UCHAR *Frame)
{
    RW_LOCK_STATE lockState;
    PIBSS_PEER peer;

    if (!IbssIsConnected(Station)) {
        return;
    }
    LockOps.AcquireWrite(&Station->PeerListLock, &lockState);
    // NewPeerCount is the number of peers in the NEW state. While it is 0 the list need not be
    // searched for every data frame.
    if (Station->NewPeerCount != 0) {
        peer = IbssFindPeer(Station, Frame + DOT11_ADDRESS2_OFFSET);
        if (peer != NULL && peer->State == IBSS_PEER_NEW) {
            peer->State = IBSS_PEER_KNOWN;
            Station->NewPeerCount--;
        }
    }
    LockOps.Release(&Station->PeerListLock, &lockState);
}

// The unreachable time of an associated peer (100 ns units).
static ULONGLONG IbssUnreachableTime(_In_ PSTATION_CONTEXT Station)
{
    // The time grows with the number of peers. A threshold of 2000 ms with 3 peers gives 8000 ms,
    // or 80,000,000 units; with no peer the 2000 ms are raised to 5000, and with 20 peers the
    // 42000 are cut to 30000. The cast makes the multiplication 64-bit.
    ULONGLONG ms = (ULONGLONG)Station->Settings.UnreachableDetectionThreshold * (Station->PeerCount + 1);

    if (ms < IBSS_UNREACHABLE_MIN_MS) {
        ms = IBSS_UNREACHABLE_MIN_MS;
    } else if (ms > IBSS_UNREACHABLE_MAX_MS) {
        ms = IBSS_UNREACHABLE_MAX_MS;
    }
    return ms * IBSS_100NS_PER_MS;
}

// One aging run: drops excluded and silent peers, lets NEW peers ripen, frees KNOWN peers not
// heard of for too long and sets the timer again. The state is tested once at the start, so a
// teardown that begins during the run does not stop it from re-arming; IbssStopAgingLocked deals
// with that.
_Use_decl_annotations_
VOID IbssPeerAgingTimer(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2, PVOID SystemSpecific3)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)FunctionContext;
    ULONGLONG now = IbssNow();
    ULONGLONG unreachable;
    RW_LOCK_STATE lockState;
    PLIST_ENTRY entry;
    PLIST_ENTRY next;
    PIBSS_PEER peer;
    LARGE_INTEGER due;
    KIRQL irql;

    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);

    KeAcquireSpinLock(&station->AdhocLock, &irql);
    if (station->AdhocState != IBSS_STATE_CONNECTED) {
        // This run ends without re-arming, so it gives up its count. It does so with the lock
        // still held, which IbssStopAgingLocked relies on when it takes the lock a last time.
        InterlockedDecrement(&station->AgingRunsArmed);
        KeReleaseSpinLock(&station->AdhocLock, irql);
        return;
    }
    KeReleaseSpinLock(&station->AdhocLock, irql);

    LockOps.AcquireWrite(&station->PeerListLock, &lockState);
    unreachable = IbssUnreachableTime(station);
    for (entry = station->PeerList.Flink; entry != &station->PeerList; entry = next) {
        // The next entry is taken first because the peer may be unlinked and freed below.
        next = entry->Flink;
        peer = CONTAINING_RECORD(entry, IBSS_PEER, Link);
        // The exclusion list may have changed since the peer was accepted, so it is tested again
        // on each run.
        if (peer->State == IBSS_PEER_ASSOCIATED && IbssAddressExcluded(station, peer->MacAddress)) {
            IbssPeerLeave(station, peer, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS, IBSS_PEER_KNOWN);
        }
        if (peer->State == IBSS_PEER_ASSOCIATED && peer->LastSeen + unreachable < now) {
            // The counter is tested before it is raised: the first two silent runs find 0 and 1
            // and send a probe, the third finds 2 and gives the peer up. A beacon in between sets
            // it back to 0.
            if (peer->Probes++ < IBSS_PROBES_BEFORE_LOST) {
                IbssPeerSendProbeRequest(station, peer);
                continue;
            }
            IbssPeerLeave(station, peer, DOT11_ASSOC_STATUS_UNREACHABLE, IBSS_PEER_KNOWN);
        }
        if (peer->State == IBSS_PEER_NEW) {
            // IbssReceiveAuthentication starts Age at 0, so three runs bring it to 3 and the
            // fourth makes the peer KNOWN again without any data frame.
            if (++peer->Age > IBSS_NEW_PEER_AGE_LIMIT) {
                peer->State = IBSS_PEER_KNOWN;
                station->NewPeerCount--;
            }
        } else if (peer->State == IBSS_PEER_KNOWN &&
                   peer->LastSeen + station->RegParams->BSSEntryExpireTime < now) {
            // A peer that became KNOWN further up in this run can also end here, if it has been
            // silent for longer than BSSEntryExpireTime. That value is compared in the 100 ns
            // units of LastSeen.
            RemoveEntryList(&peer->Link);
            station->PeerCount--;
            IbssPeerFree(peer);
        }
    }
    LockOps.Release(&station->PeerListLock, &lockState);

    // AgingRunsArmed is not raised here: the count this run was armed with passes on to the next
    // one.
    due.QuadPart = IBSS_AGING_PERIOD;
    NdisSetTimerObject(station->AgingTimer, due, 0, NULL);
}

// Answers an open-system authentication request from an associated peer and takes a
// deauthentication as that peer leaving. Other subtypes, frames for another address or BSSID, and
// frames that arrive while not connected are ignored.
_Use_decl_annotations_
VOID IbssReceiveAuthentication(PSTATION_CONTEXT Station, const UCHAR *Frame, ULONG Length)
{
    PHW_PROXY proxy = Station->Port->Proxy;
    UCHAR answer[IBSS_AUTH_FRAME_LENGTH];
    RW_LOCK_STATE lockState;
    PIBSS_PEER peer;
    UCHAR subtype;

    if (Length < IBSS_DEAUTH_FRAME_LENGTH || !IbssIsConnected(Station)) {
        return;
    }
    if (!IbssAddressEqual(Frame + DOT11_ADDRESS3_OFFSET, ProxyGetBssid(proxy)) ||
        !IbssAddressEqual(Frame + DOT11_ADDRESS1_OFFSET, ProxyGetMacAddress(proxy))) {
        return;
    }
    subtype = (UCHAR)((Frame[0] >> 4) & 0x0F);
    if (subtype == DOT11_FC_SUBTYPE_AUTHENTICATION) {
        // Only the first frame of an open-system exchange is answered: algorithm 0 and sequence 1.
        // Our own answers carry sequence 2, so two stations do not answer each other without end.
        if (Length < IBSS_AUTH_FRAME_LENGTH || IbssRead16(Frame + IBSS_AUTH_ALGORITHM_OFFSET) != 0 ||
            IbssRead16(Frame + IBSS_AUTH_SEQUENCE_OFFSET) != 1) {
            return;
        }
        LockOps.AcquireRead(&Station->PeerListLock, &lockState);
        peer = IbssFindPeer(Station, Frame + DOT11_ADDRESS2_OFFSET);
        if (peer != NULL && peer->State == IBSS_PEER_ASSOCIATED) {
            // The answer is built apart: the received frame goes on unchanged.
            NdisMoveMemory(answer, Frame, sizeof(answer));
            // The sender becomes the receiver and the other way round; address 3 stays, as both
            // are in the same IBSS.
            NdisMoveMemory(answer + DOT11_ADDRESS1_OFFSET, Frame + DOT11_ADDRESS2_OFFSET, DOT11_ADDRESS_LENGTH);
            NdisMoveMemory(answer + DOT11_ADDRESS2_OFFSET, Frame + DOT11_ADDRESS1_OFFSET, DOT11_ADDRESS_LENGTH);
            IbssWrite16(answer + DOT11_SEQUENCE_CONTROL_OFFSET, 0);
            IbssWrite16(answer + IBSS_AUTH_SEQUENCE_OFFSET, 2);
            IbssWrite16(answer + IBSS_AUTH_STATUS_OFFSET, 0);
            (VOID)PortSendInternalFrame(Station->Port, answer, sizeof(answer));
        }
        LockOps.Release(&Station->PeerListLock, &lockState);
    } else if (subtype == DOT11_FC_SUBTYPE_DEAUTHENTICATION) {
        LockOps.AcquireWrite(&Station->PeerListLock, &lockState);
        peer = IbssFindPeer(Station, Frame + DOT11_ADDRESS2_OFFSET);
        if (peer != NULL && peer->State == IBSS_PEER_ASSOCIATED) {
            // The peer goes to NEW and not to KNOWN. As KNOWN, a beacon that still matches would
            // make it associated again at once. The write lock is needed here because the state
            // and the count change.
            IbssPeerLeave(Station, peer, DOT11_ASSOC_STATUS_PEER_DISASSOCIATED + 8, IBSS_PEER_NEW);
            peer->Age = 0;
            Station->NewPeerCount++;
        }
        LockOps.Release(&Station->PeerListLock, &lockState);
    }
}

// Every peer becomes KNOWN; with SendFrames the associated ones are told we
// leave. No indication.
static VOID IbssDeauthenticateAll(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN SendFrames)
{
    RW_LOCK_STATE lockState;
    PLIST_ENTRY entry;
    PIBSS_PEER peer;

    LockOps.AcquireWrite(&Station->PeerListLock, &lockState);
    for (entry = Station->PeerList.Flink; entry != &Station->PeerList; entry = entry->Flink) {
        peer = CONTAINING_RECORD(entry, IBSS_PEER, Link);
        // The state is read before it is overwritten below, as only associated peers are sent a
        // frame.
        if (SendFrames && peer->State == IBSS_PEER_ASSOCIATED) {
            IbssSendDeauthentication(Station, peer);
        }
        peer->State = IBSS_PEER_KNOWN;
    }
    // No peer is NEW after the loop, so the count must go to 0 with it.
    Station->NewPeerCount = 0;
    LockOps.Release(&Station->PeerListLock, &lockState);
}

// ---- Disconnect and reset -------------------------------------------------------------

// With the ad hoc spin lock held and the state no longer connected: stops
// the aging runs, releasing the lock while a running one finishes (it sees
// the state and ends without re-arming). Returns with the lock released.
static VOID IbssStopAgingLocked(_In_ PSTATION_CONTEXT Station)
{
    // A successful cancel means that the armed run will not come, so its count is taken back here.
    // When the cancel fails, the run has begun or is about to, and it settles the count itself or
    // re-arms.
    if (NdisCancelTimerObject(Station->AgingTimer)) {
        InterlockedDecrement(&Station->AgingRunsArmed);
    }
    KeReleaseSpinLock(&Station->AdhocLock, Station->AdhocLockIrql);
    // The count falls to 0 either when a run sees the changed state or when the loop cancels a
    // timer that was set again. The lock must be free meanwhile, since the run needs it to read
    // the state.
    while (InterlockedCompareExchange(&Station->AgingRunsArmed, 0, 0) > 0) {
        KeStallExecutionProcessor(IBSS_AGING_POLL_US);
        // A run that saw the port connected re-arms itself once.
        if (NdisCancelTimerObject(Station->AgingTimer)) {
            InterlockedDecrement(&Station->AgingRunsArmed);
        }
    }
    // The run that lowered the count may still be releasing the lock.
    KeAcquireSpinLock(&Station->AdhocLock, &Station->AdhocLockIrql);
    KeReleaseSpinLock(&Station->AdhocLock, Station->AdhocLockIrql);
}

// Stops beaconing; with FreeRequest the start request goes too.
static VOID IbssEndBeaconing(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN FreeRequest)
{
    IbssBssStop(Station);
    if (FreeRequest) {
        MemoryFreeIfSet(Station->StartRequest);
        Station->StartRequest = NULL;
    }
}

// The broadcast DISASSOCIATION (to NDIS too when ToNdis), then idle.
static VOID IbssEndIdle(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN ToNdis)
{
    IbssIndicateDisassociation(Station, IbssBroadcastAddress, DOT11_ASSOC_STATUS_DISASSOCIATED_BY_OS, ToNdis, FALSE);
    IbssSetState(Station, IBSS_STATE_IDLE);
}

// Leaves the IBSS: aging is stopped first, then the peers are told, then beaconing ends, and the
// idle state comes last so that no new connect can start before everything is undone.
_Use_decl_annotations_
NDIS_STATUS IbssDisconnect(PSTATION_CONTEXT Station)
{
    PAGED_CODE();

    KeAcquireSpinLock(&Station->AdhocLock, &Station->AdhocLockIrql);
    if (Station->AdhocState != IBSS_STATE_CONNECTED) {
        KeReleaseSpinLock(&Station->AdhocLock, Station->AdhocLockIrql);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Added to the connected state, so the word no longer equals CONNECTED. From here on beacons
    // bring no new associations and an aging run that starts does not re-arm.
    Station->AdhocState |= IBSS_STATE_DISCONNECTING;
    IbssStopAgingLocked(Station);

    // The frames carry the BSSID held by the proxy, so they go out before beaconing is stopped.
    IbssDeauthenticateAll(Station, TRUE);
    IbssEndBeaconing(Station, TRUE);
    IbssEndIdle(Station, TRUE);
    return NDIS_STATUS_SUCCESS;
}

// Brings the station to idle from any state. Unlike IbssDisconnect it sends no deauthentication
// frames, leaves the peers' states alone and indicates the disassociation to the proxy but not to
// NDIS.
_Use_decl_annotations_
NDIS_STATUS IbssReset(PSTATION_CONTEXT Station, BOOLEAN StationStopping)
{
    BOOLEAN connected;

    PAGED_CODE();

    KeAcquireSpinLock(&Station->AdhocLock, &Station->AdhocLockIrql);
    Station->AdhocState |= IBSS_STATE_ABORT;
    // The connect work item notices ABORT and clears CONNECTING when it ends. The lock is dropped
    // while sleeping, since the item needs it to finish and sleeping is not allowed with a spin
    // lock held.
    while ((Station->AdhocState & IBSS_STATE_CONNECTING) != 0) {
        KeReleaseSpinLock(&Station->AdhocLock, Station->AdhocLockIrql);
        NdisMSleep(IBSS_RESET_POLL_US);
        KeAcquireSpinLock(&Station->AdhocLock, &Station->AdhocLockIrql);
    }
    // Judged after the wait: a connect that ended meanwhile may have connected.
    // The connect's end assigns the whole word: abort again so that an aging
    // run from here on sees the port no longer connected.
    connected = (Station->AdhocState & ~IBSS_STATE_ABORT) == IBSS_STATE_CONNECTED;
    Station->AdhocState |= IBSS_STATE_ABORT;
    if (connected) {
        IbssStopAgingLocked(Station);
    } else {
        KeReleaseSpinLock(&Station->AdhocLock, Station->AdhocLockIrql);
    }
    // A reset that is not part of a stop keeps the start request; when the station stops, it is
    // freed even if nothing was connected.
    if (connected || StationStopping) {
        IbssEndBeaconing(Station, StationStopping);
    }
    // Also clears the ABORT set above. Until then IbssConnect refuses, because the state is not
    // idle.
    IbssEndIdle(Station, FALSE);
    return NDIS_STATUS_SUCCESS;
}

// ---- Association information -------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS IbssQueryAssociationInfo(PSTATION_CONTEXT Station, PDOT11_ASSOCIATION_INFO_LIST List, ULONG BufferLength)
{
    const ULONG head = FIELD_OFFSET(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo);
    PDOT11_ASSOCIATION_INFO_EX info;
    PIBSS_PEER *candidates = NULL;
    ULONG count = 0;
    ULONG i;
    NDIS_STATUS status;

    PAGED_CODE();

    // Lists the peers that fit the settings, not just the associated ones. The copies allow the
    // list to be filled without the peer-list lock.
    status = IbssCandidatesBuild(Station, &count, &candidates);
    if (status != NDIS_STATUS_SUCCESS) {
        IbssCandidatesFree(candidates, count);
        return status;
    }
    for (i = 0; i < count; i++) {
        // Both counters are raised and not set, so the caller has to hand the list over with them
        // at 0.
        List->uTotalNumOfEntries++;
        // The number of entries that would be needed is still counted after the room runs out.
        // With five peers and room for two, two are written, the total says five and the status is
        // a buffer overflow. The first test keeps the subtraction from wrapping.
        if (BufferLength < head || BufferLength - head < (List->uNumOfEntries + 1) * sizeof(DOT11_ASSOCIATION_INFO_EX)) {
            status = NDIS_STATUS_BUFFER_OVERFLOW;
            continue;
        }
        info = &List->dot11AssocInfo[List->uNumOfEntries];
        NdisZeroMemory(info, sizeof(*info));
        NdisMoveMemory(info->PeerMacAddress, candidates[i]->MacAddress, sizeof(DOT11_MAC_ADDRESS));
        NdisMoveMemory(info->BSSID, candidates[i]->Bssid, sizeof(DOT11_MAC_ADDRESS));
        info->usCapabilityInformation = candidates[i]->Capability;
        info->usListenInterval = Station->Settings.ListenInterval;
        // NEW is private to the ad hoc station and is reported as neither authenticated nor
        // associated. The other peer states are passed on by value, so they must keep the numbers
        // of DOT11_ASSOCIATION_STATE.
        info->dot11AssociationState = (candidates[i]->State == IBSS_PEER_NEW)
                                          ? dot11_assoc_state_unauth_unassoc
                                          : (DOT11_ASSOCIATION_STATE)candidates[i]->State;
        List->uNumOfEntries++;
    }
    IbssCandidatesFree(candidates, count);
    return status;
}
