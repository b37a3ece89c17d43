// The ad hoc fixture and its seam at the proxy boundary.
#include "adhoc_fixture.h"

#include "driver/dot11_frame.h"
#include "sharing/hw_proxy.h"
#include "station/station_scan.h"
#include "station/station_type.h"

namespace tavro::test {

// Scripts the proxy boundary for the ad hoc station and records what crosses it. The wrapped
// channel, join, start and stop calls run through SeamCall, which counts them, returns the
// scripted answer and queues the completion routine when that answer is pending; Complete later
// takes the routine out and calls it. Indications and sent frames are copied into the same gSeam,
// whose mutex the fixture's readers also take. SetUp resets the seam once the base fixture is up,
// and TearDown lifts any hold before the base fixture goes down.
Seam gSeam;

// Takes mu itself, so a caller must not hold it. Queued completions are dropped, not run: reset
// only when no station call is waiting for one.
void Seam::Reset()
{
    std::lock_guard<std::mutex> lock(mu);
    for (int i = 0; i < kSeamOps; i++) {
        answer[i] = NDIS_STATUS_SUCCESS;
        calls[i] = 0;
    }
    pending.clear();
    indications.clear();
    sent.clear();
    startRequests.clear();
    multicastCiphers.clear();
    std::memset(bssid, 0, sizeof(bssid));
    holdCode = 0;
    held = false;
    release = false;
}

namespace {

NDIS_STATUS SeamCall(SeamOp op, PHW_PROXY proxy, PROXY_COMPLETION_ROUTINE routine, const UCHAR *bssid)
{
    NDIS_STATUS answer;
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        gSeam.calls[op]++;
        answer = gSeam.answer[op];
        // Channel set and stop pass null, so the BSSID of the last join or start survives them. It
        // is stored whatever the answer is, a failure included.
        if (bssid != nullptr) {
            std::memcpy(gSeam.bssid, bssid, 6);
        }
        // The routine is queued for a pending answer alone. With any other answer the caller has
        // its result from the return value and the routine is not run.
        if (answer == NDIS_STATUS_PENDING) {
            gSeam.pending.push_back({op, proxy->Port, routine});
        }
    }
    // Notified after the lock's scope has ended, because the waiters' predicates take gSeam.mu
    // themselves.
    plat::SchedulerNotify();
    return answer;
}

void Record(bool toProxy, bool connected, NDIS_STATUS code, PVOID buffer, ULONG length)
{
    std::lock_guard<std::mutex> lock(gSeam.mu);
    const UCHAR *b = (const UCHAR *)buffer;
    // The bytes are copied, so the record does not depend on the caller's buffer. A null buffer
    // gives an empty vector whatever length says.
    gSeam.indications.push_back({toProxy, connected, code, std::vector<UCHAR>(b, b + (b != nullptr ? length : 0))});
}

}  // namespace
}  // namespace tavro::test

using tavro::test::gSeam;

extern "C" {

// The linker's symbol wrapping binds this by name: __wrap_ plus the mangled name, which encodes
// the parameter types. If the real signature changes, the name here must change too; extern "C"
// keeps it from being mangled again.
NDIS_STATUS __wrap__Z15ProxySetChannelP9_HW_PROXYjjhPFiP5_PORTPiE(PHW_PROXY Proxy, ULONG, ULONG, BOOLEAN,
                                                                  PROXY_COMPLETION_ROUTINE Routine)
{
    return tavro::test::SeamCall(tavro::test::kChannel, Proxy, Routine, nullptr);
}

NDIS_STATUS __wrap__Z12ProxyJoinBssP9_HW_PROXYP16_BSS_JOIN_PARAMSjPFiP5_PORTPiE(PHW_PROXY Proxy,
                                                                                PBSS_JOIN_PARAMS Params, ULONG,
                                                                                PROXY_COMPLETION_ROUTINE Routine)
{
    return tavro::test::SeamCall(tavro::test::kJoin, Proxy, Routine, Params->Bssid);
}

NDIS_STATUS __wrap__Z13ProxyStartBssP9_HW_PROXYP16_BSS_JOIN_PARAMSPFiP5_PORTPiE(PHW_PROXY Proxy,
                                                                                PBSS_JOIN_PARAMS Params,
                                                                                PROXY_COMPLETION_ROUTINE Routine)
{
    {
        // The request is copied whole before SeamCall can wake a waiter: the header, then
        // TotalIeLength bytes of elements directly behind it. The lock is dropped first, as
        // SeamCall takes it again.
        std::lock_guard<std::mutex> lock(gSeam.mu);
        const UCHAR *b = (const UCHAR *)Params;
        gSeam.startRequests.emplace_back(b, b + sizeof(BSS_JOIN_PARAMS) + Params->TotalIeLength);
    }
    return tavro::test::SeamCall(tavro::test::kStart, Proxy, Routine, Params->Bssid);
}

NDIS_STATUS __wrap__Z12ProxyStopBssP9_HW_PROXYPFiP5_PORTPiE(PHW_PROXY Proxy, PROXY_COMPLETION_ROUTINE Routine)
{
    return tavro::test::SeamCall(tavro::test::kStop, Proxy, Routine, nullptr);
}

// Returns the seam's own array without the lock, so the caller sees later joins and starts through
// the same pointer. After a reset it reads as six zero bytes.
PUCHAR __wrap__Z13ProxyGetBssidP9_HW_PROXY(PHW_PROXY) { return gSeam.bssid; }

VOID __real__Z14ProxySetCipherP9_HW_PROXYhj(PHW_PROXY Proxy, BOOLEAN Unicast, ULONG Algorithm);
VOID __wrap__Z14ProxySetCipherP9_HW_PROXYhj(PHW_PROXY Proxy, BOOLEAN Unicast, ULONG Algorithm)
{
    // Unicast settings are passed on unrecorded; both directions still reach the real function.
    if (!Unicast) {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        gSeam.multicastCiphers.push_back(Algorithm);
    }
    __real__Z14ProxySetCipherP9_HW_PROXYhj(Proxy, Unicast, Algorithm);
}

VOID __real__Z19ProxyIndicateStatusP9_HW_PROXYhiPvj(PHW_PROXY Proxy, BOOLEAN Connected, NDIS_STATUS StatusCode,
                                                   PVOID StatusBuffer, ULONG BufferLength);
VOID __wrap__Z19ProxyIndicateStatusP9_HW_PROXYhiPvj(PHW_PROXY Proxy, BOOLEAN Connected, NDIS_STATUS StatusCode,
                                                   PVOID StatusBuffer, ULONG BufferLength)
{
    // Recorded before the real function runs, so this entry precedes anything that function
    // indicates in turn.
    tavro::test::Record(true, Connected != FALSE, StatusCode, StatusBuffer, BufferLength);
    __real__Z19ProxyIndicateStatusP9_HW_PROXYhiPvj(Proxy, Connected, StatusCode, StatusBuffer, BufferLength);
}

VOID __real__Z21StationIndicateStatusP16_STATION_CONTEXTiPvS1_j(PSTATION_CONTEXT Station, NDIS_STATUS StatusCode,
                                                                PVOID RequestId, PVOID StatusBuffer,
                                                                ULONG StatusBufferSize);
VOID __wrap__Z21StationIndicateStatusP16_STATION_CONTEXTiPvS1_j(PSTATION_CONTEXT Station, NDIS_STATUS StatusCode,
                                                                PVOID RequestId, PVOID StatusBuffer,
                                                                ULONG StatusBufferSize)
{
    bool hold;
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        // A holdCode of 0 means no hold. held latches, so just the first matching indication stops
        // here and later ones with the same code pass.
        hold = gSeam.holdCode != 0 && gSeam.holdCode == StatusCode && !gSeam.held;
        gSeam.held = gSeam.held || hold;
    }
    if (hold) {
        tavro::plat::SchedulerNotify();
        // Waits without gSeam.mu, which the test needs in order to set release.
        tavro::plat::SchedulerWait("the test releases the indication", [] {
            std::lock_guard<std::mutex> lock(gSeam.mu);
            return gSeam.release;
        });
    }
    // Recorded after the hold: while an indication is held, Ndis and WaitNdis do not see it yet.
    tavro::test::Record(false, false, StatusCode, StatusBuffer, StatusBufferSize);
    tavro::plat::SchedulerNotify();
    __real__Z21StationIndicateStatusP16_STATION_CONTEXTiPvS1_j(Station, StatusCode, RequestId, StatusBuffer,
                                                              StatusBufferSize);
}

// The frame ends here: it is copied for SentOfSubtype, reported as sent, and no real send follows.
NDIS_STATUS __wrap__Z21PortSendInternalFrameP5_PORTPKht(PPORT, const UCHAR *Frame, USHORT Length)
{
    {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        gSeam.sent.emplace_back(Frame, Frame + Length);
    }
    tavro::plat::SchedulerNotify();
    return NDIS_STATUS_SUCCESS;
}

}  // extern "C"

namespace tavro::test {

void AdhocFixture::SetUp()
{
    StationFixture::SetUp();
    // Follows the base SetUp, so calls made while the adapter came up do not count in the tests.
    gSeam.Reset();
    PSTATION_CONTEXT station = Station();
    ASSERT_NE(station->RegParams, nullptr);
    station->Settings.DesiredBssType = dot11_BSS_type_independent;
    station->Settings.DesiredSsid.uSSIDLength = (ULONG)ssid_.size();
    std::memcpy(station->Settings.DesiredSsid.ucSSID, ssid_.data(), ssid_.size());
    station->Settings.AuthAlgorithm = DOT11_AUTH_ALGO_80211_OPEN;
    station->Settings.UnicastCipher = DOT11_CIPHER_ALGO_NONE;
    // The fixture's bare device never ends a scan: the station's own
    // periodic scans (due at once after an ad hoc connect) stay paused.
    StationScanPause(station);
    ndis::ClearEvents();
}

void AdhocFixture::TearDown()
{
    {
        // Nothing the test held stays held through the halt.
        std::lock_guard<std::mutex> lock(gSeam.mu);
        gSeam.release = true;
        // A stop or start made during the halt must not be answered pending, since no test code is
        // left to complete it.
        gSeam.answer[kStop] = NDIS_STATUS_SUCCESS;
        gSeam.answer[kStart] = NDIS_STATUS_SUCCESS;
    }
    plat::SchedulerNotify();
    StationFixture::TearDown();
}

// Members differ in the last MAC byte alone. They share BSSID and SSID, so they form one IBSS
// until a test edits a field.
Member AdhocFixture::MemberOf(UCHAR last)
{
    Member m;
    m.mac = Mac(last);
    m.bssid = {0x06, 0xBB, 0x00, 0x00, 0x00, 0x01};
    m.ssid = ssid_;
    return m;
}

NDIS_STATUS AdhocFixture::Hear(const Member &m, UCHAR rxChannel)
{
    // The 24-byte beacon header; 8 bytes of timestamp, the interval and the capability follow, so
    // the elements begin at offset 36.
    std::vector<UCHAR> f = Cat({{0x80, 0x00, 0x00, 0x00}, Broadcast(), m.mac, m.bssid, {0x00, 0x00}});
    f = Cat({f, Fill(8, 0x11), Le16(100), Le16(m.capability)});
    f = Cat({f, {0x00, UCHAR(m.ssid.size())}, m.ssid, {0x01, 0x04, 0x82, 0x84, 0x8B, 0x96}, {0x03, 0x01, 0x06},
             {0x06, 0x02, 0x00, 0x00}, m.extra});
    RX_INDICATION indication{};
    indication.Channel = rxChannel;
    RX_FRAGMENT fragment{};
    fragment.Owner = &indication;
    fragment.Data = f.data();
    fragment.Length = (ULONG)f.size();
    // Passes the fixed fields' address but the length of the elements alone. With the 10-byte
    // default SSID the frame is 61 bytes and the length 61 - 36 = 25.
    return IbssPeerUpdateFromBeacon(Station(), &fragment, f.data() + 24, (ULONG)f.size() - 36);
}

ULONG AdhocFixture::State()
{
    PSTATION_CONTEXT station = Station();
    KIRQL irql;
    KeAcquireSpinLock(&station->AdhocLock, &irql);
    ULONG state = station->AdhocState;
    KeReleaseSpinLock(&station->AdhocLock, irql);
    return state;
}

NDIS_STATUS AdhocFixture::Connect()
{
    NDIS_STATUS status = IbssConnect(Station());
    // A refused connect has no work item to wait for, so its status is returned at once.
    if (status == NDIS_STATUS_SUCCESS) {
        WaitConnectEnd();
    }
    return status;
}

void AdhocFixture::WaitConnectEnd()
{
    // Polls every 1000 microseconds with no time limit; a join-only connect that finds nobody
    // would keep this looping.
    while ((State() & IBSS_STATE_CONNECTING) != 0) {
        NdisMSleep(1000);
    }
}

std::vector<Indication> AdhocFixture::Ndis(NDIS_STATUS code)
{
    std::lock_guard<std::mutex> lock(gSeam.mu);
    std::vector<Indication> out;
    for (const Indication &i : gSeam.indications) {
        if (!i.toProxy && i.code == code) {
            out.push_back(i);
        }
    }
    return out;
}

std::vector<Indication> AdhocFixture::Proxy(NDIS_STATUS code)
{
    std::lock_guard<std::mutex> lock(gSeam.mu);
    std::vector<Indication> out;
    for (const Indication &i : gSeam.indications) {
        if (i.toProxy && i.code == code) {
            out.push_back(i);
        }
    }
    return out;
}

std::vector<ULONG> AdhocFixture::NdisValues(NDIS_STATUS code, size_t offset)
{
    std::vector<ULONG> out;
    for (const Indication &i : Ndis(code)) {
        // Read32 does not check bounds: each matching indication must hold at least offset + 4
        // bytes.
        out.push_back(Read32(i.buffer, offset));
    }
    return out;
}

void AdhocFixture::WaitNdis(NDIS_STATUS code, size_t count)
{
    ASSERT_TRUE(plat::SchedulerWait("the station's indications", [code, count] {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        size_t n = 0;
        for (const Indication &i : gSeam.indications) {
            n += (!i.toProxy && i.code == code) ? 1 : 0;
        }
        return n >= count;
    }, 600000000LL));
}

void AdhocFixture::Complete(SeamOp op, NDIS_STATUS status)
{
    PendingCall call{};
    // The predicate has a side effect: it removes the oldest pending call of op in the same step
    // that ends the wait, so a call is completed once.
    ASSERT_TRUE(plat::SchedulerWait("a pending proxy call", [op, &call] {
        std::lock_guard<std::mutex> lock(gSeam.mu);
        for (auto it = gSeam.pending.begin(); it != gSeam.pending.end(); ++it) {
            if (it->op == op) {
                call = *it;
                gSeam.pending.erase(it);
                return true;
            }
        }
        return false;
    }, 600000000LL));
    // The routine takes its status by pointer. It runs on the test's thread and outside gSeam.mu,
    // so it may lead back into the seam.
    NDIS_STATUS s = status;
    (VOID)call.routine(call.port, &s);
}

int AdhocFixture::Calls(SeamOp op)
{
    std::lock_guard<std::mutex> lock(gSeam.mu);
    return gSeam.calls[op];
}

std::vector<std::vector<UCHAR>> AdhocFixture::SentOfSubtype(UCHAR subtype)
{
    std::lock_guard<std::mutex> lock(gSeam.mu);
    std::vector<std::vector<UCHAR>> out;
    for (const std::vector<UCHAR> &f : gSeam.sent) {
        // Type bits 0 in the first byte mean a management frame, and the upper four bits are the
        // subtype: 0xB0 gives 11, authentication. Shorter frames than a full header are skipped.
        if (f.size() >= 24 && (f[0] & 0x0C) == 0 && (f[0] >> 4) == subtype) {
            out.push_back(f);
        }
    }
    return out;
}

// NdisMSleep takes microseconds: 2100 becomes 2100000.
void AdhocFixture::Pass(ULONG milliseconds) { NdisMSleep(milliseconds * 1000); }

// Call counts, pending calls, start requests and multicast ciphers are kept; Reset clears those.
void AdhocFixture::ClearRecords()
{
    std::lock_guard<std::mutex> lock(gSeam.mu);
    gSeam.indications.clear();
    gSeam.sent.clear();
}

}  // namespace tavro::test
