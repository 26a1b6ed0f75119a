// Signing with a certificate's key on its token, checked against the
// certificate before it is returned.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>

#include "P11Context.h"

namespace keystore {

namespace {

// Signs with the token key (RSA: SHA-256 with PKCS#1 v1.5; EC: ECDSA with
// SHA-256, DER signature) and checks the signature against the
// certificate's public key, so that a key of another pair never yields a
// success: 0, CSP_E_NO_KEY when it does not verify, or the token's error.
uint32_t SignChecked(PKCS11_KEY* key, X509* cert, const unsigned char* in, size_t length,
                     std::vector<unsigned char>& sig) {
    PkeyPtr pkey(PKCS11_get_private_key(key));
    if (!pkey) return Failure(TokenStep::Other, "PKCS11_get_private_key", TakeCkr());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t sigLen = 0;
    bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
              EVP_DigestSign(md, nullptr, &sigLen, in, length) == 1;
    if (ok) {
        sig.resize(sigLen);
        ok = EVP_DigestSign(md, sig.data(), &sigLen, in, length) == 1;
        sig.resize(ok ? sigLen : 0);
    }
    EVP_MD_CTX_free(md);
    if (!ok) return Failure(TokenStep::Other, "C_Sign", TakeCkr());
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    md = EVP_MD_CTX_new();
    bool verified = md && pub &&
                    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1 &&
                    EVP_DigestVerify(md, sig.data(), sig.size(), in, length) == 1;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return verified ? 0 : CSP_E_NO_KEY;
}

}  // namespace

int BareSignData(const wchar_t* serial, const unsigned char* data, int length,
                 unsigned char* signature, int capacity) {
    if (!serial || length < 0 || (!data && length > 0) || !signature || capacity <= 0)
        return Fail(CSP_E_INVALID_ARG);
    Call call;
    if (!call.ok()) return 0;
    Module& m = call.module();
    auto [token, cert] = m.FindBySerial(ToUtf8(serial));
    if (!cert) return Fail(CSP_E_NOT_FOUND);
    if (uint32_t err = m.Login(*token, nullptr)) return Fail(err);
    PKCS11_KEY* key = FindPrivateKey(*token, cert->x509, cert->p11->id, cert->p11->id_len);
    if (!key) return Fail(CSP_E_NO_KEY);
    static const unsigned char kEmpty = 0;
    const unsigned char* in = data ? data : &kEmpty;
    std::vector<unsigned char> sig;
    uint32_t err = SignChecked(key, cert->x509, in, static_cast<size_t>(length), sig);
    if (err == CSP_E_NO_KEY) {
        // The certificate's CKA_ID names another key pair (ids are not
        // unique across tools): take the key by its public half instead.
        PKCS11_KEY* own = FindPrivateKey(*token, cert->x509, nullptr, 0);
        if (own && own != key)
            err = SignChecked(own, cert->x509, in, static_cast<size_t>(length), sig);
    }
    if (err) return Fail(err);
    if (sig.size() > static_cast<size_t>(capacity)) return Fail(CSP_E_BUFFER_TOO_SMALL);
    std::memcpy(signature, sig.data(), sig.size());
    return static_cast<int>(sig.size());
}

}  // namespace keystore
