// The receive path on the real clock: bulk-IN reads queued on the device
// model go through the framework stand-in's continuous reader (several
// reads in flight) to the driver's read handler and receive engine
// (validation, software CCMP through the CNG provider, slot matching,
// reassembly, indication); the proxy's receive entry is replaced by one that
// gives every indication back at once, as the NDIS stand-in does when it
// returns NBLs inside the indication. Frames and bytes per second for MPDUs
// of 64, 512 and 1,500 bytes, in the clear and under CCMP.
//
// The reference, timed in the same run and turn about with the driver in
// every iteration (on a second device model, so that both meet the same
// load on the machine): the same reads through the same reader to a
// completion that only gives them back, and for CCMP opens each MPDU with
// OpenSSL's AES-128-CCM (keyed once, the nonce set per MPDU). At the end the
// driver's rate over the reference's is printed per case.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>
#include <tavro_platform/wdf_loader.h>
#include <wdfusb.h>

#include "bench/ccmp_reference.h"
#include "device/ccmp.h"
#include "device/device.h"
#include "device/keys.h"
#include "device/mac_slot.h"
#include "device/rx.h"
#include "device/usb_link.h"
#include "device/usb_protocol.h"
#include "driver/pool_tags.h"
#include "host/sim_usb.h"
#include "sim/device/usb_device.h"
#include "sim/device/wire.h"

namespace {

namespace plat = tavro::plat;
namespace sim = tavro::sim;
using Bytes = std::vector<UCHAR>;

constexpr size_t kBatch = 512;    // reads queued per iteration
constexpr UCHAR kBulkIn1 = 1;     // bulk IN 1's index among the configured pipes
constexpr ULONG kBuffers = 256;   // receive descriptors
const UCHAR kAp[6] = {0x50, 0x30, 0xf1, 0x84, 0x44, 0x08};
const UCHAR kTk[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                       0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
const sim::MacAddress kOwn = sim::DeviceConfig{}.macAddress;

std::atomic<uint64_t> gReferenceDone{0};  // reads the reference's completion gave back
std::atomic<uint64_t> gDriverDone{0};     // indications the driver handed up (all given back)

// ---- Frames --------------------------------------------------------------------------

// A From-DS data frame of `mpdu` bytes on the air from kAp to the device,
// sealed under kTk with `pn` when `ccmp`.
Bytes Mpdu(size_t mpdu, bool ccmp, uint64_t pn)
{
    Bytes header = {0x08, 0x02, 0, 0};
    header.insert(header.end(), kOwn.begin(), kOwn.end());
    header.insert(header.end(), kAp, kAp + 6);
    header.insert(header.end(), kAp, kAp + 6);
    header.push_back(UCHAR(pn << 4));
    header.push_back(UCHAR(pn >> 4));
    const size_t payloadLength = mpdu - header.size() - (ccmp ? CCMP_HEADER_LENGTH + CCMP_MIC_LENGTH : 0);
    Bytes payload(payloadLength);
    for (size_t i = 0; i < payload.size(); i++) {
        payload[i] = UCHAR(i * 13 + pn);
    }
    if (!ccmp) {
        header.insert(header.end(), payload.begin(), payload.end());
        return header;
    }
    header[1] |= 0x40;
    const UCHAR ccmpHeader[8] = {UCHAR(pn), UCHAR(pn >> 8), 0, 0x20, UCHAR(pn >> 16), UCHAR(pn >> 24), 0, 0};
    header.insert(header.end(), ccmpHeader, ccmpHeader + 8);
    UCHAR nonce[13];
    UCHAR aad[22];
    tavro::bench::CcmpNonceAndAad(header.data(), nonce, aad);
    Bytes sealed(payload.size() + CCMP_MIC_LENGTH);
    EVP_CIPHER_CTX *ctx = tavro::bench::CcmpKeyedOnce(kTk, true);
    const bool ok = tavro::bench::CcmpSeal(ctx, nonce, aad, payload.data(), payload.size(), sealed.data(),
                                           sealed.data() + payload.size());
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        std::abort();
    }
    header.insert(header.end(), sealed.begin(), sealed.end());
    return header;
}

// One batch of reads: receive header, MPDU, FCS; PNs 1 .. kBatch.
std::vector<Bytes> Reads(size_t mpdu, bool ccmp)
{
    std::vector<Bytes> reads;
    for (size_t i = 0; i < kBatch; i++) {
        sim::RxHeaderFields header;
        header.signal = sim::SignalBytesFromRssi(-40);
        Bytes frame = sim::AppendFcs(Mpdu(mpdu, ccmp, i + 1));
        header.frameLength = uint32_t(frame.size());
        reads.push_back(sim::BuildRxRead(header, frame));
    }
    return reads;
}

// ---- The reference's completion -------------------------------------------------------

// OpenSSL keyed once; the nonce and the MPDU's data set per MPDU.
struct Opener {
    Opener() : ctx(tavro::bench::CcmpKeyedOnce(kTk, false)) {}
    ~Opener() { EVP_CIPHER_CTX_free(ctx); }
    bool Open(const UCHAR *mpdu, size_t length)
    {
        if (length < tavro::bench::kCcmpMacHeader + CCMP_HEADER_LENGTH + CCMP_MIC_LENGTH) {
            return false;
        }
        const size_t payload = length - tavro::bench::kCcmpMacHeader - CCMP_HEADER_LENGTH - CCMP_MIC_LENGTH;
        const UCHAR *body = mpdu + tavro::bench::kCcmpMacHeader + CCMP_HEADER_LENGTH;
        UCHAR nonce[13];
        UCHAR aad[22];
        tavro::bench::CcmpNonceAndAad(mpdu, nonce, aad);
        out.resize(payload + 1);
        return tavro::bench::CcmpOpen(ctx, nonce, aad, body, payload, body + payload, out.data());
    }
    EVP_CIPHER_CTX *ctx;
    Bytes out;
};

std::atomic<bool> gReferenceOpens{false};
std::atomic<uint64_t> gReferenceRefused{0};

VOID ReferenceComplete(WDFUSBPIPE, WDFMEMORY Buffer, size_t NumBytesTransferred, WDFCONTEXT)
{
    // Each processor opens with its own context.
    thread_local Opener opener;
    if (gReferenceOpens.load(std::memory_order_relaxed)) {
        const UCHAR *read = static_cast<const UCHAR *>(WdfMemoryGetBuffer(Buffer, nullptr));
        if (NumBytesTransferred < sizeof(RX_FRAME_HEADER) + 4 ||
            !opener.Open(read + sizeof(RX_FRAME_HEADER), NumBytesTransferred - sizeof(RX_FRAME_HEADER) - 4)) {
            gReferenceRefused++;
        }
    }
    gReferenceDone.fetch_add(1, std::memory_order_release);
}

// ---- The rig ----------------------------------------------------------------------------

// One device model behind its own adapter and the framework's USB target.
struct Side {
    std::shared_ptr<sim::UsbDevice> device;
    std::unique_ptr<tavro::ndis::MiniportAdapter> adapter;
    WDFDEVICE wdfDevice = nullptr;
    WDFUSBDEVICE usb = nullptr;
};

void Check(bool ok)
{
    if (!ok) {
        std::fprintf(stderr, "receive_bench: set-up failed\n");
        std::abort();
    }
}

// Two devices, so that the two paths run turn about in each iteration and
// meet the same load on the machine: the reference's reader on one, the
// driver's receive engine on the other.
class Rig {
public:
    static Rig &Get()
    {
        static Rig rig;
        return rig;
    }

    // Slot 1 under RSNA-PSK with kAp's pairwise key, its replay counter
    // back at 0; or open system in the clear.
    void Security(bool ccmp)
    {
        if (!ccmp) {
            Check(MacSlotSetAuthAlgorithm(station_, DOT11_AUTH_ALGO_80211_OPEN, TRUE) == NDIS_STATUS_SUCCESS);
            MacSlotSetCipher(station_, TRUE, DOT11_CIPHER_ALGO_NONE, TRUE);
            MacSlotSetCipher(station_, FALSE, DOT11_CIPHER_ALGO_NONE, TRUE);
            return;
        }
        Check(MacSlotSetAuthAlgorithm(station_, DOT11_AUTH_ALGO_RSNA_PSK, TRUE) == NDIS_STATUS_SUCCESS);
        MacSlotSetCipher(station_, TRUE, DOT11_CIPHER_ALGO_CCMP, TRUE);
        MacSlotSetCipher(station_, FALSE, DOT11_CIPHER_ALGO_CCMP, TRUE);
        Bytes material(12, 0);
        material[8] = 16;
        material.insert(material.end(), kTk, kTk + 16);
        Check(MacSlotSetKeyMappingKey(station_, kAp, DOT11_DIR_BOTH, FALSE, DOT11_CIPHER_ALGO_CCMP,
                                      ULONG(material.size()), material.data(), TRUE) == NDIS_STATUS_SUCCESS);
    }

    // Queues the batch on one side and waits until all of it was given
    // back; returns the seconds it took.
    double Run(bool driver, const std::vector<Bytes> &reads)
    {
        std::atomic<uint64_t> &done = driver ? gDriverDone : gReferenceDone;
        Side &side = driver ? engine_ : reference_;
        const uint64_t target = done.load() + reads.size();
        const auto start = std::chrono::steady_clock::now();
        for (const Bytes &read : reads) {
            side.device->InjectRead(read);
        }
        plat::SchedulerWait("the batch given back", [&done, target] { return done.load() >= target; });
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    PDEVICE_CONTEXT Context() { return context_.get(); }

private:
    Rig()
    {
        plat::PlatformStart(plat::ClockMode::Real, 4);
        plat::VerifierSetMode(plat::VerifierMode::Record);
        tavro::ndis::SetVersion(NDIS_RUNTIME_VERSION_620);
        Check(WdfVersionBind(&driverObject_, &path_, &bind_) == STATUS_SUCCESS);
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, nullptr);
        config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
        Check(WdfDriverCreate(&driverObject_, &path_, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_) == STATUS_SUCCESS);
        Attach(reference_);
        Attach(engine_);
        StartReference();
        StartDriver();
    }

    void Attach(Side &side)
    {
        side.device = std::make_shared<sim::UsbDevice>(sim::DeviceConfig{});
        side.adapter = std::make_unique<tavro::ndis::MiniportAdapter>(nullptr, tavro::ndis::AdapterOptions{});
        side.adapter->AttachUsbDevice(tavro::host::MakeUsbLink(side.device));
        Check(WdfDeviceMiniportCreate(driver_, WDF_NO_OBJECT_ATTRIBUTES, side.adapter->Fdo(), side.adapter->NextDevice(),
                                      side.adapter->Pdo(), &side.wdfDevice) == STATUS_SUCCESS);
        WDF_USB_DEVICE_CREATE_CONFIG usbConfig;
        WDF_USB_DEVICE_CREATE_CONFIG_INIT(&usbConfig, USBD_CLIENT_CONTRACT_VERSION_602);
        Check(WdfUsbTargetDeviceCreateWithParameters(side.wdfDevice, &usbConfig, WDF_NO_OBJECT_ATTRIBUTES, &side.usb) ==
              STATUS_SUCCESS);
    }

    void StartReference()
    {
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
        Check(WdfUsbTargetDeviceSelectConfig(reference_.usb, WDF_NO_OBJECT_ATTRIBUTES, &params) == STATUS_SUCCESS);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(params.Types.SingleInterface.ConfiguredUsbInterface,
                                                           kBulkIn1, nullptr);
        WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
        WDF_USB_CONTINUOUS_READER_CONFIG config;
        WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, ReferenceComplete, nullptr, RX_READ_SIZE);
        Check(WdfUsbTargetPipeConfigContinuousReader(pipe, &config) == STATUS_SUCCESS);
        Check(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipe)) == STATUS_SUCCESS);
    }

    void StartDriver()
    {
        context_ = std::make_unique<DEVICE_CONTEXT>();
        std::memset(context_.get(), 0, sizeof(DEVICE_CONTEXT));
        PDEVICE_CONTEXT d = context_.get();
        KeInitializeSpinLock(&d->Lock);
        std::memcpy(d->MacAddress, kOwn.data(), 6);
        d->UsbLink.UsbDevice = engine_.usb;
        d->UsbLink.Device = d;
        d->RegistrySettings.ReceiveBuffers = kBuffers;
        d->RegistrySettings.NumRxBuffersLowerBase = kBuffers;
        d->ReassemblyLifetime = DEVICE_REASSEMBLY_LIFETIME;
        d->gRxEnabled = 1;
        Check(CcmpOpenProvider(d) == STATUS_SUCCESS);
        Check(UsbLinkSelectConfiguration(&d->UsbLink) == STATUS_SUCCESS);
        for (ULONG i = 0; i < 2; i++) {
            PMAC_SLOT slot = nullptr;
            Check(MacSlotClaim(d, &slot, reinterpret_cast<PHW_PROXY>(uintptr_t(0x1000 + 0x100 * i)), i) ==
                  NDIS_STATUS_SUCCESS);
        }
        station_ = &d->MacSlots[1];
        Check(RxStart(d) == NDIS_STATUS_SUCCESS);
    }

    DRIVER_OBJECT driverObject_{};
    UNICODE_STRING path_ = RTL_CONSTANT_STRING(u"\\Registry\\receive-bench");
    WDF_BIND_INFO bind_ = {sizeof(WDF_BIND_INFO), "KmdfLibrary", {1, 11, 0}, WDF_BIND_UNBIND_AT_MINIPORT_UNLOAD, nullptr};
    WDFDRIVER driver_ = nullptr;
    Side reference_;
    Side engine_;  // the driver's
    std::unique_ptr<DEVICE_CONTEXT> context_;
    PMAC_SLOT station_ = nullptr;
};

// Frames per second of each case, by MPDU size and CCMP: driver, reference.
std::map<std::pair<int64_t, bool>, std::pair<double, double>> gRates;

void BM_Receive(benchmark::State &state)
{
    const int64_t mpdu = state.range(0);
    const bool ccmp = state.range(1) != 0;
    Rig &rig = Rig::Get();
    gReferenceOpens = ccmp;
    const std::vector<Bytes> reads = Reads(size_t(mpdu), ccmp);
    double driverSeconds = 0;
    double referenceSeconds = 0;
    uint64_t frames = 0;
    bool driverFirst = false;
    for (auto _ : state) {
        state.PauseTiming();
        rig.Security(ccmp);  // the PNs start again at 1
        state.ResumeTiming();
        // Turn about, so that neither path always runs first.
        driverFirst = !driverFirst;
        for (bool driver : {driverFirst, !driverFirst}) {
            (driver ? driverSeconds : referenceSeconds) += rig.Run(driver, reads);
        }
        frames += reads.size();
    }
    const double driverRate = double(frames) / driverSeconds;
    const double referenceRate = double(frames) / referenceSeconds;
    state.counters["frames/s"] = driverRate;
    state.counters["bytes/s"] = driverRate * double(mpdu);
    state.counters["ref frames/s"] = referenceRate;
    state.counters["ratio"] = driverRate / referenceRate;
    gRates[{mpdu, ccmp}] = {driverRate, referenceRate};
}

void Cases(benchmark::internal::Benchmark *b)
{
    for (int64_t ccmp : {0, 1}) {
        for (int64_t mpdu : {64, 512, 1500}) {
            b->Args({mpdu, ccmp});
        }
    }
    b->ArgNames({"mpdu", "ccmp"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Receive)->Apply(Cases);

}  // namespace

// The proxy's receive entry: every indication given back at once.
extern "C" VOID __wrap__Z22ArbiterIndicateReceiveP9_HW_PROXYP14_RX_INDICATIONj(PHW_PROXY Proxy,
                                                                               PRX_INDICATION Indications,
                                                                               ULONG ReceiveFlags)
{
    PDEVICE_CONTEXT d = Rig::Get().Context();
    PMAC_SLOT slot = nullptr;
    for (MAC_SLOT &candidate : d->MacSlots) {
        if (candidate.Proxy == Proxy) {
            slot = &candidate;
        }
    }
    if ((ReceiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) {
        RxReturnIndications(slot, Indications, 1);
    }
    gDriverDone.fetch_add(1, std::memory_order_release);
}

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nDriver over reference, frames per second:\n");
    for (const auto &[which, rates] : gRates) {
        std::printf("  %4lld bytes %-5s driver %10.0f/s (%7.1f MB/s)  reference %10.0f/s  ratio %.2f\n",
                    (long long)which.first, which.second ? "CCMP" : "clear", rates.first,
                    rates.first * double(which.first) / 1e6, rates.second, rates.first / rates.second);
    }
    if (gReferenceRefused.load() != 0) {
        std::printf("reference: %llu MPDUs failed to open\n", (unsigned long long)gReferenceRefused.load());
    }
    benchmark::Shutdown();
    return 0;
}
