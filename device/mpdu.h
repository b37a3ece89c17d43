// MPDU preparation: the copy of a packet's frame into its transmit
// descriptor's buffer, the encryption decision and key of the sending MAC
// slot, the security header, software CCMP and WEP, the Frame Control
// clean-up, Duration 0 and the sequence number.
#pragma once

#include <ndis.h>

#include "device/tx.h"
#include "driver/objects.h"

// Encryption decisions.
#define TX_ENCRYPT_REQUIRED         0   // the frame must be enciphered
#define TX_ENCRYPT_IF_KEY_MAPPING   1   // in the clear only while no key-mapping key is in use for the receiver
#define TX_ENCRYPT_NEVER            2

#define TX_WEP_HEADER_LENGTH    4       // IV (3 bytes) and key id
#define TX_WEP_ICV_LENGTH       4
#define TX_SEQUENCE_LIMIT       4096    // sequence numbers run 0..4095

// Prepares the descriptor's MPDU in its buffer at offset 24 from the
// packet's frame, with the settings and keys of the packet's owner slot.
// The packet's NET_BUFFER and MDLs are only read. Returns 0 with the
// descriptor's total length set, or a failure after which the descriptor
// must be failed: NDIS_STATUS_INVALID_DATA for a frame too short for its
// header, NDIS_STATUS_INVALID_LENGTH for an MPDU that would exceed 2,342
// bytes or data that does not fit the MDL chain, STATUS_UNSUCCESSFUL for a
// frame that must be enciphered when no usable key is there, or the failure
// of the cipher. IRQL: DISPATCH_LEVEL, device lock held (the sequence
// counter and the keys' packet numbers change only under it).
_IRQL_requires_(DISPATCH_LEVEL)
NDIS_STATUS TxPrepareMpdus(_In_ PDEVICE_CONTEXT Device, _Inout_ PTX_DESCRIPTOR Descriptor);

// Copies Count bytes of the NET_BUFFER's data, starting Offset bytes into
// it, walking its MDLs from the current MDL and offset; also used where a
// frame's first bytes may span MDLs. NDIS_STATUS_INVALID_LENGTH when the
// chain ends first, STATUS_INSUFFICIENT_RESOURCES when an MDL cannot be
// mapped. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS TxCopyNetBuffer(_In_ PNET_BUFFER NetBuffer, _In_ ULONG Offset, _Out_writes_bytes_(Count) PUCHAR Destination,
                            _In_ ULONG Count);
