// The receive path on the real clock, end to end: bulk-IN reads queued on
// the device model of a KN adapter brought up through the test host go
// through the framework stand-in's continuous reader (several reads in
// flight) to the driver's read handler and receive engine (validation,
// software CCMP through the CNG provider, slot matching, reassembly), up
// through the proxy to port 0, whose receive path builds one NBL per MSDU
// and indicates it; the test host's receive handler gives every NBL back
// inside the indication, and the return goes down again to the receive
// pool. Frames and bytes per second for MPDUs of 64, 512 and 1,500 bytes, in
// the clear and under CCMP.
//
// The reference, timed in the same run and turn about with the driver in
// every iteration (on a second device model, so that both meet the same
// load on the machine): the same reads through the same reader to a
// completion that only gives them back, and for CCMP opens each MPDU with
// OpenSSL's AES-128-CCM (keyed once, the nonce set per MPDU). At the end the
// driver's rate over the reference's is printed per case: the medians over
// the case's iterations of both rates and of the ratio of the two measured
// in the same iteration.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>
#include <tavro_platform/wdf_loader.h>
#include <wdfusb.h>

#include "bench/ccmp_reference.h"
#include "device/ccmp.h"
#include "device/usb_protocol.h"
#include "host/host.h"
#include "host/sim_usb.h"
#include "sim/air/device_node.h"
#include "sim/device/usb_device.h"
#include "sim/peers/access_point.h"
#include "sim/device/wire.h"

namespace {

namespace plat = tavro::plat;
namespace sim = tavro::sim;
using Bytes = std::vector<UCHAR>;

constexpr size_t kBatch = 512;    // reads queued per iteration
constexpr UCHAR kBulkIn1 = 1;     // bulk IN 1's index among the configured pipes
const UCHAR kAp[6] = {0x50, 0x30, 0xf1, 0x84, 0x44, 0x08};
const UCHAR kTk[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                       0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
const sim::MacAddress kOwn = sim::DeviceConfig{}.macAddress;

std::atomic<uint64_t> gReferenceDone{0};  // reads the reference's completion gave back
std::atomic<uint64_t> gDriverDone{0};     // NBLs the driver indicated (each given back inside)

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
    // An IPv4 MSDU behind LLC/SNAP, as the station's data filter wants.
    Bytes payload(payloadLength);
    const UCHAR llcSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x08, 0x00};
    for (size_t i = 0; i < payload.size(); i++) {
        payload[i] = i < sizeof(llcSnap) ? llcSnap[i] : UCHAR(i * 13 + pn);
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

void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "receive_bench: %s\n", what);
        std::exit(1);
    }
}

// Counts the NBLs the driver indicates; the last one of a batch wakes the
// bench. Runs on the indicating processor, no stand-in lock held.
std::atomic<uint64_t> gDriverTarget{0};

void CountIndication(const tavro::ndis::EventRecord &record)
{
    if (std::holds_alternative<tavro::ndis::ReceiveEvent>(record.event) &&
        gDriverDone.fetch_add(1, std::memory_order_acq_rel) + 1 >= gDriverTarget.load(std::memory_order_acquire)) {
        plat::SchedulerNotify();
    }
}

// Two devices, so that the two paths run turn about in each iteration and
// meet the same load on the machine: the reference's reader on one, the
// driver's adapter on the other.
class Rig {
public:
    static Rig &Get()
    {
        static Rig *rig = new Rig;
        return *rig;
    }

    // Slot 1 under RSNA-PSK with kAp's pairwise key, its replay counter
    // back at 0 (installed again); in the clear the station's open system
    // set at start stays.
    void Security(bool ccmp)
    {
        if (ccmp) {
            Check(installKey_(adapter_->Context(), kAp, kTk) == NDIS_STATUS_SUCCESS, "the pairwise key was refused");
        }
    }

    // Queues the batch on one side and waits until all of it was given
    // back (the driver's: indicated, each NBL returned inside its
    // indication); returns the seconds it took.
    double Run(bool driver, const std::vector<Bytes> &reads)
    {
        std::atomic<uint64_t> &done = driver ? gDriverDone : gReferenceDone;
        sim::UsbDevice &device = driver ? *device_ : *reference_.device;
        const uint64_t target = done.load() + reads.size();
        gDriverTarget = driver ? target : UINT64_MAX;
        const auto start = std::chrono::steady_clock::now();
        for (const Bytes &read : reads) {
            device.InjectRead(read);
        }
        Check(plat::SchedulerWait("the batch given back", [&done, target] { return done.load() >= target; },
                                  kBatchTimeout100ns),
              driver ? "the driver did not indicate every frame" : "the reference did not take every read");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // Drops the NDIS stand-in's record of the indications (it grows with
    // every NBL).
    void ClearRecord() { tavro::ndis::ClearEvents(); }

    // Halts the adapter and unloads the module.
    void Close()
    {
        tavro::ndis::SetEventListener(nullptr);
        ap_.reset();
        host_->Unload();
        node_.reset();
    }

private:
    static constexpr int64_t kBatchTimeout100ns = 30LL * 10000000;
    static constexpr int64_t kConnectPoll100ns = 100LL * 10000;  // 100 ms
    static constexpr int kConnectPolls = 600;

    Rig()
    {
        plat::PlatformStart(plat::ClockMode::Real, 4);
        plat::VerifierSetMode(plat::VerifierMode::Record);
        StartDriver();
        StartReference();
    }

    // The KN module copy of the send bench (it carries the key hook), an
    // adapter on its own device model, up and running, port 0 under open
    // system without ciphers; every received NBL comes back inside its
    // indication.
    void StartDriver()
    {
        host_ = std::make_unique<tavro::host::Host>();
        Check(host_->Load(TAVRO_BENCH_MODULE) == STATUS_SUCCESS, "the module did not load");
        std::optional<sim::DeviceConfig> config = host_->DeviceConfigForBuild();
        Check(config.has_value(), "no device model for the module");
        config->recordLimit = 0;
        device_ = std::make_shared<sim::UsbDevice>(std::move(*config));
        adapter_ = &host_->AddAdapter(tavro::ndis::AdapterOptions{}, device_);
        Check(adapter_->Initialize() == NDIS_STATUS_SUCCESS && adapter_->Restart() == NDIS_STATUS_SUCCESS,
              "the adapter did not come up");
        for (const auto &[oid, algorithm] : {std::pair<NDIS_OID, UCHAR>{OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, 1},
                                             {OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, 0},
                                             {OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, 0}}) {
            const std::vector<UCHAR> list = {0x80, 1, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, algorithm, 0, 0, 0};
            Check(host_->Set(*adapter_, oid, list).result.status == NDIS_STATUS_SUCCESS, "open system was refused");
        }
        void *module = dlopen(TAVRO_BENCH_MODULE, RTLD_NOW | RTLD_NOLOAD);
        installKey_ = module != nullptr ? reinterpret_cast<InstallKey>(dlsym(module, "SendBenchInstallPairwiseKey"))
                                        : nullptr;
        Check(installKey_ != nullptr, "the module has no key hook");
        dlclose(module);
        ConnectStation();
        adapter_->SetReturnReceivesAtOnce(true);
        // The bytes of each indication are nobody's concern here.
        tavro::ndis::SetReceiveDataRecorded(false);
        tavro::ndis::SetEventListener(CountIndication);
    }

    // The station takes data only from the BSS it is associated with: port 0
    // connects (open system, no cipher) to kAp, an AP beaconing on the
    // device's channel, as the OS would. Waits on the real clock.
    void ConnectStation()
    {
        sim::ApConfig config;
        config.ssid = "tavro-bench";
        std::copy(kAp, kAp + 6, config.bssid.begin());
        node_ = std::make_unique<sim::DeviceNode>(host_->Air(), *device_, "adapter0");
        ap_ = std::make_unique<sim::AccessPoint>(host_->Air(), config, "ap");

        DOT11_SSID_LIST ssids{};
        ssids.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_SSID_LIST_REVISION_1, USHORT(sizeof(DOT11_SSID_LIST))};
        ssids.uNumOfEntries = ssids.uTotalNumOfEntries = 1;
        ssids.SSIDs[0].uSSIDLength = ULONG(config.ssid.size());
        std::memcpy(ssids.SSIDs[0].ucSSID, config.ssid.data(), config.ssid.size());
        std::vector<UCHAR> list(sizeof(ssids));
        std::memcpy(list.data(), &ssids, sizeof(ssids));
        Check(host_->Set(*adapter_, OID_DOT11_DESIRED_SSID_LIST, list).result.status == NDIS_STATUS_SUCCESS,
              "the SSID was refused");
        // The OS connects once the AP's beacons put it in the BSS list (one
        // beacon in eleven passes the driver's thinning).
        bool listed = false;
        for (int i = 0; i < kConnectPolls && !listed; i++) {
            (VOID)plat::SchedulerWait("the AP's beacons", [] { return false; }, kConnectPoll100ns);
            const tavro::host::OidReply bss = host_->Method(*adapter_, OID_DOT11_ENUM_BSS_LIST, 0, {}, 16384);
            listed = std::search(bss.data.begin(), bss.data.end(), kAp, kAp + 6) != bss.data.end();
        }
        Check(listed, "the AP is not in the BSS list");
        Check(host_->Set(*adapter_, OID_DOT11_CONNECT_REQUEST, {}).result.status == NDIS_STATUS_SUCCESS,
              "the connect request was refused");
        for (int i = 0; i < kConnectPolls; i++) {
            for (const tavro::host::EventRecord &r : tavro::ndis::Events()) {
                const auto *e = std::get_if<tavro::ndis::StatusIndicationEvent>(&r.event);
                if (e != nullptr && e->statusCode == NDIS_STATUS_DOT11_CONNECTION_COMPLETION &&
                    e->buffer.size() >= 8) {
                    ULONG status;
                    std::memcpy(&status, e->buffer.data() + 4, sizeof(status));
                    Check(status == DOT11_ASSOC_STATUS_SUCCESS, "the station did not connect");
                    tavro::ndis::ClearEvents();
                    return;
                }
            }
            (VOID)plat::SchedulerWait("the connection", [] { return false; }, kConnectPoll100ns);
        }
        Check(false, "no connection completion");
    }

    // The reference's own driver object, device and framework USB target,
    // bulk IN 1's continuous reader completing into ReferenceComplete.
    void StartReference()
    {
        Check(WdfVersionBind(&driverObject_, &path_, &bind_) == STATUS_SUCCESS, "WdfVersionBind failed");
        WDF_DRIVER_CONFIG driverConfig;
        WDF_DRIVER_CONFIG_INIT(&driverConfig, nullptr);
        driverConfig.DriverInitFlags = WdfDriverInitNoDispatchOverride;
        Check(WdfDriverCreate(&driverObject_, &path_, WDF_NO_OBJECT_ATTRIBUTES, &driverConfig, &driver_) ==
                  STATUS_SUCCESS,
              "WdfDriverCreate failed");
        Side &side = reference_;
        side.device = std::make_shared<sim::UsbDevice>(sim::DeviceConfig{});
        side.adapter = std::make_unique<tavro::ndis::MiniportAdapter>(nullptr, tavro::ndis::AdapterOptions{});
        side.adapter->AttachUsbDevice(tavro::host::MakeUsbLink(side.device));
        Check(WdfDeviceMiniportCreate(driver_, WDF_NO_OBJECT_ATTRIBUTES, side.adapter->Fdo(), side.adapter->NextDevice(),
                                      side.adapter->Pdo(), &side.wdfDevice) == STATUS_SUCCESS,
              "WdfDeviceMiniportCreate failed");
        WDF_USB_DEVICE_CREATE_CONFIG usbConfig;
        WDF_USB_DEVICE_CREATE_CONFIG_INIT(&usbConfig, USBD_CLIENT_CONTRACT_VERSION_602);
        Check(WdfUsbTargetDeviceCreateWithParameters(side.wdfDevice, &usbConfig, WDF_NO_OBJECT_ATTRIBUTES,
                                                     &side.usb) == STATUS_SUCCESS,
              "the reference's USB target failed");
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
        Check(WdfUsbTargetDeviceSelectConfig(side.usb, WDF_NO_OBJECT_ATTRIBUTES, &params) == STATUS_SUCCESS,
              "the reference's configuration failed");
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(params.Types.SingleInterface.ConfiguredUsbInterface,
                                                           kBulkIn1, nullptr);
        WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
        WDF_USB_CONTINUOUS_READER_CONFIG config;
        WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, ReferenceComplete, nullptr, RX_READ_SIZE);
        Check(WdfUsbTargetPipeConfigContinuousReader(pipe, &config) == STATUS_SUCCESS &&
                  WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(pipe)) == STATUS_SUCCESS,
              "the reference's reader did not start");
    }

    // One device model behind the framework's USB target, without a driver.
    struct Side {
        std::shared_ptr<sim::UsbDevice> device;
        std::unique_ptr<tavro::ndis::MiniportAdapter> adapter;
        WDFDEVICE wdfDevice = nullptr;
        WDFUSBDEVICE usb = nullptr;
    };
    using InstallKey = NDIS_STATUS (*)(NDIS_HANDLE, const UCHAR *, const UCHAR *);

    std::unique_ptr<tavro::host::Host> host_;
    std::shared_ptr<sim::UsbDevice> device_;  // the driver's
    tavro::ndis::MiniportAdapter *adapter_ = nullptr;
    std::unique_ptr<sim::DeviceNode> node_;  // the driver's device on the host's air
    std::unique_ptr<sim::AccessPoint> ap_;   // kAp, which port 0 is associated with
    InstallKey installKey_ = nullptr;
    DRIVER_OBJECT driverObject_{};
    UNICODE_STRING path_ = RTL_CONSTANT_STRING(u"\\Registry\\receive-bench");
    WDF_BIND_INFO bind_ = {sizeof(WDF_BIND_INFO), "KmdfLibrary", {1, 11, 0}, WDF_BIND_UNBIND_AT_MINIPORT_UNLOAD, nullptr};
    WDFDRIVER driver_ = nullptr;
    Side reference_;
};

// Each case's figures, by MPDU size and CCMP: the medians over its
// iterations of the frames per second of both paths and of their ratio.
struct Rates {
    double driver;
    double reference;
    double ratio;
};
std::map<std::pair<int64_t, bool>, Rates> gRates;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_Receive(benchmark::State &state)
{
    const int64_t mpdu = state.range(0);
    const bool ccmp = state.range(1) != 0;
    Rig &rig = Rig::Get();
    gReferenceOpens = ccmp;
    const std::vector<Bytes> reads = Reads(size_t(mpdu), ccmp);
    // Per iteration: both paths' rates over the same batch, measured turn
    // about under the same load on the machine.
    std::vector<double> driverRates;
    std::vector<double> referenceRates;
    std::vector<double> ratios;
    bool driverFirst = false;
    for (auto _ : state) {
        state.PauseTiming();
        rig.Security(ccmp);  // the PNs start again at 1
        rig.ClearRecord();
        state.ResumeTiming();
        // Turn about, so that neither path always runs first.
        driverFirst = !driverFirst;
        double driverSeconds = 0;
        double referenceSeconds = 0;
        for (bool driver : {driverFirst, !driverFirst}) {
            (driver ? driverSeconds : referenceSeconds) = rig.Run(driver, reads);
        }
        driverRates.push_back(double(reads.size()) / driverSeconds);
        referenceRates.push_back(double(reads.size()) / referenceSeconds);
        ratios.push_back(referenceSeconds / driverSeconds);
    }
    // Medians: a burst of load on the shared machine moves one iteration,
    // not the figure.
    const double driverRate = Median(driverRates);
    const double referenceRate = Median(referenceRates);
    const double ratio = Median(ratios);
    state.counters["frames/s"] = driverRate;
    state.counters["bytes/s"] = driverRate * double(mpdu);
    state.counters["ref frames/s"] = referenceRate;
    state.counters["ratio"] = ratio;
    gRates[{mpdu, ccmp}] = {driverRate, referenceRate, ratio};
}

void Cases(benchmark::internal::Benchmark *b)
{
    for (int64_t ccmp : {0, 1}) {
        for (int64_t mpdu : {64, 512, 1500}) {
            b->Args({mpdu, ccmp});
        }
    }
    // Enough iterations for the medians to mean something.
    b->ArgNames({"mpdu", "ccmp"})->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Receive)->Apply(Cases);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nDriver over reference, frames per second:\n");
    for (const auto &[which, rates] : gRates) {
        std::printf("  %4lld bytes %-5s driver %10.0f/s (%7.1f MB/s)  reference %10.0f/s  ratio %.2f\n",
                    (long long)which.first, which.second ? "CCMP" : "clear", rates.driver,
                    rates.driver * double(which.first) / 1e6, rates.reference, rates.ratio);
    }
    if (gReferenceRefused.load() != 0) {
        std::printf("reference: %llu MPDUs failed to open\n", (unsigned long long)gReferenceRefused.load());
    }
    Rig::Get().Close();
    benchmark::Shutdown();
    return 0;
}
