// Connection candidates.
#include "station/station_candidates.h"

#include "driver/adapter.h"
#include "port/bss_list.h"
#include "port/dot11_ie.h"
#include "port/port.h"
#include "sharing/proxy_interface.h"
#include "station/station_ie.h"
#include "station/station_registry.h"
#include "station/station_type.h"

// Picks the access points worth joining: the BSS list is walked under its lock, each record is
// filtered under its own lock, and the accepted ones go, with an extra reference, into the
// station's candidate array, which is then sorted. The filter chains the settings, rates and
// privacy tests and stops at the first failure. Those tests take no lock themselves and rely on
// the caller holding the record's. The sort does take the record locks, so it can run only once
// the walk has released them. The PHY-id test stands apart and reads nothing but the settings.
#define STATION_PHY_ID_UNLISTED 0x80000000u     // a PHY type the adapter does not list
#define STATION_CAPABILITY_PRIVACY 0x0010u      // Privacy bit of the capability information
#define STATION_BODY_FIXED_LENGTH 12            // timestamp, beacon interval, capability

// The SSID element of a beacon or probe-response body of Length bytes.
static NDIS_STATUS StationBodySsid(_In_reads_bytes_(Length) const UCHAR *Body, _In_ ULONG Length,
                                   _Out_ PDOT11_SSID Ssid)
{
    // The subtraction is unsigned, so callers must first check that Length exceeds the fixed part;
    // a 40-byte body leaves 28 bytes of elements starting at offset 12.
    return Dot11IeGetSsid(Body + STATION_BODY_FIXED_LENGTH, Length - STATION_BODY_FIXED_LENGTH, Ssid);
}

_Use_decl_annotations_
BOOLEAN StationCandidateSsid(PBSS_RECORD Bss, PDOT11_SSID Ssid)
{
    BOOLEAN found = FALSE;

    NdisZeroMemory(Ssid, sizeof(DOT11_SSID));
    // A body of exactly 12 bytes has no elements and is treated like a missing one, which leaves
    // the probe response to be tried.
    if (Bss->BeaconBody != NULL && Bss->BeaconBodyLength > STATION_BODY_FIXED_LENGTH) {
        // A beacon that has elements but yields no SSID rejects the record at once, without a look
        // at the probe response.
        if (StationBodySsid(Bss->BeaconBody, Bss->BeaconBodyLength, Ssid) != NDIS_STATUS_SUCCESS) {
            return FALSE;
        }
        found = TRUE;
    }
    // A hidden network beacons an empty SSID or zeros; its probe response names it.
    if ((!found || MemoryIsZero(Ssid->ucSSID, Ssid->uSSIDLength)) && Bss->ProbeBody != NULL &&
        Bss->ProbeBodyLength > STATION_BODY_FIXED_LENGTH) {
        NdisZeroMemory(Ssid, sizeof(DOT11_SSID));
        if (StationBodySsid(Bss->ProbeBody, Bss->ProbeBodyLength, Ssid) != NDIS_STATUS_SUCCESS) {
            return FALSE;
        }
        found = TRUE;
    }
    // A hidden beacon without a usable probe body still returns TRUE, with the empty or
    // zero-filled SSID left in place.
    return found;
}

// Whether Address is one of the first Count entries of List.
static BOOLEAN StationAddressListed(_In_reads_(6) const UCHAR *Address, _In_reads_(Count) DOT11_MAC_ADDRESS *List,
                                    _In_ ULONG Count)
{
    ULONG i;

    for (i = 0; i < Count; i++) {
        if (NdisEqualMemory(Address, List[i], sizeof(DOT11_MAC_ADDRESS))) {
            return TRUE;
        }
    }
    return FALSE;
}

_Use_decl_annotations_
BOOLEAN StationCandidateSettingsMatch(PBSS_RECORD Bss, PSTATION_SETTINGS Settings)
{
    DOT11_SSID ssid;
    ULONG count;

    // An empty desired SSID lets every network name through. Otherwise length and bytes must both
    // agree, so "home" matches neither "home2" nor "Home".
    if (Settings->DesiredSsid.uSSIDLength != 0) {
        if (!StationCandidateSsid(Bss, &ssid) || ssid.uSSIDLength != Settings->DesiredSsid.uSSIDLength ||
            !NdisEqualMemory(ssid.ucSSID, Settings->DesiredSsid.ucSSID, ssid.uSSIDLength)) {
            return FALSE;
        }
    }
    if (Settings->ExcludeAll) {
        return FALSE;
    }
    // The stored count is capped at the array size so that the search cannot run past the list.
    count = Settings->ExcludedMacCount;
    if (count > STATION_EXCLUDED_MAC_LIST_SIZE) {
        count = STATION_EXCLUDED_MAC_LIST_SIZE;
    }
    // Exclusion is tested on the record's Address, while the desired list below is compared with
    // its Bssid. Coming before the AnyBssid test, an exclusion wins even when any BSSID is
    // accepted.
    if (StationAddressListed(Bss->Address, Settings->ExcludedMacList, count)) {
        return FALSE;
    }
    if (Settings->AnyBssid) {
        return TRUE;
    }
    count = Settings->DesiredBssidCount;
    if (count > STATION_DESIRED_BSSID_LIST_SIZE) {
        count = STATION_DESIRED_BSSID_LIST_SIZE;
    }
    // With AnyBssid off, an empty desired list matches nothing.
    return StationAddressListed(Bss->Bssid, Settings->DesiredBssidList, count);
}

_Use_decl_annotations_
BOOLEAN StationCandidateRatesMatch(PBSS_RECORD Bss, PSTATION_CONTEXT Station)
{
    DOT11_RATE_SET rates;

    rates.uRateSetLength = 0;
    if (Bss->Elements == NULL ||
        Dot11IeGetRates(Bss->Elements, Bss->ElementsLength, TRUE, &rates) != NDIS_STATUS_SUCCESS) {
        return FALSE;
    }
    return (BOOLEAN)(ProxyCheckRates(Station->Port->Proxy, Bss->PhyIndex, rates.ucRateSet, rates.uRateSetLength) ==
                     NDIS_STATUS_SUCCESS);
}

_Use_decl_annotations_
BOOLEAN StationCandidatePrivacyMatch(PBSS_RECORD Bss, PSTATION_CONTEXT Station)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    BOOLEAN privacy = (BOOLEAN)((Bss->Capability & STATION_CAPABILITY_PRIVACY) != 0);
    const UCHAR *body = NULL;
    UCHAR bodyLength = 0;
    RSN_IE_INFO info;
    NDIS_STATUS status;
    ULONG oui;

    // No cipher requires the Privacy bit clear. WEP without ExcludeUnencrypted accepts the bit
    // either way, and every other combination requires it set.
    if (settings->UnicastCipher == DOT11_CIPHER_ALGO_NONE) {
        if (privacy) {
            return FALSE;
        }
    } else if (settings->UnicastCipher != DOT11_CIPHER_ALGO_WEP || settings->ExcludeUnencrypted) {
        if (!privacy) {
            return FALSE;
        }
    }

    switch (settings->AuthAlgorithm) {
    case DOT11_AUTH_ALGO_RSNA:
    case DOT11_AUTH_ALGO_RSNA_PSK:
        oui = DOT11_OUI_RSN;
        status = (Bss->Elements != NULL)
                     ? Dot11IeFind(Bss->Elements, Bss->ElementsLength, DOT11_INFO_ELEMENT_ID_RSN, &bodyLength, &body)
                     : STATUS_UNSUCCESSFUL;
        break;
    case DOT11_AUTH_ALGO_WPA:
    case DOT11_AUTH_ALGO_WPA_PSK:
        oui = DOT11_OUI_WPA;
        status = (Bss->Elements != NULL) ? Dot11IeFindWpa(Bss->Elements, Bss->ElementsLength, &bodyLength, &body)
                                         : STATUS_UNSUCCESSFUL;
        break;
    // Other algorithms need no security element, so the Privacy bit test above has already
    // decided.
    default:
        return TRUE;
    }
    // The status is tested first because body is still NULL when the record has no elements.
    if (status != NDIS_STATUS_SUCCESS || Dot11ParseRsnIe(body, oui, bodyLength, &info) != NDIS_STATUS_SUCCESS) {
        return FALSE;
    }
    return StationCheckRsnIe(Station, &info);
}

_Use_decl_annotations_
BOOLEAN StationCandidateMatch(PBSS_RECORD Bss, PSTATION_CONTEXT Station)
{
    // The reference count read here is only a snapshot; StationCandidatesBuild checks it again
    // when it takes its own reference.
    return (BOOLEAN)(ReadNoFence(&Bss->RefCount) > 0 && Bss->BssType == Station->Settings.DesiredBssType &&
                     StationCandidateSettingsMatch(Bss, &Station->Settings) &&
                     StationCandidateRatesMatch(Bss, Station) && StationCandidatePrivacyMatch(Bss, Station));
}

_Use_decl_annotations_
NDIS_STATUS StationCandidatesSort(PSTATION_CONTEXT Station)
{
    CONNECT_CANDIDATES *candidates = &Station->Candidates;
    ULONG quality[CONNECT_CANDIDATES_MAX];
    PBSS_RECORD swapRecord;
    ULONG swapQuality;
    KIRQL irql;
    ULONG i;
    ULONG j;

    // The qualities are read once, under each record's lock: receptions
    // update them meanwhile.
    for (i = 0; i < candidates->Count; i++) {
        // Spin locks are not recursive, so the caller must not hold any candidate's record lock
        // here.
        KeAcquireSpinLock(&candidates->Records[i]->Lock, &irql);
        quality[i] = candidates->Records[i]->LinkQuality;
        KeReleaseSpinLock(&candidates->Records[i]->Lock, irql);
    }
    // Each pass leaves the best remaining quality at position i: 40, 70, 55 becomes 70, 40, 55 and
    // then 70, 55, 40. Qualities move along with their records so that both arrays keep the same
    // index. Writing i + 1 < Count avoids an unsigned wrap when Count is 0.
    for (i = 0; i + 1 < candidates->Count; i++) {
        for (j = i + 1; j < candidates->Count; j++) {
            if (quality[i] < quality[j]) {
                swapRecord = candidates->Records[i];
                candidates->Records[i] = candidates->Records[j];
                candidates->Records[j] = swapRecord;
                swapQuality = quality[i];
                quality[i] = quality[j];
                quality[j] = swapQuality;
            }
        }
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS StationCandidatesBuild(PSTATION_CONTEXT Station, BOOLEAN PenaltyLimited)
{
    CONNECT_CANDIDATES *candidates = &Station->Candidates;
    PADAPTER adapter = Station->Port->Adapter;
    RW_LOCK_STATE lockState;
    LARGE_INTEGER now;
    ULONGLONG threshold;
    ULONGLONG expire;
    PLIST_ENTRY head;
    PLIST_ENTRY link;
    PBSS_RECORD record;
    BOOLEAN taken;

    if (PenaltyLimited) {
        threshold = (ULONGLONG)Station->LastScanStart;
    } else {
        NdisGetCurrentSystemTime(&now);
        expire = Station->RegParams->BSSEntryExpireTime;
        // With now at 1000 and an expiry of 300 the threshold is 700: a record last updated at 700
        // passes, one at 699 does not. The comparison keeps the unsigned subtraction from
        // wrapping.
        threshold = ((ULONGLONG)now.QuadPart > expire) ? (ULONGLONG)now.QuadPart - expire : (ULONGLONG)now.QuadPart;
    }

    // References from an earlier build are not released here, so they must have been given back
    // before this call.
    candidates->Count = 0;
    head = AdapterBssListLock(adapter, Station->Port, &lockState);
    if (head == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The walk ends once the array is full, so a stronger record further down the list is not
    // considered.
    for (link = head->Flink; link != head && candidates->Count < CONNECT_CANDIDATES_MAX; link = link->Flink) {
        record = CONTAINING_RECORD(link, BSS_RECORD, Link);
        // Lock order is the BSS list first, then one record at a time. This form does not raise
        // the IRQL, so it must already be DISPATCH_LEVEL.
        KeAcquireSpinLockAtDpcLevel(&record->Lock);
        taken = (BOOLEAN)(record->LastUpdate >= threshold &&
                          (!PenaltyLimited || record->Penalty <= BSS_RECORD_PENALTY_MAX) &&
                          StationCandidateMatch(record, Station));
        // The count can drop to zero after the match read it. A result of 1 means it was 0 before,
        // so the increment is undone; 2 becoming 3 keeps the record.
        if (taken && InterlockedIncrement(&record->RefCount) == 1) {
            // The list let go of it: it is being deleted.
            InterlockedDecrement(&record->RefCount);
            taken = FALSE;
        }
        KeReleaseSpinLockFromDpcLevel(&record->Lock);
        if (taken) {
            candidates->Records[candidates->Count] = record;
            candidates->Count++;
        }
    }
    (VOID)StationCandidatesSort(Station);
    AdapterBssListUnlock(adapter, head, &lockState);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
BOOLEAN StationPhyIdAllowed(PSTATION_CONTEXT Station, ULONG PhyId)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    ULONG count;
    ULONG i;

    // Rejected before the list is read, so that a wildcard entry cannot admit these two values.
    if (PhyId == DOT11_PHY_ID_ANY || PhyId == STATION_PHY_ID_UNLISTED) {
        return FALSE;
    }
    count = settings->DesiredPhyCount;
    if (count > STATION_DESIRED_PHY_LIST_SIZE) {
        count = STATION_DESIRED_PHY_LIST_SIZE;
    }
    // The wildcard counts only as the first entry.
    if (count > 0 && settings->DesiredPhyList[0] == DOT11_PHY_ID_ANY) {
        return TRUE;
    }
    // An empty desired list allows no PHY.
    for (i = 0; i < count; i++) {
        if (settings->DesiredPhyList[i] == PhyId) {
            return TRUE;
        }
    }
    return FALSE;
}
