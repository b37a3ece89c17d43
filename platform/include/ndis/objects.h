// NDIS object types, media and interface constants shared by the miniport
// declarations: the Type values of NDIS_OBJECT_HEADER, the medium and
// physical-medium enumerations, NET_IF types and the MAC option and packet
// filter bits.
#pragma once

#include "types.h"

// ---- Object header types --------------------------------------------------

#define NDIS_OBJECT_TYPE_DEFAULT                                   0x80
#define NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS                  0x81
// The numbering skips 0x82, so these values cannot serve as indexes into a gapless table.
#define NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION                        0x83
#define NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT                        0x84
#define NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES                  0x85
#define NDIS_OBJECT_TYPE_BIND_PARAMETERS                           0x86
#define NDIS_OBJECT_TYPE_OPEN_PARAMETERS                           0x87
#define NDIS_OBJECT_TYPE_RSS_CAPABILITIES                          0x88
#define NDIS_OBJECT_TYPE_RSS_PARAMETERS                            0x89
#define NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS           0x8A
#define NDIS_OBJECT_TYPE_FILTER_DRIVER_CHARACTERISTICS             0x8B
#define NDIS_OBJECT_TYPE_FILTER_PARTIAL_CHARACTERISTICS            0x8C
#define NDIS_OBJECT_TYPE_FILTER_ATTRIBUTES                         0x8D
#define NDIS_OBJECT_TYPE_CLIENT_CHIMNEY_OFFLOAD_GENERIC_CHARACTERISTICS   0x8E
#define NDIS_OBJECT_TYPE_PROVIDER_CHIMNEY_OFFLOAD_GENERIC_CHARACTERISTICS 0x8F
#define NDIS_OBJECT_TYPE_CO_PROTOCOL_CHARACTERISTICS               0x90
#define NDIS_OBJECT_TYPE_CO_MINIPORT_CHARACTERISTICS               0x91
#define NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS              0x92
#define NDIS_OBJECT_TYPE_CLIENT_CHIMNEY_OFFLOAD_CHARACTERISTICS    0x93
#define NDIS_OBJECT_TYPE_PROVIDER_CHIMNEY_OFFLOAD_CHARACTERISTICS  0x94
#define NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS           0x95
#define NDIS_OBJECT_TYPE_REQUEST_EX                                0x96
// Same value as NDIS_OBJECT_TYPE_REQUEST_EX. A switch naming both as case labels does not compile,
// and the type value alone cannot tell them apart.
#define NDIS_OBJECT_TYPE_OID_REQUEST                               0x96
#define NDIS_OBJECT_TYPE_STATUS_INDICATION                         0x98
#define NDIS_OBJECT_TYPE_FILTER_ATTACH_PARAMETERS                  0x99
#define NDIS_OBJECT_TYPE_FILTER_PAUSE_PARAMETERS                   0x9A
#define NDIS_OBJECT_TYPE_FILTER_RESTART_PARAMETERS                 0x9B
#define NDIS_OBJECT_TYPE_PORT_CHARACTERISTICS                      0x9C
#define NDIS_OBJECT_TYPE_PORT_STATE                                0x9D
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES  0x9E
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES       0x9F
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES       0xA0
#define NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES 0xA1
#define NDIS_OBJECT_TYPE_RESTART_GENERAL_ATTRIBUTES                0xA2
#define NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES 0xA3
// The numbering jumps from 0xA3 to 0xA9. A range test up to 0xAA would therefore accept values
// that have no name here.
#define NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT                      0xA9
#define NDIS_OBJECT_TYPE_DRIVER_WRAPPER_OBJECT                     0xAA

// ---- NDIS versions as NdisGetVersion reports them (major << 16 | minor) ----

#define NDIS_RUNTIME_VERSION_60   ((6 << 16) | 0)
#define NDIS_RUNTIME_VERSION_61   ((6 << 16) | 1)
// The minor number is stored as a plain integer: 6.20 becomes 0x00060014, and neither 620 nor
// 0x0620. Since 0 < 1 < 20 < 30, the constants rise with the version and can be compared with >=.
#define NDIS_RUNTIME_VERSION_620  ((6 << 16) | 20)
#define NDIS_RUNTIME_VERSION_630  ((6 << 16) | 30)

// ---- Media ------------------------------------------------------------------

typedef enum _NDIS_MEDIUM {
    // Zero is a real medium, so a zero-filled field reads as 802.3 and not as unset.
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
    NdisMediumLocalTalk = 4,
    NdisMediumDix = 5,
    NdisMediumArcnetRaw = 6,
    NdisMediumArcnet878_2 = 7,
    NdisMediumAtm = 8,
    NdisMediumWirelessWan = 9,
    NdisMediumIrda = 10,
    NdisMediumBpc = 11,
    NdisMediumCoWan = 12,
    NdisMedium1394 = 13,
    NdisMediumInfiniBand = 14,
    NdisMediumTunnel = 15,
    NdisMediumNative802_11 = 16,
    NdisMediumLoopback = 17,
    NdisMediumWiMAX = 18,
    NdisMediumIP = 19,
    // Takes the next value, 20, and so bounds a range check. New media belong directly before it.
    NdisMediumMax
} NDIS_MEDIUM, *PNDIS_MEDIUM;
// Fixes the enum at 4 bytes, because another width would shift the fields after it in structures
// that hold one.
C_ASSERT(sizeof(NDIS_MEDIUM) == 4);

// Numbered independently of NDIS_MEDIUM: 802.3 is 14 here and 0 there, native 802.11 is 9 here and
// 16 there. Map between the two by name; a cast gives a different medium.
typedef enum _NDIS_PHYSICAL_MEDIUM {
    // Unlike in NDIS_MEDIUM, a zero-filled field here means that nothing was specified.
    NdisPhysicalMediumUnspecified = 0,
    NdisPhysicalMediumWirelessLan = 1,
    NdisPhysicalMediumCableModem = 2,
    NdisPhysicalMediumPhoneLine = 3,
    NdisPhysicalMediumPowerLine = 4,
    NdisPhysicalMediumDSL = 5,
    NdisPhysicalMediumFibreChannel = 6,
    NdisPhysicalMedium1394 = 7,
    NdisPhysicalMediumWirelessWan = 8,
    NdisPhysicalMediumNative802_11 = 9,
    NdisPhysicalMediumBluetooth = 10,
    NdisPhysicalMediumInfiniband = 11,
    NdisPhysicalMediumWiMax = 12,
    NdisPhysicalMediumUWB = 13,
    NdisPhysicalMedium802_3 = 14,
    NdisPhysicalMedium802_5 = 15,
    NdisPhysicalMediumIrda = 16,
    NdisPhysicalMediumWiredWAN = 17,
    NdisPhysicalMediumWiredCoWan = 18,
    NdisPhysicalMediumOther = 19,
    NdisPhysicalMediumMax
} NDIS_PHYSICAL_MEDIUM, *PNDIS_PHYSICAL_MEDIUM;
C_ASSERT(sizeof(NDIS_PHYSICAL_MEDIUM) == 4);

// Three states, so do not test it as a boolean: Disconnected is 2 and would count as true. Compare
// with MediaConnectStateConnected.
typedef enum _NDIS_MEDIA_CONNECT_STATE {
    MediaConnectStateUnknown = 0,
    MediaConnectStateConnected = 1,
    MediaConnectStateDisconnected = 2
} NDIS_MEDIA_CONNECT_STATE, *PNDIS_MEDIA_CONNECT_STATE;

// Half and full duplex are both non-zero; compare by name, and handle Unknown as a case of its
// own.
typedef enum _NDIS_MEDIA_DUPLEX_STATE {
    MediaDuplexStateUnknown = 0,
    MediaDuplexStateHalf = 1,
    MediaDuplexStateFull = 2
} NDIS_MEDIA_DUPLEX_STATE, *PNDIS_MEDIA_DUPLEX_STATE;

typedef enum _NDIS_INTERFACE_TYPE {
    NdisInterfaceInternal = 0,
    NdisInterfaceIsa = 1,
    NdisInterfaceEisa = 2,
    NdisInterfaceMca = 3,
    NdisInterfaceTurboChannel = 4,
    NdisInterfacePci = 5,
    // Values 6 and 7 have no enumerator, so a check against NdisMaximumInterfaceType (19) still
    // lets them through.
    NdisInterfacePcMcia = 8,
    NdisInterfaceCBus = 9,
    NdisInterfaceMPIBus = 10,
    NdisInterfaceMPSABus = 11,
    NdisInterfaceProcessorInternal = 12,
    NdisInterfaceInternalPowerBus = 13,
    NdisInterfacePNPISABus = 14,
    NdisInterfacePNPBus = 15,
    NdisInterfaceUSB = 16,
    NdisInterfaceIrda = 17,
    NdisInterface1394 = 18,
    NdisMaximumInterfaceType
} NDIS_INTERFACE_TYPE, *PNDIS_INTERFACE_TYPE;
C_ASSERT(sizeof(NDIS_INTERFACE_TYPE) == 4);

// The numbers run one ahead of the names: D0 is 1 and D3 is 4, with 0 kept for unspecified. Among
// the named states a larger value means a deeper low-power state, so D0 is the smallest.
typedef enum _NDIS_DEVICE_POWER_STATE {
    NdisDeviceStateUnspecified = 0,
    NdisDeviceStateD0,
    NdisDeviceStateD1,
    NdisDeviceStateD2,
    NdisDeviceStateD3,
    NdisDeviceStateMaximum
} NDIS_DEVICE_POWER_STATE, *PNDIS_DEVICE_POWER_STATE;

// ---- Network interface (NET_IF) types ----------------------------------------

typedef ULONG NET_IFINDEX, *PNET_IFINDEX;
// Only 16 bits wide, as is IfType in NET_LUID, while IFTYPE below has 32. Converting from IFTYPE
// drops the upper half.
typedef USHORT NET_IFTYPE, *PNET_IFTYPE;
typedef ULONG IFTYPE;

// The bit fields fill 24 + 24 + 16 = 64 bits, the first one lowest. For Ethernet (IfType 6) with
// NetLuidIndex 1 and Reserved 0, Value is 0x0006000001000000. Comparing Value compares the three
// parts at once, so clear the union before filling Info, or stale Reserved bits make equal
// interfaces differ.
typedef union _NET_LUID_LH {
    ULONG64 Value;
    struct {
        ULONG64 Reserved : 24;
        // Holds at most 16777215; larger numbers lose their upper bits on assignment.
        ULONG64 NetLuidIndex : 24;
        ULONG64 IfType : 16;
    } Info;
} NET_LUID_LH, *PNET_LUID_LH;
typedef NET_LUID_LH NET_LUID, *PNET_LUID;
C_ASSERT(sizeof(NET_LUID) == 8);

// Starts at 1, so a zero-filled field holds no valid access type and must be set explicitly.
typedef enum _NET_IF_ACCESS_TYPE {
    NET_IF_ACCESS_LOOPBACK = 1,
    NET_IF_ACCESS_BROADCAST = 2,
    NET_IF_ACCESS_POINT_TO_POINT = 3,
    NET_IF_ACCESS_POINT_TO_MULTI_POINT = 4,
    NET_IF_ACCESS_MAXIMUM = 5
} NET_IF_ACCESS_TYPE, *PNET_IF_ACCESS_TYPE;

// Starts at 0, so a zero-filled field already means send and receive.
typedef enum _NET_IF_DIRECTION_TYPE {
    NET_IF_DIRECTION_SENDRECEIVE = 0,
    NET_IF_DIRECTION_SENDONLY = 1,
    NET_IF_DIRECTION_RECEIVEONLY = 2,
    NET_IF_DIRECTION_MAXIMUM = 3
} NET_IF_DIRECTION_TYPE, *PNET_IF_DIRECTION_TYPE;

// Starts at 1 like the access type; valid values lie below NET_IF_CONNECTION_MAXIMUM.
typedef enum _NET_IF_CONNECTION_TYPE {
    NET_IF_CONNECTION_DEDICATED = 1,
    NET_IF_CONNECTION_PASSIVE = 2,
    NET_IF_CONNECTION_DEMAND = 3,
    NET_IF_CONNECTION_MAXIMUM = 4
} NET_IF_CONNECTION_TYPE, *PNET_IF_CONNECTION_TYPE;

#define IF_TYPE_OTHER               1
// Interface types form a third numbering beside the two medium enums: Ethernet is 6 here. The
// values are sparse, so test for particular ones and not for a range.
#define IF_TYPE_ETHERNET_CSMACD     6
#define IF_TYPE_SOFTWARE_LOOPBACK   24
#define IF_TYPE_IEEE80211           71
#define IF_TYPE_TUNNEL              131

#define NET_IF_OPER_STATUS_UP       1
// Down is non-zero too, so compare with the constant instead of testing for truth.
#define NET_IF_OPER_STATUS_DOWN     2

// ---- MAC options and packet filters --------------------------------------------

#define NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA     0x00000001
// Options are single bits joined with OR: serialized receive (0x2) plus no loopback (0x8) gives
// 0xA.
#define NDIS_MAC_OPTION_RECEIVE_SERIALIZED      0x00000002
#define NDIS_MAC_OPTION_TRANSFERS_NOT_PEND      0x00000004
#define NDIS_MAC_OPTION_NO_LOOPBACK             0x00000008
#define NDIS_MAC_OPTION_FULL_DUPLEX             0x00000010
#define NDIS_MAC_OPTION_EOTX_INDICATION         0x00000020
#define NDIS_MAC_OPTION_8021P_PRIORITY          0x00000040
#define NDIS_MAC_OPTION_SUPPORTS_MAC_ADDRESS_OVERWRITE 0x00000080
#define NDIS_MAC_OPTION_RECEIVE_AT_DPC          0x00000100
#define NDIS_MAC_OPTION_8021Q_VLAN              0x00000200
#define NDIS_MAC_OPTION_RESERVED                0x80000000

// A packet filter is an OR of these bits, so directed plus broadcast is 0x9. Test it with &,
// because equality fails as soon as a second bit is set.
#define NDIS_PACKET_TYPE_DIRECTED               0x00000001
#define NDIS_PACKET_TYPE_MULTICAST              0x00000002
// Accepts multicast frames regardless of the address list, whereas NDIS_PACKET_TYPE_MULTICAST
// depends on that list.
#define NDIS_PACKET_TYPE_ALL_MULTICAST          0x00000004
#define NDIS_PACKET_TYPE_BROADCAST              0x00000008
#define NDIS_PACKET_TYPE_SOURCE_ROUTING         0x00000010
#define NDIS_PACKET_TYPE_PROMISCUOUS            0x00000020
#define NDIS_PACKET_TYPE_SMT                    0x00000040
#define NDIS_PACKET_TYPE_ALL_LOCAL              0x00000080
// The bits are not contiguous: after 0x80 the next one used is 0x1000.
#define NDIS_PACKET_TYPE_GROUP                  0x00001000
#define NDIS_PACKET_TYPE_ALL_FUNCTIONAL         0x00002000
#define NDIS_PACKET_TYPE_FUNCTIONAL             0x00004000
#define NDIS_PACKET_TYPE_MAC_FRAME              0x00008000
#define NDIS_PACKET_TYPE_NO_LOCAL               0x00010000

// An upper bound in bytes for address buffers. An Ethernet address fills 6 of the 32, so the real
// length must be kept separately.
#define NDIS_MAX_PHYS_ADDRESS_LENGTH            32
