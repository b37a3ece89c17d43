// The USB target device over a miniport's WDFDEVICE: creation, the single
// interface's pipes in configuration order, the objects' parents, and the
// framework's refusals.
#include "usb_fixture.h"

namespace tavro::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(UsbStandinTest, SelectConfigGivesTheFivePipesInConfigurationOrder)
{
    Ready();
    EXPECT_TRUE(device_->Startup().configured);
    // An ASSERT, because the loop below indexes all five pipes.
    ASSERT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(iface_), 5);
    struct Expected {
        UCHAR address;
        bool in;
    };
    // Both IN pipes come before the OUT pipes. Bit 0x80 of an endpoint address marks IN, so 0x81
    // is IN and 0x01 is OUT.
    const Expected expected[] = {{0x81, true}, {0x82, true}, {0x01, false}, {0x02, false}, {0x03, false}};
    for (UCHAR i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(iface_, i, &info);
        ASSERT_NE(pipe, nullptr);
        EXPECT_EQ(info.EndpointAddress, expected[i].address);
        EXPECT_EQ(info.PipeType, WdfUsbPipeTypeBulk);
        EXPECT_EQ(info.MaximumPacketSize, 512u);
        EXPECT_EQ(WdfUsbTargetPipeIsInEndpoint(pipe), expected[i].in ? TRUE : FALSE);
        EXPECT_EQ(WdfUsbTargetPipeIsOutEndpoint(pipe), expected[i].in ? FALSE : TRUE);
        WDF_USB_PIPE_INFORMATION again;
        WDF_USB_PIPE_INFORMATION_INIT(&again);
        WdfUsbTargetPipeGetInformation(pipe, &again);
        // Both structures were cleared by their INIT call, so comparing raw bytes, padding
        // included, is meaningful.
        EXPECT_EQ(std::memcmp(&info, &again, sizeof(info)), 0);
        // One reset for each pipe, which adds up to the five counted after the loop.
        EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(pipe, WDF_NO_HANDLE, nullptr), STATUS_SUCCESS);
    }
    // Index 5 is one past the last pipe. The answer is a null handle and no finding.
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(iface_, 5, nullptr), nullptr);
    EXPECT_EQ(device_->Summary().pipeResets, 5u);
    Unload();
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

TEST_F(UsbStandinTest, ADeviceWithoutAPipeConfiguresWithTheOthers)
{
    // With one pipe gone, the later ones move down: endpoint 0x03 is at index 4 in the full
    // configuration and at index 3 here. Fixed pipe indexes hold only for the full set.
    Ready(Config(sim::EndpointsWithout(sim::Pipe::Out1)));
    ASSERT_EQ(pipes_.size(), 4u);
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WdfUsbTargetPipeGetInformation(pipes_[3], &info);
    EXPECT_EQ(info.EndpointAddress, 0x03);
}

TEST_F(UsbStandinTest, ASecondSelectionReplacesThePipes)
{
    Ready();
    // Copied first, because Configure replaces the handles in pipes_.
    std::vector<WDFUSBPIPE> first = pipes_;
    Configure();
    ASSERT_EQ(pipes_.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        // New handles must differ from the old ones, or a stale handle could not be told from a
        // current one.
        EXPECT_NE(pipes_[i], first[i]);
    }
    EXPECT_EQ(WdfUsbTargetPipeIsOutEndpoint(pipes_[kOut2]), TRUE);
    // The old handle gets a plain FALSE plus a finding, while the same question on the new handle
    // above gives TRUE and no finding.
    EXPECT_EQ(WdfUsbTargetPipeIsOutEndpoint(first[kOut2]), FALSE);
    EXPECT_THAT(TakeRules(), ElementsAre("wdf.bad-handle"));
}

TEST_F(UsbStandinTest, FailingSelectionReturnsTheDeviceStatus)
{
    // Stops short of selecting a configuration, since that call is what the test makes fail.
    Attach();
    CreateTarget();
    device_->SurpriseRemove();
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    EXPECT_EQ(WdfUsbTargetDeviceSelectConfig(usb_, WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_NO_SUCH_DEVICE);
    // The device is still gone, so the different status in the next call shows that the injected
    // failure takes precedence over the device's own.
    plat::FaultFailCall("WdfUsbTargetDeviceSelectConfig", STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(WdfUsbTargetDeviceSelectConfig(usb_, WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(UsbStandinTest, AdapterWithoutADeviceHasNoUsbTarget)
{
    ndis::MiniportAdapter bare(nullptr, ndis::AdapterOptions{});
    // The framework device itself can be created without a USB device behind it; only the USB
    // target needs one.
    ASSERT_EQ(WdfDeviceMiniportCreate(driver_, nullptr, bare.Fdo(), bare.NextDevice(), bare.Pdo(), &wdfDevice_),
              STATUS_SUCCESS);
    EXPECT_EQ(WdfUsbTargetDeviceCreate(wdfDevice_, WDF_NO_OBJECT_ATTRIBUTES, &usb_), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(usb_, nullptr);
}

TEST_F(UsbStandinTest, DeletingTheDeviceDeletesTheTargetAndTheObjectsParentedToIt)
{
    Ready();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parenting to the USB target puts both objects two levels below the framework device, so
    // deleting the device has to cascade through the target to reach them.
    attributes.ParentObject = usb_;
    WDFREQUEST request;
    ASSERT_EQ(WdfRequestCreate(&attributes, WdfUsbTargetDeviceGetIoTarget(usb_), &request), STATUS_SUCCESS);
    WDFMEMORY memory;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, 'QemH', 64, &memory, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(plat::TrackedCount("WDFUSBDEVICE"), 1u);
    EXPECT_EQ(plat::TrackedCount("WDFREQUEST"), 1u);
    EXPECT_EQ(plat::TrackedCount("WDFMEMORY"), 1u);
    WdfObjectDelete(wdfDevice_);
    // Cleared because the handle is dead, so the fixture does not delete it a second time.
    wdfDevice_ = nullptr;
    EXPECT_EQ(plat::TrackedCount("WDFUSBDEVICE"), 0u);
    EXPECT_EQ(plat::TrackedCount("WDFREQUEST"), 0u);
    EXPECT_EQ(plat::TrackedCount("WDFMEMORY"), 0u);
    Unload();
    EXPECT_TRUE(TakeRules().empty()) << FindingsText();
}

TEST_F(UsbStandinTest, FrameworkObjectsAndASecondTargetAreRefused)
{
    Ready();
    // Pipes and the interface belong to the framework, not to the driver. Each delete is refused
    // with a finding, and the objects live on.
    WdfObjectDelete(pipes_[0]);
    WdfObjectDelete(iface_);
    WDFUSBDEVICE second;
    // A framework device takes one USB target, and Ready has already created it.
    EXPECT_EQ(WdfUsbTargetDeviceCreate(wdfDevice_, WDF_NO_OBJECT_ATTRIBUTES, &second), STATUS_INVALID_DEVICE_STATE);
    EXPECT_THAT(TakeRules(), ElementsAre("wdf.delete-framework-object", "wdf.delete-framework-object", "wdf.usb-device"));
    // The pipe is still there.
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(pipes_[0], WDF_NO_HANDLE, nullptr), STATUS_SUCCESS);
}

TEST_F(UsbStandinTest, ObjectsLeftAliveAtUnloadAreLeaks)
{
    Ready();
    WDFREQUEST request;
    // Made without a parent attribute and never deleted, so it is still alive at unload.
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetDeviceGetIoTarget(usb_), &request), STATUS_SUCCESS);
    UCHAR byte = 0;
    WDFMEMORY memory;
    ASSERT_EQ(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, &byte, 1, &memory), STATUS_SUCCESS);
    // The device (and the USB target with its running reader under it) is not deleted either.
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, [](WDFUSBPIPE, WDFMEMORY, size_t, WDFCONTEXT) {}, nullptr, 512);
    ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[kIn1], &config), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipes_[kIn1])), STATUS_SUCCESS);
    // Dropping the handle without deleting the object keeps Unload from cleaning it up, so the
    // device and the target under it count as leaks.
    wdfDevice_ = nullptr;
    Unload();
    std::vector<std::string> rules = TakeRules();
    // Compared without regard to order, since the test does not depend on which leak is reported
    // first.
    EXPECT_THAT(rules, ::testing::UnorderedElementsAre("leak.WDFDEVICE", "leak.WDFUSBDEVICE", "leak.WDFREQUEST",
                                                       "leak.WDFMEMORY"));
}

}  // namespace
}  // namespace tavro::test
