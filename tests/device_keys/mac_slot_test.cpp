// The three MAC slots: claims lowest first and what a claimed slot holds;
// release and teardown that leave the other slots' keys in use; the
// association-status hook's bookkeeping as a table.
#include <algorithm>

#include "keys_fixture.h"

namespace keys_test {
namespace {

// Runs the slot, key and status routines against a real device context and reads the outcome from
// slot fields, key lookups and the count of live CNG key blocks in the pool. The key tests install
// keys on several slots, release or delete some, and look up the rest while holding the device
// lock. The status tests are rows of events: StatusBuffer turns each event into raw bytes,
// MacSlotHandleStatus consumes them in order, and the flags, peer count and association id are
// compared after the last one. All rows share one claimed slot, so the loop resets peers and flags
// before each row.
TEST_F(KeysTest, ClaimsComeOutLowestFirstAndAReleasedSlotIsReused)
{
    // Three proxies, which the slots only record.
    UCHAR proxyTokens[4];
    // Indexes 0 to 2 serve the first claims and 3 the reclaimed slot, so a Proxy left over from
    // slot 1's first claim would fail the later comparison.
    auto proxy = [&](int i) { return reinterpret_cast<PHW_PROXY>(&proxyTokens[i]); };
    PMAC_SLOT slots[3];
    for (ULONG i = 0; i < 3; i++) {
        // Port numbers 10, 11 and 12 differ from the indexes 0, 1 and 2, so a claim that stored
        // the index instead would show.
        slots[i] = Claim(10 + i, proxy(i));
        ASSERT_EQ(slots[i], &device_->MacSlots[i]);
        EXPECT_EQ(slots[i]->Proxy, proxy(i));
        EXPECT_EQ(slots[i]->Flags, MAC_SLOT_IN_USE | MAC_SLOT_CLAIMED);
        EXPECT_EQ(slots[i]->PortNumber, 10 + i);
        EXPECT_EQ(slots[i]->Device, device_.get());
        EXPECT_EQ(slots[i]->OperationMode, ULONG(DOT11_OPERATION_MODE_EXTENSIBLE_STATION));
        EXPECT_EQ(Bytes(MacSlotGetAddress(slots[i]), MacSlotGetAddress(slots[i]) + 6),
                  Bytes(kAdapterMac, kAdapterMac + 6));
        EXPECT_EQ(Bytes(MacSlotGetBssid(slots[i]), MacSlotGetBssid(slots[i]) + 6), Bytes(6, 0));
        EXPECT_EQ(slots[i]->UnicastCipher, 0u);
        EXPECT_EQ(slots[i]->PeerCount, 0);
        EXPECT_EQ(slots[i]->KeyMappingCount, 0);
    }
    EXPECT_EQ(device_->SlotsInUse, 3u);

    // Starts out non-null, so the null expected below must have been written by the failing claim
    // itself.
    PMAC_SLOT none = slots[0];
    EXPECT_EQ(MacSlotClaim(device_.get(), &none, nullptr, 99), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(none, nullptr);

    // The middle slot is freed while its neighbours stay claimed, so the next claim has to search
    // for the gap.
    MacSlotRelease(device_.get(), slots[1]);
    // 3 - 1 = 2 also shows that the refused fourth claim was not counted.
    EXPECT_EQ(device_->SlotsInUse, 2u);
    EXPECT_EQ(slots[1]->Flags, 0u);
    EXPECT_EQ(Claim(20, proxy(3)), slots[1]);
    EXPECT_EQ(slots[1]->PortNumber, 20u);
    EXPECT_EQ(slots[1]->Proxy, proxy(3));
    EXPECT_EQ(device_->SlotsInUse, 3u);

    DOT11_CURRENT_OPERATION_MODE mode = {0, DOT11_OPERATION_MODE_EXTENSIBLE_AP};
    EXPECT_EQ(MacSlotSetOperationMode(slots[2], &mode, TRUE), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(slots[2]->OperationMode, ULONG(DOT11_OPERATION_MODE_EXTENSIBLE_AP));
    // Set through slot 2 but read through slot 0: the default key id is shared by the device's
    // slots, not kept apart for each.
    EXPECT_EQ(MacSlotSetDefaultKeyId(slots[2], 2, TRUE), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(DeviceGetDefaultKeyId(slots[0]), 2);
    // Key ids run from 0 to 3, so 4 is the first value out of range.
    EXPECT_EQ(MacSlotSetDefaultKeyId(slots[2], 4, TRUE), NDIS_STATUS_INVALID_DATA);
}

// Deleting the created port's slot must not take the station's keys with it.
TEST_F(KeysTest, TeardownOfOneSlotLeavesTheOtherSlotsKeysInUse)
{
    // Takes slot 0 and gets no keys, which moves the other two to slots 1 and 2 and leaves a
    // keyless slot for the lookup below.
    PMAC_SLOT control = Claim();
    PMAC_SLOT station = RsnaSlot();
    PMAC_SLOT created = RsnaSlot();
    ASSERT_EQ(station, &device_->MacSlots[1]);
    ASSERT_EQ(created, &device_->MacSlots[2]);
    ASSERT_EQ(SetPairwise(station, kApMac, kTk), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetGroup(station, kApMac, 1, kTk), NDIS_STATUS_SUCCESS);
    // Set with the zero address, yet the lookup with kApMac and id 0 below must find it.
    ASSERT_EQ(SetGroup(station, kZeroMac, 0, kTk), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetPairwise(created, kPeerB, Bytes(16, 0x42)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetGroup(created, kPeerB, 2, Bytes(16, 0x43)), NDIS_STATUS_SUCCESS);
    // One block for each key: three of the station's (pairwise, group 1, group 0) and two of the
    // created slot's.
    ASSERT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 5u);

    MacSlotRelease(device_.get(), created);
    EXPECT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 3u);
    // The lookups return pointers into the slots' key tables, so they are made and judged while
    // the device lock keeps those tables still.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device_->Lock);
    EXPECT_NE(MacSlotFindCcmpKey(station, kApMac, FALSE, 0), nullptr);
    EXPECT_NE(MacSlotFindCcmpKey(station, kApMac, TRUE, 1), nullptr);
    EXPECT_NE(MacSlotFindCcmpKey(station, kApMac, TRUE, 0), nullptr);
    // Group id 2 was set on the created slot only, so the station must not find it.
    EXPECT_EQ(MacSlotFindCcmpKey(station, kApMac, TRUE, 2), nullptr);
    EXPECT_EQ(MacSlotFindCcmpKey(control, kApMac, TRUE, 1), nullptr) << "a slot uses only the group keys it set";
    KeReleaseSpinLock(&device_->Lock, irql);

    MacSlotRelease(device_.get(), station);
    EXPECT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 0u);
    // The slots are elements of the device's own array and can still be read after release. The
    // block count alone would not reveal an entry still marked in use with its key already freed.
    for (const PMAC_SLOT slot : {station, created}) {
        for (const KEY_ENTRY &k : slot->AddressedGroupPeer.GroupKeys) {
            EXPECT_EQ(k.InUse, 0);
        }
    }
}

// A station's group key and a soft AP's group key of the same key id, both
// given with an address, are each their own slot's: neither overwrites the
// other, each slot finds its own, and deleting one leaves the other.
TEST_F(KeysTest, GroupKeysOfTheSameIdStayWithTheirOwnSlot)
{
    PMAC_SLOT control = Claim();
    PMAC_SLOT station = RsnaSlot();
    PMAC_SLOT softAp = RsnaSlot();
    ASSERT_EQ(SetGroup(station, kApMac, 1, Bytes(16, 0x51)), NDIS_STATUS_SUCCESS);
    // Same id as the station's key but different bytes, so the first byte tells below which key a
    // lookup returned.
    ASSERT_EQ(SetGroup(softAp, softAp->Address, 1, Bytes(16, 0x52)), NDIS_STATUS_SUCCESS);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device_->Lock);
    PKEY_ENTRY stationKey = MacSlotFindCcmpKey(station, kApMac, TRUE, 1);
    // The key was set with the slot's own address and is looked up with kPeerB, so this lookup
    // cannot depend on the two being equal.
    PKEY_ENTRY softApKey = MacSlotFindCcmpKey(softAp, kPeerB, TRUE, 1);
    ASSERT_NE(stationKey, nullptr);
    ASSERT_NE(softApKey, nullptr);
    EXPECT_NE(stationKey, softApKey);
    EXPECT_EQ(stationKey->Key[0], 0x51);
    EXPECT_EQ(softApKey->Key[0], 0x52);
    EXPECT_EQ(MacSlotFindCcmpKey(control, kApMac, TRUE, 1), nullptr);
    KeReleaseSpinLock(&device_->Lock, irql);

    // A zero length and no key material delete the key.
    ASSERT_EQ(MacSlotSetDefaultKey(softAp, softAp->Address, 1, FALSE, DOT11_CIPHER_ALGO_CCMP, 0, nullptr), NDIS_STATUS_SUCCESS);
    irql = KeAcquireSpinLockRaiseToDpc(&device_->Lock);
    EXPECT_EQ(MacSlotFindCcmpKey(softAp, kPeerB, TRUE, 1), nullptr);
    // Compared with the saved pointer, so the station's entry must be the very same one, not
    // merely some key with that id.
    EXPECT_EQ(MacSlotFindCcmpKey(station, kApMac, TRUE, 1), stationKey);
    KeReleaseSpinLock(&device_->Lock, irql);
    MacSlotRelease(device_.get(), softAp);
    MacSlotRelease(device_.get(), station);
    EXPECT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 0u);
}

// ---- Association-status hook ---------------------------------------------------------------

struct StatusEvent {
    NDIS_STATUS code;
    const UCHAR *peer;
    // Handed to the hook as an argument of its own; it is not part of the buffer.
    BOOLEAN connected;
    ULONG associationStatus;    // uStatus of a completion
    LONG ihvOffset;             // uIHVDataOffset of a completion; -1: just inside the end, 4 bytes
    ULONG aid;                  // the 32-bit value written at the offset
    ULONG bufferSize;           // 0: the parameters' size (+4 behind a completion for the value)
};

struct StatusCase {
    const char *name;
    std::vector<StatusEvent> events;
    // Expected gAssociated after the last event; each row starts with it at 0.
    LONG associated;
    // Expected gKeysSet; each row starts with it at 1, so 0 means that an event cleared it.
    LONG keysSet;
    UCHAR peerCount;
    // 0 also stands for no AP peer at all; peerCount tells the two apart.
    USHORT apAid;               // association id of the AP's peer entry, when it is active
};

// As an offset, this points right behind the fixed structure, where StatusBuffer puts the AID.
constexpr ULONG kCompletionSize = sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS);
const StatusEvent Start{NDIS_STATUS_DOT11_ASSOCIATION_START, kApMac, FALSE, 0, 0, 0, 0};
const StatusEvent Disassociation{NDIS_STATUS_DOT11_DISASSOCIATION, kApMac, FALSE, 0, 0, 0, 0};
StatusEvent Completion(BOOLEAN connected, ULONG status, LONG offset, ULONG aid, ULONG size = 0)
{
    return {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, kApMac, connected, status, offset, aid, size};
}

// Only the low 16 bits of the AID are kept: 0xABCDC005 gives 0xC005. A failed completion after a
// start still expects gAssociated 1 and the peer kept, with its AID left at 0. A disassociation
// clears gKeysSet even for an unknown peer and does not touch gAssociated. The completion that is
// too short ends just before uIHVDataOffset and must change nothing.
const StatusCase kStatusCases[] = {
    {"completion without a start", {Completion(TRUE, 0, kCompletionSize, 0xC005)}, 0, 1, 0, 0},
    {"start then a successful completion", {Start, Completion(TRUE, 0, kCompletionSize, 0xABCDC005)}, 1, 1, 1,
     0xC005},
    {"start then a failed completion", {Start, Completion(FALSE, 1, kCompletionSize, 0xC005)}, 1, 1, 1, 0},
    {"connected without an AID offset", {Start, Completion(TRUE, 0, 0, 0xC005)}, 1, 1, 1, 0},
    // Half of the value lies inside: a read across the end would give 0xC005.
    {"AID offset past the buffer", {Start, Completion(TRUE, 0, kCompletionSize + 2, 0xC005C005)}, 1, 1, 1, 0},
    {"AID offset far past the buffer", {Start, Completion(TRUE, 0, 0x7FFFFFF0, 0xC005)}, 1, 1, 1, 0},
    {"AID in the last four bytes", {Start, Completion(TRUE, 0, -1, 0x0003)}, 1, 1, 1, 3},
    {"completion too short for its parameters",
     {Start, Completion(TRUE, 0, 0, 0, FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uIHVDataOffset))}, 0, 1,
     1, 0},
    {"start of another peer", {{NDIS_STATUS_DOT11_ASSOCIATION_START, kPeerB, FALSE, 0, 0, 0, 0},
                               Completion(TRUE, 0, kCompletionSize, 1)}, 0, 1, 1, 0},
    {"disassociation of an unknown peer", {Disassociation}, 0, 0, 0, 0},
    {"disassociation of the associated peer", {Start, Completion(TRUE, 0, kCompletionSize, 1), Disassociation}, 1, 0,
     0, 0},
    {"start twice keeps one entry", {Start, Start}, 0, 1, 1, 0},
    {"another status code", {{NDIS_STATUS_MEDIA_CONNECT, kApMac, TRUE, 0, 0, 0, 64}}, 0, 1, 0, 0},
};

// The buffer of one event: the parameters of its code, the AID value of a
// completion behind them (or at the end), nothing else.
Bytes StatusBuffer(const StatusEvent &e)
{
    Bytes buffer;
    // One offset serves all codes, which relies on MacAddr lying at the same place in the start,
    // completion and disassociation structures.
    size_t macOffset = FIELD_OFFSET(DOT11_ASSOCIATION_START_PARAMETERS, MacAddr);
    switch (e.code) {
    case NDIS_STATUS_DOT11_ASSOCIATION_START:
        buffer.resize(sizeof(DOT11_ASSOCIATION_START_PARAMETERS));
        break;
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: {
        buffer.resize(kCompletionSize + 4);
        // For -1 this is size - 4, which with the four-byte tail equals kCompletionSize.
        ULONG offset = e.ihvOffset < 0 ? ULONG(buffer.size() - 4) : ULONG(e.ihvOffset);
        std::memcpy(buffer.data() + FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus),
                    &e.associationStatus, 4);
        std::memcpy(buffer.data() + FIELD_OFFSET(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uIHVDataOffset), &offset,
                    4);
        // Written to the tail whatever the offset says, so rows with a bad offset still have a
        // value there that a stray read could pick up.
        std::memcpy(buffer.data() + buffer.size() - 4, &e.aid, 4);
        break;
    }
    case NDIS_STATUS_DOT11_DISASSOCIATION:
        buffer.resize(sizeof(DOT11_DISASSOCIATION_PARAMETERS));
        break;
    default:
        // At least large enough for the address copy below, even when the event asks for less.
        buffer.resize(std::max<size_t>(e.bufferSize, macOffset + 6));
        break;
    }
    std::memcpy(buffer.data() + macOffset, e.peer, 6);
    // Cut or grown last, because the copies above need room for the whole structure.
    if (e.bufferSize != 0) {
        buffer.resize(e.bufferSize);
    }
    return buffer;
}

TEST_F(KeysTest, AssociationHookKeepsPeersAidAndTheDeviceFlags)
{
    PMAC_SLOT slot = Claim();
    ASSERT_NE(slot, nullptr);
    for (const StatusCase &c : kStatusCases) {
        SCOPED_TRACE(c.name);
        for (PEER_ENTRY &p : slot->Peers) {
            PeerRemove(slot, &p);
        }
        // Opposite starting values: setting gAssociated and clearing gKeysSet are both visible.
        device_->gAssociated = 0;
        device_->gKeysSet = 1;
        for (const StatusEvent &e : c.events) {
            Bytes buffer = StatusBuffer(e);
            // Exactly the buffer's bytes, so that a read past them shows under the sanitizers.
            std::unique_ptr<UCHAR[]> exact(new UCHAR[buffer.size()]);
            std::memcpy(exact.get(), buffer.data(), buffer.size());
            MacSlotHandleStatus(slot, e.connected, e.code, exact.get(), ULONG(buffer.size()), TRUE);
        }
        EXPECT_EQ(device_->gAssociated, c.associated);
        EXPECT_EQ(device_->gKeysSet, c.keysSet);
        EXPECT_EQ(slot->PeerCount, c.peerCount);
        PPEER_ENTRY ap = PeerFind(slot, kApMac, FALSE);
        EXPECT_EQ(ap != nullptr ? ap->AssociationId : 0, c.apAid);
    }
}

}  // namespace
}  // namespace keys_test
