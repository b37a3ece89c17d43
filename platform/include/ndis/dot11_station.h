// Native 802.11 structures of the extensible station's OIDs and methods:
// the lists and parameter blocks that the operating system sets and
// queries, the keys, statistics, power management, reset and receive
// sensitivity. x64 layouts; included at the end of windot11.h, after the
// types these use.
#pragma once

// ---- Lists ---------------------------------------------------------------------------
// Every list has the same head: the header, the entries written, the entries
// the whole list has; the entries follow from offset 12 (16 where they need
// eight-byte alignment).

typedef struct _DOT11_SSID_LIST {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    // Declared with one element but used as a variable-length tail. Size a buffer as the offset of
    // the array plus the entries: three SSIDs take 12 + 3 * 36 = 120 bytes.
    DOT11_SSID SSIDs[1];
} DOT11_SSID_LIST, *PDOT11_SSID_LIST;
#define DOT11_SSID_LIST_REVISION_1 1
// A four-byte length followed by 32 SSID bytes; the length is needed because an SSID may be
// shorter than 32 bytes and has no terminator.
C_ASSERT(sizeof(DOT11_SSID) == 36);
C_ASSERT(sizeof(DOT11_SSID_LIST) == 48);

typedef struct _DOT11_MAC_ADDRESS_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    // Differs from uNumOfEntries when the buffer is too short for the whole list. With five
    // addresses and a 24-byte buffer, two fit: uNumOfEntries is 2, this is 5, and the full list
    // needs 12 + 5 * 6 = 42 bytes.
    ULONG uTotalNumOfEntries;
    DOT11_MAC_ADDRESS MacAddrs[1];
} DOT11_MAC_ADDRESS_LIST, *PDOT11_MAC_ADDRESS_LIST;
#define DOT11_MAC_ADDRESS_LIST_REVISION_1 1
// The one-entry form ends at 18 and is padded to 20 for the ULONG alignment. Entries are packed at
// six bytes, so the second address starts at 18, inside that padding; computing its place from
// sizeof would miss it.
C_ASSERT(sizeof(DOT11_MAC_ADDRESS_LIST) == 20);

typedef struct _DOT11_BSSID_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_MAC_ADDRESS BSSIDs[1];
} DOT11_BSSID_LIST, *PDOT11_BSSID_LIST;
#define DOT11_BSSID_LIST_REVISION_1 1
C_ASSERT(sizeof(DOT11_BSSID_LIST) == 20);

typedef struct _DOT11_PRIVACY_EXEMPTION {
    // On a little-endian machine the number looks swapped: EtherType 88-8E lies in memory as those
    // two bytes and reads as 0x8E88. Compare it with the frame's raw field, or swap one side
    // first.
    USHORT usEtherType;                 // network byte order, as on the wire
    USHORT usExemptionActionType;       // DOT11_EXEMPT_*
    USHORT usExemptionPacketType;       // DOT11_EXEMPT_UNICAST, _MULTICAST or _BOTH
} DOT11_PRIVACY_EXEMPTION, *PDOT11_PRIVACY_EXEMPTION;
C_ASSERT(sizeof(DOT11_PRIVACY_EXEMPTION) == 6);
#define DOT11_EXEMPT_UNICAST   1
#define DOT11_EXEMPT_MULTICAST 2
// Equals the unicast and multicast values ORed together (1 | 2), so a bit test against either one
// also accepts this value.
#define DOT11_EXEMPT_BOTH      3

typedef struct _DOT11_PRIVACY_EXEMPTION_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_PRIVACY_EXEMPTION PrivacyExemptionEntries[1];
} DOT11_PRIVACY_EXEMPTION_LIST, *PDOT11_PRIVACY_EXEMPTION_LIST;
#define DOT11_PRIVACY_EXEMPTION_LIST_REVISION_1 1
// Entries are six bytes with two-byte alignment, so 12 + 6 = 18 is padded to 20. As with the
// address lists, the stride is 6 and the padding belongs to the structure's end only.
C_ASSERT(sizeof(DOT11_PRIVACY_EXEMPTION_LIST) == 20);

typedef struct _DOT11_AUTH_ALGORITHM_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_AUTH_ALGORITHM AlgorithmIds[1];
} DOT11_AUTH_ALGORITHM_LIST, *PDOT11_AUTH_ALGORITHM_LIST;
#define DOT11_AUTH_ALGORITHM_LIST_REVISION_1 1
// The identifiers are four-byte enums, so 12 + 4 needs no padding and n entries take exactly 12 +
// 4 * n bytes.
C_ASSERT(sizeof(DOT11_AUTH_ALGORITHM_LIST) == 16);

typedef struct _DOT11_CIPHER_ALGORITHM_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_CIPHER_ALGORITHM AlgorithmIds[1];
} DOT11_CIPHER_ALGORITHM_LIST, *PDOT11_CIPHER_ALGORITHM_LIST;
#define DOT11_CIPHER_ALGORITHM_LIST_REVISION_1 1
C_ASSERT(sizeof(DOT11_CIPHER_ALGORITHM_LIST) == 16);

typedef struct _DOT11_AUTH_CIPHER_PAIR_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_AUTH_CIPHER_PAIR AuthCipherPairs[1];
} DOT11_AUTH_CIPHER_PAIR_LIST, *PDOT11_AUTH_CIPHER_PAIR_LIST;
#define DOT11_AUTH_CIPHER_PAIR_LIST_REVISION_1 1
// A pair is two four-byte enums, hence 12 + 8 = 20; two pairs take 28 bytes.
C_ASSERT(sizeof(DOT11_AUTH_CIPHER_PAIR_LIST) == 20);

typedef struct _DOT11_PHY_ID_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    ULONG dot11PhyId[1];
} DOT11_PHY_ID_LIST, *PDOT11_PHY_ID_LIST;
#define DOT11_PHY_ID_LIST_REVISION_1 1
C_ASSERT(sizeof(DOT11_PHY_ID_LIST) == 16);

// An array type: it cannot be assigned, so values are copied and compared bytewise, and as a
// function parameter it decays to a pointer whose sizeof is 8 on x64, not 16.
typedef UCHAR DOT11_PMKID_VALUE[16];

typedef struct _DOT11_PMKID_ENTRY {
    DOT11_MAC_ADDRESS BSSID;
    DOT11_PMKID_VALUE PMKID;
    ULONG uFlags;
} DOT11_PMKID_ENTRY, *PDOT11_PMKID_ENTRY;
// The address and the PMKID end at 6 + 16 = 22, and two padding bytes align the flags. Comparing
// whole entries with a memory compare would include those undefined bytes.
C_ASSERT(FIELD_OFFSET(DOT11_PMKID_ENTRY, uFlags) == 24);
C_ASSERT(sizeof(DOT11_PMKID_ENTRY) == 28);

typedef struct _DOT11_PMKID_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_PMKID_ENTRY PMKIDs[1];
} DOT11_PMKID_LIST, *PDOT11_PMKID_LIST;
#define DOT11_PMKID_LIST_REVISION_1 1
// The first entry starts at 12 and each takes 28 bytes, padding included, so two entries need 12 +
// 56 = 68 bytes.
C_ASSERT(sizeof(DOT11_PMKID_LIST) == 40);

typedef struct _DOT11_BSSID_CANDIDATE {
    DOT11_MAC_ADDRESS BSSID;
    ULONG uFlags;                       // DOT11_PMKID_CANDIDATE_PREAUTH_ENABLED
} DOT11_BSSID_CANDIDATE, *PDOT11_BSSID_CANDIDATE;
// Two padding bytes follow the six-byte address so that uFlags lies at 8.
C_ASSERT(sizeof(DOT11_BSSID_CANDIDATE) == 12);
#define DOT11_PMKID_CANDIDATE_PREAUTH_ENABLED 0x00000001

// NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST: uCandidateListSize
// DOT11_BSSID_CANDIDATEs from uCandidateListOffset.
typedef struct _DOT11_PMKID_CANDIDATE_LIST_PARAMETERS {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    // Counts candidates, not bytes. Three candidates placed directly behind this block start at
    // offset 12 and end at 12 + 3 * 12 = 48.
    ULONG uCandidateListSize;
    ULONG uCandidateListOffset;
} DOT11_PMKID_CANDIDATE_LIST_PARAMETERS, *PDOT11_PMKID_CANDIDATE_LIST_PARAMETERS;
#define DOT11_PMKID_CANDIDATE_LIST_PARAMETERS_REVISION_1 1
C_ASSERT(sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS) == 12);

typedef struct _DOT11_BYTE_ARRAY {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfBytes;
    ULONG uTotalNumOfBytes;
    UCHAR ucBuffer[1];
} DOT11_BYTE_ARRAY, *PDOT11_BYTE_ARRAY;
// Payload entries start here, at a multiple of four but not of eight, which is enough for the
// ULONG-sized fields of a first key mapping entry.
C_ASSERT(FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer) == 12);
// Three bytes of tail padding follow the one-byte array, so sizeof overstates a short payload. The
// bytes in use are 12 + uNumOfBytes, for example 48 for one key mapping entry with a 16-byte key.
C_ASSERT(sizeof(DOT11_BYTE_ARRAY) == 16);

// ---- Capability and parameter blocks ------------------------------------------------

typedef struct _DOT11_EXTSTA_CAPABILITY {
    NDIS_OBJECT_HEADER Header;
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
} DOT11_EXTSTA_CAPABILITY, *PDOT11_EXTSTA_CAPABILITY;
#define DOT11_EXTSTA_CAPABILITY_REVISION_1 1
// A four-byte header and ten ULONGs, with no padding: 4 + 10 * 4.
C_ASSERT(sizeof(DOT11_EXTSTA_CAPABILITY) == 44);

// The elements follow the block at uIEsOffset from its start.
typedef struct _DOT11_IBSS_PARAMS {
    NDIS_OBJECT_HEADER Header;
    BOOLEAN bJoinOnly;
    // Three padding bytes follow the BOOLEAN, so this lies at 8 and the fixed block ends at 16.
    // Elements directly behind the block therefore have offset 16, and offset plus length must
    // stay within the buffer.
    ULONG uIEsOffset;
    ULONG uIEsLength;
} DOT11_IBSS_PARAMS, *PDOT11_IBSS_PARAMS;
#define DOT11_IBSS_PARAMS_REVISION_1 1
C_ASSERT(sizeof(DOT11_IBSS_PARAMS) == 16);

typedef struct _DOT11_ASSOCIATION_PARAMS {
    NDIS_OBJECT_HEADER Header;
    DOT11_MAC_ADDRESS BSSID;
    ULONG uAssocRequestIEsOffset;
    ULONG uAssocRequestIEsLength;
} DOT11_ASSOCIATION_PARAMS, *PDOT11_ASSOCIATION_PARAMS;
#define DOT11_ASSOCIATION_PARAMS_REVISION_1 1
// Header and BSSID end at 4 + 6 = 10; two padding bytes bring the offset field to 12.
C_ASSERT(FIELD_OFFSET(DOT11_ASSOCIATION_PARAMS, uAssocRequestIEsOffset) == 12);
C_ASSERT(sizeof(DOT11_ASSOCIATION_PARAMS) == 20);

// ---- Keys -----------------------------------------------------------------------------

typedef struct _DOT11_CIPHER_DEFAULT_KEY_VALUE {
    NDIS_OBJECT_HEADER Header;
    ULONG uKeyIndex;
    DOT11_CIPHER_ALGORITHM AlgorithmId;
    DOT11_MAC_ADDRESS MacAddr;
    BOOLEAN bDelete;
    BOOLEAN bStatic;
    // Counts the bytes at ucKey alone. The whole value takes 22 + usKeyLength bytes, so a 16-byte
    // CCMP key needs 38.
    USHORT usKeyLength;
    UCHAR ucKey[1];
} DOT11_CIPHER_DEFAULT_KEY_VALUE, *PDOT11_CIPHER_DEFAULT_KEY_VALUE;
#define DOT11_CIPHER_DEFAULT_KEY_VALUE_REVISION_1 1
C_ASSERT(FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) == 22);
// The one-byte form ends at 23 and is padded to 24. Sizing a buffer as sizeof - 1 + usKeyLength
// would therefore give 39 for a 16-byte key, one more than the data uses; start from the offset of
// ucKey.
C_ASSERT(sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE) == 24);

// One entry of the DOT11_BYTE_ARRAY that OID_DOT11_CIPHER_KEY_MAPPING_KEY
// carries; entries follow each other at 20 + usKeyLength bytes.
typedef struct _DOT11_CIPHER_KEY_MAPPING_KEY_VALUE {
    // There is no object header in the entry, since the surrounding byte array carries it. Two
    // padding bytes follow the address, so AlgorithmId lies at 8 and Direction at 12.
    DOT11_MAC_ADDRESS PeerMacAddr;
    DOT11_CIPHER_ALGORITHM AlgorithmId;
    DOT11_DIRECTION Direction;
    BOOLEAN bDelete;
    BOOLEAN bStatic;
    USHORT usKeyLength;
    UCHAR ucKey[1];
} DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, *PDOT11_CIPHER_KEY_MAPPING_KEY_VALUE;
// This offset is also the fixed part of the stride. A 16-byte key puts the next entry 36 bytes on,
// still aligned; a 5-byte key puts it 25 bytes on, where its ULONG-sized fields are unaligned.
// sizeof is never the stride.
C_ASSERT(FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, ucKey) == 20);

// ---- Statistics -----------------------------------------------------------------------

typedef struct _DOT11_MAC_FRAME_STATISTICS {
    ULONGLONG ullTransmittedFrameCount;
    ULONGLONG ullReceivedFrameCount;
    ULONGLONG ullTransmittedFailureFrameCount;
    ULONGLONG ullReceivedFailureFrameCount;
    ULONGLONG ullWEPExcludedCount;
    ULONGLONG ullTKIPLocalMICFailures;
    ULONGLONG ullTKIPReplays;
    ULONGLONG ullTKIPICVErrorCount;
    ULONGLONG ullCCMPReplays;
    ULONGLONG ullCCMPDecryptErrors;
    ULONGLONG ullWEPUndecryptableCount;
    ULONGLONG ullWEPICVErrorCount;
    ULONGLONG ullDecryptSuccessCount;
    ULONGLONG ullDecryptFailureCount;
} DOT11_MAC_FRAME_STATISTICS, *PDOT11_MAC_FRAME_STATISTICS;
// Fourteen eight-byte counters without padding. Adding or reordering one would shift the fields
// behind it in DOT11_STATISTICS.
C_ASSERT(sizeof(DOT11_MAC_FRAME_STATISTICS) == 112);

typedef struct _DOT11_PHY_FRAME_STATISTICS {
    ULONGLONG ullTransmittedFrameCount;
    ULONGLONG ullMulticastTransmittedFrameCount;
    ULONGLONG ullFailedCount;
    ULONGLONG ullRetryCount;
    ULONGLONG ullMultipleRetryCount;
    ULONGLONG ullMaxTXLifetimeExceededCount;
    ULONGLONG ullTransmittedFragmentCount;
    ULONGLONG ullRTSSuccessCount;
    ULONGLONG ullRTSFailureCount;
    ULONGLONG ullACKFailureCount;
    ULONGLONG ullReceivedFrameCount;
    ULONGLONG ullMulticastReceivedFrameCount;
    ULONGLONG ullPromiscuousReceivedFrameCount;
    ULONGLONG ullMaxRXLifetimeExceededCount;
    ULONGLONG ullFrameDuplicateCount;
    ULONGLONG ullReceivedFragmentCount;
    ULONGLONG ullPromiscuousReceivedFragmentCount;
    ULONGLONG ullFCSErrorCount;
} DOT11_PHY_FRAME_STATISTICS, *PDOT11_PHY_FRAME_STATISTICS;
C_ASSERT(sizeof(DOT11_PHY_FRAME_STATISTICS) == 144);

typedef struct _DOT11_STATISTICS {
    NDIS_OBJECT_HEADER Header;
    ULONGLONG ullFourWayHandshakeFailures;
    ULONGLONG ullTKIPCounterMeasuresInvoked;
    ULONGLONG ullReserved;
    DOT11_MAC_FRAME_STATISTICS MacUcastCounters;
    DOT11_MAC_FRAME_STATISTICS MacMcastCounters;
    // The array starts at 32 + 2 * 112 = 256, so a buffer for n PHYs takes 256 + n * 144 bytes:
    // 400 for one, 544 for two.
    DOT11_PHY_FRAME_STATISTICS PhyCounters[1];  // one per PHY
} DOT11_STATISTICS, *PDOT11_STATISTICS;
#define DOT11_STATISTICS_REVISION_1 1
// Four padding bytes follow the header, then three ULONGLONGs end at 32, where the unicast block
// begins. The checked counter is the fifth of that block, at 32 + 4 * 8 = 64; the multicast block
// lies 112 bytes further on, which gives 176.
C_ASSERT(FIELD_OFFSET(DOT11_STATISTICS, MacUcastCounters.ullWEPExcludedCount) == 64);
C_ASSERT(FIELD_OFFSET(DOT11_STATISTICS, MacMcastCounters.ullWEPExcludedCount) == 176);
C_ASSERT(sizeof(DOT11_STATISTICS) == 400);

// ---- Power management -------------------------------------------------------------------

#define DOT11_POWER_SAVING_NO_POWER_SAVING 0
#define DOT11_POWER_SAVING_FAST_PSP        8
#define DOT11_POWER_SAVING_MAX_PSP         16
#define DOT11_POWER_SAVING_MAXIMUM_LEVEL   24

typedef enum _DOT11_POWER_MODE {
    dot11_power_mode_unknown = 0,
    dot11_power_mode_active = 1,
    dot11_power_mode_powersave = 2
} DOT11_POWER_MODE, *PDOT11_POWER_MODE;

typedef struct _DOT11_POWER_MGMT_MODE {
    DOT11_POWER_MODE dot11PowerMode;
    ULONG uPowerSaveLevel;
    USHORT usListenInterval;
    USHORT usAID;
    BOOLEAN bReceiveDTIMs;
} DOT11_POWER_MGMT_MODE, *PDOT11_POWER_MGMT_MODE;
// The fields end at 13 after the BOOLEAN, and three bytes of padding round the size up to the
// four-byte alignment.
C_ASSERT(sizeof(DOT11_POWER_MGMT_MODE) == 16);

// ---- Reset ----------------------------------------------------------------------------------

typedef enum _DOT11_RESET_TYPE {
    dot11_reset_type_phy = 1,
    dot11_reset_type_mac = 2,
    // The combination of the other two values (1 | 2), so testing the bits for phy and mac
    // separately handles all three types.
    dot11_reset_type_phy_and_mac = 3
} DOT11_RESET_TYPE, *PDOT11_RESET_TYPE;

typedef struct _DOT11_RESET_REQUEST {
    DOT11_RESET_TYPE dot11ResetType;
    DOT11_MAC_ADDRESS dot11MacAddress;
    BOOLEAN bSetDefaultMIB;
} DOT11_RESET_REQUEST, *PDOT11_RESET_REQUEST;
// Four bytes of type, six of address and one BOOLEAN make 11, padded to 12. A length check against
// sizeof expects that last padding byte as well.
C_ASSERT(sizeof(DOT11_RESET_REQUEST) == 12);

#define DOT11_STATUS_RESET_CONFIRM 4

typedef struct _DOT11_STATUS_INDICATION {
    ULONG uStatusType;
    NDIS_STATUS ndisStatus;
} DOT11_STATUS_INDICATION, *PDOT11_STATUS_INDICATION;
C_ASSERT(sizeof(DOT11_STATUS_INDICATION) == 8);

// ---- Receive sensitivity ----------------------------------------------------------------------

typedef struct _DOT11_RECV_SENSITIVITY {
    UCHAR ucDataRate;
    LONG lRSSIMin;
    LONG lRSSIMax;
} DOT11_RECV_SENSITIVITY, *PDOT11_RECV_SENSITIVITY;
// Three padding bytes follow the one-byte rate so that the signed limits lie at 4 and 8. The
// limits are LONGs because signal strengths are commonly negative.
C_ASSERT(sizeof(DOT11_RECV_SENSITIVITY) == 12);

typedef struct _DOT11_RECV_SENSITIVITY_LIST {
    // This list has no object header; the union fills the same four bytes, so the counts and the
    // entries keep the offsets of the other lists. No field tells which member is valid, so setter
    // and reader must agree on it from the request.
    union {
        DOT11_PHY_TYPE dot11PhyType;
        ULONG uPhyId;
    };
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_RECV_SENSITIVITY dot11RecvSensitivity[1];
} DOT11_RECV_SENSITIVITY_LIST, *PDOT11_RECV_SENSITIVITY_LIST;
C_ASSERT(sizeof(DOT11_RECV_SENSITIVITY_LIST) == 24);

// ---- Association information -------------------------------------------------------------------

typedef enum _DOT11_ASSOCIATION_STATE {
    dot11_assoc_state_zero = 0,
    dot11_assoc_state_unauth_unassoc = 1,
    dot11_assoc_state_auth_unassoc = 2,
    dot11_assoc_state_auth_assoc = 3
} DOT11_ASSOCIATION_STATE, *PDOT11_ASSOCIATION_STATE;

typedef struct _DOT11_ASSOCIATION_INFO_EX {
    DOT11_MAC_ADDRESS PeerMacAddress;
    DOT11_MAC_ADDRESS BSSID;
    USHORT usCapabilityInformation;
    USHORT usListenInterval;
    // The odd length ends at 16 + 255 = 271, so one padding byte comes before usAssociationID at
    // 272. The array has no length field of its own in this structure.
    UCHAR ucPeerSupportedRates[255];
    USHORT usAssociationID;
    DOT11_ASSOCIATION_STATE dot11AssociationState;
    DOT11_POWER_MODE dot11PowerMode;
    LARGE_INTEGER liAssociationUpTime;
    ULONGLONG ullNumOfTxPacketSuccesses;
    ULONGLONG ullNumOfTxPacketFailures;
    ULONGLONG ullNumOfRxPacketSuccesses;
    ULONGLONG ullNumOfRxPacketFailures;
} DOT11_ASSOCIATION_INFO_EX, *PDOT11_ASSOCIATION_INFO_EX;
// The two enums lie at 276 and 280 and end at 284; four more padding bytes give the LARGE_INTEGER
// its eight-byte alignment at 288. The up time and four counters then end at 288 + 5 * 8 = 328.
C_ASSERT(FIELD_OFFSET(DOT11_ASSOCIATION_INFO_EX, liAssociationUpTime) == 288);
C_ASSERT(sizeof(DOT11_ASSOCIATION_INFO_EX) == 328);

typedef struct _DOT11_ASSOCIATION_INFO_LIST {
    NDIS_OBJECT_HEADER Header;
    ULONG uNumOfEntries;
    ULONG uTotalNumOfEntries;
    DOT11_ASSOCIATION_INFO_EX dot11AssocInfo[1];
} DOT11_ASSOCIATION_INFO_LIST, *PDOT11_ASSOCIATION_INFO_LIST;
#define DOT11_ASSOCIATION_INFO_LIST_REVISION_1 1
// The head ends at 12, but the entry's 64-bit members demand eight-byte alignment, so four padding
// bytes come first. Code that assumes offset 12 for every list would read these entries four bytes
// early.
C_ASSERT(FIELD_OFFSET(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo) == 16);
// One entry gives 16 + 328 = 344, and two give 672. The entry size is a multiple of eight, so
// later entries stay aligned.
C_ASSERT(sizeof(DOT11_ASSOCIATION_INFO_LIST) == 344);

// ---- Auto-configuration ------------------------------------------------------------------------

#define DOT11_PHY_AUTO_CONFIG_ENABLED_FLAG 0x00000001u
// A separate bit from the PHY flag, so both can be set together as 0x3 and tested one by one.
#define DOT11_MAC_AUTO_CONFIG_ENABLED_FLAG 0x00000002u
