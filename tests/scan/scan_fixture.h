// The scan tests' fixture: the control-port fixture's adapter with the
// device's sweep, link-supervision and re-kick timers, a log of every
// channel the sweep records (on the virtual clock), a recorder of scan
// completions, a builder of scan requests as the OS lays them out, and a
// hook on the exclusive-access request of scan steps.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "control_port_fixture.h"
#include "device/channel_sweep.h"
#include "port/scan.h"
#include "station/station_type.h"

namespace tavro::test {

constexpr int64_t kMs = 10'000;  // one millisecond on the platform clock

// One channel recorded by the sweep.
struct SweepRecord {
    int64_t time;       // platform clock
    ULONG channel;      // the list entry
    ULONG phyIndex;     // the slot's PHY index after it was recorded
    UCHAR recorded;     // byte 0 of that PHY record (0 when the index is 2 or more)
};

// One completion of a scan request.
struct ScanDone {
    PPORT port;
    NDIS_STATUS status;
    int64_t time;
};

// What a test asks for in a DOT11_SCAN_REQUEST_V2.
struct PhyInfoShape {
    BOOLEAN useParameters = TRUE;
    ULONG probeDelay = 0;
    ULONG minChannelTime = 0;
    ULONG maxChannelTime = 0;
    ULONG descriptionType = 1;          // 1 logical channels, 2 centre frequencies
    std::vector<ULONG> channels;
};

struct RequestShape {
    RequestShape(ULONG bss = 3, ULONG scan = 1) : bssType(bss), scanType(scan) {}

    ULONG bssType;
    ULONG scanType;
    BOOLEAN restricted = FALSE;
    std::vector<std::string> ssids = {""};
    std::vector<UCHAR> ssidLengths;     // overrides the lengths written, entry by entry
    bool withPhy = false;
    PhyInfoShape phy;
};

// The request bytes: the fixed part, the SSID list at offset 0 of ucBuffer,
// then the PHY type info; at least sizeof(DOT11_SCAN_REQUEST_V2) bytes.
std::vector<UCHAR> BuildScanRequest(const RequestShape &shape);

// The exclusive-access hook: called for every scan step's request in place
// of the real one; `real` forwards it.
using AccessHook = std::function<NDIS_STATUS(PHW_PROXY proxy, PROXY_CALLER_ROUTINE routine, PVOID context,
                                             const std::function<NDIS_STATUS()> &real)>;

class ScanFixture : public ControlPortFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    PPORT Station() { return adapter_.VirtualPorts[0]; }
    PPORT Control() { return adapter_.ControlPort; }
    PMAC_SLOT ControlSlot() { return &device_->MacSlots[MAC_SLOT_CONTROL]; }

    // A request the scan engine reads; valid until the fixture ends.
    PSCAN_PARAMS Params(const RequestShape &shape, ULONG flags = 0, std::vector<ULONG> channels = {},
                        ULONG phyIndex = 0);

    // ScanStart with the recording completion routine.
    NDIS_STATUS Start(PPORT requester, PSCAN_PARAMS params);

    // Waits on the platform clock until `count` completions were recorded.
    bool WaitForCompletions(size_t count, int64_t timeout100ns = 10 * 10'000'000LL);
    // Waits until the sweep has recorded `count` channels.
    bool WaitForRecords(size_t count, int64_t timeout100ns = 10 * 10'000'000LL);
    // Lets the platform clock run for the given time.
    void Run(int64_t duration100ns);

    static std::vector<ScanDone> Completions();
    static std::vector<SweepRecord> Records();
    static void SetAccessHook(AccessHook hook);

private:
    std::vector<std::vector<UCHAR>> requests_;
    std::vector<std::vector<ULONG>> channelLists_;
    std::vector<std::unique_ptr<SCAN_PARAMS>> params_;
};

// The station port's scans as the OS makes them, and its own periodic scans.
class StationScanFixture : public ScanFixture {
protected:
    // OID_DOT11_SCAN_REQUEST on port 0 with its own request id.
    ndis::OidResult ScanRequest(const RequestShape &shape)
    {
        std::vector<UCHAR> buffer = BuildScanRequest(shape);
        NDIS_OID_REQUEST request{};
        request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1,
                          NDIS_SIZEOF_OID_REQUEST_REVISION_1};
        request.RequestType = NdisRequestSetInformation;
        request.RequestId = (PVOID)(ULONG_PTR)(0x5C00 + ++requestIds_);
        request.DATA.SET_INFORMATION.Oid = OID_DOT11_SCAN_REQUEST;
        request.DATA.SET_INFORMATION.InformationBuffer = buffer.data();
        request.DATA.SET_INFORMATION.InformationBufferLength = (UINT)buffer.size();
        lastRequestId_ = request.RequestId;
        return ndisAdapter_->Oid(request);
    }

    std::vector<ndis::StatusIndicationEvent> Confirms()
    {
        std::vector<ndis::StatusIndicationEvent> out;
        for (const auto &e : EventsOf<ndis::StatusIndicationEvent>()) {
            if (e.statusCode == NDIS_STATUS_DOT11_SCAN_CONFIRM) {
                out.push_back(e);
            }
        }
        return out;
    }

    // The event log is read between waits, never inside a wait's predicate:
    // the stand-in records indications under its own lock.
    bool WaitForConfirms(size_t count)
    {
        for (int i = 0; i < 100; i++) {
            if (Confirms().size() >= count) {
                return true;
            }
            Run(10 * kMs);
        }
        return false;
    }

    PSTATION_CONTEXT Sta() { return (PSTATION_CONTEXT)Station()->TypeContext; }

    ULONG requestIds_ = 0;
    PVOID lastRequestId_ = nullptr;
};

}  // namespace tavro::test
