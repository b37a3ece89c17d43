// BSS list enumeration: one DOT11_BSS_ENTRY per recent BSS record, written
// with memcpy because entries follow each other back to back, unaligned.
#include "port/bss_enum.h"

#include "device/device.h"
#include "driver/adapter.h"
#include "driver/lock_ops.h"
#include "port/dot11_ie.h"
#include "port/port.h"

// Fixed fields at the start of a kept body; the elements follow.
#define BSS_ENUM_BODY_FIXED_LENGTH 12

// The fixed part of a DOT11_BSS_ENTRY, before its elements.
#define BSS_ENUM_ENTRY_FIXED_LENGTH ((ULONG)FIELD_OFFSET(DOT11_BSS_ENTRY, ucBuffer))

// Vendor element body of a Wi-Fi Protected Setup element: OUI 00-50-F2, type 4.
static const UCHAR BssEnumWpsPrefix[4] = {0x00, 0x50, 0xF2, 0x04};

// The element blob being written: at most Room bytes at Cursor. Once an
// element does not fit nothing more is written, but Needed keeps counting.
typedef struct _BSS_ENUM_OUTPUT {
    PUCHAR Cursor;
    // Signed, so a caller's negative room can be told apart; BssEnumEmit treats it as no room at
    // all.
    LONG Room;
    ULONG Written;
    // Counts each element offered, written or not, so after an overflow it still gives the size
    // the full blob would take.
    ULONG Needed;
    NDIS_STATUS Status;
} BSS_ENUM_OUTPUT, *PBSS_ENUM_OUTPUT;

static VOID BssEnumEmit(PBSS_ENUM_OUTPUT Output, UCHAR ElementId, UCHAR BodyLength, const UCHAR *Body)
{
    ULONG size = (ULONG)DOT11_IE_HEADER_LENGTH + BodyLength;

    Output->Needed += size;
    if (Output->Room < 0 || size > (ULONG)Output->Room) {
        Output->Status = NDIS_STATUS_BUFFER_OVERFLOW;
        // An element takes at least its two header bytes, so with no room left every later one
        // fails too. Otherwise a small element could be written after a larger one had been
        // dropped.
        Output->Room = 0;
        return;
    }
    Output->Cursor[0] = ElementId;
    Output->Cursor[1] = BodyLength;
    NdisMoveMemory(Output->Cursor + DOT11_IE_HEADER_LENGTH, Body, BodyLength);
    Output->Cursor += size;
    Output->Room -= (LONG)size;
    Output->Written += size;
}

// Walks the whole elements of a list; the walk stops at fewer than two
// bytes left or at an element that runs past the end. *Offset is the
// walk's position; FALSE at the end.
static BOOLEAN BssEnumNextElement(const UCHAR *List, ULONG Length, PULONG Offset, PUCHAR ElementId,
                                  PUCHAR BodyLength, const UCHAR **Body)
{
    ULONG left = Length - *Offset;

    // The order of the tests matters: the length byte is read only once two bytes are known to be
    // left. With ten bytes left, a body length of 8 passes and 9 ends the walk. A null list with
    // length 0 ends it at once, which is how a record without a second frame is handled.
    if (List == NULL || *Offset >= Length || left < DOT11_IE_HEADER_LENGTH ||
        (ULONG)DOT11_IE_HEADER_LENGTH + List[*Offset + 1] > left) {
        return FALSE;
    }
    *ElementId = List[*Offset];
    *BodyLength = List[*Offset + 1];
    *Body = List + *Offset + DOT11_IE_HEADER_LENGTH;
    *Offset += (ULONG)DOT11_IE_HEADER_LENGTH + *BodyLength;
    return TRUE;
}

_Use_decl_annotations_
NDIS_STATUS PortBssEntryIes(PBSS_RECORD Record, PUCHAR Buffer, LONG Room, PULONG BytesWritten, PULONG BytesNeeded)
{
    BSS_ENUM_OUTPUT output;
    const UCHAR *other = NULL;
    ULONG otherLength = 0;
    DOT11_SSID substitute;
    BOOLEAN hasSubstitute = FALSE;
    BOOLEAN first = TRUE;
    ULONG offset;
    UCHAR id;
    UCHAR length;
    const UCHAR *body;

    output.Cursor = Buffer;
    // Without a buffer nothing fits, so no byte is written through the null cursor while the
    // needed size is still counted. PortBssEntryIesSize relies on this.
    output.Room = (Buffer == NULL) ? 0 : Room;
    output.Written = 0;
    output.Needed = 0;
    output.Status = NDIS_STATUS_SUCCESS;

    // The other frame's elements: the probe response's (with its SSID as a
    // substitute for a hidden one) when the beacon was last, else the
    // beacon's. A record that kept only one kind of frame has no other.
    if (Record->BeaconBody != NULL && Record->BeaconBodyLength > BSS_ENUM_BODY_FIXED_LENGTH &&
        Record->Elements == Record->BeaconBody + BSS_ENUM_BODY_FIXED_LENGTH) {
        // Elements points into the beacon body here, so the beacon is the main list and the probe
        // response can only add to it.
        if (Record->ProbeBody != NULL && Record->ProbeBodyLength > BSS_ENUM_BODY_FIXED_LENGTH) {
            other = Record->ProbeBody + BSS_ENUM_BODY_FIXED_LENGTH;
            otherLength = Record->ProbeBodyLength - BSS_ENUM_BODY_FIXED_LENGTH;
            hasSubstitute = (BOOLEAN)(Dot11IeGetSsid(other, otherLength, &substitute) == NDIS_STATUS_SUCCESS);
        }
    } else if (Record->BeaconBody != NULL && Record->BeaconBodyLength >= BSS_ENUM_BODY_FIXED_LENGTH) {
        other = Record->BeaconBody + BSS_ENUM_BODY_FIXED_LENGTH;
        // A body of exactly 12 bytes gives length 0, and the second walk then ends at once.
        otherLength = Record->BeaconBodyLength - BSS_ENUM_BODY_FIXED_LENGTH;
    }

    offset = 0;
    while (BssEnumNextElement(Record->Elements, Record->ElementsLength, &offset, &id, &length, &body)) {
        if (id == DOT11_INFO_ELEMENT_ID_SSID) {
            // A hidden network's beacon may carry an SSID of zero bytes. Five zeros with a probe
            // response SSID of four characters go out as a 6-byte element instead of 7, and the
            // needed size follows the substitute.
            if (hasSubstitute && MemoryIsZero(body, length)) {
                BssEnumEmit(&output, DOT11_INFO_ELEMENT_ID_SSID, (UCHAR)substitute.uSSIDLength, substitute.ucSSID);
            } else {
                BssEnumEmit(&output, id, length, body);
            }
        } else {
            // When the list does not begin with an SSID element, the substitute goes in ahead of
            // its first element.
            if (first && hasSubstitute) {
                BssEnumEmit(&output, DOT11_INFO_ELEMENT_ID_SSID, (UCHAR)substitute.uSSIDLength, substitute.ucSSID);
            }
            BssEnumEmit(&output, id, length, body);
        }
        first = FALSE;
    }

    offset = 0;
    while (BssEnumNextElement(other, otherLength, &offset, &id, &length, &body)) {
        // From the other frame only Wi-Fi Protected Setup elements are taken. A length above 3
        // guarantees the four prefix bytes compared here. One present in both frames is written
        // from both.
        if (id == DOT11_INFO_ELEMENT_ID_VENDOR_SPECIFIC && length > 3 &&
            NdisEqualMemory(body, BssEnumWpsPrefix, sizeof(BssEnumWpsPrefix))) {
            BssEnumEmit(&output, id, length, body);
        }
    }

    *BytesWritten = output.Written;
    *BytesNeeded = output.Needed;
    return output.Status;
}

_Use_decl_annotations_
ULONG PortBssEntryIesSize(PBSS_RECORD Record)
{
    ULONG written;
    ULONG needed;

    (VOID)PortBssEntryIes(Record, NULL, 0, &written, &needed);
    return needed;
}

// Writes one member of an entry at its offset.
static VOID BssEntryPut(PUCHAR Entry, LONG Offset, const VOID *Value, ULONG Size)
{
    // Copies bytes, since an entry that follows variable-length elements can start at any address,
    // where a direct store of a wider member could be misaligned.
    NdisMoveMemory(Entry + Offset, Value, Size);
}

// The fixed part of Record's entry, without uBufferLength.
static VOID BssEntryPutFixed(PUCHAR Entry, PBSS_RECORD Record, ULONG LinkQuality)
{
    // Not derived from the record: every entry is marked as inside the regulatory domain.
    BOOLEAN inRegDomain = TRUE;
    // Widened into a local so that the four bytes copied below come from a ULONG, whatever the
    // width of the record's field.
    ULONG bssType = Record->BssType;

    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, uPhyId), &Record->PhyIndex, sizeof(ULONG));
    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, PhySpecificInfo.uChCenterFrequency),
                &Record->ChannelCenterFrequency, sizeof(ULONG));
    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, dot11BSSID), Record->Bssid, sizeof(DOT11_MAC_ADDRESS));
    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, dot11BSSType), &bssType, sizeof(ULONG));
    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, lRSSI), &Record->Rssi, sizeof(LONG));
    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, uLinkQuality), &LinkQuality, sizeof(ULONG));
    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, bInRegDomain), &inRegDomain, sizeof(BOOLEAN));
    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, usBeaconPeriod), &Record->BeaconInterval, sizeof(USHORT));
    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, ullTimestamp), &Record->Timestamp, sizeof(ULONGLONG));
    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, ullHostTimestamp), &Record->LastUpdate, sizeof(ULONGLONG));
    BssEntryPut(Entry, FIELD_OFFSET(DOT11_BSS_ENTRY, usCapabilityInformation), &Record->Capability,
                sizeof(USHORT));
}

_Use_decl_annotations_
NDIS_STATUS PortEnumBssList(PPORT Port, const UCHAR *CountryString, ULONG AgeLimit, PDOT11_BYTE_ARRAY ByteArray,
                            ULONG BufferLength)
{
    PADAPTER adapter = Port->Adapter;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    RW_LOCK_STATE lockState;
    PLIST_ENTRY head;
    PLIST_ENTRY link;
    LARGE_INTEGER now;
    ULONGLONG threshold;
    ULONG linkQuality;
    PUCHAR cursor;
    ULONG room;

    UNREFERENCED_PARAMETER(CountryString);
    PAGED_CODE();

    ByteArray->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    ByteArray->Header.Revision = DOT11_BSS_ENTRY_BYTE_ARRAY_REVISION_1;
    ByteArray->Header.Size = sizeof(DOT11_BYTE_ARRAY);
    ByteArray->uNumOfBytes = 0;
    ByteArray->uTotalNumOfBytes = 0;

    head = AdapterBssListLock(adapter, Port, &lockState);
    KeQuerySystemTime(&now);
    threshold = ((ULONGLONG)now.QuadPart < AgeLimit) ? (ULONGLONG)now.QuadPart : (ULONGLONG)now.QuadPart - AgeLimit;
    // Read once, so all entries of one enumeration carry the same device-wide link quality.
    linkQuality = ReadULongNoFence(&adapter->Device->gLinkQuality);
    cursor = ByteArray->ucBuffer;
    // The space behind the array header. The arithmetic is unsigned, so BufferLength must cover at
    // least that header.
    room = BufferLength - FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer);

    for (link = head->Flink; link != head; link = link->Flink) {
        PBSS_RECORD record = CONTAINING_RECORD(link, BSS_RECORD, Link);
        ULONG need;

        // Held over both sizing and writing, so the element list measured for need is the one that
        // is copied.
        record->LockIrql = KeAcquireSpinLockRaiseToDpc(&record->Lock);
        // The comparison is strict: with a time of 1000 and an age limit of 300 the threshold is
        // 700, so a record updated at 700 is kept and one at 699 is skipped.
        if (record->LastUpdate < threshold) {
            KeReleaseSpinLock(&record->Lock, record->LockIrql);
            continue;
        }
        need = BSS_ENUM_ENTRY_FIXED_LENGTH + PortBssEntryIesSize(record);
        // Added before the room test, so after an overflow the total tells the caller how large a
        // buffer all recent entries need.
        ByteArray->uTotalNumOfBytes += need;
        if (room < need) {
            status = NDIS_STATUS_BUFFER_OVERFLOW;
            // Every entry has a non-empty fixed part, so none fits from here on. The walk
            // continues only to complete the total, and the output stays an unbroken run from the
            // start of the list.
            room = 0;
        } else {
            PUCHAR entry = cursor;
            ULONG written = 0;
            ULONG needed;
            ULONG elementRoom;
            NDIS_STATUS iesStatus;

            BssEntryPutFixed(entry, record, linkQuality);
            cursor += BSS_ENUM_ENTRY_FIXED_LENGTH;
            room -= BSS_ENUM_ENTRY_FIXED_LENGTH;
            ByteArray->uNumOfBytes += BSS_ENUM_ENTRY_FIXED_LENGTH;
            // PortBssEntryIes takes a signed room, so a larger value is capped to keep it from
            // turning negative.
            elementRoom = (room < (ULONG)MAXLONG) ? room : (ULONG)MAXLONG;
            iesStatus = PortBssEntryIes(record, cursor, (LONG)elementRoom, &written, &needed);
            if (iesStatus == NDIS_STATUS_SUCCESS) {
                cursor += written;
                room -= written;
                ByteArray->uNumOfBytes += written;
            } else {
                // The fixed part is already counted in uNumOfBytes, so the entry stays in the
                // output with an element length of 0, and zero room stops later ones.
                written = 0;
                room = 0;
                status = iesStatus;
            }
            // Stored last because the length is known only after the elements are written. A
            // reader needs it to find the next entry, which starts right behind them.
            BssEntryPut(entry, FIELD_OFFSET(DOT11_BSS_ENTRY, uBufferLength), &written, sizeof(ULONG));
        }
        KeReleaseSpinLock(&record->Lock, record->LockIrql);
    }
    AdapterBssListUnlock(adapter, head, &lockState);
    return status;
}
