// Native 802.11 definitions: the DOT11 types a Native 802.11 miniport hands
// to NDIS in its attributes (PHY, extensible station, extensible access
// point, virtual WiFi), with the algorithms and constants they name.
// x64 layouts; later additions (OIDs, indications) extend this file.
#pragma once

#include "ndis/types.h"
#include "ndis/objects.h"
#include "ndis/dot11_oids.h"

// Fixes the memory layout of the records that a Native 802.11 miniport and NDIS exchange, from
// capability attributes and keys to association status and per-packet contexts. Many records open
// with an NDIS_OBJECT_HEADER whose type, revision and size tell the reader which fields are
// present, so new fields go at the end under a new revision. Variable data is attached in three
// ways: a count beside a pointer, a trailing one-element array, or a byte offset and size. Both
// sides read the same bytes, so field order and width must stay put; the C_ASSERT checks stop the
// build when a checked size or offset moves.
typedef UCHAR DOT11_MAC_ADDRESS[6];
// The address is an array type, so it cannot be assigned with = and must be copied as 6 bytes. As
// a function parameter it decays to a pointer, where sizeof gives 8 on x64 instead of 6.
typedef DOT11_MAC_ADDRESS *PDOT11_MAC_ADDRESS;

// ---- Operation modes (NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES) -----------

#define DOT11_OPERATION_MODE_UNKNOWN            0x00000000
// Each mode is a single bit, so a capability field can hold several at once: extensible station
// plus extensible AP is 0x4 | 0x8 = 0xC.
#define DOT11_OPERATION_MODE_STATION            0x00000001
#define DOT11_OPERATION_MODE_AP                 0x00000002
#define DOT11_OPERATION_MODE_EXTENSIBLE_STATION 0x00000004
#define DOT11_OPERATION_MODE_EXTENSIBLE_AP      0x00000008
#define DOT11_OPERATION_MODE_NETWORK_MONITOR    0x80000000

// ---- Algorithms -------------------------------------------------------------------

typedef enum _DOT11_AUTH_ALGORITHM {
    DOT11_AUTH_ALGO_80211_OPEN = 1,
    DOT11_AUTH_ALGO_80211_SHARED_KEY = 2,
    DOT11_AUTH_ALGO_WPA = 3,
    DOT11_AUTH_ALGO_WPA_PSK = 4,
    DOT11_AUTH_ALGO_WPA_NONE = 5,
    DOT11_AUTH_ALGO_RSNA = 6,
    DOT11_AUTH_ALGO_RSNA_PSK = 7,
    // The IHV range fills the upper half of the 32-bit space. Whether the enum is signed depends
    // on the compiler, so cast to ULONG before a range test against these bounds.
    DOT11_AUTH_ALGO_IHV_START = 0x80000000,
    DOT11_AUTH_ALGO_IHV_END = 0xffffffff
} DOT11_AUTH_ALGORITHM, *PDOT11_AUTH_ALGORITHM;
// The value is embedded in structures with fixed offsets, so the enum must stay 4 bytes wide even
// with 0xffffffff among its values.
C_ASSERT(sizeof(DOT11_AUTH_ALGORITHM) == 4);

// These are plain numbers, not flags: WEP104 (5) equals WEP40 (1) | CCMP (4), so compare with ==
// and never test bits.
typedef enum _DOT11_CIPHER_ALGORITHM {
    DOT11_CIPHER_ALGO_NONE = 0x00,
    DOT11_CIPHER_ALGO_WEP40 = 0x01,
    DOT11_CIPHER_ALGO_TKIP = 0x02,
    DOT11_CIPHER_ALGO_CCMP = 0x04,
    DOT11_CIPHER_ALGO_WEP104 = 0x05,
    DOT11_CIPHER_ALGO_WPA_USE_GROUP = 0x100,
    // Shares 0x100 with the WPA name above, so a switch cannot have a case for both; the paired
    // authentication algorithm has to tell them apart.
    DOT11_CIPHER_ALGO_RSN_USE_GROUP = 0x100,
    DOT11_CIPHER_ALGO_WEP = 0x101,
    DOT11_CIPHER_ALGO_IHV_START = 0x80000000,
    DOT11_CIPHER_ALGO_IHV_END = 0xffffffff
} DOT11_CIPHER_ALGORITHM, *PDOT11_CIPHER_ALGORITHM;
C_ASSERT(sizeof(DOT11_CIPHER_ALGORITHM) == 4);

// One supported combination. The attribute structures below point to arrays of these, so a cipher
// is offered only together with the authentication algorithm beside it.
typedef struct DOT11_AUTH_CIPHER_PAIR {
    DOT11_AUTH_ALGORITHM AuthAlgoId;
    DOT11_CIPHER_ALGORITHM CipherAlgoId;
} DOT11_AUTH_CIPHER_PAIR, *PDOT11_AUTH_CIPHER_PAIR;
C_ASSERT(sizeof(DOT11_AUTH_CIPHER_PAIR) == 8);

// A country or region string as in the 802.11 Country element (3 octets).
typedef UCHAR DOT11_COUNTRY_OR_REGION_STRING[3];
// The element is 3 bytes with no terminator, so an array of them has a stride of 3 and must not be
// handled as C strings.
typedef DOT11_COUNTRY_OR_REGION_STRING *PDOT11_COUNTRY_OR_REGION_STRING;

// ---- PHY attributes -----------------------------------------------------------------

typedef enum _DOT11_PHY_TYPE {
    dot11_phy_type_unknown = 0,
    // Same value as unknown, so a zeroed field reads as either one; the context decides the
    // meaning.
    dot11_phy_type_any = 0,
    dot11_phy_type_fhss = 1,
    dot11_phy_type_dsss = 2,
    dot11_phy_type_irbaseband = 3,
    dot11_phy_type_ofdm = 4,
    dot11_phy_type_hrdsss = 5,
    dot11_phy_type_erp = 6,
    dot11_phy_type_ht = 7,
    dot11_phy_type_vht = 8,
    dot11_phy_type_IHV_start = 0x80000000,
    dot11_phy_type_IHV_end = 0xffffffff
} DOT11_PHY_TYPE, *PDOT11_PHY_TYPE;
C_ASSERT(sizeof(DOT11_PHY_TYPE) == 4);

typedef enum _DOT11_TEMP_TYPE {
    dot11_temp_type_unknown = 0,
    dot11_temp_type_1 = 1,
    dot11_temp_type_2 = 2
} DOT11_TEMP_TYPE, *PDOT11_TEMP_TYPE;

typedef enum _DOT11_DIVERSITY_SUPPORT {
    dot11_diversity_support_unknown = 0,
    dot11_diversity_support_fixedlist = 1,
    dot11_diversity_support_notsupported = 2,
    dot11_diversity_support_dynamic = 3
} DOT11_DIVERSITY_SUPPORT, *PDOT11_DIVERSITY_SUPPORT;

// Bits to be combined in uFrequencyBandsSupported; all three bands give 0x7.
#define DOT11_FREQUENCY_BANDS_LOWER  0x00000001
#define DOT11_FREQUENCY_BANDS_MIDDLE 0x00000002
#define DOT11_FREQUENCY_BANDS_UPPER  0x00000004

typedef struct _DOT11_HRDSSS_PHY_ATTRIBUTES {
    BOOLEAN bShortPreambleOptionImplemented;
    BOOLEAN bPBCCOptionImplemented;
    BOOLEAN bChannelAgilityPresent;
    // One byte of padding after the three BOOLEANs puts this at offset 4, which makes the
    // structure 8 bytes.
    ULONG uHRCCAModeSupported;
} DOT11_HRDSSS_PHY_ATTRIBUTES, *PDOT11_HRDSSS_PHY_ATTRIBUTES;
C_ASSERT(sizeof(DOT11_HRDSSS_PHY_ATTRIBUTES) == 8);

typedef struct _DOT11_OFDM_PHY_ATTRIBUTES {
    ULONG uFrequencyBandsSupported;
} DOT11_OFDM_PHY_ATTRIBUTES, *PDOT11_OFDM_PHY_ATTRIBUTES;

typedef struct _DOT11_ERP_PHY_ATTRIBUTES {
    // Placed first, so within the union of DOT11_PHY_ATTRIBUTES the HR/DSSS fields lie at the same
    // offsets whether read through HRDSSSAttributes or ERPAttributes.
    DOT11_HRDSSS_PHY_ATTRIBUTES HRDSSSAttributes;
    BOOLEAN bERPPBCCOptionImplemented;
    BOOLEAN bDSSSOFDMOptionImplemented;
    BOOLEAN bShortSlotTimeOptionImplemented;
} DOT11_ERP_PHY_ATTRIBUTES, *PDOT11_ERP_PHY_ATTRIBUTES;
C_ASSERT(sizeof(DOT11_ERP_PHY_ATTRIBUTES) == 12);

#define DOT11_RATE_SET_MAX_LENGTH 126

// Maps a short rate index to a real rate. The 16-bit value can express rates that do not fit in
// the seven index bits; a value of 108 means 54 Mbps.
typedef struct _DOT11_DATA_RATE_MAPPING_ENTRY {
    UCHAR ucDataRateIndex;
    UCHAR ucDataRateFlag;
    USHORT usDataRateValue;     // in units of 0.5 Mbps
} DOT11_DATA_RATE_MAPPING_ENTRY, *PDOT11_DATA_RATE_MAPPING_ENTRY;

#define DOT11_DATA_RATE_NON_STANDARD   0x01
// Keeps the low seven bits of a rate octet. In 802.11 rate sets the top bit marks a basic rate, so
// 0x82 & 0x7f gives index 2.
#define DOT11_DATA_RATE_INDEX_MASK     0x7f

#define MAX_NUM_SUPPORTED_RATES_V2 255

// Two fixed tables of one-byte rate values, transmit and then receive. There is no count field,
// and the 510 bytes are always present in full.
typedef struct _DOT11_SUPPORTED_DATA_RATES_VALUE_V2 {
    UCHAR ucSupportedTxDataRatesValue[MAX_NUM_SUPPORTED_RATES_V2];
    UCHAR ucSupportedRxDataRatesValue[MAX_NUM_SUPPORTED_RATES_V2];
} DOT11_SUPPORTED_DATA_RATES_VALUE_V2, *PDOT11_SUPPORTED_DATA_RATES_VALUE_V2;
C_ASSERT(sizeof(DOT11_SUPPORTED_DATA_RATES_VALUE_V2) == 510);

#define DOT11_MAX_NUM_SUPPORTED_POWER_LEVELS 8

#define DOT11_PHY_ATTRIBUTES_REVISION_1 1

// Describes one PHY. The tables are stored inline at full capacity, so the structure has a
// constant size and the count fields say how many slots are valid.
typedef struct DOT11_PHY_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    DOT11_PHY_TYPE PhyType;
    BOOLEAN bHardwarePhyState;
    BOOLEAN bSoftwarePhyState;
    BOOLEAN bCFPollable;
    ULONG uMPDUMaxLength;
    DOT11_TEMP_TYPE TempType;
    DOT11_DIVERSITY_SUPPORT DiversitySupport;
    // PhyType selects the member to read. ERP is the largest at 12 bytes, so the union spans
    // offsets 24 to 36 for every PHY type, including those with no member here.
    union {
        DOT11_HRDSSS_PHY_ATTRIBUTES HRDSSSAttributes;
        DOT11_OFDM_PHY_ATTRIBUTES OFDMAttributes;
        DOT11_ERP_PHY_ATTRIBUTES ERPAttributes;
    } PhySpecificAttributes;
    // Must not exceed 8, the number of slots in TxPowerLevels.
    ULONG uNumberSupportedPowerLevels;
    ULONG TxPowerLevels[DOT11_MAX_NUM_SUPPORTED_POWER_LEVELS];
    // Must not exceed 126, the number of slots in the table that follows.
    ULONG uNumDataRateMappingEntries;
    DOT11_DATA_RATE_MAPPING_ENTRY DataRateMappingEntries[DOT11_RATE_SET_MAX_LENGTH];
    DOT11_SUPPORTED_DATA_RATES_VALUE_V2 SupportedDataRatesValue;
} DOT11_PHY_ATTRIBUTES, *PDOT11_PHY_ATTRIBUTES;
C_ASSERT(FIELD_OFFSET(DOT11_PHY_ATTRIBUTES, PhySpecificAttributes) == 24);
C_ASSERT(FIELD_OFFSET(DOT11_PHY_ATTRIBUTES, DataRateMappingEntries) == 76);
// The mapping table ends at 76 + 126 * 4 = 580 and the rate tables at 580 + 510 = 1090; two bytes
// of tail padding restore 4-byte alignment and give 1092.
C_ASSERT(sizeof(DOT11_PHY_ATTRIBUTES) == 1092);
#define DOT11_SIZEOF_PHY_ATTRIBUTES_REVISION_1 sizeof(DOT11_PHY_ATTRIBUTES)

// ---- Extensible station attributes ---------------------------------------------

#define DOT11_EXTSTA_ATTRIBUTES_REVISION_1 1
#define DOT11_EXTSTA_ATTRIBUTES_REVISION_2 2
#define DOT11_EXTSTA_ATTRIBUTES_REVISION_3 3

#define DOT11_EXTSTA_ATTRIBUTES_SAFEMODE_OID_SUPPORTED     0x1
#define DOT11_EXTSTA_ATTRIBUTES_SAFEMODE_CERTIFIED         0x2
// A mask of two bits, 0x4 and 0x8, rather than a single flag.
#define DOT11_EXTSTA_ATTRIBUTES_SAFEMODE_RESERVED          0xc

// Bits for the one-byte ucSupportedQoSProtocolFlags; support for both protocols is 0x03.
#define DOT11_QOS_PROTOCOL_FLAG_WMM      0x01
#define DOT11_QOS_PROTOCOL_FLAG_11E      0x02

// Station capabilities, grown by appending: each revision keeps the offsets of the one before. The
// algorithm lists are not inline; each is a count followed by a pointer to that many pairs, split
// by infrastructure or ad hoc use and by unicast or multicast traffic.
typedef struct DOT11_EXTSTA_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1 or 2
    ULONG uScanSSIDListSize;
    ULONG uDesiredBSSIDListSize;
    ULONG uDesiredSSIDListSize;
    ULONG uExcludedMacAddressListSize;
    ULONG uPrivacyExemptionListSize;
    ULONG uKeyMappingTableSize;
    ULONG uDefaultKeyTableSize;
    ULONG uWEPKeyValueMaxLength;
    ULONG uPMKIDCacheSize;
    ULONG uMaxNumPerSTADefaultKeyTables;
    BOOLEAN bStrictlyOrderedServiceClassImplemented;
    UCHAR ucSupportedQoSProtocolFlags;
    BOOLEAN bSafeModeImplemented;
    ULONG uNumSupportedCountryOrRegionStrings;
    // Points to uNumSupportedCountryOrRegionStrings entries of 3 bytes each. The pointer needs
    // 8-byte alignment, so 4 bytes of padding separate it from its count.
    PDOT11_COUNTRY_OR_REGION_STRING pSupportedCountryOrRegionStrings;
    ULONG uInfraNumSupportedUcastAlgoPairs;
    PDOT11_AUTH_CIPHER_PAIR pInfraSupportedUcastAlgoPairs;
    ULONG uInfraNumSupportedMcastAlgoPairs;
    PDOT11_AUTH_CIPHER_PAIR pInfraSupportedMcastAlgoPairs;
    ULONG uAdhocNumSupportedUcastAlgoPairs;
    PDOT11_AUTH_CIPHER_PAIR pAdhocSupportedUcastAlgoPairs;
    ULONG uAdhocNumSupportedMcastAlgoPairs;
    PDOT11_AUTH_CIPHER_PAIR pAdhocSupportedMcastAlgoPairs;
    // Revision 2 (NDIS 6.20):
    BOOLEAN bAutoPowerSaveMode;
    ULONG uMaxNetworkOffloadListSize;
    // Revision 3:
    BOOLEAN bMFPCapable;
    ULONG uInfraNumSupportedMcastMgmtAlgoPairs;
    PDOT11_AUTH_CIPHER_PAIR pInfraSupportedMcastMgmtAlgoPairs;
} DOT11_EXTSTA_ATTRIBUTES, *PDOT11_EXTSTA_ATTRIBUTES;
// Measures up to the end of the last revision 1 field: the pointer at offset 120 plus 8 bytes
// gives 128. A plain sizeof would yield 152 and claim fields that this revision does not have.
#define DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(DOT11_EXTSTA_ATTRIBUTES, pAdhocSupportedMcastAlgoPairs)
#define DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(DOT11_EXTSTA_ATTRIBUTES, uMaxNetworkOffloadListSize)
// These three checks guard the revision boundaries. Inserting a field anywhere but at the end
// shifts them and breaks callers that pass an older size.
C_ASSERT(DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_1 == 128);
#define DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_3 \
    RTL_SIZEOF_THROUGH_FIELD(DOT11_EXTSTA_ATTRIBUTES, pInfraSupportedMcastMgmtAlgoPairs)
C_ASSERT(DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_2 == 136);
C_ASSERT(DOT11_SIZEOF_EXTSTA_ATTRIBUTES_REVISION_3 == 152);

// ---- Extensible access point attributes (NDIS 6.20) ------------------------------

#define DOT11_EXTAP_ATTRIBUTES_REVISION_1 1

// The access point counterpart of the station attributes, with its own layout: the two are not
// interchangeable even where field names match. It has an association table size and no ad hoc
// algorithm lists.
typedef struct DOT11_EXTAP_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG uScanSSIDListSize;
    ULONG uDesiredSSIDListSize;
    ULONG uPrivacyExemptionListSize;
    ULONG uAssociationTableSize;
    ULONG uDefaultKeyTableSize;
    ULONG uWEPKeyValueMaxLength;
    BOOLEAN bStrictlyOrderedServiceClassImplemented;
    ULONG uNumSupportedCountryOrRegionStrings;
    PDOT11_COUNTRY_OR_REGION_STRING pSupportedCountryOrRegionStrings;
    ULONG uInfraNumSupportedUcastAlgoPairs;
    PDOT11_AUTH_CIPHER_PAIR pInfraSupportedUcastAlgoPairs;
    ULONG uInfraNumSupportedMcastAlgoPairs;
    PDOT11_AUTH_CIPHER_PAIR pInfraSupportedMcastAlgoPairs;
} DOT11_EXTAP_ATTRIBUTES, *PDOT11_EXTAP_ATTRIBUTES;
#define DOT11_SIZEOF_EXTAP_ATTRIBUTES_REVISION_1 sizeof(DOT11_EXTAP_ATTRIBUTES)
C_ASSERT(sizeof(DOT11_EXTAP_ATTRIBUTES) == 80);

// ---- Virtual WiFi attributes (NDIS 6.20) -------------------------------------------

#define DOT11_VWIFI_COMBINATION_REVISION_1 1
#define DOT11_VWIFI_ATTRIBUTES_REVISION_1 1

// One combination of port types the adapter runs at the same time.
typedef struct _DOT11_VWIFI_COMBINATION {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG uNumInfrastructure;
    ULONG uNumAdhoc;
    ULONG uNumSoftAP;
} DOT11_VWIFI_COMBINATION, *PDOT11_VWIFI_COMBINATION;
#define DOT11_SIZEOF_VWIFI_COMBINATION_REVISION_1 sizeof(DOT11_VWIFI_COMBINATION)
C_ASSERT(sizeof(DOT11_VWIFI_COMBINATION) == 16);

typedef struct _DOT11_VWIFI_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG uTotalNumOfEntries;
    // Declared with one element but used as a variable-length tail, so
    // sizeof(DOT11_VWIFI_ATTRIBUTES) already includes one combination. Size the buffer with the
    // macro below: two combinations need 8 + 2 * 16 = 40 bytes.
    DOT11_VWIFI_COMBINATION Combinations[1];    // uTotalNumOfEntries entries
} DOT11_VWIFI_ATTRIBUTES, *PDOT11_VWIFI_ATTRIBUTES;
// The size of the attributes with n combinations.
#define DOT11_SIZEOF_VWIFI_ATTRIBUTES(n) \
    (FIELD_OFFSET(DOT11_VWIFI_ATTRIBUTES, Combinations) + (n) * sizeof(DOT11_VWIFI_COMBINATION))
// The entry stride is 16, the revision 1 size. Revision 2 combinations are 20 bytes, so neither
// the macro above nor indexing Combinations fits them.
C_ASSERT(FIELD_OFFSET(DOT11_VWIFI_ATTRIBUTES, Combinations) == 8);

// ---- SSIDs, rate sets and PHY type lists ---------------------------------------------

#define DOT11_SSID_MAX_LENGTH 32

// The SSID is counted, not terminated: it may contain zero bytes, and bytes past uSSIDLength are
// not part of it. The length must be at most 32, and 0 is the wildcard SSID in 802.11.
typedef struct _DOT11_SSID {
    ULONG uSSIDLength;
    UCHAR ucSSID[DOT11_SSID_MAX_LENGTH];
} DOT11_SSID, *PDOT11_SSID;
C_ASSERT(sizeof(DOT11_SSID) == 36);

// uRateSetLength rates, each in units of 500 kbit/s.
typedef struct _DOT11_RATE_SET {
    ULONG uRateSetLength;
    UCHAR ucRateSet[DOT11_RATE_SET_MAX_LENGTH];
} DOT11_RATE_SET, *PDOT11_RATE_SET;
C_ASSERT(FIELD_OFFSET(DOT11_RATE_SET, ucRateSet) == 4);
// 4 + 126 is 130, rounded up to 132 for the ULONG, so the last two bytes are padding and not rate
// slots.
C_ASSERT(sizeof(DOT11_RATE_SET) == 132);

// OID_DOT11_SUPPORTED_PHY_TYPES: uNumOfEntries entries follow; the list has
// uTotalNumOfEntries in all.
typedef struct _DOT11_SUPPORTED_PHY_TYPES {
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    // First element of the variable tail. A reply with three entries takes 8 + 3 * 4 = 20 bytes;
    // when uNumOfEntries is below uTotalNumOfEntries, the buffer held only part of the list.
    DOT11_PHY_TYPE dot11PHYType[1];
} DOT11_SUPPORTED_PHY_TYPES, *PDOT11_SUPPORTED_PHY_TYPES;
C_ASSERT(FIELD_OFFSET(DOT11_SUPPORTED_PHY_TYPES, dot11PHYType) == 8);
C_ASSERT(sizeof(DOT11_SUPPORTED_PHY_TYPES) == 12);

// Element IDs of IEEE 802.11 information elements.
#define DOT11_INFO_ELEMENT_ID_SSID                  0
#define DOT11_INFO_ELEMENT_ID_SUPPORTED_RATES       1
#define DOT11_INFO_ELEMENT_ID_DS_PARAM_SET          3
#define DOT11_INFO_ELEMENT_ID_RSN                   48
// The 802.11 supported rates element carries up to eight rates and the rest go here, so a full
// rate set needs both elements.
#define DOT11_INFO_ELEMENT_ID_EXTD_SUPPORTED_RATES  50
// Shared by all vendors, so the ID alone does not identify the content; the OUI at the start of
// the element body must be checked too.
#define DOT11_INFO_ELEMENT_ID_VENDOR_SPECIFIC       221

// ---- Virtual WiFi combination, revision 2 -------------------------------------------

#define DOT11_VWIFI_COMBINATION_REVISION_2 2

// A combination that also counts virtual stations.
typedef struct _DOT11_VWIFI_COMBINATION_V2 {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 2
    ULONG uNumInfrastructure;
    ULONG uNumAdhoc;
    ULONG uNumSoftAP;
    ULONG uNumVirtualStation;
} DOT11_VWIFI_COMBINATION_V2, *PDOT11_VWIFI_COMBINATION_V2;
#define DOT11_SIZEOF_VWIFI_COMBINATION_REVISION_2 sizeof(DOT11_VWIFI_COMBINATION_V2)
C_ASSERT(sizeof(DOT11_VWIFI_COMBINATION_V2) == 20);

// Native 802.11 status indications.
#define NDIS_STATUS_DOT11_ASSOCIATION_START      ((NDIS_STATUS)0x40030002L)
// The codes in this group are not listed in numeric order. Their top two bits are 01, the
// informational severity, so a status test does not treat them as errors.
#define NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION ((NDIS_STATUS)0x40030003L)
#define NDIS_STATUS_DOT11_DISASSOCIATION         ((NDIS_STATUS)0x40030008L)
#define NDIS_STATUS_DOT11_CONNECTION_START      ((NDIS_STATUS)0x40030004L)
#define NDIS_STATUS_DOT11_CONNECTION_COMPLETION ((NDIS_STATUS)0x40030005L)
#define NDIS_STATUS_DOT11_ROAMING_START         ((NDIS_STATUS)0x40030006L)
#define NDIS_STATUS_DOT11_ROAMING_COMPLETION    ((NDIS_STATUS)0x40030007L)
#define NDIS_STATUS_DOT11_SCAN_CONFIRM          ((NDIS_STATUS)0x40030000L)
#define NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST  ((NDIS_STATUS)0x4003000AL)

typedef enum _DOT11_DIRECTION {
    DOT11_DIR_INBOUND = 1,
    DOT11_DIR_OUTBOUND = 2,
    // Equals inbound | outbound (1 | 2), so a direction can be tested with a bit mask.
    DOT11_DIR_BOTH = 3
} DOT11_DIRECTION, *PDOT11_DIRECTION;

typedef enum _DOT11_BSS_TYPE {
    dot11_BSS_type_infrastructure = 1,
    dot11_BSS_type_independent = 2,
    dot11_BSS_type_any = 3
} DOT11_BSS_TYPE, *PDOT11_BSS_TYPE;

typedef struct _DOT11_CURRENT_OPERATION_MODE {
    ULONG uReserved;
    ULONG uCurrentOpMode;
} DOT11_CURRENT_OPERATION_MODE, *PDOT11_CURRENT_OPERATION_MODE;
C_ASSERT(sizeof(DOT11_CURRENT_OPERATION_MODE) == 8);

// The key of a CCMP cipher OID: the packet number, then the key bytes.
// Native 802.11 packet-filter bits beside the NDIS_PACKET_TYPE_* data bits.
#define NDIS_PACKET_TYPE_802_11_RAW_DATA             0x00010000
// Each filter is a separate bit, so management and control frame classes are ORed with one another
// and with the data bits in a single ULONG.
#define NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT        0x00020000
#define NDIS_PACKET_TYPE_802_11_BROADCAST_MGMT       0x00040000
#define NDIS_PACKET_TYPE_802_11_MULTICAST_MGMT       0x00080000
#define NDIS_PACKET_TYPE_802_11_ALL_MULTICAST_MGMT   0x00100000
#define NDIS_PACKET_TYPE_802_11_PROMISCUOUS_MGMT     0x00200000
#define NDIS_PACKET_TYPE_802_11_RAW_MGMT             0x00400000
#define NDIS_PACKET_TYPE_802_11_DIRECTED_CTRL        0x00800000
#define NDIS_PACKET_TYPE_802_11_BROADCAST_CTRL       0x01000000
#define NDIS_PACKET_TYPE_802_11_PROMISCUOUS_CTRL     0x02000000

// Media-specific information of a received 802.11 NBL.
#define DOT11_PHY_ID_ANY 0xFFFFFFFFu
#define DOT11_EXTSTA_RECV_CONTEXT_REVISION_1 1
// Travels with a received frame. The two pointer-sized fields at the end sit at offsets 32 and 40,
// and the narrower fields before them are padded to their natural alignment.
typedef struct DOT11_EXTSTA_RECV_CONTEXT {
    NDIS_OBJECT_HEADER Header;
    ULONG uReceiveFlags;
    ULONG uPhyId;
    ULONG uChCenterFrequency;
    USHORT usNumberOfMPDUsReceived;
    LONG lRSSI;
    UCHAR ucDataRate;
    ULONG uSizeMediaSpecificInfo;
    PVOID pvMediaSpecificInfo;
    ULONGLONG ullTimestamp;
} DOT11_EXTSTA_RECV_CONTEXT, *PDOT11_EXTSTA_RECV_CONTEXT;
C_ASSERT(sizeof(DOT11_EXTSTA_RECV_CONTEXT) == 48);

// A header for a variable-length key. A 16-byte key needs FIELD_OFFSET(ucCCMPKey) + 16 = 28 bytes;
// sizeof would mislead, because 8-byte alignment rounds the structure up to 16.
typedef struct DOT11_KEY_ALGO_CCMP {
    ULONGLONG ullPN;
    ULONG ulCCMPKeyLength;
    UCHAR ucCCMPKey[1];
} DOT11_KEY_ALGO_CCMP, *PDOT11_KEY_ALGO_CCMP;
C_ASSERT(FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ucCCMPKey) == 12);

// The key of a TKIP cipher OID: the IV48 counter, then the temporal key
// followed by the MIC keys.
typedef struct DOT11_KEY_ALGO_TKIP_MIC {
    UCHAR ucIV48Counter[6];
    ULONG ulTKIPKeyLength;
    ULONG ulMICKeyLength;
    // Holds two runs back to back: the temporal key at index 0, then the MIC keys at index
    // ulTKIPKeyLength. The buffer therefore needs 16 + ulTKIPKeyLength + ulMICKeyLength bytes.
    UCHAR ucTKIPMICKeys[1];
} DOT11_KEY_ALGO_TKIP_MIC, *PDOT11_KEY_ALGO_TKIP_MIC;
C_ASSERT(FIELD_OFFSET(DOT11_KEY_ALGO_TKIP_MIC, ucTKIPMICKeys) == 16);

typedef ULONG DOT11_ASSOC_STATUS;

typedef enum _DOT11_DS_INFO {
    // This is 0, so a zero-filled completion record reports a changed distribution system; set
    // DSInfo explicitly to report anything else.
    DOT11_DS_CHANGED,
    DOT11_DS_UNCHANGED,
    DOT11_DS_UNKNOWN
} DOT11_DS_INFO, *PDOT11_DS_INFO;

#define DOT11_ASSOCIATION_START_PARAMETERS_REVISION_1 1
// Two bytes of padding follow the 6-byte address, so SSID starts at offset 12. Vendor data is not
// embedded but located by an offset and a size in bytes.
typedef struct _DOT11_ASSOCIATION_START_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    DOT11_MAC_ADDRESS MacAddr;
    DOT11_SSID SSID;
    ULONG uIHVDataOffset;
    ULONG uIHVDataSize;
} DOT11_ASSOCIATION_START_PARAMETERS, *PDOT11_ASSOCIATION_START_PARAMETERS;
C_ASSERT(sizeof(DOT11_ASSOCIATION_START_PARAMETERS) == 56);

#define DOT11_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1 1
#define DOT11_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_2 2
// Reports the outcome of an association. The request, response, beacon, vendor data, PHY list and
// encapsulation table have no fields of their own; each is described by an offset and a size, so
// the whole indication can be copied as one block without fixing pointers.
typedef struct _DOT11_ASSOCIATION_COMPLETION_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    DOT11_MAC_ADDRESS MacAddr;
    DOT11_ASSOC_STATUS uStatus;
    BOOLEAN bReAssocReq;
    BOOLEAN bReAssocResp;
    ULONG uAssocReqOffset;
    ULONG uAssocReqSize;
    ULONG uAssocRespOffset;
    ULONG uAssocRespSize;
    ULONG uBeaconOffset;
    ULONG uBeaconSize;
    ULONG uIHVDataOffset;
    ULONG uIHVDataSize;
    DOT11_AUTH_ALGORITHM AuthAlgo;
    DOT11_CIPHER_ALGORITHM UnicastCipher;
    DOT11_CIPHER_ALGORITHM MulticastCipher;
    ULONG uActivePhyListOffset;
    ULONG uActivePhyListSize;
    BOOLEAN bFourAddressSupported;
    BOOLEAN bPortAuthorized;
    UCHAR ucActiveQoSProtocol;
    DOT11_DS_INFO DSInfo;
    ULONG uEncapTableOffset;
    ULONG uEncapTableSize;
    DOT11_CIPHER_ALGORITHM MulticastMgmtCipher;
    ULONG uAssocComebackTime;
} DOT11_ASSOCIATION_COMPLETION_PARAMETERS, *PDOT11_ASSOCIATION_COMPLETION_PARAMETERS;
C_ASSERT(FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus) == 12);
C_ASSERT(FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uIHVDataOffset) == 44);
C_ASSERT(FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uEncapTableSize) == 84);
// The last two ULONGs follow uEncapTableSize at offsets 88 and 92, which brings the total to 96.
C_ASSERT(sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS) == 96);

#define DOT11_DISASSOCIATION_PARAMETERS_REVISION_1 1
typedef struct _DOT11_DISASSOCIATION_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    DOT11_MAC_ADDRESS MacAddr;
    // Uses the same ULONG type as uStatus in the completion record.
    DOT11_ASSOC_STATUS uReason;
    ULONG uIHVDataOffset;
    ULONG uIHVDataSize;
} DOT11_DISASSOCIATION_PARAMETERS, *PDOT11_DISASSOCIATION_PARAMETERS;
C_ASSERT(sizeof(DOT11_DISASSOCIATION_PARAMETERS) == 24);

typedef struct _DOT11_OPERATION_MODE_CAPABILITY {
    ULONG uReserved;
    ULONG uMajorVersion;
    ULONG uMinorVersion;
    ULONG uNumOfTXBuffers;
    ULONG uNumOfRXBuffers;
    // A mask of DOT11_OPERATION_MODE_* bits, unlike uCurrentOpMode, which names the mode in use.
    ULONG uOpModeCapability;
} DOT11_OPERATION_MODE_CAPABILITY, *PDOT11_OPERATION_MODE_CAPABILITY;
C_ASSERT(sizeof(DOT11_OPERATION_MODE_CAPABILITY) == 24);

// The send context of an NBL on an extensible-station port.
#define DOT11_EXTSTA_SEND_CONTEXT_REVISION_1 1
// Attached to a frame on the send path. uSendFlags ends at offset 28, but the pointer forces
// 8-byte alignment, so the size is 32 with 4 bytes of tail padding.
typedef struct DOT11_EXTSTA_SEND_CONTEXT {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    USHORT usExemptionActionType;       // DOT11_EXEMPT_*
    ULONG uPhyId;
    ULONG uDelayedSleepValue;
    PVOID pvMediaSpecificInfo;
    ULONG uSendFlags;
} DOT11_EXTSTA_SEND_CONTEXT, *PDOT11_EXTSTA_SEND_CONTEXT;
#define DOT11_SIZEOF_SEND_CONTEXT_REVISION_1 sizeof(DOT11_EXTSTA_SEND_CONTEXT)
// The three values are alternatives, not bits. Zero is the no-exemption case, so a cleared context
// asks for no special treatment.
#define DOT11_EXEMPT_NO_EXEMPTION 0
#define DOT11_EXEMPT_ALWAYS 1
#define DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE 2
C_ASSERT(sizeof(DOT11_EXTSTA_SEND_CONTEXT) == 32);

// ---- Data-rate mapping table (OID_DOT11_DATA_RATE_MAPPING_TABLE) ----------------------

#define DOT11_DATA_RATE_MAPPING_TABLE_REVISION_1 1
typedef struct _DOT11_DATA_RATE_MAPPING_TABLE {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG uDataRateMappingLength;       // entries that follow
    // Stored at full capacity whatever the count: 8 + 126 * 4 = 512 bytes, of which only the first
    // uDataRateMappingLength entries are meaningful.
    DOT11_DATA_RATE_MAPPING_ENTRY DataRateMappingEntries[DOT11_RATE_SET_MAX_LENGTH];
} DOT11_DATA_RATE_MAPPING_TABLE, *PDOT11_DATA_RATE_MAPPING_TABLE;
#define DOT11_SIZEOF_DATA_RATE_MAPPING_TABLE_REVISION_1 sizeof(DOT11_DATA_RATE_MAPPING_TABLE)
C_ASSERT(FIELD_OFFSET(DOT11_DATA_RATE_MAPPING_TABLE, DataRateMappingEntries) == 8);
C_ASSERT(sizeof(DOT11_DATA_RATE_MAPPING_TABLE) == 512);
// What OID_DOT11_CREATE_MAC answers and OID_DOT11_DELETE_MAC reads.
typedef struct _DOT11_MAC_INFO {
    ULONG uReserved;
    ULONG uNdisPortNumber;
    DOT11_MAC_ADDRESS MacAddr;
} DOT11_MAC_INFO, *PDOT11_MAC_INFO;
// The address ends at offset 14; two padding bytes bring the size to 16, so compare the fields
// rather than the whole structure.
C_ASSERT(sizeof(DOT11_MAC_INFO) == 16);

// The station OIDs' structures.
#include "ndis/dot11_station.h"
