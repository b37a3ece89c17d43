// Station information elements: the security elements the station writes
// and checks, the rate intersection and the PHY-type lookup.
#include "station/station_ie.h"

#include "port/bss_list.h"
#include "port/port_oid.h"
#include "sharing/proxy_interface.h"
#include "station/station_type.h"

// The WPA vendor element's OUI and type, as the element carries them.
static const UCHAR StationWpaOuiType[4] = {0x00, 0x50, 0xF2, 0x01};

// Little-endian writes at the cursor, which they advance.
static VOID StationPutLe16(_Inout_ PUCHAR *Cursor, _In_ USHORT Value)
{
    (*Cursor)[0] = (UCHAR)Value;
    (*Cursor)[1] = (UCHAR)(Value >> 8);
    *Cursor += 2;
}

// Suite selectors go through here, so their first byte on the air is the value's lowest:
// 0x04AC0F00 is written as 00 0F AC 04.
static VOID StationPutLe32(_Inout_ PUCHAR *Cursor, _In_ ULONG Value)
{
    (*Cursor)[0] = (UCHAR)Value;
    (*Cursor)[1] = (UCHAR)(Value >> 8);
    (*Cursor)[2] = (UCHAR)(Value >> 16);
    (*Cursor)[3] = (UCHAR)(Value >> 24);
    *Cursor += 4;
}

// Writes an element of fixed shape: version, group suite, one pairwise suite, one AKM suite and
// capabilities. With its two header bytes that is 2 + 2 + 4 + 2 + 4 + 2 + 4 + 2 = 22 bytes, which
// STATION_IBSS_RSN_IE_LENGTH has to match. The caller must have checked the room and settled
// GroupCipher beforehand.
_Use_decl_annotations_
NDIS_STATUS StationWriteIbssRsnIe(PSTATION_CONTEXT Station, PUCHAR *Cursor, PUSHORT Room)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    PUCHAR p = *Cursor;

    *p++ = DOT11_INFO_ELEMENT_ID_RSN;
    *p++ = STATION_IBSS_RSN_IE_LENGTH - DOT11_IE_HEADER_LENGTH;
    StationPutLe16(&p, 1);
    StationPutLe32(&p, Dot11CipherSuiteFromCipher(DOT11_OUI_RSN, (DOT11_CIPHER_ALGORITHM)settings->GroupCipher));
    StationPutLe16(&p, 1);
    StationPutLe32(&p, Dot11CipherSuiteFromCipher(DOT11_OUI_RSN, (DOT11_CIPHER_ALGORITHM)settings->UnicastCipher));
    StationPutLe16(&p, 1);
    StationPutLe32(&p, Dot11AkmSuiteFromAuth((DOT11_AUTH_ALGORITHM)settings->AuthAlgorithm));
    StationPutLe16(&p, (USHORT)ProxyReturnZero(Station->Port->Proxy));

    *Cursor = p;
    *Room = (USHORT)(*Room - STATION_IBSS_RSN_IE_LENGTH);
    return NDIS_STATUS_SUCCESS;
}

// The cache entry for a BSSID, NULL for none.
static const DOT11_PMKID_ENTRY *StationFindPmkid(_In_ PSTATION_SETTINGS Settings, _In_reads_(6) const UCHAR *Bssid)
{
    ULONG i;

    // Bounded by the count and by the array size, so a count above the cache size cannot lead past
    // its end.
    for (i = 0; i < Settings->PmkidCount && i < STATION_PMKID_CACHE_SIZE; i++) {
        if (NdisEqualMemory(Settings->PmkidCache[i].BSSID, Bssid, sizeof(DOT11_MAC_ADDRESS))) {
            return &Settings->PmkidCache[i];
        }
    }
    return NULL;
}

_Use_decl_annotations_
NDIS_STATUS StationWriteAssocSecurityIe(PSTATION_CONTEXT Station, PBSS_RECORD Bss, PUCHAR *Cursor, PUSHORT Room)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    BOOLEAN rsn = settings->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA || settings->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA_PSK;
    const DOT11_PMKID_ENTRY *pmkid = NULL;
    RSN_IE_INFO info;
    const UCHAR *body;
    UCHAR bodyLength;
    NDIS_STATUS status;
    USHORT length;
    PUCHAR p;

    // RSNA and RSNA-PSK look for the RSN element, every other algorithm for the WPA vendor
    // element. If the AP does not carry it, the search's status is returned and nothing is
    // written.
    if (rsn) {
        status = Dot11IeFind(Bss->Elements, Bss->ElementsLength, DOT11_INFO_ELEMENT_ID_RSN, &bodyLength, &body);
    } else {
        status = Dot11IeFindWpa(Bss->Elements, Bss->ElementsLength, &bodyLength, &body);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = Dot11ParseRsnIe(body, rsn ? DOT11_OUI_RSN : DOT11_OUI_WPA, bodyLength, &info);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // The request repeats the AP's group suite: an AP that names none gets
    // no element rather than one cut short after its version.
    if (!info.HasGroup) {
        return NDIS_STATUS_INVALID_DATA;
    }

    // The length must equal what is written below: 22 bytes for RSN, 26 for WPA with its four
    // bytes of OUI and type, and 40 for RSN with one PMKID (22 + 2 + 16).
    length = rsn ? STATION_ASSOC_RSN_IE_LENGTH : STATION_ASSOC_WPA_IE_LENGTH;
    // A PMKID is looked up for RSNA only, not for the pre-shared key variant; without a cache
    // entry for this BSSID the plain RSN form is used.
    if (settings->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA && settings->PmkidCount != 0) {
        pmkid = StationFindPmkid(settings, Bss->Bssid);
        if (pmkid != NULL) {
            length = STATION_ASSOC_RSN_PMKID_IE_LENGTH;
        }
    }
    // Checked before the first write, so a failure leaves the cursor, the room and GroupCipher as
    // they were.
    if (*Room < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }

    p = *Cursor;
    *p++ = rsn ? DOT11_INFO_ELEMENT_ID_RSN : DOT11_INFO_ELEMENT_ID_VENDOR_SPECIFIC;
    *p++ = (UCHAR)(length - DOT11_IE_HEADER_LENGTH);
    // The WPA form is a vendor element, so the OUI and type must precede the version; from the
    // version on both forms have the same layout.
    if (!rsn) {
        NdisMoveMemory(p, StationWpaOuiType, sizeof(StationWpaOuiType));
        p += sizeof(StationWpaOuiType);
    }
    StationPutLe16(&p, 1);
    // The AP's group suite is copied byte for byte rather than rebuilt from a cipher value, so it
    // goes back exactly as the AP sent it.
    NdisMoveMemory(p, info.GroupSuite, DOT11_SUITE_LENGTH);
    p += DOT11_SUITE_LENGTH;
    // Besides writing the element, this call sets the station's group cipher to the one the AP
    // uses.
    settings->GroupCipher = Dot11RsnGroupCipher(&info);
    StationPutLe16(&p, 1);
    // The OUI is the one of the parsed element, so the suite matches the form being written, WPA
    // or RSN.
    StationPutLe32(&p, Dot11CipherSuiteFromCipher(info.Oui, (DOT11_CIPHER_ALGORITHM)settings->UnicastCipher));
    StationPutLe16(&p, 1);
    StationPutLe32(&p, Dot11AkmSuiteFromAuth((DOT11_AUTH_ALGORITHM)settings->AuthAlgorithm));
    StationPutLe16(&p, (USHORT)ProxyReturnZero(Station->Port->Proxy));
    if (pmkid != NULL) {
        StationPutLe16(&p, 1);
        NdisMoveMemory(p, pmkid->PMKID, DOT11_PMKID_LENGTH);
        p += DOT11_PMKID_LENGTH;
    }

    *Cursor = p;
    *Room = (USHORT)(*Room - length);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationIntersectRates(PBSS_RECORD Bss, PDOT11_RATE_SET RateSet)
{
    DOT11_RATE_SET apRates;
    NDIS_STATUS status;
    ULONG i = 0;
    ULONG j;

    apRates.uRateSetLength = 0;
    status = Dot11IeGetRates(Bss->Elements, Bss->ElementsLength, FALSE, &apRates);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    // Filters RateSet in place, without keeping its order. With {2, 4, 11, 22} against an AP's
    // {0x82, 0x96}, 2 stays, 4 is replaced by 22, which stays, and 11 is dropped, leaving {2, 22}.
    while (i < RateSet->uRateSetLength) {
        for (j = 0; j < apRates.uRateSetLength; j++) {
            // The basic flag is masked out, so 0x02 and 0x82 are the same rate. The kept entry
            // retains its own flag, not the AP's.
            if (((RateSet->ucRateSet[i] ^ apRates.ucRateSet[j]) & ~DOT11_RATE_BASIC_FLAG) == 0) {
                break;
            }
        }
        if (j < apRates.uRateSetLength) {
            i++;
        } else {
            // The last rate takes the place of the dropped one and is looked at next.
            RateSet->uRateSetLength--;
            RateSet->ucRateSet[i] = RateSet->ucRateSet[RateSet->uRateSetLength];
        }
    }
    // No common rate is a failure, and RateSet is then left empty.
    return RateSet->uRateSetLength != 0 ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

_Use_decl_annotations_
BOOLEAN StationCheckRsnIe(PSTATION_CONTEXT Station, const RSN_IE_INFO *Info)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    DOT11_CIPHER_ALGORITHM group;
    BOOLEAN found = FALSE;
    USHORT i;
    ULONG k;

    if (Info->Version != 1) {
        return FALSE;
    }
    // In an ad hoc network the element must have the exact shape StationWriteIbssRsnIe produces:
    // one pairwise suite, one AKM suite and no PMKID.
    if (settings->DesiredBssType == dot11_BSS_type_independent &&
        (Info->PairwiseCount != 1 || Info->AkmCount != 1 || Info->PmkidCount != 0)) {
        return FALSE;
    }
    if (!Info->HasGroup) {
        return FALSE;
    }
    // The group cipher may be any of the configured multicast ciphers, whereas the pairwise cipher
    // and the AKM must each equal the station's single setting.
    group = Dot11RsnGroupCipher(Info);
    for (k = 0; k < settings->MulticastCipherCount && k < STATION_MULTICAST_CIPHER_LIST_SIZE && !found; k++) {
        found = settings->MulticastCiphers[k] == group;
    }
    if (!found) {
        return FALSE;
    }
    found = FALSE;
    // One match among the offered suites is enough. An element that lists none leaves found FALSE
    // and is refused; the AKM loop below works the same way.
    for (i = 0; i < Info->PairwiseCount && !found; i++) {
        found = Dot11RsnPairwiseCipherAt(Info, i) == settings->UnicastCipher;
    }
    if (!found) {
        return FALSE;
    }
    found = FALSE;
    for (i = 0; i < Info->AkmCount && !found; i++) {
        found = Dot11RsnAuthAt(Info, i) == settings->AuthAlgorithm;
    }
    return found;
}

_Use_decl_annotations_
ULONG StationPhyTypeToId(PSTATION_CONTEXT Station, DOT11_PHY_TYPE PhyType)
{
    ULONG index = PortPhyIndexOfType(Station->Port, PhyType);

    // Translates the port's "no such PHY" index into the station's own value; any other index is
    // used as the PHY id unchanged.
    return index == PORT_PHY_INDEX_NONE ? STATION_PHY_ID_NONE : index;
}
