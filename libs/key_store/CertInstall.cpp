// Writing and deleting certificate objects: a signing certificate or a
// PKCS#7 chain beside its key, an encryption certificate, and deletion by
// serial.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "P11Context.h"

namespace keystore {

namespace {

thread_local std::wstring t_acceptError;

// A public key object on the token for the certificate's key (no login
// needed); its CKA_ID links the certificate to the key pair.
bool FindPublicKeyId(TokenRef& t, X509* cert, std::vector<unsigned char>& id) {
    PKCS11_KEY* keys = nullptr;
    unsigned n = 0;
    if (PKCS11_enumerate_public_keys(t.token, &keys, &n) != 0) {
        ERR_clear_error();
        return false;
    }
    for (unsigned k = 0; k < n; ++k) {
        PkeyPtr pub(PKCS11_get_public_key(&keys[k]));
        if (KeyMatchesCert(pub.get(), cert)) {
            id.assign(keys[k].id, keys[k].id + keys[k].id_len);
            return true;
        }
    }
    return false;
}

std::string CodeText(uint32_t err) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", err);
    return buf;
}

template <class T>
std::vector<unsigned char> DerOf(const T* object, int (*encode)(const T*, unsigned char**)) {
    int len = encode(object, nullptr);
    std::vector<unsigned char> der(len > 0 ? static_cast<size_t>(len) : 0);
    unsigned char* p = der.data();
    if (len <= 0 || encode(object, &p) != len) der.clear();
    return der;
}

// Writes the certificate object with the attributes of PKCS#11 v2.20 that
// every token knows, by a plain C_CreateObject in a session of our own that
// shares the call's login (libp11 0.4.12 shows neither its session nor the
// function list). libp11's own writer leaves out CKA_SERIAL_NUMBER, which
// some tokens require, and adds CKA_NAME_HASH_ALGORITHM, which older ones
// refuse.
uint32_t WriteCertificate(Module& m, const TokenRef& t, X509* cert, const std::string& label,
                          const std::vector<unsigned char>& id) {
    std::vector<unsigned char> value = DerOf<X509>(cert, i2d_X509),
                               subject =
                                   DerOf<X509_NAME>(X509_get_subject_name(cert), i2d_X509_NAME),
                               issuer = DerOf<X509_NAME>(X509_get_issuer_name(cert), i2d_X509_NAME),
                               serial = DerOf<ASN1_INTEGER>(X509_get0_serialNumber(cert),
                                                            i2d_ASN1_INTEGER);
    if (value.empty() || subject.empty() || issuer.empty() || serial.empty()) {
        ERR_clear_error();
        return CSP_E_BAD_DATA;
    }
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> attrs = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_SUBJECT, subject.data(), subject.size()},
        {CKA_ISSUER, issuer.data(), issuer.size()},
        {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
        {CKA_VALUE, value.data(), value.size()},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
    };
    // An empty id would link the certificate to no key at all.
    if (!id.empty()) attrs.push_back({CKA_ID, const_cast<unsigned char*>(id.data()), id.size()});
    CK_RV rv = CKR_GENERAL_ERROR;
    bool opened = m.WithKeySession(t, [&](CK_FUNCTION_LIST_PTR fl, CK_SESSION_HANDLE session) {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        rv = fl->C_CreateObject(session, attrs.data(), attrs.size(), &handle);
    });
    if (!opened) return Failure(TokenStep::Write, "C_OpenSession", CKR_OK);
    if (rv != CKR_OK) return Failure(TokenStep::Write, "C_CreateObject", rv);
    return 0;
}

// Installs one certificate beside its private key on whichever token holds
// it, with the key's CKA_ID. givenPin: log in with it on that token only.
uint32_t Install(Module& m, X509* cert, const std::string* givenPin, TokenRef* only) {
    std::string serial = SerialHex(cert);
    std::vector<TokenRef*> order;
    if (only)
        order.push_back(only);
    else
        for (auto& t : m.Tokens()) order.push_back(&t);

    TokenRef* target = nullptr;
    std::vector<unsigned char> id;
    for (TokenRef* t : order)
        if (FindPublicKeyId(*t, cert, id)) {
            target = t;
            break;
        }
    uint32_t loginErr = 0;
    PKCS11_KEY* key = nullptr;
    if (target) {
        if (uint32_t err = m.Login(*target, givenPin)) return err;
        key = FindPrivateKey(*target, cert, id.data(), id.size());
    } else {
        // No public key object: look at the private keys, which needs a login.
        for (TokenRef* t : order) {
            if (uint32_t err = m.Login(*t, givenPin)) {
                loginErr = err;
                continue;
            }
            if ((key = FindPrivateKey(*t, cert, nullptr, 0))) {
                target = t;
                break;
            }
        }
    }
    if (!target || !key) return loginErr ? loginErr : CSP_E_NO_KEY;
    id.assign(key->id, key->id + key->id_len);

    auto same = [&](const X509* other) {
        return SerialHex(other) == serial &&
               X509_NAME_cmp(X509_get_issuer_name(other), X509_get_issuer_name(cert)) == 0;
    };
    for (auto& c : m.Certs(*target))
        if (same(c.x509)) return 0;  // already there
    for (const X509* w : target->written)
        if (same(w)) return 0;

    std::string label = key->label && *key->label
                            ? std::string(key->label)
                            : NameEntry(X509_get_subject_name(cert), NID_commonName);
    if (uint32_t err = WriteCertificate(m, *target, cert, label, id)) return err;
    target->written.push_back(cert);
    return 0;
}

}  // namespace

int AcceptPKCS7(const wchar_t* certificate, wchar_t** error) {
    auto fail = [&](uint32_t err, const std::string& detail) {
        t_lastError = err;
        t_acceptError = ToWide("安装签名证书失败: " + detail + " (" + CodeText(err) + ")");
        if (error) *error = t_acceptError.data();
        return static_cast<int>(err);
    };
    if (!certificate || !*certificate) return fail(CSP_E_INVALID_ARG, "证书为空");
    std::vector<X509Ptr> certs = DecodeCertificates(certificate);
    if (certs.empty()) return fail(CSP_E_BAD_DATA, ErrorName(CSP_E_BAD_DATA));
    // End-entity certificates only; a chain's CA certificates stay off the token.
    std::vector<X509*> leaves;
    for (auto& c : certs)
        if (X509_check_ca(c.get()) == 0) leaves.push_back(c.get());
    if (leaves.empty())
        for (auto& c : certs) leaves.push_back(c.get());

    Call call;
    if (!call.ok()) return fail(t_lastError, Reason(t_lastError));
    uint32_t err = CSP_E_NO_KEY;
    for (X509* leaf : leaves) {
        err = Install(call.module(), leaf, nullptr, nullptr);
        if (err == 0) break;
    }
    if (err) return fail(err, Reason(err));
    return 0;
}

int ImportEncryptionCert(const unsigned char* der, int length, const wchar_t* userPin,
                         const wchar_t* provider) {
    if (!der || length <= 0 || !userPin || !*userPin) return Fail(CSP_E_INVALID_ARG);
    X509Ptr cert = DecodeDerWithPadding(der, static_cast<size_t>(length), 3);
    if (!cert) return Fail(CSP_E_BAD_DATA);
    Call call;
    if (!call.ok()) return 0;
    TokenRef* token = call.module().Select(ToUtf8(provider));
    if (!token) return Fail(CSP_E_NO_TOKEN);
    std::string pin = ToUtf8(userPin);
    uint32_t err = Install(call.module(), cert.get(), &pin, token);
    OPENSSL_cleanse(pin.data(), pin.size());
    if (err) return Fail(err);
    return 1;
}

int DellSignCert(const wchar_t* serial, const wchar_t* provider) {
    std::string want = NormaliseSerial(ToUtf8(serial));
    if (want.empty()) return Fail(CSP_E_INVALID_ARG);
    Call call;
    if (!call.ok()) return 0;
    Module& m = call.module();
    TokenRef* token = m.Select(ToUtf8(provider));
    if (!token) return Fail(CSP_E_NO_TOKEN);
    const std::string key = Module::TokenKey(*token);
    // Certificate objects only: the private key stays, so data encrypted to
    // the old certificate remains readable.
    int removed = 0;
    bool needLogin = false;
    for (int round = 0; round < 64; ++round) {
        // Fresh handles each round: libp11 keeps a removed object listed.
        if (round > 0 && m.Refresh()) break;
        token = m.FindByKey(key);
        if (!token) break;
        m.OpenReadWrite(*token);
        if (needLogin) {
            if (uint32_t err = m.Login(*token, nullptr)) {
                if (!removed) t_lastError = err;
                break;
            }
        }
        CertRef* victim = nullptr;
        for (auto& c : m.Certs(*token))
            if (NormaliseSerial(c.serial) == want) victim = &c;
        if (!victim) break;
        if (PKCS11_remove_certificate(victim->p11) == 0) {
            ++removed;
            continue;
        }
        unsigned long rv = TakeCkr();
        if (needLogin) {  // some tokens want a login to destroy objects
            if (!removed) t_lastError = Failure(TokenStep::Write, "C_DestroyObject", rv);
            break;
        }
        needLogin = true;
    }
    if (!removed && !t_lastError) t_lastError = CSP_E_NOT_FOUND;
    return removed;
}

}  // namespace keystore
