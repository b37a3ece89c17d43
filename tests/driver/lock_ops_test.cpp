// Read-write lock shim: which family LockOps holds for each NDIS version and
// routine table, and both families under readers and writers on several
// threads. The driver entry runs in-process so that LockOps and the driver
// handle are the driver's own.
#include <ostream>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>
#include <tavro_platform/wdf_loader.h>

#include "driver/driver.h"
#include "driver/lock_ops.h"

using namespace tavro::plat;

namespace {

// FamilyCases turns each of these names into a case that hides just that routine, so a name
// missing from this array would leave its partial table untested.
const char *const kExRoutines[] = {"NdisAllocateRWLock", "NdisFreeRWLock", "NdisAcquireRWLockRead",
                                   "NdisAcquireRWLockWrite", "NdisReleaseRWLock"};

// Binds the framework and runs DriverEntry under a chosen NDIS version and
// routine table; unloads the driver at the end.
class LockOpsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PlatformStarted()) {
            PlatformStart(ClockMode::Virtual);
        }
        // In Record mode the findings are collected for TearDown to report. Clearing them here
        // keeps those of an earlier test out of this one.
        VerifierSetMode(VerifierMode::Record);
        VerifierClear();
    }

    void LoadDriver(ULONG version, const char *hidden = nullptr)
    {
        tavro::ndis::SetVersion(version);
        // Every routine is shown before one is hidden, so a call never inherits a gap from an
        // earlier load.
        tavro::ndis::ShowAllRoutines();
        if (hidden != nullptr) {
            tavro::ndis::HideRoutine(hidden);
        }
        // The driver object is a member because TearDown hands the same object to the unload
        // routine.
        driverObject_ = DRIVER_OBJECT{};
        registryPath_ = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavro");
        bindInfo_ = WDF_BIND_INFO{sizeof(WDF_BIND_INFO), "KmdfLibrary", {1, 11, 0}, WDF_BIND_UNBIND_AT_MINIPORT_UNLOAD,
                                  nullptr};
        ASSERT_EQ(WdfVersionBind(&driverObject_, &registryPath_, &bindInfo_), STATUS_SUCCESS);
        ASSERT_EQ(DriverEntry(&driverObject_, &registryPath_), STATUS_SUCCESS);
        // Set last: if the bind or DriverEntry fails, its assert returns first and TearDown skips
        // the unload.
        loaded_ = true;
    }

    void TearDown() override
    {
        // Unloading comes before VerifierCheckUnload, so that check sees the state the driver
        // leaves behind.
        if (loaded_) {
            MiniportDriverUnload(&driverObject_);
        }
        FaultClear();
        tavro::ndis::ShowAllRoutines();
        VerifierCheckUnload();
        // Recorded findings do not fail a test by themselves; this loop turns each one into a
        // failure.
        for (const Finding &f : VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
    }

    // True when LockOps holds the NDIS 6.20 family: only its initialise
    // allocates an NDIS_RW_LOCK_EX.
    static bool UsesExFamily()
    {
        RW_LOCK lock;
        // Without the zeroing, LockEx could hold stack garbage after the older family's initialise
        // and be taken for an allocated lock.
        RtlZeroMemory(&lock, sizeof(lock));
        EXPECT_EQ(LockOps.Initialize(&lock, NULL), NDIS_STATUS_SUCCESS);
        const bool ex = lock.LockEx != NULL;
        // The count covers all live locks, not just this one, so the helper must run while the
        // test holds no other NDIS_RW_LOCK_EX.
        EXPECT_EQ(TrackedCount("NDIS_RW_LOCK_EX"), ex ? 1u : 0u);
        LockOps.Free(&lock);
        // Free has to reset the pointer as well as release the object; the count below proves the
        // release.
        EXPECT_EQ(lock.LockEx, nullptr);
        EXPECT_EQ(TrackedCount("NDIS_RW_LOCK_EX"), 0u);
        return ex;
    }

    DRIVER_OBJECT driverObject_{};
    UNICODE_STRING registryPath_{};
    WDF_BIND_INFO bindInfo_{};
    bool loaded_ = false;
};

struct FamilyCase {
    ULONG version;
    // Null leaves the whole routine table visible.
    const char *hidden;
    bool ex;
};

// Names the case in test listings (the raw bytes would change from run to run).
[[maybe_unused]] void PrintTo(const FamilyCase &c, std::ostream *os)
{
    *os << "NDIS " << std::hex << c.version << (c.hidden ? " without " : "") << (c.hidden ? c.hidden : "");
}

class LockOpsFamilyTest : public LockOpsTest, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(LockOpsFamilyTest, FamilyFollowsVersionAndRoutineTable)
{
    const FamilyCase &c = GetParam();
    LoadDriver(c.version, c.hidden);
    EXPECT_EQ(UsesExFamily(), c.ex);
}

// Builds nine cases: four versions with the full table, then one for each of the five routine
// names.
std::vector<FamilyCase> FamilyCases()
{
    std::vector<FamilyCase> cases = {
        {0x00060000, nullptr, false},   // NDIS 6.0 lacks the newer lock
        {0x00060001, nullptr, false},   // NDIS 6.1: the older family even though all five resolve
        {0x00060014, nullptr, true},    // NDIS 6.20
        {0x0006001E, nullptr, true},    // NDIS 6.30
    };
    // These cases use 0x00060014, which selects the newer family when the table is full, so the
    // expected false can only come from the hidden name.
    for (const char *name : kExRoutines) {
        cases.push_back({0x00060014, name, false});  // one name missing: never a mixed table
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Versions, LockOpsFamilyTest, ::testing::ValuesIn(FamilyCases()),
                         [](const ::testing::TestParamInfo<FamilyCase> &info) {
                             // The test framework needs unique names made of letters, digits and
                             // underscores, for example v00060014_NdisFreeRWLock. The longest has
                             // 32 characters, well within the buffer.
                             char name[64];
                             snprintf(name, sizeof(name), "v%08X_%s", info.param.version,
                                      info.param.hidden ? info.param.hidden : "all");
                             return std::string(name);
                         });

// After a failed allocation the caller must get the failure status and a null LockEx, and a Free
// on that lock must still be harmless.
TEST_F(LockOpsTest, FailedExInitialiseLeavesNothingToFree)
{
    LoadDriver(0x00060014);
    RW_LOCK lock;
    RtlZeroMemory(&lock, sizeof(lock));
    // Armed only after LoadDriver, so the driver's own start is not affected; FaultClear in
    // TearDown removes it.
    FaultFailCall("NdisAllocateRWLock", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(LockOps.Initialize(&lock, NULL), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(lock.LockEx, nullptr);
    LockOps.Free(&lock);
    EXPECT_EQ(lock.LockEx, nullptr);
}

// Readers and writers on several threads: a writer changes two fields that a
// reader must always see equal; every hold runs at DISPATCH_LEVEL and the
// release restores PASSIVE_LEVEL.
class LockOpsStressTest : public LockOpsTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(LockOpsStressTest, ReadersNeverSeeAHalfDoneWrite)
{
    LoadDriver(GetParam());
    struct Shared {
        RW_LOCK lock;
        volatile LONG a;
        volatile LONG b;
    };
    // A static object outlives one parameter's run, so it is zeroed before use. Otherwise the
    // second run would start counting at 8000.
    static Shared shared;
    RtlZeroMemory(&shared, sizeof(shared));
    ASSERT_EQ(LockOps.Initialize(&shared.lock, NULL), NDIS_STATUS_SUCCESS);

    constexpr int kReaders = 3;
    constexpr int kWriters = 2;
    constexpr int kRounds = 4000;
    std::atomic<int> torn{0};
    std::atomic<int> badIrql{0};
    std::atomic<int> concurrentReaders{0};
    std::atomic<int> maxConcurrentReaders{0};
    {
        // This vector has a block of its own so that the thread objects are gone before the totals
        // are checked and the lock is freed.
        std::vector<KnownThread> threads;
        for (int w = 0; w < kWriters; w++) {
            threads.emplace_back("writer " + std::to_string(w), [&] {
                for (int i = 0; i < kRounds; i++) {
                    // Each hold has its own state on the thread's stack, and the release gets the
                    // state its acquire filled in.
                    RW_LOCK_STATE state;
                    LockOps.AcquireWrite(&shared.lock, &state);
                    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
                        badIrql++;
                    }
                    // A plain read and store, not an atomic increment: two writers inside at once
                    // could lose an update, and the final total would fall short.
                    shared.a = shared.a + 1;
                    // The delay widens the gap in which a is one ahead of b, giving a wrongly
                    // admitted reader time to see it. The volatile counter keeps the loop from
                    // being optimised away.
                    for (volatile int spin = 0; spin < 20; spin++) {
                    }
                    shared.b = shared.b + 1;
                    LockOps.Release(&shared.lock, &state);
                    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                        badIrql++;
                    }
                }
            });
        }
        for (int r = 0; r < kReaders; r++) {
            threads.emplace_back("reader " + std::to_string(r), [&] {
                for (int i = 0; i < kRounds; i++) {
                    RW_LOCK_STATE state;
                    LockOps.AcquireRead(&shared.lock, &state);
                    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
                        badIrql++;
                    }
                    int now = ++concurrentReaders;
                    int seen = maxConcurrentReaders.load();
                    while (now > seen && !maxConcurrentReaders.compare_exchange_weak(seen, now)) {
                    }
                    // Both fields are read within the hold. A reader let in between the two
                    // increments could see 5 and 4, for instance.
                    if (shared.a != shared.b) {
                        torn++;
                    }
                    concurrentReaders--;
                    LockOps.Release(&shared.lock, &state);
                    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                        badIrql++;
                    }
                }
            });
        }
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(badIrql.load(), 0);
    // Two writers of 4000 rounds each must add up to exactly 8000 in both fields.
    EXPECT_EQ(shared.a, kWriters * kRounds);
    EXPECT_EQ(shared.b, kWriters * kRounds);
    LockOps.Free(&shared.lock);
}

// One version for each family, matching what FamilyCases expects of 0x00060000 and 0x00060014 with
// a full table.
INSTANTIATE_TEST_SUITE_P(Families, LockOpsStressTest, ::testing::Values(0x00060000u, 0x00060014u),
                         [](const ::testing::TestParamInfo<ULONG> &info) {
                             return std::string(info.param == 0x00060000u ? "Legacy" : "Ndis620");
                         });

}  // namespace
