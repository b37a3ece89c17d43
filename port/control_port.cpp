// Control port: its type operations, the adapter-wide OIDs, NDIS port
// management, and the exclusive-access work for the adapter and its ports.
#include "port/control_port.h"

#include "device/rx.h"
#include "driver/adapter.h"
#include "driver/dot11_frame.h"
#include "driver/oid.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "driver/utility.h"
#include "port/bss_list.h"
#include "port/port.h"
#include "port/port_oid.h"
#include "sharing/arbiter.h"
#include "sharing/exclusive.h"
#include "sharing/hw_proxy.h"
#include "sharing/proxy_interface.h"
#include "sharing/proxy_send.h"

// Polling interval of the drain of miniport calls in progress.
#define CONTROL_PORT_DRAIN_POLL_US 10

// Link speed announced for every port the control port allocates.
#define CONTROL_PORT_NDIS_PORT_LINK_SPEED 1000

// What a caller of an exclusive-access routine hands it, on its stack: the
// operation's datum and the event set when the routine's work is done (with
// 0), or when the proxy stopped before it ran (with
// NDIS_STATUS_REQUEST_ABORTED).
typedef struct _CONTROL_PORT_ACCESS {
    PVOID Parameters;                   // pause or restart parameters, or NULL; not read by the work
    PPORT Target;                       // the port of a single-port operation
    ULONG PowerState;                   // NDIS_DEVICE_POWER_STATE of a power-state change
    PROXY_STATUS_EVENT Done;
} CONTROL_PORT_ACCESS, *PCONTROL_PORT_ACCESS;

static PCONTROL_PORT_EXT ControlPortExtOf(PPORT ControlPort)
{
    return (PCONTROL_PORT_EXT)ControlPort->TypeContext;
}

// ---- Exclusive access -------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS ControlPortRequestAccess(PCONTROL_PORT_EXT Ext, PROXY_CALLER_ROUTINE Routine, PVOID Context,
                                     PPROXY_STATUS_EVENT AbortEvent, BOOLEAN MustNotFail)
{
    return ProxyRunExclusive(Ext->Port->Proxy, Routine, Context, AbortEvent, MustNotFail);
}

_Use_decl_annotations_
VOID ControlPortReleaseAccess(PCONTROL_PORT_EXT Ext)
{
    (VOID)ProxyReleaseExclusive(Ext->Port->Proxy);
}

// Puts the port's proxy context on the device at once.
static VOID ControlPortActivateProxyContext(PPORT ControlPort, PPORT Port)
{
    ArbiterActivateProxyContext(ControlPort->Adapter->Arbiter, Port->Proxy);
}

// Runs Routine with the control port's mutex held and exclusive access on
// its proxy, and returns once the routine has finished; the access is given
// back afterwards. Returns the status of the access request (success after
// a pending grant, NDIS_STATUS_REQUEST_ABORTED when the proxy stopped before
// the routine ran); the routine's own status is not returned.
static NDIS_STATUS ControlPortRunExclusive(PPORT ControlPort, PROXY_CALLER_ROUTINE Routine,
                                           PCONTROL_PORT_ACCESS Access)
{
    PCONTROL_PORT_EXT ext = ControlPortExtOf(ControlPort);
    NDIS_STATUS status;

    NdisInitializeEvent(&Access->Done.Event);
    NdisResetEvent(&Access->Done.Event);
    Access->Done.Status = NDIS_STATUS_SUCCESS;
    KeWaitForSingleObject(&ControlPort->Mutex, Executive, KernelMode, FALSE, NULL);

    // Must-not-fail: the proxy uses its reserved operation record, and the
    // mutex makes this the only such request of the proxy.
    status = ControlPortRequestAccess(ext, Routine, Access, &Access->Done, TRUE);
    if (status == NDIS_STATUS_SUCCESS) {
        (VOID)Routine(ControlPort, Access);
    } else if (status == NDIS_STATUS_PENDING) {
        // Set by the routine in the proxy's worker, or with
        // NDIS_STATUS_REQUEST_ABORTED by a stopping proxy that dropped it.
        (VOID)NdisWaitEvent(&Access->Done.Event, 0);
        status = Access->Done.Status;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        ControlPortReleaseAccess(ext);
    }

    KeReleaseMutex(&ControlPort->Mutex, FALSE);
    return status;
}

// ---- Work under exclusive access ----------------------------------------------------------

static NDIS_STATUS ControlPortPauseAllWork(PPORT ControlPort)
{
    PADAPTER adapter = ControlPort->Adapter;
    NDIS_STATUS status;
    ULONG i;

    ControlPort->PauseCount++;
    if (ControlPort->PauseCount > 1) {
        return NDIS_STATUS_SUCCESS;
    }
    NdisAcquireSpinLock(&adapter->Lock);
    InterlockedOr(&adapter->Flags, ADAPTER_FLAG_PAUSING);
    NdisReleaseSpinLock(&adapter->Lock);

    // Each port's pause fails its queued sends; every port is paused
    // whatever another one answered.
    for (i = 0; i < adapter->VirtualPortCount && i < ADAPTER_MAX_VIRTUAL_PORTS; i++) {
        ControlPortActivateProxyContext(ControlPort, adapter->VirtualPorts[i]);
        (VOID)PortPause(adapter->VirtualPorts[i], 0);
    }
    ControlPortActivateProxyContext(ControlPort, ControlPort);

    // Sends and returns already inside the miniport leave before the pause
    // ends; later ones see the pausing flag and are refused.
    while (ReadNoFence(&adapter->CallsInProgress) != 0) {
        NdisMSleep(CONTROL_PORT_DRAIN_POLL_US);
    }

    PortLock(ControlPort);
    InterlockedOr(&ControlPort->Flags, PORT_FLAG_PAUSED);
    PortUnlock(ControlPort);

    status = ProxyFlushSends(ControlPort->Proxy);
    ArbiterSuspend(adapter->Arbiter);

    NdisAcquireSpinLock(&adapter->Lock);
    InterlockedOr(&adapter->Flags, ADAPTER_FLAG_PAUSED);
    InterlockedAnd(&adapter->Flags, ~ADAPTER_FLAG_PAUSING);
    NdisReleaseSpinLock(&adapter->Lock);
    return status;
}

static NDIS_STATUS ControlPortRestartAllWork(PPORT ControlPort)
{
    PADAPTER adapter = ControlPort->Adapter;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG i;

    ControlPort->PauseCount--;
    if (ControlPort->PauseCount != 0) {
        return NDIS_STATUS_SUCCESS;
    }
    PortLock(ControlPort);
    InterlockedAnd(&ControlPort->Flags, ~PORT_FLAG_PAUSED);
    PortUnlock(ControlPort);

    for (i = 0; i < adapter->VirtualPortCount && i < ADAPTER_MAX_VIRTUAL_PORTS; i++) {
        ControlPortActivateProxyContext(ControlPort, adapter->VirtualPorts[i]);
        status = PortRestart(adapter->VirtualPorts[i], 0);
    }
    ControlPortActivateProxyContext(ControlPort, ControlPort);
    ArbiterResume(adapter->Arbiter);

    NdisAcquireSpinLock(&adapter->Lock);
    InterlockedAnd(&adapter->Flags, ~ADAPTER_FLAG_PAUSED);
    NdisReleaseSpinLock(&adapter->Lock);
    return status;
}

static NDIS_STATUS ControlPortPausePortWork(PPORT ControlPort, PPORT Port)
{
    NDIS_STATUS status;

    ControlPortActivateProxyContext(ControlPort, Port);
    status = PortPause(Port, 0);
    ControlPortActivateProxyContext(ControlPort, ControlPort);
    return status;
}

static NDIS_STATUS ControlPortRestartPortWork(PPORT ControlPort, PPORT Port)
{
    UNREFERENCED_PARAMETER(ControlPort);
    return PortRestart(Port, 0);
}

// Going down, the ports are told before the stored state changes; coming
// back to D0, after.
static NDIS_STATUS ControlPortApplyPowerState(PCONTROL_PORT_EXT Ext, ULONG PowerState)
{
    PPORT controlPort = Ext->Port;
    PADAPTER adapter = controlPort->Adapter;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG i;

    if (PowerState != NdisDeviceStateD0) {
        for (i = 0; i < adapter->VirtualPortCount && i < ADAPTER_MAX_VIRTUAL_PORTS; i++) {
            ControlPortActivateProxyContext(controlPort, adapter->VirtualPorts[i]);
            status = PortSetPowerState(adapter->VirtualPorts[i], (NDIS_DEVICE_POWER_STATE)PowerState);
        }
        ControlPortActivateProxyContext(controlPort, controlPort);
    }
    Ext->DevicePowerState = PowerState;
    if (PowerState == NdisDeviceStateD0) {
        for (i = 0; i < adapter->VirtualPortCount && i < ADAPTER_MAX_VIRTUAL_PORTS; i++) {
            status = PortSetPowerState(adapter->VirtualPorts[i], NdisDeviceStateD0);
        }
    }
    return status;
}

// ---- Exclusive-access routines ------------------------------------------------------------
// Each runs the work, then wakes the caller; nobody reads the result.

// The caller's stack frame may end once the event is set: nothing of the
// access context is touched afterwards.
static VOID ControlPortAccessDone(PCONTROL_PORT_ACCESS Access)
{
    Access->Done.Status = NDIS_STATUS_SUCCESS;
    NdisSetEvent(&Access->Done.Event);
}

static NDIS_STATUS ControlPortPauseAllCallback(PPORT ControlPort, PVOID Context)
{
    PCONTROL_PORT_ACCESS access = (PCONTROL_PORT_ACCESS)Context;
    NDIS_STATUS status = ControlPortPauseAllWork(ControlPort);

    ControlPortAccessDone(access);
    return status;
}

static NDIS_STATUS ControlPortRestartAllCallback(PPORT ControlPort, PVOID Context)
{
    PCONTROL_PORT_ACCESS access = (PCONTROL_PORT_ACCESS)Context;
    NDIS_STATUS status = ControlPortRestartAllWork(ControlPort);

    ControlPortAccessDone(access);
    return status;
}

static NDIS_STATUS ControlPortPausePortCallback(PPORT ControlPort, PVOID Context)
{
    PCONTROL_PORT_ACCESS access = (PCONTROL_PORT_ACCESS)Context;
    NDIS_STATUS status = ControlPortPausePortWork(ControlPort, access->Target);

    ControlPortAccessDone(access);
    return status;
}

static NDIS_STATUS ControlPortRestartPortCallback(PPORT ControlPort, PVOID Context)
{
    PCONTROL_PORT_ACCESS access = (PCONTROL_PORT_ACCESS)Context;
    NDIS_STATUS status = ControlPortRestartPortWork(ControlPort, access->Target);

    ControlPortAccessDone(access);
    return status;
}

static NDIS_STATUS ControlPortTerminatePortCallback(PPORT ControlPort, PVOID Context)
{
    PCONTROL_PORT_ACCESS access = (PCONTROL_PORT_ACCESS)Context;

    ControlPortActivateProxyContext(ControlPort, access->Target);
    PortStop(access->Target, TRUE);
    ControlPortActivateProxyContext(ControlPort, ControlPort);
    ControlPortAccessDone(access);
    return NDIS_STATUS_SUCCESS;
}

static NDIS_STATUS ControlPortSetPowerStateCallback(PPORT ControlPort, PVOID Context)
{
    PCONTROL_PORT_ACCESS access = (PCONTROL_PORT_ACCESS)Context;
    NDIS_STATUS status = ControlPortApplyPowerState(ControlPortExtOf(ControlPort), access->PowerState);

    ControlPortAccessDone(access);
    return status;
}

// ---- Wrappers ------------------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS ControlPortPauseAll(PPORT ControlPort, PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters)
{
    CONTROL_PORT_ACCESS access;

    PAGED_CODE();

    NdisZeroMemory(&access, sizeof(access));
    access.Parameters = PauseParameters;
    return ControlPortRunExclusive(ControlPort, ControlPortPauseAllCallback, &access);
}

_Use_decl_annotations_
NDIS_STATUS ControlPortRestartAll(PPORT ControlPort, PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters)
{
    CONTROL_PORT_ACCESS access;

    PAGED_CODE();

    NdisZeroMemory(&access, sizeof(access));
    access.Parameters = RestartParameters;
    return ControlPortRunExclusive(ControlPort, ControlPortRestartAllCallback, &access);
}

_Use_decl_annotations_
NDIS_STATUS ControlPortPausePort(PPORT ControlPort, PPORT Port)
{
    CONTROL_PORT_ACCESS access;

    PAGED_CODE();

    NdisZeroMemory(&access, sizeof(access));
    access.Target = Port;
    return ControlPortRunExclusive(ControlPort, ControlPortPausePortCallback, &access);
}

_Use_decl_annotations_
NDIS_STATUS ControlPortRestartPort(PPORT ControlPort, PPORT Port)
{
    CONTROL_PORT_ACCESS access;

    PAGED_CODE();

    NdisZeroMemory(&access, sizeof(access));
    access.Target = Port;
    return ControlPortRunExclusive(ControlPort, ControlPortRestartPortCallback, &access);
}

_Use_decl_annotations_
NDIS_STATUS ControlPortTerminatePort(PPORT ControlPort, PPORT Port)
{
    CONTROL_PORT_ACCESS access;
    NDIS_STATUS status;

    PAGED_CODE();

    NdisZeroMemory(&access, sizeof(access));
    access.Target = Port;
    status = ControlPortRunExclusive(ControlPort, ControlPortTerminatePortCallback, &access);
    if (status != NDIS_STATUS_SUCCESS) {
        // The caller frees the port next: it must not be left running.
        PortStop(Port, TRUE);
    }
    return status;
}

// ---- NDIS ports -----------------------------------------------------------------------------

static VOID ControlPortFillPortCharacteristics(PNDIS_PORT_CHARACTERISTICS Characteristics, NDIS_PORT_NUMBER PortNumber)
{
    NdisZeroMemory(Characteristics, sizeof(NDIS_PORT_CHARACTERISTICS));
    Characteristics->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Characteristics->Header.Revision = NDIS_PORT_CHARACTERISTICS_REVISION_1;
    Characteristics->Header.Size = NDIS_SIZEOF_PORT_CHARACTERISTICS_REVISION_1;
    Characteristics->PortNumber = PortNumber;
    Characteristics->Flags = NDIS_PORT_CHAR_USE_DEFAULT_AUTH_SETTINGS;
    Characteristics->Type = NdisPortTypeUndefined;
    Characteristics->MediaConnectState = MediaConnectStateConnected;
    Characteristics->XmitLinkSpeed = CONTROL_PORT_NDIS_PORT_LINK_SPEED;
    Characteristics->RcvLinkSpeed = CONTROL_PORT_NDIS_PORT_LINK_SPEED;
    Characteristics->Direction = NET_IF_DIRECTION_SENDRECEIVE;
    Characteristics->SendControlState = NdisPortControlStateUnknown;
    Characteristics->RcvControlState = NdisPortControlStateUnknown;
    Characteristics->SendAuthorizationState = NdisPortUnauthorized;
    Characteristics->RcvAuthorizationState = NdisPortUnauthorized;
}

// A new NDIS port number from NDIS.
static NDIS_STATUS NdisPortAllocate(PPORT ControlPort, PNDIS_PORT_NUMBER PortNumber)
{
    NDIS_PORT_CHARACTERISTICS characteristics;
    NDIS_STATUS status;

    ControlPortFillPortCharacteristics(&characteristics, 0);
    status = NdisMAllocatePort(ControlPort->NdisHandle, &characteristics);
    if (status == NDIS_STATUS_SUCCESS) {
        *PortNumber = characteristics.PortNumber;
    }
    return status;
}

static NDIS_STATUS NdisPortFree(PPORT ControlPort, NDIS_PORT_NUMBER PortNumber)
{
    return NdisMFreePort(ControlPort->NdisHandle, PortNumber);
}

static VOID ControlPortFillNotification(PNET_PNP_EVENT_NOTIFICATION Notification, NET_PNP_EVENT_CODE Code,
                                        PVOID Buffer, ULONG BufferLength)
{
    NdisZeroMemory(Notification, sizeof(NET_PNP_EVENT_NOTIFICATION));
    Notification->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Notification->Header.Revision = NET_PNP_EVENT_NOTIFICATION_REVISION_1;
    Notification->Header.Size = NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_1;
    Notification->PortNumber = NDIS_DEFAULT_PORT_NUMBER;
    Notification->NetPnPEvent.NetEvent = Code;
    Notification->NetPnPEvent.Buffer = Buffer;
    Notification->NetPnPEvent.BufferLength = BufferLength;
}

static NDIS_STATUS PortActivateNotify(PPORT ControlPort, NDIS_PORT_NUMBER PortNumber)
{
    NET_PNP_EVENT_NOTIFICATION notification;
    NDIS_PORT port;

    NdisZeroMemory(&port, sizeof(port));
    port.Next = NULL;
    ControlPortFillPortCharacteristics(&port.PortCharacteristics, PortNumber);
    ControlPortFillNotification(&notification, NetEventPortActivation, &port, sizeof(port));
    return NdisMNetPnPEvent(ControlPort->NdisHandle, &notification);
}

static VOID PortDeactivateNotify(PPORT ControlPort, NDIS_PORT_NUMBER PortNumber)
{
    NET_PNP_EVENT_NOTIFICATION notification;
    NDIS_PORT_NUMBER portNumbers[1];

    portNumbers[0] = PortNumber;
    ControlPortFillNotification(&notification, NetEventPortDeactivation, portNumbers, sizeof(portNumbers));
    (VOID)NdisMNetPnPEvent(ControlPort->NdisHandle, &notification);
}

// Port numbers that name an NDIS port the control port allocated.
static BOOLEAN ControlPortIsAllocatedNumber(NDIS_PORT_NUMBER PortNumber)
{
    return (BOOLEAN)(PortNumber != NDIS_DEFAULT_PORT_NUMBER && PortNumber != PORT_CONTROL_PORT_NUMBER);
}

// Tells NDIS that the port is gone and gives its number back.
static VOID ControlPortReleaseNdisPort(PPORT ControlPort, NDIS_PORT_NUMBER PortNumber)
{
    if (ControlPortIsAllocatedNumber(PortNumber)) {
        PortDeactivateNotify(ControlPort, PortNumber);
        (VOID)NdisPortFree(ControlPort, PortNumber);
    }
}

// ---- Creation and deletion of the extra port -------------------------------------------------

static NDIS_STATUS ControlPortCreateMac(PPORT ControlPort, PNDIS_OID_REQUEST OidRequest)
{
    PADAPTER adapter = ControlPort->Adapter;
    PDOT11_MAC_INFO macInfo = (PDOT11_MAC_INFO)OidRequest->DATA.METHOD_INFORMATION.InformationBuffer;
    NDIS_PORT_NUMBER portNumber = NDIS_DEFAULT_PORT_NUMBER;
    PPORT port = NULL;
    BOOLEAN paused = FALSE;
    BOOLEAN started = FALSE;
    BOOLEAN inArray = FALSE;
    NDIS_STATUS status;

    OidRequest->DATA.METHOD_INFORMATION.BytesWritten = 0;
    OidRequest->DATA.METHOD_INFORMATION.BytesRead = 0;
    OidRequest->DATA.METHOD_INFORMATION.BytesNeeded = 0;

    status = ControlPortPauseAll(ControlPort, NULL);
    if (status == NDIS_STATUS_SUCCESS) {
        paused = TRUE;
        do {
            status = PortCreate(adapter, PORT_TYPE_STATION, &port);
            if (status != NDIS_STATUS_SUCCESS) {
                break;
            }
            status = NdisPortAllocate(ControlPort, &portNumber);
            if (status != NDIS_STATUS_SUCCESS) {
                break;
            }
            port->PortNumber = portNumber;
            status = PortStart(port, adapter->Arbiter, adapter->Settings);
            if (status != NDIS_STATUS_SUCCESS) {
                break;
            }
            started = TRUE;
            // Sends and direct OIDs look ports up without a lock: the entry
            // is in place before the count that covers it.
            (VOID)InterlockedExchangePointer((PVOID volatile *)&adapter->VirtualPorts[adapter->VirtualPortCount], port);
            WriteRelease(&adapter->VirtualPortCount, adapter->VirtualPortCount + 1);
            inArray = TRUE;
            // From here the restart below is the only one.
            paused = FALSE;
            status = ControlPortRestartAll(ControlPort, NULL);
            if (status != NDIS_STATUS_SUCCESS) {
                break;
            }
            macInfo->uNdisPortNumber = portNumber;
            NdisMoveMemory(macInfo->MacAddr, ProxyGetMacAddress(port->Proxy), sizeof(DOT11_MAC_ADDRESS));
            OidRequest->DATA.METHOD_INFORMATION.BytesWritten = sizeof(DOT11_MAC_INFO);
        } while (FALSE);

        if (status != NDIS_STATUS_SUCCESS) {
            if (inArray) {
                AdapterRemovePort(port);
            }
            if (started) {
                (VOID)ControlPortTerminatePort(ControlPort, port);
            }
            if (port != NULL) {
                PortFree(port, TRUE);
                port = NULL;
            }
            if (paused) {
                (VOID)ControlPortRestartAll(ControlPort, NULL);
            }
        }
    }

    PortCompletePendingOid(ControlPort, status);

    if (status == NDIS_STATUS_SUCCESS) {
        // The OID has completed: this status changes nothing the caller sees.
        return PortActivateNotify(ControlPort, portNumber);
    }
    // Never announced, so nothing to deactivate.
    if (ControlPortIsAllocatedNumber(portNumber)) {
        (VOID)NdisPortFree(ControlPort, portNumber);
    }
    return status;
}

static NDIS_STATUS ControlPortCreateMacOid(PPORT ControlPort, PNDIS_OID_REQUEST OidRequest, PBOOLEAN CompletedHere)
{
    *CompletedHere = FALSE;
    if (OidRequest->RequestType != NdisRequestMethod) {
        return STATUS_NOT_SUPPORTED;
    }
    OidRequest->DATA.METHOD_INFORMATION.BytesWritten = 0;
    OidRequest->DATA.METHOD_INFORMATION.BytesRead = 0;
    OidRequest->DATA.METHOD_INFORMATION.BytesNeeded = 0;
    if (OidRequest->DATA.METHOD_INFORMATION.OutputBufferLength < sizeof(DOT11_MAC_INFO) ||
        OidRequest->DATA.METHOD_INFORMATION.InformationBuffer == NULL) {
        OidRequest->DATA.METHOD_INFORMATION.BytesNeeded = sizeof(DOT11_MAC_INFO);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    // Refused before anything is paused.
    if (ControlPort->Adapter->VirtualPortCount >= ADAPTER_MAX_VIRTUAL_PORTS) {
        return STATUS_NOT_SUPPORTED;
    }
    *CompletedHere = TRUE;
    return ControlPortCreateMac(ControlPort, OidRequest);
}

static NDIS_STATUS ControlPortDeleteMac(PPORT ControlPort, PNDIS_OID_REQUEST OidRequest, NDIS_PORT_NUMBER PortNumber)
{
    PADAPTER adapter = ControlPort->Adapter;
    BOOLEAN deleted = FALSE;
    NDIS_STATUS status;
    PPORT port;

    port = AdapterFindPort(adapter, PortNumber);
    if (port == NULL) {
        status = NDIS_STATUS_INVALID_PORT;
    } else {
        status = ControlPortPauseAll(ControlPort, NULL);
        if (status == NDIS_STATUS_SUCCESS) {
            AdapterRemovePort(port);
            (VOID)ControlPortTerminatePort(ControlPort, port);
            PortFree(port, TRUE);
            deleted = TRUE;
            status = ControlPortRestartAll(ControlPort, NULL);
            if (status == NDIS_STATUS_SUCCESS) {
                OidRequest->DATA.SET_INFORMATION.BytesRead = sizeof(DOT11_MAC_INFO);
            }
        }
    }

    PortCompletePendingOid(ControlPort, status);

    // The port is gone even when the restart after it failed: NDIS must not
    // keep an active port with nothing behind it.
    if (deleted) {
        ControlPortReleaseNdisPort(ControlPort, PortNumber);
    }
    return status;
}

static NDIS_STATUS ControlPortDeleteMacOid(PPORT ControlPort, PNDIS_OID_REQUEST OidRequest, PBOOLEAN CompletedHere)
{
    DOT11_MAC_INFO macInfo;

    *CompletedHere = FALSE;
    if (OidRequest->RequestType != NdisRequestSetInformation) {
        return STATUS_NOT_SUPPORTED;
    }
    OidRequest->DATA.SET_INFORMATION.BytesRead = 0;
    OidRequest->DATA.SET_INFORMATION.BytesNeeded = 0;
    if (OidRequest->DATA.SET_INFORMATION.InformationBufferLength < sizeof(DOT11_MAC_INFO) ||
        OidRequest->DATA.SET_INFORMATION.InformationBuffer == NULL) {
        OidRequest->DATA.SET_INFORMATION.BytesNeeded = sizeof(DOT11_MAC_INFO);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NdisMoveMemory(&macInfo, OidRequest->DATA.SET_INFORMATION.InformationBuffer, sizeof(macInfo));
    // Port 0, the default station port, is never deleted.
    if (macInfo.uNdisPortNumber != 1 && macInfo.uNdisPortNumber != 2) {
        return NDIS_STATUS_INVALID_DATA;
    }
    *CompletedHere = TRUE;
    return ControlPortDeleteMac(ControlPort, OidRequest, macInfo.uNdisPortNumber);
}

_Use_decl_annotations_
VOID ControlPortDeleteExtraPorts(PPORT ControlPort)
{
    PADAPTER adapter = ControlPort->Adapter;
    NDIS_PORT_NUMBER portNumber;
    PPORT port;

    PAGED_CODE();

    while (adapter->VirtualPortCount > 1 && adapter->VirtualPortCount <= ADAPTER_MAX_VIRTUAL_PORTS) {
        port = adapter->VirtualPorts[1];
        portNumber = port->PortNumber;
        AdapterRemovePort(port);
        (VOID)ControlPortTerminatePort(ControlPort, port);
        PortFree(port, TRUE);
        ControlPortReleaseNdisPort(ControlPort, portNumber);
    }
}

// ---- Device power state --------------------------------------------------------------------

static BOOLEAN ControlPortIsPowerState(ULONG PowerState)
{
    return (BOOLEAN)(PowerState >= NdisDeviceStateD0 && PowerState <= NdisDeviceStateD3);
}

static NDIS_STATUS ControlPortSetPowerState(PPORT ControlPort, PVOID Buffer, ULONG Length, PUINT BytesRead,
                                            PUINT BytesNeeded)
{
    CONTROL_PORT_ACCESS access;
    ULONG powerState;

    *BytesNeeded = sizeof(ULONG);
    if (Length < sizeof(ULONG) || Buffer == NULL) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NdisMoveMemory(&powerState, Buffer, sizeof(powerState));
    *BytesRead = sizeof(ULONG);
    if (!ControlPortIsPowerState(powerState)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    if (powerState == ControlPortExtOf(ControlPort)->DevicePowerState) {
        return NDIS_STATUS_SUCCESS;
    }
    NdisZeroMemory(&access, sizeof(access));
    access.PowerState = powerState;
    // A state that could not be applied leaves everything as it was; the
    // request still answers success once the state is valid.
    (VOID)ControlPortRunExclusive(ControlPort, ControlPortSetPowerStateCallback, &access);
    return NDIS_STATUS_SUCCESS;
}

// Answers whether the state is supported; nothing is written.
static NDIS_STATUS ControlPortQueryPowerState(PVOID Buffer, ULONG Length, PUINT BytesWritten, PUINT BytesNeeded)
{
    ULONG powerState;

    *BytesNeeded = sizeof(ULONG);
    if (Length < sizeof(ULONG) || Buffer == NULL) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NdisMoveMemory(&powerState, Buffer, sizeof(powerState));
    if (!ControlPortIsPowerState(powerState)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    *BytesWritten = 0;
    return NDIS_STATUS_SUCCESS;
}

// ---- OID entry ---------------------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS ControlPortOidRequest(PPORT ControlPort, PNDIS_OID_REQUEST OidRequest, PBOOLEAN CompletedHere)
{
    NDIS_STATUS status;

    PAGED_CODE();

    ControlPort->PendingOidRequest = OidRequest;
    *CompletedHere = FALSE;

    // The OID is the first field of every request type's part.
    switch (OidRequest->DATA.QUERY_INFORMATION.Oid) {
    case OID_DOT11_CREATE_MAC:
        status = ControlPortCreateMacOid(ControlPort, OidRequest, CompletedHere);
        break;
    case OID_DOT11_DELETE_MAC:
        status = ControlPortDeleteMacOid(ControlPort, OidRequest, CompletedHere);
        break;
    case OID_PNP_SET_POWER:
        if (OidRequest->RequestType != NdisRequestSetInformation) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        status = ControlPortSetPowerState(ControlPort, OidRequest->DATA.SET_INFORMATION.InformationBuffer,
                                          OidRequest->DATA.SET_INFORMATION.InformationBufferLength,
                                          &OidRequest->DATA.SET_INFORMATION.BytesRead,
                                          &OidRequest->DATA.SET_INFORMATION.BytesNeeded);
        break;
    case OID_PNP_QUERY_POWER:
        if (OidRequest->RequestType != NdisRequestQueryInformation) {
            status = STATUS_NOT_SUPPORTED;
            break;
        }
        status = ControlPortQueryPowerState(OidRequest->DATA.QUERY_INFORMATION.InformationBuffer,
                                            OidRequest->DATA.QUERY_INFORMATION.InformationBufferLength,
                                            &OidRequest->DATA.QUERY_INFORMATION.BytesWritten,
                                            &OidRequest->DATA.QUERY_INFORMATION.BytesNeeded);
        break;
    default:
        status = STATUS_NOT_SUPPORTED;
        break;
    }

    if (!*CompletedHere && status != NDIS_STATUS_PENDING) {
        ControlPort->PendingOidRequest = NULL;
    }
    return status;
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
    PCONTROL_PORT_EXT ext = ControlPortExtOf(Port);
    PORT_HANDLERS handlers;
    NDIS_STATUS status;

    PAGED_CODE();

    ext->Settings = Settings;
    status = BssListInitialize(ext);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = ScanEngineInitialize(ext);
    if (status != NDIS_STATUS_SUCCESS) {
        BssListLockFree(ext);
        return status;
    }
    ext->DevicePowerState = NdisDeviceStateD0;
    NdisZeroMemory(&handlers, sizeof(handlers));
    handlers.ReceiveFilter = ControlPortReceiveFrames;
    PortSetHandlers(Port, &handlers);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID ControlPortStop(PPORT Port)
{
    PCONTROL_PORT_EXT ext = ControlPortExtOf(Port);

    PAGED_CODE();

    // A port whose change to this type was refused has no context.
    if (ext == NULL) {
        return;
    }
    ScanEngineRelease(ext);
    BssListFlush(Port);
    BssListLockFree(ext);
}

_Use_decl_annotations_
NDIS_STATUS ControlPortReceiveFrames(PPORT Port, PRX_INDICATION Indications, ULONG ReceiveFlags)
{
    PCONTROL_PORT_EXT ext = ControlPortExtOf(Port);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    PRX_INDICATION indication;

    UNREFERENCED_PARAMETER(ReceiveFlags);

    // A frame that is not a management frame carries the verdict of the last
    // management frame before it in the chain.
    for (indication = Indications; indication != NULL; indication = indication->Next) {
        PRX_FRAGMENT fragment = indication->Fragments[0];
        USHORT frameControl;

        if (indication->FragmentCount != 0 && fragment != NULL &&
            Dot11FrameGetControl(fragment->Data, fragment->Length, &frameControl) &&
            Dot11FcIsManagement(frameControl)) {
            status = BssListFrameCheck(ext, fragment,
                                       (USHORT)(fragment->Length < MAXUSHORT ? fragment->Length : MAXUSHORT));
        }
        indication->Status = status;
    }
    return NDIS_STATUS_SUCCESS;
}
