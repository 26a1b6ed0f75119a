#include "server/Crypto.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "foundation/Base64.h"

namespace valdrin::server {

CryptoError::CryptoError(const std::string& what) : std::runtime_error(what) {}

namespace {

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> DecodeBase64Strict(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        clean.push_back(c);
    }
    if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    if (clean.back() == '=') ++pads;
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pads;
    for (size_t i = 0; i < clean.size() - pads; ++i) {
        if (Base64Value(static_cast<unsigned char>(clean[i])) < 0) return std::nullopt;
    }
    std::string out = Base64DecodeString(clean);
    if (out.size() != clean.size() / 4 * 3 - pads) return std::nullopt;
    return out;
}

std::string EncodeBase64(std::string_view bytes) {
    return Base64EncodeString(bytes);
}

X509Ptr CertFromBase64(std::string_view text) {
    auto der = DecodeBase64Strict(text);
    if (!der) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
    ERR_clear_error();
    // Trailing bytes after the certificate mean the text is not one certificate.
    if (cert && p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
        return nullptr;
    }
    return cert;
}

X509ReqPtr RequestFromText(std::string_view text) {
    std::string body(text);
    const std::string begin = "-----BEGIN";
    if (auto b = body.find(begin); b != std::string::npos) {
        auto lineEnd = body.find('\n', b);
        auto end = body.find("-----END", b);
        if (lineEnd == std::string::npos || end == std::string::npos || end < lineEnd) {
            return nullptr;
        }
        body = body.substr(lineEnd + 1, end - lineEnd - 1);
    }
    auto der = DecodeBase64Strict(body);
    if (!der) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
    ERR_clear_error();
    if (req && p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
        return nullptr;
    }
    return req;
}

std::string CertDer(X509* cert) {
    unsigned char* buf = nullptr;
    int len = i2d_X509(cert, &buf);
    if (len <= 0) throw CryptoError("i2d_X509: " + OpenSslErrors());
    std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    return der;
}

std::string NameDer(const X509_NAME* name) {
    unsigned char* buf = nullptr;
    int len = i2d_X509_NAME(name, &buf);
    if (len <= 0) throw CryptoError("i2d_X509_NAME: " + OpenSslErrors());
    std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
    return der;
}

NamePtr NameFromDer(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return NamePtr(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
}

std::string SerialHex(const X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (!bn) throw CryptoError("serial: " + OpenSslErrors());
    char* hex = BN_bn2hex(bn);
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

std::string CommonName(const X509_NAME* name) {
    int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx < 0) return {};
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

std::string NameText(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

long long TimeOf(const ASN1_TIME* t) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<long long>(timegm(&tm));
}

bool VerifySha256(EVP_PKEY* key, std::string_view data, std::string_view signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(
                  ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw CryptoError("RAND_bytes: " + OpenSslErrors());
    }
    return out;
}

std::string RandomHex(size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string raw = RandomBytes(bytes), out;
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string RandomDigits(size_t count) {
    std::string out;
    while (out.size() < count) {
        // Rejection sampling keeps every digit equally likely.
        for (unsigned char c : RandomBytes(count * 2)) {
            if (c < 250 && out.size() < count) out.push_back(static_cast<char>('0' + c % 10));
        }
    }
    return out;
}

std::string OpenSslErrors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown OpenSSL error" : out;
}

}  // namespace valdrin::server
