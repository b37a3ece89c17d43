// Station OID sets and the station's authentication and cipher policy.
#include "station/station_oid.h"

#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/bss_list.h"
#include "port/port.h"
#include "port/port_packet_filter.h"
#include "sharing/pending_op.h"
#include "sharing/proxy_interface.h"
#include "station/station_adhoc.h"
#include "station/station_connect.h"
#include "station/station_method.h"
#include "station/station_scan.h"
#include "station/station_type.h"

// Bytes of a list's head before its entries.
#define LIST_HEAD_LENGTH FIELD_OFFSET(DOT11_BSSID_LIST, BSSIDs)

// StationSetAddressList compares a lone list entry with this address. That is how a list holding
// just FF-FF-FF-FF-FF-FF comes to mean every BSSID in the desired list and every AP in the
// excluded list.
static const UCHAR BroadcastAddress[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A set structure's header: type NDIS_OBJECT_TYPE_DEFAULT, a revision, and
// at least the structure's own size.
static BOOLEAN StationHeaderValid(_In_ const VOID *Buffer, _In_ USHORT MinimumSize)
{
    // Size in the header is the caller's own statement about the structure. It says nothing about
    // the length of the buffer, which the set functions compare with BufferLength as a separate
    // step.
    const NDIS_OBJECT_HEADER *header = (const NDIS_OBJECT_HEADER *)Buffer;

    // The revision must be nonzero but is not matched to a particular value, and Size has a lower
    // bound but no upper one, so a caller built with a later, longer structure still passes.
    return header->Type == NDIS_OBJECT_TYPE_DEFAULT && header->Revision != 0 && header->Size >= MinimumSize;
}

// Fixed + EntrySize x Count without a 32-bit wrap: FALSE when the sum does
// not fit in 32 bits, which no buffer can hold.
static BOOLEAN StationSizeOf(_In_ ULONGLONG Fixed, _In_ ULONGLONG EntrySize, _In_ ULONGLONG Count, _Out_ PULONG Size)
{
    // For example, 0xFFFFFFFF entries of 6 bytes after a 12-byte head need 25769803782 bytes. In
    // 32 bits that sum would wrap to 6 and pass a length check; in 64 bits it stays above MAXULONG
    // and the function answers FALSE. *Size then holds the truncated sum and must not be used.
    ULONGLONG size = Fixed + EntrySize * Count;    // each factor below 2^32: no 64-bit wrap

    *Size = (ULONG)size;
    return size <= MAXULONG;
}

// The need of a list set: the head and Count entries. A need beyond 32 bits
// answers NDIS_STATUS_INVALID_DATA; a buffer shorter than the need answers
// NDIS_STATUS_BUFFER_OVERFLOW with *BytesNeeded the need.
static NDIS_STATUS StationCheckListNeed(_In_ ULONG BufferLength, _In_ ULONG EntrySize, _In_ ULONG Count,
                                        _Out_ PULONG BytesNeeded)
{
    ULONG need;

    // *BytesNeeded is left as it was on this path, because a need that does not fit in a ULONG
    // cannot be reported.
    if (!StationSizeOf(LIST_HEAD_LENGTH, EntrySize, Count, &need)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    *BytesNeeded = need;
    // A buffer longer than the need is accepted. With a 12-byte head and three 6-byte addresses
    // the need is 30: a 29-byte buffer overflows and one of 30 or 64 bytes succeeds.
    return (BufferLength < need) ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}

// ---- Policy --------------------------------------------------------------------------------

// The hardware's ciphers: one answer covers WEP-40, WEP-104 and TKIP.
static BOOLEAN StationHasWep(_In_ PSTATION_CONTEXT Station)
{
    return ProxyIsCapable(Station->Port->Proxy);
}

// The answer depends on the desired BSS type as well as on the hardware, so it can change when
// StationSetDesiredBssType runs. Store the new type before asking, and do not keep the answer
// across a change of type.
static BOOLEAN StationHasCcmp(_In_ PSTATION_CONTEXT Station)
{
    return ProxyIsCcmpSupported(Station->Port->Proxy, Station->Settings.DesiredBssType);
}

// Judges an algorithm against the BSS type that is set now and the ciphers the proxy reports for
// it. StationSetEnabledAuthAlgorithm relies on this before it stores an algorithm, so an algorithm
// accepted for infrastructure may be refused once the type is independent.
_Use_decl_annotations_
BOOLEAN StationAuthAlgorithmAllowed(PSTATION_CONTEXT Station, ULONG AuthAlgorithm)
{
    BOOLEAN infrastructure = (Station->Settings.DesiredBssType == dot11_BSS_type_infrastructure);
    BOOLEAN wep = StationHasWep(Station);
    BOOLEAN ccmp = StationHasCcmp(Station);
    BOOLEAN tkip = StationHasWep(Station);

    switch (AuthAlgorithm) {
    // Open system needs no cipher, which makes it the one algorithm that is allowed whatever the
    // hardware can do. StationSelectDefaultAuth falls back to it for the same reason.
    case DOT11_AUTH_ALGO_80211_OPEN:
        return TRUE;
    case DOT11_AUTH_ALGO_80211_SHARED_KEY:
        return infrastructure && wep;
    case DOT11_AUTH_ALGO_WPA:
    case DOT11_AUTH_ALGO_WPA_PSK:
    case DOT11_AUTH_ALGO_RSNA:
        return infrastructure && (ccmp || tkip);
    // An independent network accepts RSNA with a pre-shared key on CCMP alone. With TKIP but no
    // CCMP, this algorithm is therefore allowed for infrastructure and refused for an independent
    // network.
    case DOT11_AUTH_ALGO_RSNA_PSK:
        return infrastructure ? (ccmp || tkip) : ccmp;
    default:
        return FALSE;
    }
}

// The WEP ciphers that go with open-system and shared-key authentication.
static BOOLEAN StationWepCipherAllowed(_In_ PSTATION_CONTEXT Station, _In_ ULONG Cipher)
{
    // WEP40 and WEP104 name a key size and WEP leaves it open; the three stand or fall together
    // because the proxy gives one answer for them. DOT11_CIPHER_ALGO_NONE is refused here, so a
    // caller that permits no encryption must test for it first.
    switch (Cipher) {
    case DOT11_CIPHER_ALGO_WEP40:
    case DOT11_CIPHER_ALGO_WEP104:
    case DOT11_CIPHER_ALGO_WEP:
        return StationHasWep(Station);
    default:
        return FALSE;
    }
}

// Groups the four algorithms that use TKIP or CCMP for unicast traffic. Both cipher checks branch
// on it, so an algorithm added here takes on the unicast and the multicast rules of this group at
// once.
static BOOLEAN StationIsRsnAlgorithm(_In_ ULONG AuthAlgorithm)
{
    return AuthAlgorithm == DOT11_AUTH_ALGO_WPA || AuthAlgorithm == DOT11_AUTH_ALGO_WPA_PSK ||
           AuthAlgorithm == DOT11_AUTH_ALGO_RSNA || AuthAlgorithm == DOT11_AUTH_ALGO_RSNA_PSK;
}

// Tells whether a unicast cipher goes with the given authentication algorithm on this hardware.
// The pairs are: open with none or WEP, shared key with WEP, and the WPA and RSNA algorithms with
// TKIP or CCMP. Any other algorithm has no permitted cipher.
_Use_decl_annotations_
BOOLEAN StationUnicastCipherAllowed(PSTATION_CONTEXT Station, ULONG AuthAlgorithm, ULONG Cipher)
{
    if (AuthAlgorithm == DOT11_AUTH_ALGO_80211_OPEN) {
        return Cipher == DOT11_CIPHER_ALGO_NONE || StationWepCipherAllowed(Station, Cipher);
    }
    // Shared-key authentication proves knowledge of a WEP key, so unlike open system it cannot go
    // with DOT11_CIPHER_ALGO_NONE.
    if (AuthAlgorithm == DOT11_AUTH_ALGO_80211_SHARED_KEY) {
        return StationWepCipherAllowed(Station, Cipher);
    }
    if (StationIsRsnAlgorithm(AuthAlgorithm)) {
        return (Cipher == DOT11_CIPHER_ALGO_TKIP && StationHasWep(Station)) ||
               (Cipher == DOT11_CIPHER_ALGO_CCMP && StationHasCcmp(Station));
    }
    return FALSE;
}

// Multicast is looser than unicast for the WPA and RSNA algorithms. The group cipher must suit the
// weakest member of the network, so WEP40 and WEP104 are accepted there too, while plain
// DOT11_CIPHER_ALGO_WEP is not. For open system and shared key the unicast rule is used unchanged.
_Use_decl_annotations_
BOOLEAN StationMulticastCipherAllowed(PSTATION_CONTEXT Station, ULONG AuthAlgorithm, ULONG Cipher)
{
    if (StationIsRsnAlgorithm(AuthAlgorithm)) {
        return (Cipher == DOT11_CIPHER_ALGO_TKIP && StationHasWep(Station)) ||
               (Cipher == DOT11_CIPHER_ALGO_CCMP && StationHasCcmp(Station)) ||
               ((Cipher == DOT11_CIPHER_ALGO_WEP40 || Cipher == DOT11_CIPHER_ALGO_WEP104) && StationHasWep(Station));
    }
    return StationUnicastCipherAllowed(Station, AuthAlgorithm, Cipher);
}

// Picks the authentication algorithm that suits the current BSS type and hardware, then derives
// the ciphers from it. DesiredBssType must already hold the new type, because both the CCMP answer
// and the choice below depend on it.
_Use_decl_annotations_
VOID StationSelectDefaultAuth(PSTATION_CONTEXT Station)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    BOOLEAN ccmp = StationHasCcmp(Station);
    BOOLEAN tkip = StationHasWep(Station);

    PAGED_CODE();

    // With neither CCMP nor TKIP no WPA or RSNA algorithm can run, so open system is the remaining
    // choice for both BSS types.
    if (!ccmp && !tkip) {
        settings->AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
    } else if (settings->DesiredBssType == dot11_BSS_type_infrastructure) {
        settings->AuthAlgorithm = DOT11_AUTH_ALGO_RSNA;
    } else {
        // Outside infrastructure TKIP does not help: hardware with TKIP but no CCMP gets open
        // system here, in line with what StationAuthAlgorithmAllowed accepts for an independent
        // network.
        settings->AuthAlgorithm = ccmp ? DOT11_AUTH_ALGO_RSNA_PSK : DOT11_AUTH_ALGO_80211_OPEN;
    }
    // This must come after AuthAlgorithm is stored, since the cipher defaults are selected by
    // reading it back from the settings. It also replaces the ciphers an earlier set had enabled.
    StationSelectDefaultCiphers(Station);
}

// Rebuilds the unicast cipher, the list of permitted multicast ciphers and the group cipher from
// the stored authentication algorithm, then hands the unicast and group ciphers to the proxy. It
// runs after each change of algorithm so that ciphers of the old algorithm do not stay enabled
// with the new one.
_Use_decl_annotations_
VOID StationSelectDefaultCiphers(PSTATION_CONTEXT Station)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    // One answer covers WEP-40, WEP-104 and TKIP.
    BOOLEAN wep40 = StationHasWep(Station);
    BOOLEAN wep104 = StationHasWep(Station);
    BOOLEAN tkip = StationHasWep(Station);
    BOOLEAN ccmp = StationHasCcmp(Station);
    // Doubles as the next free slot and the final length of MulticastCiphers. The longest paths
    // below write four entries, so the array must hold at least four.
    ULONG count = 0;

    PAGED_CODE();

    switch (settings->AuthAlgorithm) {
    // With WEP the list becomes WEP, WEP104, WEP40, NONE, which is four entries, and the unicast
    // cipher is WEP. Without WEP it is NONE alone, and the unicast cipher is NONE too.
    case DOT11_AUTH_ALGO_80211_OPEN:
        settings->UnicastCipher = (wep40 || wep104) ? DOT11_CIPHER_ALGO_WEP : DOT11_CIPHER_ALGO_NONE;
        if (wep40 || wep104) {
            settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_WEP;
        }
        if (wep104) {
            settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_WEP104;
        }
        if (wep40) {
            settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_WEP40;
        }
        settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_NONE;
        break;
    // The same WEP entries as for open system but without NONE, because unencrypted traffic is not
    // permitted with shared-key authentication.
    case DOT11_AUTH_ALGO_80211_SHARED_KEY:
        settings->UnicastCipher = DOT11_CIPHER_ALGO_WEP;
        settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_WEP;
        if (wep104) {
            settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_WEP104;
        }
        if (wep40) {
            settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_WEP40;
        }
        break;
    case DOT11_AUTH_ALGO_WPA:
    case DOT11_AUTH_ALGO_WPA_PSK:
    case DOT11_AUTH_ALGO_RSNA:
    case DOT11_AUTH_ALGO_RSNA_PSK:
        // CCMP is preferred and TKIP is the fallback. The multicast list below is ordered the same
        // way, from CCMP down to WEP40.
        settings->UnicastCipher = ccmp ? DOT11_CIPHER_ALGO_CCMP : DOT11_CIPHER_ALGO_TKIP;
        if (ccmp) {
            settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_CCMP;
        }
        // The older group ciphers are offered for infrastructure alone. Hardware with everything
        // gets CCMP, TKIP, WEP104, WEP40 there, but just CCMP for an independent network.
        if (settings->DesiredBssType == dot11_BSS_type_infrastructure) {
            if (tkip) {
                settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_TKIP;
            }
            if (wep104) {
                settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_WEP104;
            }
            if (wep40) {
                settings->MulticastCiphers[count++] = DOT11_CIPHER_ALGO_WEP40;
            }
        }
        break;
    // An algorithm without a case leaves the stored ciphers and the proxy untouched, since the
    // function returns before the count, the group cipher and the proxy are updated.
    default:
        return;
    }
    settings->MulticastCipherCount = count;
    // A single permitted cipher is already the group cipher. With several the choice is still
    // open, so NONE is stored: CCMP alone gives CCMP, while CCMP, TKIP, WEP104 and WEP40 together
    // give NONE.
    settings->GroupCipher = (count <= 1) ? settings->MulticastCiphers[0] : DOT11_CIPHER_ALGO_NONE;
    // In ProxySetCipher TRUE selects the unicast cipher and FALSE the group cipher.
    ProxySetCipher(Station->Port->Proxy, TRUE, settings->UnicastCipher);
    ProxySetCipher(Station->Port->Proxy, FALSE, settings->GroupCipher);
}

// ---- Power management and BSS type ----------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS StationSetPowerMgmt(PSTATION_CONTEXT Station, ULONG Level)
{
    // Translates the OID's power level into the mode structure the proxy expects. The level is
    // stored after the proxy has accepted it, so PowerMgmtLevel does not change when the call
    // fails.
    PSTATION_SETTINGS settings = &Station->Settings;
    DOT11_POWER_MGMT_MODE mode;
    BOOLEAN associated;
    NDIS_STATUS status;

    PAGED_CODE();

    // The two states are read under the lock so that they belong to the same moment. The lock is
    // dropped before the proxy is called, so the association can still change after this snapshot.
    KeAcquireSpinLock(&Station->Lock, &Station->LockIrql);
    associated = (Station->ConnState == STATION_CONN_CONNECTED && Station->AssocState == STATION_ASSOC_ASSOCIATED);
    KeReleaseSpinLock(&Station->Lock, Station->LockIrql);
    // An AP that gave an AID without its top bits is not told of power saving.
    if (associated && !settings->AidFlagged) {
        // Success is reported although nothing is sent, and PowerMgmtLevel keeps its earlier
        // value. The level is not validated on this path either.
        return NDIS_STATUS_SUCCESS;
    }

    // Active mode sets just dot11PowerMode, so the level, listen interval, AID and DTIM fields
    // depend on this clearing to be zero.
    NdisZeroMemory(&mode, sizeof(mode));
    switch (Level) {
    case DOT11_POWER_SAVING_NO_POWER_SAVING:
        mode.dot11PowerMode = dot11_power_mode_active;
        break;
    // Fast power saving uses a listen interval of 1, which means waking for every beacon. The
    // maximum levels below use the interval from the settings and sleep longer at the price of
    // latency.
    case DOT11_POWER_SAVING_FAST_PSP:
        mode.dot11PowerMode = dot11_power_mode_powersave;
        mode.uPowerSaveLevel = 2;
        mode.usListenInterval = 1;
        mode.usAID = settings->Aid;
        mode.bReceiveDTIMs = TRUE;
        break;
    // Both names give the same mode, but the level the caller passed is the one stored in
    // PowerMgmtLevel.
    case DOT11_POWER_SAVING_MAX_PSP:
    case DOT11_POWER_SAVING_MAXIMUM_LEVEL:
        mode.dot11PowerMode = dot11_power_mode_powersave;
        mode.uPowerSaveLevel = 1;
        mode.usListenInterval = settings->ListenInterval;
        mode.usAID = settings->Aid;
        mode.bReceiveDTIMs = TRUE;
        break;
    default:
        return NDIS_STATUS_INVALID_DATA;
    }
    status = ProxySetPowerMgmtMode(Station->Port->Proxy, &mode);
    if (status == NDIS_STATUS_SUCCESS) {
        settings->PowerMgmtLevel = Level;
    }
    return status;
}

// Changes the kind of network to join. Power saving, authentication and ciphers all depend on it
// and are recomputed here, so a caller that wants its own algorithm or ciphers must set them after
// the type.
_Use_decl_annotations_
NDIS_STATUS StationSetDesiredBssType(PSTATION_CONTEXT Station, ULONG BssType)
{
    PSTATION_SETTINGS settings = &Station->Settings;

    PAGED_CODE();

    // Any is narrowed to infrastructure before the comparison below, so the settings hold one of
    // two concrete types after a set. Asking for any while infrastructure is set therefore changes
    // nothing.
    if (BssType == dot11_BSS_type_any) {
        BssType = dot11_BSS_type_infrastructure;
    }
    if (BssType != dot11_BSS_type_infrastructure && BssType != dot11_BSS_type_independent) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // Setting the same type again must return here; going on would replace the authentication and
    // ciphers the caller has enabled since with the defaults.
    if (BssType == settings->DesiredBssType) {
        return NDIS_STATUS_SUCCESS;
    }
    // The type is stored before the calls below because the default selection reads it from the
    // settings.
    settings->DesiredBssType = BssType;
    (VOID)ProxySetBssType(Station->Port->Proxy, BssType);
    // Level 0 is no power saving, so there is nothing to reapply then. Otherwise infrastructure
    // gets its level again and an independent network is asked for level 0. When that is accepted,
    // the stored level becomes 0 and the old one does not return with a later change back.
    if (settings->PowerMgmtLevel != 0) {
        (VOID)StationSetPowerMgmt(Station, (BssType == dot11_BSS_type_infrastructure) ? settings->PowerMgmtLevel : 0);
    }
    StationSelectDefaultAuth(Station);
    return NDIS_STATUS_SUCCESS;
}

// ---- List and parameter sets -------------------------------------------------------------

static NDIS_STATUS StationSetDesiredSsidList(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(BufferLength) PVOID Buffer,
                                             _In_ ULONG BufferLength, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    // Accepts a list with exactly one SSID, although the layout allows more. The tests run from
    // the header to the size to the count, so the status tells how far the list got.
    PDOT11_SSID_LIST list = (PDOT11_SSID_LIST)Buffer;
    NDIS_STATUS status;

    if (!StationHeaderValid(list, sizeof(DOT11_SSID_LIST)) || list->uNumOfEntries == 0) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // Two entries of 36 bytes after a 12-byte head need 84 bytes. A shorter buffer answers
    // overflow with 84, and one that is long enough is then refused with
    // NDIS_STATUS_INVALID_LENGTH by the next test.
    status = StationCheckListNeed(BufferLength, sizeof(DOT11_SSID), list->uNumOfEntries, BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (list->uNumOfEntries != 1) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The length comes from the caller and travels with the copied structure, so it must be
    // bounded here before later readers use it as a count of bytes in the SSID array.
    if (list->SSIDs[0].uSSIDLength > DOT11_SSID_MAX_LENGTH) {
        return NDIS_STATUS_INVALID_DATA;
    }
    Station->Settings.DesiredSsid = list->SSIDs[0];
    *BytesRead = sizeof(DOT11_SSID_LIST);
    return NDIS_STATUS_SUCCESS;
}

// Reads an address list set (DOT11_BSSID_LIST or DOT11_MAC_ADDRESS_LIST,
// which share their layout) of at most Capacity entries into Addresses.
// *Broadcast tells whether it is exactly the broadcast address.
static NDIS_STATUS StationSetAddressList(_In_reads_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                         _In_ ULONG Capacity, _Out_writes_(Capacity) DOT11_MAC_ADDRESS *Addresses,
                                         _Out_ PULONG Count, _Out_ PBOOLEAN Broadcast, _Out_ PULONG BytesRead,
                                         _Out_ PULONG BytesNeeded)
{
    PDOT11_BSSID_LIST list = (PDOT11_BSSID_LIST)Buffer;
    ULONG count;
    NDIS_STATUS status;

    if (!StationHeaderValid(list, sizeof(DOT11_BSSID_LIST))) {
        return NDIS_STATUS_INVALID_DATA;
    }
    count = list->uNumOfEntries;
    // An empty list is valid and needs no entries, so the size check is skipped and *BytesNeeded
    // keeps the 0 that StationSetInformation put there.
    if (count != 0) {
        status = StationCheckListNeed(BufferLength, sizeof(DOT11_MAC_ADDRESS), count, BytesNeeded);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
    }
    // This test must precede the copy, since Addresses has room for just Capacity entries. It
    // follows the size check, so a list that is both cut short and too long is reported as
    // overflow.
    if (count > Capacity) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (count != 0) {
        NdisMoveMemory(Addresses, list->BSSIDs, sizeof(DOT11_MAC_ADDRESS) * count);
    }
    *Count = count;
    *Broadcast = (count == 1 && NdisEqualMemory(list->BSSIDs[0], BroadcastAddress, sizeof(BroadcastAddress)));
    *BytesRead = LIST_HEAD_LENGTH + sizeof(DOT11_MAC_ADDRESS) * count;
    return NDIS_STATUS_SUCCESS;
}

// Replaces the BSSIDs the station may join. A broadcast entry sets AnyBssid and is also stored as
// an ordinary entry, so readers must test AnyBssid before they match against the list.
// StationSetPmkidList does so.
static NDIS_STATUS StationSetDesiredBssidList(_In_ PSTATION_CONTEXT Station,
                                              _In_reads_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                              _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    // The list is read into a local array first, so a refused set leaves the previous list, its
    // count and AnyBssid unchanged.
    DOT11_MAC_ADDRESS addresses[STATION_DESIRED_BSSID_LIST_SIZE];
    ULONG count;
    BOOLEAN broadcast;
    NDIS_STATUS status;

    status = StationSetAddressList(Buffer, BufferLength, STATION_DESIRED_BSSID_LIST_SIZE, addresses, &count, &broadcast,
                                   BytesRead, BytesNeeded);
    if (status == NDIS_STATUS_SUCCESS) {
        NdisMoveMemory(Station->Settings.DesiredBssidList, addresses, sizeof(DOT11_MAC_ADDRESS) * count);
        // The count and AnyBssid are replaced along with the entries. An empty list gives count 0
        // and AnyBssid FALSE, which is a list that matches nothing rather than everything.
        Station->Settings.DesiredBssidCount = count;
        Station->Settings.AnyBssid = broadcast;
    }
    return status;
}

// After a change of the excluded list: leaves the associated AP when it is
// now excluded.
static VOID StationLeaveExcludedAp(_In_ PSTATION_CONTEXT Station)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    PBSS_RECORD bss = NULL;
    BOOLEAN excluded;
    ULONG i;

    // BusyCount stays raised until the leave has returned, because that work runs after the spin
    // lock is released and is otherwise not visible as an operation in progress.
    InterlockedIncrement(&Station->BusyCount);
    KeAcquireSpinLock(&Station->Lock, &Station->LockIrql);
    // CurrentBss is tested as well as the two states, since its address is read in the loop below.
    if (Station->ConnState == STATION_CONN_CONNECTED && Station->AssocState == STATION_ASSOC_ASSOCIATED &&
        Station->CurrentBss != NULL) {
        // ExcludeAll decides by itself, and the loop condition then skips the comparison.
        // Otherwise the loop stops at the first address that matches.
        excluded = settings->ExcludeAll;
        for (i = 0; i < settings->ExcludedMacCount && !excluded; i++) {
            excluded = NdisEqualMemory(settings->ExcludedMacList[i], Station->CurrentBss->Address,
                                       sizeof(DOT11_MAC_ADDRESS));
        }
        if (excluded) {
            // The record is taken out of the station while the lock is held. Another thread that
            // looks afterwards finds no current BSS and no association, so the same AP is not left
            // twice.
            bss = Station->CurrentBss;
            Station->CurrentBss = NULL;
            Station->AssocState = STATION_ASSOC_NONE;
        }
    }
    KeReleaseSpinLock(&Station->Lock, Station->LockIrql);
    // The leave is done with the lock released; the local pointer carries the record across, since
    // CurrentBss is already NULL.
    if (bss != NULL) {
        StationLeaveAssociatedBss(Station, bss, FALSE);
    }
    InterlockedDecrement(&Station->BusyCount);
}

// Replaces the excluded addresses and applies them at once to the present connection. The new list
// must be stored before StationLeaveExcludedAp is called, because that function reads it from the
// settings.
static NDIS_STATUS StationSetExcludedMacList(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(BufferLength) PVOID Buffer,
                                             _In_ ULONG BufferLength, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    DOT11_MAC_ADDRESS addresses[STATION_EXCLUDED_MAC_LIST_SIZE];
    ULONG count;
    BOOLEAN broadcast;
    NDIS_STATUS status;

    status = StationSetAddressList(Buffer, BufferLength, STATION_EXCLUDED_MAC_LIST_SIZE, addresses, &count, &broadcast,
                                   BytesRead, BytesNeeded);
    if (status == NDIS_STATUS_SUCCESS) {
        NdisMoveMemory(Station->Settings.ExcludedMacList, addresses, sizeof(DOT11_MAC_ADDRESS) * count);
        Station->Settings.ExcludedMacCount = count;
        // A lone broadcast entry excludes every AP, so an associated station leaves whatever its
        // AP's address is.
        Station->Settings.ExcludeAll = broadcast;
        StationLeaveExcludedAp(Station);
    }
    return status;
}

// Stores the PHY ids the station may use and passes them to the proxy, whose status is the result.
// The ids are validated before the settings are touched, but the settings are already updated when
// the proxy answers and are not rolled back if it fails.
static NDIS_STATUS StationSetDesiredPhyList(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(BufferLength) PVOID Buffer,
                                            _In_ ULONG BufferLength, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    PDOT11_PHY_ID_LIST list = (PDOT11_PHY_ID_LIST)Buffer;
    PSTATION_SETTINGS settings = &Station->Settings;
    DOT11_SUPPORTED_PHY_TYPES phyTypes;
    ULONG written;
    ULONG needed;
    ULONG count;
    BOOLEAN any = FALSE;
    ULONG i;
    NDIS_STATUS status;

    if (!StationHeaderValid(list, sizeof(DOT11_PHY_ID_LIST))) {
        return NDIS_STATUS_INVALID_DATA;
    }
    count = list->uNumOfEntries;
    // The count is bounded before the size check, so an empty or too long list is invalid data
    // even when the buffer is short.
    if (count == 0 || count > STATION_DESIRED_PHY_LIST_SIZE) {
        *BytesRead = LIST_HEAD_LENGTH;
        return NDIS_STATUS_INVALID_DATA;
    }
    status = StationCheckListNeed(BufferLength, sizeof(ULONG), count, BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    *BytesRead = *BytesNeeded;

    // Only the number of PHY types is wanted; a short answer carries it.
    NdisZeroMemory(&phyTypes, sizeof(phyTypes));
    (VOID)ProxyGetSupportedPhyTypes(Station->Port->Proxy, &phyTypes, sizeof(phyTypes), &written, &needed);
    // Each id is an index into the supported PHY types: with three types, 0 to 2 pass and 3 is
    // refused. DOT11_PHY_ID_ANY is tested first because it is not an index. The phyTypes structure
    // was cleared, so if the query fills in nothing the total is 0 and just that special id
    // passes.
    for (i = 0; i < count; i++) {
        if (list->dot11PhyId[i] == DOT11_PHY_ID_ANY) {
            any = TRUE;
        } else if (list->dot11PhyId[i] >= phyTypes.uTotalNumOfEntries) {
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    // One ANY entry makes the others pointless, so the list shrinks to that single id: 0, ANY, 1
    // is stored as ANY with a count of 1. The loop above still checks the remaining ids.
    if (any) {
        settings->DesiredPhyList[0] = DOT11_PHY_ID_ANY;
        settings->DesiredPhyCount = 1;
    } else {
        NdisMoveMemory(settings->DesiredPhyList, list->dot11PhyId, sizeof(ULONG) * count);
        settings->DesiredPhyCount = count;
    }
    return ProxySetDesiredPhyList(Station->Port->Proxy, settings->DesiredPhyList, settings->DesiredPhyCount);
}

// Stores the exemption list in an allocation the settings own and reuse. In the stored copy
// uTotalNumOfEntries is the capacity and uNumOfEntries the number in use, so the two may differ.
static NDIS_STATUS StationSetPrivacyExemptionList(_In_ PSTATION_CONTEXT Station,
                                                  _In_reads_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                                  _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    PDOT11_PRIVACY_EXEMPTION_LIST list = (PDOT11_PRIVACY_EXEMPTION_LIST)Buffer;
    PDOT11_PRIVACY_EXEMPTION_LIST stored = Station->Settings.PrivacyExemptionList;
    ULONG count;
    NDIS_STATUS status;

    if (!StationHeaderValid(list, sizeof(DOT11_PRIVACY_EXEMPTION_LIST))) {
        return NDIS_STATUS_INVALID_DATA;
    }
    count = list->uNumOfEntries;
    status = StationCheckListNeed(BufferLength, sizeof(DOT11_PRIVACY_EXEMPTION), count, BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // A stored list with room for four takes a new list of two in place and keeps its capacity of
    // four; a list of five needs a new allocation. With nothing stored yet, even an empty list
    // allocates its head.
    if (stored == NULL || stored->uTotalNumOfEntries < count) {
        // The need fits the buffer, so it fits in 32 bits.
        stored = (PDOT11_PRIVACY_EXEMPTION_LIST)NdisAllocateMemoryWithTagPriority(
            Station->Port->NdisHandle, *BytesNeeded, POOL_TAG_STATION, NormalPoolPriority);
        // The old list is still in place here, because it is freed after the new allocation has
        // succeeded. A failure therefore keeps the previous exemptions.
        if (stored == NULL) {
            *BytesRead = LIST_HEAD_LENGTH;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Clearing gives the header and the unused bytes defined values, since the code below
        // fills in just the two counts and the entries.
        NdisZeroMemory(stored, *BytesNeeded);
        stored->uTotalNumOfEntries = count;
        MemoryFreeIfSet(Station->Settings.PrivacyExemptionList);
        Station->Settings.PrivacyExemptionList = stored;
    }
    stored->uNumOfEntries = count;
    if (count != 0) {
        NdisMoveMemory(stored->PrivacyExemptionEntries, list->PrivacyExemptionEntries,
                       sizeof(DOT11_PRIVACY_EXEMPTION) * count);
    }
    *BytesRead = *BytesNeeded;
    return NDIS_STATUS_SUCCESS;
}

// Replaces the cached PMKIDs, then drops those for BSSIDs the station does not want. The filter
// uses the desired list as it stands at this moment, so the desired BSSIDs should be set before
// the PMKIDs.
static NDIS_STATUS StationSetPmkidList(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(BufferLength) PVOID Buffer,
                                       _In_ ULONG BufferLength, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    PDOT11_PMKID_LIST list = (PDOT11_PMKID_LIST)Buffer;
    PSTATION_SETTINGS settings = &Station->Settings;
    ULONG count;
    ULONG i;
    ULONG j;
    BOOLEAN desired;
    NDIS_STATUS status;

    if (!StationHeaderValid(list, sizeof(DOT11_PMKID_LIST))) {
        return NDIS_STATUS_INVALID_DATA;
    }
    count = list->uNumOfEntries;
    // The upper bound protects the copy into PmkidCache, which has a fixed size. An empty list is
    // refused, so this set cannot be used to clear the cache.
    if (count == 0 || count > STATION_PMKID_CACHE_SIZE) {
        *BytesRead = LIST_HEAD_LENGTH;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    status = StationCheckListNeed(BufferLength, sizeof(DOT11_PMKID_ENTRY), count, BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    NdisMoveMemory(settings->PmkidCache, list->PMKIDs, sizeof(DOT11_PMKID_ENTRY) * count);
    settings->PmkidCount = count;
    // With AnyBssid the desired list holds just the broadcast address, which would match no real
    // entry and empty the cache, so the filter is skipped.
    if (!settings->AnyBssid) {
        // Keep only the entries of desired BSSIDs; the last entry takes a dropped one's place.
        i = 0;
        // The index stays put after a drop because the entry moved into the slot has not been
        // tested yet. With A, B, C cached and C desired, A is replaced by C, C is kept, then B is
        // dropped, leaving C with a count of 1. The order of the entries is not kept.
        while (i < settings->PmkidCount) {
            desired = FALSE;
            for (j = 0; j < settings->DesiredBssidCount && !desired; j++) {
                desired = NdisEqualMemory(settings->PmkidCache[i].BSSID, settings->DesiredBssidList[j],
                                          sizeof(DOT11_MAC_ADDRESS));
            }
            if (desired) {
                i++;
            } else {
                // The count goes down first so that it is the index of the last entry. When the
                // dropped entry is itself the last, it is copied onto itself and the loop ends.
                settings->PmkidCount--;
                settings->PmkidCache[i] = settings->PmkidCache[settings->PmkidCount];
            }
        }
    }
    *BytesRead = *BytesNeeded;
    return NDIS_STATUS_SUCCESS;
}

// The element block of the association and IBSS parameters: Offset and
// Length from the structure of FixedSize bytes. The block must lie inside
// the buffer; a copy replaces the stored block. *BytesNeeded is the end of
// the block (at least FixedSize).
static NDIS_STATUS StationSetExtraElements(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(BufferLength) PVOID Buffer,
                                           _In_ ULONG BufferLength, _In_ USHORT FixedSize, _In_ ULONG Offset,
                                           _In_ ULONG Length, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    PSTATION_SETTINGS settings = &Station->Settings;
    PUCHAR copy = NULL;
    ULONG need;

    // The block ends at Offset + Length. Offset 40 and length 10 need 50 bytes, so a 48-byte
    // buffer overflows with 50 reported. Adding in 64 bits keeps a huge offset from wrapping to a
    // small need.
    if (!StationSizeOf(Offset, 1, Length, &need)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    *BytesNeeded = need;
    if (BufferLength < need) {
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (Length != 0) {
        copy = (PUCHAR)NdisAllocateMemoryWithTagPriority(Station->Port->NdisHandle, Length, POOL_TAG_STATION,
                                                         NormalPoolPriority);
        // The stored elements have not been touched yet, so a failed allocation leaves the earlier
        // block in use.
        if (copy == NULL) {
            *BytesRead = FixedSize;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NdisMoveMemory(copy, (PUCHAR)Buffer + Offset, Length);
    }
    // A length of 0 arrives here with copy still NULL, which frees the old block and leaves none.
    // The association and IBSS parameters share this one block, so whichever was set last supplies
    // the elements.
    MemoryFreeIfSet(settings->ExtraElements);
    settings->ExtraElements = copy;
    settings->ExtraElementsLength = Length;
    *BytesRead = need;
    return NDIS_STATUS_SUCCESS;
}

// Stores the BSSID and the additional request elements for an association. The fixed part is
// checked here; the variable part goes through StationSetExtraElements, which overwrites
// *BytesNeeded with the end of the element block.
static NDIS_STATUS StationSetAssociationParams(_In_ PSTATION_CONTEXT Station,
                                               _In_reads_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                               _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    PDOT11_ASSOCIATION_PARAMS params = (PDOT11_ASSOCIATION_PARAMS)Buffer;
    NDIS_STATUS status;

    // The fixed part must be present before its offset and length fields are read. A caller may
    // see overflow twice, first with the fixed size and then with the larger need that includes
    // the elements.
    if (BufferLength < sizeof(DOT11_ASSOCIATION_PARAMS)) {
        *BytesNeeded = sizeof(DOT11_ASSOCIATION_PARAMS);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!StationHeaderValid(params, sizeof(DOT11_ASSOCIATION_PARAMS))) {
        return NDIS_STATUS_INVALID_DATA;
    }
    status = StationSetExtraElements(Station, Buffer, BufferLength, sizeof(DOT11_ASSOCIATION_PARAMS),
                                     params->uAssocRequestIEsOffset, params->uAssocRequestIEsLength, BytesRead,
                                     BytesNeeded);
    // The BSSID changes after the elements have been stored, so a failure leaves both at their
    // previous values.
    if (status == NDIS_STATUS_SUCCESS) {
        NdisMoveMemory(Station->Settings.AssociationBssid, params->BSSID, sizeof(DOT11_MAC_ADDRESS));
    }
    return status;
}

// Works like StationSetAssociationParams for an independent network and replaces the same element
// block, with the join-only flag in place of the BSSID.
static NDIS_STATUS StationSetIbssParams(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(BufferLength) PVOID Buffer,
                                        _In_ ULONG BufferLength, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    PDOT11_IBSS_PARAMS params = (PDOT11_IBSS_PARAMS)Buffer;
    NDIS_STATUS status;

    if (BufferLength < sizeof(DOT11_IBSS_PARAMS)) {
        *BytesNeeded = sizeof(DOT11_IBSS_PARAMS);
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (!StationHeaderValid(params, sizeof(DOT11_IBSS_PARAMS))) {
        return NDIS_STATUS_INVALID_DATA;
    }
    status = StationSetExtraElements(Station, Buffer, BufferLength, sizeof(DOT11_IBSS_PARAMS), params->uIEsOffset,
                                     params->uIEsLength, BytesRead, BytesNeeded);
    // The flag follows the elements, so a refused block does not leave a new flag with old
    // elements.
    if (status == NDIS_STATUS_SUCCESS) {
        Station->Settings.IbssJoinOnly = params->bJoinOnly;
    }
    return status;
}

// ---- Authentication and ciphers -------------------------------------------------------------

// The single entry of an algorithm list set (DOT11_AUTH_ALGORITHM_LIST and
// DOT11_CIPHER_ALGORITHM_LIST share their layout).
static NDIS_STATUS StationReadSingleAlgorithm(_In_reads_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                              _Out_ PULONG Algorithm, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    // One layout serves both lists because an algorithm id has the same size in each. The caller
    // gets the raw id and must check it against the policy itself.
    PDOT11_AUTH_ALGORITHM_LIST list = (PDOT11_AUTH_ALGORITHM_LIST)Buffer;

    if (!StationHeaderValid(list, sizeof(DOT11_AUTH_ALGORITHM_LIST)) || list->uNumOfEntries != 1) {
        return NDIS_STATUS_INVALID_DATA;
    }
    *BytesNeeded = sizeof(DOT11_AUTH_ALGORITHM_LIST);
    if (BufferLength < sizeof(DOT11_AUTH_ALGORITHM_LIST)) {
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *BytesRead = sizeof(DOT11_AUTH_ALGORITHM_LIST);
    *Algorithm = list->AlgorithmIds[0];
    return NDIS_STATUS_SUCCESS;
}

// Enables one authentication algorithm for the current BSS type. The unicast and multicast sets
// check their ciphers against the stored algorithm, so this set belongs before them.
static NDIS_STATUS StationSetEnabledAuthAlgorithm(_In_ PSTATION_CONTEXT Station,
                                                  _In_reads_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                                  _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    ULONG algorithm;
    NDIS_STATUS status;

    status = StationReadSingleAlgorithm(Buffer, BufferLength, &algorithm, BytesRead, BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (!StationAuthAlgorithmAllowed(Station, algorithm)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // Just a real change resets the ciphers. Repeating the present algorithm keeps the ciphers
    // enabled since, while the proxy is told the algorithm in both cases.
    if (algorithm != Station->Settings.AuthAlgorithm) {
        Station->Settings.AuthAlgorithm = algorithm;
        StationSelectDefaultCiphers(Station);
    }
    (VOID)ProxySetAuthAlgorithm(Station->Port->Proxy, Station->Settings.AuthAlgorithm);
    return NDIS_STATUS_SUCCESS;
}

// Enables one unicast cipher, which must go with the stored authentication algorithm. With RSNA,
// for instance, TKIP or CCMP can pass but WEP is refused, while with open system it is the other
// way round.
static NDIS_STATUS StationSetEnabledUnicastCipher(_In_ PSTATION_CONTEXT Station,
                                                  _In_reads_bytes_(BufferLength) PVOID Buffer, _In_ ULONG BufferLength,
                                                  _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    ULONG cipher;
    NDIS_STATUS status;

    status = StationReadSingleAlgorithm(Buffer, BufferLength, &cipher, BytesRead, BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (!StationUnicastCipherAllowed(Station, Station->Settings.AuthAlgorithm, cipher)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    ProxySetCipher(Station->Port->Proxy, TRUE, cipher);
    Station->Settings.UnicastCipher = cipher;
    return NDIS_STATUS_SUCCESS;
}

// Replaces the list of permitted multicast ciphers. The entries are checked one by one before the
// settings or the proxy change, so one unsuitable cipher refuses the whole list.
static NDIS_STATUS StationSetEnabledMulticastCipher(_In_ PSTATION_CONTEXT Station,
                                                    _In_reads_bytes_(BufferLength) PVOID Buffer,
                                                    _In_ ULONG BufferLength, _Out_ PULONG BytesRead,
                                                    _Out_ PULONG BytesNeeded)
{
    PDOT11_CIPHER_ALGORITHM_LIST list = (PDOT11_CIPHER_ALGORITHM_LIST)Buffer;
    PSTATION_SETTINGS settings = &Station->Settings;
    ULONG count;
    ULONG i;
    NDIS_STATUS status;

    if (!StationHeaderValid(list, sizeof(DOT11_CIPHER_ALGORITHM_LIST)) || list->uNumOfEntries == 0) {
        return NDIS_STATUS_INVALID_DATA;
    }
    count = list->uNumOfEntries;
    status = StationCheckListNeed(BufferLength, sizeof(ULONG), count, BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    *BytesRead = *BytesNeeded;
    // The bound keeps the copy below inside MulticastCiphers. By now the list has been found
    // complete, so *BytesRead covers all of it even though it is refused.
    if (count > STATION_MULTICAST_CIPHER_LIST_SIZE) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    for (i = 0; i < count; i++) {
        if (!StationMulticastCipherAllowed(Station, settings->AuthAlgorithm, list->AlgorithmIds[i])) {
            return NDIS_STATUS_INVALID_DATA;
        }
    }
    // The same rule as in StationSelectDefaultCiphers: a list of CCMP alone fixes the group cipher
    // as CCMP, while CCMP and TKIP leave it at NONE and keep both as candidates.
    settings->GroupCipher = (count == 1) ? (ULONG)list->AlgorithmIds[0] : (ULONG)DOT11_CIPHER_ALGO_NONE;
    ProxySetCipher(Station->Port->Proxy, FALSE, settings->GroupCipher);
    NdisMoveMemory(settings->MulticastCiphers, list->AlgorithmIds, sizeof(ULONG) * count);
    settings->MulticastCipherCount = count;
    return NDIS_STATUS_SUCCESS;
}

// ---- Keys -------------------------------------------------------------------------------------

// Whether a key of this algorithm and length may be installed.
static BOOLEAN StationKeyAlgorithmAllowed(_In_ PSTATION_CONTEXT Station, _In_ ULONG Algorithm, _In_ ULONG KeyLength)
{
    // WEP40 and WEP104 imply their key size, 5 x 8 = 40 and 13 x 8 = 104 bits, so another length
    // contradicts the name. For WEP, TKIP and CCMP the length is not judged here and goes to the
    // proxy as given.
    switch (Algorithm) {
    case DOT11_CIPHER_ALGO_WEP40:
        return StationHasWep(Station) && KeyLength == 5;
    case DOT11_CIPHER_ALGO_WEP104:
        return StationHasWep(Station) && KeyLength == 13;
    case DOT11_CIPHER_ALGO_WEP:
    case DOT11_CIPHER_ALGO_TKIP:
        return StationHasWep(Station);
    case DOT11_CIPHER_ALGO_CCMP:
        return StationHasCcmp(Station);
    default:
        return FALSE;
    }
}

// Installs or deletes one entry of the default key table. The algorithm is checked against the
// hardware, not against the enabled ciphers, so keys and ciphers may be set in either order.
static NDIS_STATUS StationSetDefaultKey(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(BufferLength) PVOID Buffer,
                                        _In_ ULONG BufferLength, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    PDOT11_CIPHER_DEFAULT_KEY_VALUE key = (PDOT11_CIPHER_DEFAULT_KEY_VALUE)Buffer;
    PHW_PROXY proxy = Station->Port->Proxy;

    if (!StationHeaderValid(key, sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE))) {
        return NDIS_STATUS_INVALID_DATA;
    }
    *BytesNeeded = FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) + key->usKeyLength;
    // The need counts the key bytes from where ucKey begins, so a short key does not have to fill
    // the declared structure. The key length is 16 bits wide, which keeps the sum far below the
    // 32-bit limit.
    if (BufferLength < *BytesNeeded) {
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The index must be below the table size: a table of four takes 0 to 3. A delete passes the
    // same tests, so it must also name a permitted algorithm and a matching key length.
    if (key->uKeyIndex >= ProxyGetDefaultKeyTableSize(proxy) ||
        !StationKeyAlgorithmAllowed(Station, key->AlgorithmId, key->usKeyLength)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    *BytesRead = *BytesNeeded;
    // Length 0 is how a delete is expressed to the proxy; the key pointer is passed along
    // regardless.
    return ProxySetDefaultKey(proxy, key->MacAddr, key->uKeyIndex, key->bStatic, key->AlgorithmId,
                              key->bDelete ? 0 : key->usKeyLength, key->ucKey);
}

// Installs or deletes keys for particular peers. The buffer is a byte array holding entries of
// varying length back to back, and each is handed to the proxy as the walk reaches it.
static NDIS_STATUS StationSetKeyMappingKey(_In_ PSTATION_CONTEXT Station, _In_reads_bytes_(BufferLength) PVOID Buffer,
                                           _In_ ULONG BufferLength, _Out_ PULONG BytesRead, _Out_ PULONG BytesNeeded)
{
    PDOT11_BYTE_ARRAY array = (PDOT11_BYTE_ARRAY)Buffer;
    const ULONG entryHead = FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, ucKey);
    PDOT11_CIPHER_KEY_MAPPING_KEY_VALUE entry;
    PUCHAR next;
    ULONG direction;
    ULONG remaining;
    ULONG entryLength;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    if (!StationHeaderValid(array, sizeof(DOT11_BYTE_ARRAY))) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // *BytesNeeded is reset on failure because StationSizeOf has already written a truncated sum
    // there, which would mislead the caller.
    if (!StationSizeOf(FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer), 1, array->uNumOfBytes, BytesNeeded)) {
        *BytesNeeded = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    if (BufferLength < *BytesNeeded) {
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *BytesRead = *BytesNeeded;

    // The walk stays inside the uNumOfBytes bytes, which lie inside the buffer.
    next = array->ucBuffer;
    remaining = array->uNumOfBytes;
    // A whole entry head must remain before the key length inside it can be read. An array of 0
    // bytes skips the loop and succeeds.
    while (remaining >= entryHead) {
        entry = (PDOT11_CIPHER_KEY_MAPPING_KEY_VALUE)next;
        entryLength = entryHead + entry->usKeyLength;
        // The length is tested before the entry is used, so its key lies inside the array. If the
        // head were 20 bytes, a 16-byte key would make 36, and with 30 bytes remaining the entry
        // is refused. Entries already given to the proxy stay as they are.
        if (entryLength > remaining || !StationKeyAlgorithmAllowed(Station, entry->AlgorithmId, entry->usKeyLength)) {
            return NDIS_STATUS_INVALID_DATA;
        }
        // Read as a number: the caller may put any value in the direction.
        NdisMoveMemory(&direction, &entry->Direction, sizeof(direction));
        status = ProxySetKeyMappingKey(Station->Port->Proxy, entry->PeerMacAddr, direction, entry->bStatic,
                                       entry->AlgorithmId, entry->bDelete ? 0 : entry->usKeyLength, entry->ucKey);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        // Entries follow each other without padding, so the next one starts right after this key.
        // Both values move by the same amount, which keeps remaining equal to the bytes left from
        // next.
        next += entryLength;
        remaining -= entryLength;
    }
    // Leftover bytes too few for another head mean the array does not end at an entry boundary.
    // The set then fails even though the complete entries before them were passed to the proxy.
    return (remaining != 0) ? NDIS_STATUS_INVALID_DATA : status;
}

// ---- Channel, frequency, connect and disconnect ------------------------------------------------

static NDIS_STATUS StationSetCurrentChannel(_In_ PSTATION_CONTEXT Station, _In_ ULONG Value, _In_ BOOLEAN IsChannel)
{
    // Serves both the channel and the frequency OID, with IsChannel telling the proxy how to read
    // Value. The refusals come in a fixed order: radio power, a running scan, then automatic
    // configuration.
    PPORT port = Station->Port;
    ULONG scanFlags;

    if (!ProxyGetNicPowerState(port->Proxy, 0)) {
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
    // ScanFlags is copied under the lock and judged after it is released. An OS or a periodic scan
    // moves the radio between channels itself, so a channel set is refused while one is active.
    KeAcquireSpinLock(&Station->Lock, &Station->LockIrql);
    scanFlags = Station->ScanFlags;
    KeReleaseSpinLock(&Station->Lock, Station->LockIrql);
    if ((scanFlags & (STATION_SCAN_OS_ACTIVE | STATION_SCAN_PERIODIC_ACTIVE)) != 0) {
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    // AutoConfig is the value stored by OID_DOT11_AUTO_CONFIG_ENABLED. While its PHY flag is set
    // the caller may not choose the channel, so that flag has to be cleared first.
    if ((port->AutoConfig & DOT11_PHY_AUTO_CONFIG_ENABLED_FLAG) != 0) {
        return NDIS_STATUS_DOT11_AUTO_CONFIG_ENABLED;
    }
    // Pending: StationOidCompleteCallback completes the request.
    return ProxySetChannel(port->Proxy, Value, ProxyGetCurrentPhyId(port->Proxy), IsChannel,
                           StationOidCompleteCallback);
}

// Starts a connection with the settings stored by the earlier sets, so the desired SSID, BSSIDs,
// type and security must be in place beforehand. The port's flags and the radio power are checked
// before either kind of network is started.
_Use_decl_annotations_
NDIS_STATUS StationConnect(PSTATION_CONTEXT Station)
{
    PPORT port = Station->Port;
    NDIS_STATUS status;

    PAGED_CODE();

    // A reset is tested before the pause and stop flags, so a port that is both resetting and
    // paused reports the reset.
    if ((port->Flags & PORT_FLAG_RESETTING) != 0) {
        return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    if ((port->Flags & (PORT_FLAG_PAUSED | PORT_FLAG_PAUSING | PORT_FLAG_STOPPING)) != 0) {
        return NDIS_STATUS_DOT11_MEDIA_IN_USE;
    }
    if (!ProxyGetNicPowerState(port->Proxy, 0)) {
        return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
    }
    if (Station->Settings.DesiredBssType == dot11_BSS_type_independent) {
        status = IbssConnect(Station);
    } else {
        status = StationInfraConnect(Station);
    }
    // Pending counts as started: the port is marked operational before the connection has
    // completed. Other statuses leave the port state unchanged.
    if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING) {
        port->State = PORT_STATE_OP;
    }
    return status;
}

// Ends the connection by the same BSS type test as StationConnect. The type is read now, so a
// change of type between connect and disconnect selects the other path.
_Use_decl_annotations_
NDIS_STATUS StationDisconnect(PSTATION_CONTEXT Station)
{
    NDIS_STATUS status;

    PAGED_CODE();

    if (Station->Settings.DesiredBssType == dot11_BSS_type_independent) {
        status = IbssDisconnect(Station);
    } else {
        status = StationInfraDisconnect(Station);
    }
    // The port goes back to its initial state whatever the disconnect returned, including an
    // error.
    Station->Port->State = PORT_STATE_INIT;
    return status;
}

// ---- Dispatch ------------------------------------------------------------------------------------

// Copies the ULONG at the start of a set buffer; the rule table has checked the length.
static ULONG StationReadUlong(_In_reads_bytes_(BufferLength) const VOID *Buffer, _In_ ULONG BufferLength,
                              _Out_ PULONG BytesRead)
{
    ULONG value;

    NT_ASSERT(BufferLength >= sizeof(value));
    UNREFERENCED_PARAMETER(BufferLength);
    // A byte copy is used because nothing here requires the caller's buffer to be aligned for a
    // ULONG.
    NdisMoveMemory(&value, Buffer, sizeof(value));
    *BytesRead = sizeof(value);
    return value;
}

// Reads a one-byte flag. The byte is returned as it is and not reduced to TRUE or FALSE: a
// caller's 2 is stored as 2, so these settings should be tested for nonzero, not compared with
// TRUE.
static BOOLEAN StationReadByte(_In_reads_bytes_(BufferLength) const VOID *Buffer, _In_ ULONG BufferLength,
                               _Out_ PULONG BytesRead)
{
    NT_ASSERT(BufferLength >= 1);
    UNREFERENCED_PARAMETER(BufferLength);
    *BytesRead = 1;
    return *(const UCHAR *)Buffer;
}

// Routes each OID set to its handler. Simple values are stored or passed on here, while lists and
// structures go to helpers that fill in *BytesRead and *BytesNeeded. A status of
// NDIS_STATUS_PENDING from a handler is returned unchanged.
_Use_decl_annotations_
NDIS_STATUS StationSetInformation(PPORT Port, NDIS_OID Oid, PVOID Buffer, ULONG BufferLength, PULONG BytesRead,
                                  PULONG BytesNeeded)
{
    PSTATION_CONTEXT station = (PSTATION_CONTEXT)Port->TypeContext;
    PSTATION_SETTINGS settings = &station->Settings;
    ULONG value;
    ULONG ignored;

    PAGED_CODE();

    *BytesRead = 0;
    *BytesNeeded = 0;
    // Both counters were cleared just above because several helpers return early without writing
    // them. An OID without a buffer to read, such as connect or disconnect, thus reports 0 bytes.
    switch (Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
        return PortSetPacketFilter(Port, StationReadUlong(Buffer, BufferLength, BytesRead));
    case OID_DOT11_ATIM_WINDOW:
        return ProxySetValue(Port->Proxy, StationReadUlong(Buffer, BufferLength, BytesRead));
    case OID_DOT11_SCAN_REQUEST:
        return StationSetScanRequest(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_CURRENT_CHANNEL:
        return StationSetCurrentChannel(station, StationReadUlong(Buffer, BufferLength, BytesRead), TRUE);
    case OID_DOT11_CURRENT_FREQUENCY:
        return StationSetCurrentChannel(station, StationReadUlong(Buffer, BufferLength, BytesRead), FALSE);
    case OID_DOT11_AUTO_CONFIG_ENABLED:
        Port->AutoConfig = StationReadUlong(Buffer, BufferLength, BytesRead);
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_FLUSH_BSS_LIST:
        // The list belongs to the adapter, so the flush goes there with this port named. The
        // station lock is not held during that call and covers just the reset of LastScanStart, so
        // that the time of a scan whose results are gone is no longer kept.
        AdapterBssListFlush(Port->Adapter, Port);
        KeAcquireSpinLock(&station->Lock, &station->LockIrql);
        station->LastScanStart = 0;
        KeReleaseSpinLock(&station->Lock, station->LockIrql);
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_POWER_MGMT_REQUEST:
        return StationSetPowerMgmt(station, StationReadUlong(Buffer, BufferLength, BytesRead));
    case OID_DOT11_DESIRED_SSID_LIST:
        return StationSetDesiredSsidList(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST:
        return StationSetExcludedMacList(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_DESIRED_BSSID_LIST:
        return StationSetDesiredBssidList(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_DESIRED_BSS_TYPE:
        return StationSetDesiredBssType(station, StationReadUlong(Buffer, BufferLength, BytesRead));
    // The buffer is not looked at; what to connect to comes entirely from the settings.
    case OID_DOT11_CONNECT_REQUEST:
        return StationConnect(station);
    case OID_DOT11_EXCLUDE_UNENCRYPTED:
        settings->ExcludeUnencrypted = StationReadByte(Buffer, BufferLength, BytesRead);
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_PRIVACY_EXEMPTION_LIST:
        return StationSetPrivacyExemptionList(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM:
        return StationSetEnabledAuthAlgorithm(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM:
        return StationSetEnabledUnicastCipher(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM:
        return StationSetEnabledMulticastCipher(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_CIPHER_DEFAULT_KEY_ID:
        // Read but reported as 0 bytes read.
        value = StationReadUlong(Buffer, BufferLength, &ignored);
        // The id selects a slot of the default key table and has the same bound as the key index
        // in StationSetDefaultKey.
        if (value >= ProxyGetDefaultKeyTableSize(Port->Proxy)) {
            return NDIS_STATUS_INVALID_DATA;
        }
        return ProxySetDefaultKeyId(Port->Proxy, value);
    case OID_DOT11_CIPHER_DEFAULT_KEY:
        return StationSetDefaultKey(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_CIPHER_KEY_MAPPING_KEY:
        return StationSetKeyMappingKey(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_DISCONNECT_REQUEST:
        return StationDisconnect(station);
    case OID_DOT11_UNICAST_USE_GROUP_ENABLED:
        settings->UnicastUseGroup = StationReadByte(Buffer, BufferLength, BytesRead);
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_DESIRED_PHY_LIST:
        return StationSetDesiredPhyList(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_CURRENT_PHY_ID:
        // The PHY id is the proxy's alone; the set succeeds whatever it answers.
        (VOID)ProxySetValue(Port->Proxy, StationReadUlong(Buffer, BufferLength, BytesRead));
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_MEDIA_STREAMING_ENABLED:
        settings->MediaStreaming = StationReadByte(Buffer, BufferLength, BytesRead);
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD:
        settings->UnreachableDetectionThreshold = StationReadUlong(Buffer, BufferLength, BytesRead);
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_IBSS_PARAMS:
        return StationSetIbssParams(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    // Both OIDs set the same flag. It is stored before the proxy is called, so the setting stays
    // changed even if the proxy returns a failure.
    case OID_DOT11_SAFE_MODE_ENABLED:
    case OID_STATION_0E0101A0:
        settings->SafeMode = StationReadByte(Buffer, BufferLength, BytesRead);
        return ProxySetMultiDomainCapability(Port->Proxy, settings->SafeMode);
    case OID_DOT11_HIDDEN_NETWORK_ENABLED:
        settings->HiddenNetwork = StationReadByte(Buffer, BufferLength, BytesRead);
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_ASSOCIATION_PARAMS:
        return StationSetAssociationParams(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    case OID_DOT11_PMKID_LIST:
        return StationSetPmkidList(station, Buffer, BufferLength, BytesRead, BytesNeeded);
    // Both counters are still 0 here, and the buffer has not been read.
    default:
        return NDIS_STATUS_NOT_RECOGNIZED;
    }
}
