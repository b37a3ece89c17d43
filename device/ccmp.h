// Software CCMP: the CNG AES provider in CCM mode that the device context
// keeps, and the encryption and decryption of 802.11 MPDUs with the nonce
// and additional authentication data of IEEE 802.11 CCMP.
#pragma once

#include <ndis.h>
#include <bcrypt.h>

#include "driver/objects.h"
#include "device/keys.h"

#define CCMP_HEADER_LENGTH      8       // PN0 PN1 reserved key-id/ExtIV PN2 PN3 PN4 PN5
#define CCMP_MIC_LENGTH         8
#define CCMP_NONCE_LENGTH       13
#define CCMP_WORK_BUFFER_SIZE   2500    // largest payload CcmpEncrypt gathers
#define CCMP_EXT_IV             0x20    // Extended IV bit of CCMP header byte 3
#define CCMP_KEY_ID_SHIFT       6       // key id: bits 6-7 of CCMP header byte 3

// Opens the AES provider in CCM mode, the RC4 provider and the work-buffer
// lookaside, where NDIS is newer than 6.0; under NDIS 6.0 nothing is opened
// and the device has no software CCMP or WEP. Returns 0, or
// STATUS_UNSUCCESSFUL with nothing left open. Closed with CcmpCloseProvider.
// IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS CcmpOpenProvider(_Inout_ PDEVICE_CONTEXT Device);

// Closes what CcmpOpenProvider opened; nothing when no provider is open.
// Every key object must be destroyed before. IRQL: PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL)
VOID CcmpCloseProvider(_Inout_ PDEVICE_CONTEXT Device);

// Makes the CNG key object of a stored CCMP key (memory of the provider's
// object length, tag "QemK"). STATUS_UNSUCCESSFUL without a provider or when
// the key cannot be made, STATUS_INSUFFICIENT_RESOURCES without memory; on
// failure the entry holds no key object. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS CcmpCreateKeyObject(_In_ PDEVICE_CONTEXT Device, _Inout_ PKEY_ENTRY Key);

// Deciphers a received MPDU in place: Frame holds the 802.11 header (24
// bytes, or 30 with both DS bits; no QoS Control), the CCMP header, the
// payload and the MIC, Length bytes in all. On success the payload is
// plaintext. NDIS_STATUS_BUFFER_TOO_SHORT for a frame of at most header +
// 16 bytes, STATUS_UNSUCCESSFUL for a reserved byte that is not 0, a MIC
// that does not match or no key object, NDIS_STATUS_INVALID_PACKET without
// the Extended IV bit. No replay check: see CcmpDecryptFrame.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS CcmpDecrypt(_In_opt_ BCRYPT_KEY_HANDLE KeyHandle, _Inout_updates_bytes_(Length) PUCHAR Frame,
                        _In_ ULONG Length);

// CcmpDecrypt under a key, with the first half of the replay check of IEEE
// 802.11: a frame whose PN is not above the key's last accepted PN is
// refused with NDIS_STATUS_INVALID_DATA before it is deciphered. The PN of a
// frame that deciphers counts only once the caller hands it to
// CcmpAcceptPn, in the order the frames arrived (frames of one key may be
// deciphered at once on several processors). A key that is not ready for
// CCMP (KeyEntryIsCcmpReady) gives STATUS_UNSUCCESSFUL and the frame is left
// as it came. IRQL: <= DISPATCH_LEVEL; the caller keeps the key as it is
// (the device lock, or KeyEntryPin).
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS CcmpDecryptFrame(_Inout_ PKEY_ENTRY Key, _Inout_updates_bytes_(Length) PUCHAR Frame, _In_ ULONG Length);

// The second half: Pn, of a frame that deciphered under the key, becomes the
// key's last accepted PN; a PN not above it is a replay and gives
// NDIS_STATUS_INVALID_DATA. IRQL: <= DISPATCH_LEVEL; the caller keeps the
// key from being released.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS CcmpAcceptPn(_Inout_ PKEY_ENTRY Key, _In_ ULONGLONG Pn);

// Enciphers an MPDU to send, in its MDL chain: the frame starts HeaderOffset
// bytes into the first MDL with the 802.11 header and the 8-byte CCMP header
// that the transmit engine wrote (with the PN), the payload follows, and the
// chain's last MDL is the 8-byte MIC area. The MDLs before the last may
// split the frame anywhere, inside the headers too; bytes of theirs behind
// the frame are left alone. FrameLength counts the header, the CCMP header,
// the payload and the MIC. A payload within one MDL is enciphered in place;
// one split across MDLs is gathered into a work buffer, enciphered there
// and scattered back. The MIC is written into the last MDL.
// NDIS_STATUS_BUFFER_TOO_SHORT for a frame of at most header + 16 bytes, a chain shorter than the frame
// or a MIC MDL under 8 bytes; NDIS_STATUS_INVALID_LENGTH for a payload over
// CCMP_WORK_BUFFER_SIZE; STATUS_UNSUCCESSFUL without a key object, without a
// MIC MDL of its own, with a reserved CCMP byte set, or when ciphering
// fails; NDIS_STATUS_INVALID_PACKET without the Extended IV bit;
// STATUS_INSUFFICIENT_RESOURCES without a work buffer or a mapping. On
// failure the payload (left in the clear, or zeroed when ciphering in place
// failed) must not be sent.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS CcmpEncrypt(_In_ PDEVICE_CONTEXT Device, _In_opt_ BCRYPT_KEY_HANDLE KeyHandle, _In_ PMDL FirstMdl,
                        _In_ ULONG HeaderOffset, _In_ ULONG FrameLength);
