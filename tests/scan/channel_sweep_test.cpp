// The channel sweep of one scan step, on the virtual clock: the dwell and
// probe delay of each rule, the channel list a request's PHY type info
// gives (logical or converted from frequencies), refused set-ups, the empty
// step, and the slot's PHY record put back afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "device/device.h"
#include "scan_fixture.h"

namespace tavro::test {
namespace {

std::atomic<int> gSweepsDone{0};
std::atomic<int64_t> gSweepEnd{0};

NDIS_STATUS SweepDone(PHW_PROXY, PVOID, PNDIS_STATUS Status)
{
    EXPECT_EQ(*Status, NDIS_STATUS_SUCCESS);
    gSweepEnd = plat::ClockElapsed100ns();
    gSweepsDone++;
    return NDIS_STATUS_SUCCESS;
}

class ChannelSweepTest : public ScanFixture {
protected:
    // Runs one sweep of `request` with the step's own channels; the
    // set-up's status, with the sweep's duration when it ran.
    NDIS_STATUS Sweep(const std::vector<UCHAR> &request, std::vector<ULONG> stepChannels, int64_t *duration)
    {
        request_ = request;
        stepChannels_ = std::move(stepChannels);
        SCAN_STEP step{};
        step.Request = (PDOT11_SCAN_REQUEST_V2)request_.data();
        step.RequestLength = (ULONG)request_.size();
        step.Channels = stepChannels_.empty() ? nullptr : stepChannels_.data();
        step.ChannelCount = (ULONG)stepChannels_.size();
        step.PhyIndex = 0;
        const int done = gSweepsDone;
        const int64_t start = plat::ClockElapsed100ns();
        const NDIS_STATUS status = MacSlotStartScan(ControlSlot(), &step, SweepDone, nullptr);
        if (status == NDIS_STATUS_PENDING) {
            EXPECT_TRUE(plat::SchedulerWait("test: sweep done", [&] { return gSweepsDone > done; }, 10'000'000LL));
            *duration = gSweepEnd - start;
        }
        return status;
    }

    std::vector<UCHAR> request_;
    std::vector<ULONG> stepChannels_;
};

RequestShape WithPhy(PhyInfoShape phy, ULONG scanType = 3)
{
    RequestShape r;
    r.scanType = scanType;
    r.withPhy = true;
    r.phy = std::move(phy);
    return r;
}

TEST_F(ChannelSweepTest, DwellProbeDelayAndChannelsOfEachRule)
{
    RequestShape restrictedPassive;
    restrictedPassive.scanType = 2;
    restrictedPassive.restricted = TRUE;
    restrictedPassive.withPhy = true;
    restrictedPassive.phy = {TRUE, 5, 20, 60, 1, {1, 6}};
    RequestShape restrictedActive = restrictedPassive;
    restrictedActive.scanType = 1;
    struct Case {
        const char *name;
        RequestShape shape;
        std::vector<ULONG> stepChannels;
        std::vector<ULONG> swept;       // channel list entries, in order
        std::vector<UCHAR> recorded;    // byte 0 of the PHY record at each
        int64_t perChannel;             // probe delay + dwell
        int64_t probeDelay;
    };
    const Case cases[] = {
        {"passive", {3, 2}, {1, 6}, {1, 6}, {1, 6}, 130 * kMs, 0},
        {"forced passive", {3, 0x80000002}, {11}, {11}, {11}, 130 * kMs, 0},
        {"active", {3, 1}, {1, 6}, {1, 6}, {1, 6}, 60 * kMs, 0},
        {"auto", {3, 3}, {3}, {3}, {3}, 60 * kMs, 0},
        {"the device's list value is copied as it is", {3, 1}, {2412}, {2412}, {108}, 60 * kMs, 0},
        {"PHY info 20/60 ms with a probe delay", WithPhy({TRUE, 5, 20, 60, 1, {1, 6, 11}}), {2}, {1, 6, 11},
         {1, 6, 11}, 45 * kMs, 5 * kMs},
        {"PHY info whose maximum is below its minimum", WithPhy({TRUE, 0, 50, 10, 1, {4}}), {}, {4}, {4}, 50 * kMs, 0},
        {"PHY info without its parameters", WithPhy({FALSE, 5, 20, 60, 1, {1, 6}}, 2), {9}, {9}, {9}, 130 * kMs, 0},
        {"frequencies", WithPhy({TRUE, 0, 10, 30, 2, {2412, 2437, 2484}}), {}, {1, 6, 14}, {1, 6, 14}, 20 * kMs, 0},
        {"5 GHz frequency", WithPhy({TRUE, 0, 10, 30, 2, {5180}}), {}, {36}, {36}, 20 * kMs, 0},
        {"restricted passive", restrictedPassive, {1, 6}, {0}, {0}, 130 * kMs, 0},
        {"restricted active", restrictedActive, {1, 6}, {0}, {0}, 60 * kMs, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = Records().size();
        int64_t duration = 0;
        ASSERT_EQ(Sweep(BuildScanRequest(c.shape), c.stepChannels, &duration), NDIS_STATUS_PENDING);
        const std::vector<SweepRecord> all = Records();
        std::vector<SweepRecord> r(all.begin() + before, all.end());
        ASSERT_EQ(r.size(), c.swept.size());
        for (size_t i = 0; i < r.size(); i++) {
            EXPECT_EQ(r[i].channel, c.swept[i]) << i;
            EXPECT_EQ(r[i].recorded, c.recorded[i]) << i;
            if (i > 0) {
                EXPECT_EQ(r[i].time - r[i - 1].time, c.perChannel) << i;
            }
        }
        // The last channel's dwell ends the sweep; the timer's first run is
        // due at once.
        EXPECT_GE(duration, (int64_t)c.swept.size() * c.perChannel);
        EXPECT_LE(duration, (int64_t)c.swept.size() * c.perChannel + kMs);
        EXPECT_EQ(device_->Sweep.Idle, 1);
        EXPECT_EQ(device_->Sweep.Running, 0);
    }
}

TEST_F(ChannelSweepTest, RefusedSetUpsNeverComplete)
{
    std::vector<UCHAR> outside = BuildScanRequest(WithPhy({TRUE, 0, 10, 30, 1, {1, 6}}));
    ULONG tooLong = 64;
    std::memcpy(outside.data() + FIELD_OFFSET(DOT11_SCAN_REQUEST_V2, ucBuffer) + sizeof(DOT11_SSID) +
                    FIELD_OFFSET(DOT11_PHY_TYPE_INFO, uChannelListSize),
                &tooLong, 4);
    const struct {
        const char *name;
        std::vector<UCHAR> request;
    } cases[] = {
        {"frequency off the raster", BuildScanRequest(WithPhy({TRUE, 0, 10, 30, 2, {2412, 2415}}))},
        {"frequency outside the bands", BuildScanRequest(WithPhy({TRUE, 0, 10, 30, 2, {4000}}))},
        {"channel list outside the request", outside},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int done = gSweepsDone;
        int64_t duration = 0;
        EXPECT_EQ(Sweep(c.request, {1}, &duration), NDIS_STATUS_INVALID_DATA);
        Run(1 * 10'000'000LL);
        EXPECT_EQ(gSweepsDone, done);
        EXPECT_EQ(device_->Sweep.Step, nullptr);
        EXPECT_EQ(ControlSlot()->OperationsInProgress, 0);
        EXPECT_EQ(ControlSlot()->ScanCompletionRoutine, nullptr);
    }
    EXPECT_TRUE(Records().empty());
}

TEST_F(ChannelSweepTest, EmptyStepEndsOnItsFirstTick)
{
    int64_t duration = -1;
    ASSERT_EQ(Sweep(BuildScanRequest({3, 2}), {}, &duration), NDIS_STATUS_PENDING);
    EXPECT_LE(duration, kMs);
    EXPECT_TRUE(Records().empty());
}

TEST_F(ChannelSweepTest, SlotPhyRecordIsPutBackAfterTheLastChannel)
{
    PMAC_SLOT slot = ControlSlot();
    slot->PhyIndex = 1;
    slot->PhyRecords[0][0] = 3;
    slot->PhyRecords[1][0] = 9;
    int64_t duration = 0;
    ASSERT_EQ(Sweep(BuildScanRequest({3, 1}), {1, 6, 11}, &duration), NDIS_STATUS_PENDING);
    ASSERT_EQ(Records().size(), 3u);
    EXPECT_EQ(Records().back().phyIndex, 0u) << "the step's PHY index while it sweeps";
    EXPECT_EQ(slot->PhyIndex, 1u);
    EXPECT_EQ(slot->PhyRecords[1][0], 9);
    EXPECT_EQ(slot->PhyRecords[0][0], 11) << "the sweep's own record keeps its last channel";
}

TEST(ChannelConversionTest, ChannelsAndFrequencies)
{
    const struct {
        UCHAR channel;
        ULONG frequency;
    } channels[] = {{0, 0}, {1, 2412}, {6, 2437}, {13, 2472}, {14, 2484}, {36, 5180}, {165, 5825}};
    for (const auto &c : channels) {
        EXPECT_EQ(ChannelToFrequency(c.channel), c.frequency) << (int)c.channel;
    }

    const struct {
        std::vector<ULONG> frequencies;
        NDIS_STATUS status;
        std::vector<ULONG> channels;
    } lists[] = {
        {{2412, 2437, 2484}, NDIS_STATUS_SUCCESS, {1, 6, 14}},
        {{5180, 6000, 5000}, NDIS_STATUS_SUCCESS, {36, 200, 0}},
        {{2412, 2415}, NDIS_STATUS_INVALID_DATA, {1, 0}},
        {{2407}, NDIS_STATUS_INVALID_DATA, {0}},
        {{2477}, NDIS_STATUS_INVALID_DATA, {0}},
        {{6005}, NDIS_STATUS_INVALID_DATA, {0}},
    };
    for (const auto &l : lists) {
        std::vector<ULONG> out(l.frequencies.size(), 0xEE);
        EXPECT_EQ(FrequenciesToChannels(l.frequencies.data(), (ULONG)l.frequencies.size(), out.data()), l.status);
        EXPECT_EQ(out, l.channels);
    }
}

}  // namespace
}  // namespace tavro::test
