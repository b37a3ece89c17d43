// Connects with the simulated access point on the air: the whole driver
// over the device model, the AP's beacons making the BSS record, open-system
// and shared-key authentication and the association as the AP sees them,
// and the station's frames as a monitor on the channel hears them.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/peers/monitor.h"
#include "station/station_connect.h"
#include "station/station_type.h"
#include "tests/port_receive/air_fixture.h"

namespace tavro::test {
namespace {

constexpr int64_t kMs = 10'000;
const Bytes kWep104 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD};

class ConnectAir : public AirReceiveTest {
protected:
    PSTATION_CONTEXT Station() { return (PSTATION_CONTEXT)Port(0)->TypeContext; }

    // Lets the clock run until the condition holds or the time passes.
    bool RunUntil(const std::function<bool()> &done, int64_t limit100ns)
    {
        const int64_t end = plat::ClockElapsed100ns() + limit100ns;
        while (!done()) {
            if (plat::ClockElapsed100ns() >= end) {
                return false;
            }
            (VOID)plat::SchedulerWait("test: the exchange runs", [] { return false; }, 10 * kMs);
        }
        return true;
    }

    // Records in the control port's BSS list.
    size_t BssCount()
    {
        RW_LOCK_STATE state;
        PLIST_ENTRY head = AdapterBssListLock(Adapter(), Port(0), &state);
        size_t n = 0;
        for (PLIST_ENTRY l = head->Flink; l != head; l = l->Flink) {
            n++;
        }
        AdapterBssListUnlock(Adapter(), head, &state);
        return n;
    }

    // Heard from the device, management only, in order.
    std::vector<Bytes> StationFrames(const sim::Monitor &monitor)
    {
        std::vector<Bytes> out;
        for (const sim::HeardFrame &h : monitor.Frames()) {
            if (h.frame.size() >= 24 && (h.frame[0] & 0x0C) == 0 &&
                std::equal(kDeviceMac.begin(), kDeviceMac.end(), h.frame.begin() + 10)) {
                out.push_back(h.frame);
            }
        }
        return out;
    }

    ULONG LastAssociationStatus()
    {
        ULONG status = 0xFFFFFFFF;
        for (const ndis::EventRecord &r : ndis::Events()) {
            const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event);
            if (e != nullptr && e->statusCode == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION) {
                std::memcpy(&status, &e->buffer[offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus)], 4);
            }
        }
        return status;
    }

    void Connect(const sim::ApConfig &config, ULONG auth, ULONG cipher)
    {
        Ap(config);
        ASSERT_TRUE(RunUntil([&] { return BssCount() > 0; }, 2000 * kMs)) << "the AP's beacon was not recorded";
        PSTATION_SETTINGS settings = &Station()->Settings;
        settings->DesiredSsid.uSSIDLength = ULONG(config.ssid.size());
        std::memcpy(settings->DesiredSsid.ucSSID, config.ssid.data(), config.ssid.size());
        settings->AuthAlgorithm = auth;
        settings->UnicastCipher = cipher;
        ndis::ClearEvents();
        ASSERT_EQ(StationInfraConnect(Station()), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(RunUntil([&] { return Station()->ConnState == STATION_CONN_CONNECTED; }, 5000 * kMs));
    }
};

TEST_F(ConnectAir, OpenSystem)
{
    sim::Monitor monitor(*air_, 1);
    sim::ApConfig config;
    Connect(config, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE);
    EXPECT_EQ(Station()->AssocState, ULONG(STATION_ASSOC_ASSOCIATED));
    EXPECT_EQ(LastAssociationStatus(), 0u);
    std::optional<sim::ApStation> seen = ap_->Station(kDeviceMac);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->associated);
    EXPECT_EQ(Station()->Settings.Aid, seen->aid);
    EXPECT_EQ(seen->listenInterval, 5);
    EXPECT_EQ(seen->capability, 0x0421);

    std::vector<Bytes> sent = StationFrames(monitor);
    ASSERT_GE(sent.size(), 2u);
    // The authentication request, with the sequence number the transmit
    // engine gave it.
    Bytes auth = {0xB0, 0x00, 0x00, 0x00};
    auth.insert(auth.end(), kApMac.begin(), kApMac.end());
    auth.insert(auth.end(), kDeviceMac.begin(), kDeviceMac.end());
    auth.insert(auth.end(), kApMac.begin(), kApMac.end());
    auth.insert(auth.end(), {sent[0][22], sent[0][23], 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + std::min<size_t>(sent[0].size(), 30)), auth);
    EXPECT_EQ(sent[1][0], 0x00) << "the association request follows";
    EXPECT_EQ(sent[1][24], 0x21);
    EXPECT_EQ(sent[1][25], 0x04);
    EXPECT_EQ(sent[1][28], 0) << "the SSID element";
    EXPECT_EQ(sent[1][29], config.ssid.size());
    EXPECT_EQ(std::string(sent[1].begin() + 30, sent[1].begin() + 30 + config.ssid.size()), config.ssid);
}

TEST_F(ConnectAir, SharedKeyRepliesUnderWep)
{
    sim::Monitor monitor(*air_, 1);
    sim::ApConfig config;
    config.wepKey = kWep104;
    Security(Slot(1), DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP104);
    DefaultKey(Slot(1), 0, DOT11_CIPHER_ALGO_WEP104, kWep104);
    Connect(config, DOT11_AUTH_ALGO_80211_SHARED_KEY, DOT11_CIPHER_ALGO_WEP);
    EXPECT_EQ(LastAssociationStatus(), 0u);

    // The AP checked the challenge after deciphering the reply.
    std::vector<sim::ApEvent> events = ap_->Events();
    auto authenticated = std::find_if(events.begin(), events.end(), [](const sim::ApEvent &e) {
        return e.kind == sim::ApEvent::Kind::Authenticated;
    });
    ASSERT_NE(authenticated, events.end());
    EXPECT_EQ(authenticated->code, 0);
    ASSERT_TRUE(ap_->Station(kDeviceMac));
    EXPECT_TRUE(ap_->Station(kDeviceMac)->associated);

    std::vector<Bytes> sent = StationFrames(monitor);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0][24], 1) << "algorithm shared key";
    // Sequence 3 under WEP: the header in the clear, then IV and key id.
    const Bytes &reply = sent[1];
    EXPECT_EQ(reply[0], 0xB0);
    EXPECT_EQ(reply[1], 0x40);
    EXPECT_TRUE(std::equal(kApMac.begin(), kApMac.end(), reply.begin() + 4));
    EXPECT_EQ(reply[27] >> 6, 0) << "key id 0";
    EXPECT_GE(reply.size(), size_t(24 + 4 + 6 + 2 + 128 + 4));
    EXPECT_EQ(sent[2][0], 0x00) << "the association request";
}

}  // namespace
}  // namespace tavro::test
