// Station port type: the type context of an extensible station port (the
// operating system's settings, the connection, the station's own scanning,
// the PMKID candidates and the ad hoc part), the type operations that the
// port layer calls, the station defaults, the radio-off handling and the
// station's Native 802.11 attributes with their algorithm-pair lists.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/lock_ops.h"
#include "driver/objects.h"
#include "port/scan.h"

typedef struct _BSS_RECORD BSS_RECORD, *PBSS_RECORD;
typedef struct _BSS_JOIN_PARAMS BSS_JOIN_PARAMS, *PBSS_JOIN_PARAMS;

// List sizes the station offers the operating system.
#define STATION_SCAN_SSID_LIST_SIZE         4
#define STATION_DESIRED_BSSID_LIST_SIZE     8
#define STATION_DESIRED_SSID_LIST_SIZE      4
#define STATION_EXCLUDED_MAC_LIST_SIZE      4
#define STATION_PRIVACY_EXEMPTION_LIST_SIZE 32
#define STATION_KEY_MAPPING_TABLE_SIZE      32
#define STATION_DEFAULT_KEY_TABLE_SIZE      4
#define STATION_PMKID_CACHE_SIZE            3
#define STATION_PER_STA_DEFAULT_KEY_TABLES  32
#define STATION_DESIRED_PHY_LIST_SIZE       5
#define STATION_MULTICAST_CIPHER_LIST_SIZE  6
#define STATION_CANDIDATE_LIST_SIZE         32
#define CONNECT_CANDIDATES_MAX              STATION_CANDIDATE_LIST_SIZE
#define STATION_PMKID_CANDIDATE_LIST_SIZE   3

// Bytes of the association-completion indication kept for a failed allocation.
#define STATION_FALLBACK_INDICATION_SIZE 88

// Connection state (STATION_CONN_STATE).
#define STATION_CONN_IDLE       0
#define STATION_CONN_STOPPING   1
#define STATION_CONN_CONNECTING 2
#define STATION_CONN_CONNECTED  3

// Association state (STATION_ASSOC_STATE).
#define STATION_ASSOC_NONE                  0
#define STATION_ASSOC_IDLE_BETWEEN_ATTEMPTS 1
#define STATION_ASSOC_STARTED               2
#define STATION_ASSOC_JOINING               3
#define STATION_ASSOC_JOINED                4
#define STATION_ASSOC_DEAUTHENTICATED       5
#define STATION_ASSOC_AUTH_SENT             6
#define STATION_ASSOC_AUTHENTICATED         7
#define STATION_ASSOC_DISASSOCIATED         8
#define STATION_ASSOC_ASSOC_SENT            9
#define STATION_ASSOC_ASSOC_ACCEPTED        10
#define STATION_ASSOC_ASSOCIATED            11

// Step time-outs of the authentication and association exchange.
#define STATION_AUTH_TIMEOUT_MS  1000
#define STATION_ASSOC_TIMEOUT_MS 3000

// Scan flags (STATION_SCAN_FLAGS) and reasons (STATION_SCAN_REASON).
#define STATION_SCAN_OS_ACTIVE       0x00000001u
#define STATION_SCAN_PERIODIC_ACTIVE 0x00000010u
#define STATION_SCAN_REASON_NONE     0
#define STATION_SCAN_REASON_LINK     3
#define STATION_SCAN_REASON_RADIO_OFF 4

// The connection candidates: referenced BSS records in order of preference.
typedef struct _CONNECT_CANDIDATES {
    PBSS_RECORD Records[STATION_CANDIDATE_LIST_SIZE];
    ULONG Count;
    ULONG Index;                        // the candidate being tried
} CONNECT_CANDIDATES;

// The settings the operating system makes by OID; zeroed as a whole and
// refilled by StationSetDefaults.
typedef struct _STATION_SETTINGS {
    ULONG DesiredBssType;               // DOT11_BSS_TYPE: 1 infrastructure or 2 independent
    DOT11_SSID DesiredSsid;
    DOT11_MAC_ADDRESS ExcludedMacList[STATION_EXCLUDED_MAC_LIST_SIZE];
    ULONG ExcludedMacCount;
    BOOLEAN ExcludeAll;                 // the excluded list is exactly the broadcast address
    DOT11_MAC_ADDRESS DesiredBssidList[STATION_DESIRED_BSSID_LIST_SIZE];
    ULONG DesiredBssidCount;
    BOOLEAN AnyBssid;                   // the desired list is exactly the broadcast address
    ULONG DesiredPhyList[STATION_DESIRED_PHY_LIST_SIZE];
    ULONG DesiredPhyCount;
    ULONG ActivePhyId;
    DOT11_PMKID_ENTRY PmkidCache[STATION_PMKID_CACHE_SIZE];
    ULONG PmkidCount;
    ULONG AuthAlgorithm;                // DOT11_AUTH_ALGORITHM
    ULONG UnicastCipher;                // DOT11_CIPHER_ALGORITHM
    ULONG MulticastCiphers[STATION_MULTICAST_CIPHER_LIST_SIZE];
    ULONG MulticastCipherCount;
    ULONG GroupCipher;                  // the one enabled multicast cipher, 0 when several are
    ULONG UnreachableDetectionThreshold;  // milliseconds
    BOOLEAN ExcludeUnencrypted;
    // Owned copy laid out as DOT11_PRIVACY_EXEMPTION_LIST: the entry count in
    // uNumOfEntries, the capacity in uTotalNumOfEntries.
    PDOT11_PRIVACY_EXEMPTION_LIST PrivacyExemptionList;
    BOOLEAN AidFlagged;                 // the last association response's AID had both top bits set
    USHORT Aid;
    USHORT ListenInterval;
    ULONG PowerMgmtLevel;               // last level applied by OID_DOT11_POWER_MGMT_REQUEST
    BOOLEAN IbssJoinOnly;
    DOT11_MAC_ADDRESS AssociationBssid;
    // One owned block shared by the association and IBSS parameters; the later set replaces it.
    PUCHAR ExtraElements;
    ULONG ExtraElementsLength;
    BOOLEAN MediaStreaming;
    BOOLEAN UnicastUseGroup;
    BOOLEAN HiddenNetwork;
    BOOLEAN SafeMode;
    BOOLEAN ErpRefresh;                 // apply the AP's ERP protection bit from its next beacon
} STATION_SETTINGS, *PSTATION_SETTINGS;

// The type context of a station port. The port layer never reads inside it.
typedef struct _STATION_CONTEXT {
    PPORT Port;                         // owning port
    PSTATION_REG_PARAMS RegParams;      // the adapter's station block, not freed here

    // Ad hoc group.
    LIST_ENTRY PeerList;                // IBSS_PEERs heard
    ULONG PeerCount;
    ULONG NewPeerCount;                 // peers in IBSS_PEER_NEW
    RW_LOCK PeerListLock;               // guards the peer list; taken only through LockOps
    KSPIN_LOCK AdhocLock;               // guards AdhocState
    KIRQL AdhocLockIrql;
    ULONG AdhocState;                   // IBSS_STATE flags
    BOOLEAN Beaconing;                  // the IBSS has been started in hardware
    PBSS_JOIN_PARAMS StartRequest;      // the prepared IBSS start request, owned
    NDIS_HANDLE AgingTimer;             // the 2-second peer aging timer
    LONG volatile AgingRunsArmed;       // queued aging-timer runs
    NDIS_HANDLE ConnectWorkItem;        // runs the ad hoc connect
    NDIS_EVENT JoinEvent;               // set when a hardware join completes
    ULONG JoinStatus;
    PBSS_JOIN_PARAMS JoinRequest;       // the join request in flight
    ULONG StartStatus;
    ULONG StopStatus;
    NDIS_EVENT StartEvent;
    NDIS_EVENT StopEvent;
    LONG volatile HardwareRequests;     // BSS start and stop requests in flight at the proxy

    // Settings group.
    STATION_SETTINGS Settings;

    // Connection group.
    LONG volatile BusyCount;            // connect, roam, radio-off, excluded-list and step-timer work
    KMUTEX Mutex;                       // serialises stopping the connection
    // The station spin lock guards the two states, the current BSS, the
    // candidates and the scan fields below.
    KSPIN_LOCK Lock;
    KIRQL LockIrql;
    ULONG AssocState;                   // STATION_ASSOC_*
    USHORT SavedDeauthReason;           // of a deauthentication received during an attempt
    USHORT ExpectedAuthSequence;        // next authentication transaction number expected
    ULONG ConnState;                    // STATION_CONN_*
    ULONG PreviousConnState;
    PBSS_RECORD CurrentBss;             // the AP being joined or associated; one reference held
    CONNECT_CANDIDATES Candidates;
    PUCHAR FallbackIndication;          // STATION_FALLBACK_INDICATION_SIZE bytes
    NDIS_HANDLE AuthTimer;              // one-shot step timers
    NDIS_HANDLE AssocTimer;
    BOOLEAN LinkQualityIndicationsOn;   // the AP's beacons are answered with link-quality indications
    UCHAR LastApChannel;                // channel of the AP left at radio off
    PBSS_JOIN_PARAMS JoinInFlight;      // the infrastructure join request being completed
    BOOLEAN OneChannelRescan;           // the next periodic scan scans only LastApChannel

    // Scan group.
    PVOID OsScanRequestId;              // RequestId of the pending OID_DOT11_SCAN_REQUEST
    SCAN_PARAMS OsScanParams;           // private copy of the OS request, its length, throttle bypass
    NDIS_HANDLE PeriodicScanTimer;      // routine StationScanTimer
    SCAN_PARAMS PeriodicScanParams;     // the reusable 96-byte request and one-entry channel list
    ULONG ScanFlags;                    // STATION_SCAN_*, changed under Lock
    LONG volatile ScanPauseCount;       // 1 after initialisation; periodic scans run only at 0
    ULONG AdhocScanCounter;             // timer runs since the last ad hoc periodic scan
    LONGLONG LastScanStart;             // system time of the last scan start, 0 after a flush
    ULONG ScanReason;                   // STATION_SCAN_REASON_*
    BOOLEAN ScanWithDesiredSsid;        // periodic scans carry the desired SSID

    // PMKID group.
    LONGLONG LastCandidateUpdate;       // system time of the last candidate refresh
    ULONG PmkidCandidateCount;
    DOT11_BSSID_CANDIDATE PmkidCandidates[STATION_PMKID_CANDIDATE_LIST_SIZE];

    // Counters: data frames dropped for exclude-unencrypted.
    ULONGLONG ExcludedUnicastCount;
    ULONGLONG ExcludedMulticastCount;

    // The beacon-loss disconnect, handed to PASSIVE_LEVEL: one work item,
    // counted apart from the busy count.
    NDIS_HANDLE DisconnectWorkItem;
    LONG volatile DisconnectQueued;     // 1 from the queueing to the end of the work item
} STATION_CONTEXT, *PSTATION_CONTEXT;

// Builds a pair list for a BSS type into a DOT11_AUTH_CIPHER_PAIR_LIST.
typedef NDIS_STATUS (*STATION_PAIR_BUILDER)(_In_ PPORT Port, _In_ ULONG BssType,
                                            _Out_writes_bytes_(ListLength) PDOT11_AUTH_CIPHER_PAIR_LIST List,
                                            _In_ ULONG ListLength);

// Allocates the zeroed context, links it both ways with the port and puts
// the port in extensible-station mode, PORT_STATE_INIT. 0 or
// STATUS_INSUFFICIENT_RESOURCES. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationAllocate(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_ PADAPTER Adapter, _In_ PPORT Port);

// Sets the defaults, builds the disconnect work item, the ad hoc, scan and
// connection parts, chooses the default security and installs the station's
// handlers. A failure undoes the earlier steps and returns the status.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationInitialize(_In_ PPORT Port, _In_opt_ PSTATION_REG_PARAMS RegParams);

// Frees the privacy exemption list and the extra elements, then gives the
// settings their defaults; also the scan-with-SSID flag and the excluded
// counters. Authentication and ciphers stay 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationSetDefaults(_In_ PSTATION_CONTEXT Station);

// Type pause: stops the scans, waits for the station's work in progress and
// the beacon-loss disconnect, stops beaconing of a running IBSS; returns the
// base pause's status. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationPause(_In_ PPORT Port);

// Type restart: resumes the scans, beacons again in a running IBSS; returns
// the base restart's status. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationRestart(_In_ PPORT Port);

// Stops the connection without sending frames and restores the defaults.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationStop(_In_ PPORT Port);

// Releases whatever of the station's parts is present and frees the
// context; also after a failed start. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationFree(_In_ PPORT Port);

// D0 does nothing; any other state turns the radio off. Returns 0.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationSetPowerState(_In_ PPORT Port, _In_ NDIS_DEVICE_POWER_STATE PowerState);

// Auto-configuration 0 in network-monitor mode, 3 in any other. Returns 0.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationSetOperationMode(_In_ PPORT Port, _In_ ULONG OperationMode);

// Leaves the associated AP (frames and a DISASSOCIATION indication) so that
// the next periodic scan is a forced scan of its channel only; otherwise
// marks the next scan as one after a radio-off. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID StationRadioOff(_In_ PSTATION_CONTEXT Station);

// Leaves the BSS the station was associated with and taken out of the
// context: marks it not associated, leaves it with the frames and the
// DISASSOCIATION indication, with AgeOut makes candidate searches treat it as
// aged out, and gives back the station's reference. IRQL: <= DISPATCH_LEVEL,
// station spin lock not held.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID StationLeaveAssociatedBss(_In_ PSTATION_CONTEXT Station, _In_ PBSS_RECORD Bss, _In_ BOOLEAN AgeOut);

// Hangs the extensible-station block (revision 3, with its five pair
// arrays) on the Native 802.11 attributes and sets OpModeCapability; the
// port's proxy answers the capability questions. StationAttributesFree
// frees what is there and clears the pointer. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationAttributesBuild(_In_ PPORT Port, _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

_IRQL_requires_(PASSIVE_LEVEL)
VOID StationAttributesFree(_In_ PPORT Port, _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

// Fill a pair list for the BSS type (1 infrastructure, anything else ad
// hoc) from the hardware's ciphers: uTotalNumOfEntries is always the number
// of pairs; a list shorter than 12 + 8 x that number gets no entries and
// NDIS_STATUS_BUFFER_OVERFLOW. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationBuildUnicastPairs(_In_ PPORT Port, _In_ ULONG BssType,
                                     _Out_writes_bytes_(ListLength) PDOT11_AUTH_CIPHER_PAIR_LIST List,
                                     _In_ ULONG ListLength);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS StationBuildMulticastPairs(_In_ PPORT Port, _In_ ULONG BssType,
                                       _Out_writes_bytes_(ListLength) PDOT11_AUTH_CIPHER_PAIR_LIST List,
                                       _In_ ULONG ListLength);

// Builds one pair array with the builder: hands back a block holding only
// the pairs (pool tag "QemS", freed with NdisFreeMemory by the caller) and
// their number. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS StationBuildAlgorithmPairs(_In_ PPORT Port, _In_ ULONG BssType, _In_ STATION_PAIR_BUILDER Builder,
                                       _Outptr_result_maybenull_ PDOT11_AUTH_CIPHER_PAIR *Pairs, _Out_ PULONG Count);

// Does nothing; a no-op hook for any pointer. IRQL: any.
VOID NullRoutine(_In_opt_ PVOID Context);
