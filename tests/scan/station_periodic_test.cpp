// The station's periodic scan on the scan engine and the channel sweep: the
// 30 s timer and its 10 ms kick, the scan decision and what a completed scan
// leads to (the connection manager's internal attempt and roam test are
// wrapped and only recorded), the OS scan beside a periodic one, link
// supervision's trigger and the pause that must end a periodic scan in flight.
#include <gtest/gtest.h>

#include <cstring>

#include "scan_fixture.h"
#include "station/station_scan.h"

namespace tavro::test {
namespace {

constexpr int64_t kSecond = 10'000'000;

std::mutex gCallsMutex;
std::vector<std::string> gCalls;

std::vector<std::string> Calls()
{
    std::lock_guard<std::mutex> guard(gCallsMutex);
    return gCalls;
}

class StationPeriodicTest : public StationScanFixture {
protected:
    void SetUp() override
    {
        StationScanFixture::SetUp();
        // The ad hoc case waits for 61 runs of the 30 s timer.
        plat::ClockSetTimeBudget(3600 * kSecond);
        std::lock_guard<std::mutex> guard(gCallsMutex);
        gCalls.clear();
    }

    void SetStates(ULONG conn, ULONG assoc)
    {
        KIRQL irql;
        KeAcquireSpinLock(&Sta()->Lock, &irql);
        Sta()->ConnState = conn;
        Sta()->AssocState = assoc;
        KeReleaseSpinLock(&Sta()->Lock, irql);
    }

    ULONG Flags()
    {
        KIRQL irql;
        KeAcquireSpinLock(&Sta()->Lock, &irql);
        const ULONG flags = Sta()->ScanFlags;
        KeReleaseSpinLock(&Sta()->Lock, irql);
        return flags;
    }

    // Lets the clock run until no periodic routine or scan is under way.
    bool WaitForPeriodicEnd()
    {
        for (int i = 0; i < 1000; i++) {
            if ((Flags() & (STATION_SCAN_PERIODIC_ACTIVE | STATION_SCAN_PERIODIC_ISSUED)) == 0) {
                return true;
            }
            Run(10 * kMs);
        }
        return false;
    }

    // A pause and restart: the timer is armed now.
    void Rearm()
    {
        ASSERT_EQ(ndisAdapter_->Pause(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(ndisAdapter_->Restart(), NDIS_STATUS_SUCCESS);
    }

    void Trigger()
    {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        StationPortScanTrigger(Station());
        KeLowerIrql(irql);
    }

    // Holds the next scan step's access request back; `grant_` lets it go.
    void HoldNextAccess()
    {
        held_ = false;
        SetAccessHook([this](PHW_PROXY, PROXY_CALLER_ROUTINE, PVOID, const std::function<NDIS_STATUS()> &real) {
            if (held_) {
                return real();
            }
            held_ = true;
            grant_ = real;
            return (NDIS_STATUS)NDIS_STATUS_PENDING;
        });
    }

    void ReleaseAccess()
    {
        SetAccessHook(nullptr);
        if (grant_) {
            (VOID)grant_();
            grant_ = nullptr;
        }
    }

    ULONG ScanType() { return (ULONG)Sta()->PeriodicScanParams.Request->dot11ScanType; }

    bool held_ = false;
    std::function<NDIS_STATUS()> grant_;
};

TEST_F(StationPeriodicTest, TimerRunsEvery30sAndScansWhenAdHocOnThe61stRun)
{
    // Infrastructure with no connection wanted: each run clears the reason
    // (a radio-off one included) and scans nothing.
    Rearm();
    Sta()->ScanReason = STATION_SCAN_REASON_RADIO_OFF;
    Run(30 * kSecond - 10 * kMs);
    EXPECT_EQ(Sta()->ScanReason, (ULONG)STATION_SCAN_REASON_RADIO_OFF);
    Run(20 * kMs);
    EXPECT_EQ(Sta()->ScanReason, (ULONG)STATION_SCAN_REASON_NONE);
    Run(90 * kSecond);
    EXPECT_TRUE(Records().empty());
    EXPECT_NE(Flags() & STATION_SCAN_TIMER_ARMED, 0u);

    Sta()->Settings.DesiredBssType = dot11_BSS_type_independent;
    Rearm();
    const int64_t start = plat::ClockElapsed100ns();
    Run(60 * 30 * kSecond + 10 * kMs);
    EXPECT_EQ(Sta()->AdhocScanCounter, 60u);
    EXPECT_TRUE(Records().empty());
    Run(30 * kSecond);
    ASSERT_TRUE(WaitForPeriodicEnd());
    ASSERT_FALSE(Records().empty());
    EXPECT_GE(Records()[0].time - start, 61 * 30 * kSecond);
    EXPECT_EQ(ScanType(), (ULONG)dot11_scan_type_auto);
    EXPECT_EQ(Sta()->AdhocScanCounter, 0u);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(StationPeriodicTest, KickedDecisionScansForALostOrChangedApAndUsesTheResults)
{
    struct Case {
        const char *name;
        ULONG conn;
        ULONG assoc;
        UCHAR apChanged;
        BOOLEAN streaming;
        const char *call;               // what the completed scan called, "" for no scan
    };
    const Case cases[] = {
        {"connection waits for an AP", STATION_CONN_CONNECTING, STATION_ASSOC_NONE, 0, FALSE, "attempt 0"},
        {"connected, AP lost", STATION_CONN_CONNECTED, STATION_ASSOC_NONE, 0, FALSE, "roam check"},
        {"associated, AP changed", STATION_CONN_CONNECTED, STATION_ASSOC_ASSOCIATED, 1, FALSE, "roam check"},
        {"associated, AP changed, streaming", STATION_CONN_CONNECTED, STATION_ASSOC_ASSOCIATED, 1, TRUE,
         "roam check"},
        {"associated, nothing changed", STATION_CONN_CONNECTED, STATION_ASSOC_ASSOCIATED, 0, FALSE, ""},
        {"authentication under way", STATION_CONN_CONNECTING, STATION_ASSOC_AUTH_SENT, 0, FALSE, ""},
        {"no connection wanted", STATION_CONN_IDLE, STATION_ASSOC_NONE, 0, FALSE, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> guard(gCallsMutex);
            gCalls.clear();
        }
        const size_t before = Records().size();
        device_->gApChanged = c.apChanged;
        Sta()->Settings.MediaStreaming = c.streaming;
        SetStates(c.conn, c.assoc);
        const int64_t kicked = plat::ClockElapsed100ns();
        StationScanTimerKick(Sta());
        Run(5 * kMs);
        EXPECT_EQ(Records().size(), before) << "not before 10 ms";
        Run(10 * kMs);
        ASSERT_TRUE(WaitForPeriodicEnd());
        const bool scanned = *c.call != '\0';
        EXPECT_EQ(Records().size() > before, scanned);
        if (scanned) {
            EXPECT_LT(Records()[before].time - kicked, 30 * kMs);
            EXPECT_EQ(ScanType(), 0x80000003u) << "a reason makes it forced";
            EXPECT_EQ(Sta()->ScanReason, (ULONG)STATION_SCAN_REASON_LINK);
            EXPECT_EQ(Calls(), std::vector<std::string>{c.call});
        } else {
            EXPECT_TRUE(Calls().empty());
        }
        // Armed again for 30 s either way.
        EXPECT_NE(Flags() & STATION_SCAN_TIMER_ARMED, 0u);
        const size_t after = Records().size();
        SetStates(STATION_CONN_IDLE, STATION_ASSOC_NONE);
        device_->gApChanged = 0;
        Run(29 * kSecond);
        EXPECT_EQ(Records().size(), after);
        Run(2 * kSecond);
    }
}

TEST_F(StationPeriodicTest, ResumeWhileAConnectionWaitsScansAfter10ms)
{
    ASSERT_EQ(ndisAdapter_->Pause(), NDIS_STATUS_SUCCESS);
    SetStates(STATION_CONN_CONNECTING, STATION_ASSOC_NONE);
    ASSERT_EQ(ndisAdapter_->Restart(), NDIS_STATUS_SUCCESS);
    Run(30 * kMs);
    ASSERT_TRUE(WaitForPeriodicEnd());
    EXPECT_FALSE(Records().empty());
    EXPECT_EQ(Calls(), std::vector<std::string>{"attempt 0"});
}

TEST_F(StationPeriodicTest, AfterRadioOffTheOldApChannelAloneIsScannedForced)
{
    // What StationRadioOff leaves behind when it left an AP on channel 6.
    SetStates(STATION_CONN_CONNECTED, STATION_ASSOC_NONE);
    Sta()->OneChannelRescan = TRUE;
    Sta()->LastApChannel = 6;
    Sta()->ScanWithDesiredSsid = FALSE;
    StationScanTimerKick(Sta());
    Run(20 * kMs);
    ASSERT_TRUE(WaitForPeriodicEnd());
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].channel, 6u);
    EXPECT_EQ(ScanType(), 0x80000003u);
    EXPECT_FALSE(Sta()->OneChannelRescan);

    // The next one sweeps the engine's list again.
    StationScanTimerKick(Sta());
    Run(20 * kMs);
    ASSERT_TRUE(WaitForPeriodicEnd());
    ASSERT_EQ(Records().size(), 2u);
    EXPECT_NE(Records()[1].channel, 6u);
}

TEST_F(StationPeriodicTest, OsScanMakesWayOnlyWhenForcedAndNeverDuringAnAttempt)
{
    SetStates(STATION_CONN_CONNECTING, STATION_ASSOC_NONE);
    HoldNextAccess();
    StationScanTimerKick(Sta());
    Run(20 * kMs);
    ASSERT_NE(Flags() & STATION_SCAN_PERIODIC_ISSUED, 0u);

    EXPECT_EQ(ScanRequest({3, 2}).status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    EXPECT_NE(Flags() & STATION_SCAN_PERIODIC_ISSUED, 0u) << "the periodic scan goes on";
    EXPECT_EQ(Flags() & STATION_SCAN_OS_ACTIVE, 0u);

    // A forced request cancels the periodic scan first; a cancelled scan
    // starts no attempt.
    ASSERT_EQ(ScanRequest({3, 0x80000002}).status, NDIS_STATUS_SUCCESS);
    const PVOID forcedId = lastRequestId_;
    EXPECT_EQ(Flags() & (STATION_SCAN_PERIODIC_ACTIVE | STATION_SCAN_PERIODIC_ISSUED), 0u);
    ReleaseAccess();
    ASSERT_TRUE(WaitForConfirms(1));
    EXPECT_EQ(Confirms()[0].requestId, forcedId);
    EXPECT_TRUE(Calls().empty());

    SetStates(STATION_CONN_CONNECTING, STATION_ASSOC_ASSOC_SENT);
    EXPECT_EQ(ScanRequest({3, 0x80000002}).status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    EXPECT_EQ(Flags() & (STATION_SCAN_OS_ACTIVE | STATION_SCAN_OS_ISSUED), 0u);
    Run(1 * kSecond);
    EXPECT_EQ(Confirms().size(), 1u);
    SetStates(STATION_CONN_IDLE, STATION_ASSOC_NONE);
}

TEST_F(StationPeriodicTest, TriggerTakesTheQueuedTimerAndAPauseEndsTheScanItStarted)
{
    Rearm();
    SetStates(STATION_CONN_CONNECTING, STATION_ASSOC_NONE);
    Run(1 * kSecond);
    EXPECT_TRUE(Records().empty()) << "the decision waits for the 30 s timer";
    HoldNextAccess();
    Trigger();
    ASSERT_NE(Flags() & STATION_SCAN_PERIODIC_ISSUED, 0u);
    EXPECT_EQ(Flags() & STATION_SCAN_TIMER_ARMED, 0u) << "the queued timer was taken out";
    // A second trigger while the scan runs starts nothing.
    Trigger();
    EXPECT_EQ(Ext()->BusySlotCount, 1u);

    // The pause cancels the scan in flight: nothing of it is left to
    // complete into the station later.
    ASSERT_EQ(ndisAdapter_->Pause(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Flags() & (STATION_SCAN_PERIODIC_ACTIVE | STATION_SCAN_PERIODIC_ISSUED | STATION_SCAN_TIMER_ARMED), 0u);
    // The late grant only gives its slot back.
    ReleaseAccess();
    EXPECT_TRUE(plat::SchedulerWait("test: slots free", [&] { return Ext()->BusySlotCount == 0; }, kSecond));
    Run(60 * kSecond);
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(Calls().empty());
    ASSERT_EQ(ndisAdapter_->Restart(), NDIS_STATUS_SUCCESS);
    SetStates(STATION_CONN_IDLE, STATION_ASSOC_NONE);
}

}  // namespace
}  // namespace tavro::test

using namespace tavro::test;

// The connection manager's side, recorded only.
extern "C" NDIS_STATUS __wrap__Z21StationConnectAttemptP16_STATION_CONTEXTh(PSTATION_CONTEXT, BOOLEAN OsRequest)
{
    std::lock_guard<std::mutex> guard(gCallsMutex);
    gCalls.push_back("attempt " + std::to_string(OsRequest));
    return NDIS_STATUS_SUCCESS;
}

extern "C" VOID __wrap__Z16StationRoamCheckP16_STATION_CONTEXT(PSTATION_CONTEXT)
{
    std::lock_guard<std::mutex> guard(gCallsMutex);
    gCalls.push_back("roam check");
}
