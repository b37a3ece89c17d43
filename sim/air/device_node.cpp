// The device model's port on the air.
#include "sim/air/device_node.h"

namespace tavro::sim {

// Passes frames between one simulated device and the air: outgoing ones under id_, incoming ones
// with their signal strength.
DeviceNode::DeviceNode(Air &air, UsbDevice &device, const std::string &name)
    : air_(air), device_(device), id_(air.Attach(this, name))
{
    device_.SetAirLink(this);
}

DeviceNode::~DeviceNode()
{
    // The link goes first, so the device stops picking this node for new frames before its id
    // leaves the air.
    device_.SetAirLink(nullptr);
    air_.Detach(id_);
}

void DeviceNode::Transmit(int channel, std::vector<uint8_t> frame) { air_.Transmit(id_, channel, std::move(frame)); }

int DeviceNode::Channel() const { return device_.Channel(); }

bool DeviceNode::Hears(int channel) const { return device_.HearsChannel(channel); }

void DeviceNode::Hear(const HeardFrame &frame)
{
    RxParams params;
    params.rssi = frame.rssi;
    device_.DeliverFromAir(frame.frame, params);
}

}  // namespace tavro::sim
