// The steps, decoding and printing that the scenarios share.
#include <cstdio>
#include <cstring>

#include "scenario.h"

namespace tavro::scenario {

namespace {

// Turns OID requests and lifecycle calls on a hosted adapter into printed lines and, for most
// steps, a pass or fail result. The start-up sequence walks a table that gives each query its
// buffer length, its decoding and whether a failure counts, then sets the operation mode. Raw
// answers go through the little-endian and hex helpers into a pair, text for people and a JSON
// value for machines, and both reach the shared printer in one call. Nothing here keeps state
// between calls; the line order and numbering live in the printer.
struct StartupOid {
    const char *name;
    NDIS_OID oid;
    ULONG length;
    Decode decode;
    // When false, a failed query is still printed but leaves the sequence's result alone.
    bool mustSucceed;           // answered by the common handler; the station's own OIDs may not be yet
};

// What the operating system asks a Native 802.11 adapter right after its
// restart, before it puts port 0 in extensible-station mode.
const StartupOid kStartupOids[] = {
    {"OID_DOT11_OPERATION_MODE_CAPABILITY", OID_DOT11_OPERATION_MODE_CAPABILITY, 24, Decode::OpModeCapability, true},
    {"OID_DOT11_OPTIONAL_CAPABILITY", OID_DOT11_OPTIONAL_CAPABILITY, 8, Decode::Hex, true},
    {"OID_DOT11_EXTSTA_CAPABILITY", OID_DOT11_EXTSTA_CAPABILITY, 44, Decode::Hex, false},
    {"OID_DOT11_CURRENT_OPERATION_MODE", OID_DOT11_CURRENT_OPERATION_MODE, 8, Decode::OpMode, true},
    {"OID_DOT11_PERMANENT_ADDRESS", OID_DOT11_PERMANENT_ADDRESS, 6, Decode::Mac, true},
    {"OID_DOT11_CURRENT_ADDRESS", OID_DOT11_CURRENT_ADDRESS, 6, Decode::Mac, true},
    {"OID_DOT11_MAC_ADDRESS", OID_DOT11_MAC_ADDRESS, 6, Decode::Mac, true},
    {"OID_DOT11_SUPPORTED_PHY_TYPES", OID_DOT11_SUPPORTED_PHY_TYPES, 12, Decode::PhyTypes, true},
    {"OID_DOT11_CURRENT_PHY_ID", OID_DOT11_CURRENT_PHY_ID, 4, Decode::Ulong, false},
    {"OID_DOT11_OPERATIONAL_RATE_SET", OID_DOT11_OPERATIONAL_RATE_SET, 132, Decode::RateSet, true},
    {"OID_DOT11_SUPPORTED_DATA_RATES_VALUE", OID_DOT11_SUPPORTED_DATA_RATES_VALUE, 510, Decode::Hex, true},
    {"OID_DOT11_NIC_POWER_STATE", OID_DOT11_NIC_POWER_STATE, 1, Decode::Boolean, true},
    {"OID_DOT11_HARDWARE_PHY_STATE", OID_DOT11_HARDWARE_PHY_STATE, 1, Decode::Boolean, false},
    {"OID_GEN_CURRENT_PACKET_FILTER", OID_GEN_CURRENT_PACKET_FILTER, 4, Decode::Ulong, true},
};

}  // namespace

ULONG Le32At(const std::vector<UCHAR> &b, size_t at)
{
    // All four bytes must be present: with 6 bytes, offset 2 is read and offset 3 gives 0. A
    // caller cannot tell a short answer from a real zero.
    if (b.size() < at + 4) {
        return 0;
    }
    // Each byte is widened to ULONG before its shift, so a top byte of 0x80 or more never lands in
    // the sign bit of an int. Bytes 04 00 00 00 give 4.
    return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}

std::vector<UCHAR> Le32Bytes(ULONG value)
{
    return {UCHAR(value), UCHAR(value >> 8), UCHAR(value >> 16), UCHAR(value >> 24)};
}

std::string HexBytes(const std::vector<UCHAR> &b, size_t max)
{
    std::string out;
    // Room for the longest piece: a space, two digits and the terminator.
    char part[4];
    for (size_t i = 0; i < b.size() && i < max; i++) {
        std::snprintf(part, sizeof(part), i == 0 ? "%02x" : " %02x", b[i]);
        out += part;
    }
    // The total appears only when bytes were left out: 20 bytes with a max of 16 print 16 pairs,
    // then " ... (20 bytes)".
    if (b.size() > max) {
        out += " ... (" + std::to_string(b.size()) + " bytes)";
    }
    return out;
}

// The answer as a person reads it, and as JSON.
std::pair<std::string, nlohmann::json> DecodeAnswer(Decode decode, const std::vector<UCHAR> &b)
{
    char text[64];
    switch (decode) {
    case Decode::Ulong:
        return {std::to_string(Le32At(b, 0)), Le32At(b, 0)};
    case Decode::Boolean:
        // An empty answer gives empty text but JSON false, so only the text shows that no byte
        // came back.
        return {b.empty() ? "" : (b[0] ? "TRUE" : "FALSE"), !b.empty() && b[0] != 0};
    case Decode::Mac:
        if (b.size() == 6) {
            std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
            return {text, text};
        }
        // An address of any other length falls through to the hex dump, which keeps the bytes
        // visible.
        break;
    case Decode::PhyTypes: {
        nlohmann::json types = nlohmann::json::array();
        std::string t = std::to_string(Le32At(b, 0)) + " of " + std::to_string(Le32At(b, 4)) + ":";
        // The count comes from the answer itself, so the buffer size bounds the loop as well. A
        // 12-byte answer holds one entry after the two leading u32s: i = 0 needs 12 bytes and
        // passes, i = 1 needs 16 and stops, whatever the count says.
        for (ULONG i = 0; i < Le32At(b, 0) && 8 + 4 * (i + 1) <= b.size(); i++) {
            t += " " + std::to_string(Le32At(b, 8 + 4 * i));
            types.push_back(Le32At(b, 8 + 4 * i));
        }
        return {t + " (4 = OFDM)", types};
    }
    case Decode::RateSet: {
        nlohmann::json rates = nlohmann::json::array();
        std::string t;
        for (ULONG i = 0; i < Le32At(b, 0) && 4 + i < b.size(); i++) {
            // Rates are counted in units of 0.5 Mbit/s, one byte each after the u32 count: 11
            // prints as 5.5 and 108 as 54. The separator depends on t being empty, so the first
            // rate gets no leading space.
            std::snprintf(text, sizeof(text), "%s%g", t.empty() ? "" : " ", b[4 + i] / 2.0);
            t += text;
            rates.push_back(b[4 + i] / 2.0);
        }
        return {t + " Mbit/s", rates};
    }
    case Decode::OpModeCapability:
        std::snprintf(text, sizeof(text), "modes 0x%x", Le32At(b, 20));
        return {text, Le32At(b, 20)};
    case Decode::OpMode:
        std::snprintf(text, sizeof(text), "mode 0x%x", Le32At(b, 4));
        return {text, Le32At(b, 4)};
    case Decode::Hex:
        break;
    }
    // The text is cut at the default 16 bytes, while the JSON string passes the full size as max
    // and so carries every byte.
    return {HexBytes(b), HexBytes(b, b.size())};
}

void PrintOid(Printer &out, const char *name, const char *request, const host::OidReply &r, const std::string &text,
              const nlohmann::json &answer)
{
    std::string line = std::string("startup oid       ") + request + " " + name + " -> " +
                       host::StatusName(r.result.status) + ", written " + std::to_string(r.result.bytesWritten) +
                       ", read " + std::to_string(r.result.bytesRead) + ", needed " +
                       std::to_string(r.result.bytesNeeded);
    if (!text.empty()) {
        line += ": " + text;
    }
    // The printer adds "seq" and "time_100ns" to this object, so those two keys must stay unused
    // here.
    out.Line({{"event", "startup_oid"}, {"request", request}, {"oid", name}, {"status", r.result.status},
              {"bytes_written", r.result.bytesWritten}, {"bytes_read", r.result.bytesRead},
              {"bytes_needed", r.result.bytesNeeded}, {"answer", answer}},
             line);
}

// The operating system's start-up OIDs on port 0: capability, address, PHY,
// rate and power queries, then extensible-station mode. The OIDs the common
// handler answers must succeed; the station's own may still be refused.
bool StartupOids(host::Host &h, host::MiniportAdapter &adapter, Printer &out)
{
    bool ok = true;
    for (const StartupOid &q : kStartupOids) {
        const host::OidReply r = h.Query(adapter, q.oid, q.length);
        // The status counts only once the request has completed; both are needed before the data
        // is decoded.
        const bool succeeded = r.result.completed && r.result.status == NDIS_STATUS_SUCCESS;
        // A failed query keeps these values: no text after the counts, and null as the JSON
        // answer.
        std::pair<std::string, nlohmann::json> answer{"", nullptr};
        if (succeeded) {
            answer = DecodeAnswer(q.decode, r.data);
        }
        PrintOid(out, q.name, "query", r, answer.first, answer.second);
        // A failure is remembered but does not end the loop, so the remaining queries and the mode
        // set still run and print.
        ok = ok && (succeeded || !q.mustSucceed);
    }
    // Two little-endian u32s, with the mode in the second. That is the offset 4 from which
    // Decode::OpMode reads the current mode back.
    const std::vector<UCHAR> mode = {0, 0, 0, 0, UCHAR(DOT11_OPERATION_MODE_EXTENSIBLE_STATION), 0, 0, 0};
    const host::OidReply r = h.Set(adapter, OID_DOT11_CURRENT_OPERATION_MODE, mode);
    PrintOid(out, "OID_DOT11_CURRENT_OPERATION_MODE", "set", r, "mode 0x4", DOT11_OPERATION_MODE_EXTENSIBLE_STATION);
    return ok && r.result.completed && r.result.status == NDIS_STATUS_SUCCESS;
}

host::AdapterOptions AdapterOptionsFor(const Options &o, const std::string &name, NET_IFINDEX ifIndex)
{
    host::AdapterOptions a;
    a.name = name;
    a.ifIndex = ifIndex;
    for (const auto &kv : o.registry) {
        // Every value is passed on as a string, even one that looks numeric. If a name is given
        // twice, the later value replaces the earlier one.
        a.registry[kv.first] = host::RegistryValue::String(kv.second);
    }
    return a;
}

// Prints one step and its status; true when it succeeded.
bool Step(Printer &out, const char *name, NDIS_STATUS s)
{
    // The status is already known on entry, so the caller has finished the operation before its
    // line is printed.
    out.Line({{"event", "step"}, {"step", name}, {"status", s}},
             std::string("step              ") + name + " -> " + host::StatusName(s));
    return s == NDIS_STATUS_SUCCESS;
}

// Prints one OID step with its status, byte counts and decoded answer; true
// when it succeeded.
bool OidStep(Printer &out, const std::string &name, const host::OidReply &r, const std::string &answer)
{
    out.Line({{"event", "step"}, {"step", name}, {"status", r.result.status}, {"bytes_written", r.result.bytesWritten},
              {"bytes_read", r.result.bytesRead}, {"bytes_needed", r.result.bytesNeeded}, {"answer", answer}},
             "step              " + name + " -> " + host::StatusName(r.result.status) + ", written " +
                 std::to_string(r.result.bytesWritten) + ", read " + std::to_string(r.result.bytesRead) +
                 ", needed " + std::to_string(r.result.bytesNeeded) + (answer.empty() ? "" : "; " + answer));
    return r.result.status == NDIS_STATUS_SUCCESS;
}

void HaltStep(Printer &out, host::MiniportAdapter &adapter, NDIS_HALT_ACTION action)
{
    // The halt runs before its line is printed, so whatever it reports to the printer comes first.
    // The adapter object must outlive the halt, since its name is read afterwards. The printed
    // status is a constant 0.
    adapter.Halt(action);
    out.Line({{"event", "step"}, {"step", "halt"}, {"adapter", adapter.Name()}, {"status", 0}},
             "step              halt " + adapter.Name());
}

// Surprise removal as NDIS reports it to a running or paused adapter: the
// PnP event, then the halt.
void RemovedStep(Printer &out, host::MiniportAdapter &adapter)
{
    // The event has to come before the halt, because a halted miniport no longer takes PnP events.
    // Only the halt prints a step line here.
    adapter.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
    HaltStep(out, adapter, NdisHaltDeviceSurpriseRemoved);
}

}  // namespace tavro::scenario
