// CNG algorithm providers: opening and closing the AES and RC4 providers,
// and the properties a driver sets and reads (chaining mode, object length).
#include <cstring>
#include <string_view>

#include "cng/cng_internal.h"
#include "tavro_platform/control.h"

namespace tavro::plat::cng {

namespace {

// Opens and closes algorithm handles and answers property calls on them and on keys. A handle is
// the address of a Provider held in the registry's map, and it is live as long as that entry
// exists. Open fills the Provider in privately, tracks it, inserts it under the registry lock and
// then hands the address out; close erases the entry and untracks the address. Set and get resolve
// the handle first, check the IRQL against that object's dispatch flag, and look at the other
// arguments last.
constexpr const char *kProviderKind = "cng.provider";

// The view scans name up to its terminator, so name must not be null; the callers test that first.
// The comparison is case-sensitive.
bool NameIs(LPCWSTR name, std::u16string_view expected) { return std::u16string_view(name) == expected; }

// Properties a provider and its keys share.
NTSTATUS CommonPropertyGet(LPCWSTR property, ChainingMode mode, PUCHAR output, ULONG cbOutput, ULONG *pcbResult)
{
    if (NameIs(property, BCRYPT_BLOCK_LENGTH)) {
        ULONG block = mode == ChainingMode::Stream ? 1 : 16;
        return PropertyWrite(&block, sizeof(block), output, cbOutput, pcbResult);
    }
    if (NameIs(property, BCRYPT_CHAINING_MODE)) {
        std::u16string_view name = ChainingModeName(mode);
        // The size counts the terminator, which the view leaves out: ChainingModeCBC has 15
        // characters, so 16 * 2 = 32 bytes are written.
        return PropertyWrite(name.data(), ULONG((name.size() + 1) * sizeof(char16_t)), output, cbOutput, pcbResult);
    }
    if (NameIs(property, BCRYPT_AUTH_TAG_LENGTH) && mode == ChainingMode::Ccm) {
        // Minimum, maximum and step: tags of 4, 6, 8, 10, 12, 14 or 16 bytes.
        BCRYPT_AUTH_TAG_LENGTHS_STRUCT lengths = {4, 16, 2};
        return PropertyWrite(&lengths, sizeof(lengths), output, cbOutput, pcbResult);
    }
    return STATUS_NOT_SUPPORTED;
}

}  // namespace

}  // namespace tavro::plat::cng

using namespace tavro::plat;
using namespace tavro::plat::cng;

extern "C" {

NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *phAlgorithm, LPCWSTR pszAlgId,
                                            LPCWSTR pszImplementation, ULONG dwFlags)
{
    CheckIrql("BCryptOpenAlgorithmProvider", false);
    NTSTATUS status = STATUS_SUCCESS;
    // An injected failure comes before the argument checks and leaves *phAlgorithm untouched.
    if (InjectedFault("BCryptOpenAlgorithmProvider", &status)) {
        return status;
    }
    if (phAlgorithm == nullptr || pszAlgId == nullptr || (dwFlags & ~ULONG(BCRYPT_PROV_DISPATCH)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *phAlgorithm = nullptr;
    if (pszImplementation != nullptr && !NameIs(pszImplementation, MS_PRIMITIVE_PROVIDER)) {
        return STATUS_NOT_FOUND;
    }
    auto provider = std::make_unique<Provider>();
    // When OpenSSL yields no RC4 cipher, the name falls through to the AES test, fails it and ends
    // as STATUS_NOT_FOUND, like an unknown algorithm. For AES the Provider keeps its initial
    // algorithm and mode.
    if (NameIs(pszAlgId, BCRYPT_RC4_ALGORITHM) && Rc4Algorithm() != nullptr) {
        provider->algorithm = Algorithm::Rc4;
        provider->mode = ChainingMode::Stream;
    } else if (!NameIs(pszAlgId, BCRYPT_AES_ALGORITHM)) {
        return STATUS_NOT_FOUND;
    }
    provider->dispatch = (dwFlags & BCRYPT_PROV_DISPATCH) != 0;
    // Taken before the move below, which empties provider.
    BCRYPT_ALG_HANDLE handle = provider.get();
    std::string name = provider->algorithm == Algorithm::Rc4 ? "RC4 provider" : "AES provider";
    TrackObject(kProviderKind, handle, provider->dispatch ? name + " opened with BCRYPT_PROV_DISPATCH" : name);
    {
        Registry &r = R();
        std::lock_guard<std::mutex> lk(r.mu);
        r.providers.emplace(handle, std::move(provider));
    }
    *phAlgorithm = handle;
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags)
{
    Registry &r = R();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        auto it = r.providers.find(hAlgorithm);
        if (it == r.providers.end()) {
            ReportBadHandle("BCryptCloseAlgorithmProvider", hAlgorithm, "algorithm provider");
            return STATUS_INVALID_HANDLE;
        }
        // Must precede the erase, since the dispatch flag lives in the entry. Non-zero flags leave
        // the provider open.
        CheckIrql("BCryptCloseAlgorithmProvider", it->second->dispatch);
        if (dwFlags != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        r.providers.erase(it);
    }
    UntrackObject(kProviderKind, hAlgorithm);
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput,
                                  ULONG dwFlags)
{
    Registry &r = R();
    std::lock_guard<std::mutex> lk(r.mu);
    HandleKind kind = KindOf(hObject);
    if (kind == HandleKind::None) {
        ReportBadHandle("BCryptSetProperty", hObject, "algorithm provider or key");
        return STATUS_INVALID_HANDLE;
    }
    if (kind == HandleKind::Key) {
        // The stand-in's keys keep the mode of their provider.
        CheckIrql("BCryptSetProperty", r.keys[hObject]->dispatch);
        return STATUS_NOT_SUPPORTED;
    }
    // KindOf found the handle under this same lock, so the subscript finds an entry and doesn't
    // insert an empty one.
    Provider &provider = *r.providers[hObject];
    CheckIrql("BCryptSetProperty", provider.dispatch);
    if (pszProperty == nullptr || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!NameIs(pszProperty, BCRYPT_CHAINING_MODE)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (pbInput == nullptr || cbInput == 0 || cbInput % sizeof(char16_t) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The mode name, with or without its terminator inside cbInput.
    std::u16string value(cbInput / sizeof(char16_t), u'\0');
    memcpy(value.data(), pbInput, cbInput);
    // Cuts at the first null: 32 bytes of ChainingModeCCM with its terminator give 16 units, cut
    // to 15, and 30 bytes without it give the same 15.
    value.resize(std::u16string_view(value.c_str()).size());
    if (provider.algorithm == Algorithm::Rc4) {
        // A stream cipher has no chaining mode to choose.
        return value == std::u16string_view(BCRYPT_CHAIN_MODE_NA) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    }
    // CCM is the one mode that can be set on an AES provider; asking for CBC by name is refused
    // too.
    if (value != std::u16string_view(BCRYPT_CHAIN_MODE_CCM)) {
        return STATUS_NOT_SUPPORTED;
    }
    provider.mode = ChainingMode::Ccm;
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
                                  ULONG *pcbResult, ULONG dwFlags)
{
    Registry &r = R();
    ChainingMode mode = ChainingMode::Cbc;
    bool isProvider = false;
    {
        // The mode is copied out so that the lock can be dropped: KeyLookup takes the same
        // non-recursive mutex and would deadlock under it.
        std::lock_guard<std::mutex> lk(r.mu);
        auto it = r.providers.find(hObject);
        if (it != r.providers.end()) {
            CheckIrql("BCryptGetProperty", it->second->dispatch);
            mode = it->second->mode;
            isProvider = true;
        }
    }
    if (!isProvider) {
        std::shared_ptr<Key> key;
        NTSTATUS status = KeyLookup("BCryptGetProperty", hObject, &key);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        CheckIrql("BCryptGetProperty", key->dispatch);
        mode = key->mode;
    }
    if (pszProperty == nullptr || pcbResult == nullptr || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A key has no object length here; for a key the request ends as STATUS_NOT_SUPPORTED.
    if (isProvider && NameIs(pszProperty, BCRYPT_OBJECT_LENGTH)) {
        ULONG length = kKeyObjectLength;
        return PropertyWrite(&length, sizeof(length), pbOutput, cbOutput, pcbResult);
    }
    return CommonPropertyGet(pszProperty, mode, pbOutput, cbOutput, pcbResult);
}

}  // extern "C"
