// The privacy rules of received data frames.
#include "port/dot11_privacy.h"

#include "driver/dot11_frame.h"
#include "sharing/proxy_interface.h"

// The EtherType fills the last two of these bytes, at offset 6.
#define DOT11_LLC_SNAP_LENGTH   8       // AA-AA-03, OUI, EtherType
#define DOT11_QOS_AMSDU_PRESENT 0x80    // bit 7 of the QoS control's first byte

// AA-AA-03 with the RFC 1042 or the bridge-tunnel OUI.
static BOOLEAN Dot11IsLlcSnap(const UCHAR *Body)
{
    // Reads six bytes without a length, so the caller must have checked for them first.
    return (BOOLEAN)(Body[0] == 0xAA && Body[1] == 0xAA && Body[2] == 0x03 && Body[3] == 0x00 && Body[4] == 0x00 &&
                     (Body[5] == 0x00 || Body[5] == 0xF8));
}

_Use_decl_annotations_
NDIS_STATUS Dot11CheckDataPrivacy(const UCHAR *Frame, ULONG Length, BOOLEAN ArrivedProtected,
                                  const DOT11_PRIVACY_EXEMPTION_LIST *ExemptionList, BOOLEAN ExcludeUnencrypted,
                                  PHW_PROXY Proxy)
{
    // Needed only to satisfy the call; the reason for a refusal is dropped here.
    BOOLEAN excluded;

    return Dot11CheckDataPrivacyEx(Frame, Length, ArrivedProtected, ExemptionList, ExcludeUnencrypted, Proxy,
                                   &excluded);
}

_Use_decl_annotations_
NDIS_STATUS Dot11CheckDataPrivacyEx(const UCHAR *Frame, ULONG Length, BOOLEAN ArrivedProtected,
                                    const DOT11_PRIVACY_EXEMPTION_LIST *ExemptionList, BOOLEAN ExcludeUnencrypted,
                                    PHW_PROXY Proxy, PBOOLEAN Excluded)
{
    USHORT frameControl;
    ULONG headerLength;
    USHORT etherType;
    USHORT packetType;
    ULONG i;

    *Excluded = FALSE;
    if (!Dot11FrameGetControl(Frame, Length, &frameControl) || Dot11FcType(frameControl) != DOT11_FC_TYPE_DATA) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    headerLength = Dot11HeaderLength(frameControl);
    // Covers the fixed-offset reads below: sequence control, Address 1 and Address 2.
    if (Length < headerLength) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    if ((Frame[DOT11_SEQUENCE_CONTROL_OFFSET] & 0x0F) != 0) {
        return NDIS_STATUS_SUCCESS;
    }
    if (Dot11FcIsProtected(frameControl)) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    // The QoS control is found from the header's end, since a fourth address moves its start. It
    // comes last unless the Order bit announces an HT Control behind it: 26 - 2 and 30 - 2 - 4
    // both give 24.
    if (Dot11FcIsQosData(frameControl) &&
        (Frame[headerLength - DOT11_QOS_CONTROL_LENGTH -
               (((frameControl & DOT11_FC_ORDER) != 0) ? DOT11_HT_CONTROL_LENGTH : 0)] &
         DOT11_QOS_AMSDU_PRESENT) != 0) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    // The length test must come first, as Dot11IsLlcSnap does not check it.
    if (Length - headerLength < DOT11_LLC_SNAP_LENGTH || !Dot11IsLlcSnap(Frame + headerLength)) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    // Copied because the address may be odd, and not byte-swapped: the list's EtherTypes are
    // compared in the order the bytes have on the air.
    NdisMoveMemory(&etherType, Frame + headerLength + 6, sizeof(etherType));
    // The lowest bit of the receiver address marks a group, so broadcast counts as multicast.
    packetType = (Frame[DOT11_ADDRESS1_OFFSET] & 0x01) == 0 ? DOT11_EXEMPT_UNICAST : DOT11_EXEMPT_MULTICAST;

    // Order matters: the first match with one of the two actions below returns. A match with
    // another action type falls through to the next entry.
    for (i = 0; i < ExemptionList->uNumOfEntries; i++) {
        const DOT11_PRIVACY_EXEMPTION *entry = &ExemptionList->PrivacyExemptionEntries[i];
        if (entry->usEtherType != etherType ||
            (entry->usExemptionPacketType != packetType && entry->usExemptionPacketType != DOT11_EXEMPT_BOTH)) {
            continue;
        }
        if (entry->usExemptionActionType == DOT11_EXEMPT_ALWAYS) {
            return ArrivedProtected ? NDIS_STATUS_NOT_ACCEPTED : NDIS_STATUS_SUCCESS;
        }
        if (entry->usExemptionActionType == DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE) {
            // Once the sender holds a key, its frames come protected, group
            // ones as much as unicast ones: a plaintext one is forged.
            return (!ArrivedProtected && ProxyHasKeyMappingPeer(Proxy, Frame + DOT11_ADDRESS2_OFFSET))
                       ? NDIS_STATUS_NOT_ACCEPTED
                       : NDIS_STATUS_SUCCESS;
        }
    }
    // Reached only when no entry decided, so an exemption overrides this setting. It is the one
    // refusal that sets *Excluded.
    if (ExcludeUnencrypted && !ArrivedProtected) {
        *Excluded = TRUE;
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    return NDIS_STATUS_SUCCESS;
}
