// Exclusive access: grants in request order through the arbiter's worker,
// the control proxy never granted at once, re-entrant requests of an owner,
// and the must-not-fail request with its reserved records.
#include "sharing_fixture.h"

namespace sharing_test {
namespace {

// Checks who gets exclusive access to the hardware, in what order, and what is left behind
// afterwards. A request that returns pending waits on the arbiter's list and its routine runs
// later; one that returns success is granted at once and the caller goes on by itself. Access
// gained through ProxyRunExclusive lasts until the test calls ProxyReleaseExclusive, and other
// requests wait until then. Routines and completion callbacks are plain functions without access
// to the fixture, so they write to the running test's journal through this pointer, which SetUp
// must set before a request is made.
Journal *gJournal;

// Runs when a pending channel request completes. Port 0 with a success status of 0 gives the entry
// "channel 0 0".
NDIS_STATUS ChannelDone(PPORT Port, PNDIS_STATUS Status)
{
    gJournal->Add("channel " + std::to_string(Port->PortNumber) + " " + std::to_string(*Status));
    return NDIS_STATUS_SUCCESS;
}

// What a caller routine needs: the test's view of the arbiter.
struct RoutineContext {
    PHW_ARBITER arbiter;
    PHW_PROXY proxy;
    const char *name;
    // Set as the routine's last step, so ownerSeen and nestedStatus are ready to read once a wait
    // on it succeeds.
    NDIS_EVENT ran;
    PHW_PROXY ownerSeen;
    NDIS_STATUS nestedStatus;
    PROXY_CALLER_ROUTINE nested;    // asked for from inside the routine
    // Must stay alive until the nested routine has run, which can be long after the outer routine
    // returned.
    RoutineContext *nestedContext;
};

class ExclusiveTest : public SharingTest {
protected:
    void SetUp() override
    {
        SharingTest::SetUp();
        gJournal = &journal_;
    }

    // Records the owner at the moment of the grant and leaves the access held; the test releases
    // it. The name goes into the journal before any nested request is made, so the outer entry
    // comes first even if the nested routine runs soon after.
    static NDIS_STATUS Routine(PPORT Port, PVOID Context)
    {
        RoutineContext *ctx = static_cast<RoutineContext *>(Context);
        UNREFERENCED_PARAMETER(Port);
        ArbiterLock(ctx->arbiter);
        ctx->ownerSeen = ctx->arbiter->ExclusiveOwner;
        ArbiterUnlock(ctx->arbiter);
        gJournal->Add(ctx->name);
        if (ctx->nested != nullptr) {
            ctx->nestedStatus = ProxyRunExclusive(ctx->proxy, ctx->nested, ctx->nestedContext, nullptr, FALSE);
        }
        NdisSetEvent(&ctx->ran);
        return NDIS_STATUS_SUCCESS;
    }

    // Clears the context before setting up the event, since clearing it afterwards would wipe the
    // event. By default there is no nested request; a test sets one after this call.
    void Init(RoutineContext &ctx, PHW_PROXY proxy, const char *name)
    {
        ctx = {};
        ctx.arbiter = arbiter_;
        ctx.proxy = proxy;
        ctx.name = name;
        NdisInitializeEvent(&ctx.ran);
    }

    Journal journal_;
};

TEST_F(ExclusiveTest, RequestsAreGrantedInArrivalOrderAndTheControlProxyNeverAtOnce)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_TRUE(control && station);
    RoutineContext first, second;
    Init(first, control, "control first");
    Init(second, control, "control second");
    first.nested = Routine;
    first.nestedContext = &second;

    // The station asks first, so its channel entry must come before the control proxy's in the
    // journal.
    EXPECT_EQ(ProxySetChannel(station, 6, 0, TRUE, ChannelDone), NDIS_STATUS_PENDING);
    EXPECT_EQ(ProxyRunExclusive(control, Routine, &first, nullptr, TRUE), NDIS_STATUS_PENDING);

    ASSERT_TRUE(NdisWaitEvent(&first.ran, 2000));
    EXPECT_EQ(journal_.Get(), (std::vector<std::string>{"channel 0 0", "control first"}));
    EXPECT_EQ(first.ownerSeen, control);
    // Owner or not, the control proxy's request waits for the worker, and
    // its next routine waits until this access is released.
    EXPECT_EQ(first.nestedStatus, NDIS_STATUS_PENDING);
    // Half a second gives the nested routine time to run wrongly; the journal must still hold two
    // entries while the first access is held.
    NdisMSleep(500 * 1000);
    EXPECT_EQ(journal_.Get().size(), 2u);
    EXPECT_TRUE(IsExclusive(control));

    ProxyReleaseExclusive(control);
    ASSERT_TRUE(NdisWaitEvent(&second.ran, 2000));
    EXPECT_EQ(second.ownerSeen, control);
    ProxyReleaseExclusive(control);
    EXPECT_FALSE(IsExclusive(control));
    // The exclusive byte is expected to be clear as soon as the release returns, while the owner
    // is polled for.
    EXPECT_TRUE(WaitFor([&] { return Owner() == nullptr; }));
    ArbiterLock(arbiter_);
    EXPECT_TRUE(IsListEmpty(&arbiter_->RequestList));
    ArbiterUnlock(arbiter_);
}

TEST_F(ExclusiveTest, AnOwnersRequestIsGrantedAtOnceAndCountedUntilItsLastRelease)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_TRUE(control && station);
    RoutineContext ctx, again;
    Init(ctx, station, "station");
    Init(again, station, "again");

    // Even with nobody holding the device, a first request by the station comes back pending and
    // its routine is run for it.
    ASSERT_EQ(ProxyRunExclusive(station, Routine, &ctx, nullptr, FALSE), NDIS_STATUS_PENDING);
    ASSERT_TRUE(NdisWaitEvent(&ctx.ran, 2000));
    EXPECT_EQ(ctx.ownerSeen, station);

    // Granted now: the caller runs its routine itself.
    EXPECT_EQ(ProxyRunExclusive(station, Routine, &again, nullptr, FALSE), NDIS_STATUS_SUCCESS);
    ArbiterLock(arbiter_);
    // The record of a granted request stays on the list while the access is held, so the station's
    // is at the head here.
    PARBITER_REQUEST_NODE node = CONTAINING_RECORD(arbiter_->RequestList.Flink, ARBITER_REQUEST_NODE, Links);
    // The second grant adds to the existing record instead of queueing another: one for the first
    // request and one for "again". The releases below take it from 2 to 1, with the station still
    // the owner, and then to 0.
    EXPECT_EQ(node->Record->Count, 2u);
    ArbiterUnlock(arbiter_);

    ProxyReleaseExclusive(station);
    EXPECT_TRUE(IsExclusive(station));
    EXPECT_EQ(Owner(), station);
    ProxyReleaseExclusive(station);
    EXPECT_FALSE(IsExclusive(station));
    EXPECT_EQ(Owner(), nullptr);
}

// The records of one proxy on the request list.
static ULONG RequestsOf(PHW_ARBITER arbiter, PHW_PROXY proxy)
{
    ULONG count = 0;
    ArbiterLock(arbiter);
    // The list is circular and ends back at its head, so an empty list gives 0. The lock keeps
    // entries from being unlinked during the walk.
    for (PLIST_ENTRY e = arbiter->RequestList.Flink; e != &arbiter->RequestList; e = e->Flink) {
        count += CONTAINING_RECORD(e, ARBITER_REQUEST_NODE, Links)->Record->Proxy == proxy;
    }
    ArbiterUnlock(arbiter);
    return count;
}

TEST_F(ExclusiveTest, AProxyLeavesTheArbiterTogetherWithItsRequests)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_TRUE(control && station);
    RoutineContext ctx;
    Init(ctx, control, "control");
    ASSERT_EQ(ProxyRunExclusive(control, Routine, &ctx, nullptr, TRUE), NDIS_STATUS_PENDING);
    ASSERT_TRUE(NdisWaitEvent(&ctx.ran, 2000));
    // The control proxy holds the access, so this request has to stay queued and is there to be
    // removed with its proxy.
    EXPECT_EQ(ProxySetChannel(station, 6, 0, TRUE, ChannelDone), NDIS_STATUS_PENDING);
    ASSERT_EQ(RequestsOf(arbiter_, station), 1u);

    // Once its context is gone no grant may find its request: the owner's
    // release that follows leaves the device to nobody.
    EXPECT_EQ(ArbiterUnregisterProxy(arbiter_, station), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RequestsOf(arbiter_, station), 0u);
    ProxyReleaseExclusive(control);
    EXPECT_TRUE(WaitFor([&] { return Owner() == nullptr; }));
    NdisMSleep(500 * 1000);
    EXPECT_EQ(Owner(), nullptr);
    // The channel callback left no entry: the removed request was neither granted nor completed.
    EXPECT_EQ(journal_.Get(), (std::vector<std::string>{"control"}));
}

TEST_F(ExclusiveTest, AGrantDropsARequestWhoseProxyHasNoContextAndGrantsTheNext)
{
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_NE(station, nullptr);
    // A proxy that has left the arbiter, its request still at the head.
    PORT port = {};
    PHW_PROXY leaving = nullptr;
    // Allocated but never started, the proxy has no context, which is the state a grant must cope
    // with.
    ASSERT_EQ(ProxyAllocate(Handle(), &leaving, &port), NDIS_STATUS_SUCCESS);
    ArbiterSuspend(arbiter_);
    // The proxy's lock is held around the direct call to the arbiter.
    ProxyLock(leaving);
    EXPECT_EQ(ArbiterRequestExclusive(arbiter_, leaving, FALSE), NDIS_STATUS_PENDING);
    ProxyUnlock(leaving);
    EXPECT_EQ(ProxySetChannel(station, 6, 0, TRUE, ChannelDone), NDIS_STATUS_PENDING);

    // A single entry is enough: the station's request completes only if the grant got past the one
    // ahead of it.
    ASSERT_TRUE(WaitFor([&] { return journal_.Get().size() == 1; }));
    EXPECT_EQ(journal_.Get()[0], "channel 0 0");
    EXPECT_EQ(RequestsOf(arbiter_, leaving), 0u);
    EXPECT_TRUE(WaitFor([&] { return Owner() == nullptr; }));
    ArbiterResume(arbiter_);
    // Freed only after its request is known to be off the list; otherwise the list would still
    // point to the freed proxy.
    ProxyFree(leaving);
}

// One row of the parameterised test: the kind of request, the status it must return, and whether
// its routine runs although memory is short.
struct MustNotFailCase {
    BOOLEAN mustNotFail;
    NDIS_STATUS expected;
    bool runs;
};

class MustNotFailTest : public ExclusiveTest, public ::testing::WithParamInterface<MustNotFailCase> {};

TEST_P(MustNotFailTest, WithEverySharingAllocationFailing)
{
    const MustNotFailCase &c = GetParam();
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    ASSERT_NE(control, nullptr);

    // Set after the control proxy has started, so that only the requests below meet the failure.
    // With new records unobtainable, the reserved ones alone can carry a request.
    plat::FaultFailTag(POOL_TAG_SHARING);
    // Twice in a row: the reserved records come back after each use, and
    // each run gets its own routine and context.
    for (int round = 0; round < 2; round++) {
        RoutineContext ctx;
        Init(ctx, control, round == 0 ? "first" : "second");
        EXPECT_EQ(ProxyRunExclusive(control, Routine, &ctx, nullptr, c.mustNotFail), c.expected);
        // In the case that must not run, nothing sets the event and the wait times out after 1000
        // ms. The comparison turns the BOOLEAN into a bool.
        EXPECT_EQ(NdisWaitEvent(&ctx.ran, 1000) != FALSE, c.runs);
        if (c.runs) {
            ProxyReleaseExclusive(control);
            EXPECT_TRUE(WaitFor([&] { return Owner() == nullptr; }));
        }
        // Checked in both cases: the reserved payload is free again when its routine is null, and
        // the node must still have its callback type and point to that payload, or the next use
        // would start from a broken record.
        ProxyLock(control);
        EXPECT_EQ(control->ReservedPayload->Routine, nullptr);
        EXPECT_EQ(control->ReservedNode.Type, (ULONG)PENDING_OP_CALLBACK);
        EXPECT_EQ(control->ReservedNode.Payload, control->ReservedPayload);
        ProxyUnlock(control);
    }
    plat::FaultClear();
    // Two rounds give two entries when the request must not fail, and none when it may.
    EXPECT_EQ(journal_.Get().size(), c.runs ? 2u : 0u);
    ArbiterLock(arbiter_);
    EXPECT_TRUE(IsListEmpty(&arbiter_->RequestList));
    // A null proxy marks the arbiter's reserved request as free for the next caller.
    EXPECT_EQ(arbiter_->ReservedRequest->Proxy, nullptr);
    ArbiterUnlock(arbiter_);
}

// With the same failing allocations, TRUE gives pending and a run in each round, while FALSE gives
// an immediate resource error and no run.
INSTANTIATE_TEST_SUITE_P(Requests, MustNotFailTest,
                         ::testing::Values(MustNotFailCase{TRUE, NDIS_STATUS_PENDING, true},
                                           MustNotFailCase{FALSE, STATUS_INSUFFICIENT_RESOURCES, false}));

}  // namespace
}  // namespace sharing_test
