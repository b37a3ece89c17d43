// Control port: exclusive-access work for the adapter and its ports, and
// the control port's registry settings.
#include "port/control_port.h"

#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "driver/utility.h"
#include "port/port.h"

// Polling interval of the drain of miniport calls in progress.
#define CONTROL_PORT_DRAIN_POLL_US 10

_Use_decl_annotations_
NDIS_STATUS ControlPortPauseAll(PPORT ControlPort, PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters)
{
    PADAPTER adapter = ControlPort->Adapter;
    ULONG i;

    UNREFERENCED_PARAMETER(PauseParameters);
    PAGED_CODE();

    // Placeholder: replaced when exclusive-access coordination is built; the ports pause without exclusive access.
    ControlPort->PauseCount++;
    if (ControlPort->PauseCount > 1) {
        return NDIS_STATUS_SUCCESS;
    }
    NdisAcquireSpinLock(&adapter->Lock);
    InterlockedOr(&adapter->Flags, ADAPTER_FLAG_PAUSING);
    NdisReleaseSpinLock(&adapter->Lock);

    // Each port's pause fails its queued sends.
    for (i = 0; i < adapter->VirtualPortCount && i < ADAPTER_MAX_VIRTUAL_PORTS; i++) {
        (VOID)PortPause(adapter->VirtualPorts[i], 0);
    }

    while (ReadNoFence(&adapter->CallsInProgress) != 0) {
        NdisMSleep(CONTROL_PORT_DRAIN_POLL_US);
    }

    NdisAcquireSpinLock(&adapter->Lock);
    InterlockedOr(&adapter->Flags, ADAPTER_FLAG_PAUSED);
    InterlockedAnd(&adapter->Flags, ~ADAPTER_FLAG_PAUSING);
    NdisReleaseSpinLock(&adapter->Lock);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS ControlPortRestartAll(PPORT ControlPort, PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters)
{
    PADAPTER adapter = ControlPort->Adapter;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG i;

    UNREFERENCED_PARAMETER(RestartParameters);
    PAGED_CODE();

    // Placeholder: replaced when exclusive-access coordination is built; the ports restart without exclusive access.
    ControlPort->PauseCount--;
    if (ControlPort->PauseCount != 0) {
        return NDIS_STATUS_SUCCESS;
    }
    for (i = 0; i < adapter->VirtualPortCount && i < ADAPTER_MAX_VIRTUAL_PORTS; i++) {
        status = PortRestart(adapter->VirtualPorts[i], 0);
    }
    NdisAcquireSpinLock(&adapter->Lock);
    InterlockedAnd(&adapter->Flags, ~ADAPTER_FLAG_PAUSED);
    NdisReleaseSpinLock(&adapter->Lock);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS ControlPortPausePort(PPORT ControlPort, PPORT Port)
{
    UNREFERENCED_PARAMETER(ControlPort);
    UNREFERENCED_PARAMETER(Port);
    PAGED_CODE();

    // Placeholder: replaced when exclusive-access coordination is built; nothing is paused.
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS ControlPortRestartPort(PPORT ControlPort, PPORT Port)
{
    UNREFERENCED_PARAMETER(ControlPort);
    UNREFERENCED_PARAMETER(Port);
    PAGED_CODE();

    // Placeholder: replaced when exclusive-access coordination is built; nothing is restarted.
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ControlPortTerminatePort(PPORT ControlPort, PPORT Port)
{
    UNREFERENCED_PARAMETER(ControlPort);
    PAGED_CODE();

    // Placeholder: replaced when exclusive-access coordination is built; the stop runs without exclusive access.
    PortStop(Port, TRUE);
}

_Use_decl_annotations_
VOID ControlPortDeleteExtraPorts(PPORT ControlPort)
{
    UNREFERENCED_PARAMETER(ControlPort);
    PAGED_CODE();

    // Placeholder: replaced when NDIS port management is built; no extra port can exist yet.
}

_Use_decl_annotations_
NDIS_STATUS ControlPortReadRegistry(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE ConfigurationHandle,
                                    PCONTROL_PORT_SETTINGS *Settings)
{
    PCONTROL_PORT_SETTINGS settings;

    PAGED_CODE();

    *Settings = NULL;
    settings = (PCONTROL_PORT_SETTINGS)NdisAllocateMemoryWithTagPriority(
        MiniportAdapterHandle, sizeof(CONTROL_PORT_SETTINGS), POOL_TAG_PORT, NormalPoolPriority);
    if (settings == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(settings, sizeof(CONTROL_PORT_SETTINGS));
    (VOID)RegistryReadTable(settings, ConfigurationHandle, ControlPortRegistryTable, CONTROL_PORT_REGISTRY_TABLE_ROWS);
    *Settings = settings;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ControlPortSettingsFree(PCONTROL_PORT_SETTINGS Settings)
{
    MemoryFreeIfSet(Settings);
}

_Use_decl_annotations_
NDIS_STATUS ControlPortAllocate(NDIS_HANDLE MiniportAdapterHandle, PADAPTER Adapter, PPORT Port)
{
    PCONTROL_PORT_EXT ext;

    UNREFERENCED_PARAMETER(Adapter);
    PAGED_CODE();

    ext = (PCONTROL_PORT_EXT)NdisAllocateMemoryWithTagPriority(MiniportAdapterHandle, sizeof(CONTROL_PORT_EXT),
                                                               POOL_TAG_PORT, NormalPoolPriority);
    if (ext == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(ext, sizeof(CONTROL_PORT_EXT));
    ext->Port = Port;
    Port->TypeContext = ext;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ControlPortFree(PPORT Port)
{
    PAGED_CODE();

    MemoryFreeIfSet(Port->TypeContext);
}

_Use_decl_annotations_
NDIS_STATUS ControlPortStart(PPORT Port, PCONTROL_PORT_SETTINGS Settings)
{
    PCONTROL_PORT_EXT ext = (PCONTROL_PORT_EXT)Port->TypeContext;

    PAGED_CODE();

    // Placeholder: replaced when the control port is built; no BSS list, scan engine or receive hook.
    ext->Settings = Settings;
    ext->DevicePowerState = NdisDeviceStateD0;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ControlPortStop(PPORT Port)
{
    UNREFERENCED_PARAMETER(Port);
    PAGED_CODE();

    // Placeholder: replaced when the control port is built; no scan engine or BSS list to release.
}
