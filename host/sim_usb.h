// Attaches a simulated USB device to an adapter: the link the KMDF USB
// stand-in routes a WDFUSBDEVICE's transfers through, over a device model,
// and the device model a driver build expects.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <tavro_platform/ndis_host.h>

#include "sim/device/usb_device.h"

namespace tavro::host {

// The device model behind the link stays alive as long as the link does.
std::shared_ptr<ndis::UsbDeviceLink> MakeUsbLink(std::shared_ptr<sim::UsbDevice> device);

// The model a driver module is built for, from its file name
// (tavro_<k|km|kn>_x64.so); none for another module.
std::optional<sim::DeviceModel> ModelForModule(const std::string &modulePath);
// The start-up image that model's device expects, as the build made it:
// <module dir>/../images/tavro_k.bit, tavro_km.bit or tavro_kn.fw.
std::string ImagePathForModule(const std::string &modulePath);

}  // namespace tavro::host
