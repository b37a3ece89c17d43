// Verifier rules of the kernel stand-in: IRQL, spin locks, pool, leaks at
// unload, fault injection, object headers.
#include "kernel_fixture.h"

namespace tavro::plat::test {
namespace {

using VerifierTest = KernelTest;

// In a multi-character constant the first letter is the high byte, so on a little-endian machine
// the bytes in memory read 'QemM'. That is the spelling the findings print.
constexpr ULONG kTag = 'MmeQ';

// A time-out of zero only polls and is allowed at DISPATCH_LEVEL; a time-out above zero may block
// and is a finding. The finding does not cut the call short: the wait still runs and returns
// STATUS_TIMEOUT.
TEST_F(VerifierTest, WaitAtDispatchIsAViolationButPollingIsNot)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_TRUE(TakeRules().empty());
    LARGE_INTEGER timeout = RelativeMs(1);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    // TakeRules empties the list of findings, so the message text has to be fetched first.
    std::string message = AllMessages();
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"irql.wait-at-dispatch"});
    EXPECT_NE(message.find("DISPATCH_LEVEL"), std::string::npos) << message;
    KeLowerIrql(old);
}

// Passive-only calls made at DISPATCH_LEVEL, each with the rule it breaks.
TEST_F(VerifierTest, PassiveOnlyCallsAtDispatchAreViolations)
{
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    // The event is already signalled, so NdisWaitEvent has nothing to wait for. The case below
    // still expects findings: the rule looks at the call, not at whether it blocked.
    NdisSetEvent(&event);
    struct Case {
        const char *name;
        std::function<void()> call;
        // The expected rules in the order they are reported. Duplicates count, since the whole
        // vector is compared.
        std::vector<std::string> rules;
    } cases[] = {
        {"NdisMSleep", [] { NdisMSleep(10); }, {"irql.passive-only"}},
        {"KeDelayExecutionThread",
         [] {
             LARGE_INTEGER d = RelativeMs(1);
             KeDelayExecutionThread(KernelMode, FALSE, &d);
         },
         {"irql.too-high"}},
        {"NdisWaitEvent", [&] { NdisWaitEvent(&event, 5); }, {"irql.passive-only", "irql.wait-at-dispatch"}},
        {"paged pool", [] { ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 8, kTag), kTag); },
         {"pool.paged-at-dispatch"}},
        {"PsCreateSystemThread",
         [] {
             // This case makes two calls, the creation and the ZwClose, and expects the same rule
             // twice.
             HANDLE h;
             PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
             ZwClose(h);
         },
         {"irql.passive-only", "irql.passive-only"}},
        {"PAGED_CODE", [] { PAGED_CODE(); }, {"irql.paged-code"}},
    };
    for (const Case &c : cases) {
        KIRQL old;
        // Each case gets its own raise and lower, so a call is judged at DISPATCH_LEVEL while the
        // checks run at the old level.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        c.call();
        KeLowerIrql(old);
        EXPECT_EQ(TakeRules(), c.rules) << c.name;
    }
}

// Ownership of a spin lock belongs to a thread, not to an IRQL: a second thread at DISPATCH_LEVEL
// still may not release the lock taken here. The refused release must leave the lock word and the
// holder's ownership as they were.
TEST_F(VerifierTest, SpinLockReleasedByAThreadThatDoesNotHoldItIsAViolation)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KnownThread other("other", [&] {
        KIRQL irql;
        // The other thread raises its own IRQL first, which leaves the missing ownership as the
        // one thing wrong with its release.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        KeReleaseSpinLock(&lock, irql);
    });
    // The join happens with the lock held at DISPATCH_LEVEL and adds no finding of its own; the
    // exact comparison below depends on that.
    other.Join();
    std::string message = AllMessages();
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"spinlock.release-not-held"});
    EXPECT_NE(message.find("thread 'other'"), std::string::npos) << message;
    // The holder still holds it and releases it cleanly.
    EXPECT_NE(lock, 0u);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
    EXPECT_TRUE(TakeRules().empty());
}

// Covers two mistakes a single thread can make: taking a lock it already holds, and using the DPC
// forms below DISPATCH_LEVEL. In both, the verifier reports and lets the thread go on, so the test
// can release the lock and check its state.
TEST_F(VerifierTest, SpinLockMisuseByItsHolder)
{
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    NdisAcquireSpinLock(&lock);
    NdisDprAcquireSpinLock(&lock);  // the holder again: a deadlock on a processor
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"spinlock.recursive-acquire"});
    // The recursive acquisition is paired with a release of its own. After both releases the lock
    // word is 0 again, and neither release adds a finding to the next TakeRules.
    NdisDprReleaseSpinLock(&lock);
    NdisReleaseSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock.SpinLock, 0u);
    // The DPC forms do not raise the IRQL themselves, so at PASSIVE_LEVEL the acquisition and the
    // release are each reported, giving the same rule twice.
    KeAcquireSpinLockAtDpcLevel(&lock.SpinLock);  // below DISPATCH_LEVEL
    KeReleaseSpinLockFromDpcLevel(&lock.SpinLock);
    EXPECT_EQ(TakeRules(),
              (std::vector<std::string>{"spinlock.dpc-form-below-dispatch", "spinlock.dpc-form-below-dispatch"}));
    NdisFreeSpinLock(&lock);
    EXPECT_TRUE(TakeRules().empty());
}

// Orders of spin lock acquisitions, each case on fresh locks: a later
// acquisition that closes a cycle with the orders seen before is a finding,
// even when the threads never met.
TEST_F(VerifierTest, SpinLockOrderCycleIsAFinding)
{
    // Take may block and records an order against the locks already held. Try records none, and
    // Reinit makes the verifier forget the orders known for that lock.
    enum Step { Take, Try, Release, Reinit };
    struct Op {
        Step step;
        // Index into the three locks of the case, so it must stay in the range 0 to 2.
        int lock;
    };
    // In the three-lock case the runs record 0 before 1, then 1 before 2; the last run takes 0
    // while holding 2, which closes the ring 0, 1, 2, 0. No two of those runs use opposite orders,
    // so a check of pairs alone would miss it.
    struct Case {
        const char *name;
        std::vector<std::vector<Op>> runs;  // each run on its own thread, one after the other
        std::vector<std::string> rules;
    } cases[] = {
        {"opposite orders on two threads",
         {{{Take, 0}, {Take, 1}, {Release, 1}, {Release, 0}}, {{Take, 1}, {Take, 0}, {Release, 0}, {Release, 1}}},
         {"spinlock.order-cycle"}},
        {"same order again", {{{Take, 0}, {Take, 1}, {Release, 1}, {Release, 0}}, {{Take, 0}, {Take, 1}, {Release, 1}, {Release, 0}}}, {}},
        {"cycle through three locks",
         {{{Take, 0}, {Take, 1}, {Release, 1}, {Release, 0}},
          {{Take, 1}, {Take, 2}, {Release, 2}, {Release, 1}},
          {{Take, 2}, {Take, 0}, {Release, 0}, {Release, 2}}},
         {"spinlock.order-cycle"}},
        {"a try-acquisition records no order",
         {{{Take, 0}, {Try, 1}, {Release, 1}, {Release, 0}}, {{Take, 1}, {Take, 0}, {Release, 0}, {Release, 1}}},
         {}},
        {"a lock initialised again has no history",
         {{{Take, 0}, {Take, 1}, {Release, 1}, {Release, 0}, {Reinit, 0}},
          {{Take, 1}, {Take, 0}, {Release, 0}, {Release, 1}}},
         {}},
    };
    for (const Case &c : cases) {
        // The array may land at the same addresses in each case. Initialising the locks drops the
        // orders recorded for those addresses; without that, the reversed order of the first case
        // could cause a finding in the second.
        KSPIN_LOCK locks[3];
        for (KSPIN_LOCK &l : locks) {
            KeInitializeSpinLock(&l);
        }
        for (const std::vector<Op> &run : c.runs) {
            // A run is joined before the next one starts, so the threads cannot really deadlock.
            // The finding comes from the recorded orders alone.
            KnownThread t("locker", [&] {
                KIRQL old;
                // The DPC forms used below are findings under DISPATCH_LEVEL, and those would
                // spoil the comparison with the expected rules.
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                for (const Op &op : run) {
                    switch (op.step) {
                    case Take:
                        KeAcquireSpinLockAtDpcLevel(&locks[op.lock]);
                        break;
                    case Try:
                        // Nobody else holds the lock, so the attempt must succeed. It records no
                        // order 0 before 1, and the later run that takes 1 and then 0 therefore
                        // closes no cycle.
                        EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&locks[op.lock]));
                        break;
                    case Release:
                        KeReleaseSpinLockFromDpcLevel(&locks[op.lock]);
                        break;
                    case Reinit:
                        // Runs when the lock is free again. It wipes the order 0 before 1, so
                        // taking 0 under 1 in the next run counts as the first order seen.
                        KeInitializeSpinLock(&locks[op.lock]);
                        break;
                    }
                }
                KeLowerIrql(old);
            });
            t.Join();
        }
        std::string message = AllMessages();
        EXPECT_EQ(TakeRules(), c.rules) << c.name << "\n" << message;
        if (!c.rules.empty()) {
            EXPECT_NE(message.find("acquired while holding"), std::string::npos) << message;
        }
    }
}

// Releasing the outer of two spin locks first restores the IRQL from before
// both: the thread then holds the inner one below DISPATCH_LEVEL.
TEST_F(VerifierTest, SpinLockHeldAfterAnOutOfOrderReleaseIsAtTheWrongIrql)
{
    // Each case must end at PASSIVE_LEVEL with its locks released, because the loop checks the
    // IRQL after it and the next case starts from there.
    struct Case {
        const char *name;
        std::function<void()> run;
        std::vector<std::string> rules;
    } cases[] = {
        {"KeReleaseSpinLock",
         [] {
             KSPIN_LOCK a, b;
             KeInitializeSpinLock(&a);
             KeInitializeSpinLock(&b);
             // The first acquisition saves PASSIVE_LEVEL in oldA; the second already runs at
             // DISPATCH_LEVEL and saves that in oldB.
             KIRQL oldA, oldB;
             KeAcquireSpinLock(&a, &oldA);
             KeAcquireSpinLock(&b, &oldB);
             // Restores PASSIVE_LEVEL while b is still held, which is the finding this case
             // expects.
             KeReleaseSpinLock(&a, oldA);
             KIRQL irql;
             // Back to DISPATCH_LEVEL for the release of b. That release then gets oldA, not oldB:
             // oldB is DISPATCH_LEVEL and would leave the thread raised at the end of the case.
             KeRaiseIrql(DISPATCH_LEVEL, &irql);
             KeReleaseSpinLock(&b, oldA);
         },
         {"spinlock.held-below-dispatch"}},
        {"NdisReleaseSpinLock",
         [] {
             NDIS_SPIN_LOCK a, b;
             NdisAllocateSpinLock(&a);
             NdisAllocateSpinLock(&b);
             NdisAcquireSpinLock(&a);
             NdisAcquireSpinLock(&b);
             // The NDIS form keeps the saved IRQL inside the lock, so releasing a brings back
             // PASSIVE_LEVEL although b is still held.
             NdisReleaseSpinLock(&a);
             NdisReleaseSpinLock(&b);
             // Lock b saved DISPATCH_LEVEL, and its release went back to that level. The explicit
             // lowering brings the thread to where the case began.
             KeLowerIrql(PASSIVE_LEVEL);
         },
         {"spinlock.held-below-dispatch"}},
        {"KeLowerIrql under a lock",
         [] {
             KSPIN_LOCK a;
             KeInitializeSpinLock(&a);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeAcquireSpinLockAtDpcLevel(&a);
             // The same state reached without any out-of-order release: lowering the IRQL by hand
             // under a lock is enough.
             KeLowerIrql(old);
             // The DPC form of release is a finding below DISPATCH_LEVEL, so the level goes up
             // again first and one finding remains.
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeReleaseSpinLockFromDpcLevel(&a);
             KeLowerIrql(old);
         },
         {"spinlock.held-below-dispatch"}},
        {"out of order at DISPATCH_LEVEL is fine",
         [] {
             KSPIN_LOCK a, b;
             KeInitializeSpinLock(&a);
             KeInitializeSpinLock(&b);
             KIRQL old;
             KeAcquireSpinLock(&a, &old);
             KeAcquireSpinLockAtDpcLevel(&b);
             // The DPC form leaves the IRQL alone, so b stays held at DISPATCH_LEVEL. The last
             // release lowers the IRQL with the value saved when a was taken, which is why this
             // order is allowed.
             KeReleaseSpinLockFromDpcLevel(&a);
             KeReleaseSpinLock(&b, old);
         },
         {}},
    };
    for (const Case &c : cases) {
        c.run();
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << c.name;
        EXPECT_EQ(TakeRules(), c.rules) << c.name;
    }
}

// A wait while a spin lock is held is a finding whatever the IRQL reads:
// here the thread holds the lock at PASSIVE_LEVEL after an out-of-order
// release, where the IRQL rules alone would let every one of these waits by.
TEST_F(VerifierTest, WaitWhileHoldingASpinLockIsAFindingAtAnyIrql)
{
    KEVENT event;
    // Both events are signalled from the start, so no case depends on another thread to wake it.
    // The findings come from making the call, not from blocking in it.
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    NDIS_EVENT ndisEvent;
    NdisInitializeEvent(&ndisEvent);
    NdisSetEvent(&ndisEvent);
    const std::vector<std::string> waitWhileHeld{"spinlock.wait-while-held"};
    struct Case {
        // For a case that expects a finding, the name is also searched for in the message, so it
        // must be the exact name of the routine called.
        const char *name;
        std::function<void()> wait;
        std::vector<std::string> rules;
    } cases[] = {
        {"KeWaitForSingleObject",
         [&] {
             LARGE_INTEGER t = RelativeMs(1);
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t);
         },
         waitWhileHeld},
        {"poll",
         [&] {
             // A poll cannot block, so it is allowed even with the lock held.
             LARGE_INTEGER zero;
             zero.QuadPart = 0;
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero);
         },
         {}},
        {"NdisWaitEvent", [&] { NdisWaitEvent(&ndisEvent, 5); }, waitWhileHeld},
        {"NdisMSleep", [] { NdisMSleep(10); }, waitWhileHeld},
        {"KeDelayExecutionThread",
         [] {
             LARGE_INTEGER d = RelativeMs(1);
             KeDelayExecutionThread(KernelMode, FALSE, &d);
         },
         waitWhileHeld},
        {"KeFlushQueuedDpcs", [] { KeFlushQueuedDpcs(); }, waitWhileHeld},
    };
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KIRQL oldOuter, oldInner;
    // Taking both locks and releasing the outer one first leaves the thread at PASSIVE_LEVEL with
    // the inner lock held, the state all the cases run in.
    KeAcquireSpinLock(&outer, &oldOuter);
    KeAcquireSpinLock(&inner, &oldInner);
    (void)oldInner;
    KeReleaseSpinLock(&outer, oldOuter);
    // A fatal check, because at any other IRQL the cases below would not test what they are meant
    // to.
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Also removes the finding caused by the setup itself, so the first case starts with an empty
    // list.
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"spinlock.held-below-dispatch"});
    for (const Case &c : cases) {
        c.wait();
        std::string message = AllMessages();
        EXPECT_EQ(TakeRules(), c.rules) << c.name;
        if (!c.rules.empty()) {
            EXPECT_NE(message.find(c.name), std::string::npos) << message;
        }
    }
    KIRQL irql;
    // The inner lock is released at DISPATCH_LEVEL with oldOuter, which holds PASSIVE_LEVEL, so
    // the thread ends up where the test started.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    KeReleaseSpinLock(&inner, oldOuter);

    // At DISPATCH_LEVEL the lock is the finding, not the IRQL a second time.
    KIRQL old;
    KeAcquireSpinLock(&outer, &old);
    // Relies on the first case being the KeWaitForSingleObject call with a time-out above zero.
    // Moving the cases around would change what is tested here.
    cases[0].wait();
    KeReleaseSpinLock(&outer, old);
    EXPECT_EQ(TakeRules(), waitWhileHeld);
}

// The unload check reports a live block but does not free it: the block can still be freed
// afterwards, and a second check then finds nothing.
TEST_F(VerifierTest, LeakedPoolBlockIsReportedWithItsTagAtUnload)
{
    PVOID block = nullptr;
    ASSERT_EQ(NdisAllocateMemoryWithTag(&block, 40, kTag), NDIS_STATUS_SUCCESS);
    // The ledger is kept per tag and counts the 40 bytes asked for, without any rounding or
    // overhead.
    EXPECT_EQ(PoolLedger()[kTag].liveBlocks, 1u);
    EXPECT_EQ(PoolLedger()[kTag].liveBytes, 40u);
    VerifierCheckUnload();
    std::string message = AllMessages();
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"leak.pool"});
    EXPECT_NE(message.find("'QemM'"), std::string::npos) << message;
    EXPECT_NE(message.find("40 bytes"), std::string::npos) << message;
    // The length must be the allocated one; any other value would be reported as pool.free-length.
    NdisFreeMemory(block, 40, 0);
    VerifierCheckUnload();
    EXPECT_EQ(AllMessages(), "");
}

// Fresh pool memory must not look zeroed, so that code which forgets to initialise a block fails
// in tests. Every one of the 64 bytes has to differ from 0, and the block must be aligned to 16
// bytes.
TEST_F(VerifierTest, PoolBlocksStartAsGarbage)
{
    auto *block = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(block) % 16, 0u);
    int zeros = 0;
    for (int i = 0; i < 64; ++i) {
        zeros += block[i] == 0;
    }
    EXPECT_EQ(zeros, 0);
    ExFreePoolWithTag(block, kTag);
}

// Each misuse must give exactly one finding and leave the ledger balanced for the leak check at
// the end.
TEST_F(VerifierTest, PoolFreeMisuse)
{
    struct Case {
        const char *name;
        std::function<void()> misuse;
        const char *rule;
    } cases[] = {
        {"double free",
         [] {
             PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
             ExFreePoolWithTag(p, kTag);
             ExFreePoolWithTag(p, kTag);
         },
         "pool.double-free"},
        {"wrong tag", [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), 'xxxx'); },
         "pool.wrong-tag"},
        {"unknown pointer",
         [] {
             // A static variable has a valid address that never came from the pool.
             static int notPool;
             ExFreePool(&notPool);
         },
         "pool.unknown-pointer"},
        {"wrong length", [] { NdisFreeMemory(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), 9, 0); },
         "pool.free-length"},
    };
    for (const Case &c : cases) {
        c.misuse();
        EXPECT_EQ(TakeRules(), std::vector<std::string>{c.rule}) << c.name;
    }
    // Finds nothing only if the blocks freed with the wrong tag or length 9 instead of 8 were
    // released all the same, and the double free was not counted in a harmful way.
    VerifierCheckUnload();
    EXPECT_EQ(AllMessages(), "");
}

TEST_F(VerifierTest, TagNotAllowedIsAFinding)
{
    // Both allocations below are freed with ExFreePool, which takes no tag, so a tag mismatch
    // cannot add a finding to the one under test.
    VerifierSetAllowedPoolTags({kTag});
    ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag));
    EXPECT_TRUE(TakeRules().empty());
    ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'looP'));
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"pool.tag-not-allowed"});
    // The list is a setting of the verifier, so the test puts back an empty one when it is done.
    VerifierSetAllowedPoolTags({});
}

TEST_F(VerifierTest, NthAllocationFails)
{
    // The counter is cumulative, so the test compares against its value from before the loop.
    const uint64_t before = PoolLedger()[kTag].allocations;
    // Counting starts with this call, and the fault fires once: the third allocation returns null,
    // while the fourth and fifth succeed.
    FaultFailNthAllocation(3);
    PVOID blocks[5];
    for (PVOID &b : blocks) {
        b = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    }
    EXPECT_NE(blocks[0], nullptr);
    EXPECT_NE(blocks[1], nullptr);
    EXPECT_EQ(blocks[2], nullptr);
    EXPECT_NE(blocks[3], nullptr);
    EXPECT_NE(blocks[4], nullptr);
    for (PVOID b : blocks) {
        if (b != nullptr) {
            ExFreePoolWithTag(b, kTag);
        }
    }
    // Five attempts less the failed one: a failed allocation is not counted.
    EXPECT_EQ(PoolLedger()[kTag].allocations - before, 4u);
}

// Entries of a lookaside list are charged to the list's tag in the same ledger as direct
// allocations, so tag faults and the leak check apply to them too.
TEST_F(VerifierTest, LookasideEntriesGoThroughTheLedgerAndTagFaults)
{
    const ULONG tag = 'LmeT';
    NPAGED_LOOKASIDE_LIST list;
    NdisInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 100, tag, 0);
    PVOID a = NdisAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(PoolLedger()[tag].liveBlocks, 1u);
    // Unlike the fault on the nth allocation, this one is tied to the tag, and the test lifts it
    // with FaultClear.
    FaultFailTag(tag);
    EXPECT_EQ(NdisAllocateFromNPagedLookasideList(&list), nullptr);
    EXPECT_NE(ExAllocatePoolWithTag(NonPagedPoolNx, 1, kTag), nullptr);  // other tags are unaffected
    FaultClear();
    // Three things are alive here: the list itself, entry a, and the block allocated with kTag
    // above.
    VerifierCheckUnload();
    std::vector<std::string> rules = TakeRules();
    // The test does not depend on the order in which leaks are reported, so the rules are sorted
    // first.
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules, (std::vector<std::string>{"leak.lookaside-list", "leak.pool", "leak.pool"}));
    NdisFreeToNPagedLookasideList(&list, a);
    NdisDeleteNPagedLookasideList(&list);
    EXPECT_EQ(PoolLedger()[tag].liveBlocks, 0u);
    // One entry was handed out and returned, so there is one free; the allocation that failed adds
    // nothing.
    EXPECT_EQ(PoolLedger()[tag].frees, 1u);
}

// The type must match, and revision and size must match together as one of the listed pairs.
TEST_F(VerifierTest, ObjectHeaderIsChecked)
{
    NDIS_OBJECT_HEADER header = {0x97, 1, 24};
    EXPECT_TRUE(VerifyNdisObjectHeader(&header, 0x97, {{1, 24}, {2, 32}}, "probe"));
    // Size 32 is in the list, but only for revision 2. With revision 1 it is refused, which shows
    // that the two are not checked separately.
    header.Size = 32;
    EXPECT_FALSE(VerifyNdisObjectHeader(&header, 0x97, {{1, 24}, {2, 32}}, "probe"));
    header.Revision = 2;
    EXPECT_TRUE(VerifyNdisObjectHeader(&header, 0x97, {{1, 24}, {2, 32}}, "probe"));
    // Revision 2 with size 32 is a valid pair here, so the type alone causes the failure.
    EXPECT_FALSE(VerifyNdisObjectHeader(&header, 0x98, {{2, 32}}, "probe"));
    std::string message = AllMessages();
    EXPECT_EQ(TakeRules(), (std::vector<std::string>{"ndis.object-header", "ndis.object-header"}));
    // The text comes from the first failure and shows the header as it was then, with the last
    // argument as its prefix.
    EXPECT_NE(message.find("probe: header type 0x97, revision 1, size 32"), std::string::npos) << message;
}

TEST_F(VerifierTest, AssertionIsAFinding)
{
    int x = 1;
    NT_ASSERT(x == 1);
    // A false condition is recorded and execution continues; the message carries the text of the
    // expression.
    NT_ASSERT(x == 2);
    std::string message = AllMessages();
    EXPECT_EQ(TakeRules(), std::vector<std::string>{"assert"});
    EXPECT_NE(message.find("x == 2"), std::string::npos) << message;
}

// A plain TEST without the fixture, because the platform is started inside the child process that
// is expected to die.
TEST(VerifierDeathTest, AbortModeStopsAtTheFirstFinding)
{
    // The threadsafe style runs the test binary again for the child instead of only forking, which
    // matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first allocation and free are correct and must not stop the child. The second free
    // passes 'gnrW', printed as 'Wrng', and the child must die there with both tags in its error
    // output.
    EXPECT_DEATH(
        {
            VerifierSetMode(VerifierMode::Abort);
            PlatformStart(ClockMode::Virtual, 1);
            ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag));
            ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), 'gnrW');
        },
        "VERIFIER FINDING \\[pool.wrong-tag\\]: ExFreePoolWithTag called from .* with tag 'Wrng'; it was allocated "
        "with tag 'QemM'");
}

}  // namespace
}  // namespace tavro::plat::test
