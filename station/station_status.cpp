// Station status indications: the structures the station builds for NDIS
// and its proxy, the order of the two deliveries, and the associated AP's
// beacons.
#include "station/station_status.h"

#include "device/device.h"
#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "port/bss_list.h"
#include "port/dot11_ie.h"
#include "port/port.h"
#include "sharing/pending_op.h"
#include "sharing/proxy_interface.h"
#include "station/station_indicate.h"
#include "station/station_type.h"

// Use_Protection in the ERP Information element's byte.
#define STATION_ERP_USE_PROTECTION 0x02

// Builds zeroed, revision-1 structures for the station's connection events and delivers them to
// NDIS through StationIndicateStatus and to the proxy through ProxyIndicateStatus. Most events go
// to both through StationIndicateBoth; association completion orders its own deliveries, and the
// ad hoc pair reaches one receiver per call. Spin locks taken here cover only copying and flag
// changes and are released before any delivery. Association completion also turns on
// LinkQualityIndicationsOn, which StationApBeaconUpdate later tests, along with ErpRefresh, to
// decide what a beacon from the associated AP causes.
static VOID StationSetHeader(_Out_ PNDIS_OBJECT_HEADER Header, _In_ USHORT Size)
{
    Header->Type = NDIS_OBJECT_TYPE_DEFAULT;
    Header->Revision = 1;
    // The size of the fixed structure, not of the whole buffer: association completion and link
    // quality both send more bytes than they state here.
    Header->Size = Size;
}

// One indication to NDIS and to the proxy, NDIS first unless ProxyFirst.
static VOID StationIndicateBoth(_In_ PSTATION_CONTEXT Station, _In_ BOOLEAN ProxyFirst, _In_ BOOLEAN Connected,
                                _In_ NDIS_STATUS StatusCode, _In_reads_bytes_(Size) PVOID Buffer, _In_ ULONG Size)
{
    // The two tests are opposites, so each receiver is called once. Connected goes to the proxy
    // alone; NDIS gets only the code and the buffer.
    if (ProxyFirst) {
        ProxyIndicateStatus(Station->Port->Proxy, Connected, StatusCode, Buffer, Size);
    }
    StationIndicateStatus(Station, StatusCode, NULL, Buffer, Size);
    if (!ProxyFirst) {
        ProxyIndicateStatus(Station->Port->Proxy, Connected, StatusCode, Buffer, Size);
    }
}

// The AP's address, read under the record's lock.
static VOID StationCopyBssAddress(_In_ PBSS_RECORD Bss, _Out_writes_(6) PUCHAR Address)
{
    KIRQL irql;

    // The caller must not already hold this record's lock, since a spin lock can't be taken twice.
    // Copying the address out lets the indication go up after the release.
    KeAcquireSpinLock(&Bss->Lock, &irql);
    NdisMoveMemory(Address, Bss->Address, sizeof(DOT11_MAC_ADDRESS));
    KeReleaseSpinLock(&Bss->Lock, irql);
}

_Use_decl_annotations_
VOID StationIndicateAssociationStart(PSTATION_CONTEXT Station, PBSS_RECORD Bss)
{
    DOT11_ASSOCIATION_START_PARAMETERS params;

    NdisZeroMemory(&params, sizeof(params));
    StationSetHeader(&params.Header, sizeof(params));
    StationCopyBssAddress(Bss, params.MacAddr);
    params.SSID = Station->Settings.DesiredSsid;

    StationIndicateBoth(Station, FALSE, FALSE, NDIS_STATUS_DOT11_ASSOCIATION_START, &params, sizeof(params));
}

// The body of a held association frame: its length after the header, 0 when
// none is held.
static ULONG StationHeldBodyLength(_In_opt_ const UCHAR *Frame, _In_ USHORT Length)
{
    // A frame no longer than its header counts as none, which also keeps the unsigned subtraction
    // from wrapping to a huge length.
    return (Frame != NULL && Length > STATION_MGMT_HEADER_LENGTH) ? (ULONG)Length - STATION_MGMT_HEADER_LENGTH : 0;
}

// Frees a held association frame and clears its pointer and length.
static VOID StationFreeHeldFrame(_Inout_ PUCHAR *Frame, _Inout_ PUSHORT Length)
{
    // Called with the record's lock held. Since pointer and length are cleared together, a second
    // call finds nothing to free.
    if (*Frame != NULL) {
        NdisFreeMemory(*Frame, 0, 0);
        *Frame = NULL;
    }
    *Length = 0;
}

// Sends one block: the fixed part, the active PHY id, the beacon body, the request body, the
// response body and the AID, with offsets counted from the block's start. With bodies of 112, 60
// and 80 bytes they start at fixed + 4, fixed + 116 and fixed + 176, the AID at fixed + 256, and
// size is fixed + 260. When the allocation fails, both receivers still get the fixed part and the
// caller gets STATUS_INSUFFICIENT_RESOURCES.
_Use_decl_annotations_
NDIS_STATUS StationIndicateAssociationCompletion(PSTATION_CONTEXT Station, PBSS_RECORD Bss, DOT11_ASSOC_STATUS Status)
{
    const ULONG fixed = DOT11_SIZEOF_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1;
    PSTATION_SETTINGS settings = &Station->Settings;
    PDOT11_ASSOCIATION_COMPLETION_PARAMETERS params;
    PUCHAR block;
    ULONG beaconLength;
    ULONG requestLength;
    ULONG responseLength;
    ULONG size;
    ULONG offset;
    ULONG aid;
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    KIRQL irql;

    // Held from the length computation to the last copy, so the record can't change between sizing
    // the block and filling it.
    KeAcquireSpinLock(&Bss->Lock, &irql);
    beaconLength = Bss->ElementsLength + STATION_BEACON_FIXED_LENGTH;
    requestLength = StationHeldBodyLength(Bss->AssocRequest, Bss->AssocRequestLength);
    responseLength = StationHeldBodyLength(Bss->AssocResponse, Bss->AssocResponseLength);
    // The last ULONG is the AID's room and is counted for every status. After a failed association
    // it stays zero and no offset points to it.
    size = fixed + sizeof(ULONG) + beaconLength + requestLength + responseLength + sizeof(ULONG);
    block = (PUCHAR)NdisAllocateMemoryWithTagPriority(Station->Port->NdisHandle, size, POOL_TAG_STATION,
                                                      NormalPoolPriority);
    if (block == NULL) {
        // Only the fixed part goes up, every offset and size 0.
        block = Station->FallbackIndication;
        size = fixed;
        // This result also skips the variable part below, which the fallback buffer is not sized
        // for here.
        result = STATUS_INSUFFICIENT_RESOURCES;
    }
    // Parts that are left out depend on this: their offset and size stay 0.
    NdisZeroMemory(block, size);
    params = (PDOT11_ASSOCIATION_COMPLETION_PARAMETERS)block;
    StationSetHeader(&params->Header, (USHORT)fixed);
    NdisMoveMemory(params->MacAddr, Bss->Address, sizeof(DOT11_MAC_ADDRESS));
    params->uStatus = Status;
    // For any other status the algorithm fields keep the zero from the clearing above.
    if (Status == DOT11_ASSOC_STATUS_SUCCESS) {
        params->AuthAlgo = (DOT11_AUTH_ALGORITHM)settings->AuthAlgorithm;
        params->UnicastCipher = (DOT11_CIPHER_ALGORITHM)settings->UnicastCipher;
        params->MulticastCipher = (DOT11_CIPHER_ALGORITHM)settings->GroupCipher;
        params->DSInfo = DOT11_DS_UNKNOWN;
    }

    if (result == NDIS_STATUS_SUCCESS) {
        offset = fixed;
        params->uActivePhyListOffset = offset;
        params->uActivePhyListSize = sizeof(ULONG);
        NdisMoveMemory(block + offset, &settings->ActivePhyId, sizeof(ULONG));
        offset += sizeof(ULONG);

        // The body that holds the elements, from its fixed fields on.
        params->uBeaconOffset = offset;
        params->uBeaconSize = beaconLength;
        // Elements points past the fixed fields of the stored body, so the copy starts that many
        // bytes earlier. With no elements the space stays zero, though its offset and size are
        // still reported.
        if (Bss->Elements != NULL) {
            NdisMoveMemory(block + offset, Bss->Elements - STATION_BEACON_FIXED_LENGTH, beaconLength);
        }
        offset += beaconLength;

        if (requestLength != 0) {
            params->uAssocReqOffset = offset;
            params->uAssocReqSize = requestLength;
            NdisMoveMemory(block + offset, Bss->AssocRequest + STATION_MGMT_HEADER_LENGTH, requestLength);
            offset += requestLength;
        }
        if (responseLength != 0) {
            params->uAssocRespOffset = offset;
            params->uAssocRespSize = responseLength;
            NdisMoveMemory(block + offset, Bss->AssocResponse + STATION_MGMT_HEADER_LENGTH, responseLength);
            offset += responseLength;
        }
        if (Status == DOT11_ASSOC_STATUS_SUCCESS) {
            params->uIHVDataOffset = offset;
            params->uIHVDataSize = sizeof(ULONG);
            // Widened through a local, because the block carries the AID as a full ULONG.
            aid = settings->Aid;
            NdisMoveMemory(block + offset, &aid, sizeof(ULONG));
        }
    }

    // Freed only after the bodies have been copied, and also when the allocation failed, so a held
    // frame is never reported by a later completion.
    StationFreeHeldFrame(&Bss->AssocRequest, &Bss->AssocRequestLength);
    StationFreeHeldFrame(&Bss->AssocResponse, &Bss->AssocResponseLength);
    KeReleaseSpinLock(&Bss->Lock, irql);

    // Written out instead of using StationIndicateBoth because the proxy's hold has to be released
    // between the two deliveries: after the proxy has the completion and before NDIS gets it.
    ProxyIndicateStatus(Station->Port->Proxy, Status == DOT11_ASSOC_STATUS_SUCCESS,
                        NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, block, size);
    ProxyReleaseHold(Station->Port->Proxy);
    StationIndicateStatus(Station, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, NULL, block, size);

    // Set whatever the status; StationApBeaconUpdate still requires the associated state before it
    // indicates anything.
    Station->LinkQualityIndicationsOn = TRUE;
    // The fallback buffer belongs to the station and must not be freed. A pool block is freed only
    // after both receivers have been called.
    if (block != Station->FallbackIndication) {
        NdisFreeMemory(block, 0, 0);
    }
    return result;
}

// The connection and roaming completions: the proxy first, then NDIS.
static VOID StationIndicateCompletion(_In_ PSTATION_CONTEXT Station, _In_ NDIS_STATUS StatusCode,
                                      _In_ DOT11_ASSOC_STATUS Status)
{
    DOT11_CONNECTION_COMPLETION_PARAMETERS params;

    // One structure serves both status codes, so the build stops if their sizes ever differ.
    C_ASSERT(sizeof(DOT11_CONNECTION_COMPLETION_PARAMETERS) == sizeof(DOT11_ROAMING_COMPLETION_PARAMETERS));
    NdisZeroMemory(&params, sizeof(params));
    StationSetHeader(&params.Header, sizeof(params));
    params.uStatus = Status;

    StationIndicateBoth(Station, TRUE, Status == DOT11_ASSOC_STATUS_SUCCESS, StatusCode, &params, sizeof(params));
}

_Use_decl_annotations_
VOID StationIndicateConnectionStart(PSTATION_CONTEXT Station)
{
    DOT11_CONNECTION_START_PARAMETERS params;

    NdisZeroMemory(&params, sizeof(params));
    StationSetHeader(&params.Header, sizeof(params));
    // Only the BSS type is filled in; the ad hoc address and SSID stay zero, unlike in
    // IbssIndicateConnectionStart.
    params.BSSType = (DOT11_BSS_TYPE)Station->Settings.DesiredBssType;

    StationIndicateBoth(Station, FALSE, FALSE, NDIS_STATUS_DOT11_CONNECTION_START, &params, sizeof(params));
}

_Use_decl_annotations_
VOID StationIndicateConnectionCompletion(PSTATION_CONTEXT Station, DOT11_ASSOC_STATUS Status)
{
    StationIndicateCompletion(Station, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, Status);
}

// The caller decides what the proxy hears as Connected, since roaming can start with or without a
// working link; the NDIS structure carries only the reason.
_Use_decl_annotations_
VOID StationIndicateRoamingStart(PSTATION_CONTEXT Station, DOT11_ASSOC_STATUS Reason, BOOLEAN Connected)
{
    DOT11_ROAMING_START_PARAMETERS params;

    NdisZeroMemory(&params, sizeof(params));
    StationSetHeader(&params.Header, sizeof(params));
    params.uRoamingReason = Reason;

    StationIndicateBoth(Station, FALSE, Connected, NDIS_STATUS_DOT11_ROAMING_START, &params, sizeof(params));
}

_Use_decl_annotations_
VOID StationIndicateRoamingCompletion(PSTATION_CONTEXT Station, DOT11_ASSOC_STATUS Status)
{
    StationIndicateCompletion(Station, NDIS_STATUS_DOT11_ROAMING_COMPLETION, Status);
}

// Bss must still be valid here, because its address is read from the record. The proxy is told
// that the station is not connected.
_Use_decl_annotations_
VOID StationIndicateDisassociation(PSTATION_CONTEXT Station, PBSS_RECORD Bss, DOT11_ASSOC_STATUS Reason)
{
    DOT11_DISASSOCIATION_PARAMETERS params;

    NdisZeroMemory(&params, sizeof(params));
    StationSetHeader(&params.Header, sizeof(params));
    StationCopyBssAddress(Bss, params.MacAddr);
    params.uReason = Reason;

    StationIndicateBoth(Station, FALSE, FALSE, NDIS_STATUS_DOT11_DISASSOCIATION, &params, sizeof(params));
}

// ToProxy selects a single receiver, so reaching both takes two calls, in an order the caller
// chooses. A null Bssid leaves the address zero. The proxy gets Connected as TRUE already at the
// start, where StationIndicateConnectionStart passes FALSE.
_Use_decl_annotations_
VOID IbssIndicateConnectionStart(PSTATION_CONTEXT Station, const UCHAR *Bssid, BOOLEAN ToProxy)
{
    DOT11_CONNECTION_START_PARAMETERS params;

    NdisZeroMemory(&params, sizeof(params));
    StationSetHeader(&params.Header, sizeof(params));
    params.BSSType = dot11_BSS_type_independent;
    if (Bssid != NULL) {
        NdisMoveMemory(params.AdhocBSSID, Bssid, sizeof(DOT11_MAC_ADDRESS));
    }
    params.AdhocSSID = Station->Settings.DesiredSsid;

    if (ToProxy) {
        ProxyIndicateStatus(Station->Port->Proxy, TRUE, NDIS_STATUS_DOT11_CONNECTION_START, &params, sizeof(params));
    } else {
        StationIndicateStatus(Station, NDIS_STATUS_DOT11_CONNECTION_START, NULL, &params, sizeof(params));
    }
}

_Use_decl_annotations_
VOID IbssIndicateConnectionCompletion(PSTATION_CONTEXT Station, NDIS_STATUS Status, BOOLEAN ToProxy)
{
    DOT11_CONNECTION_COMPLETION_PARAMETERS params;

    NdisZeroMemory(&params, sizeof(params));
    StationSetHeader(&params.Header, sizeof(params));
    // Translates the NDIS status into an association status: an aborted request becomes cancelled,
    // and any other error, such as NDIS_STATUS_RESOURCES, becomes a plain failure.
    if (Status == NDIS_STATUS_SUCCESS) {
        params.uStatus = DOT11_ASSOC_STATUS_SUCCESS;
    } else if (Status == NDIS_STATUS_REQUEST_ABORTED) {
        params.uStatus = DOT11_ASSOC_STATUS_CANCELLED;
    } else {
        params.uStatus = DOT11_ASSOC_STATUS_FAILURE;
    }

    if (ToProxy) {
        ProxyIndicateStatus(Station->Port->Proxy, Status == NDIS_STATUS_SUCCESS, NDIS_STATUS_DOT11_CONNECTION_COMPLETION,
                            &params, sizeof(params));
    } else {
        StationIndicateStatus(Station, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, NULL, &params, sizeof(params));
    }
}

_Use_decl_annotations_
VOID StationApBeaconUpdate(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, const UCHAR *Elements, ULONG Length)
{
    UCHAR buffer[STATION_LINK_QUALITY_LENGTH];
    PDOT11_LINK_QUALITY_PARAMETERS params = (PDOT11_LINK_QUALITY_PARAMETERS)buffer;
    // The single list entry follows the 12-byte parameters directly; its 7 bytes make up the 19
    // asserted below.
    PDOT11_LINK_QUALITY_ENTRY entry = (PDOT11_LINK_QUALITY_ENTRY)(buffer + sizeof(DOT11_LINK_QUALITY_PARAMETERS));
    BOOLEAN fromAp;
    BOOLEAN applyErp = FALSE;
    BOOLEAN indicate = FALSE;
    KIRQL irql;

    C_ASSERT(STATION_LINK_QUALITY_LENGTH == 19);
    // A cheap exit without the lock for beacons that have nothing to do. Both flags are read again
    // under the lock before anything acts on them.
    if (!Station->Settings.ErpRefresh && !Station->LinkQualityIndicationsOn) {
        return;
    }

    // The decisions are taken under the lock and carried out after its release. The length test
    // comes before the address comparison, so a short frame is not read past its end.
    KeAcquireSpinLock(&Station->Lock, &irql);
    // Address 2 of a management frame: the transmitter.
    fromAp = Station->AssocState == STATION_ASSOC_ASSOCIATED && Station->CurrentBss != NULL &&
             Fragment->Length >= STATION_MGMT_HEADER_LENGTH &&
             NdisEqualMemory(Fragment->Data + 10, Station->CurrentBss->Bssid, sizeof(DOT11_MAC_ADDRESS));
    if (fromAp) {
        applyErp = Station->Settings.ErpRefresh;
        // Cleared in the same lock hold that reads it, so one request is applied by one beacon. A
        // beacon from another transmitter leaves it set for the AP's next one.
        Station->Settings.ErpRefresh = FALSE;
        indicate = Station->LinkQualityIndicationsOn;
    }
    KeReleaseSpinLock(&Station->Lock, irql);

    if (applyErp) {
        StationApplyErpProtection(Station, Elements, Length);
    }
    if (indicate) {
        NdisZeroMemory(buffer, sizeof(buffer));
        StationSetHeader(&params->Header, sizeof(DOT11_LINK_QUALITY_PARAMETERS));
        params->uLinkQualityListSize = 1;
        params->uLinkQualityListOffset = sizeof(DOT11_LINK_QUALITY_PARAMETERS);
        // The device-wide value is read once and cut to its low byte; the entry's peer address
        // stays zero.
        entry->ucLinkQuality = (UCHAR)ReadULongNoFence(&Station->Port->Adapter->Device->gLinkQuality);
        StationIndicateStatus(Station, NDIS_STATUS_DOT11_LINK_QUALITY, NULL, buffer, sizeof(buffer));
    }
}

// Protection is switched off explicitly when the element is missing or its body is not exactly one
// byte, so an earlier setting does not linger. A byte of 0x03 has the bit set and gives TRUE; 0x01
// gives FALSE.
_Use_decl_annotations_
VOID StationApplyErpProtection(PSTATION_CONTEXT Station, const UCHAR *Elements, ULONG Length)
{
    const UCHAR *body;
    UCHAR bodyLength;
    ULONG protection = FALSE;

    if (Dot11IeFind(Elements, Length, DOT11_INFO_ELEMENT_ID_ERP, &bodyLength, &body) == NDIS_STATUS_SUCCESS &&
        bodyLength == 1) {
        protection = (body[0] & STATION_ERP_USE_PROTECTION) != 0;
    }
    ProxySetUseProtection(Station->Port->Proxy, protection);
}
