// NDIS 6.x miniport driver interface: version and routine look-up, the
// driver characteristics with every handler type, adapter attributes,
// initialise/pause/restart parameters, OID requests, status indications,
// PnP events, configuration, error log. x64 layouts with the documented
// revisions and sizes.
#pragma once

#include "../wdm.h"
#include "types.h"
#include "status.h"
#include "objects.h"
#include "nbl.h"
#include "../windot11.h"

extern "C" {

// The structures below hold or pass these types only by pointer, so incomplete declarations are
// enough to fix their layouts. Code that reads through one of the pointers needs the full
// definition of its structure first.
typedef struct _CM_RESOURCE_LIST *PCM_RESOURCE_LIST;
// An alias of the WDM partial resource list, so the AllocatedResources pointer of the initialise
// parameters can be walked with the ordinary CM descriptor code and needs no conversion.
typedef struct _CM_PARTIAL_RESOURCE_LIST NDIS_RESOURCE_LIST, *PNDIS_RESOURCE_LIST;
typedef struct _NDIS_PORT_AUTHENTICATION_PARAMETERS *PNDIS_PORT_AUTHENTICATION_PARAMETERS;
typedef struct _NDIS_PCI_DEVICE_CUSTOM_PROPERTIES *PNDIS_PCI_DEVICE_CUSTOM_PROPERTIES;
typedef struct _NDIS_RECEIVE_SCALE_CAPABILITIES *PNDIS_RECEIVE_SCALE_CAPABILITIES;

// ---- Strings ------------------------------------------------------------------

// A constant NDIS_STRING from a narrow literal: NDIS_STRING_CONST("Keyword").
#define NDIS_STRING_CONST(x) { (USHORT)(sizeof(u##x) - sizeof(WCHAR)), (USHORT)sizeof(u##x), (PWSTR)(u##x) }

// Points Destination at the NUL-terminated UTF-16 Source (no copy).
// IRQL: <= DISPATCH_LEVEL.
VOID NdisInitUnicodeString(_Out_ PNDIS_STRING Destination, _In_opt_ PCWSTR Source);
// A plain alias, so it also takes a UTF-16 source and allocates nothing. The source must outlive
// the string that points at it.
#define NdisInitializeString NdisInitUnicodeString
// TRUE when both strings are equal (optionally ignoring ASCII case).
// IRQL: <= DISPATCH_LEVEL.
BOOLEAN NdisEqualString(_In_ PNDIS_STRING String1, _In_ PNDIS_STRING String2, _In_ BOOLEAN CaseInsensitive);

// ---- Version and routine look-up ---------------------------------------------------

// The version of the running NDIS: major in the high 16 bits, minor in the
// low (0x00060014 is NDIS 6.20). IRQL: any.
UINT NdisGetVersion(VOID);
// The address of an NDIS routine by its UTF-16 name, or NULL when this NDIS
// does not export it. IRQL: PASSIVE_LEVEL.
PVOID NdisGetRoutineAddress(_In_ PNDIS_STRING NdisRoutineName);

// ---- Handler parameter structures -------------------------------------------------

typedef enum _NDIS_HALT_ACTION {
    // The values are spelled out because NDIS passes them as raw integers across the binary
    // interface; renumbering would compile and then misread the reason for a halt.
    NdisHaltDeviceDisabled = 0,
    NdisHaltDeviceInstanceDeInitialized = 1,
    NdisHaltDevicePoweredDown = 2,
    // The hardware is already gone in this case, so a halt handler has to release its resources
    // without relying on register access.
    NdisHaltDeviceSurpriseRemoved = 3,
    NdisHaltDeviceFailed = 4,
    NdisHaltDeviceInitializationFailed = 5,
    NdisHaltDeviceStopped = 6
} NDIS_HALT_ACTION, *PNDIS_HALT_ACTION;

typedef enum _NDIS_SHUTDOWN_ACTION {
    NdisShutdownPowerOff = 0,
    NdisShutdownBugCheck = 1
} NDIS_SHUTDOWN_ACTION, *PNDIS_SHUTDOWN_ACTION;

typedef enum _NDIS_DEVICE_PNP_EVENT {
    NdisDevicePnPEventQueryRemoved = 0,
    NdisDevicePnPEventRemoved = 1,
    NdisDevicePnPEventSurpriseRemoved = 2,
    NdisDevicePnPEventQueryStopped = 3,
    NdisDevicePnPEventStopped = 4,
    NdisDevicePnPEventPowerProfileChanged = 5,
    NdisDevicePnPEventFilterListChanged = 6,
    // Takes the value 7, one past the last event. It is a bound for range checks and not an event
    // to handle.
    NdisDevicePnPEventMaximum
} NDIS_DEVICE_PNP_EVENT, *PNDIS_DEVICE_PNP_EVENT;

#define NET_DEVICE_PNP_EVENT_REVISION_1 1
// DevicePnPEvent selects the meaning of InformationBuffer, so the event has to be tested before
// the buffer is read. For a power profile change the buffer carries one of the NdisPowerProfile
// values defined below.
typedef struct _NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    NDIS_PORT_NUMBER PortNumber;
    NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    // A byte array needs no alignment, so it follows the ULONG directly at offset 28 and ends at
    // 44. Declared as two pointers it would start at 32 and change the revision size.
    UCHAR NdisReserved[2 * sizeof(PVOID)];
} NET_DEVICE_PNP_EVENT, *PNET_DEVICE_PNP_EVENT;
#define NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NET_DEVICE_PNP_EVENT, NdisReserved)
// The revision size counts only through the last field: 28 + 16 = 44. Tail padding brings sizeof
// to 48, so the two must not be swapped in a Header.Size check.
C_ASSERT(NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1 == 44);

// NdisDevicePnPEventPowerProfileChanged information values.
#define NdisPowerProfileBattery 0
#define NdisPowerProfileAcOnLine 1

#define NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1 1
// NDIS fills this in and hands it to the initialise handler. Treat it as readable only during that
// call, and copy out anything the adapter needs later.
typedef struct _NDIS_MINIPORT_INIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, revision 1
    ULONG Flags;
    // Lists the hardware resources assigned to the adapter. A device without any may see NULL
    // here, so test the pointer before walking the list.
    PNDIS_RESOURCE_LIST AllocatedResources;
    NDIS_HANDLE IMDeviceInstanceContext;
    NDIS_HANDLE MiniportAddDeviceContext;
    NET_IFINDEX IfIndex;
    NET_LUID NetLuid;
    PNDIS_PORT_AUTHENTICATION_PARAMETERS DefaultPortAuthStates;
    PNDIS_PCI_DEVICE_CUSTOM_PROPERTIES PciDeviceCustomProperties;
} NDIS_MINIPORT_INIT_PARAMETERS, *PNDIS_MINIPORT_INIT_PARAMETERS;
#define NDIS_SIZEOF_MINIPORT_INIT_PARAMETER_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_INIT_PARAMETERS, PciDeviceCustomProperties)
// IfIndex ends at 36 and the 8-byte NetLuid has to start at 40, which leaves 4 bytes of padding;
// the two pointers after it then end at 64.
C_ASSERT(NDIS_SIZEOF_MINIPORT_INIT_PARAMETER_REVISION_1 == 64);

// Pause reasons.
#define NDIS_PAUSE_NDIS_INTERNAL            0x00000001
// The reasons are single bits, so test PauseReason with a mask rather than comparing it for
// equality.
#define NDIS_PAUSE_LOW_POWER                0x00000002
#define NDIS_PAUSE_BIND_PROTOCOL            0x00000004
#define NDIS_PAUSE_UNBIND_PROTOCOL          0x00000008
#define NDIS_PAUSE_ATTACH_FILTER            0x00000010
#define NDIS_PAUSE_DETACH_FILTER            0x00000020
#define NDIS_PAUSE_FILTER_RESTART_STACK     0x00000040
#define NDIS_PAUSE_MINIPORT_DEVICE_REMOVE   0x00000080

#define NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1 1
// Passed to the pause handler. The reason is information only: whatever it says, the handler must
// stop indicating receives and wait for outstanding ones to come back before the pause is
// complete.
typedef struct _NDIS_MINIPORT_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    ULONG PauseReason;
} NDIS_MINIPORT_PAUSE_PARAMETERS, *PNDIS_MINIPORT_PAUSE_PARAMETERS;
#define NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_PAUSE_PARAMETERS, PauseReason)
C_ASSERT(NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1 == 12);

typedef struct _NDIS_RESTART_ATTRIBUTES NDIS_RESTART_ATTRIBUTES, *PNDIS_RESTART_ATTRIBUTES;
// One node of a singly linked list with its data stored inline. Walk it through Next until NULL
// and pick entries by Oid, skipping those that are not recognised.
struct _NDIS_RESTART_ATTRIBUTES {
    PNDIS_RESTART_ATTRIBUTES Next;
    NDIS_OID Oid;
    ULONG DataLength;
    // Data starts at offset 16 because of the forced alignment, and DataLength gives its real
    // size; the bound of 1 is a placeholder. A node with 20 data bytes takes 16 + 20 = 36 bytes.
    // sizeof is no base for that sum, since alignment rounds it up to 32.
    DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT) UCHAR Data[1];
};

#define NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1 1
typedef struct _NDIS_MINIPORT_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    // Head of the attribute list. It can be NULL, so a restart handler must accept an empty list.
    PNDIS_RESTART_ATTRIBUTES RestartAttributes;
    ULONG Flags;
} NDIS_MINIPORT_RESTART_PARAMETERS, *PNDIS_MINIPORT_RESTART_PARAMETERS;
#define NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_RESTART_PARAMETERS, Flags)
// The pointer is aligned to offset 8 and ends at 16, and Flags ends at 20. sizeof is 24 because of
// tail padding.
C_ASSERT(NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1 == 20);

// ---- OID requests -------------------------------------------------------------------

typedef enum _NDIS_REQUEST_TYPE {
    // The request type decides which member of the DATA union is live. Query information and query
    // statistics both use QUERY_INFORMATION, set uses SET_INFORMATION and method uses
    // METHOD_INFORMATION.
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
    NdisRequestOpen = 3,
    NdisRequestClose = 4,
    NdisRequestSend = 5,
    NdisRequestTransferData = 6,
    NdisRequestReset = 7,
    NdisRequestGeneric1 = 8,
    NdisRequestGeneric2 = 9,
    NdisRequestGeneric3 = 10,
    NdisRequestGeneric4 = 11,
    NdisRequestMethod = 12
} NDIS_REQUEST_TYPE, *PNDIS_REQUEST_TYPE;

#define NDIS_OID_REQUEST_NDIS_RESERVED_SIZE 16
#define NDIS_OID_REQUEST_REVISION_1 1
// Zero means no time limit, not immediate expiry, so a timeout computed in seconds must not be
// rounded down to 0.
#define NDIS_OID_REQUEST_TIMEOUT_INFINITE 0

// Carries one query, set or method call to the OID handler, and the results back in the same
// block. If the handler returns NDIS_STATUS_PENDING, the block and its buffers stay in use until
// the matching complete routine is called, so the byte counts must be written before that call.
typedef struct _NDIS_OID_REQUEST {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_OID_REQUEST, revision 1
    NDIS_REQUEST_TYPE RequestType;
    NDIS_PORT_NUMBER PortNumber;
    UINT Timeout;                       // seconds
    // The key for cancellation: the cancel handlers receive only a RequestId, and the miniport
    // compares it with this field of the requests it still holds.
    PVOID RequestId;
    NDIS_HANDLE RequestHandle;
    // The three members overlay the same 40 bytes but place their counters differently. Offset 20
    // is BytesWritten in a query and OutputBufferLength in a method, so storing a result through
    // the wrong member corrupts another field.
    union _REQUEST_DATA {
        struct _QUERY {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            // Bytes actually placed in the buffer on success. It must not exceed
            // InformationBufferLength.
            UINT BytesWritten;
            // The size a retry would need when the buffer is too short. With a 4-byte buffer and
            // an 8-byte answer, the handler writes no data, sets this to 8 and fails the request
            // with a length status.
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct _SET {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            // Bytes consumed from the buffer. For a set the buffer is input, so the handler reads
            // it and reports the count here.
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
        struct _METHOD {
            NDIS_OID Oid;
            // Input and output share this one buffer. Copy or finish with the input before writing
            // the output, because the first output byte overwrites the first input byte.
            PVOID InformationBuffer;
            ULONG InputBufferLength;
            // Checked separately from the input length: a call may bring 100 input bytes and allow
            // only 40 bytes of output, or the reverse.
            ULONG OutputBufferLength;
            ULONG MethodId;
            UINT BytesWritten;
            UINT BytesRead;
            UINT BytesNeeded;
        } METHOD_INFORMATION;
    } DATA;
    UCHAR NdisReserved[NDIS_OID_REQUEST_NDIS_RESERVED_SIZE * sizeof(PVOID)];
    // Scratch space for the miniport while it owns the request, large enough for two pointers. At
    // offset 200 it is 8-byte aligned, so a pointer or a list entry fits without misalignment.
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
    // Belongs to whoever issued the request. A miniport must leave it untouched.
    UCHAR SourceReserved[2 * sizeof(PVOID)];
    UCHAR SupportedRevision;
    UCHAR Reserved1;
    USHORT Reserved2;
} NDIS_OID_REQUEST, *PNDIS_OID_REQUEST;
#define NDIS_SIZEOF_OID_REQUEST_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_OID_REQUEST, Reserved2)
// These asserts pin the points where padding could creep in. The four 4-byte fields end at 16, the
// two pointers at 32, DATA at 72, and the 128 reserved bytes at 200.
C_ASSERT(FIELD_OFFSET(NDIS_OID_REQUEST, RequestId) == 16);
C_ASSERT(FIELD_OFFSET(NDIS_OID_REQUEST, DATA) == 32);
C_ASSERT(sizeof(((NDIS_OID_REQUEST *)0)->DATA) == 40);
C_ASSERT(FIELD_OFFSET(NDIS_OID_REQUEST, MiniportReserved) == 200);
// 200 + 16 + 16 gives 232, and the last three small fields add 4. sizeof rounds up to 240, so
// Header.Size has to come from the macro.
C_ASSERT(NDIS_SIZEOF_OID_REQUEST_REVISION_1 == 236);

// Completes an OID request the miniport's OID handler returned
// NDIS_STATUS_PENDING for. Status must not be NDIS_STATUS_PENDING.
// IRQL: <= DISPATCH_LEVEL.
VOID NdisMOidRequestComplete(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_ PNDIS_OID_REQUEST OidRequest,
                             _In_ NDIS_STATUS Status);
// The same for a request of the direct OID handler. IRQL: <= DISPATCH_LEVEL.
VOID NdisMDirectOidRequestComplete(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_ PNDIS_OID_REQUEST OidRequest,
                                   _In_ NDIS_STATUS Status);

// ---- Status indications ----------------------------------------------------------------

#define NDIS_STATUS_INDICATION_REVISION_1 1
// Goes in Flags when a connect is reported while the link is already up, as on a roam, so that it
// is not dropped as a repeat.
#define NDIS_STATUS_INDICATION_FLAGS_MEDIA_CONNECT_TO_CONNECT 0x00000001

// Built by the miniport for NdisMIndicateStatusEx. Zero the whole structure first, because the
// optional handles, the request id and the reserved fields would otherwise carry stack contents.
typedef struct _NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_STATUS_INDICATION, revision 1
    NDIS_HANDLE SourceHandle;           // the miniport adapter handle
    NDIS_PORT_NUMBER PortNumber;
    // Determines which structure StatusBuffer points at, so code, buffer and StatusBufferSize have
    // to be set together.
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    // For a status that answers an earlier OID request, copy RequestId, and the request's
    // RequestHandle into DestinationHandle, so that it reaches the originator. Otherwise both stay
    // NULL.
    PVOID RequestId;
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    GUID Guid;
    PVOID NdisReserved[4];
} NDIS_STATUS_INDICATION, *PNDIS_STATUS_INDICATION;
#define NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_STATUS_INDICATION, NdisReserved)
C_ASSERT(FIELD_OFFSET(NDIS_STATUS_INDICATION, StatusBuffer) == 48);
// The GUID needs only 4-byte alignment, so it runs from 60 to 76; 4 bytes of padding then bring
// the reserved pointers to 80, and 80 + 32 = 112.
C_ASSERT(NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 == 112);

// Indicates a status change; NDIS copies what it needs before returning, so
// the indication and its buffer may live on the caller's stack.
// IRQL: <= DISPATCH_LEVEL.
VOID NdisMIndicateStatusEx(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_ PNDIS_STATUS_INDICATION StatusIndication);

// ---- Power management capabilities --------------------------------------------------------

typedef struct _NDIS_PM_WAKE_UP_CAPABILITIES {
    // The deepest power state from which this kind of wake-up still works, despite the Min prefix.
    // NdisDeviceStateUnspecified means the wake-up is not supported.
    NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
    NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
    NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
} NDIS_PM_WAKE_UP_CAPABILITIES, *PNDIS_PM_WAKE_UP_CAPABILITIES;

// The NDIS 6.0 form of the power-management capabilities.
typedef struct _NDIS_PNP_CAPABILITIES {
    ULONG Flags;
    NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
} NDIS_PNP_CAPABILITIES, *PNDIS_PNP_CAPABILITIES;
// The three wake-up states are 4-byte enums: 4 + 12 = 16. This form has no object header, so its
// layout carries no revision or size.
C_ASSERT(sizeof(NDIS_PNP_CAPABILITIES) == 16);

#define NDIS_DEVICE_WAKE_UP_ENABLE                  0x00000001
#define NDIS_DEVICE_WAKE_ON_PATTERN_MATCH_ENABLE    0x00000002
#define NDIS_DEVICE_WAKE_ON_MAGIC_PACKET_ENABLE     0x00000004

// These bits belong in SupportedWoLPacketPatterns. The numbering has gaps, so take the values as
// listed and do not derive one from the next.
#define NDIS_PM_WOL_BITMAP_PATTERN_SUPPORTED        0x00000001
#define NDIS_PM_WOL_MAGIC_PACKET_SUPPORTED          0x00000002
#define NDIS_PM_WOL_IPV4_TCP_SYN_SUPPORTED          0x00000004
#define NDIS_PM_WOL_IPV6_TCP_SYN_SUPPORTED          0x00000008
#define NDIS_PM_WOL_IPV4_DEST_ADDR_WILDCARD_SUPPORTED 0x00000200
#define NDIS_PM_WOL_IPV6_DEST_ADDR_WILDCARD_SUPPORTED 0x00000800
#define NDIS_PM_WOL_EAPOL_REQUEST_ID_MESSAGE_SUPPORTED 0x00010000

// These bits belong in SupportedProtocolOffloads. They reuse the numbers of the wake-up pattern
// bits, so a value placed in the wrong field still looks valid.
#define NDIS_PM_PROTOCOL_OFFLOAD_ARP_SUPPORTED      0x00000001
#define NDIS_PM_PROTOCOL_OFFLOAD_NS_SUPPORTED       0x00000002
#define NDIS_PM_PROTOCOL_OFFLOAD_80211_RSN_REKEY_SUPPORTED 0x00000080

#define NDIS_PM_CAPABILITIES_REVISION_1 1
#define NDIS_PM_CAPABILITIES_REVISION_2 2

// The NDIS 6.20 form of the power-management capabilities.
typedef struct _NDIS_PM_CAPABILITIES {
    // Revision and Size must agree: revision 1 goes with 52 and revision 2 with 60. Otherwise the
    // two fields at the end are either ignored or read when they were never set.
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1 or 2
    ULONG Flags;
    ULONG SupportedWoLPacketPatterns;
    ULONG NumTotalWoLPatterns;
    ULONG MaxWoLPatternSize;
    ULONG MaxWoLPatternOffset;
    ULONG MaxWoLPacketSaveBuffer;
    ULONG SupportedProtocolOffloads;
    ULONG NumArpOffloadIPv4Addresses;
    ULONG NumNSOffloadIPv6Addresses;
    NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
    NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
    NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
    // Revision 2:
    ULONG SupportedWakeUpEvents;
    ULONG MediaSpecificWakeUpEvents;
} NDIS_PM_CAPABILITIES, *PNDIS_PM_CAPABILITIES;
#define NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_PM_CAPABILITIES, MinLinkChangeWakeUp)
#define NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_2 RTL_SIZEOF_THROUGH_FIELD(NDIS_PM_CAPABILITIES, MediaSpecificWakeUpEvents)
C_ASSERT(NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1 == 52);
// Every field is 4 bytes wide and there is no padding: the header plus twelve fields is 52, and
// the two revision 2 fields make 60.
C_ASSERT(NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_2 == 60);

// ---- Adapter attributes ----------------------------------------------------------------------

#define NDIS_MINIPORT_ATTRIBUTES_HARDWARE_DEVICE            0x00000001
#define NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM                   0x00000002
// Declares that the driver copes with the device vanishing without a prior query, which obliges
// its halt and I/O paths to handle absent hardware.
#define NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK         0x00000004
#define NDIS_MINIPORT_ATTRIBUTES_NOT_CO_NDIS                0x00000008
#define NDIS_MINIPORT_ATTRIBUTES_DO_NOT_BIND_TO_ALL_CO      0x00000010
#define NDIS_MINIPORT_ATTRIBUTES_NO_HALT_ON_SUSPEND         0x00000020
#define NDIS_MINIPORT_ATTRIBUTES_BUS_MASTER                 0x00000040
// With this bit the miniport itself controls the state of the default port; without it NDIS
// activates the port.
#define NDIS_MINIPORT_ATTRIBUTES_CONTROLS_DEFAULT_PORT      0x00000080
#define NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND        0x00000100

#define NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 1
typedef struct _NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;          // type 0x9E, revision 1, size 32
    // The pointer that NDIS hands back as MiniportAdapterContext to the adapter's handlers.
    // Handlers can run once it is registered, so what they touch must already be initialised, and
    // it must stay allocated until the adapter is halted.
    NDIS_HANDLE MiniportAdapterContext;
    ULONG AttributeFlags;
    // Interval between calls of the check-for-hang handler. Zero selects the NDIS default and does
    // not switch the check off.
    UINT CheckForHangTimeInSeconds;
    NDIS_INTERFACE_TYPE InterfaceType;
} NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
// Uses sizeof, unlike most sizes here. The last field ends at 28, and the 4 bytes of tail padding
// are part of the expected 32.
#define NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1 \
    sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES)
C_ASSERT(sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 32);

#define NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 2
// Describes the adapter's link, address, limits and supported OIDs. It is handed over after the
// registration attributes, and its values should match what the OID handler later answers for the
// same properties.
typedef struct _NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;          // type 0x9F, revision 1 (216) or 2 (224)
    ULONG Flags;
    NDIS_MEDIUM MediaType;
    NDIS_PHYSICAL_MEDIUM PhysicalMediumType;
    ULONG MtuSize;
    ULONG64 MaxXmitLinkSpeed;           // bits per second
    // The present speed, as opposed to the maximum above it. While the link is down there is no
    // real value, and NDIS_LINK_SPEED_UNKNOWN is used.
    ULONG64 XmitLinkSpeed;
    ULONG64 MaxRcvLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    ULONG LookaheadSize;
    // Kept in the layout for revision 1. Revision 2 adds PowerManagementCapabilitiesEx at the end,
    // so choose the pointer that matches the NDIS version in use.
    PNDIS_PNP_CAPABILITIES PowerManagementCapabilities;     // NDIS 6.0 form
    ULONG MacOptions;
    ULONG SupportedPacketFilters;
    ULONG MaxMulticastListSize;
    // Number of valid bytes in both address arrays, 6 for an 802 address. The rest of each array
    // is unused and should stay zero.
    USHORT MacAddressLength;
    UCHAR PermanentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    // The address in use, which may come from the NetworkAddress override. Without an override it
    // equals the permanent address.
    UCHAR CurrentMacAddress[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    PNDIS_RECEIVE_SCALE_CAPABILITIES RecvScaleCapabilities;
    NET_IF_ACCESS_TYPE AccessType;
    NET_IF_DIRECTION_TYPE DirectionType;
    NET_IF_CONNECTION_TYPE ConnectionType;
    NET_IFTYPE IfType;
    BOOLEAN IfConnectorPresent;
    ULONG SupportedStatistics;
    ULONG SupportedPauseFunctions;
    ULONG DataBackFillSize;
    ULONG ContextBackFillSize;
    PNDIS_OID SupportedOidList;
    // A byte count, not an element count: a list of 10 OIDs at 4 bytes each gives 40.
    ULONG SupportedOidListLength;       // bytes
    ULONG AutoNegotiationFlags;
    // Revision 2 (NDIS 6.20):
    PNDIS_PM_CAPABILITIES PowerManagementCapabilitiesEx;
} NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
#define NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, AutoNegotiationFlags)
#define NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PowerManagementCapabilitiesEx)
C_ASSERT(FIELD_OFFSET(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PowerManagementCapabilities) == 72);
// The two 32-byte address arrays run from 94 to 158, and the pointer is aligned up to 160. A
// different address length constant would be caught here.
C_ASSERT(FIELD_OFFSET(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, RecvScaleCapabilities) == 160);
C_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_1 == 216);
// Revision 2 adds exactly one pointer: 216 + 8 = 224. A driver running on NDIS 6.0 must pass the
// smaller size and revision 1.
C_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2 == 224);

// Supported statistics and auto-negotiation flags.
#define NDIS_LINK_STATE_XMIT_LINK_SPEED_AUTO_NEGOTIATED  0x00000001
#define NDIS_LINK_STATE_RCV_LINK_SPEED_AUTO_NEGOTIATED   0x00000002
#define NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED           0x00000004
#define NDIS_LINK_STATE_PAUSE_FUNCTIONS_AUTO_NEGOTIATED  0x00000008

#define NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_1 1
#define NDIS_MINIPORT_ADAPTER_802_11_ATTRIBUTES_REVISION_2 2
// The Native 802.11 part of the adapter attributes, used alongside the general block. Its pointers
// refer to separate structures that only have to stay valid during the NdisMSetMiniportAttributes
// call.
typedef struct _NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;          // type 0xA1, revision 1 (40) or 2 (56)
    ULONG OpModeCapability;             // DOT11_OPERATION_MODE_* bits
    ULONG NumOfTXBuffers;
    ULONG NumOfRXBuffers;
    BOOLEAN MultiDomainCapabilityImplemented;
    // Must match the length of the array behind SupportedPhyAttributes, because readers use it as
    // their loop bound.
    ULONG NumSupportedPhys;
    PDOT11_PHY_ATTRIBUTES SupportedPhyAttributes;   // NumSupportedPhys entries
    PDOT11_EXTSTA_ATTRIBUTES ExtSTAAttributes;
    // Revision 2 (NDIS 6.20):
    PDOT11_VWIFI_ATTRIBUTES VWiFiAttributes;
    PDOT11_EXTAP_ATTRIBUTES ExtAPAttributes;
} NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES;
#define NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, ExtSTAAttributes)
#define NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES, ExtAPAttributes)
C_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_1 == 40);
// The BOOLEAN at 16 is padded to 20, so NumSupportedPhys ends at 24. Two pointers then reach 40,
// and the two of revision 2 reach 56.
C_ASSERT(NDIS_SIZEOF_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES_REVISION_2 == 56);

// Every member begins with the same object header, so NDIS reads Header.Type to tell which block
// it was given. Header.Size must be the size of that block and revision, not of the whole union,
// which is as large as the general attributes.
typedef union _NDIS_MINIPORT_ADAPTER_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES RegistrationAttributes;
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES GeneralAttributes;
    NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES Native_802_11_Attributes;
} NDIS_MINIPORT_ADAPTER_ATTRIBUTES, *PNDIS_MINIPORT_ADAPTER_ATTRIBUTES;

// Gives NDIS one attribute block of the adapter; registration attributes
// first, from MiniportInitializeEx only. NDIS copies what it keeps: the
// caller may free the block and what it points to on return.
// IRQL: PASSIVE_LEVEL.
NDIS_STATUS NdisMSetMiniportAttributes(_In_ NDIS_HANDLE NdisMiniportHandle,
                                       _In_ PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes);

// ---- Miniport handlers ------------------------------------------------------------------------

typedef NDIS_STATUS MINIPORT_SET_OPTIONS(_In_ NDIS_HANDLE NdisDriverHandle, _In_ NDIS_HANDLE DriverContext);
typedef MINIPORT_SET_OPTIONS SET_OPTIONS;
typedef MINIPORT_SET_OPTIONS *SET_OPTIONS_HANDLER;

// On failure the handler must undo what it allocated itself, since NDIS does not call the halt
// handler for an adapter whose initialisation failed.
typedef NDIS_STATUS MINIPORT_INITIALIZE(_In_ NDIS_HANDLE NdisMiniportHandle, _In_ NDIS_HANDLE MiniportDriverContext,
                                        _In_ PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters);
typedef MINIPORT_INITIALIZE *MINIPORT_INITIALIZE_HANDLER;

// Returns no status, so it cannot refuse or pend. By the time it returns, timers, work items and
// other users of the adapter context have to be finished.
typedef VOID MINIPORT_HALT(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ NDIS_HALT_ACTION HaltAction);
typedef MINIPORT_HALT *MINIPORT_HALT_HANDLER;

// Receives the driver object and not the driver context, so the handle needed for
// NdisMDeregisterMiniportDriver has to be kept in driver-wide storage.
typedef VOID MINIPORT_UNLOAD(_In_ PDRIVER_OBJECT DriverObject);
typedef MINIPORT_UNLOAD *MINIPORT_DRIVER_UNLOAD;

// May return NDIS_STATUS_PENDING while receives are still outstanding. The driver then calls
// NdisMPauseComplete exactly once, when the last one has been returned.
typedef NDIS_STATUS MINIPORT_PAUSE(_In_ NDIS_HANDLE MiniportAdapterContext,
                                   _In_ PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters);
typedef MINIPORT_PAUSE *MINIPORT_PAUSE_HANDLER;

typedef NDIS_STATUS MINIPORT_RESTART(_In_ NDIS_HANDLE MiniportAdapterContext,
                                     _In_ PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters);
typedef MINIPORT_RESTART *MINIPORT_RESTART_HANDLER;

typedef NDIS_STATUS MINIPORT_OID_REQUEST(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNDIS_OID_REQUEST OidRequest);
typedef MINIPORT_OID_REQUEST *MINIPORT_OID_REQUEST_HANDLER;

// The argument is a chain linked through the lists' Next pointers, despite its singular name. The
// miniport owns every list until it completes it, including those it fails.
typedef VOID MINIPORT_SEND_NET_BUFFER_LISTS(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PNET_BUFFER_LIST NetBufferList,
                                            _In_ NDIS_PORT_NUMBER PortNumber, _In_ ULONG SendFlags);
typedef MINIPORT_SEND_NET_BUFFER_LISTS *MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER;

// Gives back receive buffers indicated earlier, possibly several in one chain and in another
// order. This is where the outstanding count that a pending pause waits for goes down.
typedef VOID MINIPORT_RETURN_NET_BUFFER_LISTS(_In_ NDIS_HANDLE MiniportAdapterContext,
                                              _In_ PNET_BUFFER_LIST NetBufferLists, _In_ ULONG ReturnFlags);
typedef MINIPORT_RETURN_NET_BUFFER_LISTS *MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER;

// Matches by cancel id over the sends still queued. Those found are completed with an aborted
// status, not merely dropped, because their owner still waits for them.
typedef VOID MINIPORT_CANCEL_SEND(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PVOID CancelId);
typedef MINIPORT_CANCEL_SEND *MINIPORT_CANCEL_SEND_HANDLER;

// Returning TRUE makes NDIS call the reset handler, so a brief stall should not be reported as a
// hang.
typedef BOOLEAN MINIPORT_CHECK_FOR_HANG(_In_ NDIS_HANDLE MiniportAdapterContext);
typedef MINIPORT_CHECK_FOR_HANG *MINIPORT_CHECK_FOR_HANG_HANDLER;

// AddressingReset tells NDIS whether it must send the packet filter and multicast list again; set
// it to TRUE when the reset lost them.
typedef NDIS_STATUS MINIPORT_RESET(_In_ NDIS_HANDLE MiniportAdapterContext, _Out_ PBOOLEAN AddressingReset);
typedef MINIPORT_RESET *MINIPORT_RESET_HANDLER;

typedef VOID MINIPORT_DEVICE_PNP_EVENT_NOTIFY(_In_ NDIS_HANDLE MiniportAdapterContext,
                                              _In_ PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
typedef MINIPORT_DEVICE_PNP_EVENT_NOTIFY *MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER;

// With NdisShutdownBugCheck it runs while the system is crashing, so it can only quiet the
// hardware and must not wait, take locks or call services that need a lower IRQL.
typedef VOID MINIPORT_SHUTDOWN(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ NDIS_SHUTDOWN_ACTION ShutdownAction);
typedef MINIPORT_SHUTDOWN *MINIPORT_SHUTDOWN_HANDLER;

// Cancelling does not end the request by itself. A pending request that matches still has to be
// completed through NdisMOidRequestComplete.
typedef VOID MINIPORT_CANCEL_OID_REQUEST(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PVOID RequestId);
typedef MINIPORT_CANCEL_OID_REQUEST *MINIPORT_CANCEL_OID_REQUEST_HANDLER;

// The direct path is not serialised with ordinary OID requests, so shared state needs its own
// locking. Its pending requests end through NdisMDirectOidRequestComplete and not the ordinary
// routine.
typedef NDIS_STATUS MINIPORT_DIRECT_OID_REQUEST(_In_ NDIS_HANDLE MiniportAdapterContext,
                                                _In_ PNDIS_OID_REQUEST OidRequest);
typedef MINIPORT_DIRECT_OID_REQUEST *MINIPORT_DIRECT_OID_REQUEST_HANDLER;

typedef VOID MINIPORT_CANCEL_DIRECT_OID_REQUEST(_In_ NDIS_HANDLE MiniportAdapterContext, _In_ PVOID RequestId);
typedef MINIPORT_CANCEL_DIRECT_OID_REQUEST *MINIPORT_CANCEL_DIRECT_OID_REQUEST_HANDLER;

// ---- Driver characteristics and registration --------------------------------------------------

#define NDIS_INTERMEDIATE_DRIVER 0x00000001
#define NDIS_WDM_DRIVER          0x00000002

#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 1
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 2

// The table of entry points given to NdisMRegisterMiniportDriver. Revision, Size and the NDIS
// version fields must describe the same level, since the size decides which handlers are seen.
// Handlers that are not provided should be NULL, so zero the table before filling it.
typedef struct _NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;          // type 0x8A, revision 1 (136) or 2 (152)
    // The NDIS version the driver is written for, split in two. NdisGetVersion packs the same
    // pair: 0x00060014 has 6 in the high half and 0x14, which is 20, in the low half.
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    ULONG Flags;
    SET_OPTIONS_HANDLER SetOptionsHandler;
    MINIPORT_INITIALIZE_HANDLER InitializeHandlerEx;
    MINIPORT_HALT_HANDLER HaltHandlerEx;
    MINIPORT_DRIVER_UNLOAD UnloadHandler;
    MINIPORT_PAUSE_HANDLER PauseHandler;
    MINIPORT_RESTART_HANDLER RestartHandler;
    MINIPORT_OID_REQUEST_HANDLER OidRequestHandler;
    MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER SendNetBufferListsHandler;
    MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER ReturnNetBufferListsHandler;
    MINIPORT_CANCEL_SEND_HANDLER CancelSendHandler;
    MINIPORT_CHECK_FOR_HANG_HANDLER CheckForHangHandlerEx;
    MINIPORT_RESET_HANDLER ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN_HANDLER ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST_HANDLER CancelOidRequestHandler;
    // Revision 2 (NDIS 6.1 and later):
    MINIPORT_DIRECT_OID_REQUEST_HANDLER DirectOidRequestHandler;
    MINIPORT_CANCEL_DIRECT_OID_REQUEST_HANDLER CancelDirectOidRequestHandler;
} NDIS_MINIPORT_DRIVER_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_CHARACTERISTICS;
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelOidRequestHandler)
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelDirectOidRequestHandler)
C_ASSERT(FIELD_OFFSET(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, SetOptionsHandler) == 16);
// The first handler sits at 16 after padding, and fifteen pointers of 8 bytes follow: 16 + 120 =
// 136. The two direct OID handlers bring revision 2 to 152.
C_ASSERT(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 == 136);
C_ASSERT(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 == 152);

// Registers a miniport driver; NDIS keeps the handlers that lie within the
// characteristics' Header.Size. IRQL: PASSIVE_LEVEL (from DriverEntry).
NDIS_STATUS NdisMRegisterMiniportDriver(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath,
                                        _In_opt_ NDIS_HANDLE MiniportDriverContext,
                                        _In_ PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                        _Out_ PNDIS_HANDLE NdisMiniportDriverHandle);
// IRQL: PASSIVE_LEVEL (from the unload handler).
VOID NdisMDeregisterMiniportDriver(_In_ NDIS_HANDLE NdisMiniportDriverHandle);

// Completes a pause or restart the handler returned NDIS_STATUS_PENDING for.
// IRQL: <= DISPATCH_LEVEL.
VOID NdisMPauseComplete(_In_ NDIS_HANDLE MiniportAdapterHandle);
// Takes a status because a restart can fail, whereas a pause can only finish.
VOID NdisMRestartComplete(_In_ NDIS_HANDLE MiniportAdapterHandle, _In_ NDIS_STATUS Status);

// The adapter's device objects: the physical device object, the functional
// device object NDIS created and the next device object in the stack.
// IRQL: PASSIVE_LEVEL. Every out pointer is optional.
VOID NdisMGetDeviceProperty(_In_ NDIS_HANDLE MiniportAdapterHandle, _Inout_opt_ PDEVICE_OBJECT *PhysicalDeviceObject,
                            _Inout_opt_ PDEVICE_OBJECT *FunctionalDeviceObject,
                            _Inout_opt_ PDEVICE_OBJECT *NextDeviceObject,
                            _Inout_opt_ PCM_RESOURCE_LIST *AllocatedResources,
                            _Inout_opt_ PCM_RESOURCE_LIST *AllocatedResourcesTranslated);

// ---- Configuration -----------------------------------------------------------------------------

#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1
#define NDIS_CONFIG_FLAG_FILTER_INSTANCE_CONFIGURATION 0x00000001

// The argument of NdisOpenConfigurationEx. Flags stays 0 for a miniport's own settings.
typedef struct _NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header;          // type 0xA9, revision 1, size 24
    NDIS_HANDLE NdisHandle;             // the miniport adapter handle
    ULONG Flags;
} NDIS_CONFIGURATION_OBJECT, *PNDIS_CONFIGURATION_OBJECT;
#define NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 sizeof(NDIS_CONFIGURATION_OBJECT)
// The fields end at 20, and the structure is padded to 24. The size macro uses sizeof, so it
// includes that padding.
C_ASSERT(sizeof(NDIS_CONFIGURATION_OBJECT) == 24);

// Used both ways: as the type asked for in a read, and in the result as the tag that selects the
// union member.
typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    // Matters mainly for values stored as text: the string 10 reads as 16 here and as 10 with
    // NdisParameterInteger.
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4
} NDIS_PARAMETER_TYPE, *PNDIS_PARAMETER_TYPE;

typedef struct {
    // A byte count held in 16 bits, so one value cannot exceed 65535 bytes.
    USHORT Length;
    PVOID Buffer;
} BINARY_DATA;

// Check the read status first and ParameterType next, and only then read the union. The memory
// belongs to the configuration handle, so values needed after the close must be copied.
typedef struct _NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        // Length is in bytes and leaves out any terminator: a two-character value has Length 4.
        // Loops over characters divide it by sizeof(WCHAR).
        NDIS_STRING StringData;         // UTF-16; a multi-string holds NUL-separated strings
        BINARY_DATA BinaryData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;
// The 4-byte type is padded to 8, and the largest union members take 16 bytes, a USHORT length
// padded to 8 plus a pointer.
C_ASSERT(sizeof(NDIS_CONFIGURATION_PARAMETER) == 24);

// Opens the adapter's configuration. IRQL: PASSIVE_LEVEL.
NDIS_STATUS NdisOpenConfigurationEx(_In_ PNDIS_CONFIGURATION_OBJECT ConfigObject,
                                    _Out_ PNDIS_HANDLE ConfigurationHandle);
// Reads one value by keyword (case-insensitive). The parameter stays valid
// until NdisCloseConfiguration. Integer reads of a string value parse it in
// base 10 (NdisParameterInteger) or 16 (NdisParameterHexInteger).
// IRQL: PASSIVE_LEVEL.
VOID NdisReadConfiguration(_Out_ PNDIS_STATUS Status, _Out_ PNDIS_CONFIGURATION_PARAMETER *ParameterValue,
                           _In_ NDIS_HANDLE ConfigurationHandle, _In_ PNDIS_STRING Keyword,
                           _In_ NDIS_PARAMETER_TYPE ParameterType);
// Reads the NetworkAddress override as bytes (valid until the close).
// IRQL: PASSIVE_LEVEL.
VOID NdisReadNetworkAddress(_Out_ PNDIS_STATUS Status, _Outptr_ PVOID *NetworkAddress,
                            _Out_ PUINT NetworkAddressLength, _In_ NDIS_HANDLE ConfigurationHandle);
// Frees the handle and every parameter read through it. IRQL: PASSIVE_LEVEL.
VOID NdisCloseConfiguration(_In_ NDIS_HANDLE ConfigurationHandle);

// ---- Error log ---------------------------------------------------------------------------------

// Writes an entry with NumberOfErrorValues ULONG values to the system log.
// IRQL: <= DISPATCH_LEVEL.
VOID NdisWriteErrorLogEntry(_In_ NDIS_HANDLE NdisAdapterHandle, _In_ NDIS_ERROR_CODE ErrorCode,
                            _In_ ULONG NumberOfErrorValues, ...);

}  // extern "C"
