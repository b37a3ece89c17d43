// Common port OID handler: the general, 802.3 and Native 802.11 OIDs that do
// not depend on the port type, answered with fixed values or with what the
// port's proxy gives, and the few sets applied through the proxy; and the
// two lookups in the device's list of supported PHY types.
#include "port/port_oid.h"

#include "sharing/proxy_interface.h"

// Fixed answers.
#define PORT_OID_MAXIMUM_FRAME_SIZE  2318u
#define PORT_OID_MAXIMUM_TOTAL_SIZE  2342u        // also the transmit and receive block sizes
#define PORT_OID_DRIVER_VERSION      0x00010000u  // 1.0
#define PORT_OID_FRAME_COUNT         2000u        // transmitted and received frames
#define PORT_OID_MAXIMUM_LIST_SIZE   32u          // multicast addresses
#define PORT_OID_SUPPORTED_STATISTICS                                               \
    (NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS | NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR | \
     NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR)

// Set limits.
#define PORT_OID_BEACON_PERIOD_MAX          65535u
// Both ends of the range are accepted, because PortSetRangedValue refuses only values below the
// minimum or above the maximum: 256 and 2346 pass, while 255 and 2347 are refused.
#define PORT_OID_FRAGMENTATION_MIN          256u
#define PORT_OID_FRAGMENTATION_MAX          2346u
#define PORT_OID_RTS_THRESHOLD_MAX          2347u
#define PORT_OID_MULTICAST_ADDRESS_LENGTH   6u
// 32 addresses of 6 bytes give 192 bytes, the longest list PortSetMulticastList hands on.
#define PORT_OID_MULTICAST_LIST_MAX_LENGTH  (PORT_OID_MAXIMUM_LIST_SIZE * PORT_OID_MULTICAST_ADDRESS_LENGTH)

// Entries of the supported PHY types the lookups make room for: the device
// reports one.
#define PORT_OID_PHY_TYPES_ROOM 1u

// The header of the lists that carry entries after two counts.
#define PORT_OID_LIST_HEADER_LENGTH (2 * sizeof(ULONG))

// ---- Query helpers --------------------------------------------------------------------

// Whether the buffer holds an answer of Size bytes; if not, what is needed.
static BOOLEAN PortOidRoomFor(ULONG Length, ULONG Size, PULONG BytesNeeded, PNDIS_STATUS Status)
{
    // An exact fit passes. On success neither output is touched, so callers must start their
    // status at NDIS_STATUS_SUCCESS. On failure *BytesWritten is not touched either; it reads 0
    // because PortQueryInformation cleared it before calling a helper.
    if (Length < Size) {
        *BytesNeeded = Size;
        *Status = NDIS_STATUS_BUFFER_OVERFLOW;
        return FALSE;
    }
    return TRUE;
}

// A fixed-size answer copied whole.
static NDIS_STATUS PortOidAnswer(PVOID Buffer, ULONG Length, const VOID *Value, ULONG Size, PULONG BytesWritten,
                                 PULONG BytesNeeded)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    // The copy is all or nothing: a ULONG asked for with a 2-byte buffer copies no bytes, sets
    // *BytesNeeded to 4 and returns NDIS_STATUS_BUFFER_OVERFLOW.
    if (PortOidRoomFor(Length, Size, BytesNeeded, &status)) {
        NdisMoveMemory(Buffer, Value, Size);
        *BytesWritten = Size;
    }
    return status;
}

static NDIS_STATUS PortOidAnswerUlong(PVOID Buffer, ULONG Length, ULONG Value, PULONG BytesWritten,
                                      PULONG BytesNeeded)
{
    // Value is this function's own copy of the argument, so its address stays valid for the whole
    // of the copy in PortOidAnswer.
    return PortOidAnswer(Buffer, Length, &Value, sizeof(Value), BytesWritten, BytesNeeded);
}

// The answer is a single byte, so a 1-byte buffer is enough and a caller with a ULONG gets just
// its first byte written.
static NDIS_STATUS PortOidAnswerBoolean(PVOID Buffer, ULONG Length, BOOLEAN Value, PULONG BytesWritten,
                                        PULONG BytesNeeded)
{
    return PortOidAnswer(Buffer, Length, &Value, sizeof(Value), BytesWritten, BytesNeeded);
}

static VOID PortOidSetHeader(PNDIS_OBJECT_HEADER Header, USHORT Size)
{
    Header->Type = NDIS_OBJECT_TYPE_DEFAULT;
    // The revision is fixed at 1 to match the ..._REVISION_1 sizes that the callers pass as Size.
    // A caller that moves to a later structure revision has to change both together, or the header
    // will describe a layout that the bytes do not have.
    Header->Revision = 1;
    Header->Size = Size;
}

// An answer whose bytes the proxy does not fill: Size bytes zeroed, then
// the proxy's getter (which adds nothing) and its status.
typedef NDIS_STATUS (*PORT_OID_PROXY_GETTER)(PHW_PROXY Proxy, PVOID Buffer, ULONG Length);

static NDIS_STATUS PortOidAnswerZeroed(PPORT Port, PVOID Buffer, ULONG Length, ULONG Size,
                                       PORT_OID_PROXY_GETTER Getter, PULONG BytesWritten, PULONG BytesNeeded)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    if (PortOidRoomFor(Length, Size, BytesNeeded, &status)) {
        // The clearing is what gives the answer its content. Without it, the Size bytes reported
        // as written would carry whatever the buffer held before the request.
        NdisZeroMemory(Buffer, Size);
        // The getter is given Size and not the caller's Length, so it is told of no more than the
        // cleared part. Its status becomes the result, but *BytesWritten is set to Size whatever
        // that status is.
        status = Getter(Port->Proxy, Buffer, Size);
        *BytesWritten = Size;
    }
    return status;
}

// A list of 8-byte entries after two counts (antennas, diversity selection,
// regulatory domains): the whole buffer zeroed, then the proxy's getter.
static NDIS_STATUS PortOidAnswerList(PPORT Port, PVOID Buffer, ULONG Length, PORT_OID_PROXY_GETTER Getter,
                                     PULONG BytesWritten, PULONG BytesNeeded)
{
    // Each entry adds 8 bytes to the 8-byte header. With counts of 1 and 2, *BytesWritten becomes
    // 8 + 8 = 16 and *BytesNeeded 8 + 16 = 24.
    const ULONG entrySize = 8;
    // This points into the answer itself: the first ULONG counts the entries present and the
    // second the entries there are in total. Both must be read after the getter has run.
    PULONG counts = (PULONG)Buffer;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    // Room for the two counts is all that is required here. A buffer with no space for entries
    // still gets an answer, and the caller learns the full size from *BytesNeeded.
    if (PortOidRoomFor(Length, PORT_OID_LIST_HEADER_LENGTH, BytesNeeded, &status)) {
        // The counts are read back below even if the getter leaves them alone or fails. Cleared
        // counts then give 8 bytes for both lengths instead of a size worked out from old buffer
        // contents.
        NdisZeroMemory(Buffer, Length);
        status = Getter(Port->Proxy, Buffer, Length);
        *BytesWritten = PORT_OID_LIST_HEADER_LENGTH + entrySize * counts[0];
        *BytesNeeded = PORT_OID_LIST_HEADER_LENGTH + entrySize * counts[1];
    }
    return status;
}

static NDIS_STATUS PortQueryInterruptModeration(PVOID Buffer, ULONG Length, PULONG BytesWritten, PULONG BytesNeeded)
{
    PNDIS_INTERRUPT_MODERATION_PARAMETERS parameters = (PNDIS_INTERRUPT_MODERATION_PARAMETERS)Buffer;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    if (PortOidRoomFor(Length, NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1, BytesNeeded, &status)) {
        // The whole buffer is cleared, not just the part reported as written, so bytes after the
        // revision 1 structure are 0 as well.
        NdisZeroMemory(Buffer, Length);
        PortOidSetHeader(&parameters->Header, NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1);
        parameters->Flags = 0;
        // This agrees with the set of the same OID, which checks the parameters and accepts them
        // without applying anything.
        parameters->InterruptModeration = NdisInterruptModerationUnknown;
        *BytesWritten = NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
    }
    return status;
}

static NDIS_STATUS PortQueryLinkParameters(PVOID Buffer, ULONG Length, PULONG BytesWritten, PULONG BytesNeeded)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    if (PortOidRoomFor(Length, NDIS_SIZEOF_LINK_PARAMETERS_REVISION_1, BytesNeeded, &status)) {
        NdisZeroMemory(Buffer, Length);
        // The header is the one part filled in. All link settings that follow it are answered as
        // the zeros written just before, so the clearing must come first.
        PortOidSetHeader(&((PNDIS_LINK_PARAMETERS)Buffer)->Header, NDIS_SIZEOF_LINK_PARAMETERS_REVISION_1);
        *BytesWritten = NDIS_SIZEOF_LINK_PARAMETERS_REVISION_1;
    }
    return status;
}

static NDIS_STATUS PortQueryStatistics(PVOID Buffer, ULONG Length, PULONG BytesWritten, PULONG BytesNeeded)
{
    NDIS_STATISTICS_INFO statistics;

    // The structure is built on the stack and copied at the end, so the length test is left to
    // PortOidAnswer. No counter is filled in after this, which means that the ones announced in
    // SupportedStatistics are reported as 0.
    NdisZeroMemory(&statistics, sizeof(statistics));
    PortOidSetHeader(&statistics.Header, NDIS_SIZEOF_STATISTICS_INFO_REVISION_1);
    statistics.SupportedStatistics = PORT_OID_SUPPORTED_STATISTICS;
    // The same size constant is used for the header and for the copy, so the length a caller reads
    // in the header matches the bytes it received.
    return PortOidAnswer(Buffer, Length, &statistics, NDIS_SIZEOF_STATISTICS_INFO_REVISION_1, BytesWritten,
                         BytesNeeded);
}

static NDIS_STATUS PortQueryCurrentOperationMode(PPORT Port, PVOID Buffer, ULONG Length, PULONG BytesWritten,
                                                 PULONG BytesNeeded)
{
    DOT11_CURRENT_OPERATION_MODE mode;

    // Both fields are assigned because the structure is not cleared first and is copied whole; a
    // field left out would send stack contents to the caller.
    mode.uReserved = 0;
    mode.uCurrentOpMode = Port->OperationMode;
    return PortOidAnswer(Buffer, Length, &mode, sizeof(mode), BytesWritten, BytesNeeded);
}

static NDIS_STATUS PortQueryOperationModeCapability(PPORT Port, PVOID Buffer, ULONG Length, PULONG BytesWritten,
                                                    PULONG BytesNeeded)
{
    DOT11_OPERATION_MODE_CAPABILITY capability;

    // The proxy's status is discarded and the answer is sent regardless. Clearing first means that
    // fields the proxy does not fill are reported as 0 and not as leftover stack bytes.
    NdisZeroMemory(&capability, sizeof(capability));
    (VOID)ProxyGetOperationModeCapability(Port->Proxy, &capability);
    return PortOidAnswer(Buffer, Length, &capability, sizeof(capability), BytesWritten, BytesNeeded);
}

static NDIS_STATUS PortQuerySupportedPowerLevels(PPORT Port, PVOID Buffer, ULONG Length, PULONG BytesWritten,
                                                 PULONG BytesNeeded)
{
    PDOT11_SUPPORTED_POWER_LEVELS levels = (PDOT11_SUPPORTED_POWER_LEVELS)Buffer;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    // Room for the complete structure is required, although *BytesWritten covers just the count
    // and the levels present: 4 bytes when there are none, since 4 + 4 * 0 = 4.
    if (PortOidRoomFor(Length, sizeof(DOT11_SUPPORTED_POWER_LEVELS), BytesNeeded, &status)) {
        // The count has to be set before the proxy call because it is read back to work out
        // *BytesWritten, and the caller's buffer may start with any value.
        levels->uNumOfSupportedPowerLevels = 0;
        // The proxy adds no levels.
        (VOID)ProxyGetCountryString(Port->Proxy, Buffer, Length);
        *BytesWritten = sizeof(ULONG) + sizeof(ULONG) * levels->uNumOfSupportedPowerLevels;
    }
    return status;
}

static NDIS_STATUS PortQueryDataRateMappingTable(PPORT Port, PVOID Buffer, ULONG Length, PULONG BytesWritten,
                                                 PULONG BytesNeeded)
{
    PDOT11_DATA_RATE_MAPPING_TABLE table = (PDOT11_DATA_RATE_MAPPING_TABLE)Buffer;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    if (PortOidRoomFor(Length, sizeof(DOT11_DATA_RATE_MAPPING_TABLE), BytesNeeded, &status)) {
        // The entry count is read back after the proxy call to compute the length, so it must
        // start at 0. If the proxy adds no entries, the answer is reported as the part before
        // DataRateMappingEntries and nothing more.
        NdisZeroMemory(Buffer, Length);
        PortOidSetHeader(&table->Header, DOT11_SIZEOF_DATA_RATE_MAPPING_TABLE_REVISION_1);
        status = ProxyGetDataRateMappingTable(Port->Proxy, Buffer, Length);
        *BytesWritten = FIELD_OFFSET(DOT11_DATA_RATE_MAPPING_TABLE, DataRateMappingEntries) +
                        sizeof(DOT11_DATA_RATE_MAPPING_ENTRY) * table->uDataRateMappingLength;
        *BytesNeeded = *BytesWritten;
    }
    return status;
}

// Both counts are cleared before the switch, and the branches rely on it: a helper that refuses a
// short buffer writes only *BytesNeeded, and an unknown OID leaves both at 0. A new branch that
// fills the buffer has to set *BytesWritten itself or pass the pointer to something that does.
_Use_decl_annotations_
NDIS_STATUS PortQueryInformation(PPORT Port, NDIS_OID Oid, PVOID InformationBuffer, ULONG InformationBufferLength,
                                 PULONG BytesWritten, PULONG BytesNeeded)
{
    PVOID buffer = InformationBuffer;
    ULONG length = InformationBufferLength;
    PHW_PROXY proxy = Port->Proxy;
    NDIS_STATUS status;

    // In checked builds this asserts that the IRQL is low enough for pageable code to run, in line
    // with the PASSIVE_LEVEL requirement of the declaration.
    PAGED_CODE();

    *BytesWritten = 0;
    *BytesNeeded = 0;

    switch (Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
        // The filter comes from the port's own field and not from the proxy, so it is answered
        // separately for each port.
        return PortOidAnswerUlong(buffer, length, Port->PacketFilter, BytesWritten, BytesNeeded);
    case OID_GEN_CURRENT_LOOKAHEAD:
        return PortOidAnswerUlong(buffer, length, ProxyGetCurrentPhyId(proxy), BytesWritten, BytesNeeded);
    case OID_GEN_HARDWARE_STATUS:
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
    case OID_GEN_RECEIVE_BUFFER_SPACE:
    case OID_DOT11_MAX_TRANSMIT_MSDU_LIFETIME:
    case OID_DOT11_MAX_RECEIVE_LIFETIME:
    case OID_DOT11_RF_USAGE:
        return PortOidAnswerUlong(buffer, length, (ULONG)ProxyReturnZero(proxy), BytesWritten, BytesNeeded);
    case OID_GEN_MAXIMUM_FRAME_SIZE:
        return PortOidAnswerUlong(buffer, length, PORT_OID_MAXIMUM_FRAME_SIZE, BytesWritten, BytesNeeded);
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        return PortOidAnswerUlong(buffer, length, PORT_OID_MAXIMUM_TOTAL_SIZE, BytesWritten, BytesNeeded);
    case OID_GEN_VENDOR_ID:
        return PortOidAnswerUlong(buffer, length, ProxyGetVendorId(proxy), BytesWritten, BytesNeeded);
    case OID_GEN_VENDOR_DESCRIPTION:
        return ProxyGetVendorDescription(proxy, buffer, length);
    case OID_GEN_VENDOR_DRIVER_VERSION:
        return PortOidAnswerUlong(buffer, length, PORT_OID_DRIVER_VERSION, BytesWritten, BytesNeeded);
    case OID_GEN_SUPPORTED_GUIDS:
        // Success with both counts still 0 tells the caller that the list is empty; the buffer is
        // not touched.
        return NDIS_STATUS_SUCCESS;
    case OID_GEN_INTERRUPT_MODERATION:
        return PortQueryInterruptModeration(buffer, length, BytesWritten, BytesNeeded);
    case OID_GEN_LINK_PARAMETERS:
        return PortQueryLinkParameters(buffer, length, BytesWritten, BytesNeeded);
    case OID_GEN_XMIT_OK:
    case OID_GEN_RCV_OK:
        return PortOidAnswerUlong(buffer, length, PORT_OID_FRAME_COUNT, BytesWritten, BytesNeeded);
    case OID_GEN_STATISTICS:
        return PortQueryStatistics(buffer, length, BytesWritten, BytesNeeded);

    case OID_802_3_CURRENT_ADDRESS:
    case OID_DOT11_CURRENT_ADDRESS:
    case OID_DOT11_MAC_ADDRESS:
    case OID_DOT11_STATION_ID:
        // The port's own address: the one its MAC slot, the packet filter
        // and every frame the driver builds use.
        return PortOidAnswer(buffer, length, ProxyGetMacAddress(proxy), sizeof(DOT11_MAC_ADDRESS), BytesWritten,
                             BytesNeeded);
    case OID_DOT11_PERMANENT_ADDRESS:
        return PortOidAnswer(buffer, length, ProxyGetPermanentAddress(proxy), sizeof(DOT11_MAC_ADDRESS),
                             BytesWritten, BytesNeeded);
    case OID_802_3_MULTICAST_LIST:
    case OID_DOT11_MULTICAST_LIST:
        return ProxyGetMulticastList(proxy, buffer, length);
    case OID_DOT11_MAXIMUM_LIST_SIZE:
        return PortOidAnswerUlong(buffer, length, PORT_OID_MAXIMUM_LIST_SIZE, BytesWritten, BytesNeeded);

    case OID_DOT11_CURRENT_OPERATION_MODE:
        return PortQueryCurrentOperationMode(Port, buffer, length, BytesWritten, BytesNeeded);
    case OID_DOT11_OPERATION_MODE_CAPABILITY:
        return PortQueryOperationModeCapability(Port, buffer, length, BytesWritten, BytesNeeded);
    case OID_DOT11_OPTIONAL_CAPABILITY:
    case OID_DOT11_CURRENT_OPTIONAL_CAPABILITY:
        // Neither option is supported: every field 0.
        status = NDIS_STATUS_SUCCESS;
        // The room check is used directly because there is no value to copy, only zeros to write.
        // The status must be set beforehand, since the check writes it just on failure.
        if (PortOidRoomFor(length, sizeof(DOT11_OPTIONAL_CAPABILITY), BytesNeeded, &status)) {
            NdisZeroMemory(buffer, sizeof(DOT11_OPTIONAL_CAPABILITY));
            *BytesWritten = sizeof(DOT11_OPTIONAL_CAPABILITY);
        }
        return status;
    case OID_DOT11_NIC_POWER_STATE:
        return PortOidAnswerBoolean(buffer, length, ProxyGetNicPowerState(proxy, 0), BytesWritten, BytesNeeded);

    case OID_DOT11_MPDU_MAX_LENGTH:
    case OID_DOT11_BEACON_PERIOD:
    case OID_DOT11_RTS_THRESHOLD:
    case OID_DOT11_SHORT_RETRY_LIMIT:
    case OID_DOT11_LONG_RETRY_LIMIT:
    case OID_DOT11_FRAGMENTATION_THRESHOLD:
    case OID_DOT11_CURRENT_REG_DOMAIN:
        return PortOidAnswerUlong(buffer, length, ProxyGetCurrentPhyId(proxy), BytesWritten, BytesNeeded);
    case OID_DOT11_CURRENT_CHANNEL:
    case OID_DOT11_CURRENT_FREQUENCY:
    case OID_DOT11_CCA_MODE_SUPPORTED:
    case OID_DOT11_CURRENT_CCA_MODE:
    case OID_DOT11_ED_THRESHOLD:
    case OID_DOT11_CURRENT_TX_POWER_LEVEL:
    case OID_DOT11_FREQUENCY_BANDS_SUPPORTED:
        return PortOidAnswerUlong(buffer, length,
                                  ProxyGetCurrentChannel(proxy, (BOOLEAN)(Oid == OID_DOT11_CURRENT_FREQUENCY)),
                                  BytesWritten, BytesNeeded);
    case OID_DOT11_TEMP_TYPE:
    case OID_DOT11_DIVERSITY_SUPPORT:
        // The comparison doubles as the attribute selector: it gives 0 for OID_DOT11_TEMP_TYPE and
        // 1 for OID_DOT11_DIVERSITY_SUPPORT. A third OID added to these labels would also give 0,
        // so it would need its own selector.
        return PortOidAnswerUlong(buffer, length, ProxyGetPhyAttribute(proxy, (UCHAR)(Oid == OID_DOT11_DIVERSITY_SUPPORT)),
                                  BytesWritten, BytesNeeded);
    case OID_DOT11_CF_POLLABLE:
        return PortOidAnswerBoolean(buffer, length, ProxyIsCfPollable(proxy), BytesWritten, BytesNeeded);
    case OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED:
    case OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED:
        return PortOidAnswerBoolean(buffer, length, ProxyGetMultiDomainCapability(proxy), BytesWritten, BytesNeeded);
    case OID_DOT11_SHORT_PREAMBLE_OPTION_IMPLEMENTED:
    case OID_DOT11_PBCC_OPTION_IMPLEMENTED:
    case OID_DOT11_CHANNEL_AGILITY_PRESENT:
    case OID_DOT11_CHANNEL_AGILITY_ENABLED:
    case OID_DOT11_ERP_PBCC_OPTION_IMPLEMENTED:
    case OID_DOT11_ERP_PBCC_OPTION_ENABLED:
    case OID_DOT11_DSSS_OFDM_OPTION_IMPLEMENTED:
    case OID_DOT11_DSSS_OFDM_OPTION_ENABLED:
    case OID_DOT11_SHORT_SLOT_TIME_OPTION_IMPLEMENTED:
    case OID_DOT11_SHORT_SLOT_TIME_OPTION_ENABLED:
        // The OID itself is passed on, so the proxy can tell these options apart and they can
        // share one branch.
        return PortOidAnswerBoolean(buffer, length, ProxyGetPhyOption(proxy, Oid), BytesWritten, BytesNeeded);

    case OID_DOT11_COUNTRY_STRING:
        return PortOidAnswerZeroed(Port, buffer, length, sizeof(DOT11_COUNTRY_OR_REGION_STRING), ProxyGetCountryString,
                                   BytesWritten, BytesNeeded);
    case OID_DOT11_OPERATIONAL_RATE_SET:
        // The length and both count pointers are handed over, so for this OID the proxy does the
        // size accounting that the helpers above do for others.
        return ProxyGetOperationalRateSet(proxy, (PDOT11_RATE_SET)buffer, length, BytesWritten, BytesNeeded);
    case OID_DOT11_SUPPORTED_DATA_RATES_VALUE:
        return PortOidAnswerZeroed(Port, buffer, length, sizeof(DOT11_SUPPORTED_DATA_RATES_VALUE_V2),
                                   ProxyGetSupportedDataRates, BytesWritten, BytesNeeded);
    case OID_DOT11_SUPPORTED_PHY_TYPES:
        return ProxyGetSupportedPhyTypes(proxy, (PDOT11_SUPPORTED_PHY_TYPES)buffer, length, BytesWritten,
                                         BytesNeeded);
    case OID_DOT11_SUPPORTED_POWER_LEVELS:
        return PortQuerySupportedPowerLevels(Port, buffer, length, BytesWritten, BytesNeeded);
    case OID_DOT11_SUPPORTED_TX_ANTENNA:
    case OID_DOT11_SUPPORTED_RX_ANTENNA:
        return PortOidAnswerList(Port, buffer, length, ProxyGetSupportedAntennas, BytesWritten, BytesNeeded);
    case OID_DOT11_DIVERSITY_SELECTION_RX:
    case OID_DOT11_REG_DOMAINS_SUPPORT_VALUE:
        return PortOidAnswerList(Port, buffer, length, ProxyGetDiversitySelectionRx, BytesWritten, BytesNeeded);
    case OID_DOT11_DATA_RATE_MAPPING_TABLE:
        return PortQueryDataRateMappingTable(Port, buffer, length, BytesWritten, BytesNeeded);

    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// ---- Sets ---------------------------------------------------------------------------------

// Whether the buffer holds Size bytes of a set; if not, what is needed.
static BOOLEAN PortOidSetHolds(ULONG Length, ULONG Size, PULONG BytesNeeded, PNDIS_STATUS Status)
{
    // This is the counterpart of PortOidRoomFor with a different refusal: a short set answers
    // NDIS_STATUS_INVALID_LENGTH where a short query answers NDIS_STATUS_BUFFER_OVERFLOW. The
    // status is again written on failure only.
    if (Length < Size) {
        *BytesNeeded = Size;
        *Status = NDIS_STATUS_INVALID_LENGTH;
        return FALSE;
    }
    return TRUE;
}

// A little-endian 32-bit value at the start of the buffer.
static ULONG PortOidReadUlong(const VOID *Buffer)
{
    const UCHAR *bytes = (const UCHAR *)Buffer;

    // Reading byte by byte puts no alignment demand on the buffer. The bytes 00 01 00 00 give 256.
    // The casts keep the shifts unsigned; without them a top byte of 0x80 or more would be shifted
    // into the sign bit of an int. The caller must already have checked that 4 bytes are there.
    return (ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16) | ((ULONG)bytes[3] << 24);
}

// The header test of the interrupt-moderation and link-parameter sets.
static BOOLEAN PortOidHeaderIsValid(const VOID *Buffer, USHORT MinimumSize)
{
    // The header is read without a length test, so callers first check the buffer with
    // PortOidSetHolds against the full revision 1 size, which includes the header.
    const NDIS_OBJECT_HEADER *header = (const NDIS_OBJECT_HEADER *)Buffer;

    // Any revision other than 0 and any size from the minimum up is accepted, so a caller using a
    // later, longer revision is not turned away.
    return (BOOLEAN)(header->Type == NDIS_OBJECT_TYPE_DEFAULT && header->Revision != 0 && header->Size >= MinimumSize);
}

// A 32-bit value in Minimum..Maximum handed to the proxy; a value out of
// the range is refused with NDIS_STATUS_INVALID_DATA and counts as read only
// with ReadWhenRefused.
static NDIS_STATUS PortSetRangedValue(PPORT Port, PVOID Buffer, ULONG Length, ULONG Minimum, ULONG Maximum,
                                      BOOLEAN ReadWhenRefused, PULONG BytesRead, PULONG BytesNeeded)
{
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG value;

    if (!PortOidSetHolds(Length, sizeof(ULONG), BytesNeeded, &status)) {
        return status;
    }
    // Only the first 4 bytes count; a longer buffer is accepted and the rest of it ignored.
    value = PortOidReadUlong(Buffer);
    // Both limits are inclusive. A fragmentation threshold of 255 is refused with *BytesRead 0,
    // while a beacon period of 0 is refused with *BytesRead 4, because that caller passes
    // ReadWhenRefused as TRUE. In neither case does the proxy see the value.
    if (value < Minimum || value > Maximum) {
        *BytesRead = ReadWhenRefused ? sizeof(ULONG) : 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    *BytesRead = sizeof(ULONG);
    // *BytesRead is set before this call, so it stays at 4 even when the proxy returns a failure.
    return ProxySetValue(Port->Proxy, value);
}

static NDIS_STATUS PortSetMulticastList(PPORT Port, PVOID Buffer, ULONG Length, PULONG BytesRead, PULONG BytesNeeded)
{
    // The list must be made of whole 6-byte addresses: 18 bytes are three addresses, while 20
    // bytes are refused. A length of 0 passes this test and the next, so an empty list reaches the
    // proxy with *BytesRead 0.
    if (Length % PORT_OID_MULTICAST_ADDRESS_LENGTH != 0) {
        *BytesNeeded = PORT_OID_MULTICAST_ADDRESS_LENGTH;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // This runs after the whole-address test, which decides the status of a list that is wrong in
    // both ways: 198 bytes, or 33 addresses, give NDIS_STATUS_MULTICAST_FULL with 192 needed, but
    // 200 bytes have already been refused as an invalid length.
    if (Length > PORT_OID_MULTICAST_LIST_MAX_LENGTH) {
        *BytesNeeded = PORT_OID_MULTICAST_LIST_MAX_LENGTH;
        return NDIS_STATUS_MULTICAST_FULL;
    }
    *BytesRead = Length;
    return ProxySetMulticastList(Port->Proxy, (const UCHAR *)Buffer, Length);
}

static NDIS_STATUS PortSetOperationalRateSet(PPORT Port, PVOID Buffer, ULONG Length, PULONG BytesRead,
                                             PULONG BytesNeeded)
{
    const ULONG headerLength = FIELD_OFFSET(DOT11_RATE_SET, ucRateSet);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG rateCount;

    // The length is checked in two steps because the full size depends on the rate count, which
    // can be read only once the header is known to be present.
    if (!PortOidSetHolds(Length, headerLength, BytesNeeded, &status)) {
        return status;
    }
    rateCount = PortOidReadUlong(Buffer);
    // The count must be limited before it is added to headerLength below. A huge count such as
    // 0xFFFFFFFF would otherwise wrap the 32-bit sum round to a small number and pass the second
    // length check.
    if (rateCount < 1 || rateCount > DOT11_RATE_SET_MAX_LENGTH) {
        *BytesNeeded = headerLength;
        return NDIS_STATUS_INVALID_DATA;
    }
    // The header is the 4-byte count, so 8 rates need 12 bytes; a 10-byte buffer is refused with
    // *BytesNeeded 12 and *BytesRead still 0. Bytes after the last counted rate are ignored.
    if (!PortOidSetHolds(Length, headerLength + rateCount, BytesNeeded, &status)) {
        return status;
    }
    *BytesRead = headerLength + rateCount;
    return ProxySetOperationalRateSet(Port->Proxy, (PDOT11_RATE_SET)Buffer, TRUE);
}

// Each branch checks the length before it reads the buffer, and *BytesRead stays 0 until that
// check has passed. New branches should keep this order, because a short buffer must be refused
// with *BytesNeeded before any of it is used.
_Use_decl_annotations_
NDIS_STATUS PortSetInformation(PPORT Port, NDIS_OID Oid, PVOID InformationBuffer, ULONG InformationBufferLength,
                               PULONG BytesRead, PULONG BytesNeeded)
{
    PVOID buffer = InformationBuffer;
    ULONG length = InformationBufferLength;
    PHW_PROXY proxy = Port->Proxy;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;

    PAGED_CODE();

    *BytesRead = 0;
    *BytesNeeded = 0;

    switch (Oid) {
    case OID_GEN_CURRENT_LOOKAHEAD:
        // The range covers every 32-bit value, so a short buffer is the one thing refused before
        // the proxy is called.
        return PortSetRangedValue(Port, buffer, length, 0, MAXULONG, TRUE, BytesRead, BytesNeeded);

    case OID_GEN_INTERRUPT_MODERATION:
        // The length check has to come before PortOidHeaderIsValid, which reads the header
        // unconditionally. Because *BytesRead is set between the two, a bad header is refused with
        // the structure counted as read.
        if (!PortOidSetHolds(length, NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1, BytesNeeded, &status)) {
            return status;
        }
        *BytesRead = NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
        // Accepted and not applied: the device has no interrupt moderation.
        return PortOidHeaderIsValid(buffer, NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1)
                   ? NDIS_STATUS_SUCCESS
                   : NDIS_STATUS_INVALID_DATA;

    case OID_GEN_LINK_PARAMETERS:
        if (!PortOidSetHolds(length, NDIS_SIZEOF_LINK_PARAMETERS_REVISION_1, BytesNeeded, &status)) {
            return status;
        }
        *BytesRead = NDIS_SIZEOF_LINK_PARAMETERS_REVISION_1;
        if (!PortOidHeaderIsValid(buffer, NDIS_SIZEOF_LINK_PARAMETERS_REVISION_1)) {
            return NDIS_STATUS_INVALID_DATA;
        }
        return ProxySetPowerMgmtMode(proxy, buffer);

    case OID_802_3_MULTICAST_LIST:
    case OID_DOT11_MULTICAST_LIST:
        return PortSetMulticastList(Port, buffer, length, BytesRead, BytesNeeded);

    case OID_DOT11_NIC_POWER_STATE:
        // A BOOLEAN is one byte, so a 1-byte buffer is enough and an empty one is refused before
        // the dereference below.
        if (!PortOidSetHolds(length, sizeof(BOOLEAN), BytesNeeded, &status)) {
            return status;
        }
        *BytesRead = sizeof(BOOLEAN);
        return ProxySetNicPowerState(proxy, *(const BOOLEAN *)buffer, TRUE);

    case OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED:
        if (!PortOidSetHolds(length, sizeof(BOOLEAN), BytesNeeded, &status)) {
            return status;
        }
        *BytesRead = sizeof(BOOLEAN);
        return ProxySetMultiDomainCapability(proxy, *(const BOOLEAN *)buffer);

    case OID_DOT11_BEACON_PERIOD:
        // Counted as read also when the value is refused.
        return PortSetRangedValue(Port, buffer, length, 1, PORT_OID_BEACON_PERIOD_MAX, TRUE, BytesRead, BytesNeeded);
    case OID_DOT11_FRAGMENTATION_THRESHOLD:
        // Unlike the beacon period, a refused threshold reports *BytesRead 0, as does a refused
        // RTS threshold.
        return PortSetRangedValue(Port, buffer, length, PORT_OID_FRAGMENTATION_MIN, PORT_OID_FRAGMENTATION_MAX, FALSE,
                                  BytesRead, BytesNeeded);
    case OID_DOT11_RTS_THRESHOLD:
        return PortSetRangedValue(Port, buffer, length, 0, PORT_OID_RTS_THRESHOLD_MAX, FALSE, BytesRead, BytesNeeded);

    case OID_DOT11_OPERATIONAL_RATE_SET:
        return PortSetOperationalRateSet(Port, buffer, length, BytesRead, BytesNeeded);

    default:
        // Among them the packet filter, which the station and soft-AP
        // handlers set themselves, and the scan request, channel and
        // frequency, which need a port type.
        return STATUS_NOT_SUPPORTED;
    }
}

_Use_decl_annotations_
NDIS_STATUS PortOidRequest(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    // The counts are gathered in locals because queries and sets keep them in different members of
    // the request's DATA union; each branch copies them to the members that belong to its type.
    ULONG done = 0;
    ULONG needed = 0;
    NDIS_STATUS status;

    PAGED_CODE();

    switch (OidRequest->RequestType) {
    case NdisRequestQueryInformation:
    // Statistics queries carry their arguments in the same QUERY_INFORMATION member as ordinary
    // queries, so one branch serves both.
    case NdisRequestQueryStatistics:
        status = PortQueryInformation(Port, OidRequest->DATA.QUERY_INFORMATION.Oid,
                                      OidRequest->DATA.QUERY_INFORMATION.InformationBuffer,
                                      OidRequest->DATA.QUERY_INFORMATION.InformationBufferLength, &done, &needed);
        // The counts are copied back whatever the status is. A refused query depends on this,
        // since BytesNeeded is how the requester learns what buffer size to try again with.
        OidRequest->DATA.QUERY_INFORMATION.BytesWritten = done;
        OidRequest->DATA.QUERY_INFORMATION.BytesNeeded = needed;
        return status;
    case NdisRequestSetInformation:
        status = PortSetInformation(Port, OidRequest->DATA.SET_INFORMATION.Oid,
                                    OidRequest->DATA.SET_INFORMATION.InformationBuffer,
                                    OidRequest->DATA.SET_INFORMATION.InformationBufferLength, &done, &needed);
        OidRequest->DATA.SET_INFORMATION.BytesRead = done;
        OidRequest->DATA.SET_INFORMATION.BytesNeeded = needed;
        return status;
    default:
        // Other request types return before any count is written, so their part of the DATA union
        // is left as it came.
        return STATUS_NOT_SUPPORTED;
    }
}

// ---- PHY-list lookups ------------------------------------------------------------------------

// The device's supported PHY types.
static VOID PortGetPhyTypes(PPORT Port, PDOT11_SUPPORTED_PHY_TYPES PhyTypes)
{
    ULONG written;
    ULONG needed;

    // The proxy's status is ignored, so the clearing stands in for error handling: if the call
    // fills in nothing, the entry count is 0, and the lookups answer PORT_PHY_INDEX_NONE or
    // dot11_phy_type_unknown. The two lengths are required by the call but not used.
    NdisZeroMemory(PhyTypes, sizeof(*PhyTypes));
    (VOID)ProxyGetSupportedPhyTypes(Port->Proxy, PhyTypes, sizeof(*PhyTypes), &written, &needed);
}

// There is no PAGED_CODE here or in PortPhyTypeAtIndex because both are declared callable up to
// DISPATCH_LEVEL. Nothing that needs a lower IRQL may be added to them or to PortGetPhyTypes.
_Use_decl_annotations_
ULONG PortPhyIndexOfType(PPORT Port, DOT11_PHY_TYPE PhyType)
{
    DOT11_SUPPORTED_PHY_TYPES phyTypes;
    ULONG i;

    PortGetPhyTypes(Port, &phyTypes);
    // Two limits apply: the count the proxy reported and the entries that fit in the local
    // structure. The second keeps the loop inside the array if the reported count is larger than
    // 1. Raising PORT_OID_PHY_TYPES_ROOM therefore also needs a larger buffer here and in
    // PortPhyTypeAtIndex.
    for (i = 0; i < phyTypes.uNumOfEntries && i < PORT_OID_PHY_TYPES_ROOM; i++) {
        if (phyTypes.dot11PHYType[i] == PhyType) {
            return i;
        }
    }
    return PORT_PHY_INDEX_NONE;
}

_Use_decl_annotations_
DOT11_PHY_TYPE PortPhyTypeAtIndex(PPORT Port, ULONG Index)
{
    DOT11_SUPPORTED_PHY_TYPES phyTypes;

    PortGetPhyTypes(Port, &phyTypes);
    // These are the same two limits as in PortPhyIndexOfType. With one entry, index 0 gives its
    // type and index 1 gives dot11_phy_type_unknown. PORT_PHY_INDEX_NONE also lands here, so a
    // failed lookup can be passed straight in.
    if (Index >= phyTypes.uNumOfEntries || Index >= PORT_OID_PHY_TYPES_ROOM) {
        return dot11_phy_type_unknown;
    }
    return phyTypes.dot11PHYType[Index];
}
