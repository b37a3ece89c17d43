// The fixture of the USB stand-in tests: a virtual-clock platform with the
// verifier recording, the framework bound to a test driver object, a device
// model attached to an adapter, and the WDFDEVICE, USB target device and
// pipes over it. Helpers speak the device's start-up protocol through the
// framework calls a driver makes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>
#include <tavro_platform/wdf_loader.h>
#include <wdfusb.h>

#include "sim_usb.h"

namespace tavro::test {

// Bulk OUT 2 and the others, by configuration index.
enum PipeIndex { kIn0 = 0, kIn1, kOut0, kOut1, kOut2 };

inline std::vector<UCHAR> Be32(uint32_t v)
{
    return {UCHAR(v >> 24), UCHAR(v >> 16), UCHAR(v >> 8), UCHAR(v)};
}

// A type-2 or type-3 start-up message.
inline std::vector<UCHAR> Command(uint32_t type, UCHAR argument)
{
    std::vector<UCHAR> m = Be32(type);
    std::vector<UCHAR> n = Be32(8);
    m.insert(m.end(), n.begin(), n.end());
    m.push_back(argument);
    m.resize(16, 0);
    return m;
}

inline std::vector<UCHAR> MacMessage(const sim::MacAddress &mac)
{
    std::vector<UCHAR> m = Be32(1);
    std::vector<UCHAR> n = Be32(12);
    m.insert(m.end(), n.begin(), n.end());
    m.insert(m.end(), mac.begin(), mac.end());
    m.resize(20, 0);
    return m;
}

class UsbStandinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plat::VerifierSetMode(plat::VerifierMode::Record);
        plat::VerifierClear();
        plat::FaultClear();
        plat::PlatformStart(plat::ClockMode::Virtual, 2);
        ASSERT_EQ(WdfVersionBind(&driverObject_, &path_, &bind_), STATUS_SUCCESS);
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, nullptr);
        config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
        ASSERT_EQ(WdfDriverCreate(&driverObject_, &path_, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (driver_ != nullptr) {
            Unload();
        }
        adapter_.reset();
        plat::PlatformStop();
    }

    static sim::DeviceConfig Config(std::vector<sim::EndpointDescriptor> endpoints = sim::DefaultEndpoints())
    {
        sim::DeviceConfig c;
        c.model = sim::DeviceModel::K;
        c.image = Image();
        c.endpoints = std::move(endpoints);
        return c;
    }

    // The K device's FPGA file for these tests.
    static std::vector<UCHAR> Image()
    {
        std::vector<UCHAR> image(1000);
        for (size_t i = 0; i < image.size(); i++) {
            image[i] = UCHAR(i * 37 + 11);
        }
        return image;
    }

    // The device model behind an adapter and the WDFDEVICE over the adapter.
    void Attach(sim::DeviceConfig config = Config())
    {
        device_ = std::make_shared<sim::UsbDevice>(std::move(config));
        adapter_ = std::make_unique<ndis::MiniportAdapter>(nullptr, ndis::AdapterOptions{});
        adapter_->AttachUsbDevice(host::MakeUsbLink(device_));
        ASSERT_EQ(WdfDeviceMiniportCreate(driver_, WDF_NO_OBJECT_ATTRIBUTES, adapter_->Fdo(), adapter_->NextDevice(),
                                          adapter_->Pdo(), &wdfDevice_),
                  STATUS_SUCCESS);
    }

    void CreateTarget()
    {
        WDF_USB_DEVICE_CREATE_CONFIG config;
        WDF_USB_DEVICE_CREATE_CONFIG_INIT(&config, USBD_CLIENT_CONTRACT_VERSION_602);
        ASSERT_EQ(WdfUsbTargetDeviceCreateWithParameters(wdfDevice_, &config, WDF_NO_OBJECT_ATTRIBUTES, &usb_),
                  STATUS_SUCCESS);
    }

    // Selects the configuration and keeps the pipes in configuration order.
    void Configure()
    {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
        ASSERT_EQ(WdfUsbTargetDeviceSelectConfig(usb_, WDF_NO_OBJECT_ATTRIBUTES, &params), STATUS_SUCCESS);
        iface_ = params.Types.SingleInterface.ConfiguredUsbInterface;
        pipes_.clear();
        for (UCHAR i = 0; i < params.Types.SingleInterface.NumberConfiguredPipes; i++) {
            pipes_.push_back(WdfUsbInterfaceGetConfiguredPipe(iface_, i, nullptr));
        }
    }

    // Attach, create, configure.
    void Ready(sim::DeviceConfig config = Config())
    {
        Attach(std::move(config));
        CreateTarget();
        Configure();
    }

    NTSTATUS Vendor(UCHAR code, WDF_USB_BMREQUEST_DIRECTION direction, std::vector<UCHAR> *data, ULONG *bytes,
                    PWDF_REQUEST_SEND_OPTIONS options = nullptr)
    {
        WDF_USB_CONTROL_SETUP_PACKET setup;
        WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, direction, BmRequestToDevice, code, 0, 0);
        WDF_MEMORY_DESCRIPTOR descriptor;
        if (data != nullptr && !data->empty()) {
            WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, data->data(), ULONG(data->size()));
        }
        return WdfUsbTargetDeviceSendControlTransferSynchronously(
            usb_, WDF_NO_HANDLE, options, &setup, data != nullptr && !data->empty() ? &descriptor : nullptr, bytes);
    }

    NTSTATUS Write(int pipe, std::vector<UCHAR> bytes, ULONG *written, PWDF_REQUEST_SEND_OPTIONS options = nullptr)
    {
        WDF_MEMORY_DESCRIPTOR descriptor;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, bytes.data(), ULONG(bytes.size()));
        return WdfUsbTargetPipeWriteSynchronously(pipes_.at(pipe), WDF_NO_HANDLE, options, &descriptor, written);
    }

    // The FPGA stream of the K device (51, 52, the file bit-reversed on
    // OUT 1, 53) and the set-MAC-address message, after which OUT 2 takes
    // every message.
    void LoadImage()
    {
        std::vector<UCHAR> status(2);
        ULONG bytes = 0;
        ASSERT_EQ(Vendor(sim::kRequestFpgaStatus, BmRequestDeviceToHost, &status, &bytes), STATUS_SUCCESS);
        ASSERT_EQ(Vendor(sim::kRequestFpgaStart, BmRequestHostToDevice, nullptr, &bytes), STATUS_SUCCESS);
        std::vector<UCHAR> stream = Image();
        for (UCHAR &b : stream) {
            b = sim::ReverseBits(b);
        }
        ASSERT_EQ(Write(kOut1, stream, &bytes), STATUS_SUCCESS);
        ASSERT_EQ(Vendor(sim::kRequestFpgaDone, BmRequestHostToDevice, nullptr, &bytes), STATUS_SUCCESS);
        ASSERT_EQ(Write(kOut2, MacMessage(device_->Startup().macAddress.value_or(sim::DeviceConfig{}.macAddress)), &bytes),
                  STATUS_SUCCESS);
        ASSERT_EQ(device_->Startup().image, sim::ImageState::Loaded);
    }

    // Deletes the WDFDEVICE (and the USB target under it), unloads, and runs
    // the unload check.
    void Unload()
    {
        if (wdfDevice_ != nullptr) {
            WdfObjectDelete(wdfDevice_);
            wdfDevice_ = nullptr;
        }
        WdfDriverMiniportUnload(driver_);
        driver_ = nullptr;
        plat::VerifierCheckUnload();
    }

    // Waits on the platform clock (the virtual clock moves once every known
    // thread waits) until ready() or the time passes.
    static bool WaitUntil(const std::function<bool()> &ready, int64_t timeout100ns = WDF_TIMEOUT_TO_SEC * 10)
    {
        return plat::SchedulerWait("test", ready, timeout100ns);
    }

    static std::vector<std::string> TakeRules()
    {
        std::vector<std::string> rules;
        for (const plat::Finding &f : plat::VerifierFindings()) {
            rules.push_back(f.rule);
        }
        plat::VerifierClear();
        return rules;
    }

    static std::string FindingsText()
    {
        std::string out;
        for (const plat::Finding &f : plat::VerifierFindings()) {
            out += f.rule + ": " + f.message + "\n";
        }
        return out;
    }

    DRIVER_OBJECT driverObject_{};
    UNICODE_STRING path_ = RTL_CONSTANT_STRING(u"\\Registry\\usb-standin");
    WDF_BIND_INFO bind_ = {sizeof(WDF_BIND_INFO), "KmdfLibrary", {1, 11, 0}, WDF_BIND_UNBIND_AT_MINIPORT_UNLOAD, nullptr};
    WDFDRIVER driver_ = nullptr;
    std::shared_ptr<sim::UsbDevice> device_;
    std::unique_ptr<ndis::MiniportAdapter> adapter_;
    WDFDEVICE wdfDevice_ = nullptr;
    WDFUSBDEVICE usb_ = nullptr;
    WDFUSBINTERFACE iface_ = nullptr;
    std::vector<WDFUSBPIPE> pipes_;
};

}  // namespace tavro::test
