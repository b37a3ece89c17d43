// Ad hoc station: the state of an independent station, its peer list with
// the 2-second aging run and the probes of silent peers, the connect work
// item, disconnect and reset, the association information of its peers and
// the frames it answers (authentication, deauthentication).
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"
#include "device/rx.h"

typedef struct _STATION_CONTEXT STATION_CONTEXT, *PSTATION_CONTEXT;

// IBSS_STATE flags. The end of the connect work item, of a disconnect and of
// a reset assign the whole word; every "connected" test compares the whole
// word with IBSS_STATE_CONNECTED, so a disconnect or reset in progress
// counts as not connected.
#define IBSS_STATE_IDLE          0x01u
#define IBSS_STATE_CONNECTING    0x02u
#define IBSS_STATE_CONNECTED     0x04u
#define IBSS_STATE_DISCONNECTING 0x08u
#define IBSS_STATE_ABORT         0x10u

// IBSS_PEER_STATE. KNOWN and ASSOCIATED double as DOT11_ASSOCIATION_STATE.
#define IBSS_PEER_NEW        0u  // deauthenticated us: waits for its data or three aging runs
#define IBSS_PEER_KNOWN      1u  // heard, not associated
#define IBSS_PEER_ASSOCIATED 3u  // reported associated

// PHY id of a peer entry before its first acceptance check.
#define IBSS_PEER_PHY_ID_INITIAL 5u

// One aging run every 2 s (100 ns units, relative).
#define IBSS_AGING_PERIOD (-20000000LL)

// One ad hoc peer on the station's peer list, from non-paged pool ("QemS"),
// guarded by the peer-list lock. A candidate is a copy of one record with
// its elements behind it in the same block ("QemM").
typedef struct _IBSS_PEER {
    LIST_ENTRY Link;
    ULONG PhyId;                        // written by the acceptance check
    DOT11_MAC_ADDRESS Bssid;            // Address 3 of its last beacon or probe response
    DOT11_MAC_ADDRESS MacAddress;       // its Address 2: the list key
    USHORT BeaconInterval;
    ULONGLONG Timestamp;
    USHORT Capability;
    ULONG ElementLength;
    PUCHAR Elements;                    // its last element block
    ULONG GroupCipher;                  // from its RSN element
    UCHAR Channel;                      // DS Parameter Set, else the receiving channel
    ULONG ElementCapacity;
    ULONG State;                        // IBSS_PEER_*
    ULONG Age;                          // aging runs spent in IBSS_PEER_NEW
    ULONG Probes;                       // probe requests since it was last heard
    ULONGLONG LastSeen;                 // system time of its last beacon or probe response
} IBSS_PEER, *PIBSS_PEER;

// Builds the ad hoc part (peer list and its lock, the ad hoc spin lock, the
// connect work item, the join, start and stop events, the aging timer);
// IbssRelease frees the peers, the start request, the timer, the work item
// and the lock. A failed IbssInitialize leaves nothing allocated. IRQL:
// PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssInitialize(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
VOID IbssRelease(_In_ PSTATION_CONTEXT Station);

// The OS connect of an independent station: NDIS_STATUS_DOT11_MEDIA_IN_USE
// while an OS scan runs, STATUS_INVALID_DEVICE_STATE unless idle; otherwise
// the connect work item is queued and 0 returned (its end is indicated as
// CONNECTION_COMPLETION). IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssConnect(_In_ PSTATION_CONTEXT Station);

// The OS disconnect: STATUS_INVALID_DEVICE_STATE unless connected;
// otherwise stops the aging runs, deauthenticates every associated peer,
// stops beaconing, indicates the broadcast DISASSOCIATION and returns 0.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssDisconnect(_In_ PSTATION_CONTEXT Station);

// Ends the ad hoc part: aborts a running connect and waits for it, and when
// the part is then connected stops the aging runs and beaconing; indicates
// the broadcast DISASSOCIATION to the proxy and leaves the state idle. The
// peers stay listed. StationStopping also frees the start request (the
// station's stop, before its settings are reset and its proxy stops).
// Returns 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssReset(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN StationStopping);

// Beaconing of a started IBSS, around a port pause and restart and at its
// start and stop. IbssBssStart does nothing (0) while beaconing or without a
// start request; otherwise the proxy's start result, a start that ended in
// a proxy reset reported as NDIS_STATUS_REQUEST_ABORTED. IbssBssStop does
// nothing while not beaconing and always ends it. Both wait for the proxy.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID IbssBssStop(_In_ PSTATION_CONTEXT Station);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssBssStart(_In_ PSTATION_CONTEXT Station);

// Fills the list with one entry per candidate peer that fits after the
// 16-byte head, counting the others in uTotalNumOfEntries and answering
// NDIS_STATUS_BUFFER_OVERFLOW for them. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS IbssQueryAssociationInfo(_In_ PSTATION_CONTEXT Station, _Inout_ PDOT11_ASSOCIATION_INFO_LIST List,
                                     _In_ ULONG BufferLength);

// The peers fit to join, in list order: copies (record and elements in one
// block, "QemM") in an array ("QemM") of *Count entries; freed with
// IbssCandidatesFree. 0, or STATUS_INSUFFICIENT_RESOURCES with what was
// built so far. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS IbssCandidatesBuild(_In_ PSTATION_CONTEXT Station, _Out_ PULONG Count,
                                _Outptr_result_maybenull_ PIBSS_PEER **Candidates);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID IbssCandidatesFree(_In_opt_ PIBSS_PEER *Candidates, _In_ ULONG Count);

// Whether a peer suits the station's settings (not excluded, an allowed PHY,
// its basic rates, its privacy and RSN element); writes its PHY id and group
// cipher. Peer-list lock held. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN IbssPeerCheckAcceptable(_In_ PSTATION_CONTEXT Station, _Inout_ PIBSS_PEER Peer);

// The PHY id of a PHY type as the BSS list keeps it: type 0 (unknown) the
// adapter's PHY 0, a listed type its index, any other STATION_PHY_ID_NONE.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
ULONG IbssPhyIdOfType(_In_ PSTATION_CONTEXT Station, _In_ ULONG PhyType);

// A beacon or probe response with the IBSS bit: Body is the frame body
// (from its timestamp), ElementLength the length of its validated elements.
// Lists or updates the sender and reports its association change. 0, or
// STATUS_INSUFFICIENT_RESOURCES when the sender is not listed (the list is
// full or its elements could not be kept). IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS IbssPeerUpdateFromBeacon(_In_ PSTATION_CONTEXT Station, _In_ PRX_FRAGMENT Fragment,
                                     _In_ const UCHAR *Body, _In_ ULONG ElementLength);

// The aging timer's routine (context the station), every 2 s while
// connected: reports excluded peers, probes associated peers silent for the
// unreachable time and reports them lost after two probes, confirms peers
// that deauthenticated us after three runs, drops known peers unheard for
// BSSEntryExpireTime, then re-arms itself. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID IbssPeerAgingTimer(_In_ PVOID SystemSpecific1, _In_ PVOID FunctionContext, _In_ PVOID SystemSpecific2,
                        _In_ PVOID SystemSpecific3);

// An accepted data frame to the own address confirms a sender that
// deauthenticated us. IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID IbssPeerConfirmByData(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(24) const UCHAR *Frame);

// An authentication or deauthentication received in an IBSS; the frame is
// only read. IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID IbssReceiveAuthentication(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(Length) const UCHAR *Frame,
                               _In_ ULONG Length);
