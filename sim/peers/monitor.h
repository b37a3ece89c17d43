// Two nodes for tests: a monitor that records every frame on its channel,
// whoever it is addressed to, and a raw node that puts any bytes on the air.
#pragma once

#include <vector>

#include "sim/peers/peer.h"

namespace tavro::sim {

class Monitor final : public Peer {
public:
    Monitor(Air &air, int channel, const std::string &name = "monitor");
    ~Monitor() override;

    void Hear(const HeardFrame &frame) override;
    // Every frame heard on the channel, in the order the air delivered them.
    std::vector<HeardFrame> Frames() const;
    size_t Count() const;
    void Clear();

private:
    std::vector<HeardFrame> frames_;  // under mu_
};

class RawNode final : public Peer {
public:
    RawNode(Air &air, int channel, const std::string &name = "raw");
    ~RawNode() override;

    // Hears nothing.
    void Hear(const HeardFrame &) override {}
    // Puts `bytes` on the air as one frame, unchecked.
    void Transmit(frames::Bytes bytes);
};

}  // namespace tavro::sim
