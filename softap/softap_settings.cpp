// Soft-AP settings: defaults, setters and the algorithm rules.
#include "softap/softap_settings.h"

#include "driver/pool_tags.h"
#include "port/port.h"
#include "sharing/pending_op.h"
#include "sharing/proxy_interface.h"
#include "softap/softap_type.h"
#include "station/station_method.h"

// Keeps the soft AP's BSS and security settings and decides which authentication and cipher
// algorithms it accepts. Setters check a value, pass it to the hardware proxy where the hardware
// needs it, and record it for later use. The proxy is reached through the owning port, so the
// owner links must be in place before anything else here runs. An authentication change also
// rewrites both ciphers, and cipher checks depend on the current authentication algorithm, so
// authentication has to be set before ciphers. The built beacon elements and the client table are
// shared with other paths and are used under the association manager's lock.
const DOT11_PRIVACY_EXEMPTION_LIST SoftApDefaultExemptionList = {
    {NDIS_OBJECT_TYPE_DEFAULT, DOT11_PRIVACY_EXEMPTION_LIST_REVISION_1, sizeof(DOT11_PRIVACY_EXEMPTION_LIST)},
    0,
    0,
    {{0, 0, 0}}};

#define SOFTAP_CHANNEL_MAX   14
#define SOFTAP_FREQUENCY_MAX 200

static PHW_PROXY SoftApProxy(PSOFTAP_PORT SoftAp)
{
    return SoftAp->Port->Proxy;
}

static PHW_PROXY ManagerProxy(PSOFTAP_ASSOC_MANAGER Manager)
{
    return Manager->Owner->Port->Proxy;
}

// Adding zero gives an atomic read of the state without changing it. The answer is a snapshot:
// nothing here stops the state from changing after the return.
static BOOLEAN ManagerReady(PSOFTAP_ASSOC_MANAGER Manager)
{
    return (BOOLEAN)(InterlockedAdd(&Manager->State, 0) == SOFTAP_ASSOC_READY);
}

// ---- Sizes and rules ------------------------------------------------------------------------

_Use_decl_annotations_
BOOLEAN SoftApListSize(ULONG Head, ULONG ElementSize, ULONG Count, PULONG Size)
{
    // The 64-bit arithmetic keeps a huge count from wrapping. With Head 8 and ElementSize 4, Count
    // 3 gives 20, and Count 0 gives 12 because room for one element is always included. Count
    // 0x40000000 gives 0x100000008, which is refused below; in 32 bits it would have wrapped to 8.
    ULONGLONG size = (ULONGLONG)ElementSize * (Count == 0 ? 1 : Count) + Head;

    *Size = 0;
    if (size > MAXULONG) {
        return FALSE;
    }
    *Size = (ULONG)size;
    return TRUE;
}

// Only open and RSNA-PSK can pass, although the cipher rules below also know shared key and the
// WPA kinds. RSNA-PSK needs a proxy that offers CCMP for it or is capable in general, since
// SoftApAssocDeriveCiphers can fall back to TKIP.
_Use_decl_annotations_
BOOLEAN SoftApProxyAuthSupported(PHW_PROXY Proxy, ULONG AuthAlgorithm)
{
    switch (AuthAlgorithm) {
    case DOT11_AUTH_ALGO_80211_OPEN:
        return TRUE;
    case DOT11_AUTH_ALGO_RSNA_PSK:
        return (BOOLEAN)(ProxyIsCcmpSupported(Proxy, AuthAlgorithm) || ProxyIsCapable(Proxy));
    default:
        return FALSE;
    }
}

_Use_decl_annotations_
BOOLEAN SoftApAuthSupported(PSOFTAP_PORT SoftAp, ULONG AuthAlgorithm)
{
    return SoftApProxyAuthSupported(SoftApProxy(SoftAp), AuthAlgorithm);
}

// The WEP ciphers that the hardware offers.
static BOOLEAN SoftApWepCipherValid(PHW_PROXY Proxy, ULONG Cipher)
{
    switch (Cipher) {
    case DOT11_CIPHER_ALGO_WEP40:
    case DOT11_CIPHER_ALGO_WEP104:
    case DOT11_CIPHER_ALGO_WEP:
        return ProxyIsCapable(Proxy);
    default:
        return FALSE;
    }
}

// The ciphers of the WPA and RSNA kinds; WEP only for the group.
static BOOLEAN SoftApRsnCipherValid(PHW_PROXY Proxy, ULONG AuthAlgorithm, ULONG Cipher, BOOLEAN Multicast)
{
    switch (Cipher) {
    case DOT11_CIPHER_ALGO_TKIP:
        return ProxyIsCapable(Proxy);
    case DOT11_CIPHER_ALGO_CCMP:
        return ProxyIsCcmpSupported(Proxy, AuthAlgorithm);
    case DOT11_CIPHER_ALGO_WEP40:
    case DOT11_CIPHER_ALGO_WEP104:
        // Group traffic may use a fixed-length WEP cipher under WPA or RSNA, but pairwise traffic
        // may not. The generic WEP identifier falls to the default case and is refused for both.
        return (BOOLEAN)(Multicast && ProxyIsCapable(Proxy));
    default:
        return FALSE;
    }
}

// The authentication algorithm picks the rule set. No cipher at all is valid only with open
// authentication. For example, WEP40 under RSNA-PSK fails as a unicast cipher, but as a multicast
// cipher it passes if the proxy is capable.
_Use_decl_annotations_
BOOLEAN SoftApProxyCipherValid(PHW_PROXY Proxy, ULONG AuthAlgorithm, ULONG Cipher, BOOLEAN Multicast)
{
    switch (AuthAlgorithm) {
    case DOT11_AUTH_ALGO_80211_OPEN:
        return (BOOLEAN)(Cipher == DOT11_CIPHER_ALGO_NONE || SoftApWepCipherValid(Proxy, Cipher));
    case DOT11_AUTH_ALGO_80211_SHARED_KEY:
        return SoftApWepCipherValid(Proxy, Cipher);
    case DOT11_AUTH_ALGO_WPA:
    case DOT11_AUTH_ALGO_WPA_PSK:
    case DOT11_AUTH_ALGO_RSNA:
    case DOT11_AUTH_ALGO_RSNA_PSK:
        return SoftApRsnCipherValid(Proxy, AuthAlgorithm, Cipher, Multicast);
    default:
        return FALSE;
    }
}

_Use_decl_annotations_
BOOLEAN SoftApUnicastCipherValid(PSOFTAP_PORT SoftAp, ULONG AuthAlgorithm, ULONG Cipher)
{
    return SoftApProxyCipherValid(SoftApProxy(SoftAp), AuthAlgorithm, Cipher, FALSE);
}

_Use_decl_annotations_
BOOLEAN SoftApMulticastCipherValid(PSOFTAP_PORT SoftAp, ULONG AuthAlgorithm, ULONG Cipher)
{
    return SoftApProxyCipherValid(SoftApProxy(SoftAp), AuthAlgorithm, Cipher, TRUE);
}

// The key length is in bytes and is tested only for the two fixed WEP sizes: 5 bytes are 40 bits
// and 13 bytes are 104 bits. For the other ciphers the length has no influence on the result.
_Use_decl_annotations_
BOOLEAN SoftApKeyCipherSupported(PSOFTAP_PORT SoftAp, ULONG Cipher, ULONG KeyLength)
{
    PHW_PROXY proxy = SoftApProxy(SoftAp);

    switch (Cipher) {
    case DOT11_CIPHER_ALGO_WEP40:
        return (BOOLEAN)(KeyLength == 5 && ProxyIsCapable(proxy));
    case DOT11_CIPHER_ALGO_WEP104:
        return (BOOLEAN)(KeyLength == 13 && ProxyIsCapable(proxy));
    case DOT11_CIPHER_ALGO_WEP:
    case DOT11_CIPHER_ALGO_TKIP:
        return ProxyIsCapable(proxy);
    case DOT11_CIPHER_ALGO_CCMP:
        // There is no authentication algorithm among the arguments, so CCMP support is asked for
        // RSNA-PSK, the soft AP's default algorithm.
        return ProxyIsCcmpSupported(proxy, DOT11_AUTH_ALGO_RSNA_PSK);
    default:
        return FALSE;
    }
}

// ---- BSS configuration ----------------------------------------------------------------------

static VOID SoftApSettingsSetDefaults(PSOFTAP_SETTINGS Settings)
{
    // The periods come from the owning port, so Owner must be set before this runs.
    Settings->BeaconPeriod = Settings->Owner->DefaultBeaconPeriod;
    Settings->DtimPeriod = Settings->Owner->DefaultDtimPeriod;
    Settings->DefaultKeyId = 0;
    Settings->DesiredPhyId[0] = DOT11_PHY_ID_ANY;
    Settings->DesiredPhyCount = 1;
}

_Use_decl_annotations_
VOID SoftApSettingsInitialize(PSOFTAP_SETTINGS Settings, PSOFTAP_PORT SoftAp)
{
    PAGED_CODE();

    // Zeroing drops any element buffers without freeing them, so settings already in use must go
    // through SoftApSettingsRelease first.
    NdisZeroMemory(Settings, sizeof(*Settings));
    Settings->Owner = SoftAp;
    SoftApSettingsSetDefaults(Settings);
}

_Use_decl_annotations_
VOID SoftApSettingsRelease(PSOFTAP_SETTINGS Settings)
{
    // The owner is saved across the zeroing so that the settings can still reach their port
    // afterwards, for instance when SoftApSettingsFreeIes runs again.
    PSOFTAP_PORT owner = Settings->Owner;

    PAGED_CODE();

    // This must come before the zeroing, because it needs the buffer pointers and reaches the
    // manager's lock through Owner.
    SoftApSettingsFreeIes(Settings);
    NdisZeroMemory(Settings, sizeof(*Settings));
    Settings->Owner = owner;
}

static VOID SoftApFreeIfSet(PVOID Buffer)
{
    if (Buffer != NULL) {
        // NDIS takes a length of zero and no flags for memory that came from
        // NdisAllocateMemoryWithTagPriority.
        NdisFreeMemory(Buffer, 0, 0);
    }
}

// Puts Buffer in as the built beacon elements under the manager's
// exclusive lock and returns the ones it replaces, for the caller to free
// after the lock. The association path copies them under the same lock.
static PUCHAR SoftApSettingsSwapBeaconIes(PSOFTAP_SETTINGS Settings, PUCHAR Buffer, ULONG Length)
{
    PSOFTAP_ASSOC_MANAGER manager = &Settings->Owner->Manager;
    // A released manager has no lock and no association path to race.
    BOOLEAN locked = (BOOLEAN)(InterlockedAdd(&manager->State, 0) != SOFTAP_ASSOC_UNINITIALIZED);
    RW_LOCK_STATE lockState;
    PUCHAR previous;

    // The state is read once and the result kept, so acquire and release always match even if the
    // state changes in between.
    if (locked) {
        LockOps.AcquireWrite(&manager->Lock, &lockState);
    }
    // Pointer and length change together under the lock; otherwise a reader could pair the new
    // buffer with the old length. Once the exclusive lock has been held, no reader that copies
    // under it can still be using the previous buffer, so the caller may free it.
    previous = Settings->BeaconIes;
    Settings->BeaconIes = Buffer;
    Settings->BeaconIesLength = (Buffer != NULL) ? Length : 0;
    if (locked) {
        LockOps.Release(&manager->Lock, &lockState);
    }
    return previous;
}

// Each pointer is cleared along with its free, so a repeated call finds nothing left to release.
_Use_decl_annotations_
VOID SoftApSettingsFreeIes(PSOFTAP_SETTINGS Settings)
{
    PAGED_CODE();

    SoftApFreeIfSet(Settings->AdditionalBeaconIes);
    Settings->AdditionalBeaconIes = NULL;
    Settings->AdditionalBeaconIesLength = 0;
    SoftApFreeIfSet(Settings->AdditionalResponseIes);
    Settings->AdditionalResponseIes = NULL;
    Settings->AdditionalResponseIesLength = 0;
    // With no built elements there is nothing to swap out, and the lock is not taken.
    if (Settings->BeaconIes != NULL) {
        SoftApFreeIfSet(SoftApSettingsSwapBeaconIes(Settings, NULL, 0));
    }
}

// Takes ownership of a non-empty buffer, which is later freed through NdisFreeMemory, and frees
// the elements it replaces. With a NULL buffer or zero length it does nothing: the current
// elements stay, and the caller still owns whatever it passed.
_Use_decl_annotations_
VOID SoftApSettingsKeepBeaconIes(PSOFTAP_SETTINGS Settings, PUCHAR Buffer, ULONG Length)
{
    if (Buffer == NULL || Length == 0) {
        return;
    }
    SoftApFreeIfSet(SoftApSettingsSwapBeaconIes(Settings, Buffer, Length));
}

_Use_decl_annotations_
NDIS_STATUS SoftApSettingsSetAutoConfig(PSOFTAP_SETTINGS Settings, ULONG Value)
{
    // The value is stored on the port, not in the settings. Its PHY bit makes the channel and
    // frequency setters below refuse their requests.
    Settings->Owner->Port->AutoConfig = Value;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApSettingsSetBeaconPeriod(PSOFTAP_SETTINGS Settings, ULONG Value)
{
    NDIS_STATUS status;

    // The beacon interval is a 16-bit field in 802.11 frames, and zero would mean no interval at
    // all, so 1 and 65535 are the outermost accepted values.
    if (Value < 1 || Value > 65535) {
        return NDIS_STATUS_INVALID_DATA;
    }
    status = ProxySetValue(SoftApProxy(Settings->Owner), Value);
    // The value is recorded only after the proxy accepts it, so a failed set leaves the previous
    // period in place.
    if (status == NDIS_STATUS_SUCCESS) {
        Settings->BeaconPeriod = Value;
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS SoftApSettingsSetDtimPeriod(PSOFTAP_SETTINGS Settings, ULONG Value)
{
    Settings->DtimPeriod = Value;
    return NDIS_STATUS_SUCCESS;
}

// The range of the key index is not tested here; the proxy's status decides, and the recorded
// index changes only on success.
_Use_decl_annotations_
NDIS_STATUS SoftApSettingsSetDefaultKeyId(PSOFTAP_SETTINGS Settings, ULONG Value)
{
    NDIS_STATUS status;

    status = ProxySetDefaultKeyId(SoftApProxy(Settings->Owner), Value);
    if (status == NDIS_STATUS_SUCCESS) {
        Settings->DefaultKeyId = Value;
    }
    return status;
}

// The channel and frequency sets: PHY auto-configuration first, then the
// range, then the proxy's operation, which may leave the OID pending.
static NDIS_STATUS SoftApSettingsSetChannelValue(PSOFTAP_SETTINGS Settings, ULONG Value, ULONG Minimum,
                                                 ULONG Maximum)
{
    PPORT port = Settings->Owner->Port;

    // This test comes before the range check, so an out-of-range channel still reports
    // NDIS_STATUS_DOT11_AUTO_CONFIG_ENABLED while PHY auto-configuration is on.
    if ((port->AutoConfig & SOFTAP_AUTO_CONFIG_PHY) != 0) {
        return NDIS_STATUS_DOT11_AUTO_CONFIG_ENABLED;
    }
    if (Value < Minimum || Value > Maximum) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // The channel applies to the PHY that is current at the time of the call. The proxy's status
    // goes back unchanged, and a pending result must not be treated as failure:
    // StationOidCompleteCallback is handed over for the completion. Nothing is recorded in the
    // settings.
    return ProxySetChannel(port->Proxy, Value, ProxyGetCurrentPhyId(port->Proxy), FALSE, StationOidCompleteCallback);
}

// Channels 1 to 14 pass; 0 and 15 are invalid data.
_Use_decl_annotations_
NDIS_STATUS SoftApSettingsSetChannel(PSOFTAP_SETTINGS Settings, ULONG Channel)
{
    return SoftApSettingsSetChannelValue(Settings, Channel, 1, SOFTAP_CHANNEL_MAX);
}

// Takes the same proxy path as the channel set, but with the range 0 to 200, so here zero is a
// valid value.
_Use_decl_annotations_
NDIS_STATUS SoftApSettingsSetFrequency(PSOFTAP_SETTINGS Settings, ULONG Frequency)
{
    return SoftApSettingsSetChannelValue(Settings, Frequency, 0, SOFTAP_FREQUENCY_MAX);
}

// The number of PHYs the proxy reports.
static ULONG SoftApSupportedPhyCount(PHW_PROXY Proxy)
{
    DOT11_SUPPORTED_PHY_TYPES types;
    ULONG written;
    ULONG needed;

    // The proxy call's status is ignored, so the structure is cleared first: if the call writes
    // nothing, the count is zero and the callers refuse every ordinary PHY id.
    NdisZeroMemory(&types, sizeof(types));
    (VOID) ProxyGetSupportedPhyTypes(Proxy, &types, sizeof(types), &written, &needed);
    // The total is used because the structure has room for only one entry, while the total can be
    // larger.
    return types.uTotalNumOfEntries;
}

_Use_decl_annotations_
NDIS_STATUS SoftApSettingsSetPhyId(PSOFTAP_SETTINGS Settings, ULONG PhyId)
{
    PHW_PROXY proxy = SoftApProxy(Settings->Owner);

    // PHY ids count from zero, so with two PHYs only 0 and 1 pass. DOT11_PHY_ID_ANY is not
    // excepted here, unlike in the desired PHY list.
    if (PhyId >= SoftApSupportedPhyCount(proxy)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    (VOID) ProxySetValue(proxy, PhyId);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApSettingsSetDesiredPhyList(PSOFTAP_SETTINGS Settings, const DOT11_PHY_ID_LIST *List)
{
    PHW_PROXY proxy = SoftApProxy(Settings->Owner);
    ULONG phyId;
    NDIS_STATUS status;

    PAGED_CODE();

    // The count is checked before the first entry is read. Exactly one entry is supported.
    if (List->uNumOfEntries != 1) {
        return NDIS_STATUS_INVALID_DATA;
    }
    phyId = List->dot11PhyId[0];
    // DOT11_PHY_ID_ANY is a marker with all bits set, not an index, so it has to bypass the
    // comparison with the PHY count.
    if (phyId != DOT11_PHY_ID_ANY && phyId >= SoftApSupportedPhyCount(proxy)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    status = ProxySetDesiredPhyList(proxy, &phyId, 1);
    if (status == NDIS_STATUS_SUCCESS) {
        Settings->DesiredPhyId[0] = phyId;
        Settings->DesiredPhyCount = 1;
    }
    return status;
}

// ---- Security settings ----------------------------------------------------------------------

// The capability of the AP: ESS, privacy with a unicast cipher, and the
// PHY-option bits of ERP and HR/DSSS as the proxy reports them.
static USHORT SoftApAssocBuildCapability(PSOFTAP_ASSOC_MANAGER Manager)
{
    PHW_PROXY proxy = ManagerProxy(Manager);
    ULONG phyType = ProxyGetCurrentPhyType(proxy);
    USHORT capability = SOFTAP_CAPABILITY_ESS;

    // The privacy bit follows the recorded unicast cipher, so that cipher must be set before the
    // capability is built.
    if (Manager->Settings.UnicastCipher != DOT11_CIPHER_ALGO_NONE) {
        capability |= SOFTAP_CAPABILITY_PRIVACY;
    }
    // Short slot time and DSSS-OFDM are asked for on ERP only. The second test below covers
    // HR/DSSS and ERP alike, so an ERP PHY can collect all five option bits, and any other PHY
    // type gets none.
    if (phyType == dot11_phy_type_erp) {
        if (ProxyGetPhyOption(proxy, SOFTAP_PHY_OPTION_SHORT_SLOT_TIME)) {
            capability |= SOFTAP_CAPABILITY_SHORT_SLOT_TIME;
        }
        if (ProxyGetPhyOption(proxy, SOFTAP_PHY_OPTION_DSSS_OFDM)) {
            capability |= SOFTAP_CAPABILITY_DSSS_OFDM;
        }
    }
    if (phyType == dot11_phy_type_hrdsss || phyType == dot11_phy_type_erp) {
        if (ProxyGetPhyOption(proxy, SOFTAP_PHY_OPTION_SHORT_PREAMBLE)) {
            capability |= SOFTAP_CAPABILITY_SHORT_PREAMBLE;
        }
        if (ProxyGetPhyOption(proxy, SOFTAP_PHY_OPTION_PBCC)) {
            capability |= SOFTAP_CAPABILITY_PBCC;
        }
        if (ProxyGetPhyOption(proxy, SOFTAP_PHY_OPTION_CHANNEL_AGILITY)) {
            capability |= SOFTAP_CAPABILITY_CHANNEL_AGILITY;
        }
    }
    return capability;
}

// Fills in the association settings from scratch. The algorithms are only recorded here;
// SoftApAssocApplyAuth is what hands them to the proxy. The exemption list pointer is overwritten
// without a free, so an allocated list must be released beforehand.
_Use_decl_annotations_
VOID SoftApAssocSetDefaults(PSOFTAP_ASSOC_MANAGER Manager)
{
    PSOFTAP_ASSOC_SETTINGS settings = &Manager->Settings;
    PHW_PROXY proxy = ManagerProxy(Manager);
    ULONG written;
    ULONG needed;

    PAGED_CODE();

    NdisZeroMemory(&settings->DesiredSsid, sizeof(settings->DesiredSsid));
    NdisMoveMemory(settings->Bssid, ProxyGetMacAddress(proxy), sizeof(settings->Bssid));
    settings->AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
    settings->UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
    settings->MulticastCipher = DOT11_CIPHER_ALGO_CCMP;
    settings->AutomaticCiphers = TRUE;
    settings->ExcludeUnencrypted = FALSE;
    // The cast drops const only to fit the field. The shared default must not be written through
    // this pointer, and SoftApAssocFreeExemptionList recognizes it by its address.
    settings->ExemptionList = (PDOT11_PRIVACY_EXEMPTION_LIST)&SoftApDefaultExemptionList;
    settings->Wps = FALSE;
    // SoftApAssocSetHardwareFlag skips the proxy when the recorded value already matches. Clearing
    // it first makes sure the following call really turns the option on in the hardware.
    settings->ApOption = FALSE;
    (VOID) SoftApAssocSetHardwareFlag(Manager, 1);
    settings->Capability = SoftApAssocBuildCapability(Manager);
    // The status of the rate query is ignored, so clearing first leaves an empty set, not stale
    // rates, if the query writes nothing.
    NdisZeroMemory(&settings->OperationalRateSet, sizeof(settings->OperationalRateSet));
    (VOID) ProxyGetOperationalRateSet(proxy, &settings->OperationalRateSet, sizeof(settings->OperationalRateSet),
                                      &written, &needed);
}

// Returns the security choices and the SSID to their defaults on a manager that was set up before.
// The BSSID, AP option, capability and rate set are left as they are.
_Use_decl_annotations_
VOID SoftApAssocResetDefaults(PSOFTAP_ASSOC_MANAGER Manager)
{
    PSOFTAP_ASSOC_SETTINGS settings = &Manager->Settings;

    PAGED_CODE();

    settings->AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
    settings->UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
    settings->MulticastCipher = DOT11_CIPHER_ALGO_CCMP;
    settings->AutomaticCiphers = TRUE;
    // Hands the algorithm to the proxy and derives the ciphers again, so the CCMP values just
    // stored become TKIP when the proxy lacks CCMP for RSNA-PSK.
    SoftApAssocApplyAuth(Manager);
    settings->ExcludeUnencrypted = FALSE;
    SoftApAssocFreeExemptionList(Manager);
    NdisZeroMemory(&settings->DesiredSsid, sizeof(settings->DesiredSsid));
    settings->Wps = FALSE;
}

_Use_decl_annotations_
VOID SoftApAssocApplyAuth(PSOFTAP_ASSOC_MANAGER Manager)
{
    (VOID) ProxySetAuthAlgorithm(ManagerProxy(Manager), Manager->Settings.AuthAlgorithm);
    SoftApAssocDeriveCiphers(Manager);
}

// Picks one cipher for both unicast and multicast from the recorded authentication algorithm and
// hands it to the proxy twice. It overwrites ciphers that were set explicitly, so those must be
// set after the authentication algorithm.
_Use_decl_annotations_
VOID SoftApAssocDeriveCiphers(PSOFTAP_ASSOC_MANAGER Manager)
{
    PSOFTAP_ASSOC_SETTINGS settings = &Manager->Settings;
    PHW_PROXY proxy = ManagerProxy(Manager);
    DOT11_CIPHER_ALGORITHM cipher;

    switch (settings->AuthAlgorithm) {
    case DOT11_AUTH_ALGO_80211_OPEN:
        // Open authentication gets WEP on a capable proxy, not the absence of a cipher; a later
        // unicast cipher set can still choose none.
        cipher = ProxyIsCapable(proxy) ? DOT11_CIPHER_ALGO_WEP : DOT11_CIPHER_ALGO_NONE;
        break;
    case DOT11_AUTH_ALGO_WPA:
    case DOT11_AUTH_ALGO_WPA_PSK:
    case DOT11_AUTH_ALGO_RSNA:
    case DOT11_AUTH_ALGO_RSNA_PSK:
        cipher = ProxyIsCcmpSupported(proxy, settings->AuthAlgorithm) ? DOT11_CIPHER_ALGO_CCMP
                                                                      : DOT11_CIPHER_ALGO_TKIP;
        break;
    default:
        // Any other algorithm, such as shared key, leaves both the recorded ciphers and the proxy
        // untouched.
        return;
    }
    settings->UnicastCipher = cipher;
    settings->MulticastCipher = cipher;
    ProxySetCipher(proxy, TRUE, cipher);
    ProxySetCipher(proxy, FALSE, cipher);
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetHardwareFlag(PSOFTAP_ASSOC_MANAGER Manager, ULONG Flag)
{
    // Any nonzero flag becomes TRUE, so the comparison with the recorded option works: flags 1 and
    // 4 count as the same value.
    BOOLEAN value = (BOOLEAN)(Flag != 0);
    NDIS_STATUS status;

    if (value == Manager->Settings.ApOption) {
        return NDIS_STATUS_SUCCESS;
    }
    status = ProxySetApOption(ManagerProxy(Manager), value);
    // After a failure the old value stays recorded, so the next call with the same flag tries the
    // proxy again.
    if (status == NDIS_STATUS_SUCCESS) {
        Manager->Settings.ApOption = value;
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetAuthAlgorithm(PSOFTAP_ASSOC_MANAGER Manager, const DOT11_AUTH_ALGORITHM_LIST *List)
{
    if (!ManagerReady(Manager)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The count is tested first, so the algorithm entry is read only when the list has exactly
    // one.
    if (List->uNumOfEntries != 1 || !SoftApAuthSupported(Manager->Owner, List->AlgorithmIds[0])) {
        return NDIS_STATUS_INVALID_DATA;
    }
    (VOID) ProxySetAuthAlgorithm(ManagerProxy(Manager), List->AlgorithmIds[0]);
    // SoftApAssocDeriveCiphers reads this field, so it must be stored before that call.
    Manager->Settings.AuthAlgorithm = List->AlgorithmIds[0];
    SoftApAssocDeriveCiphers(Manager);
    Manager->Settings.AutomaticCiphers = FALSE;
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS SoftApAssocSetCipher(PSOFTAP_ASSOC_MANAGER Manager, const DOT11_CIPHER_ALGORITHM_LIST *List,
                                        BOOLEAN Unicast)
{
    PSOFTAP_ASSOC_SETTINGS settings = &Manager->Settings;
    DOT11_CIPHER_ALGORITHM cipher;
    BOOLEAN valid;

    if (!ManagerReady(Manager)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (List->uNumOfEntries != 1) {
        return NDIS_STATUS_INVALID_DATA;
    }
    cipher = List->AlgorithmIds[0];
    // The cipher is judged against the authentication algorithm in force now. CCMP, for example,
    // is refused while open authentication is set, even if the hardware supports it.
    valid = Unicast ? SoftApUnicastCipherValid(Manager->Owner, settings->AuthAlgorithm, cipher)
                    : SoftApMulticastCipherValid(Manager->Owner, settings->AuthAlgorithm, cipher);
    if (!valid) {
        return NDIS_STATUS_INVALID_DATA;
    }
    ProxySetCipher(ManagerProxy(Manager), Unicast, cipher);
    // Only the unicast cipher drives the privacy bit of the capability. Setting it to none clears
    // the bit and any other accepted cipher sets it; a multicast change leaves the bit alone.
    if (Unicast) {
        settings->UnicastCipher = cipher;
        if (cipher != DOT11_CIPHER_ALGO_NONE) {
            settings->Capability |= SOFTAP_CAPABILITY_PRIVACY;
        } else {
            settings->Capability &= (USHORT)~SOFTAP_CAPABILITY_PRIVACY;
        }
    } else {
        settings->MulticastCipher = cipher;
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetUnicastCipher(PSOFTAP_ASSOC_MANAGER Manager, const DOT11_CIPHER_ALGORITHM_LIST *List)
{
    return SoftApAssocSetCipher(Manager, List, TRUE);
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetMulticastCipher(PSOFTAP_ASSOC_MANAGER Manager, const DOT11_CIPHER_ALGORITHM_LIST *List)
{
    return SoftApAssocSetCipher(Manager, List, FALSE);
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetRateSet(PSOFTAP_ASSOC_MANAGER Manager, const DOT11_RATE_SET *RateSet)
{
    if (!ManagerReady(Manager)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The whole structure is copied as it stands, with no check of its rates, and the proxy is not
    // told.
    NdisMoveMemory(&Manager->Settings.OperationalRateSet, RateSet, sizeof(DOT11_RATE_SET));
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetDesiredSsid(PSOFTAP_ASSOC_MANAGER Manager, const DOT11_SSID_LIST *List)
{
    // Both counts must be one, and the SSID must have 1 to 32 bytes, so an empty SSID is refused.
    // This runs before the readiness check, so a malformed list reports invalid data whatever
    // state the manager is in.
    if (List->uNumOfEntries != 1 || List->uTotalNumOfEntries != 1 || List->SSIDs[0].uSSIDLength < 1 ||
        List->SSIDs[0].uSSIDLength > DOT11_SSID_MAX_LENGTH) {
        return NDIS_STATUS_INVALID_DATA;
    }
    if (!ManagerReady(Manager)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NdisMoveMemory(&Manager->Settings.DesiredSsid, &List->SSIDs[0], sizeof(DOT11_SSID));
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetExcludeUnencrypted(PSOFTAP_ASSOC_MANAGER Manager, BOOLEAN Value)
{
    Manager->Settings.ExcludeUnencrypted = Value;
    return NDIS_STATUS_SUCCESS;
}

// Replaces the list with a private copy, so the caller keeps ownership of its own.
_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetExemptionList(PSOFTAP_ASSOC_MANAGER Manager, const DOT11_PRIVACY_EXEMPTION_LIST *List)
{
    PDOT11_PRIVACY_EXEMPTION_LIST copy;
    ULONG size;

    // A count whose size does not fit in 32 bits is refused here, before anything is allocated. An
    // empty list still gets room for one entry, and the caller's buffer must cover the same size.
    if (!SoftApListSize(FIELD_OFFSET(DOT11_PRIVACY_EXEMPTION_LIST, PrivacyExemptionEntries),
                        sizeof(DOT11_PRIVACY_EXEMPTION), List->uNumOfEntries, &size)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    copy = (PDOT11_PRIVACY_EXEMPTION_LIST)NdisAllocateMemoryWithTagPriority(Manager->Owner->Port->NdisHandle, size,
                                                                            POOL_TAG_SOFTAP, NormalPoolPriority);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisMoveMemory(copy, List, size);
    // The old list is released only once the copy exists, so an allocation failure leaves the
    // previous exemptions in force. The release also resets the pointer to the default, so the
    // copy must be stored after it.
    SoftApAssocFreeExemptionList(Manager);
    Manager->Settings.ExemptionList = copy;
    return NDIS_STATUS_SUCCESS;
}

// The default list is static and must not reach NdisFreeMemory, hence the address comparison.
// Afterwards the pointer names the default, never NULL, so a second call frees nothing.
// SoftApAssocSetDefaults must have set the pointer before the first call.
_Use_decl_annotations_
VOID SoftApAssocFreeExemptionList(PSOFTAP_ASSOC_MANAGER Manager)
{
    if (Manager->Settings.ExemptionList != &SoftApDefaultExemptionList) {
        NdisFreeMemory(Manager->Settings.ExemptionList, 0, 0);
    }
    Manager->Settings.ExemptionList = (PDOT11_PRIVACY_EXEMPTION_LIST)&SoftApDefaultExemptionList;
}

_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetWps(PSOFTAP_ASSOC_MANAGER Manager, BOOLEAN Value)
{
    // Any nonzero value is stored as TRUE.
    Manager->Settings.Wps = (BOOLEAN)(Value != 0);
    return NDIS_STATUS_SUCCESS;
}

// Opens or closes the port of one client, found by its MAC address. An unknown client and one that
// is not fully associated both give STATUS_INVALID_DEVICE_STATE, the initial status.
_Use_decl_annotations_
NDIS_STATUS SoftApAssocSetPortState(PSOFTAP_ASSOC_MANAGER Manager, const UCHAR *Mac, BOOLEAN Open)
{
    RW_LOCK_STATE lockState;
    PSOFTAP_CLIENT client;
    NDIS_STATUS status = STATUS_INVALID_DEVICE_STATE;

    // The lock is held from the lookup to the last use of the entry, so a writer cannot change the
    // table in between.
    LockOps.AcquireRead(&Manager->Lock, &lockState);
    client = SoftApClientTableFind(&Manager->Table, Mac);
    if (client != NULL && SoftApClientGetState(client) == dot11_assoc_state_auth_assoc) {
        // The lock is held only for reading, so other readers may touch the same client at once;
        // the interlocked exchange makes the change of port state atomic among them.
        InterlockedExchange(&client->PortState, Open ? SOFTAP_CLIENT_PORT_OPEN : SOFTAP_CLIENT_PORT_CLOSED);
        status = NDIS_STATUS_SUCCESS;
    }
    LockOps.Release(&Manager->Lock, &lockState);
    return status;
}
