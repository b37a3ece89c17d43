// The soft AP's per-frame hooks against the number of its clients: the
// receive hook (a data frame from a client to the AP) and the send check (a
// data frame from the AP to a client, in an NDIS NET_BUFFER), each through
// the port's slot call, at n = 1, 8 and 32 associated clients whose
// addresses spread over the client table's buckets, and at n = 32 in one
// bucket. Each batch of frames goes round the clients in turn. The same
// frames also go through a port with the default hooks in the same run: the
// cost of the slot call alone.
//
// Processor time of the calling thread (a shared machine's waits for a
// processor left out); the cheapest of several blocks per repetition, and
// the medians of the repetitions, are printed at the end with the ratios to
// n = 1: the spread rows should stay within 1.10 and the one-bucket row
// within 1.25.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "device/rx.h"
#include "device/mac_slot.h"
#include "driver/lock_ops.h"
#include "port/port.h"
#include "port/port_send.h"
#include "softap/softap_assoc.h"
#include "sharing/hw_proxy.h"
#include "softap/softap_type.h"

namespace {

namespace plat = tavro::plat;
using Bytes = std::vector<UCHAR>;

constexpr UCHAR kBssid[6] = {0x02, 0x1f, 0x7a, 0x10, 0x20, 0x30};
constexpr size_t kFrameLength = 100;  // header, LLC/SNAP (IPv4), payload
constexpr size_t kBatch = 256;        // frames per block
constexpr unsigned kBlocks = 20;      // blocks per repetition; the cheapest counts

// Client n's address. Spread: byte 5 is n, so each client has a bucket of
// its own (the bucket is byte 4 ^ byte 5). One bucket: bytes 4 and 5 are
// both n, so every client lands in bucket 0.
void ClientMac(unsigned n, bool oneBucket, UCHAR *mac)
{
    const UCHAR address[6] = {0x02, 0x11, 0x22, 0x33, (UCHAR)(oneBucket ? n : 0), (UCHAR)n};
    std::memcpy(mac, address, 6);
}

// A data frame of kFrameLength bytes: to the DS from the client (receive),
// or from the DS to the client (send).
Bytes DataFrame(const UCHAR *client, bool toAp)
{
    Bytes f(kFrameLength, 0);
    f[0] = 0x08;
    f[1] = toAp ? 0x01 : 0x02;
    std::memcpy(&f[4], toAp ? kBssid : client, 6);
    std::memcpy(&f[10], toAp ? client : kBssid, 6);
    const UCHAR other[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    std::memcpy(&f[16], other, 6);
    const UCHAR llc[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    std::memcpy(&f[24], llc, sizeof(llc));
    for (size_t i = 32; i < f.size(); i++) {
        f[i] = UCHAR(i);
    }
    return f;
}

void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "softap_hooks_bench: %s\n", what);
        std::exit(1);
    }
}

// Two bare ports: one of the soft-AP type, its BSS running, and one with
// the default hooks. The hooks need nothing else.
struct Rig {
    Rig()
    {
        plat::PlatformStart(plat::ClockMode::Real, 1);
        // No NDIS adapter is made here: the older read-write lock, which
        // takes no handle.
        tavro::ndis::SetVersion(NDIS_RUNTIME_VERSION_61);
        Check(LockOpsInitialize() == NDIS_STATUS_SUCCESS, "LockOpsInitialize failed");
        for (PORT *port : {&ap, &plain}) {
            std::memset(port, 0, sizeof(*port));
            port->NdisHandle = port;
        }
        PortResetHandlers(&plain);
        PortResetHandlers(&ap);
        // The soft AP reads its address through its proxy, from its slot.
        std::memset(&proxy, 0, sizeof(proxy));
        std::memset(&slot, 0, sizeof(slot));
        KeInitializeSpinLock(&proxy.Lock);
        std::memcpy(slot.Address, kBssid, sizeof(kBssid));
        proxy.Slot = &slot;
        ap.Proxy = &proxy;

        Check(SoftApAllocate(ap.NdisHandle, nullptr, &ap) == NDIS_STATUS_SUCCESS, "SoftApAllocate failed");
        Check(SoftApInitialize(&ap, nullptr) == NDIS_STATUS_SUCCESS, "SoftApInitialize failed");
        softAp = static_cast<PSOFTAP_PORT>(ap.TypeContext);
        std::memcpy(softAp->Manager.Settings.Bssid, kBssid, sizeof(kBssid));
        softAp->Manager.Settings.ExcludeUnencrypted = FALSE;
        SoftApSetState(softAp, SOFTAP_STATE_RUNNING);

        NET_BUFFER_LIST_POOL_PARAMETERS pool{};
        pool.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        pool.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
        pool.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
        pool.fAllocateNetBuffer = TRUE;
        pool.PoolTag = 'hBaS';
        nblPool = NdisAllocateNetBufferListPool(ap.NdisHandle, &pool);
        Check(nblPool != nullptr, "no NBL pool");
    }

    // Exactly n associated clients, in one bucket or spread.
    void Clients(unsigned n, bool oneBucket)
    {
        RW_LOCK_STATE lockState;
        PSOFTAP_ASSOC_MANAGER manager = &softAp->Manager;
        for (PSOFTAP_CLIENT client : clients) {
            LockOps.AcquireWrite(&manager->Lock, &lockState);
            SoftApClientTableRemove(&manager->Table, client);
            LockOps.Release(&manager->Lock, &lockState);
            SoftApClientRelease(client);
        }
        clients.clear();
        for (unsigned i = 1; i <= n; i++) {
            UCHAR mac[6];
            PSOFTAP_CLIENT client = nullptr;
            ClientMac(i, oneBucket, mac);
            Check(SoftApClientCreate(manager, mac, &client) == NDIS_STATUS_SUCCESS, "SoftApClientCreate failed");
            InterlockedExchange(&client->AssociationState, dot11_assoc_state_auth_assoc);
            LockOps.AcquireWrite(&manager->Lock, &lockState);
            SoftApClientTableInsert(&manager->Table, client);
            LockOps.Release(&manager->Lock, &lockState);
            clients.push_back(client);
        }
    }

    PORT ap;
    PORT plain;
    HW_PROXY proxy;
    MAC_SLOT slot;
    PSOFTAP_PORT softAp = nullptr;
    NDIS_HANDLE nblPool = nullptr;
    std::vector<PSOFTAP_CLIENT> clients;
};

Rig &TheRig()
{
    static Rig *rig = new Rig;
    return *rig;
}

// One frame as the receive path hands it to the hook.
struct Received {
    void Through(PPORT port)
    {
        indication.Status = NDIS_STATUS_SUCCESS;
        benchmark::DoNotOptimize(PortCallReceiveFilter(port, &indication, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL));
    }
    NDIS_STATUS Status() const { return indication.Status; }

    Bytes bytes;
    RX_INDICATION indication{};
    RX_FRAGMENT fragment{};
};

// One frame as the port's send path hands it to the check: a descriptor of
// one NET_BUFFER over one MDL.
struct Sent {
    void Through(PPORT port)
    {
        descriptor.Status = NDIS_STATUS_SUCCESS;
        benchmark::DoNotOptimize(PortCallSendCheck(port, &descriptor, NDIS_SEND_FLAGS_DISPATCH_LEVEL));
    }
    NDIS_STATUS Status() const { return descriptor.Status; }

    Bytes bytes;
    PMDL mdl = nullptr;
    PNET_BUFFER_LIST nbl = nullptr;
    SEND_FRAGMENT fragment{};
    SEND_DESCRIPTOR descriptor{};
};

// The frames of one block, round the clients 1..n in turn.
struct Frames {
    std::vector<std::unique_ptr<Received>> received;
    std::vector<std::unique_ptr<Sent>> sent;
};

Frames MakeFrames(Rig &rig, unsigned n, bool oneBucket)
{
    Frames frames;
    for (size_t i = 0; i < kBatch; i++) {
        UCHAR mac[6];
        ClientMac(unsigned(i % n) + 1, oneBucket, mac);
        auto r = std::make_unique<Received>();
        r->bytes = DataFrame(mac, true);
        r->fragment.Owner = &r->indication;
        r->fragment.Data = r->bytes.data();
        r->fragment.Length = ULONG(r->bytes.size());
        r->indication.Fragments[0] = &r->fragment;
        r->indication.FragmentCount = 1;
        frames.received.push_back(std::move(r));

        auto s = std::make_unique<Sent>();
        s->bytes = DataFrame(mac, false);
        s->mdl = NdisAllocateMdl(rig.ap.NdisHandle, s->bytes.data(), UINT(s->bytes.size()));
        Check(s->mdl != nullptr, "no MDL");
        s->nbl = NdisAllocateNetBufferAndNetBufferList(rig.nblPool, 0, 0, s->mdl, 0, ULONG(s->bytes.size()));
        Check(s->nbl != nullptr, "no NBL");
        s->fragment.Parent = &s->descriptor;
        s->fragment.NetBuffer = NET_BUFFER_LIST_FIRST_NB(s->nbl);
        s->descriptor.Nbl = s->nbl;
        s->descriptor.Fragment = &s->fragment;
        s->descriptor.FragmentCount = 1;
        frames.sent.push_back(std::move(s));
    }
    return frames;
}

void FreeFrames(Frames &frames)
{
    for (auto &s : frames.sent) {
        NdisFreeNetBufferList(s->nbl);
        NdisFreeMdl(s->mdl);
    }
}

double ThreadNanoseconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// Processor nanoseconds per frame of the cheapest block of every frame
// through the port's hook, at DISPATCH_LEVEL as the hooks run; every frame
// must have been admitted.
template <typename Frame>
double Cost(PPORT port, std::vector<std::unique_ptr<Frame>> &frames)
{
    double best = 1e300;
    for (unsigned b = 0; b < kBlocks; b++) {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        const double start = ThreadNanoseconds();
        for (auto &frame : frames) {
            frame->Through(port);
        }
        best = std::min(best, (ThreadNanoseconds() - start) / double(frames.size()));
        KeLowerIrql(irql);
    }
    for (auto &frame : frames) {
        Check(frame->Status() == NDIS_STATUS_SUCCESS, "a hook refused a frame of a client");
    }
    return best;
}

// Per repetition of each row, its cost in nanoseconds per frame:
// "receive/soft AP/n=8 spread" and the like.
std::map<std::string, std::vector<double>> gCosts;

std::string RowName(const char *hook, bool softAp, unsigned n, bool oneBucket)
{
    return std::string(hook) + (softAp ? "/soft AP/n=" + std::to_string(n) + (oneBucket ? " one bucket" : " spread")
                                       : "/default/n=" + std::to_string(n) + (oneBucket ? " one bucket" : " spread"));
}

// range(0): n; range(1): 1 for one bucket.
void BM_Hooks(benchmark::State &state)
{
    Rig &rig = TheRig();
    const unsigned n = unsigned(state.range(0));
    const bool oneBucket = state.range(1) != 0;
    rig.Clients(n, oneBucket);
    Frames frames = MakeFrames(rig, n, oneBucket);
    double receive = 0;
    double send = 0;
    for (auto _ : state) {
        // The default hooks and the soft AP's turn about on the same frames.
        const double plainReceive = Cost(&rig.plain, frames.received);
        receive = Cost(&rig.ap, frames.received);
        const double plainSend = Cost(&rig.plain, frames.sent);
        send = Cost(&rig.ap, frames.sent);
        gCosts[RowName("receive", false, n, oneBucket)].push_back(plainReceive);
        gCosts[RowName("receive", true, n, oneBucket)].push_back(receive);
        gCosts[RowName("send", false, n, oneBucket)].push_back(plainSend);
        gCosts[RowName("send", true, n, oneBucket)].push_back(send);
    }
    state.counters["receive_ns"] = receive;
    state.counters["send_ns"] = send;
    FreeFrames(frames);
}
constexpr int kRepetitions = 5;
BENCHMARK(BM_Hooks)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({32, 0})
    ->Args({32, 1})
    ->ArgNames({"n", "one_bucket"})
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->Unit(benchmark::kMillisecond);

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nProcessor ns per frame, medians of %d repetitions (cheapest block of %u x %zu frames each):\n",
                kRepetitions, kBlocks, kBatch);
    for (const char *hook : {"receive", "send"}) {
        const double base = Median(gCosts[RowName(hook, true, 1, false)]);
        for (const auto &[n, oneBucket] : {std::pair<unsigned, bool>{1, false}, {8, false}, {32, false}, {32, true}}) {
            const double ap = Median(gCosts[RowName(hook, true, n, oneBucket)]);
            const double plain = Median(gCosts[RowName(hook, false, n, oneBucket)]);
            const double limit = oneBucket ? 1.25 : 1.10;
            const double ratio = base > 0 ? ap / base : 0;
            std::printf("  %-7s n=%-2u %-10s soft AP %6.1f  default hooks %6.1f  over n=1 %.3f%s\n", hook, n,
                        oneBucket ? "one bucket" : "spread", ap, plain, ratio,
                        ratio <= limit ? "" : oneBucket ? "  (above 1.25)" : "  (above 1.10)");
        }
    }
    benchmark::Shutdown();
    return 0;
}
