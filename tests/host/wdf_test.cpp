// The framework stand-in: calls outside a binding, the miniport device
// object's lifetime, and the driver object ending the binding.
#include <tavro_platform/wdf_loader.h>
#include <wdf.h>

#include "fake_miniport.h"

namespace tavro::test {
namespace {

using ::testing::ElementsAre;

// Bind comes before CreateDriver in every test that creates a driver successfully. The path and
// the bind information are members because the unbind needs the same ones again.
class WdfTest : public NdisTest {
protected:
    NTSTATUS Bind()
    {
        return WdfVersionBind(&driverObject_, &path_, &bind_);
    }
    // Passes no device-add callback and keeps the framework from overriding the driver object's
    // dispatch routines. A failed create is recorded without stopping the test, and the result is
    // then whatever the call left in driver.
    WDFDRIVER CreateDriver()
    {
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, nullptr);
        config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
        WDFDRIVER driver = nullptr;
        EXPECT_EQ(WdfDriverCreate(&driverObject_, &path_, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver), STATUS_SUCCESS);
        return driver;
    }
    UNICODE_STRING path_ = RTL_CONSTANT_STRING(u"\\Registry\\fake");
    WDF_BIND_INFO bind_ = {sizeof(WDF_BIND_INFO), "KmdfLibrary", {1, 11, 0}, WDF_BIND_UNBIND_AT_MINIPORT_UNLOAD, nullptr};
};

TEST_F(WdfTest, CallOutsideTheBindingIsAFinding)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    WDFDRIVER driver;
    // Checks only the sign: a negative NTSTATUS is an error, whichever code it carries.
    EXPECT_LT(WdfDriverCreate(&driverObject_, &path_, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver), 0);
    EXPECT_EQ(WdfGetDriver(), nullptr);
    // One entry for the create and one for the WdfGetDriver call.
    EXPECT_THAT(TakeRules(), ElementsAre("wdf.call-outside-binding", "wdf.call-outside-binding"));
}

TEST_F(WdfTest, MiniportUnloadEndsTheBinding)
{
    ASSERT_EQ(Bind(), STATUS_SUCCESS);
    WDFDRIVER driver = CreateDriver();
    EXPECT_EQ(WdfGetDriver(), driver);
    EXPECT_EQ(WdfDriverWdmGetDriverObject(driver), &driverObject_);
    DEVICE_OBJECT fdo{}, next{}, pdo{};
    WDFDEVICE device;
    ASSERT_EQ(WdfDeviceMiniportCreate(driver, WDF_NO_OBJECT_ATTRIBUTES, &fdo, &next, &pdo, &device), STATUS_SUCCESS);
    EXPECT_EQ(WdfDeviceWdmGetDeviceObject(device), &fdo);
    EXPECT_EQ(plat::TrackedCount("WDFDEVICE"), 1u);
    // The device is deleted by hand before the unload, since the unload does not take it along, as
    // the next test shows.
    WdfObjectDelete(device);
    EXPECT_EQ(plat::TrackedCount("WDFDEVICE"), 0u);
    WdfDriverMiniportUnload(driver);
    EXPECT_FALSE(ndis::WdfBound(&driverObject_));
    EXPECT_EQ(plat::TrackedCount("WDFDRIVER"), 0u);
    WdfGetDriver();  // after the last framework call
    EXPECT_THAT(TakeRules(), ElementsAre("wdf.call-outside-binding"));
}

// Leaves out WdfObjectDelete. The device outlives its driver, its count stays at 1, and the unload
// check turns that into at least one finding; which rule it is stays open here.
TEST_F(WdfTest, DeviceLeftAliveStaysTrackedAsALeak)
{
    ASSERT_EQ(Bind(), STATUS_SUCCESS);
    WDFDRIVER driver = CreateDriver();
    DEVICE_OBJECT fdo{};
    WDFDEVICE device;
    ASSERT_EQ(WdfDeviceMiniportCreate(driver, nullptr, &fdo, nullptr, nullptr, &device), STATUS_SUCCESS);
    WdfDriverMiniportUnload(driver);
    EXPECT_EQ(plat::TrackedCount("WDFDEVICE"), 1u);
    plat::VerifierCheckUnload();
    std::vector<std::string> rules = TakeRules();
    EXPECT_FALSE(rules.empty());
}

// The way out of a driver entry that fails after binding: an unbind in place of the miniport
// unload, which also removes the driver object. The second unbind finds no binding left, and it
// alone accounts for the finding.
TEST_F(WdfTest, FailedEntryUnbindEndsTheDriverObject)
{
    ASSERT_EQ(Bind(), STATUS_SUCCESS);
    CreateDriver();
    ASSERT_EQ(WdfVersionUnbind(&path_, &bind_), STATUS_SUCCESS);
    EXPECT_EQ(plat::TrackedCount("WDFDRIVER"), 0u);
    EXPECT_EQ(WdfVersionUnbind(&path_, &bind_), STATUS_INVALID_PARAMETER);
    EXPECT_THAT(TakeRules(), ElementsAre("wdf.bind"));
}

TEST_F(WdfTest, InjectedFailures)
{
    ASSERT_EQ(Bind(), STATUS_SUCCESS);
    plat::FaultFailCall("WdfDriverCreate", STATUS_INSUFFICIENT_RESOURCES);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    WDFDRIVER driver;
    EXPECT_EQ(WdfDriverCreate(&driverObject_, &path_, nullptr, &config, &driver), STATUS_INSUFFICIENT_RESOURCES);
    // The same call now succeeds without any reset, so an injected failure is used up by one call.
    driver = CreateDriver();
    plat::FaultFailCall("WdfDeviceMiniportCreate", STATUS_UNSUCCESSFUL);
    DEVICE_OBJECT fdo{};
    WDFDEVICE device;
    EXPECT_EQ(WdfDeviceMiniportCreate(driver, nullptr, &fdo, nullptr, nullptr, &device), STATUS_UNSUCCESSFUL);
    // device had no initial value, so this holds only if the failing create itself clears its
    // output.
    EXPECT_EQ(device, nullptr);
    WdfDriverMiniportUnload(driver);
    // An injected failure is an ordinary error return and must not count as a broken rule.
    EXPECT_TRUE(TakeRules().empty());
}

}  // namespace
}  // namespace tavro::test
