// Fuzzes the association hook with the status buffers a port indicates: the
// input is a run of indications, each a code byte (association start,
// completion, disassociation or another code), a flags byte (Connected, and
// which of four peers to write into the buffer) and a 1-byte length, then
// that many bytes, copied to a block of exactly its size. The slot's peer
// table stays consistent after every indication.
#include <cstring>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/keys.h"
#include "device/mac_slot.h"
#include "fuzz/fuzz_check.h"

namespace {

const NDIS_STATUS kCodes[] = {NDIS_STATUS_DOT11_ASSOCIATION_START, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                              NDIS_STATUS_DOT11_DISASSOCIATION, NDIS_STATUS_DOT11_CONNECTION_START};
const UCHAR kPeers[][6] = {{0x50, 0x30, 0xf1, 0x84, 0x44, 0x08}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
                           {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0, 0}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<DEVICE_CONTEXT> device(new DEVICE_CONTEXT);
    std::memset(device.get(), 0, sizeof(DEVICE_CONTEXT));
    PMAC_SLOT slot = nullptr;
    FUZZ_CHECK(MacSlotClaim(device.get(), &slot, nullptr, 0) == NDIS_STATUS_SUCCESS);

    const size_t macOffset = FIELD_OFFSET(DOT11_ASSOCIATION_START_PARAMETERS, MacAddr);
    size_t at = 0;
    while (size - at >= 3) {
        const NDIS_STATUS code = kCodes[data[at] % (sizeof(kCodes) / sizeof(kCodes[0]))];
        const uint8_t flags = data[at + 1];
        size_t length = data[at + 2];
        at += 3;
        if (length > size - at) {
            length = size - at;
        }
        std::vector<UCHAR> buffer(data + at, data + at + length);
        at += length;
        // Most indications name one of a few peers, so that starts,
        // completions and disassociations meet.
        if ((flags & 0x80) == 0 && buffer.size() >= macOffset + 6) {
            std::memcpy(buffer.data() + macOffset, kPeers[(flags >> 4) & 3], 6);
        }
        // An empty vector has no block; one byte stands for it.
        std::unique_ptr<UCHAR[]> exact(new UCHAR[buffer.empty() ? 1 : buffer.size()]);
        if (!buffer.empty()) {
            std::memcpy(exact.get(), buffer.data(), buffer.size());
        }
        MacSlotHandleStatus(slot, (flags & 1) != 0, code, exact.get(), ULONG(buffer.size()), (flags & 2) != 0);

        ULONG active = 0;
        for (const PEER_ENTRY &peer : slot->Peers) {
            if ((peer.Flags & PEER_FLAG_ACTIVE) != 0) {
                active++;
            } else {
                FUZZ_CHECK(peer.AssociationId == 0);
            }
        }
        FUZZ_CHECK(slot->PeerCount == active && active <= PEER_TABLE_SIZE);
        FUZZ_CHECK(device->gAssociated == 0 || device->gAssociated == 1);
        FUZZ_CHECK(device->gKeysSet == 0);
    }
    MacSlotRelease(device.get(), slot);
    return 0;
}
