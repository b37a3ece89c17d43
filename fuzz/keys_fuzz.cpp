// Fuzzes key material as the cipher OIDs hand it to the key store: the
// input is a run of operations on one claimed MAC slot, each an operation
// byte, a flags byte, a 4-byte cipher (one of the ciphers, or the raw value),
// a 2-byte length and that many material bytes, copied to a block of exactly
// its size. The slot's key tables, its peers' group keys among them, stay
// consistent after every operation, and its release frees every key object
// (the sanitizer's leak check finds one left behind).
#include <cstring>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/keys.h"
#include "device/mac_slot.h"
#include "fuzz/fuzz_check.h"

namespace {

const ULONG kCiphers[] = {DOT11_CIPHER_ALGO_NONE,  DOT11_CIPHER_ALGO_WEP40, DOT11_CIPHER_ALGO_TKIP,
                          DOT11_CIPHER_ALGO_CCMP,  DOT11_CIPHER_ALGO_WEP104, DOT11_CIPHER_ALGO_WEP};
const ULONG kAuths[] = {DOT11_AUTH_ALGO_80211_OPEN, DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_AUTH_ALGO_WPA_PSK,
                        DOT11_AUTH_ALGO_RSNA_PSK, DOT11_AUTH_ALGO_RSNA};
const UCHAR kPeers[][6] = {{0, 0, 0, 0, 0, 0}, {0x50, 0x30, 0xf1, 0x84, 0x44, 0x08},
                           {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}};

ULONG Cipher(const uint8_t *field)
{
    ULONG raw;
    std::memcpy(&raw, field, sizeof(raw));
    return field[0] < 0xF0 ? kCiphers[field[0] % (sizeof(kCiphers) / sizeof(kCiphers[0]))] : raw;
}

void CheckKey(const KEY_ENTRY &key)
{
    FUZZ_CHECK(key.Length <= KEY_MAX_LENGTH);
    FUZZ_CHECK(key.InUse || (key.KeyHandle == nullptr && key.KeyObject == nullptr));
    FUZZ_CHECK(key.Pins == 0);
}

void CheckGroupKeys(const PEER_ENTRY &peer)
{
    for (const KEY_ENTRY &key : peer.GroupKeys) {
        CheckKey(key);
    }
}

void CheckSlot(PMAC_SLOT slot)
{
    ULONG mapping = 0;
    for (ULONG i = 0; i < KEY_TABLE_SIZE; i++) {
        const KEY_ENTRY &key = slot->Keys[i];
        CheckKey(key);
        if (i >= KEY_MAPPING_FIRST && key.InUse) {
            mapping++;
        }
    }
    for (const PEER_ENTRY &peer : slot->Peers) {
        CheckGroupKeys(peer);
    }
    CheckGroupKeys(slot->GroupPeer);
    CheckGroupKeys(slot->AddressedGroupPeer);
    FUZZ_CHECK(slot->KeyMappingCount == mapping);
    FUZZ_CHECK(slot->Device->DefaultKeyId < PEER_GROUP_KEY_COUNT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    std::unique_ptr<DEVICE_CONTEXT> device(new DEVICE_CONTEXT);
    std::memset(device.get(), 0, sizeof(DEVICE_CONTEXT));
    PMAC_SLOT slot = nullptr;
    FUZZ_CHECK(MacSlotClaim(device.get(), &slot, nullptr, 0) == NDIS_STATUS_SUCCESS);
    (VOID)MacSlotSetAuthAlgorithm(slot, kAuths[data[0] % (sizeof(kAuths) / sizeof(kAuths[0]))], TRUE);
    MacSlotSetCipher(slot, TRUE, kCiphers[data[1] % (sizeof(kCiphers) / sizeof(kCiphers[0]))], TRUE);
    MacSlotSetCipher(slot, FALSE, kCiphers[(data[1] >> 4) % (sizeof(kCiphers) / sizeof(kCiphers[0]))], TRUE);

    size_t at = 2;
    while (size - at >= 8) {
        const uint8_t op = data[at];
        const uint8_t flags = data[at + 1];
        const ULONG cipher = Cipher(data + at + 2);
        size_t length = ((size_t)data[at + 6] << 8) | data[at + 7];
        at += 8;
        if (length > size - at) {
            length = size - at;
        }
        std::vector<UCHAR> material(data + at, data + at + length);
        at += length;
        PUCHAR bytes = (flags & 0x80) != 0 ? nullptr : material.data();
        const UCHAR *peer = kPeers[(flags >> 4) & 3];
        const BOOLEAN isStatic = (flags & 0x08) != 0;
        const ULONG index = flags & 0x07;

        switch (op % 5) {
        case 0:
            (VOID)MacSlotSetDefaultKey(slot, peer, index, isStatic, cipher, ULONG(length), bytes);
            break;
        case 1:
            (VOID)MacSlotSetKeyMappingKey(slot, peer, (flags & 0x40) != 0 ? DOT11_DIR_INBOUND : DOT11_DIR_BOTH,
                                          isStatic, cipher, ULONG(length), bytes, TRUE);
            break;
        case 2:
            (VOID)MacSlotSetDefaultKeyId(slot, index, TRUE);
            break;
        case 3:
            MacSlotReleaseStaleKeys(slot, TRUE);
            break;
        default:
            MacSlotSetCipher(slot, (flags & 1) != 0, cipher, TRUE);
            break;
        }
        CheckSlot(slot);
    }
    MacSlotRelease(device.get(), slot);
    return 0;
}
