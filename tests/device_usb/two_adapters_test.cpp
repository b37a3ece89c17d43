// Two adapters of one build up at once, each over its own device model: the
// link flags, the transmit and receive gates, the beacon-derived state and
// the key and association flags of one never change the other's.
#include <cstring>
#include <memory>
#include <vector>

#include "tests/usb_standin/usb_fixture.h"

#include "device/device.h"
#include "device/keys.h"
#include "device/mac_slot.h"
#include "device/rx.h"
#include "device/tx.h"
#include "device/usb_link.h"

namespace tavro::test {
namespace {

const UCHAR kApMac[6] = {0x50, 0x30, 0xf1, 0x84, 0x44, 0x08};

// One adapter: the device model with its image loaded, the framework objects
// over it and the device context with its reader running.
struct Unit {
    std::shared_ptr<sim::UsbDevice> model;
    std::unique_ptr<ndis::MiniportAdapter> adapter;
    WDFDEVICE wdfDevice = nullptr;
    std::unique_ptr<DEVICE_CONTEXT> context;
    PMAC_SLOT slot = nullptr;
};

class TwoAdaptersTest : public UsbStandinTest {
protected:
    void SetUp() override
    {
        UsbStandinTest::SetUp();
        for (Unit &unit : units_) {
            Attach();
            CreateTarget();
            Configure();
            LoadImage();
            unit.context = std::make_unique<DEVICE_CONTEXT>();
            std::memset(unit.context.get(), 0, sizeof(DEVICE_CONTEXT));
            PDEVICE_CONTEXT context = unit.context.get();
            KeInitializeSpinLock(&context->Lock);
            context->UsbLink.UsbDevice = usb_;
            context->UsbLink.Device = context;
            KeInitializeDpc(&context->TxCompleteDpc, TxCompleteDpcRoutine, context);
            ASSERT_EQ(UsbLinkSelectConfiguration(&context->UsbLink), STATUS_SUCCESS);
            context->RegistrySettings.ReceiveBuffers = 4;
            // The receive pool, and the reader it starts.
            ASSERT_EQ(RxStart(context), NDIS_STATUS_SUCCESS);
            ASSERT_EQ(MacSlotClaim(context, &unit.slot, nullptr, 0), NDIS_STATUS_SUCCESS);
            // The fixture keeps one adapter; this unit keeps its own.
            unit.model = std::move(device_);
            unit.adapter = std::move(adapter_);
            unit.wdfDevice = wdfDevice_;
            wdfDevice_ = nullptr;
        }
    }

    void TearDown() override
    {
        for (Unit &unit : units_) {
            if (unit.context) {
                UsbLinkStopReader(&unit.context->UsbLink);
                if (unit.slot != nullptr) {
                    MacSlotRelease(unit.context.get(), unit.slot);
                }
                RxStop(unit.context.get());
            }
            if (unit.wdfDevice != nullptr) {
                WdfObjectDelete(unit.wdfDevice);
            }
            if (unit.model) {
                EXPECT_TRUE(unit.model->ProtocolErrors().empty()) << unit.model->ProtocolErrors().front();
            }
        }
        EXPECT_TRUE(plat::VerifierFindings().empty()) << FindingsText();
        UsbStandinTest::TearDown();
        for (Unit &unit : units_) {
            unit.adapter.reset();
        }
    }

    static std::vector<uint8_t> Beacon()
    {
        std::vector<uint8_t> frame(40, 0);
        frame[0] = 0x80;
        std::memcpy(frame.data() + 10, kApMac, 6);
        std::memcpy(frame.data() + 16, kApMac, 6);
        return frame;
    }

    // An association start and its completion for kApMac, as the port indicates them.
    static void Associate(PMAC_SLOT slot)
    {
        DOT11_ASSOCIATION_START_PARAMETERS start{};
        std::memcpy(start.MacAddr, kApMac, 6);
        MacSlotHandleStatus(slot, FALSE, NDIS_STATUS_DOT11_ASSOCIATION_START, &start, sizeof(start), TRUE);
        DOT11_ASSOCIATION_COMPLETION_PARAMETERS completion{};
        std::memcpy(completion.MacAddr, kApMac, 6);
        MacSlotHandleStatus(slot, FALSE, NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, &completion, sizeof(completion),
                            TRUE);
    }

    Unit units_[2];
};

TEST_F(TwoAdaptersTest, EachAdapterKeepsItsOwnDeviceState)
{
    PDEVICE_CONTEXT a = units_[0].context.get();
    PDEVICE_CONTEXT b = units_[1].context.get();

    // Adapter A: transmission held, reception on, beacons until its link is up.
    units_[0].model->InjectStatus(sim::kStatusTxHold);
    units_[0].model->InjectStatus(sim::kStatusRxOn);
    ASSERT_TRUE(WaitUntil([&] { return a->gTxHold == 1 && a->gRxEnabled == 1; }));
    sim::RxParams params;
    params.signalBytes = std::array<uint8_t, 2>{0x00, 0x18};
    for (int i = 0; i < 11; i++) {
        units_[0].model->DeliverFromAir(Beacon(), params);
    }
    ASSERT_TRUE(WaitUntil([&] { return a->gLinkUp == 1; }));
    EXPECT_EQ(a->gBeaconSeen, 1);
    EXPECT_EQ(a->gLinkQuality, 58u);

    // Adapter B hears only its own device: reception on, nothing else.
    units_[1].model->InjectStatus(sim::kStatusRxOn);
    ASSERT_TRUE(WaitUntil([&] { return b->gRxEnabled == 1; }));
    EXPECT_EQ(b->gTxHold, 0);
    EXPECT_EQ(b->gBeaconSeen, 0);
    EXPECT_EQ(b->gLinkUp, 0);
    EXPECT_EQ(b->gLinkQuality, 0u);
    EXPECT_EQ(b->gBeaconThinCount, 0u);

    // One beacon on B starts B's own thinning count; A's link stays up.
    units_[1].model->DeliverFromAir(Beacon(), params);
    ASSERT_TRUE(WaitUntil([&] { return b->gBeaconSeen == 1; }));
    EXPECT_EQ(b->gLinkUp, 0);
    EXPECT_EQ(a->gLinkUp, 1);

    // Reception off on A leaves B's gate open.
    units_[0].model->InjectStatus(sim::kStatusRxOff);
    ASSERT_TRUE(WaitUntil([&] { return a->gRxEnabled == 0; }));
    EXPECT_EQ(b->gRxEnabled, 1);
    EXPECT_EQ(a->gTxHold, 1);

    // A key stored and an association on A leave B's flags clear.
    UCHAR wep[5] = {1, 2, 3, 4, 5};
    MacSlotSetCipher(units_[0].slot, TRUE, DOT11_CIPHER_ALGO_WEP, TRUE);
    MacSlotSetCipher(units_[0].slot, FALSE, DOT11_CIPHER_ALGO_WEP, TRUE);
    ASSERT_EQ(KeyStoreDefault(units_[0].slot, 0, FALSE, DOT11_CIPHER_ALGO_WEP, sizeof(wep), wep),
              NDIS_STATUS_SUCCESS);
    Associate(units_[0].slot);
    EXPECT_EQ(a->gKeysSet, 1);
    EXPECT_EQ(a->gAssociated, 1);
    EXPECT_EQ(b->gKeysSet, 0);
    EXPECT_EQ(b->gAssociated, 0);

    // A disassociation on B clears only B's key flag.
    Associate(units_[1].slot);
    DOT11_DISASSOCIATION_PARAMETERS disassociation{};
    std::memcpy(disassociation.MacAddr, kApMac, 6);
    MacSlotHandleStatus(units_[1].slot, FALSE, NDIS_STATUS_DOT11_DISASSOCIATION, &disassociation,
                        sizeof(disassociation), TRUE);
    EXPECT_EQ(b->gAssociated, 1);
    EXPECT_EQ(a->gKeysSet, 1);
}

}  // namespace
}  // namespace tavro::test
