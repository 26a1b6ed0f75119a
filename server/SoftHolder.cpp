#include "server/SoftHolder.h"

#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "server/Accounts.h"

namespace valdrin::server {

PkeyPtr NewSoftKey(bool rsa) {
    PkeyPtr key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    if (!key) throw CryptoError("key generation: " + OpenSslErrors());
    return key;
}

std::string SignSha256(EVP_PKEY* key, std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
        throw CryptoError("signature: " + OpenSslErrors());
    }
    std::string signature(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, in,
                       data.size()) != 1) {
        throw CryptoError("signature: " + OpenSslErrors());
    }
    signature.resize(len);  // an ECDSA signature may be shorter than its maximum
    return signature;
}

std::string RequestBase64(EVP_PKEY* key, const X509_NAME* subject, const char* purposeOid) {
    X509ReqPtr req(X509_REQ_new());
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* eku = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, purposeOid);
    const bool pushed = exts && eku && sk_X509_EXTENSION_push(exts, eku) > 0;
    if (!pushed) X509_EXTENSION_free(eku);
    const bool built = pushed && req && X509_REQ_set_version(req.get(), 0) == 1 &&
                       X509_REQ_set_subject_name(req.get(), subject) == 1 &&
                       X509_REQ_set_pubkey(req.get(), key) == 1 &&
                       X509_REQ_add_extensions(req.get(), exts) == 1 &&
                       X509_REQ_sign(req.get(), key, EVP_sha256()) > 0;
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!built) throw CryptoError("certificate request: " + OpenSslErrors());
    unsigned char* der = nullptr;
    const int len = i2d_X509_REQ(req.get(), &der);
    if (len <= 0) throw CryptoError("i2d_X509_REQ: " + OpenSslErrors());
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return EncodeBase64(out);
}

SoftHolder ProvisionSoftHolder(Store& store, const Ca& ca, const std::string& login,
                               const std::string& holderName, const std::string& tokenLabel,
                               const std::string& soPin, bool rsa) {
    constexpr int kDays = 365;
    SoftHolder h;
    h.key = NewSoftKey(rsa);
    const int64_t account = EnsureAccount(store, login, holderName, kDays);
    const int64_t token = store.CreateToken(tokenLabel, account, soPin);
    NamePtr name = NameFromDer(SubjectDerFor(holderName));
    h.sign = ca.Issue(name.get(), h.key.get(), CertUsage::Signing, kDays, nullptr);
    h.enc = ca.Issue(name.get(), h.key.get(), CertUsage::Encryption, kDays, nullptr);
    store.RecordIssuance(account, token, "provision", 0, h.sign, h.enc, true, std::time(nullptr));
    return h;
}

}  // namespace valdrin::server
