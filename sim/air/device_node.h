// The device model on the air: the AirLink a tavro::sim::UsbDevice transmits
// through, and the node that hands what the air delivers to the device.
#pragma once

#include <string>
#include <vector>

#include "sim/air/air.h"
#include "sim/device/usb_device.h"

namespace tavro::sim {

class DeviceNode final : public AirLink, public AirNode {
public:
    // Attaches to the air and becomes the device's AirLink. Neither is owned;
    // both must outlive the node.
    DeviceNode(Air &air, UsbDevice &device, const std::string &name = "device");
    // Clears the device's AirLink and detaches (no Hear runs after).
    ~DeviceNode() override;
    DeviceNode(const DeviceNode &) = delete;
    DeviceNode &operator=(const DeviceNode &) = delete;

    NodeId Id() const { return id_; }

    // AirLink: from the thread that wrote the frame; queues it on the air.
    void Transmit(int channel, std::vector<uint8_t> frame) override;
    // AirNode: the device's current channel, the channels it hears; a heard
    // frame goes up through DeliverFromAir with the link's RSSI.
    int Channel() const override;
    bool Hears(int channel) const override;
    void Hear(const HeardFrame &frame) override;

private:
    Air &air_;
    UsbDevice &device_;
    NodeId id_;
};

}  // namespace tavro::sim
