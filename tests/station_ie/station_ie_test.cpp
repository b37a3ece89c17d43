// The station's security elements, the privacy match, the rate intersection
// and the PHY lookup, on a started station port and a BSS record that holds
// a beacon body.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "port/bss_list.h"
#include "station/station_ie.h"
#include "station/station_type.h"
#include "tests/port_objects/port_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

// This address goes into both the Address and the Bssid of the fixture's record, while kOtherBssid
// stands for a BSS the record doesn't describe. A PMKID cached for kOtherBssid must therefore not
// match.
const UCHAR kApBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kOtherBssid[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
const Bytes kPmkid = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Joins the parts in order. An empty part adds nothing, so elements, bare headers and a PMKID can
// be mixed freely in one call.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// RSN element bodies and whole elements the APs of the cases carry.
const Bytes kRsnTkipGroup = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x01, 0x00, 0x00, 0x0F,
                             0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};
// The length 2 covers the version alone, so this element is well formed but names no group suite.
const Bytes kRsnNoGroup = {0x30, 0x02, 0x01, 0x00};
// The length 4 covers the version and only two of the four bytes of the group suite, so the suite
// breaks off inside its OUI.
const Bytes kRsnCutInGroup = {0x30, 0x04, 0x01, 0x00, 0x00, 0x0F};
// The length 0x16 is 22: OUI and type 4, version 2, group suite 4, then a count of 2 and a suite
// of 4 for the pairwise cipher and the same again for the AKM. The element has no capabilities
// field.
const Bytes kWpaTkip = {0xDD, 0x16, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02,
                        0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02};
// The length 6 is the four bytes of OUI and type plus the version. The element is recognised as
// WPA but has no group suite.
const Bytes kWpaNoGroup = {0xDD, 0x06, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00};
const Bytes kSsid = {0x00, 0x03, 'a', 'p', '1'};
const Bytes kRates = {0x01, 0x02, 0x82, 0x84};

class StationIeTest : public PortFixture {
protected:
    void SetUp() override
    {
        PortFixture::SetUp();
        port_ = StartedPort(PORT_TYPE_STATION);
        ASSERT_NE(port_, nullptr);
        station_ = (PSTATION_CONTEXT)port_->TypeContext;
        // The record is built by hand and is not in a BSS list. Zeroing comes before the lock's
        // initialisation, which it would otherwise wipe out.
        std::memset(&bss_, 0, sizeof(bss_));
        KeInitializeSpinLock(&bss_.Lock);
        std::memcpy(bss_.Bssid, kApBssid, 6);
        std::memcpy(bss_.Address, kApBssid, 6);
    }

    // The record holds a beacon body with these elements.
    void SetElements(const Bytes &elements)
    {
        // The 12 zero bytes take the place of a beacon's fixed fields: timestamp 8, interval 2,
        // capability 2. The record's pointers lead into body_, so body_ must not be resized
        // afterwards except through this method, which sets all four fields again.
        body_.assign(12, 0);
        body_.insert(body_.end(), elements.begin(), elements.end());
        bss_.BeaconBody = body_.data();
        bss_.BeaconBodyLength = (ULONG)body_.size();
        bss_.Elements = body_.data() + 12;
        bss_.ElementsLength = (ULONG)elements.size();
    }

    // Appends one entry at PmkidCount and then raises the count. The tests that zero the settings
    // also reset the count, so the next entry lands in slot 0 again.
    void CachePmkid(const UCHAR *bssid)
    {
        PSTATION_SETTINGS s = &station_->Settings;
        std::memcpy(s->PmkidCache[s->PmkidCount].BSSID, bssid, 6);
        std::memcpy(s->PmkidCache[s->PmkidCount].PMKID, kPmkid.data(), 16);
        s->PmkidCount++;
    }

    PPORT port_ = nullptr;
    PSTATION_CONTEXT station_ = nullptr;
    BSS_RECORD bss_;
    Bytes body_;
};

// ---- The association request's element ----------------------------------------------

struct AssocCase {
    const char *name;
    Bytes elements;
    DOT11_AUTH_ALGORITHM auth;
    DOT11_CIPHER_ALGORITHM unicast;
    std::vector<const UCHAR *> pmkidFor;    // BSSIDs with a cache entry
    // The bytes offered to the writer. The cases at 22 and 21 sit on either side of the RSN
    // element's size, and 39 and 25 are one byte short of 40 and 26.
    USHORT room;
    NDIS_STATUS status;
    Bytes written;                          // empty: nothing written, cursor and room unchanged
    DOT11_CIPHER_ALGORITHM groupAfter;      // the station's group cipher afterwards
};

// The group suite is the AP's TKIP, the pairwise suite is the station's CCMP and AKM type 1 stands
// for RSNA. With two zero capability bytes the body is 20 bytes (0x14) and the whole element 22.
const Bytes kRsnaCcmpWithTkipGroup = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x01, 0x00, 0x00,
                                      0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x01, 0x00, 0x00};
// Differs from the element above only in the AKM type, 2 for the pre-shared key.
const Bytes kRsnaPskCcmpWithTkipGroup = {0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x01, 0x00, 0x00,
                                         0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00};

// With a PMKID the body grows from 20 to 38 bytes (0x26): two for the count and 16 for the PMKID,
// so 40 with the header. The failures have different statuses: no element of the wanted kind gives
// STATUS_UNSUCCESSFUL, an element without a complete group suite gives NDIS_STATUS_INVALID_DATA,
// and too little room gives STATUS_BUFFER_TOO_SMALL. In all of these the station keeps its old
// group cipher.
const AssocCase kAssocCases[] = {
    {"rsna with a cached pmkid for the ap writes 40 bytes", Concat({kSsid, kRsnTkipGroup, kRates}),
     DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_CCMP, {kApBssid}, 255, NDIS_STATUS_SUCCESS,
     Concat({{0x30, 0x26}, Bytes(kRsnaCcmpWithTkipGroup.begin() + 2, kRsnaCcmpWithTkipGroup.end()), {0x01, 0x00},
             kPmkid}),
     DOT11_CIPHER_ALGO_TKIP},
    {"rsna with a pmkid cached for another bss writes 22 bytes", Concat({kSsid, kRsnTkipGroup}),
     DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_CCMP, {kOtherBssid}, 255, NDIS_STATUS_SUCCESS, kRsnaCcmpWithTkipGroup,
     DOT11_CIPHER_ALGO_TKIP},
    {"rsna psk ignores a cached pmkid", Concat({kSsid, kRsnTkipGroup}), DOT11_AUTH_ALGO_RSNA_PSK,
     DOT11_CIPHER_ALGO_CCMP, {kApBssid}, 255, NDIS_STATUS_SUCCESS, kRsnaPskCcmpWithTkipGroup, DOT11_CIPHER_ALGO_TKIP},
    {"rsna psk in exactly 22 bytes", kRsnTkipGroup, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, {}, 22,
     NDIS_STATUS_SUCCESS, kRsnaPskCcmpWithTkipGroup, DOT11_CIPHER_ALGO_TKIP},
    {"wpa writes 26 bytes behind the wpa oui", Concat({kSsid, kWpaTkip}), DOT11_AUTH_ALGO_WPA_PSK,
     DOT11_CIPHER_ALGO_TKIP, {}, 255, NDIS_STATUS_SUCCESS,
     {0xDD, 0x18, 0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01,
      0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x00, 0x00},
     DOT11_CIPHER_ALGO_TKIP},
    {"rsn in 21 bytes is too small", kRsnTkipGroup, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, {}, 21,
     STATUS_BUFFER_TOO_SMALL, {}, DOT11_CIPHER_ALGO_CCMP},
    {"rsn with a pmkid in 39 bytes is too small", kRsnTkipGroup, DOT11_AUTH_ALGO_RSNA, DOT11_CIPHER_ALGO_CCMP,
     {kApBssid}, 39, STATUS_BUFFER_TOO_SMALL, {}, DOT11_CIPHER_ALGO_CCMP},
    {"wpa in 25 bytes is too small", kWpaTkip, DOT11_AUTH_ALGO_WPA, DOT11_CIPHER_ALGO_TKIP, {}, 25,
     STATUS_BUFFER_TOO_SMALL, {}, DOT11_CIPHER_ALGO_CCMP},
    {"rsn element without a group suite is refused", Concat({kSsid, kRsnNoGroup}), DOT11_AUTH_ALGO_RSNA_PSK,
     DOT11_CIPHER_ALGO_CCMP, {}, 255, NDIS_STATUS_INVALID_DATA, {}, DOT11_CIPHER_ALGO_CCMP},
    {"wpa element without a group suite is refused", kWpaNoGroup, DOT11_AUTH_ALGO_WPA, DOT11_CIPHER_ALGO_TKIP, {},
     255, NDIS_STATUS_INVALID_DATA, {}, DOT11_CIPHER_ALGO_CCMP},
    {"rsn element cut inside the group suite", kRsnCutInGroup, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, {},
     255, NDIS_STATUS_INVALID_DATA, {}, DOT11_CIPHER_ALGO_CCMP},
    {"no rsn element", Concat({kSsid, kWpaTkip}), DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, {}, 255,
     STATUS_UNSUCCESSFUL, {}, DOT11_CIPHER_ALGO_CCMP},
    {"no wpa element", Concat({kSsid, kRsnTkipGroup}), DOT11_AUTH_ALGO_WPA, DOT11_CIPHER_ALGO_TKIP, {}, 255,
     STATUS_UNSUCCESSFUL, {}, DOT11_CIPHER_ALGO_CCMP},
};

TEST_F(StationIeTest, AssociationSecurityElement)
{
    for (const AssocCase &c : kAssocCases) {
        SCOPED_TRACE(c.name);
        SetElements(c.elements);
        // Without this the PMKID entries of earlier cases would stay in the cache, and a case that
        // expects 22 bytes could find one for the AP.
        std::memset(&station_->Settings, 0, sizeof(station_->Settings));
        station_->Settings.AuthAlgorithm = c.auth;
        station_->Settings.UnicastCipher = c.unicast;
        // The start value differs from the TKIP group the AP elements carry, so a group cipher
        // taken from the AP shows as a change and a failed call shows as none.
        station_->Settings.GroupCipher = DOT11_CIPHER_ALGO_CCMP;
        for (const UCHAR *bssid : c.pmkidFor) {
            CachePmkid(bssid);
        }
        // The filler 0xEE marks bytes nobody wrote. The longest element of the table has 40 bytes,
        // so at least 24 filler bytes remain behind it.
        Bytes out(64, 0xEE);
        PUCHAR cursor = out.data();
        USHORT room = c.room;

        EXPECT_EQ(StationWriteAssocSecurityIe(station_, &bss_, &cursor, &room), c.status);
        EXPECT_EQ(cursor - out.data(), (long)c.written.size());
        // Cursor and room must move together by the size of the element. A failing case has an
        // empty element, so both must keep their values.
        EXPECT_EQ(room, c.room - c.written.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.written.size()), c.written);
        // Nothing may be written behind the element. For a failing case this covers all 64 bytes,
        // which rules out a half-written element.
        EXPECT_EQ(Bytes(out.begin() + c.written.size(), out.end()), Bytes(64 - c.written.size(), 0xEE));
        EXPECT_EQ(station_->Settings.GroupCipher, c.groupAfter);
    }
}

// No BSS record is passed here: the group suite comes from the station's own settings instead of
// an AP's element. The element takes 22 of the 30 bytes offered, which leaves 8, and the last two
// filler bytes stay as they were.
TEST_F(StationIeTest, IbssRsnElementCarriesTheStationsSuites)
{
    station_->Settings.GroupCipher = DOT11_CIPHER_ALGO_CCMP;
    station_->Settings.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
    station_->Settings.AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
    Bytes out(24, 0xEE);
    PUCHAR cursor = out.data();
    USHORT room = 30;

    EXPECT_EQ(StationWriteIbssRsnIe(station_, &cursor, &room), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(cursor - out.data(), 22);
    EXPECT_EQ(room, 8);
    EXPECT_EQ(out, (Bytes{0x30, 0x14, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                          0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x00, 0x00, 0xEE, 0xEE}));
}

// ---- Rates -----------------------------------------------------------------------------

struct RatesCase {
    const char *name;
    // The AP's side, as whole elements with id and length. The next field is the station's side as
    // bare rate bytes.
    Bytes elements;
    Bytes station;
    NDIS_STATUS status;
    Bytes after;
};

// Rates are compared without the top bit, and a kept rate stays as the station wrote it: 0x82
// matches the AP's 0x02 and remains 0x82. In the first case 0x0B and 0x16 are both dropped in a
// row, so a rate that moves into a freed slot has to be tested as well. No common rate empties the
// set, but a missing supported rates element fails and leaves the set alone.
const RatesCase kRatesCases[] = {
    {"basic flag ignored and unmatched rates dropped", {0x01, 0x02, 0x02, 0x04}, {0x82, 0x84, 0x0B, 0x16},
     NDIS_STATUS_SUCCESS, {0x82, 0x84}},
    {"the last rate fills a dropped one and is examined", {0x01, 0x02, 0x82, 0x84}, {0x02, 0x0C, 0x04},
     NDIS_STATUS_SUCCESS, {0x02, 0x04}},
    {"extended supported rates count", {0x01, 0x01, 0x02, 0x32, 0x01, 0x6C}, {0x6C, 0x30}, NDIS_STATUS_SUCCESS,
     {0x6C}},
    {"no common rate fails", {0x01, 0x01, 0x82}, {0x0C, 0x12}, STATUS_UNSUCCESSFUL, {}},
    {"no supported rates element", {0x00, 0x00}, {0x02, 0x04}, STATUS_UNSUCCESSFUL, {0x02, 0x04}},
};

TEST_F(StationIeTest, IntersectRates)
{
    for (const RatesCase &c : kRatesCases) {
        SCOPED_TRACE(c.name);
        SetElements(c.elements);
        DOT11_RATE_SET set{};
        set.uRateSetLength = (ULONG)c.station.size();
        std::memcpy(set.ucRateSet, c.station.data(), c.station.size());

        EXPECT_EQ(StationIntersectRates(&bss_, &set), c.status);
        // Only the first uRateSetLength bytes count. What the call leaves behind them in the array
        // is not checked.
        EXPECT_EQ(Bytes(set.ucRateSet, set.ucRateSet + set.uRateSetLength), c.after);
    }
}

// ---- The privacy match -------------------------------------------------------------------

struct CheckCase {
    const char *name;
    Bytes body;                             // RSN element body
    DOT11_BSS_TYPE bssType;
    // The group ciphers the station has enabled, in order. The AP's group cipher may match at any
    // position.
    std::vector<DOT11_CIPHER_ALGORITHM> multicast;
    bool match;
};

// Version 1, group CCMP, pairwise {TKIP, CCMP}, AKM {PSK}.
const Bytes kTwoPairwise = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x02, 0x00, 0x00, 0x0F, 0xAC, 0x02,
                            0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02};
// Version 1, group CCMP, pairwise {CCMP}, AKM {PSK}.
const Bytes kOneEach = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F,
                        0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02};

// Adds what may follow the AKM list: two capability bytes, a little-endian count of 1 and the
// 16-byte PMKID, 20 bytes in all.
Bytes WithPmkid(const Bytes &body)
{
    return Concat({body, {0x00, 0x00, 0x01, 0x00}, kPmkid});
}

// Works on its own copy, so the shared constant stays intact. In kOneEach index 0 is the low byte
// of the version, 5 the group suite's type, 11 the pairwise suite's type and 17 the AKM's type.
Bytes Patched(Bytes body, size_t at, UCHAR value)
{
    body[at] = value;
    return body;
}

// The same body can match for one BSS type and not for the other. An infrastructure AP may offer
// several pairwise suites, of which the station needs one, and may carry a PMKID; for an
// independent BSS either of these prevents the match. The patched bodies change one byte each, so
// only one condition fails at a time.
const CheckCase kCheckCases[] = {
    {"infrastructure two pairwise suites one enabled", kTwoPairwise, dot11_BSS_type_infrastructure,
     {DOT11_CIPHER_ALGO_CCMP}, true},
    {"version 2", Patched(kOneEach, 0, 2), dot11_BSS_type_infrastructure, {DOT11_CIPHER_ALGO_CCMP}, false},
    {"independent two pairwise suites", kTwoPairwise, dot11_BSS_type_independent, {DOT11_CIPHER_ALGO_CCMP}, false},
    {"independent one of each", kOneEach, dot11_BSS_type_independent, {DOT11_CIPHER_ALGO_CCMP}, true},
    {"independent with a pmkid", WithPmkid(kOneEach), dot11_BSS_type_independent, {DOT11_CIPHER_ALGO_CCMP}, false},
    {"infrastructure with a pmkid", WithPmkid(kOneEach), dot11_BSS_type_infrastructure, {DOT11_CIPHER_ALGO_CCMP},
     true},
    {"no group suite", {0x01, 0x00}, dot11_BSS_type_infrastructure, {DOT11_CIPHER_ALGO_CCMP}, false},
    {"group cipher not enabled", Patched(kOneEach, 5, 0x02), dot11_BSS_type_infrastructure,
     {DOT11_CIPHER_ALGO_CCMP}, false},
    {"group cipher second of the enabled", Patched(kOneEach, 5, 0x02), dot11_BSS_type_infrastructure,
     {DOT11_CIPHER_ALGO_CCMP, DOT11_CIPHER_ALGO_TKIP}, true},
    {"unicast cipher not offered", Patched(kOneEach, 11, 0x02), dot11_BSS_type_infrastructure,
     {DOT11_CIPHER_ALGO_CCMP}, false},
    {"algorithm not offered", Patched(kOneEach, 17, 0x01), dot11_BSS_type_infrastructure, {DOT11_CIPHER_ALGO_CCMP},
     false},
};

TEST_F(StationIeTest, CheckRsnElement)
{
    for (const CheckCase &c : kCheckCases) {
        SCOPED_TRACE(c.name);
        RSN_IE_INFO info;
        // Even the bodies with version 2 or without a group suite must parse, because it is the
        // check below that has to refuse them. If parsing fails, the assertion ends the whole
        // test, since info would have no usable content.
        ASSERT_EQ(Dot11ParseRsnIe(c.body.data(), DOT11_OUI_RSN, (UCHAR)c.body.size(), &info), NDIS_STATUS_SUCCESS);
        // This also sets MulticastCipherCount back to 0, which the loop below relies on as it
        // appends.
        std::memset(&station_->Settings, 0, sizeof(station_->Settings));
        station_->Settings.DesiredBssType = c.bssType;
        station_->Settings.AuthAlgorithm = DOT11_AUTH_ALGO_RSNA_PSK;
        station_->Settings.UnicastCipher = DOT11_CIPHER_ALGO_CCMP;
        for (DOT11_CIPHER_ALGORITHM m : c.multicast) {
            station_->Settings.MulticastCiphers[station_->Settings.MulticastCipherCount++] = m;
        }

        EXPECT_EQ(StationCheckRsnIe(station_, &info) != FALSE, c.match);
    }
}

// Id 0 is a valid answer, so a type the device lacks needs a value of its own,
// STATION_PHY_ID_NONE. A caller must compare with that value and not test for zero.
TEST_F(StationIeTest, PhyTypeToIdKnowsOnlyTheDevicesTypes)
{
    EXPECT_EQ(StationPhyTypeToId(station_, dot11_phy_type_ofdm), 0u);
    EXPECT_EQ(StationPhyTypeToId(station_, dot11_phy_type_erp), STATION_PHY_ID_NONE);
    EXPECT_EQ(StationPhyTypeToId(station_, dot11_phy_type_hrdsss), STATION_PHY_ID_NONE);
}

}  // namespace
