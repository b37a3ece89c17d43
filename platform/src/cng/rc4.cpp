// RC4 with CNG keys: a stream cipher whose keys keep their place in the
// stream from call to call, done by OpenSSL's RC4. OpenSSL 3 has RC4 only
// in its legacy provider, which the stand-in loads into a library context
// of its own so that the default context and its AES stay as they are.
#include <climits>

#include <openssl/provider.h>

#include "cng/cng_internal.h"

namespace tavro::plat::cng {

const EVP_CIPHER *Rc4Algorithm()
{
    static const EVP_CIPHER *const cipher = [] {
        OSSL_LIB_CTX *library = OSSL_LIB_CTX_new();
        if (library == nullptr) {
            return static_cast<EVP_CIPHER *>(nullptr);
        }
        if (OSSL_PROVIDER_load(library, "legacy") == nullptr) {
            OSSL_LIB_CTX_free(library);
            return static_cast<EVP_CIPHER *>(nullptr);
        }
        // The library context and the provider live as long as the process.
        return EVP_CIPHER_fetch(library, "RC4", nullptr);
    }();
    return cipher;
}

NTSTATUS Rc4Cipher(Key &key, PUCHAR pbInput, ULONG cbInput, VOID *pPaddingInfo, PUCHAR pbIV, ULONG cbIV,
                   PUCHAR pbOutput, ULONG cbOutput, ULONG *pcbResult, ULONG dwFlags)
{
    // A stream cipher takes no padding information, IV or padding flag.
    if (pPaddingInfo != nullptr || pbIV != nullptr || cbIV != 0 || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((cbInput != 0 && pbInput == nullptr) || cbInput > INT_MAX) {
        return STATUS_INVALID_PARAMETER;
    }
    *pcbResult = cbInput;
    if (pbOutput == nullptr) {
        return STATUS_SUCCESS;  // the bytes needed
    }
    if (cbOutput < cbInput) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (cbInput == 0) {
        return STATUS_SUCCESS;
    }
    int n = 0;
    std::lock_guard<std::mutex> lk(key.contextMu);
    if (EVP_CipherUpdate(key.stream, pbOutput, &n, pbInput, int(cbInput)) != 1 || ULONG(n) != cbInput) {
        *pcbResult = 0;
        OPENSSL_cleanse(pbOutput, cbInput);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

}  // namespace tavro::plat::cng
