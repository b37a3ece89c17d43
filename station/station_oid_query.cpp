// Station OID entry and queries.
#include "station/station_oid.h"

#include "port/port.h"
#include "port/port_oid.h"
#include "sharing/proxy_interface.h"
#include "station/station_method.h"
#include "station/station_type.h"

// Bytes of a list answer's head before its entries.
#define LIST_HEAD_LENGTH FIELD_OFFSET(DOT11_BSSID_LIST, BSSIDs)
// StationAnswerList writes its lists through DOT11_BSSID_LIST, and the pair and PHY list queries
// use the same constant. This works because these lists share one head: a 4-byte NDIS object
// header and two 4-byte counts, 12 bytes, with the entries directly behind it.
C_ASSERT(LIST_HEAD_LENGTH == 12);

// Writes an NDIS object header of type NDIS_OBJECT_TYPE_DEFAULT, revision 1.
static VOID StationWriteHeader(_Out_ PNDIS_OBJECT_HEADER Header, _In_ USHORT Size)
{
    Header->Type = NDIS_OBJECT_TYPE_DEFAULT;
    Header->Revision = 1;
    // For a list, Size is the C size of the structure with its one declared entry, whatever the
    // number of entries returned. A DOT11_BSSID_LIST is 12 + 6 bytes, padded to 20, so its header
    // says 20 for an empty list and for a full one.
    Header->Size = Size;
}

// The list answer: the whole buffer zeroed, the header and the total
// written; the entries only when all of them fit (else none and
// NDIS_STATUS_BUFFER_OVERFLOW). The counts cover the head and the entries
// written and wanted. The rule table guarantees the 12-byte head.
static NDIS_STATUS StationAnswerList(_Out_writes_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                     _In_ USHORT HeaderSize, _In_reads_bytes_opt_(EntrySize *Count) const VOID *Entries,
                                     _In_ ULONG EntrySize, _In_ ULONG Count, _Out_ PULONG BytesWritten,
                                     _Out_ PULONG BytesNeeded)
{
    PDOT11_BSSID_LIST list = (PDOT11_BSSID_LIST)Buffer;   // the common head of every list
    ULONG need = LIST_HEAD_LENGTH + EntrySize * Count;    // the station's lists are small: no wrap
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    NT_ASSERT(BufferLength >= LIST_HEAD_LENGTH);
    // The whole buffer is cleared, not only the part counted in BytesWritten, so on overflow the
    // space behind the head holds zeros and not a part of the list.
    NdisZeroMemory(Buffer, BufferLength);
    StationWriteHeader(&list->Header, HeaderSize);
    list->uTotalNumOfEntries = Count;
    // A list is returned whole or not at all. Three MAC addresses need 12 + 6 * 3 = 30 bytes: a
    // buffer of 24 gets the head with a total of 3 and no entries, BytesWritten 12 and BytesNeeded
    // 30; a buffer of 30 gets all three.
    if (BufferLength < need) {
        list->uNumOfEntries = 0;
        status = NDIS_STATUS_BUFFER_OVERFLOW;
    } else {
        // Entries may be NULL when Count is 0; the privacy exemption query passes it that way when
        // no list is stored.
        if (Count != 0) {
            NdisMoveMemory((PUCHAR)Buffer + LIST_HEAD_LENGTH, Entries, EntrySize * Count);
        }
        list->uNumOfEntries = Count;
    }
    *BytesWritten = LIST_HEAD_LENGTH + EntrySize * list->uNumOfEntries;
    *BytesNeeded = need;
    return status;
}

_Use_decl_annotations_
NDIS_STATUS StationQueryExtStaCapability(PPORT Port, PVOID Buffer, ULONG BufferLength, PULONG BytesWritten,
                                         PULONG BytesNeeded)
{
    PDOT11_EXTSTA_CAPABILITY capability = (PDOT11_EXTSTA_CAPABILITY)Buffer;

    // The answer is made of compile-time limits alone and reads nothing of the port or its station
    // context, so it does not depend on the state of either.
    UNREFERENCED_PARAMETER(Port);
    NT_ASSERT(BufferLength >= sizeof(DOT11_EXTSTA_CAPABILITY));

    // Only the structure is cleared; the bytes behind it in a longer buffer are left alone and are
    // not counted in BytesWritten.
    NdisZeroMemory(capability, sizeof(DOT11_EXTSTA_CAPABILITY));
    StationWriteHeader(&capability->Header, sizeof(DOT11_EXTSTA_CAPABILITY));
    capability->uScanSSIDListSize = STATION_SCAN_SSID_LIST_SIZE;
    capability->uDesiredBSSIDListSize = STATION_DESIRED_BSSID_LIST_SIZE;
    capability->uDesiredSSIDListSize = STATION_DESIRED_SSID_LIST_SIZE;
    capability->uExcludedMacAddressListSize = STATION_EXCLUDED_MAC_LIST_SIZE;
    capability->uPrivacyExemptionListSize = STATION_PRIVACY_EXEMPTION_LIST_SIZE;
    capability->uKeyMappingTableSize = STATION_KEY_MAPPING_TABLE_SIZE;
    capability->uDefaultKeyTableSize = STATION_DEFAULT_KEY_TABLE_SIZE;
    capability->uWEPKeyValueMaxLength = 0;
    capability->uPMKIDCacheSize = STATION_PMKID_CACHE_SIZE;
    capability->uMaxNumPerSTADefaultKeyTables = STATION_PER_STA_DEFAULT_KEY_TABLES;
    *BytesWritten = sizeof(DOT11_EXTSTA_CAPABILITY);
    *BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

// OID_DOT11_ACTIVE_PHY_LIST: the one active PHY id.
static NDIS_STATUS StationQueryActivePhyList(_In_ PSTATION_CONTEXT Station, _Out_writes_bytes_(BufferLength) PVOID Buffer,
                                             _In_ ULONG BufferLength, _Out_ PULONG BytesWritten,
                                             _Out_ PULONG BytesNeeded)
{
    PDOT11_PHY_ID_LIST list = (PDOT11_PHY_ID_LIST)Buffer;

    NT_ASSERT(BufferLength >= LIST_HEAD_LENGTH);
    NdisZeroMemory(Buffer, BufferLength);
    StationWriteHeader(&list->Header, sizeof(DOT11_PHY_ID_LIST));
    list->uTotalNumOfEntries = 1;
    // The minimum length guarantees only the 12-byte head, while the list with its one PHY id
    // takes 16. With 12 to 15 bytes the caller gets a total of 1, no entry and the overflow
    // status.
    if (BufferLength < sizeof(DOT11_PHY_ID_LIST)) {
        list->uNumOfEntries = 0;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    list->uNumOfEntries = 1;
    list->dot11PhyId[0] = Station->Settings.ActivePhyId;
    *BytesWritten = sizeof(DOT11_PHY_ID_LIST);
    *BytesNeeded = sizeof(DOT11_PHY_ID_LIST);
    return NDIS_STATUS_SUCCESS;
}

// The supported-pair queries for the desired BSS type.
static NDIS_STATUS StationQuerySupportedPairs(_In_ PSTATION_CONTEXT Station, _In_ STATION_PAIR_BUILDER Builder,
                                              _Out_writes_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                              _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded)
{
    PDOT11_AUTH_CIPHER_PAIR_LIST list = (PDOT11_AUTH_CIPHER_PAIR_LIST)Buffer;
    NDIS_STATUS status;

    NT_ASSERT(BufferLength >= LIST_HEAD_LENGTH);
    NdisZeroMemory(Buffer, BufferLength);
    StationWriteHeader(&list->Header, sizeof(DOT11_AUTH_CIPHER_PAIR_LIST));
    // The builder puts the pairs and both counts in the list and is given the buffer length as its
    // limit. The two lengths below are computed from those counts whatever status it returns; the
    // zeroing above makes them 12 each if it leaves the counts alone. With 2 pairs of 8 bytes
    // written out of 5, they are 12 + 16 = 28 and 12 + 40 = 52.
    status = Builder(Station->Port, Station->Settings.DesiredBssType, list, BufferLength);
    *BytesWritten = LIST_HEAD_LENGTH + sizeof(DOT11_AUTH_CIPHER_PAIR) * list->uNumOfEntries;
    *BytesNeeded = LIST_HEAD_LENGTH + sizeof(DOT11_AUTH_CIPHER_PAIR) * list->uTotalNumOfEntries;
    return status;
}

// A parameter answer: a fixed block of HeaderSize bytes followed by the
// stored extra elements; nothing but the header when the buffer is short.
// Returns the block to fill, or NULL with NDIS_STATUS_BUFFER_OVERFLOW in
// *Status.
static PVOID StationAnswerParams(_In_ PSTATION_CONTEXT Station, _Out_writes_bytes_(BufferLength) PVOID Buffer,
                                 _In_ ULONG BufferLength, _In_ USHORT HeaderSize, _Out_ PULONG BytesWritten,
                                 _Out_ PULONG BytesNeeded, _Out_ PNDIS_STATUS Status)
{
    ULONG length = Station->Settings.ExtraElementsLength;
    // The sum is made in 64 bits because in 32 bits a large ExtraElementsLength could wrap to a
    // small number and pass the length test below. BytesNeeded, being a ULONG, is capped at
    // MAXULONG. A 16-byte block with 20 bytes of elements needs 36.
    ULONGLONG need = (ULONGLONG)HeaderSize + length;

    NT_ASSERT(BufferLength >= HeaderSize);
    NdisZeroMemory(Buffer, BufferLength);
    StationWriteHeader((PNDIS_OBJECT_HEADER)Buffer, HeaderSize);
    *BytesNeeded = (need > MAXULONG) ? MAXULONG : (ULONG)need;
    // By now the header and BytesNeeded are set, so a caller with a short buffer still learns the
    // size to retry with. The NULL result tells the calling query not to fill its fields.
    if (BufferLength < need) {
        *BytesWritten = 0;
        *Status = NDIS_STATUS_BUFFER_OVERFLOW;
        return NULL;
    }
    if (length != 0) {
        // The elements start at HeaderSize, directly behind the fixed block; the callers report
        // the same size as the offset, so the two must change together. The fixed fields behind
        // the header are still zero and are left for the caller to fill.
        NdisMoveMemory((PUCHAR)Buffer + HeaderSize, Station->Settings.ExtraElements, length);
    }
    *BytesWritten = *BytesNeeded;
    *Status = NDIS_STATUS_SUCCESS;
    return Buffer;
}

static NDIS_STATUS StationQueryIbssParams(_In_ PSTATION_CONTEXT Station, _Out_writes_bytes_(BufferLength) PVOID Buffer,
                                          _In_ ULONG BufferLength, _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded)
{
    PDOT11_IBSS_PARAMS params;
    NDIS_STATUS status;

    params = (PDOT11_IBSS_PARAMS)StationAnswerParams(Station, Buffer, BufferLength, sizeof(DOT11_IBSS_PARAMS),
                                                     BytesWritten, BytesNeeded, &status);
    // StationAnswerParams sets status on both of its paths, so it is valid also when params is
    // NULL and the fields are skipped.
    if (params != NULL) {
        params->bJoinOnly = Station->Settings.IbssJoinOnly;
        // The offset counts from the start of the buffer. It is set even when no elements are
        // stored; a length of 0 then says that nothing follows.
        params->uIEsOffset = sizeof(DOT11_IBSS_PARAMS);
        params->uIEsLength = Station->Settings.ExtraElementsLength;
    }
    return status;
}

static NDIS_STATUS StationQueryAssociationParams(_In_ PSTATION_CONTEXT Station,
                                                 _Out_writes_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                                 _Out_ PULONG BytesWritten, _Out_ PULONG BytesNeeded)
{
    PDOT11_ASSOCIATION_PARAMS params;
    NDIS_STATUS status;

    params = (PDOT11_ASSOCIATION_PARAMS)StationAnswerParams(Station, Buffer, BufferLength,
                                                            sizeof(DOT11_ASSOCIATION_PARAMS), BytesWritten,
                                                            BytesNeeded, &status);
    if (params != NULL) {
        // ExtraElements is one store for both parameter queries: StationQueryIbssParams reports
        // the same bytes, with the same length, that are placed behind this block. What differs is
        // the fixed part, here the BSSID.
        NdisMoveMemory(params->BSSID, Station->Settings.AssociationBssid, sizeof(DOT11_MAC_ADDRESS));
        params->uAssocRequestIEsOffset = sizeof(DOT11_ASSOCIATION_PARAMS);
        params->uAssocRequestIEsLength = Station->Settings.ExtraElementsLength;
    }
    return status;
}

// OID_DOT11_STATISTICS: the proxy's counters with the station's own
// excluded-frame counters.
static NDIS_STATUS StationQueryStatistics(_In_ PSTATION_CONTEXT Station, _Out_writes_bytes_(BufferLength) PVOID Buffer,
                                          _In_ ULONG BufferLength, _Out_ PULONG BytesWritten)
{
    PDOT11_STATISTICS statistics = (PDOT11_STATISTICS)Buffer;
    ULONG proxyNeeded = 0;
    NDIS_STATUS status;

    NT_ASSERT(BufferLength >= sizeof(DOT11_STATISTICS));
    NdisZeroMemory(Buffer, BufferLength);
    StationWriteHeader(&statistics->Header, sizeof(DOT11_STATISTICS));
    // The proxy reports what it needs beyond the block, not what was written.
    status = ProxyGetStatistics(Station->Port->Proxy, Buffer, BufferLength, &proxyNeeded);
    if (status == NDIS_STATUS_SUCCESS) {
        // These two fields are written after the proxy call so that the station's own counts are
        // the ones reported, whatever the proxy left there. Each counter is read without a lock or
        // memory ordering, so the two may come from slightly different moments.
        statistics->MacUcastCounters.ullWEPExcludedCount = ReadULong64NoFence(&Station->ExcludedUnicastCount);
        statistics->MacMcastCounters.ullWEPExcludedCount = ReadULong64NoFence(&Station->ExcludedMulticastCount);
        *BytesWritten = sizeof(DOT11_STATISTICS);
    }
    return status;
}

// Writes a fixed-size inline answer; the rule table has checked the length.
static NDIS_STATUS StationAnswerValue(_Out_writes_bytes_(Size) PVOID Buffer, _In_ ULONG BufferLength,
                                      _In_reads_bytes_(Size) const VOID *Value, _In_ ULONG Size,
                                      _Out_ PULONG BytesWritten)
{
    // The assertion tests the length in debug builds only; where it compiles away, the macro below
    // keeps BufferLength from being an unused parameter. BytesNeeded is not passed in, so it keeps
    // the 0 the dispatcher stored.
    NT_ASSERT(BufferLength >= Size);
    UNREFERENCED_PARAMETER(BufferLength);
    NdisMoveMemory(Buffer, Value, Size);
    *BytesWritten = Size;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS StationAnswerUlong(_Out_writes_bytes_(4) PVOID Buffer, _In_ ULONG BufferLength, _In_ ULONG Value,
                                      _Out_ PULONG BytesWritten)
{
    return StationAnswerValue(Buffer, BufferLength, &Value, sizeof(Value), BytesWritten);
}

static NDIS_STATUS StationAnswerByte(_Out_writes_bytes_(1) PVOID Buffer, _In_ ULONG BufferLength, _In_ UCHAR Value,
                                     _Out_ PULONG BytesWritten)
{
    // One byte is written and counted: a caller that supplies four bytes finds the other three
    // unchanged, unlike with the list answers, which zero the whole buffer.
    return StationAnswerValue(Buffer, BufferLength, &Value, sizeof(Value), BytesWritten);
}

// The OID picks the form of the answer: single values go through the ULONG and byte helpers, plain
// lists through StationAnswerList, and the rest through functions of their own. The values come
// from the stored settings, from the port or, as with the ATIM window, the default key id and the
// current PHY id, from the proxy at the time of the query.
_Use_decl_annotations_
NDIS_STATUS StationQueryInformation(PPORT Port, NDIS_OID Oid, PVOID Buffer, ULONG BufferLength, PULONG BytesWritten,
                                    PULONG BytesNeeded)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;
    PSTATION_SETTINGS settings = &station->Settings;

    PAGED_CODE();

    *BytesWritten = 0;
    *BytesNeeded = 0;
    // The zeroed counts above are part of the answer: the value helpers set no BytesNeeded, a
    // failed statistics query sets no BytesWritten, and an OID that is not recognized leaves both
    // at 0.
    switch (Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
        return StationAnswerUlong(Buffer, BufferLength, Port->PacketFilter, BytesWritten);
    case OID_DOT11_ATIM_WINDOW:
        return StationAnswerUlong(Buffer, BufferLength, ProxyGetAtimWindow(Port->Proxy), BytesWritten);
    case OID_DOT11_AUTO_CONFIG_ENABLED:
        return StationAnswerUlong(Buffer, BufferLength, Port->AutoConfig, BytesWritten);
    case OID_DOT11_POWER_MGMT_REQUEST:
        return StationAnswerUlong(Buffer, BufferLength, settings->PowerMgmtLevel, BytesWritten);
    case OID_DOT11_DESIRED_SSID_LIST:
        // Always one entry, also when its length is 0.
        return StationAnswerList(Buffer, BufferLength, sizeof(DOT11_SSID_LIST), &settings->DesiredSsid,
                                 sizeof(DOT11_SSID), 1, BytesWritten, BytesNeeded);
    case OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST:
        return StationAnswerList(Buffer, BufferLength, sizeof(DOT11_MAC_ADDRESS_LIST), settings->ExcludedMacList,
                                 sizeof(DOT11_MAC_ADDRESS), settings->ExcludedMacCount, BytesWritten, BytesNeeded);
    case OID_DOT11_DESIRED_BSSID_LIST:
        return StationAnswerList(Buffer, BufferLength, sizeof(DOT11_BSSID_LIST), settings->DesiredBssidList,
                                 sizeof(DOT11_MAC_ADDRESS), settings->DesiredBssidCount, BytesWritten, BytesNeeded);
    case OID_DOT11_DESIRED_BSS_TYPE:
        return StationAnswerUlong(Buffer, BufferLength, settings->DesiredBssType, BytesWritten);
    case OID_DOT11_EXCLUDE_UNENCRYPTED:
        return StationAnswerByte(Buffer, BufferLength, settings->ExcludeUnencrypted, BytesWritten);
    case OID_DOT11_PRIVACY_EXEMPTION_LIST:
        // With no stored list the pointer must not be followed; the answer is then an empty list
        // with success, 12 bytes with both counts 0.
        if (settings->PrivacyExemptionList == NULL) {
            return StationAnswerList(Buffer, BufferLength, sizeof(DOT11_PRIVACY_EXEMPTION_LIST), NULL,
                                     sizeof(DOT11_PRIVACY_EXEMPTION), 0, BytesWritten, BytesNeeded);
        }
        return StationAnswerList(Buffer, BufferLength, sizeof(DOT11_PRIVACY_EXEMPTION_LIST),
                                 settings->PrivacyExemptionList->PrivacyExemptionEntries,
                                 sizeof(DOT11_PRIVACY_EXEMPTION), settings->PrivacyExemptionList->uNumOfEntries,
                                 BytesWritten, BytesNeeded);
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM:
        // The station keeps a single algorithm, so the address of that one setting serves as an
        // array of one entry, and the answer is 12 + 4 = 16 bytes. The unicast cipher is answered
        // in the same way, while the multicast ciphers are an array with a count of its own.
        return StationAnswerList(Buffer, BufferLength, sizeof(DOT11_AUTH_ALGORITHM_LIST), &settings->AuthAlgorithm,
                                 sizeof(ULONG), 1, BytesWritten, BytesNeeded);
    case OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR:
        return StationQuerySupportedPairs(station, StationBuildUnicastPairs, Buffer, BufferLength, BytesWritten,
                                          BytesNeeded);
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM:
        return StationAnswerList(Buffer, BufferLength, sizeof(DOT11_CIPHER_ALGORITHM_LIST), &settings->UnicastCipher,
                                 sizeof(ULONG), 1, BytesWritten, BytesNeeded);
    case OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR:
        return StationQuerySupportedPairs(station, StationBuildMulticastPairs, Buffer, BufferLength, BytesWritten,
                                          BytesNeeded);
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM:
        return StationAnswerList(Buffer, BufferLength, sizeof(DOT11_CIPHER_ALGORITHM_LIST), settings->MulticastCiphers,
                                 sizeof(ULONG), settings->MulticastCipherCount, BytesWritten, BytesNeeded);
    case OID_DOT11_CIPHER_DEFAULT_KEY_ID:
        return StationAnswerUlong(Buffer, BufferLength, ProxyGetDefaultKeyId(Port->Proxy), BytesWritten);
    case OID_DOT11_ENUM_ASSOCIATION_INFO:
        // StationQueryAssociationInfo asserts room for one whole entry, more than the 12-byte head
        // that is enough for the other lists, so the rule table's minimum for this OID has to be
        // that larger size.
        return StationQueryAssociationInfo(station, Buffer, BufferLength, BytesWritten, BytesNeeded);
    case OID_DOT11_UNICAST_USE_GROUP_ENABLED:
        return StationAnswerByte(Buffer, BufferLength, settings->UnicastUseGroup, BytesWritten);
    case OID_DOT11_HARDWARE_PHY_STATE:
        return StationAnswerByte(Buffer, BufferLength, ProxyIsCapable(Port->Proxy), BytesWritten);
    case OID_DOT11_DESIRED_PHY_LIST:
        return StationAnswerList(Buffer, BufferLength, sizeof(DOT11_PHY_ID_LIST), settings->DesiredPhyList,
                                 sizeof(ULONG), settings->DesiredPhyCount, BytesWritten, BytesNeeded);
    case OID_DOT11_CURRENT_PHY_ID:
        return StationAnswerUlong(Buffer, BufferLength, ProxyGetCurrentPhyId(Port->Proxy), BytesWritten);
    case OID_DOT11_MEDIA_STREAMING_ENABLED:
        return StationAnswerByte(Buffer, BufferLength, settings->MediaStreaming, BytesWritten);
    case OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD:
        return StationAnswerUlong(Buffer, BufferLength, settings->UnreachableDetectionThreshold, BytesWritten);
    case OID_DOT11_ACTIVE_PHY_LIST:
        return StationQueryActivePhyList(station, Buffer, BufferLength, BytesWritten, BytesNeeded);
    case OID_DOT11_EXTSTA_CAPABILITY:
        return StationQueryExtStaCapability(Port, Buffer, BufferLength, BytesWritten, BytesNeeded);
    case OID_DOT11_IBSS_PARAMS:
        return StationQueryIbssParams(station, Buffer, BufferLength, BytesWritten, BytesNeeded);
    case OID_DOT11_SAFE_MODE_ENABLED:
    case OID_STATION_0E0101A0:
        // The station has no safe mode to report, whatever was set.
        return StationAnswerByte(Buffer, BufferLength, 3, BytesWritten);
    case OID_DOT11_HIDDEN_NETWORK_ENABLED:
        return StationAnswerByte(Buffer, BufferLength, settings->HiddenNetwork, BytesWritten);
    case OID_DOT11_ASSOCIATION_PARAMS:
        return StationQueryAssociationParams(station, Buffer, BufferLength, BytesWritten, BytesNeeded);
    case OID_DOT11_PMKID_LIST:
        return StationAnswerList(Buffer, BufferLength, sizeof(DOT11_PMKID_LIST), settings->PmkidCache,
                                 sizeof(DOT11_PMKID_ENTRY), settings->PmkidCount, BytesWritten, BytesNeeded);
    case OID_DOT11_STATISTICS:
        return StationQueryStatistics(station, Buffer, BufferLength, BytesWritten);
    default:
        return NDIS_STATUS_NOT_RECOGNIZED;
    }
}

_Use_decl_annotations_
NDIS_STATUS StationOidRequest(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    NDIS_STATUS status;

    PAGED_CODE();

    switch (OidRequest->RequestType) {
    // Query-statistics requests carry their data in the QUERY_INFORMATION member just as plain
    // queries do, so one call serves both. The casts let the bodies store their counts straight
    // into the request.
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        status = StationQueryInformation(Port, OidRequest->DATA.QUERY_INFORMATION.Oid,
                                         OidRequest->DATA.QUERY_INFORMATION.InformationBuffer,
                                         OidRequest->DATA.QUERY_INFORMATION.InformationBufferLength,
                                         (PULONG)&OidRequest->DATA.QUERY_INFORMATION.BytesWritten,
                                         (PULONG)&OidRequest->DATA.QUERY_INFORMATION.BytesNeeded);
        break;
    case NdisRequestSetInformation:
        status = StationSetInformation(Port, OidRequest->DATA.SET_INFORMATION.Oid,
                                       OidRequest->DATA.SET_INFORMATION.InformationBuffer,
                                       OidRequest->DATA.SET_INFORMATION.InformationBufferLength,
                                       (PULONG)&OidRequest->DATA.SET_INFORMATION.BytesRead,
                                       (PULONG)&OidRequest->DATA.SET_INFORMATION.BytesNeeded);
        break;
    case NdisRequestMethod:
        status = StationMethodRequest(Port, OidRequest);
        break;
    default:
        status = NDIS_STATUS_NOT_RECOGNIZED;
        break;
    }
    // Only this status sends the request on; another result of a station body, a failure or
    // NDIS_STATUS_PENDING included, is final. PortOidRequest gets the original request, and its
    // result replaces the status.
    if (status == NDIS_STATUS_NOT_RECOGNIZED) {
        status = PortOidRequest(Port, OidRequest);
    }
    return status;
}
