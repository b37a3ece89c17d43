// The connection tests' fixture: the BSS-list fixture's started adapter,
// whose port 0 is a station, with access points made real BSS records by
// their beacons, every frame the station sends recorded (and made to fail
// on demand) in place of the send path, the AP's answers built byte by byte
// and handed to the station's receivers at DISPATCH_LEVEL, the station's
// indications decoded, and the virtual clock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "station/station_type.h"
#include "tests/bss_list/bss_fixture.h"

namespace tavro::test {

constexpr int64_t kMs = 10'000;  // one millisecond on the platform clock
extern const char kNetwork[];     // the SSID every AP of the fixture serves

// A frame the station sent.
struct SentFrame {
    int64_t time;
    Bytes bytes;
    USHORT Control() const { return USHORT(bytes[0] | (bytes[1] << 8)); }
    USHORT Le16(size_t at) const { return USHORT(bytes[at] | (bytes[at + 1] << 8)); }
};

// A scan the station asked the adapter for.
struct ScanAsked {
    ULONG type;                     // dot11ScanType of the request
    std::vector<ULONG> channels;    // empty: the engine's channel list
};

// A station indication, with the status or reason it carries.
struct Indication {
    int64_t time;
    NDIS_STATUS code;
    ULONG status;   // uStatus, uRoamingReason or uReason; 0 for the starts
    Mac peer;       // MacAddr of the association and disassociation indications
};

class ConnectFixture : public BssListFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    PPORT Port0() { return adapter_.VirtualPorts[0]; }
    PSTATION_CONTEXT Station() { return (PSTATION_CONTEXT)Port0()->TypeContext; }
    Mac Own();

    // AP number n beacons once with the fixture's SSID and the given extra
    // elements and capability; its record is made or updated.
    void Beacon(unsigned n, LONG rssi = -40, USHORT capability = 0x0001, const Bytes &extra = {});
    PBSS_RECORD Record(unsigned n) { return RecordOf(MacOf(n)).record; }

    // Answers of AP n (Address 2 and 3 its address), to the own address
    // unless `to` is given; handed to the station's receivers.
    static Bytes AuthFrame(const Mac &from, const Mac &to, USHORT algorithm, USHORT sequence, USHORT status,
                           const Bytes &tail = {});
    static Bytes AssocResponseFrame(const Mac &from, const Mac &to, USHORT status, USHORT aid, bool rates = true);
    static Bytes LeaveFrame(UCHAR subtype, const Mac &from, const Mac &to, USHORT reason);
    void Authentication(const Bytes &frame);
    void AssocResponse(const Bytes &frame);
    void Deauthentication(const Bytes &frame);
    void Disassociation(const Bytes &frame);
    // The usual answers of AP n: open system sequence 2, association AID 1.
    void AuthOk(unsigned n) { Authentication(AuthFrame(MacOf(n), Own(), 0, 2, 0)); }
    void AssocOk(unsigned n, USHORT aid = 0xC001) { AssocResponse(AssocResponseFrame(MacOf(n), Own(), 0, aid)); }

    // OS connect and disconnect, run on the test thread.
    NDIS_STATUS Connect();
    NDIS_STATUS Disconnect();
    // Connect with AP n the only one heard, through to the association.
    void Associate(unsigned n);

    // Lets the virtual clock run.
    void Run(int64_t duration100ns);
    // Time since the last Connect.
    int64_t Since(int64_t time) const { return time - connectTime_; }

    std::vector<SentFrame> Sent();
    void ClearSent();
    // The next `count` sends answer `status` instead of being sent.
    void FailSends(unsigned count, NDIS_STATUS status = STATUS_INSUFFICIENT_RESOURCES);
    // The station's periodic-scan kicks since SetUp.
    unsigned Kicks();
    // The scans the station asked for since SetUp; each start was refused.
    std::vector<ScanAsked> Scans();

    std::vector<Indication> Indications();
    // Only the codes, in order.
    std::vector<NDIS_STATUS> Codes();

    ULONG ConnState() { return Station()->ConnState; }
    ULONG AssocState() { return Station()->AssocState; }
    LONG Busy() { return Station()->BusyCount; }
    PDEVICE_CONTEXT Device() { return device_.get(); }

    int64_t connectTime_ = 0;
};

// Frame-control values the station writes.
constexpr USHORT kFcAuth = 0x00B0;
constexpr USHORT kFcAuthProtected = 0x40B0;
constexpr USHORT kFcAssocRequest = 0x0000;
constexpr USHORT kFcDeauth = 0x00C0;
constexpr USHORT kFcDisassoc = 0x00A0;
constexpr UCHAR kSubtypeDeauth = 12;
constexpr UCHAR kSubtypeDisassoc = 10;

}  // namespace tavro::test
