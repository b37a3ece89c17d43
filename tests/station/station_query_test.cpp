// Station queries through the OID path, each buffer pre-filled with 0xCC:
// exact, one byte short and larger, with the counts the station reports,
// the bytes it wrote and the bytes it left alone or zeroed.
#include "station_fixture.h"

#include "port/port_oid.h"
#include "station/station_oid.h"

namespace tavro::test {
namespace {

// The auth and cipher constants by name.
enum : ULONG { OPEN = 1, SHARED = 2, WPA = 3, WPA_PSK = 4, RSNA = 6, RSNA_PSK = 7 };
enum : ULONG { NONE = 0, WEP40 = 1, TKIP = 2, CCMP = 4, WEP104 = 5, WEP = 0x101 };

// Lays out a pair list as the station should return it: a 12-byte head, then 8 bytes for each
// pair, authentication first. Fifteen pairs give 12 + 15 * 8 = 132 bytes, the BytesNeeded of the
// unicast row in kQueries.
std::vector<UCHAR> Pairs(std::initializer_list<std::pair<ULONG, ULONG>> pairs)
{
    // The 20 in the header is the head plus one 8-byte entry and stays the same however many pairs
    // follow. The number of pairs goes into both count fields, which marks the list as complete.
    std::vector<UCHAR> out = ListHead(20, (ULONG)pairs.size(), (ULONG)pairs.size());
    for (const auto &[auth, cipher] : pairs) {
        out = Cat({out, Le32(auth), Le32(cipher)});
    }
    return out;
}

// The order of the pairs matters, because the tests compare the answer byte for byte.
const std::vector<UCHAR> kInfraUnicast = Pairs({{OPEN, NONE}, {OPEN, WEP40}, {SHARED, WEP40}, {OPEN, WEP104},
                                                {SHARED, WEP104}, {OPEN, WEP}, {SHARED, WEP}, {WPA, TKIP},
                                                {WPA_PSK, TKIP}, {RSNA, TKIP}, {RSNA_PSK, TKIP}, {WPA, CCMP},
                                                {WPA_PSK, CCMP}, {RSNA, CCMP}, {RSNA_PSK, CCMP}});
// Differs from the unicast list in that the WPA and RSNA algorithms are also paired with WEP40 and
// WEP104. The 23 pairs make 12 + 23 * 8 = 196 bytes.
const std::vector<UCHAR> kInfraMulticast = Pairs(
    {{OPEN, NONE},   {OPEN, WEP40},    {SHARED, WEP40}, {WPA, WEP40},     {WPA_PSK, WEP40},  {RSNA, WEP40},
     {RSNA_PSK, WEP40}, {OPEN, WEP104}, {SHARED, WEP104}, {WPA, WEP104},  {WPA_PSK, WEP104}, {RSNA, WEP104},
     {RSNA_PSK, WEP104}, {OPEN, WEP},   {SHARED, WEP},   {WPA, TKIP},     {WPA_PSK, TKIP},   {RSNA, TKIP},
     {RSNA_PSK, TKIP}, {WPA, CCMP},     {WPA_PSK, CCMP}, {RSNA, CCMP},    {RSNA_PSK, CCMP}});
// Expected for unicast and multicast alike once the desired BSS type is 2: no shared key, and
// RSNA_PSK with CCMP as the only pair beyond open authentication.
const std::vector<UCHAR> kAdhocPairs = Pairs({{OPEN, NONE}, {OPEN, WEP40}, {OPEN, WEP104}, {OPEN, WEP},
                                              {RSNA_PSK, CCMP}});

struct QueryCase {
    const char *name;
    NDIS_OID oid;
    ULONG minimum;                      // the rule table's minimum length
    std::vector<UCHAR> answer;          // what the exact buffer holds up to BytesWritten
    // Also expected when a list is cut short. Rows with a plain value report 0, while list rows
    // report the full size, such as 12 + 36 = 48 for the SSID list.
    ULONG needed;                       // BytesNeeded when it fits
    bool zeroesBuffer;                  // the rest of a larger buffer is zeroed, not left alone
    // Lengths tried besides the three derived ones. The value 12 leaves room for the list head
    // alone, where one byte short would still hold part of an entry.
    std::vector<ULONG> extraLengths = {};
};

// The answers are the defaults of a station on which nothing has been set. The table must stay
// below the pair lists: its rows copy them, and dynamic initialization within one source file
// follows the order of definition.
const QueryCase kQueries[] = {
    {"packet filter", OID_GEN_CURRENT_PACKET_FILTER, 4, Le32(0), 0, false},
    {"ATIM window", OID_DOT11_ATIM_WINDOW, 4, Le32(100), 0, false},
    {"auto configuration", OID_DOT11_AUTO_CONFIG_ENABLED, 4, Le32(3), 0, false},
    {"power management level", OID_DOT11_POWER_MGMT_REQUEST, 4, Le32(0), 0, false},
    {"desired SSID list: one entry of length 0", OID_DOT11_DESIRED_SSID_LIST, 12,
     Cat({ListHead(48, 1, 1), Fill(36, 0)}), 48, true},
    {"excluded addresses: none", OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, 12, ListHead(20, 0, 0), 12, true},
    {"desired BSSIDs: the broadcast address", OID_DOT11_DESIRED_BSSID_LIST, 12,
     Cat({ListHead(20, 1, 1), Broadcast()}), 18, true, {12}},
    {"desired BSS type", OID_DOT11_DESIRED_BSS_TYPE, 4, Le32(1), 0, false},
    {"exclude unencrypted", OID_DOT11_EXCLUDE_UNENCRYPTED, 1, Bytes({0}), 0, false},
    {"privacy exemptions before any set", OID_DOT11_PRIVACY_EXEMPTION_LIST, 12, ListHead(20, 0, 0), 12, true},
    {"authentication algorithm, also in 12 bytes", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 12,
     OneAlgorithm(RSNA), 16, true, {12}},
    {"infrastructure unicast pairs", OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, 12, kInfraUnicast, 132, true},
    {"unicast cipher", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 12, OneAlgorithm(CCMP), 16, true},
    {"infrastructure multicast pairs", OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR, 12, kInfraMulticast, 196, true},
    {"multicast ciphers", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 12,
     Cat({ListHead(16, 4, 4), Le32(CCMP), Le32(TKIP), Le32(WEP104), Le32(WEP40)}), 28, true},
    {"default key id", OID_DOT11_CIPHER_DEFAULT_KEY_ID, 4, Le32(0), 0, false},
    {"association information: no AP", OID_DOT11_ENUM_ASSOCIATION_INFO, 344, Cat({ListHead(344, 0, 0), Le32(0)}),
     16, true},
    {"unicast use group", OID_DOT11_UNICAST_USE_GROUP_ENABLED, 1, Bytes({1}), 0, false},
    {"hardware PHY state", OID_DOT11_HARDWARE_PHY_STATE, 1, Bytes({1}), 0, false},
    {"desired PHYs: any", OID_DOT11_DESIRED_PHY_LIST, 12, Cat({ListHead(16, 1, 1), Le32(0xFFFFFFFF)}), 16, true},
    {"current PHY id", OID_DOT11_CURRENT_PHY_ID, 4, Le32(0), 0, false},
    {"media streaming", OID_DOT11_MEDIA_STREAMING_ENABLED, 1, Bytes({0}), 0, false},
    {"unreachable detection threshold", OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, 4, Le32(2000), 0, false},
    {"active PHY", OID_DOT11_ACTIVE_PHY_LIST, 16, Cat({ListHead(16, 1, 1), Le32(0xFFFFFFFF)}), 16, true},
    {"extensible-station capability", OID_DOT11_EXTSTA_CAPABILITY, 44,
     Cat({Header(0x80, 1, 44), Le32(4), Le32(8), Le32(4), Le32(4), Le32(32), Le32(32), Le32(4), Le32(0), Le32(3),
          Le32(32)}),
     0, false},
    {"IBSS parameters without elements", OID_DOT11_IBSS_PARAMS, 16,
     Cat({Header(0x80, 1, 16), Le32(0), Le32(16), Le32(0)}), 16, true},
    {"safe mode", OID_DOT11_SAFE_MODE_ENABLED, 1, Bytes({3}), 0, false},
    {"hidden network", OID_DOT11_HIDDEN_NETWORK_ENABLED, 1, Bytes({0}), 0, false},
    {"association parameters without elements", OID_DOT11_ASSOCIATION_PARAMS, 20,
     Cat({Header(0x80, 1, 20), Fill(8, 0), Le32(20), Le32(0)}), 20, true},
    {"the unnamed safe-mode OID", OID_STATION_0E0101A0, 1, Bytes({3}), 0, false},
    {"PMKIDs: none", OID_DOT11_PMKID_LIST, 12, ListHead(40, 0, 0), 12, true},
};

class StationQueryTest : public StationFixture {};

TEST_F(StationQueryTest, EveryRowExactOneShortAndLarger)
{
    for (const QueryCase &c : kQueries) {
        // The minimum can exceed the answer: association information writes 16 bytes but demands
        // 344, so its exact length is 344.
        const ULONG exact = std::max<ULONG>((ULONG)c.answer.size(), c.minimum);
        std::vector<ULONG> lengths = {exact, exact - 1, exact + 8};
        lengths.insert(lengths.end(), c.extraLengths.begin(), c.extraLengths.end());
        for (ULONG length : lengths) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(length) + " bytes");
            // An exact length of 0 would wrap to 0xFFFFFFFF when 1 is subtracted, which is no
            // usable buffer size.
            if (length == (ULONG)-1) {
                continue;
            }
            OidCall call = QueryFilled(c.oid, length);
            ASSERT_TRUE(call.result.completed);
            // The minimum has to be tested first. At 343 bytes the association row is refused
            // although its 16-byte answer would fit, and a 3-byte packet filter is refused here
            // too, not treated as a shortened list.
            if (length < c.minimum) {
                // Refused by the rule table before the station sees it.
                EXPECT_EQ(call.result.status, NDIS_STATUS_BUFFER_OVERFLOW);
                EXPECT_EQ(call.result.bytesWritten, 0u);
                // The total size is not reported at this stage, only the minimum from the table.
                EXPECT_EQ(call.result.bytesNeeded, c.minimum);
                EXPECT_EQ(call.buffer, Fill(length));
            } else if (length < c.answer.size()) {
                // The list rule: zeroed, the header and the total, no entry.
                EXPECT_EQ(call.result.status, NDIS_STATUS_BUFFER_OVERFLOW);
                // Only the head counts as written, even though the whole buffer has been zeroed.
                // For the BSSID list in 17 bytes that means 12 written and 18 needed.
                EXPECT_EQ(call.result.bytesWritten, 12u);
                EXPECT_EQ(call.result.bytesNeeded, c.needed);
                std::vector<UCHAR> expected = Fill(length, 0);
                // Copies the 4-byte header and the total at offset 8, leaving the count of entries
                // present at offset 4 as zero. This relies on a minimum of at least 12 in each row
                // whose answer is longer than its minimum.
                std::copy(c.answer.begin(), c.answer.begin() + 4, expected.begin());
                std::copy(c.answer.begin() + 8, c.answer.begin() + 12, expected.begin() + 8);
                EXPECT_EQ(call.buffer, expected);
            } else {
                EXPECT_EQ(call.result.status, NDIS_STATUS_SUCCESS);
                EXPECT_EQ(call.result.bytesWritten, c.answer.size());
                EXPECT_EQ(call.result.bytesNeeded, c.needed);
                EXPECT_EQ(std::vector<UCHAR>(call.buffer.begin(), call.buffer.begin() + c.answer.size()), c.answer);
                // Checks the tail behind the answer. The packet filter in 12 bytes must keep its
                // last 8 bytes of pre-fill, while association information in 344 bytes must have
                // 328 zeros after its answer.
                EXPECT_EQ(std::vector<UCHAR>(call.buffer.begin() + c.answer.size(), call.buffer.end()),
                          Fill(length - c.answer.size(), c.zeroesBuffer ? 0 : kFill));
            }
        }
    }
}

// The OIDs the station leaves to the common handler get its answer.
TEST_F(StationQueryTest, OidsTheStationDoesNotOwnReachTheCommonHandler)
{
    // The expected result comes from calling the common handler directly, so the test holds no
    // copy of its answers. Both calls need the same length and the same pre-fill, or bytes that
    // neither one writes would differ.
    for (NDIS_OID oid : {OID_GEN_TRANSMIT_QUEUE_LENGTH, OID_DOT11_DATA_RATE_MAPPING_TABLE}) {
        SCOPED_TRACE(oid);
        OidCall call = QueryFilled(oid, 512);
        std::vector<UCHAR> common = Fill(512);
        ULONG written = 0, needed = 0;
        NDIS_STATUS status = PortQueryInformation(Port0(), oid, common.data(), 512, &written, &needed);
        // Without this check the comparison would also pass if both paths merely rejected the OID.
        EXPECT_NE(call.result.status, NDIS_STATUS_NOT_RECOGNIZED);
        EXPECT_EQ(call.result.status, status);
        EXPECT_EQ(call.result.bytesWritten, written);
        EXPECT_EQ(call.buffer, common);
    }
}

TEST_F(StationQueryTest, StatisticsReportTheWholeBlockWithTheExcludedCounters)
{
    // The bytes within each counter all differ, so a swapped, shifted or truncated counter shows
    // up in the comparison. They are written straight into the station, without any traffic.
    Station()->ExcludedUnicastCount = 0x1122334455667788ull;
    Station()->ExcludedMulticastCount = 0x0102030405060708ull;
    for (ULONG length : {400u, 399u, 408u}) {
        SCOPED_TRACE(length);
        OidCall call = QueryFilled(OID_DOT11_STATISTICS, length);
        if (length < 400) {
            EXPECT_EQ(call.result.status, NDIS_STATUS_BUFFER_OVERFLOW);
            EXPECT_EQ(call.result.bytesNeeded, 400u);
            continue;
        }
        ASSERT_EQ(call.result.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(call.result.bytesWritten, 400u);
        // Starts from zeros so that the comparison also proves the other counters are 0 and, at
        // 408 bytes, that the 8 bytes past the block are cleared.
        std::vector<UCHAR> expected = Fill(length, 0);
        const std::vector<UCHAR> header = Header(0x80, 1, 400);
        std::copy(header.begin(), header.end(), expected.begin());
        ULONGLONG unicast = Station()->ExcludedUnicastCount, multicast = Station()->ExcludedMulticastCount;
        // The two counters sit at offsets 64 and 176 of the block.
        std::memcpy(&expected[64], &unicast, 8);
        std::memcpy(&expected[176], &multicast, 8);
        EXPECT_EQ(call.buffer, expected);
    }
}

// The pair lists follow the desired BSS type.
TEST_F(StationQueryTest, PairListsOfTheIndependentType)
{
    // Must succeed before the queries, as the station would otherwise still answer with the
    // infrastructure lists.
    ASSERT_EQ(Set(OID_DOT11_DESIRED_BSS_TYPE, Le32(2)).result.status, NDIS_STATUS_SUCCESS);
    for (NDIS_OID oid : {OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, OID_DOT11_SUPPORTED_MULTICAST_ALGORITHM_PAIR}) {
        // Leaves 8 bytes beyond the 52 of five pairs. The infrastructure lists, at 132 and 196
        // bytes, would not fit and would fail the status check.
        OidCall call = QueryFilled(oid, 60);
        EXPECT_EQ(call.result.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(call.result.bytesWritten, 52u);
        EXPECT_EQ(std::vector<UCHAR>(call.buffer.begin(), call.buffer.begin() + 52), kAdhocPairs);
    }
}

}  // namespace
}  // namespace tavro::test
