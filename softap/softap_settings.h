// Soft-AP settings: the BSS configuration kept in the SOFTAP_PORT (beacon
// and DTIM period, default key id, desired PHYs, additional IEs and the
// beacon elements built from them) and the security settings kept in the
// association manager (SSID, BSSID, capability, algorithms, rates, privacy
// exemptions, WPS), with the setters behind the soft-AP OIDs, their defaults
// and the rules for which algorithms and ciphers the hardware allows.
#pragma once

#include <ndis.h>
#include <windot11.h>

#include "driver/objects.h"

typedef struct _SOFTAP_PORT SOFTAP_PORT, *PSOFTAP_PORT;
typedef struct _SOFTAP_ASSOC_MANAGER SOFTAP_ASSOC_MANAGER, *PSOFTAP_ASSOC_MANAGER;

#define SOFTAP_DEFAULT_BEACON_PERIOD 100    // time units
#define SOFTAP_DEFAULT_DTIM_PERIOD   2
#define SOFTAP_IE_AREA_SIZE          2306   // room for one mode's elements

// Capability Information bits of the AP.
#define SOFTAP_CAPABILITY_ESS             0x0001
#define SOFTAP_CAPABILITY_IBSS            0x0002
#define SOFTAP_CAPABILITY_PRIVACY         0x0010
#define SOFTAP_CAPABILITY_SHORT_PREAMBLE  0x0020
#define SOFTAP_CAPABILITY_PBCC            0x0040
#define SOFTAP_CAPABILITY_CHANNEL_AGILITY 0x0080
#define SOFTAP_CAPABILITY_SHORT_SLOT_TIME 0x0400
#define SOFTAP_CAPABILITY_DSSS_OFDM       0x2000

// PHY options asked of the proxy for the capability bits.
#define SOFTAP_PHY_OPTION_SHORT_PREAMBLE  0
#define SOFTAP_PHY_OPTION_PBCC            1
#define SOFTAP_PHY_OPTION_CHANNEL_AGILITY 2
#define SOFTAP_PHY_OPTION_SHORT_SLOT_TIME 3
#define SOFTAP_PHY_OPTION_DSSS_OFDM       4

// Bit 0 of the port's auto-configuration word: PHY auto-configuration.
#define SOFTAP_AUTO_CONFIG_PHY 0x00000001u

// Per-client port state told by the operating system.
#define SOFTAP_CLIENT_PORT_UNKNOWN 0
#define SOFTAP_CLIENT_PORT_OPEN    1
#define SOFTAP_CLIENT_PORT_CLOSED  2

// The BSS configuration, inline in the SOFTAP_PORT.
typedef struct _SOFTAP_SETTINGS {
    PSOFTAP_PORT Owner;                 // kept across a release
    ULONG BeaconPeriod;
    ULONG DtimPeriod;
    ULONG DefaultKeyId;
    ULONG DesiredPhyId[1];              // DOT11_PHY_ID_ANY for any PHY
    ULONG DesiredPhyCount;
    ULONG AdditionalBeaconIesLength;
    PUCHAR AdditionalBeaconIes;         // owned copy ("QemA") or NULL
    ULONG AdditionalResponseIesLength;
    PUCHAR AdditionalResponseIes;       // owned copy ("QemA") or NULL
    ULONG BeaconIesLength;
    PUCHAR BeaconIes;                   // built beacon elements ("QemA") or NULL; swapped under the manager's lock
} SOFTAP_SETTINGS, *PSOFTAP_SETTINGS;

// The security settings of the BSS, inline in the association manager.
typedef struct _SOFTAP_ASSOC_SETTINGS {
    DOT11_SSID DesiredSsid;
    DOT11_MAC_ADDRESS Bssid;
    USHORT Capability;
    DOT11_AUTH_ALGORITHM AuthAlgorithm;
    DOT11_CIPHER_ALGORITHM UnicastCipher;
    DOT11_CIPHER_ALGORITHM MulticastCipher;
    BOOLEAN AutomaticCiphers;           // derive the ciphers from the auth algorithm at BSS start
    DOT11_RATE_SET OperationalRateSet;
    BOOLEAN ExcludeUnencrypted;
    PDOT11_PRIVACY_EXEMPTION_LIST ExemptionList;    // owned copy or &SoftApDefaultExemptionList
    BOOLEAN Wps;
    BOOLEAN ApOption;                   // last value given to the proxy's AP-option call
} SOFTAP_ASSOC_SETTINGS, *PSOFTAP_ASSOC_SETTINGS;

// The empty exemption list in force until the operating system sets one.
extern const DOT11_PRIVACY_EXEMPTION_LIST SoftApDefaultExemptionList;

// ---- Sizes and algorithm rules (IRQL: any) -----------------------------------------

// Head + ElementSize x Count (a Count of 0 taken as 1) into *Size; FALSE on
// a 32-bit overflow.
BOOLEAN SoftApListSize(_In_ ULONG Head, _In_ ULONG ElementSize, _In_ ULONG Count, _Out_ PULONG Size);

// Open system always; RSNA-PSK when the proxy supports CCMP or is capable.
BOOLEAN SoftApAuthSupported(_In_ PSOFTAP_PORT SoftAp, _In_ ULONG AuthAlgorithm);
// The same rules asked of any proxy of the adapter, for the attributes the
// adapter reports before a soft-AP port exists. IRQL: any.
BOOLEAN SoftApProxyAuthSupported(_In_ PHW_PROXY Proxy, _In_ ULONG AuthAlgorithm);
BOOLEAN SoftApProxyCipherValid(_In_ PHW_PROXY Proxy, _In_ ULONG AuthAlgorithm, _In_ ULONG Cipher,
                               _In_ BOOLEAN Multicast);
BOOLEAN SoftApUnicastCipherValid(_In_ PSOFTAP_PORT SoftAp, _In_ ULONG AuthAlgorithm, _In_ ULONG Cipher);
BOOLEAN SoftApMulticastCipherValid(_In_ PSOFTAP_PORT SoftAp, _In_ ULONG AuthAlgorithm, _In_ ULONG Cipher);
// Whether a key of the cipher and length may be installed.
BOOLEAN SoftApKeyCipherSupported(_In_ PSOFTAP_PORT SoftAp, _In_ ULONG Cipher, _In_ ULONG KeyLength);

// ---- BSS configuration ----------------------------------------------------------------

// Links the owner and sets the defaults; cannot fail. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApSettingsInitialize(_Out_ PSOFTAP_SETTINGS Settings, _In_ PSOFTAP_PORT SoftAp);

// Frees the IEs and zeroes the record but its owner. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApSettingsRelease(_Inout_ PSOFTAP_SETTINGS Settings);

// Frees both additional IE copies and the built beacon elements; the built
// elements are taken out under the manager's exclusive lock, so that an
// association that sizes its completion from them never sees them freed.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApSettingsFreeIes(_Inout_ PSOFTAP_SETTINGS Settings);

// Installs Buffer (ownership passes) as the built beacon elements under the
// manager's exclusive lock and frees the previous ones after it; nothing
// happens when either is 0. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApSettingsKeepBeaconIes(_Inout_ PSOFTAP_SETTINGS Settings, _In_opt_ PUCHAR Buffer, _In_ ULONG Length);

// The setters behind the OID bodies. Each stores its value only when the
// proxy's call succeeds and returns that call's status. IRQL:
// <= DISPATCH_LEVEL (the direct OID path), the desired PHY list PASSIVE_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSettingsSetAutoConfig(_In_ PSOFTAP_SETTINGS Settings, _In_ ULONG Value);
// 1..65535, else NDIS_STATUS_INVALID_DATA.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSettingsSetBeaconPeriod(_In_ PSOFTAP_SETTINGS Settings, _In_ ULONG Value);
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSettingsSetDtimPeriod(_In_ PSOFTAP_SETTINGS Settings, _In_ ULONG Value);
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSettingsSetDefaultKeyId(_In_ PSOFTAP_SETTINGS Settings, _In_ ULONG Value);
// STATUS_NDIS_DOT11_AUTO_CONFIG_ENABLED while PHY auto-configuration is on,
// then the range (channel 1..14, frequency 0..200), then the proxy's channel
// operation; NDIS_STATUS_PENDING leaves the port's OID request pending.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSettingsSetChannel(_In_ PSOFTAP_SETTINGS Settings, _In_ ULONG Channel);
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSettingsSetFrequency(_In_ PSOFTAP_SETTINGS Settings, _In_ ULONG Frequency);
// Below the supported-PHY count, else NDIS_STATUS_INVALID_DATA; then success
// whatever the proxy answers; nothing is stored.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApSettingsSetPhyId(_In_ PSOFTAP_SETTINGS Settings, _In_ ULONG PhyId);
// One entry, DOT11_PHY_ID_ANY or a supported id, else NDIS_STATUS_INVALID_DATA.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS SoftApSettingsSetDesiredPhyList(_In_ PSOFTAP_SETTINGS Settings, _In_ const DOT11_PHY_ID_LIST *List);

// ---- Security settings of the association manager -----------------------------------

// The defaults at manager initialisation (SSID cleared, own MAC as BSSID,
// RSNA-PSK with CCMP, automatic ciphers, the proxy's rates and the
// capability); no auth or cipher call reaches the proxy. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApAssocSetDefaults(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);

// The security defaults of a reset, applied to the proxy; the BSSID,
// capability and rates stay. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID SoftApAssocResetDefaults(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);

// The auth algorithm to the proxy, then SoftApAssocDeriveCiphers.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApAssocApplyAuth(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);

// Both ciphers from the auth algorithm (open system: WEP when capable, else
// none; WPA and RSNA kinds: CCMP when supported, else TKIP), given to the
// proxy unicast first; any other algorithm changes nothing.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApAssocDeriveCiphers(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);

// The AP option normalised to 0 or 1; a change goes to the proxy and is
// stored when it succeeds. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetHardwareFlag(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_ ULONG Flag);

// Setters of the OID bodies: STATUS_INVALID_DEVICE_STATE outside the
// manager's READY state where so stated, NDIS_STATUS_INVALID_DATA for values
// out of their rule. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetAuthAlgorithm(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_ const DOT11_AUTH_ALGORITHM_LIST *List);
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetUnicastCipher(_Inout_ PSOFTAP_ASSOC_MANAGER Manager,
                                        _In_ const DOT11_CIPHER_ALGORITHM_LIST *List);
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetMulticastCipher(_Inout_ PSOFTAP_ASSOC_MANAGER Manager,
                                          _In_ const DOT11_CIPHER_ALGORITHM_LIST *List);
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetRateSet(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_ const DOT11_RATE_SET *RateSet);
// The value test comes before the state test.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetDesiredSsid(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_ const DOT11_SSID_LIST *List);
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetExcludeUnencrypted(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_ BOOLEAN Value);
// Copies the list (12 + 6 per entry); the previous one is freed unless it
// is the default. STATUS_INSUFFICIENT_RESOURCES leaves the previous list.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetExemptionList(_Inout_ PSOFTAP_ASSOC_MANAGER Manager,
                                        _In_ const DOT11_PRIVACY_EXEMPTION_LIST *List);
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID SoftApAssocFreeExemptionList(_Inout_ PSOFTAP_ASSOC_MANAGER Manager);
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetWps(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_ BOOLEAN Value);
// The associated client with that MAC gets port state open or closed;
// STATUS_INVALID_DEVICE_STATE for no such associated client.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS SoftApAssocSetPortState(_Inout_ PSOFTAP_ASSOC_MANAGER Manager, _In_reads_(6) const UCHAR *Mac,
                                    _In_ BOOLEAN Open);
