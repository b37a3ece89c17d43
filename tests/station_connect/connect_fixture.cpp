// The connection fixture: sends recorded at the port's send routine, the
// AP's frames built here and handed to the station's receivers.
#include "connect_fixture.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "device/device.h"
#include "device/rx.h"
#include "driver/adapter.h"
#include "port/bss_list.h"
#include "port/scan.h"
#include "station/station_auth.h"
#include "station/station_connect.h"

namespace tavro::test {

// Linker wrappers stand in for three calls the station makes and store what they see in globals
// under gMutex, which ConnectFixture's readers return as copies. SetUp starts the base fixture,
// empties the records and gives the station an open-system network. A test then calls Beacon to
// make a candidate, Connect to start the attempt, and the answer helpers, which build a frame and
// pass it through Hand to a station receiver. Indications takes another path and decodes the
// events NDIS recorded. Since counts from the time Connect stores, so Connect has to come first.
const char kNetwork[] = "tavro-net";

namespace {

std::mutex gMutex;
std::vector<SentFrame> gSent;        // under gMutex
// Sends still to be failed. gFailStatus is read only while this is above zero, so SetUp resets the
// count alone.
unsigned gFailSends = 0;
NDIS_STATUS gFailStatus = 0;
unsigned gKicks = 0;
std::vector<ScanAsked> gScans;       // under gMutex

}  // namespace

}  // namespace tavro::test

using namespace tavro::test;

// Every frame the station sends is recorded here instead of going to the
// device; a test can make sends fail.
extern "C" NDIS_STATUS __wrap__Z21PortSendInternalFrameP5_PORTPKht(PPORT Port, const UCHAR *Frame, USHORT Length)
{
    UNREFERENCED_PARAMETER(Port);
    std::lock_guard<std::mutex> guard(gMutex);
    // A failed send uses up one count and leaves no record: after FailSends(1) the next frame is
    // missing from Sent() and the one after it is recorded.
    if (gFailSends > 0) {
        gFailSends--;
        return gFailStatus;
    }
    gSent.push_back({tavro::plat::ClockElapsed100ns(), Bytes(Frame, Frame + Length)});
    return NDIS_STATUS_SUCCESS;
}

// The periodic scan is not part of these tests: its kicks are counted.
extern "C" VOID __wrap__Z20StationScanTimerKickP16_STATION_CONTEXT(PSTATION_CONTEXT Station)
{
    UNREFERENCED_PARAMETER(Station);
    std::lock_guard<std::mutex> guard(gMutex);
    gKicks++;
}

// Nor does a scan reach the engine: what it asks for is recorded and the
// start refused, so that nothing waits on a sweep.
extern "C" NDIS_STATUS __wrap__Z16AdapterScanStartP8_ADAPTERP5_PORTP12_SCAN_PARAMSPFvS2_PiE(
    PADAPTER Adapter, PPORT Port, PSCAN_PARAMS ScanParams, SCAN_COMPLETION_ROUTINE CompletionRoutine)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(CompletionRoutine);
    ScanAsked scan{ULONG(ScanParams->Request->dot11ScanType), {}};
    for (ULONG i = 0; i < ScanParams->ChannelCount; i++) {
        scan.channels.push_back(ScanParams->Channels[i]);
    }
    std::lock_guard<std::mutex> guard(gMutex);
    gScans.push_back(scan);
    return NDIS_STATUS_RESOURCES;
}

namespace tavro::test {

void ConnectFixture::SetUp()
{
    // The base fixture goes first, because Station() is reached through its adapter, and whatever
    // that start sent or kicked is dropped below. The globals outlive the fixture object, so
    // without the clearing a test would also see its predecessor's frames.
    BssListFixture::SetUp();
    {
        std::lock_guard<std::mutex> guard(gMutex);
        gSent.clear();
        gFailSends = 0;
        gKicks = 0;
        gScans.clear();
    }
    PSTATION_SETTINGS settings = &Station()->Settings;
    // The SSID is counted, not terminated: "tavro-net" gives a length of 9.
    settings->DesiredSsid.uSSIDLength = ULONG(std::strlen(kNetwork));
    std::memcpy(settings->DesiredSsid.ucSSID, kNetwork, std::strlen(kNetwork));
    settings->AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
    settings->UnicastCipher = DOT11_CIPHER_ALGO_NONE;
    ndis::ClearEvents();
}

void ConnectFixture::TearDown()
{
    // A test may end connected or in mid-attempt, so the station is stopped while the base
    // fixture's adapter still exists.
    if (Station() != nullptr && ConnState() != STATION_CONN_IDLE) {
        StationConnectionStop(Station(), FALSE);
    }
    BssListFixture::TearDown();
}

Mac ConnectFixture::Own()
{
    Mac m;
    std::memcpy(m.data(), kAdapterMac, 6);
    return m;
}

void ConnectFixture::Beacon(unsigned n, LONG rssi, USHORT capability, const Bytes &extra)
{
    BssFrame f;
    f.transmitter = MacOf(n);
    f.bssid = MacOf(n);
    f.capability = capability;
    // The beacon names channel 1. The extra bytes are appended as they are, so they must already
    // be whole elements with id and length.
    f.elements = Serialize({Ssid(kNetwork), Rates(), Ds(1)});
    f.elements.insert(f.elements.end(), extra.begin(), extra.end());
    ASSERT_EQ(Deliver(f, rssi), NDIS_STATUS_SUCCESS);
}

namespace {

Bytes Header(UCHAR subtype, const Mac &from, const Mac &to)
{
    // The subtype fills the high nibble of byte 0 with type and version 0, so 11 gives 0xB0.
    // Address 1 starts at 4, Address 2 at 10 and Address 3 at 16; the last two both name the
    // sender, since it is the BSSID too. Duration and sequence control stay 0.
    Bytes f(24, 0);
    f[0] = UCHAR(subtype << 4);
    std::memcpy(&f[4], to.data(), 6);
    std::memcpy(&f[10], from.data(), 6);
    std::memcpy(&f[16], from.data(), 6);
    return f;
}

void Put16(Bytes &f, USHORT v)
{
    // Low byte first, as 802.11 fields are sent: 0xC001 becomes 01 C0.
    f.push_back(UCHAR(v));
    f.push_back(UCHAR(v >> 8));
}

// Hands the frame to a receiver as the station's receive filter does.
void Hand(PSTATION_CONTEXT station, VOID (*receiver)(PSTATION_CONTEXT, PRX_FRAGMENT, ULONG), const Bytes &frame)
{
    // The receiver works on a private copy, so the caller's frame cannot change. The copy, the
    // indication and the fragment live on this stack and are valid only until the receiver
    // returns.
    Bytes data = frame;
    RX_INDICATION indication{};
    RX_FRAGMENT fragment{};
    fragment.Owner = &indication;
    fragment.Data = data.data();
    fragment.Length = ULONG(data.size());
    indication.Fragments[0] = &fragment;
    indication.FragmentCount = 1;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    receiver(station, &fragment, fragment.Length);
    KeLowerIrql(irql);
}

}  // namespace

Bytes ConnectFixture::AuthFrame(const Mac &from, const Mac &to, USHORT algorithm, USHORT sequence, USHORT status,
                                const Bytes &tail)
{
    // The fixed fields lie at 24, 26 and 28, so a frame without a tail is 30 bytes long.
    Bytes f = Header(11, from, to);
    Put16(f, algorithm);
    Put16(f, sequence);
    Put16(f, status);
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
}

Bytes ConnectFixture::AssocResponseFrame(const Mac &from, const Mac &to, USHORT status, USHORT aid, bool rates)
{
    // Capability, status and AID fill 24 to 29; elements start at 30, where a frame without rates
    // ends.
    Bytes f = Header(1, from, to);
    Put16(f, 0x0001);
    Put16(f, status);
    Put16(f, aid);
    if (rates) {
        Bytes r = Serialize({Rates()});
        f.insert(f.end(), r.begin(), r.end());
    }
    return f;
}

Bytes ConnectFixture::LeaveFrame(UCHAR subtype, const Mac &from, const Mac &to, USHORT reason)
{
    Bytes f = Header(subtype, from, to);
    Put16(f, reason);
    return f;
}

void ConnectFixture::Authentication(const Bytes &frame) { Hand(Station(), StationReceiveAuthentication, frame); }
void ConnectFixture::AssocResponse(const Bytes &frame) { Hand(Station(), StationReceiveAssocResponse, frame); }
void ConnectFixture::Deauthentication(const Bytes &frame) { Hand(Station(), StationReceiveDeauthentication, frame); }
void ConnectFixture::Disassociation(const Bytes &frame) { Hand(Station(), StationReceiveDisassociation, frame); }

NDIS_STATUS ConnectFixture::Connect()
{
    // Taken before the call, because the first indications come from inside StationInfraConnect
    // and would otherwise lie before time zero.
    connectTime_ = plat::ClockElapsed100ns();
    return StationInfraConnect(Station());
}

NDIS_STATUS ConnectFixture::Disconnect() { return StationInfraDisconnect(Station()); }

void ConnectFixture::Associate(unsigned n)
{
    // Clearing at the end leaves a test only what follows the association; the kick count is not
    // reset. A failed ASSERT returns from this helper, not from the calling test.
    Beacon(n);
    ASSERT_EQ(Connect(), NDIS_STATUS_SUCCESS);
    AuthOk(n);
    AssocOk(n, 1);
    ASSERT_EQ(AssocState(), ULONG(STATION_ASSOC_ASSOCIATED));
    ClearSent();
    ndis::ClearEvents();
}

// The condition is never true, so the wait ends by its time-out alone.
void ConnectFixture::Run(int64_t duration100ns)
{
    (VOID)plat::SchedulerWait("test: clock runs", [] { return false; }, duration100ns);
}

std::vector<SentFrame> ConnectFixture::Sent()
{
    std::lock_guard<std::mutex> guard(gMutex);
    return gSent;
}

void ConnectFixture::ClearSent()
{
    std::lock_guard<std::mutex> guard(gMutex);
    gSent.clear();
}

void ConnectFixture::FailSends(unsigned count, NDIS_STATUS status)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gFailSends = count;
    gFailStatus = status;
}

unsigned ConnectFixture::Kicks()
{
    std::lock_guard<std::mutex> guard(gMutex);
    return gKicks;
}

std::vector<ScanAsked> ConnectFixture::Scans()
{
    std::lock_guard<std::mutex> guard(gMutex);
    return gScans;
}

namespace {

ULONG Read32(const std::vector<UCHAR> &b, size_t at)
{
    // A buffer that is too short yields 0xFFFFFFFF instead of a read past its end. The copy below
    // needs no alignment.
    if (b.size() < at + 4) {
        return 0xFFFFFFFF;
    }
    ULONG v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

}  // namespace

std::vector<Indication> ConnectFixture::Indications()
{
    std::vector<Indication> out;
    for (const ndis::EventRecord &r : ndis::Events()) {
        const auto *e = std::get_if<ndis::StatusIndicationEvent>(&r.event);
        if (e == nullptr || e->port != Port0()->PortNumber) {
            continue;
        }
        Indication i{r.time100ns, e->statusCode, 0, {}};
        switch (e->statusCode) {
        case NDIS_STATUS_DOT11_ASSOCIATION_START:
            std::memcpy(i.peer.data(), &e->buffer[offsetof(DOT11_ASSOCIATION_START_PARAMETERS, MacAddr)], 6);
            break;
        case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION:
            std::memcpy(i.peer.data(), &e->buffer[offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, MacAddr)], 6);
            i.status = Read32(e->buffer, offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus));
            break;
        case NDIS_STATUS_DOT11_CONNECTION_COMPLETION:
            i.status = Read32(e->buffer, offsetof(DOT11_CONNECTION_COMPLETION_PARAMETERS, uStatus));
            break;
        case NDIS_STATUS_DOT11_ROAMING_START:
            i.status = Read32(e->buffer, offsetof(DOT11_ROAMING_START_PARAMETERS, uRoamingReason));
            break;
        case NDIS_STATUS_DOT11_ROAMING_COMPLETION:
            i.status = Read32(e->buffer, offsetof(DOT11_ROAMING_COMPLETION_PARAMETERS, uStatus));
            break;
        case NDIS_STATUS_DOT11_DISASSOCIATION:
            std::memcpy(i.peer.data(), &e->buffer[offsetof(DOT11_DISASSOCIATION_PARAMETERS, MacAddr)], 6);
            i.status = Read32(e->buffer, offsetof(DOT11_DISASSOCIATION_PARAMETERS, uReason));
            break;
        case NDIS_STATUS_DOT11_CONNECTION_START:
            break;
        // This continue belongs to the for loop and skips the push_back. A code without a case of
        // its own is therefore missing from Codes() too.
        default:
            continue;  // link quality and the others are not the connection's
        }
        out.push_back(i);
    }
    return out;
}

std::vector<NDIS_STATUS> ConnectFixture::Codes()
{
    std::vector<NDIS_STATUS> out;
    for (const Indication &i : Indications()) {
        out.push_back(i.code);
    }
    return out;
}

}  // namespace tavro::test
