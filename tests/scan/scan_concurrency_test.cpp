// Scans and cancels from several threads at once on the scan engine, with
// the real arbiter and channel sweeps: every accepted request completes
// exactly once, the slots end free, and ThreadSanitizer sees no race.
#include <gtest/gtest.h>

#include <atomic>

#include "scan_fixture.h"

namespace tavro::test {
namespace {

constexpr int kRounds = 12;

using ScanConcurrencyTest = ScanFixture;

TEST_F(ScanConcurrencyTest, ScansAndCancelsFromSeveralThreadsCompleteOnceEach)
{
    std::atomic<int> accepted{0};
    PPORT requesters[2] = {Station(), Control()};
    std::vector<PSCAN_PARAMS> params;
    for (int i = 0; i < 2 * kRounds; i++) {
        params.push_back(Params({3, (ULONG)(i % 2 == 0 ? 1 : 0x80000002)}, SCAN_FLAG_BYPASS_THROTTLE));
    }
    {
        std::vector<plat::KnownThread> threads;
        for (int t = 0; t < 2; t++) {
            threads.emplace_back("scanner-" + std::to_string(t), [&, t] {
                for (int round = 0; round < kRounds; round++) {
                    if (Start(requesters[t], params[t * kRounds + round]) == NDIS_STATUS_SUCCESS) {
                        accepted++;
                    }
                    if (round % 3 != 2) {
                        ScanCancel(Control(), requesters[t]);
                    }
                    // Let the other thread's request run now and then.
                    NdisMSleep((ULONG)(round % 4) * 30000);
                }
            });
        }
    }
    ASSERT_TRUE(plat::SchedulerWait("test: all completed", [&] { return (int)Completions().size() >= accepted; },
                                    30 * 10'000'000LL));
    Run(1 * 10'000'000LL);
    EXPECT_EQ((int)Completions().size(), accepted.load());
    EXPECT_GT(accepted.load(), 0);
    EXPECT_EQ(Ext()->BusySlotCount, 0);
    EXPECT_EQ(Ext()->CurrentScanSlot, nullptr);
}

}  // namespace
}  // namespace tavro::test
