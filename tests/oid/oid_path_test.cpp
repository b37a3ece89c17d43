// The OID request path through the test host: the rule-table check as one
// table of cases, the routing of requests to the control port and to the
// ports by number, and the operation-mode set with the values it refuses.
#include <string>

#include "tests/oid/oid_fixture.h"

using namespace tavro;
using namespace tavro::oidtest;

namespace {

constexpr ULONG kStation = DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
constexpr ULONG kAp = DOT11_OPERATION_MODE_EXTENSIBLE_AP;
constexpr ULONG kMonitor = DOT11_OPERATION_MODE_NETWORK_MONITOR;

struct ValidationCase {
    const char *name;
    ULONG mode;                     // the port's operation mode, set first
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    std::vector<UCHAR> data;        // set data, method input
    ULONG length;                   // query length, method output length
    NDIS_STATUS status;
    UINT needed;
};

// A status the rule check never gives shows that the request reached the
// port's handler: STATUS_NOT_SUPPORTED from the common handler, or success.
const ValidationCase kValidation[] = {
    // Operation mode.
    {"station query of a station OID", kStation, NdisRequestQueryInformation, OID_GEN_CURRENT_LOOKAHEAD, {}, 4,
     NDIS_STATUS_SUCCESS, 0},
    {"station query of an AP-only OID", kStation, NdisRequestQueryInformation, OID_DOT11_DTIM_PERIOD, {}, 4,
     STATUS_INVALID_DEVICE_STATE, 0},
    {"AP query of an AP OID reaches the handler", kAp, NdisRequestQueryInformation, OID_DOT11_DTIM_PERIOD, {}, 4,
     NDIS_STATUS_SUCCESS, 0},
    {"AP query of a station-only OID", kAp, NdisRequestQueryInformation, OID_DOT11_MAC_ADDRESS, {}, 6,
     STATUS_INVALID_DEVICE_STATE, 0},
    {"monitor query of a monitor OID", kMonitor, NdisRequestQueryInformation, OID_GEN_CURRENT_LOOKAHEAD, {}, 4,
     NDIS_STATUS_SUCCESS, 0},
    {"monitor query of a station and AP OID", kMonitor, NdisRequestQueryInformation, OID_DOT11_CURRENT_ADDRESS, {}, 6,
     STATUS_INVALID_DEVICE_STATE, 0},
    // Request types.
    {"set of a query-only OID", kStation, NdisRequestSetInformation, OID_GEN_HARDWARE_STATUS, Le32(0), 0,
     STATUS_INVALID_DEVICE_STATE, 0},
    {"query of a set-only OID", kStation, NdisRequestQueryInformation, OID_DOT11_SCAN_REQUEST, {}, 56,
     STATUS_INVALID_DEVICE_STATE, 0},
    {"query statistics counts as a query", kStation, NdisRequestQueryStatistics, OID_GEN_CURRENT_LOOKAHEAD, {}, 4,
     NDIS_STATUS_SUCCESS, 0},
    {"another request type", kStation, NdisRequestOpen, OID_GEN_CURRENT_LOOKAHEAD, {}, 4, STATUS_NOT_SUPPORTED, 0},
    // INIT state (the port is in INIT until it connects).
    {"set allowed in INIT", kStation, NdisRequestSetInformation, OID_DOT11_BEACON_PERIOD, Le32(100), 0,
     NDIS_STATUS_SUCCESS, 0},
    {"set allowed only in OP", kStation, NdisRequestSetInformation, OID_DOT11_DISCONNECT_REQUEST, {}, 0,
     STATUS_INVALID_DEVICE_STATE, 0},
    // Lengths below the minimum.
    {"short query", kStation, NdisRequestQueryInformation, OID_DOT11_OPERATION_MODE_CAPABILITY, {}, 23,
     NDIS_STATUS_BUFFER_OVERFLOW, 24},
    {"short set", kStation, NdisRequestSetInformation, OID_DOT11_BEACON_PERIOD, {1, 0, 0}, 0,
     NDIS_STATUS_BUFFER_OVERFLOW, 4},
    // PHY type: the device runs OFDM.
    {"channel under OFDM", kStation, NdisRequestQueryInformation, OID_DOT11_CURRENT_CHANNEL, {}, 4,
     NDIS_STATUS_INVALID_DATA, 0},
    {"frequency under OFDM", kStation, NdisRequestQueryInformation, OID_DOT11_CURRENT_FREQUENCY, {}, 4,
     NDIS_STATUS_SUCCESS, 0},
    {"short-slot option under OFDM", kStation, NdisRequestQueryInformation,
     OID_DOT11_SHORT_SLOT_TIME_OPTION_ENABLED, {}, 1, NDIS_STATUS_INVALID_DATA, 0},
    // Methods: the larger length counts, only three OIDs have methods. The
    // enumeration passes the check and its handler asks for a byte array.
    {"method, larger input length", kStation, NdisRequestMethod, OID_DOT11_ENUM_BSS_LIST, Fill(12, 0), 4,
     NDIS_STATUS_BUFFER_OVERFLOW, 16},
    {"method, both lengths short", kStation, NdisRequestMethod, OID_DOT11_ENUM_BSS_LIST, Fill(4, 0), 4,
     NDIS_STATUS_BUFFER_OVERFLOW, 12},
    {"method of the reset request: the station wants the 12-byte request", kStation, NdisRequestMethod,
     OID_DOT11_RESET_REQUEST, Fill(8, 0), 8, NDIS_STATUS_INVALID_LENGTH, 12},
    {"method of another OID", kStation, NdisRequestMethod, OID_GEN_CURRENT_LOOKAHEAD, Fill(4, 0), 4,
     NDIS_STATUS_INVALID_OID, 0},
    // No row: no check at all.
    {"query of an OID without a row", kStation, NdisRequestQueryInformation, OID_GEN_STATISTICS, {}, 152,
     NDIS_STATUS_SUCCESS, 0},
    {"method of an OID without a row", kStation, NdisRequestMethod, OID_GEN_STATISTICS, {}, 4, STATUS_NOT_SUPPORTED,
     0},
};

TEST_F(OidHostTest, RuleTableChecksEveryRequestBeforeTheHandler)
{
    for (const ValidationCase &c : kValidation) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SetOperationMode(c.mode).status, NDIS_STATUS_SUCCESS);
        const Answer a = Request(c.type, c.oid, c.data, c.length);
        ASSERT_TRUE(a.completed);
        EXPECT_TRUE(a.pended);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.needed, c.needed);
    }
}

TEST_F(OidHostTest, OperationModeSetTakesTheThreeModesAndRefusesAnyOther)
{
    struct ModeCase {
        ULONG mode;
        NDIS_STATUS status;
        ULONG after;                    // the mode the port reports afterwards
    };
    const ModeCase cases[] = {
        {kAp, NDIS_STATUS_SUCCESS, kAp},
        {kMonitor, NDIS_STATUS_SUCCESS, kMonitor},
        {kStation, NDIS_STATUS_SUCCESS, kStation},
        {DOT11_OPERATION_MODE_STATION, NDIS_STATUS_INVALID_DATA, kStation},
        {0, NDIS_STATUS_INVALID_DATA, kStation},
        {0x12345678, NDIS_STATUS_INVALID_DATA, kStation},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.mode);
        const Answer set = SetOperationMode(c.mode);
        EXPECT_EQ(set.status, c.status);
        EXPECT_EQ(set.read, 8u);
        const Answer q = Query(OID_DOT11_CURRENT_OPERATION_MODE, 8);
        ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(q.buffer, Cat({Le32(0), Le32(c.after)}));
        // A refused mode leaves the port answering everything as before.
        EXPECT_EQ(Query(OID_GEN_CURRENT_LOOKAHEAD, 4).status, NDIS_STATUS_SUCCESS);
    }
}

TEST_F(OidHostTest, PortWithoutTypePassesOnlyTheOperationModeSet)
{
    // The soft AP cannot be made: the port is left without a type.
    plat::FaultFailTag(POOL_TAG_SOFTAP);
    EXPECT_EQ(SetOperationMode(kAp).status, STATUS_NOT_SUPPORTED);
    plat::FaultClear();

    EXPECT_EQ(Query(OID_GEN_CURRENT_LOOKAHEAD, 4).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Query(OID_DOT11_CURRENT_OPERATION_MODE, 8).status, STATUS_INVALID_DEVICE_STATE);

    ASSERT_EQ(SetOperationMode(kStation).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Query(OID_GEN_CURRENT_LOOKAHEAD, 4).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Query(OID_DOT11_CURRENT_OPERATION_MODE, 8).buffer, Cat({Le32(0), Le32(kStation)}));
}

TEST_F(OidHostTest, AdapterWideOidsReachTheControlPortWhateverThePortNumber)
{
    // Each with a request type the control port refuses, so that the case
    // asks only where the request went.
    struct ControlCase {
        NDIS_OID oid;
        NDIS_REQUEST_TYPE type;
    };
    const ControlCase cases[] = {
        {OID_DOT11_CREATE_MAC, NdisRequestQueryInformation},
        {OID_DOT11_DELETE_MAC, NdisRequestQueryInformation},
        {OID_PNP_SET_POWER, NdisRequestQueryInformation},
        {OID_PNP_QUERY_POWER, NdisRequestSetInformation},
    };
    for (NDIS_PORT_NUMBER port : {0u, 5u, 0xFFFFFFFFu}) {
        for (const ControlCase &c : cases) {
            SCOPED_TRACE(std::to_string(c.oid) + " on port " + std::to_string(port));
            const Answer a = Request(c.type, c.oid, Fill(16, 0), 16, port);
            ASSERT_TRUE(a.completed);
            EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED);
        }
    }
}

TEST_F(OidHostTest, UnknownPortNumberCompletesWithInvalidPort)
{
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "ordinary");
        const Answer a = Request(NdisRequestQueryInformation, OID_GEN_CURRENT_LOOKAHEAD, {}, 4, 3, direct);
        ASSERT_TRUE(a.completed);
        EXPECT_EQ(a.status, NDIS_STATUS_INVALID_PORT);
        // The ordinary request goes through the work item and its completion.
        EXPECT_EQ(a.pended, !direct);
        EXPECT_EQ(a.buffer, Fill(4));
    }
}

TEST_F(OidHostTest, DirectRequestsSkipTheRuleTable)
{
    // The station has no direct OIDs; even a request the table would refuse
    // reaches the slot.
    const Answer a = Request(NdisRequestMethod, OID_GEN_CURRENT_LOOKAHEAD, {}, 4, 0, true);
    ASSERT_TRUE(a.completed);
    EXPECT_FALSE(a.pended);
    EXPECT_EQ(a.status, STATUS_NOT_SUPPORTED);
}

TEST_F(OidHostTest, AfterSurpriseRemovalNothingIsQueued)
{
    adapter_->PnPEvent(NdisDevicePnPEventSurpriseRemoved);
    for (NDIS_OID oid : std::vector<NDIS_OID>{OID_GEN_CURRENT_LOOKAHEAD, OID_PNP_QUERY_POWER, OID_DOT11_CREATE_MAC}) {
        SCOPED_TRACE(oid);
        const Answer a = Query(oid, 16);
        EXPECT_EQ(a.status, NDIS_STATUS_FAILURE);
        EXPECT_FALSE(a.pended);
        EXPECT_EQ(a.buffer, Fill(16));
    }
}

}  // namespace
