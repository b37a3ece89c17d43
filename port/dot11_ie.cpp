// 802.11 information-element routines: element list walkers, the element
// parsers, the suite mappings and the frame and buffer accessors. Every
// length and offset from the air is checked before the byte is read.

#include "port/dot11_ie.h"

#include "driver/dot11_frame.h"

// A u16 and a 4-byte suite, little-endian as 802.11 orders them.
static USHORT Dot11ReadU16(_In_reads_bytes_(2) const UCHAR *Bytes)
{
    // Built byte by byte, so the field may sit at an odd address: 01 02 reads as 0x0201.
    return (USHORT)(Bytes[0] | ((USHORT)Bytes[1] << 8));
}

static ULONG Dot11ReadSuite(_In_reads_bytes_(DOT11_SUITE_LENGTH) const UCHAR *Bytes)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit. 00 0F AC 04 reads as 0x04AC0F00.
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}

NDIS_STATUS Dot11IeFind(const UCHAR *List, ULONG Length, UCHAR ElementId, PUCHAR BodyLength, const UCHAR **Body)
{
    ULONG offset = 0;

    *BodyLength = 0;
    *Body = NULL;

    // Each pass: at least the two header bytes remain, then the body must fit.
    while (Length - offset >= DOT11_IE_HEADER_LENGTH) {
        UCHAR id = List[offset];
        UCHAR length = List[offset + 1];

        // Compared with what remains rather than added to offset, so offset never passes Length
        // and the subtraction in the loop condition cannot wrap. In a 7-byte list whose first
        // element takes 5 bytes, a second one with L = 1 needs 3 bytes where 2 remain, and the
        // walk ends.
        if ((ULONG)DOT11_IE_HEADER_LENGTH + length > Length - offset) {
            break;
        }
        // The ID is tested only after the fit check, so a body handed out lies wholly inside the
        // list.
        if (id == ElementId) {
            *BodyLength = length;
            *Body = List + offset + DOT11_IE_HEADER_LENGTH;
            return NDIS_STATUS_SUCCESS;
        }
        // An empty element still advances by its two header bytes, so the walk always ends.
        offset += DOT11_IE_HEADER_LENGTH + length;
    }
    return STATUS_UNSUCCESSFUL;
}

// Walks as Dot11IeFind does, but looks at no IDs and reports a broken element instead of treating
// it as the end of the list.
NDIS_STATUS Dot11IeValidateChain(const UCHAR *Frame, ULONG FrameLength, ULONG Offset, PULONG ChainLength)
{
    ULONG walked = 0;
    ULONG available;

    *ChainLength = 0;
    // Must come before the subtraction below, which would otherwise wrap to a huge length.
    if (Offset > FrameLength) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    available = FrameLength - Offset;

    // More than one byte left means that a whole header can be read. With 3 bytes available and an
    // empty element first, walked stops at 2 and the odd byte stays uncounted.
    while (available - walked > 1) {
        UCHAR length = Frame[Offset + walked + 1];

        // With 10 bytes available and a first element of 5, a second one claiming L = 9 needs 11
        // where 5 remain: *ChainLength becomes 5 + 2 = 7.
        if ((ULONG)DOT11_IE_HEADER_LENGTH + length > available - walked) {
            *ChainLength = walked + DOT11_IE_HEADER_LENGTH;
            return NDIS_STATUS_NOT_ACCEPTED;
        }
        walked += DOT11_IE_HEADER_LENGTH + length;
    }
    *ChainLength = walked;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Dot11IeAppend(PUCHAR *Cursor, PUSHORT Room, UCHAR ElementId, UCHAR BodyLength, const VOID *Body)
{
    PUCHAR cursor = *Cursor;

    NT_ASSERT(Body != NULL || BodyLength == 0);
    // Checked before the first write, so on failure *Cursor and *Room still describe the same free
    // space and the caller can go on with them. The sum is at most 257 and is formed as a ULONG.
    if (*Room < (ULONG)BodyLength + DOT11_IE_HEADER_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    cursor[0] = ElementId;
    cursor[1] = BodyLength;
    // Body may be NULL for an empty element, so the copy is skipped then.
    if (BodyLength != 0) {
        RtlCopyMemory(cursor + DOT11_IE_HEADER_LENGTH, Body, BodyLength);
    }
    *Cursor = cursor + DOT11_IE_HEADER_LENGTH + BodyLength;
    *Room = (USHORT)(*Room - (BodyLength + DOT11_IE_HEADER_LENGTH));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Dot11IeCopy(const UCHAR *List, ULONG Length, UCHAR ElementId, PUCHAR BodyLength, ULONG BufferSize,
                        PVOID Buffer)
{
    const UCHAR *body;
    NDIS_STATUS status;

    // The find writes *BodyLength itself, so the length is already reported when the size check
    // below refuses the copy, and the caller can learn the size it needs.
    status = Dot11IeFind(List, Length, ElementId, BodyLength, &body);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (BufferSize < *BodyLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (*BodyLength != 0) {
        RtlCopyMemory(Buffer, body, *BodyLength);
    }
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN MemoryIsZero(const VOID *Buffer, ULONG Length)
{
    const UCHAR *bytes = (const UCHAR *)Buffer;
    ULONG i;

    for (i = 0; i < Length; i++) {
        if (bytes[i] != 0) {
            return FALSE;
        }
    }
    return TRUE;
}

NDIS_STATUS Dot11IeGetSsid(const UCHAR *List, ULONG Length, PDOT11_SSID Ssid)
{
    const UCHAR *body;
    UCHAR length;
    NDIS_STATUS status;

    status = Dot11IeFind(List, Length, DOT11_INFO_ELEMENT_ID_SSID, &length, &body);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // L can be as large as 255 while ucSSID is a fixed array, so this must precede the copy. L = 0
    // is accepted and gives an empty SSID.
    if (length > DOT11_SSID_MAX_LENGTH) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    Ssid->uSSIDLength = length;
    RtlCopyMemory(Ssid->ucSSID, body, length);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Dot11IeGetChannel(const UCHAR *List, ULONG Length, PUCHAR Channel)
{
    const UCHAR *body;
    UCHAR length;
    NDIS_STATUS status;

    status = Dot11IeFind(List, Length, DOT11_INFO_ELEMENT_ID_DS_PARAM_SET, &length, &body);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // Also guarantees that body[0] exists, since an empty element is found successfully too.
    if (length != 1) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *Channel = body[0];
    return NDIS_STATUS_SUCCESS;
}

// Appends the rate bytes of one element to the set while room is left.
static VOID Dot11RatesAdd(_In_reads_bytes_(Length) const UCHAR *Rates, _In_ UCHAR Length, _In_ BOOLEAN BasicOnly,
                          _Inout_ PDOT11_RATE_SET RateSet)
{
    UCHAR i;

    // The limit is on the set, not on this element, so a second call appends behind the first and
    // both share the same room.
    for (i = 0; i < Length && RateSet->uRateSetLength < DOT11_RATE_SET_MAX_LENGTH; i++) {
        // With BasicOnly, the rates 82 84 0B 16 leave 82 84, the two with bit 7 set.
        if (!BasicOnly || (Rates[i] & DOT11_RATE_BASIC_FLAG) != 0) {
            RateSet->ucRateSet[RateSet->uRateSetLength++] = Rates[i];
        }
    }
}

NDIS_STATUS Dot11IeGetRates(const UCHAR *List, ULONG Length, BOOLEAN BasicOnly, PDOT11_RATE_SET RateSet)
{
    const UCHAR *body;
    UCHAR length;
    NDIS_STATUS status;

    status = Dot11IeFind(List, Length, DOT11_INFO_ELEMENT_ID_SUPPORTED_RATES, &length, &body);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // Emptied here and not in Dot11RatesAdd, which must keep the first element's rates when it is
    // called for the second.
    RateSet->uRateSetLength = 0;
    Dot11RatesAdd(body, length, BasicOnly, RateSet);
    // A missing extended element is no failure: the rates gathered so far stand.
    if (Dot11IeFind(List, Length, DOT11_INFO_ELEMENT_ID_EXTD_SUPPORTED_RATES, &length, &body) == NDIS_STATUS_SUCCESS) {
        Dot11RatesAdd(body, length, BasicOnly, RateSet);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Dot11IeFindWpa(const UCHAR *List, ULONG Length, PUCHAR BodyLength, const UCHAR **Body)
{
    static const UCHAR WpaHeader[4] = {0x00, 0x50, 0xF2, 0x01};  // OUI 00-50-F2, type 1
    const UCHAR *body;
    UCHAR length;
    ULONG offset = 0;

    // Each found element lies wholly inside the list, so the search resumes
    // right after it.
    while (Dot11IeFind(List + offset, Length - offset, DOT11_INFO_ELEMENT_ID_VENDOR_SPECIFIC, &length, &body) ==
           NDIS_STATUS_SUCCESS) {
        // The length test comes first, so that the four-byte comparison stays inside the body. A
        // body of exactly four bytes matches and yields a length of 0.
        if (length > 3 && RtlEqualMemory(body, WpaHeader, sizeof(WpaHeader))) {
            *BodyLength = (UCHAR)(length - sizeof(WpaHeader));
            *Body = body + sizeof(WpaHeader);
            return NDIS_STATUS_SUCCESS;
        }
        // The start of the next element: one at offset 10 with L = 6 has its body at 12, so the
        // search resumes at 18.
        offset = (ULONG)(body - List) + length;
    }
    *BodyLength = 0;
    *Body = NULL;
    return STATUS_UNSUCCESSFUL;
}

// Reads a u16 count and its list of Count items of ItemSize bytes at
// Body[*Offset]. The count and list are stored together and only when the
// list fits in the body.
static NDIS_STATUS Dot11RsnReadList(_In_reads_bytes_(BodyLength) const UCHAR *Body, _In_ ULONG BodyLength,
                                    _Inout_ PULONG Offset, _In_ ULONG ItemSize, _Out_ PUSHORT Count,
                                    _Outptr_ const UCHAR **List)
{
    USHORT count;

    // Relies on *Offset never exceeding BodyLength, which the parser's own checks and the fit test
    // below maintain.
    if (BodyLength - *Offset < 2) {
        return NDIS_STATUS_INVALID_DATA;
    }
    count = Dot11ReadU16(Body + *Offset);
    *Offset += 2;
    // The product cannot overflow: the largest count with 16-byte items gives 65535 * 16 =
    // 1048560. On failure *Offset has already passed the count, so the caller must stop parsing.
    if (BodyLength - *Offset < (ULONG)count * ItemSize) {
        return NDIS_STATUS_INVALID_DATA;
    }
    *Count = count;
    *List = Body + *Offset;
    *Offset += (ULONG)count * ItemSize;
    return NDIS_STATUS_SUCCESS;
}

// Walks the body with one offset that moves past each field in turn. A common 20-byte body goes 2
// after the version, 6 after the group suite, 12 after one pairwise suite, 18 after one AKM suite
// and 20 after the capabilities, where it ends cleanly.
NDIS_STATUS Dot11ParseRsnIe(const UCHAR *Body, ULONG Oui, UCHAR BodyLength, PRSN_IE_INFO Info)
{
    ULONG length = BodyLength;
    ULONG offset = 0;
    NDIS_STATUS status;

    // Clearing first is what makes absent fields read as 0 or NULL at each of the early returns
    // below.
    RtlZeroMemory(Info, sizeof(*Info));
    Info->Oui = Oui;

    if (length < 2) {
        return NDIS_STATUS_INVALID_DATA;
    }
    Info->Version = Dot11ReadU16(Body);
    offset = 2;

    // Group cipher suite.
    if (offset == length) {
        return NDIS_STATUS_SUCCESS;
    }
    if (length - offset < DOT11_SUITE_LENGTH) {
        return NDIS_STATUS_INVALID_DATA;
    }
    Info->HasGroup = 1;
    Info->GroupSuite = Body + offset;
    offset += DOT11_SUITE_LENGTH;

    // Pairwise cipher suites, then AKM suites.
    if (offset == length) {
        return NDIS_STATUS_SUCCESS;
    }
    status = Dot11RsnReadList(Body, length, &offset, DOT11_SUITE_LENGTH, &Info->PairwiseCount, &Info->PairwiseList);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (offset == length) {
        return NDIS_STATUS_SUCCESS;
    }
    status = Dot11RsnReadList(Body, length, &offset, DOT11_SUITE_LENGTH, &Info->AkmCount, &Info->AkmList);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    // RSN capabilities.
    if (offset == length) {
        return NDIS_STATUS_SUCCESS;
    }
    if (length - offset < 2) {
        return NDIS_STATUS_INVALID_DATA;
    }
    Info->Capabilities = Dot11ReadU16(Body + offset);
    offset += 2;

    // PMKIDs, then the group management cipher suite that access points
    // with management-frame protection send; what follows it is left to
    // later revisions of IEEE 802.11 and ignored.
    if (offset == length) {
        return NDIS_STATUS_SUCCESS;
    }
    status = Dot11RsnReadList(Body, length, &offset, DOT11_PMKID_LENGTH, &Info->PmkidCount, &Info->PmkidList);
    // One exit serves both cases: status holds either the list's failure or success for a body
    // that ends here.
    if (status != NDIS_STATUS_SUCCESS || offset == length) {
        return status;
    }
    if (length - offset < DOT11_SUITE_LENGTH) {
        return NDIS_STATUS_INVALID_DATA;
    }
    Info->GroupManagementSuite = Body + offset;
    return NDIS_STATUS_SUCCESS;
}

DOT11_CIPHER_ALGORITHM Dot11CipherFromSuite(ULONG Oui, ULONG Suite)
{
    // With the matching OUI only the type remains in the top byte: 0x04AC0F00 - 0x00AC0F00 =
    // 0x04000000, CCMP. A suite of another OUI leaves low bits set and reaches the default:
    // 0x02F25000 - 0x00AC0F00 = 0x02464100.
    switch (Suite - Oui) {
    case DOT11_SUITE(0, DOT11_CIPHER_ALGO_WEP40):
        return DOT11_CIPHER_ALGO_WEP40;
    case DOT11_SUITE(0, DOT11_CIPHER_ALGO_TKIP):
        return DOT11_CIPHER_ALGO_TKIP;
    case DOT11_SUITE(0, DOT11_CIPHER_ALGO_CCMP):
        return DOT11_CIPHER_ALGO_CCMP;
    case DOT11_SUITE(0, DOT11_CIPHER_ALGO_WEP104):
        return DOT11_CIPHER_ALGO_WEP104;
    default:
        return DOT11_CIPHER_ALGO_NONE;
    }
}

DOT11_CIPHER_ALGORITHM Dot11RsnGroupCipher(const RSN_IE_INFO *Info)
{
    if (Info->HasGroup != 1 || Info->GroupSuite == NULL) {
        return DOT11_CIPHER_ALGO_NONE;
    }
    return Dot11CipherFromSuite(Info->Oui, Dot11ReadSuite(Info->GroupSuite));
}

DOT11_CIPHER_ALGORITHM Dot11RsnPairwiseCipherAt(const RSN_IE_INFO *Info, USHORT Index)
{
    if (Index >= Info->PairwiseCount || Info->PairwiseList == NULL) {
        return DOT11_CIPHER_ALGO_NONE;
    }
    // Index 2 reads the suite at byte 8 of the list; the check above keeps it within the length
    // the parser verified.
    return Dot11CipherFromSuite(Info->Oui, Dot11ReadSuite(Info->PairwiseList + (ULONG)Index * DOT11_SUITE_LENGTH));
}

DOT11_AUTH_ALGORITHM Dot11RsnAuthAt(const RSN_IE_INFO *Info, USHORT Index)
{
    // The 0 for a missing entry differs from an unknown suite, which Dot11AuthFromAkmSuite maps to
    // open system.
    if (Index >= Info->AkmCount || Info->AkmList == NULL) {
        return (DOT11_AUTH_ALGORITHM)0;
    }
    return Dot11AuthFromAkmSuite(Dot11ReadSuite(Info->AkmList + (ULONG)Index * DOT11_SUITE_LENGTH));
}

DOT11_AUTH_ALGORITHM Dot11AuthFromAkmSuite(ULONG Suite)
{
    // Compares the whole selector, OUI included, so Info->Oui plays no part here, unlike in the
    // cipher mapping.
    switch (Suite) {
    case DOT11_SUITE(DOT11_OUI_RSN, 1):
        return DOT11_AUTH_ALGO_RSNA;
    case DOT11_SUITE(DOT11_OUI_RSN, 2):
        return DOT11_AUTH_ALGO_RSNA_PSK;
    case DOT11_SUITE(DOT11_OUI_WPA, 1):
        return DOT11_AUTH_ALGO_WPA;
    case DOT11_SUITE(DOT11_OUI_WPA, 2):
        return DOT11_AUTH_ALGO_WPA_PSK;
    default:
        return DOT11_AUTH_ALGO_80211_OPEN;
    }
}

ULONG Dot11AkmSuiteFromAuth(DOT11_AUTH_ALGORITHM AuthAlgorithm)
{
    switch (AuthAlgorithm) {
    case DOT11_AUTH_ALGO_WPA:
        return DOT11_SUITE(DOT11_OUI_WPA, 1);
    case DOT11_AUTH_ALGO_WPA_PSK:
        return DOT11_SUITE(DOT11_OUI_WPA, 2);
    case DOT11_AUTH_ALGO_RSNA_PSK:
        return DOT11_SUITE(DOT11_OUI_RSN, 2);
    case DOT11_AUTH_ALGO_RSNA:
    // Not a full inverse: an unknown suite maps to open system, and open system maps back to
    // 00-0F-AC type 1.
    default:
        return DOT11_SUITE(DOT11_OUI_RSN, 1);
    }
}

ULONG Dot11CipherSuiteFromCipher(ULONG Oui, DOT11_CIPHER_ALGORITHM Cipher)
{
    switch (Cipher) {
    case DOT11_CIPHER_ALGO_WEP40:
    case DOT11_CIPHER_ALGO_TKIP:
    case DOT11_CIPHER_ALGO_WEP104:
        // The enum value doubles as the type byte: TKIP under the RSN OUI gives 0x02AC0F00.
        return DOT11_SUITE(Oui, Cipher);
    default:
        return DOT11_SUITE(Oui, DOT11_CIPHER_ALGO_CCMP);
    }
}

const UCHAR *Dot11HeaderBssid(const UCHAR *Frame, ULONG FrameLength)
{
    USHORT fc;
    ULONG offset;

    if (!Dot11FrameGetControl(Frame, FrameLength, &fc)) {
        return NULL;
    }
    switch (Dot11FcType(fc)) {
    case DOT11_FC_TYPE_MANAGEMENT:
        offset = DOT11_ADDRESS3_OFFSET;
        break;
    case DOT11_FC_TYPE_CONTROL:
        switch (Dot11FcSubtype(fc)) {
        case DOT11_FC_SUBTYPE_PS_POLL:
            offset = DOT11_ADDRESS1_OFFSET;
            break;
        case DOT11_FC_SUBTYPE_CF_END:
        case DOT11_FC_SUBTYPE_CF_END_ACK:
            offset = DOT11_ADDRESS2_OFFSET;
            break;
        default:
            return NULL;
        }
        break;
    case DOT11_FC_TYPE_DATA:
        // With both DS bits set, the addresses name receiver, transmitter, destination and source,
        // and none is a BSSID.
        if (Dot11FcToDs(fc) && Dot11FcFromDs(fc)) {
            return NULL;
        }
        // The access point is the receiver of a ToDS frame and the transmitter of a FromDS frame,
        // hence Address 1 and Address 2.
        offset = Dot11FcToDs(fc) ? DOT11_ADDRESS1_OFFSET
                 : Dot11FcFromDs(fc) ? DOT11_ADDRESS2_OFFSET
                                     : DOT11_ADDRESS3_OFFSET;
        break;
    default:
        return NULL;
    }
    return Dot11FrameAddress(Frame, FrameLength, offset);
}

// Data split over several MDLs is not joined: with a 100-byte MDL and a current offset of 90, a
// request for 24 bytes gives NULL even if the next MDL holds the rest.
PVOID NetBufferDataPointer(PNET_BUFFER NetBuffer, ULONG Needed)
{
    PMDL mdl = NET_BUFFER_CURRENT_MDL(NetBuffer);
    ULONG mdlOffset = NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer);
    PUCHAR address;

    if (mdl == NULL) {
        return NULL;
    }
    address = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    // Mapping can fail when system resources are short, so callers must expect NULL for a valid
    // buffer too.
    if (address == NULL) {
        return NULL;
    }
    // An offset past the MDL's end leaves no bytes at all.
    if (mdlOffset > MmGetMdlByteCount(mdl) || MmGetMdlByteCount(mdl) - mdlOffset < Needed) {
        return NULL;
    }
    return address + mdlOffset;
}

VOID Dot11RandomLocalMac(const DOT11_MAC_ADDRESS Source, DOT11_MAC_ADDRESS Mac)
{
    LARGE_INTEGER now;
    ULONGLONG q;

    RtlCopyMemory(Mac, Source, sizeof(DOT11_MAC_ADDRESS));
    KeQuerySystemTime(&now);
    // System time counts 100 ns steps, and 100000 of them make 10 ms.
    q = (ULONGLONG)now.QuadPart / 100000;   // 10 ms units

    Mac[0] = (UCHAR)(Mac[0] ^ (UCHAR)q);
    // Must follow the XOR, which can leave either bit in any state: 0x00 mixed with 0x35 gives
    // 0x35, then 0x34, then 0x36.
    Mac[0] = (UCHAR)((Mac[0] & ~0x01) | 0x02);   // unicast, locally administered
    Mac[1] = (UCHAR)(Mac[1] ^ (UCHAR)(q >> 8));
    Mac[2] = (UCHAR)(Mac[2] ^ (UCHAR)(q >> 16));
    Mac[3] = (UCHAR)(Mac[3] ^ (UCHAR)(q >> 24));
}
