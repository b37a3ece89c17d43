// MPDU preparation. The frame is copied into the descriptor's buffer, the
// 802.11 header at offset 24 and the body behind room for the security
// header, and everything else happens in that copy: the packet's NET_BUFFER
// goes back to NDIS exactly as it came.
#include "device/mpdu.h"

#include <bcrypt.h>

#include "device/ccmp.h"
#include "device/device.h"
#include "driver/dot11_frame.h"
#include "port/port_send.h"

// Frame Control bits an NDIS frame never carries to the device.
#define TX_FC_CLEARED (DOT11_FC_MORE_FRAGMENTS | DOT11_FC_RETRY | DOT11_FC_POWER_MGMT | DOT11_FC_MORE_DATA)

#define TX_KEY_ID_SHIFT         6
#define TX_WEP_IV_LENGTH        3
#define TX_WEP_SEED_MAX         (TX_WEP_IV_LENGTH + KEY_WEP104_LENGTH)
#define TX_CRC32_POLYNOMIAL     0xEDB88320u     // IEEE 802.3, reflected

// ---- The copy ---------------------------------------------------------------------------

// Bytes of the packet's frame: a driver-built frame's length, else the
// NET_BUFFER's DataLength.
static ULONG TxFragmentLength(_In_ const SEND_FRAGMENT *Fragment)
{
    return Fragment->NetBuffer != NULL ? NET_BUFFER_DATA_LENGTH(Fragment->NetBuffer) : Fragment->Length;
}

_Use_decl_annotations_
NDIS_STATUS TxCopyNetBuffer(PNET_BUFFER NetBuffer, ULONG Offset, PUCHAR Destination, ULONG Count)
{
    PMDL mdl = NET_BUFFER_CURRENT_MDL(NetBuffer);
    ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer) + Offset;
    ULONG available;
    ULONG chunk;
    PUCHAR va;

    for (; mdl != NULL && Count != 0; mdl = mdl->Next) {
        available = MmGetMdlByteCount(mdl);
        if (skip >= available) {
            skip -= available;
            continue;
        }
        va = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
        if (va == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        chunk = available - skip < Count ? available - skip : Count;
        NdisMoveMemory(Destination, va + skip, chunk);
        Destination += chunk;
        Count -= chunk;
        skip = 0;
    }
    return Count == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_LENGTH;
}

// Copies Count bytes of the frame from Offset on: from a driver-built
// frame's bytes or from the NET_BUFFER. The caller keeps Offset + Count
// within the frame's length.
static NDIS_STATUS TxCopyToUsbBuffer(_In_ const SEND_FRAGMENT *Fragment, _In_ ULONG Offset,
                                     _Out_writes_bytes_(Count) PUCHAR Destination, _In_ ULONG Count)
{
    if (Fragment->NetBuffer != NULL) {
        return TxCopyNetBuffer(Fragment->NetBuffer, Offset, Destination, Count);
    }
    if (Fragment->Data == NULL) {
        return NDIS_STATUS_INVALID_DATA;
    }
    NdisMoveMemory(Destination, Fragment->Data + Offset, Count);
    return NDIS_STATUS_SUCCESS;
}

// ---- Decision and key --------------------------------------------------------------------

// Whether the frame must be enciphered, from the sending slot's cipher, the
// frame's type and Protected bit, and the data frame's exemption.
static ULONG TxEncryptionDecision(_In_ const MAC_SLOT *Slot, _In_ const SEND_DESCRIPTOR *Packet,
                                  _In_ USHORT FrameControl)
{
    if (Slot->UnicastCipher == DOT11_CIPHER_ALGO_NONE) {
        return TX_ENCRYPT_NEVER;
    }
    if (!Dot11FcIsData(FrameControl)) {
        return Dot11FcIsProtected(FrameControl) ? TX_ENCRYPT_REQUIRED : TX_ENCRYPT_NEVER;
    }
    switch (Packet->SendContext.usExemptionActionType) {
    case DOT11_EXEMPT_ALWAYS:
        return TX_ENCRYPT_NEVER;
    case DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE:
        return TX_ENCRYPT_IF_KEY_MAPPING;
    default:
        return TX_ENCRYPT_REQUIRED;
    }
}

static BOOLEAN TxIsRsna(_In_ const MAC_SLOT *Slot)
{
    return (BOOLEAN)(Slot->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA || Slot->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA_PSK);
}

// The key that ciphers the frame for the sending slot, or NULL: under RSNA a
// data frame takes the CCMP key of its receiver (Address 1), or for a group
// Address 1 the slot's group key of its default key id; a frame that may go
// in the clear without a key-mapping key takes only that key. Under
// shared-key authentication a protected management frame (the challenge
// response) takes the slot's default WEP key. No other frame gets a key.
static PKEY_ENTRY TxSelectKey(_In_ PMAC_SLOT Slot, _In_reads_(DOT11_HEADER_LENGTH_3ADDR) const UCHAR *Header,
                              _In_ USHORT FrameControl, _In_ ULONG Decision)
{
    const UCHAR *receiver = Header + DOT11_ADDRESS1_OFFSET;
    BOOLEAN group = (BOOLEAN)((receiver[0] & 0x01) != 0);
    PKEY_ENTRY key;

    if (Dot11FcIsManagement(FrameControl)) {
        if (Slot->AuthAlgorithm != DOT11_AUTH_ALGO_80211_SHARED_KEY || !Dot11FcIsProtected(FrameControl)) {
            return NULL;
        }
        key = &Slot->Keys[Slot->DefaultKeyId % KEY_DEFAULT_COUNT];
        if (key->InUse && (key->Cipher == DOT11_CIPHER_ALGO_WEP40 || key->Cipher == DOT11_CIPHER_ALGO_WEP104)) {
            return key;
        }
        return NULL;
    }
    if (!Dot11FcIsData(FrameControl) || !TxIsRsna(Slot)) {
        return NULL;
    }
    if (Decision == TX_ENCRYPT_IF_KEY_MAPPING) {
        return group ? NULL : MacSlotFindCcmpKey(Slot, receiver, FALSE, 0);
    }
    return MacSlotFindCcmpKey(Slot, receiver, group, Slot->DefaultKeyId);
}

// ---- Ciphers ------------------------------------------------------------------------------

// CRC-32 of IEEE 802.3 (the WEP ICV).
static ULONG TxCrc32(_In_reads_bytes_(Length) const UCHAR *Data, _In_ ULONG Length)
{
    ULONG crc = 0xFFFFFFFFu;
    ULONG i;
    ULONG bit;

    for (i = 0; i < Length; i++) {
        crc ^= Data[i];
        for (bit = 0; bit < 8; bit++) {
            crc = (crc >> 1) ^ (TX_CRC32_POLYNOMIAL & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Enciphers the body and its ICV in place with RC4 keyed by IV and key: a
// key object is made for this MPDU alone and destroyed afterwards.
static NDIS_STATUS TxWepEncrypt(_In_ PDEVICE_CONTEXT Device, _In_ const KEY_ENTRY *Key,
                                _In_reads_(TX_WEP_IV_LENGTH) const UCHAR *Iv, _Inout_ PUCHAR Body,
                                _In_ ULONG BodyLength)
{
    UCHAR seed[TX_WEP_SEED_MAX];
    BCRYPT_KEY_HANDLE handle = NULL;
    ULONG icv;
    ULONG written = 0;
    NTSTATUS status;

    if (Device->Rc4AlgorithmHandle == NULL || Device->TxWepKeyObject == NULL || Key->Length > KEY_WEP104_LENGTH) {
        return STATUS_UNSUCCESSFUL;
    }
    icv = TxCrc32(Body, BodyLength);
    Body[BodyLength] = (UCHAR)icv;
    Body[BodyLength + 1] = (UCHAR)(icv >> 8);
    Body[BodyLength + 2] = (UCHAR)(icv >> 16);
    Body[BodyLength + 3] = (UCHAR)(icv >> 24);

    NdisMoveMemory(seed, Iv, TX_WEP_IV_LENGTH);
    NdisMoveMemory(seed + TX_WEP_IV_LENGTH, Key->Key, Key->Length);
    status = BCryptGenerateSymmetricKey(Device->Rc4AlgorithmHandle, &handle, (PUCHAR)Device->TxWepKeyObject,
                                        Device->TxWepKeyObjectLength, seed, TX_WEP_IV_LENGTH + Key->Length, 0);
    NdisZeroMemory(seed, sizeof(seed));
    if (!NT_SUCCESS(status)) {
        return STATUS_UNSUCCESSFUL;
    }
    status = BCryptEncrypt(handle, Body, BodyLength + TX_WEP_ICV_LENGTH, NULL, NULL, 0, Body,
                           BodyLength + TX_WEP_ICV_LENGTH, &written, 0);
    (VOID)BCryptDestroyKey(handle);
    return NT_SUCCESS(status) ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Writes the security header of key K behind the 802.11 header of the
// prepared frame (HeaderLength bytes), advances K's packet number, and
// enciphers the body: CCMP through CcmpEncrypt, WEP with RC4.
static NDIS_STATUS TxInsertSecurityHeader(_In_ PDEVICE_CONTEXT Device, _Inout_ PTX_DESCRIPTOR Descriptor,
                                          _Inout_ PKEY_ENTRY Key, _In_ ULONG HeaderLength)
{
    PUCHAR frame = Descriptor->UsbBuffer + sizeof(TX_FRAME_HEADER);
    PUCHAR security = frame + HeaderLength;
    ULONGLONG pn = Key->TransmitPn;
    UCHAR keyId = (UCHAR)(Key->Index < KEY_DEFAULT_COUNT ? Key->Index : 0);
    NDIS_STATUS status;

    switch (Key->Cipher) {
    case DOT11_CIPHER_ALGO_WEP40:
    case DOT11_CIPHER_ALGO_WEP104:
        security[0] = (UCHAR)pn;
        security[1] = (UCHAR)(pn >> 8);
        security[2] = (UCHAR)(pn >> 16);
        security[3] = (UCHAR)(keyId << TX_KEY_ID_SHIFT);
        Key->TransmitPn = (pn & ~KEY_WEP_IV_MASK) | ((pn + 1) & KEY_WEP_IV_MASK);
        status = TxWepEncrypt(Device, Key, security, security + TX_WEP_HEADER_LENGTH,
                              Descriptor->TotalLength - HeaderLength - TX_WEP_HEADER_LENGTH - TX_WEP_ICV_LENGTH);
        break;
    case DOT11_CIPHER_ALGO_CCMP:
        security[0] = (UCHAR)pn;
        security[1] = (UCHAR)(pn >> 8);
        security[2] = 0;
        security[3] = (UCHAR)((keyId << TX_KEY_ID_SHIFT) | CCMP_EXT_IV);
        security[4] = (UCHAR)(pn >> 16);
        security[5] = (UCHAR)(pn >> 24);
        security[6] = (UCHAR)(pn >> 32);
        security[7] = (UCHAR)(pn >> 40);
        Key->TransmitPn = (pn + 1) & KEY_PN_MASK;
        status = CcmpEncrypt(Device, Key->KeyHandle, Descriptor->FrameMdl, 0, Descriptor->TotalLength);
        if (status == NDIS_STATUS_SUCCESS) {
            NdisMoveMemory(frame + Descriptor->TotalLength - CCMP_MIC_LENGTH, Descriptor->Mic, CCMP_MIC_LENGTH);
        }
        break;
    default:
        status = STATUS_UNSUCCESSFUL;
        break;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        Descriptor->EncryptFlags &= (UCHAR)~TX_DESC_ENCRYPT;
    }
    return status;
}

// Security header and trailer (MIC or ICV) bytes of a key's cipher.
static VOID TxSecurityLengths(_In_ const KEY_ENTRY *Key, _Out_ PULONG HeaderLength, _Out_ PULONG TrailerLength)
{
    if (Key->Cipher == DOT11_CIPHER_ALGO_CCMP) {
        *HeaderLength = CCMP_HEADER_LENGTH;
        *TrailerLength = CCMP_MIC_LENGTH;
    } else {
        *HeaderLength = TX_WEP_HEADER_LENGTH;
        *TrailerLength = TX_WEP_ICV_LENGTH;
    }
}

// ---- Preparation ---------------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS TxPrepareMpdus(PDEVICE_CONTEXT Device, PTX_DESCRIPTOR Descriptor)
{
    PSEND_DESCRIPTOR packet = Descriptor->Packet;
    PMAC_SLOT slot = (PMAC_SLOT)packet->OwnerSlot;
    PTX_FRAGMENT_RECORD record = &Descriptor->FragmentRecord;
    PUCHAR frame = Descriptor->UsbBuffer + sizeof(TX_FRAME_HEADER);
    UCHAR header[DOT11_HEADER_LENGTH_4ADDR];
    PKEY_ENTRY key = NULL;
    ULONG length;
    ULONG headerLength = 0;
    ULONG securityLength = 0;
    ULONG trailerLength = 0;
    ULONG decision;
    USHORT frameControl;
    USHORT sequenceControl;
    NDIS_STATUS status;

    if (record->Fragment == NULL) {
        return NDIS_STATUS_INVALID_DATA;
    }
    length = TxFragmentLength(record->Fragment);
    if (length < DOT11_HEADER_LENGTH_CTS_ACK) {
        return NDIS_STATUS_INVALID_DATA;
    }
    if (length > TX_FRAME_MAX_LENGTH) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    status = TxCopyToUsbBuffer(record->Fragment, 0, header, length < sizeof(header) ? length : sizeof(header));
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    frameControl = (USHORT)(header[0] | (header[1] << 8));
    if ((Dot11FcIsData(frameControl) || Dot11FcIsManagement(frameControl)) && length < DOT11_HEADER_LENGTH_3ADDR) {
        return NDIS_STATUS_INVALID_DATA;
    }

    decision = TxEncryptionDecision(slot, packet, frameControl);
    if (decision != TX_ENCRYPT_NEVER) {
        key = TxSelectKey(slot, header, frameControl, decision);
        if (key == NULL && decision == TX_ENCRYPT_REQUIRED) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    Descriptor->PhyIndex = Device->MacSlots[MAC_SLOT_STATION].PhyIndex;
    Descriptor->TotalLength = 0;

    // The whole MPDU must fit before anything is copied.
    if (key != NULL) {
        headerLength = Dot11FcToDs(frameControl) && Dot11FcFromDs(frameControl) ? DOT11_HEADER_LENGTH_4ADDR
                                                                                 : DOT11_HEADER_LENGTH_3ADDR;
        if (length < headerLength) {
            return NDIS_STATUS_INVALID_DATA;
        }
        TxSecurityLengths(key, &securityLength, &trailerLength);
    }
    if (length + securityLength + trailerLength > TX_FRAME_MAX_LENGTH) {
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (key != NULL) {
        NdisMoveMemory(frame, header, headerLength);
        status = TxCopyToUsbBuffer(record->Fragment, headerLength, frame + headerLength + securityLength,
                                   length - headerLength);
        frameControl |= DOT11_FC_PROTECTED;
    } else {
        status = TxCopyToUsbBuffer(record->Fragment, 0, frame, length);
        frameControl &= (USHORT)~DOT11_FC_PROTECTED;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    record->SecurityHeaderLength = (UCHAR)securityLength;
    record->TrailerLength = (UCHAR)trailerLength;

    // Frame Control clean-up, Duration 0, the sequence number. Control
    // frames keep their fields but advance the counter too.
    if (!packet->DriverBuilt) {
        frameControl &= (USHORT)~TX_FC_CLEARED;
    }
    frame[0] = (UCHAR)frameControl;
    frame[1] = (UCHAR)(frameControl >> 8);
    frame[DOT11_DURATION_OFFSET] = 0;
    frame[DOT11_DURATION_OFFSET + 1] = 0;
    if (Dot11FcIsData(frameControl) || Dot11FcIsManagement(frameControl)) {
        sequenceControl = (USHORT)((Device->TxSequence & 0x0FFF) << 4);
        frame[DOT11_SEQUENCE_CONTROL_OFFSET] = (UCHAR)sequenceControl;
        frame[DOT11_SEQUENCE_CONTROL_OFFSET + 1] = (UCHAR)(sequenceControl >> 8);
    }
    Device->TxSequence = (USHORT)((Device->TxSequence + 1) % TX_SEQUENCE_LIMIT);
    Descriptor->TotalLength = length + securityLength + trailerLength;

    if (key == NULL) {
        return NDIS_STATUS_SUCCESS;
    }
    Descriptor->Key = key;
    Descriptor->EncryptFlags |= TX_DESC_ENCRYPT;
    return TxInsertSecurityHeader(Device, Descriptor, key, headerLength);
}
