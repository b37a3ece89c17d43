// Internal interface of the CNG stand-in: the providers and keys it hands
// out, the registry that resolves their handles, and the checks every
// routine shares (IRQL, handles, injected faults).
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <bcrypt.h>

namespace tavro::plat::cng {

// RC4 takes secrets of 1 to 64 bytes (8 to 512 bits); AES 16, 24 or 32.
constexpr ULONG kMaxSecretLength = 64;

enum class Algorithm { Aes, Rc4 };
// Stream: RC4, which has no chaining mode ("ChainingModeN/A").
enum class ChainingMode { Cbc, Ccm, Stream };

// An open algorithm provider; the handle is its address.
struct Provider {
    Algorithm algorithm = Algorithm::Aes;
    bool dispatch = false;                  // opened with BCRYPT_PROV_DISPATCH
    ChainingMode mode = ChainingMode::Cbc;  // AES starts in CBC mode, RC4 is a stream
};

// A CCM context keyed with its key's secret, with the nonce and tag lengths
// it was keyed for (OpenSSL fixes both when it expands the key).
struct CcmContext {
    EVP_CIPHER_CTX *ctx = nullptr;
    ULONG nonceLength = 0;
    ULONG tagLength = 0;

    CcmContext() = default;
    CcmContext(const CcmContext &) = delete;
    CcmContext &operator=(const CcmContext &) = delete;
    ~CcmContext() { EVP_CIPHER_CTX_free(ctx); }
};
using CcmContextPtr = std::unique_ptr<CcmContext>;

// A symmetric key. The handle is the start of its key object memory, which
// holds a marker so that memory freed or overwritten under a live key is
// noticed; the key's state lives here, keyed by that handle.
//
// An AES-CCM key keeps its key schedule the way a real key object does:
// keyed contexts per direction, each lent to one thread at a time (see
// KeyHold), so that a call sets only the nonce and concurrent callers share
// no context and expand no key. The pool grows to as many contexts as
// threads ever held at once. An RC4 key is one stream: each call continues
// where the previous one on the key stopped.
struct Key {
    Algorithm algorithm = Algorithm::Aes;
    bool dispatch = false;
    ChainingMode mode = ChainingMode::Ccm;
    const EVP_CIPHER *cipher = nullptr;  // AES-128/192/256 in CCM mode, or RC4
    ULONG secretLength = 0;
    unsigned char secret[kMaxSecretLength] = {};
    unsigned char *object = nullptr;     // key object memory
    ULONG objectLength = 0;
    std::unique_ptr<unsigned char[]> ownMemory;  // when the caller gave none

    std::vector<CcmContextPtr> ccmPool[2];   // [0] decryption, [1] encryption
    EVP_CIPHER_CTX *stream = nullptr;        // RC4: the keyed stream
    std::mutex contextMu;                    // guards the pools and the stream

    ~Key();
};

// Bytes of a key object (the "ObjectLength" property) and the marker at its
// start while the key lives.
constexpr ULONG kKeyObjectLength = 512;
constexpr unsigned char kKeyMarker[8] = {'C', 'N', 'G', 'K', 'E', 'Y', 0x5A, 0xA5};

struct Registry {
    std::mutex mu;  // held only for lookups and updates, never across a cipher call
    std::map<const void *, std::unique_ptr<Provider>> providers;
    std::map<const void *, std::shared_ptr<Key>> keys;
    std::atomic<uint64_t> keyGeneration{0};  // advanced, under mu, by every key made or destroyed
};
Registry &R();

// A thread's hold on the key it ciphered with last, with the CCM contexts
// the key lent it, so that the next call with that handle needs neither
// the registry's lock nor the pool's. The hold is good while no key was
// made or destroyed since it was taken; a call with another handle, or
// after such a change, gives the contexts back and looks the key up again.
struct KeyHold {
    const void *handle = nullptr;
    uint64_t generation = 0;
    std::shared_ptr<Key> key;
    CcmContextPtr ccm[2];  // [0] decryption, [1] encryption

    ~KeyHold() { Release(); }
    void Release();
};

// The calling thread's hold on the key behind a key handle, or
// STATUS_INVALID_HANDLE as KeyLookup gives it.
NTSTATUS KeyHoldFor(const char *routine, BCRYPT_KEY_HANDLE handle, KeyHold **hold);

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
// "ChainingModeCCM" and the like; "ChainingModeN/A" for a stream.
const char16_t *ChainingModeName(ChainingMode mode);

// OpenSSL's RC4, from the legacy provider loaded into a library context of
// the stand-in's own (the default context, which AES uses, is left as it
// is); NULL when OpenSSL has no legacy provider. Kept for the process's life.
const EVP_CIPHER *Rc4Algorithm();

// The cipher steps of BCryptEncrypt and BCryptDecrypt once the key is
// resolved and *pcbResult zeroed: AES in CCM mode (the key's mode is
// checked), and RC4, where encryption and decryption are the same step.
NTSTATUS CcmCipher(bool encrypt, KeyHold &hold, PUCHAR pbInput, ULONG cbInput, VOID *pPaddingInfo, PUCHAR pbIV,
                   ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult, ULONG dwFlags);
NTSTATUS Rc4Cipher(Key &key, PUCHAR pbInput, ULONG cbInput, VOID *pPaddingInfo, PUCHAR pbIV, ULONG cbIV,
                   PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult, ULONG dwFlags);

// Writes a fixed-size property value the way BCryptGetProperty does.
NTSTATUS PropertyWrite(const void *value, ULONG size, PUCHAR output, ULONG cbOutput, ULONG *pcbResult);

}  // namespace tavro::plat::cng
