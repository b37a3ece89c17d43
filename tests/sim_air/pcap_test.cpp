// The capture of the air: a pcap file with every transmitted frame, which
// tshark (when installed) reads as valid 802.11.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "air_fixture.h"
#include "tshark.h"
#include "sim/air/pcap_writer.h"
#include "sim/peers/access_point.h"
#include "sim/peers/client_station.h"
#include "sim/peers/ibss_peer.h"

namespace tavro::sim::test {
namespace {

using namespace frames;

// The test records a busy air to a pcap file and then reads the file back twice: once by walking
// its records by hand, and once through tshark filters. The scripted traffic is chosen so that
// each filter has a known number of matches, so a frame added to the script can change the counts
// below. The walk compares the number of records with the air's own count of transmitted frames.
// When tshark is not installed, the test stops after the walk and is reported as skipped.
std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened yields an empty vector, which the size check in the test then
    // reports.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// There is no range check, so callers must make sure that four bytes follow the offset. Bytes D4
// C3 B2 A1 give 0xA1B2C3D4; the casts come before the shifts because a high byte such as A1
// shifted by 24 would not fit a signed int.
uint32_t Le32At(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

using PcapTest = AirTest;

TEST_F(PcapTest, CaptureHoldsEveryFrameAndTsharkReadsIt)
{
    // The process id keeps test processes running at the same time from writing to one file.
    const std::string path = ::testing::TempDir() + "sim_air_capture_" + std::to_string(getpid()) + ".pcap";
    air().StartCapture(path);
    {
        // The inner block destroys the stations before the capture stops, so no late beacon can
        // make the air's count differ from the file's.
        ApConfig config;
        config.ssid = "captured";
        config.channel = 6;
        AccessPoint ap(air(), config);
        IbssConfig ibss;
        ibss.channel = 11;
        IbssPeer adhoc(air(), ibss);
        ClientConfig c;
        c.channel = 6;
        ClientStation client(air(), c);
        ASSERT_TRUE(WaitFor([&] { return ap.BeaconsSent() >= 3; }));
        client.SendProbeRequest("");
        client.Connect(config.bssid, "captured");
        // The exchange started by Connect has to finish before the client sends data as an
        // associated station.
        ASSERT_TRUE(air().WaitIdle());
        // The local experimental EtherType: tshark takes the payload as opaque.
        client.SendData(config.bssid, 0x88B5, Bytes(40, 0x45));
        // Fragmented, and protected with CCMP and with WEP, from the AP.
        ApConfig frag = config;
        frag.ssid = "fragments";
        frag.bssid[5] = 2;
        // Without beacons this AP adds only its data frames to the capture.
        frag.beacons = false;
        frag.fragmentationThreshold = 200;
        AccessPoint fragmenting(air(), frag, "fragmenting ap");
        // The 500 bytes and the 8-byte LLC/SNAP header make 508, more than two frames of at most
        // 200 can hold. CCMP adds 16 bytes to each fragment, which pushes the same payload from
        // three fragments to four.
        fragmenting.SendData(c.mac, 0x88B5, Bytes(500, 0x46));
        fragmenting.SetPairwiseKey(c.mac, Bytes(16, 0x33));
        fragmenting.SendData(c.mac, 0x88B5, Bytes(500, 0x47));
        // The pairwise key has to go first, so that the next frame is sent under WEP.
        fragmenting.ClearKeys();
        fragmenting.SetWepKey(0, Bytes(13, 0x44));
        fragmenting.SendData(c.mac, 0x88B5, Bytes(100, 0x48));
        // A hidden SSID in beacons, a client probing for it.
        ApConfig hidden = config;
        hidden.ssid = "hidden";
        hidden.bssid[5] = 3;
        hidden.hiddenSsid = ApConfig::HiddenSsid::Zeros;
        AccessPoint hiddenAp(air(), hidden, "hidden ap");
        client.StartProbing("hidden", 100);
        ASSERT_TRUE(WaitFor([&] { return hiddenAp.BeaconsSent() >= 2 && hiddenAp.Events().size() >= 2; }));
        client.StopProbing();
        client.Disassociate(kReasonDisassocLeaving);
        client.Deauthenticate(kReasonLeaving);
        ASSERT_TRUE(air().WaitIdle());
    }
    air().StopCapture();
    const uint64_t frames = air().FramesTransmitted();

    const std::vector<uint8_t> file = ReadFile(path);
    ASSERT_GE(file.size(), 24u);
    EXPECT_EQ(Le32At(file, 0), 0xA1B2C3D4u);
    EXPECT_EQ(Le32At(file, 20), kPcapLinkTypeRadiotap);
    uint64_t records = 0;
    // Each record has a 16-byte header with the captured length at offset 8 and the original
    // length at 12; equal values mean that nothing was cut off. A 60-byte packet moves the
    // position by 76. Both range checks come before the bytes they cover are used.
    for (size_t at = 24; at < file.size(); records++) {
        ASSERT_LE(at + 16, file.size());
        const uint32_t length = Le32At(file, at + 8);
        EXPECT_EQ(Le32At(file, at + 12), length);
        ASSERT_LE(at + 16 + length, file.size());
        at += 16 + length;
    }
    EXPECT_EQ(records, frames);

    if (!TsharkInstalled()) {
        std::remove(path.c_str());
        GTEST_SKIP() << "tshark is not installed; the file was checked by its framing only";
    }
    const std::string tshark = "tshark -n -r '" + path + "' ";
    const std::vector<std::string> all =
        Lines(tshark + "-T fields -e wlan.fc.type_subtype -e radiotap.channel.freq 2>/dev/null");
    // tshark prints one line for each frame, so its count must agree with the air's.
    ASSERT_EQ(all.size(), frames) << ::testing::PrintToString(all);
    EXPECT_TRUE(Lines(tshark + "-Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null").empty());
    // Subtypes as tshark numbers them: 0x0008 beacon, 0x000b authentication.
    EXPECT_FALSE(Lines(tshark + "-Y 'wlan.fc.type_subtype == 8 && wlan.ssid == \"captured\" && "
                                "radiotap.channel.freq == 2437 && wlan.ds.current_channel == 6'")
                     .empty());
    EXPECT_FALSE(Lines(tshark + "-Y 'wlan.fixed.capabilities.ibss == 1 && radiotap.channel.freq == 2462'").empty());
    EXPECT_EQ(Lines(tshark + "-Y 'wlan.fixed.auth.alg == 0 && wlan.fixed.auth_seq == 2 && wlan.fixed.status_code == 0'").size(), 1u);
    EXPECT_EQ(Lines(tshark + "-Y 'wlan.fixed.aid == 1'").size(), 1u);
    EXPECT_EQ(Lines(tshark + "-Y 'llc.type == 0x88b5 && wlan.fc.tods == 1'").size(), 1u);
    // Only the deauthentication carries reason 3; the disassociation before it has a different
    // code.
    EXPECT_EQ(Lines(tshark + "-Y 'wlan.fixed.reason_code == 3'").size(), 1u);
    // Three fragments of the clear MSDU, four of the CCMP one; the WEP
    // frame in one piece.
    EXPECT_EQ(Lines(tshark + "-Y 'wlan.frag > 0 && wlan.fc.protected == 0'").size(), 2u);
    // This filter leaves out the fragment number, so fragment 0 counts too, unlike in the filter
    // above.
    EXPECT_EQ(Lines(tshark + "-Y 'wlan.ccmp.extiv && wlan.fc.protected == 1'").size(), 4u);
    EXPECT_EQ(Lines(tshark + "-Y 'wlan.wep.iv && wlan.wep.key == 0'").size(), 1u);
    EXPECT_FALSE(Lines(tshark + "-Y 'wlan.fc.type_subtype == 8 && wlan.bssid == 02:00:00:a0:00:03'").empty());
    // The beacons of this AP carry zeros for the SSID, so its name is looked for in the probe
    // responses.
    EXPECT_GE(Lines(tshark + "-Y 'wlan.fc.type_subtype == 5 && wlan.ssid == \"hidden\"'").size(), 2u);
    // After a failure the capture stays on disk for inspection.
    if (!HasFailure()) {
        std::remove(path.c_str());
    }
}

}  // namespace
}  // namespace tavro::sim::test
