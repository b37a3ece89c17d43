// Station port type: the type operations the port layer calls, the station
// defaults, radio off, and the Native 802.11 station attributes.
#include "station/station_type.h"

#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/bss_list.h"
#include "port/port.h"
#include "sharing/proxy_interface.h"
#include "station/station_adhoc.h"
#include "station/station_connect.h"
#include "station/station_hooks.h"
#include "station/station_method.h"
#include "station/station_oid.h"
#include "station/station_scan.h"

// What a supported pair needs of the hardware.
#define PAIR_NEEDS_WEP        0x1u  // WEP-40 or WEP-104
#define PAIR_NEEDS_TKIP       0x2u
#define PAIR_NEEDS_CCMP       0x4u
// Both capability answers set this bit, so a row can ask for "TKIP or CCMP" with one flag. The
// plain AND test in StationBuildPairs could not express that choice with the two separate bits.
#define PAIR_NEEDS_RSN_CIPHER 0x8u  // TKIP or CCMP

// One authentication and cipher pair with its hardware condition. The row order in the tables is
// the order in which the pairs are reported.
typedef struct _STATION_PAIR_ROW {
    ULONG Auth;
    ULONG Cipher;
    // PAIR_NEEDS_* bits that must all be present. With 0 the pair is offered on any hardware,
    // which is why each table yields at least its open, unencrypted row.
    ULONG Needs;
} STATION_PAIR_ROW;

// Infrastructure unicast pairs. WPA and RSNA appear here only with TKIP or CCMP, and WEP only with
// open and shared-key authentication. On hardware with every cipher all 15 rows are offered;
// without CCMP the last four drop out and 11 remain.
static const STATION_PAIR_ROW InfraUnicastPairs[] = {
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE, 0},
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP40, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP40, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP104, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP104, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_WPA, DOT11_CIPHER_ALGO_TKIP, PAIR_NEEDS_TKIP},
    {DOT11_AUTH_ALGO_WPA_PSK, DOT11_CIPHER_ALGO_TKIP, PAIR_NEEDS_TKIP},
    {DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_TKIP, PAIR_NEEDS_TKIP},
    {DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_TKIP, PAIR_NEEDS_TKIP},
    {DOT11_AUTH_ALGO_WPA, DOT11_CIPHER_ALGO_CCMP, PAIR_NEEDS_CCMP},
    {DOT11_AUTH_ALGO_WPA_PSK, DOT11_CIPHER_ALGO_CCMP, PAIR_NEEDS_CCMP},
    {DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_CCMP, PAIR_NEEDS_CCMP},
    {DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, PAIR_NEEDS_CCMP},
};

// The ad hoc unicast and multicast lists are the same pairs.
static const STATION_PAIR_ROW AdhocPairs[] = {
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE, 0},
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP40, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP104, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, PAIR_NEEDS_CCMP},
};

// Infrastructure multicast pairs. Unlike the unicast table, this one pairs WPA and RSNA with
// WEP-40 and WEP-104, because the group cipher of such a network may be WEP while its unicast
// cipher is TKIP or CCMP. Those rows therefore need both the WEP bit and the RSN cipher bit.
static const STATION_PAIR_ROW InfraMulticastPairs[] = {
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE, 0},
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP40, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP40, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_WPA, DOT11_CIPHER_ALGO_WEP40, PAIR_NEEDS_WEP | PAIR_NEEDS_RSN_CIPHER},
    {DOT11_AUTH_ALGO_WPA_PSK, DOT11_CIPHER_ALGO_WEP40, PAIR_NEEDS_WEP | PAIR_NEEDS_RSN_CIPHER},
    {DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_WEP40, PAIR_NEEDS_WEP | PAIR_NEEDS_RSN_CIPHER},
    {DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_WEP40, PAIR_NEEDS_WEP | PAIR_NEEDS_RSN_CIPHER},
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP104, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP104, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_WPA, DOT11_CIPHER_ALGO_WEP104, PAIR_NEEDS_WEP | PAIR_NEEDS_RSN_CIPHER},
    {DOT11_AUTH_ALGO_WPA_PSK, DOT11_CIPHER_ALGO_WEP104, PAIR_NEEDS_WEP | PAIR_NEEDS_RSN_CIPHER},
    {DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_WEP104, PAIR_NEEDS_WEP | PAIR_NEEDS_RSN_CIPHER},
    {DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_WEP104, PAIR_NEEDS_WEP | PAIR_NEEDS_RSN_CIPHER},
    {DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP, PAIR_NEEDS_WEP},
    {DOT11_AUTH_ALGO_WPA, DOT11_CIPHER_ALGO_TKIP, PAIR_NEEDS_TKIP},
    {DOT11_AUTH_ALGO_WPA_PSK, DOT11_CIPHER_ALGO_TKIP, PAIR_NEEDS_TKIP},
    {DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_TKIP, PAIR_NEEDS_TKIP},
    {DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_TKIP, PAIR_NEEDS_TKIP},
    {DOT11_AUTH_ALGO_WPA, DOT11_CIPHER_ALGO_CCMP, PAIR_NEEDS_CCMP},
    {DOT11_AUTH_ALGO_WPA_PSK, DOT11_CIPHER_ALGO_CCMP, PAIR_NEEDS_CCMP},
    {DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_CCMP, PAIR_NEEDS_CCMP},
    {DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, PAIR_NEEDS_CCMP},
};

// Bytes of a pair list's head before its entries.
#define PAIR_LIST_HEAD FIELD_OFFSET(DOT11_AUTH_CIPHER_PAIR_LIST, AuthCipherPairs)

// The probe list StationBuildAlgorithmPairs sizes the array with.
#define PAIR_PROBE_LENGTH 20

_Use_decl_annotations_
VOID NullRoutine(PVOID Context)
{
    UNREFERENCED_PARAMETER(Context);
}

// Fills the list with the rows the hardware can serve, in table order.
static NDIS_STATUS StationBuildPairs(_In_ PPORT Port, _In_ ULONG BssType, _In_reads_(RowCount) const STATION_PAIR_ROW *Rows,
                                     _In_ ULONG RowCount, _Out_writes_bytes_(ListLength) PDOT11_AUTH_CIPHER_PAIR_LIST List,
                                     _In_ ULONG ListLength)
{
    // Collects the PAIR_NEEDS_* bits the hardware satisfies. List must have room for at least its
    // 12-byte head, since both counts are written before ListLength is checked. The list's Header
    // is not filled in here.
    ULONG have = 0;
    ULONG count = 0;
    ULONG i;

    // One answer covers WEP-40, WEP-104 and TKIP.
    if (ProxyIsCapable(Port->Proxy)) {
        have |= PAIR_NEEDS_WEP | PAIR_NEEDS_TKIP | PAIR_NEEDS_RSN_CIPHER;
    }
    // CCMP is asked for per BSS type, so the same adapter can offer it for infrastructure and not
    // for ad hoc, or the reverse.
    if (ProxyIsCcmpSupported(Port->Proxy, BssType)) {
        have |= PAIR_NEEDS_CCMP | PAIR_NEEDS_RSN_CIPHER;
    }
    // The first pass only counts, so that the total can be reported even when the entries do not
    // fit.
    for (i = 0; i < RowCount; i++) {
        // A row passes when no needed bit is missing. With only CCMP present, have is 0xC: a WPA
        // and WEP-40 multicast row needs 0x9, leaves 0x1 and is skipped, while a CCMP row needs
        // 0x4, leaves 0 and is kept.
        if ((Rows[i].Needs & ~have) == 0) {
            count++;
        }
    }
    // Set before the length check so that a caller that gets the overflow status sees zero entries
    // beside the true total.
    List->uNumOfEntries = 0;
    List->uTotalNumOfEntries = count;
    // The sum is done in 64 bits so it cannot wrap. For 15 pairs it is 12 + 8 x 15 = 132 bytes: a
    // length of 131 returns the overflow status with no entry written, and 132 is enough.
    if ((ULONGLONG)ListLength < (ULONGLONG)PAIR_LIST_HEAD + (ULONGLONG)sizeof(DOT11_AUTH_CIPHER_PAIR) * count) {
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // From here count is the next free slot. The second pass must use the same test as the first,
    // or it could write more entries than the length check allowed for.
    count = 0;
    for (i = 0; i < RowCount; i++) {
        if ((Rows[i].Needs & ~have) == 0) {
            List->AuthCipherPairs[count].AuthAlgoId = (DOT11_AUTH_ALGORITHM)Rows[i].Auth;
            List->AuthCipherPairs[count].CipherAlgoId = (DOT11_CIPHER_ALGORITHM)Rows[i].Cipher;
            count++;
        }
    }
    List->uNumOfEntries = count;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationBuildUnicastPairs(PPORT Port, ULONG BssType, PDOT11_AUTH_CIPHER_PAIR_LIST List, ULONG ListLength)
{
    // Any other BSS type value, not just independent, falls through to the ad hoc table. BssType
    // is still passed on because the CCMP question depends on it.
    if (BssType == dot11_BSS_type_infrastructure) {
        return StationBuildPairs(Port, BssType, InfraUnicastPairs, ARRAYSIZE(InfraUnicastPairs), List, ListLength);
    }
    return StationBuildPairs(Port, BssType, AdhocPairs, ARRAYSIZE(AdhocPairs), List, ListLength);
}

_Use_decl_annotations_
NDIS_STATUS StationBuildMulticastPairs(PPORT Port, ULONG BssType, PDOT11_AUTH_CIPHER_PAIR_LIST List, ULONG ListLength)
{
    // Only infrastructure has a multicast table of its own. For ad hoc this returns the same pairs
    // as StationBuildUnicastPairs.
    if (BssType == dot11_BSS_type_infrastructure) {
        return StationBuildPairs(Port, BssType, InfraMulticastPairs, ARRAYSIZE(InfraMulticastPairs), List, ListLength);
    }
    return StationBuildPairs(Port, BssType, AdhocPairs, ARRAYSIZE(AdhocPairs), List, ListLength);
}

// Calls the builder twice: first with a small stack buffer to learn the total, then with a block
// of exactly that size. On any failure the outputs stay NULL and 0, so the caller has nothing to
// free.
_Use_decl_annotations_
NDIS_STATUS StationBuildAlgorithmPairs(PPORT Port, ULONG BssType, STATION_PAIR_BUILDER Builder,
                                       PDOT11_AUTH_CIPHER_PAIR *Pairs, PULONG Count)
{
    UCHAR probe[PAIR_PROBE_LENGTH];
    PDOT11_AUTH_CIPHER_PAIR_LIST list;
    ULONG length;
    NDIS_STATUS status;

    PAGED_CODE();

    *Pairs = NULL;
    *Count = 0;
    // The probe has room for the 12-byte head and one 8-byte pair.
    NdisZeroMemory(probe, sizeof(probe));
    status = Builder(Port, BssType, (PDOT11_AUTH_CIPHER_PAIR_LIST)probe, sizeof(probe));
    // Overflow is the normal answer here, as the total is valid in that case too. Success means
    // that the one pair fitted in the probe. Anything else leaves no total to rely on.
    if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_BUFFER_OVERFLOW) {
        return status;
    }
    // The builders' tables bound the total, so the length cannot wrap.
    length = PAIR_LIST_HEAD + sizeof(DOT11_AUTH_CIPHER_PAIR) * ((PDOT11_AUTH_CIPHER_PAIR_LIST)probe)->uTotalNumOfEntries;
    list = (PDOT11_AUTH_CIPHER_PAIR_LIST)NdisAllocateMemoryWithTagPriority(Port->NdisHandle, length, POOL_TAG_STATION,
                                                                           NormalPoolPriority);
    if (list == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(list, length);
    // The hardware is asked again in this call. If more pairs were supported now than at the
    // probe, the block would be too short and the overflow status would go back to the caller
    // after the block is freed.
    status = Builder(Port, BssType, list, length);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(list, 0, 0);
        return status;
    }
    // The block keeps only the pairs, moved down over the list's head.
    *Count = list->uNumOfEntries;
    // Source and destination lie in the same block, 12 bytes apart, so they overlap as soon as
    // there are two pairs; a copy that does not allow overlap could corrupt them. The count has to
    // be read before this, because the move overwrites the head that holds it.
    RtlMoveMemory(list, list->AuthCipherPairs, sizeof(DOT11_AUTH_CIPHER_PAIR) * list->uNumOfEntries);
    *Pairs = (PDOT11_AUTH_CIPHER_PAIR)list;
    return NDIS_STATUS_SUCCESS;
}

// Allocates the station block, copies the list and table sizes from the station's capability
// answer and then builds the five pair arrays. On success the caller owns the block and must
// release it with StationAttributesFree. If the block itself cannot be allocated, the pointer in
// Attributes is not written.
_Use_decl_annotations_
NDIS_STATUS StationAttributesBuild(PPORT Port, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    PDOT11_EXTSTA_ATTRIBUTES extSta;
    DOT11_EXTSTA_CAPABILITY capability;
    ULONG bytesWritten;
    ULONG bytesNeeded;
    NDIS_STATUS status;

    PAGED_CODE();

    Attributes->OpModeCapability = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    extSta = (PDOT11_EXTSTA_ATTRIBUTES)NdisAllocateMemoryWithTagPriority(
        Port->NdisHandle, DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_3, POOL_TAG_PORT, NormalPoolPriority);
    if (extSta == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The zeroing matters for cleanup: an array not yet built is NULL, and StationAttributesFree
    // skips it.
    NdisZeroMemory(extSta, DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_3);
    Attributes->ExtSTAAttributes = extSta;

    extSta->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    extSta->Header.Revision = DOT11_EXTSTA_ATTRIBUTES_REVISION_3;
    extSta->Header.Size = DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_3;
    (VOID)StationQueryExtStaCapability(Port, &capability, sizeof(capability), &bytesWritten, &bytesNeeded);
    extSta->uScanSSIDListSize = capability.uScanSSIDListSize;
    extSta->uDesiredBSSIDListSize = capability.uDesiredBSSIDListSize;
    extSta->uDesiredSSIDListSize = capability.uDesiredSSIDListSize;
    extSta->uExcludedMacAddressListSize = capability.uExcludedMacAddressListSize;
    extSta->uPrivacyExemptionListSize = capability.uPrivacyExemptionListSize;
    extSta->uKeyMappingTableSize = capability.uKeyMappingTableSize;
    extSta->uDefaultKeyTableSize = capability.uDefaultKeyTableSize;
    extSta->uWEPKeyValueMaxLength = capability.uWEPKeyValueMaxLength;
    extSta->uPMKIDCacheSize = capability.uPMKIDCacheSize;
    extSta->uMaxNumPerSTADefaultKeyTables = capability.uMaxNumPerSTADefaultKeyTables;
    extSta->bMFPCapable = TRUE;

    // Runs once; a break leads to the common cleanup below. If the third array fails, for example,
    // the first two are freed there and the other pointers are still NULL.
    do {
        status = StationBuildAlgorithmPairs(Port, dot11_BSS_type_infrastructure, StationBuildUnicastPairs,
                                            &extSta->pInfraSupportedUcastAlgoPairs,
                                            &extSta->uInfraNumSupportedUcastAlgoPairs);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = StationBuildAlgorithmPairs(Port, dot11_BSS_type_infrastructure, StationBuildMulticastPairs,
                                            &extSta->pInfraSupportedMcastAlgoPairs,
                                            &extSta->uInfraNumSupportedMcastAlgoPairs);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = StationBuildAlgorithmPairs(Port, dot11_BSS_type_independent, StationBuildUnicastPairs,
                                            &extSta->pAdhocSupportedUcastAlgoPairs,
                                            &extSta->uAdhocNumSupportedUcastAlgoPairs);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        // The management-frame multicast list offers the ad hoc unicast pairs.
        status = StationBuildAlgorithmPairs(Port, dot11_BSS_type_independent, StationBuildUnicastPairs,
                                            &extSta->pInfraSupportedMcastMgmtAlgoPairs,
                                            &extSta->uInfraNumSupportedMcastMgmtAlgoPairs);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = StationBuildAlgorithmPairs(Port, dot11_BSS_type_independent, StationBuildMulticastPairs,
                                            &extSta->pAdhocSupportedMcastAlgoPairs,
                                            &extSta->uAdhocNumSupportedMcastAlgoPairs);
    } while (FALSE);

    if (status != NDIS_STATUS_SUCCESS) {
        // This works only because the block was attached to Attributes before the first array was
        // built. It also clears that pointer, so a failed build leaves no dangling block behind.
        StationAttributesFree(Port, Attributes);
    }
    return status;
}

// Frees one pair array that is present and clears it with its count.
static VOID StationFreePairs(_Inout_ PDOT11_AUTH_CIPHER_PAIR *Pairs, _Out_ PULONG Count)
{
    if (*Pairs != NULL) {
        NdisFreeMemory(*Pairs, 0, 0);
        *Pairs = NULL;
    }
    *Count = 0;
}

// Frees the five arrays before the block that holds their pointers. It accepts a partly built
// block, and a second call finds the cleared pointer and returns.
_Use_decl_annotations_
VOID StationAttributesFree(PPORT Port, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    PDOT11_EXTSTA_ATTRIBUTES extSta = Attributes->ExtSTAAttributes;

    UNREFERENCED_PARAMETER(Port);
    PAGED_CODE();

    if (extSta == NULL) {
        return;
    }
    StationFreePairs(&extSta->pInfraSupportedUcastAlgoPairs, &extSta->uInfraNumSupportedUcastAlgoPairs);
    StationFreePairs(&extSta->pInfraSupportedMcastAlgoPairs, &extSta->uInfraNumSupportedMcastAlgoPairs);
    StationFreePairs(&extSta->pAdhocSupportedUcastAlgoPairs, &extSta->uAdhocNumSupportedUcastAlgoPairs);
    StationFreePairs(&extSta->pInfraSupportedMcastMgmtAlgoPairs, &extSta->uInfraNumSupportedMcastMgmtAlgoPairs);
    StationFreePairs(&extSta->pAdhocSupportedMcastAlgoPairs, &extSta->uAdhocNumSupportedMcastAlgoPairs);
    NdisFreeMemory(extSta, 0, 0);
    Attributes->ExtSTAAttributes = NULL;
}

_Use_decl_annotations_
NDIS_STATUS StationAllocate(NDIS_HANDLE MiniportAdapterHandle, PADAPTER Adapter, PPORT Port)
{
    PSTATION_CONTEXT station;

    UNREFERENCED_PARAMETER(Adapter);
    PAGED_CODE();

    station = (PSTATION_CONTEXT)NdisAllocateMemoryWithTagPriority(MiniportAdapterHandle, sizeof(STATION_CONTEXT),
                                                                  POOL_TAG_STATION, NormalPoolPriority);
    if (station == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Later code relies on the zeroes: StationSetDefaults frees two settings pointers when they
    // are not NULL, and StationFree tests the work item handle after a start that failed.
    NdisZeroMemory(station, sizeof(STATION_CONTEXT));
    station->Port = Port;
    Port->TypeContext = station;
    Port->OperationMode = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    Port->State = PORT_STATE_INIT;
    return NDIS_STATUS_SUCCESS;
}

// Used for the first start and again by StationStop, so it must cope with settings already in use.
// It takes no lock.
_Use_decl_annotations_
VOID StationSetDefaults(PSTATION_CONTEXT Station)
{
    PSTATION_SETTINGS settings = &Station->Settings;

    PAGED_CODE();

    // The two owned blocks have to go before the structure is cleared, since zeroing would lose
    // their pointers and leak them.
    if (settings->PrivacyExemptionList != NULL) {
        NdisFreeMemory(settings->PrivacyExemptionList, 0, 0);
    }
    if (settings->ExtraElements != NULL) {
        NdisFreeMemory(settings->ExtraElements, 0, 0);
    }
    NdisZeroMemory(settings, sizeof(STATION_SETTINGS));

    settings->DesiredBssType = dot11_BSS_type_infrastructure;
    // The count of one, the broadcast address and AnyBssid belong together: the flag stands for a
    // list that is exactly the broadcast address. Code that changes the list must keep the flag in
    // step.
    settings->DesiredBssidCount = 1;
    NdisFillMemory(settings->DesiredBssidList[0], sizeof(DOT11_MAC_ADDRESS), 0xFF);
    settings->AnyBssid = TRUE;
    settings->UnreachableDetectionThreshold = 2000;
    settings->ListenInterval = 5;
    settings->UnicastUseGroup = TRUE;
    settings->DesiredPhyCount = 1;
    settings->DesiredPhyList[0] = DOT11_PHY_ID_ANY;
    settings->ActivePhyId = DOT11_PHY_ID_ANY;

    Station->ScanWithDesiredSsid = TRUE;
    WriteULong64NoFence(&Station->ExcludedUnicastCount, 0);
    WriteULong64NoFence(&Station->ExcludedMulticastCount, 0);
}

// Builds the parts in a fixed order and undoes them in reverse through the labels at the end. A
// step that fails is not itself released here; only the steps before it are.
_Use_decl_annotations_
NDIS_STATUS StationInitialize(PPORT Port, PSTATION_REG_PARAMS RegParams)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;
    PORT_HANDLERS handlers;
    NDIS_STATUS status;

    PAGED_CODE();

    station->RegParams = RegParams;
    // Must come before StationSetDefaultSecurity, because it clears the whole settings structure,
    // including the authentication and cipher fields.
    StationSetDefaults(station);

    station->DisconnectWorkItem = NdisAllocateIoWorkItem(Port->NdisHandle);
    if (station->DisconnectWorkItem == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = IbssInitialize(station);
    if (status != NDIS_STATUS_SUCCESS) {
        goto FreeWorkItem;
    }
    status = StationScanInit(station);
    if (status != NDIS_STATUS_SUCCESS) {
        goto ReleaseAdhoc;
    }
    status = StationConnectionInit(station);
    if (status != NDIS_STATUS_SUCCESS) {
        goto ReleaseScan;
    }
    status = StationSetDefaultSecurity(station);
    if (status != NDIS_STATUS_SUCCESS) {
        // The connection part is released in place because only this last step can fail after it
        // was built; the labels cover the earlier parts.
        StationConnectionRelease(station);
        goto ReleaseScan;
    }

    // DirectOidRequest keeps what the port has.
    handlers.OidRequest = StationOidRequest;
    handlers.DirectOidRequest = NULL;
    handlers.SendCheck = StationSendCheck;
    handlers.SendComplete = PortHookIgnore;
    handlers.ReceiveFilter = StationReceiveFrames;
    handlers.ReceiveReturn = PortHookIgnore;
    // The handlers are installed last, when nothing more can fail, so no error path has to take
    // them back.
    PortSetHandlers(Port, &handlers);
    return NDIS_STATUS_SUCCESS;

// The labels fall through, so a jump to one of them releases that part and every part listed below
// it.
ReleaseScan:
    StationScanRelease(station);
ReleaseAdhoc:
    IbssRelease(station);
FreeWorkItem:
    NdisFreeIoWorkItem(station->DisconnectWorkItem);
    // Cleared because StationFree may still run after a failed start and would otherwise free the
    // work item a second time.
    station->DisconnectWorkItem = NULL;
    return status;
}

// Brings the station to rest in steps: scans first, then the counted work, the hardware requests,
// the disconnect work item and the beaconing, and the base pause last.
_Use_decl_annotations_
NDIS_STATUS StationPause(PPORT Port)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;

    PAGED_CODE();

    StationScanStop(station);
    // Polls with short sleeps (NdisMSleep counts in microseconds) and has no time limit. Every
    // increment of BusyCount therefore needs a matching decrement on all paths, or the pause never
    // ends.
    while (station->BusyCount > 0) {
        NdisMSleep(100);
    }
    while (station->HardwareRequests > 0) {
        NdisMSleep(100);
    }
    // The disconnect work item is counted apart from BusyCount, so the loops above do not cover it
    // and it needs its own wait.
    StationWaitPortDisconnect(station);
    // The same condition is tested in StationRestart, so that beaconing stopped here is started
    // again there.
    if (station->Settings.DesiredBssType == dot11_BSS_type_independent && Port->State == PORT_STATE_OP) {
        IbssBssStop(station);
    }
    return PortBasePause(Port);
}

_Use_decl_annotations_
NDIS_STATUS StationRestart(PPORT Port)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;

    PAGED_CODE();

    StationScanResume(station);
    // The result of the IBSS start is dropped: a failure to beacon again does not keep the port
    // from restarting.
    if (station->Settings.DesiredBssType == dot11_BSS_type_independent && Port->State == PORT_STATE_OP) {
        (VOID)IbssBssStart(station);
    }
    return PortBaseRestart(Port);
}

// Ends the activity of the port but calls none of the release functions; the context and its parts
// remain until StationFree.
_Use_decl_annotations_
VOID StationStop(PPORT Port)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;

    PAGED_CODE();

    // A queued disconnect is waited out first so that it does not run alongside the stop below or
    // see the settings being reset.
    StationWaitPortDisconnect(station);
    StationConnectionStop(station, FALSE);
    // The ad hoc part's timer, work item and beaconing end before the
    // settings go back to their defaults and the proxy stops.
    (VOID)IbssReset(station, TRUE);
    StationSetDefaults(station);
}

// Port->TypeContext must be set, since it is used without a check. This therefore runs once for
// each successful StationAllocate, whether or not StationInitialize succeeded.
_Use_decl_annotations_
VOID StationFree(PPORT Port)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;

    PAGED_CODE();

    // The disconnect work item uses this context, so it has to finish before any part, the work
    // item itself or the context is freed.
    StationWaitPortDisconnect(station);
    StationScanRelease(station);
    StationConnectionRelease(station);
    IbssRelease(station);
    if (station->DisconnectWorkItem != NULL) {
        NdisFreeIoWorkItem(station->DisconnectWorkItem);
        station->DisconnectWorkItem = NULL;
    }
    // A start that failed before its defaults were stopped leaves these.
    MemoryFreeIfSet(station->Settings.PrivacyExemptionList);
    MemoryFreeIfSet(station->Settings.ExtraElements);
    NdisFreeMemory(station, 0, 0);
    Port->TypeContext = NULL;
}

_Use_decl_annotations_
NDIS_STATUS StationSetPowerState(PPORT Port, NDIS_DEVICE_POWER_STATE PowerState)
{
    PAGED_CODE();

    if (PowerState != NdisDeviceStateD0) {
        StationRadioOff((PSTATION_CONTEXT)Port->TypeContext);
    }
    return NDIS_STATUS_SUCCESS;
}

// Changes only the auto-configuration value; Port->OperationMode is left as it is.
_Use_decl_annotations_
NDIS_STATUS StationSetOperationMode(PPORT Port, ULONG OperationMode)
{
    PAGED_CODE();

    Port->AutoConfig = (OperationMode == DOT11_OPERATION_MODE_NETWORK_MONITOR) ? 0 : PORT_AUTO_CONFIG_DEFAULT;
    return NDIS_STATUS_SUCCESS;
}

// Decides under the station lock what to do and takes the AP out of the context there, then does
// the leaving after the lock is released. ConnState is not changed, so a connected station stays
// connected in that state while its association is gone.
_Use_decl_annotations_
VOID StationRadioOff(PSTATION_CONTEXT Station)
{
    PBSS_RECORD bss = NULL;

    PAGED_CODE();

    Station->ScanWithDesiredSsid = (Station->Settings.HiddenNetwork != FALSE);
    // Makes StationPause wait until the leaving below has finished. The decrement at the end must
    // be reached on every path.
    InterlockedIncrement(&Station->BusyCount);
    KeAcquireSpinLock(&Station->Lock, &Station->LockIrql);
    if (Station->ConnState == STATION_CONN_CONNECTED && Station->AssocState == STATION_ASSOC_ASSOCIATED) {
        // The connection stays wanted: the next periodic scan looks for the AP on its channel only.
        bss = Station->CurrentBss;
        // Clearing the pointer under the lock moves the station's reference to the local variable,
        // so another path that takes the lock afterwards finds no AP and cannot release the same
        // reference again.
        Station->CurrentBss = NULL;
        Station->AssocState = STATION_ASSOC_NONE;
        // With the AP on channel 6, for example, LastApChannel becomes 6 and the flag below limits
        // the next periodic scan to that channel. The channel is read while the reference is still
        // held.
        Station->LastApChannel = (bss != NULL) ? bss->Channel : 0;
        Station->OneChannelRescan = TRUE;
    } else {
        Station->ScanReason = STATION_SCAN_REASON_RADIO_OFF;
    }
    KeReleaseSpinLock(&Station->Lock, Station->LockIrql);

    // bss is NULL when the station was not associated. The call sits outside the lock because
    // StationLeaveAssociatedBss must not be entered with the station spin lock held.
    if (bss != NULL) {
        StationLeaveAssociatedBss(Station, bss, TRUE);
    }
    InterlockedDecrement(&Station->BusyCount);
}

// The caller passes its reference to Bss into this function and must not use the record afterwards
// unless it holds another one.
_Use_decl_annotations_
VOID StationLeaveAssociatedBss(PSTATION_CONTEXT Station, PBSS_RECORD Bss, BOOLEAN AgeOut)
{
    KIRQL irql;

    // The record lock is held just for the field change and dropped before StationLeaveBss. The
    // disassociation indication reads the AP's address under the same lock, and a spin lock cannot
    // be taken twice by one processor without deadlock.
    KeAcquireSpinLock(&Bss->Lock, &irql);
    Bss->AssocState = dot11_assoc_state_unauth_unassoc;
    KeReleaseSpinLock(&Bss->Lock, irql);
    (VOID)StationLeaveBss(Station, Bss, STATION_ASSOC_ASSOCIATED);
    if (AgeOut) {
        KeAcquireSpinLock(&Bss->Lock, &irql);
        // An update time of 0 makes the record look older than any age limit. It is written after
        // the leaving is done and while the reference is still held.
        Bss->LastUpdate = 0;
        KeReleaseSpinLock(&Bss->Lock, irql);
    }
    // This comes last because the record may go away once the reference is given back. Only the
    // count is lowered here; the record is not freed in this function.
    InterlockedDecrement(&Bss->RefCount);
}
