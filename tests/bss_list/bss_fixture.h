// A started adapter (the control-port fixture) with helpers to hand beacons
// and probe responses to the control port's receive hook at DISPATCH_LEVEL,
// to read the BSS list as a station would, and to decode what
// OID_DOT11_ENUM_BSS_LIST answers.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "port/bss_list.h"
#include "tests/control_port/control_port_fixture.h"

namespace tavro::test {

using Bytes = std::vector<UCHAR>;
using Mac = std::array<UCHAR, 6>;

// A locally administered address numbered n.
Mac MacOf(unsigned n);

// One information element.
struct Ie {
    UCHAR id;
    Bytes body;
    bool operator==(const Ie &o) const { return id == o.id && body == o.body; }
};
void PrintTo(const Ie &ie, std::ostream *os);

Ie Ssid(const std::string &name);
Ie Ds(UCHAR channel);
Ie Rates();
// A Wi-Fi Protected Setup vendor element with one attribute byte.
Ie Wps(UCHAR tag);
Bytes Serialize(const std::vector<Ie> &elements);
// The whole elements of a list, in order.
std::vector<Ie> Parse(const Bytes &list);

// A management frame: header (Address 1 broadcast, Address 2 the
// transmitter, Address 3 the BSSID), then the body. A beacon or probe
// response body is timestamp, interval, capability and the elements.
constexpr UCHAR kBeacon = 8;
constexpr UCHAR kProbeResponse = 5;
struct BssFrame {
    UCHAR subtype = kBeacon;
    Mac transmitter{};
    Mac bssid{};
    USHORT capability = 0x0001;
    USHORT interval = 100;
    ULONGLONG timestamp = 0x0102030405060708ULL;
    Bytes elements;
    Bytes Build() const;
};
// The 24-byte header of a management frame of this subtype.
Bytes ManagementHeader(UCHAR subtype, const Mac &transmitter, const Mac &bssid);

// What a record holds, copied under its lock.
struct RecordView {
    PBSS_RECORD record;
    Mac address;
    Mac bssid;
    ULONG bssType;
    UCHAR channel;
    LONG rssi;
    USHORT interval;
    USHORT capability;
    ULONGLONG lastUpdate;
    LONG refCount;
    PUCHAR beaconBody;
    ULONG beaconLength, beaconCapacity;
    PUCHAR probeBody;
    ULONG probeLength, probeCapacity;
    bool elementsFromBeacon;
    Bytes elements;
    ULONG assocState, penalty, lowQualityCount;
    USHORT assocId;
    ULONGLONG assocTime, lostApTimeout;
};

// One DOT11_BSS_ENTRY as the OS decodes it.
struct EntryView {
    ULONG phyId;
    ULONG centerFrequency;
    Mac bssid;
    ULONG bssType;
    LONG rssi;
    ULONG linkQuality;
    UCHAR inRegDomain;
    USHORT beaconPeriod;
    ULONGLONG timestamp;
    ULONGLONG hostTimestamp;
    USHORT capability;
    Bytes elements;
};

// The answer to OID_DOT11_ENUM_BSS_LIST.
struct Enumeration {
    OidCall call;
    ULONG numOfBytes;
    ULONG totalNumOfBytes;
    std::vector<EntryView> entries;
};

class BssListFixture : public ControlPortFixture {
protected:
    // Hands one frame to the control port's receive hook at DISPATCH_LEVEL
    // and returns the verdict written into its indication.
    NDIS_STATUS Deliver(const Bytes &frame, LONG rssi = -40);
    NDIS_STATUS Deliver(const BssFrame &frame, LONG rssi = -40) { return Deliver(frame.Build(), rssi); }
    // Hands a chain of frames to the hook in one call; the verdicts in order.
    std::vector<NDIS_STATUS> DeliverChain(const std::vector<Bytes> &frames);

    std::vector<RecordView> Records();
    // The record of an address; a view with a NULL record when there is none.
    RecordView RecordOf(const Mac &address);
    // Takes a reference as a station would, under the read lock.
    PBSS_RECORD Borrow(const Mac &address);
    void GiveBack(PBSS_RECORD record);

    // Lets virtual time pass.
    void Age(ULONG seconds);

    Enumeration Enumerate(ULONG outputLength = 16384);

    // The driver's live pool blocks and bytes with the port tag.
    std::pair<uint64_t, uint64_t> PortPool();
};

}  // namespace tavro::test
