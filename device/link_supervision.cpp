// Link supervision: the 10 ms tick over the link flags of the
// DEVICE_CONTEXT.
#include "device/link_supervision.h"

#include "device/device.h"
#include "port/port.h"
#include "station/station_indicate.h"
#include "station/station_method.h"
#include "station/station_scan.h"

// The link state is first indicated on the tick after this many.
#define LINK_STATE_QUIET_TICKS 100

// 10 ms, relative, in 100 ns units.
#define LINK_SUPERVISION_PERIOD_100NS (-100000LL)

// The MAC slot whose port link supervision serves.
#define LINK_SUPERVISION_SLOT 1

// Station code runs only on a port that is a station now: slot 1 stays with
// NDIS port 0 when the operating system turns that port into a soft AP.
static BOOLEAN LinkIsStationPort(_In_opt_ PPORT Port)
{
    return (BOOLEAN)(Port != NULL && Port->Type == PORT_TYPE_STATION && Port->TypeContext != NULL);
}

static VOID LinkIndicateLinkState(_In_ PDEVICE_CONTEXT Device, _In_ PPORT Port)
{
    NDIS_LINK_STATE linkState;
    ULONG64 speed = ReadULong64NoFence(&Device->LinkSpeed);

    NdisZeroMemory(&linkState, sizeof(linkState));
    linkState.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    linkState.Header.Revision = NDIS_LINK_STATE_REVISION_1;
    linkState.Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    linkState.MediaConnectState = MediaConnectStateConnected;
    linkState.MediaDuplexState = MediaDuplexStateHalf;
    linkState.XmitLinkSpeed = speed;
    linkState.RcvLinkSpeed = speed;
    linkState.PauseFunctions = NdisPauseFunctionsSendAndReceive;
    linkState.AutoNegotiationFlags = NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED;
    StationPortIndicateStatus(Port, NDIS_STATUS_LINK_STATE, &linkState, sizeof(linkState));
}

// The associated AP's own beacons: gApChanged is set when none of them came
// for the beacon-loss window while beacons of other BSSs did, and cleared
// when they come again.
static VOID LinkWatchAssociatedAp(_In_ PDEVICE_CONTEXT Device)
{
    ULONG64 linked = ReadULong64NoFence(&Device->gLinkedAp);

    if (linked != Device->gApMissesFor) {
        Device->gApMissesFor = linked;
        Device->gApBeaconMisses = 0;
    }
    if (linked == 0) {
        return;
    }
    if (ReadUCharNoFence(&Device->gLinkedApSeen) == 1) {
        WriteUCharNoFence(&Device->gLinkedApSeen, 0);
        Device->gApBeaconMisses = 0;
        if (ReadUCharNoFence(&Device->gApChanged) == 1) {
            WriteUCharNoFence(&Device->gApChanged, 0);
        }
    } else if (Device->gApBeaconMisses > LINK_BEACON_LOSS_TICKS) {
        if (ReadUCharNoFence(&Device->gBeaconSeen) == 1) {
            WriteUCharNoFence(&Device->gApChanged, 1);
        }
    } else {
        Device->gApBeaconMisses++;
    }
}

// The beacon watch of one tick, while the link is up and watched.
static VOID LinkWatchBeacons(_In_ PDEVICE_CONTEXT Device, _In_opt_ PPORT Port)
{
    BOOLEAN stationPort = LinkIsStationPort(Port);
    UCHAR apChanged;

    LinkWatchAssociatedAp(Device);
    if (ReadUCharNoFence(&Device->gBeaconSeen) == 1) {
        Device->gBeaconMisses = 0;
        WriteUCharNoFence(&Device->gBeaconSeen, 0);
        apChanged = ReadUCharNoFence(&Device->gApChanged);
        if (apChanged == 1 && Device->gApChangeScanPending == 0 && stationPort) {
            Device->gApChangeScanPending = 1;
            StationPortScanTrigger(Port);
        } else if (apChanged == 0 && Device->gApChangeScanPending == 1) {
            Device->gApChangeScanPending = 0;
        }
    } else if (Device->gBeaconMisses > LINK_BEACON_LOSS_TICKS) {
        if (stationPort) {
            (VOID)StationPortDisconnect(Port);
        }
        WriteUCharNoFence(&Device->gLinkUp, 0);
        Device->gBeaconMisses = 0;
    } else {
        Device->gBeaconMisses++;
    }
}

_Use_decl_annotations_
VOID LinkSupervisionTimerCallback(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                  PVOID SystemSpecific3)
{
    PDEVICE_CONTEXT device = (PDEVICE_CONTEXT)FunctionContext;
    LARGE_INTEGER due;
    PPORT port;
    UCHAR linkUp;

    UNREFERENCED_PARAMETER(SystemSpecific1);
    UNREFERENCED_PARAMETER(SystemSpecific2);
    UNREFERENCED_PARAMETER(SystemSpecific3);

    if (DeviceIsStopped(device)) {
        return;
    }
    port = AdapterFindPort(device->Adapter, device->MacSlots[LINK_SUPERVISION_SLOT].PortNumber);

    // Never reset: from the tick after the quiet ones on, every tick indicates it.
    if (port != NULL) {
        if (device->gLinkStateTicks == LINK_STATE_QUIET_TICKS) {
            LinkIndicateLinkState(device, port);
        } else {
            device->gLinkStateTicks++;
        }
    }

    // A tick that reports a PHY-state change counts no beacon. A change that
    // finds no port to report to stays due, and the watch runs meanwhile.
    linkUp = ReadUCharNoFence(&device->gLinkUp);
    if ((device->gPhyStateIndicated == 0 || device->gLastPhyState != linkUp) &&
        DeviceIndicatePhyState(linkUp, device)) {
        device->gLastPhyState = linkUp;
        device->gPhyStateIndicated = 1;
    } else if (linkUp == 1 && ReadUCharNoFence(&device->gBeaconWatchEnabled) == 1) {
        LinkWatchBeacons(device, port);
    }

    due.QuadPart = LINK_SUPERVISION_PERIOD_100NS;
    (VOID)NdisSetTimerObject(device->LinkSupervisionTimer, due, 0, NULL);
}

_Use_decl_annotations_
BOOLEAN DeviceIndicatePhyState(UCHAR PhyState, PDEVICE_CONTEXT Device)
{
    PMAC_SLOT slot = &Device->MacSlots[LINK_SUPERVISION_SLOT];
    DOT11_PHY_STATE_PARAMETERS parameters;
    PPORT port;

    if ((ReadNoFence((LONG const volatile *)&slot->Flags) & MAC_SLOT_IN_USE) == 0) {
        return FALSE;
    }
    port = AdapterFindPort(Device->Adapter, slot->PortNumber);
    if (port == NULL) {
        return FALSE;
    }
    NdisZeroMemory(&parameters, sizeof(parameters));
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = DOT11_PHY_STATE_PARAMETERS_REVISION_1;
    parameters.Header.Size = sizeof(DOT11_PHY_STATE_PARAMETERS);
    parameters.uPhyId = DOT11_PHY_ID_ANY;
    parameters.bHardwarePhyState = (BOOLEAN)PhyState;
    parameters.bSoftwarePhyState = (BOOLEAN)PhyState;
    StationPortIndicateStatus(port, NDIS_STATUS_DOT11_PHY_STATE_CHANGED, &parameters, sizeof(parameters));
    return TRUE;
}

_Use_decl_annotations_
VOID DeviceLinkConnected(PDEVICE_CONTEXT Device, const UCHAR *ApAddress)
{
    WriteULong64NoFence(&Device->gLinkedAp, DeviceLinkPackAddress(ApAddress));
    WriteUCharNoFence(&Device->gLinkedApSeen, 0);
    WriteUCharNoFence(&Device->gApChanged, 0);
    WriteUCharNoFence(&Device->gBeaconWatchEnabled, 1);
}

_Use_decl_annotations_
VOID DeviceLinkLost(PDEVICE_CONTEXT Device)
{
    WriteUCharNoFence(&Device->gLinkUp, 0);
    WriteUCharNoFence(&Device->gBeaconWatchEnabled, 0);
    WriteULong64NoFence(&Device->gLinkedAp, 0);
}
