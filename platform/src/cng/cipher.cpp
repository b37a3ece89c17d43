// BCryptEncrypt and BCryptDecrypt: the checks every key shares (handle,
// IRQL, injected faults, result pointer), then the step of the key's
// algorithm.
#include "cng/cng_internal.h"

namespace tavro::plat::cng {

namespace {

// The direction reaches only the AES path. Rc4Cipher isn't given it, because applying the RC4
// keystream a second time restores the data. A failure before *pcbResult is zeroed leaves the
// caller's count untouched.
NTSTATUS Cipher(bool encrypt, const char *routine, BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput,
                VOID *pPaddingInfo, PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult,
                ULONG dwFlags)
{
    // The hold shares ownership of the key, so a BCryptDestroyKey on another thread during this
    // call can take the key out of the registry but not free it under the cipher step.
    KeyHold *hold = nullptr;
    NTSTATUS status = KeyHoldFor(routine, hKey, &hold);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Key &key = *hold->key;
    CheckIrql(routine, key.dispatch);
    if (InjectedFault(routine, &status)) {
        return status;
    }
    // CcmCheck writes the size through this pointer without a check of its own, so NULL has to
    // stop here.
    if (pcbResult == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pcbResult = 0;
    // Every other key goes to CcmCipher, which answers STATUS_NOT_SUPPORTED for an AES key still
    // in CBC mode.
    if (key.algorithm == Algorithm::Rc4) {
        return Rc4Cipher(key, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags);
    }
    return CcmCipher(encrypt, *hold, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult,
                     dwFlags);
}

}  // namespace

}  // namespace tavro::plat::cng

using namespace tavro::plat::cng;

extern "C" {

NTSTATUS WINAPI BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID *pPaddingInfo,
                              PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult,
                              ULONG dwFlags)
{
    return Cipher(true, "BCryptEncrypt", hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput,
                  pcbResult, dwFlags);
}

NTSTATUS WINAPI BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID *pPaddingInfo,
                              PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult,
                              ULONG dwFlags)
{
    return Cipher(false, "BCryptDecrypt", hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput,
                  pcbResult, dwFlags);
}

}  // extern "C"
