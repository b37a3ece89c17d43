// The radio medium: the queue of frames on the air and the thread that
// delivers them, links with their signal strength and loss, the capture.
#include "sim/air/air.h"

#include <cmath>
#include <stdexcept>

#include "sim/air/pcap_writer.h"

namespace tavro::sim {

// Channels 1 to 13 lie 5 MHz apart, so channel 6 gives 2412 + 5 * 5 = 2437. Channel 14 is off that
// grid (the formula would give 2477) and needs its own case.
int ChannelFrequencyMhz(int channel)
{
    if (channel < kFirstChannel || channel > kLastChannel) {
        throw std::out_of_range("channel " + std::to_string(channel) + " is outside 1-14");
    }
    return channel == 14 ? 2484 : 2412 + 5 * (channel - 1);
}

Air::Air(AirConfig config) : config_(config), floor_(config.receptionFloor), random_(config.lossSeed)
{
    // Started in the body, after the initialiser list has set the configuration, floor and random
    // generator that the thread uses.
    thread_ = tavro::plat::KnownThread("air", [this] { Run(); });
}

// A delivery in progress runs to its end before the join returns; frames still queued are
// discarded, because Run tests the stop flag before taking the next one.
Air::~Air()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    tavro::plat::SchedulerNotify();
    thread_.Join();
}

NodeId Air::Attach(AirNode *node, const std::string &name)
{
    std::lock_guard<std::mutex> lk(mu_);
    NodeId id = nextId_++;
    nodes_[id] = NodeEntry{node, name};
    return id;
}

// Deliver works on copied node pointers while it holds deliverMu_, so taking that mutex here means
// no Hears or Hear call on the node is running or can start once this returns, and the caller may
// then destroy it. From inside Hear the air thread would wait for a mutex it already holds, hence
// the exception. Lock order is deliverMu_ before mu_, as in Run.
void Air::Detach(NodeId id)
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (std::this_thread::get_id() == airThreadId_) {
            throw std::logic_error("Air::Detach called from a node's Hear (node " + std::to_string(id) + ")");
        }
    }
    std::lock_guard<std::mutex> deliver(deliverMu_);
    std::lock_guard<std::mutex> lk(mu_);
    nodes_.erase(id);
}

void Air::Transmit(NodeId from, int channel, std::vector<uint8_t> frame)
{
    const int64_t now = tavro::plat::ClockElapsed100ns();
    {
        std::lock_guard<std::mutex> lk(mu_);
        // An unknown sender, a bad channel or a stopping medium is only counted, and the caller
        // gets no error. The channel test also keeps ChannelFrequencyMhz from throwing on the air
        // thread.
        if (nodes_.count(from) == 0 || channel < kFirstChannel || channel > kLastChannel || stop_) {
            rejected_++;
            return;
        }
        transmitted_++;
        queue_.push_back(Pending{from, channel, now, std::move(frame)});
    }
    tavro::plat::SchedulerNotify();
}

void Air::SetRssi(NodeId from, NodeId to, int16_t rssi)
{
    std::lock_guard<std::mutex> lk(mu_);
    LinkState &link = links_[{from, to}];
    link.rssi = rssi;
    // RssiLocked prefers a fade to the fixed value, so an old fade would hide the new setting.
    link.fade.reset();
}

void Air::SetLinkRssi(NodeId a, NodeId b, int16_t rssi)
{
    SetRssi(a, b, rssi);
    SetRssi(b, a, rssi);
}

void Air::FadeRssi(NodeId from, NodeId to, int16_t target, int64_t duration100ns)
{
    if (duration100ns < 0) {
        throw std::invalid_argument("a fade cannot last a negative time");
    }
    const int64_t now = tavro::plat::ClockElapsed100ns();
    std::lock_guard<std::mutex> lk(mu_);
    LinkState &link = links_[{from, to}];
    // The fade starts from the strength in force now, read before the old fade is overwritten, so
    // replacing one midway causes no jump.
    link.fade = Fade{RssiLocked(&link, now), target, now, duration100ns};
}

void Air::FadeLinkRssi(NodeId a, NodeId b, int16_t target, int64_t duration100ns)
{
    FadeRssi(a, b, target, duration100ns);
    FadeRssi(b, a, target, duration100ns);
}

int16_t Air::Rssi(NodeId from, NodeId to, int64_t time100ns) const
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = links_.find({from, to});
    return RssiLocked(it == links_.end() ? nullptr : &it->second, time100ns);
}

// Caller holds mu_. A finished fade stays stored and keeps answering its target. Example: from -40
// to -80 over 1000 units, 250 units after the start, gives -40 + (-40 * 0.25) = -50. A zero
// duration never reaches the division, since every time is either at or before the start, or past
// the end.
int16_t Air::RssiLocked(const LinkState *link, int64_t time100ns) const
{
    if (link == nullptr) {
        return config_.defaultRssi;
    }
    if (!link->fade) {
        return link->rssi.value_or(config_.defaultRssi);
    }
    const Fade &f = *link->fade;
    if (time100ns <= f.start) {
        return f.from;
    }
    if (time100ns >= f.start + f.duration) {
        return f.to;
    }
    const double part = double(time100ns - f.start) / double(f.duration);
    return int16_t(std::lround(f.from + (f.to - f.from) * part));
}

void Air::SetReceptionFloor(int16_t floor)
{
    std::lock_guard<std::mutex> lk(mu_);
    floor_ = floor;
}

void Air::DropNext(NodeId from, NodeId to, unsigned count)
{
    std::lock_guard<std::mutex> lk(mu_);
    // Replaces what is left of an earlier count rather than adding to it; 0 cancels it.
    links_[{from, to}].dropNext = count;
}

void Air::SetLossRate(NodeId from, NodeId to, double probability)
{
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
    if (!(probability >= 0 && probability <= 1)) {
        throw std::invalid_argument("loss rate must lie in 0..1");
    }
    std::lock_guard<std::mutex> lk(mu_);
    links_[{from, to}].lossRate = probability;
}

LinkStats Air::Link(NodeId from, NodeId to) const
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = links_.find({from, to});
    return it == links_.end() ? LinkStats{} : it->second.stats;
}

// Idle means nothing queued and nothing in delivery. The condition cannot come true for a caller
// inside Hear, because its own delivery is still in progress.
bool Air::WaitIdle(int64_t timeout100ns)
{
    return tavro::plat::SchedulerWait(
        "air: waiting for the air to go idle",
        [this] {
            std::lock_guard<std::mutex> lk(mu_);
            return queue_.empty() && !delivering_;
        },
        timeout100ns);
}

void Air::StartCapture(const std::string &path)
{
    // Opened before the lock is taken, so an exception here leaves the current capture in place.
    auto writer = std::make_shared<PcapWriter>(path);
    std::lock_guard<std::mutex> lk(mu_);
    capture_ = std::move(writer);
}

void Air::StopCapture()
{
    // Frames already transmitted belong to the capture: let them through first.
    WaitIdle();
    std::shared_ptr<PcapWriter> writer;
    {
        std::lock_guard<std::mutex> lk(mu_);
        writer = std::move(capture_);
    }
    if (writer) {
        writer->Flush();
    }
}

uint64_t Air::FramesTransmitted() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return transmitted_;
}

uint64_t Air::FramesRejected() const
{
    std::lock_guard<std::mutex> lk(mu_);
    return rejected_;
}

void Air::Run()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        airThreadId_ = std::this_thread::get_id();
    }
    for (;;) {
        tavro::plat::SchedulerWait("air: waiting for a frame to deliver", [this] {
            std::lock_guard<std::mutex> lk(mu_);
            return stop_ || !queue_.empty();
        });
        // Taken before the frame leaves the queue, so a Detach either finishes before Deliver
        // copies the node list or waits until the delivery is over.
        std::unique_lock<std::mutex> deliver(deliverMu_);
        Pending p;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stop_) {
                return;
            }
            p = std::move(queue_.front());
            queue_.pop_front();
            // Set in the same locked section as the pop; otherwise WaitIdle could see an empty
            // queue while this frame is still undelivered.
            delivering_ = true;
        }
        Deliver(p);
        deliver.unlock();
        {
            std::lock_guard<std::mutex> lk(mu_);
            delivering_ = false;
        }
        tavro::plat::SchedulerNotify();
    }
}

// One frame: into the capture, then to every other node that hears its
// channel, whose link is not below the floor and does not lose it. Runs on the air thread with deliverMu_ held.
void Air::Deliver(const Pending &p)
{
    // The nodes and the capture are copied under mu_ so that the file write and the node calls run
    // without it. A node may therefore call Transmit from Hear; its reply is queued and delivered
    // after this frame.
    std::vector<std::pair<NodeId, AirNode *>> nodes;
    std::shared_ptr<PcapWriter> capture;
    {
        std::lock_guard<std::mutex> lk(mu_);
        capture = capture_;
        for (const auto &[id, entry] : nodes_) {
            if (id != p.from) {
                nodes.emplace_back(id, entry.node);
            }
        }
    }
    if (capture) {
        capture->Write(p.time100ns, ChannelFrequencyMhz(p.channel), p.frame);
    }
    // Channels are read with no air lock held (a node may take its own).
    std::vector<std::pair<NodeId, AirNode *>> listeners;
    for (const auto &n : nodes) {
        if (n.second->Hears(p.channel)) {
            listeners.push_back(n);
        }
    }
    std::vector<std::pair<AirNode *, int16_t>> receivers;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto &[id, node] : listeners) {
            LinkState *link = &links_[{p.from, id}];
            // Strength is taken at the time of transmission, not of delivery, while the floor and
            // the loss settings are those in force now.
            const int16_t rssi = RssiLocked(link, p.time100ns);
            if (rssi < floor_) {
                link->stats.belowFloor++;
                continue;
            }
            bool lost = false;
            // Forced drops come first and draw no random number. Frames below the floor use up
            // neither. The draw lies in [0, 1), so a rate of 1 loses every frame.
            if (link->dropNext > 0) {
                link->dropNext--;
                lost = true;
            } else if (link->lossRate > 0) {
                lost = std::uniform_real_distribution<double>(0, 1)(random_) < link->lossRate;
            }
            if (lost) {
                link->stats.dropped++;
                continue;
            }
            link->stats.delivered++;
            receivers.emplace_back(node, rssi);
        }
    }
    for (const auto &[node, rssi] : receivers) {
        HeardFrame h{p.frame, p.channel, rssi, p.time100ns, p.from};
        node->Hear(h);
    }
}

}  // namespace tavro::sim
