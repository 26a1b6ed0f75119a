// Text and certificate helpers of the key store: wide/UTF-8 conversion,
// serial and subject texts, decoding of certificates handed in as text.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace keystore {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// wchar_t is UTF-32 here; invalid code points become U+FFFD.
std::string ToUtf8(const wchar_t* text);
std::wstring ToWide(const std::string& utf8);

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
bool IsSigningCert(X509* cert);
// An encryption certificate: keyUsage present without digitalSignature.
bool IsEncryptionCert(X509* cert);

// Certificates from a text: PEM (certificates or PKCS#7), Base64 of DER, or
// DER whose bytes are carried one per character. Empty when nothing decodes.
std::vector<X509Ptr> DecodeCertificates(const std::wstring& text);
// DER of one certificate followed by at most maxTrailingZeros zero bytes.
X509Ptr DecodeDerWithPadding(const unsigned char* der, size_t length, size_t maxTrailingZeros);

std::string JsonEscape(const std::string& utf8);
std::string Base64(const unsigned char* data, size_t length);
std::string Hex(const unsigned char* data, size_t length);

}  // namespace keystore
