// Adapter lifecycle: initialisation in its fixed step order with the unwind,
// the attributes given to NDIS, halt, pause and restart, and the status used
// to refuse calls.
#include "driver/adapter.h"

#include "device/device.h"
#include "device/link_supervision.h"
#include "device/rx.h"
#include "device/tx.h"
#include "driver/driver.h"
#include "driver/oid.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "port/bss_list.h"
#include "port/control_port.h"
#include "port/port.h"
#include "port/scan.h"
#include "sharing/arbiter.h"

// Fixed values of the general attributes.
#define ADAPTER_MTU_SIZE           2318
// The same figure as index 7 of RateIndexSpeeds in device/usb_read.cpp, so the speed announced at
// start is one that LinkSpeedUpdate can also store later. NDIS takes it in bits per second.
#define ADAPTER_LINK_SPEED         42187500ull
#define ADAPTER_LOOKAHEAD_SIZE     220
#define ADAPTER_MULTICAST_LIST_MAX 32
#define ADAPTER_DATA_BACKFILL      8
#define ADAPTER_CHECK_FOR_HANG_S   30

// These sizes hold only with 8-byte pointers. The configuration object, for instance, is a 4-byte
// header, 4 of padding, an 8-byte handle, 4 of flags and 4 of padding, 24 in all. A 32-bit build
// stops here.
C_ASSERT(sizeof(NDIS_CONFIGURATION_OBJECT) == 24);
C_ASSERT(sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 32);
C_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 == 216);
C_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 == 224);
// Revision 2 is larger by 8 bytes in the general block and by 16 in the 802.11 block. A Size that
// does not match the Revision makes NDIS refuse the attributes, so both are set together further
// down.
C_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_1 == 40);
C_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_2 == 56);

// Runs the steps inside a do/while (FALSE), so that a failure breaks out to one unwind. Three
// flags record which parts have to be stopped. A flag is set only after its step has succeeded,
// because a failing step cleans up after itself and must not be stopped a second time.
_Use_decl_annotations_
NDIS_STATUS MiniportInitializeEx(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                                 PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters)
{
    PADAPTER adapter = NULL;
    ULONG errorCode = 0;
    ULONG errorValue = 0;
    BOOLEAN adapterStarted = FALSE;
    BOOLEAN defaultPortCreated = FALSE;
    BOOLEAN rxStarted = FALSE;
    NDIS_STATUS status;

    UNREFERENCED_PARAMETER(MiniportDriverContext);
    UNREFERENCED_PARAMETER(MiniportInitParameters);
    PAGED_CODE();

    do {
        status = AdapterAllocate(NdisMiniportHandle, &adapter);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = DeviceCreateUsbTarget(adapter->Device, &errorCode, &errorValue);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = DeviceConfigureUsb(adapter->Device);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = DeviceLoadImage(adapter->Device);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        // Has to come before AdapterStart and AdapterCreateDefaultPort, which both pass
        // adapter->Settings to PortStart.
        status = AdapterReadRegistry(adapter);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        // NDIS wants the registration attributes before the general and 802.11 ones, so this
        // precedes AdapterSetGeneralAttributes.
        status = AdapterSetRegistrationAttributes(adapter);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = AdapterStart(adapter, &errorCode, &errorValue);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        // Set only now: when PortStart fails inside AdapterStart, that function has already
        // stopped the arbiter, and the unwind must not do it again.
        adapterStarted = TRUE;
        status = AdapterSetGeneralAttributes(adapter);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = AdapterCreateDefaultPort(adapter);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        defaultPortCreated = TRUE;
        status = DeviceStart(adapter->Device, adapter->Arbiter, &errorCode, &errorValue);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = RxStart(adapter->Device);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        // Matters only when TxStart fails, the one step left after this.
        rxStarted = TRUE;
        // The last step: when it fails it has cleaned up itself, so the
        // transmit part is never stopped by the unwind below.
        status = TxStart(adapter->Device, &errorCode, &errorValue);
    } while (FALSE);

    if (status == NDIS_STATUS_SUCCESS) {
        // Paused until NDIS calls MiniportRestart.
        return NDIS_STATUS_SUCCESS;
    }

    // Each failing step undid its own partial work; stop, in reverse order
    // and once each, the parts that were started before it.
    if (defaultPortCreated) {
        // Goes first because terminating a port works through the control port, which is stopped
        // just below and freed by AdapterFree.
        AdapterDeletePorts(adapter, NdisHaltDeviceInitializationFailed);
    }
    if (adapterStarted) {
        PortStop(adapter->ControlPort, TRUE);
        // Tested inside the adapterStarted branch, since RxStart is reached only after
        // AdapterStart has succeeded.
        if (rxStarted) {
            RxStop(adapter->Device);
        }
        ArbiterStop(adapter->Arbiter);
    }
    // Still NULL when AdapterAllocate failed, which frees its partial adapter itself and hands
    // none back.
    if (adapter != NULL) {
        AdapterFree(adapter);
    }
    // Zero means that no step supplied an event code, so nothing is logged. The entry is written
    // through NdisMiniportHandle because the adapter memory is already gone here.
    if (errorCode != 0) {
        NdisWriteErrorLogEntry(NdisMiniportHandle, (NDIS_ERROR_CODE)errorCode, 1, errorValue);
    }
    return status;
}

// Allocates the adapter and the objects it owns, without starting them. On success the caller owns
// the result and ends it with AdapterFree; on failure *Adapter stays NULL and whatever was made
// has been freed.
_Use_decl_annotations_
NDIS_STATUS AdapterAllocate(NDIS_HANDLE MiniportAdapterHandle, PADAPTER *Adapter)
{
    PADAPTER adapter;
    NDIS_STATUS status;
    NTSTATUS wdfStatus;

    PAGED_CODE();

    *Adapter = NULL;
    adapter = (PADAPTER)NdisAllocateMemoryWithTagPriority(MiniportAdapterHandle, sizeof(ADAPTER), POOL_TAG_ADAPTER,
                                                          NormalPoolPriority);
    if (adapter == NULL) {
        // NDIS_STATUS_RESOURCES is defined as this same value, so the NTSTATUS name can be
        // returned as an NDIS status.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // AdapterFree tells what exists by testing members against NULL, so the zeroing is what lets
    // it take a half-built adapter.
    NdisZeroMemory(adapter, sizeof(ADAPTER));
    adapter->MiniportAdapterHandle = MiniportAdapterHandle;
    adapter->VirtualPortCount = 0;
    // Done before the first step that can fail, because AdapterFree frees the lock without a test.
    NdisAllocateSpinLock(&adapter->Lock);

    do {
        adapter->OidWorkItem = NdisAllocateIoWorkItem(MiniportAdapterHandle);
        if (adapter->OidWorkItem == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        status = ArbiterAllocate(MiniportAdapterHandle, &adapter->Arbiter, adapter);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = DeviceContextCreate(MiniportAdapterHandle, &adapter->Device, adapter);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        status = PortCreate(adapter, PORT_TYPE_CONTROL, &adapter->ControlPort);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        // Fetches the three device objects that the framework needs below to build its own device
        // object on top of an NDIS miniport's stack.
        NdisMGetDeviceProperty(MiniportAdapterHandle, &adapter->Pdo, &adapter->Fdo, &adapter->NextDevice, NULL, NULL);
        // In this miniport form the framework does not take over Plug and Play and power for the
        // device, so the driver has to delete the object itself; AdapterFree does so.
        wdfStatus = WdfDeviceMiniportCreate(WdfGetDriver(), WDF_NO_OBJECT_ATTRIBUTES, adapter->Fdo, adapter->NextDevice,
                                            adapter->Pdo, &adapter->WdfDevice);
        if (!NT_SUCCESS(wdfStatus)) {
            // Keeps AdapterFree from deleting an object that was not created.
            adapter->WdfDevice = NULL;
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    } while (FALSE);

    if (status != NDIS_STATUS_SUCCESS) {
        AdapterFree(adapter);
        return status;
    }
    *Adapter = adapter;
    return NDIS_STATUS_SUCCESS;
}

// Frees an adapter in any state of construction, and the adapter memory itself last. It stops
// nothing: the parts that were started must have been stopped before the call, as MiniportHaltEx
// does through AdapterStop.
_Use_decl_annotations_
VOID AdapterFree(PADAPTER Adapter)
{
    PAGED_CODE();

    if (Adapter->ControlPort != NULL) {
        PortFree(Adapter->ControlPort, TRUE);
        Adapter->ControlPort = NULL;
    }
    if (Adapter->Device != NULL) {
        DeviceContextFree(Adapter->Device);
        Adapter->Device = NULL;
    }
    // Called without a NULL test, unlike the members above: Arbiter is NULL here when
    // AdapterAllocate gave up at the OID work item.
    ArbiterFree(Adapter->Arbiter);
    Adapter->Arbiter = NULL;
    NdisFreeSpinLock(&Adapter->Lock);
    if (Adapter->OidWorkItem != NULL) {
        NdisFreeIoWorkItem(Adapter->OidWorkItem);
        Adapter->OidWorkItem = NULL;
    }
    // Settings is NULL here when initialisation ended before AdapterReadRegistry had run.
    AdapterSettingsFree(Adapter->Settings);
    Adapter->Settings = NULL;
    if (Adapter->WdfDevice != NULL) {
        WdfObjectDelete(Adapter->WdfDevice);
        Adapter->WdfDevice = NULL;
    }
    // Memory from the tagged NDIS allocators is freed with length 0 and no flags.
    NdisFreeMemory(Adapter, 0, 0);
}

// Opens the adapter's configuration once and lets both the adapter settings and the device read
// from that handle. Only a failure to allocate the settings fails the call. The settings belong to
// the adapter and are released by AdapterFree.
_Use_decl_annotations_
NDIS_STATUS AdapterReadRegistry(PADAPTER Adapter)
{
    NDIS_CONFIGURATION_OBJECT configObject;
    NDIS_HANDLE configHandle = NULL;
    NDIS_STATUS status;

    PAGED_CODE();

    NdisZeroMemory(&configObject, sizeof(configObject));
    configObject.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    configObject.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    configObject.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    configObject.NdisHandle = Adapter->MiniportAdapterHandle;
    configObject.Flags = 0;

    // A configuration that cannot be opened is not a failure: every table
    // then takes its defaults.
    if (NdisOpenConfigurationEx(&configObject, &configHandle) != NDIS_STATUS_SUCCESS) {
        // NULL tells the readers below that there is no configuration, and also skips the close at
        // the end.
        configHandle = NULL;
    }

    status = AdapterSettingsAllocate(Adapter, configHandle, &Adapter->Settings);
    if (status == NDIS_STATUS_SUCCESS) {
        // Gives no status back, so what the device reads cannot fail initialisation.
        DeviceReadRegistry(Adapter->Device, configHandle);
    }

    if (configHandle != NULL) {
        NdisCloseConfiguration(configHandle);
    }
    return status;
}

// Ties the adapter to its NDIS handle. The context set here is the pointer NDIS later passes to
// MiniportHaltEx, MiniportPause and MiniportRestart, which cast it back to PADAPTER.
_Use_decl_annotations_
NDIS_STATUS AdapterSetRegistrationAttributes(PADAPTER Adapter)
{
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes;

    PAGED_CODE();

    NdisZeroMemory(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    attributes.Header.Revision = NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
    attributes.MiniportAdapterContext = Adapter;
    // Tells NDIS that the lower edge of this miniport talks to other drivers, here the USB stack,
    // instead of to hardware through NDIS.
    attributes.AttributeFlags = NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM;
    // No CheckForHang handler is registered; the value is what NDIS expects.
    attributes.CheckForHangTimeInSeconds = ADAPTER_CHECK_FOR_HANG_S;
    attributes.InterfaceType = NdisInterfacePNPBus;

    // The parameter type is a union of the attribute blocks; NDIS tells them apart by Header.Type,
    // which makes the cast valid.
    return NdisMSetMiniportAttributes(Adapter->MiniportAdapterHandle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&attributes);
}

// Puts the adapter in its initial paused state, then starts the arbiter and the control port. Both
// outputs are only zeroed here, so when this step fails MiniportInitializeEx writes no event log
// entry.
_Use_decl_annotations_
NDIS_STATUS AdapterStart(PADAPTER Adapter, PULONG ErrorCode, PULONG ErrorValue)
{
    NDIS_STATUS status;

    PAGED_CODE();

    *ErrorCode = 0;
    *ErrorValue = 0;
    Adapter->VirtualPortCount = 0;
    // A plain store: the adapter starts paused and with no other flag.
    Adapter->Flags = ADAPTER_FLAG_PAUSED;
    Adapter->CallsInProgress = 0;

    // The arbiter goes first because the control port is given it when it starts.
    status = ArbiterStart(Adapter->Arbiter, Adapter->Device);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = PortStart(Adapter->ControlPort, Adapter->Arbiter, Adapter->Settings);
    if (status != NDIS_STATUS_SUCCESS) {
        ArbiterStop(Adapter->Arbiter);
    }
    return status;
}

// Reports the adapter to NDIS in two calls, first the general attributes and then the 802.11 ones.
// NDIS newer than 6.1 gets the revision 2 blocks, version 6.1 and older the revision 1 blocks.
_Use_decl_annotations_
NDIS_STATUS AdapterSetGeneralAttributes(PADAPTER Adapter)
{
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    NDIS_PNP_CAPABILITIES pnpCapabilities;
    NDIS_PM_CAPABILITIES pmCapabilities;
    // general and native point into the same union and so share storage: only one of them is
    // meaningful at a time, and filling native destroys what general held.
    PNDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general = &attributes.GeneralAttributes;
    PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES native = &attributes.Native_802_11_Attributes;
    UCHAR macAddress[6];
    PNDIS_OID supportedOids;
    ULONG supportedOidsLength;
    ULONG ndisVersion;
    BOOLEAN newerThan61;
    NDIS_STATUS status;

    PAGED_CODE();

    DeviceGetMacAddress(Adapter->Device, macAddress);
    ndisVersion = NdisGetVersion();
    newerThan61 = (BOOLEAN)(ndisVersion > DRIVER_NDIS_VERSION_6_1);

    NdisZeroMemory(&attributes, sizeof(attributes));
    general->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    // The 8 bytes that revision 2 adds hold the PowerManagementCapabilitiesEx pointer, which is
    // why that member is filled only in the newer form.
    if (newerThan61) {
        general->Header.Revision = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
        general->Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
    } else {
        general->Header.Revision = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
        general->Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1;
    }
    general->MediaType = NdisMediumNative802_11;
    general->PhysicalMediumType = NdisPhysicalMediumNative802_11;
    general->MtuSize = ADAPTER_MTU_SIZE;
    general->MaxXmitLinkSpeed = ADAPTER_LINK_SPEED;
    general->XmitLinkSpeed = ADAPTER_LINK_SPEED;
    general->MaxRcvLinkSpeed = ADAPTER_LINK_SPEED;
    general->RcvLinkSpeed = ADAPTER_LINK_SPEED;
    // A fixed value: this runs before the default port exists, so it says nothing about an
    // association with an access point.
    general->MediaConnectState = MediaConnectStateConnected;
    general->MediaDuplexState = MediaDuplexStateHalf;
    general->LookaheadSize = ADAPTER_LOOKAHEAD_SIZE;
    // Exactly one of the two power-management forms, by the NDIS version.
    if (newerThan61) {
        DeviceBuildPmCapabilities(Adapter->Device, &pmCapabilities);
        general->PowerManagementCapabilitiesEx = &pmCapabilities;
    } else {
        DeviceBuildPnpCapabilities(Adapter->Device, &pnpCapabilities);
        general->PowerManagementCapabilities = &pnpCapabilities;
    }
    // NO_LOOPBACK says that the miniport does not loop sent packets back itself and leaves that to
    // NDIS.
    general->MacOptions = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND |
                          NDIS_MAC_OPTION_NO_LOOPBACK;
    // Promiscuous mode is not among the filters offered.
    general->SupportedPacketFilters = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                      NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
    general->MaxMulticastListSize = ADAPTER_MULTICAST_LIST_MAX;
    general->MacAddressLength = sizeof(macAddress);
    // The permanent and the current address are both the one the device reported.
    NdisMoveMemory(general->PermanentMacAddress, macAddress, sizeof(macAddress));
    NdisMoveMemory(general->CurrentMacAddress, macAddress, sizeof(macAddress));
    general->RecvScaleCapabilities = NULL;
    general->AccessType = NET_IF_ACCESS_BROADCAST;
    general->DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
    general->ConnectionType = (NET_IF_CONNECTION_TYPE)0;
    general->IfType = IF_TYPE_IEEE80211;
    general->IfConnectorPresent = TRUE;
    general->SupportedStatistics = 0;
    // SupportedPauseFunctions stays 0 (none), as zeroed.
    general->DataBackFillSize = ADAPTER_DATA_BACKFILL;
    general->ContextBackFillSize = 0;
    // The list is not freed in this function; it is only lent to the attributes. NDIS reads the
    // length in bytes, not as a count of OIDs.
    AdapterSupportedOids(&supportedOids, &supportedOidsLength);
    general->SupportedOidList = supportedOids;
    general->SupportedOidListLength = supportedOidsLength;
    general->AutoNegotiationFlags = 0;

    status = NdisMSetMiniportAttributes(Adapter->MiniportAdapterHandle, &attributes);
    // Returning directly leaks nothing, since the blocks that need freeing are built only below.
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    // Wipes the general attributes out of the shared storage. It also leaves the pointers in
    // native NULL, so that the free calls at the end can tell a block that was not built.
    NdisZeroMemory(&attributes, sizeof(attributes));
    native->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;
    if (newerThan61) {
        native->Header.Revision = NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_2;
        native->Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_2;
    } else {
        native->Header.Revision = NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_1;
        native->Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_1;
    }

    // From here the blocks hung on the attributes are freed whatever happens.
    status = DeviceBuildDot11Attributes(Adapter->Device, native);
    // Only the revision 2 block has room for the virtual Wi-Fi attributes, so the step is skipped
    // on NDIS 6.1 and older.
    if (status == NDIS_STATUS_SUCCESS && newerThan61) {
        status = ArbiterBuildVwifiAttributes(Adapter->Arbiter, native);
    }
    // The steps are chained by status instead of returning early, so that a failure in the middle
    // still reaches the three free calls.
    if (status == NDIS_STATUS_SUCCESS) {
        status = PortTypesAttributesBuild(Adapter, native);
    }
    if (status == NDIS_STATUS_SUCCESS) {
        status = NdisMSetMiniportAttributes(Adapter->MiniportAdapterHandle, &attributes);
    }

    // Runs after success as well: NDIS has taken what it needs by the time
    // NdisMSetMiniportAttributes returns.
    DeviceFreePhyAttributes(Adapter->Device, native);
    ArbiterFreeVwifiAttributes(Adapter->Arbiter, native);
    PortTypesAttributesFree(Adapter, native);
    return status;
}

// Creates and starts the station port that is present from initialisation on. AdapterStart has
// just set the count to 0, so the port lands in VirtualPorts[0] and the count becomes 1. On
// failure the port is already freed and the caller has nothing to undo.
_Use_decl_annotations_
NDIS_STATUS AdapterCreateDefaultPort(PADAPTER Adapter)
{
    PPORT port = NULL;
    BOOLEAN started = FALSE;
    NDIS_STATUS status;

    PAGED_CODE();

    status = PortCreate(Adapter, PORT_TYPE_STATION, &port);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    status = PortStart(port, Adapter->Arbiter, Adapter->Settings);
    if (status == NDIS_STATUS_SUCCESS) {
        started = TRUE;
        // Keeps the index inside VirtualPorts. With no entry left, the port that has just started
        // is terminated and freed below.
        if (Adapter->VirtualPortCount < ADAPTER_MAX_VIRTUAL_PORTS) {
            Adapter->VirtualPorts[Adapter->VirtualPortCount] = port;
            Adapter->VirtualPortCount++;
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    }

    if (status != NDIS_STATUS_SUCCESS) {
        // Only a port that was started is terminated; one whose PortStart failed is just freed.
        if (started) {
            ControlPortTerminatePort(Adapter->ControlPort, port);
        }
        PortFree(port, TRUE);
        Adapter->VirtualPortCount = 0;
    }
    return status;
}

// Terminates and frees the virtual ports but leaves the control port, through which the
// terminations go and which must therefore still exist. The count ends at 0, so a repeated call
// finds no port in the loop.
_Use_decl_annotations_
VOID AdapterDeletePorts(PADAPTER Adapter, NDIS_HALT_ACTION HaltAction)
{
    ULONG i;

    UNREFERENCED_PARAMETER(HaltAction);
    PAGED_CODE();

    // Ports made through OID_DOT11_CREATE_MAC go with their NDIS ports.
    ControlPortDeleteExtraPorts(Adapter->ControlPort);
    for (i = 0; i < Adapter->VirtualPortCount; i++) {
        // Terminated before it is freed, the same order as in the failure path of
        // AdapterCreateDefaultPort.
        ControlPortTerminatePort(Adapter->ControlPort, Adapter->VirtualPorts[i]);
        PortFree(Adapter->VirtualPorts[i], TRUE);
        Adapter->VirtualPorts[i] = NULL;
    }
    Adapter->VirtualPortCount = 0;
}

// Stops what AdapterStart, RxStart and TxStart began, and frees nothing. It expects all of them to
// have succeeded, so the unwind in MiniportInitializeEx, which cannot count on that, makes its own
// calls.
_Use_decl_annotations_
VOID AdapterStop(PADAPTER Adapter)
{
    PAGED_CODE();

    PortStop(Adapter->ControlPort, TRUE);
    RxStop(Adapter->Device);
    TxStop(Adapter->Device);
    // Ends the arbiter's worker; AdapterFree waits for it.
    ArbiterStop(Adapter->Arbiter);
}

// Takes down a fully initialised adapter. The order carries the weight: the ports need the control
// port to terminate them, so AdapterDeletePorts precedes AdapterStop, and memory goes only after
// everything has been stopped.
_Use_decl_annotations_
VOID MiniportHaltEx(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;

    PAGED_CODE();

    InterlockedExchange(&adapter->Device->gAssociated, 0);
    // An interlocked OR adds the flag without losing others that are changed at the same time;
    // AdapterNotReadyStatus reads the flags without a lock.
    InterlockedOr(&adapter->Flags, ADAPTER_FLAG_HALTING);
    // Every OID request has completed, but the work item that served the
    // last may still run its tail (the activation of a port it created):
    // the ports go only once it has ended.
    while (ReadNoFence(&adapter->OidWorkItemsQueued) != 0) {
        // Sleeping is possible because NDIS calls the halt handler at PASSIVE_LEVEL. The interval
        // is in microseconds.
        NdisMSleep(ADAPTER_HALT_POLL_US);
    }
    // No device timer may reach a port once the ports are going.
    DeviceStop(adapter->Device);
    AdapterDeletePorts(adapter, HaltAction);
    AdapterStop(adapter);
    AdapterFree(adapter);
}

// The control port's status goes to NDIS unchanged. Should it be NDIS_STATUS_PENDING, NDIS waits
// for NdisMPauseComplete before it takes the adapter as paused.
_Use_decl_annotations_
NDIS_STATUS MiniportPause(NDIS_HANDLE MiniportAdapterContext, PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;

    PAGED_CODE();
    return ControlPortPauseAll(adapter->ControlPort, PauseParameters);
}

// The counterpart of MiniportPause, and also the first start of data flow after initialisation,
// since AdapterStart leaves the adapter paused. The status is passed on as it is.
_Use_decl_annotations_
NDIS_STATUS MiniportRestart(NDIS_HANDLE MiniportAdapterContext, PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters)
{
    PADAPTER adapter = (PADAPTER)MiniportAdapterContext;

    PAGED_CODE();
    return ControlPortRestartAll(adapter->ControlPort, RestartParameters);
}

// Picks the status with which a call is refused, once the caller has decided to refuse it: there
// is no success result, and with none of the tested flags set it gives NDIS_STATUS_FAILURE. The
// order of the tests is the priority, so an adapter both paused and halting reports
// NDIS_STATUS_PAUSED.
_Use_decl_annotations_
NDIS_STATUS AdapterNotReadyStatus(const ADAPTER *Adapter)
{
    // Read without the lock: halting and removal are set with interlocked
    // operations while sends run.
    ULONG flags = (ULONG)ReadNoFence((LONG const volatile *)&Adapter->Flags);

    if ((flags & (ADAPTER_FLAG_PAUSED | ADAPTER_FLAG_PAUSING)) != 0) {
        return NDIS_STATUS_PAUSED;
    }
    if ((flags & ADAPTER_FLAG_HALTING) != 0) {
        return NDIS_STATUS_CLOSING;
    }
    if ((flags & ADAPTER_FLAG_REMOVED) != 0) {
        return NDIS_STATUS_ADAPTER_REMOVED;
    }
    return NDIS_STATUS_FAILURE;
}

// From here to the end, thin entry points let a caller that has only the adapter reach the
// functions that work on its control port. They return the inner status unchanged and add no
// locking of their own.
_Use_decl_annotations_
NDIS_STATUS AdapterPausePort(PADAPTER Adapter, PPORT Port)
{
    return ControlPortPausePort(Adapter->ControlPort, Port);
}

_Use_decl_annotations_
NDIS_STATUS AdapterRestartPort(PADAPTER Adapter, PPORT Port)
{
    return ControlPortRestartPort(Adapter->ControlPort, Port);
}

// ScanParams and CompletionRoutine are handed on untouched; a status returned here is that of
// ScanStart, not the outcome of the scan.
_Use_decl_annotations_
NDIS_STATUS AdapterScanStart(PADAPTER Adapter, PPORT Port, PSCAN_PARAMS ScanParams,
                             SCAN_COMPLETION_ROUTINE CompletionRoutine)
{
    return ScanStart(Adapter->ControlPort, Port, ScanParams, CompletionRoutine);
}

_Use_decl_annotations_
VOID AdapterScanCancel(PADAPTER Adapter, PPORT Port)
{
    ScanCancel(Adapter->ControlPort, Port);
}

// Port is ignored: the list hangs on the control port, so a flush asked for by one port is not
// limited to that port.
_Use_decl_annotations_
VOID AdapterBssListFlush(PADAPTER Adapter, PPORT Port)
{
    UNREFERENCED_PARAMETER(Port);
    BssListFlush(Adapter->ControlPort);
}

// Returns the list head for the caller to walk. The call must be paired with AdapterBssListUnlock,
// which needs this same list head and LockState back.
_Use_decl_annotations_
PLIST_ENTRY AdapterBssListLock(PADAPTER Adapter, PPORT Port, PRW_LOCK_STATE LockState)
{
    return BssListLockRead(Adapter->ControlPort, Port, LockState);
}

// Takes no port, unlike the lock call; ListHead and LockState identify what is to be released.
_Use_decl_annotations_
VOID AdapterBssListUnlock(PADAPTER Adapter, PLIST_ENTRY ListHead, PRW_LOCK_STATE LockState)
{
    BssListUnlockRead(Adapter->ControlPort, ListHead, LockState);
}
