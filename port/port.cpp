// Port objects: creation, start, nested pause and restart, stop and free,
// the switch on the port type in each of them, the change of type, the
// handler slots with their defaults and callers, and the adapter's port
// array.
#include "port/port.h"

#include "driver/adapter.h"
#include "driver/pool_tags.h"
#include "driver/registry.h"
#include "driver/utility.h"
#include "port/control_port.h"
#include "port/port_oid.h"
#include "port/port_receive.h"
#include "port/port_send.h"
#include "sharing/hw_proxy.h"
#include "softap/softap_type.h"
#include "station/station_type.h"

// Poll interval while calls through the handler slots drain.
#define PORT_HANDLER_DRAIN_POLL_US 10

// ---- Handler slots ------------------------------------------------------------------

// A slot is read and written as one pointer-sized atomic: the receive path
// and direct OIDs read them on other processors while a change of type
// writes them.
static PVOID PortSlotRead(PVOID volatile *Slot)
{
    return InterlockedCompareExchangePointer(Slot, NULL, NULL);
}

static VOID PortSlotWrite(PVOID volatile *Slot, PVOID Handler)
{
    (VOID)InterlockedExchangePointer(Slot, Handler);
}

#define PORT_SLOT(Port, Name) ((PVOID volatile *)&(Port)->Handlers.Name)

static VOID PortSlotSet(PVOID volatile *Slot, PVOID Handler)
{
    if (Handler != NULL) {
        PortSlotWrite(Slot, Handler);
    }
}

_Use_decl_annotations_
VOID PortSetHandlers(PPORT Port, const PORT_HANDLERS *Handlers)
{
    PortSlotSet(PORT_SLOT(Port, OidRequest), (PVOID)Handlers->OidRequest);
    PortSlotSet(PORT_SLOT(Port, DirectOidRequest), (PVOID)Handlers->DirectOidRequest);
    PortSlotSet(PORT_SLOT(Port, SendCheck), (PVOID)Handlers->SendCheck);
    PortSlotSet(PORT_SLOT(Port, SendComplete), (PVOID)Handlers->SendComplete);
    PortSlotSet(PORT_SLOT(Port, ReceiveFilter), (PVOID)Handlers->ReceiveFilter);
    PortSlotSet(PORT_SLOT(Port, ReceiveReturn), (PVOID)Handlers->ReceiveReturn);
}

// The six defaults, set by PortAllocate and PortResetHandlers.
static VOID PortSetDefaultHandlers(PPORT Port)
{
    PORT_HANDLERS defaults;

    defaults.OidRequest = PortOidRequest;
    defaults.DirectOidRequest = PortDirectOidNotSupported;
    defaults.SendCheck = PortHookAccept;
    defaults.SendComplete = PortHookIgnore;
    defaults.ReceiveFilter = PortHookAccept;
    defaults.ReceiveReturn = PortHookIgnore;
    PortSetHandlers(Port, &defaults);
}

// A slot call counts itself in the generation of the slots it enters in,
// before it reads the slot, and returns the counter to leave by. Should a
// change of type advance the generation meanwhile, the call counts itself
// again in the new one: the change then sees it in neither and it reads the
// rewritten slot.
static LONG volatile *PortEnterHandlerCall(PPORT Port)
{
    LONG generation;
    LONG volatile *calls;

    for (;;) {
        generation = InterlockedCompareExchange(&Port->HandlerGeneration, 0, 0);
        calls = &Port->HandlerCalls[generation & 1];
        InterlockedIncrement(calls);
        if (InterlockedCompareExchange(&Port->HandlerGeneration, 0, 0) == generation) {
            return calls;
        }
        InterlockedDecrement(calls);
    }
}

static VOID PortLeaveHandlerCall(LONG volatile *Calls)
{
    InterlockedDecrement(Calls);
}

// Called once the slots were rewritten: starts a new generation of slot
// calls and returns when none of the calls of the one it ends, which may
// have read a slot before the rewrite, is still inside. Calls that begin
// afterwards count in the new generation and are not waited for, so steady
// traffic through the slots cannot hold the change up. Changes of type of
// one port never overlap.
static VOID PortWaitHandlerCalls(PPORT Port)
{
    LONG ended = InterlockedIncrement(&Port->HandlerGeneration) - 1;
    LONG volatile *calls = &Port->HandlerCalls[ended & 1];

    while (InterlockedCompareExchange(calls, 0, 0) != 0) {
        NdisMSleep(PORT_HANDLER_DRAIN_POLL_US);
    }
}

_Use_decl_annotations_
NDIS_STATUS PortCallSendCheck(PPORT Port, PSEND_DESCRIPTOR Descriptor, ULONG SendFlags)
{
    PORT_SEND_CHECK_HANDLER handler;
    NDIS_STATUS status;
    LONG volatile *calls;

    calls = PortEnterHandlerCall(Port);
    handler = (PORT_SEND_CHECK_HANDLER)PortSlotRead(PORT_SLOT(Port, SendCheck));
    status = handler(Port, Descriptor, SendFlags);
    PortLeaveHandlerCall(calls);
    return status;
}

_Use_decl_annotations_
VOID PortCallSendComplete(PPORT Port, PSEND_DESCRIPTOR Descriptor, ULONG CompleteFlags)
{
    PORT_SEND_COMPLETE_HANDLER handler;
    LONG volatile *calls;

    calls = PortEnterHandlerCall(Port);
    handler = (PORT_SEND_COMPLETE_HANDLER)PortSlotRead(PORT_SLOT(Port, SendComplete));
    handler(Port, Descriptor, CompleteFlags);
    PortLeaveHandlerCall(calls);
}

_Use_decl_annotations_
NDIS_STATUS PortCallReceiveFilter(PPORT Port, PRX_INDICATION Indication, ULONG ReceiveFlags)
{
    PORT_RECEIVE_FILTER_HANDLER handler;
    NDIS_STATUS status;
    LONG volatile *calls;

    calls = PortEnterHandlerCall(Port);
    handler = (PORT_RECEIVE_FILTER_HANDLER)PortSlotRead(PORT_SLOT(Port, ReceiveFilter));
    status = handler(Port, Indication, ReceiveFlags);
    PortLeaveHandlerCall(calls);
    return status;
}

_Use_decl_annotations_
VOID PortCallReceiveReturn(PPORT Port, PRX_INDICATION Indications, ULONG DispatchFlag)
{
    PORT_RECEIVE_RETURN_HANDLER handler;
    LONG volatile *calls;

    calls = PortEnterHandlerCall(Port);
    handler = (PORT_RECEIVE_RETURN_HANDLER)PortSlotRead(PORT_SLOT(Port, ReceiveReturn));
    handler(Port, Indications, DispatchFlag);
    PortLeaveHandlerCall(calls);
}

_Use_decl_annotations_
NDIS_STATUS PortCallDirectOid(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    PORT_OID_REQUEST_HANDLER handler;
    NDIS_STATUS status;
    LONG volatile *calls;

    calls = PortEnterHandlerCall(Port);
    handler = (PORT_OID_REQUEST_HANDLER)PortSlotRead(PORT_SLOT(Port, DirectOidRequest));
    status = handler(Port, OidRequest);
    PortLeaveHandlerCall(calls);
    return status;
}

// ---- Default hooks ------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS PortHookAccept(PPORT Port, PSEND_DESCRIPTOR Descriptor, ULONG Flags)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(Flags);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS PortHookAccept(PPORT Port, PRX_INDICATION Indication, ULONG Flags)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Indication);
    UNREFERENCED_PARAMETER(Flags);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID PortHookIgnore(PPORT Port, PSEND_DESCRIPTOR Descriptor, ULONG Flags)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(Flags);
}

_Use_decl_annotations_
VOID PortHookIgnore(PPORT Port, PRX_INDICATION Indications, ULONG Flags)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Indications);
    UNREFERENCED_PARAMETER(Flags);
}

_Use_decl_annotations_
NDIS_STATUS PortDirectOidNotSupported(PPORT Port, PNDIS_OID_REQUEST OidRequest)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(OidRequest);
    return STATUS_NOT_SUPPORTED;
}

// ---- Port lock ------------------------------------------------------------------------

_Use_decl_annotations_
VOID PortLock(PPORT Port)
{
    KIRQL irql;

    KeAcquireSpinLock(&Port->Lock, &irql);
    Port->LockIrql = irql;
}

_Use_decl_annotations_
VOID PortUnlock(PPORT Port)
{
    KeReleaseSpinLock(&Port->Lock, Port->LockIrql);
}

// ---- Per-type operations ------------------------------------------------------------

static NDIS_STATUS PortTypeCreate(PPORT Port)
{
    switch (Port->Type) {
    case PORT_TYPE_CONTROL:
        return ControlPortAllocate(Port->NdisHandle, Port->Adapter, Port);
    case PORT_TYPE_STATION:
        return StationAllocate(Port->NdisHandle, Port->Adapter, Port);
    case PORT_TYPE_SOFTAP:
        return SoftApAllocate(Port->NdisHandle, Port->Adapter, Port);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

static VOID PortTypeFree(PPORT Port)
{
    switch (Port->Type) {
    case PORT_TYPE_CONTROL:
        ControlPortFree(Port);
        break;
    case PORT_TYPE_STATION:
        StationFree(Port);
        break;
    case PORT_TYPE_SOFTAP:
        SoftApFree(Port);
        break;
    default:
        break;
    }
}

static NDIS_STATUS PortTypeStart(PPORT Port, PADAPTER_SETTINGS Settings)
{
    switch (Port->Type) {
    case PORT_TYPE_CONTROL:
        return ControlPortStart(Port, Settings->ControlPort);
    case PORT_TYPE_STATION:
        return StationInitialize(Port, Settings->Station);
    case PORT_TYPE_SOFTAP:
        return SoftApInitialize(Port, Settings->SoftAp);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

static VOID PortTypeStop(PPORT Port)
{
    // A failed change of type leaves the new type without its context:
    // there is nothing of it to stop.
    if (Port->TypeContext == NULL) {
        return;
    }
    switch (Port->Type) {
    case PORT_TYPE_CONTROL:
        ControlPortStop(Port);
        break;
    case PORT_TYPE_STATION:
        StationStop(Port);
        break;
    case PORT_TYPE_SOFTAP:
        SoftApStop(Port);
        break;
    default:
        break;
    }
}

static NDIS_STATUS PortTypePause(PPORT Port)
{
    switch (Port->Type) {
    case PORT_TYPE_STATION:
        return StationPause(Port);
    case PORT_TYPE_SOFTAP:
        return SoftApPause(Port);
    default:
        return NDIS_STATUS_SUCCESS;
    }
}

static NDIS_STATUS PortTypeRestart(PPORT Port)
{
    switch (Port->Type) {
    case PORT_TYPE_STATION:
        return StationRestart(Port);
    case PORT_TYPE_SOFTAP:
        return SoftApRestart(Port);
    default:
        return NDIS_STATUS_SUCCESS;
    }
}

// ---- Life cycle -------------------------------------------------------------------

// Frees the proxy when it exists and the port memory.
static VOID PortRelease(PPORT Port)
{
    if (Port->Proxy != NULL) {
        ProxyFree(Port->Proxy);
        Port->Proxy = NULL;
    }
    NdisFreeMemory(Port, 0, 0);
}

// The port with its proxy and default handlers, paused once; no type part.
static NDIS_STATUS PortAllocate(PADAPTER Adapter, PORT_TYPE Type, PPORT *Port)
{
    PPORT port;
    NDIS_STATUS status;

    *Port = NULL;
    port = (PPORT)NdisAllocateMemoryWithTagPriority(Adapter->MiniportAdapterHandle, sizeof(PORT), POOL_TAG_PORT,
                                                    NormalPoolPriority);
    if (port == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NdisZeroMemory(port, sizeof(PORT));
    KeInitializeSpinLock(&port->Lock);
    KeInitializeMutex(&port->Mutex, 0xFFFF);

    status = ProxyAllocate(Adapter->MiniportAdapterHandle, &port->Proxy, port);
    if (status != NDIS_STATUS_SUCCESS) {
        PortRelease(port);
        return status;
    }

    port->NdisHandle = Adapter->MiniportAdapterHandle;
    port->Adapter = Adapter;
    port->Type = Type;
    port->OperationMode = 0;
    port->State = PORT_STATE_INIT;
    port->Flags |= PORT_FLAG_PAUSED;
    port->PauseCount = 1;
    PortSetDefaultHandlers(port);
    port->AutoConfig = PORT_AUTO_CONFIG_DEFAULT;
    *Port = port;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS PortCreate(PADAPTER Adapter, PORT_TYPE Type, PPORT *Port)
{
    PPORT port;
    NDIS_STATUS status;

    PAGED_CODE();

    *Port = NULL;
    status = PortAllocate(Adapter, Type, &port);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = PortTypeCreate(port);
    if (status != NDIS_STATUS_SUCCESS) {
        PortRelease(port);
        return status;
    }
    port->PortNumber = (Type == PORT_TYPE_CONTROL) ? PORT_CONTROL_PORT_NUMBER : NDIS_DEFAULT_PORT_NUMBER;
    *Port = port;
    return NDIS_STATUS_SUCCESS;
}

// Ends the send thread: it sees PORT_FLAG_STOPPING once woken.
static VOID PortSendThreadEnd(PPORT Port)
{
    InterlockedOr(&Port->Flags, PORT_FLAG_STOPPING);
    NdisSetEvent(&Port->WakeEvent);
    KeWaitForSingleObject(Port->SendThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(Port->SendThread);
    Port->SendThread = NULL;
}

// The type-neutral half of PortStart.
static NDIS_STATUS PortInitialize(PPORT Port, PHW_ARBITER Arbiter)
{
    NET_BUFFER_LIST_POOL_PARAMETERS poolParameters;
    BOOLEAN proxyStarted = FALSE;
    NDIS_STATUS status;

    SendQueueInit(&Port->SendQueue);
    NdisInitializeNPagedLookasideList(&Port->DescriptorLookaside, NULL, NULL, 0, sizeof(SEND_DESCRIPTOR),
                                      POOL_TAG_PORT, 0);
    NdisInitializeNPagedLookasideList(&Port->FragmentLookaside, NULL, NULL, 0, sizeof(SEND_FRAGMENT), POOL_TAG_PORT,
                                      0);
    InterlockedExchange(&Port->SenderToken, 1);
    NdisInitializeEvent(&Port->WakeEvent);

    do {
        NdisZeroMemory(&poolParameters, sizeof(poolParameters));
        poolParameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        poolParameters.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
        poolParameters.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
        poolParameters.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
        poolParameters.fAllocateNetBuffer = TRUE;
        poolParameters.ContextSize = 0;
        poolParameters.PoolTag = POOL_TAG_PORT;
        poolParameters.DataSize = 0;
        Port->NblPool = NdisAllocateNetBufferListPool(Port->NdisHandle, &poolParameters);
        if (Port->NblPool == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }

        InterlockedAnd(&Port->Flags, ~PORT_FLAG_STOPPING);

        status = ProxyStart(Port->Proxy, Arbiter, Port->Adapter->Device, Port->Type, Port->PortNumber);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        proxyStarted = TRUE;

        if (Port->Type != PORT_TYPE_CONTROL) {
            status = SystemThreadCreate(PortSendThread, Port, 0, &Port->SendThread);
        }
    } while (FALSE);

    if (status != NDIS_STATUS_SUCCESS) {
        if (proxyStarted) {
            ProxyStop(Port->Proxy);
        }
        if (Port->NblPool != NULL) {
            NdisFreeNetBufferListPool(Port->NblPool);
            Port->NblPool = NULL;
        }
        if (Port->SendThread != NULL) {
            PortSendThreadEnd(Port);
        }
        NdisDeleteNPagedLookasideList(&Port->FragmentLookaside);
        NdisDeleteNPagedLookasideList(&Port->DescriptorLookaside);
    }
    return status;
}

// The type-neutral half of a stop with termination.
static VOID PortTerminate(PPORT Port)
{
    InterlockedOr(&Port->Flags, PORT_FLAG_STOPPING);
    if (Port->SendThread != NULL) {
        PortSendThreadEnd(Port);
    }
    // No NBL may come back to a port whose lookasides are gone.
    PortSendFlush(Port);
    PortSendWaitCompleted(Port);
    // Received NBLs still with NDIS point into the pool and name the port,
    // and their frames go back through the proxy: all must be back before
    // the proxy stops. No frame is indicated once the port is stopping.
    PortWaitReceivedNbls(Port);
    ProxyStop(Port->Proxy);

    if (Port->NblPool != NULL) {
        NdisFreeNetBufferListPool(Port->NblPool);
        Port->NblPool = NULL;
    }
    NdisDeleteNPagedLookasideList(&Port->FragmentLookaside);
    NdisDeleteNPagedLookasideList(&Port->DescriptorLookaside);
}

_Use_decl_annotations_
NDIS_STATUS PortStart(PPORT Port, PHW_ARBITER Arbiter, PADAPTER_SETTINGS Settings)
{
    NDIS_STATUS status;

    PAGED_CODE();

    status = PortInitialize(Port, Arbiter);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    status = PortTypeStart(Port, Settings);
    if (status != NDIS_STATUS_SUCCESS) {
        PortTerminate(Port);
    }
    return status;
}

_Use_decl_annotations_
VOID PortStop(PPORT Port, BOOLEAN Terminate)
{
    PAGED_CODE();

    PortTypeStop(Port);
    if (Terminate) {
        PortTerminate(Port);
    }
}

_Use_decl_annotations_
VOID PortFree(PPORT Port, BOOLEAN Release)
{
    PAGED_CODE();

    PortTypeFree(Port);
    if (Release) {
        PortRelease(Port);
    }
}

_Use_decl_annotations_
NDIS_STATUS PortPause(PPORT Port, ULONG Unused)
{
    NDIS_STATUS status;

    UNREFERENCED_PARAMETER(Unused);
    PAGED_CODE();

    KeWaitForSingleObject(&Port->Mutex, Executive, KernelMode, FALSE, NULL);
    Port->PauseCount++;
    if (Port->PauseCount > 1) {
        KeReleaseMutex(&Port->Mutex, FALSE);
        return NDIS_STATUS_SUCCESS;
    }

    PortLock(Port);
    InterlockedOr(&Port->Flags, PORT_FLAG_PAUSING);
    PortUnlock(Port);

    status = PortTypePause(Port);

    // Paused whatever the type's pause answered.
    PortLock(Port);
    InterlockedOr(&Port->Flags, PORT_FLAG_PAUSED);
    InterlockedAnd(&Port->Flags, ~PORT_FLAG_PAUSING);
    PortUnlock(Port);

    KeReleaseMutex(&Port->Mutex, FALSE);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS PortRestart(PPORT Port, ULONG Unused)
{
    NDIS_STATUS status;

    UNREFERENCED_PARAMETER(Unused);
    PAGED_CODE();

    KeWaitForSingleObject(&Port->Mutex, Executive, KernelMode, FALSE, NULL);
    Port->PauseCount--;
    if (Port->PauseCount != 0) {
        KeReleaseMutex(&Port->Mutex, FALSE);
        return NDIS_STATUS_SUCCESS;
    }

    status = PortTypeRestart(Port);

    PortLock(Port);
    InterlockedAnd(&Port->Flags, ~PORT_FLAG_PAUSED);
    PortUnlock(Port);

    KeReleaseMutex(&Port->Mutex, FALSE);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS PortSetPowerState(PPORT Port, NDIS_DEVICE_POWER_STATE PowerState)
{
    PAGED_CODE();

    switch (Port->Type) {
    case PORT_TYPE_STATION:
        return StationSetPowerState(Port, PowerState);
    case PORT_TYPE_SOFTAP:
        return SoftApSetPowerState(Port, PowerState);
    default:
        return NDIS_STATUS_SUCCESS;
    }
}

// ---- Base operations ------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS PortBasePause(PPORT Port)
{
    PAGED_CODE();

    PortSendFlush(Port);
    ProxyFlushSends(Port->Proxy);
    // The pause returns only when NDIS has every NBL of the port back, sent
    // and received; no frame is indicated while the port is pausing.
    PortSendWaitCompleted(Port);
    PortWaitReceivedNbls(Port);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS PortBaseReset(PPORT Port, PVOID ResetRequest)
{
    UNREFERENCED_PARAMETER(ResetRequest);
    PAGED_CODE();

    Port->State = PORT_STATE_INIT;
    Port->AutoConfig = PORT_AUTO_CONFIG_DEFAULT;
    PortSendFlush(Port);
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS PortBaseRestart(PPORT Port)
{
    PAGED_CODE();

    return ProxyReturnZero(Port->Proxy);
}

// ---- Operation mode and type changes -------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS PortSetOperationMode(PPORT Port, ULONG OperationMode)
{
    PAGED_CODE();

    Port->OperationMode = OperationMode;
    switch (Port->Type) {
    case PORT_TYPE_STATION:
        return StationSetOperationMode(Port, OperationMode);
    case PORT_TYPE_SOFTAP:
        return NDIS_STATUS_SUCCESS;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

_Use_decl_annotations_
PORT_TYPE PortTypeForOperationMode(ULONG OperationMode)
{
    return (OperationMode == DOT11_OPERATION_MODE_EXTENSIBLE_AP) ? PORT_TYPE_SOFTAP : PORT_TYPE_STATION;
}

_Use_decl_annotations_
VOID PortResetHandlers(PPORT Port)
{
    PAGED_CODE();

    Port->Type = PORT_TYPE_NONE;
    Port->OperationMode = 0;
    Port->State = PORT_STATE_INIT;
    PortSetDefaultHandlers(Port);
}

// Points every slot at its default and waits until the calls that may still
// run a type's handler on another processor have left it.
static VOID PortDetachHandlers(PPORT Port)
{
    PortSetDefaultHandlers(Port);
    PortWaitHandlerCalls(Port);
}

_Use_decl_annotations_
NDIS_STATUS PortChangeType(PPORT Port, PORT_TYPE NewType)
{
    NDIS_STATUS status;

    PAGED_CODE();

    // The pause stopped sends, but received frames and direct OIDs may still
    // be inside the old type's handlers: none may be left when it is torn
    // down, and the new type starts from the defaults of every slot.
    PortDetachHandlers(Port);
    PortStop(Port, FALSE);
    PortFree(Port, FALSE);
    Port->TypeContext = NULL;

    Port->Type = NewType;
    ProxySetPortType(Port->Proxy, NewType);

    if (NewType == PORT_TYPE_STATION || NewType == PORT_TYPE_SOFTAP) {
        status = PortTypeCreate(Port);
        if (status == NDIS_STATUS_SUCCESS) {
            status = PortTypeStart(Port, Port->Adapter->Settings);
        }
    } else {
        status = STATUS_INVALID_PARAMETER;
    }

    if (status != NDIS_STATUS_SUCCESS && Port->TypeContext != NULL) {
        PortDetachHandlers(Port);
        PortTypeFree(Port);
        Port->TypeContext = NULL;
    }
    return status;
}

// ---- Entries of NDIS handlers and of the sharing layer ------------------------------

_Use_decl_annotations_
VOID PortSendNetBufferLists(PPORT Port, PNET_BUFFER_LIST NetBufferLists, ULONG SendFlags)
{
    PortSendQueueNbls(Port, NetBufferLists, SendFlags);
}

_Use_decl_annotations_
VOID PortSendComplete(PPORT Port, PSEND_DESCRIPTOR Descriptors, ULONG CompleteFlags)
{
    PortSendCompleteDescriptors(Port, Descriptors, CompleteFlags);
}

_Use_decl_annotations_
VOID PortReceiveFrames(PPORT Port, PRX_INDICATION Indications, ULONG ReceiveFlags)
{
    PortIndicateFrames(Port, Indications, ReceiveFlags);
}

_Use_decl_annotations_
VOID PortReturnNetBufferLists(PPORT Port, PNET_BUFFER_LIST NetBufferList, ULONG ReturnFlags)
{
    PortReturnReceivedNbls(Port, NetBufferList, ReturnFlags);
}

// ---- Adapter's port array -----------------------------------------------------------

_Use_decl_annotations_
PPORT AdapterFindPort(PADAPTER Adapter, NDIS_PORT_NUMBER PortNumber)
{
    ULONG count = ReadAcquire(&Adapter->VirtualPortCount);
    PPORT port;
    ULONG i;

    // The table changes under a port creation or deletion while sends and
    // direct OIDs look ports up: each entry is read whole, and an entry
    // emptied by a deletion is passed over.
    for (i = 0; i < count && i < ADAPTER_MAX_VIRTUAL_PORTS; i++) {
        port = (PPORT)ReadPointerAcquire((PVOID const volatile *)&Adapter->VirtualPorts[i]);
        if (port != NULL && port->PortNumber == PortNumber) {
            return port;
        }
    }
    return NULL;
}

_Use_decl_annotations_
VOID AdapterRemovePort(PPORT Port)
{
    PADAPTER adapter = Port->Adapter;
    ULONG count = adapter->VirtualPortCount;
    ULONG i;

    PAGED_CODE();

    if (count == 0 || count > ADAPTER_MAX_VIRTUAL_PORTS) {
        return;
    }
    for (i = 0; i < count; i++) {
        if (adapter->VirtualPorts[i] == Port) {
            break;
        }
    }
    if (i == count) {
        return;
    }
    for (; i + 1 < count; i++) {
        (VOID)InterlockedExchangePointer((PVOID volatile *)&adapter->VirtualPorts[i], adapter->VirtualPorts[i + 1]);
    }
    (VOID)InterlockedExchangePointer((PVOID volatile *)&adapter->VirtualPorts[count - 1], NULL);
    WriteRelease(&adapter->VirtualPortCount, count - 1);
}

// ---- Native 802.11 attributes ---------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS PortTypesAttributesBuild(PADAPTER Adapter, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    NDIS_STATUS status;

    PAGED_CODE();

    // The control port's proxy answers the capability questions. The
    // extensible-AP block exists from revision 2 (NDIS 6.20) on, as does the
    // soft-AP port type's use.
    status = StationAttributesBuild(Adapter->ControlPort, Attributes);
    if (status == NDIS_STATUS_SUCCESS &&
        Attributes->Header.Revision >= NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_2) {
        status = SoftApAttributesBuild(Adapter->ControlPort, Attributes);
    }
    return status;
}

_Use_decl_annotations_
VOID PortTypesAttributesFree(PADAPTER Adapter, PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes)
{
    PAGED_CODE();

    StationAttributesFree(Adapter->ControlPort, Attributes);
    SoftApAttributesFree(Attributes);
}
