// Device 802.11 attributes and capability answers: the PHY records and
// power-management blocks registered at initialisation, and the fixed
// answers (rates, channels, PHY types, vendor id) the ports query.
#include "device/device_attributes.h"

#include "device/device.h"
#include "driver/pool_tags.h"

// The default rate set in units of 500 kbit/s: 1, 2, 5.5, 11, 6, 9, 12 and
// 18 Mbit/s, then zeros. Every user reads it up to its first zero byte.
static const UCHAR DeviceDefaultRates[DOT11_RATE_SET_MAX_LENGTH] = {2, 4, 11, 22, 12, 18, 24, 36};

// The one channel of the channel list, in MHz (2.4 GHz channel 1).
#define DEVICE_CHANNEL_FREQUENCY_MHZ 2412

// The buffer counts, frame length and power levels below are reported as constants; the values in
// RegistrySettings, ReceiveBuffers and TransmitBuffers among them, do not feed into them.
#define DEVICE_NUM_TX_BUFFERS     256
#define DEVICE_NUM_RX_BUFFERS     256
#define DEVICE_MPDU_MAX_LENGTH    2342
#define DEVICE_TX_POWER_LEVEL_LOW  10
#define DEVICE_TX_POWER_LEVEL_HIGH 20

// The PHY records in the order they are registered.
static const DOT11_PHY_TYPE DevicePhyRecordTypes[DEVICE_PHY_RECORD_COUNT] = {
    dot11_phy_type_vht, dot11_phy_type_dsss, dot11_phy_type_erp, dot11_phy_type_ht, dot11_phy_type_ofdm,
};

// The number of rates in the default rate set: the entries before the first
// zero byte.
static ULONG DeviceDefaultRateCount(VOID)
{
    ULONG count = 0;

    // The length test comes first, so a table filled to its last entry would end the loop without
    // a read past it. With the present table the loop stops at index 8, the first zero byte, and
    // the count is 8.
    while (count < DOT11_RATE_SET_MAX_LENGTH && DeviceDefaultRates[count] != 0) {
        count++;
    }
    return count;
}

// Fills one zeroed PHY record of the given type.
static VOID DeviceFillPhyRecord(_Out_ PDOT11_PHY_ATTRIBUTES Phy, _In_ DOT11_PHY_TYPE PhyType)
{
    const ULONG rateCount = DeviceDefaultRateCount();
    ULONG i;

    // The record's fields are assigned one by one and nothing is cleared here, so any field not
    // named below keeps the zero that DeviceBuildDot11Attributes put there.
    Phy->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Phy->Header.Revision = DOT11_PHY_ATTRIBUTES_REVISION_1;
    Phy->Header.Size = DOT11_SIZEOF_PHY_ATTRIBUTES_REVISION_1;
    Phy->PhyType = PhyType;
    Phy->bHardwarePhyState = TRUE;
    Phy->bSoftwarePhyState = TRUE;
    Phy->bCFPollable = TRUE;
    Phy->uMPDUMaxLength = DEVICE_MPDU_MAX_LENGTH;
    Phy->TempType = dot11_temp_type_1;
    Phy->DiversitySupport = dot11_diversity_support_fixedlist;

    // Only the OFDM and ERP records carry PHY-specific attributes.
    if (PhyType == dot11_phy_type_ofdm) {
        // PhySpecificAttributes is a union, so only the member that matches PhyType may be
        // written; for the other types it stays zero.
        Phy->PhySpecificAttributes.OFDMAttributes.uFrequencyBandsSupported =
            DOT11_FREQUENCY_BANDS_LOWER | DOT11_FREQUENCY_BANDS_MIDDLE;
    } else if (PhyType == dot11_phy_type_erp) {
        PDOT11_ERP_PHY_ATTRIBUTES erp = &Phy->PhySpecificAttributes.ERPAttributes;

        // The ERP attributes embed a whole HR/DSSS block, which is filled first, followed by the
        // options that ERP adds.
        erp->HRDSSSAttributes.bShortPreambleOptionImplemented = TRUE;
        erp->HRDSSSAttributes.bPBCCOptionImplemented = TRUE;
        erp->HRDSSSAttributes.bChannelAgilityPresent = TRUE;
        erp->HRDSSSAttributes.uHRCCAModeSupported = 1;
        erp->bERPPBCCOptionImplemented = TRUE;
        erp->bDSSSOFDMOptionImplemented = TRUE;
        erp->bShortSlotTimeOptionImplemented = TRUE;
    }

    // This count must equal the number of TxPowerLevels entries set below; a new level needs both
    // changed.
    Phy->uNumberSupportedPowerLevels = 2;
    Phy->TxPowerLevels[0] = DEVICE_TX_POWER_LEVEL_LOW;
    Phy->TxPowerLevels[1] = DEVICE_TX_POWER_LEVEL_HIGH;

    // The transmit list is the whole default table, so it ends with its
    // zeros; the receive list stays zero.
    C_ASSERT(sizeof(DeviceDefaultRates) <= sizeof(Phy->SupportedDataRatesValue.ucSupportedTxDataRatesValue));
    NdisMoveMemory(Phy->SupportedDataRatesValue.ucSupportedTxDataRatesValue, DeviceDefaultRates,
                   sizeof(DeviceDefaultRates));

    // Only the rates before the first zero get a mapping entry, so the count and the loop share
    // rateCount. Index and value are the same number in units of 500 kbit/s: the third entry has
    // index 11 and value 11, which is 5.5 Mbit/s.
    Phy->uNumDataRateMappingEntries = rateCount;
    for (i = 0; i < rateCount; i++) {
        Phy->DataRateMappingEntries[i].ucDataRateIndex = DeviceDefaultRates[i];
        Phy->DataRateMappingEntries[i].ucDataRateFlag = 0;
        Phy->DataRateMappingEntries[i].usDataRateValue = DeviceDefaultRates[i];
    }
}

_Use_decl_annotations_
NDIS_STATUS DeviceBuildDot11Attributes(PDEVICE_CONTEXT Device, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    const UINT arrayLength = DEVICE_PHY_RECORD_COUNT * sizeof(DOT11_PHY_ATTRIBUTES);
    PDOT11_PHY_ATTRIBUTES phys;
    ULONG i;

    PAGED_CODE();

    // These fields are set before the allocation and so are filled even when the call fails;
    // NumSupportedPhys is written only on success.
    Attributes->OpModeCapability = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    Attributes->NumOfTXBuffers = DEVICE_NUM_TX_BUFFERS;
    Attributes->NumOfRXBuffers = DEVICE_NUM_RX_BUFFERS;
    Attributes->MultiDomainCapabilityImplemented = TRUE;

    // All records sit in one block, so the single free in DeviceFreePhyAttributes releases them
    // together.
    phys = (PDOT11_PHY_ATTRIBUTES)NdisAllocateMemoryWithTagPriority(Device->MiniportAdapterHandle, arrayLength,
                                                                    POOL_TAG_PHY_ATTRIBUTES, NormalPoolPriority);
    if (phys == NULL) {
        // The NULL makes a later DeviceFreePhyAttributes on the same attributes do nothing.
        Attributes->SupportedPhyAttributes = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Pool memory arrives with arbitrary contents, and DeviceFillPhyRecord relies on zeros for the
    // receive rates, the unused union members and the mapping entries past the eighth.
    NdisZeroMemory(phys, arrayLength);
    for (i = 0; i < DEVICE_PHY_RECORD_COUNT; i++) {
        // The position in DevicePhyRecordTypes becomes the position in the registered array:
        // record 0 is VHT, record 2 ERP and record 4 OFDM. Reordering the table therefore
        // renumbers the PHYs.
        DeviceFillPhyRecord(&phys[i], DevicePhyRecordTypes[i]);
    }
    Attributes->NumSupportedPhys = DEVICE_PHY_RECORD_COUNT;
    Attributes->SupportedPhyAttributes = phys;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID DeviceFreePhyAttributes(PDEVICE_CONTEXT Device, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    UNREFERENCED_PARAMETER(Device);
    PAGED_CODE();

    // Testing and then clearing the pointer makes a second call harmless.
    if (Attributes->SupportedPhyAttributes != NULL) {
        NdisFreeMemory(Attributes->SupportedPhyAttributes, 0, 0);
        Attributes->SupportedPhyAttributes = NULL;
    }
}

_Use_decl_annotations_
VOID DeviceBuildPmCapabilities(PDEVICE_CONTEXT Device, PNDIS_PM_CAPABILITIES Capabilities)
{
    UNREFERENCED_PARAMETER(Device);
    PAGED_CODE();

    // Only the revision 1 part is cleared, matching the size given in the header; bytes that a
    // later revision adds behind it are left as they were. The zeros left after the header is
    // filled declare no wake-up or offload support.
    NdisZeroMemory(Capabilities, NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1);
    Capabilities->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Capabilities->Header.Revision = NDIS_PM_CAPABILITIES_REVISION_1;
    Capabilities->Header.Size = NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1;
}

_Use_decl_annotations_
VOID DeviceBuildPnpCapabilities(PDEVICE_CONTEXT Device, PNDIS_PNP_CAPABILITIES Capabilities)
{
    UNREFERENCED_PARAMETER(Device);
    PAGED_CODE();

    // This structure has no header to fill, so zeros alone are the complete answer: no wake-up
    // method has a device power state.
    NdisZeroMemory(Capabilities, sizeof(NDIS_PNP_CAPABILITIES));
}

_Use_decl_annotations_
VOID DeviceGetMacAddress(PDEVICE_CONTEXT Device, PUCHAR MacAddress)
{
    C_ASSERT(sizeof(Device->MacAddress) == sizeof(DOT11_MAC_ADDRESS));
    NdisMoveMemory(MacAddress, Device->MacAddress, sizeof(DOT11_MAC_ADDRESS));
}

_Use_decl_annotations_
NDIS_STATUS DeviceGetOperationalRateSet(PDEVICE_CONTEXT Device, PDOT11_RATE_SET RateSet, ULONG BufferLength,
                                        PULONG BytesWritten, PULONG BytesNeeded)
{
    UNREFERENCED_PARAMETER(Device);

    *BytesWritten = 0;
    *BytesNeeded = sizeof(DOT11_RATE_SET);
    // The answer is all or nothing: a short buffer is left untouched, with BytesWritten 0 and
    // BytesNeeded already set for a retry.
    if (BufferLength < sizeof(DOT11_RATE_SET)) {
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    // The length field and the 126 rate bytes make 130 bytes, and alignment pads the structure to
    // 132. Clearing it first gives the padding a defined value too, since all 132 bytes are
    // reported as written.
    NdisZeroMemory(RateSet, sizeof(DOT11_RATE_SET));
    RateSet->uRateSetLength = DeviceDefaultRateCount();
    C_ASSERT(sizeof(DeviceDefaultRates) == sizeof(RateSet->ucRateSet));
    NdisMoveMemory(RateSet->ucRateSet, DeviceDefaultRates, sizeof(DeviceDefaultRates));
    *BytesWritten = sizeof(DOT11_RATE_SET);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS DeviceGetChannelFrequencies(PDEVICE_CONTEXT Device, PULONG Count, PULONG Frequencies)
{
    ULONG room;

    UNREFERENCED_PARAMETER(Device);

    // The caller's capacity must be read before Count is overwritten with the number of channels.
    // A NULL array counts as no room, whatever Count holds.
    room = (Frequencies != NULL) ? *Count : 0;
    *Count = 1;
    // With Count 0 the caller gets the error and Count 1, enough to size a second call; with Count
    // 4 one entry is written and Count drops to 1.
    if (room < 1) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    Frequencies[0] = DEVICE_CHANNEL_FREQUENCY_MHZ;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS DeviceGetSupportedPhyTypes(PDEVICE_CONTEXT Device, PDOT11_SUPPORTED_PHY_TYPES PhyTypes, ULONG BufferLength,
                                       PULONG BytesWritten, PULONG BytesNeeded)
{
    // The header is the two ULONG counters, 8 bytes, and one 4-byte PHY type brings the full
    // answer to 12.
    const ULONG headerLength = FIELD_OFFSET(DOT11_SUPPORTED_PHY_TYPES, dot11PHYType);
    const ULONG total = 1;

    UNREFERENCED_PARAMETER(Device);

    *BytesWritten = 0;
    *BytesNeeded = headerLength + total * sizeof(DOT11_PHY_TYPE);
    // A length of 6 fails here with nothing written, 8 to 11 gets the counters only, and 12 or
    // more gets the whole list.
    if (BufferLength < headerLength) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // The total is stored before the second length test, so a caller with room for the counters
    // alone still learns how many entries exist.
    PhyTypes->uTotalNumOfEntries = total;
    if (BufferLength < *BytesNeeded) {
        // Zero tells the reader that no array entry is valid, and BytesWritten covers just the
        // counters.
        PhyTypes->uNumOfEntries = 0;
        *BytesWritten = headerLength;
        return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    PhyTypes->uNumOfEntries = total;
    PhyTypes->dot11PHYType[0] = dot11_phy_type_ofdm;
    *BytesWritten = *BytesNeeded;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
ULONG DeviceGetVendorId(PDEVICE_CONTEXT Device)
{
    UNREFERENCED_PARAMETER(Device);

    return DEVICE_VENDOR_ID;
}
