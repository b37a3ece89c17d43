// The soft AP's beacon and probe-response elements and the additional-IE set.
#include "softap_fixture.h"

#include "softap/softap_bss.h"

namespace tavro::test {
namespace {

// Checks the information elements that the soft AP puts in beacons and probe responses, byte for
// byte. A test writes the rates and the auth algorithm straight into the manager's settings, or
// hands over additional IEs, and then has Build assemble the elements for one mode. Build also
// checks the status, so a test can shrink the room and state the failure it expects.
class SoftApBssTest : public SoftApFixture {
protected:
    std::vector<UCHAR> Build(ULONG mode, USHORT room = SOFTAP_IE_AREA_SIZE, NDIS_STATUS expected = NDIS_STATUS_SUCCESS)
    {
        std::vector<UCHAR> area(SOFTAP_IE_AREA_SIZE, 0xEE);
        // A value no build can give within this area, so a success that leaves the length unset
        // makes the comparison fail.
        USHORT written = 0xFFFF;
        EXPECT_EQ(SoftApIesBuild(softAp_, area.data(), mode, &room, &written), expected);
        // After a failure the contents do not matter, so the caller gets an empty vector.
        area.resize(expected == NDIS_STATUS_SUCCESS ? written : 0);
        return area;
    }

    void SetRates(unsigned count)
    {
        Manager()->Settings.OperationalRateSet.uRateSetLength = count;
        for (unsigned i = 0; i < count; i++) {
            // Rates 2, 4, 6 and so on in units of 500 kb/s; the ninth is 18.
            Manager()->Settings.OperationalRateSet.ucRateSet[i] = (UCHAR)(2 + 2 * i);
        }
    }

    void SetOpen()
    {
        Manager()->Settings.AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
    }
};

TEST_F(SoftApBssTest, ElementsFollowTheSsidRatesAndAuthAlgorithm)
{
    struct Case {
        const char *what;
        unsigned rates;
        bool rsn;
        std::vector<UCHAR> expected;
    };
    const std::vector<UCHAR> rsn = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                                    1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0};
    std::vector<UCHAR> withRsn = {0, 0, 1, 2, 2, 4};
    withRsn.insert(withRsn.end(), rsn.begin(), rsn.end());
    // Element 0 with length 0 is the empty SSID, which still takes its two bytes. Element 1 holds
    // at most eight rates, so the ninth, 18, moves to element 50.
    const Case cases[] = {
        {"no SSID, two rates, open", 2, false, {0, 0, 1, 2, 2, 4}},
        {"eight rates: no extended rates", 8, false, {0, 0, 1, 8, 2, 4, 6, 8, 10, 12, 14, 16}},
        {"nine rates: one extended", 9, false, {0, 0, 1, 8, 2, 4, 6, 8, 10, 12, 14, 16, 50, 1, 18}},
        {"RSNA-PSK: the RSN element after the rates", 2, true, withRsn},
    };
    for (const Case &c : cases) {
        SetRates(c.rates);
        Manager()->Settings.AuthAlgorithm = c.rsn ? DOT11_AUTH_ALGO_RSNA_PSK : DOT11_AUTH_ALGO_80211_OPEN;
        EXPECT_EQ(Build(SOFTAP_IES_MODE_BEACON), c.expected) << c.what;
    }
}

TEST_F(SoftApBssTest, AdditionalIesGoInWhenTheyFitAndEachModeGetsItsOwn)
{
    SetRates(2);
    SetOpen();
    // The structure is followed by both IE blobs, 4 + 3 = 7 bytes, and the offsets count from the
    // start of the request.
    std::vector<UCHAR> request(sizeof(DOT11_ADDITIONAL_IE) + 7, 0);
    auto *ies = (PDOT11_ADDITIONAL_IE)request.data();
    ies->Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_ADDITIONAL_IE_REVISION_1, sizeof(DOT11_ADDITIONAL_IE)};
    ies->uBeaconIEsOffset = sizeof(DOT11_ADDITIONAL_IE);
    ies->uBeaconIEsLength = 4;
    ies->uResponseIEsOffset = sizeof(DOT11_ADDITIONAL_IE) + 4;
    ies->uResponseIEsLength = 3;
    const UCHAR beacon[] = {221, 2, 0xAB, 0xCD};
    const UCHAR response[] = {221, 1, 0x77};
    memcpy(request.data() + ies->uBeaconIEsOffset, beacon, sizeof(beacon));
    memcpy(request.data() + ies->uResponseIEsOffset, response, sizeof(response));
    ASSERT_EQ(SoftApSettingsSetAdditionalIe(&softAp_->Settings, ies), NDIS_STATUS_SUCCESS);

    // The AP's own elements take 6 bytes, so the beacon has 10 and the response 9. This is why a
    // room of 8 below still holds the former but not the extra 4, and a room of 4 is too small
    // even for SSID and rates.
    EXPECT_EQ(Build(SOFTAP_IES_MODE_BEACON), (std::vector<UCHAR>{0, 0, 1, 2, 2, 4, 221, 2, 0xAB, 0xCD}));
    EXPECT_EQ(Build(SOFTAP_IES_MODE_RESPONSE), (std::vector<UCHAR>{0, 0, 1, 2, 2, 4, 221, 1, 0x77}));
    // The built beacon elements kept for the COMPLETIONs are the same.
    ASSERT_EQ(softAp_->Settings.BeaconIesLength, 10u);
    // Index 6 is the first byte after the AP's own elements.
    EXPECT_EQ(softAp_->Settings.BeaconIes[6], 221);
    // Room for the own elements but not the operating system's: left out.
    EXPECT_EQ(Build(SOFTAP_IES_MODE_BEACON, 8), (std::vector<UCHAR>{0, 0, 1, 2, 2, 4}));
    // Not even room for the rates: the build fails.
    Build(SOFTAP_IES_MODE_BEACON, 4, STATUS_BUFFER_TOO_SMALL);

    // A set with both lengths 0 drops the operating system's IEs.
    ies->uBeaconIEsLength = 0;
    ies->uResponseIEsLength = 0;
    ASSERT_EQ(SoftApSettingsSetAdditionalIe(&softAp_->Settings, ies), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(softAp_->Settings.AdditionalBeaconIes, nullptr);
    EXPECT_EQ(Build(SOFTAP_IES_MODE_RESPONSE), (std::vector<UCHAR>{0, 0, 1, 2, 2, 4}));
    EXPECT_EQ(softAp_->Settings.BeaconIesLength, 6u);
}

}  // namespace
}  // namespace tavro::test
