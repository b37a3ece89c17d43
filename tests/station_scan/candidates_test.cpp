// Connection candidates picked from the BSS list: the SSID of hidden
// networks, the settings, privacy and freshness tests, the order by link
// quality, the 32-entry limit and the references the build takes.
#include <gtest/gtest.h>

#include <cstring>

#include "station/station_candidates.h"
#include "station/station_registry.h"
#include "station/station_scan.h"
#include "station/station_type.h"
#include "tests/bss_list/bss_fixture.h"

namespace tavro::test {
namespace {

// Bits of the capability field in beacons and probe responses. A network with WEP or RSN sets
// both, an open one only the first.
constexpr USHORT kEss = 0x0001;
constexpr USHORT kPrivacy = 0x0010;

// An RSN element: version 1, CCMP group and pairwise, the AKM suite and
// the capabilities given.
Ie Rsn(UCHAR akm, UCHAR capabilities = 0)
{
    // 48 is the RSN element's id. The 20 bytes are version 2, group suite 4, count and pairwise
    // suite 6, count and AKM suite 6, capabilities 2. Only the low capability byte can be chosen;
    // its bit 0 announces preauthentication.
    return {48, {1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, akm, capabilities, 0}};
}
Ie RsnPsk() { return Rsn(2); }

class CandidatesTest : public BssListFixture {
protected:
    // An open network unless a test says otherwise.
    void SetUp() override
    {
        // The base fixture has to run first, because Sta() reaches the station through the
        // adapter's first virtual port.
        BssListFixture::SetUp();
        Sta()->Settings.AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
        Sta()->Settings.UnicastCipher = DOT11_CIPHER_ALGO_NONE;
    }

    PSTATION_CONTEXT Sta() { return (PSTATION_CONTEXT)adapter_.VirtualPorts[0]->TypeContext; }

    // The length is stored without a terminator. An empty name sets the length to 0, which means
    // no particular SSID is wanted.
    void DesireSsid(const std::string &name)
    {
        Sta()->Settings.DesiredSsid.uSSIDLength = (ULONG)name.size();
        std::memcpy(Sta()->Settings.DesiredSsid.ucSSID, name.data(), name.size());
    }

    // A beacon or probe response of transmitter n with the rates and channel.
    BssFrame Frame(unsigned n, std::vector<Ie> elements, USHORT capability = kEss, UCHAR subtype = kBeacon)
    {
        BssFrame f;
        f.subtype = subtype;
        // Transmitter and BSSID are the same address, as for an access point, so MacOf(n) finds
        // the record as well as the candidate.
        f.transmitter = MacOf(n);
        f.bssid = MacOf(n);
        f.capability = capability;
        // The rates and channel 6 are added behind the test's own elements. The vector was passed
        // by value, so the caller's list doesn't grow when it is used for a second frame.
        elements.push_back(Rates());
        elements.push_back(Ds(6));
        f.elements = Serialize(elements);
        return f;
    }

    // The record must exist already, so the frame has to be delivered first. The quality is
    // written under the record's lock. A missing record ends only this helper, though the test is
    // still marked as failed.
    void SetQuality(const Mac &address, ULONG quality)
    {
        PBSS_RECORD r = RecordOf(address).record;
        ASSERT_NE(r, nullptr);
        KIRQL irql;
        KeAcquireSpinLock(&r->Lock, &irql);
        r->LinkQuality = quality;
        KeReleaseSpinLock(&r->Lock, irql);
    }

    // Builds the list and returns the candidates' addresses, giving their
    // references back after checking that each holds one.
    std::vector<Mac> Build(BOOLEAN penaltyLimited = FALSE, NDIS_STATUS expected = NDIS_STATUS_SUCCESS)
    {
        EXPECT_EQ(StationCandidatesBuild(Sta(), penaltyLimited), expected);
        std::vector<Mac> out;
        for (ULONG i = 0; i < Sta()->Candidates.Count; i++) {
            PBSS_RECORD r = Sta()->Candidates.Records[i];
            Mac m;
            std::memcpy(m.data(), r->Address, 6);
            out.push_back(m);
            // One reference belongs to the BSS list and one to the candidate list. The latter is
            // given back at once, so that the next build again finds a count of 1.
            EXPECT_EQ(r->RefCount, 2) << "the list's and the build's";
            InterlockedDecrement(&r->RefCount);
        }
        // The count goes back to 0 together with the references, so the station is not left with
        // entries that no longer hold their records.
        Sta()->Candidates.Count = 0;
        return out;
    }
};

TEST_F(CandidatesTest, HiddenNetworksAreKnownByTheirProbeResponse)
{
    // An SSID element of five zero bytes hides the name but keeps the length of "tavro".
    const std::vector<Ie> zeros = {{0, Bytes(5, 0)}};
    const struct {
        const char *name;
        std::vector<Ie> beacon;         // SSID elements of the beacon
        bool probe;                     // a probe response naming "tavro" follows
        std::string desired;
        bool candidate;
        // A separate mark is needed for nothing, because an SSID of zero bytes is a result too:
        // without a probe response the five zeros are reported as the name. A beacon with no SSID
        // element gives nothing even after a probe response that names the network.
        std::string known;              // what StationCandidateSsid gives, "-" for nothing
    } cases[] = {
        {"5 zero bytes, probe names it", zeros, true, "tavro", true, "tavro"},
        {"5 zero bytes, no probe", zeros, false, "tavro", false, std::string(5, '\0')},
        {"empty SSID, probe names it", {Ssid("")}, true, "tavro", true, "tavro"},
        {"no SSID element, probe names it", {}, true, "tavro", false, "-"},
        {"no SSID element, nothing desired", {}, false, "", true, "-"},
        {"other SSID", {Ssid("other")}, false, "tavro", false, "other"},
        {"desired SSID", {Ssid("tavro")}, false, "tavro", true, "tavro"},
        {"longer SSID", {Ssid("tavro2")}, false, "tavro", false, "tavro2"},
    };
    // A new transmitter for each case keeps its record apart from those of the cases before.
    unsigned n = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Mac address = MacOf(n);
        Deliver(Frame(n, c.beacon));
        if (c.probe) {
            Deliver(Frame(n, {Ssid("tavro")}, kEss, kProbeResponse));
        }
        DesireSsid(c.desired);
        const std::vector<Mac> got = Build();
        EXPECT_EQ(std::count(got.begin(), got.end(), address), c.candidate ? 1 : 0);

        PBSS_RECORD r = RecordOf(address).record;
        DOT11_SSID ssid;
        KIRQL irql;
        // StationCandidateSsid is called with the record's lock held, and the name is copied into
        // a local structure, so it can be compared after the release.
        KeAcquireSpinLock(&r->Lock, &irql);
        const BOOLEAN known = StationCandidateSsid(r, &ssid);
        KeReleaseSpinLock(&r->Lock, irql);
        EXPECT_EQ(known != FALSE, c.known != "-");
        if (known) {
            // The string is built with its length, since one of the names consists of zero bytes
            // and would otherwise come out empty.
            EXPECT_EQ(std::string((const char *)ssid.ucSSID, ssid.uSSIDLength), c.known);
        }
        // Empties the list so that the next case starts without this record. The pointer r must
        // not be used after this.
        AdapterBssListFlush(&adapter_, adapter_.ControlPort);
        n++;
    }
}

TEST_F(CandidatesTest, SettingsDecideWhichBssMayBeJoined)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough, since the lambdas capture nothing and work only on
        // the settings they are given.
        void (*set)(STATION_SETTINGS &s);
        bool candidate;
    };
    const Case cases[] = {
        {"defaults", [](STATION_SETTINGS &) {}, true},
        {"exclude all", [](STATION_SETTINGS &s) { s.ExcludeAll = TRUE; }, false},
        {"its address excluded",
         [](STATION_SETTINGS &s) {
             // The address is in the second slot with a count of 2, so the search has to go past
             // the first entry to find it.
             std::memcpy(s.ExcludedMacList[1], MacOf(7).data(), 6);
             s.ExcludedMacCount = 2;
         },
         false},
        {"another BSSID desired",
         [](STATION_SETTINGS &s) {
             s.AnyBssid = FALSE;
             std::memcpy(s.DesiredBssidList[0], MacOf(8).data(), 6);
         },
         false},
        {"its BSSID desired second",
         [](STATION_SETTINGS &s) {
             // Without AnyBssid the list decides. BSS 7 is only in the second slot, so a
             // comparison with the first entry alone would refuse it.
             s.AnyBssid = FALSE;
             std::memcpy(s.DesiredBssidList[0], MacOf(8).data(), 6);
             std::memcpy(s.DesiredBssidList[1], MacOf(7).data(), 6);
             s.DesiredBssidCount = 2;
         },
         true},
        {"independent BSS desired", [](STATION_SETTINGS &s) { s.DesiredBssType = dot11_BSS_type_independent; },
         false},
    };
    Deliver(Frame(7, {Ssid("tavro")}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the change of the case before. The case's own change has to come last, or the
        // defaults would overwrite it.
        StationSetDefaults(Sta());
        Sta()->Settings.AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
        c.set(Sta()->Settings);
        EXPECT_EQ(Build().size(), c.candidate ? 1u : 0u);
    }
}

TEST_F(CandidatesTest, PrivacyFollowsTheCipherAndTheSecurityElement)
{
    struct Case {
        const char *name;
        ULONG auth;
        ULONG cipher;
        BOOLEAN excludeUnencrypted;
        std::vector<bool> expected;     // open BSS, WEP BSS, WPA2-PSK BSS
    };
    // Without a cipher, a BSS with the privacy bit is refused. With WEP the RSN element of BSS 3
    // is no obstacle, and the open BSS depends on ExcludeUnencrypted alone. With WPA2-PSK the BSS
    // must have a matching RSN element, which BSS 2 lacks. WPA-PSK finds nothing, as none of the
    // three carries a WPA element.
    const Case cases[] = {
        {"open, no cipher", DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE, FALSE, {true, false, false}},
        {"WEP, unencrypted allowed", DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_WEP, FALSE, {true, true, true}},
        {"WEP, unencrypted excluded", DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP, TRUE,
         {false, true, true}},
        {"WPA2-PSK with CCMP", DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, TRUE, {false, false, true}},
        {"WPA-PSK with CCMP", DOT11_AUTH_ALGO_WPA_PSK, DOT11_CIPHER_ALGO_CCMP, TRUE, {false, false, false}},
    };
    Deliver(Frame(1, {Ssid("tavro")}));
    Deliver(Frame(2, {Ssid("tavro")}, kEss | kPrivacy));
    Deliver(Frame(3, {Ssid("tavro"), RsnPsk()}, kEss | kPrivacy));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        STATION_SETTINGS &s = Sta()->Settings;
        s.AuthAlgorithm = c.auth;
        s.UnicastCipher = c.cipher;
        s.ExcludeUnencrypted = c.excludeUnencrypted;
        // The group cipher of an RSN element is looked up among the enabled multicast ciphers, so
        // this list has to follow the case's cipher too.
        s.MulticastCiphers[0] = c.cipher;
        s.MulticastCipherCount = 1;
        s.GroupCipher = c.cipher;
        const std::vector<Mac> got = Build();
        for (unsigned i = 0; i < 3; i++) {
            EXPECT_EQ(std::count(got.begin(), got.end(), MacOf(i + 1)) == 1, c.expected[i]) << "BSS " << i + 1;
        }
    }
}

TEST_F(CandidatesTest, BestLinkQualityFirstAndEqualOnesKeepTheirTurn)
{
    const ULONG qualities[] = {40, 70, 70, 55};
    for (unsigned i = 0; i < 4; i++) {
        Deliver(Frame(i + 1, {Ssid("tavro")}));
        SetQuality(MacOf(i + 1), qualities[i]);
    }
    // Sorted by falling quality this is 70, 70, 55, 40. BSS 2 and 3 are equal and keep the order
    // in which the list gives them, so 2 stays ahead of 3.
    EXPECT_EQ(Build(), (std::vector<Mac>{MacOf(2), MacOf(3), MacOf(4), MacOf(1)}));
}

TEST_F(CandidatesTest, FreshnessAndPenaltyLimitTheRoamSearch)
{
    Deliver(Frame(1, {Ssid("tavro")}));             // heard before the last scan started
    // This puts BSS 1 one second before the scan start set below, while the other three are heard
    // after it.
    Age(1);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    Sta()->LastScanStart = now.QuadPart;
    Deliver(Frame(2, {Ssid("tavro")}));
    Deliver(Frame(3, {Ssid("tavro")}));
    Deliver(Frame(4, {Ssid("tavro")}));
    // A penalty equal to the maximum is still accepted and one more is not, so BSS 3 stays and BSS
    // 4 drops out.
    RecordOf(MacOf(3)).record->Penalty = BSS_RECORD_PENALTY_MAX;
    RecordOf(MacOf(4)).record->Penalty = BSS_RECORD_PENALTY_MAX + 1;

    // The limited search loses BSS 1 because it was not heard since the scan started, and BSS 4
    // because of its penalty.
    EXPECT_EQ(Build(TRUE), (std::vector<Mac>{MacOf(2), MacOf(3)}));
    // Without the limit only age counts: BSSEntryExpireTime, 75 s by default.
    EXPECT_EQ(Build(FALSE).size(), 4u);
    // The expiry time is in units of 100 ns, so dividing by 10,000,000 gives seconds: 750,000,000
    // becomes 75. BSS 2 to 4 are then exactly at the limit and still count, while BSS 1 is a
    // second older and drops out.
    Age(Sta()->RegParams->BSSEntryExpireTime / 10'000'000);
    EXPECT_EQ(Build(FALSE), (std::vector<Mac>{MacOf(2), MacOf(3), MacOf(4)}));
}

TEST_F(CandidatesTest, AtMost32InListOrderAndNoneBeingDeleted)
{
    for (unsigned i = 1; i <= 40; i++) {
        Deliver(Frame(i, {Ssid("tavro")}));
    }
    // The expected result is read from the BSS list itself. All 40 frames are alike apart from the
    // address, so no quality difference changes the order, and the first 32 records must be the
    // ones taken.
    std::vector<Mac> first32;
    for (const RecordView &v : Records()) {
        if (first32.size() < 32) {
            first32.push_back(v.address);
        }
    }
    EXPECT_EQ(Build(), first32);

    // A record whose list reference is gone is on its way out.
    PBSS_RECORD leaving = RecordOf(first32[5]).record;
    // The count falls from 1 to 0 while the record is still in the list. The build must pass over
    // it and not revive it with a new reference. The 33rd record then moves up, so there are still
    // 32 candidates.
    InterlockedDecrement(&leaving->RefCount);
    const std::vector<Mac> got = Build();
    // Gives the list its reference back, so that later cleanup finds the count it expects.
    InterlockedIncrement(&leaving->RefCount);
    EXPECT_EQ(got.size(), 32u);
    EXPECT_EQ(std::count(got.begin(), got.end(), first32[5]), 0);
}

TEST_F(CandidatesTest, PmkidCandidatesAreTheBestThreeAndNeverReachNdis)
{
    STATION_SETTINGS &s = Sta()->Settings;
    s.AuthAlgorithm = DOT11_AUTH_ALGO_RSNA;
    s.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
    s.ExcludeUnencrypted = TRUE;
    s.MulticastCiphers[0] = DOT11_CIPHER_ALGO_CCMP;
    s.MulticastCipherCount = 1;
    KIRQL irql;
    // Both states are changed together under the station's lock, so nobody can see a connected
    // station that isn't associated.
    KeAcquireSpinLock(&Sta()->Lock, &irql);
    Sta()->ConnState = STATION_CONN_CONNECTED;
    Sta()->AssocState = STATION_ASSOC_ASSOCIATED;
    KeReleaseSpinLock(&Sta()->Lock, irql);
    LARGE_INTEGER now;
    NdisGetCurrentSystemTime(&now);
    // Set before the beacons are delivered, so that they count as heard since the last scan.
    Sta()->LastScanStart = now.QuadPart;

    const ULONG qualities[] = {10, 80, 60, 70};
    for (unsigned i = 0; i < 4; i++) {
        // Only the second BSS, i == 1, sets capability bit 0. It must come back as flag 1 in that
        // BSS's entry and as 0 in the others.
        Deliver(Frame(i + 1, {Ssid("tavro"), Rsn(1, i == 1 ? 1 : 0)}, kEss | kPrivacy));
        SetQuality(MacOf(i + 1), qualities[i]);
    }
    auto stored = [&] {
        std::vector<std::pair<Mac, ULONG>> out;
        for (ULONG i = 0; i < Sta()->PmkidCandidateCount; i++) {
            Mac m;
            std::memcpy(m.data(), Sta()->PmkidCandidates[i].BSSID, 6);
            out.push_back({m, Sta()->PmkidCandidates[i].uFlags});
        }
        return out;
    };
    // Drops the events of the setup, so the check at the end covers only what follows from here.
    ndis::ClearEvents();
    StationPmkidCandidatesUpdate(Sta());
    using Stored = std::vector<std::pair<Mac, ULONG>>;
    // Of 80, 70, 60 and 10 the best three are kept, in that order, and BSS 1 is left out.
    EXPECT_EQ(stored(), (Stored{{MacOf(2), 1}, {MacOf(4), 0}, {MacOf(3), 0}}));
    // The update uses the candidate list only for its own work: afterwards it is empty and each
    // record is back to the list's one reference.
    EXPECT_EQ(Sta()->Candidates.Count, 0u);
    for (const RecordView &v : Records()) {
        EXPECT_EQ(v.refCount, 1) << "the references went back";
    }

    // A better BSS counts only once 120 s have passed.
    Deliver(Frame(5, {Ssid("tavro"), Rsn(1)}, kEss | kPrivacy));
    SetQuality(MacOf(5), 90);
    StationPmkidCandidatesUpdate(Sta());
    EXPECT_EQ(stored().size(), 3u);
    EXPECT_EQ(stored()[0].first, MacOf(2));
    Age(120);
    // The records have aged by 120 s as well, so every BSS is heard again and given its quality
    // once more before the next update.
    const ULONG again[] = {10, 80, 60, 70, 90};
    for (unsigned i = 0; i < 5; i++) {
        Deliver(Frame(i + 1, {Ssid("tavro"), Rsn(1, i == 1 ? 1 : 0)}, kEss | kPrivacy));
        SetQuality(MacOf(i + 1), again[i]);
    }
    NdisGetCurrentSystemTime(&now);
    // The time is taken after the deliveries here. One unit of 100 ns less puts the scan start
    // just before the beacons, which then count as fresh.
    Sta()->LastScanStart = now.QuadPart - 1;
    StationPmkidCandidatesUpdate(Sta());
    // BSS 5 with 90 now leads, 2 and 4 move down, and BSS 3 with 60 no longer fits into the three
    // places.
    EXPECT_EQ(stored(), (Stored{{MacOf(5), 0}, {MacOf(2), 1}, {MacOf(4), 0}}));

    for (const auto &e : EventsOf<ndis::StatusIndicationEvent>()) {
        EXPECT_NE(e.statusCode, NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST);
    }
    // The connection was only set by hand, so the states are put back before the fixture takes the
    // port down.
    KeAcquireSpinLock(&Sta()->Lock, &irql);
    Sta()->ConnState = STATION_CONN_IDLE;
    Sta()->AssocState = STATION_ASSOC_NONE;
    KeReleaseSpinLock(&Sta()->Lock, irql);
}

TEST_F(CandidatesTest, DesiredPhyListAnyAllowsEveryRealId)
{
    const struct {
        std::vector<ULONG> list;
        ULONG id;
        bool allowed;
    } cases[] = {
        {{DOT11_PHY_ID_ANY}, 0, true},         {{DOT11_PHY_ID_ANY}, 7, true},
        {{DOT11_PHY_ID_ANY}, DOT11_PHY_ID_ANY, false}, {{DOT11_PHY_ID_ANY}, 0x80000000u, false},
        {{2, 1}, 1, true},                     {{2, 1}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        STATION_SETTINGS &s = Sta()->Settings;
        // Only this many entries count, so a shorter list hides what a longer one of an earlier
        // case left behind it.
        s.DesiredPhyCount = (ULONG)c.list.size();
        std::copy(c.list.begin(), c.list.end(), s.DesiredPhyList);
        EXPECT_EQ(StationPhyIdAllowed(Sta(), c.id) != FALSE, c.allowed);
    }
}

}  // namespace
}  // namespace tavro::test
