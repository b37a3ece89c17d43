// IEEE 802.11 MAC header fields: frame-control type and subtype tests, the
// DS bits, the header length and the address fields. The frame control is a
// little-endian u16 at offset 0 of every frame; the helpers that take a
// header pointer also take the bytes available and check them first.
#pragma once

#include <ndis.h>
#include <windot11.h>

// ---- Frame control (little-endian u16 at offset 0) ----------------------------

#define DOT11_FC_LENGTH 2

// Type (bits 2-3).
#define DOT11_FC_TYPE_MANAGEMENT 0
#define DOT11_FC_TYPE_CONTROL    1
#define DOT11_FC_TYPE_DATA       2
#define DOT11_FC_TYPE_EXTENSION  3

// Management subtypes (bits 4-7).
#define DOT11_FC_SUBTYPE_ASSOCIATION_REQUEST   0
#define DOT11_FC_SUBTYPE_ASSOCIATION_RESPONSE  1
#define DOT11_FC_SUBTYPE_REASSOCIATION_REQUEST 2
#define DOT11_FC_SUBTYPE_REASSOCIATION_RESPONSE 3
#define DOT11_FC_SUBTYPE_PROBE_REQUEST         4
#define DOT11_FC_SUBTYPE_PROBE_RESPONSE        5
#define DOT11_FC_SUBTYPE_BEACON                8
#define DOT11_FC_SUBTYPE_ATIM                  9
#define DOT11_FC_SUBTYPE_DISASSOCIATION        10
#define DOT11_FC_SUBTYPE_AUTHENTICATION        11
#define DOT11_FC_SUBTYPE_DEAUTHENTICATION      12
#define DOT11_FC_SUBTYPE_ACTION                13

// Control subtypes.
#define DOT11_FC_SUBTYPE_BLOCK_ACK_REQUEST 8
#define DOT11_FC_SUBTYPE_BLOCK_ACK         9
#define DOT11_FC_SUBTYPE_PS_POLL           10
#define DOT11_FC_SUBTYPE_RTS               11
#define DOT11_FC_SUBTYPE_CTS               12
#define DOT11_FC_SUBTYPE_ACK               13
#define DOT11_FC_SUBTYPE_CF_END            14
#define DOT11_FC_SUBTYPE_CF_END_ACK        15

// Data subtypes: bit 3 of the subtype marks the QoS variants, bit 2 those
// without a body.
#define DOT11_FC_SUBTYPE_DATA      0
#define DOT11_FC_SUBTYPE_NULL      4
#define DOT11_FC_SUBTYPE_QOS_DATA  8
#define DOT11_FC_SUBTYPE_QOS_NULL  12
#define DOT11_FC_SUBTYPE_QOS_FLAG  0x8
#define DOT11_FC_SUBTYPE_NO_DATA_FLAG 0x4

// Flag bits of the frame control as a u16.
#define DOT11_FC_TO_DS          0x0100
#define DOT11_FC_FROM_DS        0x0200
#define DOT11_FC_MORE_FRAGMENTS 0x0400
#define DOT11_FC_RETRY          0x0800
#define DOT11_FC_POWER_MGMT     0x1000
#define DOT11_FC_MORE_DATA      0x2000
#define DOT11_FC_PROTECTED      0x4000
#define DOT11_FC_ORDER          0x8000

// ---- Header layout ----------------------------------------------------------

// Offsets in the three-address header: frame control, duration/ID, Address 1
// to 3, sequence control; Address 4 follows in four-address data frames, the
// QoS control after the addresses of QoS data frames.
#define DOT11_DURATION_OFFSET         2
#define DOT11_ADDRESS1_OFFSET         4
#define DOT11_ADDRESS2_OFFSET         10
#define DOT11_ADDRESS3_OFFSET         16
#define DOT11_SEQUENCE_CONTROL_OFFSET 22
#define DOT11_ADDRESS4_OFFSET         24
#define DOT11_ADDRESS_LENGTH          6

#define DOT11_HEADER_LENGTH_3ADDR   24   // management, and data without Address 4
#define DOT11_HEADER_LENGTH_4ADDR   30
#define DOT11_HEADER_LENGTH_CTS_ACK 10   // CTS and ACK: frame control, duration, RA
#define DOT11_HEADER_LENGTH_CONTROL 16   // RTS, PS-Poll, CF-End, block ack: RA and TA
#define DOT11_QOS_CONTROL_LENGTH    2
#define DOT11_HT_CONTROL_LENGTH     4

C_ASSERT(DOT11_ADDRESS3_OFFSET + DOT11_ADDRESS_LENGTH == DOT11_SEQUENCE_CONTROL_OFFSET);
C_ASSERT(DOT11_ADDRESS4_OFFSET + DOT11_ADDRESS_LENGTH == DOT11_HEADER_LENGTH_4ADDR);
C_ASSERT(sizeof(DOT11_MAC_ADDRESS) == DOT11_ADDRESS_LENGTH);

// ---- Helpers ------------------------------------------------------------------

// Reads the frame control of a frame of FrameLength bytes. FALSE, with
// nothing written, when the frame is shorter than the field. IRQL: any.
_Success_(return != FALSE)
FORCEINLINE BOOLEAN Dot11FrameGetControl(_In_reads_bytes_(FrameLength) const UCHAR *Frame, _In_ ULONG FrameLength,
                                         _Out_ PUSHORT FrameControl)
{
    if (FrameLength < DOT11_FC_LENGTH) {
        return FALSE;
    }
    *FrameControl = (USHORT)(Frame[0] | ((USHORT)Frame[1] << 8));
    return TRUE;
}

FORCEINLINE UCHAR Dot11FcType(_In_ USHORT FrameControl) { return (UCHAR)((FrameControl >> 2) & 0x3); }
FORCEINLINE UCHAR Dot11FcSubtype(_In_ USHORT FrameControl) { return (UCHAR)((FrameControl >> 4) & 0xF); }

// TRUE when the frame control has the given type and subtype.
FORCEINLINE BOOLEAN Dot11FcIs(_In_ USHORT FrameControl, _In_ UCHAR Type, _In_ UCHAR Subtype)
{
    return (BOOLEAN)(Dot11FcType(FrameControl) == Type && Dot11FcSubtype(FrameControl) == Subtype);
}

FORCEINLINE BOOLEAN Dot11FcIsManagement(_In_ USHORT FrameControl)
{
    return (BOOLEAN)(Dot11FcType(FrameControl) == DOT11_FC_TYPE_MANAGEMENT);
}

FORCEINLINE BOOLEAN Dot11FcIsControl(_In_ USHORT FrameControl)
{
    return (BOOLEAN)(Dot11FcType(FrameControl) == DOT11_FC_TYPE_CONTROL);
}

FORCEINLINE BOOLEAN Dot11FcIsData(_In_ USHORT FrameControl)
{
    return (BOOLEAN)(Dot11FcType(FrameControl) == DOT11_FC_TYPE_DATA);
}

// Data frames of the QoS subtypes carry a QoS control field.
FORCEINLINE BOOLEAN Dot11FcIsQosData(_In_ USHORT FrameControl)
{
    return (BOOLEAN)(Dot11FcIsData(FrameControl) &&
                     (Dot11FcSubtype(FrameControl) & DOT11_FC_SUBTYPE_QOS_FLAG) != 0);
}

FORCEINLINE BOOLEAN Dot11FcToDs(_In_ USHORT FrameControl)
{
    return (BOOLEAN)((FrameControl & DOT11_FC_TO_DS) != 0);
}

FORCEINLINE BOOLEAN Dot11FcFromDs(_In_ USHORT FrameControl)
{
    return (BOOLEAN)((FrameControl & DOT11_FC_FROM_DS) != 0);
}

FORCEINLINE BOOLEAN Dot11FcIsProtected(_In_ USHORT FrameControl)
{
    return (BOOLEAN)((FrameControl & DOT11_FC_PROTECTED) != 0);
}

// The MAC header length that the frame control implies: management 24 (28
// with an HT control, Order set); data 24, +6 with both DS bits (Address 4),
// +2 for the QoS subtypes, +4 for an HT control (Order set on a QoS data
// frame); control frames by subtype (10 for CTS and ACK, 16 for the others
// with two addresses). 0 for the control subtypes without a fixed header
// and for type 3. The frame may still be shorter: callers compare. IRQL: any.
FORCEINLINE ULONG Dot11HeaderLength(_In_ USHORT FrameControl)
{
    ULONG length;

    switch (Dot11FcType(FrameControl)) {
    case DOT11_FC_TYPE_MANAGEMENT:
        length = DOT11_HEADER_LENGTH_3ADDR;
        if ((FrameControl & DOT11_FC_ORDER) != 0) {
            length += DOT11_HT_CONTROL_LENGTH;
        }
        return length;
    case DOT11_FC_TYPE_DATA:
        length = DOT11_HEADER_LENGTH_3ADDR;
        if (Dot11FcToDs(FrameControl) && Dot11FcFromDs(FrameControl)) {
            length += DOT11_ADDRESS_LENGTH;
        }
        if (Dot11FcIsQosData(FrameControl)) {
            length += DOT11_QOS_CONTROL_LENGTH;
            if ((FrameControl & DOT11_FC_ORDER) != 0) {
                length += DOT11_HT_CONTROL_LENGTH;
            }
        }
        return length;
    case DOT11_FC_TYPE_CONTROL:
        switch (Dot11FcSubtype(FrameControl)) {
        case DOT11_FC_SUBTYPE_CTS:
        case DOT11_FC_SUBTYPE_ACK:
            return DOT11_HEADER_LENGTH_CTS_ACK;
        case DOT11_FC_SUBTYPE_BLOCK_ACK_REQUEST:
        case DOT11_FC_SUBTYPE_BLOCK_ACK:
        case DOT11_FC_SUBTYPE_PS_POLL:
        case DOT11_FC_SUBTYPE_RTS:
        case DOT11_FC_SUBTYPE_CF_END:
        case DOT11_FC_SUBTYPE_CF_END_ACK:
            return DOT11_HEADER_LENGTH_CONTROL;
        default:
            return 0;
        }
    default:
        return 0;
    }
}

// The 6-byte address field at Offset (one of the DOT11_ADDRESSn_OFFSET
// values) of a frame of FrameLength bytes, or NULL when the frame ends before
// the field does. IRQL: any.
FORCEINLINE const UCHAR *Dot11FrameAddress(_In_reads_bytes_(FrameLength) const UCHAR *Frame, _In_ ULONG FrameLength,
                                           _In_ ULONG Offset)
{
    if (FrameLength < DOT11_ADDRESS_LENGTH || Offset > FrameLength - DOT11_ADDRESS_LENGTH) {
        return NULL;
    }
    return Frame + Offset;
}
