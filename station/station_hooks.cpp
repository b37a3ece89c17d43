// Station frame hooks.
#include "station/station_hooks.h"

#include "driver/dot11_frame.h"
#include "port/bss_list.h"
#include "port/dot11_ie.h"
#include "port/dot11_privacy.h"
#include "sharing/proxy_interface.h"
#include "station/station_adhoc.h"
#include "station/station_auth.h"
#include "station/station_status.h"
#include "station/station_type.h"

// A beacon or probe response: the header, then timestamp (8), beacon
// interval (2) and capability (2), then the elements.
#define STATION_BEACON_BODY_OFFSET       DOT11_HEADER_LENGTH_3ADDR
#define STATION_BEACON_CAPABILITY_OFFSET 34
#define STATION_BEACON_ELEMENTS_OFFSET   36
#define STATION_CAPABILITY_IBSS          0x0002

// A data frame shorter than this holds no LLC/SNAP header behind a
// three-address header and is refused.
#define STATION_DATA_MIN_LENGTH 32

_Use_decl_annotations_
NDIS_STATUS StationSendCheck(PPORT Port, PSEND_DESCRIPTOR Descriptor, ULONG SendFlags)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(SendFlags);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationReceiveFrames(PPORT Port, PRX_INDICATION Indications, ULONG ReceiveFlags)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;
    PRX_INDICATION indication;
    PRX_FRAGMENT first;
    USHORT frameControl;

    UNREFERENCED_PARAMETER(ReceiveFlags);

    for (indication = Indications; indication != NULL; indication = indication->Next) {
        first = indication->FragmentCount != 0 ? indication->Fragments[0] : NULL;
        if (first == NULL || first->Data == NULL ||
            !Dot11FrameGetControl(first->Data, first->Length, &frameControl)) {
            indication->Status = NDIS_STATUS_NOT_ACCEPTED;
            continue;
        }
        switch (Dot11FcType(frameControl)) {
        case DOT11_FC_TYPE_MANAGEMENT:
            indication->Status = StationReceiveManagement(station, first, first->Length);
            break;
        case DOT11_FC_TYPE_DATA:
            indication->Status = StationReceiveDataFilter(station, first, first->Length);
            break;
        default:
            // Control and extension frames are not examined.
            break;
        }
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationReceiveManagement(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    if (Length < DOT11_HEADER_LENGTH_3ADDR) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    // Every management frame goes on to the packet filter, handled or not.
    switch (Dot11FcSubtype(Fragment->Data[0])) {
    case DOT11_FC_SUBTYPE_ASSOCIATION_RESPONSE:
        StationReceiveAssocResponse(Station, Fragment, Length);
        break;
    case DOT11_FC_SUBTYPE_PROBE_RESPONSE:
    case DOT11_FC_SUBTYPE_BEACON:
        StationReceiveBeacon(Station, Fragment, Length);
        break;
    case DOT11_FC_SUBTYPE_DISASSOCIATION:
        StationReceiveDisassociation(Station, Fragment, Length);
        break;
    case DOT11_FC_SUBTYPE_AUTHENTICATION:
        StationReceiveAuthentication(Station, Fragment, Length);
        break;
    case DOT11_FC_SUBTYPE_DEAUTHENTICATION:
        StationReceiveDeauthentication(Station, Fragment, Length);
        break;
    default:
        break;
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID StationReceiveBeacon(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    const UCHAR *frame = Fragment->Data;
    ULONG chainLength;
    USHORT capability;

    if (Length < STATION_BEACON_ELEMENTS_OFFSET) {
        return;
    }
    if (Dot11IeValidateChain(frame, Length, STATION_BEACON_ELEMENTS_OFFSET, &chainLength) != NDIS_STATUS_SUCCESS) {
        return;
    }
    capability = (USHORT)(frame[STATION_BEACON_CAPABILITY_OFFSET] | (frame[STATION_BEACON_CAPABILITY_OFFSET + 1] << 8));
    if ((capability & STATION_CAPABILITY_IBSS) != 0) {
        (VOID)IbssPeerUpdateFromBeacon(Station, Fragment, frame + STATION_BEACON_BODY_OFFSET, chainLength);
    }
    StationApBeaconUpdate(Station, Fragment, frame + STATION_BEACON_ELEMENTS_OFFSET, chainLength);
}

// TRUE when Bssid is the station's BSS: in an IBSS the one the proxy
// joined or started; in infrastructure the current AP's once its
// association response was accepted, and none before that point or with
// no current AP, so that no data is taken before the association.
static BOOLEAN StationIsOwnBss(_In_ PSTATION_CONTEXT Station, _In_reads_(DOT11_ADDRESS_LENGTH) const UCHAR *Bssid)
{
    PBSS_RECORD bss;
    BOOLEAN own;
    KIRQL irql;

    if (Station->Settings.DesiredBssType == dot11_BSS_type_independent) {
        return (BOOLEAN)NdisEqualMemory(Bssid, ProxyGetBssid(Station->Port->Proxy), DOT11_ADDRESS_LENGTH);
    }
    KeAcquireSpinLock(&Station->Lock, &irql);
    bss = Station->CurrentBss;
    if (bss != NULL &&
        (Station->AssocState == STATION_ASSOC_ASSOC_ACCEPTED || Station->AssocState == STATION_ASSOC_ASSOCIATED)) {
        // The station's reference keeps the record; its lock keeps the BSSID whole.
        KeAcquireSpinLockAtDpcLevel(&bss->Lock);
        own = (BOOLEAN)NdisEqualMemory(Bssid, bss->Bssid, DOT11_ADDRESS_LENGTH);
        KeReleaseSpinLockFromDpcLevel(&bss->Lock);
    } else {
        own = FALSE;
    }
    KeReleaseSpinLock(&Station->Lock, irql);
    return own;
}

// One more frame in an excluded counter; the receive path is its only writer.
static VOID StationCountExcluded(_Inout_ ULONGLONG volatile *Counter)
{
    WriteULong64NoFence(Counter, ReadULong64NoFence(Counter) + 1);
}

_Use_decl_annotations_
NDIS_STATUS StationReceiveDataFilter(PSTATION_CONTEXT Station, PRX_FRAGMENT Fragment, ULONG Length)
{
    const UCHAR *frame = Fragment->Data;
    PSTATION_SETTINGS settings = &Station->Settings;
    DOT11_PRIVACY_EXEMPTION_LIST noExemptions;
    const DOT11_PRIVACY_EXEMPTION_LIST *exemptions;
    const UCHAR *bssid;
    BOOLEAN arrivedProtected;
    BOOLEAN excluded;
    NDIS_STATUS status;

    if (Length < DOT11_HEADER_LENGTH_3ADDR) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    // With three slots claimed no slot is matched by BSSID: another BSS's
    // data reaches this port too, and a four-address frame belongs to none.
    bssid = Dot11HeaderBssid(frame, Length);
    if (bssid == NULL || !StationIsOwnBss(Station, bssid)) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if ((frame[DOT11_SEQUENCE_CONTROL_OFFSET] & 0x0F) != 0) {
        return NDIS_STATUS_SUCCESS;
    }
    if (Length < STATION_DATA_MIN_LENGTH) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if (settings->SafeMode) {
        return NDIS_STATUS_SUCCESS;
    }

    exemptions = settings->PrivacyExemptionList;
    if (exemptions == NULL) {
        NdisZeroMemory(&noExemptions, sizeof(noExemptions));
        exemptions = &noExemptions;
    }
    arrivedProtected = (BOOLEAN)(Fragment->Owner != NULL && Fragment->Owner->Protected != 0);
    status = Dot11CheckDataPrivacyEx(frame, Length, arrivedProtected, exemptions, settings->ExcludeUnencrypted,
                                     Station->Port->Proxy, &excluded);
    if (status != NDIS_STATUS_SUCCESS) {
        if (excluded) {
            StationCountExcluded((frame[DOT11_ADDRESS1_OFFSET] & 0x01) != 0 ? &Station->ExcludedMulticastCount
                                                                              : &Station->ExcludedUnicastCount);
        }
        return status;
    }

    if (settings->DesiredBssType == dot11_BSS_type_independent &&
        NdisEqualMemory(frame + DOT11_ADDRESS1_OFFSET, ProxyGetMacAddress(Station->Port->Proxy),
                        DOT11_ADDRESS_LENGTH)) {
        IbssPeerConfirmByData(Station, frame);
    }
    return NDIS_STATUS_SUCCESS;
}
