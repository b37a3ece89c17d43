// Authenticated encryption with CNG keys in CCM mode, done by OpenSSL's
// AES-CCM. The nonce, additional authenticated data and tag come in a
// BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO; chained calls are not offered.
#include <climits>
#include <cstring>

#include "cng/cng_internal.h"

namespace tavro::plat::cng {

namespace {

// One cipher context per thread, so that concurrent calls on the same key
// need no lock and no allocation.
EVP_CIPHER_CTX *ThreadContext()
{
    thread_local std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(),
                                                                                EVP_CIPHER_CTX_free);
    return ctx.get();
}

struct CcmCall {
    std::shared_ptr<Key> key;
    const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO *info = nullptr;
    bool sizeOnly = false;  // pbOutput NULL with data: only the output size is asked for
};

// The checks BCryptEncrypt and BCryptDecrypt share, in the order the
// provider makes them.
NTSTATUS CcmCheck(const char *routine, BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID *pPaddingInfo,
                  PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult, ULONG dwFlags,
                  CcmCall *call)
{
    NTSTATUS status = KeyLookup(routine, hKey, &call->key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CheckIrql(routine, call->key->dispatch);
    if (InjectedFault(routine, &status)) {
        return status;
    }
    if (pcbResult == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *pcbResult = 0;
    if (call->key->mode != ChainingMode::Ccm) {
        return STATUS_NOT_SUPPORTED;  // the stand-in offers no other chaining mode
    }
    // No padding flag in an authenticated mode; the nonce replaces the IV.
    if (dwFlags != 0 || pbIV != nullptr || cbIV != 0 || pPaddingInfo == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const auto *info = static_cast<const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO *>(pPaddingInfo);
    if (info->cbSize != sizeof(*info) || info->dwInfoVersion != BCRYPT_AUTH_MODE_INFO_VERSION) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((info->dwFlags & (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG | BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG)) != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (info->dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // CCM: a nonce of 7 to 13 bytes leaves 15 - nonce bytes for the message
    // length; the tag has 4 to 16 bytes, an even number.
    if (info->pbNonce == nullptr || info->cbNonce < 7 || info->cbNonce > 13) {
        return STATUS_INVALID_PARAMETER;
    }
    if (info->pbTag == nullptr || info->cbTag < 4 || info->cbTag > 16 || info->cbTag % 2 != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((info->cbAuthData != 0 && info->pbAuthData == nullptr) || info->cbAuthData > INT_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG lengthBytes = 15 - info->cbNonce;
    if ((cbInput != 0 && pbInput == nullptr) || cbInput > INT_MAX ||
        (lengthBytes < 4 && ULONGLONG(cbInput) >> (8 * lengthBytes) != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    call->info = info;
    *pcbResult = cbInput;
    // An empty message has nothing to size: its tag alone is made or checked.
    if (pbOutput == nullptr && cbInput != 0) {
        call->sizeOnly = true;
        return STATUS_SUCCESS;
    }
    if (cbOutput < cbInput) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// Runs AES-CCM over length bytes from input to output (which may be the
// same). Encryption writes the tag; decryption checks it and, on a
// mismatch, leaves the output zeroed.
NTSTATUS CcmRun(bool encrypt, const Key &key, const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO &info,
                const unsigned char *input, ULONG length, unsigned char *output)
{
    EVP_CIPHER_CTX *ctx = ThreadContext();
    if (ctx == nullptr) {
        return STATUS_NO_MEMORY;
    }
    // OpenSSL computes the tag only when the data step gets a buffer.
    unsigned char none = 0;
    const unsigned char *in = length != 0 ? input : &none;
    unsigned char *out = length != 0 ? output : &none;
    int n = 0;
    // CCM takes the message length before the additional data.
    bool ok = EVP_CipherInit_ex(ctx, key.cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, int(info.cbNonce), nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(info.cbTag), encrypt ? nullptr : info.pbTag) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.secret, info.pbNonce, -1) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &n, nullptr, int(length)) == 1 &&
              (info.cbAuthData == 0 || EVP_CipherUpdate(ctx, nullptr, &n, info.pbAuthData, int(info.cbAuthData)) == 1);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (ok && encrypt) {
        ok = EVP_CipherUpdate(ctx, out, &n, in, int(length)) == 1 && EVP_CipherFinal_ex(ctx, out, &n) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(info.cbTag), info.pbTag) == 1;
    } else if (ok) {
        // The data step of a CCM decryption fails when the tag does not match.
        ok = EVP_CipherUpdate(ctx, out, &n, in, int(length)) == 1;
        status = STATUS_AUTH_TAG_MISMATCH;
    }
    if (!ok) {
        OPENSSL_cleanse(output, length);
        if (encrypt) {
            OPENSSL_cleanse(info.pbTag, info.cbTag);
        }
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CcmCipher(bool encrypt, const char *routine, BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput,
                   VOID *pPaddingInfo, PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult,
                   ULONG dwFlags)
{
    CcmCall call;
    NTSTATUS status = CcmCheck(routine, hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput,
                               pcbResult, dwFlags, &call);
    if (!NT_SUCCESS(status) || call.sizeOnly) {
        return status;
    }
    status = CcmRun(encrypt, *call.key, *call.info, pbInput, cbInput, pbOutput);
    if (!NT_SUCCESS(status)) {
        *pcbResult = 0;
    }
    return status;
}

}  // namespace

}  // namespace tavro::plat::cng

using namespace tavro::plat::cng;

extern "C" {

NTSTATUS WINAPI BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID *pPaddingInfo,
                              PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult,
                              ULONG dwFlags)
{
    return CcmCipher(true, "BCryptEncrypt", hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput,
                     pcbResult, dwFlags);
}

NTSTATUS WINAPI BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID *pPaddingInfo,
                              PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult,
                              ULONG dwFlags)
{
    return CcmCipher(false, "BCryptDecrypt", hKey, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput,
                     pcbResult, dwFlags);
}

}  // extern "C"
