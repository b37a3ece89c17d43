// The cost of one beacon in the control port's receive hook as the BSS list
// fills: a beacon of a known BSS (the newest record, so the look-up walks
// the whole list) with 16, 128 and 512 records, and a flood of new BSSIDs
// on a full list, once where nothing can be recycled (each beacon is
// refused) and once where every record has expired (each beacon recycles
// the oldest). The flood reports its processor time per beacon at its
// start, once the list was full, and at its end, in the same run; the end
// should stay within 1.1 of the start. Real clock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "device/rx.h"
#include "driver/lock_ops.h"
#include "port/bss_list.h"
#include "port/control_port.h"
#include "port/port.h"

namespace {

namespace plat = tavro::plat;
using Bytes = std::vector<UCHAR>;

// A beacon of transmitter n: SSID, rates and DS Parameter Set, 58 bytes.
Bytes BeaconOf(unsigned n)
{
    static const UCHAR elements[] = {0,    8,    'b',  'e',  'n',  'c',  'h',  'n',  'e',  't', 1, 8,
                                     0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24, 3,    1,   6};
    Bytes f(24 + 12 + sizeof(elements), 0);
    f[0] = 0x80;
    std::memset(&f[4], 0xff, 6);
    const UCHAR address[6] = {0x02, 0x42, 0x53, (UCHAR)(n >> 16), (UCHAR)(n >> 8), (UCHAR)n};
    std::memcpy(&f[10], address, 6);
    std::memcpy(&f[16], address, 6);
    f[32] = 100;
    f[34] = 0x01;
    std::memcpy(&f[36], elements, sizeof(elements));
    return f;
}

// The control port's type context with its BSS list, on a bare port: the
// receive hook needs nothing else.
struct BssList {
    BssList()
    {
        plat::PlatformStart(plat::ClockMode::Real, 1);
        // No NDIS adapter is made here: the older read-write lock, which
        // takes no handle.
        tavro::ndis::SetVersion(NDIS_RUNTIME_VERSION_61);
        (void)LockOpsInitialize();
        std::memset(&port, 0, sizeof(port));
        std::memset(&ext, 0, sizeof(ext));
        std::memset(&settings, 0, sizeof(settings));
        settings.RSSILinkQualityThreshold = 15;
        settings.BSSEntryExpireTime = 750000000;
        settings.BSSEntryMaxCount = 512;
        port.NdisHandle = &port;
        port.Type = PORT_TYPE_CONTROL;
        port.TypeContext = &ext;
        ext.Port = &port;
        ext.Settings = &settings;
        if (BssListInitialize(&ext) != NDIS_STATUS_SUCCESS) {
            std::abort();
        }
    }

    // Empties the list and sets its size and record expiry.
    void Reset(ULONG maxCount, ULONG expireTime)
    {
        BssListFlush(&port);
        ext.BssMaxCount = maxCount;
        settings.BSSEntryExpireTime = expireTime;
    }

    void Deliver(Bytes &frame)
    {
        RX_INDICATION indication{};
        RX_FRAGMENT fragment{};
        fragment.Owner = &indication;
        fragment.Data = frame.data();
        fragment.Length = (ULONG)frame.size();
        indication.Fragments[0] = &fragment;
        indication.FragmentCount = 1;
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        (void)ControlPortReceiveFrames(&port, &indication, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
        KeLowerIrql(irql);
    }

    PORT port;
    CONTROL_PORT_EXT ext;
    CONTROL_PORT_SETTINGS settings;
};

BssList &TheList()
{
    static BssList list;
    return list;
}

void BM_KnownBeacon(benchmark::State &state)
{
    BssList &list = TheList();
    const unsigned records = (unsigned)state.range(0);
    list.Reset(records, 750000000);
    for (unsigned n = 0; n < records; n++) {
        Bytes f = BeaconOf(n);
        list.Deliver(f);
    }
    Bytes known = BeaconOf(records - 1);
    for (auto _ : state) {
        list.Deliver(known);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["records"] = (double)list.ext.BssCount;
    list.Reset(512, 750000000);
}
BENCHMARK(BM_KnownBeacon)->Arg(16)->Arg(128)->Arg(512);

// The calling thread's processor time in nanoseconds: on a shared machine
// it leaves out the time the thread waited for a processor.
double ThreadNanoseconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// Processor nanoseconds per beacon of the cheapest of `blocks` blocks of
// `perBlock` new BSSIDs from `next` on: the least disturbed measure of the
// same work.
double FloodCost(BssList &list, unsigned &next, unsigned blocks, unsigned perBlock)
{
    std::vector<Bytes> frames(perBlock);
    double best = 1e300;
    for (unsigned b = 0; b < blocks; b++) {
        for (Bytes &f : frames) {
            f = BeaconOf(next++);
        }
        const double start = ThreadNanoseconds();
        for (Bytes &f : frames) {
            list.Deliver(f);
        }
        best = std::min(best, (ThreadNanoseconds() - start) / perBlock);
    }
    return best;
}

// A flood of new BSSIDs, 40 times the list's size, on a full list; the
// costs are the cheapest over the iterations.
// range(0): records; range(1): 1 when every record has expired (each new
// BSSID recycles the oldest record), 0 when none has (each is refused).
void BM_Flood(benchmark::State &state)
{
    BssList &list = TheList();
    const unsigned records = (unsigned)state.range(0);
    const bool recycle = state.range(1) != 0;
    double startCost = 1e300;
    double endCost = 1e300;
    for (auto _ : state) {
        list.Reset(records, recycle ? 0 : 750000000);
        unsigned next = 0;
        for (; next < records; next++) {
            Bytes f = BeaconOf(next);
            list.Deliver(f);
        }
        const unsigned perBlock = 128;
        const unsigned blocks = 20;
        const unsigned flood = 40 * records;
        startCost = std::min(startCost, FloodCost(list, next, blocks, perBlock));
        while (next < records + flood - blocks * perBlock) {
            Bytes f = BeaconOf(next++);
            list.Deliver(f);
        }
        endCost = std::min(endCost, FloodCost(list, next, blocks, perBlock));
        if (list.ext.BssCount != records) {
            state.SkipWithError("the list did not stay full");
        }
    }
    state.counters["start_ns_per_beacon"] = startCost;
    state.counters["end_ns_per_beacon"] = endCost;
    state.counters["end_over_start"] = endCost / startCost;
    list.Reset(512, 750000000);
}
BENCHMARK(BM_Flood)
    ->Args({128, 0})
    ->Args({128, 1})
    ->Args({512, 0})
    ->Args({512, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
