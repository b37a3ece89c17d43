// The common port OID handler through the test host, on port 0 (a station
// port whose own handler falls back to it): every query with its answer,
// BytesWritten and BytesNeeded, and every set with BytesRead and
// BytesNeeded. Query buffers start as 0xCC, so a byte the handler reports
// but does not write, or writes beyond what it reports, shows.
#include <functional>

#include "tests/oid/oid_fixture.h"

using namespace tavro;
using namespace tavro::oidtest;

namespace {

// Runs two tables of requests through the test host and compares what comes back with what each
// row expects. A query row gives the buffer length to offer and a function that builds the whole
// expected buffer, since the address rows depend on a MAC address known only at run time. A set
// row gives the bytes to send. In the query rows, Fill with a length alone stands for bytes the
// handler leaves untouched. Each test walks its table in order within one fixture, so a row runs
// after those above it.
std::vector<UCHAR> Header(UCHAR type, UCHAR revision, USHORT size)
{
    // The size goes out low byte first, so 512 (0x0200) becomes 0x00, 0x02.
    return {type, revision, UCHAR(size), UCHAR(size >> 8)};
}

// One query and its expected outcome. length is the size of the buffer offered, which several rows
// make larger than the answer to see what happens to the tail, and two make too small.
struct QueryCase {
    const char *name;
    NDIS_OID oid;
    ULONG length;
    NDIS_STATUS status;
    // needed is not only for failures: the short query for frames sent expects 0 written and 4
    // needed with an overflow status, while the supported PHY types succeed with 12 in both.
    UINT written, needed;
    // The whole buffer afterwards, given the MAC address of the general
    // attributes.
    std::function<std::vector<UCHAR>(const std::vector<UCHAR> &mac)> buffer;
};

// Passing the expression through a function with a declared return type makes each ANSWER lambda
// return a vector of UCHAR, whatever form the expression takes.
std::vector<UCHAR> Same(std::vector<UCHAR> v)
{
    return v;
}

// Wraps a fixed answer in the signature that the buffer field expects. The expression is evaluated
// when the row is checked, not when the table is built, and the cast keeps the unused mac from
// raising a warning. Commas in the expression must sit inside parentheses, as in Cat({Le32(0),
// Fill(2)}); braces alone would not stop the preprocessor from splitting the argument.
#define ANSWER(expr) [](const std::vector<UCHAR> &mac) { (void)mac; return Same(expr); }

// Each expected buffer must come to exactly length bytes, as the whole buffer is compared. For the
// lookahead that is 4 bytes of answer and 2 untouched ones, 6 in all; for the operational rate set
// a count of 8, the eight rates and 120 zeros make 4 + 8 + 120 = 132. Where the tail is expected
// as zeros and not as untouched bytes, the row says so with an explicit value: interrupt
// moderation has 12 bytes written of 16 and ends in Fill(4, 0).
const QueryCase kQueries[] = {
    {"packet filter", OID_GEN_CURRENT_PACKET_FILTER, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"lookahead", OID_GEN_CURRENT_LOOKAHEAD, 6, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Cat({Le32(0), Fill(2)}))},
    {"hardware status", OID_GEN_HARDWARE_STATUS, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"maximum frame size", OID_GEN_MAXIMUM_FRAME_SIZE, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(2318))},
    {"transmit block size", OID_GEN_TRANSMIT_BLOCK_SIZE, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(2342))},
    {"receive block size", OID_GEN_RECEIVE_BLOCK_SIZE, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(2342))},
    {"maximum total size", OID_GEN_MAXIMUM_TOTAL_SIZE, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(2342))},
    {"transmit buffer space", OID_GEN_TRANSMIT_BUFFER_SPACE, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"receive buffer space", OID_GEN_RECEIVE_BUFFER_SPACE, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"vendor id", OID_GEN_VENDOR_ID, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0x221A0100))},
    {"vendor description", OID_GEN_VENDOR_DESCRIPTION, 8, NDIS_STATUS_SUCCESS, 0, 0, ANSWER(Fill(8))},
    {"driver version", OID_GEN_VENDOR_DRIVER_VERSION, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0x00010000))},
    {"supported GUIDs", OID_GEN_SUPPORTED_GUIDS, 4, NDIS_STATUS_SUCCESS, 0, 0, ANSWER(Fill(4))},
    {"transmit queue length", OID_GEN_TRANSMIT_QUEUE_LENGTH, 4, STATUS_NOT_SUPPORTED, 0, 0, ANSWER(Fill(4))},
    {"interrupt moderation", OID_GEN_INTERRUPT_MODERATION, 16, NDIS_STATUS_SUCCESS, 12, 0,
     ANSWER(Cat({Header(0x80, 1, 12), Le32(0), Le32(0), Fill(4, 0)}))},
    {"link parameters", OID_GEN_LINK_PARAMETERS, 36, NDIS_STATUS_SUCCESS, 32, 0,
     ANSWER(Cat({Header(0x80, 1, 32), Fill(32, 0)}))},
    {"frames sent", OID_GEN_XMIT_OK, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(2000))},
    {"frames received", OID_GEN_RCV_OK, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(2000))},
    {"frames sent, short", OID_GEN_XMIT_OK, 3, NDIS_STATUS_BUFFER_OVERFLOW, 0, 4, ANSWER(Fill(3))},
    {"statistics", OID_GEN_STATISTICS, 152, NDIS_STATUS_SUCCESS, 152, 0,
     ANSWER(Cat({Header(0x80, 1, 152), Le32(0x430), Fill(144, 0)}))},
    {"statistics, short", OID_GEN_STATISTICS, 100, NDIS_STATUS_BUFFER_OVERFLOW, 0, 152, ANSWER(Fill(100))},
    {"802.3 current address", OID_802_3_CURRENT_ADDRESS, 8, NDIS_STATUS_SUCCESS, 6, 0,
     [](const std::vector<UCHAR> &mac) { return Cat({mac, Fill(2)}); }},
    {"current address", OID_DOT11_CURRENT_ADDRESS, 6, NDIS_STATUS_SUCCESS, 6, 0,
     [](const std::vector<UCHAR> &mac) { return mac; }},
    {"MAC address", OID_DOT11_MAC_ADDRESS, 6, NDIS_STATUS_SUCCESS, 6, 0,
     [](const std::vector<UCHAR> &mac) { return mac; }},
    {"station id", OID_DOT11_STATION_ID, 6, NDIS_STATUS_SUCCESS, 6, 0,
     [](const std::vector<UCHAR> &mac) { return mac; }},
    {"permanent address", OID_DOT11_PERMANENT_ADDRESS, 6, NDIS_STATUS_SUCCESS, 6, 0,
     [](const std::vector<UCHAR> &mac) { return mac; }},
    {"802.3 multicast list", OID_802_3_MULTICAST_LIST, 12, NDIS_STATUS_SUCCESS, 0, 0, ANSWER(Fill(12))},
    {"multicast list", OID_DOT11_MULTICAST_LIST, 12, NDIS_STATUS_SUCCESS, 0, 0, ANSWER(Fill(12))},
    {"maximum list size", OID_DOT11_MAXIMUM_LIST_SIZE, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(32))},
    {"current operation mode", OID_DOT11_CURRENT_OPERATION_MODE, 8, NDIS_STATUS_SUCCESS, 8, 0,
     ANSWER(Cat({Le32(0), Le32(4)}))},
    {"operation mode capability", OID_DOT11_OPERATION_MODE_CAPABILITY, 24, NDIS_STATUS_SUCCESS, 24, 0,
     ANSWER(Cat({Fill(20, 0), Le32(4)}))},
    {"optional capability", OID_DOT11_OPTIONAL_CAPABILITY, 8, NDIS_STATUS_SUCCESS, 8, 0, ANSWER(Fill(8, 0))},
    {"current optional capability", OID_DOT11_CURRENT_OPTIONAL_CAPABILITY, 8, NDIS_STATUS_SUCCESS, 8, 0,
     ANSWER(Fill(8, 0))},
    {"NIC power state", OID_DOT11_NIC_POWER_STATE, 1, NDIS_STATUS_SUCCESS, 1, 0, ANSWER(Fill(1, 1))},
    {"MPDU maximum length", OID_DOT11_MPDU_MAX_LENGTH, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"beacon period", OID_DOT11_BEACON_PERIOD, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"RTS threshold", OID_DOT11_RTS_THRESHOLD, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"short retry limit", OID_DOT11_SHORT_RETRY_LIMIT, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"long retry limit", OID_DOT11_LONG_RETRY_LIMIT, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"fragmentation threshold", OID_DOT11_FRAGMENTATION_THRESHOLD, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"regulatory domain", OID_DOT11_CURRENT_REG_DOMAIN, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"current frequency", OID_DOT11_CURRENT_FREQUENCY, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"frequency bands", OID_DOT11_FREQUENCY_BANDS_SUPPORTED, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"transmit power level", OID_DOT11_CURRENT_TX_POWER_LEVEL, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"temperature type", OID_DOT11_TEMP_TYPE, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"diversity support", OID_DOT11_DIVERSITY_SUPPORT, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"transmit MSDU lifetime", OID_DOT11_MAX_TRANSMIT_MSDU_LIFETIME, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"receive lifetime", OID_DOT11_MAX_RECEIVE_LIFETIME, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"RF usage", OID_DOT11_RF_USAGE, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(0))},
    {"CF pollable", OID_DOT11_CF_POLLABLE, 2, NDIS_STATUS_SUCCESS, 1, 0, ANSWER(Cat({Fill(1, 0), Fill(1)}))},
    {"multi-domain implemented", OID_DOT11_MULTI_DOMAIN_CAPABILITY_IMPLEMENTED, 1, NDIS_STATUS_SUCCESS, 1, 0,
     ANSWER(Fill(1, 0))},
    {"multi-domain enabled", OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, 1, NDIS_STATUS_SUCCESS, 1, 0,
     ANSWER(Fill(1, 0))},
    {"country string", OID_DOT11_COUNTRY_STRING, 4, NDIS_STATUS_SUCCESS, 3, 0, ANSWER(Cat({Fill(3, 0), Fill(1)}))},
    {"operational rate set", OID_DOT11_OPERATIONAL_RATE_SET, 132, NDIS_STATUS_SUCCESS, 132, 132,
     ANSWER(Cat({Le32(8), {2, 4, 11, 22, 12, 18, 24, 36}, Fill(120, 0)}))},
    {"supported data rates", OID_DOT11_SUPPORTED_DATA_RATES_VALUE, 512, NDIS_STATUS_SUCCESS, 510, 0,
     ANSWER(Cat({Fill(510, 0), Fill(2)}))},
    {"supported PHY types", OID_DOT11_SUPPORTED_PHY_TYPES, 16, NDIS_STATUS_SUCCESS, 12, 12,
     ANSWER(Cat({Le32(1), Le32(1), Le32(4), Fill(4)}))},
    {"supported power levels", OID_DOT11_SUPPORTED_POWER_LEVELS, 36, NDIS_STATUS_SUCCESS, 4, 0,
     ANSWER(Cat({Le32(0), Fill(32)}))},
    {"transmit antennas", OID_DOT11_SUPPORTED_TX_ANTENNA, 24, NDIS_STATUS_SUCCESS, 8, 8, ANSWER(Fill(24, 0))},
    {"receive antennas", OID_DOT11_SUPPORTED_RX_ANTENNA, 16, NDIS_STATUS_SUCCESS, 8, 8, ANSWER(Fill(16, 0))},
    {"diversity selection", OID_DOT11_DIVERSITY_SELECTION_RX, 16, NDIS_STATUS_SUCCESS, 8, 8, ANSWER(Fill(16, 0))},
    {"regulatory domains", OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, 16, NDIS_STATUS_SUCCESS, 8, 8, ANSWER(Fill(16, 0))},
    {"data rate mapping table", OID_DOT11_DATA_RATE_MAPPING_TABLE, 512, NDIS_STATUS_SUCCESS, 8, 8,
     ANSWER(Cat({Header(0x80, 1, 512), Fill(508, 0)}))},
    {"ATIM window, answered by the station", OID_DOT11_ATIM_WINDOW, 4, NDIS_STATUS_SUCCESS, 4, 0, ANSWER(Le32(100))},
};

TEST_F(OidHostTest, CommonQueriesAnswerEveryReportedByteAndNoOther)
{
    const std::vector<UCHAR> mac = AdapterMac();
    // The address rows expect these bytes to fill a 6-byte buffer, or an 8-byte one with 2
    // untouched bytes after them. Any other size would make all of them fail for a misleading
    // reason, so the test stops here.
    ASSERT_EQ(mac.size(), 6u);
    for (const QueryCase &c : kQueries) {
        // Puts the row's name in the failures below, which otherwise share the same source lines
        // for every row.
        SCOPED_TRACE(c.name);
        const Answer a = Query(c.oid, c.length);
        // A request that did not complete has no outcome worth comparing, so it ends the test. The
        // checks after it are EXPECT, so that one wrong row does not hide the rest.
        ASSERT_TRUE(a.completed);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.written, c.written);
        EXPECT_EQ(a.needed, c.needed);
        // This covers refused queries too: the 3-byte query for frames sent must leave all three
        // bytes as they started, so a handler that stored part of the counter before failing would
        // show.
        EXPECT_EQ(a.buffer, c.buffer(mac));
    }
}

// One set and its expected outcome. The request is as long as data, and an empty vector is a valid
// row: the empty multicast list succeeds with 0 bytes read.
struct SetCase {
    const char *name;
    NDIS_OID oid;
    std::vector<UCHAR> data;
    NDIS_STATUS status;
    // read can be non-zero for a refused set: a beacon period of 0 is refused with 4 bytes read, a
    // fragmentation threshold of 255 with none. needed depends on the error: 33 addresses (198
    // bytes) give 192, which is 32 * 6, while 13 bytes, not a multiple of 6, give 6, the size of
    // one address.
    UINT read, needed;
};

// The data is 4 + 128 = 132 bytes whatever the count says, so a row can change the count alone.
// Bytes read follow the count: 8 gives 4 + 8 = 12 and 126 gives 130. A count of 127 would still
// fit in the data (131 bytes), so its refusal comes from the limit on the count and not from a
// short buffer.
std::vector<UCHAR> RateSet(ULONG count)
{
    return Cat({Le32(count), Fill(128, 2)});
}

// This and kLink must stay above kSets, which copies them while it is initialised: objects in one
// file are initialised in the order of their definitions, so below it they would still be empty
// when copied.
const std::vector<UCHAR> kModeration = Cat({Header(0x80, 1, 12), Le32(0), Le32(0)});
// The 4 header bytes and 28 zeros make up the 32 bytes that the header declares.
const std::vector<UCHAR> kLink = Cat({Header(0x80, 1, 32), Fill(28, 0)});

// Limits are tried from both sides: the beacon period takes 1 and 65535 but not 0 or 65536, the
// fragmentation threshold takes 256 and 2346 but not 255 or 2347, and the RTS threshold takes 2347
// but not 2348. The bad headers differ from a good one in a single field. In the small-size rows
// the header declares 11 or 31 while the full 12 or 32 bytes are still sent, so it is the declared
// size that is refused.
const SetCase kSets[] = {
    {"lookahead", OID_GEN_CURRENT_LOOKAHEAD, Le32(220), NDIS_STATUS_SUCCESS, 4, 0},
    {"packet filter, set by the station", OID_GEN_CURRENT_PACKET_FILTER, Le32(1), NDIS_STATUS_SUCCESS, 4, 0},
    {"interrupt moderation", OID_GEN_INTERRUPT_MODERATION, kModeration, NDIS_STATUS_SUCCESS, 12, 0},
    {"interrupt moderation, wrong type", OID_GEN_INTERRUPT_MODERATION,
     Cat({Header(0x81, 1, 12), Le32(0), Le32(0)}), NDIS_STATUS_INVALID_DATA, 12, 0},
    {"interrupt moderation, revision 0", OID_GEN_INTERRUPT_MODERATION,
     Cat({Header(0x80, 0, 12), Le32(0), Le32(0)}), NDIS_STATUS_INVALID_DATA, 12, 0},
    {"interrupt moderation, small size", OID_GEN_INTERRUPT_MODERATION,
     Cat({Header(0x80, 1, 11), Le32(0), Le32(0)}), NDIS_STATUS_INVALID_DATA, 12, 0},
    {"link parameters", OID_GEN_LINK_PARAMETERS, kLink, NDIS_STATUS_SUCCESS, 32, 0},
    {"link parameters, small size", OID_GEN_LINK_PARAMETERS, Cat({Header(0x80, 1, 31), Fill(28, 0)}),
     NDIS_STATUS_INVALID_DATA, 32, 0},
    {"802.3 multicast list", OID_802_3_MULTICAST_LIST, Fill(12, 1), NDIS_STATUS_SUCCESS, 12, 0},
    {"multicast list of 32", OID_DOT11_MULTICAST_LIST, Fill(192, 1), NDIS_STATUS_SUCCESS, 192, 0},
    {"empty multicast list", OID_DOT11_MULTICAST_LIST, {}, NDIS_STATUS_SUCCESS, 0, 0},
    {"multicast list of 33", OID_DOT11_MULTICAST_LIST, Fill(198, 1), NDIS_STATUS_MULTICAST_FULL, 0, 192},
    {"multicast list of 13 bytes", OID_802_3_MULTICAST_LIST, Fill(13, 1), NDIS_STATUS_INVALID_LENGTH, 0, 6},
    {"NIC power state", OID_DOT11_NIC_POWER_STATE, {1}, NDIS_STATUS_SUCCESS, 1, 0},
    {"multi-domain enabled", OID_DOT11_MULTI_DOMAIN_CAPABILITY_ENABLED, {0}, NDIS_STATUS_SUCCESS, 1, 0},
    {"beacon period 1", OID_DOT11_BEACON_PERIOD, Le32(1), NDIS_STATUS_SUCCESS, 4, 0},
    {"beacon period 65535", OID_DOT11_BEACON_PERIOD, Le32(65535), NDIS_STATUS_SUCCESS, 4, 0},
    {"beacon period 0", OID_DOT11_BEACON_PERIOD, Le32(0), NDIS_STATUS_INVALID_DATA, 4, 0},
    {"beacon period 65536", OID_DOT11_BEACON_PERIOD, Le32(65536), NDIS_STATUS_INVALID_DATA, 4, 0},
    {"fragmentation 255", OID_DOT11_FRAGMENTATION_THRESHOLD, Le32(255), NDIS_STATUS_INVALID_DATA, 0, 0},
    {"fragmentation 256", OID_DOT11_FRAGMENTATION_THRESHOLD, Le32(256), NDIS_STATUS_SUCCESS, 4, 0},
    {"fragmentation 2346", OID_DOT11_FRAGMENTATION_THRESHOLD, Le32(2346), NDIS_STATUS_SUCCESS, 4, 0},
    {"fragmentation 2347", OID_DOT11_FRAGMENTATION_THRESHOLD, Le32(2347), NDIS_STATUS_INVALID_DATA, 0, 0},
    {"RTS 2347", OID_DOT11_RTS_THRESHOLD, Le32(2347), NDIS_STATUS_SUCCESS, 4, 0},
    {"RTS 2348", OID_DOT11_RTS_THRESHOLD, Le32(2348), NDIS_STATUS_INVALID_DATA, 0, 0},
    {"rate set of 8", OID_DOT11_OPERATIONAL_RATE_SET, RateSet(8), NDIS_STATUS_SUCCESS, 12, 0},
    {"rate set of 126", OID_DOT11_OPERATIONAL_RATE_SET, RateSet(126), NDIS_STATUS_SUCCESS, 130, 0},
    {"rate set of 0", OID_DOT11_OPERATIONAL_RATE_SET, RateSet(0), NDIS_STATUS_INVALID_DATA, 0, 4},
    {"rate set of 127", OID_DOT11_OPERATIONAL_RATE_SET, RateSet(127), NDIS_STATUS_INVALID_DATA, 0, 4},
    {"current frequency, refused by the station under PHY auto-configuration", OID_DOT11_CURRENT_FREQUENCY, Le32(1),
     NDIS_STATUS_DOT11_AUTO_CONFIG_ENABLED, 4, 0},
};

TEST_F(OidHostTest, CommonSetsReportWhatTheyReadAndNeed)
{
    for (const SetCase &c : kSets) {
        SCOPED_TRACE(c.name);
        const Answer a = Set(c.oid, c.data);
        ASSERT_TRUE(a.completed);
        EXPECT_EQ(a.status, c.status);
        // Both counts are checked for refused sets as well as accepted ones, so a new row for an
        // error has to give them too.
        EXPECT_EQ(a.read, c.read);
        EXPECT_EQ(a.needed, c.needed);
    }
}

}  // namespace
