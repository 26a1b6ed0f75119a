// OpenSSL helpers shared by the CA, the service and the provisioning: owning
// pointers, DER/Base64 conversions and the serial format of the wire.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace valdrin::server {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct X509ReqFree {
    void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct NameFree {
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509ReqPtr = std::unique_ptr<X509_REQ, X509ReqFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

// Thrown for failures of the service's own machinery (not of a client's input).
class CryptoError : public std::runtime_error {
public:
    explicit CryptoError(const std::string& what);
};

// Strict Base64: standard alphabet, "=" padding, length a multiple of 4 once
// line breaks and blanks are dropped. nullopt for anything else.
std::optional<std::string> DecodeBase64Strict(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// Certificate from single-line Base64 of DER, or null.
X509Ptr CertFromBase64(std::string_view text);
// PKCS#10 request from Base64 of DER, with or without PEM armour, or null.
X509ReqPtr RequestFromText(std::string_view text);

std::string CertDer(X509* cert);
std::string NameDer(const X509_NAME* name);
NamePtr NameFromDer(const std::string& der);
// Upper-case hex without separators, as BN_bn2hex prints it.
std::string SerialHex(const X509* cert);
// First commonName of a name in UTF-8, empty when there is none.
std::string CommonName(const X509_NAME* name);
// One-line readable form (RFC 2253, UTF-8), for logs and messages.
std::string NameText(const X509_NAME* name);
// Seconds since the epoch of an ASN1 time.
long long TimeOf(const ASN1_TIME* t);

// Signature of the possession proof: SHA-256 with RSA PKCS#1 v1.5 or ECDSA
// (DER), whichever the key is.
bool VerifySha256(EVP_PKEY* key, std::string_view data, std::string_view signature);

// Random bytes from OpenSSL's CSPRNG; throws CryptoError when it fails.
std::string RandomBytes(size_t n);
std::string RandomHex(size_t bytes);
std::string RandomDigits(size_t count);

// Text of the OpenSSL error queue (and clears it).
std::string OpenSslErrors();

}  // namespace valdrin::server
