// CNG symmetric keys: made from a secret in the caller's key object memory
// and destroyed before the caller frees it.
#include <cstring>

#include "cng/cng_internal.h"
#include "tavro_platform/control.h"

namespace tavro::plat::cng {

namespace {

constexpr const char *kKeyKind = "cng.key";

// The chaining mode plays no part here: an AES key made in CBC mode also gets a CCM cipher, and is
// refused only when it is used. The nullptr for other lengths becomes STATUS_INVALID_PARAMETER in
// BCryptGenerateSymmetricKey.
const EVP_CIPHER *CcmCipherFor(ULONG secretLength)
{
    switch (secretLength) {
    case 16:
        return EVP_aes_128_ccm();
    case 24:
        return EVP_aes_192_ccm();
    case 32:
        return EVP_aes_256_ccm();
    default:
        return nullptr;
    }
}

// Keys the RC4 stream of a key with its secret. False without memory.
bool Rc4Key(Key *key)
{
    key->stream = EVP_CIPHER_CTX_new();
    // The length must be set between choosing the cipher and giving the secret. Otherwise OpenSSL
    // would read its default of 16 bytes, past the end of a 5-byte secret. After a failure the
    // key's destructor frees the context.
    return key->stream != nullptr &&
           EVP_CipherInit_ex(key->stream, key->cipher, nullptr, nullptr, nullptr, 1) == 1 &&
           EVP_CIPHER_CTX_set_key_length(key->stream, int(key->secretLength)) == 1 &&
           EVP_CipherInit_ex(key->stream, nullptr, nullptr, key->secret, nullptr, 1) == 1;
}

// True when [object, object + length) overlaps the key object memory of a
// live key. Under R().mu.
bool OverlapsLiveKey(const unsigned char *object, ULONG length, const void **other)
{
    // Two half-open ranges overlap when each starts before the other ends. With a live key at
    // 0x1000 of 512 bytes, memory starting at 0x1200 is free to use, while 0x11FF collides.
    for (const auto &[handle, key] : R().keys) {
        if (object < key->object + key->objectLength && key->object < object + length) {
            *other = handle;
            return true;
        }
    }
    return false;
}

}  // namespace

// Runs when the last reference goes, which can be a thread's KeyHold some time after
// BCryptDestroyKey, so the secret stays in memory until then.
Key::~Key()
{
    EVP_CIPHER_CTX_free(stream);
    OPENSSL_cleanse(secret, sizeof(secret));
}

}  // namespace tavro::plat::cng

using namespace tavro::plat;
using namespace tavro::plat::cng;

extern "C" {

NTSTATUS WINAPI BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE *phKey,
                                           PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret,
                                           ULONG cbSecret, ULONG dwFlags)
{
    Registry &r = R();
    auto key = std::make_shared<Key>();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        auto it = r.providers.find(hAlgorithm);
        if (it == r.providers.end()) {
            ReportBadHandle("BCryptGenerateSymmetricKey", hAlgorithm, "algorithm provider");
            return STATUS_INVALID_HANDLE;
        }
        // Copied under the lock, so the key doesn't depend on the provider afterwards.
        key->algorithm = it->second->algorithm;
        key->dispatch = it->second->dispatch;
        key->mode = it->second->mode;
    }
    CheckIrql("BCryptGenerateSymmetricKey", key->dispatch);
    NTSTATUS status = STATUS_SUCCESS;
    if (InjectedFault("BCryptGenerateSymmetricKey", &status)) {
        return status;
    }
    if (phKey == nullptr || pbSecret == nullptr || dwFlags != 0 || (pbKeyObject == nullptr && cbKeyObject != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (key->algorithm == Algorithm::Rc4) {
        // The length limit also keeps the copy into key->secret within its 64 bytes. A missing
        // legacy provider gives nullptr too, and so the same status as a bad length.
        key->cipher = cbSecret != 0 && cbSecret <= kMaxSecretLength ? Rc4Algorithm() : nullptr;
    } else {
        key->cipher = CcmCipherFor(cbSecret);
    }
    if (key->cipher == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (pbKeyObject == nullptr) {
        key->ownMemory = std::make_unique<unsigned char[]>(kKeyObjectLength);
        key->object = key->ownMemory.get();
        key->objectLength = kKeyObjectLength;
    } else if (cbKeyObject < kKeyObjectLength) {
        return STATUS_BUFFER_TOO_SMALL;
    } else {
        // The whole buffer counts as the key's for the overlap test, though only its first 512
        // bytes are written: with 600 bytes given, the last 88 are reserved but left as they were.
        key->object = pbKeyObject;
        key->objectLength = cbKeyObject;
    }
    key->secretLength = cbSecret;
    memcpy(key->secret, pbSecret, cbSecret);
    if (key->algorithm == Algorithm::Rc4 && !Rc4Key(key.get())) {
        return STATUS_NO_MEMORY;
    }

    BCRYPT_KEY_HANDLE handle = key->object;
    {
        // The overlap test and the insertion share one lock, so two threads passing the same
        // memory cannot both succeed. The test comes before the memset, which would otherwise wipe
        // the marker of the live key.
        std::lock_guard<std::mutex> lk(r.mu);
        const void *other = nullptr;
        if (OverlapsLiveKey(key->object, key->objectLength, &other)) {
            VerifierReport("cng.key-object-in-use",
                           "BCryptGenerateSymmetricKey into key object memory " + HandleText(key->object) + " (" +
                               std::to_string(key->objectLength) + " bytes) that holds the live key " +
                               HandleText(other));
            return STATUS_INVALID_PARAMETER;
        }
        memset(key->object, 0, kKeyObjectLength);
        memcpy(key->object, kKeyMarker, sizeof(kKeyMarker));
        r.keys.emplace(handle, key);
        // Makes every thread's hold stale. A new key may reuse the address of a destroyed one, and
        // a hold compared by handle alone would then still cipher with the old key.
        r.keyGeneration.fetch_add(1, std::memory_order_release);
    }
    TrackObject(kKeyKind, handle,
                (key->algorithm == Algorithm::Rc4 ? "RC4 key of " + std::to_string(cbSecret) + " bytes"
                                                  : "AES-" + std::to_string(cbSecret * 8) + " key") +
                    " in key object memory of " + std::to_string(key->objectLength) + " bytes");
    *phKey = handle;
    return STATUS_SUCCESS;
}

NTSTATUS WINAPI BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey)
{
    Registry &r = R();
    std::shared_ptr<Key> key;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        auto it = r.keys.find(hKey);
        if (it == r.keys.end()) {
            ReportBadHandle("BCryptDestroyKey", hKey, "key");
            return STATUS_INVALID_HANDLE;
        }
        // Moved out before the erase, so that the object's address stays at hand below and the key
        // isn't destroyed while the registry is locked.
        key = std::move(it->second);
        r.keys.erase(it);
        r.keyGeneration.fetch_add(1, std::memory_order_release);
    }
    CheckIrql("BCryptDestroyKey", key->dispatch);
    UntrackObject(kKeyKind, hKey);
    // Reads the key object, so the caller's memory must still be valid here. Without the marker
    // the memory may already serve something else, so it is reported and not cleared; the key is
    // gone from the registry and the call succeeds either way.
    if (memcmp(key->object, kKeyMarker, sizeof(kKeyMarker)) != 0) {
        VerifierReport("cng.key-object-overwritten",
                       "BCryptDestroyKey of key " + HandleText(hKey) +
                           ": its key object memory was overwritten or freed while the key lived");
    } else {
        OPENSSL_cleanse(key->object, kKeyObjectLength);
    }
    return STATUS_SUCCESS;
}

}  // extern "C"
