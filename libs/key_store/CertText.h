// Text and certificate helpers of the key store: serial and subject texts,
// the fields of a certificate that reads need, decoding of certificates handed
// in as text.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/TextConversion.h"

namespace keystore {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct X509NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, X509NameFree>;
struct Asn1TimeFree {
    void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Asn1TimeFree>;

// The C API's texts may be null, which reads as empty.
inline std::string ToUtf8(const wchar_t* text) {
    return text ? WideToUtf8(text) : std::string();
}
inline std::wstring ToWide(const std::string& utf8) {
    return Utf8ToWideString(utf8);
}

// What certificate reads (listing, lookups by serial or subject) need of a
// certificate. Read straight from the DER without decoding the public key:
// OpenSSL 3 runs every d2i_X509's key through its provider decoders, about
// 0.2 ms a certificate, which made that decoding the bulk of a cold listing.
struct CertInfo {
    std::string serial;                 // as SerialHex
    std::shared_ptr<X509_NAME> issuer;  // possibly shared with other certificates
    X509NamePtr subject;
    Asn1TimePtr notBefore, notAfter;
    // The keyUsage bits as X509_get_key_usage reports them; UINT32_MAX when
    // the extension is absent (or unreadable, as OpenSSL treats it).
    uint32_t keyUsage = UINT32_MAX;
};
// Decoded issuer names by their DER: a token's certificates mostly share a
// few issuers, and decoding names is most of ReadCertInfo's work.
class IssuerNames {
public:
    std::shared_ptr<X509_NAME> Decode(const unsigned char* der, long length);

private:
    std::map<std::string, std::shared_ptr<X509_NAME>, std::less<>> names_;
};
// Null when the bytes do not start with a certificate: the signed part, the
// signature algorithm and the signature, nothing else inside. Bytes after the
// certificate are ignored, as d2i_X509 ignores them. Issuers are decoded
// through `issuers` when given.
std::unique_ptr<CertInfo> ReadCertInfo(const unsigned char* der, size_t length,
                                       IssuerNames* issuers = nullptr);

// Upper-case hex of the serial number, as BN_bn2hex writes it.
std::string SerialHex(const X509* cert);
// Serial text as the caller gives it, normalised for comparison: blanks
// dropped, upper case, leading zeros removed ("" stays "").
std::string NormaliseSerial(const std::string& serial);

// RFC 2253 text of a name, UTF-8 kept readable (no \XX escapes for non-ASCII).
std::string NameText(const X509_NAME* name);
// Inverse of NameText; null when the text is not a distinguished name.
X509_NAME* ParseNameText(const std::string& text);

// First value of that NID in the name, UTF-8; empty when absent.
std::string NameEntry(const X509_NAME* name, int nid);

// Usable for signing: keyUsage absent, or with digitalSignature.
bool IsSigningCert(const CertInfo& cert);
// An encryption certificate: keyUsage present without digitalSignature.
bool IsEncryptionCert(const CertInfo& cert);

// Certificates from a text: PEM (certificates or PKCS#7), Base64 of DER, or
// DER whose bytes are carried one per character. Empty when nothing decodes.
std::vector<X509Ptr> DecodeCertificates(const std::wstring& text);
// DER of one certificate followed by at most maxTrailingZeros zero bytes.
X509Ptr DecodeDerWithPadding(const unsigned char* der, size_t length, size_t maxTrailingZeros);

std::string JsonEscape(const std::string& utf8);
std::string Hex(const unsigned char* data, size_t length);

}  // namespace keystore
