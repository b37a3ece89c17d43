// Driver entry: binds the driver to the framework and registers the miniport
// handlers with NDIS in the form the running NDIS expects.
#include "driver/driver.h"

#include "device/device.h"
#include "driver/adapter.h"
#include "driver/lock_ops.h"
#include "driver/oid.h"
#include "port/port.h"

// Brings the driver up in a fixed order: framework driver object, lock operations, then the
// handler table, through which NDIS drives everything afterwards. The handle that registration
// stores here is what unload later hands back to deregister the miniport, before it unbinds the
// framework. Adapter work lives behind the registered handlers. Those defined here mostly accept a
// call and do nothing, except the PnP handler, which works on the adapter's flags and device half.
NDIS_HANDLE gMiniportDriverHandle = NULL;

// Header.Size tells NDIS how much of the structure to read, so a changed layout must stop the
// build. The figures are for 64-bit: revision 2 adds two 8-byte handler pointers, 136 + 16 = 152.
C_ASSERT(sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS) == 152);
C_ASSERT(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 == 136);
C_ASSERT(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 == 152);

_Use_decl_annotations_
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDFDRIVER driver = NULL;
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics;
    NTSTATUS status;
    ULONG ndisVersion;

    PAGED_CODE();

    // The dispatch table stays with NDIS; no device is added through KMDF.
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;

    status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Must precede registration, because NDIS may initialize an adapter as soon as the handlers
    // are known.
    status = LockOpsInitialize();
    if (status != STATUS_SUCCESS) {
        return status;
    }

    // Zeroing leaves members that are not set below as NULL or 0 instead of stack garbage.
    NdisZeroMemory(&characteristics, sizeof(characteristics));
    ndisVersion = NdisGetVersion();

    characteristics.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    // NdisGetVersion has the major version in the high word and the minor in the low one. NDIS
    // 6.20 gives 0x00060014, above 0x00060001, and takes revision 2; 6.0 and 6.1 itself take the
    // else branch and register as 6.0.
    if (ndisVersion > DRIVER_NDIS_VERSION_6_1) {
        characteristics.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        characteristics.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        characteristics.MajorNdisVersion = 6;
        characteristics.MinorNdisVersion = 20;
    } else {
        characteristics.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        characteristics.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        characteristics.MajorNdisVersion = 6;
        characteristics.MinorNdisVersion = 0;
    }
    characteristics.MajorDriverVersion = 1;
    characteristics.MinorDriverVersion = 0;
    characteristics.Flags = NDIS_WDM_DRIVER;

    characteristics.SetOptionsHandler = MiniportSetOptions;
    characteristics.InitializeHandlerEx = MiniportInitializeEx;
    characteristics.HaltHandlerEx = MiniportHaltEx;
    characteristics.UnloadHandler = MiniportDriverUnload;
    characteristics.PauseHandler = MiniportPause;
    characteristics.RestartHandler = MiniportRestart;
    characteristics.OidRequestHandler = MiniportOidRequest;
    characteristics.SendNetBufferListsHandler = MiniportSendNetBufferLists;
    characteristics.ReturnNetBufferListsHandler = MiniportReturnNetBufferLists;
    characteristics.CancelSendHandler = MiniportCancelIgnore;
    // With both handlers NULL, the driver takes no part in hang checks or resets.
    characteristics.CheckForHangHandlerEx = NULL;
    characteristics.ResetHandlerEx = NULL;
    characteristics.DevicePnPEventNotifyHandler = MiniportDevicePnPEventNotify;
    characteristics.ShutdownHandlerEx = MiniportShutdownEx;
    characteristics.CancelOidRequestHandler = MiniportCancelIgnore;
    // Written in both forms; the 136-byte revision-1 size leaves them out.
    characteristics.DirectOidRequestHandler = MiniportDirectOidRequest;
    characteristics.CancelDirectOidRequestHandler = MiniportCancelIgnore;

    // The NULL argument is the driver context, so MiniportSetOptions and MiniportInitializeEx have
    // no driver-wide context to use.
    return NdisMRegisterMiniportDriver(DriverObject, RegistryPath, NULL, &characteristics, &gMiniportDriverHandle);
}

_Use_decl_annotations_
VOID MiniportDriverUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    PAGED_CODE();

    // Deregistering comes first because the miniport's adapters rely on framework objects, which
    // must outlast them.
    NdisMDeregisterMiniportDriver(gMiniportDriverHandle);
    // The last framework call of the driver: the stub unbinds after it.
    WdfDriverMiniportUnload(WdfGetDriver());
}

_Use_decl_annotations_
NDIS_STATUS MiniportSetOptions(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext)
{
    UNREFERENCED_PARAMETER(NdisDriverHandle);
    UNREFERENCED_PARAMETER(DriverContext);
    return NDIS_STATUS_SUCCESS;
}

// One routine fits all three cancel slots because their handlers share this signature.
_Use_decl_annotations_
VOID MiniportCancelIgnore(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(CancelId);
}

_Use_decl_annotations_
VOID MiniportShutdownEx(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(ShutdownAction);
}

_Use_decl_annotations_
VOID MiniportDevicePnPEventNotify(NDIS_HANDLE MiniportAdapterContext, PNET_DEVICE_PNP_EVENT NetDevicePnPEvent)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;

    switch (NetDevicePnPEvent->DevicePnPEvent) {
    case NdisDevicePnPEventSurpriseRemoved:
        // Tested without a lock by the send and OID paths.
        InterlockedOr(&adapter->Flags, ADAPTER_FLAG_REMOVED);
        // Runs after the removed bit is set, so new sends are already being refused when the
        // device layer hears of the removal. The interlocked OR keeps bits set elsewhere: a paused
        // adapter goes from 0x001 to 0x101.
        DeviceSurpriseRemoval(adapter->Device, NetDevicePnPEvent);
        break;
    // These events leave the adapter flags alone. A removal or stop query can still be cancelled,
    // and the removed bit, once set, would refuse sends for good.
    case NdisDevicePnPEventQueryRemoved:
    case NdisDevicePnPEventRemoved:
    case NdisDevicePnPEventQueryStopped:
    case NdisDevicePnPEventStopped:
    case NdisDevicePnPEventPowerProfileChanged:
        DeviceSurpriseRemoval(adapter->Device, NetDevicePnPEvent);
        break;
    default:
        break;
    }
}
