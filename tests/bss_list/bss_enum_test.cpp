// OID_DOT11_ENUM_BSS_LIST on the station port: the byte array and its
// counts, the age limit, the fixed fields of an entry, and the element blob
// with a hidden network's SSID and the Wi-Fi Protected Setup elements of
// the other frame.
#include <cstring>

#include "bss_fixture.h"

namespace tavro::test {
namespace {

// Delivers frames through the fixture, enumerates the list and compares the decoded answer with
// the values that went in. Separate tests look at the empty list, one fully specified entry, the
// age limit and shrinking output lengths, while a parameterised suite plays short frame sequences
// from one transmitter and compares the resulting elements. In the size arithmetic, 12 is the head
// in front of the entries and 64 is the fixed part of an entry, which its elements follow.
const Mac kAp = MacOf(1);
const Mac kOtherAp = MacOf(2);

// Transmitter and BSSID are the same address here, so an entry's BSSID also tells which
// transmitter it came from. Capability, interval and timestamp keep the defaults of BssFrame.
Bytes Frame(UCHAR subtype, const Mac &transmitter, const std::vector<Ie> &elements)
{
    BssFrame f;
    f.subtype = subtype;
    f.transmitter = transmitter;
    f.bssid = transmitter;
    f.elements = Serialize(elements);
    return f.Build();
}

class BssEnumTest : public BssListFixture {};

TEST_F(BssEnumTest, EmptyListAnswersTheHeadAlone)
{
    const Enumeration e = Enumerate();
    EXPECT_EQ(e.call.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(e.numOfBytes, 0u);
    EXPECT_EQ(e.totalNumOfBytes, 0u);
    // The head is a 4-byte object header and two 4-byte counts, and it is written even when no
    // entry follows.
    EXPECT_EQ(e.call.result.bytesWritten, 12u);
    EXPECT_EQ(e.call.result.bytesNeeded, 12u);
    // Enumerate passes a 3-byte input buffer, and the handler has to report it as consumed.
    EXPECT_EQ(e.call.result.bytesRead, 3u);
}

TEST_F(BssEnumTest, EntryCarriesTheRecordAndTheDeviceLinkQuality)
{
    // The quality is set on the device and has no link to the -57 passed to Deliver, so an entry
    // that derived one from the other would fail.
    device_->gLinkQuality = 56;
    BssFrame f;
    f.transmitter = kAp;
    // The BSSID differs from the transmitter on purpose: the entry must report MacOf(9), while the
    // record is still looked up by kAp below.
    f.bssid = MacOf(9);
    f.capability = 0x0431;
    f.interval = 102;
    f.timestamp = 0x1122334455667788ULL;
    f.elements = Serialize({Ssid("office"), Rates(), Ds(11)});
    Deliver(f.Build(), -57);

    const Enumeration e = Enumerate();
    EXPECT_EQ(e.call.result.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(e.entries.size(), 1u);
    const EntryView &v = e.entries[0];
    EXPECT_EQ(v.phyId, 0u);
    EXPECT_EQ(v.centerFrequency, 0u);
    EXPECT_EQ(v.bssid, MacOf(9));
    EXPECT_EQ(v.bssType, 1u);
    EXPECT_EQ(v.rssi, -57);
    EXPECT_EQ(v.linkQuality, 56u);
    EXPECT_EQ(v.inRegDomain, 1);
    EXPECT_EQ(v.beaconPeriod, 102);
    EXPECT_EQ(v.timestamp, 0x1122334455667788ULL);
    EXPECT_EQ(v.hostTimestamp, RecordOf(kAp).lastUpdate);
    EXPECT_EQ(v.capability, 0x0431);
    EXPECT_EQ(v.elements, f.elements);
    // The elements take 8 + 10 + 3 = 21 bytes, so the entry is 85 bytes long and the whole answer
    // 97.
    EXPECT_EQ(e.numOfBytes, 64 + f.elements.size());
    EXPECT_EQ(e.totalNumOfBytes, e.numOfBytes);
    EXPECT_EQ(e.call.result.bytesWritten, 12 + e.numOfBytes);
}

TEST_F(BssEnumTest, RecordPastTheAgeLimitIsNeitherWrittenNorCounted)
{
    Deliver(Frame(kBeacon, kAp, {Ssid("gone")}));
    // Time passes between the two beacons, so only the first record is 76 seconds old when the
    // list is enumerated.
    Age(76);
    Deliver(Frame(kBeacon, kOtherAp, {Ssid("here")}));
    // Both records must still be present here, otherwise the missing entry below could come from a
    // removal instead of the age check.
    ASSERT_EQ(Records().size(), 2u) << "still in the list";

    const Enumeration e = Enumerate();
    EXPECT_EQ(e.call.result.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(e.entries.size(), 1u);
    EXPECT_EQ(e.entries[0].bssid, kOtherAp);
    EXPECT_EQ(e.totalNumOfBytes, e.numOfBytes);
    // The old record must not raise the needed size either, or a caller would allocate room for an
    // entry it never gets.
    EXPECT_EQ(e.call.result.bytesNeeded, e.call.result.bytesWritten);
}

// ---- The element blob ------------------------------------------------------------------------

struct BlobFrame {
    UCHAR subtype;
    std::vector<Ie> elements;
};

struct BlobCase {
    const char *name;
    std::vector<BlobFrame> frames;      // from kAp, in order
    std::vector<Ie> expected;
};
void PrintTo(const BlobCase &c, std::ostream *os) { *os << c.name; }

// Shares its first three bytes with a WPS element and differs in the fourth, 1 instead of 4, so it
// must not be carried over to the other frame's entry.
const Ie kWpa = {221, {0x00, 0x50, 0xf2, 0x01, 0x01, 0x00}};
// Ends just before the fourth byte that identifies WPS, so a match on the first three bytes alone,
// or a read past the body, would show up.
const Ie kShortWps = {221, {0x00, 0x50, 0xf2}};
// The other way to hide a name: the length is kept at 6 but the bytes are zero.
const Ie kHiddenZeros = {0, {0, 0, 0, 0, 0, 0}};

// An expected list starts from the last frame's elements. A hidden or absent leading SSID is
// replaced by the probe response's, if there was one, and the WPS elements of the other frame kind
// go at the end. With Wps(2) in the probe response and Wps(1) in a later beacon, the result ends
// in Wps(1), Wps(2).
const BlobCase kBlobCases[] = {
    {"a hidden SSID of length 0 takes the probe response's",
     {{kBeacon, {Ssid(""), Rates(), Ds(6)}}, {kProbeResponse, {Ssid("hidden-net"), Rates(), Ds(6)}},
      {kBeacon, {Ssid(""), Rates(), Ds(6)}}},
     {Ssid("hidden-net"), Rates(), Ds(6)}},
    {"a hidden SSID of zero bytes takes the probe response's",
     {{kProbeResponse, {Ssid("hidden-net"), Rates()}}, {kBeacon, {kHiddenZeros, Rates(), Ds(6)}}},
     {Ssid("hidden-net"), Rates(), Ds(6)}},
    {"a first element that is not an SSID gets the substitute in front",
     {{kProbeResponse, {Ssid("net")}}, {kBeacon, {Ds(6), Rates()}}},
     {Ssid("net"), Ds(6), Rates()}},
    {"a visible SSID stays",
     {{kProbeResponse, {Ssid("other")}}, {kBeacon, {Ssid("mine"), Ds(6)}}},
     {Ssid("mine"), Ds(6)}},
    {"a hidden SSID without a probe response stays hidden",
     {{kBeacon, {Ssid(""), Ds(6)}}},
     {Ssid(""), Ds(6)}},
    {"a probe response last gets the beacon's WPS elements",
     {{kBeacon, {Ssid("net"), Wps(1), kWpa, Wps(3)}}, {kProbeResponse, {Ssid("net"), Rates()}}},
     {Ssid("net"), Rates(), Wps(1), Wps(3)}},
    {"a beacon last gets the probe response's WPS elements",
     {{kProbeResponse, {Ssid("net"), Wps(2)}}, {kBeacon, {Ssid("net"), Wps(1)}}},
     {Ssid("net"), Wps(1), Wps(2)}},
    {"a beacon alone lists its WPS element once",
     {{kBeacon, {Ssid("net"), Wps(1)}}},
     {Ssid("net"), Wps(1)}},
    {"a probe response alone lists its WPS element once",
     {{kProbeResponse, {Ssid("net"), Wps(2)}}},
     {Ssid("net"), Wps(2)}},
    {"a vendor element of three bytes is not WPS",
     {{kBeacon, {Ssid("net"), kShortWps}}, {kProbeResponse, {Ssid("net")}}},
     {Ssid("net")}},
};

class BssBlobTest : public BssListFixture, public ::testing::WithParamInterface<BlobCase> {};

TEST_P(BssBlobTest, EntryElements)
{
    const BlobCase &c = GetParam();
    // The frames share one transmitter and so must end up in one record, which is why exactly one
    // entry is expected.
    for (const BlobFrame &f : c.frames) {
        Deliver(Frame(f.subtype, kAp, f.elements));
    }
    const Enumeration e = Enumerate();
    EXPECT_EQ(e.call.result.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(e.entries.size(), 1u);
    EXPECT_EQ(Parse(e.entries[0].elements), c.expected);
    // Parse silently drops a cut-off element at the end, so only this byte comparison notices
    // stray trailing bytes.
    EXPECT_EQ(e.entries[0].elements, Serialize(c.expected)) << "whole elements only";
}

INSTANTIATE_TEST_SUITE_P(Blobs, BssBlobTest, ::testing::ValuesIn(kBlobCases));

// ---- Room for part of the list -----------------------------------------------------------------

TEST_F(BssEnumTest, OutputRoomDecidesWhichEntriesAreWrittenWholeAndAllAreCounted)
{
    Deliver(Frame(kBeacon, kAp, {Ssid("first"), Rates(), Ds(1)}));
    Deliver(Frame(kBeacon, kOtherAp, {Ssid("second"), Ds(6)}));
    const Enumeration all = Enumerate();
    ASSERT_EQ(all.entries.size(), 2u);
    // The first beacon has 7 + 10 + 3 = 20 element bytes and the second 8 + 3 = 11, which makes
    // entries of 84 and 75 bytes.
    const ULONG first = 64 + (ULONG)all.entries[0].elements.size();
    const ULONG second = 64 + (ULONG)all.entries[1].elements.size();
    ASSERT_EQ(all.numOfBytes, first + second);

    struct RoomCase {
        const char *name;
        ULONG output;
        NDIS_STATUS status;
        size_t entries;
        ULONG written;
    };
    // With 171 bytes both entries fit. With 170 the second must be left out completely, not cut,
    // so 84 bytes are written. With 76 even the first is left out, because its elements have no
    // room.
    const RoomCase rooms[] = {
        {"room for both", 12 + first + second, NDIS_STATUS_SUCCESS, 2, first + second},
        {"one byte short of both", 12 + first + second - 1, NDIS_STATUS_BUFFER_OVERFLOW, 1, first},
        {"room for the first only", 12 + first, NDIS_STATUS_BUFFER_OVERFLOW, 1, first},
        {"room for the first's fixed part", 12 + 64, NDIS_STATUS_BUFFER_OVERFLOW, 0, 0},
        {"the head alone", 12, NDIS_STATUS_BUFFER_OVERFLOW, 0, 0},
    };
    for (const RoomCase &r : rooms) {
        SCOPED_TRACE(r.name);
        const Enumeration e = Enumerate(r.output);
        EXPECT_EQ(e.call.result.status, r.status);
        EXPECT_EQ(e.entries.size(), r.entries);
        EXPECT_EQ(e.numOfBytes, r.written);
        // The total and the needed size stay the same however little was written, so a caller can
        // retry with a buffer that is large enough.
        EXPECT_EQ(e.totalNumOfBytes, first + second);
        EXPECT_EQ(e.call.result.bytesWritten, 12 + r.written);
        EXPECT_EQ(e.call.result.bytesNeeded, 12 + first + second);
        if (r.entries > 0) {
            EXPECT_EQ(e.entries[0].elements, all.entries[0].elements);
        }
    }
}

}  // namespace
}  // namespace tavro::test
