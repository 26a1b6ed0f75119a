#include "CertText.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>

namespace keystore {

std::string ToUtf8(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text) {
        uint32_t c = static_cast<uint32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring ToWide(const std::string& s) {
    std::wstring out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        uint32_t c;
        size_t extra;
        if (b < 0x80) {
            c = b;
            extra = 0;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            extra = 3;
        } else {
            out += L'\uFFFD';
            ++i;
            continue;
        }
        if (extra > 0 && i + extra >= s.size()) {  // cut sequence at the end
            out += L'\uFFFD';
            break;
        }
        bool ok = true;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char n = static_cast<unsigned char>(s[i + k]);
            if ((n & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (n & 0x3F);
        }
        if (!ok) {
            out += L'\uFFFD';
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i += extra + 1;
    }
    return out;
}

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
    std::string out;
    for (char c : serial) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    size_t start = out[0] == '-' ? 1 : 0;
    size_t first = out.find_first_not_of('0', start);
    if (first == std::string::npos) first = out.size() > start ? out.size() - 1 : start;
    return out.substr(0, start) + out.substr(first);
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

bool IsSigningCert(X509* cert) {
    uint32_t flags = X509_get_extension_flags(cert);
    if (!(flags & EXFLAG_KUSAGE)) return true;
    return (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
}

bool IsEncryptionCert(X509* cert) {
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
    size_t missing = (4 - clean.size() % 4) % 4;
    clean.append(missing, '=');
    out.resize(clean.size() / 4 * 3);
    int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                              static_cast<int>(clean.size()));
    if (len < 0) return false;
    out.resize(static_cast<size_t>(len) - missing);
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

std::string Base64(const unsigned char* data, size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                            static_cast<int>(length));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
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
