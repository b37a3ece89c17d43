// Fuzzes the whole receive path behind the bulk-IN read handler: the input
// is a run of reads, each fed to UsbLinkProcessRead at DISPATCH_LEVEL as the
// reader's completion does, and from there through the real receive engine
// (validation, CCMP and WEP deciphering, slot matching, reassembly,
// indication) on a device context set up by the driver's own routines over
// the platform stand-in, with three slots claimed: slot 1 under RSNA-PSK
// with a pairwise CCMP key for kAp and a group key, slot 2 under open
// system with two WEP-40 default keys (ids 0 and 3). The proxy's receive entry is replaced:
// it returns each indication at once or holds it, as the input chooses.
//
// Each read is a control byte, a 2-byte big-endian length and that many
// bytes (the last read takes what is left). Control bits:
//   0-1  0: a raw read of the bytes as they are (any length up to 2,500);
//        1: an 8-byte status message (the bytes, cut or padded with 0);
//        2: the bytes as a frame behind a well-formed receive header;
//        3: the same, the frame first sealed with CCMP under kAp's pairwise
//           key (or the group key when Address 1 is a group address) with
//           the next PN, so that deciphered frames reach reassembly
//   2    hold the indications this read makes, instead of returning them
//   3    after the read, return every held indication
//   4    (frames) Address 1 becomes the device's address (with bit 6: the
//        broadcast address), so that the fuzzer need not guess it
//   5    (frames) Address 2 becomes kAp's, whose pairwise key slot 1 holds
// At the end every held indication is returned; the descriptors not in the
// reassembly table must all be back in the pool, and after RxStop (which
// frees the table) the verifier's unload check must find nothing left
// behind. A verifier finding stops the run.
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "device/ccmp.h"
#include "device/device.h"
#include "device/keys.h"
#include "device/mac_slot.h"
#include "device/rx.h"
#include "device/usb_link.h"
#include "device/usb_protocol.h"
#include "driver/pool_tags.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_records.h"

namespace {

namespace plat = tavro::plat;
using Bytes = std::vector<UCHAR>;

constexpr ULONG kBuffers = 24;
const UCHAR kOwn[6] = {0x02, 0x50, 0x43, 0x00, 0x00, 0x01};
const UCHAR kAp[6] = {0x50, 0x30, 0xf1, 0x84, 0x44, 0x08};
const UCHAR kZero[6] = {};
const UCHAR kPairwise[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                             0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
const UCHAR kGroup[16] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                          0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f};
const UCHAR kGroupKeyId = 1;
const UCHAR kWep40[5] = {0x01, 0x02, 0x03, 0x04, 0x05};
const UCHAR kWep40b[5] = {0x30, 0x31, 0x32, 0x33, 0x34};

struct Held {
    PMAC_SLOT slot;
    PRX_INDICATION indication;
};

PDEVICE_CONTEXT gDevice = nullptr;
bool gHold = false;
std::vector<Held> gHeld;

PMAC_SLOT SlotOf(PHW_PROXY proxy)
{
    for (MAC_SLOT &slot : gDevice->MacSlots) {
        if ((slot.Flags & MAC_SLOT_IN_USE) != 0 && slot.Proxy == proxy) {
            return &slot;
        }
    }
    return nullptr;
}

void ReturnHeld()
{
    std::vector<Held> held;
    held.swap(gHeld);
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (const Held &h : held) {
        RxReturnIndications(h.slot, h.indication, 1);
    }
    KeLowerIrql(irql);
}

// Key material as the slot's setters take it: the PN, the key length, the key.
Bytes Material(const UCHAR *key)
{
    Bytes out(12, 0);
    out[8] = 16;
    out.insert(out.end(), key, key + 16);
    return out;
}

// A 24- or 30-byte header, Protected set, the CCMP header and the payload
// sealed with AES-128-CCM (8-byte MIC) under `key` with `pn`; the frame as
// it is when it is too short to hold a header.
Bytes CcmpSeal(const Bytes &plain, const UCHAR *key, UCHAR keyId, uint64_t pn)
{
    if (plain.size() < 24) {
        return plain;
    }
    const size_t h = (plain[1] & 0x03) == 0x03 ? 30 : 24;
    if (plain.size() < h) {
        return plain;
    }
    Bytes header(plain.begin(), plain.begin() + h);
    header[1] |= 0x40;
    const Bytes payload(plain.begin() + h, plain.end());
    const UCHAR ccmp[8] = {UCHAR(pn), UCHAR(pn >> 8), 0, UCHAR(0x20 | (keyId << 6)),
                           UCHAR(pn >> 16), UCHAR(pn >> 24), UCHAR(pn >> 32), UCHAR(pn >> 40)};
    UCHAR nonce[13] = {0};
    std::memcpy(nonce + 1, header.data() + 10, 6);
    const int pnOrder[6] = {7, 6, 5, 4, 1, 0};
    for (int i = 0; i < 6; i++) {
        nonce[7 + i] = ccmp[pnOrder[i]];
    }
    Bytes aad = {UCHAR(header[0] & 0x8F), UCHAR((header[1] & ~0x38) | 0x40)};
    aad.insert(aad.end(), header.begin() + 4, header.begin() + 22);
    aad.push_back(header[22] & 0x0F);
    aad.push_back(0);
    aad.insert(aad.end(), header.begin() + 24, header.end());
    Bytes sealed(payload.size() + 8);
    // OpenSSL refuses a null pointer even for 0 bytes.
    static const UCHAR kNothing[1] = {0};
    const UCHAR *in = payload.empty() ? kNothing : payload.data();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 8, nullptr) == 1 &&
                    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(payload.size())) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1 &&
                    EVP_EncryptUpdate(ctx, sealed.data(), &n, in, int(payload.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, sealed.data() + n, &n) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 8, sealed.data() + payload.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    FUZZ_CHECK(ok);
    Bytes out = header;
    out.insert(out.end(), ccmp, ccmp + 8);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

// The frame behind a receive header whose length counts a 4-byte FCS (its
// value is not checked by the driver; zeros stand in for it).
Bytes FrameRead(const Bytes &frame, UCHAR signal)
{
    Bytes read(sizeof(RX_FRAME_HEADER), 0);
    const uint32_t length = uint32_t(frame.size() + 4);
    read[0] = signal;
    read[1] = UCHAR(signal & 0x80 ? 0xFF : 0x00);
    read[2] = UCHAR(signal & 7);
    read[12] = UCHAR(length >> 24);
    read[13] = UCHAR(length >> 16);
    read[14] = UCHAR(length >> 8);
    read[15] = UCHAR(length);
    read.insert(read.end(), frame.begin(), frame.end());
    read.insert(read.end(), 4, 0);
    return read;
}

// Writes the addresses that control bits 4 to 6 ask for into a frame long
// enough to hold them.
void Address(Bytes &frame, UCHAR control)
{
    static const UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if ((control & 0x10) != 0 && frame.size() >= 10) {
        std::memcpy(frame.data() + 4, (control & 0x40) != 0 ? kBroadcast : kOwn, 6);
    }
    if ((control & 0x20) != 0 && frame.size() >= 16) {
        std::memcpy(frame.data() + 10, kAp, 6);
    }
}

void Start(PDEVICE_CONTEXT d)
{
    std::memset(d, 0, sizeof(DEVICE_CONTEXT));
    KeInitializeSpinLock(&d->Lock);
    std::memcpy(d->MacAddress, kOwn, 6);
    d->UsbLink.Device = d;
    d->RegistrySettings.ReceiveBuffers = kBuffers;
    d->RegistrySettings.NumRxBuffersLowerBase = kBuffers;
    d->ReassemblyLifetime = DEVICE_REASSEMBLY_LIFETIME;
    FUZZ_CHECK(CcmpOpenProvider(d) == STATUS_SUCCESS);
    FUZZ_CHECK(RxStart(d) == NDIS_STATUS_SUCCESS);
    for (ULONG i = 0; i < 3; i++) {
        PMAC_SLOT slot = nullptr;
        FUZZ_CHECK(MacSlotClaim(d, &slot, reinterpret_cast<PHW_PROXY>(uintptr_t(0x1000 + 0x100 * i)), i) ==
                   NDIS_STATUS_SUCCESS);
    }
    PMAC_SLOT station = &d->MacSlots[1];
    FUZZ_CHECK(MacSlotSetAuthAlgorithm(station, DOT11_AUTH_ALGO_RSNA_PSK, TRUE) == NDIS_STATUS_SUCCESS);
    MacSlotSetCipher(station, TRUE, DOT11_CIPHER_ALGO_CCMP, TRUE);
    MacSlotSetCipher(station, FALSE, DOT11_CIPHER_ALGO_CCMP, TRUE);
    Bytes pairwise = Material(kPairwise);
    FUZZ_CHECK(MacSlotSetKeyMappingKey(station, kAp, DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP,
                                       ULONG(pairwise.size()), pairwise.data(), TRUE) == NDIS_STATUS_SUCCESS);
    Bytes group = Material(kGroup);
    FUZZ_CHECK(MacSlotSetDefaultKey(station, kZero, kGroupKeyId, FALSE, DOT11_CIPHER_ALGO_CCMP, ULONG(group.size()),
                                    group.data()) == NDIS_STATUS_SUCCESS);
    PMAC_SLOT wep = &d->MacSlots[2];
    FUZZ_CHECK(MacSlotSetAuthAlgorithm(wep, DOT11_AUTH_ALGO_80211_OPEN, TRUE) == NDIS_STATUS_SUCCESS);
    MacSlotSetCipher(wep, TRUE, DOT11_CIPHER_ALGO_WEP, TRUE);
    MacSlotSetCipher(wep, FALSE, DOT11_CIPHER_ALGO_WEP, TRUE);
    FUZZ_CHECK(MacSlotSetDefaultKey(wep, kZero, 0, FALSE, DOT11_CIPHER_ALGO_WEP, sizeof(kWep40),
                                    const_cast<UCHAR *>(kWep40)) == NDIS_STATUS_SUCCESS);
    FUZZ_CHECK(MacSlotSetDefaultKey(wep, kZero, 3, FALSE, DOT11_CIPHER_ALGO_WEP, sizeof(kWep40b),
                                    const_cast<UCHAR *>(kWep40b)) == NDIS_STATUS_SUCCESS);
    d->gRxEnabled = 1;
}

void Stop(PDEVICE_CONTEXT d)
{
    for (MAC_SLOT &slot : d->MacSlots) {
        if ((slot.Flags & MAC_SLOT_IN_USE) != 0) {
            MacSlotRelease(d, &slot);
        }
    }
    RxStop(d);
    CcmpCloseProvider(d);
}

}  // namespace

// The reader is not started: the harness hands the reads over itself.
extern "C" NTSTATUS __wrap__Z18UsbLinkStartReaderP9_USB_LINK(PUSB_LINK) { return STATUS_SUCCESS; }
extern "C" VOID __wrap__Z17UsbLinkStopReaderP9_USB_LINK(PUSB_LINK) {}

// The proxy's receive entry: a copy (RESOURCES) is the driver's again when
// this returns; anything else is returned at once or held.
extern "C" VOID __wrap__Z22ArbiterIndicateReceiveP9_HW_PROXYP14_RX_INDICATIONj(PHW_PROXY Proxy,
                                                                               PRX_INDICATION Indications,
                                                                               ULONG ReceiveFlags)
{
    PMAC_SLOT slot = SlotOf(Proxy);
    FUZZ_CHECK(slot != nullptr);
    for (PRX_INDICATION i = Indications; i != nullptr; i = i->Next) {
        FUZZ_CHECK(i->FragmentCount >= 1);
        for (USHORT f = 0; f < i->FragmentCount; f++) {
            const RX_FRAGMENT *fragment = i->Fragments[f];
            FUZZ_CHECK(fragment->Length <= RX_FRAME_MAX_LENGTH);
            // Touch every byte handed up, so that the sanitizer sees a read
            // outside the descriptor's buffer.
            volatile UCHAR sum = 0;
            for (ULONG b = 0; b < fragment->Length; b++) {
                sum = UCHAR(sum + fragment->Data[b]);
            }
        }
    }
    if ((ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0) {
        return;
    }
    if (gHold) {
        gHeld.push_back({slot, Indications});
    } else {
        RxReturnIndications(slot, Indications, 1);
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    plat::PlatformStart(plat::ClockMode::VirtualOnly, 2);
    plat::VerifierSetMode(plat::VerifierMode::Abort);
    plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
    tavro::ndis::SetVersion(NDIS_RUNTIME_VERSION_620);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<DEVICE_CONTEXT> device(new DEVICE_CONTEXT);
    gDevice = device.get();
    Start(gDevice);
    uint64_t pn = 1;

    size_t at = 0;
    UCHAR control;
    Bytes bytes;
    while (FuzzNextRecord(data, size, &at, &control, &bytes)) {

        Bytes read;
        switch (control & 3) {
        case 0:
            read = std::move(bytes);
            break;
        case 1:
            bytes.resize(sizeof(DEVICE_STATUS_MESSAGE), 0);
            read = std::move(bytes);
            break;
        case 2:
            Address(bytes, control);
            read = FrameRead(bytes, control);
            break;
        default: {
            Address(bytes, control);
            const bool group = bytes.size() >= 10 && (bytes[4] & 1) != 0;
            read = FrameRead(CcmpSeal(bytes, group ? kGroup : kPairwise, group ? kGroupKeyId : 0, pn++), control);
            break;
        }
        }
        if (read.size() > RX_READ_SIZE) {
            read.resize(RX_READ_SIZE);  // the framework never reads more
        }
        // A block of exactly the read's size, as the reader's buffer would
        // be full of stale bytes behind it.
        std::unique_ptr<UCHAR[]> block(new UCHAR[read.size() + 1]);
        if (!read.empty()) {
            std::memcpy(block.get(), read.data(), read.size());
        }

        gHold = (control & 4) != 0;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        UsbLinkProcessRead(&gDevice->UsbLink, block.get(), read.size());
        KeLowerIrql(irql);
        if ((control & 8) != 0) {
            ReturnHeld();
        }
    }
    ReturnHeld();

    // Every descriptor is back in the pool but those the reassembly table holds.
    ULONG inTable = 0;
    for (PREASSEMBLY_ENTRY entry : gDevice->Rx.Table) {
        if (entry != nullptr) {
            inTable += entry->DescriptorCount;
        }
    }
    FUZZ_CHECK(IsListEmpty(&gDevice->Rx.PendingList));
    FUZZ_CHECK(gDevice->Rx.FreeCount + gDevice->Rx.OverflowCount + inTable == gDevice->Rx.Allocated);
    FUZZ_CHECK(gDevice->Rx.Allocated == kBuffers);
    for (const MAC_SLOT &slot : gDevice->MacSlots) {
        FUZZ_CHECK(slot.RxIndicationsOutstanding == 0);
    }
    Stop(gDevice);
    plat::VerifierCheckUnload();
    gDevice = nullptr;
    return 0;
}
