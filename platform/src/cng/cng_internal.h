// Internal interface of the CNG stand-in: the providers and keys it hands
// out, the registry that resolves their handles, and the checks every
// routine shares (IRQL, handles, injected faults).
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <bcrypt.h>

namespace tavro::plat::cng {

enum class ChainingMode { Cbc, Ccm };

// An open algorithm provider; the handle is its address.
struct Provider {
    bool dispatch = false;                  // opened with BCRYPT_PROV_DISPATCH
    ChainingMode mode = ChainingMode::Cbc;  // AES starts in CBC mode
};

// A symmetric key. The handle is the start of its key object memory, which
// holds a marker so that memory freed or overwritten under a live key is
// noticed; the key's state lives here, keyed by that handle.
struct Key {
    bool dispatch = false;
    ChainingMode mode = ChainingMode::Ccm;
    const EVP_CIPHER *cipher = nullptr;  // AES-128/192/256 in CCM mode
    ULONG secretLength = 0;
    unsigned char secret[32] = {};
    unsigned char *object = nullptr;     // key object memory
    ULONG objectLength = 0;
    std::unique_ptr<unsigned char[]> ownMemory;  // when the caller gave none

    ~Key() { OPENSSL_cleanse(secret, sizeof(secret)); }
};

// Bytes of a key object (the "ObjectLength" property) and the marker at its
// start while the key lives.
constexpr ULONG kKeyObjectLength = 512;
constexpr unsigned char kKeyMarker[8] = {'C', 'N', 'G', 'K', 'E', 'Y', 0x5A, 0xA5};

struct Registry {
    std::mutex mu;  // held only for lookups and updates, never across a cipher call
    std::map<const void *, std::unique_ptr<Provider>> providers;
    std::map<const void *, std::shared_ptr<Key>> keys;
};
Registry &R();

// The kind of a live handle; None when the handle is no live object.
enum class HandleKind { None, Provider, Key };
// Under R().mu.
HandleKind KindOf(const void *handle);

// The key behind a key handle, or STATUS_INVALID_HANDLE (a finding unless
// the handle is NULL). Reports key object memory that lost its marker.
NTSTATUS KeyLookup(const char *routine, BCRYPT_KEY_HANDLE handle, std::shared_ptr<Key> *key);

// Reports a call made above the IRQL the routine allows: PASSIVE_LEVEL, or
// DISPATCH_LEVEL when dispatchAllowed.
void CheckIrql(const char *routine, bool dispatchAllowed);
// Reports a non-NULL handle that is no live object of the expected kind.
void ReportBadHandle(const char *routine, const void *handle, const char *expected);
// True when the routine is to fail now (fault injection), with its status.
bool InjectedFault(const char *routine, NTSTATUS *status);

std::string HandleText(const void *handle);
// "ChainingModeCCM" and the like.
const char16_t *ChainingModeName(ChainingMode mode);

// Writes a fixed-size property value the way BCryptGetProperty does.
NTSTATUS PropertyWrite(const void *value, ULONG size, PUCHAR output, ULONG cbOutput, ULONG *pcbResult);

}  // namespace tavro::plat::cng
