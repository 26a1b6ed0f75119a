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
VALDRIN_API int CSP_GetUserCertBySerialNum(const wchar_t* serial, unsigned char* der,
                                           int capacity);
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
