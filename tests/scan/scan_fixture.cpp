// The scan tests' fixture.
#include "scan_fixture.h"

#include <cstring>

#include "device/device.h"
#include "device/link_supervision.h"
#include "device/tx.h"
#include "driver/pool_tags.h"
#include "sharing/exclusive.h"

namespace tavro::test {

namespace {

// Connects the driver's scan code to the tests. Its callbacks are plain functions with no fixture
// pointer, so completions, sweep records and the access hook live in globals guarded by one mutex,
// while the control port's extension pointer is set in SetUp and cleared in TearDown. A test
// builds a request with Params and passes it to Start; results come back through the completion
// routine and the wrapped sweep timer, and the wait helpers poll copies of the logs. Scan steps'
// requests for exclusive access are diverted at link time to the hook when one is set.
std::mutex gMutex;
std::vector<ScanDone> gCompletions;
std::vector<SweepRecord> gRecords;
AccessHook gAccessHook;
PCONTROL_PORT_EXT gExt = nullptr;

VOID RecordCompletion(PPORT Port, NDIS_STATUS *Status)
{
    // The clock is read before the lock: wait predicates take the lock.
    const ScanDone done{Port, *Status, plat::ClockElapsed100ns()};
    std::lock_guard<std::mutex> guard(gMutex);
    gCompletions.push_back(done);
}

// The sweep timer: the driver's callback, then a record of the channel it
// has just written, if it wrote one.
VOID RecordingSweepTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3)
{
    PDEVICE_CONTEXT device = (PDEVICE_CONTEXT)context;
    PCHANNEL_SWEEP sweep = &device->Sweep;
    // Read before the driver's callback runs, because that call can move the sweep on. The index
    // test also keeps the list read below within its bounds.
    const bool recording = sweep->Step != NULL && sweep->Phase == 0 && sweep->ChannelIndex < sweep->ChannelCount;
    const ULONG channel = recording ? sweep->ChannelList[sweep->ChannelIndex] : 0;

    ChannelSweepTimerCallback(s1, context, s2, s3);
    if (recording) {
        // The slot is read after the callback, so the PHY index and record are the ones it has
        // just written.
        PMAC_SLOT slot = sweep->Slot;
        SweepRecord r{plat::ClockElapsed100ns(), channel, slot->PhyIndex,
                      slot->PhyIndex < MAC_SLOT_PHY_RECORDS ? slot->PhyRecords[slot->PhyIndex][0] : (UCHAR)0};
        std::lock_guard<std::mutex> guard(gMutex);
        gRecords.push_back(r);
    }
}

NDIS_HANDLE AllocateTimer(PDEVICE_CONTEXT device, PNDIS_TIMER_FUNCTION function)
{
    NDIS_TIMER_CHARACTERISTICS t{};
    t.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
                NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
    t.AllocationTag = POOL_TAG_DEVICE;
    t.TimerFunction = function;
    // The device comes back as the second argument of the timer function, where the recording
    // callback expects it.
    t.FunctionContext = device;
    NDIS_HANDLE timer = nullptr;
    EXPECT_EQ(NdisAllocateTimerObject(device->MiniportAdapterHandle, &t, &timer), NDIS_STATUS_SUCCESS);
    return timer;
}

bool IsScanSlot(PVOID context)
{
    // A scan step passes its slot as the context, so comparing addresses is enough to tell it from
    // other users of exclusive access. With no fixture active the answer is false.
    return gExt != nullptr && (context == &gExt->ScanSlots[0] || context == &gExt->ScanSlots[1]);
}

}  // namespace

std::vector<UCHAR> BuildScanRequest(const RequestShape &shape)
{
    const size_t fixed = FIELD_OFFSET(DOT11_SCAN_REQUEST_V2, ucBuffer);
    const size_t ssidBytes = shape.ssids.size() * sizeof(DOT11_SSID);
    const size_t phyBytes =
        shape.withPhy ? FIELD_OFFSET(DOT11_PHY_TYPE_INFO, ucChannelListBuffer) + shape.phy.channels.size() * 4 : 0;
    // With one SSID and three channels the size is 56 + 36 + 28 + 12 = 132 bytes. With no lists
    // the structure's own size applies, which keeps the request from being shorter than the
    // declared type.
    std::vector<UCHAR> b(std::max(fixed + ssidBytes + phyBytes, sizeof(DOT11_SCAN_REQUEST_V2)), 0);

    DOT11_SCAN_REQUEST_V2 r{};
    r.dot11BSSType = (DOT11_BSS_TYPE)shape.bssType;
    std::memset(r.dot11BSSID, 0xFF, sizeof(r.dot11BSSID));
    r.dot11ScanType = (DOT11_SCAN_TYPE)shape.scanType;
    r.bRestrictedScan = shape.restricted;
    r.udot11SSIDsOffset = 0;
    r.uNumOfdot11SSIDs = (ULONG)shape.ssids.size();
    // List offsets count from ucBuffer, not from the start of the request, so one SSID puts the
    // PHY info at 36.
    r.uPhyTypeInfosOffset = (ULONG)ssidBytes;
    r.uNumOfPhyTypeInfos = shape.withPhy ? 1 : 0;
    std::memcpy(b.data(), &r, fixed);
    for (size_t i = 0; i < shape.ssids.size(); i++) {
        DOT11_SSID ssid{};
        ssid.uSSIDLength = i < shape.ssidLengths.size() ? shape.ssidLengths[i] : (ULONG)shape.ssids[i].size();
        // The copy is capped at the field's 32 bytes and ignores the written length, so a false
        // length cannot make the builder overrun.
        std::memcpy(ssid.ucSSID, shape.ssids[i].data(), std::min(shape.ssids[i].size(), sizeof(ssid.ucSSID)));
        std::memcpy(b.data() + fixed + i * sizeof(DOT11_SSID), &ssid, sizeof(ssid));
    }
    if (shape.withPhy) {
        DOT11_PHY_TYPE_INFO p{};
        p.dot11PhyType = dot11_phy_type_erp;
        p.bUseParameters = shape.phy.useParameters;
        p.uProbeDelay = shape.phy.probeDelay;
        p.uMinChannelTime = shape.phy.minChannelTime;
        p.uMaxChannelTime = shape.phy.maxChannelTime;
        p.ChDescriptionType = (CH_DESCRIPTION_TYPE)shape.phy.descriptionType;
        // The size is in bytes, not entries: three channels give 12.
        p.uChannelListSize = (ULONG)(shape.phy.channels.size() * 4);
        UCHAR *at = b.data() + fixed + ssidBytes;
        std::memcpy(at, &p, FIELD_OFFSET(DOT11_PHY_TYPE_INFO, ucChannelListBuffer));
        std::memcpy(at + FIELD_OFFSET(DOT11_PHY_TYPE_INFO, ucChannelListBuffer), shape.phy.channels.data(),
                    shape.phy.channels.size() * 4);
    }
    return b;
}

void ScanFixture::SetUp()
{
    // The base has to run first, since it creates the adapter, device and extension used below.
    ControlPortFixture::SetUp();
    {
        std::lock_guard<std::mutex> guard(gMutex);
        // The logs are global and outlast a fixture, so results of the previous test would
        // otherwise be counted in this one.
        gCompletions.clear();
        gRecords.clear();
        gAccessHook = nullptr;
    }
    gExt = Ext();
    // Must be set before the timers are allocated, as AllocateTimer passes this handle to NDIS.
    device_->MiniportAdapterHandle = adapter_.MiniportAdapterHandle;
    device_->Sweep.Idle = 1;
    device_->Sweep.Timer = AllocateTimer(device_.get(), RecordingSweepTimer);
    device_->LinkSupervisionTimer = AllocateTimer(device_.get(), LinkSupervisionTimerCallback);
    device_->TxRekickTimer = AllocateTimer(device_.get(), TxRekickTimerCallback);
}

void ScanFixture::TearDown()
{
    // The station's pause ends its scans; the test's own requests have
    // completed by now.
    if (ndisAdapter_ != nullptr && ndisAdapter_->State() == ndis::AdapterState::Running) {
        EXPECT_EQ(ndisAdapter_->Pause(), NDIS_STATUS_SUCCESS);
    }
    EXPECT_TRUE(plat::SchedulerWait("test: sweep idle", [&] { return device_->Sweep.Step == NULL; }, 10 * 10'000'000LL));
    InterlockedOr((LONG volatile *)&device_->Flags, DEVICE_FLAG_STOPPED);
    for (NDIS_HANDLE *timer : {&device_->Sweep.Timer, &device_->LinkSupervisionTimer, &device_->TxRekickTimer}) {
        NdisCancelTimerObject(*timer);
    }
    // The first round of cancels stops pending timers, and these 20 ms let callbacks already under
    // way finish. One of them may have set a timer again, so each is cancelled once more before it
    // is freed.
    Run(20 * kMs);
    for (NDIS_HANDLE *timer : {&device_->Sweep.Timer, &device_->LinkSupervisionTimer, &device_->TxRekickTimer}) {
        NdisCancelTimerObject(*timer);
        NdisFreeTimerObject(*timer);
        *timer = nullptr;
    }
    SetAccessHook(nullptr);
    gExt = nullptr;
    ControlPortFixture::TearDown();
}

PSCAN_PARAMS ScanFixture::Params(const RequestShape &shape, ULONG flags, std::vector<ULONG> channels, ULONG phyIndex)
{
    // The returned parameters point into these vectors. When an outer vector grows, its inner
    // vectors are moved and keep their storage, so pointers from earlier calls stay valid.
    requests_.push_back(BuildScanRequest(shape));
    channelLists_.push_back(std::move(channels));
    auto p = std::make_unique<SCAN_PARAMS>();
    std::memset(p.get(), 0, sizeof(SCAN_PARAMS));
    p->Request = (PDOT11_SCAN_REQUEST_V2)requests_.back().data();
    p->RequestLength = (ULONG)requests_.back().size();
    p->Flags = flags;
    // An empty list becomes a null pointer, which makes the engine use the device's own channels.
    p->Channels = channelLists_.back().empty() ? nullptr : channelLists_.back().data();
    p->ChannelCount = (ULONG)channelLists_.back().size();
    p->PhyIndex = phyIndex;
    params_.push_back(std::move(p));
    return params_.back().get();
}

NDIS_STATUS ScanFixture::Start(PPORT requester, PSCAN_PARAMS params)
{
    return ScanStart(Control(), requester, params, RecordCompletion);
}

bool ScanFixture::WaitForCompletions(size_t count, int64_t timeout100ns)
{
    // The predicate takes the log's mutex through Completions, so callers must not hold it. More
    // than the asked count also ends the wait, so tests check the exact number themselves.
    return plat::SchedulerWait("test: scan completions", [&] { return Completions().size() >= count; },
                               timeout100ns);
}

bool ScanFixture::WaitForRecords(size_t count, int64_t timeout100ns)
{
    return plat::SchedulerWait("test: sweep records", [&] { return Records().size() >= count; }, timeout100ns);
}

// The condition is never met, so the wait lasts the full duration and its timeout result is
// dropped.
void ScanFixture::Run(int64_t duration100ns)
{
    (VOID)plat::SchedulerWait("test: clock runs", [] { return false; }, duration100ns);
}

std::vector<ScanDone> ScanFixture::Completions()
{
    // Returns a copy made under the lock, so a caller can go through it while callbacks add
    // entries.
    std::lock_guard<std::mutex> guard(gMutex);
    return gCompletions;
}

std::vector<SweepRecord> ScanFixture::Records()
{
    std::lock_guard<std::mutex> guard(gMutex);
    return gRecords;
}

void ScanFixture::SetAccessHook(AccessHook hook)
{
    std::lock_guard<std::mutex> guard(gMutex);
    gAccessHook = std::move(hook);
}

}  // namespace tavro::test

using namespace tavro::test;

// The linker's wrap option binds this name to the real function and sends its callers to the
// __wrap_ one below. The name contains the mangled parameter types, so a change to the signature
// of ProxyRunExclusive has to be repeated in both names.
extern "C" NDIS_STATUS __real__Z17ProxyRunExclusiveP9_HW_PROXYPFiP5_PORTPvES3_P19_PROXY_STATUS_EVENTh(
    PHW_PROXY Proxy, PROXY_CALLER_ROUTINE Routine, PVOID Context, PPROXY_STATUS_EVENT AbortEvent,
    BOOLEAN MustNotFail);

extern "C" NDIS_STATUS __wrap__Z17ProxyRunExclusiveP9_HW_PROXYPFiP5_PORTPvES3_P19_PROXY_STATUS_EVENTh(
    PHW_PROXY Proxy, PROXY_CALLER_ROUTINE Routine, PVOID Context, PPROXY_STATUS_EVENT AbortEvent,
    BOOLEAN MustNotFail)
{
    // Captures by value, so a hook can store the function and call it after this wrapper has
    // returned.
    auto real = [=] {
        return __real__Z17ProxyRunExclusiveP9_HW_PROXYPFiP5_PORTPvES3_P19_PROXY_STATUS_EVENTh(Proxy, Routine, Context,
                                                                                           AbortEvent, MustNotFail);
    };
    AccessHook hook;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        // The hook is copied under the lock and called without it. Hooks start and cancel scans,
        // whose completions and nested access requests take the same non-recursive mutex and would
        // deadlock.
        hook = gAccessHook;
    }
    if (hook && IsScanSlot(Context)) {
        return hook(Proxy, Routine, Context, real);
    }
    return real();
}
