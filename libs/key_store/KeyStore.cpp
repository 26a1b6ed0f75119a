// Key store on PKCS#11 tokens through libp11 and OpenSSL 3: the exported
// face. Each call's work lives in the file of its concept (P11Context.cpp,
// CertQueries.cpp, Signing.cpp, CertRequest.cpp, CertInstall.cpp).
#include "KeyStore.h"

#include "P11Context.h"

using namespace keystore;

// Refused from inside the PIN callback: the callback runs while its thread already holds g_mutex
// inside Login, so locking it again here would lock the same std::mutex twice on one thread. Login
// reads the callback and context under the same lock.
VALDRIN_API void CSP_SetPinCallback(CSP_PinCallback callback, void* context) {
    if (t_inCallback) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_pinCallback = callback;
    g_pinContext = context;
}

// Returns 0 only when called from inside the PIN callback. A null path or init string becomes
// empty, and an empty path makes Module::Path fall back to the p11-kit proxy. SetPath drops the
// loaded context and the cache, so the next call loads the new module.
VALDRIN_API int CSP_SetModuleEx(const char* modulePath, const char* initString) {
    if (t_inCallback) return 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    TheModule().SetPath(modulePath ? modulePath : "", initString ? initString : "");
    return 1;
}

VALDRIN_API int CSP_SetModule(const char* modulePath) {
    return CSP_SetModuleEx(modulePath, nullptr);
}

// Reload empties the cache and finalises the module only where this library initialised it, so the
// next call initialises it again.
VALDRIN_API void CSP_Refresh(void) {
    if (t_inCallback) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    TheModule().Reload();
}

VALDRIN_API int CSP_GetCertTokenInfo(const wchar_t* serial, CSP_TokenInfo* info) {
    return keystore::GetCertTokenInfo(serial, info);
}

// t_lastError is per thread. Call's constructor clears it, and Fail or a failed refresh sets it,
// so it reports this thread's latest call. The setters above never change it.
VALDRIN_API uint32_t CSP_GetLastError(void) {
    return t_lastError;
}

VALDRIN_API int CSP_GetMyCertList(const wchar_t* caName, wchar_t* list, int capacity) {
    return keystore::GetMyCertList(caName, list, capacity);
}

VALDRIN_API int CSP_GetUserCertSubject(const wchar_t* serial, wchar_t* subject, int capacity) {
    return keystore::GetUserCertSubject(serial, subject, capacity);
}

VALDRIN_API int CSP_GetCertSerialBySubject(const wchar_t* provider, const wchar_t* subject,
                                           wchar_t* serial, int capacity) {
    return keystore::GetCertSerialBySubject(provider, subject, serial, capacity);
}

VALDRIN_API int CSP_GetUserCertBySerialNum(const wchar_t* serial, unsigned char* der,
                                           int capacity) {
    return keystore::GetUserCertBySerialNum(serial, der, capacity);
}

VALDRIN_API int CSP_BareSignData(const wchar_t* serial, const unsigned char* data, int length,
                                 unsigned char* signature, int capacity) {
    return keystore::BareSignData(serial, data, length, signature, capacity);
}

VALDRIN_API int CSP_CreateCertRequest(const wchar_t* subject, wchar_t** result,
                                      const wchar_t* hashName, const wchar_t* provider,
                                      const wchar_t* oid) {
    return keystore::CreateCertRequest(subject, result, hashName, provider, oid);
}

VALDRIN_API int CSP_acceptPKCS7(const wchar_t* certificate, wchar_t** error) {
    return keystore::AcceptPKCS7(certificate, error);
}

VALDRIN_API int CSP_ImportEncryptionCert(const unsigned char* der, int length,
                                         const wchar_t* userPin, const wchar_t* provider) {
    return keystore::ImportEncryptionCert(der, length, userPin, provider);
}

VALDRIN_API int CSP_DellSignCert(const wchar_t* serial, const wchar_t* provider) {
    return keystore::DellSignCert(serial, provider);
}
