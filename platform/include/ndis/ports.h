// NDIS ports of a miniport adapter: the characteristics a miniport gives for
// a port it allocates, and the network Plug and Play notification with which
// it tells NDIS that ports became active or inactive. x64 layouts.
#pragma once

#include "types.h"
#include "status.h"
#include "objects.h"

extern "C" {

typedef enum _NDIS_PORT_TYPE {
    NdisPortTypeUndefined = 0,
    NdisPortTypeBridge = 1,
    NdisPortTypeRasConnection = 2,
    NdisPortType8021xSupplicant = 3,
    NdisPortTypeMax = 4
} NDIS_PORT_TYPE, *PNDIS_PORT_TYPE;

typedef enum _NDIS_PORT_CONTROL_STATE {
    NdisPortControlStateUnknown = 0,
    NdisPortControlStateControlled = 1,
    NdisPortControlStateUncontrolled = 2
} NDIS_PORT_CONTROL_STATE, *PNDIS_PORT_CONTROL_STATE;

typedef enum _NDIS_PORT_AUTHORIZATION_STATE {
    NdisPortAuthorizationUnknown = 0,
    NdisPortAuthorized = 1,
    NdisPortUnauthorized = 2,
    NdisPortReauthorizing = 3
} NDIS_PORT_AUTHORIZATION_STATE, *PNDIS_PORT_AUTHORIZATION_STATE;

#define NDIS_PORT_CHARACTERISTICS_REVISION_1 1
#define NDIS_PORT_CHAR_USE_DEFAULT_AUTH_SETTINGS 0x00000001

typedef struct _NDIS_PORT_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    NDIS_PORT_NUMBER PortNumber;        // written by NdisMAllocatePort
    ULONG Flags;                        // NDIS_PORT_CHAR_*
    NDIS_PORT_TYPE Type;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NET_IF_DIRECTION_TYPE Direction;
    NDIS_PORT_CONTROL_STATE SendControlState;
    NDIS_PORT_CONTROL_STATE RcvControlState;
    NDIS_PORT_AUTHORIZATION_STATE SendAuthorizationState;
    NDIS_PORT_AUTHORIZATION_STATE RcvAuthorizationState;
} NDIS_PORT_CHARACTERISTICS, *PNDIS_PORT_CHARACTERISTICS;
#define NDIS_SIZEOF_PORT_CHARACTERISTICS_REVISION_1 sizeof(NDIS_PORT_CHARACTERISTICS)
C_ASSERT(FIELD_OFFSET(NDIS_PORT_CHARACTERISTICS, XmitLinkSpeed) == 24);
C_ASSERT(sizeof(NDIS_PORT_CHARACTERISTICS) == 64);

// One port in the list of a port-activation notification.
typedef struct _NDIS_PORT {
    struct _NDIS_PORT *Next;
    PVOID NdisReserved;
    PVOID MiniportReserved;
    PVOID ProtocolReserved;
    NDIS_PORT_CHARACTERISTICS PortCharacteristics;
} NDIS_PORT, *PNDIS_PORT;
C_ASSERT(sizeof(NDIS_PORT) == 96);

typedef enum _NET_PNP_EVENT_CODE {
    NetEventSetPower = 0,
    NetEventQueryPower = 1,
    NetEventQueryRemoveDevice = 2,
    NetEventCancelRemoveDevice = 3,
    NetEventReconfigure = 4,
    NetEventBindList = 5,
    NetEventBindsComplete = 6,
    NetEventPnPCapabilities = 7,
    NetEventPause = 8,
    NetEventRestart = 9,
    NetEventPortActivation = 10,        // Buffer: a list of NDIS_PORTs
    NetEventPortDeactivation = 11,      // Buffer: an array of NDIS_PORT_NUMBERs
    NetEventIMReEnableDevice = 12,
    NetEventMaximum = 13
} NET_PNP_EVENT_CODE, *PNET_PNP_EVENT_CODE;

typedef struct _NET_PNP_EVENT {
    NET_PNP_EVENT_CODE NetEvent;
    PVOID Buffer;
    ULONG BufferLength;
    ULONG_PTR NdisReserved[4];
    ULONG_PTR TransportReserved[4];
    ULONG_PTR TdiReserved[4];
    ULONG_PTR TdiClientReserved[4];
} NET_PNP_EVENT, *PNET_PNP_EVENT;
C_ASSERT(sizeof(NET_PNP_EVENT) == 152);

#define NET_PNP_EVENT_NOTIFICATION_REVISION_1 1

typedef struct _NET_PNP_EVENT_NOTIFICATION {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    NDIS_PORT_NUMBER PortNumber;
    NET_PNP_EVENT NetPnPEvent;
    ULONG Flags;
} NET_PNP_EVENT_NOTIFICATION, *PNET_PNP_EVENT_NOTIFICATION;
#define NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_1 sizeof(NET_PNP_EVENT_NOTIFICATION)
C_ASSERT(sizeof(NET_PNP_EVENT_NOTIFICATION) == 168);

// Allocates an NDIS port number for the adapter and writes it into
// PortCharacteristics->PortNumber. The port is inactive until the miniport
// announces it with NetEventPortActivation. IRQL: PASSIVE_LEVEL.
NDIS_STATUS NdisMAllocatePort(_In_ NDIS_HANDLE NdisMiniportHandle,
                              _Inout_ PNDIS_PORT_CHARACTERISTICS PortCharacteristics);

// Frees a port number that NdisMAllocatePort gave; the port must have been
// deactivated first. IRQL: PASSIVE_LEVEL.
NDIS_STATUS NdisMFreePort(_In_ NDIS_HANDLE NdisMiniportHandle, _In_ NDIS_PORT_NUMBER PortNumber);

// Tells NDIS of a network Plug and Play event of the miniport (port
// activation and deactivation). IRQL: PASSIVE_LEVEL.
NDIS_STATUS NdisMNetPnPEvent(_In_ NDIS_HANDLE MiniportAdapterHandle,
                             _In_ PNET_PNP_EVENT_NOTIFICATION NetPnPEventNotification);

}  // extern "C"
