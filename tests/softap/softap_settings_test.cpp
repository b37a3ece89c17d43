// Soft-AP settings: ranges, state rules, defaults and the cipher choice.
#include "softap_fixture.h"

#include "softap/softap_settings.h"

namespace tavro::test {
namespace {

// Calls the soft AP's setters directly and reads the result back from two structures: the port's
// settings hold the beacon period, PHY choice and beacon elements, and the association manager's
// settings hold the SSID, algorithm, ciphers and exemption list. The manager's setters depend on
// its state, so one test brackets its refusals between SoftApAssocStart and SoftApAssocStop.
// SoftApAssocResetDefaults brings the security half back to its starting values. Two of the
// settings are heap buffers, and for those the tests follow replacement and release as well as the
// value.
class SoftApSettingsTest : public SoftApFixture {
protected:
    PSOFTAP_SETTINGS Settings() { return &softAp_->Settings; }
    PSOFTAP_ASSOC_SETTINGS Security() { return &Manager()->Settings; }

    // Fills in the one entry that the declared structure has room for, whatever count is given. A
    // count of 2 therefore describes a longer list than exists, which suits a test that expects
    // refusal on the count alone.
    static DOT11_AUTH_ALGORITHM_LIST AuthList(ULONG algorithm, ULONG count = 1)
    {
        DOT11_AUTH_ALGORITHM_LIST list{};
        list.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_AUTH_ALGORITHM_LIST_REVISION_1, sizeof(list)};
        list.uNumOfEntries = count;
        list.uTotalNumOfEntries = count;
        list.AlgorithmIds[0] = (DOT11_AUTH_ALGORITHM)algorithm;
        return list;
    }
};

TEST_F(SoftApSettingsTest, DefaultsAfterInitialisation)
{
    EXPECT_EQ(Settings()->BeaconPeriod, 100u);
    EXPECT_EQ(Settings()->DtimPeriod, 2u);
    EXPECT_EQ(Settings()->DesiredPhyCount, 1u);
    EXPECT_EQ(Settings()->DesiredPhyId[0], DOT11_PHY_ID_ANY);
    EXPECT_EQ(Security()->DesiredSsid.uSSIDLength, 0u);
    EXPECT_EQ(Security()->AuthAlgorithm, DOT11_AUTH_ALGO_RSNA_PSK);
    EXPECT_EQ(Security()->UnicastCipher, DOT11_CIPHER_ALGO_CCMP);
    EXPECT_EQ(Security()->MulticastCipher, DOT11_CIPHER_ALGO_CCMP);
    EXPECT_TRUE(Security()->AutomaticCiphers);
    EXPECT_TRUE(Security()->ApOption);
    // The default is the address of a shared object, not an allocation, so comparing pointers is
    // enough to tell whether a list has been set.
    EXPECT_EQ(Security()->ExemptionList, &SoftApDefaultExemptionList);
    // An exact comparison: a further capability bit in the defaults would fail here, as would a
    // missing one.
    EXPECT_EQ(Security()->Capability, SOFTAP_CAPABILITY_ESS | SOFTAP_CAPABILITY_PRIVACY);
    EXPECT_EQ(0, memcmp(Security()->Bssid, ProxyGetMacAddress(port_->Proxy), 6));
    EXPECT_EQ(Manager()->State, SOFTAP_ASSOC_READY);
}

TEST_F(SoftApSettingsTest, BeaconPeriodChannelAndFrequencyRanges)
{
    // The setters share one signature, so a row can carry the function itself. The autoConfig
    // column is written to the port before the call, because the channel and frequency setters
    // consult it.
    struct Case {
        const char *what;
        NDIS_STATUS (*set)(PSOFTAP_SETTINGS, ULONG);
        ULONG autoConfig;
        ULONG value;
        NDIS_STATUS expected;
    };
    // Bit 0 of autoConfig is what blocks a channel or frequency. Channel 15 with autoConfig 1
    // reports the auto-configuration status although 15 is also out of range, so that test comes
    // before the range test. Channel 0 with autoConfig 2 gets past it, since bit 0 is clear, and
    // fails on its value.
    const Case cases[] = {
        {"beacon 0", SoftApSettingsSetBeaconPeriod, 0, 0, NDIS_STATUS_INVALID_DATA},
        {"beacon 1", SoftApSettingsSetBeaconPeriod, 0, 1, NDIS_STATUS_SUCCESS},
        {"beacon 65535", SoftApSettingsSetBeaconPeriod, 0, 65535, NDIS_STATUS_SUCCESS},
        {"beacon 65536", SoftApSettingsSetBeaconPeriod, 0, 65536, NDIS_STATUS_INVALID_DATA},
        {"channel with PHY auto-configuration", SoftApSettingsSetChannel, 1, 15, NDIS_STATUS_DOT11_AUTO_CONFIG_ENABLED},
        {"channel 15", SoftApSettingsSetChannel, 0, 15, NDIS_STATUS_INVALID_DATA},
        {"channel 0", SoftApSettingsSetChannel, 2, 0, NDIS_STATUS_INVALID_DATA},
        {"frequency 201", SoftApSettingsSetFrequency, 0, 201, NDIS_STATUS_INVALID_DATA},
        {"frequency with PHY auto-configuration", SoftApSettingsSetFrequency, 3, 0,
         NDIS_STATUS_DOT11_AUTO_CONFIG_ENABLED},
    };
    for (const Case &c : cases) {
        port_->AutoConfig = c.autoConfig;
        // Read before the call so that a refused beacon period can be shown to leave the old one.
        // After the row for 65535, the refused 65536 must still read back as 65535.
        ULONG before = Settings()->BeaconPeriod;
        EXPECT_EQ(c.set(Settings(), c.value), c.expected) << c.what;
        // The channel and frequency rows all expect refusal and have no stored value compared
        // here.
        if (c.set == SoftApSettingsSetBeaconPeriod) {
            EXPECT_EQ(Settings()->BeaconPeriod, c.expected == NDIS_STATUS_SUCCESS ? c.value : before) << c.what;
        }
    }
}

TEST_F(SoftApSettingsTest, DesiredPhyListRefusesAnythingButOneEntryOfAnyOrASupportedPhy)
{
    struct Case {
        ULONG count;
        ULONG id;
        NDIS_STATUS expected;
    };
    // The first two rows fail on the count and the last two on the id. With one PHY reported, 0 is
    // the sole valid index, so 1 is the nearest id past the end.
    const Case cases[] = {
        {0, 0, NDIS_STATUS_INVALID_DATA},
        {2, 0, NDIS_STATUS_INVALID_DATA},
        {1, 1, NDIS_STATUS_INVALID_DATA},   // the device reports one PHY
        {1, 7, NDIS_STATUS_INVALID_DATA},
    };
    for (const Case &c : cases) {
        DOT11_PHY_ID_LIST list{};
        list.uNumOfEntries = c.count;
        list.uTotalNumOfEntries = c.count;
        list.dot11PhyId[0] = c.id;
        EXPECT_EQ(SoftApSettingsSetDesiredPhyList(Settings(), &list), c.expected) << c.count << " " << c.id;
        // No row succeeds, so the initial "any" must survive the whole loop; a setter that stored
        // the id before checking it would show up here.
        EXPECT_EQ(Settings()->DesiredPhyId[0], DOT11_PHY_ID_ANY);
    }
}

TEST_F(SoftApSettingsTest, SsidValueIsCheckedBeforeTheStateAndAlgorithmsNeedTheReadyManager)
{
    DOT11_SSID_LIST ssids{};
    ssids.uNumOfEntries = ssids.uTotalNumOfEntries = 1;
    // An 802.11 SSID holds at most 32 bytes, so 33 is the smallest length that has to be refused.
    ssids.SSIDs[0].uSSIDLength = 33;
    DOT11_AUTH_ALGORITHM_LIST shared = AuthList(DOT11_AUTH_ALGO_80211_SHARED_KEY);
    DOT11_AUTH_ALGORITHM_LIST two = AuthList(DOT11_AUTH_ALGO_80211_OPEN, 2);
    // Taken in the ready state, these two refusals can come only from the value: shared key is not
    // offered by the soft AP, and a list of two is refused even though its first entry, open
    // system, is acceptable alone.
    EXPECT_EQ(SoftApAssocSetAuthAlgorithm(Manager(), &shared), NDIS_STATUS_INVALID_DATA);
    EXPECT_EQ(SoftApAssocSetAuthAlgorithm(Manager(), &two), NDIS_STATUS_INVALID_DATA);

    ASSERT_EQ(SoftApAssocStart(Manager()), NDIS_STATUS_SUCCESS);
    // The manager is now started, yet the overlong SSID still reports invalid data. Once the
    // length is valid, the same call reports the state instead, which fixes the order as length
    // first, then state.
    EXPECT_EQ(SoftApAssocSetDesiredSsid(Manager(), &ssids), NDIS_STATUS_INVALID_DATA);
    ssids.SSIDs[0].uSSIDLength = 4;
    EXPECT_EQ(SoftApAssocSetDesiredSsid(Manager(), &ssids), STATUS_INVALID_DEVICE_STATE);
    // The same shared-key list gave invalid data before the start. Getting the state error now
    // shows that this setter checks in the opposite order to the SSID setter.
    EXPECT_EQ(SoftApAssocSetAuthAlgorithm(Manager(), &shared), STATUS_INVALID_DEVICE_STATE)
        << "the state is tested before the value";
    // The stop returns the manager to a state that accepts settings; without it the SSID below
    // would be refused like the previous one.
    SoftApAssocStop(Manager());

    // The length is still 4 from the step above, and an SSID is counted rather than terminated, so
    // four bytes are enough.
    memcpy(ssids.SSIDs[0].ucSSID, "tavr", 4);
    EXPECT_EQ(SoftApAssocSetDesiredSsid(Manager(), &ssids), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Security()->DesiredSsid.uSSIDLength, 4u);
}

TEST_F(SoftApSettingsTest, OpenSystemDerivesWepForBothCiphersAndEndsTheAutomaticChoice)
{
    DOT11_AUTH_ALGORITHM_LIST open = AuthList(DOT11_AUTH_ALGO_80211_OPEN);
    // Only the algorithm is set here. The WEP ciphers read back below are derived by the setter
    // from that choice.
    ASSERT_EQ(SoftApAssocSetAuthAlgorithm(Manager(), &open), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Security()->AuthAlgorithm, DOT11_AUTH_ALGO_80211_OPEN);
    EXPECT_EQ(Security()->UnicastCipher, DOT11_CIPHER_ALGO_WEP);
    EXPECT_EQ(Security()->MulticastCipher, DOT11_CIPHER_ALGO_WEP);
    EXPECT_FALSE(Security()->AutomaticCiphers);

    // Under open system only none and WEP kinds are allowed; none clears
    // the privacy bit.
    DOT11_CIPHER_ALGORITHM_LIST ciphers{};
    ciphers.uNumOfEntries = ciphers.uTotalNumOfEntries = 1;
    // CCMP was the default cipher under RSNA-PSK, so this refusal shows that the check follows the
    // current algorithm and not a fixed list.
    ciphers.AlgorithmIds[0] = DOT11_CIPHER_ALGO_CCMP;
    EXPECT_EQ(SoftApAssocSetUnicastCipher(Manager(), &ciphers), NDIS_STATUS_INVALID_DATA);
    ciphers.AlgorithmIds[0] = DOT11_CIPHER_ALGO_NONE;
    EXPECT_EQ(SoftApAssocSetUnicastCipher(Manager(), &ciphers), NDIS_STATUS_SUCCESS);
    // The privacy bit was part of the default capability, so its absence is the effect of choosing
    // no cipher.
    EXPECT_EQ(Security()->Capability & SOFTAP_CAPABILITY_PRIVACY, 0);

    // A reset restores RSNA-PSK with CCMP and the automatic choice.
    SoftApAssocResetDefaults(Manager());
    EXPECT_EQ(Security()->AuthAlgorithm, DOT11_AUTH_ALGO_RSNA_PSK);
    EXPECT_EQ(Security()->UnicastCipher, DOT11_CIPHER_ALGO_CCMP);
    EXPECT_TRUE(Security()->AutomaticCiphers);
}

TEST_F(SoftApSettingsTest, ExemptionListIsCopiedAndTwoResetsFreeItOnce)
{
    // The structure declares its entries as a trailing array, so the size is the offset of that
    // array plus two entries. The vector zeroes everything, leaving entry 0 and the header blank.
    std::vector<UCHAR> bytes(FIELD_OFFSET(DOT11_PRIVACY_EXEMPTION_LIST, PrivacyExemptionEntries) +
                             2 * sizeof(DOT11_PRIVACY_EXEMPTION));
    auto *list = (PDOT11_PRIVACY_EXEMPTION_LIST)bytes.data();
    list->uNumOfEntries = list->uTotalNumOfEntries = 2;
    // The mark goes in the second entry, so a copy sized for one entry would not carry it.
    list->PrivacyExemptionEntries[1].usEtherType = 0x8E88;
    ASSERT_EQ(SoftApAssocSetExemptionList(Manager(), list), NDIS_STATUS_SUCCESS);
    ASSERT_NE(Security()->ExemptionList, &SoftApDefaultExemptionList);
    EXPECT_EQ(Security()->ExemptionList->PrivacyExemptionEntries[1].usEtherType, 0x8E88);

    SoftApAssocResetDefaults(Manager());
    // By the second reset the pointer already refers to the shared default object. A reset that
    // freed whatever it found would hand that object, or the block already released, to the
    // allocator.
    SoftApAssocResetDefaults(Manager());
    EXPECT_EQ(Security()->ExemptionList, &SoftApDefaultExemptionList);
}

TEST_F(SoftApSettingsTest, BuiltBeaconElementsAreReplacedAndFreed)
{
    // The first pass stores a buffer where there was none and the second replaces it. Ownership
    // passes to the settings with the call, which is why the test does not free either buffer
    // itself.
    for (int i = 0; i < 2; i++) {
        auto *ies = (PUCHAR)NdisAllocateMemoryWithTagPriority(adapter_.MiniportAdapterHandle, 8, POOL_TAG_SOFTAP,
                                                               NormalPoolPriority);
        ASSERT_NE(ies, nullptr);
        SoftApSettingsKeepBeaconIes(Settings(), ies, 8);
        EXPECT_EQ(Settings()->BeaconIes, ies);
    }
    // Neither a null buffer nor a zero length replaces them.
    SoftApSettingsKeepBeaconIes(Settings(), NULL, 8);
    EXPECT_NE(Settings()->BeaconIes, nullptr);
    SoftApSettingsFreeIes(Settings());
    EXPECT_EQ(Settings()->BeaconIes, nullptr);
    EXPECT_EQ(Settings()->BeaconIesLength, 0u);
}

}  // namespace
}  // namespace tavro::test
