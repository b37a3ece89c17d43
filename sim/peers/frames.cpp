// Building and reading 802.11 frames for the peers.
#include "sim/peers/frames.h"

#include <algorithm>

namespace tavro::sim::frames {
namespace {

// Turns the frame structs into bytes and back. The Build functions put down a header,
// ManagementHeader's or for data frames their own, and append fixed fields and then elements. On
// the way in, a caller runs ParseHeader first and hands its Header, with the same frame, to a body
// parser, which reads from headerLength on. The body parsers check type and subtype and return an
// empty optional when the body does not fit. No state is kept between calls, so the sequence
// number comes from the caller.
void PutLe16(Bytes &out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void PutMac(Bytes &out, const MacAddress &mac) { out.insert(out.end(), mac.begin(), mac.end()); }

// Needs two readable bytes at p, which callers ensure by a length check. The low byte comes first:
// 34 12 gives 0x1234.
uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

MacAddress MacAt(const uint8_t *p)
{
    MacAddress m;
    std::copy(p, p + 6, m.begin());
    return m;
}

constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// Body bytes after `fixed` bytes of fixed fields, parsed as elements.
std::optional<std::vector<Element>> ElementsAfter(const Header &h, const Bytes &frame, size_t fixed)
{
    // Must come before the subtraction below, which would wrap for a short frame. With a 24-byte
    // header and 12 fixed bytes, a 35-byte frame is refused, while a 36-byte one yields an empty
    // list. Callers also rely on this check when they read their fixed fields.
    if (frame.size() < h.headerLength + fixed) {
        return std::nullopt;
    }
    const size_t at = h.headerLength + fixed;
    return ParseElements(frame.data() + at, frame.size() - at);
}

// An SSID element of length zero gives an empty string, which is a valid result; only a missing or
// overlong element gives nullopt.
std::optional<std::string> SsidOf(const std::vector<Element> &elements)
{
    const Element *e = FindElement(elements, kEidSsid);
    if (e == nullptr || e->data.size() > 32) {
        return std::nullopt;
    }
    return std::string(e->data.begin(), e->data.end());
}

// Undoes the split made by AppendRates, taking Supported Rates before the extended ones. Bit 7 is
// left in each value, and a frame with neither element gives an empty list.
std::vector<uint8_t> RatesOf(const std::vector<Element> &elements)
{
    std::vector<uint8_t> rates;
    for (uint8_t id : {kEidRates, kEidExtRates}) {
        if (const Element *e = FindElement(elements, id)) {
            rates.insert(rates.end(), e->data.begin(), e->data.end());
        }
    }
    return rates;
}

// The type has to be tested as well, because subtype numbers repeat across types: 8 is both Beacon
// and QosData.
bool IsManagement(const Header &h, std::initializer_list<Subtype> subtypes)
{
    if (h.type != Type::Management) {
        return false;
    }
    return std::any_of(subtypes.begin(), subtypes.end(), [&](Subtype s) { return h.subtype == uint8_t(s); });
}

}  // namespace

std::vector<uint8_t> DefaultRates()
{
    // 0x82 is the basic-rate bit plus 2, so 1 Mb/s; 0x6C is 108 units, so 54 Mb/s. Order matters
    // to AppendRates: the first eight, up to 0x24, go into Supported Rates and the last four into
    // the extended element.
    return {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
}

std::optional<Header> ParseHeader(const Bytes &frame)
{
    // Frame control, duration and addr1 come first in every frame; the rest
    // of the 24-byte header is checked before it is read.
    if (frame.size() < kHeaderSize || (frame[0] & 0x03) != 0) {
        return std::nullopt;
    }
    Header h;
    // For a first byte of 0x88, bits 2-3 give 2 (Data) and the top four bits give subtype 8
    // (QosData).
    h.type = Type((frame[0] >> 2) & 0x03);
    // Naming the accepted types also refuses the value 3, which has no enumerator but can come out
    // of the two-bit field.
    if (h.type != Type::Management && h.type != Type::Data) {
        return std::nullopt;
    }
    h.subtype = uint8_t(frame[0] >> 4);
    h.flags = frame[1];
    h.duration = Le16(&frame[2]);
    h.addr1 = MacAt(&frame[4]);
    h.addr2 = MacAt(&frame[10]);
    h.addr3 = MacAt(&frame[16]);
    // Sequence control packs both numbers: 0x1234 is sequence 0x123, fragment 4.
    const uint16_t sc = Le16(&frame[22]);
    h.sequence = uint16_t(sc >> 4);
    h.fragment = uint8_t(sc & 0x0F);
    h.headerLength = kHeaderSize;
    if (h.type == Type::Data) {
        // The fourth address sits before QoS control, so it has to be handled first. headerLength
        // grows with each part, and a QoS frame with both DS bits ends at 24 + 6 + 2 = 32.
        if ((h.flags & (kFlagToDs | kFlagFromDs)) == (kFlagToDs | kFlagFromDs)) {
            if (frame.size() < h.headerLength + 6) {
                return std::nullopt;
            }
            h.addr4 = MacAt(&frame[h.headerLength]);
            h.headerLength += 6;
        }
        if ((h.subtype & 0x08) != 0) {  // QoS subtypes carry QoS control
            if (frame.size() < h.headerLength + 2) {
                return std::nullopt;
            }
            // The QoS control value is skipped, not stored; only the body offset has to account
            // for it.
            h.headerLength += 2;
        }
    }
    return h;
}

std::optional<std::vector<Element>> ParseElements(const uint8_t *data, size_t length)
{
    std::vector<Element> out;
    size_t at = 0;
    while (at < length) {
        // The first test guarantees that the length byte at + 1 exists before the second reads it.
        // Comparing what is left avoids running past the end: 00 02 61 has one data byte left but
        // claims two, so the whole list is refused, including elements already read.
        if (length - at < 2 || length - at - 2 < data[at + 1]) {
            return std::nullopt;
        }
        Element e;
        e.id = data[at];
        e.data.assign(data + at + 2, data + at + 2 + data[at + 1]);
        // Moves on by at least 2 even for an element without data, so the loop ends.
        at += 2 + data[at + 1];
        out.push_back(std::move(e));
    }
    return out;
}

// The result points into the vector, so it is valid only while that vector lives and is not
// changed. With duplicate IDs the first one wins.
const Element *FindElement(const std::vector<Element> &elements, uint8_t id)
{
    auto it = std::find_if(elements.begin(), elements.end(), [id](const Element &e) { return e.id == id; });
    return it == elements.end() ? nullptr : &*it;
}

// The length field is one byte, so the same cap of 255 applies to the length and to the copy. For
// 300 bytes it writes length 255 and drops the last 45, keeping the elements after it readable.
void AppendElement(Bytes &out, uint8_t id, const Bytes &data)
{
    out.push_back(id);
    out.push_back(uint8_t(std::min<size_t>(data.size(), 255)));
    out.insert(out.end(), data.begin(), data.begin() + std::min<size_t>(data.size(), 255));
}

// Cuts at 32 bytes, the same limit SsidOf enforces on reading. An empty SSID still writes an
// element, with length 0, which the parsers require.
void AppendSsid(Bytes &out, const std::string &ssid)
{
    AppendElement(out, kEidSsid, Bytes(ssid.begin(), ssid.begin() + std::min<size_t>(ssid.size(), 32)));
}

void AppendRates(Bytes &out, const std::vector<uint8_t> &rates)
{
    // An empty list still produces a Supported Rates element, of length 0; the extended one
    // appears only from the ninth rate on.
    const size_t first = std::min<size_t>(rates.size(), 8);
    AppendElement(out, kEidRates, Bytes(rates.begin(), rates.begin() + first));
    if (rates.size() > first) {
        AppendElement(out, kEidExtRates, Bytes(rates.begin() + first, rates.end()));
    }
}

Bytes ManagementHeader(Subtype subtype, const MacAddress &da, const MacAddress &sa, const MacAddress &bssid,
                       uint16_t sequence)
{
    Bytes f;
    f.push_back(uint8_t(uint8_t(subtype) << 4));  // management, version 0
    f.push_back(0);
    PutLe16(f, 0);  // duration
    PutMac(f, da);
    PutMac(f, sa);
    PutMac(f, bssid);
    // The low four bits are the fragment number, here 0. The cast keeps 12 bits of the sequence:
    // 0x123 becomes 0x1230, and 0x1001 wraps to 0x0010, sequence 1.
    PutLe16(f, uint16_t(sequence << 4));
    return f;
}

namespace {

Bytes BssFrame(Subtype subtype, const MacAddress &da, const MacAddress &sa, const MacAddress &bssid,
               const BssDescription &bss, uint16_t sequence)
{
    Bytes f = ManagementHeader(subtype, da, sa, bssid, sequence);
    // Low byte first, so that the timestamp, interval and capability fill the 12 fixed bytes
    // ParseBssDescription skips before the elements.
    for (int i = 0; i < 8; i++) {
        f.push_back(uint8_t(bss.timestamp >> (8 * i)));
    }
    PutLe16(f, bss.beaconIntervalTu);
    PutLe16(f, bss.capability);
    AppendSsid(f, bss.ssid);
    AppendRates(f, bss.rates);
    AppendElement(f, kEidDsParams, {uint8_t(bss.channel)});
    if (bss.atimWindow) {
        AppendElement(f, kEidIbssParams, {uint8_t(*bss.atimWindow), uint8_t(*bss.atimWindow >> 8)});
    }
    // The tim flag has no effect on a probe response.
    if (bss.tim && subtype == Subtype::Beacon) {
        // DTIM count 0, DTIM period 1, bitmap control 0, one bitmap byte.
        AppendElement(f, kEidTim, {0, 1, 0, 0});
    }
    // These bytes must already be complete elements with ID and length. A stray tail would make
    // ParseElements refuse every element of the frame.
    f.insert(f.end(), bss.extraElements.begin(), bss.extraElements.end());
    return f;
}

}  // namespace

Bytes BuildBeacon(const MacAddress &sa, const MacAddress &bssid, const BssDescription &bss, uint16_t sequence)
{
    return BssFrame(Subtype::Beacon, kBroadcast, sa, bssid, bss, sequence);
}

Bytes BuildProbeResponse(const MacAddress &da, const MacAddress &sa, const MacAddress &bssid,
                         const BssDescription &bss, uint16_t sequence)
{
    return BssFrame(Subtype::ProbeResponse, da, sa, bssid, bss, sequence);
}

std::optional<BssDescription> ParseBssDescription(const Header &h, const Bytes &frame)
{
    // Fixed fields: timestamp (8), beacon interval (2), capability (2).
    constexpr size_t kFixed = 12;
    if (!IsManagement(h, {Subtype::Beacon, Subtype::ProbeResponse})) {
        return std::nullopt;
    }
    auto elements = ElementsAfter(h, frame, kFixed);
    if (!elements) {
        return std::nullopt;
    }
    auto ssid = SsidOf(*elements);
    if (!ssid) {
        return std::nullopt;
    }
    // Reading up to p[11] is covered by ElementsAfter, which has checked for kFixed bytes.
    const uint8_t *p = frame.data() + h.headerLength;
    BssDescription b;
    b.timestamp = 0;
    // Runs from the last byte down, as the most significant byte of the little-endian timestamp is
    // at p[7].
    for (int i = 7; i >= 0; i--) {
        b.timestamp = (b.timestamp << 8) | p[i];
    }
    b.beaconIntervalTu = Le16(p + 8);
    b.capability = Le16(p + 10);
    b.ssid = *ssid;
    // Replaces the struct's default rates, so a frame without rate elements shows an empty list.
    // extraElements is not filled in here.
    b.rates = RatesOf(*elements);
    const Element *ds = FindElement(*elements, kEidDsParams);
    // Channel 0 stands for a DS element that is missing or not one byte long, in place of the
    // struct's default of 1.
    b.channel = ds != nullptr && ds->data.size() == 1 ? ds->data[0] : 0;
    const Element *ibss = FindElement(*elements, kEidIbssParams);
    if (ibss != nullptr && ibss->data.size() == 2) {
        b.atimWindow = Le16(ibss->data.data());
    }
    b.tim = FindElement(*elements, kEidTim) != nullptr;
    return b;
}

Bytes BuildProbeRequest(const MacAddress &sa, const MacAddress &da, const MacAddress &bssid, const std::string &ssid,
                        const std::vector<uint8_t> &rates, uint16_t sequence)
{
    Bytes f = ManagementHeader(Subtype::ProbeRequest, da, sa, bssid, sequence);
    AppendSsid(f, ssid);
    AppendRates(f, rates);
    return f;
}

std::optional<ProbeRequest> ParseProbeRequest(const Header &h, const Bytes &frame)
{
    if (!IsManagement(h, {Subtype::ProbeRequest})) {
        return std::nullopt;
    }
    // A probe request has no fixed fields; its elements start right after the header.
    auto elements = ElementsAfter(h, frame, 0);
    if (!elements) {
        return std::nullopt;
    }
    auto ssid = SsidOf(*elements);
    if (!ssid) {
        return std::nullopt;
    }
    return ProbeRequest{*ssid, RatesOf(*elements)};
}

Bytes BuildAuth(const MacAddress &da, const MacAddress &sa, const MacAddress &bssid, const Auth &auth,
                uint16_t sequence)
{
    Bytes f = ManagementHeader(Subtype::Auth, da, sa, bssid, sequence);
    PutLe16(f, auth.algorithm);
    PutLe16(f, auth.transaction);
    PutLe16(f, auth.status);
    if (auth.challenge) {
        AppendElement(f, kEidChallenge, *auth.challenge);
    }
    return f;
}

std::optional<Auth> ParseAuth(const Header &h, const Bytes &frame)
{
    // Fixed fields: algorithm (2), transaction sequence (2), status (2).
    constexpr size_t kFixed = 6;
    // A protected authentication frame has an encrypted body, so its fields could not be read as
    // plain values.
    if (!IsManagement(h, {Subtype::Auth}) || (h.flags & kFlagProtected) != 0) {
        return std::nullopt;
    }
    auto elements = ElementsAfter(h, frame, kFixed);
    if (!elements) {
        return std::nullopt;
    }
    const uint8_t *p = frame.data() + h.headerLength;
    Auth a;
    a.algorithm = Le16(p);
    a.transaction = Le16(p + 2);
    a.status = Le16(p + 4);
    if (const Element *c = FindElement(*elements, kEidChallenge)) {
        a.challenge = c->data;
    }
    return a;
}

Bytes BuildAssocRequest(const MacAddress &bssid, const MacAddress &sa, const AssocRequest &request, uint16_t sequence)
{
    const bool re = request.currentAp.has_value();
    Bytes f = ManagementHeader(re ? Subtype::ReassocRequest : Subtype::AssocRequest, bssid, sa, bssid, sequence);
    PutLe16(f, request.capability);
    PutLe16(f, request.listenInterval);
    // The current AP moves the elements from body offset 4 to 10. ParseAssocRequest picks the
    // offset by subtype, so subtype and address must both follow currentAp.
    if (re) {
        PutMac(f, *request.currentAp);
    }
    AppendSsid(f, request.ssid);
    AppendRates(f, request.rates);
    f.insert(f.end(), request.extraElements.begin(), request.extraElements.end());
    return f;
}

std::optional<AssocRequest> ParseAssocRequest(const Header &h, const Bytes &frame)
{
    if (!IsManagement(h, {Subtype::AssocRequest, Subtype::ReassocRequest})) {
        return std::nullopt;
    }
    const bool re = h.subtype == uint8_t(Subtype::ReassocRequest);
    // Fixed fields: capability (2), listen interval (2), current AP (6, reassociation).
    const size_t fixed = re ? 10 : 4;
    auto elements = ElementsAfter(h, frame, fixed);
    if (!elements) {
        return std::nullopt;
    }
    auto ssid = SsidOf(*elements);
    if (!ssid) {
        return std::nullopt;
    }
    const uint8_t *p = frame.data() + h.headerLength;
    AssocRequest r;
    r.capability = Le16(p);
    r.listenInterval = Le16(p + 2);
    if (re) {
        r.currentAp = MacAt(p + 4);
    }
    r.ssid = *ssid;
    r.rates = RatesOf(*elements);
    // Other elements are encoded again with ID and length, in their order of arrival, so
    // BuildAssocRequest can append them as they are.
    for (const Element &e : *elements) {
        if (e.id != kEidSsid && e.id != kEidRates && e.id != kEidExtRates) {
            AppendElement(r.extraElements, e.id, e.data);
        }
    }
    return r;
}

Bytes BuildAssocResponse(const MacAddress &da, const MacAddress &bssid, const AssocResponse &response,
                         bool reassociation, uint16_t sequence)
{
    Bytes f = ManagementHeader(reassociation ? Subtype::ReassocResponse : Subtype::AssocResponse, da, bssid, bssid,
                               sequence);
    PutLe16(f, response.capability);
    PutLe16(f, response.status);
    // AID 1 goes out as 0xC001. Zero, meaning no AID, stays zero without the two top bits.
    PutLe16(f, response.aid == 0 ? 0 : uint16_t(response.aid | 0xC000));
    AppendRates(f, response.rates);
    return f;
}

std::optional<AssocResponse> ParseAssocResponse(const Header &h, const Bytes &frame)
{
    // Fixed fields: capability (2), status (2), AID (2).
    constexpr size_t kFixed = 6;
    if (!IsManagement(h, {Subtype::AssocResponse, Subtype::ReassocResponse})) {
        return std::nullopt;
    }
    auto elements = ElementsAfter(h, frame, kFixed);
    if (!elements) {
        return std::nullopt;
    }
    const uint8_t *p = frame.data() + h.headerLength;
    AssocResponse r;
    r.capability = Le16(p);
    r.status = Le16(p + 2);
    // Removes the two top bits that BuildAssocResponse sets: 0xC001 becomes 1.
    r.aid = uint16_t(Le16(p + 4) & 0x3FFF);
    r.rates = RatesOf(*elements);
    return r;
}

Bytes BuildReasonFrame(Subtype subtype, const MacAddress &da, const MacAddress &sa, const MacAddress &bssid,
                       uint16_t reason, uint16_t sequence)
{
    Bytes f = ManagementHeader(subtype, da, sa, bssid, sequence);
    PutLe16(f, reason);
    return f;
}

std::optional<uint16_t> ParseReason(const Header &h, const Bytes &frame)
{
    // The length is checked here directly, as no elements are parsed. Bytes after the reason code
    // are ignored.
    if (!IsManagement(h, {Subtype::Deauth, Subtype::Disassoc}) || frame.size() < h.headerLength + 2) {
        return std::nullopt;
    }
    return Le16(frame.data() + h.headerLength);
}

Bytes BuildData(DataDirection direction, const MacAddress &da, const MacAddress &sa, const MacAddress &bssid,
                uint16_t etherType, const Bytes &payload, uint16_t sequence)
{
    Bytes f;
    f.push_back(uint8_t(Type::Data) << 2);
    // The DS flags tell the reader which address slot holds what, so each case sets flag and order
    // together. ParseData mirrors these three layouts.
    switch (direction) {
    case DataDirection::ToAp:
        f.push_back(kFlagToDs);
        PutLe16(f, 0);
        PutMac(f, bssid);
        PutMac(f, sa);
        PutMac(f, da);
        break;
    case DataDirection::FromAp:
        f.push_back(kFlagFromDs);
        PutLe16(f, 0);
        PutMac(f, da);
        PutMac(f, bssid);
        PutMac(f, sa);
        break;
    case DataDirection::Ibss:
        f.push_back(0);
        PutLe16(f, 0);
        PutMac(f, da);
        PutMac(f, sa);
        PutMac(f, bssid);
        break;
    }
    PutLe16(f, uint16_t(sequence << 4));
    f.insert(f.end(), std::begin(kSnap), std::end(kSnap));
    f.push_back(uint8_t(etherType >> 8));  // EtherType is big-endian
    f.push_back(uint8_t(etherType));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::optional<Data> ParseData(const Header &h, const Bytes &frame)
{
    // Bit 2 of the subtype marks them: Null is 4, and its QoS form is 12.
    if (h.type != Type::Data || (h.subtype & 0x04) != 0) {  // the null subtypes carry no data
        return std::nullopt;
    }
    Data d;
    switch (h.flags & (kFlagToDs | kFlagFromDs)) {
    case kFlagToDs:
        d.bssid = h.addr1;
        d.sa = h.addr2;
        d.da = h.addr3;
        break;
    case kFlagFromDs:
        d.da = h.addr1;
        d.bssid = h.addr2;
        d.sa = h.addr3;
        break;
    case 0:
        d.da = h.addr1;
        d.sa = h.addr2;
        d.bssid = h.addr3;
        break;
    default:
        return std::nullopt;  // four-address frames are not used here
    }
    d.isProtected = (h.flags & kFlagProtected) != 0;
    const uint8_t *body = frame.data() + h.headerLength;
    // Cannot wrap as long as h came from ParseHeader on this same frame, which checked that the
    // whole header is there.
    const size_t length = frame.size() - h.headerLength;
    // The length test keeps the comparison and the EtherType read inside the body. Exactly 8 bytes
    // give an EtherType and an empty payload; 7 bytes go to the payload whole. Encrypted bytes are
    // not searched for a SNAP header.
    if (!d.isProtected && length >= 8 && std::equal(std::begin(kSnap), std::end(kSnap), body)) {
        d.etherType = uint16_t((body[6] << 8) | body[7]);
        d.payload.assign(body + 8, body + length);
    } else {
        d.payload.assign(body, body + length);
    }
    return d;
}

}  // namespace tavro::sim::frames
