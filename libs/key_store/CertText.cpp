#include "CertText.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string_view>

#include "foundation/Base64.h"
#include "token/SerialText.h"

namespace keystore {

std::string SerialHex(const X509* cert) {
    std::string out;
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (!bn) return out;
    char* hex = BN_bn2hex(bn);
    if (hex) {
        out = hex;
        OPENSSL_free(hex);
    }
    BN_free(bn);
    return out;
}

std::string NormaliseSerial(const std::string& serial) {
    return token::NormaliseSerial(serial);
}

std::string NameText(const X509_NAME* name) {
    std::string out;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return out;
    if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        if (len > 0) out.assign(data, static_cast<size_t>(len));
    }
    BIO_free(bio);
    return out;
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

struct Ava {
    std::string type;
    std::string value;
    bool hexDer = false;
};

}  // namespace

X509_NAME* ParseNameText(const std::string& text) {
    // RFC 2253: RDNs separated by ',' (or ';'), AVAs within one by '+';
    // the text lists the most specific RDN first.
    std::vector<std::vector<Ava>> rdns(1);
    size_t i = 0;
    const size_t n = text.size();
    if (Trim(text).empty()) return nullptr;
    while (i < n) {
        Ava ava;
        size_t eq = text.find('=', i);
        if (eq == std::string::npos) return nullptr;
        ava.type = Trim(text.substr(i, eq - i));
        if (ava.type.empty()) return nullptr;
        i = eq + 1;
        while (i < n && text[i] == ' ') ++i;
        bool quoted = false;
        if (i < n && text[i] == '#') {
            ava.hexDer = true;
            ++i;
            while (i < n && HexValue(text[i]) >= 0) ava.value += text[i++];
            if (ava.value.empty() || ava.value.size() % 2) return nullptr;
        } else {
            if (i < n && text[i] == '"') {
                quoted = true;
                ++i;
            }
            size_t lastKept = 0;  // value length up to the last escaped/kept char
            while (i < n) {
                char c = text[i];
                if (quoted && c == '"') {
                    ++i;
                    lastKept = ava.value.size();
                    break;
                }
                if (!quoted && (c == ',' || c == ';' || c == '+')) break;
                if (c == '\\') {
                    if (i + 1 >= n) return nullptr;
                    int h = HexValue(text[i + 1]);
                    int l = i + 2 < n ? HexValue(text[i + 2]) : -1;
                    if (h >= 0 && l >= 0) {
                        ava.value += static_cast<char>(h * 16 + l);
                        i += 3;
                    } else {
                        ava.value += text[i + 1];
                        i += 2;
                    }
                    lastKept = ava.value.size();
                    continue;
                }
                ava.value += c;
                if (c != ' ') lastKept = ava.value.size();
                ++i;
            }
            // Unescaped trailing blanks are not part of the value.
            ava.value.resize(lastKept);
        }
        while (i < n && text[i] == ' ') ++i;
        rdns.back().push_back(std::move(ava));
        if (i < n) {
            char sep = text[i++];
            if (sep == ',' || sep == ';') rdns.emplace_back();
            if (i >= n) return nullptr;  // separator at the very end
        }
    }

    X509_NAME* name = X509_NAME_new();
    if (!name) return nullptr;
    for (auto r = rdns.rbegin(); r != rdns.rend(); ++r) {
        bool first = true;
        for (const Ava& ava : *r) {
            int set = first ? 0 : -1;
            first = false;
            ASN1_OBJECT* obj = OBJ_txt2obj(ava.type.c_str(), 0);
            if (!obj) {
                X509_NAME_free(name);
                return nullptr;
            }
            int ok = 0;
            if (ava.hexDer) {
                std::vector<unsigned char> der(ava.value.size() / 2);
                for (size_t k = 0; k < der.size(); ++k)
                    der[k] = static_cast<unsigned char>(HexValue(ava.value[2 * k]) * 16 +
                                                        HexValue(ava.value[2 * k + 1]));
                const unsigned char* p = der.data();
                ASN1_TYPE* any = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size()));
                if (any && any->type != V_ASN1_OBJECT && any->type != V_ASN1_NULL &&
                    any->type != V_ASN1_BOOLEAN && any->value.asn1_string) {
                    ok = X509_NAME_add_entry_by_OBJ(name, obj, any->type,
                                                    any->value.asn1_string->data,
                                                    any->value.asn1_string->length, -1, set);
                }
                ASN1_TYPE_free(any);
            } else {
                ok = X509_NAME_add_entry_by_OBJ(
                    name, obj, MBSTRING_UTF8,
                    reinterpret_cast<const unsigned char*>(ava.value.data()),
                    static_cast<int>(ava.value.size()), -1, set);
            }
            ASN1_OBJECT_free(obj);
            if (!ok) {
                X509_NAME_free(name);
                return nullptr;
            }
        }
    }
    return name;
}

std::string NameEntry(const X509_NAME* name, int nid) {
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0) return "";
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len < 0) return "";
    std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

namespace {

// One DER element: its header starts at `start`, its content spans
// [content, content + length).
struct Tlv {
    const unsigned char* start = nullptr;
    const unsigned char* content = nullptr;
    long length = 0;
    int tag = 0, cls = 0;
    bool constructed = false;
    long Size() const { return static_cast<long>(content - start) + length; }
    const unsigned char* End() const { return content + length; }
};

// Reads the element at p (before end) and moves p past it; false on a
// malformed or indefinite-length header.
bool NextTlv(const unsigned char*& p, const unsigned char* end, Tlv& t) {
    if (p >= end) return false;
    const unsigned char* q = p;
    int ret = ASN1_get_object(&q, &t.length, &t.tag, &t.cls, end - p);
    if ((ret & 0x80) || ret == 0x21) return false;
    t.start = p;
    t.content = q;
    t.constructed = (ret & V_ASN1_CONSTRUCTED) != 0;
    p = t.End();
    return true;
}

bool IsSequence(const Tlv& t) {
    return t.cls == V_ASN1_UNIVERSAL && t.tag == V_ASN1_SEQUENCE && t.constructed;
}

// keyUsage of the extensions' content (a SEQUENCE OF Extension); UINT32_MAX
// unless exactly one readable keyUsage extension is present.
uint32_t KeyUsageOf(const Tlv& extensions) {
    static const unsigned char kKeyUsageOid[] = {0x55, 0x1D, 0x0F};  // 2.5.29.15
    uint32_t usage = UINT32_MAX;
    int seen = 0;
    const unsigned char* p = extensions.content;
    Tlv ext, part;
    while (p < extensions.End()) {
        if (!NextTlv(p, extensions.End(), ext) || !IsSequence(ext)) return UINT32_MAX;
        const unsigned char* q = ext.content;
        if (!NextTlv(q, ext.End(), part) || part.tag != V_ASN1_OBJECT) return UINT32_MAX;
        if (part.length != sizeof kKeyUsageOid ||
            std::memcmp(part.content, kKeyUsageOid, sizeof kKeyUsageOid) != 0)
            continue;
        ++seen;
        if (!NextTlv(q, ext.End(), part)) return UINT32_MAX;
        if (part.tag == V_ASN1_BOOLEAN && !NextTlv(q, ext.End(), part)) return UINT32_MAX;
        if (part.tag != V_ASN1_OCTET_STRING || part.constructed) continue;
        const unsigned char* v = part.content;
        ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &v, part.length);
        if (!bits) continue;
        // The same two bytes OpenSSL folds into X509_get_key_usage.
        usage = bits->length > 0 ? bits->data[0] : 0;
        if (bits->length > 1) usage |= static_cast<uint32_t>(bits->data[1]) << 8;
        ASN1_BIT_STRING_free(bits);
    }
    // Repeated extensions make OpenSSL ignore the keyUsage.
    return seen == 1 ? usage : UINT32_MAX;
}

}  // namespace

std::shared_ptr<const IssuerInfo> IssuerNames::Find(const unsigned char* der, size_t length) const {
    std::string_view key(reinterpret_cast<const char*>(der), length);
    auto it = names_.find(key);
    return it == names_.end() ? nullptr : it->second;
}

std::shared_ptr<const IssuerInfo> IssuerNames::Add(const unsigned char* der, size_t length,
                                                   IssuerInfo info) {
    auto shared = std::make_shared<const IssuerInfo>(std::move(info));
    if (names_.size() >= 64) names_.clear();  // bounded whatever the token holds
    names_.emplace(std::string(reinterpret_cast<const char*>(der), length), shared);
    return shared;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string Day(const ASN1_TIME* t) {
    struct tm tm {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

int64_t SecondsSinceEpoch(int year, int month, int day, int hour, int minute, int second) {
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600 + minute * 60 + second;
}

std::string Describe(std::string text, const std::string& notBefore, const std::string& notAfter) {
    text.reserve(text.size() + notBefore.size() + notAfter.size() + 6);
    text += " (";
    text += notBefore;
    text += " - ";
    text += notAfter;
    text += ')';
    for (char& c : text)
        if (c == '&' || c == '|' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    return text;
}

std::unique_ptr<CertInfo> ReadCertInfoOpenSsl(const unsigned char* der, size_t length,
                                              IssuerNames* issuers) {
    if (!der || length == 0 || length > (1u << 30)) return nullptr;
    const unsigned char* p = der;
    Tlv cert, tbs, alg, sig, t;
    if (!NextTlv(p, der + length, cert) || !IsSequence(cert)) return nullptr;
    p = cert.content;
    if (!NextTlv(p, cert.End(), tbs) || !IsSequence(tbs) || !NextTlv(p, cert.End(), alg) ||
        !IsSequence(alg) || !NextTlv(p, cert.End(), sig) || sig.tag != V_ASN1_BIT_STRING ||
        sig.cls != V_ASN1_UNIVERSAL || p != cert.End())
        return nullptr;

    auto info = std::make_unique<CertInfo>();
    p = tbs.content;
    const unsigned char* end = tbs.End();
    if (!NextTlv(p, end, t)) return nullptr;
    if (t.cls == V_ASN1_CONTEXT_SPECIFIC && t.tag == 0 && !NextTlv(p, end, t))  // version
        return nullptr;
    if (t.cls != V_ASN1_UNIVERSAL || t.tag != V_ASN1_INTEGER) return nullptr;
    const unsigned char* q = t.start;
    ASN1_INTEGER* serial = d2i_ASN1_INTEGER(nullptr, &q, t.Size());
    if (!serial) return nullptr;
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    ASN1_INTEGER_free(serial);
    char* hex = bn ? BN_bn2hex(bn) : nullptr;
    BN_free(bn);
    if (!hex) return nullptr;
    info->serial = hex;
    OPENSSL_free(hex);

    if (!NextTlv(p, end, t) || !IsSequence(t)) return nullptr;  // signature algorithm
    if (!NextTlv(p, end, t) || !IsSequence(t)) return nullptr;  // issuer
    const size_t issuerSize = static_cast<size_t>(t.Size());
    info->issuer = issuers ? issuers->Find(t.start, issuerSize) : nullptr;
    if (!info->issuer) {
        const unsigned char* n = t.start;
        X509NamePtr name(d2i_X509_NAME(nullptr, &n, t.Size()));
        if (!name) return nullptr;
        IssuerInfo issuer{NameEntry(name.get(), NID_commonName),
                          NameEntry(name.get(), NID_organizationName)};
        info->issuer = issuers ? issuers->Add(t.start, issuerSize, std::move(issuer))
                               : std::make_shared<const IssuerInfo>(std::move(issuer));
    }
    Tlv validity;
    if (!NextTlv(p, end, validity) || !IsSequence(validity)) return nullptr;
    q = validity.content;
    Asn1TimePtr notBefore(d2i_ASN1_TIME(nullptr, &q, validity.End() - q));
    if (!notBefore) return nullptr;
    Asn1TimePtr notAfter(d2i_ASN1_TIME(nullptr, &q, validity.End() - q));
    if (!notAfter || q != validity.End()) return nullptr;
    struct tm tm {};
    if (ASN1_TIME_to_tm(notAfter.get(), &tm) == 1) {
        info->notAfterKnown = true;
        info->notAfter = SecondsSinceEpoch(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                           tm.tm_min, tm.tm_sec);
    }
    if (!NextTlv(p, end, t) || !IsSequence(t)) return nullptr;  // subject
    info->subjectOffset = static_cast<size_t>(t.start - der);
    info->subjectLength = static_cast<size_t>(t.Size());
    q = t.start;
    X509NamePtr subject(d2i_X509_NAME(nullptr, &q, t.Size()));
    if (!subject) return nullptr;
    std::string holder = NameEntry(subject.get(), NID_commonName);
    if (holder.empty()) holder = NameText(subject.get());
    info->description = Describe(std::move(holder), Day(notBefore.get()), Day(notAfter.get()));
    if (!NextTlv(p, end, t) || !IsSequence(t)) return nullptr;  // public key, left encoded
    while (p < end) {                                           // unique IDs, then the extensions
        if (!NextTlv(p, end, t)) return nullptr;
        if (t.cls != V_ASN1_CONTEXT_SPECIFIC || t.tag != 3) continue;
        const unsigned char* e = t.content;
        Tlv list;
        if (!NextTlv(e, t.End(), list) || !IsSequence(list)) return nullptr;
        info->keyUsage = KeyUsageOf(list);
    }
    return info;
}

std::unique_ptr<CertInfo> ReadCertInfo(const unsigned char* der, size_t length,
                                       IssuerNames* issuers) {
    if (auto info = ReadCertInfoDer(der, length, issuers)) return info;
    auto info = ReadCertInfoOpenSsl(der, length, issuers);
    ERR_clear_error();
    return info;
}

X509NamePtr SubjectName(const std::vector<unsigned char>& der, const CertInfo& info) {
    if (info.subjectLength == 0 || info.subjectOffset > der.size() ||
        info.subjectLength > der.size() - info.subjectOffset)
        return nullptr;
    const unsigned char* p = der.data() + info.subjectOffset;
    X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(info.subjectLength)));
    ERR_clear_error();
    return name;
}

int CompareNotAfter(const CertInfo& a, const CertInfo& b) {
    if (!a.notAfterKnown || !b.notAfterKnown) return -2;
    return a.notAfter < b.notAfter ? -1 : a.notAfter > b.notAfter ? 1 : 0;
}

bool IsSigningCert(const CertInfo& cert) {
    return cert.keyUsage == UINT32_MAX || (cert.keyUsage & KU_DIGITAL_SIGNATURE) != 0;
}

bool IsEncryptionCert(const CertInfo& cert) {
    return !IsSigningCert(cert);
}

namespace {

// Strict Base64 (whitespace ignored, padding optional); false on any other
// character.
bool DecodeBase64(const std::string& text, std::vector<unsigned char>& out) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return false;
        clean += c;
    }
    if (clean.empty()) return false;
    size_t pad = 0;
    while (!clean.empty() && clean.back() == '=') {
        clean.pop_back();
        ++pad;
    }
    if (pad > 2 || clean.find('=') != std::string::npos || clean.size() % 4 == 1) return false;
    clean.append((4 - clean.size() % 4) % 4, '=');
    out.resize(clean.size() / 4 * 3);
    out.resize(Base64Decode(out.data(), clean.data(), clean.size()));
    return true;
}

void TakePkcs7(PKCS7* p7, std::vector<X509Ptr>& out) {
    if (!p7) return;
    STACK_OF(X509)* certs = nullptr;
    if (PKCS7_type_is_signed(p7) && p7->d.sign)
        certs = p7->d.sign->cert;
    else if (PKCS7_type_is_signedAndEnveloped(p7) && p7->d.signed_and_enveloped)
        certs = p7->d.signed_and_enveloped->cert;
    for (int k = 0; certs && k < sk_X509_num(certs); ++k) {
        X509* x = sk_X509_value(certs, k);
        X509_up_ref(x);
        out.emplace_back(x);
    }
}

std::vector<X509Ptr> DecodeDer(const std::vector<unsigned char>& der) {
    std::vector<X509Ptr> out;
    if (der.empty()) return out;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x && p == der.data() + der.size()) {
        out.emplace_back(x);
        return out;
    }
    X509_free(x);
    p = der.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    if (p7 && p == der.data() + der.size()) TakePkcs7(p7, out);
    PKCS7_free(p7);
    return out;
}

}  // namespace

std::vector<X509Ptr> DecodeCertificates(const std::wstring& text) {
    std::vector<X509Ptr> out;
    bool ascii = true, bytes = true;
    for (wchar_t c : text) {
        if (static_cast<uint32_t>(c) >= 0x80) ascii = false;
        if (static_cast<uint32_t>(c) >= 0x100) bytes = false;
    }
    if (!bytes || text.empty()) return out;
    std::string narrow(text.size(), '\0');
    for (size_t k = 0; k < text.size(); ++k) narrow[k] = static_cast<char>(text[k]);

    if (ascii && narrow.find("-----BEGIN") != std::string::npos) {
        BIO* bio = BIO_new_mem_buf(narrow.data(), static_cast<int>(narrow.size()));
        if (!bio) return out;
        if (narrow.find("-----BEGIN PKCS7") != std::string::npos) {
            PKCS7* p7 = PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr);
            TakePkcs7(p7, out);
            PKCS7_free(p7);
        } else {
            while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
        }
        BIO_free(bio);
        ERR_clear_error();
        return out;
    }
    std::vector<unsigned char> der;
    if (ascii && DecodeBase64(narrow, der)) {
        out = DecodeDer(der);
        if (!out.empty()) return out;
    }
    der.assign(narrow.begin(), narrow.end());
    out = DecodeDer(der);
    ERR_clear_error();
    return out;
}

X509Ptr DecodeDerWithPadding(const unsigned char* der, size_t length, size_t maxTrailingZeros) {
    if (!der || length == 0 || length > (1u << 30)) return nullptr;
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
    ERR_clear_error();
    if (!x) return nullptr;
    size_t used = static_cast<size_t>(p - der);
    size_t rest = length - used;
    bool ok = rest <= maxTrailingZeros;
    for (size_t k = used; ok && k < length; ++k) ok = der[k] == 0;
    if (!ok) {
        X509_free(x);
        return nullptr;
    }
    return X509Ptr(x);
}

std::string JsonEscape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string Hex(const unsigned char* data, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t k = 0; k < length; ++k) {
        out += digits[data[k] >> 4];
        out += digits[data[k] & 15];
    }
    return out;
}

}  // namespace keystore
