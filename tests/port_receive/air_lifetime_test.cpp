// Ports that go away or change type while an access point keeps sending and
// NDIS still holds NBLs the driver indicated: OID_DOT11_DELETE_MAC and a
// change of operation mode each wait until every NBL of the port is back,
// nothing is indicated on the port meanwhile, nothing is indicated on a
// deleted port afterwards, and the pool is whole at the end. Run under
// ThreadSanitizer: the AP's sender, the driver's reader and DPCs, the OID
// work item and NDIS's returns from another thread all meet here.
#include "air_fixture.h"

#include <atomic>
#include <cstring>

namespace tavro::test {
namespace {

constexpr uint16_t kIpv4 = 0x0800;
const Bytes kTk = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

constexpr int64_t kMs = 10000;  // 100 ns units

// Each wait for held NBLs is judged against the access point's pace (so
// many frames sent while the request stays open), which only the virtual
// clock keeps in step with the driver: on the real clock a slow run lets
// the held NBLs drain the receive pool, the port's frames come up as
// RESOURCES copies and nothing is left to wait for.
class AirLifetime : public AirReceiveTest {
protected:
    AirLifetime() : AirReceiveTest(plat::ClockMode::VirtualOnly) {}
    void TearDown() override
    {
        StopTraffic();
        AirReceiveTest::TearDown();
    }

    // The AP sends a directed data frame every millisecond until
    // StopTraffic, and with `actions` a directed action frame beside it:
    // one that a station takes whether or not it is associated.
    void StartTraffic(bool actions = false)
    {
        sim::AccessPoint &ap = Ap();
        traffic_ = plat::KnownThread("ap traffic", [this, &ap, actions] {
            Bytes payload(64, 0x5A);
            for (uint32_t i = 0; !stop_.load(); i++) {
                std::memcpy(payload.data(), &i, sizeof(i));
                ap.SendData(kDeviceMac, kIpv4, payload);
                if (actions) {
                    (void)ap.Inject(ActionFrame(uint16_t(i)), sim::AccessPoint::InjectKey::Clear);
                }
                sent_++;
                NdisMSleep(1000);
            }
        });
    }
    // A vendor-specific action frame from the AP to the device.
    static Bytes ActionFrame(uint16_t sequence)
    {
        Bytes f = {0xD0, 0x00, 0x00, 0x00};
        f.insert(f.end(), kDeviceMac.begin(), kDeviceMac.end());
        f.insert(f.end(), kApMac.begin(), kApMac.end());
        f.insert(f.end(), kApMac.begin(), kApMac.end());
        f.insert(f.end(), {UCHAR(sequence << 4), UCHAR(sequence >> 4)});
        f.insert(f.end(), {127, 0x02, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04});
        return f;
    }

    void StopTraffic()
    {
        stop_ = true;
        if (traffic_.Joinable()) {
            traffic_.Join();
        }
        Settle();
    }

    // Issues a set on its own thread; Done() once it completed.
    void SetInBackground(NDIS_OID oid, Bytes data, NDIS_PORT_NUMBER port = 0)
    {
        done_ = false;
        oid_ = plat::KnownThread("os", [this, oid, data, port] {
            result_ = Set(oid, data, port);
            done_ = true;
            plat::SchedulerNotify();
        });
    }
    bool WaitDone(int64_t timeout100ns)
    {
        const bool done = plat::SchedulerWait("the OID", [this] { return done_.load(); }, timeout100ns);
        if (done && oid_.Joinable()) {
            oid_.Join();
        }
        return done;
    }

    // Waits until NDIS holds at least `count` NBLs (polled: the stand-in's
    // count is not for a scheduler wait's ready()).
    bool WaitHeld(size_t count)
    {
        for (int ms = 0; ms < 10000 && ndis_->HeldReceives() < count; ms++) {
            NdisMSleep(1000);
        }
        return ndis_->HeldReceives() >= count;
    }

    // Waits until the AP has sent `count` more frames.
    void WaitSent(uint64_t count)
    {
        const uint64_t target = sent_.load() + count;
        plat::SchedulerWait("the AP's frames", [&] { return sent_.load() >= target; }, 10000 * kMs);
    }

    // While the OID waits for the NBLs NDIS holds: once the port is pausing
    // (and what was on its way up has landed), the request stays open and
    // the port gets nothing, though the AP goes on sending.
    void ExpectWaitingWithNothingIndicated(PPORT port)
    {
        const NDIS_PORT_NUMBER number = port->PortNumber;
        ASSERT_TRUE(plat::SchedulerWait("the port pausing", [this, port] {
            return (__atomic_load_n(&port->Flags, __ATOMIC_ACQUIRE) & (PORT_FLAG_PAUSING | PORT_FLAG_PAUSED)) != 0 ||
                   done_.load();
        }, 10000 * kMs));
        WaitSent(20);
        const size_t before = ReceivedOn(number);
        WaitSent(50);
        EXPECT_FALSE(done_.load()) << "the request did not wait for the NBLs NDIS holds";
        EXPECT_EQ(ReceivedOn(number), before) << "indicated on a port that is pausing";
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    plat::KnownThread traffic_;
    std::atomic<bool> done_{false};
    ndis::OidResult result_;
    plat::KnownThread oid_;
};

Bytes OperationMode(ULONG mode)
{
    DOT11_CURRENT_OPERATION_MODE m{};
    m.uCurrentOpMode = mode;
    Bytes b(sizeof(m));
    std::memcpy(b.data(), &m, sizeof(m));
    return b;
}

TEST_F(AirLifetime, ATypeChangeDuringTrafficWaitsForHeldNblsAndIndicatesNothingMeanwhile)
{
    // The station takes the AP's data while connected and its action frames
    // (as the OS's packet filter asks) also after the OS disconnected it,
    // which the OS does before it changes the operation mode.
    ASSERT_TRUE(Connect());
    const ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_802_11_DIRECTED_MGMT;
    Bytes filterBytes(sizeof(filter));
    std::memcpy(filterBytes.data(), &filter, sizeof(filter));
    ASSERT_EQ(Set(OID_GEN_CURRENT_PACKET_FILTER, filterBytes).status, NDIS_STATUS_SUCCESS);
    StartTraffic(true);
    for (ULONG mode : {DOT11_OPERATION_MODE_EXTENSIBLE_AP, DOT11_OPERATION_MODE_EXTENSIBLE_STATION}) {
        const bool toSoftAp = mode == DOT11_OPERATION_MODE_EXTENSIBLE_AP;
        SCOPED_TRACE(toSoftAp ? "to the soft AP" : "back to the station");
        if (toSoftAp) {
            ASSERT_TRUE(WaitHeld(3));
            ASSERT_EQ(Set(OID_DOT11_DISCONNECT_REQUEST, {}).status, NDIS_STATUS_SUCCESS);
            const size_t before = ReceivedOn(0);
            ASSERT_TRUE(plat::SchedulerWait("action frames", [&] { return ReceivedOn(0) >= before + 3; },
                                            10000 * kMs));
        }
        SetInBackground(OID_DOT11_CURRENT_OPERATION_MODE, OperationMode(mode));
        if (toSoftAp) {
            ExpectWaitingWithNothingIndicated(Port(0));
            // NDIS gives the NBLs back one by one from another thread, at
            // DISPATCH_LEVEL.
            plat::KnownThread returner("ndis returns", [this] { ndis_->ReturnReceives(true, true); });
            returner.Join();
        }
        ASSERT_TRUE(WaitDone(10000 * kMs));
        EXPECT_EQ(result_.status, NDIS_STATUS_SUCCESS);
        const size_t before = ReceivedOn(0);
        if (toSoftAp) {
            // A soft AP whose BSS has not started indicates nothing.
            WaitSent(20);
            EXPECT_EQ(ReceivedOn(0), before);
        } else {
            // The station starts anew: once it connected again it receives.
            ASSERT_TRUE(Connect());
            EXPECT_TRUE(plat::SchedulerWait("frames again", [&] { return ReceivedOn(0) > before; }, 10000 * kMs));
        }
    }
    StopTraffic();
    ndis_->ReturnReceives();
    Settle();
    EXPECT_EQ(FreeDescriptors(), ReceiveBuffers());
}

TEST_F(AirLifetime, DeleteMacDuringTrafficWaitsForTheDeletedPortsNblsAndItGetsNothingAfter)
{
    ASSERT_TRUE(Connect());
    StartTraffic();
    // The creation pauses every port, so it too waits for port 0's NBLs.
    ASSERT_TRUE(WaitHeld(3));
    Bytes output;
    done_ = false;
    oid_ = plat::KnownThread("os", [this, &output] {
        result_ = Method(OID_DOT11_CREATE_MAC, {}, sizeof(DOT11_MAC_INFO), &output);
        done_ = true;
        plat::SchedulerNotify();
    });
    ExpectWaitingWithNothingIndicated(Port(0));
    ndis_->ReturnReceives();
    ASSERT_TRUE(WaitDone(10000 * kMs));
    ASSERT_EQ(result_.status, NDIS_STATUS_SUCCESS);
    DOT11_MAC_INFO info{};
    std::memcpy(&info, output.data(), sizeof(info));
    const NDIS_PORT_NUMBER created = info.uNdisPortNumber;
    ASSERT_TRUE(ndis_->WaitForPorts({created}));

    // The new port's station connects to the AP too, and the OS gives it a
    // pairwise key for the AP: the AP's CCMP frames then belong to that
    // port's slot and are held there.
    PPORT port = Port(1);
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->PortNumber, created);
    ASSERT_TRUE(Connect(created));
    Security(Slot(2), DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP);
    Pairwise(Slot(2), kApMac, kTk);
    // Until the key, each frame reached both ports and came up on each as a
    // copy that NDIS does not keep; from now on NDIS holds the new port's.
    const size_t held = ndis_->HeldReceives();
    Ap().SetPairwiseKey(kDeviceMac, kTk);
    ASSERT_TRUE(WaitHeld(held + 3)) << "held on the new port";

    DOT11_MAC_INFO remove{};
    remove.uNdisPortNumber = created;
    Bytes input(sizeof(remove));
    std::memcpy(input.data(), &remove, sizeof(remove));
    SetInBackground(OID_DOT11_DELETE_MAC, input);
    ExpectWaitingWithNothingIndicated(port);
    plat::KnownThread returner("ndis returns", [this] { ndis_->ReturnReceives(false, true); });
    returner.Join();
    ASSERT_TRUE(WaitDone(10000 * kMs));
    EXPECT_EQ(result_.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(ndis_->WaitForPorts({}));

    // The AP goes on under the key of the deleted port: nothing reaches it.
    const size_t onDeleted = ReceivedOn(created);
    WaitSent(50);
    EXPECT_EQ(ReceivedOn(created), onDeleted);
    StopTraffic();
    ndis_->ReturnReceives();
    Settle();
    EXPECT_EQ(FreeDescriptors(), ReceiveBuffers());
}

}  // namespace
}  // namespace tavro::test
