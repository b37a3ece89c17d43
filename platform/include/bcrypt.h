// Kernel cryptography (CNG) as a driver sees it: algorithm providers,
// symmetric keys in caller memory, and authenticated encryption. The
// stand-in offers the AES provider in CCM chaining mode and the RC4 stream
// cipher; layouts are those of 64-bit Windows.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

// Annotations the CNG declarations use beyond the common set.
#ifndef _In_z_
#define _In_z_
#endif
#ifndef _In_opt_z_
#define _In_opt_z_
#endif
#ifndef _Out_writes_bytes_all_opt_
#define _Out_writes_bytes_all_opt_(n)
#endif
#ifndef _Out_writes_bytes_to_opt_
#define _Out_writes_bytes_to_opt_(n, m)
#endif
#ifndef _Inout_updates_bytes_opt_
#define _Inout_updates_bytes_opt_(n)
#endif
#ifndef WINAPI
#define WINAPI
#endif

typedef const WCHAR *LPCWSTR;

extern "C" {

#define BCRYPT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

typedef PVOID BCRYPT_HANDLE;
typedef PVOID BCRYPT_ALG_HANDLE;
typedef PVOID BCRYPT_KEY_HANDLE;

// ---- Algorithm and provider names ------------------------------------------------

#define BCRYPT_AES_ALGORITHM u"AES"
#define BCRYPT_RC4_ALGORITHM u"RC4"
#define MS_PRIMITIVE_PROVIDER u"Microsoft Primitive Provider"

// BCryptOpenAlgorithmProvider flags. BCRYPT_PROV_DISPATCH: the handle and
// the keys made from it may be used at IRQL <= DISPATCH_LEVEL.
#define BCRYPT_PROV_DISPATCH 0x00000001
#define BCRYPT_ALG_HANDLE_HMAC_FLAG 0x00000008

// ---- Properties ---------------------------------------------------------------------

#define BCRYPT_OBJECT_LENGTH u"ObjectLength"      // ULONG: bytes of a key object
#define BCRYPT_BLOCK_LENGTH u"BlockLength"        // ULONG: cipher block bytes
#define BCRYPT_CHAINING_MODE u"ChainingMode"      // UTF-16 string, terminated
#define BCRYPT_AUTH_TAG_LENGTH u"AuthTagLength"   // BCRYPT_AUTH_TAG_LENGTHS_STRUCT

#define BCRYPT_CHAIN_MODE_NA u"ChainingModeN/A"
#define BCRYPT_CHAIN_MODE_CBC u"ChainingModeCBC"
#define BCRYPT_CHAIN_MODE_ECB u"ChainingModeECB"
#define BCRYPT_CHAIN_MODE_CFB u"ChainingModeCFB"
#define BCRYPT_CHAIN_MODE_CCM u"ChainingModeCCM"
#define BCRYPT_CHAIN_MODE_GCM u"ChainingModeGCM"

typedef struct __BCRYPT_KEY_LENGTHS_STRUCT {
    ULONG dwMinLength;
    ULONG dwMaxLength;
    ULONG dwIncrement;
} BCRYPT_KEY_LENGTHS_STRUCT;
typedef BCRYPT_KEY_LENGTHS_STRUCT BCRYPT_AUTH_TAG_LENGTHS_STRUCT;
C_ASSERT(sizeof(BCRYPT_KEY_LENGTHS_STRUCT) == 12);

// ---- Authenticated cipher modes ----------------------------------------------------

#define BCRYPT_AUTH_MODE_INFO_VERSION 1
#define BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG 0x00000001
#define BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG 0x00000002

// The padding information of BCryptEncrypt and BCryptDecrypt in CCM and GCM
// mode: nonce, additional authenticated data and tag. pbMacContext, cbAAD
// and cbData serve chained calls only.
typedef struct _BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO {
    ULONG cbSize;
    ULONG dwInfoVersion;
    PUCHAR pbNonce;
    ULONG cbNonce;
    PUCHAR pbAuthData;
    ULONG cbAuthData;
    PUCHAR pbTag;
    ULONG cbTag;
    PUCHAR pbMacContext;
    ULONG cbMacContext;
    ULONG cbAAD;
    ULONGLONG cbData;
    ULONG dwFlags;
} BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, *PBCRYPT_AUTHENTICATED_CIPHER_MODE_INFO;
C_ASSERT(FIELD_OFFSET(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, pbNonce) == 8);
C_ASSERT(FIELD_OFFSET(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, pbAuthData) == 24);
C_ASSERT(FIELD_OFFSET(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, pbTag) == 40);
C_ASSERT(FIELD_OFFSET(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, pbMacContext) == 56);
C_ASSERT(FIELD_OFFSET(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, cbAAD) == 68);
C_ASSERT(FIELD_OFFSET(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, cbData) == 72);
C_ASSERT(FIELD_OFFSET(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, dwFlags) == 80);
C_ASSERT(sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO) == 88);

#define BCRYPT_INIT_AUTH_MODE_INFO(_AUTH_INFO_STRUCT_)                    \
    RtlZeroMemory(&(_AUTH_INFO_STRUCT_), sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO)); \
    (_AUTH_INFO_STRUCT_).cbSize = sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO);         \
    (_AUTH_INFO_STRUCT_).dwInfoVersion = BCRYPT_AUTH_MODE_INFO_VERSION;

// ---- Routines ------------------------------------------------------------------------
// IRQL: BCryptOpenAlgorithmProvider at PASSIVE_LEVEL. Every other routine at
// PASSIVE_LEVEL, or at <= DISPATCH_LEVEL when the provider (of the key) was
// opened with BCRYPT_PROV_DISPATCH.

// Opens a provider of pszAlgId (BCRYPT_AES_ALGORITHM or BCRYPT_RC4_ALGORITHM)
// from pszImplementation (MS_PRIMITIVE_PROVIDER or NULL). STATUS_NOT_FOUND
// for another algorithm or provider. AES's chaining mode starts as CBC; RC4
// is a stream cipher ("ChainingModeN/A"). Close with
// BCryptCloseAlgorithmProvider.
NTSTATUS WINAPI BCryptOpenAlgorithmProvider(_Out_ BCRYPT_ALG_HANDLE *phAlgorithm, _In_z_ LPCWSTR pszAlgId,
                                            _In_opt_z_ LPCWSTR pszImplementation, _In_ ULONG dwFlags);

// Closes a provider. dwFlags must be 0.
NTSTATUS WINAPI BCryptCloseAlgorithmProvider(_Inout_ BCRYPT_ALG_HANDLE hAlgorithm, _In_ ULONG dwFlags);

// Sets a property of a provider: BCRYPT_CHAINING_MODE (pbInput a UTF-16
// mode name, cbInput its bytes; CCM for AES, N/A for RC4). Keys made
// afterwards use the new mode.
NTSTATUS WINAPI BCryptSetProperty(_Inout_ BCRYPT_HANDLE hObject, _In_z_ LPCWSTR pszProperty,
                                  _In_reads_bytes_(cbInput) PUCHAR pbInput, _In_ ULONG cbInput, _In_ ULONG dwFlags);

// Reads a property of a provider or key into pbOutput and sets *pcbResult
// to the bytes written (with pbOutput NULL: the bytes needed).
// STATUS_BUFFER_TOO_SMALL when cbOutput is short of them.
NTSTATUS WINAPI BCryptGetProperty(_In_ BCRYPT_HANDLE hObject, _In_z_ LPCWSTR pszProperty,
                                  _Out_writes_bytes_to_opt_(cbOutput, *pcbResult) PUCHAR pbOutput,
                                  _In_ ULONG cbOutput, _Out_ ULONG *pcbResult, _In_ ULONG dwFlags);

// Makes a key from cbSecret bytes (AES: 16, 24 or 32; RC4: 1 to 64, such as
// a WEP IV and key) in the caller's key object
// memory pbKeyObject of cbKeyObject >= BCRYPT_OBJECT_LENGTH bytes (or, with
// NULL and 0, in memory the provider allocates). The caller frees its
// memory after BCryptDestroyKey.
NTSTATUS WINAPI BCryptGenerateSymmetricKey(_Inout_ BCRYPT_ALG_HANDLE hAlgorithm, _Out_ BCRYPT_KEY_HANDLE *phKey,
                                           _Out_writes_bytes_all_opt_(cbKeyObject) PUCHAR pbKeyObject,
                                           _In_ ULONG cbKeyObject, _In_reads_bytes_(cbSecret) PUCHAR pbSecret,
                                           _In_ ULONG cbSecret, _In_ ULONG dwFlags);

// Encrypts cbInput bytes into pbOutput (which may be pbInput). In CCM mode
// pPaddingInfo is a BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO: nonce of 7 to 13
// bytes, optional additional authenticated data, and the tag buffer
// (4 to 16 bytes, even) that receives the tag. *pcbResult gets the bytes
// written (with pbOutput NULL and cbInput > 0: the bytes needed).
// Under RC4 pPaddingInfo and the IV are NULL and dwFlags 0; each call on a
// key continues its key stream where the previous call on that key, an
// encryption or a decryption, stopped, so a key serves one message.
NTSTATUS WINAPI BCryptEncrypt(_Inout_ BCRYPT_KEY_HANDLE hKey, _In_reads_bytes_opt_(cbInput) PUCHAR pbInput,
                              _In_ ULONG cbInput, _In_opt_ VOID *pPaddingInfo,
                              _Inout_updates_bytes_opt_(cbIV) PUCHAR pbIV, _In_ ULONG cbIV,
                              _Out_writes_bytes_to_opt_(cbOutput, *pcbResult) PUCHAR pbOutput, _In_ ULONG cbOutput,
                              _Out_ ULONG *pcbResult, _In_ ULONG dwFlags);

// Decrypts as BCryptEncrypt encrypts, checking the tag in pbTag (CCM). A
// tag that does not match gives STATUS_AUTH_TAG_MISMATCH with the output
// zeroed. Under RC4 the same as BCryptEncrypt.
NTSTATUS WINAPI BCryptDecrypt(_Inout_ BCRYPT_KEY_HANDLE hKey, _In_reads_bytes_opt_(cbInput) PUCHAR pbInput,
                              _In_ ULONG cbInput, _In_opt_ VOID *pPaddingInfo,
                              _Inout_updates_bytes_opt_(cbIV) PUCHAR pbIV, _In_ ULONG cbIV,
                              _Out_writes_bytes_to_opt_(cbOutput, *pcbResult) PUCHAR pbOutput, _In_ ULONG cbOutput,
                              _Out_ ULONG *pcbResult, _In_ ULONG dwFlags);

// Destroys a key; its key object memory may then be freed.
NTSTATUS WINAPI BCryptDestroyKey(_Inout_ BCRYPT_KEY_HANDLE hKey);

}  // extern "C"
