// Reading certificates and token state: the list, a certificate's subject,
// the serial of a subject, a certificate by serial, a certificate's token.
// All from the certificate cache; no key, no login.
#include <openssl/err.h>

#include <cstring>
#include <string_view>
#include <unordered_set>

#include "P11Context.h"

namespace keystore {

namespace {

bool IssuedByCa(const CertInfo& cert, const std::string& ca) {
    return cert.issuer->commonName.find(ca) != std::string::npos ||
           cert.issuer->organization.find(ca) != std::string::npos;
}

bool SubjectMatches(const CachedCert& cert, const std::string& text, const X509_NAME* parsed) {
    X509NamePtr subject = SubjectName(cert.der, *cert.info);
    if (!subject) return false;
    if (NameText(subject.get()) == text) return true;
    return parsed && X509_NAME_cmp(subject.get(), parsed) == 0;
}

}  // namespace

int GetCertTokenInfo(const wchar_t* serial, CSP_TokenInfo* info) {
    if (info) *info = CSP_TokenInfo{};
    if (!serial || !*serial || !info) return Fail(CSP_E_INVALID_ARG);
    Call call(Need::TokenState);
    if (!call.ok()) return 0;
    CachedToken* token = call.module().TokenOfCert(ToUtf8(serial));
    if (!token) return Fail(t_lastError ? t_lastError : CSP_E_NOT_FOUND);
    const CK_FLAGS f = token->flags;
    *info = MakeTokenInfo(token->label, token->model, token->manufacturer, token->serialNumber,
                          f & CKF_USER_PIN_COUNT_LOW, f & CKF_USER_PIN_FINAL_TRY,
                          f & CKF_USER_PIN_LOCKED, f & CKF_USER_PIN_TO_BE_CHANGED);
    return 1;
}

int GetMyCertList(const wchar_t* caName, wchar_t* list, int capacity) {
    if (!caName || !*caName || !list || capacity <= 0) return Fail(CSP_E_INVALID_ARG);
    Call call(Need::Certificates);
    if (!call.ok()) return 0;
    std::string ca = ToUtf8(caName);
    std::string text;
    std::unordered_set<std::string_view> seen;  // views of the cached serials
    int count = 0;
    for (auto& t : call.module().CachedTokens()) {
        for (auto& [handle, c] : t.certs) {
            if (!c.info || !IssuedByCa(*c.info, ca) || !IsSigningCert(*c.info)) continue;
            if (!seen.insert(c.info->serial).second) continue;
            if (count++) text += "&&&";
            text += c.info->description;
            text += "||";
            text += c.info->serial;
        }
    }
    if (count == 0) return Fail(CSP_E_NOT_FOUND);
    if (!CopyText(ToWide(text), list, capacity)) return Fail(CSP_E_BUFFER_TOO_SMALL);
    return count;
}

int GetUserCertSubject(const wchar_t* serial, wchar_t* subject, int capacity) {
    if (!serial || !subject || capacity <= 0) return Fail(CSP_E_INVALID_ARG);
    Call call(Need::Certificates);
    if (!call.ok()) return 0;
    auto [token, cert] = call.module().FindCached(ToUtf8(serial));
    if (!cert) return Fail(CSP_E_NOT_FOUND);
    X509NamePtr name = SubjectName(cert->der, *cert->info);
    std::wstring text = name ? ToWide(NameText(name.get())) : std::wstring();
    if (text.empty()) return Fail(CSP_E_BAD_DATA);
    if (!CopyText(text, subject, capacity)) return Fail(CSP_E_BUFFER_TOO_SMALL);
    return static_cast<int>(text.size());
}

int GetCertSerialBySubject(const wchar_t* provider, const wchar_t* subject, wchar_t* serial,
                           int capacity) {
    if (!subject || !*subject || !serial || capacity <= 0) return Fail(CSP_E_INVALID_ARG);
    Call call(Need::Certificates);
    if (!call.ok()) return 0;
    CachedToken* token = call.module().SelectCached(ToUtf8(provider));
    if (!token) return Fail(CSP_E_NO_TOKEN);
    std::string text = ToUtf8(subject);
    X509_NAME* parsed = ParseNameText(text);
    ERR_clear_error();
    // The encryption certificate is the one an installation replaces; among
    // several of a kind the one valid longest wins.
    const CertInfo* best = nullptr;
    int signing = 0;
    for (auto& [handle, c] : token->certs) {
        const CertInfo* x = c.info.get();
        if (!x || !SubjectMatches(c, text, parsed)) continue;
        if (IsSigningCert(*x)) ++signing;
        bool better = !best;
        if (best) {
            bool enc = IsEncryptionCert(*x), bestEnc = IsEncryptionCert(*best);
            better = enc != bestEnc ? enc : CompareNotAfter(*x, *best) > 0;
        }
        if (better) best = x;
    }
    X509_NAME_free(parsed);
    // Without an encryption certificate the caller deletes what it gets here
    // after the import: only the one signing certificate of that subject (the
    // renewed one itself) is a safe answer, never one of several.
    if (!best || (IsSigningCert(*best) && signing > 1)) return Fail(CSP_E_NOT_FOUND);
    std::wstring out = ToWide(best->serial);
    if (!CopyText(out, serial, capacity)) return Fail(CSP_E_BUFFER_TOO_SMALL);
    return static_cast<int>(out.size());
}

int GetUserCertBySerialNum(const wchar_t* serial, unsigned char* der, int capacity) {
    if (!serial || !der || capacity <= 0) return Fail(CSP_E_INVALID_ARG);
    Call call(Need::Certificates);
    if (!call.ok()) return 0;
    auto [token, cert] = call.module().FindCached(ToUtf8(serial));
    if (!cert) return Fail(CSP_E_NOT_FOUND);
    // The token's own encoding, byte for byte.
    if (cert->der.size() > static_cast<size_t>(capacity)) return Fail(CSP_E_BUFFER_TOO_SMALL);
    std::memcpy(der, cert->der.data(), cert->der.size());
    return static_cast<int>(cert->der.size());
}

}  // namespace keystore
