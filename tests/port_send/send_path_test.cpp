// The port send path on one station port: refusals by adapter and port state,
// drain passes of at most five through the SendCheck slot, the completion
// path and the send thread sharing the sender token, checked NBL forms,
// descriptor shortage, the flush at pause, and driver-built frames.
#include <atomic>
#include <functional>
#include <cstring>
#include <set>

#include "send_fixture.h"

using namespace tavro;
using namespace tavro::test;

namespace {

// Platform times count units of 100 ns: 10,000 units make 1 ms, and 2,000 times that, 20,000,000
// units, make 2 s.
constexpr int64_t k1ms = 10 * 1000;
constexpr int64_t k2s = 2000 * k1ms;

// ---- SendCheck and SendComplete slots the tests install ---------------------------------

// Per NBL: the status the check answers (NDIS_STATUS_PENDING once only), or
// the status it writes into the descriptor and answers 0.
std::map<PNET_BUFFER_LIST, NDIS_STATUS> gCheckAnswer;
// The second way for a check to refuse: it answers success but leaves a failure status in the
// descriptor. Tests fill both maps before they send.
std::map<PNET_BUFFER_LIST, NDIS_STATUS> gCheckWrite;
// Records the order of the SendCheck calls, including NBLs that were refused or left pending, so a
// test can see where a pass stopped.
std::vector<PNET_BUFFER_LIST> gChecked;
std::atomic<bool> gCheckNotAtDispatch{false};
std::vector<PNET_BUFFER_LIST> gSendCompleted;
std::atomic<bool> gSendCompleteSawChain{false};

NDIS_STATUS TestSendCheck(PPORT, PSEND_DESCRIPTOR descriptor, ULONG)
{
    // Latched in a flag instead of asserted here, so one wrong call among many is still seen when
    // the test reads the flag after the send.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
        gCheckNotAtDispatch = true;
    }
    gChecked.push_back(descriptor->Nbl);
    auto answer = gCheckAnswer.find(descriptor->Nbl);
    if (answer != gCheckAnswer.end()) {
        NDIS_STATUS status = answer->second;
        // The entry is removed so that the next check of the same NBL accepts it. If it stayed,
        // each later pass would stop at this NBL again and the queue would never empty.
        if (status == NDIS_STATUS_PENDING) {
            gCheckAnswer.erase(answer);
        }
        return status;
    }
    auto write = gCheckWrite.find(descriptor->Nbl);
    if (write != gCheckWrite.end()) {
        // The answer below is still success; the port has to look at the descriptor's status as
        // well to notice this refusal.
        descriptor->Status = write->second;
    }
    return NDIS_STATUS_SUCCESS;
}

VOID TestSendComplete(PPORT, PSEND_DESCRIPTOR descriptor, ULONG)
{
    // The port must cut a descriptor from its chain before it calls the slot. A link that is still
    // set means the slot was given more than one send.
    if (descriptor->ChainLink != nullptr) {
        gSendCompleteSawChain = true;
    }
    gSendCompleted.push_back(descriptor->Nbl);
}

class SendPathTest : public SendFixture {
protected:
    void SetUp() override
    {
        // The slot data is global and outlives a test, so it is cleared for each one. The new port
        // does not use the test slots until InstallSlots is called.
        SendFixture::SetUp();
        gCheckAnswer.clear();
        gCheckWrite.clear();
        gChecked.clear();
        gCheckNotAtDispatch = false;
        gSendCompleted.clear();
        gSendCompleteSawChain = false;
    }

    void InstallSlots()
    {
        // Zero-initialised, so the slots not named here stay null. Tests that skip InstallSlots
        // run without these two functions, and gChecked and gSendCompleted stay empty.
        PORT_HANDLERS h{};
        h.SendCheck = TestSendCheck;
        h.SendComplete = TestSendComplete;
        PortSetHandlers(port_, &h);
    }

    // The completion status of each NBL, from completions taken so far.
    std::map<PNET_BUFFER_LIST, NDIS_STATUS> StatusByNbl(const std::vector<ndis::SendCompletionEvent> &events)
    {
        std::map<PNET_BUFFER_LIST, NDIS_STATUS> out;
        for (const auto &e : events) {
            // emplace does not overwrite, so a second completion of the same NBL fails the check
            // and the first status is kept.
            EXPECT_TRUE(out.emplace(e.nbl, e.status).second) << "NBL completed twice";
        }
        return out;
    }
};

// ---- Refusals -----------------------------------------------------------------------------

struct RefusalCase {
    const char *name;
    ULONG adapterFlags;
    // ORed into the flags the running port already has, while adapterFlags replaces the adapter's
    // flags completely.
    ULONG portFlags;
    NDIS_PORT_NUMBER portNumber;
    NDIS_STATUS expected;
};

TEST_F(SendPathTest, RefusesWholeChainsByAdapterAndPortState)
{
    // The combined cases fix which state wins. Halting alone gives CLOSING, but halting with
    // paused gives PAUSED; on the port, paused likewise wins over resetting.
    const RefusalCase cases[] = {
        {"adapter paused", ADAPTER_FLAG_PAUSED, 0, 0, NDIS_STATUS_PAUSED},
        {"adapter pausing", ADAPTER_FLAG_PAUSING, 0, 0, NDIS_STATUS_PAUSED},
        {"adapter halting while paused", ADAPTER_FLAG_HALTING | ADAPTER_FLAG_PAUSED, 0, 0, NDIS_STATUS_PAUSED},
        {"adapter halting", ADAPTER_FLAG_HALTING, 0, 0, NDIS_STATUS_CLOSING},
        {"adapter removed", ADAPTER_FLAG_REMOVED, 0, 0, NDIS_STATUS_ADAPTER_REMOVED},
        {"no such port", 0, 0, 1, (NDIS_STATUS)0xC023000C},
        {"control port number", 0, 0, PORT_CONTROL_PORT_NUMBER, (NDIS_STATUS)0xC023000C},
        {"port paused", 0, PORT_FLAG_PAUSED, 0, NDIS_STATUS_PAUSED},
        {"port pausing", 0, PORT_FLAG_PAUSING, 0, NDIS_STATUS_PAUSED},
        {"port resetting", 0, PORT_FLAG_RESETTING, 0, NDIS_STATUS_RESET_IN_PROGRESS},
        {"port stopping", 0, PORT_FLAG_STOPPING, 0, NDIS_STATUS_CLOSING},
        {"port paused and resetting", 0, PORT_FLAG_PAUSED | PORT_FLAG_RESETTING, 0, NDIS_STATUS_PAUSED},
    };
    for (const RefusalCase &c : cases) {
        for (bool atDispatch : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (atDispatch ? " at dispatch" : " at passive"));
            adapter_.Flags = c.adapterFlags;
            InterlockedOr(&port_->Flags, c.portFlags);
            std::vector<PNET_BUFFER_LIST> nbls = nbls_->MakeMany(3);
            Send(nbls_->Chain(nbls), c.portNumber, atDispatch);
            // The state can be restored right after Send because a refused chain is completed
            // inside that call. For a case with no port flags, the OR and this AND change nothing.
            InterlockedAnd(&port_->Flags, ~c.portFlags);
            adapter_.Flags = 0;

            std::vector<ndis::SendCompletionEvent> done = TakeCompletions();
            ASSERT_EQ(done.size(), 3u);
            // A refused chain comes back in the order it was sent, each NBL with the same status,
            // and the completion flag mirrors the level of the send.
            for (size_t i = 0; i < done.size(); i++) {
                EXPECT_EQ(done[i].nbl, nbls[i]);
                EXPECT_EQ(done[i].status, c.expected);
                EXPECT_EQ(done[i].flags, atDispatch ? (ULONG)NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0u);
            }
            EXPECT_EQ(ProxyDouble::Get().Count(), 0u);
            EXPECT_EQ(Queued(), 0);
        }
    }
    // Twelve cases at two levels make 24 refused sends. A refusal path that raised this count
    // without lowering it again would show here.
    EXPECT_EQ(adapter_.CallsInProgress, 0);
}

// ---- Drain passes and the sender token --------------------------------------------------

TEST_F(SendPathTest, FirstPassTakesFiveAndACompletionWithTheTokenFreeDrainsTheRest)
{
    InstallSlots();
    // Seven is two more than one pass takes: five go to the proxy in the first batch and two stay
    // queued.
    std::vector<PNET_BUFFER_LIST> nbls = nbls_->MakeMany(7);
    Send(nbls_->Chain(nbls), 0, true);

    ASSERT_EQ(ProxyDouble::Get().Count(), 1u);
    Batch first = ProxyDouble::Get().Take(0);
    EXPECT_EQ(first.nbls, std::vector<PNET_BUFFER_LIST>(nbls.begin(), nbls.begin() + 5));
    EXPECT_EQ(Queued(), 2);
    EXPECT_EQ(gChecked.size(), 5u);
    EXPECT_FALSE(gCheckNotAtDispatch.load());
    for (size_t i = 0; i < first.nbls.size(); i++) {
        // While the driver holds an NBL, its first miniport-reserved slot points to the
        // descriptor. The loop at the end of the test checks that the slot is null again once the
        // NBL has been completed.
        EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(first.nbls[i])[0], (PVOID)first.descriptors[i]);
    }
    EXPECT_TRUE(TakeCompletions().empty());

    // The completion finds the token free and makes the next pass itself,
    // at once and with its own dispatch flag.
    const int64_t before = plat::ClockElapsed100ns();
    ProxyDouble::Complete(first, NDIS_STATUS_SUCCESS, true);
    ASSERT_EQ(ProxyDouble::Get().Count(), 2u);
    Batch second = ProxyDouble::Get().Take(1);
    EXPECT_EQ(second.nbls, std::vector<PNET_BUFFER_LIST>(nbls.begin() + 5, nbls.end()));
    // The virtual clock has not moved, so the second pass ran inside the completion call and not
    // after a sleep of the send thread.
    EXPECT_EQ(second.time100ns, before);
    EXPECT_EQ(Queued(), 0);
    // A value of 1 means the token is free. A pass that ended without releasing it would keep
    // later passes from draining.
    EXPECT_EQ(port_->SenderToken, 1);

    // A different status and level from the first batch, so a completion that took its status or
    // flag from the wrong batch would be noticed.
    ProxyDouble::Complete(second, NDIS_STATUS_MEDIA_DISCONNECTED, false);
    std::vector<ndis::SendCompletionEvent> done = TakeCompletions();
    ASSERT_EQ(done.size(), 7u);
    // NBLs 0 to 4 belong to the first batch: success, with the dispatch flag. NBLs 5 and 6 belong
    // to the second: media disconnected, with no flag.
    for (size_t i = 0; i < done.size(); i++) {
        EXPECT_EQ(done[i].nbl, nbls[i]);
        EXPECT_EQ(done[i].status, i < 5 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_MEDIA_DISCONNECTED);
        EXPECT_EQ(done[i].flags, i < 5 ? (ULONG)NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0u);
        EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(nbls[i])[0], nullptr);
    }
    // The SendComplete slot saw each NBL once, alone.
    EXPECT_EQ(gSendCompleted, nbls);
    EXPECT_FALSE(gSendCompleteSawChain.load());
}

TEST_F(SendPathTest, CompletionWithTheTokenTakenLeavesThePassToTheSendThread)
{
    std::vector<PNET_BUFFER_LIST> nbls = nbls_->MakeMany(7);
    Send(nbls_->Chain(nbls), 0, true);
    ASSERT_EQ(ProxyDouble::Get().Count(), 1u);

    // The test holds the token as another sender would, so neither the completion below nor the
    // send thread can start a pass until it is released.
    ASSERT_TRUE(PortSenderTokenTake(port_));
    const int64_t before = plat::ClockElapsed100ns();
    ProxyDouble::Complete(ProxyDouble::Get().Take(0), NDIS_STATUS_SUCCESS, true);
    EXPECT_EQ(ProxyDouble::Get().Count(), 1u) << "the completion path must not drain without the token";
    EXPECT_EQ(Queued(), 2);
    // Giving NBLs back does not depend on the token: the five at the proxy complete although the
    // queued two cannot move yet.
    EXPECT_EQ(TakeCompletions().size(), 5u);

    // The woken thread waits for the token in 10 ms sleeps and drains once it has it.
    PortSenderTokenRelease(port_);
    ASSERT_TRUE(ProxyDouble::Get().WaitFor(2, k2s));
    Batch second = ProxyDouble::Get().Take(1);
    EXPECT_EQ(second.nbls, std::vector<PNET_BUFFER_LIST>(nbls.begin() + 5, nbls.end()));
    // No dispatch flag and PASSIVE_LEVEL show that the send thread made this pass; the completion
    // above ran at dispatch level.
    EXPECT_EQ(second.flags, 0u);
    EXPECT_EQ(second.irql, PASSIVE_LEVEL);
    // The limit is 10 * 10 * 10,000 = 1,000,000 units, or 100 ms. That leaves room for several 10
    // ms token sleeps but is far below the 2 s time-out.
    EXPECT_LE(second.time100ns - before, 10 * 10 * k1ms) << "woken by the completion, not by its time-out";

    ProxyDouble::Complete(second, NDIS_STATUS_SUCCESS, false);
    EXPECT_EQ(TakeCompletions().size(), 2u);
}

TEST_F(SendPathTest, StalledQueueIsDrainedByTheSendThreadWithinTwoSeconds)
{
    std::vector<PNET_BUFFER_LIST> nbls = nbls_->MakeMany(7);
    const int64_t sent = plat::ClockElapsed100ns();
    Send(nbls_->Chain(nbls), 0, false);
    ASSERT_EQ(ProxyDouble::Get().Count(), 1u);
    EXPECT_EQ(ProxyDouble::Get().Take(0).flags, 0u);

    // Nothing completes: only the thread's 2,000 ms time-out moves the rest.
    ASSERT_TRUE(ProxyDouble::Get().WaitFor(2, 3 * k2s));
    Batch second = ProxyDouble::Get().Take(1);
    EXPECT_EQ(second.nbls, std::vector<PNET_BUFFER_LIST>(nbls.begin() + 5, nbls.end()));
    EXPECT_GT(second.time100ns, sent);
    // An upper bound and not an exact time, because the thread may already be part of the way
    // through its wait when the send arrives.
    EXPECT_LE(second.time100ns - sent, k2s);
    EXPECT_EQ(Queued(), 0);

    // All returns a copy, so both batches can be completed in the loop. The queue is empty by now,
    // so no third batch is made.
    for (const Batch &b : ProxyDouble::Get().All()) {
        ProxyDouble::Complete(b, NDIS_STATUS_SUCCESS, false);
    }
    EXPECT_EQ(TakeCompletions().size(), 7u);
}

// ---- SendCheck ------------------------------------------------------------------------

TEST_F(SendPathTest, RefusedByTheCheckCompletesWithItsStatusAndNeverReachesTheProxy)
{
    InstallSlots();
    std::vector<PNET_BUFFER_LIST> nbls = nbls_->MakeMany(6);
    // One refusal of each kind: NBL 1 through the returned status, NBL 3 through the status
    // written into its descriptor.
    gCheckAnswer[nbls[1]] = NDIS_STATUS_NOT_ACCEPTED;
    gCheckWrite[nbls[3]] = NDIS_STATUS_INVALID_DATA;
    Send(nbls_->Chain(nbls), 0, false);

    // Nothing has come back from the proxy yet, so these two completions can only come from the
    // send itself.
    std::map<PNET_BUFFER_LIST, NDIS_STATUS> refused = StatusByNbl(TakeCompletions());
    EXPECT_EQ(refused, (std::map<PNET_BUFFER_LIST, NDIS_STATUS>{{nbls[1], NDIS_STATUS_NOT_ACCEPTED},
                                                               {nbls[3], NDIS_STATUS_INVALID_DATA}}));
    ASSERT_EQ(ProxyDouble::Get().Count(), 1u);
    Batch batch = ProxyDouble::Get().Take(0);
    // A refused NBL does not use up a place in the batch. If it did, the pass would end after NBLs
    // 0 to 4 and leave NBL 5 queued; instead all six are looked at and four are handed on
    // together.
    EXPECT_EQ(batch.nbls, (std::vector<PNET_BUFFER_LIST>{nbls[0], nbls[2], nbls[4], nbls[5]}));
    EXPECT_TRUE(gSendCompleted.empty()) << "the SendComplete slot is not called for refusals";

    ProxyDouble::Complete(batch, NDIS_STATUS_SUCCESS, false);
    std::map<PNET_BUFFER_LIST, NDIS_STATUS> sent = StatusByNbl(TakeCompletions());
    EXPECT_EQ(sent.size(), 4u);
    for (const auto &[nbl, status] : sent) {
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        // An NBL that was refused earlier must not come back a second time with the batch.
        EXPECT_EQ(refused.count(nbl), 0u);
    }
}

TEST_F(SendPathTest, PendingCheckKeepsItsDescriptorFirstAndEndsThePass)
{
    InstallSlots();
    std::vector<PNET_BUFFER_LIST> nbls = nbls_->MakeMany(4);
    gCheckAnswer[nbls[2]] = NDIS_STATUS_PENDING;  // once
    Send(nbls_->Chain(nbls), 0, true);

    ASSERT_EQ(ProxyDouble::Get().Count(), 1u);
    Batch first = ProxyDouble::Get().Take(0);
    // The two NBLs accepted before the pending one are still handed on; a pending answer ends the
    // pass but does not hold them back.
    EXPECT_EQ(first.nbls, (std::vector<PNET_BUFFER_LIST>{nbls[0], nbls[1]}));
    // NBL 3 is not checked in this pass. Going past the pending NBL 2 would let a later frame
    // overtake it.
    EXPECT_EQ(gChecked, (std::vector<PNET_BUFFER_LIST>{nbls[0], nbls[1], nbls[2]}));
    EXPECT_EQ(Queued(), 2);
    EXPECT_TRUE(TakeCompletions().empty());

    ProxyDouble::Complete(first, NDIS_STATUS_SUCCESS, true);
    ASSERT_EQ(ProxyDouble::Get().Count(), 2u);
    Batch second = ProxyDouble::Get().Take(1);
    // The pending answer was given once, so the pass started by this completion checks NBL 2
    // again, accepts it and goes on to NBL 3 in the original order.
    EXPECT_EQ(second.nbls, (std::vector<PNET_BUFFER_LIST>{nbls[2], nbls[3]}));
    ProxyDouble::Complete(second, NDIS_STATUS_SUCCESS, true);
    EXPECT_EQ(StatusByNbl(TakeCompletions()).size(), 4u);
}

// ---- NBL forms and resources ----------------------------------------------------------------

struct FormCase {
    const char *name;
    // Bends a fresh 64-byte NBL into the form under test. The NBL is passed by reference so that a
    // case can swap in another one, and the spares belong to the caller because they must live
    // until the batch is completed.
    std::function<void(PNET_BUFFER_LIST &nbl, NblFactory &f, NET_BUFFER &spare, MDL &spareMdl)> shape;
    NDIS_STATUS expected;  // 0: accepted
};

TEST_F(SendPathTest, ChecksEachNblsBufferAndRefusesOnlyTheBadOne)
{
    // Backs the second MDL of the last case. It is declared outside the loop, so it outlives the
    // sends that point to it.
    std::vector<UCHAR> tail(32, 0x77);
    const FormCase cases[] = {
        {"no NET_BUFFER", [](PNET_BUFFER_LIST &nbl, NblFactory &f, NET_BUFFER &, MDL &) { nbl = f.MakeEmpty(); },
         NDIS_STATUS_INVALID_PACKET},
        {"two NET_BUFFERs",
         [](PNET_BUFFER_LIST &nbl, NblFactory &, NET_BUFFER &spare, MDL &) {
             // A copy of the first NET_BUFFER with its own link cut, which makes a list of exactly
             // two.
             spare = *NET_BUFFER_LIST_FIRST_NB(nbl);
             spare.Next = nullptr;
             NET_BUFFER_NEXT_NB(NET_BUFFER_LIST_FIRST_NB(nbl)) = &spare;
         },
         NDIS_STATUS_INVALID_PACKET},
        {"no data",
         [](PNET_BUFFER_LIST &nbl, NblFactory &, NET_BUFFER &, MDL &) {
             NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(nbl)) = 0;
         },
         NDIS_STATUS_INVALID_LENGTH},
        {"data longer than the MDL",
         [](PNET_BUFFER_LIST &nbl, NblFactory &, NET_BUFFER &, MDL &) {
             // One byte more than the 64-byte MDL holds, with no second MDL to supply it.
             NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(nbl)) = 65;
         },
         NDIS_STATUS_INVALID_LENGTH},
        {"offset past the current MDL",
         [](PNET_BUFFER_LIST &nbl, NblFactory &, NET_BUFFER &, MDL &) {
             PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
             // The last valid offset in a 64-byte MDL is 63, so at 64 not even the single byte
             // asked for is available.
             NET_BUFFER_CURRENT_MDL_OFFSET(nb) = 64;
             NET_BUFFER_DATA_LENGTH(nb) = 1;
         },
         NDIS_STATUS_INVALID_LENGTH},
        {"offset leaves too little",
         [](PNET_BUFFER_LIST &nbl, NblFactory &, NET_BUFFER &, MDL &) {
             PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
             // An offset of 10 leaves 54 bytes in the MDL, while the data length is still 64. Each
             // value would be valid alone; the sum is not.
             NET_BUFFER_CURRENT_MDL_OFFSET(nb) = 10;
             NET_BUFFER_DATA_OFFSET(nb) = 10;
         },
         NDIS_STATUS_INVALID_LENGTH},
        {"data over two MDLs",
         [&tail](PNET_BUFFER_LIST &nbl, NblFactory &, NET_BUFFER &, MDL &spareMdl) {
             PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
             // The copy supplies the remaining MDL fields; address, offset and size are then set
             // to describe the tail buffer.
             spareMdl = *NET_BUFFER_FIRST_MDL(nb);
             spareMdl.Next = nullptr;
             spareMdl.MappedSystemVa = tail.data();
             spareMdl.StartVa = tail.data();
             spareMdl.ByteOffset = 0;
             spareMdl.ByteCount = (ULONG)tail.size();
             NDIS_MDL_LINKAGE(NET_BUFFER_FIRST_MDL(nb)) = &spareMdl;
             // Offset 60 leaves 4 bytes in the first MDL, and the second adds 32, which is exactly
             // the length of 36. The check has to add up the chain to accept this NBL.
             NET_BUFFER_CURRENT_MDL_OFFSET(nb) = 60;
             NET_BUFFER_DATA_OFFSET(nb) = 60;
             NET_BUFFER_DATA_LENGTH(nb) = 36;
         },
         0},
    };
    for (const FormCase &c : cases) {
        SCOPED_TRACE(c.name);
        ProxyDouble::Get().Reset();
        // Fresh for each case, so nothing set by one shape reaches the next.
        NET_BUFFER spare{};
        MDL spareMdl{};
        PNET_BUFFER_LIST bad = nbls_->Make(64);
        c.shape(bad, *nbls_, spare, spareMdl);
        // The bad NBL stands between two good ones, so the test sees both that the pass goes on
        // after a refusal and that the frame before it is kept.
        std::vector<PNET_BUFFER_LIST> nbls = {nbls_->Make(), bad, nbls_->Make()};
        Send(nbls_->Chain(nbls), 0, false);

        std::vector<PNET_BUFFER_LIST> expectedBatch = {nbls[0], nbls[2]};
        if (c.expected == 0) {
            expectedBatch = nbls;
            EXPECT_TRUE(TakeCompletions().empty());
        } else {
            std::vector<ndis::SendCompletionEvent> refused = TakeCompletions();
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].nbl, bad);
            EXPECT_EQ(refused[0].status, c.expected);
        }
        ASSERT_EQ(ProxyDouble::Get().Count(), 1u);
        Batch batch = ProxyDouble::Get().Take(0);
        EXPECT_EQ(batch.nbls, expectedBatch);
        // Each accepted NBL has one fragment, which points back to its descriptor and to the NBL's
        // own NET_BUFFER. This includes the case with data over two MDLs: MDLs do not add
        // fragments.
        for (PSEND_DESCRIPTOR d : batch.descriptors) {
            ASSERT_NE(d->Fragment, nullptr);
            EXPECT_EQ(d->FragmentCount, 1u);
            EXPECT_EQ(d->Fragment->Parent, d);
            EXPECT_EQ(d->Fragment->NetBuffer, NET_BUFFER_LIST_FIRST_NB(d->Nbl));
            EXPECT_FALSE(d->DriverBuilt);
        }
        ProxyDouble::Complete(batch, NDIS_STATUS_SUCCESS, false);
        EXPECT_EQ(TakeCompletions().size(), expectedBatch.size());

        // The NBL goes back to the factory as it was made.
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(bad);
        // Null for the case without a NET_BUFFER. For the others, links to spare and spareMdl must
        // be cut here, because both end with this round while the factory keeps the NBL until
        // tear-down.
        if (nb != nullptr) {
            NET_BUFFER_NEXT_NB(nb) = nullptr;
            NDIS_MDL_LINKAGE(NET_BUFFER_FIRST_MDL(nb)) = nullptr;
        }
    }
}

TEST_F(SendPathTest, CopiesAWellFormedSendContextAndZeroesAnyOther)
{
    DOT11_EXTSTA_SEND_CONTEXT good{};
    good.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_SEND_CONTEXT_REVISION_1,
                   (USHORT)DOT11_SIZEOF_SEND_CONTEXT_REVISION_1};
    good.usExemptionActionType = DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE;
    good.uPhyId = 3;
    good.uSendFlags = 0x10;
    DOT11_EXTSTA_SEND_CONTEXT shortHeader = good;
    // Smaller than the revision 1 structure, so the header does not vouch for the fields behind
    // it.
    shortHeader.Header.Size = 16;
    DOT11_EXTSTA_SEND_CONTEXT wrongType = good;
    wrongType.Header.Type = 0x81;

    // Four NBLs for four cases: a good context, one with a short size, one with another object
    // type, and the last with no context set.
    std::vector<PNET_BUFFER_LIST> nbls = nbls_->MakeMany(4);
    NET_BUFFER_LIST_INFO(nbls[0], MediaSpecificInformation) = &good;
    NET_BUFFER_LIST_INFO(nbls[1], MediaSpecificInformation) = &shortHeader;
    NET_BUFFER_LIST_INFO(nbls[2], MediaSpecificInformation) = &wrongType;
    Send(nbls_->Chain(nbls), 0, false);

    ASSERT_EQ(ProxyDouble::Get().Count(), 1u);
    Batch batch = ProxyDouble::Get().Take(0);
    // A malformed context is not a reason to refuse the send: all four NBLs reach the proxy.
    ASSERT_EQ(batch.descriptors.size(), 4u);
    const DOT11_EXTSTA_SEND_CONTEXT zero{};
    EXPECT_EQ(std::memcmp(&batch.descriptors[0]->SendContext, &good, sizeof(good)), 0);
    for (size_t i = 1; i < 4; i++) {
        // Zeroed as a whole, so no field of a rejected context, such as the PHY id 3, gets
        // through.
        EXPECT_EQ(std::memcmp(&batch.descriptors[i]->SendContext, &zero, sizeof(zero)), 0) << i;
    }
    ProxyDouble::Complete(batch, NDIS_STATUS_SUCCESS, false);
    EXPECT_EQ(TakeCompletions().size(), 4u);
    // The contexts are locals of this test, but the NBLs live until tear-down, so the pointers are
    // taken out before the locals go.
    for (PNET_BUFFER_LIST nbl : nbls) {
        NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = nullptr;
    }
}

TEST_F(SendPathTest, NblWithoutADescriptorOrFragmentIsRefusedAndTheOthersGoOn)
{
    // Allocations of the send: descriptor and fragment of each NBL in turn;
    // the third is the second NBL's descriptor, the fourth its fragment.
    for (uint64_t failing : {3u, 4u}) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        ProxyDouble::Get().Reset();
        std::vector<PNET_BUFFER_LIST> nbls = nbls_->MakeMany(3);
        // Armed after MakeMany, so that the factory's own allocations do not count towards the one
        // that fails.
        plat::FaultFailNthAllocation(failing);
        Send(nbls_->Chain(nbls), 0, false);
        plat::FaultClear();

        std::vector<ndis::SendCompletionEvent> refused = TakeCompletions();
        ASSERT_EQ(refused.size(), 1u);
        // Both rounds hit the same NBL. The first NBL uses allocations 1 and 2, and the second
        // needs 3 and 4 together, so losing either one refuses it.
        EXPECT_EQ(refused[0].nbl, nbls[1]);
        EXPECT_EQ(refused[0].status, STATUS_INSUFFICIENT_RESOURCES);
        ASSERT_EQ(ProxyDouble::Get().Count(), 1u);
        Batch batch = ProxyDouble::Get().Take(0);
        EXPECT_EQ(batch.nbls, (std::vector<PNET_BUFFER_LIST>{nbls[0], nbls[2]}));
        ProxyDouble::Complete(batch, NDIS_STATUS_SUCCESS, false);
        EXPECT_EQ(TakeCompletions().size(), 2u);
    }
}

// ---- Pause ----------------------------------------------------------------------------

TEST_F(SendPathTest, PauseFailsTheQueuedSendsAndReturnsOnlyWhenEveryNblIsBack)
{
    std::vector<PNET_BUFFER_LIST> nbls = nbls_->MakeMany(7);
    Send(nbls_->Chain(nbls), 0, false);
    ASSERT_EQ(ProxyDouble::Get().Count(), 1u);
    ASSERT_EQ(Queued(), 2);

    // The pause fails the queued two at once, then waits for the five at the
    // proxy; new sends meanwhile are refused.
    std::atomic<bool> paused{false};
    // A plain variable, because it is read after Join; the flag above is atomic because the test
    // polls it while the thread runs.
    NDIS_STATUS pauseStatus = NDIS_STATUS_PENDING;
    // PortPause blocks until the batch at the proxy is back, and this test is what gives it back,
    // so the pause needs a thread of its own.
    plat::KnownThread pauser("pauser", [&] {
        pauseStatus = PortPause(port_, 0);
        paused = true;
    });
    // Polls on the platform clock: the pauser's sleeps move it on.
    auto poll = [](int rounds, const std::function<bool()> &done) {
        for (int i = 0; i < rounds && !done(); i++) {
            // The predicate is never true, so each round lasts its full time-out of 100,000 units,
            // or 10 ms. A limit of 100 rounds is thus about one second of platform time, less if
            // done() turns true.
            plat::SchedulerWait("a poll", [] { return false; }, 10 * 10000);
        }
    };
    poll(100, [&] {
        size_t n = 0;
        // Counts the completions without removing them; TakeCompletions would clear the events
        // that the checks below still need.
        for (const ndis::EventRecord &r : ndis::Events()) {
            n += std::holds_alternative<ndis::SendCompletionEvent>(r.event) ? 1 : 0;
        }
        return n >= 2;
    });
    std::vector<ndis::SendCompletionEvent> flushed = TakeCompletions();
    ASSERT_EQ(flushed.size(), 2u);
    EXPECT_EQ(flushed[0].nbl, nbls[5]);
    EXPECT_EQ(flushed[1].nbl, nbls[6]);
    for (const auto &e : flushed) {
        // The queued sends never reached the proxy, so the port supplies their status itself. The
        // flags are zero because the flush runs at passive level.
        EXPECT_EQ(e.status, NDIS_STATUS_PAUSED);
        EXPECT_EQ(e.flags, 0u);
    }
    EXPECT_EQ(Queued(), 0);

    std::vector<PNET_BUFFER_LIST> late = nbls_->MakeMany(2);
    Send(nbls_->Chain(late), 0, true);
    std::vector<ndis::SendCompletionEvent> refused = TakeCompletions();
    ASSERT_EQ(refused.size(), 2u);
    // The port refuses new sends from the moment it is pausing, not just after the pause has
    // finished.
    EXPECT_EQ(refused[0].status, NDIS_STATUS_PAUSED);

    // Let the pause poll a while: it must still be waiting.
    poll(50, [&] { return paused.load(); });
    EXPECT_FALSE(paused.load()) << "the pause returned with NBLs still in the driver";

    // The batch at the proxy still comes back with its own statuses, and
    // only then does the pause return.
    ProxyDouble::Complete(ProxyDouble::Get().Take(0), NDIS_STATUS_SUCCESS, true);
    pauser.Join();
    // Join comes first: it makes sure the pauser has written the status before it is read here.
    EXPECT_EQ(pauseStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(TakeCompletions().size(), 5u);
    EXPECT_EQ(ProxyDouble::Get().Count(), 1u) << "a paused port does not drain";
}

TEST_F(SendPathTest, ResetFailsTheQueuedSendsWithResetInProgress)
{
    // One more than a batch: five go to the proxy and the sixth stays queued for the reset to
    // fail.
    std::vector<PNET_BUFFER_LIST> nbls = nbls_->MakeMany(6);
    Send(nbls_->Chain(nbls), 0, false);
    ASSERT_EQ(Queued(), 1);

    // The station's reset marks the port resetting before its base reset.
    InterlockedOr(&port_->Flags, PORT_FLAG_RESETTING);
    // Unlike the pause, the reset does not wait for the proxy. It returns here, on the test's own
    // thread, while five NBLs are still out.
    EXPECT_EQ(PortBaseReset(port_, nullptr), NDIS_STATUS_SUCCESS);
    std::vector<ndis::SendCompletionEvent> flushed = TakeCompletions();
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].nbl, nbls[5]);
    EXPECT_EQ(flushed[0].status, NDIS_STATUS_RESET_IN_PROGRESS);

    // New sends are refused while the reset runs.
    std::vector<PNET_BUFFER_LIST> late = nbls_->MakeMany(1);
    Send(nbls_->Chain(late), 0, false);
    // The resetting flag is still set after PortBaseReset has returned, so the port goes on
    // refusing until the test clears the flag below. at(0) throws if no completion was recorded.
    EXPECT_EQ(TakeCompletions().at(0).status, NDIS_STATUS_RESET_IN_PROGRESS);
    InterlockedAnd(&port_->Flags, ~PORT_FLAG_RESETTING);
    ProxyDouble::Complete(ProxyDouble::Get().Take(0), NDIS_STATUS_SUCCESS, false);
    // The reset leaves the batch at the proxy alone; its five NBLs come back through the normal
    // completion path.
    EXPECT_EQ(TakeCompletions().size(), 5u);
}

// ---- Driver-built frames ------------------------------------------------------------------

TEST_F(SendPathTest, DriverBuiltFrameBypassesTheQueueAndIsFreedWhenGivenBack)
{
    InstallSlots();
    const std::vector<UCHAR> frame = {0xB0, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Counted before the send and compared as a difference, since the running port may already own
    // blocks with this tag.
    const uint64_t liveBefore = plat::PoolLedger()[POOL_TAG_STATION].liveBlocks;

    ASSERT_EQ(PortSendInternalFrame(port_, frame.data(), (USHORT)frame.size()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ProxyDouble::Get().Count(), 1u);
    Batch batch = ProxyDouble::Get().Take(0);
    ASSERT_EQ(batch.descriptors.size(), 1u);
    PSEND_DESCRIPTOR d = batch.descriptors[0];
    // There is no NBL to report to NDIS, so the completion path must look at DriverBuilt and free
    // the frame instead.
    EXPECT_EQ(d->Nbl, nullptr);
    EXPECT_TRUE(d->DriverBuilt);
    EXPECT_EQ(d->FragmentCount, 1u);
    EXPECT_EQ(d->SendContext.usExemptionActionType, DOT11_EXEMPT_ALWAYS);
    EXPECT_EQ(d->SendContext.uPhyId, 0xFFFFFFFFu);
    ASSERT_NE(d->Fragment, nullptr);
    EXPECT_EQ(d->Fragment->Parent, d);
    EXPECT_EQ(d->Fragment->NetBuffer, nullptr);
    EXPECT_EQ(d->Fragment->Length, frame.size());
    // The frame starts 8 bytes into its buffer, so these 13 bytes lie at offsets 8 to 20. Code
    // that frees the buffer needs OwnedBuffer, not Data.
    EXPECT_EQ(d->Fragment->Data, (PUCHAR)d->Fragment->OwnedBuffer + 8);
    EXPECT_EQ(std::vector<UCHAR>(d->Fragment->Data, d->Fragment->Data + frame.size()), frame);
    // The frame bytes take one block with the station tag, and the check after the completion
    // expects it to be gone.
    EXPECT_EQ(plat::PoolLedger()[POOL_TAG_STATION].liveBlocks, liveBefore + 1);
    EXPECT_TRUE(gChecked.empty()) << "driver-built frames pass no SendCheck";

    ProxyDouble::Complete(batch, NDIS_STATUS_SUCCESS, true);
    EXPECT_EQ(plat::PoolLedger()[POOL_TAG_STATION].liveBlocks, liveBefore);
    // The SendComplete slot is skipped as well: a driver-built frame passes neither of the two
    // slots.
    EXPECT_TRUE(gSendCompleted.empty());
    EXPECT_TRUE(TakeCompletions().empty());
}

TEST_F(SendPathTest, DriverBuiltFrameThatCannotBeAllocatedLeavesNothing)
{
    const UCHAR frame[24] = {0xC0};
    // A snapshot of the pool counts, taken before the first failing attempt and compared once
    // after all of them.
    const auto before = plat::PoolLedger();
    // Descriptor, fragment, then the frame's block.
    for (uint64_t failing : {1u, 2u, 3u}) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        plat::FaultFailNthAllocation(failing);
        // Each round fails one step later, so there is more to undo: nothing at 1, the descriptor
        // at 2, and the descriptor and fragment at 3.
        EXPECT_EQ(PortSendInternalFrame(port_, frame, sizeof(frame)), STATUS_INSUFFICIENT_RESOURCES);
        plat::FaultClear();
    }
    // An empty frame is an invalid parameter, not a resource failure, and it must not reach the
    // proxy either.
    EXPECT_EQ(PortSendInternalFrame(port_, frame, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ProxyDouble::Get().Count(), 0u);
    auto after = plat::PoolLedger();
    for (ULONG tag : {POOL_TAG_PORT, POOL_TAG_STATION}) {
        // A tag without an entry in the earlier snapshot counts as zero blocks. The snapshot is
        // const, so it is read with count and at rather than operator[].
        EXPECT_EQ(after[tag].liveBlocks, before.count(tag) ? before.at(tag).liveBlocks : 0u) << plat::PoolTagName(tag);
    }
}

}  // namespace
