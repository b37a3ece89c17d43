// Arbiter: slot claims, the periodic re-examination of the contexts on the
// virtual clock, merging, forced activation and notifications.
#include "sharing_fixture.h"

#include <atomic>

#include <windot11.h>

namespace sharing_test {
namespace {

// Drives the arbiter through started proxies: a test brings up the control proxy and some ports,
// makes a port ask for the hardware or forces a context on, then reads back which proxy is active,
// exclusive or forced. Periodic switches run on the virtual clock, so tests poll with WaitFor for
// a switch they expect and sleep through several intervals to show that none happens. Where a
// periodic switch or merge would disturb the checks, ArbiterSuspend holds it off and ArbiterResume
// must follow. The arbiter's own fields are read under its lock, since its periodic work can
// change them at the same time.
class ArbiterTest : public SharingTest {
protected:
    // Sends a connection-start status through the proxy, which the arbiter takes as a wish for the
    // hardware. Without such a wish, or waiting work, a context that is off stays off however many
    // intervals pass.
    void WantHardware(PHW_PROXY proxy)
    {
        UCHAR buffer[64] = {};
        ProxyIndicateStatus(proxy, FALSE, NDIS_STATUS_DOT11_CONNECTION_START, buffer, sizeof(buffer));
    }

    // The lock matters because a merge or a split moves a proxy to another context. The result is
    // a snapshot meant for comparing pointers; once the lock is dropped it may be out of date.
    PARBITER_CONTEXT ContextOf(PHW_PROXY proxy)
    {
        ArbiterLock(arbiter_);
        PARBITER_CONTEXT context = proxy->Context;
        ArbiterUnlock(arbiter_);
        return context;
    }

    // A merge lowers this count: the control context and two port contexts make 3, and 2 once the
    // port contexts are one.
    ULONG ContextsInUse()
    {
        ArbiterLock(arbiter_);
        ULONG count = arbiter_->ContextsInUse;
        ArbiterUnlock(arbiter_);
        return count;
    }
};

TEST_F(ArbiterTest, ProxiesClaimTheSlotsInOrderAndAFourthFindsNone)
{
    // No periodic switch: it would merge the two port contexts.
    ArbiterSuspend(arbiter_);
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    PHW_PROXY created = StartProxy(PORT_TYPE_SOFTAP, 1);
    ASSERT_TRUE(control && station && created);

    EXPECT_EQ(control->Slot, &device_->MacSlots[0]);
    EXPECT_EQ(station->Slot, &device_->MacSlots[1]);
    EXPECT_EQ(created->Slot, &device_->MacSlots[2]);
    EXPECT_EQ(device_->MacSlots[1].Proxy, station);
    EXPECT_EQ(0, std::memcmp(ProxyGetMacAddress(created), kAdapterMac, 6));
    EXPECT_EQ(ContextsInUse(), 3u);

    PORT port = {};
    PHW_PROXY fourth = nullptr;
    // Allocation claims no slot, so it succeeds even with all three taken; only the start fails.
    // The failed start leaves neither a slot nor a context behind, which is why ProxyFree alone is
    // enough here.
    ASSERT_EQ(ProxyAllocate(Handle(), &fourth, &port), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ProxyStart(fourth, arbiter_, device_.get(), PORT_TYPE_STATION, 2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(fourth->Slot, nullptr);
    EXPECT_EQ(ContextsInUse(), 3u);
    ProxyFree(fourth);

    // A deleted port frees its slot for the next one.
    StopProxy(created);
    PHW_PROXY again = StartProxy(PORT_TYPE_STATION, 1);
    ASSERT_NE(again, nullptr);
    // The slot follows what is free, not the port's type: a station now sits where the soft AP
    // was.
    EXPECT_EQ(again->Slot, &device_->MacSlots[2]);
    ArbiterResume(arbiter_);
}

TEST_F(ArbiterTest, AWaitingContextComesOnWithinOneIntervalOnceAMemberWantsTheHardware)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_TRUE(control && station);
    // Forcing the control context gives a known start, with the control proxy on and the station
    // waiting.
    ArbiterActivateProxyContext(arbiter_, control);
    ASSERT_TRUE(IsActive(control));

    // Many intervals pass without a switch while nobody wants the hardware.
    NdisMSleep(1000 * 1000);
    EXPECT_FALSE(IsActive(station));
    EXPECT_TRUE(IsActive(control));

    // Taken before the request, so the measured time covers the whole wait.
    const int64_t asked = plat::ClockElapsed100ns();
    WantHardware(station);
    ASSERT_TRUE(WaitFor([&] { return IsActive(station); }, 1000));
    // The bound is one 200 ms interval plus 10 ms of slack. The 1000 ms given to WaitFor is only a
    // limit for a hung test, not the promise being checked.
    EXPECT_LE(plat::ClockElapsed100ns() - asked, 200 * kMs + 10 * kMs);
    EXPECT_FALSE(IsActive(control));
    // A periodic switch grants nothing.
    EXPECT_FALSE(IsExclusive(station));
    EXPECT_EQ(Owner(), nullptr);
}

TEST_F(ArbiterTest, APortThatNeverAsksStillGetsItsContextWhenWorkWaits)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY softAp = StartProxy(PORT_TYPE_SOFTAP, 0);
    ASSERT_TRUE(control && softAp);
    ArbiterActivateProxyContext(arbiter_, control);

    // Off the hardware the hold is queued; nothing else would bring the
    // soft AP's context on.
    ProxyAcquireHold(softAp);
    // The wait ends when the hold is counted for the soft AP. Its context must be on by then, so
    // the checks that follow do not poll.
    ASSERT_TRUE(WaitFor([&] { return WorkCount(softAp, PROXY_WORK_HOLD) == 1; }, 1000));
    EXPECT_TRUE(IsActive(softAp));
    EXPECT_FALSE(IsActive(control));
}

TEST_F(ArbiterTest, SuspendedArbiterMakesNoPeriodicSwitch)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_TRUE(control && station);
    ArbiterSuspend(arbiter_);
    WantHardware(station);
    // One second of virtual time covers about five 200 ms intervals, enough for an unwanted switch
    // to show.
    NdisMSleep(1000 * 1000);
    EXPECT_FALSE(IsActive(station));

    // A forced activation still switches.
    ArbiterActivateProxyContext(arbiter_, station);
    EXPECT_TRUE(IsActive(station));
    ArbiterResume(arbiter_);
}

TEST_F(ArbiterTest, TwoWaitingPortContextsMergeAndComeOnTogether)
{
    // Suspended during the setup, so that the two port contexts are still apart when they are
    // compared below. Merging can start only after the resume.
    ArbiterSuspend(arbiter_);
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    PHW_PROXY created = StartProxy(PORT_TYPE_STATION, 1);
    ASSERT_TRUE(control && station && created);
    ArbiterActivateProxyContext(arbiter_, control);
    ASSERT_NE(ContextOf(station), ContextOf(created));
    ArbiterResume(arbiter_);

    // Both ports ask, so both contexts are waiting when the arbiter next examines them.
    WantHardware(station);
    WantHardware(created);
    ASSERT_TRUE(WaitFor([&] { return IsActive(station) && IsActive(created); }, 1000));
    EXPECT_EQ(ContextsInUse(), 2u);
    EXPECT_EQ(ContextOf(station), ContextOf(created));
    EXPECT_FALSE(IsActive(control));

    // A grant to one of them splits it off first: only its context comes on.
    ArbiterActivateProxyContext(arbiter_, station);
    EXPECT_NE(ContextOf(station), ContextOf(created));
    EXPECT_TRUE(IsActive(station));
    EXPECT_FALSE(IsActive(created));
}

TEST_F(ArbiterTest, ForcedActivationSwitchesMembersAndGrantsTheForcedProxyAtOnce)
{
    // Forced activations switch also while suspended; no merge interferes.
    ArbiterSuspend(arbiter_);
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    PHW_PROXY created = StartProxy(PORT_TYPE_SOFTAP, 1);
    ASSERT_TRUE(control && station && created);

    ArbiterActivateProxyContext(arbiter_, station);
    EXPECT_TRUE(IsActive(station));
    EXPECT_TRUE(IsExclusive(station));
    EXPECT_FALSE(IsActive(created));
    EXPECT_EQ(ForcedProxy(), station);

    // The callback is passed as a plain function pointer and its lambda can capture nothing, so
    // the counter is static. It is cleared here because a static keeps its value when the test is
    // repeated in one process.
    static int calls;
    calls = 0;
    auto done = [](PPORT, PNDIS_STATUS) -> NDIS_STATUS {
        calls++;
        return NDIS_STATUS_SUCCESS;
    };
    // The forced proxy's request is granted now: the step's result, no call.
    EXPECT_EQ(ProxySetChannel(station, 6, 0, TRUE, done), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(calls, 0);

    // Forcing another port takes the station's exclusive access away as well as its context,
    // though the station never released it.
    ArbiterActivateProxyContext(arbiter_, created);
    EXPECT_FALSE(IsActive(station));
    EXPECT_FALSE(IsExclusive(station));
    EXPECT_TRUE(IsActive(created));
    EXPECT_TRUE(IsExclusive(created));
    EXPECT_EQ(ForcedProxy(), created);

    // Forcing the control proxy's context leaves no forced proxy; the
    // control proxy keeps its exclusive byte when it leaves again.
    ArbiterActivateProxyContext(arbiter_, control);
    EXPECT_EQ(ForcedProxy(), nullptr);
    EXPECT_FALSE(IsActive(created));
    ArbiterActivateProxyContext(arbiter_, station);
    EXPECT_FALSE(IsActive(control));
    EXPECT_TRUE(IsExclusive(control));
    ArbiterResume(arbiter_);
}

TEST_F(ArbiterTest, ASwitchAwayFromAProxyInResetWaitsForTheResetToEnd)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_TRUE(control && station);
    ArbiterActivateProxyContext(arbiter_, station);
    ASSERT_EQ(ProxyBeginReset(station, nullptr), NDIS_STATUS_SUCCESS);

    // Atomic because the switching thread writes it while the test thread reads it.
    std::atomic<bool> switched{false};
    // The activation blocks until the reset ends, and this test must itself end the reset, so the
    // switch needs a thread of its own.
    plat::KnownThread t("switch", [&] {
        ArbiterActivateProxyContext(arbiter_, control);
        switched = true;
    });
    NdisMSleep(500 * 1000);
    EXPECT_FALSE(switched);
    // The station is already off although the activation has not returned: the wait lies inside
    // the switch, not before it.
    EXPECT_FALSE(IsActive(station));

    EXPECT_EQ(ProxyEndReset(station), NDIS_STATUS_SUCCESS);
    // Joining first makes sure the switch is complete before the control proxy is checked, and
    // that the thread no longer uses the local flag.
    t.Join();
    EXPECT_TRUE(IsActive(control));
}

TEST_F(ArbiterTest, ChannelNotificationsReachTheOthersAndTheControlProxyAndLaterMembers)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    PHW_PROXY created = StartProxy(PORT_TYPE_SOFTAP, 1);
    ASSERT_TRUE(control && station && created);
    BOOLEAN has = TRUE;

    ProxyPostChannel(station, 6);
    // Posting does not deliver at once, so both receivers are polled before their details are
    // checked.
    ASSERT_TRUE(WaitFor([&] {
        return ReadNoFence(&control->NotifiedChannel) == 6 && ReadNoFence(&created->NotifiedChannel) == 6;
    }));
    EXPECT_EQ(ProxyGetNotifiedChannel(created, &has), 6u);
    EXPECT_TRUE(has);
    EXPECT_EQ(Locked(created, &HW_PROXY::NotifiedBy), station);
    // The announcer is not told of its own channel: it reads 0 with the flag cleared, while the
    // others read 6.
    EXPECT_EQ(ProxyGetNotifiedChannel(station, &has), 0u);
    EXPECT_FALSE(has);

    // A port created later is handed the remembered announcement.
    StopProxy(created);
    PHW_PROXY later = StartProxy(PORT_TYPE_SOFTAP, 1);
    ASSERT_NE(later, nullptr);
    // No second post was made, so the 6 can only come from what was kept when the station
    // announced it.
    EXPECT_EQ(ProxyGetNotifiedChannel(later, &has), 6u);

    // Channel 0 from the announcer clears it everywhere.
    ProxyPostChannel(station, 0);
    ASSERT_TRUE(WaitFor([&] {
        return ReadNoFence(&control->NotifiedChannel) == 0 && ReadNoFence(&later->NotifiedChannel) == 0;
    }));
    EXPECT_EQ(ProxyGetNotifiedChannel(later, &has), 0u);
    EXPECT_FALSE(has);
}

}  // namespace
}  // namespace sharing_test
