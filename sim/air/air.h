// The radio medium: channels 1-14, the nodes that listen on them, and the
// delivery of every transmitted frame to each other node that listens on its
// channel, with the signal strength of that link (fixed, or fading over
// time), on demand loss, and a reception floor: a frame whose link is weaker
// than the floor is not delivered.
//
// Threading: Transmit may be called from any thread at any IRQL (a driver
// thread at DISPATCH_LEVEL included): it only queues the frame and never
// waits. Frames are delivered, in the order they were transmitted, on the
// air's own known platform thread "air" (it waits with SchedulerWait, so the
// virtual clock moves only while nothing is on the air). AirNode::Hear
// therefore always runs on that thread, with no air lock held. After each
// delivery the air calls SchedulerNotify, so a SchedulerWait whose ready()
// reads state a node changed in Hear wakes up; WaitIdle waits until every
// frame transmitted so far has been delivered.
//
// Lock order: nodes never call the air while holding a lock of their own
// that a SchedulerWait ready() may take, and the air makes no platform call
// while holding its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tavro_platform/control.h"

namespace tavro::sim {

class PcapWriter;

constexpr int kFirstChannel = 1;
constexpr int kLastChannel = 14;
// Centre frequency of a 2.4 GHz channel in MHz (2412 + 5 (n - 1); 14 is 2484).
// Throws std::out_of_range outside 1-14.
int ChannelFrequencyMhz(int channel);

using NodeId = uint32_t;

// A frame as one node hears it. The frame carries no FCS.
struct HeardFrame {
    std::vector<uint8_t> frame;
    int channel = 0;
    int16_t rssi = 0;       // dBm, of the link from the sender to this node
    int64_t time100ns = 0;  // platform clock when it was transmitted
    NodeId from = 0;
};

// Anything with a radio: the device model's port and the peers.
class AirNode {
public:
    virtual ~AirNode() = default;
    // The channel the node is on now (it transmits there).
    virtual int Channel() const = 0;
    // Whether the node hears a frame on `channel` now; read for every frame
    // on the air. It must be quick, may be called on any thread and must not
    // call the air. By default the node hears its own channel only.
    virtual bool Hears(int channel) const { return Channel() == channel; }
    // A frame another node transmitted on this node's channel. Runs on the
    // air thread; it must not wait, and may call Transmit.
    virtual void Hear(const HeardFrame &frame) = 0;
};

// Counters of one directed link.
struct LinkStats {
    uint64_t delivered = 0;
    uint64_t dropped = 0;     // lost (DropNext, SetLossRate)
    uint64_t belowFloor = 0;  // weaker than the reception floor
};

struct AirConfig {
    int16_t defaultRssi = -40;  // dBm, for links without their own value
    uint64_t lossSeed = 1;      // seeds the generator behind SetLossRate
    // dBm; a frame on a link weaker than this is not delivered.
    int16_t receptionFloor = -95;
};

class Air {
public:
    // Starts the air thread; the platform must be started.
    explicit Air(AirConfig config = {});
    // Stops the air thread; frames still queued are dropped. Every node must
    // have been detached.
    ~Air();
    Air(const Air &) = delete;
    Air &operator=(const Air &) = delete;

    // Adds a node (not owned). The name appears in the thread's wait
    // descriptions and in errors.
    NodeId Attach(AirNode *node, const std::string &name);
    // Removes a node. When it returns, Hear is not running on the node and
    // will not be called again. Not callable from Hear (throws
    // std::logic_error there).
    void Detach(NodeId id);

    // Puts a frame on the air on `channel` (1-14). Never waits; frames from
    // an unknown node or on a channel outside 1-14 are counted as rejected
    // and dropped. Captured at this time when a capture is open.
    void Transmit(NodeId from, int channel, std::vector<uint8_t> frame);

    // Signal strength of the link from `from` to `to` (one direction).
    void SetRssi(NodeId from, NodeId to, int16_t rssi);
    // The same in both directions.
    void SetLinkRssi(NodeId a, NodeId b, int16_t rssi);
    // The link's signal moves in a straight line from its value now to
    // `target` over `duration100ns` on the platform clock, then stays there.
    // A frame gets the signal of the time it was transmitted. A later
    // SetRssi or Fade replaces the fade.
    void FadeRssi(NodeId from, NodeId to, int16_t target, int64_t duration100ns);
    // The same in both directions.
    void FadeLinkRssi(NodeId a, NodeId b, int16_t target, int64_t duration100ns);
    // The signal of the link at `time100ns` on the platform clock.
    int16_t Rssi(NodeId from, NodeId to, int64_t time100ns) const;
    void SetReceptionFloor(int16_t floor);
    // The next `count` frames on the link from `from` to `to` are lost.
    void DropNext(NodeId from, NodeId to, unsigned count);
    // Each frame on the link is lost with this probability (0 to 1), drawn
    // from the air's seeded generator, so a run repeats exactly.
    void SetLossRate(NodeId from, NodeId to, double probability);
    LinkStats Link(NodeId from, NodeId to) const;

    // Waits (a platform wait) until every frame transmitted so far has been
    // delivered. Returns false when the time-out (100 ns units on the
    // platform clock, negative for none) passed first.
    bool WaitIdle(int64_t timeout100ns = -1);

    // Writes every frame transmitted from now on to a pcap file (radiotap
    // link type, with the channel). Throws std::runtime_error when the file
    // cannot be created. StopCapture flushes and closes it.
    void StartCapture(const std::string &path);
    void StopCapture();

    uint64_t FramesTransmitted() const;
    uint64_t FramesRejected() const;

private:
    struct Pending {
        NodeId from;
        int channel;
        int64_t time100ns;
        std::vector<uint8_t> frame;
    };
    // A signal fading from `from` (at `start`) to `to` (at `start` +
    // `duration`).
    struct Fade {
        int16_t from;
        int16_t to;
        int64_t start;
        int64_t duration;
    };
    struct LinkState {
        std::optional<int16_t> rssi;
        std::optional<Fade> fade;
        unsigned dropNext = 0;
        double lossRate = 0;
        LinkStats stats;
    };
    struct NodeEntry {
        AirNode *node;
        std::string name;
    };

    void Run();
    void Deliver(const Pending &p);
    // Called with mu_ held.
    int16_t RssiLocked(const LinkState *link, int64_t time100ns) const;

    const AirConfig config_;
    mutable std::mutex mu_;
    int16_t floor_;  // everything below but deliverMu_ and the capture's use
    std::map<NodeId, NodeEntry> nodes_;
    std::map<std::pair<NodeId, NodeId>, LinkState> links_;
    std::deque<Pending> queue_;
    bool delivering_ = false;
    bool stop_ = false;
    NodeId nextId_ = 1;
    std::mt19937_64 random_;
    uint64_t transmitted_ = 0;
    uint64_t rejected_ = 0;
    std::shared_ptr<PcapWriter> capture_;

    std::mutex deliverMu_;  // held by the air thread for each delivery; Detach takes it
    std::thread::id airThreadId_;
    tavro::plat::KnownThread thread_;
};

}  // namespace tavro::sim
