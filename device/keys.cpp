// Key slots of the MAC slots: checks and storage,
// group and key-mapping installs with their CCMP key objects, releases, the
// per-slot cipher settings and the peer records.
#include "device/keys.h"

#include "device/ccmp.h"
#include "device/device.h"
#include "device/mac_slot.h"
#include "driver/utility.h"

// Turns raw key material into checked key entries of a MAC slot, finds them again by peer or key
// id, and keeps the slot's peer records. An install parses the material, matches its cipher
// against the slot's ciphers and stores it; group and key-mapping keys then also get a CNG key
// object, while default keys are only stored. The device lock guards changes to the entries: some
// functions take it themselves and others expect it held, and a spin lock must not be taken twice.
// A pin count keeps an entry unchanged while a receive processor deciphers under it, and storing
// or releasing waits for that count to reach zero.
static BOOLEAN KeyAddressIsZero(_In_reads_(6) const UCHAR *Address)
{
    return (Address[0] | Address[1] | Address[2] | Address[3] | Address[4] | Address[5]) == 0;
}

static BOOLEAN KeyAddressIsGroup(_In_reads_(6) const UCHAR *Address)
{
    return (Address[0] & 0x01) != 0;
}

// Copies the bytes instead of casting the pointer, because key material is a plain byte buffer and
// its length fields need not be aligned for a ULONG.
static ULONG KeyReadUlong(_In_reads_(4) const UCHAR *Bytes)
{
    ULONG value;

    NdisMoveMemory(&value, Bytes, sizeof(value));
    return value;
}

// The key bytes and the narrowed cipher of key material, checked against the
// layout of its cipher. Sets *KeyBytes, *KeyLength, *Cipher; NULL *MicKeys
// unless TKIP.
static NDIS_STATUS KeyParseMaterial(_In_ ULONG Cipher, _In_ ULONG Length, _In_reads_bytes_(Length) PUCHAR Material,
                                    _Out_ PUCHAR *KeyBytes, _Out_ PULONG KeyLength, _Out_ PULONG Narrowed,
                                    _Out_ PUCHAR *MicKeys, _Out_ PULONGLONG ReceivePn)
{
    *KeyBytes = Material;
    *KeyLength = Length;
    *Narrowed = Cipher;
    *MicKeys = NULL;
    *ReceivePn = 0;

    switch (Cipher) {
    case DOT11_CIPHER_ALGO_WEP:
        // The generic WEP cipher says nothing about the key size, so the length picks the narrowed
        // cipher: KEY_WEP40_LENGTH bytes give WEP40, KEY_WEP104_LENGTH bytes give WEP104, and any
        // other length is refused.
        if (Length == KEY_WEP40_LENGTH) {
            *Narrowed = DOT11_CIPHER_ALGO_WEP40;
        } else if (Length == KEY_WEP104_LENGTH) {
            *Narrowed = DOT11_CIPHER_ALGO_WEP104;
        } else {
            return NDIS_STATUS_INVALID_DATA;
        }
        return NDIS_STATUS_SUCCESS;

    case DOT11_CIPHER_ALGO_WEP40:
        return Length == KEY_WEP40_LENGTH ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;

    case DOT11_CIPHER_ALGO_WEP104:
        return Length == KEY_WEP104_LENGTH ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;

    case DOT11_CIPHER_ALGO_CCMP: {
        const ULONG keyOffset = FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ucCCMPKey);
        ULONG ccmpLength;
        ULONGLONG pn;

        // The fields in front of the key bytes may only be read once the buffer is known to reach
        // past them.
        if (Length < keyOffset) {
            return NDIS_STATUS_INVALID_DATA;
        }
        ccmpLength = KeyReadUlong(Material + FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ulCCMPKeyLength));
        // Two lengths have to agree: the one inside the structure must be exactly a CCMP key, and
        // the buffer must really hold that many bytes behind keyOffset. Trailing bytes beyond the
        // key are accepted and ignored.
        if (ccmpLength != KEY_CCMP_LENGTH || Length < keyOffset + KEY_CCMP_LENGTH) {
            return NDIS_STATUS_INVALID_DATA;
        }
        // The receive counter starts from the value supplied with the key, cut to the packet
        // number's bits by KEY_PN_MASK. The key pointer handed back points into Material, so the
        // caller has to copy the bytes while that buffer is still there.
        NdisMoveMemory(&pn, Material + FIELD_OFFSET(DOT11_KEY_ALGO_CCMP, ullPN), sizeof(pn));
        *KeyBytes = Material + keyOffset;
        *KeyLength = KEY_CCMP_LENGTH;
        *ReceivePn = pn & KEY_PN_MASK;
        return NDIS_STATUS_SUCCESS;
    }

    case DOT11_CIPHER_ALGO_TKIP: {
        const ULONG keyOffset = FIELD_OFFSET(DOT11_KEY_ALGO_TKIP_MIC, ucTKIPMICKeys);
        ULONG tkipLength;
        ULONG micLength;

        if (Length < keyOffset) {
            return NDIS_STATUS_INVALID_DATA;
        }
        tkipLength = KeyReadUlong(Material + FIELD_OFFSET(DOT11_KEY_ALGO_TKIP_MIC, ulTKIPKeyLength));
        micLength = KeyReadUlong(Material + FIELD_OFFSET(DOT11_KEY_ALGO_TKIP_MIC, ulMICKeyLength));
        // The MIC keys follow the cipher key directly, so the buffer must cover both parts.
        // ReceivePn keeps the 0 set at the top, as only the CCMP case reads a counter.
        if (tkipLength != KEY_TKIP_LENGTH || micLength != KEY_TKIP_MIC_KEYS_LENGTH ||
            Length < keyOffset + KEY_TKIP_LENGTH + KEY_TKIP_MIC_KEYS_LENGTH) {
            return NDIS_STATUS_INVALID_DATA;
        }
        *KeyBytes = Material + keyOffset;
        *KeyLength = KEY_TKIP_LENGTH;
        *MicKeys = Material + keyOffset + KEY_TKIP_LENGTH;
        return NDIS_STATUS_SUCCESS;
    }

    default:
        // No cipher, the group-cipher markers and vendor ciphers cannot be
        // ciphered here, and their keys have no known size.
        return NDIS_STATUS_INVALID_DATA;
    }
}

// Waits until no receive processor deciphers under the key. Pins are taken
// only under the device lock, which the callers that change a key hold; a
// pinned processor never takes that lock before it unpins.
static VOID KeyEntryWaitUnpinned(_In_ PKEY_ENTRY Key)
{
    // Comparing and exchanging 0 with 0 never changes the count; it is an atomic read with a full
    // barrier, so the key is not touched before the last unpin is seen.
    while (InterlockedCompareExchange(&Key->Pins, 0, 0) != 0) {
        YieldProcessor();
    }
}

// Device lock held, and Key->PeerAddress already set, since the cipher checks depend on it.
// Parsing and matching work on local variables, and the entry and the slot's ciphers are written
// only after the last check. A refused key therefore leaves the previous key and both ciphers as
// they were.
_Use_decl_annotations_
NDIS_STATUS KeyStore(PMAC_SLOT Slot, PKEY_ENTRY Key, ULONG Index, BOOLEAN Static, ULONG Cipher, ULONG Length,
                     PUCHAR Material)
{
    PUCHAR keyBytes;
    PUCHAR micKeys;
    ULONG keyLength;
    ULONG cipher;
    ULONG unicast;
    ULONG multicast;
    ULONGLONG receivePn;
    NDIS_STATUS status;
    BOOLEAN mappingSlot;

    KeyEntryWaitUnpinned(Key);
    // Length 0 empties the entry. The group and key-mapping installs deal with a zero length
    // before they get here, so in this file only the default-key path arrives with it.
    if (Length == 0) {
        Key->Static = 0;
        Key->InUse = 0;
        Key->Generation = 0;
        NdisZeroMemory(Key->PeerAddress, sizeof(Key->PeerAddress));
        Key->Cipher = 0;
        Key->Length = 0;
        NdisZeroMemory(Key->Key, sizeof(Key->Key));
        NdisZeroMemory(Key->TkipMicKeys, sizeof(Key->TkipMicKeys));
        return NDIS_STATUS_SUCCESS;
    }
    if (Material == NULL) {
        return NDIS_STATUS_INVALID_DATA;
    }

    status = KeyParseMaterial(Cipher, Length, Material, &keyBytes, &keyLength, &cipher, &micKeys, &receivePn);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // Every cipher that KeyParseMaterial takes fits the key field.
    C_ASSERT(KEY_WEP104_LENGTH <= KEY_MAX_LENGTH && KEY_CCMP_LENGTH <= KEY_MAX_LENGTH &&
             KEY_TKIP_LENGTH <= KEY_MAX_LENGTH);

    // A WEP key narrows the generic WEP cipher of the slot to its own size;
    // the slot takes the narrowed ciphers only with a key that passes.
    unicast = Slot->UnicastCipher;
    multicast = Slot->MulticastCipher;
    // Example: both slot ciphers are generic WEP and a key of KEY_WEP104_LENGTH bytes arrives, so
    // both become WEP104. A later WEP40 key then matches neither and is refused, until a setter
    // stores another cipher.
    if (cipher == DOT11_CIPHER_ALGO_WEP40 || cipher == DOT11_CIPHER_ALGO_WEP104) {
        if (unicast == DOT11_CIPHER_ALGO_WEP) {
            unicast = cipher;
        }
        if (multicast == DOT11_CIPHER_ALGO_WEP) {
            multicast = cipher;
        }
    }

    // The entry's position tells a key-mapping key from the others: default keys lie below
    // KEY_MAPPING_FIRST and group keys lie outside Slot->Keys. A mapping key for a single peer
    // must match the unicast cipher, and any entry with a group address the multicast cipher. The
    // remaining keys may match either one.
    mappingSlot = Key >= &Slot->Keys[KEY_MAPPING_FIRST] && Key < &Slot->Keys[KEY_TABLE_SIZE];
    if (mappingSlot && !KeyAddressIsGroup(Key->PeerAddress) && cipher != unicast) {
        return NDIS_STATUS_INVALID_DATA;
    }
    if (KeyAddressIsGroup(Key->PeerAddress) && cipher != multicast) {
        return NDIS_STATUS_INVALID_DATA;
    }
    if (cipher != unicast && cipher != multicast) {
        return NDIS_STATUS_INVALID_DATA;
    }
    Slot->UnicastCipher = unicast;
    Slot->MulticastCipher = multicast;

    Key->Static = Static ? 1 : 0;
    Key->Length = (UCHAR)keyLength;
    Key->Cipher = cipher;
    Key->MacSlot = Slot;
    Key->Index = (UCHAR)Index;
    // The whole field is cleared first, so that no bytes of a longer previous key remain behind a
    // shorter new one.
    NdisZeroMemory(Key->Key, sizeof(Key->Key));
    NdisMoveMemory(Key->Key, keyBytes, keyLength);
    NdisZeroMemory(Key->TkipMicKeys, sizeof(Key->TkipMicKeys));
    // The halves are stored crosswise: the first KEY_TKIP_MIC_LENGTH bytes of the material go to
    // element 1, the following ones to element 0.
    if (micKeys != NULL) {
        NdisMoveMemory(Key->TkipMicKeys[1], micKeys, KEY_TKIP_MIC_LENGTH);
        NdisMoveMemory(Key->TkipMicKeys[0], micKeys + KEY_TKIP_MIC_LENGTH, KEY_TKIP_MIC_LENGTH);
    }
    // WEP counts its 24-bit IV from 1, CCMP and TKIP their 48-bit PN.
    Key->TransmitPn = 1;
    Key->ReceivePn = receivePn;
    Key->InUse = 1;
    Slot->Device->KeyGeneration++;
    // Generation 0 belongs to an emptied entry. When the counter wraps to 0 it moves on to 1, so a
    // stored key never carries the value of an empty one.
    if (Slot->Device->KeyGeneration == 0) {
        Slot->Device->KeyGeneration = 1;
    }
    Key->Generation = Slot->Device->KeyGeneration;

    InterlockedExchange(&Slot->Device->gKeysSet, 1);
    return NDIS_STATUS_SUCCESS;
}

// Device lock held. This path makes no key object, so KeyEntryIsCcmpReady does not report a key
// ready on the strength of this store alone, not even a CCMP key.
_Use_decl_annotations_
NDIS_STATUS KeyStoreDefault(PMAC_SLOT Slot, ULONG Index, BOOLEAN Static, ULONG Cipher, ULONG Length,
                            PUCHAR Material)
{
    if (Index >= KEY_DEFAULT_COUNT) {
        return NDIS_STATUS_INVALID_DATA;
    }
    return KeyStore(Slot, &Slot->Keys[Index], Index, Static, Cipher, Length, Material);
}

// Gives a freshly stored key its CNG key object, replacing an old one. Only
// CCMP is ciphered here; a key of another cipher, or one whose object cannot
// be made, is released so that nothing uses it. Device lock held.
static NDIS_STATUS KeyActivate(_In_ PMAC_SLOT Slot, _Inout_ PKEY_ENTRY Key)
{
    NDIS_STATUS status;

    Key->MacSlot = Slot;
    // The handle is destroyed before its memory is freed, because CNG keeps the key's state in
    // that buffer for as long as the handle lives.
    if (Key->KeyHandle != NULL) {
        (VOID)BCryptDestroyKey(Key->KeyHandle);
        Key->KeyHandle = NULL;
    }
    if (Key->KeyObject != NULL) {
        NdisFreeMemory(Key->KeyObject, 0, 0);
        Key->KeyObject = NULL;
    }

    // A cipher that KeyStore accepted can still fail here. A TKIP group key, for example, passes
    // the store and has then replaced the old key; this line yields STATUS_UNSUCCESSFUL, and the
    // release leaves the entry zeroed with neither key in it.
    status = Key->Cipher == DOT11_CIPHER_ALGO_CCMP ? CcmpCreateKeyObject(Slot->Device, Key) : STATUS_UNSUCCESSFUL;
    if (status != NDIS_STATUS_SUCCESS) {
        KeyEntryRelease(Key);
    }
    return status;
}

// Releases the in-use group keys of a peer entry; with StaleOnly only the
// non-static ones.
static VOID PeerReleaseGroupKeys(_Inout_ PPEER_ENTRY Peer, _In_ BOOLEAN StaleOnly)
{
    ULONG i;

    for (i = 0; i < PEER_GROUP_KEY_COUNT; i++) {
        PKEY_ENTRY key = &Peer->GroupKeys[i];

        if (StaleOnly && key->Static) {
            continue;
        }
        KeyEntryReleaseInUse(key);
    }
}

// Takes the device lock itself, so it must be called without it. An all-zero PeerAddress selects
// GroupPeer and any other address AddressedGroupPeer; the address only makes this choice and is
// not stored.
_Use_decl_annotations_
NDIS_STATUS KeyInstallGroup(PMAC_SLOT Slot, const UCHAR *PeerAddress, ULONG Index, BOOLEAN Static, ULONG Cipher,
                            ULONG Length, PUCHAR Material)
{
    PDEVICE_CONTEXT device = Slot->Device;
    PPEER_ENTRY peer;
    NDIS_STATUS status;
    KIRQL irql;

    if (Index >= PEER_GROUP_KEY_COUNT) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // Each slot keeps its own group keys, so that a station's and a soft
    // AP's group key of the same key id never overwrite each other.
    peer = KeyAddressIsZero(PeerAddress) ? &Slot->GroupPeer : &Slot->AddressedGroupPeer;

    // Store and key object under one hold of the lock, so that no frame
    // sees a key in use without its key object.
    irql = KeAcquireSpinLockRaiseToDpc(&device->Lock);
    // A zero length releases all group keys of the chosen peer entry, not just the one at Index.
    if (Length == 0) {
        PeerReleaseGroupKeys(peer, FALSE);
        status = NDIS_STATUS_SUCCESS;
    } else {
        status = KeyStore(Slot, &peer->GroupKeys[Index], Index, Static, Cipher, Length, Material);
        if (status == NDIS_STATUS_SUCCESS) {
            status = KeyActivate(Slot, &peer->GroupKeys[Index]);
        }
    }
    KeReleaseSpinLock(&device->Lock, irql);
    return status;
}

// Device lock held. With Allocate, a free entry is reserved by writing the address only, and InUse
// stays clear. The caller must store the key or release the entry before it drops the lock, or the
// next allocation could pick the same entry.
_Use_decl_annotations_
NDIS_STATUS KeyMappingSlotFind(PMAC_SLOT Slot, const UCHAR *Address, BOOLEAN Allocate, PULONG SlotIndex)
{
    ULONG i;

    *SlotIndex = 0;
    // The whole table is searched before a free entry is taken. If a free entry came ahead of the
    // one that already holds this address, a single combined pass would give the peer a second
    // key.
    for (i = KEY_MAPPING_FIRST; i < KEY_TABLE_SIZE; i++) {
        if (Slot->Keys[i].InUse && NdisEqualMemory(Slot->Keys[i].PeerAddress, Address, 6)) {
            *SlotIndex = i;
            return NDIS_STATUS_SUCCESS;
        }
    }
    if (!Allocate) {
        return STATUS_UNSUCCESSFUL;
    }
    for (i = KEY_MAPPING_FIRST; i < KEY_TABLE_SIZE; i++) {
        if (!Slot->Keys[i].InUse) {
            NdisMoveMemory(Slot->Keys[i].PeerAddress, Address, 6);
            Slot->Keys[i].MacSlot = Slot;
            *SlotIndex = i;
            return NDIS_STATUS_SUCCESS;
        }
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Device lock held, so that no new pin can appear once the wait is over. The handle goes before
// the object memory that backs it, and the final zeroing wipes the key bytes, the peer address and
// InUse together, which makes the entry free again.
_Use_decl_annotations_
VOID KeyEntryRelease(PKEY_ENTRY Key)
{
    KeyEntryWaitUnpinned(Key);
    if (Key->KeyHandle != NULL) {
        (VOID)BCryptDestroyKey(Key->KeyHandle);
    }
    MemoryFreeIfSet(Key->KeyObject);
    NdisZeroMemory(Key, sizeof(*Key));
}

_Use_decl_annotations_
VOID KeyEntryReleaseInUse(PKEY_ENTRY Key)
{
    if (Key->InUse) {
        KeyEntryRelease(Key);
    }
}

// Called with the device lock held, in the same hold in which the key was looked up; otherwise the
// entry could be released between the lookup and the pin.
_Use_decl_annotations_
VOID KeyEntryPin(PKEY_ENTRY Key)
{
    InterlockedIncrement(&Key->Pins);
}

// Must work without the device lock: a thread waiting in KeyEntryWaitUnpinned holds that lock and
// spins until this decrement happens.
_Use_decl_annotations_
VOID KeyEntryUnpin(PKEY_ENTRY Key)
{
    InterlockedDecrement(&Key->Pins);
}

// The handle is tested as well, because an entry can be in use without a key object, as a stored
// default key is.
_Use_decl_annotations_
BOOLEAN KeyEntryIsCcmpReady(const KEY_ENTRY *Key)
{
    return Key->InUse && Key->Cipher == DOT11_CIPHER_ALGO_CCMP && Key->KeyHandle != NULL;
}

// ---- Setters ------------------------------------------------------------------------

_Use_decl_annotations_
NDIS_STATUS MacSlotSetAuthAlgorithm(PMAC_SLOT Slot, ULONG Algorithm, BOOLEAN ApplyNow)
{
    UNREFERENCED_PARAMETER(ApplyNow);

    // The algorithm decides where MacSlotSetDefaultKey puts later keys; keys already installed are
    // not moved.
    Slot->AuthAlgorithm = Algorithm;
    return NDIS_STATUS_SUCCESS;
}

// Changing the unicast cipher drops the slot's default, key-mapping and group keys, even when the
// value stays the same, since they were checked against the earlier setting. Takes the device lock
// itself for that.
_Use_decl_annotations_
VOID MacSlotSetCipher(PMAC_SLOT Slot, BOOLEAN Unicast, ULONG Cipher, BOOLEAN ApplyNow)
{
    KIRQL irql;

    UNREFERENCED_PARAMETER(ApplyNow);

    if (!Unicast) {
        Slot->MulticastCipher = Cipher;
        return;
    }
    irql = KeAcquireSpinLockRaiseToDpc(&Slot->Device->Lock);
    MacSlotClearKeys(Slot);
    Slot->UnicastCipher = Cipher;
    KeReleaseSpinLock(&Slot->Device->Lock, irql);
}

_Use_decl_annotations_
NDIS_STATUS MacSlotSetBssType(PMAC_SLOT Slot, ULONG BssType, BOOLEAN ApplyNow)
{
    UNREFERENCED_PARAMETER(ApplyNow);

    Slot->DesiredBssType = BssType;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS MacSlotSetDefaultKey(PMAC_SLOT Slot, const UCHAR *MacAddress, ULONG KeyIndex, BOOLEAN Static,
                                 ULONG Cipher, ULONG KeyLength, PUCHAR Key)
{
    NDIS_STATUS status;
    KIRQL irql;

    if (KeyIndex >= KEY_DEFAULT_COUNT) {
        return NDIS_STATUS_INVALID_DATA;
    }
    // Under the two RSNA algorithms a default key is a group key and goes to a group peer entry,
    // with the peer address choosing which. KeyInstallGroup takes the device lock, so it is not
    // held here. With other algorithms the key lands in the slot's own table and MacAddress is
    // unused.
    if (Slot->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA || Slot->AuthAlgorithm == DOT11_AUTH_ALGO_RSNA_PSK) {
        Slot->Device->DefaultKeyId = (UCHAR)KeyIndex;
        status = KeyInstallGroup(Slot, MacAddress, KeyIndex, Static, Cipher, KeyLength, Key);
        // The slot sends group-addressed frames under the last group key it installed.
        if (status == NDIS_STATUS_SUCCESS && KeyLength != 0) {
            Slot->DefaultKeyId = (UCHAR)KeyIndex;
        }
        return status;
    }
    irql = KeAcquireSpinLockRaiseToDpc(&Slot->Device->Lock);
    status = KeyStoreDefault(Slot, KeyIndex, Static, Cipher, KeyLength, Key);
    KeReleaseSpinLock(&Slot->Device->Lock, irql);
    return status;
}

_Use_decl_annotations_
NDIS_STATUS MacSlotSetDefaultKeyId(PMAC_SLOT Slot, ULONG KeyId, BOOLEAN ApplyNow)
{
    UNREFERENCED_PARAMETER(ApplyNow);

    if (KeyId >= KEY_DEFAULT_COUNT) {
        return NDIS_STATUS_INVALID_DATA;
    }
    Slot->DefaultKeyId = (UCHAR)KeyId;
    Slot->Device->DefaultKeyId = (UCHAR)KeyId;
    return NDIS_STATUS_SUCCESS;
}

_Use_decl_annotations_
NDIS_STATUS MacSlotSetKeyMappingKey(PMAC_SLOT Slot, const UCHAR *PeerAddress, ULONG Direction, BOOLEAN Static,
                                    ULONG Cipher, ULONG KeyLength, PUCHAR Key, BOOLEAN ApplyNow)
{
    PDEVICE_CONTEXT device = Slot->Device;
    PKEY_ENTRY entry;
    NDIS_STATUS status;
    BOOLEAN wasInUse;
    ULONG index;
    KIRQL irql;

    UNREFERENCED_PARAMETER(ApplyNow);

    // An entry holds one key that serves both directions, so a key for a single direction cannot
    // be represented.
    if (Direction != DOT11_DIR_BOTH) {
        return STATUS_NOT_SUPPORTED;
    }

    irql = KeAcquireSpinLockRaiseToDpc(&device->Lock);
    do {
        status = KeyMappingSlotFind(Slot, PeerAddress, KeyLength != 0, &index);
        if (status != NDIS_STATUS_SUCCESS) {
            // The lookup's status is replaced by one that fits the request: an install fails
            // because the table is full, a deletion because the peer has no key.
            status = KeyLength != 0 ? STATUS_INSUFFICIENT_RESOURCES : NDIS_STATUS_INVALID_DATA;
            break;
        }
        // MacSlotClearKey adjusts KeyMappingCount itself, so the deletion leaves before the
        // counting below; otherwise the key would be subtracted twice.
        if (KeyLength == 0) {
            MacSlotClearKey(Slot, index);
            break;
        }
        entry = &Slot->Keys[index];
        // Remembered before the store, because the count may only follow a real change. With a
        // count of 2, a refused replacement leaves 2, a replacement whose key object cannot be
        // made gives 1, and a new peer's key gives 3.
        wasInUse = entry->InUse;
        // A key-mapping key goes out under key id 0.
        status = KeyStore(Slot, entry, 0, Static, Cipher, KeyLength, Key);
        if (status == NDIS_STATUS_SUCCESS) {
            status = KeyActivate(Slot, entry);
        }
        // A refused replacement keeps the old key; a failed activation has
        // released the entry; a fresh slot that got no key stays free.
        if (!entry->InUse) {
            // Also wipes the address that KeyMappingSlotFind wrote when it reserved the entry.
            KeyEntryRelease(entry);
        }
        if (wasInUse && !entry->InUse && Slot->KeyMappingCount != 0) {
            Slot->KeyMappingCount--;
        } else if (!wasInUse && entry->InUse) {
            Slot->KeyMappingCount++;
        }
    } while (FALSE);
    KeReleaseSpinLock(&device->Lock, irql);
    return status;
}

// ---- Clearing ---------------------------------------------------------------------

_Use_decl_annotations_
VOID MacSlotClearKey(PMAC_SLOT Slot, ULONG Index)
{
    PKEY_ENTRY key;

    if (Index >= KEY_TABLE_SIZE) {
        return;
    }
    key = &Slot->Keys[Index];
    // Counted before the release, which zeroes InUse. Only key-mapping entries are counted, so
    // clearing a default key leaves the number alone.
    if (Index >= KEY_MAPPING_FIRST && key->InUse && Slot->KeyMappingCount != 0) {
        Slot->KeyMappingCount--;
    }
    KeyEntryRelease(key);
}

// Expects the device lock held, as MacSlotSetCipher does, and must not take it itself. Static keys
// are released too, unlike in MacSlotReleaseStaleKeys.
_Use_decl_annotations_
VOID MacSlotClearKeys(PMAC_SLOT Slot)
{
    ULONG i;

    for (i = 0; i < KEY_TABLE_SIZE; i++) {
        MacSlotClearKey(Slot, i);
    }
    for (i = 0; i < PEER_TABLE_SIZE; i++) {
        PeerReleaseGroupKeys(&Slot->Peers[i], FALSE);
    }
    PeerReleaseGroupKeys(&Slot->GroupPeer, FALSE);
    PeerReleaseGroupKeys(&Slot->AddressedGroupPeer, FALSE);
}

_Use_decl_annotations_
VOID MacSlotReleaseStaleKeys(PMAC_SLOT Slot, BOOLEAN ApplyNow)
{
    KIRQL irql;
    ULONG i;

    UNREFERENCED_PARAMETER(ApplyNow);

    irql = KeAcquireSpinLockRaiseToDpc(&Slot->Device->Lock);
    for (i = 0; i < KEY_TABLE_SIZE; i++) {
        // Goes through MacSlotClearKey rather than releasing directly, so that KeyMappingCount
        // follows. Static keys stay installed.
        if (Slot->Keys[i].InUse && !Slot->Keys[i].Static) {
            MacSlotClearKey(Slot, i);
        }
    }
    for (i = 0; i < PEER_TABLE_SIZE; i++) {
        if ((Slot->Peers[i].Flags & PEER_FLAG_ACTIVE) != 0) {
            PeerReleaseGroupKeys(&Slot->Peers[i], TRUE);
        }
    }
    PeerReleaseGroupKeys(&Slot->GroupPeer, TRUE);
    PeerReleaseGroupKeys(&Slot->AddressedGroupPeer, TRUE);
    KeReleaseSpinLock(&Slot->Device->Lock, irql);
}

// ---- Lookups ------------------------------------------------------------------------

_Use_decl_annotations_
BOOLEAN MacSlotFindKeyPeer(PMAC_SLOT Slot, const UCHAR *Address)
{
    ULONG seen = 0;
    ULONG i;

    // The count ends the search early: once that many used entries have been passed, no further
    // one can match. With a count of 1 and another peer in the first mapping entry, seen becomes 1
    // and the loop stops. This relies on KeyMappingCount never falling below the number of entries
    // in use.
    for (i = KEY_MAPPING_FIRST; i < KEY_TABLE_SIZE && seen < Slot->KeyMappingCount; i++) {
        if (!Slot->Keys[i].InUse) {
            continue;
        }
        if (NdisEqualMemory(Slot->Keys[i].PeerAddress, Address, 6)) {
            return TRUE;
        }
        seen++;
    }
    return FALSE;
}

// The returned pointer is protected only by the device lock, so the caller pins the entry before
// letting go of it. A group lookup ignores Peer, and a lookup for a single peer ignores KeyId,
// since each peer has one mapping key.
_Use_decl_annotations_
PKEY_ENTRY MacSlotFindCcmpKey(PMAC_SLOT Slot, const UCHAR *Peer, BOOLEAN GroupAddressed, UCHAR KeyId)
{
    PKEY_ENTRY key;
    ULONG index;

    if (GroupAddressed) {
        // The remainder keeps any key id inside the array. The key installed with the all-zero
        // address is preferred; the addressed one serves only when that is not ready.
        key = &Slot->GroupPeer.GroupKeys[KeyId % PEER_GROUP_KEY_COUNT];
        if (KeyEntryIsCcmpReady(key)) {
            return key;
        }
        key = &Slot->AddressedGroupPeer.GroupKeys[KeyId % PEER_GROUP_KEY_COUNT];
        return KeyEntryIsCcmpReady(key) ? key : NULL;
    }
    if (KeyMappingSlotFind(Slot, Peer, FALSE, &index) != NDIS_STATUS_SUCCESS) {
        return NULL;
    }
    key = &Slot->Keys[index];
    return KeyEntryIsCcmpReady(key) ? key : NULL;
}

_Use_decl_annotations_
PPEER_ENTRY PeerFind(PMAC_SLOT Slot, const UCHAR *Address, BOOLEAN Allocate)
{
    ULONG i;

    // The active entries are all searched before a free one is taken. If entry 0 is free and entry
    // 1 holds the address, entry 1 is returned and no duplicate appears in entry 0. NULL means not
    // found or, with Allocate, a full table.
    for (i = 0; i < PEER_TABLE_SIZE; i++) {
        if ((Slot->Peers[i].Flags & PEER_FLAG_ACTIVE) != 0 && NdisEqualMemory(Slot->Peers[i].Address, Address, 6)) {
            return &Slot->Peers[i];
        }
    }
    if (!Allocate) {
        return NULL;
    }
    for (i = 0; i < PEER_TABLE_SIZE; i++) {
        if ((Slot->Peers[i].Flags & PEER_FLAG_ACTIVE) == 0) {
            NdisMoveMemory(Slot->Peers[i].Address, Address, 6);
            Slot->Peers[i].Flags |= PEER_FLAG_ACTIVE;
            Slot->PeerCount++;
            return &Slot->Peers[i];
        }
    }
    return NULL;
}

_Use_decl_annotations_
VOID PeerRemove(PMAC_SLOT Slot, PPEER_ENTRY Peer)
{
    // Removing an inactive entry does nothing, so a repeated call cannot lower PeerCount twice.
    // The address stays in the entry, but PeerFind compares addresses of active entries only.
    if ((Peer->Flags & PEER_FLAG_ACTIVE) == 0) {
        return;
    }
    Peer->Flags &= (UCHAR)~PEER_FLAG_ACTIVE;
    Peer->AssociationId = 0;
    if (Slot->PeerCount != 0) {
        Slot->PeerCount--;
    }
}
