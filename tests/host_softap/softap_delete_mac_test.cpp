// OID_DOT11_DELETE_MAC while frames the soft AP built are still at the
// device: the port's MAC slot stays until the transmit engine has given every
// one of them back, so that no completion finds the slot released. The device
// holds its frame writes, or completes them late.
#include "softap_host_fixture.h"

#include "sim/device/usb_device.h"

namespace tavro::test {
namespace {

constexpr uint8_t kFrameEndpoint = 0x03;

TEST_F(SoftApHostTest, DeleteMacWaitsForTheSlotsFramesStillAtTheDevice)
{
    struct Case {
        const char *what;
        sim::WriteCompletion completion;
        int64_t delay100ns;
    };
    const Case cases[] = {
        // Never completed by the device: cancelled once the drain time has passed.
        {"held", sim::WriteCompletion::Held, 0},
        // Completed late, within the drain time.
        {"late", sim::WriteCompletion::Delayed, 100 * 10000},
    };
    sim::UsbDevice *device = host_->Device(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (adapter_->AllocatedPorts().empty()) {
            ASSERT_EQ(host_->Method(*adapter_, OID_DOT11_CREATE_MAC, 0, {}, sizeof(DOT11_MAC_INFO)).result.status,
                      NDIS_STATUS_SUCCESS);
            ASSERT_TRUE(adapter_->WaitForPorts({kApPort}));
            DOT11_CURRENT_OPERATION_MODE mode = {0, DOT11_OPERATION_MODE_EXTENSIBLE_AP};
            ASSERT_EQ(Set(OID_DOT11_CURRENT_OPERATION_MODE, Struct(mode)).result.status, NDIS_STATUS_SUCCESS);
        }
        ASSERT_TRUE(StartOpenAp());
        sim::ClientStation &a = Client(1);
        sim::ClientStation &b = Client(2);
        a.Connect(Bssid(), kApSsid);
        b.Connect(Bssid(), kApSsid);
        ASSERT_TRUE(PassUntil([&] {
            return a.State() == sim::ClientState::Associated && b.State() == sim::ClientState::Associated;
        }));

        // The OS sends A away: the soft AP's deauthentication is at the
        // device when the port is deleted; B's comes with the deletion.
        device->SetWriteCompletion(kFrameEndpoint, c.completion, c.delay100ns);
        DOT11_DISASSOCIATE_PEER_REQUEST leave{};
        leave.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_DISASSOCIATE_PEER_REQUEST_REVISION_1, sizeof(leave)};
        std::copy(a.Config().mac.begin(), a.Config().mac.end(), leave.PeerMacAddr);
        leave.usReason = 3;
        ASSERT_EQ(Set(OID_DOT11_DISASSOCIATE_PEER_REQUEST, Struct(leave)).result.status, NDIS_STATUS_SUCCESS);
        if (c.completion == sim::WriteCompletion::Held) {
            ASSERT_TRUE(plat::SchedulerWait("the deauthentication held", [&] { return device->HeldWriteCount() >= 1; },
                                            10000000));
        }

        DOT11_MAC_INFO info{};
        info.uNdisPortNumber = kApPort;
        EXPECT_EQ(host_->Set(*adapter_, OID_DOT11_DELETE_MAC, Struct(info)).result.status, NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(adapter_->WaitForPorts({}));
        EXPECT_EQ(device->HeldWriteCount(), 0u) << "the slot went with frames still at the device";
        device->SetWriteCompletion(kFrameEndpoint, sim::WriteCompletion::Immediate);
        EXPECT_EQ(device->ReleaseHeldWrites(), 0u);
        Pass(200);
        if (c.completion == sim::WriteCompletion::Delayed) {
            EXPECT_EQ(a.State(), sim::ClientState::Idle);
            EXPECT_EQ(b.State(), sim::ClientState::Idle);
        }
        clients_.clear();
    }
}

}  // namespace
}  // namespace tavro::test
