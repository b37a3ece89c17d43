// The monitor and the raw node.
#include "sim/peers/monitor.h"

namespace tavro::sim {

// Ties each node's time on the air to its lifetime: the constructor body attaches once the members
// exist, and the destructor detaches before they go. Recorded frames are shared under mu_, and
// readers get a copy that later deliveries or Clear do not touch.
Monitor::Monitor(Air &air, int channel, const std::string &name) : Peer(air, name, channel) { AttachToAir(); }

Monitor::~Monitor() { DetachFromAir(); }

void Monitor::Hear(const HeardFrame &frame)
{
    std::lock_guard<std::mutex> lk(mu_);
    frames_.push_back(frame);
}

std::vector<HeardFrame> Monitor::Frames() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return frames_;
}

size_t Monitor::Count() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return frames_.size();
}

void Monitor::Clear()
{
    std::lock_guard<std::mutex> lk(mu_);
    frames_.clear();
}

RawNode::RawNode(Air &air, int channel, const std::string &name) : Peer(air, name, channel) { AttachToAir(); }

RawNode::~RawNode() { DetachFromAir(); }

void RawNode::Transmit(frames::Bytes bytes) { Send({std::move(bytes)}); }

}  // namespace tavro::sim
