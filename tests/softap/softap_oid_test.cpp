// Soft-AP OIDs: lengths, headers, gates, the direct path, keys, the packet
// filter and the peer-information answer.
#include "softap_fixture.h"

#include "port/port_packet_filter.h"
#include "softap/softap_hooks.h"
#include "softap/softap_oid.h"

namespace tavro::test {
namespace {

// Calls the soft AP's set and query handlers with hand-built buffers and checks the status
// together with the byte counts done and needed. The helpers lay out object headers and
// little-endian values, and both calls start from zeroed counts. Most tests run on the idle port
// that the fixture leaves, while the one for idle-only sets starts the BSS first. The direct path
// is tried both through a flag on the set handler and through the request entry point itself.
class SoftApOidTest : public SoftApFixture {
protected:
    struct Result {
        NDIS_STATUS status;
        ULONG done, needed;
    };
    Result Set(NDIS_OID oid, std::vector<UCHAR> buffer, bool direct = false)
    {
        Result r{};
        r.status = SoftApSetInformation(softAp_, oid, buffer.data(), (ULONG)buffer.size(), &r.done, &r.needed, direct);
        return r;
    }
    Result Query(NDIS_OID oid, std::vector<UCHAR> &buffer)
    {
        Result r{};
        r.status = SoftApQueryInformation(softAp_, oid, buffer.data(), (ULONG)buffer.size(), &r.done, &r.needed);
        return r;
    }
    static std::vector<UCHAR> Header(size_t size, USHORT headerSize, ULONG count, UCHAR type = NDIS_OBJECT_TYPE_DEFAULT)
    {
        std::vector<UCHAR> b(size, 0);
        b[0] = type;
        b[1] = 1;
        b[2] = (UCHAR)headerSize;
        b[3] = (UCHAR)(headerSize >> 8);
        // The entry count and the total count get the same value, as a consistent list needs; a
        // test that wants them to differ overwrites one. Shorter buffers have no room for them.
        if (size >= 12) {
            memcpy(b.data() + 4, &count, 4);
            memcpy(b.data() + 8, &count, 4);
        }
        return b;
    }
    static std::vector<UCHAR> Ulong(ULONG v)
    {
        std::vector<UCHAR> b(4);
        memcpy(b.data(), &v, 4);
        return b;
    }
};

TEST_F(SoftApOidTest, SetLengthsHeadersAndGates)
{
    // A list of one SSID takes 12 + 36 = 48 bytes, with the SSID's length at offset 12 and its
    // text at 16. Two entries would need 12 + 72 = 84.
    std::vector<UCHAR> ssid = Header(48, 48, 1);
    ssid[12] = 3;
    memcpy(ssid.data() + 16, "net", 3);
    std::vector<UCHAR> decision = Header(24, 24, 0);
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which would look like a range inside the buffer
    // if only the sum were compared.
    ULONG offset = 0xFFFFFFF0, length = 0x20;
    memcpy(decision.data() + 16, &offset, 4);
    memcpy(decision.data() + 20, &length, 4);
    std::vector<UCHAR> keys = Header(40, 16, 24);
    // The count stays 24 while the total becomes 25, so only the mismatch is at fault.
    ULONG total = 25;
    memcpy(keys.data() + 8, &total, 4);
    struct Case {
        const char *what;
        NDIS_OID oid;
        std::vector<UCHAR> buffer;
        NDIS_STATUS status;
        ULONG needed;
    };
    // The port is idle throughout. A well-formed decision is therefore refused for its state,
    // while the one with the overflowing range gets the overflow status, which shows that the
    // range is checked before the state.
    const Case cases[] = {
        {"beacon period short", OID_DOT11_BEACON_PERIOD, {1, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 4},
        {"beacon period", OID_DOT11_BEACON_PERIOD, Ulong(200), NDIS_STATUS_SUCCESS, 0},
        {"exclude unencrypted empty", OID_DOT11_EXCLUDE_UNENCRYPTED, {}, NDIS_STATUS_INVALID_LENGTH, 1},
        {"SSID list short", OID_DOT11_DESIRED_SSID_LIST, std::vector<UCHAR>(47), NDIS_STATUS_INVALID_LENGTH, 48},
        {"SSID list of two needs 84", OID_DOT11_DESIRED_SSID_LIST, Header(48, 48, 2), NDIS_STATUS_INVALID_LENGTH, 84},
        {"SSID list with a bad header type", OID_DOT11_DESIRED_SSID_LIST, Header(48, 48, 1, 0x81),
         NDIS_STATUS_INVALID_DATA, 0},
        {"SSID list", OID_DOT11_DESIRED_SSID_LIST, ssid, NDIS_STATUS_SUCCESS, 0},
        {"exemption list of none needs 18 and a header of 20", OID_DOT11_PRIVACY_EXEMPTION_LIST, Header(18, 18, 0),
         NDIS_STATUS_INVALID_DATA, 0},
        {"exemption list count overflows", OID_DOT11_PRIVACY_EXEMPTION_LIST, Header(20, 20, 0x40000000),
         NDIS_STATUS_INVALID_DATA, 0},
        {"decision while not running", OID_DOT11_INCOMING_ASSOCIATION_DECISION, Header(24, 24, 0),
         STATUS_INVALID_DEVICE_STATE, 0},
        {"decision whose IE range overflows", OID_DOT11_INCOMING_ASSOCIATION_DECISION, decision,
         STATUS_INTEGER_OVERFLOW, 0},
        {"key mapping keys with differing totals", OID_DOT11_CIPHER_KEY_MAPPING_KEY, keys, NDIS_STATUS_INVALID_DATA, 0},
        {"packet filter with bit 4", OID_GEN_CURRENT_PACKET_FILTER, Ulong(0x10), NDIS_STATUS_INVALID_DATA, 0},
        {"an OID the soft AP does not own", OID_DOT11_RTS_THRESHOLD, Ulong(0), NDIS_STATUS_NOT_RECOGNIZED, 0},
    };
    for (const Case &c : cases) {
        Result r = Set(c.oid, c.buffer);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.needed, c.needed) << c.what;
        if (c.status == NDIS_STATUS_SUCCESS) {
            // A successful set consumes its whole buffer; a refused one reports nothing as done.
            EXPECT_EQ(r.done, (ULONG)c.buffer.size()) << c.what;
        } else {
            EXPECT_EQ(r.done, 0u) << c.what;
        }
    }
    // The refused sets in the table must not have disturbed the values stored by the accepted
    // ones.
    EXPECT_EQ(softAp_->Settings.BeaconPeriod, 200u);
    EXPECT_EQ(Manager()->Settings.DesiredSsid.uSSIDLength, 3u);
}

TEST_F(SoftApOidTest, IdleOnlySetsAreRefusedWhileRunningAndTheChannelSetThenDoesNothing)
{
    Run();
    EXPECT_EQ(Set(OID_DOT11_BEACON_PERIOD, Ulong(200)).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Set(OID_DOT11_START_AP_REQUEST, {}).status, STATUS_INVALID_DEVICE_STATE);
    // Unlike the two sets above, this one reports success and all 4 bytes consumed while the BSS
    // runs.
    Result r = Set(OID_DOT11_CURRENT_CHANNEL, Ulong(6));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.done, 4u);
    EXPECT_EQ(Set(OID_DOT11_WPS_ENABLED, {1}).status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Manager()->Settings.Wps);
}

TEST_F(SoftApOidTest, DirectPathRefusesSetsThatWaitOrUseThePendingRequest)
{
    std::vector<UCHAR> key = Header(40, 24, 0);
    const std::pair<NDIS_OID, std::vector<UCHAR>> refused[] = {
        {OID_DOT11_START_AP_REQUEST, {}},
        {OID_DOT11_CIPHER_DEFAULT_KEY, key},
        {OID_DOT11_DESIRED_PHY_LIST, Header(16, 16, 1)},
        {OID_DOT11_SCAN_REQUEST, std::vector<UCHAR>(64)},
        {OID_DOT11_CURRENT_CHANNEL, Ulong(6)},
        {OID_DOT11_CURRENT_FREQUENCY, Ulong(6)},
        {OID_GEN_CURRENT_PACKET_FILTER, Ulong(0x0B)},
    };
    // The refusal depends on the path and not on the content: the packet filter 0x0B, for one, is
    // accepted by the ordinary path in a later test.
    for (const auto &[oid, buffer] : refused) {
        EXPECT_EQ(Set(oid, buffer, true).status, STATUS_NOT_SUPPORTED) << std::hex << oid;
    }
    EXPECT_EQ(Set(OID_DOT11_WPS_ENABLED, {1}, true).status, NDIS_STATUS_SUCCESS);

    // Through the slot: queries are not supported, unknown sets not recognised.
    NDIS_OID_REQUEST request{};
    ULONG value = 0;
    request.RequestType = NdisRequestQueryInformation;
    request.DATA.QUERY_INFORMATION.Oid = OID_DOT11_BEACON_PERIOD;
    request.DATA.QUERY_INFORMATION.InformationBuffer = &value;
    request.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(value);
    EXPECT_EQ(SoftApDirectOidRequest(port_, &request), STATUS_NOT_SUPPORTED);
    request.RequestType = NdisRequestSetInformation;
    request.DATA.SET_INFORMATION.Oid = OID_DOT11_RTS_THRESHOLD;
    // The request type is judged apart from the OID: a query is unsupported even for a known OID,
    // while a set gets as far as the lookup and fails there.
    EXPECT_EQ(SoftApDirectOidRequest(port_, &request), NDIS_STATUS_NOT_RECOGNIZED);
    // Neither of the two refused requests may leave itself counted as still in flight.
    EXPECT_EQ(softAp_->CallsInFlight, 1);
}

TEST_F(SoftApOidTest, DefaultKeyLengthsMustMatchTheirWepKind)
{
    struct Case {
        ULONG algorithm;
        USHORT length;
        NDIS_STATUS status;
    };
    // The first two rows swap the key lengths, as WEP-40 takes 5 bytes and WEP-104 takes 13. The
    // third names an unknown cipher. The buffers are large enough, so length is not what fails.
    const Case cases[] = {{DOT11_CIPHER_ALGO_WEP40, 13, NDIS_STATUS_INVALID_DATA},
                          {DOT11_CIPHER_ALGO_WEP104, 5, NDIS_STATUS_INVALID_DATA},
                          {0x77, 16, NDIS_STATUS_INVALID_DATA}};
    for (const Case &c : cases) {
        std::vector<UCHAR> key = Header(24 + c.length, 24, 0);
        memcpy(key.data() + 8, &c.algorithm, 4);
        memcpy(key.data() + 20, &c.length, 2);
        EXPECT_EQ(Set(OID_DOT11_CIPHER_DEFAULT_KEY, key).status, c.status) << c.algorithm;
    }
    // The key must fit the buffer it claims.
    std::vector<UCHAR> key = Header(24, 24, 0);
    USHORT length = 16;
    memcpy(key.data() + 20, &length, 2);
    Result r = Set(OID_DOT11_CIPHER_DEFAULT_KEY, key);
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    // The key starts right after its length field, at offset 22, so 16 bytes of key need 22 + 16 =
    // 38 and not 40.
    EXPECT_EQ(r.needed, 38u);
}

TEST_F(SoftApOidTest, PacketFilterIsStoredWithoutTheManagementBits)
{
    EXPECT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, Ulong(0x0B)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(port_->PacketFilter, 0x0Bu);
}

TEST_F(SoftApOidTest, QueriesAnswerTheSettingsWithTheirHeaders)
{
    // One byte too few, to pin down the exact limit of 368.
    std::vector<UCHAR> buffer(367);
    Result r = Query(OID_DOT11_ENUM_PEER_INFO, buffer);
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.needed, 368u);
    // The filler makes bytes that the query leaves unwritten show up as 0xEE, so the zeros checked
    // in the SSID answer below must have been written.
    buffer.assign(368, 0xEE);
    r = Query(OID_DOT11_ENUM_PEER_INFO, buffer);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.done, 368u);
    EXPECT_EQ(buffer[0], NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(buffer[2] | (buffer[3] << 8), 368);

    buffer.assign(48, 0xEE);
    r = Query(OID_DOT11_DESIRED_SSID_LIST, buffer);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.done, 48u);
    EXPECT_EQ(buffer[4], 0) << "no SSID: zero counts";
    EXPECT_EQ(buffer[12], 0);

    buffer.assign(16, 0);
    r = Query(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, buffer);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(buffer[12], DOT11_AUTH_ALGO_RSNA_PSK);

    buffer.assign(4, 0);
    EXPECT_EQ(Query(OID_DOT11_AVAILABLE_CHANNEL_LIST, buffer).status, STATUS_NOT_IMPLEMENTED);
    // An empty exemption list still needs its header and two counts, 12 bytes in all.
    buffer.assign(11, 0);
    r = Query(OID_DOT11_PRIVACY_EXEMPTION_LIST, buffer);
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.needed, 12u);
}

}  // namespace
}  // namespace tavro::test
