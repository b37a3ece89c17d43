// General, 802.3 and power-management OIDs with the structures their
// answers carry (interrupt moderation, link parameters, statistics).
// x64 layouts. The Native 802.11 OIDs are in windot11.h.
#pragma once

#include "types.h"
#include "objects.h"

// ---- General OIDs ---------------------------------------------------------------

#define OID_GEN_HARDWARE_STATUS          0x00010102
// Counts the payload without the link header, while OID_GEN_MAXIMUM_TOTAL_SIZE includes it; on
// plain Ethernet the two are 1500 and 1514 bytes.
#define OID_GEN_MAXIMUM_FRAME_SIZE       0x00010106
// The answer counts units of 100 bit/s in a ULONG, so 1 Gbit/s is 10000000. The ULONG64 speeds in
// the structures below are in bit/s and must not be mixed with it.
#define OID_GEN_LINK_SPEED               0x00010107
#define OID_GEN_TRANSMIT_BUFFER_SPACE    0x00010108
#define OID_GEN_RECEIVE_BUFFER_SPACE     0x00010109
#define OID_GEN_TRANSMIT_BLOCK_SIZE      0x0001010A
#define OID_GEN_RECEIVE_BLOCK_SIZE       0x0001010B
#define OID_GEN_VENDOR_ID                0x0001010C
#define OID_GEN_VENDOR_DESCRIPTION       0x0001010D
#define OID_GEN_CURRENT_PACKET_FILTER    0x0001010E
#define OID_GEN_CURRENT_LOOKAHEAD        0x0001010F
#define OID_GEN_MAXIMUM_TOTAL_SIZE       0x00010111
#define OID_GEN_VENDOR_DRIVER_VERSION    0x00010116
#define OID_GEN_SUPPORTED_GUIDS          0x00010117
#define OID_GEN_LINK_STATE               0x00010207
#define OID_GEN_LINK_PARAMETERS          0x00010208
#define OID_GEN_INTERRUPT_MODERATION     0x00010209
#define OID_GEN_XMIT_OK                  0x00020101
#define OID_GEN_RCV_OK                   0x00020102
#define OID_GEN_STATISTICS               0x00020106
#define OID_GEN_TRANSMIT_QUEUE_LENGTH    0x0002020E

// ---- 802.3 OIDs -------------------------------------------------------------------

#define OID_802_3_CURRENT_ADDRESS        0x01010102
#define OID_802_3_MULTICAST_LIST         0x01010103

// ---- Power management ---------------------------------------------------------------

#define OID_PNP_SET_POWER                0xFD010101
#define OID_PNP_QUERY_POWER              0xFD010102

// ---- Answers ---------------------------------------------------------------------------

typedef enum _NDIS_HARDWARE_STATUS {
    NdisHardwareStatusReady = 0,
    NdisHardwareStatusInitializing,
    NdisHardwareStatusReset,
    NdisHardwareStatusClosing,
    NdisHardwareStatusNotReady
} NDIS_HARDWARE_STATUS, *PNDIS_HARDWARE_STATUS;

// The numbers are part of the interface. Zero is Unknown, so a zeroed answer claims neither that
// moderation is supported nor that it is not.
typedef enum _NDIS_INTERRUPT_MODERATION {
    NdisInterruptModerationUnknown = 0,
    NdisInterruptModerationNotSupported,
    NdisInterruptModerationEnabled,
    NdisInterruptModerationDisabled
} NDIS_INTERRUPT_MODERATION, *PNDIS_INTERRUPT_MODERATION;

#define NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1 1
typedef struct _NDIS_INTERRUPT_MODERATION_PARAMETERS {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    NDIS_INTERRUPT_MODERATION InterruptModeration;
} NDIS_INTERRUPT_MODERATION_PARAMETERS, *PNDIS_INTERRUPT_MODERATION_PARAMETERS;
// Measured to the end of the last revision 1 field rather than with sizeof, so fields appended for
// a later revision would leave this value unchanged.
#define NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NDIS_INTERRUPT_MODERATION_PARAMETERS, InterruptModeration)
// Header 4, Flags 4 and the enum 4 make 12 bytes with no padding.
C_ASSERT(NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1 == 12);

#define NDIS_LINK_PARAMETERS_REVISION_1 1
typedef struct _NDIS_LINK_PARAMETERS {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    // Held as a ULONG here but as the enum in NDIS_LINK_STATE. The width is the same, yet C++
    // needs a cast to copy this field into the other.
    ULONG PauseFunctions;               // NDIS_SUPPORTED_PAUSE_FUNCTIONS
    ULONG AutoNegotiationFlags;
} NDIS_LINK_PARAMETERS, *PNDIS_LINK_PARAMETERS;
#define NDIS_SIZEOF_LINK_PARAMETERS_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_LINK_PARAMETERS, AutoNegotiationFlags)
// The 4-byte header and the 4-byte duplex state end exactly on the 8-byte alignment of the speeds,
// so there is no hole before them.
C_ASSERT(FIELD_OFFSET(NDIS_LINK_PARAMETERS, XmitLinkSpeed) == 8);
// 8 bytes before the speeds, 16 for the two speeds and 8 for the last two ULONGs give 32.
C_ASSERT(NDIS_SIZEOF_LINK_PARAMETERS_REVISION_1 == 32);

// Values 1 and 2 combine like bits into 3, but 4 is a separate answer and not a further bit, so
// compare whole values. Zero means unsupported, not unknown.
typedef enum _NDIS_SUPPORTED_PAUSE_FUNCTIONS {
    NdisPauseFunctionsUnsupported = 0,
    NdisPauseFunctionsSendOnly = 1,
    NdisPauseFunctionsReceiveOnly = 2,
    NdisPauseFunctionsSendAndReceive = 3,
    NdisPauseFunctionsUnknown = 4
} NDIS_SUPPORTED_PAUSE_FUNCTIONS, *PNDIS_SUPPORTED_PAUSE_FUNCTIONS;

// These four are bits to be ORed together; a link that negotiated both speeds, duplex and pause
// reports 0xF.
#define NDIS_LINK_STATE_XMIT_LINK_SPEED_AUTO_NEGOTIATED 0x00000001
#define NDIS_LINK_STATE_RCV_LINK_SPEED_AUTO_NEGOTIATED  0x00000002
#define NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED          0x00000004
#define NDIS_LINK_STATE_PAUSE_FUNCTIONS_AUTO_NEGOTIATED 0x00000008

// The buffer of NDIS_STATUS_LINK_STATE.
#define NDIS_LINK_STATE_REVISION_1 1
// The three leading 4-byte fields end at offset 12, so 4 bytes of padding precede the speeds.
// Assigning the fields one by one leaves that padding unset; zero the structure first if its bytes
// are copied out.
typedef struct _NDIS_LINK_STATE {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    NDIS_SUPPORTED_PAUSE_FUNCTIONS PauseFunctions;
    ULONG AutoNegotiationFlags;         // NDIS_LINK_STATE_*_AUTO_NEGOTIATED
} NDIS_LINK_STATE, *PNDIS_LINK_STATE;
#define NDIS_SIZEOF_LINK_STATE_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_LINK_STATE, AutoNegotiationFlags)
C_ASSERT(FIELD_OFFSET(NDIS_LINK_STATE, XmitLinkSpeed) == 16);
// 16 bytes up to the speeds, 16 for the speeds and 8 for the last two fields give 40.
C_ASSERT(NDIS_SIZEOF_LINK_STATE_REVISION_1 == 40);

// The bit order does not follow the field order of NDIS_STATISTICS_INFO: ifInDiscards is the first
// counter but its bit is 0x10. Pair bits and fields by name, not by position.
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV    0x00000001
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_RCV   0x00000002
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_RCV   0x00000004
#define NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV              0x00000008
#define NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS           0x00000010
#define NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR              0x00000020
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_XMIT   0x00000040
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_XMIT  0x00000080
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_XMIT  0x00000100
#define NDIS_STATISTICS_FLAGS_VALID_BYTES_XMIT             0x00000200
#define NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR             0x00000400
// The value jumps from 0x400 to 0x8000, so it cannot be had by shifting the previous flag.
#define NDIS_STATISTICS_FLAGS_VALID_XMIT_DISCARDS          0x00008000

#define NDIS_STATISTICS_INFO_REVISION_1 1
typedef struct _NDIS_STATISTICS_INFO {
    NDIS_OBJECT_HEADER Header;          // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    // A set bit marks the matching counters as supplied. It tells a true count of zero apart from
    // a counter that the miniport does not keep.
    ULONG SupportedStatistics;          // NDIS_STATISTICS_FLAGS_VALID_*
    ULONG64 ifInDiscards;
    ULONG64 ifInErrors;
    ULONG64 ifHCInOctets;
    ULONG64 ifHCInUcastPkts;
    ULONG64 ifHCInMulticastPkts;
    ULONG64 ifHCInBroadcastPkts;
    ULONG64 ifHCOutOctets;
    ULONG64 ifHCOutUcastPkts;
    ULONG64 ifHCOutMulticastPkts;
    ULONG64 ifHCOutBroadcastPkts;
    ULONG64 ifOutErrors;
    ULONG64 ifOutDiscards;
    ULONG64 ifHCInUcastOctets;
    ULONG64 ifHCInMulticastOctets;
    ULONG64 ifHCInBroadcastOctets;
    ULONG64 ifHCOutUcastOctets;
    ULONG64 ifHCOutMulticastOctets;
    ULONG64 ifHCOutBroadcastOctets;
} NDIS_STATISTICS_INFO, *PNDIS_STATISTICS_INFO;
#define NDIS_SIZEOF_STATISTICS_INFO_REVISION_1 RTL_SIZEOF_THROUGH_FIELD(NDIS_STATISTICS_INFO, ifHCOutBroadcastOctets)
// The header and the flags take 8 bytes and the 18 counters 144, together 152.
C_ASSERT(NDIS_SIZEOF_STATISTICS_INFO_REVISION_1 == 152);
