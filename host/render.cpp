// Rendering of the host's events and views: a form a person reads at a
// glance, and one JSON object per event for scripts.
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host.h"

namespace tavro::host {
namespace {

// Here digits is a minimum width, zero-padded: Hex(2, 2) gives 0x02, and Hex(0x12345, 1) still
// gives 0x12345. The value is widened to 64 bits on the way in, so callers with a signed 32-bit
// status cast it to ULONG first; a negative one would otherwise come out with 16 digits.
std::string Hex(uint64_t v, int digits = 8)
{
    char b[32];
    std::snprintf(b, sizeof(b), "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return b;
}

// Takes any length, and an empty vector gives an empty string. The colon goes before every byte
// but the first, so the longest piece is three characters plus the terminator, which is exactly
// what b holds.
std::string Mac(const std::vector<UCHAR> &mac)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < mac.size(); i++) {
        std::snprintf(b, sizeof(b), i == 0 ? "%02x" : ":%02x", mac[i]);
        out += b;
    }
    return out;
}

std::string Join(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &s : items) {
        out += (out.empty() ? "" : " ") + s;
    }
    return out;
}

// Virtual time counts in units of 100 ns, 10,000,000 to the second: 15,000,000 prints as 1.500,
// padded on the left to nine characters so that the event log lines up.
std::string Seconds(int64_t t100ns)
{
    char b[32];
    std::snprintf(b, sizeof(b), "%9.3f", static_cast<double>(t100ns) / 1e7);
    return b;
}

const char *TypeName(unsigned type)
{
    switch (type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES: return "registration";
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES: return "general";
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES: return "native-802.11";
    // Nothing is lost for an unlisted type, since both the text and the JSON form give the numeric
    // type beside this name.
    default: return "unknown";
    }
}

const char *RequestTypeName(NDIS_REQUEST_TYPE t)
{
    switch (t) {
    case NdisRequestQueryInformation: return "query";
    case NdisRequestSetInformation: return "set";
    case NdisRequestMethod: return "method";
    default: return "other";
    }
}

// The limit max counts bytes, not digits: with the default, a 100-byte buffer gives 128 hex digits
// followed by "...". A caller that needs the data whole passes SIZE_MAX, which never cuts.
std::string BytesHex(const std::vector<UCHAR> &bytes, size_t max = 64)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < max; i++) {
        std::snprintf(b, sizeof(b), "%02x", bytes[i]);
        out += b;
    }
    if (bytes.size() > max) {
        out += "...";
    }
    return out;
}

// Visitor that DescribeEvent hands to std::visit, with one overload per event type and no
// catch-all, so a new type in the event variant does not compile until it is handled here and in
// Jsoner. It writes to the caller's stream by reference. Labels are padded to 18 columns and
// continuation lines are indented by 18, not counting the time prefix of DescribeEvent.
struct Describer {
    std::ostringstream &o;
    void operator()(const ndis::RegistrationEvent &e)
    {
        // The running version packs the major number in the upper 16 bits and the minor in the
        // lower 16: 0x00060014 prints as 6.20. The version the driver declares comes as two
        // separate fields and needs no unpacking.
        o << "registration      " << StatusName(e.status) << ": characteristics revision " << e.revision << ", "
          << e.size << " bytes, NDIS " << e.majorNdis << "." << e.minorNdis << " (running " << ((e.runningVersion >> 16) & 0xFFFF)
          << "." << (e.runningVersion & 0xFFFF) << "), driver " << e.majorDriver << "." << e.minorDriver << ", flags "
          << Hex(e.flags, 1) << "\n                  handlers: " << Join(e.handlers);
    }
    void operator()(const ndis::DeregistrationEvent &) { o << "deregistration"; }
    void operator()(const ndis::AttributesEvent &e)
    {
        o << "attributes        " << TypeName(e.type) << " (type " << Hex(e.type, 2) << ", revision " << e.revision
          << ", " << e.size << " bytes) " << StatusName(e.status);
        // The three detail blocks are optional and tested independently of the type, so an event
        // that carries none of them prints just the line above.
        if (e.registration) {
            o << "\n                  flags " << Hex(e.registration->attributeFlags, 1) << ", check-for-hang "
              << e.registration->checkForHangSeconds << " s, interface type " << e.registration->interfaceType;
        }
        if (e.general) {
            const ndis::GeneralAttributes &g = *e.general;
            // In the power management part pmCapabilities wins when both capability fields are
            // set; pnpCapabilities is named only without it, and "none" means that neither is
            // there.
            o << "\n                  medium " << g.mediaType << ", physical medium " << g.physicalMediumType << ", MTU "
              << g.mtuSize << ", link " << g.xmitLinkSpeed << "/" << g.rcvLinkSpeed << " bit/s (max "
              << g.maxXmitLinkSpeed << "/" << g.maxRcvLinkSpeed << ")"
              << "\n                  MAC " << Mac(g.currentMacAddress) << " (permanent " << Mac(g.permanentMacAddress)
              << "), lookahead " << g.lookaheadSize << ", MAC options " << Hex(g.macOptions, 1) << ", filters "
              << Hex(g.supportedPacketFilters, 1) << ", if type " << g.ifType
              << "\n                  power management: "
              << (g.pmCapabilities ? "PowerManagementCapabilitiesEx" : g.pnpCapabilities ? "PowerManagementCapabilities" : "none")
              << ", " << g.supportedOids.size() << " supported OIDs (" << g.supportedOidListLength << " bytes)";
        }
        if (e.native80211) {
            const ndis::Native80211Attributes &n = *e.native80211;
            o << "\n                  op modes " << Hex(n.opModeCapability, 1) << ", " << n.numSupportedPhys << " PHYs, TX/RX buffers "
              << n.numOfTxBuffers << "/" << n.numOfRxBuffers << ", VWiFi " << (n.vwifi ? "yes" : "no") << ", ExtAP "
              << (n.extAp ? "yes" : "no") << "\n                  ExtSTA attributes: ";
            // ExtSTA is optional inside the native 802.11 attributes, and its absence is printed
            // as "none" to finish the line already begun. The header's Revision is a byte, so it
            // is cast to unsigned; the stream would otherwise write it as a character.
            if (n.extSta) {
                const ndis::Native80211Attributes::ExtSta &x = *n.extSta;
                o << "revision " << unsigned(x.attributes.Header.Revision) << " (" << x.attributes.Header.Size
                  << " bytes), infrastructure pairs " << x.infraUcast.size() << " unicast/" << x.infraMcast.size()
                  << " multicast, ad hoc pairs " << x.adhocUcast.size() << " unicast/" << x.adhocMcast.size()
                  << " multicast";
                // Management frame protection came with revision 3 of this structure, so for an
                // older revision the text leaves the part out instead of reporting "not capable".
                if (x.attributes.Header.Revision >= DOT11_EXTSTA_ATTRIBUTES_REVISION_3) {
                    o << ", MFP " << (x.attributes.bMFPCapable ? "capable" : "not capable") << " with "
                      << x.infraMcastMgmt.size() << " management multicast pairs";
                }
            } else {
                o << "none";
            }
        }
    }
    void operator()(const ndis::OidCompletionEvent &e)
    {
        // The "pended" piece carries its own leading space and the other branch supplies a single
        // one, so the status is set off correctly either way: "on port 0 (direct) pended,
        // NDIS_STATUS_SUCCESS" or "on port 0 NDIS_STATUS_SUCCESS".
        o << "oid               " << RequestTypeName(e.requestType) << " " << Hex(e.oid) << " on port " << e.port
          << (e.direct ? " (direct)" : "") << (e.pended ? " pended, " : " ") << StatusName(e.status) << ", written "
          << e.bytesWritten << ", read " << e.bytesRead << ", needed " << e.bytesNeeded;
    }
    void operator()(const ndis::StatusIndicationEvent &e)
    {
        // The size is that of the whole buffer, while the hex stops after 64 bytes. Indication
        // codes go through StatusName as well, because NDIS defines them as NDIS_STATUS values
        // like the request results.
        o << "status indication " << StatusName(e.statusCode) << " on port " << e.port << ", " << e.buffer.size()
          << " bytes " << BytesHex(e.buffer);
    }
    void operator()(const ndis::ErrorLogEvent &e)
    {
        o << "error log         code " << Hex(e.code) << ", values:";
        for (ULONG v : e.values) {
            o << " " << Hex(v);
        }
    }
    void operator()(const ndis::SendCompletionEvent &e)
    {
        o << "send complete     port " << e.port << " " << StatusName(e.status);
    }
    void operator()(const ndis::ReceiveEvent &e)
    {
        // Received frames are cut after 32 bytes to keep the log readable; the full frame is in
        // the JSON form.
        o << "receive           port " << e.port << ", " << e.data.size() << " bytes " << BytesHex(e.data, 32);
    }
    void operator()(const ndis::FindingEvent &e) { o << "VERIFIER FINDING  " << e.rule << ": " << e.message; }
    void operator()(const ndis::ConfigurationReadEvent &e)
    {
        o << "registry read     " << e.keyword << " -> " << StatusName(e.status);
        // Without an integer the read shows its status alone, so a value of 0 stays distinct from
        // no value.
        if (e.integer) {
            o << ", " << *e.integer;
        }
    }
    void operator()(const ndis::PortEvent &e)
    {
        o << "ndis port         " << ndis::PortEventKindName(e.kind) << " port " << e.port << " "
          << StatusName(e.status);
    }
    void operator()(const ndis::HandlerEvent &e)
    {
        // An event with an empty adapter name drops the parentheses too.
        o << "handler           " << e.handler << (e.adapter.empty() ? "" : " (" + e.adapter + ")") << " -> "
          << (e.pended ? "pended, " : "") << StatusName(e.status);
    }
};

using nlohmann::json;

// Counterpart of Describer for scripts: each overload names its kind in "event" and fills the rest
// by key, and EventJson adds sequence and time afterwards. Keys and value types are what scripts
// depend on. A "status" is the plain number, and NDIS_STATUS is signed, so NDIS_STATUS_FAILURE
// (0xC0000001) appears as -1073741823, while OIDs, status codes and error codes are hex strings.
struct Jsoner {
    json &j;
    void operator()(const ndis::RegistrationEvent &e)
    {
        j["event"] = "registration";
        j["status"] = e.status;
        j["type"] = e.type;
        j["revision"] = e.revision;
        j["size"] = e.size;
        j["ndis_version"] = std::to_string(e.majorNdis) + "." + std::to_string(e.minorNdis);
        // This one stays the packed number, unlike "ndis_version", which is text such as "6.20"; a
        // reader has to split it into its upper and lower 16 bits.
        j["running_version"] = e.runningVersion;
        j["driver_version"] = std::to_string(e.majorDriver) + "." + std::to_string(e.minorDriver);
        j["flags"] = e.flags;
        j["handlers"] = e.handlers;
    }
    void operator()(const ndis::DeregistrationEvent &) { j["event"] = "deregistration"; }
    void operator()(const ndis::AttributesEvent &e)
    {
        j["event"] = "attributes";
        j["adapter"] = e.adapter;
        j["kind"] = TypeName(e.type);
        j["type"] = e.type;
        j["revision"] = e.revision;
        j["size"] = e.size;
        j["status"] = e.status;
        // Keys of an optional block are left out when the block is absent, not set to null, so a
        // script must test for them before reading.
        if (e.registration) {
            j["attribute_flags"] = e.registration->attributeFlags;
            j["check_for_hang_seconds"] = e.registration->checkForHangSeconds;
            j["interface_type"] = e.registration->interfaceType;
        }
        if (e.general) {
            const ndis::GeneralAttributes &g = *e.general;
            j["media_type"] = g.mediaType;
            j["physical_medium"] = g.physicalMediumType;
            j["mtu"] = g.mtuSize;
            j["max_xmit_link_speed"] = g.maxXmitLinkSpeed;
            j["xmit_link_speed"] = g.xmitLinkSpeed;
            j["max_rcv_link_speed"] = g.maxRcvLinkSpeed;
            j["rcv_link_speed"] = g.rcvLinkSpeed;
            j["mac_address"] = Mac(g.currentMacAddress);
            j["permanent_mac_address"] = Mac(g.permanentMacAddress);
            j["mac_options"] = g.macOptions;
            j["packet_filters"] = g.supportedPacketFilters;
            j["lookahead"] = g.lookaheadSize;
            j["if_type"] = g.ifType;
            // Same precedence as in the text form: pmCapabilities first, then pnpCapabilities,
            // then "none". The two must change together.
            j["power_management"] =
                g.pmCapabilities ? "PowerManagementCapabilitiesEx" : g.pnpCapabilities ? "PowerManagementCapabilities" : "none";
            // Only the number of OIDs is given, not the list itself.
            j["supported_oids"] = g.supportedOids.size();
            j["supported_oid_list_length"] = g.supportedOidListLength;
        }
        if (e.native80211) {
            const ndis::Native80211Attributes &n = *e.native80211;
            j["op_mode_capability"] = n.opModeCapability;
            j["phys"] = n.numSupportedPhys;
            // "ext_sta", "vwifi" and "ext_ap" are plain presence flags, written whenever the
            // native block exists. The further "ext_sta_" keys appear only when "ext_sta" is true.
            j["ext_sta"] = n.extSta.has_value();
            if (n.extSta) {
                const ndis::Native80211Attributes::ExtSta &x = *n.extSta;
                j["ext_sta_revision"] = x.attributes.Header.Revision;
                j["ext_sta_size"] = x.attributes.Header.Size;
                // Five counts read by position: infrastructure unicast, infrastructure multicast,
                // ad hoc unicast, ad hoc multicast, infrastructure management multicast. A new
                // count belongs at the end, or the existing positions shift for scripts.
                j["ext_sta_pairs"] = {x.infraUcast.size(), x.infraMcast.size(), x.adhocUcast.size(),
                                      x.adhocMcast.size(), x.infraMcastMgmt.size()};
                // The comparison turns the byte-sized BOOLEAN into a bool, so the JSON holds true
                // or false and not a number.
                j["ext_sta_mfp_capable"] = x.attributes.bMFPCapable != FALSE;
            }
            j["vwifi"] = n.vwifi.has_value();
            j["ext_ap"] = n.extAp.has_value();
        }
    }
    void operator()(const ndis::OidCompletionEvent &e)
    {
        j["event"] = "oid_completion";
        j["adapter"] = e.adapter;
        j["request_type"] = RequestTypeName(e.requestType);
        j["oid"] = Hex(e.oid);
        j["port"] = e.port;
        j["direct"] = e.direct;
        j["pended"] = e.pended;
        j["status"] = e.status;
        j["bytes_written"] = e.bytesWritten;
        j["bytes_read"] = e.bytesRead;
        j["bytes_needed"] = e.bytesNeeded;
    }
    void operator()(const ndis::StatusIndicationEvent &e)
    {
        j["event"] = "status_indication";
        j["adapter"] = e.adapter;
        j["port"] = e.port;
        // Without the cast a code with its top bit set would be sign-extended: 0xC0000001 would
        // print as 0xFFFFFFFFC0000001.
        j["status_code"] = Hex(static_cast<ULONG>(e.statusCode));
        j["revision"] = e.revision;
        j["size"] = e.size;
        // Scripts get every byte here, where the text form stops at 64.
        j["buffer"] = BytesHex(e.buffer, SIZE_MAX);
    }
    void operator()(const ndis::ErrorLogEvent &e)
    {
        j["event"] = "error_log";
        j["adapter"] = e.adapter;
        j["code"] = Hex(e.code);
        j["values"] = e.values;
    }
    void operator()(const ndis::SendCompletionEvent &e)
    {
        j["event"] = "send_completion";
        j["adapter"] = e.adapter;
        j["port"] = e.port;
        j["status"] = e.status;
    }
    void operator()(const ndis::ReceiveEvent &e)
    {
        j["event"] = "receive";
        j["adapter"] = e.adapter;
        j["port"] = e.port;
        j["length"] = e.data.size();
        j["data"] = BytesHex(e.data, SIZE_MAX);
    }
    void operator()(const ndis::ConfigurationReadEvent &e)
    {
        j["event"] = "registry_read";
        j["adapter"] = e.adapter;
        j["keyword"] = e.keyword;
        j["status"] = e.status;
        // Both branches are spelled as json because the conditional operator needs one common
        // type. The key is present either way, null standing for a read that gave no integer.
        j["value"] = e.integer ? json(*e.integer) : json(nullptr);
    }
    void operator()(const ndis::FindingEvent &e)
    {
        j["event"] = "finding";
        j["rule"] = e.rule;
        j["message"] = e.message;
    }
    void operator()(const ndis::PortEvent &e)
    {
        j["event"] = "port";
        j["adapter"] = e.adapter;
        j["kind"] = ndis::PortEventKindName(e.kind);
        j["port"] = e.port;
        j["status"] = e.status;
    }
    void operator()(const ndis::HandlerEvent &e)
    {
        j["event"] = "handler";
        j["adapter"] = e.adapter;
        j["handler"] = e.handler;
        j["status"] = e.status;
        j["pended"] = e.pended;
    }
};

}  // namespace

// Also used for NTSTATUS results, such as that of Host::Load, so a successful load prints
// NDIS_STATUS_SUCCESS. The case values must differ: adding a second name for a value already
// listed is a compile error.
std::string StatusName(NDIS_STATUS status)
{
    switch (status) {
    case NDIS_STATUS_SUCCESS: return "NDIS_STATUS_SUCCESS";
    case NDIS_STATUS_PENDING: return "NDIS_STATUS_PENDING";
    case NDIS_STATUS_FAILURE: return "NDIS_STATUS_FAILURE";
    case NDIS_STATUS_RESOURCES: return "NDIS_STATUS_RESOURCES";
    case NDIS_STATUS_NOT_SUPPORTED: return "NDIS_STATUS_NOT_SUPPORTED";
    case NDIS_STATUS_INVALID_PARAMETER: return "NDIS_STATUS_INVALID_PARAMETER";
    case NDIS_STATUS_NOT_RECOGNIZED: return "NDIS_STATUS_NOT_RECOGNIZED";
    case NDIS_STATUS_BUFFER_OVERFLOW: return "NDIS_STATUS_BUFFER_OVERFLOW";
    case NDIS_STATUS_INVALID_LENGTH: return "NDIS_STATUS_INVALID_LENGTH";
    case NDIS_STATUS_INVALID_DATA: return "NDIS_STATUS_INVALID_DATA";
    case NDIS_STATUS_PAUSED: return "NDIS_STATUS_PAUSED";
    case NDIS_STATUS_CLOSING: return "NDIS_STATUS_CLOSING";
    case NDIS_STATUS_ADAPTER_REMOVED: return "NDIS_STATUS_ADAPTER_REMOVED";
    case NDIS_STATUS_BAD_VERSION: return "NDIS_STATUS_BAD_VERSION";
    case NDIS_STATUS_BAD_CHARACTERISTICS: return "NDIS_STATUS_BAD_CHARACTERISTICS";
    case NDIS_STATUS_MEDIA_CONNECT: return "NDIS_STATUS_MEDIA_CONNECT";
    case NDIS_STATUS_MEDIA_DISCONNECT: return "NDIS_STATUS_MEDIA_DISCONNECT";
    case NDIS_STATUS_LINK_STATE: return "NDIS_STATUS_LINK_STATE";
    case NDIS_STATUS_INVALID_DEVICE_REQUEST: return "NDIS_STATUS_INVALID_DEVICE_REQUEST";
    case NDIS_STATUS_ADAPTER_NOT_READY: return "NDIS_STATUS_ADAPTER_NOT_READY";
    case STATUS_INVALID_DEVICE_STATE: return "STATUS_INVALID_DEVICE_STATE";
    // An unlisted code is still shown, as eight hex digits; the cast keeps a negative status from
    // being widened to sixteen.
    default: return Hex(static_cast<ULONG>(status));
    }
}

std::string DescribeEvent(const EventRecord &record)
{
    std::ostringstream o;
    o << "[" << Seconds(record.time100ns) << " s] ";
    // The temporary visitor holds a reference to o, so whatever it writes lands directly after the
    // time prefix.
    std::visit(Describer{o}, record.event);
    return o.str();
}

std::string EventJson(const EventRecord &record)
{
    json j;
    // j starts as null and becomes an object at the first key the visitor sets. The sequence and
    // time are written last, so they would win over an overload that used the same keys.
    std::visit(Jsoner{j}, record.event);
    j["seq"] = record.sequence;
    j["time_100ns"] = record.time100ns;
    // Called without an indent, dump gives one line, with newlines inside strings escaped, which
    // keeps one event to a line. It throws if a string is not valid UTF-8.
    return j.dump();
}

// Works from copies of the device's summary and start-up state. main calls it after the scenario
// and before Unload, so it reports the scenario's traffic and not that of the unload.
std::string DescribeDevice(const sim::UsbDevice &device)
{
    sim::TrafficSummary t = device.Summary();
    sim::StartupState st = device.Startup();
    std::ostringstream s;
    s << "device            tavro " << sim::DeviceModelName(device.Model()) << ", image "
      << sim::ImageStateName(st.image);
    // The address is optional, and the text leaves it out when the device has none. It is copied
    // into a vector because that is what Mac takes.
    if (st.macAddress) {
        s << ", MAC address " << Mac(std::vector<UCHAR>(st.macAddress->begin(), st.macAddress->end()));
    }
    s << "\n  requests        ";
    if (t.vendorRequests.empty()) {
        s << "none";
    }
    // The cast prints the request code as a decimal number, since a byte-sized type would go to
    // the stream as a character: code 5 seen three times gives "5 x3".
    for (const auto &[code, count] : t.vendorRequests) {
        s << " " << unsigned(code) << " x" << count;
    }
    s << "\n  bulk OUT        ";
    if (t.bulkOut.empty()) {
        s << "none";
    }
    for (const auto &[ep, count] : t.bulkOut) {
        s << " " << Hex(ep, 2) << ": " << count.transfers << " writes, " << count.bytes << " bytes;";
    }
    s << "\n  messages        ";
    if (t.messages.empty()) {
        s << "none";
    }
    for (const auto &[type, count] : t.messages) {
        s << " type " << type << " x" << count;
    }
    std::vector<std::string> errors = device.ProtocolErrors();
    s << "\n  protocol errors " << errors.size();
    for (const std::string &e : errors) {
        s << "\n    " << e;
    }
    return s.str();
}

// Carries more than the text form: "bulk_in" and "pipe_resets" are only here. A device without a
// MAC address gives an empty string, not null.
std::string DeviceJson(const sim::UsbDevice &device)
{
    sim::TrafficSummary t = device.Summary();
    sim::StartupState st = device.Startup();
    nlohmann::json j;
    j["event"] = "device";
    j["model"] = sim::DeviceModelName(device.Model());
    j["image"] = sim::ImageStateName(st.image);
    j["mac_address"] = st.macAddress ? Mac(std::vector<UCHAR>(st.macAddress->begin(), st.macAddress->end())) : "";
    // Starting from object() makes a device without requests give {} and not null. JSON keys must
    // be strings, hence the conversion; request codes and message types are decimal keys,
    // endpoints hex ones such as "0x02".
    nlohmann::json requests = nlohmann::json::object();
    for (const auto &[code, count] : t.vendorRequests) {
        requests[std::to_string(code)] = count;
    }
    j["vendor_requests"] = requests;
    // Shared by both directions so that they have the same shape; an endpoint without an entry in
    // the summary has no key.
    auto pipes = [](const std::map<uint8_t, sim::PipeCount> &m) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto &[ep, count] : m) {
            out[Hex(ep, 2)] = {{"transfers", count.transfers}, {"bytes", count.bytes}};
        }
        return out;
    };
    j["bulk_out"] = pipes(t.bulkOut);
    j["bulk_in"] = pipes(t.bulkIn);
    nlohmann::json messages = nlohmann::json::object();
    for (const auto &[type, count] : t.messages) {
        messages[std::to_string(type)] = count;
    }
    j["messages"] = messages;
    j["pipe_resets"] = t.pipeResets;
    j["protocol_errors"] = device.ProtocolErrors();
    return j.dump();
}

// The value after the equals sign is the one the table's rules give, with the registry's answer in
// parentheses. With default 10 and range 0-255, an answer of 300 reads "= 10 (registry 300;
// default 10, range 0-255)".
std::string DescribeRegistryTable(const RegistryTableView &view)
{
    std::ostringstream o;
    o << "registry table    " << view.table << " (" << view.adapter << "), " << view.rows.size() << " keywords";
    for (const RegistryTableRow &r : view.rows) {
        o << "\n                  " << r.keyword << " = " << r.expected << " (";
        if (r.answered) {
            o << "registry " << *r.answered;
        } else {
            o << "not in the registry";
        }
        o << "; default " << r.defaultValue << ", range " << r.minimum << "-" << r.maximum << ")";
    }
    return o.str();
}

std::string RegistryTableJson(const RegistryTableView &view)
{
    nlohmann::json j;
    j["event"] = "registry_table";
    j["table"] = view.table;
    j["adapter"] = view.adapter;
    nlohmann::json rows = nlohmann::json::array();
    for (const RegistryTableRow &r : view.rows) {
        // Each inner pair starts with a string, so the JSON library builds an object from the
        // list. "registry" is what NDIS answered, or null, and "value" what the rules make of it;
        // they differ when the answer is out of range.
        rows.push_back({{"keyword", r.keyword},
                        {"status", r.status},
                        {"registry", r.answered ? nlohmann::json(*r.answered) : nlohmann::json(nullptr)},
                        {"default", r.defaultValue},
                        {"minimum", r.minimum},
                        {"maximum", r.maximum},
                        {"value", r.expected}});
    }
    j["rows"] = rows;
    return j.dump();
}

std::string DescribeUsbTrafficRun(const UsbTrafficRun &run)
{
    std::ostringstream o;
    o << "usb               " << UsbTrafficKindName(run.first.kind);
    // The meaning of code depends on the kind: a request number for control transfers, an endpoint
    // address for the others, and nothing worth printing for a configuration selection.
    if (run.first.kind == UsbTraffic::Kind::Control) {
        o << " request " << unsigned(run.first.code);
    } else if (run.first.kind != UsbTraffic::Kind::SelectConfiguration) {
        o << " endpoint " << Hex(run.first.code, 2);
    }
    o << (run.first.adapter.empty() ? "" : " (" + run.first.adapter + ")") << ": " << run.transfers
      << (run.transfers == 1 ? " transfer, " : " transfers, ") << run.bytes << " bytes";
    // lastFailure says something only when failed is not zero; until then it keeps its initial
    // STATUS_SUCCESS.
    if (run.failed != 0) {
        o << ", " << run.failed << " failed (last " << StatusName(run.lastFailure) << ")";
    }
    // A run whose first and last times are equal, as with a single transfer, gets no end time.
    // Seconds is not used because its padding would leave a gap inside the sentence.
    if (run.lastTime100ns != run.first.time100ns) {
        char b[32];
        std::snprintf(b, sizeof(b), "%.3f", static_cast<double>(run.lastTime100ns) / 1e7);
        o << ", until " << b << " s";
    }
    return o.str();
}

// Unlike the text, this always writes "code", whatever the kind, and gives the status of the run's
// first transfer instead of the last failure, so a run with a nonzero "failed" may still show
// success in "first_status".
std::string UsbTrafficRunJson(const UsbTrafficRun &run)
{
    nlohmann::json j;
    j["event"] = "usb";
    j["adapter"] = run.first.adapter;
    j["kind"] = UsbTrafficKindName(run.first.kind);
    j["code"] = run.first.code;
    j["transfers"] = run.transfers;
    j["bytes"] = run.bytes;
    j["failed"] = run.failed;
    j["first_status"] = run.first.status;
    j["last_time_100ns"] = run.lastTime100ns;
    return j.dump();
}

std::string DescribePoolLedger()
{
    std::ostringstream o;
    o << "pool by tag       tag    allocations  frees  live blocks/bytes  peak blocks/bytes";
    for (const auto &[tag, s] : plat::PoolLedger()) {
        char b[160];
        // Column widths follow the heading above, so change both together. Six counters of up to
        // 20 digits and a tag of up to six characters take at most 151 characters, which fits b;
        // anything longer would be cut, not overrun. The casts match %llu whatever integer type
        // the ledger uses.
        std::snprintf(b, sizeof(b), "\n                  %-6s %11llu %6llu %11llu/%-8llu %9llu/%llu", plat::PoolTagName(tag).c_str(),
                      static_cast<unsigned long long>(s.allocations), static_cast<unsigned long long>(s.frees),
                      static_cast<unsigned long long>(s.liveBlocks), static_cast<unsigned long long>(s.liveBytes),
                      static_cast<unsigned long long>(s.peakBlocks), static_cast<unsigned long long>(s.peakBytes));
        o << b;
    }
    return o.str();
}

std::string PoolLedgerJson()
{
    nlohmann::json j;
    j["event"] = "pool";
    // As an object from the start, an empty ledger gives {} and scripts can iterate without a null
    // check.
    nlohmann::json tags = nlohmann::json::object();
    for (const auto &[tag, s] : plat::PoolLedger()) {
        tags[plat::PoolTagName(tag)] = {{"allocations", s.allocations}, {"frees", s.frees},
                                        {"live_blocks", s.liveBlocks},  {"live_bytes", s.liveBytes},
                                        {"peak_blocks", s.peakBlocks},  {"peak_bytes", s.peakBytes}};
    }
    j["tags"] = tags;
    return j.dump();
}

}  // namespace tavro::host
