// A soft-AP port for unit tests: the send-path fixture's port on NDIS port 0
// switched to the soft AP and running (its BSS not started). Frames the soft
// AP sends are kept by the proxy double and given back at tear-down; status
// indications are read from the NDIS stand-in's events.
#pragma once

#include "tests/port_send/send_fixture.h"

#include <array>
#include <vector>

#include "softap/softap_type.h"

namespace tavro::test {

using Mac = std::array<UCHAR, 6>;

// One frame the soft AP handed to its proxy.
struct SentFrame {
    std::vector<UCHAR> bytes;
    UCHAR Subtype() const { return (UCHAR)((bytes[0] >> 4) & 0xF); }
    Mac Destination() const;
    USHORT U16(size_t offset) const { return (USHORT)(bytes[offset] | (bytes[offset + 1] << 8)); }
};

// One status indication of the port.
struct Indication {
    NDIS_STATUS code = 0;
    std::vector<UCHAR> buffer;
};

class SoftApFixture : public SendFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    PSOFTAP_ASSOC_MANAGER Manager() { return &softAp_->Manager; }
    // A record in the table with the given state, its auth timer armed when asked.
    PSOFTAP_CLIENT AddClient(const Mac &mac, LONG state, bool armTimer);
    PSOFTAP_CLIENT Find(const Mac &mac);
    ULONG Count();
    // Lets the platform clock run for the given time.
    void Pass(int64_t milliseconds);
    // Frames and indications since the last call, in order.
    std::vector<SentFrame> TakeFrames();
    std::vector<Indication> TakeIndications();

    // The BSS as a started one looks to the hooks: manager started, state
    // RUNNING, SSID "tavro-ap", twelve rates.
    void Run();
    // The soft AP's own address and BSSID.
    Mac ApMac();
    Mac Bssid();
    // A management frame from Station to the AP in its BSS.
    std::vector<UCHAR> Management(UCHAR subtype, const Mac &station, const std::vector<UCHAR> &body);
    // Hands one frame to the receive hook at DISPATCH_LEVEL; the status the
    // hook left in the indication.
    NDIS_STATUS Receive(const std::vector<UCHAR> &frame, bool arrivedProtected = false);

    PSOFTAP_PORT softAp_ = nullptr;
    size_t framesSeen_ = 0;
};

// A copy of a 6-byte address field.
Mac MacOf(const UCHAR *address);

// The address of station n: bytes 4 and 5 spread over the buckets.
Mac StationMac(unsigned n);

}  // namespace tavro::test
