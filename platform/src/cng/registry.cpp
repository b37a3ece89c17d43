// The CNG stand-in's registry of providers and keys, and the checks its
// routines share: handle resolution, IRQL rules and injected faults.
#include <cstring>
#include <sstream>

#include <wdm.h>

#include "cng/cng_internal.h"
#include "tavro_platform/control.h"

namespace tavro::plat::cng {

// Holds the one process-wide table of live providers and keys, created on first use and not
// destroyed at exit, with the checks that the cipher and property routines share. KeyLookup
// resolves a key handle under the registry lock and returns a counted reference. KeyHoldFor keeps
// such a reference per thread and reuses it until the handle or the registry's key generation
// changes. Both compare the marker in the key object memory before they hand a key out.
Registry &R()
{
    static Registry *registry = new Registry;
    return *registry;
}

// Takes no lock itself; the caller must hold the registry's mutex for the answer to stay true.
HandleKind KindOf(const void *handle)
{
    Registry &r = R();
    if (r.providers.count(handle) != 0) {
        return HandleKind::Provider;
    }
    if (r.keys.count(handle) != 0) {
        return HandleKind::Key;
    }
    return HandleKind::None;
}

std::string HandleText(const void *handle)
{
    std::ostringstream s;
    s << handle;
    return s.str();
}

void ReportBadHandle(const char *routine, const void *handle, const char *expected)
{
    // A null handle yields no finding, though the callers still fail with STATUS_INVALID_HANDLE.
    if (handle != nullptr) {
        VerifierReport("cng.invalid-handle", std::string(routine) + " with handle " + HandleText(handle) +
                                                 ", which is not a live " + expected);
    }
}

namespace {

// False, with a finding, when the key object memory lost its marker.
bool KeyMarkerIntact(const char *routine, BCRYPT_KEY_HANDLE handle, const Key &key)
{
    if (memcmp(key.object, kKeyMarker, sizeof(kKeyMarker)) == 0) {
        return true;
    }
    VerifierReport("cng.key-object-overwritten", std::string(routine) + " with key " + HandleText(handle) +
                                                     ": its key object memory was overwritten or freed while the key lives");
    return false;
}

}  // namespace

// The caller passes an empty *key, because the test for null below is what tells a miss. Copying
// the shared pointer under the lock keeps the Key alive even if its handle is destroyed right
// after.
NTSTATUS KeyLookup(const char *routine, BCRYPT_KEY_HANDLE handle, std::shared_ptr<Key> *key)
{
    Registry &r = R();
    {
        std::lock_guard<std::mutex> lk(r.mu);
        auto it = r.keys.find(handle);
        if (it != r.keys.end()) {
            *key = it->second;
        }
    }
    if (*key == nullptr) {
        ReportBadHandle(routine, handle, "key");
        return STATUS_INVALID_HANDLE;
    }
    if (!KeyMarkerIntact(routine, handle, **key)) {
        key->reset();
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

// Gives the thread's CCM contexts, one per direction, back to the key's pool for reuse and then
// drops the reference.
void KeyHold::Release()
{
    if (key != nullptr) {
        std::lock_guard<std::mutex> lk(key->contextMu);
        for (int direction = 0; direction < 2; direction++) {
            if (ccm[direction] != nullptr) {
                key->ccmPool[direction].push_back(std::move(ccm[direction]));
            }
        }
    }
    // Outside the lock's scope on purpose: this may be the last reference, and contextMu must not
    // be destroyed while it is locked.
    key.reset();
    handle = nullptr;
}

NTSTATUS KeyHoldFor(const char *routine, BCRYPT_KEY_HANDLE handle, KeyHold **hold)
{
    // Initial-exec: the platform library is loaded with the process, and the
    // hold is reached on every cipher call without a TLS lookup routine.
    thread_local KeyHold threadHold __attribute__((tls_model("initial-exec")));
    // Read before the lookup: a key made or destroyed meanwhile makes the
    // next call look again.
    const uint64_t generation = R().keyGeneration.load(std::memory_order_acquire);
    // The handle alone would not do, since a new key can reuse the address of a destroyed one; the
    // generation tells them apart.
    if (threadHold.key != nullptr && threadHold.handle == handle && threadHold.generation == generation) {
        if (!KeyMarkerIntact(routine, handle, *threadHold.key)) {
            return STATUS_INVALID_HANDLE;
        }
        *hold = &threadHold;
        return STATUS_SUCCESS;
    }
    // The old key is let go before the lookup, so a failed lookup leaves the hold empty rather
    // than pinning a key no longer asked for.
    threadHold.Release();
    std::shared_ptr<Key> key;
    NTSTATUS status = KeyLookup(routine, handle, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    threadHold.key = std::move(key);
    threadHold.handle = handle;
    threadHold.generation = generation;
    *hold = &threadHold;
    return STATUS_SUCCESS;
}

void CheckIrql(const char *routine, bool dispatchAllowed)
{
    KIRQL irql = KeGetCurrentIrql();
    // Reports but doesn't stop the routine. Without dispatchAllowed even APC_LEVEL is too high.
    if (irql <= (dispatchAllowed ? DISPATCH_LEVEL : PASSIVE_LEVEL)) {
        return;
    }
    std::string at = irql == APC_LEVEL        ? "APC_LEVEL"
                     : irql == DISPATCH_LEVEL ? "DISPATCH_LEVEL"
                                              : "IRQL " + std::to_string(irql);
    std::string allowed = dispatchAllowed ? "IRQL <= DISPATCH_LEVEL" : "PASSIVE_LEVEL";
    // Open is left out of this hint because no provider exists yet at that point.
    if (!dispatchAllowed && strcmp(routine, "BCryptOpenAlgorithmProvider") != 0) {
        allowed += " (its provider was opened without BCRYPT_PROV_DISPATCH)";
    }
    VerifierReport("cng.irql", std::string(routine) + " called at " + at + "; it may be called at " + allowed);
}

bool InjectedFault(const char *routine, NTSTATUS *status)
{
    LONG injected = 0;
    if (!FaultCallShouldFail(routine, &injected)) {
        return false;
    }
    *status = injected;
    return true;
}

const char16_t *ChainingModeName(ChainingMode mode)
{
    switch (mode) {
    case ChainingMode::Ccm:
        return BCRYPT_CHAIN_MODE_CCM;
    case ChainingMode::Stream:
        return BCRYPT_CHAIN_MODE_NA;
    default:
        return BCRYPT_CHAIN_MODE_CBC;
    }
}

// Sets *pcbResult before any test, so a null output works as a size query and a short buffer still
// learns the size: a 4-byte value with cbOutput 2 gives 4 and STATUS_BUFFER_TOO_SMALL, with
// nothing copied. pcbResult must not be null.
NTSTATUS PropertyWrite(const void *value, ULONG size, PUCHAR output, ULONG cbOutput, ULONG *pcbResult)
{
    *pcbResult = size;
    if (output == nullptr) {
        return STATUS_SUCCESS;
    }
    if (cbOutput < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(output, value, size);
    return STATUS_SUCCESS;
}

}  // namespace tavro::plat::cng
