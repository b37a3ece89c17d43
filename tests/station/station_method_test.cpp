// Station method OIDs through the OID path: the reset with its lengths and
// types and what a reset leaves, and the receive-sensitivity list.
#include "station_fixture.h"

#include "station/station_method.h"
#include "station/station_oid.h"

namespace tavro::test {
namespace {

// Sends method requests whose input and output share one buffer, and checks the status together
// with the bytes read, written and needed. The reset tests first establish that refusals change
// nothing, then move several settings away from their defaults and see a successful reset bring
// them back. The sensitivity test fills the shared buffer with 0xFF to show that stale input does
// not reach the answer. One case calls the station's handler directly, to give it an input length
// that the OID path would not pass on.
class StationMethodTest : public StationFixture {};

// Builds 4 bytes of type, 6 of address, a flag of 1 and a padding byte, 12 in all. The resize then
// cuts or zero-extends it, so a length of 11 drops just the padding byte and leaves every field
// whole.
std::vector<UCHAR> ResetRequest(ULONG type, size_t length = sizeof(DOT11_RESET_REQUEST))
{
    std::vector<UCHAR> r = Cat({Le32(type), std::vector<UCHAR>(kAdapterMac, kAdapterMac + 6), {1, 0}});
    r.resize(length, 0);
    return r;
}

TEST_F(StationMethodTest, ResetRefusesShortBuffersAndUnknownTypes)
{
    struct Case {
        const char *name;
        std::vector<UCHAR> input;
        ULONG output;
        NDIS_STATUS status;
        UINT needed;
    };
    // Both length rows use the valid type 3, so only the length can be at fault, and needed names
    // the size that was too small: 8 for the output, 12 for the input. A bad type is not a matter
    // of size and reports 0.
    const Case cases[] = {
        {"7-byte output", ResetRequest(3), 7, NDIS_STATUS_INVALID_LENGTH, 8},
        {"11-byte input", ResetRequest(3, 11), 8, NDIS_STATUS_INVALID_LENGTH, 12},
        {"reset type 0", ResetRequest(0), 8, NDIS_STATUS_INVALID_DATA, 0},
        {"reset type 4", ResetRequest(4), 8, NDIS_STATUS_INVALID_DATA, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OidCall call = Method(OID_DOT11_RESET_REQUEST, c.input, c.output);
        EXPECT_EQ(call.result.status, c.status);
        EXPECT_EQ(call.result.bytesNeeded, c.needed);
        EXPECT_EQ(call.result.bytesWritten, 0u);
        EXPECT_EQ(call.result.bytesRead, 0u);
    }
    EXPECT_EQ(Station()->Settings.DesiredBssType, (ULONG)dot11_BSS_type_infrastructure);
}

TEST_F(StationMethodTest, ResetConfirmsAndLeavesDefaultsInTheInitState)
{
    // These four requests move the BSS type, auto-configuration, SSID and power level off their
    // defaults; otherwise the checks after the reset would pass even if it did nothing.
    ASSERT_EQ(Set(OID_DOT11_DESIRED_BSS_TYPE, Le32(2)).result.status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Set(OID_DOT11_AUTO_CONFIG_ENABLED, Le32(0)).result.status, NDIS_STATUS_SUCCESS);
    // The header size of 48 is 12 bytes of list head plus one 36-byte SSID, made of a 4-byte
    // length and 32 bytes of name. Two letters and 30 zeros fill those 32.
    ASSERT_EQ(Set(OID_DOT11_DESIRED_SSID_LIST, Cat({ListHead(48, 1, 1), Le32(2), {'a', 'b'}, Fill(30, 0)}))
                  .result.status,
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Set(OID_DOT11_POWER_MGMT_REQUEST, Le32(16)).result.status, NDIS_STATUS_SUCCESS);
    Port0()->State = PORT_STATE_OP;

    OidCall call = Method(OID_DOT11_RESET_REQUEST, ResetRequest(3), 8);
    ASSERT_EQ(call.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(call.result.bytesWritten, 8u);
    EXPECT_EQ(call.result.bytesRead, 12u);
    // The answer overwrites the start of the request in the shared buffer: the first word changes
    // from the reset type 3 to 4, and the second is the status, 0 for success.
    EXPECT_EQ(std::vector<UCHAR>(call.buffer.begin(), call.buffer.begin() + 8), Cat({Le32(4), Le32(0)}));

    EXPECT_EQ(Port0()->State, PORT_STATE_INIT);
    EXPECT_EQ(Port0()->AutoConfig, 3u);
    // A flag left set would keep the port marked as resetting after the request has completed.
    EXPECT_EQ(Port0()->Flags & PORT_FLAG_RESETTING, 0u);
    PSTATION_SETTINGS settings = &Station()->Settings;
    EXPECT_EQ(settings->DesiredBssType, (ULONG)dot11_BSS_type_infrastructure);
    EXPECT_EQ(settings->DesiredSsid.uSSIDLength, 0u);
    EXPECT_EQ(settings->PowerMgmtLevel, 0u);
    EXPECT_EQ(settings->AuthAlgorithm, (ULONG)DOT11_AUTH_ALGO_RSNA);
    EXPECT_EQ(settings->UnicastCipher, (ULONG)DOT11_CIPHER_ALGO_CCMP);
}

// The proxy writes no entries: whatever counts the caller left in the shared
// buffer, the answer is an empty list inside the output buffer.
TEST_F(StationMethodTest, ReceiveSensitivityListIgnoresTheCallersCounts)
{
    for (ULONG output : {24u, 36u, 240u}) {
        SCOPED_TRACE(output);
        // The input puts 0xFFFFFFFF in both counts. A handler that trusted them would compute a
        // length far beyond even the 240-byte output.
        OidCall call = Method(OID_DOT11_RECV_SENSITIVITY_LIST, Fill(24, 0xFF), output);
        ASSERT_EQ(call.result.status, NDIS_STATUS_SUCCESS);
        // Just the leading 4 bytes are taken as input. The 12 written are those 4 plus the two
        // counts, which is why the zeros are looked for from offset 4 to 12.
        EXPECT_EQ(call.result.bytesRead, 4u);
        EXPECT_EQ(call.result.bytesWritten, 12u);
        EXPECT_EQ(call.result.bytesNeeded, 12u);
        EXPECT_EQ(std::vector<UCHAR>(call.buffer.begin() + 4, call.buffer.begin() + 12), Fill(8, 0));
    }
    // A short input (which the OID path, taking the larger length, lets through).
    std::vector<UCHAR> buffer = Fill(24, 0xFF);
    ULONG read = 0, written = 0, needed = 0;
    // An input of 11 is one byte short of the 12-byte head, while the output length of 24 is
    // sufficient, so the refusal comes from the input.
    EXPECT_EQ(StationQueryRecvSensitivityList(Station(), buffer.data(), 11, 24, &read, &written, &needed),
              NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 24u);
    EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace tavro::test
