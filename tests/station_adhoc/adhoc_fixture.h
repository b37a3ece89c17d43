// The ad hoc station on the station fixture's port 0, with a seam at the
// proxy boundary: the channel set, the hardware join, start and stop are
// wrapped at link time and answer what the test scripts (at once, or
// pending until the test completes them), and the proxy's BSSID is the one
// last joined or started. Every NDIS and proxy indication of the station,
// and every frame it sends, is recorded in order.
#pragma once

#include <mutex>
#include <string>

#include "../station/station_fixture.h"
#include "sharing/pending_op.h"
#include "station/station_adhoc.h"

namespace tavro::test {

enum SeamOp { kChannel, kJoin, kStart, kStop, kSeamOps };

struct Indication {
    bool toProxy;
    bool connected;
    NDIS_STATUS code;
    std::vector<UCHAR> buffer;
};

struct PendingCall {
    SeamOp op;
    PPORT port;
    PROXY_COMPLETION_ROUTINE routine;
};

struct Seam {
    std::mutex mu;
    NDIS_STATUS answer[kSeamOps] = {};
    int calls[kSeamOps] = {};
    std::vector<PendingCall> pending;
    std::vector<Indication> indications;
    std::vector<std::vector<UCHAR>> sent;
    std::vector<std::vector<UCHAR>> startRequests;   // header and elements as handed over
    std::vector<ULONG> multicastCiphers;             // ProxySetCipher for the multicast direction
    UCHAR bssid[6] = {};
    // An NDIS indication with this code is held before it is made, until released.
    NDIS_STATUS holdCode = 0;
    bool held = false;
    bool release = false;
    void Reset();
};
extern Seam gSeam;

// A member of an IBSS as its beacons show it.
struct Member {
    std::vector<UCHAR> mac;
    std::vector<UCHAR> bssid;
    std::vector<UCHAR> ssid;
    USHORT capability = 0x0002;
    std::vector<UCHAR> extra;            // elements after the usual ones
};

inline std::vector<UCHAR> Text(const std::string &s) { return std::vector<UCHAR>(s.begin(), s.end()); }
inline std::vector<UCHAR> Mac(UCHAR last) { return {0x02, 0xAA, 0x00, 0x00, 0x00, last}; }

class AdhocFixture : public StationFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    Member MemberOf(UCHAR last);
    // Hands one beacon of the member to the station, as the receive path does.
    NDIS_STATUS Hear(const Member &m, UCHAR rxChannel = 6);
    // IbssConnect, then the connect work item's end.
    NDIS_STATUS Connect();
    void WaitConnectEnd();
    ULONG State();
    // NDIS (not proxy) indications of a code, and their uStatus / uReason at offset.
    std::vector<Indication> Ndis(NDIS_STATUS code);
    std::vector<Indication> Proxy(NDIS_STATUS code);
    std::vector<ULONG> NdisValues(NDIS_STATUS code, size_t offset);
    // Waits until count NDIS indications of code have been made.
    void WaitNdis(NDIS_STATUS code, size_t count);
    // Waits for a pending seam call of op and completes it with status.
    void Complete(SeamOp op, NDIS_STATUS status);
    int Calls(SeamOp op);
    std::vector<std::vector<UCHAR>> SentOfSubtype(UCHAR subtype);
    // Lets virtual time pass on the calling (known) thread.
    void Pass(ULONG milliseconds);
    void ClearRecords();

    std::vector<UCHAR> ssid_ = Text("tavro-ibss");
};

inline ULONG Read32(const std::vector<UCHAR> &b, size_t at)
{
    return ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 | ULONG(b[at + 3]) << 24;
}
inline USHORT Read16(const std::vector<UCHAR> &b, size_t at) { return USHORT(b[at] | b[at + 1] << 8); }
inline std::vector<UCHAR> Slice(const std::vector<UCHAR> &b, size_t at, size_t n)
{
    return std::vector<UCHAR>(b.begin() + at, b.begin() + at + n);
}

}  // namespace tavro::test
