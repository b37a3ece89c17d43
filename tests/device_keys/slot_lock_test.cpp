// The association hook against a reader of the slot's peers that holds the
// device lock, as the receive engine does: the hook takes the same lock, so
// the reader never sees the peer table half changed (and ThreadSanitizer
// sees no race).
#include <atomic>

#include "tests/device_keys/keys_fixture.h"

namespace keys_test {
namespace {

constexpr int kRounds = 2000;
constexpr int kReads = 1000;
std::atomic<bool> gHookDone{false};
std::atomic<int> gReads{0};

// Adds and removes kApMac's peer at DISPATCH_LEVEL, on a processor other
// than the reader's, at least kRounds times and until the reader has read
// kReads times.
VOID HookDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PMAC_SLOT slot = (PMAC_SLOT)DeferredContext;
    DOT11_ASSOCIATION_START_PARAMETERS start{};
    DOT11_DISASSOCIATION_PARAMETERS disassociation{};

    std::memcpy(start.MacAddr, kApMac, 6);
    std::memcpy(disassociation.MacAddr, kApMac, 6);
    for (int i = 0; i < kRounds || gReads.load() < kReads; i++) {
        MacSlotHandleStatus(slot, FALSE, NDIS_STATUS_DOT11_ASSOCIATION_START, &start, sizeof(start), TRUE);
        MacSlotHandleStatus(slot, FALSE, NDIS_STATUS_DOT11_DISASSOCIATION, &disassociation, sizeof(disassociation),
                            TRUE);
    }
    gHookDone = true;
}

class SlotLockTest : public KeysTest {};

TEST_F(SlotLockTest, AssociationHookChangesPeersUnderTheDeviceLock)
{
    PMAC_SLOT slot = Claim();
    ASSERT_NE(slot, nullptr);
    KDPC dpc;
    KeInitializeDpc(&dpc, HookDpc, slot);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));

    while (!gHookDone.load()) {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&device_->Lock);
        int active = 0;
        for (const PEER_ENTRY &peer : slot->Peers) {
            active += (peer.Flags & PEER_FLAG_ACTIVE) != 0 ? 1 : 0;
        }
        const int count = slot->PeerCount;
        KeReleaseSpinLock(&device_->Lock, irql);
        ASSERT_EQ(active, count) << "read " << gReads.load();
        ASSERT_LE(count, 1);
        gReads++;
    }
    KeFlushQueuedDpcs();
    EXPECT_EQ(slot->PeerCount, 0);
}

}  // namespace
}  // namespace keys_test
