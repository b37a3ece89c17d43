// The transmit engine on a device context over the framework's USB stand-in
// and the device model: the rings started, three MAC slots claimed for
// stand-in proxies, packets built by the test over MDL chains it shapes
// itself, the frames the device got read back from its bulk-OUT traffic,
// and the engine's completions recorded where the arbiter would take them.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/usb_standin/usb_fixture.h"

#include "device/ccmp.h"
#include "device/device.h"
#include "device/keys.h"
#include "device/mac_slot.h"
#include "device/tx.h"
#include "driver/dot11_frame.h"
#include "driver/pool_tags.h"
#include "port/port_send.h"
#include "sim/device/wire.h"

namespace tavro::test {

using Bytes = std::vector<UCHAR>;

// One call the engine made to give packets back.
struct Completion {
    PHW_PROXY proxy = nullptr;
    std::vector<PSEND_DESCRIPTOR> packets;
    std::vector<NDIS_STATUS> statuses;
    ULONG count = 0;
    ULONG flags = 0;
    std::thread::id thread;
};

class CompletionLog {
public:
    static CompletionLog &Get();
    void Reset();
    void Record(PHW_PROXY proxy, PSEND_DESCRIPTOR chain, ULONG count, ULONG flags);
    std::vector<Completion> All();
    size_t Packets();
    // Every packet's status, in the order the packets came back.
    std::vector<NDIS_STATUS> Statuses();

private:
    std::mutex lock_;
    std::vector<Completion> calls_;
};

// A packet and everything it points to, owned by the test.
struct Packet {
    SEND_DESCRIPTOR descriptor{};
    SEND_FRAGMENT fragment{};
    NET_BUFFER netBuffer{};
    std::deque<MDL> mdls;
    std::deque<Bytes> buffers;
    Bytes owned;  // a driver-built frame's block
};

// How an NDIS frame lies in its MDLs: the MDL sizes, the offset of the data
// in the first one, and bytes of chain behind the data (filled with 0xEE).
struct MdlShape {
    const char *name;
    std::vector<ULONG> sizes;   // empty: one MDL of exactly the frame
    ULONG offset = 0;
};

// 802.11 frames.
Bytes DataFrame(size_t length, const UCHAR *receiver, USHORT extraFlags = 0);
Bytes ManagementFrame(UCHAR subtype, size_t length, const UCHAR *receiver, USHORT extraFlags = 0);

extern const UCHAR kAdapter[6];
extern const UCHAR kPeerA[6];
extern const UCHAR kPeerB[6];
extern const UCHAR kGroup[6];

class TxTest : public UsbStandinTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The device model, the link, the context with its provider under this
    // NDIS version, TxStart with *TransmitBuffers, three slots.
    void Start(ULONG transmitBuffers = 64, ULONG ndisVersion = NDIS_RUNTIME_VERSION_620);
    void Stop();

    // Packets.
    Packet &Ndis(const Bytes &frame, const MdlShape &shape = {"one MDL", {}, 0},
                 USHORT exemption = DOT11_EXEMPT_NO_EXEMPTION);
    Packet &Internal(const Bytes &frame);
    // Chains the packets and hands them to the engine for the slot.
    void Send(PMAC_SLOT slot, const std::vector<Packet *> &packets, bool kick = false, bool atDispatch = false);
    // Waits until `count` packets came back in all.
    bool WaitCompleted(size_t count);
    // The frames of the type-8 messages the device got, in order.
    std::vector<Bytes> Frames();

    // Keys: CCMP through the slot's setters; WEP default keys.
    void SetSecurity(PMAC_SLOT slot, ULONG auth, ULONG cipher);
    void SetPairwise(PMAC_SLOT slot, const UCHAR *peer, const Bytes &tk);
    void SetGroup(PMAC_SLOT slot, ULONG index, const Bytes &gtk);

    // Virtual time passes while every thread waits.
    static void Idle(int64_t ms = 5) { WaitUntil([] { return false; }, ms * 10000); }

    PDEVICE_CONTEXT ctx() { return context_.get(); }
    PMAC_SLOT slot(int i) { return slots_[i]; }
    PHW_PROXY proxy(int i) { return reinterpret_cast<PHW_PROXY>(&proxies_[i]); }

    std::unique_ptr<DEVICE_CONTEXT> context_;
    std::array<PMAC_SLOT, 3> slots_{};
    std::array<std::array<uint64_t, 8>, 3> proxies_{};
    std::deque<Packet> packets_;
    bool started_ = false;
};

// ---- Ciphers in the test, from OpenSSL ----------------------------------------------------

// Opens a CCMP MPDU (24-byte header) with AES-128-CCM; nullopt when the MIC
// does not match. The result is header (Protected as sent) and plaintext.
std::optional<Bytes> CcmpOpen(const Bytes &tk, const Bytes &mpdu);
// RC4 of data under IV || key (the ICV's CRC-32 is the device model's,
// sim::Crc32).
Bytes Rc4(const Bytes &seed, const Bytes &data);

}  // namespace tavro::test
