// The station's frame hooks: management frames by length and subtype,
// beacons to the AP's beacon handling, and the data filter's BSS and
// privacy rules, on the fixture's started station port.
#include <cstring>
#include <vector>

#include "../station/station_fixture.h"
#include "device/keys.h"
#include "device/rx.h"
#include "port/bss_list.h"
#include "sharing/proxy_interface.h"
#include "station/station_hooks.h"

namespace tavro::test {
namespace {

// Builds raw 802.11 frames byte by byte, passes them straight to StationReceiveFrames and checks
// the verdict the hook leaves in each indication's Status. Data turns a DataFrame description into
// bytes, and Receive or ReceiveChain wraps the bytes in fragments and indications and makes the
// call. No real association or key exchange takes place: the tests write the station's state,
// settings and key slot directly, with record_ standing in as the current BSS, so that state has
// to be in place before the frame is handed over. TearDown detaches record_ and the key again
// before the base fixture shuts down.
const UCHAR kAp[6] = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
const UCHAR kOtherAp[6] = {0x02, 0xBB, 0x00, 0x00, 0x00, 0x02};
const UCHAR kIbss[6] = {0x06, 0x1B, 0x55, 0x00, 0x00, 0x03};
const UCHAR kSource[6] = {0x02, 0xCC, 0x00, 0x00, 0x00, 0x04};
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr USHORT kEapol = 0x888E;
constexpr USHORT kIp = 0x0800;

constexpr UCHAR kFromDs = 0x02;     // frame control byte 1
constexpr UCHAR kToDs = 0x01;
constexpr UCHAR kProtected = 0x40;
constexpr UCHAR kOrder = 0x80;

// The defaults describe a plain IP frame sent by the AP: FromDS set, so Address 2 is the BSSID and
// Address 3 the original source. a1 has no usable default and must be set before Data is called,
// because Put copies six bytes from it. The pointers are borrowed, so the arrays behind them must
// outlive the description.
struct DataFrame {
    const UCHAR *a1 = nullptr;
    const UCHAR *a2 = kAp;
    const UCHAR *a3 = kSource;
    UCHAR flags = kFromDs;
    bool qos = false;
    USHORT etherType = kIp;
    UCHAR fragment = 0;
};

// There is no bounds check: the caller must have sized the frame to at least at + 6 bytes.
void Put(std::vector<UCHAR> &f, size_t at, const UCHAR *address) { std::memcpy(f.data() + at, address, 6); }

// A data frame: the header (QoS control and HT control as its flags say,
// Address 4 with both DS bits), LLC/SNAP with the EtherType, 8 bytes.
std::vector<UCHAR> Data(const DataFrame &d)
{
    // The header is 24 bytes with addresses at 4, 10 and 16. What is inserted next moves the
    // LLC/SNAP header: it starts at 24 in a plain frame, 26 with QoS control and 30 with HT
    // control as well. The EtherType sits six bytes further on, at 30, 32 or 36.
    std::vector<UCHAR> f(24, 0);
    f[0] = d.qos ? 0x88 : 0x08;
    f[1] = d.flags;
    Put(f, 4, d.a1);
    Put(f, 10, d.a2);
    Put(f, 16, d.a3);
    // The low four bits of byte 22 are the fragment number and the rest belongs to the sequence
    // number, so a value of 1 means the second fragment of sequence 0.
    f[22] = d.fragment;
    if ((d.flags & (kToDs | kFromDs)) == (kToDs | kFromDs)) {
        f.insert(f.end(), kSource, kSource + 6);
    }
    // HT control is added only inside this branch, so kOrder on a frame without QoS sets the flag
    // but leaves the length unchanged.
    if (d.qos) {
        f.insert(f.end(), {0x00, 0x00});
        if ((d.flags & kOrder) != 0) {
            f.insert(f.end(), {0x00, 0x00, 0x00, 0x00});
        }
    }
    // The EtherType goes out high byte first: 0x888E becomes 88 8E. With the 8 payload bytes that
    // follow, a plain three-address frame is 24 + 8 + 8 = 40 bytes long.
    f.insert(f.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, UCHAR(d.etherType >> 8), UCHAR(d.etherType)});
    f.insert(f.end(), 8, 0x5A);
    return f;
}

class StationHooksTest : public StationFixture {
protected:
    void SetUp() override
    {
        StationFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the lines below could use a port that was never created.
        if (HasFatalFailure()) {
            return;
        }
        // record_ is a plain member of the test, zero-initialised and not created by the station,
        // so its lock has to be set up here before the station is given the record.
        KeInitializeSpinLock(&record_.Lock);
        std::memcpy(record_.Bssid, kAp, 6);
        std::memcpy(record_.Address, kAp, 6);
        // Unicast test frames use the proxy's own address as Address 1, so they are addressed to
        // this station whatever address the fixture's adapter reports.
        std::memcpy(own_, ProxyGetMacAddress(Port0()->Proxy), 6);
    }

    void TearDown() override
    {
        // TearDown also runs after a SetUp that failed, hence the null checks. CurrentBss must be
        // cleared before the base teardown, since it points into this test object and the station
        // does not own it.
        if (Port0() != nullptr && Station() != nullptr) {
            Station()->CurrentBss = nullptr;
            Station()->AssocState = STATION_ASSOC_NONE;
            Station()->LinkQualityIndicationsOn = FALSE;
            KeyFor(nullptr);
        }
        StationFixture::TearDown();
    }

    void Associate(ULONG state = STATION_ASSOC_ASSOCIATED)
    {
        // The record stays owned by the test. Passing another state places the station partway
        // through an association without sending any frames.
        Station()->CurrentBss = &record_;
        Station()->AssocState = state;
    }

    // A key-mapping key for Address (nullptr: none), as the slot records it.
    void KeyFor(const UCHAR *address)
    {
        PMAC_SLOT slot = &device_->MacSlots[1];  // the station port's
        // InUse and KeyMappingCount are changed together so that the slot stays consistent: one
        // key and a count of 1, or no key and a count of 0. When the key is removed, the old
        // PeerAddress stays behind with InUse clear.
        slot->Keys[KEY_MAPPING_FIRST].InUse = address != nullptr;
        if (address != nullptr) {
            std::memcpy(slot->Keys[KEY_MAPPING_FIRST].PeerAddress, address, 6);
        }
        slot->KeyMappingCount = address != nullptr ? 1 : 0;
    }

    // One exemption entry for EtherType 88-8E (action 0: an empty list).
    void Exempt(USHORT action, USHORT packetType = DOT11_EXEMPT_BOTH)
    {
        // The structure already has room for one entry, so its plain size is enough for both the
        // one-entry and the empty list.
        std::vector<UCHAR> list(sizeof(DOT11_PRIVACY_EXEMPTION_LIST), 0);
        auto *l = (PDOT11_PRIVACY_EXEMPTION_LIST)list.data();
        l->Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_PRIVACY_EXEMPTION_LIST_REVISION_1,
                     (USHORT)sizeof(DOT11_PRIVACY_EXEMPTION_LIST)};
        // With action 0 the entry below is still filled in, but both counts are 0, so the list is
        // set as empty and replaces the one from an earlier case.
        l->uNumOfEntries = l->uTotalNumOfEntries = action != 0 ? 1 : 0;
        // The EtherType is stored in network byte order: 0x8E88 on a little-endian machine lies in
        // memory as 88 8E, the same bytes as in the frame.
        l->PrivacyExemptionEntries[0] = {0x8E88, action, packetType};
        // A failure here ends only this helper; the calling test carries on with its next
        // statement.
        ASSERT_EQ(Set(OID_DOT11_PRIVACY_EXEMPTION_LIST, list).result.status, NDIS_STATUS_SUCCESS);
    }

    // Hands a chain of frames to the ReceiveFilter slot at DISPATCH_LEVEL as
    // the port receive path does; the verdict of each.
    std::vector<NDIS_STATUS> ReceiveChain(std::vector<std::vector<UCHAR>> frames, bool arrivedProtected = false)
    {
        // Both vectors get their full size before any pointer is taken. Growing them later would
        // move the elements and break the Owner, Fragments and Next links. The frames are a
        // by-value parameter, so the Data pointers stay good for the whole call.
        std::vector<RX_INDICATION> indications(frames.size());
        std::vector<RX_FRAGMENT> fragments(frames.size());
        for (size_t i = 0; i < frames.size(); i++) {
            fragments[i].Owner = &indications[i];
            fragments[i].Data = frames[i].data();
            fragments[i].Length = (ULONG)frames[i].size();
            indications[i].Fragments[0] = &fragments[i];
            indications[i].FragmentCount = 1;
            indications[i].Protected = arrivedProtected ? 1 : 0;
            // The last indication gets a null Next, which ends the chain.
            indications[i].Next = i + 1 < frames.size() ? &indications[i + 1] : nullptr;
        }
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        // EXPECT is needed here: an ASSERT cannot be used in a function that returns a value, and
        // leaving early would skip lowering the IRQL. The call's own result is success even when
        // frames are refused; refusals show only in each Status.
        EXPECT_EQ(StationReceiveFrames(Port0(), indications.data(), NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL),
                  NDIS_STATUS_SUCCESS);
        KeLowerIrql(irql);
        std::vector<NDIS_STATUS> out;
        for (const RX_INDICATION &i : indications) {
            out.push_back(i.Status);
        }
        return out;
    }

    NDIS_STATUS Receive(const std::vector<UCHAR> &frame, bool arrivedProtected = false)
    {
        // The chain holds exactly one frame, so index 0 is always present.
        return ReceiveChain({frame}, arrivedProtected)[0];
    }

    BSS_RECORD record_{};
    UCHAR own_[6] = {};
};

TEST_F(StationHooksTest, ManagementFramesAreRefusedOnlyWhenShorterThanTheirHeader)
{
    std::vector<UCHAR> action(24, 0);
    action[0] = 0xD0;
    Put(action, 4, kAdapterMac);
    std::vector<UCHAR> shortDeauth(23, 0);
    shortDeauth[0] = 0xC0;
    // A beacon has 12 bytes of fixed fields after the 24-byte header; 30 bytes hold only half of
    // them.
    std::vector<UCHAR> shortBeacon(30, 0);
    shortBeacon[0] = 0x80;
    std::vector<UCHAR> ack(10, 0);
    ack[0] = 0xD4;
    // The byte reads as a data frame, but frame control is two bytes long, so the frame is too
    // short to classify.
    std::vector<UCHAR> oneByte = {0x08};

    // All five go in one chain, with a refused frame first, so the test also shows that one
    // refusal does not stop the frames behind it from being judged.
    const std::vector<NDIS_STATUS> verdicts = ReceiveChain({shortDeauth, action, shortBeacon, ack, oneByte});
    EXPECT_EQ(verdicts[0], NDIS_STATUS_NOT_ACCEPTED) << "23-byte management frame";
    EXPECT_EQ(verdicts[1], NDIS_STATUS_SUCCESS) << "24-byte action frame";
    EXPECT_EQ(verdicts[2], NDIS_STATUS_SUCCESS) << "beacon too short for its fixed fields passes unexamined";
    EXPECT_EQ(verdicts[3], NDIS_STATUS_SUCCESS) << "control frames are not examined";
    EXPECT_EQ(verdicts[4], NDIS_STATUS_NOT_ACCEPTED) << "no frame control";

    // An indication without fragments has no header to read. Its Status starts at zero, which
    // equals NDIS_STATUS_SUCCESS, so the refusal expected below must have been written by the
    // hook.
    RX_INDICATION empty{};
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(StationReceiveFrames(Port0(), &empty, 0), NDIS_STATUS_SUCCESS);
    KeLowerIrql(irql);
    EXPECT_EQ(empty.Status, NDIS_STATUS_NOT_ACCEPTED);
}

TEST_F(StationHooksTest, OnlyABeaconWithWholeElementsReachesTheApBeaconHandling)
{
    Associate();
    // The hook's verdict is success for all three beacons, so it cannot tell whether the beacon
    // was handled. The link quality indication is the visible trace that it was.
    Station()->LinkQualityIndicationsOn = TRUE;
    // 24 header bytes and 12 of fixed fields. The element added below has its ID at 36, its length
    // at 37 and four data bytes at 38 to 41, for a total of 42. A length of 5 would need byte 42,
    // which is past the end.
    std::vector<UCHAR> beacon(36, 0);
    beacon[0] = 0x80;
    Put(beacon, 4, kBroadcast);
    Put(beacon, 10, kAp);
    Put(beacon, 16, kAp);
    beacon.insert(beacon.end(), {0x00, 0x04, 't', 'a', 'v', 'r'});
    std::vector<UCHAR> overrun = beacon;
    overrun[37] = 5;  // one byte more than the frame holds

    struct Case {
        const char *what;
        std::vector<UCHAR> frame;
        size_t indications;
    };
    // The frame cut to 36 bytes has no elements at all, which counts as whole and still reaches
    // the handling.
    const Case cases[] = {
        {"whole elements", beacon, 1},
        {"an element overruns the frame", overrun, 0},
        {"fixed fields only", std::vector<UCHAR>(beacon.begin(), beacon.begin() + 36), 1},
    };
    for (const Case &c : cases) {
        // Events pile up across calls, so they are cleared to make the count belong to this case
        // alone.
        ndis::ClearEvents();
        EXPECT_EQ(Receive(c.frame), NDIS_STATUS_SUCCESS) << c.what;
        size_t linkQuality = 0;
        for (const ndis::StatusIndicationEvent &e : EventsOf<ndis::StatusIndicationEvent>()) {
            linkQuality += e.statusCode == NDIS_STATUS_DOT11_LINK_QUALITY;
        }
        EXPECT_EQ(linkQuality, c.indications) << c.what;
    }
}

TEST_F(StationHooksTest, DataOfAnotherBssOrBeforeTheAssociationResponseIsRefused)
{
    // Safe mode leaves the privacy settings out of the decision, so a refusal here comes from the
    // BSS and association rules.
    Station()->Settings.SafeMode = TRUE;  // even where nothing else is checked
    std::memcpy(device_->MacSlots[1].Bssid, kIbss, 6);  // the IBSS the proxy joined
    DataFrame fromAp;
    fromAp.a1 = own_;
    DataFrame fragmentFromAp = fromAp;
    fragmentFromAp.fragment = 1;
    DataFrame broadcastFromAp = fromAp;
    broadcastFromAp.a1 = kBroadcast;
    DataFrame fromOther = fromAp;
    fromOther.a2 = kOtherAp;
    DataFrame toDsToAp;          // a ToDS frame's BSSID is Address 1
    toDsToAp.a1 = kAp;
    toDsToAp.a2 = kSource;
    toDsToAp.flags = kToDs;
    DataFrame fourAddress = fromAp;
    // Both DS bits make Data add a fourth address. The frame is refused although it comes from the
    // associated AP, so a matching transmitter is not enough.
    fourAddress.flags = kToDs | kFromDs;
    DataFrame inIbss;            // neither DS bit: the BSSID is Address 3
    inIbss.a1 = own_;
    inIbss.a2 = kSource;
    inIbss.a3 = kIbss;
    inIbss.flags = 0;
    DataFrame otherIbss = inIbss;
    otherIbss.a3 = kOtherAp;

    // This value is a marker for the table and never reaches the station: the loop turns it into a
    // null CurrentBss with STATION_ASSOC_NONE.
    const ULONG kNoBss = ~0u;    // no current BSS record
    const ULONG infra = dot11_BSS_type_infrastructure;
    const ULONG adhoc = dot11_BSS_type_independent;
    struct Case {
        const char *what;
        ULONG bssType;
        ULONG state;             // the association state with the current BSS, or kNoBss
        DataFrame frame;
        NDIS_STATUS expected;
    };
    const NDIS_STATUS ok = NDIS_STATUS_SUCCESS;
    const NDIS_STATUS no = NDIS_STATUS_NOT_ACCEPTED;
    // For infrastructure, the dividing line is STATION_ASSOC_ASSOC_ACCEPTED: the same AP frame is
    // refused in STATION_ASSOC_ASSOC_SENT and accepted from then on. Later fragments follow the
    // same rule, since the addresses are in every fragment's header.
    const Case cases[] = {
        {"never associated", infra, kNoBss, fromAp, no},
        {"never associated, a fragment", infra, kNoBss, fragmentFromAp, no},
        {"never associated, broadcast", infra, kNoBss, broadcastFromAp, no},
        {"never associated, ToDS", infra, kNoBss, toDsToAp, no},
        {"authenticating", infra, STATION_ASSOC_AUTH_SENT, fromAp, no},
        {"association response not yet taken", infra, STATION_ASSOC_ASSOC_SENT, fromAp, no},
        {"the same, a fragment", infra, STATION_ASSOC_ASSOC_SENT, fragmentFromAp, no},
        {"response accepted", infra, STATION_ASSOC_ASSOC_ACCEPTED, fromAp, ok},
        {"response accepted, a fragment", infra, STATION_ASSOC_ASSOC_ACCEPTED, fragmentFromAp, ok},
        {"response accepted, ToDS", infra, STATION_ASSOC_ASSOC_ACCEPTED, toDsToAp, ok},
        {"response accepted, another BSS", infra, STATION_ASSOC_ASSOC_ACCEPTED, fromOther, no},
        {"associated", infra, STATION_ASSOC_ASSOCIATED, fromAp, ok},
        {"associated, broadcast", infra, STATION_ASSOC_ASSOCIATED, broadcastFromAp, ok},
        {"associated, a fragment", infra, STATION_ASSOC_ASSOCIATED, fragmentFromAp, ok},
        {"associated, ToDS", infra, STATION_ASSOC_ASSOCIATED, toDsToAp, ok},
        {"associated, another BSS", infra, STATION_ASSOC_ASSOCIATED, fromOther, no},
        {"associated, four addresses", infra, STATION_ASSOC_ASSOCIATED, fourAddress, no},
        // Ad hoc: the IBSS's BSSID, whatever the current BSS of an earlier
        // infrastructure connection.
        {"IBSS, no current BSS", adhoc, kNoBss, inIbss, ok},
        {"IBSS, another IBSS", adhoc, kNoBss, otherIbss, no},
        {"IBSS, an AP's frame", adhoc, kNoBss, fromAp, no},
        {"IBSS, after an infrastructure association", adhoc, STATION_ASSOC_ASSOCIATED, inIbss, ok},
        {"IBSS, the earlier AP's frame", adhoc, STATION_ASSOC_ASSOCIATED, fromAp, no},
    };
    for (const Case &c : cases) {
        // All three values are set anew for each case, so the rows do not depend on their order.
        Station()->Settings.DesiredBssType = c.bssType;
        Station()->CurrentBss = c.state != kNoBss ? &record_ : nullptr;
        Station()->AssocState = c.state != kNoBss ? c.state : STATION_ASSOC_NONE;
        EXPECT_EQ(Receive(Data(c.frame)), c.expected) << c.what;
    }
    Station()->Settings.DesiredBssType = dot11_BSS_type_infrastructure;
}

TEST_F(StationHooksTest, PrivacyRulesOfTheDataFilter)
{
    Associate();
    DataFrame unicast;
    unicast.a1 = own_;
    DataFrame broadcast = unicast;
    broadcast.a1 = kBroadcast;
    DataFrame eapol = unicast;
    eapol.etherType = kEapol;
    DataFrame groupEapol = broadcast;
    groupEapol.etherType = kEapol;
    // Only the first fragment of a frame carries the LLC/SNAP header, so a later one has no
    // EtherType to match. Its row expects acceptance even with unencrypted frames excluded.
    DataFrame fragment = unicast;
    fragment.fragment = 1;
    DataFrame qosEapol = eapol;
    qosEapol.qos = true;
    DataFrame htEapol = qosEapol;
    htEapol.flags |= kOrder;
    DataFrame qosIp = unicast;
    qosIp.qos = true;
    // The Protected bit in the header is separate from the indication's Protected field. With both
    // set, the frame is refused whatever ExcludeUnencrypted says, and neither counter moves.
    DataFrame undeciphered = unicast;
    undeciphered.flags |= kProtected;

    // In this QoS frame, LLC/SNAP starts at 26 and the real EtherType, 08 00, is at 32. Bytes 30
    // and 31 are the end of the SNAP OUI, so a filter that ignored the QoS control would wrongly
    // see exempt EAPOL there.
    std::vector<UCHAR> qosWith888E = Data(qosIp);
    qosWith888E[30] = 0x88;     // where a three-address header's EtherType would be
    qosWith888E[31] = 0x8E;
    std::vector<UCHAR> amsdu = Data(qosEapol);
    amsdu[24] = 0x80;           // A-MSDU Present
    std::vector<UCHAR> noSnap = Data(eapol);
    noSnap[24] = 0x42;
    // 32 bytes are the 24-byte header plus a complete 8-byte LLC/SNAP header, the shortest form
    // accepted; 31 cuts off the last EtherType byte. Safe mode skips the privacy settings but
    // keeps this length check.
    std::vector<UCHAR> of32 = Data(unicast);
    of32.resize(32);
    std::vector<UCHAR> of31 = Data(unicast);
    of31.resize(31);

    // kNone is 0 because Exempt takes action 0 as a request for an empty list.
    enum Exemption : USHORT { kNone = 0, kAlways = DOT11_EXEMPT_ALWAYS, kNoKey = DOT11_EXEMPT_ON_KEY_MAPPING_KEY_UNAVAILABLE };
    struct Case {
        const char *what;
        std::vector<UCHAR> frame;
        bool arrivedProtected;
        bool exclude;
        bool safeMode;
        Exemption exemption;
        // The key is recorded under the AP's address, the transmitter in Address 2. This is why
        // the group EAPOL row is refused as well, though its Address 1 is broadcast.
        bool apHasKey;
        NDIS_STATUS expected;
        // Expected increases, not totals. They move only for frames dropped by the exclusion of
        // unencrypted data: in this table, the plaintext IP unicast and broadcast rows. Refusals
        // for other reasons leave both at 0.
        ULONGLONG unicastExcluded;
        ULONGLONG multicastExcluded;
    };
    const NDIS_STATUS ok = NDIS_STATUS_SUCCESS;
    const NDIS_STATUS no = NDIS_STATUS_NOT_ACCEPTED;
    // An exemption works in both directions. With kAlways, plaintext EAPOL passes despite the
    // exclusion, while the same frame arriving deciphered is refused. With kNoKey, plaintext
    // passes only until the AP has a key.
    const Case cases[] = {
        {"fragment 1, plaintext, exclude unencrypted", Data(fragment), false, true, false, kNone, false, ok, 0, 0},
        {"plaintext broadcast, exclude unencrypted", Data(broadcast), false, true, false, kNone, false, no, 0, 1},
        {"plaintext unicast, exclude unencrypted", Data(unicast), false, true, false, kNone, false, no, 1, 0},
        {"plaintext unicast, unencrypted allowed", Data(unicast), false, false, false, kNone, false, ok, 0, 0},
        {"deciphered unicast, exclude unencrypted", Data(unicast), true, true, false, kNone, false, ok, 0, 0},
        {"plaintext EAPOL, always exempt", Data(eapol), false, true, false, kAlways, false, ok, 0, 0},
        {"deciphered EAPOL, always exempt", Data(eapol), true, true, false, kAlways, false, no, 0, 0},
        {"plaintext QoS EAPOL, always exempt", Data(qosEapol), false, true, false, kAlways, false, ok, 0, 0},
        {"plaintext QoS EAPOL with HT control", Data(htEapol), false, true, false, kAlways, false, ok, 0, 0},
        {"plaintext QoS IP with 88-8E at 30-31", qosWith888E, false, true, false, kAlways, false, no, 0, 0},
        {"A-MSDU", amsdu, true, false, false, kNone, false, no, 0, 0},
        {"no LLC/SNAP header", noSnap, false, false, false, kNone, false, no, 0, 0},
        {"plaintext unicast EAPOL, AP holds a key", Data(eapol), false, true, false, kNoKey, true, no, 0, 0},
        {"plaintext group EAPOL, AP holds a key", Data(groupEapol), false, true, false, kNoKey, true, no, 0, 0},
        {"plaintext group EAPOL, no key yet", Data(groupEapol), false, true, false, kNoKey, false, ok, 0, 0},
        {"Protected bit kept: no key deciphered it", Data(undeciphered), true, true, false, kNone, false, no, 0, 0},
        {"Protected bit kept, unencrypted allowed", Data(undeciphered), true, false, false, kNone, false, no, 0, 0},
        {"safe mode, 32 bytes", of32, false, true, true, kAlways, false, ok, 0, 0},
        {"safe mode, 31 bytes", of31, false, true, true, kNone, false, no, 0, 0},
    };
    for (const Case &c : cases) {
        Station()->Settings.ExcludeUnencrypted = c.exclude;
        Station()->Settings.SafeMode = c.safeMode;
        Exempt(c.exemption);
        KeyFor(c.apHasKey ? kAp : nullptr);
        // The station's counters run on from case to case, so they are read just before the frame
        // and compared as differences.
        const ULONGLONG unicastBefore = Station()->ExcludedUnicastCount;
        const ULONGLONG multicastBefore = Station()->ExcludedMulticastCount;
        EXPECT_EQ(Receive(c.frame, c.arrivedProtected), c.expected) << c.what;
        EXPECT_EQ(Station()->ExcludedUnicastCount - unicastBefore, c.unicastExcluded) << c.what;
        EXPECT_EQ(Station()->ExcludedMulticastCount - multicastBefore, c.multicastExcluded) << c.what;
    }
}

}  // namespace
}  // namespace tavro::test
