// Key store library: the certificates and keys on the PKCS#11 tokens.
// Texts are zero-terminated wide strings; capacities count wide characters
// for texts and bytes for byte buffers.
#pragma once

#include <cstdint>

#ifndef VALDRIN_API
#define VALDRIN_API extern "C" __attribute__((visibility("default")))
#endif

// Certificate list of a CA: items joined by "&&&", each "description||SERIAL".
// Non-zero when the buffer holds a list, 0 when there is none.
VALDRIN_API int CSP_GetMyCertList(const wchar_t* caName, wchar_t* list, int capacity);
// > 0: the buffer holds the subject of the certificate with that serial.
VALDRIN_API int CSP_GetUserCertSubject(const wchar_t* serial, wchar_t* subject, int capacity);
// The buffer receives the serial of the certificate with that subject (the
// encryption certificate when there are several), or stays empty.
VALDRIN_API int CSP_GetCertSerialBySubject(const wchar_t* provider, const wchar_t* subject,
                                           wchar_t* serial, int capacity);
// Number of DER bytes written, 0 when there is no such certificate.
VALDRIN_API int CSP_GetUserCertBySerialNum(const wchar_t* serial, unsigned char* der, int capacity);
// > 0: length of the signature made with the certificate's private key.
VALDRIN_API int CSP_BareSignData(const wchar_t* serial, const unsigned char* data, int length,
                                 unsigned char* signature, int capacity);
// *result points to a JSON text {"errCode":int,"resMsg":text} owned by the
// library (valid until the next call on the same thread).
VALDRIN_API int CSP_CreateCertRequest(const wchar_t* subject, wchar_t** result,
                                      const wchar_t* hashName, const wchar_t* provider,
                                      const wchar_t* oid);
// 0: installed. Otherwise *error may point to a text owned by the library.
VALDRIN_API int CSP_acceptPKCS7(const wchar_t* certificate, wchar_t** error);
// 1: imported; otherwise the reason is in CSP_GetLastError().
VALDRIN_API int CSP_ImportEncryptionCert(const unsigned char* der, int length,
                                         const wchar_t* userPin, const wchar_t* provider);
VALDRIN_API int CSP_DellSignCert(const wchar_t* serial, const wchar_t* provider);

// Last error of the calling thread, set by the key store's failing calls.
VALDRIN_API uint32_t CSP_GetLastError(void);

// --- Additions: PIN supply, token state, refresh, module choice and error values ---

// Which token, and the state of its user PIN as the token reports it
// (C_GetTokenInfo). Texts are the token's blank-padded fields, trimmed and
// zero-terminated; label, model and serial number together name a token
// stably (labels alone repeat: two cards of one kind, re-initialised tokens).
typedef struct CSP_TokenInfo {
    wchar_t label[33];
    wchar_t model[17];
    wchar_t manufacturer[33];
    wchar_t serialNumber[17];
    uint32_t pinFlags;  // CSP_PIN_* of the user PIN
} CSP_TokenInfo;

#define CSP_PIN_COUNT_LOW 0x1u      // CKF_USER_PIN_COUNT_LOW: a wrong PIN was entered
#define CSP_PIN_FINAL_TRY 0x2u      // CKF_USER_PIN_FINAL_TRY: one more wrong PIN locks it
#define CSP_PIN_LOCKED 0x4u         // CKF_USER_PIN_LOCKED
#define CSP_PIN_TO_BE_CHANGED 0x8u  // CKF_USER_PIN_TO_BE_CHANGED

// Asked for the user PIN of that token whenever the key store must log in
// (signing, key generation, installing, deleting). Writes a zero-terminated
// PIN of at most capacity - 1 characters and returns 1, or returns 0 to
// refuse. Runs on the calling thread inside the key store's lock: it must not
// call back into the key store (such calls fail at once).
typedef int (*CSP_PinCallback)(const CSP_TokenInfo* token, wchar_t* pin, int capacity,
                               void* context);
// Registers the callback (null removes it). Without one, every login fails
// with CSP_E_NO_PIN.
VALDRIN_API void CSP_SetPinCallback(CSP_PinCallback callback, void* context);

// Chooses the PKCS#11 module (UTF-8 path); null or empty selects p11-kit's
// proxy, the default, which reaches every module registered with p11-kit.
// Drops the loaded module and everything cached: the next call loads it
// afresh (and so reads e.g. SOFTHSM2_CONF again). Returns 1.
VALDRIN_API int CSP_SetModule(const char* modulePath);
// The same with the module's init string, handed to C_Initialize as pReserved
// of CK_C_INITIALIZE_ARGS (NSS's softoken needs e.g. "configdir='sql:DIR'
// certPrefix='' keyPrefix='' secmod='secmod.db' flags="). Null or empty
// initString: no init arguments, as CSP_SetModule. Returns 1.
VALDRIN_API int CSP_SetModuleEx(const char* modulePath, const char* initString);

// The token that holds the listed certificate with that serial, and its user
// PIN's state read from the token now. 1: *info is filled; 0: no such
// certificate or token (reason in CSP_GetLastError()), *info is zeroed.
VALDRIN_API int CSP_GetCertTokenInfo(const wchar_t* serial, CSP_TokenInfo* info);

// The user's explicit refresh: drops every cached token, session and
// certificate, and finalises the module where this library initialised it,
// so that the next call initialises it again and sees tokens plugged in and
// objects other programs wrote or deleted meanwhile, also on modules that
// read their store only at initialisation. Every call already revalidates
// what it uses; this is for what only a new initialisation shows.
VALDRIN_API void CSP_Refresh(void);

// Values of CSP_GetLastError() and non-zero codes of CSP_acceptPKCS7.
#define CSP_E_INVALID_ARG 0x80070057u       // empty or malformed argument
#define CSP_E_BUFFER_TOO_SMALL 0x8007007Au  // the output does not fit the capacity
#define CSP_E_BAD_DATA 0x80090005u          // certificate / PKCS#7 cannot be decoded
#define CSP_E_NO_KEY 0x80090016u            // no private key on a token matches
#define CSP_E_NOT_FOUND 0x80092004u         // no such certificate / token
#define CSP_E_NO_TOKEN 0x8010000Cu          // no token present, or the provider names none
#define CSP_E_WRONG_PIN 0x8010006Bu         // the token refused the PIN at login
// a write (certificate, key pair, deletion) the token allows only under
// another PIN than the user's, its administrator's
#define CSP_E_WRITE_NEEDS_OTHER_PIN 0x8010006Au
#define CSP_E_PIN_LOCKED 0x8010006Cu  // the user PIN is locked
#define CSP_E_NO_PIN 0x8010006Eu      // no PIN callback, or it refused
#define CSP_E_TOKEN_FAILURE \
    0x80090020u                      // the token or module failed otherwise, also a
                                     // login refused for another reason than the PIN
#define CSP_E_REENTERED 0x8000000Eu  // called from inside the PIN callback
