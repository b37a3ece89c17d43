// Key slots of the MAC slots: storing, checking,
// installing and releasing keys, the per-slot cipher settings, and the peer
// records the association hook keeps. Key material never goes to the USB
// device; CCMP keys get a key object of the CNG provider (ccmp.h).
#pragma once

#include <ndis.h>
#include <bcrypt.h>

#include "driver/objects.h"
#include <windot11.h>

typedef struct _MAC_SLOT MAC_SLOT, *PMAC_SLOT;

#define KEY_TABLE_SIZE          16      // key slots of a MAC slot
#define KEY_DEFAULT_COUNT       4       // slots 0-3: default keys of non-RSNA authentication
#define KEY_MAPPING_FIRST       4       // slots 4-15: key-mapping keys
#define KEY_MAX_LENGTH          16      // bytes of the key field
#define KEY_TKIP_MIC_LENGTH     8       // bytes of each TKIP MIC key
#define KEY_WEP40_LENGTH        5
#define KEY_WEP104_LENGTH       13
#define KEY_CCMP_LENGTH         16
#define KEY_TKIP_LENGTH         16
#define KEY_TKIP_MIC_KEYS_LENGTH 16     // both MIC keys together

#define KEY_PN_MASK             0x0000FFFFFFFFFFFFull   // 48-bit CCMP and TKIP packet numbers
#define KEY_WEP_IV_MASK         0x0000000000FFFFFFull   // 24-bit WEP IV counter

#define PEER_TABLE_SIZE         16      // peers of a MAC slot, and of the device
#define PEER_GROUP_KEY_COUNT    4       // group keys of a peer, by key id
#define PEER_FLAG_ACTIVE        0x01

// One key slot. A slot is usable for CCMP only while InUse is set, the
// cipher is CCMP and KeyHandle holds a key object (KeyEntryIsCcmpReady).
typedef struct _KEY_ENTRY {
    UCHAR Static;                       // static keys survive MacSlotReleaseStaleKeys
    UCHAR InUse;                        // 1 while the slot holds a key
    UCHAR PeerAddress[6];               // peer of a key-mapping key
    ULONG Cipher;                       // DOT11_CIPHER_ALGORITHM after narrowing (WEP becomes WEP-40 or WEP-104)
    UCHAR Length;                       // key length in bytes
    UCHAR Key[KEY_MAX_LENGTH];          // key bytes, zero behind the key
    // TKIP MIC keys: [1] gets material bytes 16-23 after the temporal key,
    // [0] gets bytes 24-31.
    UCHAR TkipMicKeys[2][KEY_TKIP_MIC_LENGTH];
    UCHAR Index;                        // the caller's key index, sent as the key id
    PMAC_SLOT MacSlot;                  // the slot whose setter stored the key
    BCRYPT_KEY_HANDLE KeyHandle;        // CNG key object (CCMP only)
    PVOID KeyObject;                    // its memory, "ObjectLength" bytes, tag "QemK"
    ULONGLONG TransmitPn;               // next 48-bit PN (WEP: 24-bit IV counter); 1 after a store
    // The highest PN of a frame that passed its MIC check under this key;
    // a received frame whose PN is not above it is a replay. Starts at the
    // packet number the key was set with (the receive sequence counter).
    ULONGLONG volatile ReceivePn;
    // Receive processors deciphering under the key outside the device lock.
    // The key is changed or released only once none is left.
    LONG volatile Pins;
    // Tells this key apart from the keys stored in the entry before and
    // after it (0: none stored), so that a frame deciphered under one key is
    // never counted against the next.
    ULONG Generation;
} KEY_ENTRY, *PKEY_ENTRY;

// One association peer of a MAC slot, the group-key holder of a slot, or an
// entry of the device peer table.
typedef struct _PEER_ENTRY {
    UCHAR Address[6];
    UCHAR Flags;                        // PEER_FLAG_ACTIVE
    USHORT AssociationId;               // set and cleared with the association
    KEY_ENTRY GroupKeys[PEER_GROUP_KEY_COUNT];  // by key id
} PEER_ENTRY, *PPEER_ENTRY;

// ---- Storing and releasing --------------------------------------------------------

// Checks a key against its cipher and the slot's ciphers and stores it in
// Key; Length 0 clears the key bytes instead. Material is what the cipher
// OIDs carry: a DOT11_KEY_ALGO_CCMP, a DOT11_KEY_ALGO_TKIP_MIC or the WEP key
// bytes, Length bytes long. WEP (0x101) narrows to WEP-40 or WEP-104 by its
// length, and so do the slot's ciphers when they are WEP. A key of an
// unknown cipher, longer than its field, malformed for its cipher, or of a
// cipher the slot does not use gives NDIS_STATUS_INVALID_DATA and leaves
// the entry and the slot's ciphers as they were. No key object is made here. Key->PeerAddress is read
// for the cipher check and must be set (or zero) beforehand.
// IRQL: <= DISPATCH_LEVEL; the caller serialises changes of the entry.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS KeyStore(_In_ PMAC_SLOT Slot, _Inout_ PKEY_ENTRY Key, _In_ ULONG Index, _In_ BOOLEAN Static,
                     _In_ ULONG Cipher, _In_ ULONG Length, _In_reads_bytes_opt_(Length) PUCHAR Material);

// KeyStore on the slot's default key Index (0-3). IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS KeyStoreDefault(_In_ PMAC_SLOT Slot, _In_ ULONG Index, _In_ BOOLEAN Static, _In_ ULONG Cipher,
                            _In_ ULONG Length, _In_reads_bytes_opt_(Length) PUCHAR Material);

// Installs (Length not 0) or deletes an RSNA group key: the slot's group
// peer holds keys given without an address, its addressed group peer keys
// given with one (each slot its own). An install gets a CCMP key object; when none can be
// made (no provider, no memory, key creation failing) or the cipher is not
// CCMP, the entry is left unused and the failure returned
// (STATUS_INSUFFICIENT_RESOURCES for memory, STATUS_UNSUCCESSFUL otherwise).
// A delete releases all four group keys of that peer entry.
// IRQL: <= DISPATCH_LEVEL; takes the device lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS KeyInstallGroup(_In_ PMAC_SLOT Slot, _In_reads_(6) const UCHAR *PeerAddress, _In_ ULONG Index,
                            _In_ BOOLEAN Static, _In_ ULONG Cipher, _In_ ULONG Length,
                            _In_reads_bytes_opt_(Length) PUCHAR Material);

// Finds the key-mapping slot (4-15) in use for Address; with Allocate, else
// takes the lowest free one and gives it the address and the MAC slot.
// Returns 0 and the slot index, STATUS_INSUFFICIENT_RESOURCES when none is
// free, or STATUS_UNSUCCESSFUL when none matches without Allocate.
// IRQL: <= DISPATCH_LEVEL; the caller serialises changes of the table.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS KeyMappingSlotFind(_In_ PMAC_SLOT Slot, _In_reads_(6) const UCHAR *Address, _In_ BOOLEAN Allocate,
                               _Out_ PULONG SlotIndex);

// Destroys the key's CNG key object, frees its memory and zeroes the entry.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID KeyEntryRelease(_Inout_ PKEY_ENTRY Key);

// KeyEntryRelease of an entry that is in use; an unused entry is left alone.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID KeyEntryReleaseInUse(_Inout_ PKEY_ENTRY Key);

// Keeps the key as it is (bytes, key object, counters) while a receive
// processor deciphers under it outside the device lock: KeyStore and
// KeyEntryRelease wait until the entry is unpinned. Pin with the device lock
// held; unpin without it, before taking it again. IRQL: DISPATCH_LEVEL.
_IRQL_requires_(DISPATCH_LEVEL)
VOID KeyEntryPin(_Inout_ PKEY_ENTRY Key);
_IRQL_requires_(DISPATCH_LEVEL)
VOID KeyEntryUnpin(_Inout_ PKEY_ENTRY Key);

// TRUE when the entry may cipher a frame under CCMP: in use, CCMP, with a
// key object. IRQL: any.
BOOLEAN KeyEntryIsCcmpReady(_In_ const KEY_ENTRY *Key);

// ---- Setters of a MAC slot (called through the hardware proxy) ----------------------
// ApplyNow is the proxy's answer whether its context is on the hardware;
// nothing of these settings goes to the device, so it changes nothing here.

// Stores the authentication algorithm (DOT11_AUTH_ALGORITHM); returns 0.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MacSlotSetAuthAlgorithm(_In_ PMAC_SLOT Slot, _In_ ULONG Algorithm, _In_ BOOLEAN ApplyNow);

// Unicast: clears every key of the slot under the device lock, then stores
// the cipher; multicast: stores the cipher only. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID MacSlotSetCipher(_In_ PMAC_SLOT Slot, _In_ BOOLEAN Unicast, _In_ ULONG Cipher, _In_ BOOLEAN ApplyNow);

// Stores the desired BSS type (1 infrastructure, 2 independent); returns 0.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MacSlotSetBssType(_In_ PMAC_SLOT Slot, _In_ ULONG BssType, _In_ BOOLEAN ApplyNow);

// A default key (index 0-3): under RSNA or RSNA-PSK authentication a group
// key (KeyInstallGroup, and the device default key id := index; an install
// that succeeds also makes index the slot's default key id), else a
// default key of the slot's key table (KeyStoreDefault). Index above 3:
// NDIS_STATUS_INVALID_DATA. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MacSlotSetDefaultKey(_In_ PMAC_SLOT Slot, _In_reads_(6) const UCHAR *MacAddress, _In_ ULONG KeyIndex,
                                 _In_ BOOLEAN Static, _In_ ULONG Cipher, _In_ ULONG KeyLength,
                                 _In_reads_bytes_opt_(KeyLength) PUCHAR Key);

// The slot's and the device's default key id; above 3:
// NDIS_STATUS_INVALID_DATA. IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MacSlotSetDefaultKeyId(_In_ PMAC_SLOT Slot, _In_ ULONG KeyId, _In_ BOOLEAN ApplyNow);

// Installs (KeyLength not 0) or deletes the key-mapping key of a peer in the
// slot's key slots 4-15, where MacSlotFindCcmpKey finds it by peer address.
// A direction other than DOT11_DIR_BOTH: STATUS_NOT_SUPPORTED; no free slot:
// STATUS_INSUFFICIENT_RESOURCES; a delete of an unknown peer:
// NDIS_STATUS_INVALID_DATA. An install that gets no CCMP key object (as in
// KeyInstallGroup) leaves the slot unused and returns the failure.
// IRQL: <= DISPATCH_LEVEL; takes the device lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
NDIS_STATUS MacSlotSetKeyMappingKey(_In_ PMAC_SLOT Slot, _In_reads_(6) const UCHAR *PeerAddress,
                                    _In_ ULONG Direction, _In_ BOOLEAN Static, _In_ ULONG Cipher,
                                    _In_ ULONG KeyLength, _In_reads_bytes_opt_(KeyLength) PUCHAR Key,
                                    _In_ BOOLEAN ApplyNow);

// ---- Clearing ---------------------------------------------------------------------

// Releases key slot Index (0-15); a key-mapping slot lowers the count.
// IRQL: <= DISPATCH_LEVEL; the caller holds the device lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID MacSlotClearKey(_In_ PMAC_SLOT Slot, _In_ ULONG Index);

// Releases all 16 key slots and every group key of the slot's peers and of
// both its group peers. IRQL: <= DISPATCH_LEVEL; the caller holds the device lock.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID MacSlotClearKeys(_In_ PMAC_SLOT Slot);

// Under the device lock releases every non-static key of the slot: key
// slots, and the group keys of its active peers and of both its group peers.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
VOID MacSlotReleaseStaleKeys(_In_ PMAC_SLOT Slot, _In_ BOOLEAN ApplyNow);

// ---- Lookups ------------------------------------------------------------------------

// TRUE when a key-mapping key of the slot is in use for Address.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
BOOLEAN MacSlotFindKeyPeer(_In_ PMAC_SLOT Slot, _In_reads_(6) const UCHAR *Address);

// The CCMP key that ciphers a frame of the slot exchanged with Peer (the
// transmitter of a received frame, the receiver of a sent one): for a
// group-addressed frame the group key of KeyId that this slot installed
// (with or without an address), else the peer's key-mapping key. NULL when
// there is none ready (KeyEntryIsCcmpReady). The entry stays valid while the
// caller holds the device lock. IRQL: DISPATCH_LEVEL, device lock held.
_IRQL_requires_(DISPATCH_LEVEL)
PKEY_ENTRY MacSlotFindCcmpKey(_In_ PMAC_SLOT Slot, _In_reads_(6) const UCHAR *Peer, _In_ BOOLEAN GroupAddressed,
                              _In_ UCHAR KeyId);

// The active peer with Address; else, with Allocate, the lowest inactive
// entry, given the address, marked active and counted; NULL when none.
// IRQL: DISPATCH_LEVEL, device lock held.
_IRQL_requires_(DISPATCH_LEVEL)
PPEER_ENTRY PeerFind(_In_ PMAC_SLOT Slot, _In_reads_(6) const UCHAR *Address, _In_ BOOLEAN Allocate);

// Marks an active peer inactive, clears its association id and lowers the
// count; its keys stay. IRQL: DISPATCH_LEVEL, device lock held.
_IRQL_requires_(DISPATCH_LEVEL)
VOID PeerRemove(_In_ PMAC_SLOT Slot, _Inout_ PPEER_ENTRY Peer);
