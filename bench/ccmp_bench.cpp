// Software CCMP against OpenSSL's AES-128-CCM on the same MPDUs: the
// driver's CcmpEncrypt (a contiguous MPDU in one MDL and the MIC area, in
// place through the CNG provider) and CcmpDecrypt (in place), beside OpenSSL
// sealing and opening the same payload with the same nonce and additional
// data, once keyed per MPDU and once keyed once with only the nonce set per
// MPDU (the reference the driver is held to). Each runs on whole MPDUs of
// 64, 512 and 1,500 bytes (header, CCMP header, payload and MIC) and reports
// MPDU bytes per second; the ratio of a pair is the driver's cost beside
// OpenSSL's.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include <tavro_platform/control.h>
#include <tavro_platform/ndis_host.h>

#include "bench/ccmp_reference.h"
#include "device/ccmp.h"
#include "device/device.h"
#include "device/keys.h"

namespace {

namespace plat = tavro::plat;
using Bytes = std::vector<UCHAR>;

const UCHAR kKey[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                        0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
constexpr size_t kHeader = 24;

// Payload bytes of an MPDU of the given total length.
size_t PayloadOf(int64_t mpdu) { return size_t(mpdu) - kHeader - CCMP_HEADER_LENGTH - CCMP_MIC_LENGTH; }

// One device context with its provider and one CCMP key object, for the
// life of the process.
struct Driver {
    Driver()
    {
        plat::PlatformStart(plat::ClockMode::Real, 1);
        tavro::ndis::SetVersion(NDIS_RUNTIME_VERSION_620);
        device = std::make_unique<DEVICE_CONTEXT>();
        std::memset(device.get(), 0, sizeof(DEVICE_CONTEXT));
        KeInitializeSpinLock(&device->Lock);
        if (CcmpOpenProvider(device.get()) != STATUS_SUCCESS) {
            std::abort();
        }
        std::memset(&key, 0, sizeof(key));
        key.InUse = 1;
        key.Cipher = DOT11_CIPHER_ALGO_CCMP;
        key.Length = 16;
        std::memcpy(key.Key, kKey, 16);
        if (CcmpCreateKeyObject(device.get(), &key) != NDIS_STATUS_SUCCESS) {
            std::abort();
        }
    }
    std::unique_ptr<DEVICE_CONTEXT> device;
    KEY_ENTRY key;
};

Driver &TheDriver()
{
    static Driver driver;
    return driver;
}

// A protected data frame: header, CCMP header (PN 1, key id 0, Extended IV)
// and a payload of the given size.
Bytes Mpdu(size_t payload)
{
    Bytes frame(kHeader + CCMP_HEADER_LENGTH + payload);
    const UCHAR header[kHeader] = {0x08, 0x41, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x50,
                                   0x43, 0x00, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x10, 0x00};
    std::memcpy(frame.data(), header, kHeader);
    UCHAR *ccmp = frame.data() + kHeader;
    ccmp[0] = 1;
    ccmp[3] = CCMP_EXT_IV;
    for (size_t i = 0; i < payload; i++) {
        frame[kHeader + CCMP_HEADER_LENGTH + i] = UCHAR(i * 7);
    }
    return frame;
}

// The nonce and additional data of IEEE 802.11 CCMP for the frames above.
void NonceAndAad(const Bytes &frame, UCHAR nonce[13], UCHAR aad[22])
{
    tavro::bench::CcmpNonceAndAad(frame.data(), nonce, aad);
}

void DriverEncrypt(benchmark::State &state)
{
    Driver &d = TheDriver();
    const size_t payload = PayloadOf(state.range(0));
    Bytes frame = Mpdu(payload);
    UCHAR mic[CCMP_MIC_LENGTH];
    Bytes work(frame.size());
    PMDL first = NdisAllocateMdl(nullptr, work.data(), ULONG(work.size()));
    PMDL last = NdisAllocateMdl(nullptr, mic, sizeof(mic));
    first->Next = last;
    std::memcpy(work.data(), frame.data(), frame.size());
    // Sealing the last round's ciphertext is the same work as sealing plaintext.
    for (auto _ : state) {
        if (CcmpEncrypt(d.device.get(), d.key.KeyHandle, first, 0, ULONG(frame.size() + CCMP_MIC_LENGTH)) !=
            NDIS_STATUS_SUCCESS) {
            state.SkipWithError("CcmpEncrypt failed");
            break;
        }
        benchmark::DoNotOptimize(mic);
    }
    NdisFreeMdl(last);
    NdisFreeMdl(first);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void OpenSslEncrypt(benchmark::State &state)
{
    const size_t payload = PayloadOf(state.range(0));
    Bytes frame = Mpdu(payload);
    UCHAR nonce[13];
    UCHAR aad[22];
    NonceAndAad(frame, nonce, aad);
    Bytes out(payload);
    UCHAR tag[8];
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey, nonce);
        EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(payload));
        EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof(aad));
        EVP_EncryptUpdate(ctx, out.data(), &n, frame.data() + kHeader + CCMP_HEADER_LENGTH, int(payload));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_GET_TAG, 8, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// OpenSSL's AES-128-CCM keyed once: nonce length, tag length and key set
// before the loop, then per MPDU the nonce, the lengths, the data and the tag.
EVP_CIPHER_CTX *KeyedOnce(bool encrypt)
{
    return tavro::bench::CcmpKeyedOnce(kKey, encrypt);
}

void OpenSslKeyedOnceEncrypt(benchmark::State &state)
{
    const size_t payload = PayloadOf(state.range(0));
    Bytes frame = Mpdu(payload);
    UCHAR nonce[13];
    UCHAR aad[22];
    NonceAndAad(frame, nonce, aad);
    Bytes out(payload);
    UCHAR tag[8];
    EVP_CIPHER_CTX *ctx = KeyedOnce(true);
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, nullptr, &n, nullptr, int(payload));
        EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof(aad));
        EVP_EncryptUpdate(ctx, out.data(), &n, frame.data() + kHeader + CCMP_HEADER_LENGTH, int(payload));
        EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_GET_TAG, 8, tag) != 1) {
            state.SkipWithError("OpenSSL gave no tag");
            break;
        }
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The sealed form of the frame, made by the driver itself once.
Bytes Sealed(size_t payload)
{
    Driver &d = TheDriver();
    Bytes frame = Mpdu(payload);
    UCHAR mic[CCMP_MIC_LENGTH];
    PMDL first = NdisAllocateMdl(nullptr, frame.data(), ULONG(frame.size()));
    PMDL last = NdisAllocateMdl(nullptr, mic, sizeof(mic));
    first->Next = last;
    CcmpEncrypt(d.device.get(), d.key.KeyHandle, first, 0, ULONG(frame.size() + CCMP_MIC_LENGTH));
    NdisFreeMdl(last);
    NdisFreeMdl(first);
    frame.insert(frame.end(), mic, mic + CCMP_MIC_LENGTH);
    return frame;
}

void DriverDecrypt(benchmark::State &state)
{
    Driver &d = TheDriver();
    const size_t payload = PayloadOf(state.range(0));
    const Bytes sealed = Sealed(payload);
    Bytes work(sealed.size());
    for (auto _ : state) {
        std::memcpy(work.data(), sealed.data(), sealed.size());
        if (CcmpDecrypt(d.key.KeyHandle, work.data(), ULONG(work.size())) != NDIS_STATUS_SUCCESS) {
            state.SkipWithError("CcmpDecrypt failed");
            break;
        }
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void OpenSslDecrypt(benchmark::State &state)
{
    const size_t payload = PayloadOf(state.range(0));
    const Bytes sealed = Sealed(payload);
    UCHAR nonce[13];
    UCHAR aad[22];
    NonceAndAad(sealed, nonce, aad);
    const UCHAR *body = sealed.data() + kHeader + CCMP_HEADER_LENGTH;
    Bytes out(payload);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int n = 0;
        EVP_DecryptInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, 8, const_cast<UCHAR *>(body + payload));
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, kKey, nonce);
        EVP_DecryptUpdate(ctx, nullptr, &n, nullptr, int(payload));
        EVP_DecryptUpdate(ctx, nullptr, &n, aad, sizeof(aad));
        if (EVP_DecryptUpdate(ctx, out.data(), &n, body, int(payload)) != 1) {
            state.SkipWithError("OpenSSL refused the MIC");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void OpenSslKeyedOnceDecrypt(benchmark::State &state)
{
    const size_t payload = PayloadOf(state.range(0));
    const Bytes sealed = Sealed(payload);
    UCHAR nonce[13];
    UCHAR aad[22];
    NonceAndAad(sealed, nonce, aad);
    const UCHAR *body = sealed.data() + kHeader + CCMP_HEADER_LENGTH;
    Bytes out(payload);
    EVP_CIPHER_CTX *ctx = KeyedOnce(false);
    for (auto _ : state) {
        int n = 0;
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, 8, const_cast<UCHAR *>(body + payload));
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(ctx, nullptr, &n, nullptr, int(payload));
        EVP_DecryptUpdate(ctx, nullptr, &n, aad, sizeof(aad));
        if (EVP_DecryptUpdate(ctx, out.data(), &n, body, int(payload)) != 1) {
            state.SkipWithError("OpenSSL refused the MIC");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(DriverEncrypt)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(OpenSslEncrypt)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(OpenSslKeyedOnceEncrypt)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(DriverDecrypt)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(OpenSslDecrypt)->Arg(64)->Arg(512)->Arg(1500);
BENCHMARK(OpenSslKeyedOnceDecrypt)->Arg(64)->Arg(512)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
