// The BSS list through the control port's receive hook: which frames make
// or update a record and what it keeps, a full list and its recycling, the
// flush, allocation failures and hostile frames.
#include <cstring>
#include <string>

#include "bss_fixture.h"
#include "device/rx.h"
#include "driver/pool_tags.h"

namespace tavro::test {
namespace {

// Feeds built beacon and probe response frames to the fixture's Deliver and compares what Records,
// RecordOf and Enumerate then show with the bytes that went in. Records are found by transmitter
// address, so a second frame from one address updates a record and a new address asks for another.
// The tests of a full list cut its limit to 16, fill it with BeaconOf, age it and offer newcomers,
// which get in only by taking over an expired record that nobody has borrowed. PortPool snapshots
// around a step show whether memory was gained or lost. Faults are cleared again within the test,
// and borrowed records are given back before it ends.
const Mac kAp = MacOf(1);

// The BSSID is set to the transmitter, as an infrastructure AP sends it; a test that needs the two
// to differ has to fill in a BssFrame itself. The default capability 0x0001 is the ESS bit, and
// 0x0002 is the IBSS bit.
Bytes FrameFrom(UCHAR subtype, const Mac &transmitter, const std::vector<Ie> &elements, USHORT capability = 0x0001,
                USHORT interval = 100)
{
    BssFrame f;
    f.subtype = subtype;
    f.transmitter = transmitter;
    f.bssid = transmitter;
    f.capability = capability;
    f.interval = interval;
    f.elements = Serialize(elements);
    return f.Build();
}

Bytes Beacon(const std::vector<Ie> &elements, USHORT capability = 0x0001)
{
    return FrameFrom(kBeacon, kAp, elements, capability);
}

Bytes Probe(const std::vector<Ie> &elements) { return FrameFrom(kProbeResponse, kAp, elements); }

// Works on its own copy, so the caller's frame keeps its length. Beacon({}) is 36 bytes, a 24-byte
// management header and 12 bytes of fixed fields, so a cut to 35 leaves the fixed fields one byte
// short.
Bytes Cut(Bytes frame, size_t length)
{
    frame.resize(length);
    return frame;
}

Bytes Append(Bytes frame, const Bytes &tail)
{
    frame.insert(frame.end(), tail.begin(), tail.end());
    return frame;
}

class BssListTest : public BssListFixture {};

// ---- One BSS: what its frames make of its record ---------------------------------------------

struct FrameCase {
    const char *name;
    std::vector<Bytes> frames;          // to kAp, in order
    NDIS_STATUS lastVerdict;
    // When false, the fields below stay at their defaults and are not compared.
    bool recorded;
    ULONG bssType = 0;
    UCHAR channel = 0;
    // Counts the body after the 24-byte header: 12 fixed bytes plus the elements kept. A beacon
    // with a 5-byte SSID element and a 3-byte DS element gives 20.
    ULONG beaconLength = 0;
    ULONG probeLength = 0;
    // Tells which of the two stored bodies supplies the current elements: that of the frame that
    // arrived last, whichever kind it was.
    bool elementsFromBeacon = false;
    Bytes elements = {};
};
// GoogleTest finds this by argument-dependent lookup, so a failing case is reported by its name
// instead of a dump of its bytes.
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

// Built at static initialisation from kAp, which must therefore stay defined above it. An element
// is an identifier byte, a length byte and its data, so Ssid("net") takes 5 bytes, Ds 3 and Rates
// 10, hence 12 + 18 for a body with all three. The frame cut at 36 + 2 + 6 claims 7 bytes of
// "network" but holds 6, and nothing of it is recorded; a single trailing byte, too short for an
// element header, is merely dropped.
const FrameCase kFrameCases[] = {
    {"23 bytes is refused", {Cut(Beacon({}), 23)}, NDIS_STATUS_NOT_ACCEPTED, false},
    {"24 bytes passes unrecorded", {Cut(Beacon({}), 24)}, NDIS_STATUS_SUCCESS, false},
    {"35 bytes is ignored", {Cut(Beacon({}), 35)}, NDIS_STATUS_SUCCESS, false},
    {"36 bytes has no elements", {Beacon({})}, NDIS_STATUS_SUCCESS, true, 1, 0, 12, 0, true, {}},
    {"an element past the frame is ignored", {Cut(Beacon({Ssid("network")}), 36 + 2 + 6)}, NDIS_STATUS_SUCCESS,
     false},
    {"a stray byte after the last element is dropped", {Append(Beacon({Ssid("net")}), {0xdd})}, NDIS_STATUS_SUCCESS,
     true, 1, 0, 12 + 5, 0, true, Serialize({Ssid("net")})},
    {"the DS Parameter Set gives the channel", {Beacon({Ssid("net"), Ds(6)})}, NDIS_STATUS_SUCCESS, true, 1, 6,
     12 + 8, 0, true, Serialize({Ssid("net"), Ds(6)})},
    {"a DS element of length 2 keeps the channel", {Beacon({Ds(6)}), Beacon({Ie{3, {1, 2}}})}, NDIS_STATUS_SUCCESS,
     true, 1, 6, 12 + 4, 0, true, Serialize({Ie{3, {1, 2}}})},
    {"no DS element keeps the channel", {Beacon({Ds(11)}), Beacon({Ssid("net")})}, NDIS_STATUS_SUCCESS, true, 1, 11,
     12 + 5, 0, true, Serialize({Ssid("net")})},
    {"a new BSS without DS element has channel 0", {Beacon({Ssid("net")})}, NDIS_STATUS_SUCCESS, true, 1, 0, 12 + 5,
     0, true, Serialize({Ssid("net")})},
    {"the IBSS bit makes an independent BSS", {Beacon({}, 0x0002)}, NDIS_STATUS_SUCCESS, true, 2, 0, 12, 0, true, {}},
    {"the BSS type follows the last frame", {Beacon({}, 0x0002), Beacon({}, 0x0001)}, NDIS_STATUS_SUCCESS, true, 1,
     0, 12, 0, true, {}},
    {"a probe response after a beacon: both kept, its elements current",
     {Beacon({Ssid("net"), Ds(1)}), Probe({Ssid("net"), Rates(), Ds(1)})}, NDIS_STATUS_SUCCESS, true, 1, 1, 12 + 8,
     12 + 18, false, Serialize({Ssid("net"), Rates(), Ds(1)})},
    {"a beacon after a probe response: both kept, its elements current",
     {Probe({Ssid("net"), Rates(), Ds(1)}), Beacon({Ssid("net"), Ds(1)})}, NDIS_STATUS_SUCCESS, true, 1, 1, 12 + 8,
     12 + 18, true, Serialize({Ssid("net"), Ds(1)})},
    {"an authentication frame is not a BSS", {Append(ManagementHeader(11, kAp, kAp), Bytes(20, 0))},
     NDIS_STATUS_SUCCESS, false},
    {"a probe request is not a BSS", {Append(ManagementHeader(4, kAp, kAp), Serialize({Ssid("net")}) )},
     NDIS_STATUS_SUCCESS, false},
};

class BssFrameTest : public BssListFixture, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(BssFrameTest, RecordKeepsWhatTheFramesGive)
{
    const FrameCase &c = GetParam();
    // No case expects this value, so a case listed without frames would fail instead of passing by
    // default.
    NDIS_STATUS verdict = NDIS_STATUS_FAILURE;
    for (const Bytes &f : c.frames) {
        verdict = Deliver(f, -55);
    }
    EXPECT_EQ(verdict, c.lastVerdict);
    const std::vector<RecordView> records = Records();
    // Has to end the test on a mismatch, because records[0] is read below.
    ASSERT_EQ(records.size(), c.recorded ? 1u : 0u);
    if (!c.recorded) {
        return;
    }
    const RecordView &r = records[0];
    EXPECT_EQ(r.address, kAp);
    EXPECT_EQ(r.bssid, kAp);
    EXPECT_EQ(r.bssType, c.bssType);
    EXPECT_EQ(r.channel, c.channel);
    EXPECT_EQ(r.rssi, -55);
    EXPECT_EQ(r.beaconLength, c.beaconLength);
    EXPECT_EQ(r.probeLength, c.probeLength);
    EXPECT_EQ(r.elementsFromBeacon, c.elementsFromBeacon);
    EXPECT_EQ(r.elements, c.elements);
    // The one reference is the list's own; 2 would mean that a delivery or the snapshot had kept
    // one.
    EXPECT_EQ(r.refCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Frames, BssFrameTest, ::testing::ValuesIn(kFrameCases));

// A data frame gets no verdict of its own. In the first chain it repeats the refusal of the
// 23-byte beacon and later the success of the full one; at the head of the second chain, with no
// management frame before it, it gets success.
TEST_F(BssListTest, FrameThatIsNotManagementTakesTheVerdictOfTheLastManagementFrameBeforeIt)
{
    Bytes data = Cut(Beacon({}), 30);
    data[0] = 0x08;  // data frame
    const Bytes shortFrame = Cut(Beacon({}), 23);
    EXPECT_EQ(DeliverChain({shortFrame, data, Beacon({}), data}),
              (std::vector<NDIS_STATUS>{NDIS_STATUS_NOT_ACCEPTED, NDIS_STATUS_NOT_ACCEPTED, NDIS_STATUS_SUCCESS,
                                        NDIS_STATUS_SUCCESS}));
    EXPECT_EQ(DeliverChain({data, shortFrame}),
              (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_NOT_ACCEPTED}));
}

// Follows one buffer through three beacons. The first body is 17 bytes and the capacity matches it
// exactly; the longer one forces a new capacity, again exact; the last needs only 15 bytes, so
// pointer and capacity stay while the length drops. Length and capacity must therefore be kept
// apart, or stale elements would be read from the tail.
TEST_F(BssListTest, BodyBufferGrowsToTheLongerBodyAndIsReusedForAShorterOne)
{
    Deliver(Beacon({Ssid("net")}));
    const RecordView small = RecordOf(kAp);
    ASSERT_NE(small.record, nullptr);
    EXPECT_EQ(small.beaconCapacity, 12u + 5);

    const std::vector<Ie> longer = {Ssid("a much longer network name"), Rates(), Ds(9), Wps(1)};
    Deliver(Beacon(longer));
    const RecordView grown = RecordOf(kAp);
    EXPECT_EQ(grown.beaconCapacity, 12 + Serialize(longer).size());
    EXPECT_EQ(grown.elements, Serialize(longer));

    Deliver(Beacon({Ds(9)}));
    const RecordView shrunk = RecordOf(kAp);
    EXPECT_EQ(shrunk.beaconBody, grown.beaconBody) << "the larger buffer is reused";
    EXPECT_EQ(shrunk.beaconCapacity, grown.beaconCapacity);
    EXPECT_EQ(shrunk.beaconLength, 12u + 3);
    EXPECT_EQ(shrunk.elements, Serialize({Ds(9)}));
}

// The transmitter address is the key, not the BSSID. The third frame comes from the first
// transmitter again and must update its record, which leaves two records in the order they were
// first heard.
TEST_F(BssListTest, OneBssidHeardFromTwoTransmittersMakesTwoRecords)
{
    const Mac bssid = MacOf(77);
    for (const Mac &transmitter : {MacOf(10), MacOf(11), MacOf(10)}) {
        BssFrame f;
        f.transmitter = transmitter;
        f.bssid = bssid;
        f.elements = Serialize({Ssid("mesh")});
        Deliver(f);
    }
    const std::vector<RecordView> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].address, MacOf(10));
    EXPECT_EQ(records[1].address, MacOf(11));
    EXPECT_EQ(records[0].bssid, bssid);
    EXPECT_EQ(records[1].bssid, bssid);
}

// ---- A full list ------------------------------------------------------------------------------

constexpr ULONG kSmallList = 16;

// A different n gives a different transmitter address, and so a record of its own.
Bytes BeaconOf(unsigned n, const std::vector<Ie> &elements, USHORT interval = 100)
{
    return FrameFrom(kBeacon, MacOf(n), elements, 0x0001, interval);
}

// Walks a full list through three newcomers. Of the expired records 100, 101 and 102, the first
// newcomer takes 100, the second skips the borrowed 101 and takes 102, and the third finds only
// 101 expired and is refused. The reused record must show nothing of its former BSS except its
// buffers.
TEST_F(BssListTest, FullListRecyclesTheEarliestExpiredUnborrowedRecordWithNothingOfItsPast)
{
    Ext()->BssMaxCount = kSmallList;
    const std::vector<Ie> old = {Ssid("old network"), Ds(6), Rates()};
    for (unsigned i = 0; i < kSmallList; i++) {
        Deliver(BeaconOf(100 + i, old));
    }
    // Gives this record a probe body besides its beacon body, so that the checks below can tell an
    // emptied body (length 0) from a freed buffer.
    Deliver(FrameFrom(kProbeResponse, MacOf(100), old));
    // What a station leaves in the record of an AP it associated with.
    PBSS_RECORD first = RecordOf(MacOf(100)).record;
    ASSERT_NE(first, nullptr);
    // The association fields are written under the record's own lock. They are given nonzero
    // values because the checks for zero after recycling would otherwise prove nothing.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&first->Lock);
    first->AssocState = 3;
    first->AssocId = 7;
    first->AssocTime = 1234;
    first->Penalty = 4;
    first->LostApTimeout = 99;
    KeReleaseSpinLock(&first->Lock, irql);
    // Taken before the recycling, since address 100 can no longer be looked up afterwards; it
    // keeps the pointers and capacities to compare.
    const RecordView before = RecordOf(MacOf(100));
    PBSS_RECORD borrowed = Borrow(MacOf(101));

    // 76 seconds is past the expiry, while 60 is not, as the refusal cases further down show. The
    // loop then refreshes 103 to 115 and leaves the first three old.
    Age(76);
    for (unsigned i = 3; i < kSmallList; i++) {
        Deliver(BeaconOf(100 + i, old));
    }
    // 100, 101 and 102 have expired; 101 is borrowed.
    Deliver(BeaconOf(200, {Ssid("new")}));
    std::vector<RecordView> records = Records();
    ASSERT_EQ(records.size(), kSmallList);
    EXPECT_EQ(RecordOf(MacOf(100)).record, nullptr);
    // A recycled record moves to the end of the list, although 100 was its first entry.
    const RecordView fresh = records.back();
    EXPECT_EQ(fresh.address, MacOf(200));
    EXPECT_EQ(fresh.record, before.record) << "recycled, not allocated";
    EXPECT_EQ(fresh.bssid, MacOf(200));
    EXPECT_EQ(fresh.refCount, 1);
    EXPECT_EQ(fresh.channel, 0) << "no DS element: the old channel must not stay";
    EXPECT_EQ(fresh.assocState, 0u);
    EXPECT_EQ(fresh.assocId, 0);
    EXPECT_EQ(fresh.assocTime, 0u);
    EXPECT_EQ(fresh.penalty, 0u);
    EXPECT_EQ(fresh.lostApTimeout, 0u);
    EXPECT_EQ(fresh.lowQualityCount, 1u) << "one update of its own";
    EXPECT_EQ(fresh.probeLength, 0u);
    EXPECT_TRUE(fresh.elementsFromBeacon);
    EXPECT_EQ(fresh.elements, Serialize({Ssid("new")}));
    // The buffers and their capacities stay for reuse.
    EXPECT_EQ(fresh.beaconBody, before.beaconBody);
    EXPECT_EQ(fresh.beaconCapacity, before.beaconCapacity);
    EXPECT_EQ(fresh.probeBody, before.probeBody);
    EXPECT_EQ(fresh.probeCapacity, before.probeCapacity);

    // The next one passes over the borrowed record.
    Deliver(BeaconOf(201, {Ssid("new")}));
    EXPECT_NE(RecordOf(MacOf(101)).record, nullptr);
    EXPECT_EQ(RecordOf(MacOf(102)).record, nullptr);
    EXPECT_NE(RecordOf(MacOf(201)).record, nullptr);
    // Only the borrowed one is left expired.
    Deliver(BeaconOf(202, {Ssid("new")}));
    EXPECT_EQ(RecordOf(MacOf(202)).record, nullptr);
    EXPECT_EQ(Records().size(), kSmallList);
    GiveBack(borrowed);
}

struct RefusalCase {
    const char *name;
    // Gives every record a second reference, which bars recycling even after expiry.
    bool borrowAll;
    ULONG ageSeconds;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class BssFullListTest : public BssListFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Covers both reasons for a refusal: all 16 records are old but borrowed, or free but still fresh.
// Either way the newcomer is dropped, while a beacon from a listed address is still taken in.
TEST_P(BssFullListTest, NewBssIsRefusedAndKnownOnesGoOnUpdating)
{
    const RefusalCase &c = GetParam();
    Ext()->BssMaxCount = kSmallList;
    std::vector<PBSS_RECORD> borrowed;
    for (unsigned i = 0; i < kSmallList; i++) {
        Deliver(BeaconOf(100 + i, {Ssid("net")}));
        if (c.borrowAll) {
            borrowed.push_back(Borrow(MacOf(100 + i)));
        }
    }
    Age(c.ageSeconds);
    // Compared before the update of 105 on purpose: that body grows from 17 to 20 bytes, needs a
    // larger buffer and could change the figure.
    const auto pool = PortPool();
    Deliver(BeaconOf(300, {Ssid("newcomer")}));
    EXPECT_EQ(RecordOf(MacOf(300)).record, nullptr);
    EXPECT_EQ(Records().size(), kSmallList);
    EXPECT_EQ(PortPool(), pool);

    Deliver(BeaconOf(105, {Ssid("net"), Ds(4)}, 250));
    const RecordView known = RecordOf(MacOf(105));
    EXPECT_EQ(known.interval, 250);
    EXPECT_EQ(known.channel, 4);
    for (PBSS_RECORD r : borrowed) {
        GiveBack(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, BssFullListTest,
                         ::testing::Values(RefusalCase{"every expired record is borrowed", true, 76},
                                           RefusalCase{"no record has expired", false, 60}));

// A flush drops records whose only reference is the list's. The borrowed one stays listed with its
// bodies, so its borrower can go on reading, and it goes at the first flush after it is given
// back.
TEST_F(BssListTest, FlushKeepsOnlyTheBorrowedRecordAndClearsTheThrottle)
{
    // Taken before the first beacon, so the equality at the end covers the records as well as
    // their bodies.
    const auto empty = PortPool();
    for (unsigned n : {1u, 2u, 3u}) {
        Deliver(BeaconOf(n, {Ssid("net")}));
    }
    PBSS_RECORD borrowed = Borrow(MacOf(2));
    Ext()->LastScanStart = 123456789;

    AdapterBssListFlush(&adapter_, adapter_.ControlPort);
    std::vector<RecordView> records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].address, MacOf(2));
    EXPECT_EQ(records[0].refCount, 2);
    EXPECT_EQ(records[0].elements, Serialize({Ssid("net")})) << "a borrowed record keeps its bodies";
    EXPECT_EQ(Ext()->LastScanStart, 0u);

    // The kept record goes on being updated and found.
    Deliver(BeaconOf(2, {Ssid("net"), Ds(3)}));
    EXPECT_EQ(RecordOf(MacOf(2)).channel, 3);
    EXPECT_EQ(Records().size(), 1u);

    GiveBack(borrowed);
    AdapterBssListFlush(&adapter_, adapter_.ControlPort);
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(PortPool(), empty);
}

// Fails each kind of allocation a frame can need: a larger beacon body, a first probe body and a
// new record. The record of kAp must keep its old elements and stay marked as coming from a
// beacon, although the probe response arrived last.
TEST_F(BssListTest, AllocationFailuresKeepTheOldBodiesAndRecordNothingNew)
{
    Deliver(Beacon({Ssid("short")}));
    const RecordView before = RecordOf(kAp);
    ASSERT_NE(before.record, nullptr);

    plat::FaultFailTag(POOL_TAG_PORT);
    Deliver(FrameFrom(kBeacon, kAp, {Ssid("a much longer network name"), Rates(), Ds(3)}, 0x0001, 300));
    // Read before the probe response is delivered, because that frame carries an interval of 100
    // and could replace the 300 checked below.
    const RecordView grown = RecordOf(kAp);
    Deliver(Probe({Ssid("short"), Rates()}));
    Deliver(BeaconOf(2, {Ssid("other")}));
    plat::FaultClear();

    // The fields read before the body are those of the frame that failed.
    EXPECT_EQ(grown.interval, 300);
    EXPECT_EQ(grown.channel, 3);
    const RecordView after = RecordOf(kAp);
    EXPECT_EQ(after.beaconBody, before.beaconBody);
    EXPECT_EQ(after.beaconLength, before.beaconLength);
    EXPECT_EQ(after.elements, Serialize({Ssid("short")}));
    EXPECT_TRUE(after.elementsFromBeacon);
    EXPECT_EQ(after.probeLength, 0u);
    EXPECT_EQ(after.probeBody, nullptr);
    EXPECT_EQ(RecordOf(MacOf(2)).record, nullptr);
    EXPECT_EQ(Records().size(), 1u);

    // The record is allocated but its body is not: the record goes again.
    const auto pool = PortPool();
    // For a new BSS the first allocation is the record and the second its body, so this one leaves
    // a record without a body. It must be freed and not stay listed, which the equal pool figures
    // confirm.
    plat::FaultFailNthAllocation(2);
    Deliver(BeaconOf(2, {Ssid("other")}));
    plat::FaultClear();
    EXPECT_EQ(RecordOf(MacOf(2)).record, nullptr);
    EXPECT_EQ(PortPool(), pool);
}

// ---- Hostile frames ---------------------------------------------------------------------------

TEST_F(BssListTest, MaximumSizeBodyOfTwoByteElementsIsKeptWholeAndOneOverrunIgnored)
{
    // Fills the receive buffer with the smallest possible elements, an identifier and a zero
    // length. That gives the largest number of elements one frame can carry.
    std::vector<Ie> elements;
    for (unsigned i = 0; i < (RX_BUFFER_SIZE - 36) / 2; i++) {
        // The identifiers run from 16 to 79 and so stay clear of 0 (SSID) and 3 (DS Parameter
        // Set), which have a meaning of their own.
        elements.push_back({(UCHAR)(16 + i % 64), {}});
    }
    const Bytes frame = Beacon(elements);
    ASSERT_EQ(frame.size(), (size_t)RX_BUFFER_SIZE);
    EXPECT_EQ(Deliver(frame), NDIS_STATUS_SUCCESS);
    const RecordView r = RecordOf(kAp);
    ASSERT_NE(r.record, nullptr);
    EXPECT_EQ(r.beaconLength, RX_BUFFER_SIZE - 24u);
    EXPECT_EQ(r.beaconCapacity, RX_BUFFER_SIZE - 24u);
    EXPECT_EQ(Parse(r.elements).size(), elements.size());

    Enumeration e = Enumerate(64 * 1024);
    EXPECT_EQ(e.call.result.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(e.entries.size(), 1u);
    EXPECT_EQ(e.entries[0].elements, r.elements);

    // The same frame whose last element claims one byte more than is left.
    Bytes overrun = frame;
    // The last byte of the frame is the length of the last element, so 1 claims a data byte beyond
    // the end. One bad element at the tail is enough to have the whole frame ignored.
    overrun[overrun.size() - 1] = 1;
    EXPECT_EQ(Deliver(overrun), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(RecordOf(kAp).lastUpdate, r.lastUpdate) << "the record was not touched";
}

// Sends 320 unknown addresses at a list of 16, first while all records are fresh and then after
// they have expired. The first round must change nothing but the known BSS; the second replaces 14
// records and leaves the two borrowed ones.
TEST_F(BssListTest, FloodOfNewBssidsKeepsThePoolFlatAndTheBorrowedRecords)
{
    Ext()->BssMaxCount = kSmallList;
    const std::vector<Ie> elements = {Ssid("flood"), Ds(1)};
    for (unsigned i = 0; i < kSmallList; i++) {
        Deliver(BeaconOf(1000 + i, elements));
    }
    PBSS_RECORD borrowed[] = {Borrow(MacOf(1003)), Borrow(MacOf(1010))};
    const auto full = PortPool();

    unsigned next = 5000;
    // Every 16th newcomer is followed by a beacon from 1003, which makes 20 updates a round; the
    // interval differs between rounds to show that the later ones arrived. Its elements stay the
    // same, so these updates need no larger buffer.
    auto flood = [&](USHORT interval) {
        for (unsigned n = 0; n < 20 * kSmallList; n++) {
            Deliver(BeaconOf(next++, elements));
            if (n % kSmallList == 0) {
                Deliver(BeaconOf(1003, elements, interval));
            }
        }
    };
    flood(200);
    EXPECT_EQ(Records().size(), kSmallList);
    for (unsigned i = 0; i < kSmallList; i++) {
        EXPECT_NE(RecordOf(MacOf(1000 + i)).record, nullptr) << "nothing had expired";
    }
    EXPECT_EQ(RecordOf(MacOf(1003)).interval, 200) << "a known BSS goes on updating";
    EXPECT_EQ(PortPool(), full);

    // After this the first 14 newcomers take over the unborrowed records, and the remaining 306
    // are refused because those records are now fresh.
    Age(76);
    flood(300);
    const std::vector<RecordView> records = Records();
    EXPECT_EQ(records.size(), kSmallList);
    EXPECT_EQ(RecordOf(MacOf(1003)).refCount, 2);
    EXPECT_EQ(RecordOf(MacOf(1003)).interval, 300);
    EXPECT_EQ(RecordOf(MacOf(1010)).refCount, 2);
    unsigned flooders = 0;
    for (const RecordView &r : records) {
        // Reads the number given to MacOf back from the address. The original records are 1000 to
        // 1015 and the newcomers start at 5000, so the threshold separates them.
        flooders += (r.address[3] != 0 || r.address[4] * 256 + r.address[5] >= 5000) ? 1 : 0;
    }
    EXPECT_EQ(flooders, kSmallList - 2) << "every unborrowed expired record was recycled";
    EXPECT_EQ(PortPool(), full) << "recycled records reuse their memory";
    for (PBSS_RECORD r : borrowed) {
        GiveBack(r);
    }
}

}  // namespace
}  // namespace tavro::test
