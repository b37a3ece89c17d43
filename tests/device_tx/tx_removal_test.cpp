// Surprise removal while several threads send: every packet comes back
// exactly once, with success, a failure or the removal's status, and
// nothing stays in the engine.
#include <atomic>
#include <map>

#include "tx_fixture.h"

namespace tavro::test {
namespace {

// Sends from four threads while a fifth removes the device once 20 packets are back, then checks
// the completion log for exactly one entry per packet. Packets are all built before the threads
// start, because Ndis and Internal append to the shared packets_ without a lock. Afterwards slots
// and rings must be at rest.
constexpr size_t kSenders = 4;
constexpr size_t kChains = 25;

class TxRemovalTest : public TxTest {};

TEST_F(TxRemovalTest, RemovalDuringTrafficFromSeveralThreadsCompletesEachPacketOnce)
{
    Start(16);
    device_->SetWriteCompletion(0x03, sim::WriteCompletion::Delayed, 20000);  // 2 ms
    std::vector<std::vector<std::vector<Packet *>>> chains(kSenders);
    size_t total = 0;
    for (size_t s = 0; s < kSenders; s++) {
        for (size_t c = 0; c < kChains; c++) {
            Bytes frame = DataFrame(100 + c, kPeerA);
            // Lengths run from 100 to 124; the split packet has its 24-byte header alone in the
            // first MDL.
            chains[s].push_back({&Ndis(frame), &Internal(frame), &Ndis(frame, {"split", {24, 200}, 0})});
            total += 3;
        }
    }

    std::vector<plat::KnownThread> senders;
    for (size_t s = 0; s < kSenders; s++) {
        senders.emplace_back("sender" + std::to_string(s), [this, &chains, s] {
            for (const std::vector<Packet *> &chain : chains[s]) {
                // Senders 0 and 2 share slot 1, senders 1 and 3 slot 2; sender 0 kicks and sender
                // 1 sends at DISPATCH_LEVEL.
                Send(slot(1 + int(s % 2)), chain, s == 0, s == 1);
            }
        });
    }
    plat::KnownThread remover("remover", [this] {
        WaitUntil([] { return CompletionLog::Get().Packets() >= 20; });
        // The device goes before the driver is told, so writes can fail before the engine knows of
        // the removal.
        device_->SurpriseRemove();
        NET_DEVICE_PNP_EVENT event{};
        event.DevicePnPEvent = NdisDevicePnPEventSurpriseRemoved;
        DeviceSurpriseRemoval(ctx(), &event);
    });
    for (plat::KnownThread &t : senders) {
        t.Join();
    }
    remover.Join();
    ASSERT_TRUE(WaitCompleted(total)) << plat::SchedulerDescribeWaits();
    // WaitCompleted is satisfied by total or more; this leaves time for a duplicate to arrive.
    Idle();

    std::map<PSEND_DESCRIPTOR, NDIS_STATUS> done;
    for (const Completion &c : CompletionLog::Get().All()) {
        for (size_t i = 0; i < c.packets.size(); i++) {
            EXPECT_TRUE(done.emplace(c.packets[i], c.statuses[i]).second) << "completed twice";
            EXPECT_TRUE(c.statuses[i] == NDIS_STATUS_SUCCESS || c.statuses[i] == STATUS_UNSUCCESSFUL ||
                        c.statuses[i] == NDIS_STATUS_ADAPTER_REMOVED || c.statuses[i] == STATUS_INSUFFICIENT_RESOURCES)
                << std::hex << c.statuses[i];
        }
    }
    EXPECT_EQ(done.size(), total);
    EXPECT_EQ(slot(1)->SendsInEngine, 0);
    EXPECT_EQ(slot(2)->SendsInEngine, 0);
    for (const TX_RING &ring : ctx()->TxRings) {
        // An idle ring keeps one entry out of Free: 16 entries read as 15.
        EXPECT_EQ(ring.Free, LONG(ring.Count) - 1);
        EXPECT_TRUE(SendQueueIsEmpty(&ring.WaitQueue));
    }
    // After the removal every send comes back at once with its status.
    CompletionLog::Get().Reset();
    Send(slot(1), {&Ndis(DataFrame(60, kPeerA))});
    ASSERT_TRUE(WaitCompleted(1));
    EXPECT_EQ(CompletionLog::Get().Statuses(), std::vector<NDIS_STATUS>{NDIS_STATUS_ADAPTER_REMOVED});
}

}  // namespace
}  // namespace tavro::test
