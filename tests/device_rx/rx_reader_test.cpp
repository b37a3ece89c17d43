// The receive engine behind the framework's continuous reader on the device
// model: an access point on the simulated air sends a long CCMP stream,
// some MSDUs in two fragments; the reader keeps several reads in flight,
// their completions run on several DPC processors at once, and two other
// threads return the indications (one at DISPATCH_LEVEL). Every MSDU must
// arrive whole and in the order it was sent, none refused as a replay.
#include "rx_fixture.h"

#include "tests/usb_standin/usb_fixture.h"

#include "sim/air/air.h"
#include "sim/air/device_node.h"
#include "sim/peers/access_point.h"

namespace rx_test {
namespace {

namespace sim = tavro::sim;

// Stays below 4096, so the 12-bit sequence number taken from the index never wraps, and the index
// fits the two payload bytes that carry it.
constexpr int kMsdus = 2000;
// MSDUs sent before the test waits for them to come up, so that the pool
// (kBuffers) never runs dry while the returners hold indications.
constexpr size_t kBurst = 8;
// Counts indications, not buffers: a fragmented MSDU counts once though it lends two fragments. A
// batch that a returner has swapped out is no longer counted, even while its return is still under
// way.
constexpr size_t kMostHeld = 16;

class RxReaderTest : public tavro::test::UsbStandinTest {
protected:
    void SetUp() override
    {
        UsbStandinTest::SetUp();
        plat::VerifierSetAllowedPoolTags({POOL_TAGS_ALL});
        // Must come before CcmpOpenProvider: as security_test.cpp shows, a provider opened under
        // NDIS 6.0 leaves the CCMP pairwise key refused.
        tavro::ndis::SetVersion(NDIS_RUNTIME_VERSION_620);
        Ready();
        LoadImage();
        context_ = std::make_unique<DEVICE_CONTEXT>();
        std::memset(context_.get(), 0, sizeof(DEVICE_CONTEXT));
        PDEVICE_CONTEXT d = context_.get();
        KeInitializeSpinLock(&d->Lock);
        std::memcpy(d->MacAddress, kOwn, 6);
        d->UsbLink.UsbDevice = usb_;
        d->UsbLink.Device = d;
        d->RegistrySettings.ReceiveBuffers = kBuffers;
        d->RegistrySettings.NumRxBuffersLowerBase = kBuffers;
        d->ReassemblyLifetime = DEVICE_REASSEMBLY_LIFETIME;
        // Reception on before the reader runs (the device's RX_ON message
        // is the read handler's business, not this test's).
        d->gRxEnabled = 1;
        ASSERT_EQ(CcmpOpenProvider(d), STATUS_SUCCESS);
        ASSERT_EQ(UsbLinkSelectConfiguration(&d->UsbLink), STATUS_SUCCESS);
        {
            // The recorder is shared between tests, so it is emptied here. The device must be set
            // before frames arrive, because the receive entry searches its MacSlots for the proxy.
            // With returnAtOnce false, loans go to the held list for the returner threads.
            std::lock_guard<std::mutex> g(Rec().mu);
            Rec().seen.clear();
            Rec().held.clear();
            Rec().returnAtOnce = false;
            Rec().device = d;
        }
        // Two slots, so that the station's frames go to slot 1 alone.
        for (ULONG i = 0; i < 2; i++) {
            PHW_PROXY proxy = reinterpret_cast<PHW_PROXY>(uintptr_t(0x1000 + 0x100 * i));
            ASSERT_EQ(MacSlotClaim(d, &slots_[i], proxy, i), NDIS_STATUS_SUCCESS);
        }
        ASSERT_EQ(RxStart(d), NDIS_STATUS_SUCCESS);
        started_ = true;
        air_ = std::make_unique<sim::Air>();
        node_ = std::make_unique<sim::DeviceNode>(*air_, *device_);
    }

    void TearDown() override
    {
        // The access point and the node were built on a reference to the air, so they go before
        // it, and all three go before the engine is stopped.
        ap_.reset();
        node_.reset();
        air_.reset();
        if (started_) {
            PDEVICE_CONTEXT d = context_.get();
            // Loans go back first, because MacSlotRelease waits for the slot's outstanding
            // indications and would otherwise block here.
            ReturnHeld();
            for (PMAC_SLOT slot : slots_) {
                if (slot != nullptr) {
                    MacSlotRelease(d, slot);
                }
            }
            RxStop(d);
            CcmpCloseProvider(d);
        }
        Rec().device = nullptr;
        Unload();
        for (const plat::Finding &f : plat::VerifierFindings()) {
            ADD_FAILURE() << f.rule << ": " << f.message;
        }
        UsbStandinTest::TearDown();
    }

    // Swapping the list out under the lock gives concurrent callers separate batches, so no
    // indication is returned twice. The returns themselves run without the lock, which leaves the
    // receive entry free to record meanwhile.
    static void ReturnHeld()
    {
        std::vector<std::pair<PMAC_SLOT, PRX_INDICATION>> held;
        {
            std::lock_guard<std::mutex> g(Rec().mu);
            held.swap(Rec().held);
        }
        for (auto &h : held) {
            RxReturnIndications(h.first, h.second, 0);
        }
    }

    static std::vector<Seen> Seen_()
    {
        std::lock_guard<std::mutex> g(Rec().mu);
        return Rec().seen;
    }

    // Text for the failure message: the index from frame bytes 24 and 25, low byte first, with a
    // plus after an MSDU of several fragments. MSDUs 0 to 5 in order read as 0+ 1 2 3 4 5+.
    static std::string Indexes()
    {
        std::string out;
        for (const Seen &s : Seen_()) {
            const Bytes &f = s.fragments[0];
            out += f.size() < 26 ? std::string("short") : std::to_string(f[24] | (f[25] << 8));
            out += s.fragments.size() > 1 ? "+ " : " ";
        }
        return out;
    }

    std::unique_ptr<DEVICE_CONTEXT> context_;
    std::array<PMAC_SLOT, 2> slots_{};
    bool started_ = false;
    std::unique_ptr<sim::Air> air_;
    std::unique_ptr<sim::DeviceNode> node_;
    std::unique_ptr<sim::AccessPoint> ap_;
};

TEST_F(RxReaderTest, ALongCcmpStreamArrivesWholeAndInOrderWithReadsRacing)
{
    PDEVICE_CONTEXT d = context_.get();
    PMAC_SLOT station = slots_[1];
    sim::ApConfig config;
    config.beacons = false;
    config.channel = device_->Channel();
    ap_ = std::make_unique<sim::AccessPoint>(*air_, config);
    const sim::MacAddress own = {kOwn[0], kOwn[1], kOwn[2], kOwn[3], kOwn[4], kOwn[5]};
    const UCHAR *bssid = config.bssid.data();
    const Bytes tk = Pattern(16, 0x31);
    ap_->SetPairwiseKey(own, tk);
    EXPECT_EQ(MacSlotSetAuthAlgorithm(station, DOT11_AUTH_ALGO_RSNA_PSK, TRUE), NDIS_STATUS_SUCCESS);
    MacSlotSetCipher(station, TRUE, DOT11_CIPHER_ALGO_CCMP, TRUE);
    MacSlotSetCipher(station, FALSE, DOT11_CIPHER_ALGO_CCMP, TRUE);
    Bytes material = CcmpMaterial(tk);
    ASSERT_EQ(MacSlotSetKeyMappingKey(station, bssid, DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP,
                                      ULONG(material.size()), material.data(), TRUE),
              NDIS_STATUS_SUCCESS);

    std::atomic<bool> done{false};
    // Sleeps until there is something to return or the test is done. Once done is set a returner
    // leaves without emptying the list; the test's own ReturnHeld after the joins takes the rest.
    auto returner = [&done](bool atDispatch) {
        for (;;) {
            plat::SchedulerWait("returns", [&done] {
                std::lock_guard<std::mutex> g(Rec().mu);
                return done.load() || !Rec().held.empty();
            });
            if (done.load()) {
                return;
            }
            KIRQL irql = PASSIVE_LEVEL;
            if (atDispatch) {
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
            }
            ReturnHeld();
            if (atDispatch) {
                KeLowerIrql(irql);
            }
            // The main thread's burst wait also depends on the held list shrinking, so it has to
            // be woken after a return.
            plat::SchedulerNotify();
        }
    };
    plat::KnownThread passiveReturns("returns at passive", [&] { returner(false); });
    plat::KnownThread dispatchReturns("returns at dispatch", [&] { returner(true); });

    size_t sent = 0;
    for (int m = 0; m < kMsdus; m++) {
        // Lengths run from 40 to 89 bytes. The first two bytes are then overwritten with the
        // index, low byte first: MSDU 1999 carries 0xCF, 0x07.
        Bytes payload = Pattern(40 + m % 50, unsigned(m));
        payload[0] = UCHAR(m);
        payload[1] = UCHAR(m >> 8);
        const uint16_t seq = uint16_t(m & 0xFFF);
        // One MSDU in five, 400 of the 2000, goes out as two frames with the same sequence number
        // and fragment numbers 0 and 1. Flag 0x04 in the first header announces that more follows.
        if (m % 5 == 0) {
            // Two fragments, each under the next PN.
            ASSERT_TRUE(ap_->Inject(Concat({Header(0x08, 0x06, kOwn, bssid, bssid, seq, 0), payload}),
                                    sim::AccessPoint::InjectKey::Pairwise));
            ASSERT_TRUE(ap_->Inject(Concat({Header(0x08, 0x02, kOwn, bssid, bssid, seq, 1), Pattern(20, unsigned(m))}),
                                    sim::AccessPoint::InjectKey::Pairwise));
        } else {
            ASSERT_TRUE(ap_->Inject(Data(kOwn, payload, seq, 0, false, bssid), sim::AccessPoint::InjectKey::Pairwise));
        }
        sent++;
        if (sent % kBurst == 0 || m == kMsdus - 1) {
            ASSERT_TRUE(plat::SchedulerWait("the burst indicated", [sent] {
                std::lock_guard<std::mutex> g(Rec().mu);
                return Rec().seen.size() >= sent && Rec().held.size() <= kMostHeld;
            }, 10LL * 10000000)) << "MSDUs indicated: " << Seen_().size() << " of " << sent << ": " << Indexes();
        }
    }
    // Set before the notification, so that a woken returner finds its condition true; a returner
    // left asleep would block the join.
    done = true;
    plat::SchedulerNotify();
    passiveReturns.Join();
    dispatchReturns.Join();
    ReturnHeld();

    const std::vector<Seen> seen = Seen_();
    ASSERT_EQ(seen.size(), size_t(kMsdus));
    for (int m = 0; m < kMsdus; m++) {
        const Seen &s = seen[size_t(m)];
        ASSERT_FALSE(s.fragments.empty());
        const Bytes &f = s.fragments[0];
        ASSERT_GE(f.size(), 26u);
        // Bytes 10 to 15 hold address 2, the transmitter, which must be the access point.
        EXPECT_EQ(std::memcmp(f.data() + 10, bssid, 6), 0);
        // Indications are recorded in the order they came up, so position m must carry index m. A
        // lost, repeated or overtaken MSDU shows at the first position it disturbs.
        ASSERT_EQ(f[24] | (f[25] << 8), m) << "indication " << m << " out of order";
        EXPECT_EQ(s.fragments.size(), m % 5 == 0 ? 2u : 1u) << "MSDU " << m;
        EXPECT_EQ(s.proxy, station->Proxy) << "MSDU " << m;
    }
    // Meaningful only after the last ReturnHeld: both counts then show that returns from two
    // threads and two IRQLs balanced the loans exactly.
    EXPECT_EQ(d->Rx.FreeCount, kBuffers);
    EXPECT_EQ(station->RxIndicationsOutstanding, 0);
}

}  // namespace
}  // namespace rx_test
