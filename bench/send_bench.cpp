// The send path end to end on the real clock: a KN adapter brought up through
// the test host on the simulated device, NBL chains handed to
// MiniportSendNetBufferLists on port 0 and waited for until every NBL came
// back, the device model completing each write at once. Frames of 64, 512
// and 1,500 bytes, in the clear and under CCMP (a pairwise key for the
// receiver on port 0's MAC slot).
//
// Each is timed beside a reference in the same run: the same type-8 messages
// written straight to the same device model (and, under CCMP, sealed first
// with OpenSSL's AES-128-CCM, keyed once, nonce per MPDU); and the CCMP send
// of 1,500-byte frames beside OpenSSL sealing the same MPDUs alone. The
// program ends with the ratios (driver / reference, in frames per second),
// medians of the repetitions.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <host/host.h>
#include <tavro_platform/control.h>

#include "bench/ccmp_reference.h"
#include "device/usb_link.h"
#include "device/usb_protocol.h"
#include "sim/air/device_node.h"

namespace {

using namespace tavro;
using Bytes = std::vector<UCHAR>;

// NBLs per chain handed to the miniport in one call, and messages per
// reference iteration: one iteration is one batch either way.
constexpr size_t kBatch = 32;
constexpr size_t kCcmpHeader = 8;
constexpr size_t kMic = 8;
constexpr UCHAR kPeer[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr UCHAR kTemporalKey[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                                    0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};

// A data frame to DS for kPeer of `length` bytes (header, LLC/SNAP, payload).
Bytes DataFrame(size_t length)
{
    Bytes f = {0x08, 0x01, 0x00, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
               0x02, 0x66, 0x77, 0x88, 0x99, 0xAA, 0x00, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    for (size_t i = f.size(); i < length; i++) {
        f.push_back(UCHAR(i * 7));
    }
    f.resize(length);
    return f;
}

// The type-8 message of an MPDU, built by the driver's own header routine.
Bytes Message(const Bytes &mpdu)
{
    Bytes m(RX_READ_SIZE, 0);
    std::memcpy(m.data() + sizeof(TX_FRAME_HEADER), mpdu.data(), mpdu.size());
    m.resize(UsbLinkBuildFrameHeader(m.data(), ULONG(mpdu.size())));
    return m;
}

// The adapter, up for the life of the process.
struct Bench {
    Bench()
    {
        plat::PlatformStart(plat::ClockMode::Real);
        plat::VerifierSetMode(plat::VerifierMode::Record);
        host = std::make_unique<host::Host>();
        if (host->Load(TAVRO_SEND_BENCH_MODULE) != STATUS_SUCCESS) {
            Fail("the module did not load");
        }
        std::optional<sim::DeviceConfig> config = host->DeviceConfigForBuild();
        if (!config) {
            Fail("no device model for the module");
        }
        // The model keeps no record of transfers: a record fills as the
        // first runs go and would cost them alone.
        config->recordLimit = 0;
        device = std::make_shared<sim::UsbDevice>(std::move(*config));
        node = std::make_unique<sim::DeviceNode>(host->Air(), *device, "adapter0");
        adapter = &host->AddAdapter(ndis::AdapterOptions{}, device);
        if (adapter->Initialize() != NDIS_STATUS_SUCCESS || adapter->Restart() != NDIS_STATUS_SUCCESS) {
            Fail("the adapter did not come up");
        }
        // Open system without ciphers, so that frames go in the clear (the
        // station starts under RSNA).
        for (const auto &[oid, algorithm] : {std::pair<NDIS_OID, UCHAR>{OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 1},
                                             {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 0},
                                             {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 0}}) {
            const std::vector<UCHAR> list = {0x80, 1, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, algorithm, 0, 0, 0};
            if (host->Set(*adapter, oid, list).result.status != NDIS_STATUS_SUCCESS) {
                Fail("open system was refused");
            }
        }
        void *module = dlopen(TAVRO_SEND_BENCH_MODULE, RTLD_NOW | RTLD_NOLOAD);
        installKey = module != nullptr ? reinterpret_cast<InstallKey>(dlsym(module, "SendBenchInstallPairwiseKey"))
                                       : nullptr;
        if (installKey == nullptr) {
            Fail("the module has no key hook");
        }
        dlclose(module);
        out2 = device->EndpointOf(sim::Pipe::Out2).value_or(0);
    }

    // Halts the adapter and unloads the module; the node leaves the air
    // before the host ends it.
    void Close()
    {
        host->Unload();
        node.reset();
        host.reset();
        device.reset();
        plat::PlatformStop();
    }

    [[noreturn]] static void Fail(const char *what)
    {
        std::fprintf(stderr, "send_bench: %s\n", what);
        std::exit(1);
    }

    // The chain of one batch of frames of `length` bytes, built once.
    std::vector<PNET_BUFFER_LIST> &Nbls(size_t length)
    {
        std::vector<PNET_BUFFER_LIST> &nbls = nbls_[length];
        if (nbls.empty()) {
            for (size_t i = 0; i < kBatch; i++) {
                nbls.push_back(host->BuildNbl(DataFrame(length)));
            }
        }
        return nbls;
    }

    // Puts port 0 under CCMP with the pairwise key for kPeer, once.
    void Protect()
    {
        if (!protected_) {
            if (installKey(adapter->Context(), kPeer, kTemporalKey) != NDIS_STATUS_SUCCESS) {
                Fail("the pairwise key was refused");
            }
            protected_ = true;
        }
    }

    using InstallKey = NDIS_STATUS (*)(NDIS_HANDLE, const UCHAR *, const UCHAR *);
    std::unique_ptr<host::Host> host;
    std::shared_ptr<sim::UsbDevice> device;
    std::unique_ptr<sim::DeviceNode> node;
    ndis::MiniportAdapter *adapter = nullptr;
    InstallKey installKey = nullptr;
    UCHAR out2 = 0;  // the model's bulk OUT endpoint for messages
    std::map<size_t, std::vector<PNET_BUFFER_LIST>> nbls_;
    bool protected_ = false;
};

std::unique_ptr<Bench> theBench;

Bench &TheBench()
{
    if (!theBench) {
        theBench = std::make_unique<Bench>();
    }
    return *theBench;
}

void Count(benchmark::State &state, size_t frameLength)
{
    state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
    state.SetBytesProcessed(int64_t(state.iterations() * kBatch * frameLength));
}

// The protected MPDU of a frame of `length` bytes: header with Protected,
// CCMP header (PN 1, key id 0), payload, room for the MIC.
Bytes ProtectedMpdu(size_t length)
{
    const Bytes frame = DataFrame(length);
    Bytes mpdu;
    mpdu.reserve(frame.size() + kCcmpHeader + kMic);
    mpdu.assign(frame.begin(), frame.begin() + bench::kCcmpMacHeader);
    mpdu[1] |= 0x40;
    const UCHAR ccmp[kCcmpHeader] = {1, 0, 0, 0x20, 0, 0, 0, 0};
    mpdu.insert(mpdu.end(), ccmp, ccmp + kCcmpHeader);
    mpdu.insert(mpdu.end(), frame.begin() + bench::kCcmpMacHeader, frame.end());
    mpdu.resize(mpdu.size() + kMic);
    return mpdu;
}

// One batch through the miniport and back. Every NBL must come back with
// success, and the device must get one message per NBL of the length of the
// frame in the clear, or enciphered under CCMP; the completion records are
// dropped each round.
void SendBatches(benchmark::State &state, bool ccmp)
{
    Bench &b = TheBench();
    if (ccmp) {
        b.Protect();
    }
    const size_t length = size_t(state.range(0));
    std::vector<PNET_BUFFER_LIST> &nbls = b.Nbls(length);
    const size_t messageLength = Message(ccmp ? ProtectedMpdu(length) : DataFrame(length)).size();
    sim::TrafficSummary before = b.device->Summary();
    for (auto _ : state) {
        for (size_t i = 0; i < nbls.size(); i++) {
            NET_BUFFER_LIST_NEXT_NBL(nbls[i]) = i + 1 < nbls.size() ? nbls[i + 1] : nullptr;
        }
        b.adapter->Send(nbls.front(), 0);
        if (!b.adapter->WaitSendsComplete()) {
            state.SkipWithError("sends did not complete");
            break;
        }
        for (PNET_BUFFER_LIST nbl : nbls) {
            if (NET_BUFFER_LIST_STATUS(nbl) != NDIS_STATUS_SUCCESS) {
                state.SkipWithError("a send failed");
                break;
            }
        }
        ndis::ClearEvents();
    }
    sim::TrafficSummary after = b.device->Summary();
    const uint64_t messages = after.messages[sim::kMessageFrame] - before.messages[sim::kMessageFrame];
    const uint64_t bytes = after.bulkOut[b.out2].bytes - before.bulkOut[b.out2].bytes;
    if (messages != state.iterations() * kBatch || bytes != messages * messageLength) {
        state.SkipWithError("the device did not get one message of the expected length per NBL");
    }
    Count(state, length);
}

void DriverClear(benchmark::State &state) { SendBatches(state, false); }
void DriverCcmp(benchmark::State &state) { SendBatches(state, true); }

// The same messages written straight to the model.
void ModelClear(benchmark::State &state)
{
    Bench &b = TheBench();
    const size_t length = size_t(state.range(0));
    const Bytes message = Message(DataFrame(length));
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) {
            if (b.device->BulkOut(b.out2, message.data(), message.size()).status != sim::TransferStatus::Success) {
                state.SkipWithError("the model refused the message");
                break;
            }
        }
    }
    Count(state, length);
}

// Seals one MPDU in place (the next PN, the payload, the MIC); false when
// OpenSSL refused.
bool SealInPlace(EVP_CIPHER_CTX *ctx, UCHAR *mpdu, size_t mpduLength, const Bytes &plain, uint64_t pn)
{
    UCHAR *ccmp = mpdu + bench::kCcmpMacHeader;
    ccmp[0] = UCHAR(pn);
    ccmp[1] = UCHAR(pn >> 8);
    for (int i = 0; i < 4; i++) {
        ccmp[4 + i] = UCHAR(pn >> (16 + 8 * i));
    }
    UCHAR nonce[13];
    UCHAR aad[22];
    bench::CcmpNonceAndAad(mpdu, nonce, aad);
    const size_t payload = mpduLength - bench::kCcmpMacHeader - kCcmpHeader - kMic;
    return bench::CcmpSeal(ctx, nonce, aad, plain.data() + bench::kCcmpMacHeader, payload,
                           ccmp + kCcmpHeader, ccmp + kCcmpHeader + payload);
}

// OpenSSL seals each MPDU inside its message, which then goes straight to
// the model when `write`; without, the sealing alone.
void SealEach(benchmark::State &state, bool write)
{
    Bench &b = TheBench();
    const size_t length = size_t(state.range(0));
    const Bytes plain = DataFrame(length);
    const Bytes mpdu = ProtectedMpdu(length);
    Bytes message = Message(mpdu);
    EVP_CIPHER_CTX *ctx = bench::CcmpKeyedOnce(kTemporalKey, true);
    uint64_t pn = 1;
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; i++) {
            if (!SealInPlace(ctx, message.data() + sizeof(TX_FRAME_HEADER), mpdu.size(), plain, pn++) ||
                (write &&
                 b.device->BulkOut(b.out2, message.data(), message.size()).status != sim::TransferStatus::Success)) {
                state.SkipWithError("the reference failed");
                break;
            }
        }
        benchmark::DoNotOptimize(message.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    Count(state, length);
}

void ModelCcmp(benchmark::State &state) { SealEach(state, true); }
void SealAlone(benchmark::State &state) { SealEach(state, false); }

// Runs in this order: every clear pair, then every CCMP pair (the key stays
// once installed), then the sealing alone.
constexpr int kRepetitions = 3;
#define SEND_BENCH(fn) BENCHMARK(fn)->Arg(64)->Arg(512)->Arg(1500)->Repetitions(kRepetitions)->UseRealTime()
SEND_BENCH(DriverClear);
SEND_BENCH(ModelClear);
SEND_BENCH(DriverCcmp);
SEND_BENCH(ModelCcmp);
BENCHMARK(SealAlone)->Arg(1500)->Repetitions(kRepetitions)->UseRealTime();

// Keeps the median frames per second of each run name ("DriverClear/64").
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                auto it = run.counters.find("items_per_second");
                if (it != run.counters.end()) {
                    medians[run.run_name.function_name + "/" + run.run_name.args] = it->second.value;
                }
            }
        }
    }
    std::map<std::string, double> medians;
};

void PrintRatio(const RatioReporter &r, const std::string &driver, const std::string &reference)
{
    auto d = r.medians.find(driver);
    auto ref = r.medians.find(reference);
    if (d == r.medians.end() || ref == r.medians.end() || ref->second == 0) {
        std::printf("%-18s / %-18s: not measured\n", driver.c_str(), reference.c_str());
        return;
    }
    const double ratio = d->second / ref->second;
    std::printf("%-18s / %-18s: %10.0f / %10.0f frames/s = %.3f%s\n", driver.c_str(), reference.c_str(), d->second,
                ref->second, ratio, ratio >= 0.7 ? "" : "  (below 0.7)");
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratios, medians of %d repetitions (target >= 0.7):\n", kRepetitions);
    for (const char *size : {"/64", "/512", "/1500"}) {
        PrintRatio(reporter, std::string("DriverClear") + size, std::string("ModelClear") + size);
    }
    for (const char *size : {"/64", "/512", "/1500"}) {
        PrintRatio(reporter, std::string("DriverCcmp") + size, std::string("ModelCcmp") + size);
    }
    PrintRatio(reporter, "DriverCcmp/1500", "SealAlone/1500");
    if (theBench) {
        theBench->Close();
        theBench.reset();
    }
    benchmark::Shutdown();
    return 0;
}
