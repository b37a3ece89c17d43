// The station's authentication and cipher policy: which algorithm each BSS
// type allows, which ciphers go with each algorithm, and the defaults chosen
// at start, after an algorithm or type change and after a reset.
#include "station_fixture.h"

#include "station/station_oid.h"

namespace tavro::test {
namespace {

// Checks the station's policy at two levels: the predicates that say whether an algorithm or
// cipher is allowed, and the defaults that appear after a change made through OIDs. The predicate
// tests use tables of plain numbers and leave the stored ciphers alone. The defaults test is a
// sequence in which each step starts from the state left by the one before, and it ends with a
// reset. Expected answers are built as bytes, so both the order and the length of a cipher list
// count.
enum : ULONG { OPEN = 1, SHARED = 2, WPA = 3, WPA_PSK = 4, WPA_NONE = 5, RSNA = 6, RSNA_PSK = 7 };
// WEP at 0x101 is the general identifier, separate from the 40-bit and 104-bit kinds, so the
// tables list the three individually.
enum : ULONG { NONE = 0, WEP40 = 1, TKIP = 2, CCMP = 4, WEP104 = 5, WEP = 0x101, USE_GROUP = 0x100 };

class StationPolicyTest : public StationFixture {};

TEST_F(StationPolicyTest, AlgorithmsByBssType)
{
    struct Case {
        ULONG auth;
        bool infrastructure, independent;
    };
    // Open system and RSNA-PSK are the two allowed in both types. The last two rows, 0 and
    // 0x80000000, are values outside the named algorithms and must be refused rather than fall
    // through to a default.
    const Case cases[] = {
        {OPEN, true, true},      {SHARED, true, false},   {WPA, true, false},      {WPA_PSK, true, false},
        {RSNA, true, false},     {RSNA_PSK, true, true},  {WPA_NONE, false, false}, {0, false, false},
        {0x80000000u, false, false},
    };
    PSTATION_CONTEXT station = Station();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.auth);
        // The type is written straight into the settings, because setting it through the OID would
        // also choose a new algorithm and new ciphers.
        station->Settings.DesiredBssType = dot11_BSS_type_infrastructure;
        EXPECT_EQ(StationAuthAlgorithmAllowed(station, c.auth), c.infrastructure);
        station->Settings.DesiredBssType = dot11_BSS_type_independent;
        EXPECT_EQ(StationAuthAlgorithmAllowed(station, c.auth), c.independent);
    }
    // Puts back the infrastructure type, since the loop leaves the independent one behind.
    station->Settings.DesiredBssType = dot11_BSS_type_infrastructure;
}

TEST_F(StationPolicyTest, CiphersByAlgorithm)
{
    struct Case {
        ULONG auth, cipher;
        bool unicast, multicast;
    };
    // RSNA with WEP40 or WEP104 is where the two answers differ: such a cipher may protect group
    // traffic in a mixed network but not the station's own unicast traffic. The general WEP
    // identifier is refused for both under RSNA, though open system accepts it.
    const Case cases[] = {
        {OPEN, NONE, true, true},       {OPEN, WEP40, true, true},       {OPEN, WEP104, true, true},
        {OPEN, WEP, true, true},        {OPEN, TKIP, false, false},      {OPEN, CCMP, false, false},
        {SHARED, NONE, false, false},   {SHARED, WEP40, true, true},     {SHARED, WEP, true, true},
        {SHARED, CCMP, false, false},   {WPA, TKIP, true, true},         {WPA_PSK, CCMP, true, true},
        {RSNA, WEP40, false, true},     {RSNA, WEP104, false, true},     {RSNA, WEP, false, false},
        {RSNA, NONE, false, false},     {RSNA_PSK, CCMP, true, true},    {RSNA_PSK, USE_GROUP, false, false},
        {WPA_NONE, NONE, false, false}, {WPA_NONE, CCMP, false, false},
    };
    for (const Case &c : cases) {
        // A failure is labelled with both numbers; 6/5, for example, is RSNA with WEP104.
        SCOPED_TRACE(std::to_string(c.auth) + "/" + std::to_string(c.cipher));
        EXPECT_EQ(StationUnicastCipherAllowed(Station(), c.auth, c.cipher), c.unicast);
        EXPECT_EQ(StationMulticastCipherAllowed(Station(), c.auth, c.cipher), c.multicast);
    }
}

// The header size stays at 16, the size of the structure with one entry, however many ciphers
// follow. Four ciphers give 12 + 4 * 4 = 28 bytes under a header that still says 16.
std::vector<UCHAR> CipherList(std::vector<ULONG> ciphers)
{
    std::vector<UCHAR> out = ListHead(16, (ULONG)ciphers.size(), (ULONG)ciphers.size());
    for (ULONG c : ciphers) {
        out = Cat({out, Le32(c)});
    }
    return out;
}

TEST_F(StationPolicyTest, DefaultsAfterEachChange)
{
    struct Case {
        const char *name;
        NDIS_OID oid;                   // the change, 0 for none
        std::vector<UCHAR> data;
        ULONG auth, unicast;
        std::vector<ULONG> multicast;
        ULONG group;
    };
    // The order of the rows matters. "Open system in the independent type" relies on the row
    // before it having set that type, and "infrastructure again" shows that a type change discards
    // the open-system choice and returns to RSNA.
    const Case cases[] = {
        {"at start", 0, {}, RSNA, CCMP, {CCMP, TKIP, WEP104, WEP40}, NONE},
        {"open system", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OneAlgorithm(OPEN), OPEN, WEP,
         {WEP, WEP104, WEP40, NONE}, NONE},
        {"shared key", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OneAlgorithm(SHARED), SHARED, WEP,
         {WEP, WEP104, WEP40}, NONE},
        {"WPA-PSK", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OneAlgorithm(WPA_PSK), WPA_PSK, CCMP,
         {CCMP, TKIP, WEP104, WEP40}, NONE},
        {"independent type", OID_DOT11_DESIRED_BSS_TYPE, Le32(2), RSNA_PSK, CCMP, {CCMP}, CCMP},
        {"open system in the independent type", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, OneAlgorithm(OPEN), OPEN,
         WEP, {WEP, WEP104, WEP40, NONE}, NONE},
        {"infrastructure again", OID_DOT11_DESIRED_BSS_TYPE, Le32(1), RSNA, CCMP, {CCMP, TKIP, WEP104, WEP40}, NONE},
        {"independent type before the reset", OID_DOT11_DESIRED_BSS_TYPE, Le32(2), RSNA_PSK, CCMP, {CCMP}, CCMP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.oid != 0) {
            ASSERT_EQ(Set(c.oid, c.data).result.status, NDIS_STATUS_SUCCESS);
        }
        EXPECT_EQ(Query(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, Fill(16)).buffer, OneAlgorithm(c.auth));
        EXPECT_EQ(Query(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, Fill(16)).buffer, OneAlgorithm(c.unicast));
        // The buffer has exactly the size of the expected answer, so a longer list would not fit
        // and a shorter one would leave fill bytes that break the comparison.
        EXPECT_EQ(Query(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, Fill(12 + 4 * c.multicast.size())).buffer,
                  CipherList(c.multicast));
        // A group cipher is fixed in advance only where the multicast list has a single entry, as
        // with CCMP in the independent type. With several candidates it stays at none.
        EXPECT_EQ(Station()->Settings.GroupCipher, c.group);
    }

    // A reset returns to infrastructure with its defaults.
    DOT11_RESET_REQUEST reset{};
    // The last row left the independent type with RSNA-PSK, so the infrastructure type and RSNA
    // read back below can come only from this reset.
    reset.dot11ResetType = dot11_reset_type_phy_and_mac;
    std::vector<UCHAR> input(sizeof(reset));
    std::memcpy(input.data(), &reset, sizeof(reset));
    ASSERT_EQ(Method(OID_DOT11_RESET_REQUEST, input, 12).result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Query(OID_DOT11_DESIRED_BSS_TYPE, Fill(4)).buffer, Le32(1));
    EXPECT_EQ(Query(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, Fill(16)).buffer, OneAlgorithm(RSNA));
    EXPECT_EQ(Query(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, Fill(16)).buffer, OneAlgorithm(CCMP));
    EXPECT_EQ(Query(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, Fill(28)).buffer,
              CipherList({CCMP, TKIP, WEP104, WEP40}));
    EXPECT_EQ(Station()->Settings.GroupCipher, NONE);
}

}  // namespace
}  // namespace tavro::test
