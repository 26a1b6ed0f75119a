#include "FakeKeyStore.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>

#include "foundation/TextConversion.h"

namespace fakes {
namespace {

std::mutex g_mutex;
KeyStoreScript g_script;
CallLog g_log;
CSP_PinCallback g_pinCallback = nullptr;
void* g_pinContext = nullptr;
std::string g_module;
thread_local std::wstring t_requestResult;
thread_local std::wstring t_acceptError;
thread_local uint32_t t_lastError = 0;

std::string U(const wchar_t* text) {
    return text ? WideToUtf8(text) : std::string("(null)");
}
std::string N(long long value) {
    return std::to_string(value);
}

// Copies text into a caller buffer: as much as fits, terminator only if room.
int CopyOut(const std::wstring& text, wchar_t* out, int capacity) {
    if (!out || capacity <= 0) return 0;
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity));
    std::wmemcpy(out, text.data(), n);
    if (n < static_cast<size_t>(capacity)) out[n] = L'\0';
    return static_cast<int>(n);
}

KeyStoreScript Snapshot() {
    std::lock_guard guard(g_mutex);
    return g_script;
}

}  // namespace

KeyStoreScript& KeyStore() {
    return g_script;
}
CallLog& KeyStoreLog() {
    return g_log;
}

void ResetKeyStore() {
    std::lock_guard guard(g_mutex);
    g_script = KeyStoreScript();
    g_log.Clear();
    g_pinCallback = nullptr;
    g_pinContext = nullptr;
    g_module.clear();
}

CSP_TokenInfo TokenInfo(const std::wstring& label, const std::wstring& model,
                        const std::wstring& serialNumber, uint32_t pinFlags,
                        const std::wstring& manufacturer) {
    CSP_TokenInfo info{};
    auto put = [](const std::wstring& text, wchar_t* out, size_t size) {
        const size_t n = std::min(text.size(), size - 1);
        std::wmemcpy(out, text.data(), n);
        out[n] = L'\0';
    };
    put(label, info.label, std::size(info.label));
    put(model, info.model, std::size(info.model));
    put(manufacturer, info.manufacturer, std::size(info.manufacturer));
    put(serialNumber, info.serialNumber, std::size(info.serialNumber));
    info.pinFlags = pinFlags;
    return info;
}

std::optional<std::wstring> AskPin(const CSP_TokenInfo& token) {
    CSP_PinCallback callback;
    void* context;
    {
        std::lock_guard guard(g_mutex);
        callback = g_pinCallback;
        context = g_pinContext;
    }
    if (!callback) return std::nullopt;
    wchar_t pin[256] = {};
    if (callback(&token, pin, 256, context) != 1) return std::nullopt;
    pin[255] = L'\0';
    return std::wstring(pin);
}

void SetLastError(uint32_t error) {
    t_lastError = error;
}

}  // namespace fakes

using namespace fakes;

VALDRIN_API int CSP_GetMyCertList(const wchar_t* caName, wchar_t* list, int capacity) {
    g_log.Record({"CSP_GetMyCertList", {U(caName), N(capacity)}});
    KeyStoreScript s = Snapshot();
    if (s.getMyCertList) return s.getMyCertList(caName, list, capacity);
    t_lastError = 0;
    auto it = s.certLists.find(caName ? caName : L"");
    if (it == s.certLists.end()) return 0;
    if (!list || it->second.size() >= static_cast<size_t>(std::max(capacity, 0))) {
        t_lastError = CSP_E_BUFFER_TOO_SMALL;
        return 0;
    }
    CopyOut(it->second, list, capacity);
    return 1;
}

VALDRIN_API int CSP_GetUserCertSubject(const wchar_t* serial, wchar_t* subject, int capacity) {
    g_log.Record({"CSP_GetUserCertSubject", {U(serial), N(capacity)}});
    KeyStoreScript s = Snapshot();
    if (s.getUserCertSubject) return s.getUserCertSubject(serial, subject, capacity);
    auto it = s.certs.find(serial ? serial : L"");
    if (it == s.certs.end()) return 0;
    return CopyOut(it->second.subject, subject, capacity) > 0 ? 1 : 0;
}

VALDRIN_API int CSP_GetCertSerialBySubject(const wchar_t* provider, const wchar_t* subject,
                                           wchar_t* serial, int capacity) {
    g_log.Record({"CSP_GetCertSerialBySubject", {U(provider), U(subject), N(capacity)}});
    KeyStoreScript s = Snapshot();
    if (s.getCertSerialBySubject)
        return s.getCertSerialBySubject(provider, subject, serial, capacity);
    auto it = s.serialBySubject.find(subject ? subject : L"");
    if (it == s.serialBySubject.end()) {
        if (serial && capacity > 0) serial[0] = L'\0';
        return 0;
    }
    return CopyOut(it->second, serial, capacity) > 0 ? 1 : 0;
}

VALDRIN_API int CSP_GetUserCertBySerialNum(const wchar_t* serial, unsigned char* der,
                                           int capacity) {
    g_log.Record({"CSP_GetUserCertBySerialNum", {U(serial), N(capacity)}});
    KeyStoreScript s = Snapshot();
    if (s.getUserCertBySerialNum) return s.getUserCertBySerialNum(serial, der, capacity);
    auto it = s.certs.find(serial ? serial : L"");
    if (it == s.certs.end() || !der || it->second.der.size() > static_cast<size_t>(capacity))
        return 0;
    // An empty vector may have no storage: memcpy must not see its null.
    if (!it->second.der.empty()) std::memcpy(der, it->second.der.data(), it->second.der.size());
    return static_cast<int>(it->second.der.size());
}

VALDRIN_API int CSP_BareSignData(const wchar_t* serial, const unsigned char* data, int length,
                                 unsigned char* signature, int capacity) {
    g_log.Record({"CSP_BareSignData",
                  {U(serial), std::string(reinterpret_cast<const char*>(data), data ? length : 0),
                   N(capacity)}});
    KeyStoreScript s = Snapshot();
    if (s.bareSignData) return s.bareSignData(serial, data, length, signature, capacity);
    if (!s.certs.count(serial ? serial : L"") || !signature ||
        s.signature.size() > static_cast<size_t>(capacity))
        return 0;
    if (!s.signature.empty()) std::memcpy(signature, s.signature.data(), s.signature.size());
    return static_cast<int>(s.signature.size());
}

VALDRIN_API int CSP_CreateCertRequest(const wchar_t* subject, wchar_t** result,
                                      const wchar_t* hashName, const wchar_t* provider,
                                      const wchar_t* oid) {
    g_log.Record({"CSP_CreateCertRequest", {U(subject), U(hashName), U(provider), U(oid)}});
    KeyStoreScript s = Snapshot();
    if (s.createCertRequest) return s.createCertRequest(subject, result, hashName, provider, oid);
    t_requestResult = s.certRequestResult;
    if (result) *result = t_requestResult.data();
    return 0;
}

VALDRIN_API int CSP_acceptPKCS7(const wchar_t* certificate, wchar_t** error) {
    g_log.Record({"CSP_acceptPKCS7", {U(certificate)}});
    KeyStoreScript s = Snapshot();
    if (s.acceptPkcs7) return s.acceptPkcs7(certificate, error);
    t_acceptError = s.acceptPkcs7Error;
    if (error) *error = s.acceptPkcs7Result != 0 ? t_acceptError.data() : nullptr;
    return s.acceptPkcs7Result;
}

VALDRIN_API int CSP_ImportEncryptionCert(const unsigned char* der, int length,
                                         const wchar_t* userPin, const wchar_t* provider) {
    g_log.Record({"CSP_ImportEncryptionCert",
                  {std::string(reinterpret_cast<const char*>(der), der ? length : 0), U(userPin),
                   U(provider)}});
    KeyStoreScript s = Snapshot();
    if (s.importEncryptionCert) return s.importEncryptionCert(der, length, userPin, provider);
    return s.importResult;
}

VALDRIN_API int CSP_DellSignCert(const wchar_t* serial, const wchar_t* provider) {
    g_log.Record({"CSP_DellSignCert", {U(serial), U(provider)}});
    KeyStoreScript s = Snapshot();
    if (s.dellSignCert) return s.dellSignCert(serial, provider);
    return s.dellResult;
}

VALDRIN_API int CSP_GetCertTokenInfo(const wchar_t* serial, CSP_TokenInfo* info) {
    g_log.Record({"CSP_GetCertTokenInfo", {U(serial)}});
    KeyStoreScript s = Snapshot();
    if (s.getCertTokenInfo) return s.getCertTokenInfo(serial, info);
    t_lastError = 0;
    if (info) *info = CSP_TokenInfo{};
    auto it = s.tokenInfo.find(serial ? serial : L"");
    if (it == s.tokenInfo.end() || !info) {
        t_lastError = info ? CSP_E_NOT_FOUND : CSP_E_INVALID_ARG;
        return 0;
    }
    *info = it->second;
    return 1;
}

VALDRIN_API void CSP_Refresh(void) {
    g_log.Record({"CSP_Refresh", {}});
}

VALDRIN_API uint32_t CSP_GetLastError(void) {
    g_log.Record({"CSP_GetLastError", {}});
    std::lock_guard guard(g_mutex);
    return g_script.lastError ? g_script.lastError : t_lastError;
}

VALDRIN_API void CSP_SetPinCallback(CSP_PinCallback callback, void* context) {
    g_log.Record({"CSP_SetPinCallback", {callback ? "set" : "null"}});
    std::lock_guard guard(g_mutex);
    g_pinCallback = callback;
    g_pinContext = context;
}

VALDRIN_API int CSP_SetModule(const char* modulePath) {
    g_log.Record({"CSP_SetModule", {modulePath ? modulePath : "(null)"}});
    std::lock_guard guard(g_mutex);
    g_module = modulePath ? modulePath : "";
    return 1;
}

VALDRIN_API int CSP_SetModuleEx(const char* modulePath, const char* initString) {
    g_log.Record({"CSP_SetModuleEx",
                  {modulePath ? modulePath : "(null)", initString ? initString : "(null)"}});
    std::lock_guard guard(g_mutex);
    g_module = modulePath ? modulePath : "";
    return 1;
}
