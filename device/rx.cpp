// Receive engine: the descriptor pool, the ordered receive routine,
// validation and security stripping, the MAC slot match, reassembly, and the
// indications handed up through the arbiter and given back.
#include "device/rx.h"

#include "device/ccmp.h"
#include "device/device.h"
#include "device/usb_link.h"
#include "driver/dot11_frame.h"
#include "driver/pool_tags.h"
#include "port/dot11_ie.h"
#include "sharing/proxy_send.h"

// Frames move from the pool through validation to an ordered hand-up. RxProcessFrame first
// validates and deciphers a frame on the processor its read completed on, then files it by read
// number in the pending list. One processor at a time, marked by Processing, takes frames off that
// list in order, checks the packet number, reassembles and indicates. The reassembly table,
// LastHit and the expiry countdown are therefore used without a lock, while the lists and counts
// are guarded by the device lock. A descriptor belongs to one holder at a time: the pool, the
// pending list, a reassembly entry or, inside that entry, a lent indication.
#define RX_FCS_LENGTH           4
#define RX_MIN_FRAME_LENGTH     10      // frame control, duration, Address 1
#define RX_SECURITY_MIN         4       // the IV of WEP, TKIP or CCMP comes first
#define RX_WEP_IV_LENGTH        4
#define RX_WEP_ICV_LENGTH       4
// Three IV bytes followed by the longest key. RxDecryptWep refuses a longer key before it copies
// one into a seed of this size.
#define RX_WEP_SEED_LENGTH      (3 + KEY_MAX_LENGTH)
#define RX_KEY_ID_SHIFT         6       // key id: bits 6-7 of the fourth security-header byte

// Results of adding a fragment to an entry.
#define RX_FRAGMENT_DUPLICATE   NDIS_STATUS_NOT_ACCEPTED
// A refusal costs the whole entry, whereas a duplicate costs only the descriptor that repeated a
// fragment. RxReassemble relies on the two being distinct.
#define RX_FRAGMENT_REFUSED     STATUS_UNSUCCESSFUL
#define RX_FRAGMENT_MORE        NDIS_STATUS_PENDING
#define RX_FRAGMENT_COMPLETE    NDIS_STATUS_SUCCESS

// Frame Control is little-endian on the air and is assembled byte by byte: 08 42 gives 0x4208, a
// data frame with From DS and Protected set. Header must point at the current header, which moves
// when security is stripped.
static USHORT RxFrameControl(_In_ const RX_DESCRIPTOR *Descriptor)
{
    return (USHORT)(Descriptor->Header[0] | ((USHORT)Descriptor->Header[1] << 8));
}

// The MAC header length every frame of this frame control must hold: 24 for
// management and data frames, 30 with both DS bits, the subtype's own length
// for control frames and 10 for type 3 (QoS Control is not handled).
static ULONG RxHeaderLength(_In_ USHORT FrameControl)
{
    ULONG length;

    switch (Dot11FcType(FrameControl)) {
    case DOT11_FC_TYPE_MANAGEMENT:
    case DOT11_FC_TYPE_DATA:
        return (Dot11FcToDs(FrameControl) && Dot11FcFromDs(FrameControl)) ? DOT11_HEADER_LENGTH_4ADDR
                                                                            : DOT11_HEADER_LENGTH_3ADDR;
    case DOT11_FC_TYPE_CONTROL:
        length = Dot11HeaderLength(FrameControl);
        // Ten bytes is the floor because even the shortest accepted frame must reach the end of
        // Address 1, whatever length the subtype reports.
        return length > RX_MIN_FRAME_LENGTH ? length : RX_MIN_FRAME_LENGTH;
    default:
        return RX_MIN_FRAME_LENGTH;
    }
}

// Clock ticks, not milliseconds. Expiry times are formed by adding ReassemblyLifetime to this
// value, so that lifetime has to be in ticks as well.
static ULONGLONG RxTickCount(VOID)
{
    LARGE_INTEGER ticks;

    KeQueryTickCount(&ticks);
    return (ULONGLONG)ticks.QuadPart;
}

// ---- Pool ---------------------------------------------------------------------------

static VOID RxDescriptorReset(_Inout_ PRX_DESCRIPTOR Descriptor)
{
    // Stripping and trimming move Header into the buffer, so it goes back to the start here. A
    // stale key, slot or generation would otherwise be taken for the next frame's, since
    // RxMatchMacSlot keeps a slot that is already set.
    Descriptor->Header = Descriptor->Buffer;
    Descriptor->Length = 0;
    Descriptor->ReceiveFlags = 0;
    // Only the bits in the mask are per-frame state; the others survive the trip through the pool.
    Descriptor->FrameFlags &= (UCHAR)~RX_FRAME_FLAGS_MASK;
    Descriptor->PhyId = DOT11_PHY_ID_ANY;
    Descriptor->Channel = 0;
    Descriptor->MacSlot = NULL;
    Descriptor->Key = NULL;
    Descriptor->Pn = 0;
    Descriptor->KeyGeneration = 0;
    Descriptor->Status = NDIS_STATUS_SUCCESS;
}

// Moves every descriptor of List to the free list. Device lock held or the
// reader stopped.
static VOID RxMoveToFree(_Inout_ PRX_ENGINE Rx, _Inout_ PLIST_ENTRY List)
{
    while (!IsListEmpty(List)) {
        InsertTailList(&Rx->FreeList, RemoveHeadList(List));
        Rx->FreeCount++;
    }
}

// Frees every reassembly entry still in the table, with its descriptors.
static VOID RxFreeTable(_In_ PDEVICE_CONTEXT Device);

_Use_decl_annotations_
NDIS_STATUS RxStart(PDEVICE_CONTEXT Device)
{
    PRX_ENGINE rx = &Device->Rx;
    PRX_DESCRIPTOR descriptor;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    ULONG i;

    PAGED_CODE();

    // The lists, counts and lookasides are ready before the first allocation, because a failure
    // further down ends in RxStop, which walks all of them.
    InitializeListHead(&rx->FreeList);
    InitializeListHead(&rx->OverflowList);
    InitializeListHead(&rx->PendingList);
    KeInitializeSpinLock(&rx->ReadLock);
    rx->Allocated = 0;
    rx->FreeCount = 0;
    rx->OverflowCount = 0;
    rx->TableCount = 0;
    rx->LastHit = NULL;
    rx->ExpiryCountdown = 0;
    // Both counters start together: RxTakeReady hands out nothing until the descriptor numbered
    // NextSequence has been filed.
    rx->ReadSequence = 0;
    rx->NextSequence = 0;
    rx->Processing = FALSE;
    NdisInitializeNPagedLookasideList(&rx->DescriptorLookaside, NULL, NULL, 0, sizeof(RX_DESCRIPTOR),
                                      POOL_TAG_DEVICE, 0);
    NdisInitializeNPagedLookasideList(&rx->EntryLookaside, NULL, NULL, 0, sizeof(REASSEMBLY_ENTRY),
                                      POOL_TAG_DEVICE, 0);
    // From here on RxStop has something to undo; while this is FALSE it returns at once.
    rx->LookasidesReady = TRUE;

    for (i = 0; i < Device->RegistrySettings.ReceiveBuffers; i++) {
        descriptor = (PRX_DESCRIPTOR)NdisAllocateFromNPagedLookasideList(&rx->DescriptorLookaside);
        if (descriptor == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        NdisZeroMemory(descriptor, sizeof(RX_DESCRIPTOR));
        // The fragment record lives inside the descriptor, so it needs no allocation of its own
        // and stays valid exactly as long as the descriptor does.
        descriptor->Fragment = &descriptor->FragmentRecord;
        descriptor->FragmentRecord.Descriptor = descriptor;
        descriptor->Device = Device;
        if (NdisAllocateMemoryWithTag((PVOID *)&descriptor->Buffer, RX_BUFFER_SIZE, POOL_TAG_PORT) !=
            NDIS_STATUS_SUCCESS) {
            // This descriptor is not on the free list yet, so RxStop would not find it; it has to
            // be freed here.
            NdisFreeToNPagedLookasideList(&rx->DescriptorLookaside, descriptor);
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        RxDescriptorReset(descriptor);
        rx->Allocated++;
        rx->FreeCount++;
        InsertTailList(&rx->FreeList, &descriptor->Link);
    }
    // A short pool is accepted once it reaches the lower bound. With a bound of 16, for example, a
    // failure after 20 descriptors still starts the engine, and a failure after 10 does not.
    if (status != NDIS_STATUS_SUCCESS && rx->Allocated >= Device->RegistrySettings.NumRxBuffersLowerBase) {
        status = NDIS_STATUS_SUCCESS;
    }
    // The reader starts last, because completed reads need the pool, the lists and the counters in
    // their initial state.
    if (status == NDIS_STATUS_SUCCESS && !NT_SUCCESS(UsbLinkStartReader(&Device->UsbLink))) {
        status = STATUS_UNSUCCESSFUL;
    }
    // One cleanup path serves both a pool that is too small and a reader that did not start.
    // RxStop frees what was allocated and deletes the lookasides.
    if (status != NDIS_STATUS_SUCCESS) {
        RxStop(Device);
    }
    return status;
}

// Gathers every descriptor on the free list and then frees them from there. Descriptors lent out
// in indications are on none of these lists, so they must have come back before this runs: their
// return uses the device lock, the lists and the lookasides torn down here.
_Use_decl_annotations_
VOID RxStop(PDEVICE_CONTEXT Device)
{
    PRX_ENGINE rx = &Device->Rx;
    PRX_DESCRIPTOR descriptor;

    PAGED_CODE();

    if (!rx->LookasidesReady) {
        return;
    }
    // The reader stops before anything is moved. The lists are then changed without the device
    // lock, which is sound only when no read can complete any more.
    UsbLinkStopReader(&Device->UsbLink);
    RxMoveToFree(rx, &rx->OverflowList);
    rx->OverflowCount = 0;
    RxMoveToFree(rx, &rx->PendingList);
    // Entries give their descriptors back through RxDescriptorReturn. No more than ReceiveBuffers
    // were allocated, so the free list still has room for each one and the loop below finds it
    // there.
    RxFreeTable(Device);
    while (!IsListEmpty(&rx->FreeList)) {
        descriptor = CONTAINING_RECORD(RemoveHeadList(&rx->FreeList), RX_DESCRIPTOR, Link);
        NdisFreeMemory(descriptor->Buffer, 0, 0);
        NdisFreeToNPagedLookasideList(&rx->DescriptorLookaside, descriptor);
        rx->Allocated--;
    }
    rx->FreeCount = 0;
    // A lookaside list may be deleted only after its blocks have been given back, which the table
    // walk and the loop above have done.
    NdisDeleteNPagedLookasideList(&rx->EntryLookaside);
    NdisDeleteNPagedLookasideList(&rx->DescriptorLookaside);
    rx->LookasidesReady = FALSE;
}

_Use_decl_annotations_
PRX_DESCRIPTOR RxDescriptorGet(PDEVICE_CONTEXT Device)
{
    PRX_ENGINE rx = &Device->Rx;
    PRX_DESCRIPTOR descriptor = NULL;

    // The AtDpcLevel form does not raise the IRQL, so the caller must already run at
    // DISPATCH_LEVEL, and must not hold the device lock, which is not recursive.
    KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    if (!IsListEmpty(&rx->FreeList)) {
        descriptor = CONTAINING_RECORD(RemoveHeadList(&rx->FreeList), RX_DESCRIPTOR, Link);
        rx->FreeCount--;
    }
    // Tops the free list up from the overflow list, moving both counts with each descriptor so
    // that they keep matching the lists.
    while (rx->FreeCount < Device->RegistrySettings.ReceiveBuffers && !IsListEmpty(&rx->OverflowList)) {
        InsertTailList(&rx->FreeList, RemoveHeadList(&rx->OverflowList));
        rx->OverflowCount--;
        rx->FreeCount++;
    }
    KeReleaseSpinLockFromDpcLevel(&Device->Lock);
    if (descriptor != NULL) {
        descriptor->Header = descriptor->Buffer;
    }
    return descriptor;
}

// Takes over a descriptor that nobody else refers to any more. AtDispatch must tell the truth
// about the current IRQL, as it selects the lock call that leaves the IRQL alone. The device lock
// must not be held by the caller.
_Use_decl_annotations_
VOID RxDescriptorReturn(PDEVICE_CONTEXT Device, PRX_DESCRIPTOR Descriptor, BOOLEAN AtDispatch)
{
    PRX_ENGINE rx = &Device->Rx;
    KIRQL irql = DISPATCH_LEVEL;

    // The reset runs outside the lock because the caller is still the only holder; once linked
    // below, another processor may take the descriptor at once.
    RxDescriptorReset(Descriptor);
    if (AtDispatch) {
        KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    } else {
        irql = KeAcquireSpinLockRaiseToDpc(&Device->Lock);
    }
    if (rx->FreeCount < Device->RegistrySettings.ReceiveBuffers) {
        InsertTailList(&rx->FreeList, &Descriptor->Link);
        rx->FreeCount++;
    } else {
        InsertTailList(&rx->OverflowList, &Descriptor->Link);
        rx->OverflowCount++;
    }
    if (AtDispatch) {
        KeReleaseSpinLockFromDpcLevel(&Device->Lock);
    } else {
        KeReleaseSpinLock(&Device->Lock, irql);
    }
}

// ---- Reassembly entries ---------------------------------------------------------

static PREASSEMBLY_ENTRY ReassemblyEntryAllocate(_In_ PDEVICE_CONTEXT Device)
{
    PREASSEMBLY_ENTRY entry = (PREASSEMBLY_ENTRY)NdisAllocateFromNPagedLookasideList(&Device->Rx.EntryLookaside);

    if (entry != NULL) {
        // Zeroing matters: ReassemblyEntryFree and RxAddFragment both read a NULL descriptor
        // pointer as an empty fragment position.
        NdisZeroMemory(entry, sizeof(REASSEMBLY_ENTRY));
        entry->Indication = &entry->IndicationRecord;
        // The indication is part of the entry, and this back pointer is how RxReturnIndications
        // gets from a returned indication to the entry it must free.
        entry->IndicationRecord.Entry = entry;
    }
    return entry;
}

// Returns every descriptor of the entry to the pool and frees the entry.
static VOID ReassemblyEntryFree(_In_ PDEVICE_CONTEXT Device, _In_ PREASSEMBLY_ENTRY Entry, _In_ BOOLEAN AtDispatch)
{
    ULONG i;

    // Walks all positions instead of trusting DescriptorCount. The entry must already be out of
    // the table, and its indication ceases to exist with it.
    for (i = 0; i < RX_MAX_FRAGMENTS; i++) {
        if (Entry->Descriptors[i] != NULL) {
            RxDescriptorReturn(Device, Entry->Descriptors[i], AtDispatch);
        }
    }
    NdisFreeToNPagedLookasideList(&Device->Rx.EntryLookaside, Entry);
}

// Takes the entry out of the table without freeing it, so the caller owns it afterwards. It may be
// used only for an entry that was inserted, since TableIndex is set there.
static VOID ReassemblyTableRemove(_Inout_ PRX_ENGINE Rx, _In_ PREASSEMBLY_ENTRY Entry)
{
    Rx->Table[Entry->TableIndex] = NULL;
    Rx->TableCount--;
    // ReassemblyTableFind reads through LastHit before it searches, so a pointer left here would
    // be followed after the entry is freed.
    if (Rx->LastHit == Entry) {
        Rx->LastHit = NULL;
    }
}

// Drops MSDUs whose remaining fragments did not arrive in time. Runs on the processor that holds
// Processing, without the device lock, because returning the descriptors takes that lock.
static VOID RxExpireReassembly(_In_ PDEVICE_CONTEXT Device)
{
    PRX_ENGINE rx = &Device->Rx;
    ULONGLONG now = RxTickCount();
    // Counts the entries still to be seen, so the walk ends after the last occupied position. It
    // is copied first because removals lower TableCount during the walk.
    ULONG remaining = rx->TableCount;
    PREASSEMBLY_ENTRY entry;
    ULONG i;

    for (i = 0; i < RX_REASSEMBLY_SLOTS && remaining != 0; i++) {
        entry = rx->Table[i];
        if (entry == NULL) {
            continue;
        }
        remaining--;
        // The comparison is strict: an entry that expires at tick 1000 survives a pass at 1000 and
        // goes in a pass at 1001.
        if (entry->Expiry < now) {
            ReassemblyTableRemove(rx, entry);
            ReassemblyEntryFree(Device, entry, TRUE);
        }
    }
}

static VOID RxFreeTable(PDEVICE_CONTEXT Device)
{
    PRX_ENGINE rx = &Device->Rx;
    PREASSEMBLY_ENTRY entry;
    ULONG i;

    for (i = 0; i < RX_REASSEMBLY_SLOTS; i++) {
        entry = rx->Table[i];
        if (entry != NULL) {
            ReassemblyTableRemove(rx, entry);
            ReassemblyEntryFree(Device, entry, FALSE);
        }
    }
}

// Puts an entry in the first empty position and starts its lifetime. The time is set once and
// later fragments do not extend it. On failure the entry still belongs to the caller.
static NDIS_STATUS ReassemblyTableInsert(_In_ PDEVICE_CONTEXT Device, _In_ PREASSEMBLY_ENTRY Entry)
{
    PRX_ENGINE rx = &Device->Rx;
    ULONG i;

    // When the table is within two entries of full, timed-out ones are cleared out first, without
    // waiting for the periodic pass.
    if (rx->TableCount >= RX_REASSEMBLY_SLOTS - 2) {
        RxExpireReassembly(Device);
    }
    for (i = 0; i < RX_REASSEMBLY_SLOTS; i++) {
        if (rx->Table[i] == NULL) {
            rx->Table[i] = Entry;
            Entry->TableIndex = (USHORT)i;
            rx->TableCount++;
            Entry->Expiry = RxTickCount() + Device->ReassemblyLifetime;
            rx->LastHit = Entry;
            return NDIS_STATUS_SUCCESS;
        }
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Sequence numbers are counted by each transmitter for itself, so both values must agree. NULL is
// allowed, which lets callers pass an empty position or an unset LastHit directly.
static BOOLEAN ReassemblyEntryMatches(_In_opt_ const REASSEMBLY_ENTRY *Entry, _In_ USHORT SequenceNumber,
                                      _In_reads_(6) const UCHAR *Transmitter)
{
    return (BOOLEAN)(Entry != NULL && Entry->SequenceNumber == SequenceNumber &&
                     NdisEqualMemory(Entry->Transmitter, Transmitter, DOT11_ADDRESS_LENGTH));
}

static PREASSEMBLY_ENTRY ReassemblyTableFind(_Inout_ PRX_ENGINE Rx, _In_ USHORT SequenceNumber,
                                             _In_reads_(6) const UCHAR *Transmitter)
{
    ULONG i;

    if (Rx->TableCount == 0) {
        return NULL;
    }
    // Fragments of one MSDU tend to arrive back to back, so the entry used last is tried before
    // the whole table is searched.
    if (ReassemblyEntryMatches(Rx->LastHit, SequenceNumber, Transmitter)) {
        return Rx->LastHit;
    }
    for (i = 0; i < RX_REASSEMBLY_SLOTS; i++) {
        if (ReassemblyEntryMatches(Rx->Table[i], SequenceNumber, Transmitter)) {
            Rx->LastHit = Rx->Table[i];
            return Rx->Table[i];
        }
    }
    return NULL;
}

// ---- Security ----------------------------------------------------------------------

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320), four bits at a time.
static ULONG RxCrc32(_In_reads_bytes_(Length) const UCHAR *Data, _In_ ULONG Length)
{
    static const ULONG nibbles[16] = {
        0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
        0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
    };
    ULONG crc = 0xFFFFFFFF;
    ULONG i;

    for (i = 0; i < Length; i++) {
        // Each byte takes two table steps, low four bits first, which gives the same result as the
        // bitwise TxCrc32 of the send path. With no input the loop is skipped and the result is 0,
        // the ICV of an empty WEP body.
        crc ^= Data[i];
        crc = (crc >> 4) ^ nibbles[crc & 0xF];
        crc = (crc >> 4) ^ nibbles[crc & 0xF];
    }
    return ~crc;
}

// The slot whose keys decipher a frame from Transmitter: the claimed slot
// holding a key-mapping key for it, else slot 1.
static PMAC_SLOT RxSecuritySlot(_In_ PDEVICE_CONTEXT Device, _In_reads_(6) const UCHAR *Transmitter)
{
    // Slot 1 is the fallback, so group keys and default keys are looked up there when no slot has
    // a key-mapping key for the transmitter.
    PMAC_SLOT slot = &Device->MacSlots[MAC_SLOT_STATION];
    ULONG i;

    // The key tables change under the device lock.
    KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    for (i = 0; i < MAC_SLOT_COUNT; i++) {
        if ((Device->MacSlots[i].Flags & MAC_SLOT_CLAIMED) != 0 &&
            MacSlotFindKeyPeer(&Device->MacSlots[i], Transmitter)) {
            slot = &Device->MacSlots[i];
            break;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&Device->Lock);
    return slot;
}

// Software CCMP for a data frame of a slot under RSNA or RSNA-PSK; *Taken
// says a key was found. The descriptor records the key, its slot, the PN and
// the outcome. The frame holds at least its header and 4 bytes.
static NDIS_STATUS RxDecryptCcmp(_In_ PDEVICE_CONTEXT Device, _Inout_ PRX_DESCRIPTOR Descriptor, _In_ PMAC_SLOT Slot,
                                 _In_ ULONG HeaderLength, _Out_ PBOOLEAN Taken)
{
    PUCHAR frame = Descriptor->Header;
    const UCHAR *ccmp = frame + HeaderLength;
    BOOLEAN group = (BOOLEAN)((frame[DOT11_ADDRESS1_OFFSET] & 0x01) != 0);
    PKEY_ENTRY key;
    NDIS_STATUS status;

    *Taken = FALSE;
    // Leaving Taken FALSE is not an error: it tells RxStripSecurity to try WEP instead.
    if (!Dot11FcIsData(RxFrameControl(Descriptor)) ||
        (Slot->AuthAlgorithm != DOT11_AUTH_ALGO_RSNA && Slot->AuthAlgorithm != DOT11_AUTH_ALGO_RSNA_PSK)) {
        return NDIS_STATUS_SUCCESS;
    }
    KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    // The lookup goes by transmitter, Address 2, while the group flag comes from the receiver,
    // Address 1. Reading the key id in the fourth security byte relies on the length check in
    // RxStripSecurity.
    key = MacSlotFindCcmpKey(Slot, frame + DOT11_ADDRESS2_OFFSET, group, (UCHAR)(ccmp[3] >> CCMP_KEY_ID_SHIFT));
    if (key == NULL) {
        KeReleaseSpinLockFromDpcLevel(&Device->Lock);
        return NDIS_STATUS_SUCCESS;
    }
    *Taken = TRUE;
    Descriptor->Key = key;
    // The generation is recorded under the same lock hold as the lookup. RxAcceptPn and
    // RxAddFragment compare it later to notice that the entry has since been given another key.
    Descriptor->KeyGeneration = key->Generation;
    Descriptor->MacSlot = key->MacSlot != NULL ? key->MacSlot : Slot;
    // Deciphered outside the lock, so that the reads in flight decipher on
    // their processors at once; the key stays as it is meanwhile.
    KeyEntryPin(key);
    KeReleaseSpinLockFromDpcLevel(&Device->Lock);
    status = CcmpDecryptFrame(key, frame, Descriptor->Length);
    KeyEntryUnpin(key);

    // Only four security bytes are guaranteed so far, and the packet number needs all eight. Bytes
    // 2 and 3 are not part of it: 01 02 00 20 03 04 05 06 gives 0x060504030201.
    if (Descriptor->Length >= HeaderLength + CCMP_HEADER_LENGTH) {
        Descriptor->Pn = (ULONGLONG)ccmp[0] | ((ULONGLONG)ccmp[1] << 8) | ((ULONGLONG)ccmp[4] << 16) |
                         ((ULONGLONG)ccmp[5] << 24) | ((ULONGLONG)ccmp[6] << 32) | ((ULONGLONG)ccmp[7] << 40);
    }
    // Set even when deciphering failed. The failure travels in the returned status, and
    // RxHandleFrame drops such a frame before its packet number is counted.
    Descriptor->ReceiveFlags |= RX_FLAG_SOFTWARE_CCMP;
    if (group) {
        Descriptor->FrameFlags |= RX_FRAME_GROUP;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        Descriptor->ReceiveFlags |= RX_FLAG_DECRYPT_FAILED;
    }
    return status;
}

static BOOLEAN RxIsWepCipher(_In_ ULONG Cipher)
{
    return (BOOLEAN)(Cipher == DOT11_CIPHER_ALGO_WEP40 || Cipher == DOT11_CIPHER_ALGO_WEP104);
}

// WEP for a data or authentication frame of a slot under open system or
// shared key with a WEP cipher: the slot's default key at the IV's key id
// deciphers the body and the ICV, whose CRC-32 must match. *Taken says a key
// was found.
static NDIS_STATUS RxDecryptWep(_In_ PDEVICE_CONTEXT Device, _Inout_ PRX_DESCRIPTOR Descriptor, _In_ PMAC_SLOT Slot,
                                _In_ ULONG HeaderLength, _Out_ PBOOLEAN Taken)
{
    USHORT frameControl = RxFrameControl(Descriptor);
    PUCHAR frame = Descriptor->Header;
    PUCHAR body = frame + HeaderLength + RX_WEP_IV_LENGTH;
    UCHAR seed[RX_WEP_SEED_LENGTH];
    BCRYPT_KEY_HANDLE rc4 = NULL;
    PKEY_ENTRY key;
    ULONG seedLength;
    ULONG bodyLength;
    ULONG done = 0;
    ULONG icv;
    NTSTATUS status;

    *Taken = FALSE;
    if (!Dot11FcIsData(frameControl) &&
        !Dot11FcIs(frameControl, DOT11_FC_TYPE_MANAGEMENT, DOT11_FC_SUBTYPE_AUTHENTICATION)) {
        return NDIS_STATUS_SUCCESS;
    }
    if ((Slot->AuthAlgorithm != DOT11_AUTH_ALGO_80211_OPEN && Slot->AuthAlgorithm != DOT11_AUTH_ALGO_80211_SHARED_KEY) ||
        (!RxIsWepCipher(Slot->UnicastCipher) && !RxIsWepCipher(Slot->MulticastCipher)) ||
        Device->Rc4AlgorithmHandle == NULL) {
        return NDIS_STATUS_SUCCESS;
    }
    KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    // Shifting a byte right by six leaves 0 to 3, so the index stays within the four default keys;
    // an IV byte of 0x80 selects key 2.
    key = &Slot->Keys[frame[HeaderLength + 3] >> RX_KEY_ID_SHIFT];
    if (!key->InUse || !RxIsWepCipher(key->Cipher) || key->Length == 0 || key->Length > KEY_MAX_LENGTH) {
        KeReleaseSpinLockFromDpcLevel(&Device->Lock);
        return NDIS_STATUS_SUCCESS;
    }
    // The seed is copied while the lock is held, so the key may change or be released afterwards
    // without disturbing this frame. That is why no pin is taken here, unlike in RxDecryptCcmp.
    NdisMoveMemory(seed, frame + HeaderLength, 3);
    NdisMoveMemory(seed + 3, key->Key, key->Length);
    seedLength = 3 + key->Length;
    Descriptor->Key = key;
    Descriptor->KeyGeneration = key->Generation;
    Descriptor->MacSlot = Slot;
    KeReleaseSpinLockFromDpcLevel(&Device->Lock);

    *Taken = TRUE;
    // The caller has checked for the IV only, so the ICV is checked here; otherwise the
    // subtraction of its length further down could wrap.
    if (Descriptor->Length < HeaderLength + RX_WEP_IV_LENGTH + RX_WEP_ICV_LENGTH) {
        NdisZeroMemory(seed, sizeof(seed));
        return NDIS_STATUS_INVALID_PACKET;
    }
    bodyLength = Descriptor->Length - HeaderLength - RX_WEP_IV_LENGTH;
    // With no key object supplied, BCrypt allocates one for this key. Frames being validated on
    // several processors at once therefore share no buffer.
    status = BCryptGenerateSymmetricKey(Device->Rc4AlgorithmHandle, &rc4, NULL, 0, seed, seedLength, 0);
    // The seed contains the WEP key and is wiped on each path as soon as it is no longer needed.
    NdisZeroMemory(seed, sizeof(seed));
    if (NT_SUCCESS(status)) {
        status = BCryptDecrypt(rc4, body, bodyLength, NULL, NULL, 0, body, bodyLength, &done, 0);
        BCryptDestroyKey(rc4);
    }
    if (!NT_SUCCESS(status) || done != bodyLength) {
        return STATUS_UNSUCCESSFUL;
    }
    // The deciphered text ends in the ICV, stored low byte first. Of a 100-byte frame with a
    // 24-byte header, 72 bytes are deciphered: 68 of body, covered by the CRC, and 4 of ICV.
    bodyLength -= RX_WEP_ICV_LENGTH;
    icv = (ULONG)body[bodyLength] | ((ULONG)body[bodyLength + 1] << 8) | ((ULONG)body[bodyLength + 2] << 16) |
          ((ULONG)body[bodyLength + 3] << 24);
    if (RxCrc32(body, bodyLength) != icv) {
        return STATUS_UNSUCCESSFUL;
    }
    return NDIS_STATUS_SUCCESS;
}

// Tries CCMP, then WEP, and closes the gap left by the security header by moving the MAC header up
// against the body. The body stays where it was deciphered. A frame that neither cipher takes
// passes through unchanged.
static NDIS_STATUS RxStripSecurity(_In_ PDEVICE_CONTEXT Device, _Inout_ PRX_DESCRIPTOR Descriptor)
{
    USHORT frameControl = RxFrameControl(Descriptor);
    ULONG headerLength;
    ULONG minimum;
    ULONG advance;
    ULONG trailer;
    PMAC_SLOT slot;
    BOOLEAN taken;
    NDIS_STATUS status;

    if (!Dot11FcIsProtected(frameControl)) {
        Descriptor->FrameFlags &= (UCHAR)~RX_FRAME_PROTECTED;
        return NDIS_STATUS_SUCCESS;
    }
    headerLength = (Dot11FcToDs(frameControl) && Dot11FcFromDs(frameControl)) ? DOT11_HEADER_LENGTH_4ADDR
                                                                               : DOT11_HEADER_LENGTH_3ADDR;
    // The frame type is not considered here, so any protected frame under 28 bytes is refused, or
    // under 34 with both DS bits set. This makes the reads of Address 2 and the key id byte valid.
    if (Descriptor->Length < headerLength + RX_SECURITY_MIN) {
        return NDIS_STATUS_INVALID_PACKET;
    }
    // The header bit is cleared further down, so this flag is what later tells RxAddFragment and
    // RxBuildIndication that the frame arrived protected.
    Descriptor->FrameFlags |= RX_FRAME_PROTECTED;

    slot = RxSecuritySlot(Device, Descriptor->Header + DOT11_ADDRESS2_OFFSET);
    status = RxDecryptCcmp(Device, Descriptor, slot, headerLength, &taken);
    if (!taken) {
        status = RxDecryptWep(Device, Descriptor, slot, headerLength, &taken);
    }
    if (!taken) {
        // No routine takes it: it goes on as it came, Protected bit set.
        return NDIS_STATUS_SUCCESS;
    }
    // Protected is in the high byte of Frame Control, hence the shift. It has to be cleared before
    // the header is moved, as the move copies this byte.
    Descriptor->Header[1] &= (UCHAR)~(DOT11_FC_PROTECTED >> 8);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }

    if ((Descriptor->ReceiveFlags & RX_FLAG_SOFTWARE_CCMP) != 0) {
        minimum = headerLength + CCMP_HEADER_LENGTH + CCMP_MIC_LENGTH;
        advance = CCMP_HEADER_LENGTH;
        trailer = CCMP_MIC_LENGTH;
    } else {
        minimum = headerLength + RX_WEP_IV_LENGTH + RX_WEP_ICV_LENGTH;
        advance = RX_WEP_IV_LENGTH;
        trailer = RX_WEP_ICV_LENGTH;
    }
    if (Descriptor->Length < minimum) {
        return NDIS_STATUS_INVALID_PACKET;
    }
    // Source and destination overlap, which RtlMoveMemory permits. For WEP with a 24-byte header,
    // bytes 0-23 move to 4-27, Header advances by 4 and a length of 100 becomes 92.
    RtlMoveMemory(Descriptor->Header + advance, Descriptor->Header, headerLength);
    Descriptor->Header += advance;
    Descriptor->Length -= advance + trailer;
    return NDIS_STATUS_SUCCESS;
}

// ---- Slot match and validation ------------------------------------------------------

static VOID RxMatchMacSlot(_In_ PDEVICE_CONTEXT Device, _Inout_ PRX_DESCRIPTOR Descriptor)
{
    const UCHAR *bssid;
    PMAC_SLOT slot;
    BOOLEAN match;
    ULONG slotsInUse;
    ULONG i;

    // Deciphering has already tied the frame to the slot whose key was used, and that choice
    // stands.
    if (Descriptor->MacSlot != NULL) {
        return;
    }
    // Claims and releases change the count under the device lock while
    // frames arrive.
    KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    slotsInUse = Device->SlotsInUse;
    KeReleaseSpinLockFromDpcLevel(&Device->Lock);
    // Unless all three slots are in use, the station slot receives the frame without any
    // comparison of addresses.
    if (slotsInUse != MAC_SLOT_COUNT) {
        Descriptor->MacSlot = &Device->MacSlots[MAC_SLOT_STATION];
        return;
    }
    bssid = Dot11HeaderBssid(Descriptor->Header, Descriptor->Length);
    // Without a BSSID the slot stays NULL, which RxIndicateEntry takes as an instruction to offer
    // the frame to each slot in use from slot 1 up.
    if (bssid == NULL) {
        return;
    }
    for (i = MAC_SLOT_STATION; i < MAC_SLOT_COUNT; i++) {
        slot = &Device->MacSlots[i];
        // MacSlotSetBssid writes under this lock, so the six bytes cannot change halfway through
        // the comparison.
        KeAcquireSpinLockAtDpcLevel(&Device->Lock);
        match = (BOOLEAN)((slot->Flags & MAC_SLOT_IN_USE) != 0 && (slot->Flags & 0x70) == 0 &&
                          (slot->Bssid[0] & 0x01) == 0 && NdisEqualMemory(slot->Bssid, bssid, DOT11_ADDRESS_LENGTH));
        KeReleaseSpinLockFromDpcLevel(&Device->Lock);
        if (match) {
            Descriptor->MacSlot = slot;
            return;
        }
    }
}

// Validates a frame: its FCS off, at least the header its type needs and at
// most a buffer; the security stripped; its slot chosen.
static NDIS_STATUS RxValidateFrame(_In_ PDEVICE_CONTEXT Device, _Inout_ PRX_DESCRIPTOR Descriptor)
{
    NDIS_STATUS status;

    // The smallest accepted read is 14 bytes, which leaves 10 once the FCS is off. Checking first
    // keeps the subtraction from wrapping and the Frame Control bytes within the frame.
    if (Descriptor->Length < RX_MIN_FRAME_LENGTH + RX_FCS_LENGTH ||
        Descriptor->Length > RX_BUFFER_SIZE) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    Descriptor->Length -= RX_FCS_LENGTH;
    if (Descriptor->Length < RxHeaderLength(RxFrameControl(Descriptor))) {
        return NDIS_STATUS_NOT_ACCEPTED;
    }
    status = RxStripSecurity(Device, Descriptor);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    // Matching comes after stripping, because a slot found through its key takes precedence and
    // because the header has reached its final place by then.
    RxMatchMacSlot(Device, Descriptor);
    return NDIS_STATUS_SUCCESS;
}

// ---- Reassembly ------------------------------------------------------------------------

// Adds fragment Number to an entry. A later fragment must hold the first
// fragment's header, be protected as the first was, under the same key, and
// under CCMP carry the PN after the previous fragment's.
static NDIS_STATUS RxAddFragment(_Inout_ PREASSEMBLY_ENTRY Entry, _In_ PRX_DESCRIPTOR Descriptor, _In_ ULONG Number)
{
    const RX_DESCRIPTOR *first = Entry->Descriptors[0];
    const RX_DESCRIPTOR *previous;
    NDIS_STATUS result;

    // A refused or duplicate descriptor is not stored, so it remains the caller's to return.
    if (Entry->Descriptors[Number] != NULL) {
        return RX_FRAGMENT_DUPLICATE;
    }
    // Fragments are accepted in order only. With fragments 0 and 1 held the count is 2, so number
    // 2 fits and number 3 is refused. This also guarantees that the previous fragment exists for
    // the checks below.
    if (Number > Entry->DescriptorCount) {
        return RX_FRAGMENT_REFUSED;
    }
    if (Number != 0) {
        previous = Entry->Descriptors[Number - 1];
        // The length check lets RxTrimHeaders subtract the header without wrapping. The others
        // stop fragments sent in the clear or under another key from being joined to a protected
        // one; under CCMP, a fragment following PN 41 must carry 42.
        if (Descriptor->Length < RxHeaderLength(RxFrameControl(first)) ||
            (Descriptor->FrameFlags & RX_FRAME_PROTECTED) != (first->FrameFlags & RX_FRAME_PROTECTED) ||
            Descriptor->Key != first->Key || Descriptor->KeyGeneration != first->KeyGeneration ||
            (Descriptor->ReceiveFlags & RX_FLAG_SOFTWARE_CCMP) != (first->ReceiveFlags & RX_FLAG_SOFTWARE_CCMP) ||
            ((Descriptor->ReceiveFlags & RX_FLAG_SOFTWARE_CCMP) != 0 && Descriptor->Pn != previous->Pn + 1)) {
            return RX_FRAGMENT_REFUSED;
        }
    }
    if ((RxFrameControl(Descriptor) & DOT11_FC_MORE_FRAGMENTS) != 0) {
        // Only data frames may announce further fragments, so an entry that waits in the table
        // always begins with a data frame.
        if (!Dot11FcIsData(RxFrameControl(Descriptor))) {
            return RX_FRAGMENT_REFUSED;
        }
        result = RX_FRAGMENT_MORE;
    } else {
        result = RX_FRAGMENT_COMPLETE;
    }
    Entry->Descriptors[Number] = Descriptor;
    Entry->DescriptorCount++;
    return result;
}

// Files the descriptor into reassembly; returns a complete MSDU, or NULL
// when the descriptor waits or was dropped.
static PREASSEMBLY_ENTRY RxReassemble(_In_ PDEVICE_CONTEXT Device, _In_ PRX_DESCRIPTOR Descriptor)
{
    PRX_ENGINE rx = &Device->Rx;
    USHORT frameControl = RxFrameControl(Descriptor);
    const UCHAR *transmitter = Descriptor->Header + DOT11_ADDRESS2_OFFSET;
    PREASSEMBLY_ENTRY entry;
    USHORT sequenceControl = 0;
    USHORT sequenceNumber;
    ULONG number;
    NDIS_STATUS result;

    // Control frames have no Sequence Control field. They keep the value 0 and so count as
    // complete, unfragmented frames.
    if (!Dot11FcIsControl(frameControl)) {
        sequenceControl = (USHORT)(Descriptor->Header[DOT11_SEQUENCE_CONTROL_OFFSET] |
                                   ((USHORT)Descriptor->Header[DOT11_SEQUENCE_CONTROL_OFFSET + 1] << 8));
    }
    // The low four bits are the fragment number and the upper twelve the sequence number: 0x1234
    // is fragment 4 of sequence 0x123.
    number = sequenceControl & 0xF;
    sequenceNumber = (USHORT)(sequenceControl >> 4);

    if (number != 0) {
        entry = ReassemblyTableFind(rx, sequenceNumber, transmitter);
        // A later fragment without a waiting first one cannot be completed, because entries are
        // created for fragment 0 only.
        if (entry == NULL) {
            RxDescriptorReturn(Device, Descriptor, TRUE);
            return NULL;
        }
        result = RxAddFragment(entry, Descriptor, number);
        if (result == RX_FRAGMENT_MORE) {
            return NULL;
        }
        if (result == RX_FRAGMENT_DUPLICATE) {
            RxDescriptorReturn(Device, Descriptor, TRUE);
            return NULL;
        }
        // Complete or refused, the entry leaves the table: a complete one passes to the caller,
        // and a refused one is given up with all it had collected.
        ReassemblyTableRemove(rx, entry);
        if (result == RX_FRAGMENT_COMPLETE) {
            return entry;
        }
        ReassemblyEntryFree(Device, entry, TRUE);
        // The refused fragment was never stored in the entry, so freeing the entry did not return
        // it.
        RxDescriptorReturn(Device, Descriptor, TRUE);
        return NULL;
    }

    entry = ReassemblyEntryAllocate(Device);
    if (entry == NULL) {
        RxDescriptorReturn(Device, Descriptor, TRUE);
        return NULL;
    }
    result = RxAddFragment(entry, Descriptor, 0);
    if (result == RX_FRAGMENT_COMPLETE) {
        return entry;
    }
    if (result == RX_FRAGMENT_MORE) {
        // Transmitter and sequence number are the search key, needed only by an entry that will
        // wait in the table.
        NdisMoveMemory(entry->Transmitter, transmitter, DOT11_ADDRESS_LENGTH);
        entry->SequenceNumber = sequenceNumber;
        if (ReassemblyTableInsert(Device, entry) != NDIS_STATUS_SUCCESS) {
            // The entry already holds the descriptor, so this returns both. Returning the
            // descriptor separately as well would put it on a list twice.
            ReassemblyEntryFree(Device, entry, TRUE);
        }
        return NULL;
    }
    RxDescriptorReturn(Device, Descriptor, TRUE);
    ReassemblyEntryFree(Device, entry, TRUE);
    return NULL;
}

// Removes the 802.11 header of every fragment after the first, by the first
// fragment's header length; every later fragment was checked to hold it.
static VOID RxTrimHeaders(_Inout_ PREASSEMBLY_ENTRY Entry)
{
    USHORT frameControl = RxFrameControl(Entry->Descriptors[0]);
    ULONG trim;
    ULONG i;

    if (Dot11FcIsControl(frameControl) || Dot11FcType(frameControl) == DOT11_FC_TYPE_EXTENSION) {
        trim = RX_MIN_FRAME_LENGTH;
    } else if (Dot11FcToDs(frameControl) && Dot11FcFromDs(frameControl)) {
        trim = DOT11_HEADER_LENGTH_4ADDR;
    } else {
        trim = DOT11_HEADER_LENGTH_3ADDR;
    }
    // The first fragment keeps its header for the whole MSDU. Three fragments of 1024 bytes with
    // 24-byte headers become 1024, 1000 and 1000.
    for (i = 1; i < Entry->DescriptorCount; i++) {
        Entry->Descriptors[i]->Header += trim;
        Entry->Descriptors[i]->Length -= trim;
    }
}

// ---- Indications ----------------------------------------------------------------------

static VOID RxBuildIndication(_Inout_ PREASSEMBLY_ENTRY Entry)
{
    // Fills the indication anew for each slot it is offered to, which also resets Status and Next.
    // Fragment data points straight into the descriptor buffers, so the entry must live until the
    // receiver is done with it.
    PRX_INDICATION indication = Entry->Indication;
    PRX_DESCRIPTOR first = Entry->Descriptors[0];
    PRX_FRAGMENT fragment;
    ULONG i;

    for (i = 0; i < Entry->DescriptorCount; i++) {
        fragment = Entry->Descriptors[i]->Fragment;
        fragment->Owner = indication;
        fragment->Data = Entry->Descriptors[i]->Header;
        fragment->Length = Entry->Descriptors[i]->Length;
        indication->Fragments[i] = fragment;
    }
    indication->FragmentCount = Entry->DescriptorCount;
    NdisZeroMemory(&indication->ReceiveContext, sizeof(indication->ReceiveContext));
    indication->ReceiveContext.uPhyId = DOT11_PHY_ID_ANY;
    indication->ReceiveContext.usNumberOfMPDUsReceived = Entry->DescriptorCount;
    // Signal strength, channel, link quality and protection are those of the first fragment;
    // RxAddFragment has made sure that protection is the same for all.
    indication->ReceiveContext.lRSSI = first->Rssi;
    indication->Status = NDIS_STATUS_SUCCESS;
    indication->Channel = first->Channel;
    indication->LinkQuality = first->LinkQuality;
    indication->Protected = (USHORT)((first->FrameFlags & RX_FRAME_PROTECTED) != 0 ? 1 : 0);
    indication->Next = NULL;
}

// Hands the entry's indication to a claimed slot's proxy. TRUE when it was
// lent (not a copy) and comes back through RxReturnIndications. The claim is
// read and the count raised under the device lock, so that a release, which
// clears the claim under it and then waits for the count, misses no call.
static BOOLEAN MacSlotIndicateReceive(_In_ PDEVICE_CONTEXT Device, _Inout_ PMAC_SLOT Slot,
                                      _Inout_ PREASSEMBLY_ENTRY Entry, _In_ ULONG ReceiveFlags)
{
    BOOLEAN claimed;

    RxBuildIndication(Entry);
    KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    claimed = (BOOLEAN)((Slot->Flags & MAC_SLOT_CLAIMED) != 0 && Slot->Proxy != NULL);
    if (claimed) {
        InterlockedIncrement(&Slot->RxIndicationsOutstanding);
    }
    KeReleaseSpinLockFromDpcLevel(&Device->Lock);
    if (!claimed) {
        return FALSE;
    }
    ArbiterIndicateReceive(Slot->Proxy, Entry->Indication, ReceiveFlags);
    // With the RESOURCES flag the receiver is finished with the data when the call returns, and
    // nothing comes back through RxReturnIndications. The count is therefore lowered here and the
    // entry stays with the caller.
    if ((ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0) {
        InterlockedDecrement(&Slot->RxIndicationsOutstanding);
        return FALSE;
    }
    return TRUE;
}

static VOID RxIndicateEntry(_In_ PDEVICE_CONTEXT Device, _Inout_ PREASSEMBLY_ENTRY Entry, _In_ ULONG ReceiveFlags)
{
    USHORT frameControl;
    PMAC_SLOT slot;
    BOOLEAN lent = FALSE;
    ULONG i;

    // Done once, before the first indication: a second pass would cut body bytes from the later
    // fragments.
    RxTrimHeaders(Entry);
    frameControl = RxFrameControl(Entry->Descriptors[0]);
    slot = Entry->Descriptors[0]->MacSlot;
    // The control port gets its beacons and probe responses in addition to the frame's own slot.
    // The RESOURCES flag keeps the entry here so that it can be indicated again below.
    if (Dot11FcIs(frameControl, DOT11_FC_TYPE_MANAGEMENT, DOT11_FC_SUBTYPE_BEACON) ||
        Dot11FcIs(frameControl, DOT11_FC_TYPE_MANAGEMENT, DOT11_FC_SUBTYPE_PROBE_RESPONSE)) {
        (VOID)MacSlotIndicateReceive(Device, &Device->MacSlots[MAC_SLOT_CONTROL], Entry,
                                     ReceiveFlags | NDIS_RECEIVE_FLAGS_RESOURCES);
    }
    if (slot == NULL) {
        // Several receivers may see the same entry, so none of them may keep it: each indication
        // carries the RESOURCES flag.
        for (i = MAC_SLOT_STATION; i < MAC_SLOT_COUNT; i++) {
            if ((Device->MacSlots[i].Flags & MAC_SLOT_IN_USE) != 0) {
                (VOID)MacSlotIndicateReceive(Device, &Device->MacSlots[i], Entry, ReceiveFlags | NDIS_RECEIVE_FLAGS_RESOURCES);
            }
        }
    } else if (slot != &Device->MacSlots[MAC_SLOT_CONTROL]) {
        // This is the last use of the entry when it is lent, since the port may already have
        // returned it, and had it freed, before the call comes back.
        lent = MacSlotIndicateReceive(Device, slot, Entry, ReceiveFlags);
    }
    if (!lent) {
        ReassemblyEntryFree(Device, Entry, TRUE);
    }
}

// ---- The receive routine ----------------------------------------------------------

// Files a numbered descriptor into the pending list in read order. Device
// lock held.
static VOID RxPendingInsert(_Inout_ PRX_ENGINE Rx, _In_ PRX_DESCRIPTOR Descriptor)
{
    // The search starts at the tail, as a read that completes in order belongs there and needs no
    // steps.
    PLIST_ENTRY before = Rx->PendingList.Blink;

    // The signed difference keeps the order when the counter wraps. Filing 0xFFFFFFFF when 1 is at
    // the tail gives a difference of 2, so the search goes on and 0xFFFFFFFF ends up before 1.
    while (before != &Rx->PendingList &&
           (LONG)(CONTAINING_RECORD(before, RX_DESCRIPTOR, Link)->Sequence - Descriptor->Sequence) > 0) {
        before = before->Blink;
    }
    Descriptor->Link.Flink = before->Flink;
    Descriptor->Link.Blink = before;
    before->Flink->Blink = &Descriptor->Link;
    before->Flink = &Descriptor->Link;
}

// The oldest pending descriptor when it is the next read in the device's
// order, else NULL (an earlier read is still on its way). Device lock held.
static PRX_DESCRIPTOR RxTakeReady(_Inout_ PRX_ENGINE Rx)
{
    PRX_DESCRIPTOR head;

    if (IsListEmpty(&Rx->PendingList)) {
        return NULL;
    }
    head = CONTAINING_RECORD(Rx->PendingList.Flink, RX_DESCRIPTOR, Link);
    // A missing number holds back all later reads until it is filed, so each numbered read has to
    // reach the pending list, a frame that failed validation included.
    if (head->Sequence != Rx->NextSequence) {
        return NULL;
    }
    RemoveHeadList(&Rx->PendingList);
    Rx->NextSequence++;
    return head;
}

// The replay check's second half, in the device's order: a frame deciphered
// under CCMP counts its PN against the key, unless the key was changed or
// released since it deciphered the frame (both give the entry a new
// generation, 0 once released).
static NDIS_STATUS RxAcceptPn(_In_ PDEVICE_CONTEXT Device, _In_ PRX_DESCRIPTOR Descriptor)
{
    PKEY_ENTRY key = Descriptor->Key;
    NDIS_STATUS status;

    if ((Descriptor->ReceiveFlags & RX_FLAG_SOFTWARE_CCMP) == 0) {
        return NDIS_STATUS_SUCCESS;
    }
    KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    // The entry may hold a different key by now, and counting an old packet number against it
    // would disturb the new key's replay state. Comparison and count share one lock hold so that
    // no change slips in between.
    if (key->Generation != Descriptor->KeyGeneration) {
        status = NDIS_STATUS_INVALID_DATA;
    } else {
        status = CcmpAcceptPn(key, Descriptor->Pn);
    }
    KeReleaseSpinLockFromDpcLevel(&Device->Lock);
    return status;
}

// Carries one frame from the packet number check to its indication. With a NULL descriptor only
// the expiry countdown advances, so timed-out entries are also cleared by calls that bring no
// frame.
static VOID RxHandleFrame(_In_ PDEVICE_CONTEXT Device, _In_opt_ PRX_DESCRIPTOR Descriptor)
{
    PRX_ENGINE rx = &Device->Rx;
    PREASSEMBLY_ENTRY complete = NULL;

    if (Descriptor != NULL) {
        // The order of the two tests matters: a frame that failed validation must not advance the
        // key's packet number.
        if (Descriptor->Status != NDIS_STATUS_SUCCESS || RxAcceptPn(Device, Descriptor) != NDIS_STATUS_SUCCESS) {
            RxDescriptorReturn(Device, Descriptor, TRUE);
        } else {
            complete = RxReassemble(Device, Descriptor);
        }
    }
    // The pass runs when the counter is found at 0. With an interval of 3, three calls count down
    // and the fourth runs the pass.
    if (rx->ExpiryCountdown == 0) {
        RxExpireReassembly(Device);
        rx->ExpiryCountdown = RX_EXPIRY_INTERVAL;
    } else {
        rx->ExpiryCountdown--;
    }
    // A complete entry is no longer in the table, so the expiry pass above cannot have freed it.
    if (complete != NULL) {
        RxIndicateEntry(Device, complete, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
    }
}

// May run on several processors at once. Each validates its own frame, but only one at a time goes
// on to the ordered part, and it also handles the frames that the others file meanwhile.
_Use_decl_annotations_
VOID RxProcessFrame(PDEVICE_CONTEXT Device, PRX_DESCRIPTOR Descriptor)
{
    PRX_ENGINE rx = &Device->Rx;
    PRX_DESCRIPTOR taken;

    // Nothing in the validation depends on the order of the frames: it runs
    // here, on the processor the read completed on.
    if (Descriptor != NULL) {
        Descriptor->Status = RxValidateFrame(Device, Descriptor);
    }
    // Filing the descriptor and testing Processing happen in one lock hold. Otherwise the running
    // processor could find the list empty and leave just before the frame is filed, and the frame
    // would wait for the next call.
    KeAcquireSpinLockAtDpcLevel(&Device->Lock);
    if (Descriptor != NULL) {
        RxPendingInsert(rx, Descriptor);
    }
    if (rx->Processing) {
        // The processor running the routine takes this one in its turn.
        KeReleaseSpinLockFromDpcLevel(&Device->Lock);
        return;
    }
    rx->Processing = TRUE;
    taken = RxTakeReady(rx);
    KeReleaseSpinLockFromDpcLevel(&Device->Lock);
    for (;;) {
        // Called without the lock, because handling a frame takes the device lock itself and calls
        // up into the port. The first pass may bring NULL when an earlier read is still missing.
        RxHandleFrame(Device, taken);
        KeAcquireSpinLockAtDpcLevel(&Device->Lock);
        taken = RxTakeReady(rx);
        if (taken == NULL) {
            // Cleared in the same lock hold that found nothing ready, so a processor filing a
            // frame afterwards sees FALSE and takes over the routine.
            rx->Processing = FALSE;
            KeReleaseSpinLockFromDpcLevel(&Device->Lock);
            return;
        }
        KeReleaseSpinLockFromDpcLevel(&Device->Lock);
    }
}

// Takes back a chain of indications lent by MacSlotIndicateReceive to this slot and frees their
// entries. Bit 0 of Flags says that the caller runs at DISPATCH_LEVEL. An empty chain does
// nothing.
_Use_decl_annotations_
VOID RxReturnIndications(PMAC_SLOT Slot, PRX_INDICATION Indications, ULONG Flags)
{
    PRX_INDICATION indication = Indications;
    PRX_INDICATION next;

    while (indication != NULL) {
        // The link is read first because the indication lies inside the entry that is about to be
        // freed.
        next = indication->Next;
        indication->Next = NULL;
        ReassemblyEntryFree(Slot->Device, indication->Entry, (BOOLEAN)((Flags & 1) != 0));
        // Lowered only after the entry is freed. MacSlotRelease waits for this count and then
        // zeroes the slot, so Slot->Device must not be needed for this indication any more.
        InterlockedDecrement(&Slot->RxIndicationsOutstanding);
        indication = next;
    }
}
