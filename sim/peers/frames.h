// 802.11 frames as the peers build and read them: the frame-control fields,
// the management frames (beacon, probe, authentication, association,
// deauthentication, disassociation), data frames with their LLC/SNAP
// header, and the information elements they carry. Written on its own from
// IEEE 802.11; every parser checks each length before it reads.
//
// Frames here never carry an FCS. Multi-byte fields are little-endian as on
// the air.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device/wire.h"

namespace tavro::sim::frames {

using Bytes = std::vector<uint8_t>;

constexpr MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// ---- Frame control -------------------------------------------------------------
// Byte 0: protocol version (bits 0-1), type (bits 2-3), subtype (bits 4-7).
// Byte 1: flags.

enum class Type : uint8_t { Management = 0, Control = 1, Data = 2 };

enum class Subtype : uint8_t {
    AssocRequest = 0,
    AssocResponse = 1,
    ReassocRequest = 2,
    ReassocResponse = 3,
    ProbeRequest = 4,
    ProbeResponse = 5,
    Beacon = 8,
    Disassoc = 10,
    Auth = 11,
    Deauth = 12,
    // Data subtypes.
    Data = 0,
    Null = 4,
    QosData = 8,
};

constexpr uint8_t kFlagToDs = 0x01;
constexpr uint8_t kFlagFromDs = 0x02;
constexpr uint8_t kFlagMoreFragments = 0x04;
constexpr uint8_t kFlagRetry = 0x08;
constexpr uint8_t kFlagProtected = 0x40;

// Management and non-QoS data header: frame control, duration, three
// addresses, sequence control. A data frame with both DS bits adds a fourth
// address; a QoS data frame adds 2 bytes of QoS control.
constexpr size_t kHeaderSize = 24;

// Capability information bits.
constexpr uint16_t kCapEss = 0x0001;
constexpr uint16_t kCapIbss = 0x0002;
constexpr uint16_t kCapPrivacy = 0x0010;
constexpr uint16_t kCapShortPreamble = 0x0020;
constexpr uint16_t kCapShortSlot = 0x0400;

// Element IDs.
constexpr uint8_t kEidSsid = 0;
constexpr uint8_t kEidRates = 1;
constexpr uint8_t kEidDsParams = 3;
constexpr uint8_t kEidTim = 5;
constexpr uint8_t kEidIbssParams = 6;
constexpr uint8_t kEidChallenge = 16;
constexpr uint8_t kEidRsn = 48;
constexpr uint8_t kEidExtRates = 50;

// Authentication algorithms.
constexpr uint16_t kAuthOpenSystem = 0;
constexpr uint16_t kAuthSharedKey = 1;

// Status codes.
constexpr uint16_t kStatusSuccess = 0;
constexpr uint16_t kStatusUnspecified = 1;
constexpr uint16_t kStatusUnsupportedAuthAlgorithm = 13;
constexpr uint16_t kStatusAuthOutOfSequence = 14;
constexpr uint16_t kStatusChallengeFailure = 15;
constexpr uint16_t kStatusApFull = 17;
constexpr uint16_t kStatusBasicRatesUnsupported = 18;
constexpr uint16_t kStatusInvalidElement = 40;

// Reason codes.
constexpr uint16_t kReasonUnspecified = 1;
constexpr uint16_t kReasonLeaving = 3;                  // deauthenticated because the sender is leaving
constexpr uint16_t kReasonInactivity = 4;               // disassociated for inactivity
constexpr uint16_t kReasonClass2FromUnauthenticated = 6;
constexpr uint16_t kReasonClass3FromUnassociated = 7;
constexpr uint16_t kReasonDisassocLeaving = 8;
constexpr uint16_t kReasonHandshakeTimeout = 15;  // 4-way handshake timeout

// The 11b/g rates in units of 500 kb/s; bit 7 marks a basic rate.
constexpr uint8_t kBasicRate = 0x80;
std::vector<uint8_t> DefaultRates();  // 1, 2, 5.5, 11 basic; 6 to 54 Mb/s

// A time unit (1024 microseconds) in 100 ns units.
constexpr int64_t kTu100ns = 10240;

// ---- Parsed header ---------------------------------------------------------------

struct Header {
    Type type = Type::Management;
    uint8_t subtype = 0;
    uint8_t flags = 0;
    uint16_t duration = 0;
    MacAddress addr1{};  // receiver
    MacAddress addr2{};  // transmitter
    MacAddress addr3{};
    std::optional<MacAddress> addr4;
    uint16_t sequence = 0;  // sequence number (bits 4-15 of sequence control)
    uint8_t fragment = 0;
    size_t headerLength = 0;  // bytes before the body

    bool Is(Type t, Subtype s) const { return type == t && subtype == uint8_t(s); }
};

// The header of a management or data frame. Empty when the frame is shorter
// than the header its type and flags call for, has a protocol version other
// than 0, or is a control frame.
std::optional<Header> ParseHeader(const Bytes &frame);

// ---- Elements ----------------------------------------------------------------------

struct Element {
    uint8_t id = 0;
    Bytes data;
};

// Every element of `length` bytes at `data`. Empty when an element runs
// past the end.
std::optional<std::vector<Element>> ParseElements(const uint8_t *data, size_t length);
// The first element with this ID.
const Element *FindElement(const std::vector<Element> &elements, uint8_t id);

// Supported Rates (first 8) and, for the rest, Extended Supported Rates.
void AppendRates(Bytes &out, const std::vector<uint8_t> &rates);
void AppendElement(Bytes &out, uint8_t id, const Bytes &data);
void AppendSsid(Bytes &out, const std::string &ssid);

// ---- Management frames --------------------------------------------------------------

// Starts a management frame: header with sequence number `sequence` and an
// empty body.
Bytes ManagementHeader(Subtype subtype, const MacAddress &da, const MacAddress &sa, const MacAddress &bssid,
                       uint16_t sequence);

// What a beacon or a probe response carries.
struct BssDescription {
    uint64_t timestamp = 0;        // TSF in microseconds
    uint16_t beaconIntervalTu = 100;
    uint16_t capability = kCapEss;
    std::string ssid;              // at most 32 bytes
    std::vector<uint8_t> rates = DefaultRates();
    int channel = 1;               // DS Parameter Set
    std::optional<uint16_t> atimWindow;  // IBSS Parameter Set, for an IBSS
    bool tim = false;                    // a TIM (DTIM period 1, no traffic), for an AP's beacon
    Bytes extraElements;                 // appended as they are (for example an RSN element)
};

Bytes BuildBeacon(const MacAddress &sa, const MacAddress &bssid, const BssDescription &bss, uint16_t sequence);
Bytes BuildProbeResponse(const MacAddress &da, const MacAddress &sa, const MacAddress &bssid,
                         const BssDescription &bss, uint16_t sequence);
// Body of a beacon or probe response. Empty when the fixed fields are
// missing, an element overruns, or the SSID element is absent or too long.
std::optional<BssDescription> ParseBssDescription(const Header &header, const Bytes &frame);

// An empty SSID asks for every network (wildcard).
Bytes BuildProbeRequest(const MacAddress &sa, const MacAddress &da, const MacAddress &bssid, const std::string &ssid,
                        const std::vector<uint8_t> &rates, uint16_t sequence);
struct ProbeRequest {
    std::string ssid;  // empty: wildcard
    std::vector<uint8_t> rates;
};
std::optional<ProbeRequest> ParseProbeRequest(const Header &header, const Bytes &frame);

struct Auth {
    uint16_t algorithm = kAuthOpenSystem;
    uint16_t transaction = 1;
    uint16_t status = kStatusSuccess;
    std::optional<Bytes> challenge;  // shared key, transactions 2 and 3
};
Bytes BuildAuth(const MacAddress &da, const MacAddress &sa, const MacAddress &bssid, const Auth &auth,
                uint16_t sequence);
std::optional<Auth> ParseAuth(const Header &header, const Bytes &frame);

struct AssocRequest {
    uint16_t capability = kCapEss;
    uint16_t listenInterval = 10;
    std::optional<MacAddress> currentAp;  // reassociation only
    std::string ssid;
    std::vector<uint8_t> rates = DefaultRates();
    Bytes extraElements;  // appended as they are
};
// Reassociation when request.currentAp is set.
Bytes BuildAssocRequest(const MacAddress &bssid, const MacAddress &sa, const AssocRequest &request, uint16_t sequence);
// Reassociation when the header's subtype says so.
std::optional<AssocRequest> ParseAssocRequest(const Header &header, const Bytes &frame);

struct AssocResponse {
    uint16_t capability = kCapEss;
    uint16_t status = kStatusSuccess;
    uint16_t aid = 0;  // 1-2007; sent with bits 14 and 15 set
    std::vector<uint8_t> rates = DefaultRates();
};
Bytes BuildAssocResponse(const MacAddress &da, const MacAddress &bssid, const AssocResponse &response,
                         bool reassociation, uint16_t sequence);
std::optional<AssocResponse> ParseAssocResponse(const Header &header, const Bytes &frame);

// Deauthentication or disassociation (subtype) with its reason code.
Bytes BuildReasonFrame(Subtype subtype, const MacAddress &da, const MacAddress &sa, const MacAddress &bssid,
                       uint16_t reason, uint16_t sequence);
std::optional<uint16_t> ParseReason(const Header &header, const Bytes &frame);

// ---- Data frames ------------------------------------------------------------------------

// How the addresses of a data frame are laid out.
enum class DataDirection {
    ToAp,    // To DS: addr1 BSSID, addr2 SA, addr3 DA
    FromAp,  // From DS: addr1 DA, addr2 BSSID, addr3 SA
    Ibss,    // neither: addr1 DA, addr2 SA, addr3 BSSID
};

// A data frame whose body is an LLC/SNAP header (AA AA 03 00 00 00) with
// the EtherType, then the payload.
Bytes BuildData(DataDirection direction, const MacAddress &da, const MacAddress &sa, const MacAddress &bssid,
                uint16_t etherType, const Bytes &payload, uint16_t sequence);

struct Data {
    MacAddress da{};
    MacAddress sa{};
    MacAddress bssid{};
    bool isProtected = false;
    // For an unprotected frame with an LLC/SNAP header; otherwise 0 and the
    // whole body in payload.
    uint16_t etherType = 0;
    Bytes payload;
};
// A data or QoS data frame with ToDS/FromDS as `header` says (not both).
std::optional<Data> ParseData(const Header &header, const Bytes &frame);

// ---- Sequence numbers ----------------------------------------------------------------------

// The 12-bit sequence counter a transmitter keeps.
class SequenceCounter {
public:
    uint16_t Next()
    {
        uint16_t n = next_;
        next_ = uint16_t((next_ + 1) & 0x0FFF);
        return n;
    }

private:
    uint16_t next_ = 0;
};

}  // namespace tavro::sim::frames
