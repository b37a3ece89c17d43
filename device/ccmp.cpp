// Software CCMP: the provider's life, the key objects, and the ciphering of
// received and sent MPDUs.
#include "device/ccmp.h"

#include <bcrypt.h>

#include "device/device.h"
#include "driver/dot11_frame.h"
#include "driver/pool_tags.h"

// Frame-control bits that the additional authentication data leaves out,
// besides Retry, Power Management and More Data: the subtype.
#define CCMP_FC_SUBTYPE_MASK 0x00F0

_Use_decl_annotations_
NTSTATUS CcmpOpenProvider(PDEVICE_CONTEXT Device)
{
    BCRYPT_ALG_HANDLE algorithm = NULL;
    BCRYPT_ALG_HANDLE rc4 = NULL;
    ULONG objectLength = 0;
    ULONG bytes = 0;
    NTSTATUS status;

    PAGED_CODE();

    if (NdisGetVersion() <= NDIS_RUNTIME_VERSION_60) {
        return STATUS_SUCCESS;
    }

    ExInitializeNPagedLookasideList(&Device->CcmpBufferLookaside, NULL, NULL, 0, CCMP_WORK_BUFFER_SIZE,
                                    POOL_TAG_CCMP_BUFFER, 0);
    do {
        status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, MS_PRIMITIVE_PROVIDER,
                                             BCRYPT_PROV_DISPATCH);
        if (!NT_SUCCESS(status)) {
            algorithm = NULL;
            break;
        }
        status = BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_CCM,
                                   sizeof(BCRYPT_CHAIN_MODE_CCM), 0);
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLength, sizeof(objectLength),
                                   &bytes, 0);
        if (!NT_SUCCESS(status)) {
            break;
        }
        status = BCryptOpenAlgorithmProvider(&rc4, BCRYPT_RC4_ALGORITHM, MS_PRIMITIVE_PROVIDER, BCRYPT_PROV_DISPATCH);
        if (!NT_SUCCESS(status)) {
            rc4 = NULL;
        }
    } while (FALSE);

    if (!NT_SUCCESS(status)) {
        if (algorithm != NULL) {
            (VOID)BCryptCloseAlgorithmProvider(algorithm, 0);
        }
        ExDeleteNPagedLookasideList(&Device->CcmpBufferLookaside);
        return STATUS_UNSUCCESSFUL;
    }
    Device->KeyObjectLength = objectLength;
    Device->AlgorithmHandle = algorithm;
    Device->Rc4AlgorithmHandle = rc4;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_
VOID CcmpCloseProvider(PDEVICE_CONTEXT Device)
{
    PAGED_CODE();

    if (Device->AlgorithmHandle == NULL) {
        return;
    }
    (VOID)BCryptCloseAlgorithmProvider(Device->Rc4AlgorithmHandle, 0);
    Device->Rc4AlgorithmHandle = NULL;
    (VOID)BCryptCloseAlgorithmProvider(Device->AlgorithmHandle, 0);
    Device->AlgorithmHandle = NULL;
    ExDeleteNPagedLookasideList(&Device->CcmpBufferLookaside);
}

_Use_decl_annotations_
NDIS_STATUS CcmpCreateKeyObject(PDEVICE_CONTEXT Device, PKEY_ENTRY Key)
{
    BCRYPT_KEY_HANDLE handle = NULL;
    PVOID object;
    NTSTATUS status;

    if (Device->AlgorithmHandle == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    object = NdisAllocateMemoryWithTagPriority(Device->MiniportAdapterHandle, Device->KeyObjectLength,
                                               POOL_TAG_CNG_KEY, NormalPoolPriority);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = BCryptGenerateSymmetricKey(Device->AlgorithmHandle, &handle, (PUCHAR)object, Device->KeyObjectLength,
                                        Key->Key, Key->Length, 0);
    if (!NT_SUCCESS(status)) {
        NdisFreeMemory(object, 0, 0);
        return STATUS_UNSUCCESSFUL;
    }
    Key->KeyObject = object;
    Key->KeyHandle = handle;
    return NDIS_STATUS_SUCCESS;
}

// ---- Frame layout ---------------------------------------------------------------------

// 802.11 header length by the DS bits: 30 with both ToDS and FromDS (Address
// 4 present), else 24. Frames with a QoS Control field are not handled.
static ULONG CcmpHeaderLength(_In_reads_(DOT11_FC_LENGTH) const UCHAR *Frame)
{
    const USHORT frameControl = (USHORT)(Frame[0] | ((USHORT)Frame[1] << 8));

    return Dot11FcToDs(frameControl) && Dot11FcFromDs(frameControl) ? DOT11_HEADER_LENGTH_4ADDR
                                                                    : DOT11_HEADER_LENGTH_3ADDR;
}

// Checks the CCMP header that follows the 802.11 header: reserved byte 0,
// Extended IV set.
static NDIS_STATUS CcmpCheckHeader(_In_reads_(CCMP_HEADER_LENGTH) const UCHAR *CcmpHeader)
{
    if (CcmpHeader[2] != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    if ((CcmpHeader[3] & CCMP_EXT_IV) == 0) {
        return NDIS_STATUS_INVALID_PACKET;
    }
    return NDIS_STATUS_SUCCESS;
}

// The 48-bit PN of a CCMP header: PN0 PN1 in bytes 0-1, PN2-PN5 in bytes 4-7.
static ULONGLONG CcmpReadPn(_In_reads_(CCMP_HEADER_LENGTH) const UCHAR *CcmpHeader)
{
    return (ULONGLONG)CcmpHeader[0] | ((ULONGLONG)CcmpHeader[1] << 8) | ((ULONGLONG)CcmpHeader[4] << 16) |
           ((ULONGLONG)CcmpHeader[5] << 24) | ((ULONGLONG)CcmpHeader[6] << 32) | ((ULONGLONG)CcmpHeader[7] << 40);
}

// Nonce and additional authentication data of IEEE 802.11 CCMP from the
// 802.11 header (HeaderLength bytes) and the CCMP header behind it.
// Nonce: flags 0 (priority 0), Address 2, PN5 .. PN0. AAD (HeaderLength - 2
// bytes): Frame Control with the subtype, Retry, Power Management and More
// Data bits cleared, Addresses 1-3, Sequence Control cut to the fragment
// number, and Address 4 when present.
static VOID CcmpBuildNonceAad(_In_reads_(HeaderLength + CCMP_HEADER_LENGTH) const UCHAR *Header,
                              _In_ ULONG HeaderLength, _Out_writes_(CCMP_NONCE_LENGTH) PUCHAR Nonce,
                              _Out_writes_(HeaderLength - 2) PUCHAR Aad)
{
    const UCHAR *ccmp = Header + HeaderLength;
    USHORT frameControl;
    USHORT sequenceControl;

    Nonce[0] = 0;
    NdisMoveMemory(Nonce + 1, Header + DOT11_ADDRESS2_OFFSET, 6);
    Nonce[7] = ccmp[7];
    Nonce[8] = ccmp[6];
    Nonce[9] = ccmp[5];
    Nonce[10] = ccmp[4];
    Nonce[11] = ccmp[1];
    Nonce[12] = ccmp[0];

    frameControl = (USHORT)(Header[0] | (Header[1] << 8));
    frameControl &= (USHORT)~(CCMP_FC_SUBTYPE_MASK | DOT11_FC_RETRY | DOT11_FC_POWER_MGMT | DOT11_FC_MORE_DATA);
    Aad[0] = (UCHAR)frameControl;
    Aad[1] = (UCHAR)(frameControl >> 8);
    NdisMoveMemory(Aad + 2, Header + 4, HeaderLength - 4);
    sequenceControl = (USHORT)(Header[DOT11_SEQUENCE_CONTROL_OFFSET] | (Header[DOT11_SEQUENCE_CONTROL_OFFSET + 1] << 8));
    sequenceControl &= 0x000F;
    Aad[DOT11_SEQUENCE_CONTROL_OFFSET - 2] = (UCHAR)sequenceControl;
    Aad[DOT11_SEQUENCE_CONTROL_OFFSET - 1] = (UCHAR)(sequenceControl >> 8);
}

static VOID CcmpInitAuthInfo(_Out_ BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO *Info, _In_ PUCHAR Nonce, _In_ PUCHAR Aad,
                             _In_ ULONG AadLength, _In_ PUCHAR Tag)
{
    BCRYPT_INIT_AUTH_MODE_INFO(*Info);
    Info->pbNonce = Nonce;
    Info->cbNonce = CCMP_NONCE_LENGTH;
    Info->pbAuthData = Aad;
    Info->cbAuthData = AadLength;
    Info->pbTag = Tag;
    Info->cbTag = CCMP_MIC_LENGTH;
}

// ---- Receive --------------------------------------------------------------------------

// Header length of a received frame, or a failure for a frame too short to
// carry a payload or with a bad CCMP header.
static NDIS_STATUS CcmpParseReceived(_In_reads_bytes_(Length) const UCHAR *Frame, _In_ ULONG Length,
                                     _Out_ PULONG HeaderLength)
{
    *HeaderLength = 0;
    if (Length < DOT11_HEADER_LENGTH_3ADDR) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    *HeaderLength = CcmpHeaderLength(Frame);
    if (Length <= *HeaderLength + CCMP_HEADER_LENGTH + CCMP_MIC_LENGTH) {
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    return CcmpCheckHeader(Frame + *HeaderLength);
}

_Use_decl_annotations_
NDIS_STATUS CcmpDecrypt(BCRYPT_KEY_HANDLE KeyHandle, PUCHAR Frame, ULONG Length)
{
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    UCHAR nonce[CCMP_NONCE_LENGTH];
    UCHAR aad[DOT11_HEADER_LENGTH_4ADDR - 2];
    ULONG headerLength;
    ULONG payloadLength;
    ULONG written = 0;
    PUCHAR payload;
    NDIS_STATUS status;

    status = CcmpParseReceived(Frame, Length, &headerLength);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    if (KeyHandle == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    CcmpBuildNonceAad(Frame, headerLength, nonce, aad);
    payload = Frame + headerLength + CCMP_HEADER_LENGTH;
    payloadLength = Length - headerLength - CCMP_HEADER_LENGTH - CCMP_MIC_LENGTH;
    CcmpInitAuthInfo(&info, nonce, aad, headerLength - 2, Frame + Length - CCMP_MIC_LENGTH);
    if (!NT_SUCCESS(BCryptDecrypt(KeyHandle, payload, payloadLength, &info, NULL, 0, payload, payloadLength,
                                  &written, 0))) {
        return STATUS_UNSUCCESSFUL;
    }
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS CcmpDecryptFrame(PKEY_ENTRY Key, PUCHAR Frame, ULONG Length)
{
    ULONG headerLength;
    NDIS_STATUS status;

    if (!KeyEntryIsCcmpReady(Key)) {
        return STATUS_UNSUCCESSFUL;
    }
    status = CcmpParseReceived(Frame, Length, &headerLength);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // The counter moves on under other processors (CcmpAcceptPn).
    if (CcmpReadPn(Frame + headerLength) <= ReadULong64NoFence(&Key->ReceivePn)) {
        return NDIS_STATUS_INVALID_DATA;
    }
    return CcmpDecrypt(Key->KeyHandle, Frame, Length);
}

_Use_decl_annotations_
NDIS_STATUS CcmpAcceptPn(PKEY_ENTRY Key, ULONGLONG Pn)
{
    ULONGLONG last;

    // Only a frame whose MIC checked advances the counter; of two frames
    // with one PN, the second is the replay.
    do {
        last = ReadULong64NoFence(&Key->ReceivePn);
        if (Pn <= last) {
            return NDIS_STATUS_INVALID_DATA;
        }
    } while ((ULONGLONG)InterlockedCompareExchange64((LONG64 volatile *)&Key->ReceivePn, (LONG64)Pn, (LONG64)last) !=
             last);
    return NDIS_STATUS_SUCCESS;
}

// ---- Transmit -------------------------------------------------------------------------

// Copies Length bytes between Buffer and the chain's bytes that start Skip
// bytes into Mdl, walking the MDLs before Stop. NDIS_STATUS_BUFFER_TOO_SHORT
// when the chain ends first, STATUS_INSUFFICIENT_RESOURCES when an MDL cannot
// be mapped.
static NDIS_STATUS CcmpChainCopy(_In_ PMDL Mdl, _In_opt_ PMDL Stop, _In_ ULONG Skip, _Inout_ PUCHAR Buffer,
                                 _In_ ULONG Length, _In_ BOOLEAN ToChain)
{
    for (; Mdl != Stop && Length != 0; Mdl = Mdl->Next) {
        ULONG mdlLength = MmGetMdlByteCount(Mdl);
        ULONG count;
        PUCHAR va;

        if (Skip >= mdlLength) {
            Skip -= mdlLength;
            continue;
        }
        va = (PUCHAR)MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
        if (va == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        count = mdlLength - Skip < Length ? mdlLength - Skip : Length;
        if (ToChain) {
            NdisMoveMemory(va + Skip, Buffer, count);
        } else {
            NdisMoveMemory(Buffer, va + Skip, count);
        }
        Buffer += count;
        Length -= count;
        Skip = 0;
    }
    return Length == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_BUFFER_TOO_SHORT;
}

// The mapped address of the chain's Length bytes that start Skip bytes into
// Mdl when they lie in one MDL before Stop; NULL when they span MDLs, the
// chain ends first or the MDL cannot be mapped.
static PUCHAR CcmpChainSpan(_In_ PMDL Mdl, _In_opt_ PMDL Stop, _In_ ULONG Skip, _In_ ULONG Length)
{
    PUCHAR va;

    for (; Mdl != Stop; Mdl = Mdl->Next) {
        ULONG mdlLength = MmGetMdlByteCount(Mdl);

        if (Skip < mdlLength) {
            if (mdlLength - Skip < Length) {
                return NULL;
            }
            va = (PUCHAR)MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
            return va != NULL ? va + Skip : NULL;
        }
        Skip -= mdlLength;
    }
    return NULL;
}

_Use_decl_annotations_
NDIS_STATUS CcmpEncrypt(PDEVICE_CONTEXT Device, BCRYPT_KEY_HANDLE KeyHandle, PMDL FirstMdl, ULONG HeaderOffset,
                        ULONG FrameLength)
{
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    UCHAR header[DOT11_HEADER_LENGTH_4ADDR + CCMP_HEADER_LENGTH];
    UCHAR nonce[CCMP_NONCE_LENGTH];
    UCHAR aad[DOT11_HEADER_LENGTH_4ADDR - 2];
    PUCHAR work = NULL;
    PUCHAR frameHeader;
    PUCHAR payload;
    PUCHAR mic;
    PMDL micMdl;
    ULONG headerLength;
    ULONG payloadOffset;
    ULONG payloadLength;
    ULONG written = 0;
    NDIS_STATUS status;

    if (KeyHandle == NULL || FirstMdl->Next == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The MIC area is the chain's last MDL; the frame lies in the MDLs before it.
    for (micMdl = FirstMdl; micMdl->Next != NULL; micMdl = micMdl->Next) {
    }

    do {
        if (MmGetMdlByteCount(micMdl) < CCMP_MIC_LENGTH) {
            status = NDIS_STATUS_BUFFER_TOO_SHORT;
            break;
        }
        status = CcmpChainCopy(FirstMdl, micMdl, HeaderOffset, header, 2, FALSE);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        headerLength = CcmpHeaderLength(header);
        if (FrameLength <= headerLength + CCMP_HEADER_LENGTH + CCMP_MIC_LENGTH) {
            status = NDIS_STATUS_BUFFER_TOO_SHORT;
            break;
        }
        payloadOffset = headerLength + CCMP_HEADER_LENGTH;
        payloadLength = FrameLength - payloadOffset - CCMP_MIC_LENGTH;
        if (payloadLength > CCMP_WORK_BUFFER_SIZE) {
            status = NDIS_STATUS_INVALID_LENGTH;
            break;
        }
        // The 802.11 and CCMP headers where they lie, or gathered when split.
        frameHeader = CcmpChainSpan(FirstMdl, micMdl, HeaderOffset, payloadOffset);
        if (frameHeader == NULL) {
            status = CcmpChainCopy(FirstMdl, micMdl, HeaderOffset, header, payloadOffset, FALSE);
            if (status != NDIS_STATUS_SUCCESS) {
                break;
            }
            frameHeader = header;
        }
        status = CcmpCheckHeader(frameHeader + headerLength);
        if (status != NDIS_STATUS_SUCCESS) {
            break;
        }
        mic = (PUCHAR)MmGetSystemAddressForMdlSafe(micMdl, NormalPagePriority);
        if (mic == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        CcmpBuildNonceAad(frameHeader, headerLength, nonce, aad);
        CcmpInitAuthInfo(&info, nonce, aad, headerLength - 2, mic);
        // A payload that lies in one MDL is enciphered where it is; one
        // split across MDLs is gathered into a work buffer and scattered back.
        payload = CcmpChainSpan(FirstMdl, micMdl, HeaderOffset + payloadOffset, payloadLength);
        if (payload == NULL) {
            work = (PUCHAR)NdisAllocateFromNPagedLookasideList(&Device->CcmpBufferLookaside);
            if (work == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            status = CcmpChainCopy(FirstMdl, micMdl, HeaderOffset + payloadOffset, work, payloadLength, FALSE);
            if (status != NDIS_STATUS_SUCCESS) {
                break;
            }
            payload = work;
        }
        if (!NT_SUCCESS(BCryptEncrypt(KeyHandle, payload, payloadLength, &info, NULL, 0, payload, payloadLength,
                                      &written, 0))) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        if (work != NULL) {
            status = CcmpChainCopy(FirstMdl, micMdl, HeaderOffset + payloadOffset, work, payloadLength, TRUE);
        }
    } while (FALSE);

    if (work != NULL) {
        NdisFreeToNPagedLookasideList(&Device->CcmpBufferLookaside, work);
    }
    return status;
}
