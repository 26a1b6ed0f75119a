#include "server/Provision.h"

#include <json/json.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cwchar>
#include <stdexcept>

#include "external/KeyStore.h"
#include "foundation/TextConversion.h"

namespace valdrin::server {

namespace {

long long NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int PinFromContext(const CSP_TokenInfo*, wchar_t* pin, int capacity, void* context) {
    const std::wstring& value = *static_cast<const std::wstring*>(context);
    if (capacity <= 0 || value.size() + 1 > static_cast<size_t>(capacity)) return 0;
    std::wmemcpy(pin, value.c_str(), value.size() + 1);
    return 1;
}

const X509_EXTENSION* FindEku(STACK_OF(X509_EXTENSION) * exts) {
    for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
        if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) == NID_ext_key_usage) return e;
    }
    return nullptr;
}

}  // namespace

std::vector<std::string> Provision(Store& store, const Ca& ca, const ProvisionOptions& o) {
    if (o.tokenLabel.empty() || o.userPin.empty() || o.soPin.empty() || o.holder.empty()) {
        throw std::runtime_error("token label, user PIN, SO PIN and holder are required");
    }
    if (o.count < 1 || o.count > 100 || o.days < 1 || o.days > 36500) {
        throw std::runtime_error("count must be 1 to 100 and days 1 to 36500");
    }
    // The client deciphers the SO PIN into a 256-byte buffer that must keep a terminator.
    if (o.soPin.size() > 255) throw std::runtime_error("the SO PIN is longer than 255 bytes");
    const std::string login = o.account.empty() ? o.holder : o.account;
    const int64_t accountId = EnsureAccount(store, login, o.holder, o.days);
    auto account = store.FindAccount(accountId);
    NamePtr subject = NameFromDer(account->subjectDer);
    const std::wstring subjectText = Utf8ToWide(NameText(subject.get()));
    const std::wstring label = Utf8ToWide(o.tokenLabel);
    const std::wstring userPin = Utf8ToWide(o.userPin);

    CSP_SetModule(o.module.empty() ? nullptr : o.module.c_str());
    CSP_SetPinCallback(&PinFromContext, const_cast<std::wstring*>(&userPin));
    struct Unregister {
        ~Unregister() { CSP_SetPinCallback(nullptr, nullptr); }
    } unregister;

    const int64_t tokenId = store.CreateToken(o.tokenLabel, accountId, o.soPin);
    std::vector<std::string> serials;
    for (int i = 0; i < o.count; ++i) {
        wchar_t* result = nullptr;
        CSP_CreateCertRequest(subjectText.c_str(), &result, L"SHA256", label.c_str(),
                              Utf8ToWide(o.purposeOid).c_str());
        const std::string resultText = result ? WideToUtf8(result) : "";
        Json::Value root;
        Json::CharReaderBuilder rb;
        std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
        std::string errors;
        if (!reader->parse(resultText.data(), resultText.data() + resultText.size(), &root,
                           &errors) ||
            !root.isObject() || root.get("errCode", 1).asInt() != 0) {
            throw std::runtime_error("key generation on token " + o.tokenLabel +
                                     " failed: " + resultText);
        }
        X509ReqPtr req = RequestFromText(root.get("resMsg", "").asString());
        if (!req || X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())) != 1) {
            throw std::runtime_error("the key store returned an unusable request");
        }
        STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
        const X509_EXTENSION* eku = FindEku(exts);
        EVP_PKEY* key = X509_REQ_get0_pubkey(req.get());
        IssuedCert sign, enc;
        try {
            sign = ca.Issue(subject.get(), key, CertUsage::Signing, o.days, eku);
            enc = ca.Issue(subject.get(), key, CertUsage::Encryption, o.days, eku);
        } catch (...) {
            sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
            throw;
        }
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

        wchar_t* error = nullptr;
        if (CSP_acceptPKCS7(Utf8ToWide(EncodeBase64(sign.der)).c_str(), &error) != 0) {
            throw std::runtime_error("installing the signing certificate failed: " +
                                     (error ? WideToUtf8(error) : std::string("?")));
        }
        if (CSP_ImportEncryptionCert(reinterpret_cast<const unsigned char*>(enc.der.data()),
                                     static_cast<int>(enc.der.size()), userPin.c_str(),
                                     label.c_str()) != 1) {
            char code[16];
            std::snprintf(code, sizeof code, "%08X", CSP_GetLastError());
            throw std::runtime_error(std::string("installing the encryption certificate failed: ") +
                                     code);
        }
        store.RecordIssuance(accountId, tokenId, "provision", 0, sign, enc, true, NowSeconds());
        serials.push_back(sign.serial);
    }
    return serials;
}

}  // namespace valdrin::server
