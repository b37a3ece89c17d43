// Shared fixture of the key, CCMP and MAC-slot tests: a virtual-clock
// platform with the verifier recording, a zeroed device context with its
// lock and (above NDIS 6.0) its CNG provider, MAC slots claimed on demand and
// released at tear-down, and the leak check of an unloading driver.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "device/ccmp.h"
#include "device/device.h"
#include "device/keys.h"
#include "device/link_supervision.h"
#include "device/mac_slot.h"
#include "driver/pool_tags.h"

namespace keys_test {

using Bytes = std::vector<UCHAR>;
namespace plat = tavro::plat;

// Characters that are not hex digits are dropped, so vectors may be spaced freely. An odd last
// digit is dropped too: "0c e" gives the single byte 0x0c.
inline Bytes Hex(const std::string &text)
{
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<UCHAR>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A DOT11_KEY_ALGO_CCMP as the cipher OIDs carry it.
inline Bytes CcmpMaterial(const Bytes &key, uint64_t pn = 0, uint32_t keyLength = 16)
{
    // Bytes 0-7 hold the PN, 8-11 the key length, and the key starts at byte 12. The length is
    // written as passed, not taken from the key, so a 32-byte key needs keyLength 32 as well.
    Bytes out(12);
    std::memcpy(out.data(), &pn, 8);
    std::memcpy(out.data() + 8, &keyLength, 4);
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

const UCHAR kAdapterMac[6] = {0x02, 0x50, 0x43, 0x00, 0x00, 0x01};
const UCHAR kZeroMac[6] = {};
// Also Address 2 of the CCMP test MPDU, bytes 10-15 of its header.
const UCHAR kApMac[6] = {0x50, 0x30, 0xf1, 0x84, 0x44, 0x08};
const UCHAR kPeerB[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// Each test file gets its own copy, initialised before the tables further down that file build
// material from it.
const Bytes kTk = Hex("c9 7c 1f 67 ce 37 11 85 51 4a 8a 19 f2 bd d5 2f");

class KeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::PlatformStart(plat::ClockMode::Virtual, 1);
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
        OpenDevice(NDIS_RUNTIME_VERSION_620);
    }

    void TearDown() override
    {
        // A test that stops at a failed ASSERT may leave a fault armed; it must not hit the
        // tear-down calls.
        plat::FaultClear();
        CloseDevice();
        // Runs after CloseDevice, so whatever is still held by now counts as a leak. Findings are
        // only recorded during the test and become failures here.
        plat::VerifierCheckUnload();
        for (const plat::Finding &f : plat::VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
        plat::PlatformStop();
    }

    // A fresh device context as DeviceContextCreate leaves it for keys and
    // slots: zeroed, lock initialised, provider opened under this NDIS.
    void OpenDevice(ULONG ndisVersion)
    {
        tavro::ndis::SetVersion(ndisVersion);
        device_ = std::make_unique<DEVICE_CONTEXT>();
        std::memset(device_.get(), 0, sizeof(DEVICE_CONTEXT));
        KeInitializeSpinLock(&device_->Lock);
        std::memcpy(device_->MacAddress, kAdapterMac, 6);
        // Under NDIS 6.0 this succeeds as well but leaves the algorithm handles null, so tests
        // look at AlgorithmHandle itself.
        ASSERT_EQ(CcmpOpenProvider(device_.get()), STATUS_SUCCESS);
    }

    void CloseDevice()
    {
        // A test may close the device itself to reopen it under another NDIS version; TearDown
        // then closes whatever is open.
        if (!device_) {
            return;
        }
        // Releasing a slot frees its CNG key objects, which has to happen before the provider they
        // were made from is closed.
        for (PMAC_SLOT &slot : DeviceSlots()) {
            if ((slot->Flags & MAC_SLOT_IN_USE) != 0) {
                MacSlotRelease(device_.get(), slot);
            }
        }
        CcmpCloseProvider(device_.get());
        device_.reset();
    }

    std::vector<PMAC_SLOT> DeviceSlots()
    {
        std::vector<PMAC_SLOT> slots;
        for (MAC_SLOT &s : device_->MacSlots) {
            slots.push_back(&s);
        }
        return slots;
    }

    PMAC_SLOT Claim(ULONG portNumber = 0, PHW_PROXY proxy = nullptr)
    {
        PMAC_SLOT slot = nullptr;
        // EXPECT does not stop the test, so the slot can come back null and callers check it.
        EXPECT_EQ(MacSlotClaim(device_.get(), &slot, proxy, portNumber), NDIS_STATUS_SUCCESS);
        return slot;
    }

    // A slot under RSNA-PSK with CCMP as unicast and multicast cipher.
    PMAC_SLOT RsnaSlot()
    {
        PMAC_SLOT slot = Claim();
        if (slot != nullptr) {
            EXPECT_EQ(MacSlotSetAuthAlgorithm(slot, DOT11_AUTH_ALGO_RSNA_PSK, TRUE), NDIS_STATUS_SUCCESS);
            // Setting the unicast cipher drops the slot's keys, so it has to precede every
            // install.
            MacSlotSetCipher(slot, TRUE, DOT11_CIPHER_ALGO_CCMP, TRUE);
            MacSlotSetCipher(slot, FALSE, DOT11_CIPHER_ALGO_CCMP, TRUE);
        }
        return slot;
    }

    static NDIS_STATUS SetPairwise(PMAC_SLOT slot, const UCHAR *peer, const Bytes &key, uint64_t pn = 0)
    {
        // The PN becomes the entry's ReceivePn: with 10, the lowest PN still accepted is 11.
        Bytes material = CcmpMaterial(key, pn);
        return MacSlotSetKeyMappingKey(slot, peer, DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP,
                                       ULONG(material.size()), material.data(), TRUE);
    }

    static NDIS_STATUS SetGroup(PMAC_SLOT slot, const UCHAR *address, ULONG keyId, const Bytes &key,
                                BOOLEAN isStatic = FALSE)
    {
        // On an RSNA slot kZeroMac puts the key into GroupPeer and a real address puts it into
        // AddressedGroupPeer.
        Bytes material = CcmpMaterial(key);
        return MacSlotSetDefaultKey(slot, address, keyId, isStatic, DOT11_CIPHER_ALGO_CCMP, ULONG(material.size()),
                                    material.data());
    }

    static uint64_t LiveBlocks(ULONG tag)
    {
        const auto ledger = plat::PoolLedger();
        const auto it = ledger.find(tag);
        // A tag without a ledger entry counts as zero blocks.
        return it != ledger.end() ? it->second.liveBlocks : 0;
    }

    // Slots, peers and keys lie inside this object, so pointers to them end with CloseDevice.
    std::unique_ptr<DEVICE_CONTEXT> device_;
};

}  // namespace keys_test
