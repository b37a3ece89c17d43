// Device context: creation with its timers and CNG provider, release,
// surprise removal, and the device's start-up steps.
#include "device/device.h"

#include <wdfusb.h>

#include "device/ccmp.h"
#include "device/image_step.h"
#include "device/link_supervision.h"
#include "device/tx.h"
#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "driver/utility.h"

// Bits of the first address byte: group (multicast) and locally administered.
#define DEVICE_MAC_GROUP_BIT 0x01
#define DEVICE_MAC_LOCAL_BIT 0x02

// Pause behind each start-up message, in microseconds.
#define DEVICE_START_MESSAGE_PAUSE_US 200

// Cancels and frees a timer that exists and forgets it.
static VOID DeviceFreeTimer(_Inout_ PNDIS_HANDLE Timer)
{
    if (*Timer != NULL) {
        (VOID)NdisCancelTimerObject(*Timer);
        NdisFreeTimerObject(*Timer);
        *Timer = NULL;
    }
}

_Use_decl_annotations_
NDIS_STATUS DeviceContextCreate(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_CONTEXT *Device, PADAPTER Adapter)
{
    PDEVICE_CONTEXT device;
    NDIS_STATUS status;

    PAGED_CODE();

    *Device = NULL;
    device = (PDEVICE_CONTEXT)NdisAllocateMemoryWithTagPriority(MiniportAdapterHandle, sizeof(DEVICE_CONTEXT),
                                                                POOL_TAG_DEVICE, NormalPoolPriority);
    if (device == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(device, sizeof(DEVICE_CONTEXT));
    // The timers are made on this handle.
    device->MiniportAdapterHandle = MiniportAdapterHandle;

    do {
        status = TimerObjectAllocate(MiniportAdapterHandle, POOL_TAG_DEVICE, ChannelSweepTimerCallback, device, &device->Sweep.Timer);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = TimerObjectAllocate(MiniportAdapterHandle, POOL_TAG_DEVICE, LinkSupervisionTimerCallback, device, &device->LinkSupervisionTimer);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = TimerObjectAllocate(MiniportAdapterHandle, POOL_TAG_DEVICE, TxRekickTimerCallback, device, &device->TxRekickTimer);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        KeInitializeSpinLock(&device->Lock);
        status = CcmpOpenProvider(device);
    } while (FALSE);

    if (status != NDIS_STATUS_SUCCESS) {
        DeviceContextFree(device);
        return status;
    }
    device->Adapter = Adapter;
    *Device = device;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID DeviceContextFree(PDEVICE_CONTEXT Device)
{
    PAGED_CODE();

    CcmpCloseProvider(Device);
    DeviceFreeTimer(&Device->Sweep.Timer);
    DeviceFreeTimer(&Device->LinkSupervisionTimer);
    DeviceFreeTimer(&Device->TxRekickTimer);
    NdisFreeMemory(Device, 0, 0);
}

// Cancels the three timers that exist.
static VOID DeviceCancelTimers(_In_ PDEVICE_CONTEXT Device)
{
    if (Device->Sweep.Timer != NULL) {
        (VOID)NdisCancelTimerObject(Device->Sweep.Timer);
    }
    if (Device->LinkSupervisionTimer != NULL) {
        (VOID)NdisCancelTimerObject(Device->LinkSupervisionTimer);
    }
    if (Device->TxRekickTimer != NULL) {
        (VOID)NdisCancelTimerObject(Device->TxRekickTimer);
    }
}

_Use_decl_annotations_
VOID DeviceStop(PDEVICE_CONTEXT Device)
{
    PAGED_CODE();

    InterlockedOr((LONG volatile *)&Device->Flags, DEVICE_FLAG_STOPPED);
    DeviceCancelTimers(Device);
    // A callback that passed its stopped check before the flag was set may
    // still re-arm its timer: wait for it to return, then cancel what it
    // armed. A timer that fired in between runs a callback that sees the
    // flag and returns at once; the last flush waits for that one too.
    KeFlushQueuedDpcs();
    DeviceCancelTimers(Device);
    KeFlushQueuedDpcs();
}

_Use_decl_annotations_
BOOLEAN DeviceIsStopped(PDEVICE_CONTEXT Device)
{
    return (ReadNoFence((LONG const volatile *)&Device->Flags) & DEVICE_FLAG_STOPPED) != 0;
}

_Use_decl_annotations_
VOID DeviceSurpriseRemoval(PDEVICE_CONTEXT Device, PNET_DEVICE_PNP_EVENT NetDevicePnPEvent)
{
    PAGED_CODE();

    if (NetDevicePnPEvent->DevicePnPEvent != NdisDevicePnPEventSurpriseRemoved) {
        return;
    }
    Device->SavedIrql = KeAcquireSpinLockRaiseToDpc(&Device->Lock);
    InterlockedOr((LONG volatile *)&Device->Flags, DEVICE_FLAG_REMOVED);
    KeReleaseSpinLock(&Device->Lock, Device->SavedIrql);
    TxReset(Device, FALSE);
}

_Use_decl_annotations_
NDIS_STATUS DeviceCreateUsbTarget(PDEVICE_CONTEXT Device, PULONG ErrorCode, PULONG ErrorValue)
{
    WDF_USB_DEVICE_CREATE_CONFIG config;
    NTSTATUS status;

    PAGED_CODE();

    *ErrorCode = 0;
    *ErrorValue = 0;
    WDF_USB_DEVICE_CREATE_CONFIG_INIT(&config, USBD_CLIENT_CONTRACT_VERSION_602);
    status = WdfUsbTargetDeviceCreateWithParameters(Device->Adapter->WdfDevice, &config, WDF_NO_OBJECT_ATTRIBUTES,
                                                    &Device->UsbLink.UsbDevice);
    if (!NT_SUCCESS(status)) {
        Device->UsbLink.UsbDevice = NULL;
        return STATUS_UNSUCCESSFUL;
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS DeviceConfigureUsb(PDEVICE_CONTEXT Device)
{
    PAGED_CODE();

    return UsbLinkSelectConfiguration(&Device->UsbLink);
}

_Use_decl_annotations_
NDIS_STATUS DeviceLoadImage(PDEVICE_CONTEXT Device)
{
    NDIS_STATUS status;

    PAGED_CODE();

    if (UsbLinkVendorRequest(Device->UsbLink.UsbDevice, VENDOR_REQUEST_READ_MAC_ADDRESS, Device->MacAddress,
                             DEVICE_MAC_ADDRESS_LENGTH, VENDOR_DIRECTION_DEVICE_TO_HOST) != DEVICE_MAC_ADDRESS_LENGTH) {
        return STATUS_UNSUCCESSFUL;
    }
    status = DeviceRunImageStep(Device);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    Device->RadioState = Device->RadioOff;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID DeviceReadRegistry(PDEVICE_CONTEXT Device, NDIS_HANDLE ConfigurationHandle)
{
    PDEVICE_REGISTRY_SETTINGS settings = &Device->RegistrySettings;
    NDIS_STATUS status;
    PUCHAR address = NULL;
    UINT addressLength = 0;

    PAGED_CODE();

    // Every row stores its value or its default, so nothing needs presetting.
    (VOID)RegistryReadTable(Device, ConfigurationHandle, DeviceRegistryTable, DEVICE_REGISTRY_TABLE_ROWS);

    settings->NetworkAddressValid = 0;
    if (ConfigurationHandle == NULL) {
        return;
    }

    // The override is kept only when it is a whole unicast address that is
    // locally administered; the group bit clear rules out the broadcast
    // address and the local bit set rules out the all-zero one. Nothing
    // applies it: the adapter's address stays the one the device reports.
    NdisReadNetworkAddress(&status, (PVOID *)&address, &addressLength, ConfigurationHandle);
    if (status == NDIS_STATUS_SUCCESS && address != NULL && addressLength == DEVICE_MAC_ADDRESS_LENGTH &&
        (address[0] & DEVICE_MAC_GROUP_BIT) == 0 && (address[0] & DEVICE_MAC_LOCAL_BIT) != 0) {
        NdisMoveMemory(settings->NetworkAddress, address, DEVICE_MAC_ADDRESS_LENGTH);
        settings->NetworkAddressValid = 1;
    }
}

_Use_decl_annotations_
NDIS_STATUS DeviceStart(PDEVICE_CONTEXT Device, PHW_ARBITER Arbiter, PULONG ErrorCode, PULONG ErrorValue)
{
    PUSB_LINK link = &Device->UsbLink;

    PAGED_CODE();

    Device->Arbiter = Arbiter;
    *ErrorCode = 0;
    *ErrorValue = 0;
    // The reader and the write ring started next find the device through it.
    link->Device = Device;

    // The device's answers to the start-up messages are not examined.
    (VOID)UsbLinkSendCommand2(link, 1);
    NdisMSleep(DEVICE_START_MESSAGE_PAUSE_US);
    (VOID)UsbLinkSendMacAddress(link, Device);
    NdisMSleep(DEVICE_START_MESSAGE_PAUSE_US);
    (VOID)UsbLinkSendCommand3(link, 1);
    NdisMSleep(DEVICE_START_MESSAGE_PAUSE_US);

    Device->ReassemblyLifetime = DEVICE_REASSEMBLY_LIFETIME;
    Device->Sweep.Idle = 1;
    Device->CurrentPhyIndex = 0;
    return NDIS_STATUS_SUCCESS;
}
