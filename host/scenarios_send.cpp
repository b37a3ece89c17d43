// The send scenario: data frames on port 0 in every shape of MDL chain the
// OS builds, heard on the air by a monitor on the device's channel.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "scenario.h"
#include "sim/peers/monitor.h"

namespace tavro::scenario {

namespace {

// How the OS laid a frame out in its MDLs: the MDL sizes (none: one MDL of
// exactly the frame), the offset of the data in the first one, and the
// frame's length. Bytes of the chain outside the data are 0xEE.
struct MdlShape {
    const char *name;
    std::vector<ULONG> sizes;
    ULONG offset;
    size_t length;
};

const MdlShape kShapes[] = {
    {"one MDL", {}, 0, 200},
    {"header apart", {24, 176}, 0, 200},
    {"payload split", {24, 30, 146}, 0, 200},
    {"chain longer than DataLength", {150, 150}, 0, 200},
    {"first MDL shorter than the header", {10, 50, 140}, 0, 200},
    {"short frame in a 4 KB MDL", {4096}, 100, 40},
};

// One NBL with its NET_BUFFER, MDLs and buffers, owned by the scenario until
// the adapter is halted.
struct ShapedNbl {
    NET_BUFFER_LIST nbl{};
    NET_BUFFER nb{};
    std::deque<MDL> mdls;
    std::deque<std::vector<UCHAR>> buffers;
};

std::unique_ptr<ShapedNbl> BuildShapedNbl(const std::vector<UCHAR> &frame, const MdlShape &shape)
{
    auto s = std::make_unique<ShapedNbl>();
    std::vector<ULONG> sizes = shape.sizes;
    if (sizes.empty()) {
        sizes.push_back(ULONG(frame.size()) + shape.offset);
    }
    size_t at = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        std::vector<UCHAR> &b = s->buffers.emplace_back(sizes[i], 0xEE);
        for (size_t j = i == 0 ? shape.offset : 0; j < b.size() && at < frame.size(); j++) {
            b[j] = frame[at++];
        }
        MDL &m = s->mdls.emplace_back();
        m.Size = sizeof(MDL);
        m.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA;
        m.MappedSystemVa = b.data();
        m.StartVa = b.data();
        m.ByteCount = sizes[i];
        if (i > 0) {
            s->mdls[i - 1].Next = &m;
        }
    }
    s->nb.MdlChain = &s->mdls.front();
    s->nb.CurrentMdl = &s->mdls.front();
    s->nb.CurrentMdlOffset = shape.offset;
    s->nb.DataOffset = shape.offset;
    s->nb.DataLength = ULONG(frame.size());
    s->nbl.FirstNetBuffer = &s->nb;
    s->nbl.Status = NDIS_STATUS_PENDING;
    return s;
}

// Everything of the NBL the driver must leave as it was: the NET_BUFFER's
// fields, each MDL's fields and every byte of every buffer.
struct NblImage {
    PMDL currentMdl;
    ULONG currentMdlOffset, dataOffset, dataLength;
    std::vector<std::pair<PVOID, ULONG>> mdls;
    std::deque<std::vector<UCHAR>> buffers;

    bool operator==(const NblImage &o) const
    {
        return currentMdl == o.currentMdl && currentMdlOffset == o.currentMdlOffset && dataOffset == o.dataOffset &&
               dataLength == o.dataLength && mdls == o.mdls && buffers == o.buffers;
    }
};

NblImage ImageOf(const ShapedNbl &s)
{
    NblImage image{s.nb.CurrentMdl, s.nb.CurrentMdlOffset, s.nb.DataOffset, s.nb.DataLength, {}, s.buffers};
    for (const MDL &m : s.mdls) {
        image.mdls.emplace_back(m.MappedSystemVa, m.ByteCount);
    }
    return image;
}

// A data frame to DS of `length` bytes from `source` to the BSSID
// 02:11:22:33:44:55 (LLC/SNAP, the local experimental EtherType), with Retry, Power Management and More Data set as an
// OS may leave them (the device's copy must go without them).
std::vector<UCHAR> DataFrame(size_t length, const std::vector<UCHAR> &source)
{
    const UCHAR head[] = {0x08, 0x01 | 0x08 | 0x10 | 0x20, 0x00, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<UCHAR> f;
    f.reserve(length + sizeof(head) + source.size() + 16);
    f.assign(head, head + sizeof(head));
    f.insert(f.end(), source.begin(), source.end());
    const UCHAR rest[] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA, 0x00, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x88, 0xB5};
    f.insert(f.end(), rest, rest + sizeof(rest));
    for (size_t i = f.size(); i < length; i++) {
        f.push_back(UCHAR(i));
    }
    f.resize(length);
    return f;
}

std::string MacText(const UCHAR *a)
{
    return DecodeAnswer(Decode::Mac, std::vector<UCHAR>(a, a + 6)).first;
}

USHORT Le16(const std::vector<UCHAR> &f, size_t at)
{
    return USHORT(f[at] | f[at + 1] << 8);
}

// Prints one frame as the monitor heard it; true when it is the OS's frame
// as the device must send it: `length` bytes, Duration 0, Retry, Power
// Management and More Data clear, not protected (no key is set).
bool PrintHeard(Printer &out, const std::vector<UCHAR> &f, size_t length)
{
    if (f.size() < 24) {
        out.Line({{"event", "heard"}, {"length", f.size()}},
                 "heard             " + std::to_string(f.size()) + " bytes, shorter than a data header");
        return false;
    }
    const USHORT fc = Le16(f, 0);
    const USHORT duration = Le16(f, 2);
    const USHORT sequence = Le16(f, 22) >> 4;
    const bool isProtected = (fc & 0x4000) != 0;
    char fcText[8];
    std::snprintf(fcText, sizeof(fcText), "0x%04x", fc);
    out.Line({{"event", "heard"},
              {"frame_control", fc},
              {"address1", MacText(&f[4])},
              {"address2", MacText(&f[10])},
              {"address3", MacText(&f[16])},
              {"sequence", sequence},
              {"duration", duration},
              {"length", f.size()},
              {"protected", isProtected}},
             std::string("heard             FC ") + fcText + ", A1 " + MacText(&f[4]) + ", A2 " + MacText(&f[10]) +
                 ", A3 " + MacText(&f[16]) + ", sequence " + std::to_string(sequence) + ", Duration " +
                 std::to_string(duration) + ", " + std::to_string(f.size()) + " bytes, " +
                 (isProtected ? "Protected" : "not protected"));
    return f.size() == length && duration == 0 && (fc & 0x3800) == 0 && !isProtected;
}

// One NBL of each shape on port 0, sent alone and waited for; each must
// complete with success, be heard once by the monitor as the OS built it
// (with Duration 0 and the device's sequence number) and come back unchanged.
bool SendShapes(host::Host &h, host::MiniportAdapter &adapter, const sim::UsbDevice &device, Printer &out)
{
    const host::OidReply address = h.Query(adapter, OID_DOT11_CURRENT_ADDRESS, 6);
    sim::Monitor monitor(h.Air(), device.Channel());
    out.Line({{"event", "step"}, {"step", "monitor"}, {"channel", device.Channel()}, {"status", 0}},
             "step              monitor on channel " + std::to_string(device.Channel()));
    bool ok = address.data.size() == 6;
    for (const MdlShape &shape : kShapes) {
        std::unique_ptr<ShapedNbl> s = BuildShapedNbl(DataFrame(shape.length, address.data), shape);
        const NblImage before = ImageOf(*s);
        adapter.Send(&s->nbl, 0);
        const bool completed = adapter.WaitSendsComplete();
        const NDIS_STATUS status = completed ? NET_BUFFER_LIST_STATUS(&s->nbl) : NDIS_STATUS_PENDING;
        const bool untouched = ImageOf(*s) == before;
        out.Line({{"event", "send"}, {"shape", shape.name}, {"length", shape.length}, {"status", status},
                  {"untouched", untouched}},
                 std::string("send              ") + shape.name + ", " + std::to_string(shape.length) + " bytes -> " +
                     host::StatusName(status) + (untouched ? ", NBL as sent" : ", NBL CHANGED"));
        const bool idle = h.Air().WaitIdle(10000000);
        const std::vector<sim::HeardFrame> heard = monitor.Frames();
        monitor.Clear();
        bool right = idle && heard.size() == 1;
        for (const sim::HeardFrame &f : heard) {
            right = PrintHeard(out, f.frame, shape.length) && right;
        }
        ok = ok && status == NDIS_STATUS_SUCCESS && untouched && right;
    }
    return ok;
}

// Open system without ciphers, as the OS sets it for an open network: the
// station's default security is RSNA, under which frames in the clear are
// refused.
bool OpenSystemOids(host::Host &h, host::MiniportAdapter &adapter, Printer &out)
{
    const struct {
        const char *name;
        NDIS_OID oid;
        ULONG algorithm;
    } oids[] = {
        {"OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM open", OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
         DOT11_AUTH_ALGO_80211_OPEN},
        {"OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM none", OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
         DOT11_CIPHER_ALGO_NONE},
        {"OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM none", OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
         DOT11_CIPHER_ALGO_NONE},
    };
    bool ok = true;
    for (const auto &o : oids) {
        // A one-entry list: header (type 0x80, revision 1, size 16), one entry of one.
        const std::vector<UCHAR> list = {0x80, 1, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, UCHAR(o.algorithm), 0, 0, 0};
        ok = OidStep(out, o.name, h.Set(adapter, o.oid, list)) && ok;
    }
    return ok;
}

}  // namespace

// The send scenario: the start-up OIDs, one NBL of each MDL shape on port 0
// (SendShapes), the pause and the halt. Every step must succeed.
bool Send(host::Host &h, const Options &o, Printer &out, Context &)
{
    host::MiniportAdapter &adapter = h.AddAdapter(AdapterOptionsFor(o, "adapter0", 12));
    const sim::UsbDevice *device = h.Device(0);
    bool ok = device != nullptr && Step(out, "initialize", adapter.Initialize()) &&
              Step(out, "restart", adapter.Restart());
    if (ok) {
        ok = StartupOids(h, adapter, out);
        ok = OpenSystemOids(h, adapter, out) && ok;
        ok = SendShapes(h, adapter, *device, out) && ok;
        ok = Step(out, "pause", adapter.Pause()) && ok;
    }
    if (adapter.State() == ndis::AdapterState::Paused) {
        HaltStep(out, adapter, NdisHaltDeviceDisabled);
    }
    return ok;
}

}  // namespace tavro::scenario
