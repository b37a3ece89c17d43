// Attaches a simulated USB device to an adapter: the link the KMDF USB
// stand-in routes a WDFUSBDEVICE's transfers through, over a device model,
// and the device model a driver build expects.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tavro_platform/ndis_host.h>

#include "sim/device/usb_device.h"

namespace tavro::host {

// One transfer the driver made to the device, as the link passed it on.
struct UsbTraffic {
    enum class Kind { SelectConfiguration, PipeReset, Control, BulkOut, BulkIn };
    std::string adapter;
    Kind kind = Kind::Control;
    UCHAR code = 0;             // Control: bRequest; PipeReset, BulkOut, BulkIn: endpoint address
    size_t bytes = 0;           // transferred (OUT: the bytes the device took)
    NTSTATUS status = STATUS_SUCCESS;
    int64_t time100ns = 0;      // platform clock
};
const char *UsbTrafficKindName(UsbTraffic::Kind kind);
// Called on the transferring thread after each transfer (a bulk IN only
// when a read completed); it must be quick and must not call the link.
using UsbTrafficListener = std::function<void(const UsbTraffic &)>;

// The device model behind the link stays alive as long as the link does.
// The listener, when given, sees every transfer of the adapter named.
std::shared_ptr<ndis::UsbDeviceLink> MakeUsbLink(std::shared_ptr<sim::UsbDevice> device,
                                                 const std::string &adapter = "", UsbTrafficListener listener = nullptr);

// The model a driver module is built for, from its file name
// (tavro_<k|km|kn>_x64.so); none for another module.
std::optional<sim::DeviceModel> ModelForModule(const std::string &modulePath);
// The start-up image that model's device expects, as the build made it:
// <module dir>/../images/tavro_k.bit, tavro_km.bit or tavro_kn.fw.
std::string ImagePathForModule(const std::string &modulePath);

}  // namespace tavro::host
