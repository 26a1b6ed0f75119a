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
// certificate, taken once when its value is read. Never an OpenSSL X509:
// OpenSSL 3 runs every d2i_X509's key through its provider decoders, about
// 0.2 ms a certificate.
struct IssuerInfo {
    // First CN and first O of the issuer as UTF-8 (as NameEntry reads them).
    std::string commonName, organization;
};
struct CertInfo {
    std::string serial;                        // as SerialHex
    std::shared_ptr<const IssuerInfo> issuer;  // shared by the certificates of one issuer
    // The list item's text before "||": holder and validity days, the
    // list's separators and control characters replaced (see Describe).
    std::string description;
    // notAfter in seconds since 1970 (UTC); unknown when its text is not a
    // time OpenSSL reads.
    bool notAfterKnown = false;
    int64_t notAfter = 0;
    // The keyUsage bits as X509_get_key_usage reports them; UINT32_MAX when
    // the extension is absent (or unreadable, as OpenSSL treats it).
    uint32_t keyUsage = UINT32_MAX;
    // Where the subject name's DER lies in the certificate's DER.
    size_t subjectOffset = 0, subjectLength = 0;
};
// Issuers by their DER: a token's certificates mostly share a few issuers,
// and decoding names is most of reading a certificate.
class IssuerNames {
public:
    std::shared_ptr<const IssuerInfo> Find(const unsigned char* der, size_t length) const;
    std::shared_ptr<const IssuerInfo> Add(const unsigned char* der, size_t length, IssuerInfo info);

private:
    std::map<std::string, std::shared_ptr<const IssuerInfo>, std::less<>> names_;
};
// Null when the bytes do not start with a certificate: the signed part, the
// signature algorithm and the signature, nothing else inside. Bytes after the
// certificate are ignored, as d2i_X509 ignores them. Issuers are decoded
// through `issuers` when given. Plain DER (every certificate a CA issues) is
// read by the key store's own reader (ReadCertInfoDer); anything it does not
// take is read with OpenSSL's decoders (ReadCertInfoOpenSsl), so that both
// give the same answer for every input.
std::unique_ptr<CertInfo> ReadCertInfo(const unsigned char* der, size_t length,
                                       IssuerNames* issuers = nullptr);
// The key store's reader alone, without OpenSSL: null when the input is
// anything but plain DER of the forms it knows (strict lengths, the usual
// string types of names, times to the second in UTC), also when it is no
// certificate at all; ReadCertInfo then asks OpenSSL.
std::unique_ptr<CertInfo> ReadCertInfoDer(const unsigned char* der, size_t length,
                                          IssuerNames* issuers = nullptr);
// The same fields through OpenSSL's decoders of names, integers and times.
std::unique_ptr<CertInfo> ReadCertInfoOpenSsl(const unsigned char* der, size_t length,
                                              IssuerNames* issuers = nullptr);
// The subject of a certificate read by ReadCertInfo, decoded from its DER;
// null when it cannot be.
X509NamePtr SubjectName(const std::vector<unsigned char>& der, const CertInfo& info);
// ASN1_TIME_compare of the two notAfter times: -1, 0, 1, or -2 when either
// is unknown.
int CompareNotAfter(const CertInfo& a, const CertInfo& b);

// Readable description of a listed certificate: `<holder> (<notBefore> -
// <notAfter>)`, the holder being the subject's first CN (the RFC 2253
// subject when it has none) and the days `YYYY-MM-DD` ("?" for a time that
// does not read). Never contains the list's separators, nor control
// characters: a NUL in a CN would end the caller's zero-terminated list text
// there and hide every item after it.
// Seconds since 1970 of a UTC date and time (proleptic Gregorian).
int64_t SecondsSinceEpoch(int year, int month, int day, int hour, int minute, int second);
std::string Describe(std::string holder, const std::string& notBefore, const std::string& notAfter);

// Upper-case hex of the serial number, as BN_bn2hex writes it.
std::string SerialHex(const X509* cert);
// Serial text as the caller gives it, normalised for comparison (the token
// layer's rule, shared with the USB token library).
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
