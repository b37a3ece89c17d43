// Registry parameter tables, the table reader, and the per-port-type
// settings block.
#include "driver/registry.h"

#include "device/device.h"
#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/utility.h"
#include "port/control_port.h"
#include "softap/softap_registry.h"
#include "station/station_registry.h"

// A 32-bit integer row whose target is a member of the device's registry
// settings block.
#define DEVICE_REG_ROW(keyword, field, def, min, max)                                                   \
    { NDIS_STRING_CONST(keyword), NdisParameterInteger, (ULONG)FIELD_OFFSET(DEVICE_CONTEXT, RegistrySettings), \
      (ULONG)FIELD_OFFSET(DEVICE_REGISTRY_SETTINGS, field), sizeof(ULONG), (def), (min), (max) }

// A 32-bit integer row whose target is a member of a flat settings structure.
#define FLAT_REG_ROW(keyword, type, field, def, min, max)                                                \
    { NDIS_STRING_CONST(keyword), NdisParameterInteger, 0, (ULONG)FIELD_OFFSET(type, field), sizeof(ULONG), \
      (def), (min), (max) }

// Turns registry keywords into settings through tables of rows, each giving a keyword, a target
// offset, a width, a default and a range. RegistryReadTable walks a table and stores the results
// in the object passed with it; the offsets mean something only for the structure the table was
// written for, so the two must be paired correctly. AdapterSettingsAllocate builds the
// per-port-type block by running the port types' readers in turn with one configuration handle,
// and AdapterSettingsFree takes it apart, including a block whose filling stopped halfway.
const REG_PARAM DeviceRegistryTable[DEVICE_REGISTRY_TABLE_ROWS] = {
    DEVICE_REG_ROW("*ReceiveBuffers", ReceiveBuffers, 64, 64, 128),
    DEVICE_REG_ROW("*TransmitBuffers", TransmitBuffers, 64, 1, 64),
    { NDIS_STRING_CONST("RadioOff"), NdisParameterInteger, 0, (ULONG)FIELD_OFFSET(DEVICE_CONTEXT, RadioOff),
      sizeof(UCHAR), 0, 0, 1 },
    DEVICE_REG_ROW("MaximumTxRate", MaximumTxRate, 48, 2, 108),
    DEVICE_REG_ROW("MultipleMacAddressEnabled", MultipleMacAddressEnabled, 1, 0, 1),
    DEVICE_REG_ROW("MaxRxPacketsToProcess", MaxRxPacketsToProcess, 10, 1, 50),
    DEVICE_REG_ROW("MinPacketsSentForTxRateUpdate", MinPacketsSentForTxRateUpdate, 30, 10, 500),
    DEVICE_REG_ROW("TxFailureThresholdForRateFallback", TxFailureThresholdForRateFallback, 125, 50, 200),
    DEVICE_REG_ROW("TxFailureThresholdForRateIncrease", TxFailureThresholdForRateIncrease, 35, 0, 50),
    DEVICE_REG_ROW("TxFailureThresholdForRoam", TxFailureThresholdForRoam, 350, 300, 600),
    DEVICE_REG_ROW("TxDataRateFallbackSkipLevel", TxDataRateFallbackSkipLevel, 3, 1, 6),
    DEVICE_REG_ROW("RTSThreshold", RtsThreshold, 2347, 0, 2347),
    DEVICE_REG_ROW("FragmentationThreshold", FragmentationThreshold, 2346, 256, 2346),
    DEVICE_REG_ROW("BeaconPeriod", BeaconPeriod, 100, 100, 500),
    DEVICE_REG_ROW("NumRXBuffersUpperLimit", NumRxBuffersUpperLimit, 128, 64, 128),
    DEVICE_REG_ROW("NumRXBuffersLowerBase", NumRxBuffersLowerBase, 64, 64, 128),
};

// The block offset is 0 in these rows, so the settings pointer must be the CONTROL_PORT_SETTINGS
// itself. Both ends of a range are allowed: ActiveScanChannelCount accepts 1 to 10, while 11 gives
// the default 3, not 10.
const REG_PARAM ControlPortRegistryTable[CONTROL_PORT_REGISTRY_TABLE_ROWS] = {
    FLAT_REG_ROW("BSSEntryMaxCount", CONTROL_PORT_SETTINGS, BSSEntryMaxCount, 128, 16, 512),
    FLAT_REG_ROW("BSSEntryExpireTime", CONTROL_PORT_SETTINGS, BSSEntryExpireTime, 750000000, 150000000, 2000000000),
    FLAT_REG_ROW("RSSILinkQualityThreshold", CONTROL_PORT_SETTINGS, RSSILinkQualityThreshold, 15, 5, 80),
    FLAT_REG_ROW("ActiveScanChannelCount", CONTROL_PORT_SETTINGS, ActiveScanChannelCount, 3, 1, 10),
    FLAT_REG_ROW("PassiveScanChannelCount", CONTROL_PORT_SETTINGS, PassiveScanChannelCount, 2, 1, 10),
    FLAT_REG_ROW("ScanRescheduleTime", CONTROL_PORT_SETTINGS, ScanRescheduleTime, 300, 10, 1000),
    FLAT_REG_ROW("InterScanTime", CONTROL_PORT_SETTINGS, InterScanTime, 30, 10, 1000),
};

// BSSEntryExpireTime is also a keyword of the control-port table, with the same default and range.
// Changing the limits in one table only would let the same registry value be accepted for one
// structure and replaced by the default for the other.
const REG_PARAM StationRegistryTable[STATION_REGISTRY_TABLE_ROWS] = {
    FLAT_REG_ROW("AdhocStationMaxCount", STATION_REG_PARAMS, AdhocStationMaxCount, 64, 16, 512),
    FLAT_REG_ROW("BSSEntryExpireTime", STATION_REG_PARAMS, BSSEntryExpireTime, 750000000, 150000000, 2000000000),
    FLAT_REG_ROW("LostAPRoamBeaconCount", STATION_REG_PARAMS, LostAPRoamBeaconCount, 5, 1, 50),
    FLAT_REG_ROW("RSSIRoamBeaconCount", STATION_REG_PARAMS, RSSIRoamBeaconCount, 15, 5, 20),
};

// Each row starts from its default, which is replaced only if the read value passes every check.
// For ReceiveBuffers (default 64, range 64 to 128) a registry value of 100 is stored and counted,
// while 200 stores 64 and is not counted. A registry value equal to the default still counts.
_Use_decl_annotations_
ULONG RegistryReadTable(PVOID Settings, NDIS_HANDLE ConfigurationHandle, PCREG_PARAM Table, ULONG RowCount)
{
    ULONG taken = 0;
    ULONG i;

    PAGED_CODE();

    for (i = 0; i < RowCount; i++) {
        PCREG_PARAM row = &Table[i];
        // The sum is in bytes, hence the PUCHAR cast. For a DEVICE_REG_ROW it adds the offset of
        // RegistrySettings in DEVICE_CONTEXT to the member's offset in that block.
        PUCHAR target = (PUCHAR)Settings + row->BlockOffset + row->FieldOffset;
        PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
        // Starting from a failure status sends a NULL handle down the same path as a failed read,
        // so the default is stored without a separate branch.
        NDIS_STATUS status = STATUS_UNSUCCESSFUL;
        ULONG value = row->Default;

        // A skipped row does not even store its default; its target keeps what it held before.
        if (row->ParameterType != NdisParameterInteger && row->ParameterType != NdisParameterHexInteger) {
            continue;
        }
        if (ConfigurationHandle != NULL) {
            // The returned parameter belongs to NDIS and lasts until the configuration handle is
            // closed, so only its integer is copied and nothing is freed here.
            NdisReadConfiguration(&status, &parameter, ConfigurationHandle, (PNDIS_STRING)&row->Keyword,
                                  (NDIS_PARAMETER_TYPE)row->ParameterType);
        }

        // A value that did not come back as an integer (a multi-string or
        // binary value under the keyword) is unreadable: its union holds
        // no IntegerData.
        if (status == NDIS_STATUS_SUCCESS && parameter != NULL &&
            (parameter->ParameterType == NdisParameterInteger ||
             parameter->ParameterType == NdisParameterHexInteger) &&
            parameter->ParameterData.IntegerData >= row->Minimum &&
            parameter->ParameterData.IntegerData <= row->Maximum) {
            value = parameter->ParameterData.IntegerData;
            taken++;
        }

        // The rows name naturally aligned members, so each store is aligned.
        switch (row->Size) {
        // The width must match the member: RadioOff is a single byte, and a four-byte store there
        // would overwrite its neighbours. The cast keeps only the low bits, so a narrow row needs
        // a default and maximum that fit its width.
        case sizeof(UCHAR):
            *target = (UCHAR)value;
            break;
        case sizeof(USHORT):
            *(PUSHORT)target = (USHORT)value;
            break;
        case sizeof(ULONG):
            *(PULONG)target = value;
            break;
        default:
            break;
        }
    }
    return taken;
}

// The block is built in a local pointer and handed to the caller only after all three readers
// succeed, so the caller never sees a partly filled one.
_Use_decl_annotations_
NDIS_STATUS AdapterSettingsAllocate(PADAPTER Adapter, NDIS_HANDLE ConfigurationHandle, PADAPTER_SETTINGS *Settings)
{
    PADAPTER_SETTINGS settings;
    NDIS_STATUS status;

    PAGED_CODE();

    *Settings = NULL;
    settings = (PADAPTER_SETTINGS)NdisAllocateMemoryWithTagPriority(Adapter->MiniportAdapterHandle,
                                                                    sizeof(ADAPTER_SETTINGS), POOL_TAG_PORT,
                                                                    NormalPoolPriority);
    if (settings == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing makes the parts that no reader has reached yet NULL, which the clean-up after a
    // failure relies on.
    NdisZeroMemory(settings, sizeof(ADAPTER_SETTINGS));

    status = ControlPortReadRegistry(Adapter->MiniportAdapterHandle, ConfigurationHandle, &settings->ControlPort);
    // Each reader runs only if the one before it succeeded, so status keeps the first failure and
    // that is what the caller gets.
    if (status == NDIS_STATUS_SUCCESS) {
        status = StationReadRegistry(Adapter->MiniportAdapterHandle, ConfigurationHandle, &settings->Station);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = SoftApReadRegistry(Adapter->MiniportAdapterHandle, ConfigurationHandle, &settings->SoftAp);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        // Frees the parts already built along with the block. If the control-port reader failed,
        // Station and SoftAp are still NULL here.
        AdapterSettingsFree(settings);
        return status;
    }
    *Settings = settings;
    return NDIS_STATUS_SUCCESS;
}

// The parts go before the block, because the only pointers to them are inside it. The caller's own
// pointer is not cleared, so it must not be used again.
_Use_decl_annotations_
VOID AdapterSettingsFree(PADAPTER_SETTINGS Settings)
{
    if (Settings == NULL) {
        return;
    }
    ControlPortSettingsFree(Settings->ControlPort);
    // Station is a single allocation and needs no routine of its own, unlike the control-port
    // part; it is NULL if its reader never ran.
    MemoryFreeIfSet(Settings->Station);
    // The soft-AP part is always NULL.
    NdisFreeMemory(Settings, 0, 0);
}
