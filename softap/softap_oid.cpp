// Soft-AP OID handling.
#include "softap/softap_oid.h"

#include "port/port.h"
#include "port/port_oid.h"
#include "port/port_packet_filter.h"
#include "sharing/hw_proxy.h"
#include "sharing/pending_op.h"
#include "sharing/proxy_interface.h"
#include "softap/softap_bss.h"
#include "softap/softap_frames.h"
#include "softap/softap_hooks.h"

// Serves a soft-AP port's OID requests: queries copy settings out, sets check and apply them, and
// the one method request resets the soft AP. A set passes its length rule, the direct-path test,
// the object header check and the state gate before its body runs, and each body relies on those
// earlier steps. The values live in the port's Settings and in its association manager's Settings,
// while keys, statistics and the current channel go through the hardware proxy.
// NDIS_STATUS_NOT_RECOGNIZED is the internal signal that makes the normal handler pass a request
// on to the generic port handler; the direct handler returns it as it is.
#define SOFTAP_LIST_HEAD 12     // object header and the two counts of every list

// ---- Validators and checks -------------------------------------------------------------------

// Writes a default object header.
static VOID SoftApWriteHeader(PVOID Buffer, UCHAR Revision, USHORT Size)
{
    PNDIS_OBJECT_HEADER header = (PNDIS_OBJECT_HEADER)Buffer;

    header->Type = NDIS_OBJECT_TYPE_DEFAULT;
    header->Revision = Revision;
    header->Size = Size;
}

// Type default, revision at least 1, size at least Minimum.
static NDIS_STATUS SoftApCheckHeader(const VOID *Buffer, USHORT Minimum)
{
    const NDIS_OBJECT_HEADER *header = (const NDIS_OBJECT_HEADER *)Buffer;

    // Size and Revision are lower bounds, so a structure from a later revision with fields added
    // at the end still passes: with a Minimum of 16, a Size of 20 is accepted and 12 is refused.
    // Size is only what the sender claims; the real buffer length has to be checked separately
    // before this is called.
    if (header->Type != NDIS_OBJECT_TYPE_DEFAULT || header->Revision < 1 || header->Size < Minimum) {
        return NDIS_STATUS_INVALID_DATA;
    }
    return NDIS_STATUS_SUCCESS;
}

// A list of ElementSize entries whose count is at CountOffset: under
// Minimum bytes needs Minimum; else needs SoftApListSize of the count.
static NDIS_STATUS SoftApValidateList(const UCHAR *Buffer, ULONG Length, ULONG Minimum, ULONG CountOffset,
                                      ULONG ElementSize, PULONG Needed)
{
    // Worked example for an algorithm list, where Minimum is 16 and entries take 4 bytes: a count
    // of 3 needs 12 + 3 * 4 = 24 bytes, so a 20-byte buffer fails and *Needed tells the caller 24.
    // A count of 0 passes this check, so the setter that receives the list has to deal with an
    // empty one.
    ULONG count;

    *Needed = Minimum;
    if (Length < Minimum) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The count is read only once Length is known to cover it, and through a copy because Buffer
    // is a plain byte pointer with no promise of alignment.
    NdisMoveMemory(&count, Buffer + CountOffset, sizeof(count));
    if (!SoftApListSize(SOFTAP_LIST_HEAD, ElementSize, count, Needed)) {
        *Needed = 0;
        // No buffer size could satisfy such a count, so *Needed is cleared and the status differs
        // from the length error; a caller should not retry with a larger buffer.
        return NDIS_STATUS_INVALID_DATA;
    }
    return Length < *Needed ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
}

// Finds how far the two IE blobs reach into the buffer. Each is given as an offset from the start
// of the structure and a length, so the larger end decides: beacon IEs at 20 for 10 bytes and
// response IEs at 30 for 6 end at 30 and 36, and *Needed becomes 36. The blobs may come in either
// order.
static NDIS_STATUS SoftApValidateAdditionalIe(const DOT11_ADDITIONAL_IE *Ies, ULONG Length, PULONG Needed)
{
    ULONGLONG beacon;
    ULONGLONG response;

    *Needed = sizeof(DOT11_ADDITIONAL_IE);
    if (Length < sizeof(DOT11_ADDITIONAL_IE)) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The sums are made in 64 bits because both operands come from the caller. In 32 bits an
    // offset of 0xFFFFFFF0 with a length of 0x20 would wrap to 0x10 and pass the length test
    // below.
    beacon = (ULONGLONG)Ies->uBeaconIEsOffset + Ies->uBeaconIEsLength;
    response = (ULONGLONG)Ies->uResponseIEsOffset + Ies->uResponseIEsLength;
    if (beacon > MAXULONG || response > MAXULONG) {
        *Needed = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    *Needed = (ULONG)(beacon > response ? beacon : response);
    return Length < *Needed ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
}

// Checks only the outer byte array; the key entries packed inside it are walked and checked by
// SoftApSetKeyMappingKeys. That walk trusts uNumOfBytes, which is why the buffer must be shown
// here to hold that many bytes after the array's fixed part.
static NDIS_STATUS SoftApValidateKeyMappingKeys(const DOT11_BYTE_ARRAY *Keys, ULONG Length, PULONG Needed)
{
    *Needed = FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer);
    if (Length < *Needed) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The two counts must agree, so a partial list, where the total exceeds the bytes present, is
    // refused. The 64-bit sum keeps the ULONG addition below from wrapping.
    if (Keys->uTotalNumOfBytes != Keys->uNumOfBytes ||
        (ULONGLONG)Keys->uNumOfBytes + FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer) > MAXULONG) {
        *Needed = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    *Needed = FIELD_OFFSET(DOT11_BYTE_ARRAY, ucBuffer) + Keys->uNumOfBytes;
    return Length < *Needed ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
}

// ---- Key bodies --------------------------------------------------------------------------------

static NDIS_STATUS SoftApSetDefaultKey(PSOFTAP_PORT SoftAp, const DOT11_CIPHER_DEFAULT_KEY_VALUE *Key)
{
    PHW_PROXY proxy = SoftAp->Port->Proxy;
    // The header is checked here because SoftApSetHeaderMinimum returns 0 for the key OIDs, so
    // SoftApSetInformation has not looked at it.
    NDIS_STATUS status = SoftApCheckHeader(Key, sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE));

    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // The index must lie inside the hardware's default key table. The cipher and key length are
    // checked for a deletion as well, so a delete request still has to name a supported pair.
    if (Key->uKeyIndex >= ProxyGetDefaultKeyTableSize(proxy) ||
        !SoftApKeyCipherSupported(SoftAp, Key->AlgorithmId, Key->usKeyLength)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // A key length of 0 is how a deletion is expressed to the proxy; bDelete itself is not passed
    // on.
    return ProxySetDefaultKey(proxy, Key->MacAddr, Key->uKeyIndex, Key->bStatic, Key->AlgorithmId,
                              Key->bDelete ? 0 : Key->usKeyLength, Key->ucKey);
}

// Walks the packed entries and hands each to the proxy as soon as it has been checked. There is no
// rollback: if the third entry is bad, the first two have already been passed to the proxy and the
// set still fails. Relies on SoftApValidateKeyMappingKeys having matched uNumOfBytes to the buffer
// length.
static NDIS_STATUS SoftApSetKeyMappingKeys(PSOFTAP_PORT SoftAp, const DOT11_BYTE_ARRAY *Keys)
{
    const UCHAR *cursor = Keys->ucBuffer;
    ULONG remaining = Keys->uNumOfBytes;
    DOT11_CIPHER_KEY_MAPPING_KEY_VALUE key;
    ULONG entryLength;
    NDIS_STATUS status = SoftApCheckHeader(Keys, sizeof(DOT11_BYTE_ARRAY));

    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // Without this test an empty array would skip the loop and report success. An empty list is an
    // error instead.
    if (remaining < sizeof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    while (remaining != 0) {
        // Repeated on every pass, because bytes left over after the last full entry must fail
        // rather than be read as a truncated entry.
        if (remaining < sizeof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE)) {
            return NDIS_STATUS_INVALID_DATA;
        }
        // Entries follow each other without alignment: read through a copy.
        NdisMoveMemory(&key, cursor, sizeof(key));
        // Entries vary in length: the fixed fields up to ucKey plus the key itself, with no
        // padding between them. Two entries with 16-byte keys therefore take twice the offset of
        // ucKey plus 32 bytes. The offset is never 0, so the walk advances even for a key length
        // of 0 and always ends.
        entryLength = FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, ucKey) + key.usKeyLength;
        if (remaining < entryLength || !SoftApKeyCipherSupported(SoftAp, key.AlgorithmId, key.usKeyLength)) {
            return NDIS_STATUS_INVALID_DATA;
        }
        // The key bytes are taken from the caller's buffer and not from the local copy, since the
        // copy holds just the structure's declared part of ucKey and not a whole key. The length
        // test above has shown that they lie within the array.
        status = ProxySetKeyMappingKey(SoftAp->Port->Proxy, key.PeerMacAddr, key.Direction, key.bStatic,
                                       key.AlgorithmId, key.bDelete ? 0 : key.usKeyLength,
                                       (PUCHAR)cursor + FIELD_OFFSET(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, ucKey));
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
        cursor += entryLength;
        remaining -= entryLength;
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- Queries -------------------------------------------------------------------------------------

// Copies Size bytes of Value when the buffer holds them.
static NDIS_STATUS SoftApAnswer(PVOID Buffer, ULONG Length, const VOID *Value, ULONG Size, PULONG BytesWritten,
                                PULONG BytesNeeded)
{
    // An answer is all or nothing: a short buffer is left untouched and only the needed size is
    // reported. *BytesWritten is not cleared here; SoftApQueryInformation does that before it
    // chooses a case.
    if (Length < Size) {
        *BytesNeeded = Size;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NdisMoveMemory(Buffer, Value, Size);
    *BytesWritten = Size;
    return NDIS_STATUS_SUCCESS;
}

// A one-entry algorithm list answer.
static NDIS_STATUS SoftApAnswerAlgorithm(PVOID Buffer, ULONG Length, ULONG Algorithm, PULONG BytesWritten,
                                         PULONG BytesNeeded)
{
    // Serves the authentication and both cipher queries. Those list types share one layout, a
    // header, two counts and an array of 4-byte identifiers, so one structure can carry either
    // kind of value.
    DOT11_AUTH_ALGORITHM_LIST list;

    NdisZeroMemory(&list, sizeof(list));
    SoftApWriteHeader(&list, DOT11_AUTH_ALGORITHM_LIST_REVISION_1, sizeof(list));
    list.uNumOfEntries = 1;
    list.uTotalNumOfEntries = 1;
    list.AlgorithmIds[0] = (DOT11_AUTH_ALGORITHM)Algorithm;
    return SoftApAnswer(Buffer, Length, &list, sizeof(list), BytesWritten, BytesNeeded);
}

// Answers the queries whose size depends on stored data, and is reached from the default case of
// SoftApQueryInformation, which has already cleared both byte counts. An OID unknown here as well
// comes back as not recognized, which sends the request on to the generic port handler.
static NDIS_STATUS SoftApQueryVariable(PSOFTAP_PORT SoftAp, NDIS_OID Oid, PUCHAR Buffer, ULONG Length,
                                       PULONG BytesWritten, PULONG BytesNeeded)
{
    const SOFTAP_SETTINGS *settings = &SoftAp->Settings;
    const SOFTAP_ASSOC_SETTINGS *security = &SoftAp->Manager.Settings;
    PDOT11_ADDITIONAL_IE ies;
    ULONG size;
    NDIS_STATUS status;

    switch (Oid) {
    case OID_DOT11_PRIVACY_EXEMPTION_LIST:
        if (Length < SOFTAP_LIST_HEAD) {
            *BytesNeeded = SOFTAP_LIST_HEAD;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        if (!SoftApListSize(SOFTAP_LIST_HEAD, sizeof(DOT11_PRIVACY_EXEMPTION), security->ExemptionList->uNumOfEntries,
                            &size)) {
            return NDIS_STATUS_INVALID_DATA;
        }
        status = SoftApAnswer(Buffer, Length, security->ExemptionList, size, BytesWritten, BytesNeeded);
        // The header is stamped after the copy, because the copy starts at offset 0 and would
        // overwrite it. It is written on success only, since a failed answer leaves the buffer as
        // it was.
        if (status == NDIS_STATUS_SUCCESS) {
            SoftApWriteHeader(Buffer, DOT11_PRIVACY_EXEMPTION_LIST_REVISION_1, sizeof(DOT11_PRIVACY_EXEMPTION_LIST));
        }
        return status;
    case OID_DOT11_DESIRED_PHY_LIST:
        // Two PHYs give 12 + 2 * 4 = 20 bytes. With no PHY stored the answer is just the 12-byte
        // head with both counts at 0.
        if (!SoftApListSize(SOFTAP_LIST_HEAD, sizeof(ULONG), settings->DesiredPhyCount, &size)) {
            return NDIS_STATUS_INVALID_DATA;
        }
        if (Length < size) {
            *BytesNeeded = size;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        NdisZeroMemory(Buffer, size);
        SoftApWriteHeader(Buffer, DOT11_PHY_ID_LIST_REVISION_1, sizeof(DOT11_PHY_ID_LIST));
        ((PDOT11_PHY_ID_LIST)Buffer)->uNumOfEntries = settings->DesiredPhyCount;
        ((PDOT11_PHY_ID_LIST)Buffer)->uTotalNumOfEntries = settings->DesiredPhyCount;
        NdisMoveMemory(Buffer + SOFTAP_LIST_HEAD, settings->DesiredPhyId, settings->DesiredPhyCount * sizeof(ULONG));
        *BytesWritten = size;
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_ADDITIONAL_IE:
        // Checked in 64 bits first, so that the ULONG sum below cannot wrap and let a small buffer
        // through to the copies.
        if ((ULONGLONG)sizeof(DOT11_ADDITIONAL_IE) + settings->AdditionalBeaconIesLength +
                settings->AdditionalResponseIesLength > MAXULONG) {
            return NDIS_STATUS_INVALID_DATA;
        }
        size = sizeof(DOT11_ADDITIONAL_IE) + settings->AdditionalBeaconIesLength + settings->AdditionalResponseIesLength;
        if (Length < size) {
            *BytesNeeded = size;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        // The answer is packed as structure, beacon IEs, response IEs, with offsets counted from
        // the start of the buffer, the same form SoftApValidateAdditionalIe reads on a set. With
        // 10 beacon and 6 response bytes the offsets are 20 and 30 and the total is 36.
        ies = (PDOT11_ADDITIONAL_IE)Buffer;
        NdisZeroMemory(ies, sizeof(*ies));
        SoftApWriteHeader(ies, DOT11_ADDITIONAL_IE_REVISION_1, sizeof(*ies));
        ies->uBeaconIEsOffset = sizeof(*ies);
        ies->uBeaconIEsLength = settings->AdditionalBeaconIesLength;
        ies->uResponseIEsOffset = sizeof(*ies) + settings->AdditionalBeaconIesLength;
        ies->uResponseIEsLength = settings->AdditionalResponseIesLength;
        // The copy is skipped for an empty blob, so its stored pointer is not used when the length
        // is 0. The offset is still filled in.
        if (settings->AdditionalBeaconIesLength != 0) {
            NdisMoveMemory(Buffer + ies->uBeaconIEsOffset, settings->AdditionalBeaconIes,
                           settings->AdditionalBeaconIesLength);
        }
        if (settings->AdditionalResponseIesLength != 0) {
            NdisMoveMemory(Buffer + ies->uResponseIEsOffset, settings->AdditionalResponseIes,
                           settings->AdditionalResponseIesLength);
        }
        *BytesWritten = size;
        return NDIS_STATUS_SUCCESS;
    case OID_DOT11_ENUM_PEER_INFO:
        status = SoftApAssocQueryPeerInfo(&SoftAp->Manager, Buffer, Length, BytesWritten, BytesNeeded);
        if (status == NDIS_STATUS_SUCCESS) {
            SoftApWriteHeader(Buffer, DOT11_PEER_INFO_LIST_REVISION_1, sizeof(DOT11_PEER_INFO_LIST));
        }
        return status;
    default:
        return NDIS_STATUS_NOT_RECOGNIZED;
    }
}

// Answers the fixed-size queries itself and leaves the rest to SoftApQueryVariable. Both counts
// are cleared first, so the caller can read them whatever the status. There is no state gate:
// queries are answered whether or not the BSS is running.
_Use_decl_annotations_
NDIS_STATUS SoftApQueryInformation(PSOFTAP_PORT SoftAp, NDIS_OID Oid, PVOID Buffer, ULONG Length,
                                   PULONG BytesWritten, PULONG BytesNeeded)
{
    const SOFTAP_SETTINGS *settings = &SoftAp->Settings;
    const SOFTAP_ASSOC_SETTINGS *security = &SoftAp->Manager.Settings;
    PHW_PROXY proxy = SoftAp->Port->Proxy;
    DOT11_SSID_LIST ssids;
    ULONG value;
    NDIS_STATUS status;

    PAGED_CODE();

    *BytesWritten = 0;
    *BytesNeeded = 0;
    switch (Oid) {
    case OID_DOT11_OPERATIONAL_RATE_SET:
        return SoftApAnswer(Buffer, Length, &security->OperationalRateSet, sizeof(DOT11_RATE_SET), BytesWritten,
                            BytesNeeded);
    case OID_DOT11_BEACON_PERIOD:
        return SoftApAnswer(Buffer, Length, &settings->BeaconPeriod, sizeof(ULONG), BytesWritten, BytesNeeded);
    case OID_DOT11_DTIM_PERIOD:
        return SoftApAnswer(Buffer, Length, &settings->DtimPeriod, sizeof(ULONG), BytesWritten, BytesNeeded);
    case OID_DOT11_CURRENT_CHANNEL:
    case OID_DOT11_CURRENT_FREQUENCY:
        // The channel comes from the proxy and not from the soft AP's settings, so it reports what
        // the proxy holds rather than the value last stored by a set.
        value = ProxyGetCurrentChannel(proxy, FALSE);
        return SoftApAnswer(Buffer, Length, &value, sizeof(value), BytesWritten, BytesNeeded);
    case OID_DOT11_AUTO_CONFIG_ENABLED:
        return SoftApAnswer(Buffer, Length, &SoftAp->Port->AutoConfig, sizeof(ULONG), BytesWritten, BytesNeeded);
    case OID_DOT11_DESIRED_SSID_LIST:
        NdisZeroMemory(&ssids, sizeof(ssids));
        SoftApWriteHeader(&ssids, DOT11_SSID_LIST_REVISION_1, sizeof(ssids));
        // An SSID length of 0 stands for no SSID configured and gives a list with both counts at
        // 0. The answer keeps its full one-entry size in either case, so the buffer needed does
        // not depend on the setting.
        if (security->DesiredSsid.uSSIDLength != 0) {
            ssids.uNumOfEntries = 1;
            ssids.uTotalNumOfEntries = 1;
            ssids.SSIDs[0] = security->DesiredSsid;
        }
        return SoftApAnswer(Buffer, Length, &ssids, sizeof(ssids), BytesWritten, BytesNeeded);
    case OID_DOT11_EXCLUDE_UNENCRYPTED:
        return SoftApAnswer(Buffer, Length, &security->ExcludeUnencrypted, sizeof(BOOLEAN), BytesWritten, BytesNeeded);
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM:
        return SoftApAnswerAlgorithm(Buffer, Length, security->AuthAlgorithm, BytesWritten, BytesNeeded);
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM:
        return SoftApAnswerAlgorithm(Buffer, Length, security->UnicastCipher, BytesWritten, BytesNeeded);
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM:
        return SoftApAnswerAlgorithm(Buffer, Length, security->MulticastCipher, BytesWritten, BytesNeeded);
    case OID_DOT11_CIPHER_DEFAULT_KEY_ID:
        return SoftApAnswer(Buffer, Length, &settings->DefaultKeyId, sizeof(ULONG), BytesWritten, BytesNeeded);
    case OID_DOT11_CURRENT_PHY_ID:
        value = ProxyGetCurrentPhyId(proxy);
        return SoftApAnswer(Buffer, Length, &value, sizeof(value), BytesWritten, BytesNeeded);
    case OID_DOT11_STATISTICS:
        if (Length < SOFTAP_STATISTICS_SIZE) {
            *BytesNeeded = SOFTAP_STATISTICS_SIZE;
            return NDIS_STATUS_INVALID_LENGTH;
        }
        // The whole buffer is cleared and the header written before the proxy fills in its
        // counters, so a field the proxy leaves alone reads as 0 instead of old buffer contents.
        NdisZeroMemory(Buffer, Length);
        SoftApWriteHeader(Buffer, 1, SOFTAP_STATISTICS_SIZE);
        status = ProxyGetStatistics(proxy, Buffer, Length, BytesWritten);
        if (status == NDIS_STATUS_SUCCESS) {
            *BytesWritten = SOFTAP_STATISTICS_SIZE;
        }
        return status;
    case OID_DOT11_WPS_ENABLED:
        return SoftApAnswer(Buffer, Length, &security->Wps, sizeof(BOOLEAN), BytesWritten, BytesNeeded);
    case OID_DOT11_AVAILABLE_CHANNEL_LIST:
    case OID_DOT11_AVAILABLE_FREQUENCY_LIST:
        if (Length < sizeof(ULONG)) {
            *BytesNeeded = sizeof(ULONG);
            return NDIS_STATUS_INVALID_LENGTH;
        }
        return STATUS_NOT_IMPLEMENTED;
    default:
        return SoftApQueryVariable(SoftAp, Oid, (PUCHAR)Buffer, Length, BytesWritten, BytesNeeded);
    }
}

// ---- Sets ------------------------------------------------------------------------------------------

static BOOLEAN SoftApIdle(PSOFTAP_PORT SoftAp)
{
    return (BOOLEAN)(SoftApGetState(SoftAp) == SOFTAP_STATE_IDLE);
}

static BOOLEAN SoftApRunning(PSOFTAP_PORT SoftAp)
{
    return (BOOLEAN)(SoftApGetState(SoftAp) == SOFTAP_STATE_RUNNING);
}

// Whether a set may run through the direct path, at up to DISPATCH_LEVEL:
// not those that wait for the hardware, read the port's pending request
// or may leave it pending, nor the port's packet filter, which is set at
// PASSIVE_LEVEL only.
static BOOLEAN SoftApDirectAllowed(NDIS_OID Oid)
{
    // This is a deny list, so a newly added OID is allowed at DISPATCH_LEVEL by default. Add it
    // here if its body can wait, needs PASSIVE_LEVEL or uses the port's pending request.
    switch (Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
    case OID_DOT11_START_AP_REQUEST:
    case OID_DOT11_CIPHER_DEFAULT_KEY:
    case OID_DOT11_DESIRED_PHY_LIST:
    case OID_DOT11_SCAN_REQUEST:
    case OID_DOT11_CURRENT_CHANNEL:
    case OID_DOT11_CURRENT_FREQUENCY:
        return FALSE;
    default:
        return TRUE;
    }
}

// A set of Size bytes: short buffers need Size.
static NDIS_STATUS SoftApFixedLength(ULONG Length, ULONG Size, PULONG Needed)
{
    *Needed = Size;
    return Length < Size ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
}

// The length rule of each set: *Needed is what the body reads. FALSE for
// an OID the soft AP does not own.
static BOOLEAN SoftApSetLength(NDIS_OID Oid, const UCHAR *Buffer, ULONG Length, PULONG Needed, PNDIS_STATUS Status)
{
    const DOT11_INCOMING_ASSOC_DECISION *decision;
    ULONGLONG end;

    // Runs before any other check and is the place where buffer sizes are established; the header
    // check and the bodies read the buffer without testing Length again. An OID that gains a body
    // in SoftApSetBody also needs a case here, or it is reported as not recognized before the body
    // is reached.
    switch (Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
    case OID_DOT11_BEACON_PERIOD:
    case OID_DOT11_DTIM_PERIOD:
    case OID_DOT11_CURRENT_CHANNEL:
    case OID_DOT11_CURRENT_FREQUENCY:
    case OID_DOT11_AUTO_CONFIG_ENABLED:
    case OID_DOT11_CIPHER_DEFAULT_KEY_ID:
    case OID_DOT11_CURRENT_PHY_ID:
        *Status = SoftApFixedLength(Length, sizeof(ULONG), Needed);
        return TRUE;
    case OID_DOT11_EXCLUDE_UNENCRYPTED:
    case OID_DOT11_WPS_ENABLED:
        *Status = SoftApFixedLength(Length, sizeof(BOOLEAN), Needed);
        return TRUE;
    case OID_DOT11_OPERATIONAL_RATE_SET:
        *Status = SoftApFixedLength(Length, sizeof(DOT11_RATE_SET), Needed);
        return TRUE;
    case OID_DOT11_SCAN_REQUEST:
        *Status = SoftApFixedLength(Length, SOFTAP_SCAN_REQUEST_MINIMUM, Needed);
        *Needed = Length;
        return TRUE;
    case OID_DOT11_PORT_STATE_NOTIFICATION:
    case OID_DOT11_DISASSOCIATE_PEER_REQUEST:
        *Status = SoftApFixedLength(Length, 12, Needed);
        return TRUE;
    case OID_DOT11_START_AP_REQUEST:
        *Needed = 0;
        *Status = NDIS_STATUS_SUCCESS;
        return TRUE;
    case OID_DOT11_INCOMING_ASSOCIATION_DECISION:
        *Status = SoftApFixedLength(Length, sizeof(DOT11_INCOMING_ASSOC_DECISION), Needed);
        if (*Status == NDIS_STATUS_SUCCESS) {
            decision = (const DOT11_INCOMING_ASSOC_DECISION *)Buffer;
            // The response IEs are optional, and their offset is looked at only when the length is
            // not 0. The requirement can only grow beyond the fixed structure: an offset of 40
            // with 20 bytes of IEs raises *Needed to 60, so a 50-byte buffer fails and is told 60.
            if (decision->uAssocResponseIEsLength != 0) {
                end = (ULONGLONG)decision->uAssocResponseIEsOffset + decision->uAssocResponseIEsLength;
                // The 64-bit end is compared before it is narrowed to a ULONG. No buffer could
                // hold such a range, so *Needed is 0 and the status is not the length error.
                if (end > MAXULONG) {
                    *Needed = 0;
                    *Status = STATUS_INTEGER_OVERFLOW;
                    return TRUE;
                }
                if (end > *Needed) {
                    *Needed = (ULONG)end;
                    *Status = Length < end ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
                }
            }
        }
        return TRUE;
    case OID_DOT11_DESIRED_SSID_LIST:
        *Status = SoftApValidateList(Buffer, Length, sizeof(DOT11_SSID_LIST), FIELD_OFFSET(DOT11_SSID_LIST, uNumOfEntries),
                                     sizeof(DOT11_SSID), Needed);
        return TRUE;
    case OID_DOT11_PRIVACY_EXEMPTION_LIST:
        *Status = SoftApValidateList(Buffer, Length, SOFTAP_LIST_HEAD,
                                     FIELD_OFFSET(DOT11_PRIVACY_EXEMPTION_LIST, uNumOfEntries),
                                     sizeof(DOT11_PRIVACY_EXEMPTION), Needed);
        return TRUE;
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM:
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM:
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM:
    case OID_DOT11_DESIRED_PHY_LIST:
        *Status = SoftApValidateList(Buffer, Length, sizeof(DOT11_AUTH_ALGORITHM_LIST),
                                     FIELD_OFFSET(DOT11_AUTH_ALGORITHM_LIST, uNumOfEntries), sizeof(ULONG), Needed);
        return TRUE;
    case OID_DOT11_CIPHER_DEFAULT_KEY:
        *Needed = sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE);
        // The fixed part must be present before usKeyLength can be read from it. The needed size
        // is then computed again to take in the whole key.
        if (Length < *Needed) {
            *Status = NDIS_STATUS_INVALID_LENGTH;
            return TRUE;
        }
        (VOID) SoftApListSize(FIELD_OFFSET(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey), 1,
                              ((const DOT11_CIPHER_DEFAULT_KEY_VALUE *)Buffer)->usKeyLength, Needed);
        *Status = Length < *Needed ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
        return TRUE;
    case OID_DOT11_CIPHER_KEY_MAPPING_KEY:
        *Status = SoftApValidateKeyMappingKeys((const DOT11_BYTE_ARRAY *)Buffer, Length, Needed);
        return TRUE;
    case OID_DOT11_ADDITIONAL_IE:
        *Status = SoftApValidateAdditionalIe((const DOT11_ADDITIONAL_IE *)Buffer, Length, Needed);
        return TRUE;
    default:
        return FALSE;
    }
}

// The header minimum of the sets that carry an object header; 0 for none.
static USHORT SoftApSetHeaderMinimum(NDIS_OID Oid)
{
    switch (Oid) {
    case OID_DOT11_DESIRED_SSID_LIST:
        return sizeof(DOT11_SSID_LIST);
    case OID_DOT11_PRIVACY_EXEMPTION_LIST:
        return sizeof(DOT11_PRIVACY_EXEMPTION_LIST);
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM:
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM:
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM:
    case OID_DOT11_DESIRED_PHY_LIST:
        return sizeof(DOT11_AUTH_ALGORITHM_LIST);
    case OID_DOT11_PORT_STATE_NOTIFICATION:
    case OID_DOT11_DISASSOCIATE_PEER_REQUEST:
        // Made up of the 4-byte object header, the 6-byte peer address and a last field that fits
        // in the remaining 2 bytes. It matches the length rule for these two OIDs in
        // SoftApSetLength, and the two must stay equal.
        return 12;
    case OID_DOT11_INCOMING_ASSOCIATION_DECISION:
        return sizeof(DOT11_INCOMING_ASSOC_DECISION);
    case OID_DOT11_ADDITIONAL_IE:
        return sizeof(DOT11_ADDITIONAL_IE);
    // The default key and key mapping sets also end here although they carry an object header;
    // their bodies call SoftApCheckHeader themselves.
    default:
        return 0;
    }
}

// The state gate of each set; STATUS_INVALID_DEVICE_STATE when closed.
static NDIS_STATUS SoftApSetGate(PSOFTAP_PORT SoftAp, NDIS_OID Oid)
{
    // The first group shapes the BSS and is open only while idle; the second acts on peers and is
    // open only while running. A BSS that is still starting is neither, so both groups are refused
    // then. OIDs in neither group pass in every state, and their bodies decide what the state
    // means.
    switch (Oid) {
    case OID_DOT11_OPERATIONAL_RATE_SET:
    case OID_DOT11_BEACON_PERIOD:
    case OID_DOT11_DTIM_PERIOD:
    case OID_DOT11_AUTO_CONFIG_ENABLED:
    case OID_DOT11_DESIRED_SSID_LIST:
    case OID_DOT11_EXCLUDE_UNENCRYPTED:
    case OID_DOT11_PRIVACY_EXEMPTION_LIST:
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM:
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM:
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM:
    case OID_DOT11_DESIRED_PHY_LIST:
    case OID_DOT11_START_AP_REQUEST:
        return SoftApIdle(SoftAp) ? NDIS_STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    case OID_DOT11_PORT_STATE_NOTIFICATION:
    case OID_DOT11_DISASSOCIATE_PEER_REQUEST:
    case OID_DOT11_INCOMING_ASSOCIATION_DECISION:
        return SoftApRunning(SoftAp) ? NDIS_STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    default:
        return NDIS_STATUS_SUCCESS;
    }
}

// Reads the value by copying, so the information buffer need not be aligned for a ULONG. The
// caller must already have checked that 4 bytes are there, which SoftApSetLength does for each OID
// that uses this.
static ULONG SoftApReadU32(const VOID *Buffer)
{
    ULONG value;

    NdisMoveMemory(&value, Buffer, sizeof(value));
    return value;
}

// The body of a set that passed its length, header and gate.
static NDIS_STATUS SoftApSetBody(PSOFTAP_PORT SoftAp, NDIS_OID Oid, PVOID Buffer, ULONG Length)
{
    PSOFTAP_SETTINGS settings = &SoftAp->Settings;
    PSOFTAP_ASSOC_MANAGER manager = &SoftAp->Manager;
    const DOT11_DISASSOCIATE_PEER_REQUEST *disassociate;
    const DOT11_PORT_STATE_NOTIFICATION *portState;

    switch (Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
        return PortSetPacketFilter(SoftAp->Port, SoftApReadU32(Buffer));
    case OID_DOT11_SCAN_REQUEST:
        // The scan is tied to the request id of the port's pending OID request, or to NULL when
        // there is none. This use of the pending request is a reason why SoftApDirectAllowed
        // refuses the OID.
        return SoftApAssocScan(manager, SoftAp->Port->PendingOidRequest != NULL
                                            ? SoftAp->Port->PendingOidRequest->RequestId
                                            : NULL,
                               Buffer, Length);
    case OID_DOT11_OPERATIONAL_RATE_SET:
        // The rate count comes from the caller while the structure holds a fixed array, so a count
        // above the array's size is refused before the manager sees it.
        if (((const DOT11_RATE_SET *)Buffer)->uRateSetLength > DOT11_RATE_SET_MAX_LENGTH) {
            return STATUS_INVALID_PARAMETER;
        }
        return SoftApAssocSetRateSet(manager, (const DOT11_RATE_SET *)Buffer);
    case OID_DOT11_BEACON_PERIOD:
        return SoftApSettingsSetBeaconPeriod(settings, SoftApReadU32(Buffer));
    case OID_DOT11_DTIM_PERIOD:
        return SoftApSettingsSetDtimPeriod(settings, SoftApReadU32(Buffer));
    case OID_DOT11_CURRENT_CHANNEL:
    case OID_DOT11_CURRENT_FREQUENCY:
        // Outside idle the set succeeds without an effect.
        if (!SoftApIdle(SoftAp)) {
            return NDIS_STATUS_SUCCESS;
        }
        return Oid == OID_DOT11_CURRENT_CHANNEL ? SoftApSettingsSetChannel(settings, SoftApReadU32(Buffer))
                                                : SoftApSettingsSetFrequency(settings, SoftApReadU32(Buffer));
    case OID_DOT11_AUTO_CONFIG_ENABLED:
        return SoftApSettingsSetAutoConfig(settings, SoftApReadU32(Buffer));
    case OID_DOT11_DESIRED_SSID_LIST:
        return SoftApAssocSetDesiredSsid(manager, (const DOT11_SSID_LIST *)Buffer);
    case OID_DOT11_EXCLUDE_UNENCRYPTED:
        return SoftApAssocSetExcludeUnencrypted(manager, *(const BOOLEAN *)Buffer);
    case OID_DOT11_PRIVACY_EXEMPTION_LIST:
        return SoftApAssocSetExemptionList(manager, (const DOT11_PRIVACY_EXEMPTION_LIST *)Buffer);
    case OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM:
        return SoftApAssocSetAuthAlgorithm(manager, (const DOT11_AUTH_ALGORITHM_LIST *)Buffer);
    case OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM:
        return SoftApAssocSetUnicastCipher(manager, (const DOT11_CIPHER_ALGORITHM_LIST *)Buffer);
    case OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM:
        return SoftApAssocSetMulticastCipher(manager, (const DOT11_CIPHER_ALGORITHM_LIST *)Buffer);
    case OID_DOT11_CIPHER_DEFAULT_KEY_ID:
        return SoftApSettingsSetDefaultKeyId(settings, SoftApReadU32(Buffer));
    case OID_DOT11_CIPHER_DEFAULT_KEY:
        return SoftApSetDefaultKey(SoftAp, (const DOT11_CIPHER_DEFAULT_KEY_VALUE *)Buffer);
    case OID_DOT11_CIPHER_KEY_MAPPING_KEY:
        return SoftApSetKeyMappingKeys(SoftAp, (const DOT11_BYTE_ARRAY *)Buffer);
    case OID_DOT11_DESIRED_PHY_LIST:
        return SoftApSettingsSetDesiredPhyList(settings, (const DOT11_PHY_ID_LIST *)Buffer);
    case OID_DOT11_CURRENT_PHY_ID:
        return SoftApSettingsSetPhyId(settings, SoftApReadU32(Buffer));
    case OID_DOT11_PORT_STATE_NOTIFICATION:
        portState = (const DOT11_PORT_STATE_NOTIFICATION *)Buffer;
        return SoftApAssocSetPortState(manager, portState->PeerMac, portState->bOpen);
    case OID_DOT11_WPS_ENABLED:
        return SoftApAssocSetWps(manager, *(const BOOLEAN *)Buffer);
    case OID_DOT11_START_AP_REQUEST:
        return SoftApStartBss(SoftAp);
    case OID_DOT11_DISASSOCIATE_PEER_REQUEST:
        disassociate = (const DOT11_DISASSOCIATE_PEER_REQUEST *)Buffer;
        return SoftApAssocDisassociatePeers(manager, disassociate->PeerMacAddr, disassociate->usReason);
    case OID_DOT11_INCOMING_ASSOCIATION_DECISION:
        return SoftApAssocSetDecision(manager, (const DOT11_INCOMING_ASSOC_DECISION *)Buffer);
    case OID_DOT11_ADDITIONAL_IE:
        return SoftApSettingsSetAdditionalIe(settings, (const DOT11_ADDITIONAL_IE *)Buffer);
    default:
        return NDIS_STATUS_NOT_RECOGNIZED;
    }
}

// Shared by the normal and the direct handler, so it can run at DISPATCH_LEVEL and has no
// PAGED_CODE, unlike the query and method functions. Both counts are cleared first and can be read
// after any status.
_Use_decl_annotations_
NDIS_STATUS SoftApSetInformation(PSOFTAP_PORT SoftAp, NDIS_OID Oid, PVOID Buffer, ULONG Length, PULONG BytesRead,
                                 PULONG BytesNeeded, BOOLEAN Direct)
{
    USHORT headerMinimum;
    ULONG needed = 0;
    NDIS_STATUS status;

    *BytesRead = 0;
    *BytesNeeded = 0;
    // On FALSE the status variable has not been written, so this return must come before anything
    // looks at it.
    if (!SoftApSetLength(Oid, (const UCHAR *)Buffer, Length, &needed, &status)) {
        return NDIS_STATUS_NOT_RECOGNIZED;
    }
    // Tested before the length result, so a refused OID gives the same answer on the direct path
    // whatever its buffer looks like.
    if (Direct && !SoftApDirectAllowed(Oid)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // A needed size is reported only when a larger buffer would help. Malformed counts or
        // overflowing offsets leave *BytesNeeded at 0.
        if (status == NDIS_STATUS_INVALID_LENGTH) {
            *BytesNeeded = needed;
        }
        return status;
    }
    headerMinimum = SoftApSetHeaderMinimum(Oid);
    if (headerMinimum != 0) {
        status = SoftApCheckHeader(Buffer, headerMinimum);
        if (status != NDIS_STATUS_SUCCESS) {
            return status;
        }
    }
    // The gate comes after the length and header checks, so a malformed request is reported as
    // malformed even when the state would have refused it too.
    status = SoftApSetGate(SoftAp, Oid);
    if (status == NDIS_STATUS_SUCCESS) {
        status = SoftApSetBody(SoftAp, Oid, Buffer, Length);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        *BytesRead = needed;
    }
    return status;
}

// ---- Methods --------------------------------------------------------------------------------------

// The reset: answers reset-confirm, frees the IEs, stops a BSS that runs or
// starts, resets the proxy and restores the security defaults. The BSS is
// stopped before the proxy's reset begins, so that the clients'
// deauthentications still reach the air.
static NDIS_STATUS SoftApReset(PSOFTAP_PORT SoftAp, const DOT11_RESET_REQUEST *Request, PDOT11_STATUS_INDICATION Answer)
{
    PHW_PROXY proxy = SoftAp->Port->Proxy;
    LONG state = SoftApGetState(SoftAp);
    NDIS_STATUS status;

    Answer->uStatusType = DOT11_STATUS_RESET_CONFIRM;
    Answer->ndisStatus = NDIS_STATUS_SUCCESS;
    // Only a combined PHY and MAC reset is carried out. The test comes before any teardown, so
    // another reset type leaves the IEs, the BSS and the security settings as they were.
    if (Request->dot11ResetType != dot11_reset_type_phy_and_mac) {
        return NDIS_STATUS_INVALID_DATA;
    }
    SoftApSettingsFreeIes(&SoftAp->Settings);
    if (state == SOFTAP_STATE_STARTING || state == SOFTAP_STATE_RUNNING) {
        (VOID) SoftApStopBss(SoftAp);
    }
    status = ProxyBeginReset(proxy, (PVOID)Request);
    // If the proxy cannot begin its reset, the IEs are already gone and the BSS has been told to
    // stop, but the security defaults are not restored and ProxyEndReset is not called. Begin and
    // end stay paired.
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    SoftApAssocResetDefaults(&SoftAp->Manager);
    return ProxyEndReset(proxy);
}

// Handles the reset request alone. For another OID it returns before touching the request's
// counts, so the generic port handler receives the request unchanged.
_Use_decl_annotations_
NDIS_STATUS SoftApMethodRequest(PSOFTAP_PORT SoftAp, PNDIS_OID_REQUEST OidRequest)
{
    DOT11_RESET_REQUEST request;
    NDIS_STATUS status;

    PAGED_CODE();

    if (OidRequest->DATA.METHOD_INFORMATION.Oid != OID_DOT11_RESET_REQUEST) {
        return NDIS_STATUS_NOT_RECOGNIZED;
    }
    OidRequest->DATA.METHOD_INFORMATION.BytesWritten = 0;
    OidRequest->DATA.METHOD_INFORMATION.BytesRead = 0;
    // The same information buffer carries the request in and the confirmation out, so it has to be
    // large enough for both. The output size is tested first; if both are too small, the caller
    // first learns the size of the status indication.
    if (OidRequest->DATA.METHOD_INFORMATION.OutputBufferLength < sizeof(DOT11_STATUS_INDICATION)) {
        OidRequest->DATA.METHOD_INFORMATION.BytesNeeded = sizeof(DOT11_STATUS_INDICATION);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (OidRequest->DATA.METHOD_INFORMATION.InputBufferLength < sizeof(DOT11_RESET_REQUEST)) {
        OidRequest->DATA.METHOD_INFORMATION.BytesNeeded = sizeof(DOT11_RESET_REQUEST);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    OidRequest->DATA.METHOD_INFORMATION.BytesRead = sizeof(DOT11_RESET_REQUEST);
    // The request is copied to the stack because SoftApReset writes its answer to the start of
    // this same buffer before it reads the reset type. Without the copy the answer would overwrite
    // the request.
    NdisMoveMemory(&request, OidRequest->DATA.METHOD_INFORMATION.InformationBuffer, sizeof(request));
    status = SoftApReset(SoftAp, &request, (PDOT11_STATUS_INDICATION)OidRequest->DATA.METHOD_INFORMATION.InformationBuffer);
    // The confirmation is already in the buffer by the time the reset can fail, but BytesWritten
    // stays 0 on failure, so it is not reported as output.
    if (status == NDIS_STATUS_SUCCESS) {
        OidRequest->DATA.METHOD_INFORMATION.BytesWritten = sizeof(DOT11_STATUS_INDICATION);
    }
    return status;
}

// ---- The handler slots ----------------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS SoftApOidRequest(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    NDIS_STATUS status;
    ULONG done;
    ULONG needed;

    PAGED_CODE();

    switch (OidRequest->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        status = SoftApQueryInformation(softAp, OidRequest->DATA.QUERY_INFORMATION.Oid,
                                        OidRequest->DATA.QUERY_INFORMATION.InformationBuffer,
                                        OidRequest->DATA.QUERY_INFORMATION.InformationBufferLength, &done, &needed);
        // The counts are stored only when the soft AP owns the OID. Otherwise the port handler
        // below gets the request as it arrived and fills it in itself.
        if (status != NDIS_STATUS_NOT_RECOGNIZED) {
            OidRequest->DATA.QUERY_INFORMATION.BytesWritten = done;
            OidRequest->DATA.QUERY_INFORMATION.BytesNeeded = needed;
        }
        break;
    case NdisRequestSetInformation:
        status = SoftApSetInformation(softAp, OidRequest->DATA.SET_INFORMATION.Oid,
                                      OidRequest->DATA.SET_INFORMATION.InformationBuffer,
                                      OidRequest->DATA.SET_INFORMATION.InformationBufferLength, &done, &needed, FALSE);
        if (status != NDIS_STATUS_NOT_RECOGNIZED) {
            OidRequest->DATA.SET_INFORMATION.BytesRead = done;
            OidRequest->DATA.SET_INFORMATION.BytesNeeded = needed;
        }
        break;
    case NdisRequestMethod:
        status = SoftApMethodRequest(softAp, OidRequest);
        break;
    default:
        status = NDIS_STATUS_NOT_RECOGNIZED;
        break;
    }
    // Every branch above uses this status to decline, so the soft AP's cases take precedence and
    // the generic port handler sees only what they leave over.
    if (status == NDIS_STATUS_NOT_RECOGNIZED) {
        status = PortOidRequest(Port, OidRequest);
    }
    return status;
}

_Use_decl_annotations_
NDIS_STATUS SoftApDirectOidRequest(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    PSOFTAP_PORT softAp = (PSOFTAP_PORT)Port->TypeContext;
    // This default is the answer for queries, methods and other request types, since only sets are
    // served on the direct path.
    NDIS_STATUS status = STATUS_NOT_SUPPORTED;
    ULONG done;
    ULONG needed;

    // Enter and leave bracket all the work on the soft AP and must stay balanced. The function has
    // a single exit for that reason; a return added in between would skip the leave.
    SoftApEnterCall(softAp);
    if (OidRequest->RequestType == NdisRequestSetInformation) {
        status = SoftApSetInformation(softAp, OidRequest->DATA.SET_INFORMATION.Oid,
                                      OidRequest->DATA.SET_INFORMATION.InformationBuffer,
                                      OidRequest->DATA.SET_INFORMATION.InformationBufferLength, &done, &needed, TRUE);
        // Unlike SoftApOidRequest, nothing here falls back to the port handler: an unknown OID is
        // returned as not recognized, with the request's counts left untouched.
        if (status != NDIS_STATUS_NOT_RECOGNIZED) {
            OidRequest->DATA.SET_INFORMATION.BytesRead = done;
            OidRequest->DATA.SET_INFORMATION.BytesNeeded = needed;
        }
    }
    SoftApLeaveCall(softAp);
    return status;
}
