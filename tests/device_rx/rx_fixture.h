// Fixture of the receive-engine tests: a virtual-clock platform with the
// verifier recording, a device context with the CNG providers and a pool of
// kBuffers descriptors (the reader replaced), MAC slots claimed for stand-in
// proxies, and the proxy's receive entry replaced by a recorder that keeps
// each indication (or returns it at once) and copies what it saw.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "device/ccmp.h"
#include "device/device.h"
#include "device/keys.h"
#include "device/mac_slot.h"
#include "device/rx.h"
#include "device/usb_link.h"
#include "driver/pool_tags.h"
#include "sim/device/wire.h"

namespace rx_test {

using Bytes = std::vector<UCHAR>;
namespace plat = tavro::plat;

// Builds 802.11 frames, seals them with OpenSSL independently of the driver's own CCMP code, and
// pushes them through the USB read handler. A frame goes from Header or Data, through CcmpSeal if
// it is to be protected, into Feed, which adds the FCS and the read header. What the engine
// indicates ends up in the one Recorder, which tests query through the fixture. SetUp empties that
// recorder before the engine starts, and TearDown returns held indications before it releases
// slots and stops the engine.
constexpr ULONG kBuffers = 64;
const UCHAR kOwn[6] = {0x02, 0x50, 0x43, 0x00, 0x00, 0x01};
const UCHAR kAp[6] = {0x50, 0x30, 0xf1, 0x84, 0x44, 0x08};
// Differs from kAp in the last byte only, so an address comparison that stopped early would mix up
// the two.
const UCHAR kAp2[6] = {0x50, 0x30, 0xf1, 0x84, 0x44, 0x09};
const UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const UCHAR kMulticast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

// What the recorder saw of one indication.
struct Seen {
    PHW_PROXY proxy = nullptr;
    ULONG flags = 0;
    std::vector<Bytes> fragments;
    LONG rssi = 0;
    USHORT isProtected = 0;
    USHORT mpdus = 0;
    PRX_INDICATION indication = nullptr;
};

struct Recorder {
    // Guards seen and held, which are filled while reads run on several threads.
    std::mutex mu;
    std::vector<Seen> seen;
    // The slot is kept beside its indication because RxReturnIndications needs both.
    std::vector<std::pair<PMAC_SLOT, PRX_INDICATION>> held;
    bool returnAtOnce = true;
    PDEVICE_CONTEXT device = nullptr;
    std::atomic<bool> startFails{false};
};
inline Recorder &Rec()
{
    // A static local of an inline function: every source file that includes this header gets the
    // same instance.
    static Recorder r;
    return r;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        // i * 7 alone would repeat every 256 bytes; the i >> 5 term shifts the next round by 8, so
        // data moved by 256 bytes is noticed.
        b[i] = UCHAR(seed + i * 7 + (i >> 5));
    }
    return b;
}

// A three-address header (four with both DS bits), Sequence Control of
// sequence number `sequence` and fragment `fragment`.
inline Bytes Header(UCHAR fc0, UCHAR fc1, const UCHAR *a1, const UCHAR *a2, const UCHAR *a3, uint16_t sequence = 1,
                    uint8_t fragment = 0)
{
    Bytes h = {fc0, fc1, 0, 0};
    h.insert(h.end(), a1, a1 + 6);
    h.insert(h.end(), a2, a2 + 6);
    h.insert(h.end(), a3, a3 + 6);
    // The fragment takes the low four bits: sequence 300 (0x12C) with fragment 1 gives 0x12C1,
    // sent as C1 12.
    uint16_t sc = uint16_t((sequence << 4) | (fragment & 0xF));
    h.push_back(UCHAR(sc));
    h.push_back(UCHAR(sc >> 8));
    if ((fc1 & 0x03) == 0x03) {
        h.insert(h.end(), a3, a3 + 6);
    }
    return h;
}

// A data frame from the AP (FromDS) to Address 1.
inline Bytes Data(const UCHAR *a1, const Bytes &payload, uint16_t sequence = 1, uint8_t fragment = 0,
                  bool more = false, const UCHAR *transmitter = kAp)
{
    return Concat({Header(0x08, UCHAR(0x02 | (more ? 0x04 : 0)), a1, transmitter, transmitter, sequence, fragment),
                   payload});
}

// ---- CCMP by OpenSSL, from IEEE 802.11 ----------------------------------------------

inline size_t HeaderLength(const Bytes &frame) { return (frame[1] & 0x03) == 0x03 ? 30 : 24; }

// Seals a plaintext frame (header + payload) under `key` with `pn`.
inline Bytes CcmpSeal(const Bytes &plainFrame, const Bytes &key, uint64_t pn, UCHAR keyId = 0)
{
    // Only 24 or 30 bytes are known here, so a QoS control field would be sealed as if it were
    // payload.
    const size_t h = HeaderLength(plainFrame);
    Bytes header(plainFrame.begin(), plainFrame.begin() + h);
    header[1] |= 0x40;
    Bytes payload(plainFrame.begin() + h, plainFrame.end());
    // The packet number is split around the key id byte, whose 0x20 marks the extended IV.
    // 0x010203040506 with key id 0 gives 06 05 00 20 04 03 02 01.
    Bytes ccmp = {UCHAR(pn), UCHAR(pn >> 8), 0, UCHAR(0x20 | (keyId << 6)), UCHAR(pn >> 16), UCHAR(pn >> 24),
                  UCHAR(pn >> 32), UCHAR(pn >> 40)};
    Bytes nonce = {0};
    nonce.insert(nonce.end(), header.begin() + 10, header.begin() + 16);
    // The nonce takes the packet number highest byte first, the reverse of its order in the CCMP
    // header: a zero priority byte, Address 2 and these six make 13 bytes.
    for (size_t i : {7, 6, 5, 4, 1, 0}) {
        nonce.push_back(ccmp[i]);
    }
    // Bits that may change on a retransmission (retry, power management, more data) and the low
    // subtype bits are masked out, and the duration is skipped, so they are not authenticated.
    Bytes aad = {UCHAR(header[0] & 0x8F), UCHAR((header[1] & ~0x38) | 0x40)};
    aad.insert(aad.end(), header.begin() + 4, header.begin() + 22);
    // Keeps the fragment number and drops the sequence number.
    aad.push_back(header[22] & 0x0F);
    aad.push_back(0);
    // Adds Address 4 for a 30-byte header and nothing for a 24-byte one: 28 or 22 bytes in all.
    aad.insert(aad.end(), header.begin() + 24, header.begin() + h);
    Bytes sealed(payload.size() + 8);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // CCM needs this order: nonce and tag lengths before the key, the total payload length before
    // the associated data, and the payload in a single update. The chain stops at the first call
    // that fails.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, int(nonce.size()), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 8, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(payload.size())) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx, sealed.data(), &n, payload.data(), int(payload.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 8, sealed.data() + payload.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return Concat({header, ccmp, sealed});
}

inline Bytes CcmpMaterial(const Bytes &key, uint64_t pn = 0)
{
    // Packet number in bytes 0 to 7, key length in 8 to 11, then the key: a 16-byte key makes 28
    // bytes.
    Bytes out(12);
    uint32_t length = uint32_t(key.size());
    std::memcpy(out.data(), &pn, 8);
    std::memcpy(out.data() + 8, &length, 4);
    out.insert(out.end(), key.begin(), key.end());
    return out;
}

class RxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::PlatformStart(plat::ClockMode::Virtual, 4);
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
        tavro::ndis::SetVersion(NDIS_RUNTIME_VERSION_620);
        device_ = std::make_unique<DEVICE_CONTEXT>();
        // Wipes the whole context, so every field set below has to come after it.
        std::memset(device_.get(), 0, sizeof(DEVICE_CONTEXT));
        KeInitializeSpinLock(&device_->Lock);
        std::memcpy(device_->MacAddress, kOwn, 6);
        device_->UsbLink.Device = device_.get();
        device_->RegistrySettings.ReceiveBuffers = kBuffers;
        device_->RegistrySettings.NumRxBuffersLowerBase = kBuffers;
        device_->ReassemblyLifetime = DEVICE_REASSEMBLY_LIFETIME;
        ASSERT_EQ(CcmpOpenProvider(device_.get()), STATUS_SUCCESS);
        {
            // The recorder outlives each test; without this, entries of the previous one would be
            // counted again.
            std::lock_guard<std::mutex> g(Rec().mu);
            Rec().seen.clear();
            Rec().held.clear();
            Rec().returnAtOnce = true;
            Rec().device = device_.get();
            Rec().startFails = false;
        }
        ASSERT_EQ(RxStart(device_.get()), NDIS_STATUS_SUCCESS);
        device_->gRxEnabled = 1;
    }

    void TearDown() override
    {
        // Goes first, while the slots and descriptors that the held indications refer to still
        // exist.
        ReturnHeld();
        for (MAC_SLOT &slot : device_->MacSlots) {
            if ((slot.Flags & MAC_SLOT_IN_USE) != 0) {
                MacSlotRelease(device_.get(), &slot);
            }
        }
        RxStop(device_.get());
        // Closed only after the slots have given up their keys, which were made with this
        // provider.
        CcmpCloseProvider(device_.get());
        device_.reset();
        Rec().device = nullptr;
        plat::FaultClear();
        // Runs after the context is gone, so what is still allocated counts as left behind; the
        // recorded findings then become test failures.
        plat::VerifierCheckUnload();
        for (const plat::Finding &f : plat::VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
        plat::PlatformStop();
    }

    // Claims the next slot for a stand-in proxy (never dereferenced).
    PMAC_SLOT Claim()
    {
        PMAC_SLOT slot = nullptr;
        // Gives 0x1000, 0x1100 and 0x1200 for successive claims, so indications can be told apart
        // by proxy.
        PHW_PROXY proxy = reinterpret_cast<PHW_PROXY>(uintptr_t(0x1000 + 0x100 * device_->SlotsInUse));
        EXPECT_EQ(MacSlotClaim(device_.get(), &slot, proxy, device_->SlotsInUse), NDIS_STATUS_SUCCESS);
        return slot;
    }
    PHW_PROXY ProxyOf(ULONG index) { return device_->MacSlots[index].Proxy; }

    // A read of the frame (its FCS appended) through the read handler, at
    // DISPATCH_LEVEL as the reader's completion runs.
    void Feed(const Bytes &frame, int16_t rssi = -40)
    {
        tavro::sim::RxHeaderFields header;
        // The signal is two's complement, low byte first: -40 becomes D8 FF.
        header.signal = {UCHAR(rssi & 0xFF), UCHAR((rssi >> 8) & 0xFF)};
        Bytes withFcs = tavro::sim::AppendFcs(frame);
        // The length includes the four FCS bytes.
        header.frameLength = uint32_t(withFcs.size());
        Bytes read = tavro::sim::BuildRxRead(header, withFcs);
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        UsbLinkProcessRead(&device_->UsbLink, read.data(), read.size());
        KeLowerIrql(irql);
    }

    // A beacon that the read handler's thinning lets through (one in eleven).
    void FeedBeacon(const Bytes &beacon)
    {
        device_->gBeaconThinCount = 10;
        Feed(beacon);
    }

    std::vector<Seen> Seen_()
    {
        std::lock_guard<std::mutex> g(Rec().mu);
        // Returns a copy made under the lock, so the caller can walk it while recording goes on.
        return Rec().seen;
    }
    void ClearSeen()
    {
        std::lock_guard<std::mutex> g(Rec().mu);
        Rec().seen.clear();
    }
    void Hold() { Rec().returnAtOnce = false; }
    void ReturnHeld()
    {
        std::vector<std::pair<PMAC_SLOT, PRX_INDICATION>> held;
        {
            std::lock_guard<std::mutex> g(Rec().mu);
            // Empties the list under the lock but returns the indications after dropping it, so mu
            // is not held during calls into the engine.
            held.swap(Rec().held);
        }
        for (auto &h : held) {
            RxReturnIndications(h.first, h.second, 0);
        }
    }
    size_t HeldCount()
    {
        std::lock_guard<std::mutex> g(Rec().mu);
        return Rec().held.size();
    }
    // Takes no lock, so it suits only moments when no read or return is running; LockedFreeCount
    // is for the others.
    ULONG FreeCount() const { return device_->Rx.FreeCount; }
    // The free count read under the device lock, while reads run.
    ULONG LockedFreeCount() const
    {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device_->Lock);
        ULONG count = device_->Rx.FreeCount;
        KeReleaseSpinLock(&device_->Lock, irql);
        return count;
    }

    // Lets the virtual clock run for Ticks system clock ticks.
    static void SleepTicks(ULONG ticks) { NdisMSleep(ULONG(ticks * 15625ull + 1000)); }

    // Slots point back into this context, so it must stay in place until TearDown has released
    // them.
    std::unique_ptr<DEVICE_CONTEXT> device_;
};

}  // namespace rx_test

