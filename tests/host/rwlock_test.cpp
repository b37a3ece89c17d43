// Read-write locks of both generations under readers and writers on
// several threads: writers exclude everyone, readers share, holders run at
// DISPATCH_LEVEL and get their IRQL back on release.
#include <atomic>

#include "fake_miniport.h"

namespace tavro::test {
namespace {

using ::testing::ElementsAre;

// One family of lock routines behind one interface.
struct LockFamily {
    const char *name;
    // Lock and state travel as void pointers so that one test body can drive both APIs. The
    // lambdas in the tables cast them back, so callers must pass exactly a Storage and a State.
    void (*create)(void *storage, NDIS_HANDLE owner);
    void (*destroy)(void *storage);
    void (*read)(void *storage, void *state);
    void (*write)(void *storage, void *state);
    void (*release)(void *storage, void *state);
};

// The legacy lock lives in place and is only initialized. The other API hands back a pointer,
// which create stores in ex and destroy gives to the free routine.
struct Storage {
    NDIS_RW_LOCK legacy;
    PNDIS_RW_LOCK_EX ex;
};
// Filled by an acquire and needed again by the matching release, so every holder keeps its own. A
// union is enough because a test instance uses one family throughout.
union State {
    LOCK_STATE legacy;
    LOCK_STATE_EX ex;
};

// One acquire routine serves both modes here: FALSE reads, TRUE writes. This kind of lock has no
// free routine, so destroy is empty.
const LockFamily kLegacy = {
    "NDIS_RW_LOCK",
    [](void *s, NDIS_HANDLE) { NdisInitializeReadWriteLock(&static_cast<Storage *>(s)->legacy); },
    [](void *) {},
    [](void *s, void *st) { NdisAcquireReadWriteLock(&static_cast<Storage *>(s)->legacy, FALSE, &static_cast<State *>(st)->legacy); },
    [](void *s, void *st) { NdisAcquireReadWriteLock(&static_cast<Storage *>(s)->legacy, TRUE, &static_cast<State *>(st)->legacy); },
    [](void *s, void *st) { NdisReleaseReadWriteLock(&static_cast<Storage *>(s)->legacy, &static_cast<State *>(st)->legacy); },
};

// Allocation is made against the NDIS handle, so the tests register the driver before create.
// Flags of 0 do not claim that the caller already runs at DISPATCH_LEVEL, which leaves raising the
// IRQL to the acquire.
const LockFamily kEx = {
    "NDIS_RW_LOCK_EX",
    [](void *s, NDIS_HANDLE owner) { static_cast<Storage *>(s)->ex = NdisAllocateRWLock(owner); },
    [](void *s) { NdisFreeRWLock(static_cast<Storage *>(s)->ex); },
    [](void *s, void *st) { NdisAcquireRWLockRead(static_cast<Storage *>(s)->ex, &static_cast<State *>(st)->ex, 0); },
    [](void *s, void *st) { NdisAcquireRWLockWrite(static_cast<Storage *>(s)->ex, &static_cast<State *>(st)->ex, 0); },
    [](void *s, void *st) { NdisReleaseRWLock(static_cast<Storage *>(s)->ex, &static_cast<State *>(st)->ex); },
};

class RwLockTest : public NdisTest, public ::testing::WithParamInterface<const LockFamily *> {};

// Six threads take one lock 2000 times each. The counters readers and writers change only while
// the lock is held, so they show who is inside at that moment.
TEST_P(RwLockTest, WritersExcludeReadersShare)
{
    const LockFamily &f = *GetParam();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    Storage lock{};
    f.create(&lock, driverHandle_);

    constexpr int kReaders = 4, kWriters = 2, kRounds = 2000;
    std::atomic<int> readers{0}, writers{0}, maxReaders{0}, violations{0}, badIrql{0};
    long shared = 0;  // written only under the write lock
    std::atomic<bool> go{false};
    std::vector<plat::KnownThread> threads;
    for (int t = 0; t < kReaders + kWriters; t++) {
        bool writer = t >= kReaders;
        // writer is captured by value because it ends with this loop pass. The other captures are
        // references to locals that outlive the threads, which are joined below.
        threads.emplace_back("rw-" + std::to_string(t), [&, writer] {
            // Hold each thread until all six exist, so that early ones cannot finish their rounds
            // without contention.
            while (!go.load()) {
            }
            for (int i = 0; i < kRounds; i++) {
                State state{};
                if (writer) {
                    f.write(&lock, &state);
                    // fetch_add returns the count before this thread came in, so anything but 0
                    // means a second writer is inside.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) {
                        violations++;
                    }
                    shared++;
                    // Must come before the release. Afterwards the next holder could enter first
                    // and count this thread as still inside.
                    writers.fetch_sub(1);
                } else {
                    f.read(&lock, &state);
                    int now = readers.fetch_add(1) + 1;
                    int seen = maxReaders.load();
                    while (now > seen && !maxReaders.compare_exchange_weak(seen, now)) {
                    }
                    if (writers.load() != 0) {
                        violations++;
                    }
                    readers.fetch_sub(1);
                }
                if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
                    badIrql++;
                }
                f.release(&lock, &state);
                if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                    badIrql++;
                }
            }
        });
    }
    go = true;
    for (auto &t : threads) {
        t.Join();
    }
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(badIrql.load(), 0);
    // 2 writers times 2000 rounds make 4000. Overlapping increments of this plain long could lose
    // updates and end lower.
    EXPECT_EQ(shared, kWriters * kRounds);
    f.destroy(&lock);
    EXPECT_TRUE(TakeRules().empty());
}

// A lock that admits one reader at a time would pass the test above; this one demands a real
// overlap.
TEST_P(RwLockTest, ReadersHoldTogether)
{
    const LockFamily &f = *GetParam();
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    Storage lock{};
    f.create(&lock, driverHandle_);
    // Two readers meet inside the lock: neither leaves before the other came.
    std::atomic<int> inside{0};
    std::atomic<bool> met{true};
    std::vector<plat::KnownThread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back("reader-" + std::to_string(t), [&] {
            State state{};
            f.read(&lock, &state);
            inside++;
            for (long spins = 0; inside.load() < 2; spins++) {
                // Bounds the wait. If readers excluded each other, the first would spin while
                // holding the lock and the joins would never return. Giving up clears met and
                // releases the lock, so the test fails instead of hanging.
                if (spins > 200000000L) {
                    met = false;
                    break;
                }
            }
            f.release(&lock, &state);
        });
    }
    for (auto &t : threads) {
        t.Join();
    }
    EXPECT_TRUE(met.load());
    f.destroy(&lock);
}

INSTANTIATE_TEST_SUITE_P(Families, RwLockTest, ::testing::Values(&kLegacy, &kEx),
                         [](const auto &info) { return std::string(info.param == &kLegacy ? "Legacy" : "Ex"); });

// The rules are taken after each misuse, and each expectation names just the newest one, so it
// relies on TakeRules emptying the list.
TEST_F(NdisTest, RwLockMisuseIsReported)
{
    ASSERT_EQ(Register(), NDIS_STATUS_SUCCESS);
    NDIS_RW_LOCK lock;
    NdisInitializeReadWriteLock(&lock);
    // No acquire has filled this state, which is what makes the release below a misuse.
    LOCK_STATE never{};
    NdisReleaseReadWriteLock(&lock, &never);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.rwlock-release"));

    int notAHandle = 0;
    EXPECT_EQ(NdisAllocateRWLock(&notAHandle), nullptr);
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.bad-handle"));

    PNDIS_RW_LOCK_EX ex = NdisAllocateRWLock(driverHandle_);
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(plat::TrackedCount("NDIS_RW_LOCK_EX"), 1u);
    NdisFreeRWLock(ex);
    EXPECT_EQ(plat::TrackedCount("NDIS_RW_LOCK_EX"), 0u);
    LOCK_STATE_EX state{};
    NdisAcquireRWLockRead(ex, &state, 0);  // freed
    EXPECT_THAT(TakeRules(), ElementsAre("ndis.rwlock-handle"));
    // No release follows the refused acquire, so it must not leave the thread at a raised IRQL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
}  // namespace tavro::test
