// The send path under concurrent senders (at passive and at dispatch level),
// a completer that gives batches back at dispatch level as they arrive, and
// the port's send thread: every NBL completes exactly once, with the status
// its path gave it, no batch is larger than five, and nothing is left.
#include <atomic>
#include <set>

#include "send_fixture.h"

using namespace tavro;
using namespace tavro::test;

namespace {

constexpr int64_t k10s = 10LL * 1000 * 1000 * 10;

std::set<PNET_BUFFER_LIST> gRefuse;  // read-only while the threads run

NDIS_STATUS RefusingSendCheck(PPORT, PSEND_DESCRIPTOR descriptor, ULONG)
{
    return gRefuse.count(descriptor->Nbl) != 0 ? NDIS_STATUS_NOT_ACCEPTED : NDIS_STATUS_SUCCESS;
}

class SendConcurrencyTest : public SendFixture {};

TEST_F(SendConcurrencyTest, SendersCompleterAndSendThreadCompleteEveryNblOnce)
{
    constexpr size_t kChains = 40;
    constexpr size_t kPerChain = 3;
    constexpr size_t kSenders = 2;

    std::vector<std::vector<PNET_BUFFER_LIST>> chains;
    std::set<PNET_BUFFER_LIST> all;
    for (size_t i = 0; i < kSenders * kChains; i++) {
        chains.push_back(nbls_->MakeMany(kPerChain));
        for (PNET_BUFFER_LIST nbl : chains.back()) {
            all.insert(nbl);
        }
        gRefuse.insert(chains.back()[i % kPerChain]);
    }
    // One in three refused by the check; the rest go to the proxy.
    const size_t toProxy = all.size() - gRefuse.size();
    PORT_HANDLERS h{};
    h.SendCheck = RefusingSendCheck;
    PortSetHandlers(port_, &h);

    std::vector<plat::KnownThread> senders;
    for (size_t s = 0; s < kSenders; s++) {
        senders.emplace_back("sender" + std::to_string(s), [this, &chains, s] {
            for (size_t i = 0; i < kChains; i++) {
                Send(nbls_->Chain(chains[s * kChains + i]), 0, s == 1);
            }
        });
    }
    std::atomic<size_t> givenBack{0};
    plat::KnownThread completer("completer", [&] {
        size_t next = 0;
        while (givenBack < toProxy) {
            if (!ProxyDouble::Get().WaitFor(next + 1, k10s)) {
                break;
            }
            while (next < ProxyDouble::Get().Count()) {
                Batch b = ProxyDouble::Get().Take(next++);
                givenBack += b.descriptors.size();
                ProxyDouble::Complete(b, NDIS_STATUS_SUCCESS, true);
            }
        }
    });
    for (auto &t : senders) {
        t.Join();
    }
    completer.Join();
    ASSERT_EQ(givenBack.load(), toProxy) << plat::SchedulerDescribeWaits();

    std::map<PNET_BUFFER_LIST, NDIS_STATUS> done;
    for (const auto &e : TakeCompletions()) {
        EXPECT_TRUE(done.emplace(e.nbl, e.status).second) << "NBL completed twice";
    }
    ASSERT_EQ(done.size(), all.size());
    for (const auto &[nbl, status] : done) {
        EXPECT_EQ(all.count(nbl), 1u);
        EXPECT_EQ(status, gRefuse.count(nbl) ? NDIS_STATUS_NOT_ACCEPTED : NDIS_STATUS_SUCCESS);
    }
    for (const Batch &b : ProxyDouble::Get().All()) {
        EXPECT_LE(b.descriptors.size(), (size_t)PORT_SEND_BATCH);
        EXPECT_FALSE(b.descriptors.empty());
    }
    EXPECT_EQ(Queued(), 0);
    EXPECT_EQ(port_->SenderToken, 1);
    gRefuse.clear();
}

}  // namespace
