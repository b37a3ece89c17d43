// 802.11 information elements: walking, validating, building and copying
// element lists, the SSID, channel, rate, WPA and RSN parsers, the cipher and
// AKM suite mappings, and the frame and buffer accessors the receive and
// transmit paths share. Stateless; every routine may run at DISPATCH_LEVEL.
//
// An element is one byte of ID, one byte of body length L and L body bytes.
// A suite selector (3-byte OUI and a type byte) is handled as a u32 read
// little-endian: 00-0F-AC type 1 is 0x01AC0F00, an OUI alone has type 0.
#pragma once

#include <ndis.h>
#include <windot11.h>


// ---- Element sizes and selectors ---------------------------------------------------

#define DOT11_IE_HEADER_LENGTH 2        // ID and length bytes
#define DOT11_IE_MAX_BODY_LENGTH 255
#define DOT11_SUITE_LENGTH 4
#define DOT11_PMKID_LENGTH 16

// OUIs as suite values of type 0.
#define DOT11_OUI_RSN 0x00AC0F00UL      // 00-0F-AC
#define DOT11_OUI_WPA 0x00F25000UL      // 00-50-F2

// A suite value: the OUI plus the type in the top byte.
#define DOT11_SUITE(Oui, Type) ((ULONG)((Oui) + ((ULONG)(Type) << 24)))

// Basic-rate flag of a Supported Rates byte.
#define DOT11_RATE_BASIC_FLAG 0x80

// ---- RSN and WPA element bodies ----------------------------------------------------

// The parts of an RSN element body (or of a WPA vendor element body after
// its OUI and type). The pointers point into the caller's body and are valid
// only while it is; absent parts are 0 or NULL. A count and its list are
// stored together once the list is known to fit, so a count is never left
// without its list (a present empty list has count 0 and a pointer to where
// it would start).
typedef struct _RSN_IE_INFO {
    ULONG Oui;                  // DOT11_OUI_RSN or DOT11_OUI_WPA: how the suites read
    USHORT Version;
    USHORT HasGroup;            // 1 when a group cipher suite is present
    USHORT PairwiseCount;
    USHORT AkmCount;
    USHORT Capabilities;        // 0 when absent
    USHORT PmkidCount;
    const UCHAR *GroupSuite;    // 4 bytes
    const UCHAR *PairwiseList;  // PairwiseCount suites of 4 bytes
    const UCHAR *AkmList;       // AkmCount suites of 4 bytes
    const UCHAR *PmkidList;     // PmkidCount PMKIDs of 16 bytes
    const UCHAR *GroupManagementSuite;  // 4 bytes after the PMKID list (management-frame protection)
} RSN_IE_INFO, *PRSN_IE_INFO;
C_ASSERT(FIELD_OFFSET(RSN_IE_INFO, GroupSuite) == 16);
C_ASSERT(sizeof(RSN_IE_INFO) == 56);

// ---- Element lists -------------------------------------------------------------------

// Finds the first element with ElementId in a list of Length bytes. The walk
// stops, with nothing found, at an element whose 2 + L bytes run past the
// end. Found: *BodyLength := L, *Body := its body, NDIS_STATUS_SUCCESS.
// Otherwise STATUS_UNSUCCESSFUL with 0 and NULL. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11IeFind(_In_reads_bytes_(Length) const UCHAR *List, _In_ ULONG Length, _In_ UCHAR ElementId,
                        _Out_ PUCHAR BodyLength, _Outptr_result_maybenull_ const UCHAR **Body);

// Checks the element chain that starts Offset bytes into a frame of
// FrameLength bytes. *ChainLength := the bytes of whole elements (a single
// byte left at the end is not counted), NDIS_STATUS_SUCCESS; an element whose
// body runs past the end gives NDIS_STATUS_NOT_ACCEPTED with *ChainLength
// counted up to and including that element's two header bytes. An Offset
// beyond FrameLength gives NDIS_STATUS_INVALID_LENGTH with 0. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11IeValidateChain(_In_reads_bytes_(FrameLength) const UCHAR *Frame, _In_ ULONG FrameLength,
                                 _In_ ULONG Offset, _Out_ PULONG ChainLength);

// Writes one element (ID, L, L bytes of Body) at *Cursor, advances *Cursor
// and reduces *Room by L + 2. STATUS_BUFFER_TOO_SMALL, with nothing written,
// when *Room is below L + 2. Body may be NULL only when L is 0.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11IeAppend(_Inout_ PUCHAR *Cursor, _Inout_ PUSHORT Room, _In_ UCHAR ElementId, _In_ UCHAR BodyLength,
                          _In_reads_bytes_opt_(BodyLength) const VOID *Body);

// Copies the body of the first element with ElementId into Buffer.
// Dot11IeFind's failure is returned (with *BodyLength 0). Found: *BodyLength
// := L, then STATUS_BUFFER_TOO_SMALL when BufferSize is below L (nothing
// copied), otherwise the body is copied and NDIS_STATUS_SUCCESS.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11IeCopy(_In_reads_bytes_(Length) const UCHAR *List, _In_ ULONG Length, _In_ UCHAR ElementId,
                        _Out_ PUCHAR BodyLength, _In_ ULONG BufferSize,
                        _Out_writes_bytes_to_(BufferSize, *BodyLength) PVOID Buffer);

// TRUE when Length is 0 or every byte of Buffer is 0. IRQL: any.
BOOLEAN MemoryIsZero(_In_reads_bytes_(Length) const VOID *Buffer, _In_ ULONG Length);

// ---- Element parsers ---------------------------------------------------------------------

// The SSID element (ID 0): not found STATUS_UNSUCCESSFUL; L above 32
// NDIS_STATUS_INVALID_LENGTH with *Ssid unchanged; otherwise uSSIDLength := L
// and the L bytes copied. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11IeGetSsid(_In_reads_bytes_(Length) const UCHAR *List, _In_ ULONG Length, _Inout_ PDOT11_SSID Ssid);

// The channel of the DS Parameter Set element (ID 3): not found
// STATUS_UNSUCCESSFUL; L other than 1 NDIS_STATUS_INVALID_LENGTH; *Channel
// is written only on success. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11IeGetChannel(_In_reads_bytes_(Length) const UCHAR *List, _In_ ULONG Length, _Out_ PUCHAR Channel);

// The rates of the Supported Rates element (ID 1) followed by those of the
// Extended Supported Rates element (ID 50) when present, each byte unchanged
// (basic flag included); with BasicOnly only the bytes with the basic flag.
// Rates beyond DOT11_RATE_SET_MAX_LENGTH are dropped. No Supported Rates
// element: STATUS_UNSUCCESSFUL with *RateSet unchanged. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11IeGetRates(_In_reads_bytes_(Length) const UCHAR *List, _In_ ULONG Length, _In_ BOOLEAN BasicOnly,
                            _Inout_ PDOT11_RATE_SET RateSet);

// The first vendor element (ID 221) with more than 3 body bytes that begins
// 00-50-F2-01: *BodyLength := L - 4 and *Body := its body + 4 (the WPA body
// after OUI and type), NDIS_STATUS_SUCCESS. Otherwise STATUS_UNSUCCESSFUL
// with 0 and NULL. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11IeFindWpa(_In_reads_bytes_(Length) const UCHAR *List, _In_ ULONG Length, _Out_ PUCHAR BodyLength,
                           _Outptr_result_maybenull_ const UCHAR **Body);

// Parses an RSN body (Oui DOT11_OUI_RSN) or a WPA body after its OUI and type
// (Oui DOT11_OUI_WPA) of BodyLength bytes into *Info: version, then each of
// group suite, pairwise list, AKM list, capabilities, PMKID list and group
// management cipher suite may end the body cleanly; bytes after the group
// management suite (fields a later IEEE 802.11 revision adds) are ignored.
// A field cut short or a list count past the end gives
// NDIS_STATUS_INVALID_DATA with the fields before the failing one filled in.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS Dot11ParseRsnIe(_In_reads_bytes_(BodyLength) const UCHAR *Body, _In_ ULONG Oui, _In_ UCHAR BodyLength,
                            _Out_ PRSN_IE_INFO Info);

// ---- Suite mappings (IRQL: any) ---------------------------------------------------------

// Suite - Oui = type << 24 with type 1, 2, 4 or 5 gives WEP-40, TKIP, CCMP or
// WEP-104; anything else DOT11_CIPHER_ALGO_NONE.
DOT11_CIPHER_ALGORITHM Dot11CipherFromSuite(_In_ ULONG Oui, _In_ ULONG Suite);
// The group cipher, DOT11_CIPHER_ALGO_NONE when there is no group suite.
DOT11_CIPHER_ALGORITHM Dot11RsnGroupCipher(_In_ const RSN_IE_INFO *Info);
// The pairwise cipher at Index, DOT11_CIPHER_ALGO_NONE past the count.
DOT11_CIPHER_ALGORITHM Dot11RsnPairwiseCipherAt(_In_ const RSN_IE_INFO *Info, _In_ USHORT Index);
// The authentication algorithm of the AKM suite at Index; 0 past the count.
DOT11_AUTH_ALGORITHM Dot11RsnAuthAt(_In_ const RSN_IE_INFO *Info, _In_ USHORT Index);
// 00-0F-AC types 1 and 2: RSNA and RSNA-PSK; 00-50-F2 types 1 and 2: WPA and
// WPA-PSK; anything else open system.
DOT11_AUTH_ALGORITHM Dot11AuthFromAkmSuite(_In_ ULONG Suite);
// The reverse of Dot11AuthFromAkmSuite; anything else gives 00-0F-AC type 1.
ULONG Dot11AkmSuiteFromAuth(_In_ DOT11_AUTH_ALGORITHM AuthAlgorithm);
// Oui + (type << 24): type 1 for WEP-40, 2 for TKIP, 5 for WEP-104, 4 for
// CCMP and for anything else.
ULONG Dot11CipherSuiteFromCipher(_In_ ULONG Oui, _In_ DOT11_CIPHER_ALGORITHM Cipher);

// ---- Frames and buffers ----------------------------------------------------------------------

// The BSSID field of an 802.11 frame of FrameLength bytes by its frame
// control: management Address 3; PS-Poll Address 1; CF-End and CF-End+CF-Ack
// Address 2; data by the DS bits (neither Address 3, ToDS Address 1, FromDS
// Address 2, both none). NULL when the frame has no BSSID field or ends
// before the field (or before the frame control). IRQL: any.
const UCHAR *Dot11HeaderBssid(_In_reads_bytes_(FrameLength) const UCHAR *Frame, _In_ ULONG FrameLength);

// The system address of the first Needed bytes of a NET_BUFFER when they lie
// in its current MDL; NULL when there is no current MDL, the MDL cannot be
// mapped, or fewer than Needed bytes follow the current offset in it. The
// caller keeps the NET_BUFFER while it uses the pointer. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
PVOID NetBufferDataPointer(_In_ PNET_BUFFER NetBuffer, _In_ ULONG Needed);

// A unicast, locally administered address made from Source and the system
// time: bytes 0-3 mixed with the time in 10 ms units, bytes 4-5 kept.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID Dot11RandomLocalMac(_In_ const DOT11_MAC_ADDRESS Source, _Out_ DOT11_MAC_ADDRESS Mac);
