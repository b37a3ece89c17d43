// Pending operations: queued while the proxy is off the hardware, run in
// order by its worker once its context is on, each requester told the real
// result; a stopped proxy ends everything it still holds.
#include "sharing_fixture.h"

#include <windot11.h>

#include <algorithm>

namespace sharing_test {
namespace {

Journal *gJournal;

// Records the kind, the status and whether the proxy was on the hardware.
template <int Kind>
NDIS_STATUS Done(PPORT Port, PNDIS_STATUS Status)
{
    static const char *names[] = {"join", "channel", "start", "stop"};
    ProxyLock(Port->Proxy);
    bool active = Port->Proxy->Active != FALSE;
    ProxyUnlock(Port->Proxy);
    gJournal->Add(std::string(names[Kind]) + " " + std::to_string(*Status) + (active ? " on" : " off"));
    return NDIS_STATUS_SUCCESS;
}

// A join's completion that notes whether the proxy had already handled the
// status that ended it (its connected state posted, its lock released).
NDIS_STATUS JoinEndedAfterStatus(PPORT Port, PNDIS_STATUS Status)
{
    PHW_PROXY proxy = Port->Proxy;
    gJournal->Add("join " + std::to_string(*Status) + " connected " + std::to_string(proxy->LastConnected) +
                  " locked " + std::to_string(proxy->LockHeld));
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NeverRuns(PPORT, PVOID)
{
    gJournal->Add("routine ran");
    return NDIS_STATUS_SUCCESS;
}

const UCHAR kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

class PendingOpTest : public SharingTest {
protected:
    void SetUp() override
    {
        SharingTest::SetUp();
        gJournal = &journal_;
        std::memset(joinBuffer_, 0, sizeof(joinBuffer_));
        join_ = reinterpret_cast<PBSS_JOIN_PARAMS>(joinBuffer_);
        join_->BssType = 2;
        std::memcpy(join_->Bssid, kBssid, 6);
        join_->TotalIeLength = 4;
        std::memcpy(joinBuffer_ + sizeof(BSS_JOIN_PARAMS), "\x00\x02hi", 4);
    }

    // The control proxy is granted exclusive access through a caller routine
    // and keeps it until ProxyReleaseExclusive; true once granted.
    static bool ControlOwnsTheDevice(PHW_PROXY control)
    {
        static NDIS_EVENT granted;
        NdisInitializeEvent(&granted);
        auto hold = [](PPORT, PVOID) -> NDIS_STATUS {
            NdisSetEvent(&granted);
            return NDIS_STATUS_SUCCESS;
        };
        return ProxyRunExclusive(control, hold, nullptr, nullptr, TRUE) == NDIS_STATUS_PENDING &&
               NdisWaitEvent(&granted, 2000);
    }

    // A requester that blocks in the proxy, on a thread of its own.
    plat::KnownThread Requester(const char *name, std::function<NDIS_STATUS()> call, NDIS_STATUS *result)
    {
        return plat::KnownThread(name, [call, result] { *result = call(); });
    }

    Journal journal_;
    alignas(8) UCHAR joinBuffer_[sizeof(BSS_JOIN_PARAMS) + 4];
    PBSS_JOIN_PARAMS join_ = nullptr;
};

TEST_F(PendingOpTest, QueuedOperationsRunInOrderOnceOnTheHardwareAndReportTheirRealResult)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_TRUE(control && station);
    ArbiterSuspend(arbiter_);

    EXPECT_EQ(ProxyJoinBss(station, join_, 500, Done<0>), NDIS_STATUS_PENDING);
    ProxyAcquireHold(station);
    NdisMSleep(1000 * 1000);
    EXPECT_TRUE(journal_.Get().empty());
    EXPECT_EQ(QueuedOps(station), 2u);
    EXPECT_EQ(WorkCount(station, PROXY_WORK_HOLD), 0u);

    // The channel's request brings the context on with exclusive access;
    // everything queued runs in order, on the hardware.
    EXPECT_EQ(ProxySetChannel(station, 6, 0, TRUE, Done<1>), NDIS_STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return journal_.Get().size() == 2; }));
    EXPECT_EQ(journal_.Get(), (std::vector<std::string>{"join 0 on", "channel 0 on"}));
    EXPECT_EQ(WorkCount(station, PROXY_WORK_HOLD), 1u);
    EXPECT_EQ(0, std::memcmp(ProxyGetBssid(station), kBssid, 6));
    EXPECT_FALSE(IsExclusive(station));

    ProxyReleaseHold(station);
    EXPECT_EQ(WorkCount(station, PROXY_WORK_HOLD), 0u);
    ArbiterResume(arbiter_);
}

TEST_F(PendingOpTest, EveryKindQueuedBehindAnOwnerRunsAtTheGrantInOrderWithItsRealResult)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_TRUE(control && station);
    ArbiterSuspend(arbiter_);
    ASSERT_TRUE(ControlOwnsTheDevice(control));

    EXPECT_EQ(ProxyJoinBss(station, join_, 500, Done<0>), NDIS_STATUS_PENDING);
    EXPECT_EQ(ProxyStartBss(station, join_, Done<2>), NDIS_STATUS_PENDING);
    EXPECT_EQ(ProxyStopBss(station, Done<3>), NDIS_STATUS_PENDING);
    EXPECT_EQ(ProxySetChannel(station, 2412, 1, FALSE, Done<1>), NDIS_STATUS_PENDING);

    // Requesters that wait, queued one after the other; the key index is
    // one the slot refuses, and the reset comes last.
    const ULONG phys[2] = {4, 6};
    UCHAR key[16] = {};
    std::vector<std::function<NDIS_STATUS()>> calls = {
        [&] { return ProxySetCurrentPhyId(station, 4); },
        [&] { return ProxySetDesiredPhyList(station, phys, 2); },
        [&] { return ProxySetNicPowerState(station, TRUE, TRUE); },
        [&] { return ProxySetDefaultKey(station, kBssid, 7, FALSE, DOT11_CIPHER_ALGO_CCMP, sizeof(key), key); },
        [&] { return ProxyBeginReset(station, nullptr); },
    };
    std::vector<NDIS_STATUS> results(calls.size(), 0x12345678);
    std::vector<plat::KnownThread> threads;
    for (size_t i = 0; i < calls.size(); i++) {
        threads.push_back(Requester("requester", calls[i], &results[i]));
        ASSERT_TRUE(WaitFor([&] { return QueuedOps(station) == 5 + i; }));
    }
    NdisMSleep(500 * 1000);
    EXPECT_TRUE(journal_.Get().empty());

    ProxyReleaseExclusive(control);
    for (plat::KnownThread &t : threads) {
        t.Join();
    }
    EXPECT_EQ(journal_.Get(), (std::vector<std::string>{"join 0 on", "start 0 on", "stop 0 on", "channel 0 on"}));
    EXPECT_EQ(results, (std::vector<NDIS_STATUS>{0, 0, 0, NDIS_STATUS_INVALID_DATA, 0}));
    EXPECT_TRUE(Locked(station, &HW_PROXY::Reset));
    EXPECT_TRUE(IsExclusive(station));
    EXPECT_EQ(ProxyEndReset(station), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(IsExclusive(station));
    EXPECT_TRUE(WaitFor([&] { return Owner() == nullptr; }));
    ArbiterResume(arbiter_);
}

TEST_F(PendingOpTest, AStoppedProxyEndsItsQueuedOperationsAndLeavesNoRequestBehind)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_TRUE(control && station);
    ArbiterSuspend(arbiter_);

    // The control proxy owns the device, so nothing of the station's runs.
    ASSERT_TRUE(ControlOwnsTheDevice(control));

    EXPECT_EQ(ProxyJoinBss(station, join_, 500, Done<0>), NDIS_STATUS_PENDING);
    EXPECT_EQ(ProxySetChannel(station, 6, 0, TRUE, Done<1>), NDIS_STATUS_PENDING);
    EXPECT_EQ(ProxyStopBss(station, Done<3>), NDIS_STATUS_PENDING);
    NDIS_STATUS phyStatus = 0;
    plat::KnownThread t = Requester("phy", [&] { return ProxySetCurrentPhyId(station, 4); }, &phyStatus);
    ASSERT_TRUE(WaitFor([&] { return QueuedOps(station) == 4; }));
    // A caller routine whose requester waits for it.
    PROXY_STATUS_EVENT routineDone;
    NdisInitializeEvent(&routineDone.Event);
    routineDone.Status = 0x12345678;
    EXPECT_EQ(ProxyRunExclusive(station, NeverRuns, nullptr, &routineDone, FALSE), NDIS_STATUS_PENDING);
    EXPECT_EQ(QueuedOps(station), 5u);

    StopProxy(station);
    t.Join();
    EXPECT_EQ(phyStatus, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_TRUE(NdisWaitEvent(&routineDone.Event, 1));
    EXPECT_EQ(routineDone.Status, NDIS_STATUS_REQUEST_ABORTED);
    const std::string aborted = std::to_string(NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(journal_.Get(), (std::vector<std::string>{"join " + aborted + " off", "channel " + aborted + " off",
                                                         "stop " + aborted + " off"}));

    // Only the control proxy's request is left, and its release grants
    // nothing to the stopped proxy.
    ArbiterLock(arbiter_);
    PARBITER_REQUEST_NODE node = CONTAINING_RECORD(arbiter_->RequestList.Flink, ARBITER_REQUEST_NODE, Links);
    EXPECT_EQ(node->Record->Proxy, control);
    EXPECT_EQ(node->Links.Flink, &arbiter_->RequestList);
    ArbiterUnlock(arbiter_);
    ProxyReleaseExclusive(control);
    EXPECT_TRUE(WaitFor([&] { return Owner() == nullptr; }));
    NdisMSleep(500 * 1000);
    EXPECT_EQ(Owner(), nullptr);
    ArbiterResume(arbiter_);
}

TEST_F(PendingOpTest, AStoppingProxyRefusesNewWorkAndLeavesTheArbiterNothingOfIt)
{
    PHW_PROXY control = StartProxy(PORT_TYPE_CONTROL, PORT_CONTROL_PORT_NUMBER);
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_TRUE(control && station);
    proxies_.erase(std::find(proxies_.begin(), proxies_.end(), station));
    ProxyStop(station);

    // Every way in answers at once; nothing is queued or asked of the arbiter.
    const std::vector<std::pair<const char *, std::function<NDIS_STATUS()>>> calls = {
        {"channel", [&] { return ProxySetChannel(station, 6, 0, TRUE, Done<1>); }},
        {"join", [&] { return ProxyJoinBss(station, join_, 500, Done<0>); }},
        {"start", [&] { return ProxyStartBss(station, join_, Done<2>); }},
        {"stop", [&] { return ProxyStopBss(station, Done<3>); }},
        {"routine", [&] { return ProxyRunExclusive(station, NeverRuns, nullptr, nullptr, FALSE); }},
        {"reserved routine", [&] { return ProxyRunExclusive(station, NeverRuns, nullptr, nullptr, TRUE); }},
        {"phy id", [&] { return ProxySetCurrentPhyId(station, 4); }},
        {"power", [&] { return ProxySetNicPowerState(station, TRUE, TRUE); }},
    };
    for (const auto &call : calls) {
        EXPECT_EQ(call.second(), NDIS_STATUS_REQUEST_ABORTED) << call.first;
    }
    ProxyAcquireHold(station);
    EXPECT_EQ(QueuedOps(station), 0u);
    EXPECT_EQ(WorkCount(station, PROXY_WORK_HOLD), 0u);
    ArbiterLock(arbiter_);
    EXPECT_TRUE(IsListEmpty(&arbiter_->RequestList));
    ArbiterUnlock(arbiter_);

    // Its port frees it; the arbiter's worker goes on granting and switching
    // without ever touching it (AddressSanitizer watches the freed memory).
    ProxyFree(station);
    ASSERT_TRUE(ControlOwnsTheDevice(control));
    ProxyReleaseExclusive(control);
    NdisMSleep(500 * 1000);
    EXPECT_EQ(Owner(), nullptr);
    EXPECT_TRUE(journal_.Get().empty());
}

TEST_F(PendingOpTest, ConnectionAndRoamingCompletionsEndOneQueuedJoinEach)
{
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    ASSERT_NE(station, nullptr);
    ArbiterSuspend(arbiter_);
    EXPECT_EQ(ProxyJoinBss(station, join_, 500, Done<0>), NDIS_STATUS_PENDING);
    EXPECT_EQ(ProxyJoinBss(station, join_, 500, Done<0>), NDIS_STATUS_PENDING);

    UCHAR buffer[96] = {};
    const std::string aborted = "join " + std::to_string(NDIS_STATUS_REQUEST_ABORTED) + " off";
    ProxyIndicateStatus(station, FALSE, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, buffer, sizeof(buffer));
    EXPECT_EQ(journal_.Get(), (std::vector<std::string>{aborted}));
    EXPECT_EQ(QueuedOps(station), 1u);
    ProxyIndicateStatus(station, FALSE, NDIS_STATUS_DOT11_ROAMING_COMPLETION, buffer, sizeof(buffer));
    EXPECT_EQ(journal_.Get(), (std::vector<std::string>{aborted, aborted}));
    EXPECT_EQ(QueuedOps(station), 0u);

    // The join's requester hears of it only after the status was handled
    // and the proxy lock released.
    journal_.entries.clear();
    EXPECT_EQ(ProxyJoinBss(station, join_, 500, JoinEndedAfterStatus), NDIS_STATUS_PENDING);
    ProxyIndicateStatus(station, TRUE, NDIS_STATUS_DOT11_CONNECTION_COMPLETION, buffer, sizeof(buffer));
    EXPECT_EQ(journal_.Get(), (std::vector<std::string>{"join " + std::to_string(NDIS_STATUS_REQUEST_ABORTED) +
                                                         " connected 1 locked 0"}));

    // A null buffer does nothing at all.
    ProxyIndicateStatus(station, TRUE, NDIS_STATUS_DOT11_CONNECTION_START, nullptr, 0);
    EXPECT_FALSE(Locked(station, &HW_PROXY::WantsHardware));
    ArbiterResume(arbiter_);
}

TEST_F(PendingOpTest, AGrantAtOnceBehindQueuedWorkStartsTheWorker)
{
    // Two port contexts only: three would be merged by the periodic switch.
    PHW_PROXY station = StartProxy(PORT_TYPE_STATION, 0);
    PHW_PROXY created = StartProxy(PORT_TYPE_STATION, 1);
    ASSERT_TRUE(station && created);

    // The station stays the forced proxy while a periodic switch gives the
    // hardware to another context; with the arbiter suspended then nothing
    // brings the station's context back.
    ArbiterActivateProxyContext(arbiter_, station);
    UCHAR buffer[64] = {};
    ProxyIndicateStatus(created, FALSE, NDIS_STATUS_DOT11_CONNECTION_START, buffer, sizeof(buffer));
    ASSERT_TRUE(WaitFor([&] { return IsActive(created); }, 1000));
    ArbiterSuspend(arbiter_);
    EXPECT_EQ(ForcedProxy(), station);
    ASSERT_FALSE(IsActive(station));
    EXPECT_EQ(ProxyJoinBss(station, join_, 500, Done<0>), NDIS_STATUS_PENDING);

    // Granted at once, but queued behind the join: the worker must run both.
    EXPECT_EQ(ProxySetChannel(station, 6, 0, TRUE, Done<1>), NDIS_STATUS_PENDING);
    ASSERT_TRUE(WaitFor([&] { return journal_.Get().size() == 2; }, 1000));
    EXPECT_EQ(journal_.Get()[0].rfind("join 0", 0), 0u);
    EXPECT_EQ(journal_.Get()[1].rfind("channel 0", 0), 0u);
    ArbiterResume(arbiter_);
}

}  // namespace
}  // namespace sharing_test
