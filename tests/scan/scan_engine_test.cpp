// The scan engine through ScanStart and ScanCancel, and the station's OS
// scan through OID_DOT11_SCAN_REQUEST: the throttle, the two slots, one
// step over the engine's list or an explicit one, cancels in each state,
// an access failure racing a cancel, and the station's pause.
#include <gtest/gtest.h>

#include <cstring>

#include "scan_fixture.h"
#include "sharing/exclusive.h"

namespace tavro::test {
namespace {

// Drives scans from two ports, the station and the control port, and checks the log of completions
// and the log of swept channels that the fixture keeps. Time is the platform clock, which moves
// while a test waits, so a check made straight after a call proves that the work was done inside
// that call. Both logs grow through a test, so later checks count from an earlier size or use
// running totals. The access hook lets a test hold back or fail a step's request for the hardware,
// which opens the windows where a cancel can race with it. The last tests send the same kind of
// scan as an OS request and read the confirmations instead.
constexpr int64_t kSecond = 10'000'000;

using ScanEngineTest = ScanFixture;

TEST(PortValidateScanRequestTest, RefusesWhatCannotBeScanned)
{
    struct Case {
        const char *name;
        RequestShape shape;
        std::function<void(std::vector<UCHAR> &)> edit;
        ULONG length;                   // 0: the whole request
        NDIS_STATUS status;
    };
    // The returned editor keeps its own copies of the position and value, since it runs long after
    // this lambda has returned. It overwrites four bytes of a finished request, which gives header
    // values the builder would not write.
    auto set32 = [](size_t at, ULONG v) {
        return [=](std::vector<UCHAR> &b) { std::memcpy(b.data() + at, &v, 4); };
    };
    const size_t ssidsOffset = FIELD_OFFSET(DOT11_SCAN_REQUEST_V2, udot11SSIDsOffset);
    const size_t ssidCount = FIELD_OFFSET(DOT11_SCAN_REQUEST_V2, uNumOfdot11SSIDs);
    const size_t phyCount = FIELD_OFFSET(DOT11_SCAN_REQUEST_V2, uNumOfPhyTypeInfos);
    RequestShape phy;
    phy.withPhy = true;
    phy.phy.channels = {1, 6, 11};
    // The text is 32 bytes, the most the SSID field holds, while the length written beside it says
    // 33. Only the length field is wrong, and the buffer itself keeps its normal size.
    RequestShape longSsid;
    longSsid.ssids = {std::string(32, 'a')};
    longSsid.ssidLengths = {33};
    // Two faults in one request: the status that comes back shows which check runs first. The BSS
    // type wins over the SSID length here.
    RequestShape longSsidType4 = longSsid;
    longSsidType4.bssType = 4;
    RequestShape two;
    two.ssids = {"home", "work"};
    // Sizes are spelled out from the layout: 56 fixed bytes, 36 for an SSID, 28 before a channel
    // list. Two SSIDs need 56 + 72 = 128 bytes, so 56 + 36 + 35 = 127 is one short; three channels
    // need 132, so 131 is one short. The wrapping values look small in 32 bits: 0x71C71C72 * 36
    // leaves 8, and 0xFFFFFFF0 + 36 leaves 20, so a check done in 32-bit arithmetic would accept
    // them.
    const Case cases[] = {
        {"wildcard", {}, nullptr, 0, NDIS_STATUS_SUCCESS},
        {"forced auto", {3, 0x80000003}, nullptr, 0, NDIS_STATUS_SUCCESS},
        {"PHY type info with channels", phy, nullptr, 0, NDIS_STATUS_SUCCESS},
        {"SSID of 33 bytes", longSsid, nullptr, 0, NDIS_STATUS_INVALID_LENGTH},
        {"BSS type 4 before the SSID", longSsidType4, nullptr, 0, STATUS_NOT_SUPPORTED},
        {"scan type 0", {3, 0}, nullptr, 0, STATUS_NOT_SUPPORTED},
        {"scan type forced only", {3, 0x80000000}, nullptr, 0, STATUS_NOT_SUPPORTED},
        {"scan type 4", {3, 4}, nullptr, 0, STATUS_NOT_SUPPORTED},
        {"fixed part short", {}, nullptr, 55, NDIS_STATUS_INVALID_LENGTH},
        {"second SSID past the end", two, nullptr, 56 + 36 + 35, NDIS_STATUS_INVALID_LENGTH},
        {"SSID offset past the end", {}, set32(ssidsOffset, 8), 0, NDIS_STATUS_INVALID_LENGTH},
        {"SSID offset that wraps", {}, set32(ssidsOffset, 0xFFFFFFF0u), 0, NDIS_STATUS_INVALID_LENGTH},
        {"SSID count that wraps", {}, set32(ssidCount, 0x71C71C72u), 0, NDIS_STATUS_INVALID_LENGTH},
        {"PHY type info past the end", {}, set32(phyCount, 1), 0, NDIS_STATUS_INVALID_LENGTH},
        {"channel list past the end", phy, nullptr, 56 + 36 + 28 + 11, NDIS_STATUS_INVALID_LENGTH},
        {"scan type refused before the lists", {3, 0}, set32(ssidsOffset, 0xFFFFFFF0u), 0, STATUS_NOT_SUPPORTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> b = BuildScanRequest(c.shape);
        if (c.edit) {
            c.edit(b);
        }
        const ULONG length = c.length != 0 ? c.length : (ULONG)b.size();
        // Keeps the end iterator below within the built request if a row's length is set too
        // large.
        ASSERT_LE(length, b.size());
        // Only the bytes of the request exist.
        std::vector<UCHAR> exact(b.begin(), b.begin() + length);
        EXPECT_EQ(PortValidateScanRequest(nullptr, (PDOT11_SCAN_REQUEST_V2)exact.data(), length), c.status);
    }
}

TEST_F(ScanEngineTest, ThrottleLetsThroughOnlyWhatMayScanNow)
{
    // The first scan since start runs whatever it asks for.
    ASSERT_EQ(Start(Station(), Params({})), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCompletions(1));
    ASSERT_EQ(Records().size(), 1u);
    // Ten seconds is well inside the 30 s throttle interval, so the first case below is held back
    // by the throttle.
    Run(10 * kSecond);

    struct Case {
        const char *name;
        RequestShape shape;
        ULONG flags;
        bool scans;
    };
    const Case cases[] = {
        {"auto, 10 s after the last scan", {3, 3}, 0, false},
        {"forced", {3, 0x80000001}, 0, true},
        {"throttle bypass", {3, 1}, SCAN_FLAG_BYPASS_THROTTLE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases have already added to both logs, so each case compares against the sizes
        // it starts with.
        const size_t done = Completions().size();
        const size_t swept = Records().size();
        // Read just before the call. A throttled request completes at this same clock value, while
        // one that scans has to spend dwell time first.
        const int64_t start = plat::ClockElapsed100ns();
        ASSERT_EQ(Start(Station(), Params(c.shape, c.flags)), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(WaitForCompletions(done + 1));
        const ScanDone last = Completions().back();
        EXPECT_EQ(last.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Records().size() - swept, c.scans ? 1u : 0u);
        EXPECT_EQ(last.time == start, !c.scans) << "a throttled request costs no time";
    }

    // Past InterScanTime (30 s) the plain request scans again.
    Run(31 * kSecond);
    // The forced and bypass cases both scanned, so the 31 s are counted from the last of them.
    const size_t swept = Records().size();
    ASSERT_EQ(Start(Station(), Params({3, 3})), NDIS_STATUS_SUCCESS);
    // One completion from the opening scan, three from the cases and this one make five. The
    // throttled case counts too, because it completes with success without sweeping.
    ASSERT_TRUE(WaitForCompletions(5));
    EXPECT_EQ(Records().size() - swept, 1u);
}

TEST_F(ScanEngineTest, PausedAdapterCompletesAtOnceWithoutAStep)
{
    ASSERT_EQ(ndisAdapter_->Pause(), NDIS_STATUS_SUCCESS);
    // The forced bit gets past the throttle, as the throttle test shows, so the pause alone
    // explains why no step runs.
    ASSERT_EQ(Start(Station(), Params({3, 0x80000001})), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Completions().size(), 1u) << "completed before ScanStart returned";
    EXPECT_EQ(Completions()[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Records().empty());
}

TEST_F(ScanEngineTest, OneStepOverTheDeviceListOrTheExplicitList)
{
    // The device lists one channel value, 2412; a step's own list is copied
    // as it is, so the record holds its low byte.
    ASSERT_EQ(Start(Station(), Params({})), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCompletions(1));
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0].channel, 2412u);
    // 2412 is 0x96C, and its low byte 0x6C is 108.
    EXPECT_EQ(Records()[0].recorded, 108);

    // The bypass flag is needed because the scan above has only just ended. The PHY index 1
    // differs from the slot's usual 0, so the records can show that the step switched it.
    ASSERT_EQ(Start(Station(), Params({}, SCAN_FLAG_BYPASS_THROTTLE, {1, 6, 11}, 1)), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCompletions(2));
    EXPECT_EQ(Completions()[1].status, NDIS_STATUS_SUCCESS);
    std::vector<SweepRecord> r = Records();
    // One record from the first scan plus three from this one; the loop therefore starts at index
    // 1.
    ASSERT_EQ(r.size(), 4u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(r[1 + i].channel, (std::vector<ULONG>{1, 6, 11})[i]);
        EXPECT_EQ(r[1 + i].phyIndex, 1u);
        // One step: the channels follow each other by the dwell alone.
        if (i > 0) {
            // The dwell is 60 ms, or 600,000 clock units. A separate step for each channel would
            // add its own setup time to this gap.
            EXPECT_EQ(r[1 + i].time - r[i].time, 60 * kMs);
        }
    }
    EXPECT_EQ(ControlSlot()->PhyIndex, 0u) << "restored after the sweep";
}

TEST_F(ScanEngineTest, BothSlotsBusyRefusesAThirdWithoutCompletingIt)
{
    // The three starts follow each other with no wait between them, so the first two still hold
    // their slots when the third arrives.
    ASSERT_EQ(Start(Station(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Start(Control(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Start(Station(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_DOT11_MEDIA_IN_USE);
    ASSERT_TRUE(WaitForCompletions(2));
    // The extra second gives a wrongly accepted third request time to show up as another
    // completion or record.
    Run(1 * kSecond);
    std::vector<ScanDone> c = Completions();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].port, Station());
    EXPECT_EQ(c[1].port, Control());
    // The device's own list has one channel, so two records mean two steps.
    EXPECT_EQ(Records().size(), 2u) << "one request at a time, one step each";
    EXPECT_EQ(Ext()->BusySlotCount, 0);
}

TEST_F(ScanEngineTest, CancelOfQueuedRequestsFreesTheirSlotsAtOnce)
{
    // This request takes slot 0 and becomes the current one, which leaves the control port's
    // request queued in slot 1.
    ASSERT_EQ(Start(Station(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
    // The second round needs the slot that the first cancel freed, so it fails if the cancel
    // completes the request but keeps the slot.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Start(Control(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
        const int64_t before = plat::ClockElapsed100ns();
        // The first argument is the control port that owns the engine, the second the port whose
        // scan is to end. The station's running scan must not be touched.
        ScanCancel(Control(), Control());
        ASSERT_EQ(Completions().size(), (size_t)i + 1);
        EXPECT_EQ(Completions().back().port, Control());
        EXPECT_EQ(Completions().back().status, NDIS_STATUS_REQUEST_ABORTED);
        // An unchanged clock shows that the cancel did not wait for the station's step.
        EXPECT_EQ(Completions().back().time, before);
        EXPECT_EQ(Ext()->ScanSlots[1].State, SCAN_STATE_FREE);
    }
    ASSERT_TRUE(WaitForCompletions(3));
    EXPECT_EQ(Completions().back().status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Ext()->BusySlotCount, 0);
    // Filling both slots once more proves that the cancels left no slot or count behind. These two
    // bring the total to five completions.
    ASSERT_EQ(Start(Station(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Start(Control(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCompletions(5));
}

TEST_F(ScanEngineTest, CancelWhileWaitingForAccessCompletesAndTheLateGrantOnlyReleases)
{
    // The grant is held back until the test gives it.
    std::function<NDIS_STATUS()> grant;
    // Returning pending without forwarding leaves the engine waiting for a callback that has not
    // been requested yet. The saved function holds copies of the call's arguments, so it stays
    // usable after the hook has returned and been removed.
    SetAccessHook([&](PHW_PROXY, PROXY_CALLER_ROUTINE, PVOID, const std::function<NDIS_STATUS()> &real) {
        grant = real;
        return NDIS_STATUS_PENDING;
    });
    ASSERT_EQ(Start(Station(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(grant);
    EXPECT_EQ(Ext()->ScanSlots[0].State, SCAN_STATE_WAIT_ACCESS);
    ScanCancel(Control(), Station());
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].status, NDIS_STATUS_REQUEST_ABORTED);

    SetAccessHook(nullptr);
    // Only now does the request reach the real access code. Its callback finds a scan that was
    // already completed as aborted, so it must give the access back without completing the scan a
    // second time.
    ASSERT_EQ(grant(), NDIS_STATUS_PENDING);
    // The check waits for the slot count instead of reading it after the cancel, because the slot
    // may stay in use until the late callback has run.
    ASSERT_TRUE(plat::SchedulerWait("test: slot freed", [&] { return Ext()->BusySlotCount == 0; }, kSecond));
    Run(1 * kSecond);
    EXPECT_EQ(Completions().size(), 1u);
    EXPECT_TRUE(Records().empty()) << "no step after the cancel";
    // The access was given back: the next scan gets it.
    ASSERT_EQ(Start(Station(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCompletions(2));
    EXPECT_EQ(Completions()[1].status, NDIS_STATUS_SUCCESS);
}

TEST_F(ScanEngineTest, CancelDuringTheSweepWaitsForTheStepAndKeepsItsStatus)
{
    ASSERT_EQ(Start(Station(), Params({2, 2}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
    // A first record means the step has reached the device, which is the state this cancel is
    // meant to hit.
    ASSERT_TRUE(WaitForRecords(1));
    const int64_t recorded = Records()[0].time;
    ScanCancel(Control(), Station());
    // There is no wait before this check, so ScanCancel itself must have stayed until the step
    // ended. The 130 ms below confirm that the dwell ran to its end.
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].status, NDIS_STATUS_SUCCESS) << "a step at the device is not cut short";
    EXPECT_GE(Completions()[0].time - recorded, 130 * kMs);
    EXPECT_EQ(Ext()->BusySlotCount, 0);
}

TEST_F(ScanEngineTest, AccessFailureRacingACancelCompletesOnce)
{
    // The cancel comes while the step's access request is out; the request
    // then fails. Meanwhile the cancel's dispatch has made the other port's
    // queued request current, and that one must still run its step.
    bool first = true;
    SetAccessHook([&](PHW_PROXY, PROXY_CALLER_ROUTINE, PVOID, const std::function<NDIS_STATUS()> &real) {
        if (!first) {
            return real();
        }
        // Cleared before the nested calls, since the cancel can dispatch the control port's
        // request and come back into this hook. That second call has to be forwarded, not failed.
        first = false;
        // The order matters: the control port's request must already be queued when the station's
        // scan is cancelled, so that the dispatch has something to make current before the failure
        // is returned.
        EXPECT_EQ(Start(Control(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
        ScanCancel(Control(), Station());
        return (NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES;
    });
    ASSERT_EQ(Start(Station(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(WaitForCompletions(2));
    Run(1 * kSecond);
    std::vector<ScanDone> c = Completions();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].port, Station());
    // The cancel's status stands. The failure that arrives afterwards must neither replace it nor
    // cause another completion.
    EXPECT_EQ(c[0].status, NDIS_STATUS_REQUEST_ABORTED);
    EXPECT_EQ(c[1].port, Control());
    EXPECT_EQ(c[1].status, NDIS_STATUS_SUCCESS);
    // The one record belongs to the control port's scan; the station's step never got its access.
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_EQ(Ext()->BusySlotCount, 0);
    EXPECT_EQ(Ext()->CurrentScanSlot, nullptr);
}

TEST_F(ScanEngineTest, AccessFailureWithoutACancelCompletesWithItsStatus)
{
    SetAccessHook([](PHW_PROXY, PROXY_CALLER_ROUTINE, PVOID, const std::function<NDIS_STATUS()> &) {
        return (NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES;
    });
    // The start itself still succeeds. The failure is reported through the completion routine, and
    // that happens before ScanStart returns.
    ASSERT_EQ(Start(Station(), Params({}, SCAN_FLAG_BYPASS_THROTTLE)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].status, (NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Ext()->BusySlotCount, 0);
}

// ---- The station's OS scan ------------------------------------------------------------

using StationScanTest = StationScanFixture;

TEST_F(StationScanTest, RequestIsRefusedOrConfirmedWithItsRequestId)
{
    RequestShape noSsid;
    noSsid.ssids = {};
    RequestShape longSsid;
    longSsid.ssids = {std::string(32, 'a')};
    longSsid.ssidLengths = {33};
    const struct {
        const char *name;
        RequestShape shape;
        NDIS_STATUS status;
    } refused[] = {
        {"no SSID", noSsid, NDIS_STATUS_INVALID_DATA},
        {"SSID of 33 bytes", longSsid, NDIS_STATUS_INVALID_LENGTH},
        {"BSS type 0", {0, 1}, STATUS_NOT_SUPPORTED},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScanRequest(c.shape).status, c.status);
    }
    // A refused request reports its error through the OID result alone, so the OS gets no
    // confirmation for it.
    EXPECT_TRUE(Confirms().empty());

    const ndis::OidResult ok = ScanRequest({3, 2});
    // Saved now because the next request overwrites lastRequestId_, even though that one is
    // refused.
    const PVOID okId = lastRequestId_;
    ASSERT_EQ(ok.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ok.bytesRead, sizeof(DOT11_SCAN_REQUEST_V2));
    // One OS scan at a time.
    EXPECT_EQ(ScanRequest({3, 2}).status, NDIS_STATUS_DOT11_MEDIA_IN_USE);
    ASSERT_TRUE(WaitForConfirms(1));
    const std::vector<ndis::StatusIndicationEvent> c = Confirms();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].port, 0u);
    EXPECT_EQ(c[0].requestId, okId);
    ASSERT_EQ(c[0].buffer.size(), 4u);
    // The confirmation carries a bare status of four bytes; it is copied out because a byte buffer
    // promises no alignment.
    NDIS_STATUS status;
    std::memcpy(&status, c[0].buffer.data(), 4);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Records().size(), 1u);
    // The OS scan bypasses the throttle.
    ASSERT_EQ(ScanRequest({3, 2}).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(WaitForConfirms(2));
    EXPECT_EQ(Records().size(), 2u);
}

TEST_F(StationScanTest, PauseCancelsTheOsScanWhichIsConfirmedOnce)
{
    struct Case {
        const char *name;
        bool holdAccess;                // the scan still waits for its step's access
        NDIS_STATUS confirmed;
    };
    const Case cases[] = {
        {"waiting for access", true, NDIS_STATUS_REQUEST_ABORTED},
        {"step at the device", false, NDIS_STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one event log, and each expects exactly one confirmation.
        ndis::ClearEvents();
        // The hook writes to this local by reference, so it must be removed before the loop body
        // ends.
        std::function<NDIS_STATUS()> grant;
        if (c.holdAccess) {
            SetAccessHook([&](PHW_PROXY, PROXY_CALLER_ROUTINE, PVOID, const std::function<NDIS_STATUS()> &real) {
                grant = real;
                return NDIS_STATUS_PENDING;
            });
        }
        ASSERT_EQ(ScanRequest({3, 0x80000002}).status, NDIS_STATUS_SUCCESS);
        const PVOID okId = lastRequestId_;
        if (!c.holdAccess) {
            // The sweep log is not cleared between cases, so the wait asks for one record more
            // than it holds.
            ASSERT_TRUE(WaitForRecords(Records().size() + 1));
        }
        ASSERT_EQ(ndisAdapter_->Pause(), NDIS_STATUS_SUCCESS);
        std::vector<ndis::StatusIndicationEvent> confirms = Confirms();
        // Checked right after the pause with no wait: the pause must not return while the OS scan
        // is still unconfirmed.
        ASSERT_EQ(confirms.size(), 1u);
        EXPECT_EQ(confirms[0].requestId, okId);
        NDIS_STATUS status;
        std::memcpy(&status, confirms[0].buffer.data(), 4);
        EXPECT_EQ(status, c.confirmed);
        if (grant) {
            SetAccessHook(nullptr);
            (VOID)grant();
        }
        ASSERT_TRUE(plat::SchedulerWait("test: slots free", [&] { return Ext()->BusySlotCount == 0; }, kSecond));
        Run(1 * kSecond);
        // The late grant and a further second must not produce a second confirmation.
        EXPECT_EQ(Confirms().size(), 1u);
        // The next case needs a running adapter, as a paused one completes scans without a step.
        ASSERT_EQ(ndisAdapter_->Restart(), NDIS_STATUS_SUCCESS);
    }
}

}  // namespace
}  // namespace tavro::test
