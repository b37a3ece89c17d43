// Port objects: the driver's unit of 802.11 identity. One control port per
// adapter and up to two virtual ports that NDIS sees on its port numbers.
// What differs by port type is reached through six handler slots and through
// a switch on the type in each life-cycle operation.
#pragma once

#include <ndis.h>

#include "device/send_queue.h"
#include "driver/objects.h"

#define PORT_CONTROL_PORT_NUMBER ((NDIS_PORT_NUMBER)0xFFFFFFFF)

typedef struct _SEND_DESCRIPTOR SEND_DESCRIPTOR, *PSEND_DESCRIPTOR;
typedef struct _RX_INDICATION RX_INDICATION, *PRX_INDICATION;

typedef enum _PORT_TYPE {
    PORT_TYPE_CONTROL = 0,
    PORT_TYPE_STATION = 1,
    PORT_TYPE_SOFTAP = 2,
    PORT_TYPE_NONE = 3      // after a failed change of type: default handlers, no type context
} PORT_TYPE;
C_ASSERT(sizeof(PORT_TYPE) == 4);

typedef enum _PORT_STATE {
    PORT_STATE_INIT = 0,
    PORT_STATE_OP = 1       // a station connection or a soft-AP BSS is up
} PORT_STATE;
C_ASSERT(sizeof(PORT_STATE) == 4);

// Port flags. Any of PORT_FLAGS_NOT_READY refuses sends and stops the drain.
#define PORT_FLAG_PAUSED    0x00000001u
#define PORT_FLAG_PAUSING   0x00000002u
#define PORT_FLAG_STOPPING  0x00000010u  // the send thread must end
#define PORT_FLAG_RESETTING 0x00000020u  // a station reset is running
#define PORT_FLAGS_NOT_READY (PORT_FLAG_PAUSED | PORT_FLAG_PAUSING | PORT_FLAG_STOPPING | PORT_FLAG_RESETTING)

// PHY and MAC auto-configuration, the value at creation and after a reset.
#define PORT_AUTO_CONFIG_DEFAULT 3u

// The six handler slots, in this order. SendCheck and ReceiveFilter return 0
// to let the object go (they may also refuse by writing its status); the
// ReceiveReturn flags carry the dispatch bit of the caller.
typedef NDIS_STATUS (*PORT_OID_REQUEST_HANDLER)(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);
typedef NDIS_STATUS (*PORT_SEND_CHECK_HANDLER)(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptor, _In_ ULONG SendFlags);
typedef VOID (*PORT_SEND_COMPLETE_HANDLER)(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptor, _In_ ULONG CompleteFlags);
typedef NDIS_STATUS (*PORT_RECEIVE_FILTER_HANDLER)(_In_ PPORT Port, _In_ PRX_INDICATION Indication,
                                                   _In_ ULONG ReceiveFlags);
typedef VOID (*PORT_RECEIVE_RETURN_HANDLER)(_In_ PPORT Port, _In_ PRX_INDICATION Indications, _In_ ULONG DispatchFlag);

typedef struct _PORT_HANDLERS {
    PORT_OID_REQUEST_HANDLER OidRequest;
    PORT_OID_REQUEST_HANDLER DirectOidRequest;
    PORT_SEND_CHECK_HANDLER SendCheck;
    PORT_SEND_COMPLETE_HANDLER SendComplete;
    PORT_RECEIVE_FILTER_HANDLER ReceiveFilter;
    PORT_RECEIVE_RETURN_HANDLER ReceiveReturn;
} PORT_HANDLERS, *PPORT_HANDLERS;

typedef struct _PORT {
    NDIS_HANDLE NdisHandle;             // the adapter's MiniportAdapterHandle
    PORT_TYPE Type;
    NDIS_PORT_NUMBER PortNumber;        // PORT_CONTROL_PORT_NUMBER for the control port
    PADAPTER Adapter;
    PHW_PROXY Proxy;
    ULONG volatile Flags;               // PORT_FLAG_*; changed with interlocked operations
    KSPIN_LOCK Lock;                    // pause bits, send queue and drain
    KIRQL LockIrql;                     // IRQL saved by PortLock
    PVOID TypeContext;                  // CONTROL_PORT_EXT, STATION_CONTEXT or SOFTAP_PORT; NULL for none
    KMUTEX Mutex;                       // serialises PortPause and PortRestart
    ULONG PauseCount;                   // pauses in force; 1 at creation
    PORT_HANDLERS Handlers;             // written through PortSetHandlers only
    LONG volatile HandlerGeneration;    // advanced each time a change of type rewrites the slots
    LONG volatile HandlerCalls[2];      // calls inside the slots, by the parity of the generation they entered in
    ULONG OperationMode;                // DOT11_OPERATION_MODE_*; 0 for none
    PORT_STATE State;
    ULONG AutoConfig;                   // OID_DOT11_AUTO_CONFIG_ENABLED value
    PNDIS_OID_REQUEST PendingOidRequest;
    NPAGED_LOOKASIDE_LIST DescriptorLookaside;  // SEND_DESCRIPTORs
    NPAGED_LOOKASIDE_LIST FragmentLookaside;    // SEND_FRAGMENTs
    SEND_QUEUE SendQueue;
    PVOID SendThread;                   // referenced thread object; station and soft-AP ports
    NDIS_EVENT WakeEvent;               // wakes the send thread
    LONG volatile SenderToken;          // 1 free, 0 taken
    LONG volatile SendNblsOutstanding;  // NBLs from their descriptor's build to their completion to NDIS
    ULONG PacketFilter;                 // NDIS_PACKET_TYPE_* bits of the 802.11 packet filter
    NDIS_HANDLE NblPool;                // receive NBLs
    // Received NBLs from their indication to their return, plus one for each
    // indication call in progress; pause and stop wait for 0.
    LONG volatile ReceiveNblsOutstanding;
} PORT;

// ---- Life cycle -------------------------------------------------------------------

// Creates a port of the given type with its proxy and type context, paused
// with one pause in force, in PORT_STATE_INIT. NDIS port number 0xFFFFFFFF for
// the control port, 0 for the others. Freed with PortFree(Port, TRUE).
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortCreate(_In_ PADAPTER Adapter, _In_ PORT_TYPE Type, _Outptr_result_maybenull_ PPORT *Port);

// Starts the port: send machinery, NBL pool, proxy (which claims a MAC
// slot), the send thread of a station or soft-AP port, then the type's start
// with its part of the settings. On failure undoes its own work.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortStart(_In_ PPORT Port, _In_ PHW_ARBITER Arbiter, _In_ PADAPTER_SETTINGS Settings);

// Stops the port's type part, and with Terminate also its send thread, its
// proxy, its NBL pool and lookasides. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID PortStop(_In_ PPORT Port, _In_ BOOLEAN Terminate);

// Frees the port's type part, and with Release the proxy and the port.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID PortFree(_In_ PPORT Port, _In_ BOOLEAN Release);

// Nested pause and restart: only the pause that finds the port running and
// the restart that ends the last pause call the type; the port is flagged
// paused after any pause, also when the type's pause fails. The value is
// ignored. Each returns the type's status, or 0 on an inner transition.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortPause(_In_ PPORT Port, _In_ ULONG Unused);

_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortRestart(_In_ PPORT Port, _In_ ULONG Unused);

// Hands the device power state to the port's type. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortSetPowerState(_In_ PPORT Port, _In_ NDIS_DEVICE_POWER_STATE PowerState);

// ---- Type changes -------------------------------------------------------------------

// Stores the operation mode, then calls the type's operation-mode hook.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortSetOperationMode(_In_ PPORT Port, _In_ ULONG OperationMode);

// DOT11_OPERATION_MODE_EXTENSIBLE_AP gives the soft AP, any other mode the
// station. IRQL: any.
PORT_TYPE PortTypeForOperationMode(_In_ ULONG OperationMode);

// Replaces the type part of a paused port: the old type is stopped and freed
// after every slot points at its default and no call that may have read an
// old slot is left (calls that begin later are not waited for), and the new
// type (station or soft AP) is created and started from default slots. The
// port keeps its proxy, MAC slot, send machinery, NBL pool and
// NDIS port number. On failure the port has no type context; the caller
// resets it with PortResetHandlers. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortChangeType(_In_ PPORT Port, _In_ PORT_TYPE NewType);

// Type PORT_TYPE_NONE, operation mode 0, PORT_STATE_INIT, default slots.
// Flags, pause count and type context stay. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID PortResetHandlers(_In_ PPORT Port);

// Installs a type's handlers, one slot at a time, each visible at once to
// the PortCall routines on other processors; a NULL entry leaves its slot as
// it is. IRQL: any.
VOID PortSetHandlers(_In_ PPORT Port, _In_ const PORT_HANDLERS *Handlers);

// ---- Base operations of the station and soft-AP types ------------------------------

// Fails the queued sends and flushes the proxy's; returns 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortBasePause(_In_ PPORT Port);

// Back to PORT_STATE_INIT with the default auto-configuration; fails the
// queued sends; the request is ignored. Returns 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortBaseReset(_In_ PPORT Port, _In_opt_ PVOID ResetRequest);

// The proxy's restart hook; returns 0. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortBaseRestart(_In_ PPORT Port);

// ---- Default hooks ------------------------------------------------------------------

// Accept everything (0) and ignore everything; the defaults of the send and
// receive slots. IRQL: <= DISPATCH_LEVEL.
NDIS_STATUS PortHookAccept(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptor, _In_ ULONG Flags);
NDIS_STATUS PortHookAccept(_In_ PPORT Port, _In_ PRX_INDICATION Indication, _In_ ULONG Flags);
VOID PortHookIgnore(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptor, _In_ ULONG Flags);
VOID PortHookIgnore(_In_ PPORT Port, _In_ PRX_INDICATION Indications, _In_ ULONG Flags);

// Default DirectOidRequest slot: STATUS_NOT_SUPPORTED. IRQL: <= DISPATCH_LEVEL.
NDIS_STATUS PortDirectOidNotSupported(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);

// ---- Slot callers -------------------------------------------------------------------
// Each reads the slot once and calls it inside the port's count of handler
// calls for the current generation of the slots; PortChangeType waits only
// for the calls of the generation it ends before it frees a type context.

_IRQL_requires_(DISPATCH_LEVEL)
NDIS_STATUS PortCallSendCheck(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptor, _In_ ULONG SendFlags);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortCallSendComplete(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptor, _In_ ULONG CompleteFlags);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS PortCallReceiveFilter(_In_ PPORT Port, _In_ PRX_INDICATION Indication, _In_ ULONG ReceiveFlags);

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortCallReceiveReturn(_In_ PPORT Port, _In_ PRX_INDICATION Indications, _In_ ULONG DispatchFlag);

_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS PortCallDirectOid(_In_ PPORT Port, _In_ PNDIS_OID_REQUEST OidRequest);

// ---- Entries of NDIS handlers and of the sharing layer ------------------------------

// Sends an NBL chain on the port. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortSendNetBufferLists(_In_ PPORT Port, _In_ PNET_BUFFER_LIST NetBufferLists, _In_ ULONG SendFlags);

// Descriptors the proxy gives back, sent or not. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortSendComplete(_In_ PPORT Port, _In_ PSEND_DESCRIPTOR Descriptors, _In_ ULONG CompleteFlags);

// Frames the proxy hands up. IRQL: DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortReceiveFrames(_In_ PPORT Port, _In_ PRX_INDICATION Indications, _In_ ULONG ReceiveFlags);

// One received NBL that NDIS returns. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortReturnNetBufferLists(_In_ PPORT Port, _In_ PNET_BUFFER_LIST NetBufferList, _In_ ULONG ReturnFlags);

// The port lock, with the IRQL saved in the port. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID PortLock(_In_ PPORT Port);

_IRQL_requires_(DISPATCH_LEVEL)
VOID PortUnlock(_In_ PPORT Port);

// ---- Adapter's port array -----------------------------------------------------------

// The first virtual port with this NDIS port number, or NULL; the control
// port is never found. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
PPORT AdapterFindPort(_In_ PADAPTER Adapter, _In_ NDIS_PORT_NUMBER PortNumber);

// Takes the port out of the adapter's array, closing the gap; a port that
// is not there changes nothing. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID AdapterRemovePort(_In_ PPORT Port);

// ---- Native 802.11 attributes of the port types ------------------------------------

// Hangs the port types' blocks (extensible station; from revision 2 of the
// attributes on also extensible access point) on the Native 802.11
// attributes; PortTypesAttributesFree takes them back and may be called
// after a failed build. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NDIS_STATUS PortTypesAttributesBuild(_In_ PADAPTER Adapter,
                                     _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

_IRQL_requires_(PASSIVE_LEVEL)
VOID PortTypesAttributesFree(_In_ PADAPTER Adapter, _Inout_ PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Attributes);

// ---- NDIS data-path handlers ------------------------------------------------------

// Sends a chain of NBLs on a port; a paused, halting or removed adapter
// refuses the whole chain with AdapterNotReadyStatus and completes it.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID MiniportSendNetBufferLists(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNET_BUFFER_LIST NetBufferLists,
                                _In_ NDIS_PORT_NUMBER PortNumber, _In_ ULONG SendFlags);

// Takes back NBLs that the driver indicated. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID MiniportReturnNetBufferLists(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNET_BUFFER_LIST NetBufferLists,
                                  _In_ ULONG ReturnFlags);
