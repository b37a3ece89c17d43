// The radio medium on its own: who hears a frame, with which signal, what
// is lost, and an access point's beacons on the virtual clock.
#include <map>

#include "air_fixture.h"
#include "sim/peers/access_point.h"
#include "sim/peers/frames.h"

namespace tavro::sim::test {
namespace {

using namespace frames;

// Recorders attached to one air send small numbered frames, and the tests compare what the others
// heard with what was sent. Sending and hearing are separate steps: a test sends, waits for the
// air to go idle, and then reads the recorders and the per-link counters. Signal, drops and loss
// are set on a link by its two node ids before the frames are sent. Beacon and fade tests move the
// virtual clock with WaitFor, so their times can be compared exactly.
const MacAddress kA = {0x02, 0, 0, 0, 0, 0x0A};
const MacAddress kB = {0x02, 0, 0, 0, 0, 0x0B};

// The number is the one payload byte and ends the frame, which Survivors relies on to tell frames
// apart. Equal numbers build equal bytes, so whole frames can be compared.
Bytes Numbered(uint8_t n) { return BuildData(DataDirection::Ibss, kB, kA, kA, 0x0800, {n}, n); }

TEST_F(AirTest, ApBeaconsEveryIntervalOnItsChannelAndNowhereElse)
{
    Recorder on6(air(), 6, "on 6");
    Recorder on1(air(), 1, "on 1");
    ApConfig config;
    config.channel = 6;
    config.beaconIntervalTu = 100;
    config.ssid = "beacons";
    config.beaconOffsetUs = 2500;
    AccessPoint ap(air(), config);

    // A hundred beacons at 100 TU of 1024 us take about 10.24 s, well inside the 60 s limit on the
    // platform clock.
    ASSERT_TRUE(WaitFor([&] { return on6.Count() >= 100; }, 60 * kSecond));
    const std::vector<HeardFrame> heard = on6.Heard();
    const int64_t period = 100 * kTu100ns;
    // The offset of 2500 us is 25,000 in the clock's 100 ns units.
    EXPECT_EQ(heard[0].time100ns % period, 25'000) << "beacons go out at the offset past each multiple of the interval";
    for (size_t i = 0; i < 100; i++) {
        SCOPED_TRACE(i);
        const HeardFrame &f = heard[i];
        if (i > 0) {
            EXPECT_EQ(f.time100ns - heard[i - 1].time100ns, period);
        }
        EXPECT_EQ(f.channel, 6);
        auto h = ParseHeader(f.frame);
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->Is(Type::Management, Subtype::Beacon));
        EXPECT_EQ(h->addr1, kBroadcast);
        EXPECT_EQ(h->addr3, config.bssid);
        // Nothing but beacons leaves this AP, so its sequence numbers run 0, 1, 2 in step with the
        // index.
        EXPECT_EQ(h->sequence, i);
        auto bss = ParseBssDescription(*h, f.frame);
        ASSERT_TRUE(bss);
        EXPECT_EQ(bss->ssid, "beacons");
        EXPECT_EQ(bss->beaconIntervalTu, 100);
        EXPECT_EQ(bss->channel, 6);
        EXPECT_NE(bss->capability & kCapEss, 0);
        EXPECT_EQ(bss->capability & kCapIbss, 0);
        EXPECT_TRUE(bss->tim);
        EXPECT_EQ(bss->rates, DefaultRates());
        // The timestamp counts microseconds and the air counts 100 ns units, hence the division by
        // ten.
        EXPECT_EQ(int64_t(bss->timestamp), f.time100ns / 10);
    }
    EXPECT_EQ(on1.Count(), 0u);
}

// APs left to their default offsets never beacon at one instant, so the
// order of their beacons on the air is the same in every run.
TEST_F(AirTest, ApsOfDifferentBssidsBeaconAtDifferentInstants)
{
    Recorder on6(air(), 6, "on 6");
    ApConfig first;
    first.channel = 6;
    ApConfig second = first;
    // Only the last address byte and the interval differ; both APs share the channel, so one
    // recorder sees both sets of beacons.
    second.bssid[5] = 0x66;
    second.beaconIntervalTu = 200;
    AccessPoint a(air(), first, "first");
    AccessPoint b(air(), second, "second");

    ASSERT_TRUE(WaitFor([&] { return on6.Count() >= 30; }, 60 * kSecond));
    std::map<int64_t, int> at;
    for (const HeardFrame &f : on6.Heard()) {
        // The count for an instant is 1 on its first beacon and would be 2 if another had the same
        // time.
        EXPECT_EQ(++at[f.time100ns], 1) << "two beacons at " << f.time100ns;
    }
}

TEST_F(AirTest, FrameReachesEveryOtherNodeOnItsChannelInOrder)
{
    Recorder a(air(), 3, "a");
    Recorder b(air(), 3, "b");
    Recorder c(air(), 3, "c");
    Recorder elsewhere(air(), 4, "elsewhere");
    for (uint8_t n = 0; n < 5; n++) {
        a.Send(Numbered(n));
    }
    // Counts are read once the air is idle, so a frame still on its way can't make them come out
    // short.
    ASSERT_TRUE(air().WaitIdle());
    EXPECT_EQ(a.Count(), 0u) << "a sender does not hear itself";
    EXPECT_EQ(elsewhere.Count(), 0u);
    for (Recorder *r : {&b, &c}) {
        const std::vector<HeardFrame> heard = r->Heard();
        ASSERT_EQ(heard.size(), 5u);
        for (uint8_t n = 0; n < 5; n++) {
            EXPECT_EQ(heard[n].frame, Numbered(n));
            EXPECT_EQ(heard[n].from, a.Id());
            EXPECT_EQ(heard[n].channel, 3);
        }
    }
    // The total counts transmissions, not deliveries: five sends gave ten receptions here.
    EXPECT_EQ(air().FramesTransmitted(), 5u);
}

TEST_F(AirTest, SignalStrengthAndDropsArePerDirectedLink)
{
    Recorder a(air(), 1, "a");
    Recorder b(air(), 1, "b");
    Recorder c(air(), 1, "c");
    // SetRssi changes one direction, SetLinkRssi both. The checks on a's own reception further
    // down depend on that difference.
    air().SetRssi(a.Id(), b.Id(), -71);
    air().SetLinkRssi(a.Id(), c.Id(), -33);
    // The two drops are used up by frames 0 and 1 on the way from a to b; c still gets all five.
    air().DropNext(a.Id(), b.Id(), 2);
    for (uint8_t n = 0; n < 5; n++) {
        a.Send(Numbered(n));
    }
    b.Send(Numbered(9));
    c.Send(Numbered(8));
    ASSERT_TRUE(air().WaitIdle());

    const std::vector<HeardFrame> atB = b.Heard();
    ASSERT_EQ(atB.size(), 4u);  // three of a's five, then c's
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(atB[i].frame, Numbered(uint8_t(i + 2))) << "the first two were dropped";
        EXPECT_EQ(atB[i].rssi, -71);
    }
    EXPECT_EQ(atB[3].rssi, -40) << "c to b has the default";
    const std::vector<HeardFrame> atC = c.Heard();
    // Five frames from a come first, then the one from b, so index 5 is the frame that carries the
    // default signal.
    ASSERT_EQ(atC.size(), 6u);
    EXPECT_EQ(atC[0].rssi, -33);
    EXPECT_EQ(atC[5].rssi, -40) << "b to c has the default";
    const std::vector<HeardFrame> atA = a.Heard();
    ASSERT_EQ(atA.size(), 2u);
    EXPECT_EQ(atA[0].rssi, -40) << "b to a: the value was set one way only";
    EXPECT_EQ(atA[1].rssi, -33) << "c to a: set both ways";

    EXPECT_EQ(air().Link(a.Id(), b.Id()).delivered, 3u);
    EXPECT_EQ(air().Link(a.Id(), b.Id()).dropped, 2u);
    EXPECT_EQ(air().Link(a.Id(), c.Id()).dropped, 0u);
}

// The frames a node hears out of 200 on a link with this loss rate.
std::vector<uint8_t> Survivors(Air &air, double rate)
{
    // Both recorders detach on return, so a later call on the same air works with its own pair and
    // its own link settings.
    Recorder a(air, 2, "a");
    Recorder b(air, 2, "b");
    air.SetLossRate(a.Id(), b.Id(), rate);
    // The numbers 0 to 199 fit in one byte, so no two frames share a last byte and the result
    // names exactly which ones got through.
    for (int n = 0; n < 200; n++) {
        a.Send(Numbered(uint8_t(n)));
    }
    // An ASSERT macro returns without a value and can't be used in a function that returns a
    // vector.
    EXPECT_TRUE(air.WaitIdle());
    std::vector<uint8_t> kept;
    for (const HeardFrame &f : b.Heard()) {
        kept.push_back(f.frame.back());
    }
    return kept;
}

TEST_F(AirTest, RandomLossIsSeededAndRepeats)
{
    const std::vector<uint8_t> none = Survivors(air(), 0.0);
    EXPECT_EQ(none.size(), 200u);
    const std::vector<uint8_t> half = Survivors(air(), 0.5);
    // About 100 survivors are expected with a standard deviation near 7, so these bounds lie some
    // seven deviations away.
    EXPECT_GT(half.size(), 50u);
    EXPECT_LT(half.size(), 150u);
    EXPECT_TRUE(Survivors(air(), 1.0).empty());

    // A fresh air with the same seed loses the same frames.
    air_.reset();
    air_ = std::make_unique<Air>();
    // The earlier half run followed a lossless run on its air, while this one is the first on a
    // new air. Equality therefore also requires that the lossless run did not shift the later
    // losses.
    EXPECT_EQ(Survivors(air(), 0.5), half);
    air_.reset();
    AirConfig other;
    other.lossSeed = 99;
    air_ = std::make_unique<Air>(other);
    EXPECT_NE(Survivors(air(), 0.5), half);
}

TEST_F(AirTest, FramesOffTheBandOrFromStrangersAreRejected)
{
    Recorder a(air(), 1, "a");
    Recorder b(air(), 14, "b");
    struct Case {
        NodeId from;
        int channel;
        bool accepted;
    };
    // Channels 0 and 15 lie just outside the band, and an id 100 above a's belongs to no attached
    // node. The last case is accepted although a itself listens on channel 1: the channel given to
    // Transmit decides where a frame goes.
    const Case cases[] = {{a.Id(), 0, false}, {a.Id(), 15, false}, {a.Id() + 100, 14, false}, {a.Id(), 14, true}};
    for (const Case &c : cases) {
        air().Transmit(c.from, c.channel, Numbered(1));
    }
    ASSERT_TRUE(air().WaitIdle());
    EXPECT_EQ(air().FramesRejected(), 3u);
    EXPECT_EQ(b.Count(), 1u);
    EXPECT_EQ(ChannelFrequencyMhz(1), 2412);
    // Channels 1 to 13 are 5 MHz apart, so 2412 + 12 * 5 gives 2472; channel 14 stands apart at
    // 2484.
    EXPECT_EQ(ChannelFrequencyMhz(13), 2472);
    EXPECT_EQ(ChannelFrequencyMhz(14), 2484);
    EXPECT_THROW(ChannelFrequencyMhz(15), std::out_of_range);
}

// A link weaker than the floor delivers nothing; a fade moves the signal in
// a straight line on the platform clock, and frames get the signal of the
// time they were sent, so a fading peer drops out once it crosses the floor.
TEST_F(AirTest, FramesBelowTheReceptionFloorAreNotDeliveredAndSignalsFade)
{
    air().SetReceptionFloor(-80);
    Recorder a(air(), 3, "a");
    Recorder b(air(), 3, "b");
    struct Case {
        int16_t rssi;
        bool delivered;
    };
    // The floor is inclusive: -80 is still delivered and -81 is not.
    for (Case c : {Case{-79, true}, Case{-80, true}, Case{-81, false}}) {
        SCOPED_TRACE(c.rssi);
        air().SetRssi(a.Id(), b.Id(), c.rssi);
        // The recorder keeps its frames across cases, so each case checks the growth of the count.
        const size_t before = b.Count();
        a.Send({0x80, 0});
        ASSERT_TRUE(air().WaitIdle());
        EXPECT_EQ(b.Count(), before + (c.delivered ? 1 : 0));
    }
    // Frames lost to the floor have their own counter and don't count as dropped.
    EXPECT_EQ(air().Link(a.Id(), b.Id()).belowFloor, 1u);
    EXPECT_EQ(air().Link(a.Id(), b.Id()).dropped, 0u);

    // From -60 to -100 over 4 s: -70 after 1 s, the floor (-80) after 2 s.
    air().SetRssi(a.Id(), b.Id(), -60);
    // The clock is read just before the fade begins, so the times below can be given relative to
    // its start.
    const int64_t start = tavro::plat::ClockElapsed100ns();
    air().FadeRssi(a.Id(), b.Id(), -100, 4 * kSecond);
    EXPECT_EQ(air().Rssi(a.Id(), b.Id(), start + kSecond), -70);
    EXPECT_EQ(air().Rssi(a.Id(), b.Id(), start + 10 * kSecond), -100);
    EXPECT_EQ(air().Rssi(b.Id(), a.Id(), start + kSecond), -40) << "the other direction keeps the default";
    std::vector<int16_t> heard;
    for (int i = 0; i < 6; i++) {
        const size_t before = b.Count();
        a.Send({0x80, 0});
        ASSERT_TRUE(air().WaitIdle());
        if (b.Count() > before) {
            heard.push_back(b.Heard().back().rssi);
        }
        // The condition is never true, so this simply lets half a second pass on the platform
        // clock. The six sends fall at 0 to 2.5 s and have signals -60, -65, -70, -75, -80 and
        // -85, of which the last is under the floor.
        WaitFor([] { return false; }, kSecond / 2);
    }
    EXPECT_EQ(heard, (std::vector<int16_t>{-60, -65, -70, -75, -80}));
    air().SetRssi(a.Id(), b.Id(), -50);
    a.Send({0x80, 0});
    ASSERT_TRUE(air().WaitIdle());
    EXPECT_EQ(b.Heard().back().rssi, -50) << "a set signal ends the fade";
}

}  // namespace
}  // namespace tavro::sim::test
