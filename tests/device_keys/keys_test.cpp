// The key store through the MAC slots' setters: what is stored, narrowed or
// refused per cipher; installs whose key object cannot be made leave nothing
// usable; key-mapping slots per peer; deletes, cipher changes and the stale
// release.
#include "keys_fixture.h"

namespace keys_test {
namespace {

// Where the key is expected to land. Default and Group use the same setter call; the slot's
// authentication algorithm sends the key to the slot's own table or, under RSNA, to the group
// peer's.
enum class Path { Default, Group, Pairwise };

// A DOT11_KEY_ALGO_TKIP_MIC: IV48 counter, lengths, key then the MIC keys.
Bytes TkipMaterial(uint32_t keyLength, uint32_t micLength)
{
    // The counter stays zero in bytes 0-7, the key length goes to 8 and the MIC length to 12. With
    // 16 and 16 the key is 0x40-0x4F at offset 16 and the MIC keys are 0x50-0x5F at offset 32;
    // since no byte repeats, a wrong offset shows up in a comparison.
    Bytes out(16, 0);
    std::memcpy(out.data() + 8, &keyLength, 4);
    std::memcpy(out.data() + 12, &micLength, 4);
    for (uint32_t i = 0; i < keyLength + micLength; i++) {
        out.push_back(UCHAR(0x40 + i));
    }
    return out;
}

Bytes Shortened(Bytes b, size_t by)
{
    // The length field inside the material is left alone, so it now promises more than is there:
    // CCMP material of 28 bytes cut by 4 still claims a 16-byte key but carries 12. Cutting more
    // than the size would wrap around.
    b.resize(b.size() - by);
    return b;
}

struct StoreCase {
    const char *name;
    ULONG auth, unicast, multicast;
    Path path;
    ULONG cipher;
    Bytes material;
    NDIS_STATUS expected;
    ULONG storedCipher;         // when stored
    ULONG storedLength;
    // Checked for refused keys too, where both ciphers must be what the slot was set up with.
    ULONG unicastAfter, multicastAfter;
};

const ULONG kOpen = DOT11_AUTH_ALGO_80211_OPEN;
const ULONG kWpaPsk = DOT11_AUTH_ALGO_WPA_PSK;
const ULONG kRsnaPsk = DOT11_AUTH_ALGO_RSNA_PSK;
const ULONG kWep = DOT11_CIPHER_ALGO_WEP, kWep40 = DOT11_CIPHER_ALGO_WEP40, kWep104 = DOT11_CIPHER_ALGO_WEP104;
const ULONG kTkip = DOT11_CIPHER_ALGO_TKIP, kCcmp = DOT11_CIPHER_ALGO_CCMP;

// The two failure codes mean different things to the test. NDIS_STATUS_INVALID_DATA marks a key
// stopped by the checks, before gKeysSet is touched; STATUS_UNSUCCESSFUL marks one that passed
// them and failed at the install, with gKeysSet already 1. A new row has to keep to that split.
const StoreCase kStoreCases[] = {
    {"WEP of 5 bytes becomes WEP-40 and narrows both ciphers", kOpen, kWep, kWep, Path::Default, kWep,
     Bytes(5, 0x11), NDIS_STATUS_SUCCESS, kWep40, 5, kWep40, kWep40},
    {"WEP of 13 bytes becomes WEP-104 and narrows both ciphers", kOpen, kWep, kWep, Path::Default, kWep,
     Bytes(13, 0x22), NDIS_STATUS_SUCCESS, kWep104, 13, kWep104, kWep104},
    {"WEP of 7 bytes", kOpen, kWep, kWep, Path::Default, kWep, Bytes(7, 0x33), NDIS_STATUS_INVALID_DATA, 0, 0,
     kWep, kWep},
    {"WEP-40 of 13 bytes", kOpen, kWep40, kWep40, Path::Default, kWep40, Bytes(13, 0x33), NDIS_STATUS_INVALID_DATA,
     0, 0, kWep40, kWep40},
    {"WEP-40 under CCMP ciphers", kOpen, kCcmp, kCcmp, Path::Default, kWep40, Bytes(5, 0x44),
     NDIS_STATUS_INVALID_DATA, 0, 0, kCcmp, kCcmp},
    {"TKIP stores its MIC keys", kWpaPsk, kTkip, kTkip, Path::Default, kTkip, TkipMaterial(16, 16),
     NDIS_STATUS_SUCCESS, kTkip, 16, kTkip, kTkip},
    {"TKIP with 8 bytes of MIC keys", kWpaPsk, kTkip, kTkip, Path::Default, kTkip, TkipMaterial(16, 8),
     NDIS_STATUS_INVALID_DATA, 0, 0, kTkip, kTkip},
    {"TKIP group key under RSNA is refused and left unused", kRsnaPsk, kTkip, kTkip, Path::Group, kTkip,
     TkipMaterial(16, 16), STATUS_UNSUCCESSFUL, 0, 0, kTkip, kTkip},
    {"CCMP key of 32 bytes", kRsnaPsk, kCcmp, kCcmp, Path::Group, kCcmp, CcmpMaterial(Bytes(32, 0x55), 0, 32),
     NDIS_STATUS_INVALID_DATA, 0, 0, kCcmp, kCcmp},
    {"CCMP material shorter than its key", kRsnaPsk, kCcmp, kCcmp, Path::Group, kCcmp,
     Shortened(CcmpMaterial(kTk), 4), NDIS_STATUS_INVALID_DATA, 0, 0, kCcmp, kCcmp},
    {"CCMP group key", kRsnaPsk, kCcmp, kCcmp, Path::Group, kCcmp, CcmpMaterial(kTk), NDIS_STATUS_SUCCESS, kCcmp,
     16, kCcmp, kCcmp},
    {"CCMP key-mapping key", kRsnaPsk, kCcmp, kCcmp, Path::Pairwise, kCcmp, CcmpMaterial(kTk, 77),
     NDIS_STATUS_SUCCESS, kCcmp, 16, kCcmp, kCcmp},
    {"key-mapping key of the multicast cipher only", kRsnaPsk, kCcmp, kTkip, Path::Pairwise, kTkip,
     TkipMaterial(16, 16), NDIS_STATUS_INVALID_DATA, 0, 0, kCcmp, kTkip},
    {"a vendor cipher of 24 bytes", kOpen, 0x80000001, 0x80000001, Path::Default, 0x80000001, Bytes(24, 0x66),
     NDIS_STATUS_INVALID_DATA, 0, 0, 0x80000001, 0x80000001},
    {"a vendor cipher of 8 bytes", kOpen, 0x80000001, 0x80000001, Path::Default, 0x80000001, Bytes(8, 0x66),
     NDIS_STATUS_INVALID_DATA, 0, 0, 0x80000001, 0x80000001},
};

TEST_F(KeysTest, KeyStoreStoresNarrowsOrRefusesByCipher)
{
    for (const StoreCase &c : kStoreCases) {
        SCOPED_TRACE(c.name);
        PMAC_SLOT slot = Claim();
        ASSERT_NE(slot, nullptr);
        MacSlotSetAuthAlgorithm(slot, c.auth, TRUE);
        MacSlotSetCipher(slot, TRUE, c.unicast, TRUE);
        MacSlotSetCipher(slot, FALSE, c.multicast, TRUE);
        // The setters take a pointer to writable bytes, so they get a copy of the const row.
        Bytes material = c.material;
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        PKEY_ENTRY entry = nullptr;
        switch (c.path) {
        case Path::Default:
        case Path::Group:
            status = MacSlotSetDefaultKey(slot, kZeroMac, 2, FALSE, c.cipher, ULONG(material.size()),
                                          material.data());
            // Key id 2 is also the index in either table. The entry is looked at directly, not
            // through a lookup, so that what a failed store left behind can be seen.
            entry = c.path == Path::Default ? &slot->Keys[2] : &slot->GroupPeer.GroupKeys[2];
            break;
        case Path::Pairwise:
            status = MacSlotSetKeyMappingKey(slot, kApMac, DOT11_DIR_BOTH, FALSE, c.cipher, ULONG(material.size()),
                                             material.data(), TRUE);
            // On a freshly claimed slot the first key-mapping key takes the first entry after the
            // default keys.
            entry = &slot->Keys[KEY_MAPPING_FIRST];
            break;
        }
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(slot->UnicastCipher, c.unicastAfter);
        EXPECT_EQ(slot->MulticastCipher, c.multicastAfter);
        // Set by every key that passed the checks, even one whose install then failed.
        EXPECT_EQ(device_->gKeysSet, c.expected == NDIS_STATUS_INVALID_DATA ? 0 : 1);
        if (c.expected != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(entry->InUse, 0);
            EXPECT_EQ(entry->KeyHandle, nullptr);
            EXPECT_EQ(slot->KeyMappingCount, 0);
        } else {
            EXPECT_EQ(entry->InUse, 1);
            EXPECT_EQ(entry->Cipher, c.storedCipher);
            EXPECT_EQ(entry->Length, c.storedLength);
            EXPECT_EQ(entry->TransmitPn, 1u);
            EXPECT_EQ(entry->MacSlot, slot);
            // Length of the header before the key: 12 bytes for CCMP, 16 for TKIP, and none for
            // WEP, whose material is the bare key.
            const size_t keyOffset = c.cipher == kCcmp ? 12 : c.cipher == kTkip ? 16 : 0;
            EXPECT_EQ(Bytes(entry->Key, entry->Key + c.storedLength),
                      Bytes(material.begin() + keyOffset, material.begin() + keyOffset + c.storedLength));
            // The rest of the key field must be zero; for a WEP-40 key that is everything from
            // byte 5 on.
            EXPECT_EQ(Bytes(entry->Key + c.storedLength, entry->Key + KEY_MAX_LENGTH),
                      Bytes(KEY_MAX_LENGTH - c.storedLength, 0));
            if (c.cipher == kTkip) {
                // The two MIC keys are stored in the reverse of their order in the material: bytes
                // 32-39 (0x50-0x57) go to TkipMicKeys[1] and bytes 40-47 (0x58-0x5F) to
                // TkipMicKeys[0].
                EXPECT_EQ(Bytes(entry->TkipMicKeys[1], entry->TkipMicKeys[1] + 8),
                          Bytes(material.begin() + 32, material.begin() + 40));
                EXPECT_EQ(Bytes(entry->TkipMicKeys[0], entry->TkipMicKeys[0] + 8),
                          Bytes(material.begin() + 40, material.begin() + 48));
            }
            // Only CCMP keys of the RSNA paths get a key object.
            EXPECT_EQ(entry->KeyHandle != nullptr, c.path != Path::Default);
            if (c.path == Path::Pairwise) {
                EXPECT_EQ(slot->KeyMappingCount, 1);
                // The 77 given as PN in the material of this row.
                EXPECT_EQ(entry->ReceivePn, 77u);
                EXPECT_EQ(entry->Index, 0);
            }
        }
        MacSlotRelease(device_.get(), slot);
        // gKeysSet belongs to the device and outlives the slot; left at 1 it would fail the next
        // row that expects a refused key.
        device_->gKeysSet = 0;
    }
    // Releasing the slots was the only clean-up in the loop, so this shows that it frees the key
    // objects as well.
    EXPECT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 0u);
}

// ---- Install failures --------------------------------------------------------------------

struct InstallFailure {
    const char *name;
    Path path;
    const UCHAR *address;
    bool failKeyCreation;       // else the key-object memory
    NDIS_STATUS expected;
};

const InstallFailure kInstallFailures[] = {
    {"group key without an address, key creation fails", Path::Group, kZeroMac, true, STATUS_UNSUCCESSFUL},
    {"group key with an address, key creation fails", Path::Group, kApMac, true, STATUS_UNSUCCESSFUL},
    {"key-mapping key, key creation fails", Path::Pairwise, kApMac, true, STATUS_UNSUCCESSFUL},
    {"group key, no key-object memory", Path::Group, kZeroMac, false, STATUS_INSUFFICIENT_RESOURCES},
    {"key-mapping key, no key-object memory", Path::Pairwise, kApMac, false, STATUS_INSUFFICIENT_RESOURCES},
};

class InstallTest : public KeysTest {
protected:
    NDIS_STATUS Install(PMAC_SLOT slot, Path path, const UCHAR *address)
    {
        // Group keys go in under id 1, the id KeyFor asks for.
        return path == Path::Pairwise ? SetPairwise(slot, address, kTk) : SetGroup(slot, address, 1, kTk);
    }
    // What a frame to or from the AP would be ciphered with.
    PKEY_ENTRY KeyFor(PMAC_SLOT slot, Path path)
    {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device_->Lock);
        // Asks for the AP's address even when the group key was installed with kZeroMac, because
        // such a key serves the AP's frames too; the replacing runs assert that it is found.
        PKEY_ENTRY key = MacSlotFindCcmpKey(slot, kApMac, path == Path::Group, 1);
        KeReleaseSpinLock(&device_->Lock, irql);
        return key;
    }
    // Looks at the whole slot rather than the one entry the path uses, so a key left in another
    // table is caught. The block count covers the whole device: no other slot may hold a key
    // object when this is called.
    void ExpectNothingUsable(PMAC_SLOT slot, Path path)
    {
        EXPECT_EQ(KeyFor(slot, path), nullptr);
        for (const KEY_ENTRY &k : slot->Keys) {
            EXPECT_EQ(k.InUse, 0);
        }
        for (const KEY_ENTRY &k : slot->GroupPeer.GroupKeys) {
            EXPECT_EQ(k.InUse, 0);
        }
        for (const KEY_ENTRY &k : slot->AddressedGroupPeer.GroupKeys) {
            EXPECT_EQ(k.InUse, 0);
        }
        EXPECT_EQ(slot->KeyMappingCount, 0);
        EXPECT_FALSE(MacSlotFindKeyPeer(slot, kApMac));
        EXPECT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 0u);
    }
};

TEST_F(InstallTest, AFailedInstallLeavesTheEntryUnusedAndNothingToCipherWith)
{
    for (const InstallFailure &c : kInstallFailures) {
        for (bool replacing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (replacing ? ", replacing a working key" : ""));
            PMAC_SLOT slot = RsnaSlot();
            ASSERT_NE(slot, nullptr);
            // The first install has to succeed before any fault is armed, and the lookup proves
            // there was a working key to lose.
            if (replacing) {
                ASSERT_EQ(Install(slot, c.path, c.address), NDIS_STATUS_SUCCESS);
                ASSERT_NE(KeyFor(slot, c.path), nullptr);
            }
            // The two faults strike at different points. When key creation fails, memory for the
            // key object may already be held and has to be given back; when the tag fails, there
            // is no memory to create the key in.
            if (c.failKeyCreation) {
                plat::FaultFailCall("BCryptGenerateSymmetricKey", STATUS_UNSUCCESSFUL);
            } else {
                plat::FaultFailTag(POOL_TAG_CNG_KEY);
            }
            EXPECT_EQ(Install(slot, c.path, c.address), c.expected);
            // Cleared before the checks and the release, so that these run on a platform without
            // faults.
            plat::FaultClear();
            // In the replacing runs this also means that the old key is gone: a failed replacement
            // does not fall back to the key it was to replace.
            ExpectNothingUsable(slot, c.path);
            MacSlotRelease(device_.get(), slot);
        }
    }
}

// Under NDIS 6.0 there is no provider: every CCMP install fails the same way.
TEST_F(InstallTest, WithoutAProviderCcmpInstallsFailAndLeaveNothing)
{
    // SetUp opened the device under NDIS 6.20, so it is closed and opened anew; the slots below
    // belong to the new one.
    CloseDevice();
    OpenDevice(NDIS_RUNTIME_VERSION_60);
    ASSERT_EQ(device_->AlgorithmHandle, nullptr);
    for (Path path : {Path::Group, Path::Pairwise}) {
        for (const UCHAR *address : {kZeroMac, kApMac}) {
            PMAC_SLOT slot = RsnaSlot();
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(Install(slot, path, address), STATUS_UNSUCCESSFUL);
            ExpectNothingUsable(slot, path);
            MacSlotRelease(device_.get(), slot);
        }
    }
}

// ---- Key-mapping slots, deletes and clears -------------------------------------------------

TEST_F(KeysTest, KeyMappingKeysArePerPeerUntilTheSlotsRunOut)
{
    PMAC_SLOT slot = RsnaSlot();
    ASSERT_NE(slot, nullptr);
    Bytes material = CcmpMaterial(kTk);
    // Only DOT11_DIR_BOTH is taken; a key for one direction is refused and uses up no entry.
    for (ULONG direction : {DOT11_DIR_INBOUND, DOT11_DIR_OUTBOUND}) {
        EXPECT_EQ(MacSlotSetKeyMappingKey(slot, kApMac, direction, FALSE, kCcmp, ULONG(material.size()),
                                          material.data(), TRUE),
                  STATUS_NOT_SUPPORTED);
    }
    EXPECT_EQ(slot->KeyMappingCount, 0);

    UCHAR peer[6] = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x00};
    // One key for each key-mapping entry, to peers that differ in the last address byte. The first
    // key byte, 0x80 + i, later tells whose key a lookup returned.
    for (UCHAR i = 0; i < KEY_TABLE_SIZE - KEY_MAPPING_FIRST; i++) {
        peer[5] = i;
        Bytes key(16, UCHAR(0x80 + i));
        ASSERT_EQ(SetPairwise(slot, peer, key), NDIS_STATUS_SUCCESS);
    }
    EXPECT_EQ(slot->KeyMappingCount, 12);
    // The thirteenth peer finds no entry free, and no other peer's key is pushed out for it.
    peer[5] = 12;
    EXPECT_EQ(SetPairwise(slot, peer, kTk), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(MacSlotFindKeyPeer(slot, peer));
    // Zero length with no material means delete, which is refused for a peer that has no key.
    EXPECT_EQ(MacSlotSetKeyMappingKey(slot, peer, DOT11_DIR_BOTH, FALSE, kCcmp, 0, nullptr, TRUE),
              NDIS_STATUS_INVALID_DATA);

    // Each peer finds its own key.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device_->Lock);
    for (UCHAR i = 0; i < 12; i++) {
        peer[5] = i;
        PKEY_ENTRY key = MacSlotFindCcmpKey(slot, peer, FALSE, 0);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->Key[0], 0x80 + i);
    }
    KeReleaseSpinLock(&device_->Lock, irql);

    peer[5] = 3;
    EXPECT_TRUE(MacSlotFindKeyPeer(slot, peer));
    // Deleting peer 3 frees its entry, so the peer refused above now fits.
    EXPECT_EQ(MacSlotSetKeyMappingKey(slot, peer, DOT11_DIR_BOTH, FALSE, kCcmp, 0, nullptr, TRUE),
              NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(MacSlotFindKeyPeer(slot, peer));
    EXPECT_EQ(slot->KeyMappingCount, 11);
    peer[5] = 12;
    EXPECT_EQ(SetPairwise(slot, peer, kTk), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(MacSlotFindKeyPeer(slot, peer));
    // Eleven remaining keys and the new one; a thirteenth block would mean the deleted key had
    // kept its object.
    EXPECT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 12u);
}

TEST_F(KeysTest, DeletingAGroupKeyReleasesAllFourOfThatPeer)
{
    PMAC_SLOT slot = RsnaSlot();
    ASSERT_NE(slot, nullptr);
    // Eight keys in all: ids 0-3 without an address in GroupPeer, and the same ids with the AP's
    // address in AddressedGroupPeer.
    for (ULONG id = 0; id < 4; id++) {
        ASSERT_EQ(SetGroup(slot, kZeroMac, id, kTk), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(SetGroup(slot, kApMac, id, kTk), NDIS_STATUS_SUCCESS);
    }
    // Follows the id of the key set last.
    EXPECT_EQ(device_->DefaultKeyId, 3);
    // The id only has to be in range: deleting id 2 clears ids 0, 1 and 3 of that peer along with
    // it.
    EXPECT_EQ(MacSlotSetDefaultKey(slot, kZeroMac, 2, FALSE, kCcmp, 0, nullptr), NDIS_STATUS_SUCCESS);
    for (const KEY_ENTRY &k : slot->GroupPeer.GroupKeys) {
        EXPECT_EQ(k.InUse, 0);
    }
    for (const KEY_ENTRY &k : slot->AddressedGroupPeer.GroupKeys) {
        EXPECT_EQ(k.InUse, 1) << "keys given with an address are another entry's";
    }
    EXPECT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 4u);
    // Ids run from 0 to 3, and the range is checked for a delete as well.
    EXPECT_EQ(MacSlotSetDefaultKey(slot, kZeroMac, 4, FALSE, kCcmp, 0, nullptr), NDIS_STATUS_INVALID_DATA);
}

TEST_F(KeysTest, UnicastCipherChangeClearsEveryKeyOfTheSlotButMulticastDoesNot)
{
    PMAC_SLOT slot = RsnaSlot();
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(SetPairwise(slot, kApMac, kTk), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetGroup(slot, kZeroMac, 1, kTk), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetGroup(slot, kApMac, 2, kTk), NDIS_STATUS_SUCCESS);
    // TRUE adds the peer when it is not in the table yet.
    PPEER_ENTRY peer = PeerFind(slot, kApMac, TRUE);
    ASSERT_NE(peer, nullptr);
    // Stored directly into the peer's own group keys, a table the two setters were not seen to
    // fill above, so that the clearing is tested there too.
    ASSERT_EQ(KeyStore(slot, &peer->GroupKeys[0], 0, FALSE, kCcmp, ULONG(CcmpMaterial(kTk).size()),
                       CcmpMaterial(kTk).data()),
              NDIS_STATUS_SUCCESS);

    // The multicast cipher is set to the value it already has. Three key objects are still live
    // afterwards, where the unicast call below leaves none.
    MacSlotSetCipher(slot, FALSE, kCcmp, TRUE);
    EXPECT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 3u);

    // Also the cipher already in force, yet every key goes: the clearing depends on the call, not
    // on a change of value.
    MacSlotSetCipher(slot, TRUE, kCcmp, TRUE);
    EXPECT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 0u);
    EXPECT_EQ(slot->KeyMappingCount, 0);
    EXPECT_EQ(peer->GroupKeys[0].InUse, 0);
    EXPECT_EQ(slot->GroupPeer.GroupKeys[1].InUse, 0);
    EXPECT_EQ(slot->AddressedGroupPeer.GroupKeys[2].InUse, 0);
    EXPECT_EQ(slot->UnicastCipher, kCcmp);
}

TEST_F(KeysTest, StaleKeyReleaseKeepsOnlyStaticKeys)
{
    PMAC_SLOT slot = RsnaSlot();
    ASSERT_NE(slot, nullptr);
    ASSERT_EQ(SetPairwise(slot, kApMac, kTk), NDIS_STATUS_SUCCESS);
    // Ids 1 and 2 share one table and differ only in isStatic, so the release has to decide entry
    // by entry.
    ASSERT_EQ(SetGroup(slot, kZeroMac, 1, kTk, /*isStatic=*/TRUE), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetGroup(slot, kZeroMac, 2, kTk), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetGroup(slot, kApMac, 3, kTk), NDIS_STATUS_SUCCESS);

    MacSlotReleaseStaleKeys(slot, TRUE);
    EXPECT_FALSE(MacSlotFindKeyPeer(slot, kApMac));
    EXPECT_EQ(slot->KeyMappingCount, 0);
    EXPECT_EQ(slot->GroupPeer.GroupKeys[1].InUse, 1);
    EXPECT_EQ(slot->GroupPeer.GroupKeys[2].InUse, 0);
    EXPECT_EQ(slot->AddressedGroupPeer.GroupKeys[3].InUse, 0);
    // The object of the static key with id 1.
    EXPECT_EQ(LiveBlocks(POOL_TAG_CNG_KEY), 1u);
}

TEST_F(KeysTest, PeersAreFoundAddedAndRemovedKeepingTheirKeys)
{
    PMAC_SLOT slot = Claim();
    ASSERT_NE(slot, nullptr);
    UCHAR address[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x00};
    // New peers take the entries in order, so address i sits in Peers[i].
    for (UCHAR i = 0; i < PEER_TABLE_SIZE; i++) {
        address[5] = i;
        EXPECT_EQ(PeerFind(slot, address, TRUE), &slot->Peers[i]);
    }
    address[5] = 16;
    // With all sixteen entries taken, adding returns null and evicts nobody.
    EXPECT_EQ(PeerFind(slot, address, TRUE), nullptr);
    EXPECT_EQ(slot->PeerCount, 16);

    address[5] = 5;
    PPEER_ENTRY peer = PeerFind(slot, address, FALSE);
    ASSERT_EQ(peer, &slot->Peers[5]);
    // One field that removal must clear and one that it must keep, both set by hand.
    peer->AssociationId = 7;
    peer->GroupKeys[0].InUse = 1;
    PeerRemove(slot, peer);
    EXPECT_EQ(peer->AssociationId, 0);
    EXPECT_EQ(peer->GroupKeys[0].InUse, 1);
    EXPECT_EQ(slot->PeerCount, 15);
    EXPECT_EQ(PeerFind(slot, address, FALSE), nullptr);
    address[5] = 16;
    // The other fifteen entries are still taken, so the new address gets the one just freed;
    // removal does not move the peers behind it.
    EXPECT_EQ(PeerFind(slot, address, TRUE), &slot->Peers[5]);
    // InUse was set without a key behind it. It is reset so that releasing the slot at tear-down
    // does not meet an entry that only claims to hold a key.
    peer->GroupKeys[0].InUse = 0;
}

}  // namespace
}  // namespace keys_test
