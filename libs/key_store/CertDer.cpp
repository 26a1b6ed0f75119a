// The key store's own reader of what certificate reads need (ReadCertInfoDer):
// plain DER only, no OpenSSL. OpenSSL's decoders allocate several objects per
// name entry and canonicalise every name, which made reading the certificates
// most of a first listing beyond the module's own work. Whatever this reader
// does not take (other encodings, rare string types, local times) goes to
// ReadCertInfoOpenSsl, so it only has to agree with OpenSSL on what it takes;
// the fuzz target cert_info_fuzz checks that it does.
#include <cstring>

#include "CertText.h"

namespace keystore {

namespace {

constexpr unsigned kUniversal = 0, kContextSpecific = 2;
constexpr unsigned kInteger = 2, kBitString = 3, kOctetString = 4, kOid = 6, kBoolean = 1,
                   kUtf8String = 12, kSequence = 16, kSet = 17, kNumericString = 18,
                   kPrintableString = 19, kT61String = 20, kIa5String = 22, kUtcTime = 23,
                   kGeneralizedTime = 24, kUniversalString = 28, kBmpString = 30;

// One DER element: header at `start`, content [content, content + length).
struct Der {
    const unsigned char* start = nullptr;
    const unsigned char* content = nullptr;
    size_t length = 0;
    unsigned cls = 0, tag = 0;
    bool constructed = false;
    const unsigned char* End() const { return content + length; }
    size_t Size() const { return static_cast<size_t>(content - start) + length; }
    bool Is(unsigned c, unsigned t, bool cons) const {
        return cls == c && tag == t && constructed == cons;
    }
};

// Reads the element at p (before end) and moves p past it. False for
// anything but DER's own form: a low tag number and a definite length in
// the fewest bytes, within the bounds.
bool Next(const unsigned char*& p, const unsigned char* end, Der& d) {
    if (p >= end || end - p < 2) return false;
    const unsigned char* q = p;
    const unsigned char id = *q++;
    if ((id & 0x1F) == 0x1F) return false;
    size_t length = *q++;
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || static_cast<size_t>(end - q) < bytes || *q == 0)
            return false;
        length = 0;
        for (size_t k = 0; k < bytes; ++k) length = (length << 8) | *q++;
        if (length < 0x80) return false;
    }
    if (length > static_cast<size_t>(end - q)) return false;
    d.start = p;
    d.content = q;
    d.length = length;
    d.cls = id >> 6;
    d.tag = id & 0x1Fu;
    d.constructed = (id & 0x20) != 0;
    p = q + length;
    return true;
}

bool IsSequence(const Der& d) {
    return d.Is(kUniversal, kSequence, true);
}

void PutUtf8(std::string& out, uint32_t v) {
    if (v < 0x80) {
        out += static_cast<char>(v);
    } else if (v < 0x800) {
        out += static_cast<char>(0xC0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
        out += static_cast<char>(0xE0 | (v >> 12));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (v >> 18));
        out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    }
}

bool ValidCodePoint(uint32_t v) {
    return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

// Length of the UTF-8 character at p (n bytes left) when it is one OpenSSL
// takes (no overlong form, no surrogate, at most U+10FFFF); 0 otherwise.
size_t Utf8Char(const unsigned char* p, size_t n) {
    auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
    if (p[0] < 0x80) return 1;
    if ((p[0] & 0xE0) == 0xC0) {
        if (!cont(1)) return 0;
        uint32_t v = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        return v >= 0x80 ? 2 : 0;
    }
    if ((p[0] & 0xF0) == 0xE0) {
        if (!cont(1) || !cont(2)) return 0;
        uint32_t v = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        return v >= 0x800 && ValidCodePoint(v) ? 3 : 0;
    }
    if ((p[0] & 0xF8) == 0xF0) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        uint32_t v =
            (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
        return v >= 0x10000 && ValidCodePoint(v) ? 4 : 0;
    }
    return 0;
}

// A name entry's value as UTF-8, into `out` when given, as
// ASN1_STRING_to_UTF8 converts it; false for a value OpenSSL would refuse to
// convert (which makes it refuse the whole name) or of another type.
bool ValueToUtf8(const Der& v, std::string* out) {
    if (v.cls != kUniversal || v.constructed) return false;
    const unsigned char* p = v.content;
    const size_t n = v.length;
    switch (v.tag) {
        case kUtf8String:
            for (size_t k = 0; k < n;) {
                const size_t len = Utf8Char(p + k, n - k);
                if (!len) return false;
                k += len;
            }
            if (out) out->append(reinterpret_cast<const char*>(p), n);
            return true;
        case kNumericString:
        case kPrintableString:
        case kT61String:
        case kIa5String:  // one byte a character, read as Latin-1
            if (out)
                for (size_t k = 0; k < n; ++k) PutUtf8(*out, p[k]);
            return true;
        case kBmpString:
            if (n % 2) return false;
            for (size_t k = 0; k < n; k += 2) {
                const uint32_t c = static_cast<uint32_t>(p[k]) << 8 | p[k + 1];
                if (!ValidCodePoint(c)) return false;
                if (out) PutUtf8(*out, c);
            }
            return true;
        case kUniversalString:
            if (n % 4) return false;
            for (size_t k = 0; k < n; k += 4) {
                const uint32_t c = static_cast<uint32_t>(p[k]) << 24 |
                                   static_cast<uint32_t>(p[k + 1]) << 16 |
                                   static_cast<uint32_t>(p[k + 2]) << 8 | p[k + 3];
                if (!ValidCodePoint(c)) return false;
                if (out) PutUtf8(*out, c);
            }
            return true;
        default:
            return false;
    }
}

// An OBJECT IDENTIFIER's content as OpenSSL accepts it: not empty, the last
// byte ends a sub-identifier, no sub-identifier starts with 0x80.
bool ValidOid(const Der& oid) {
    if (!oid.Is(kUniversal, kOid, false) || oid.length == 0 || (oid.content[oid.length - 1] & 0x80))
        return false;
    for (size_t k = 0; k < oid.length; ++k)
        if (oid.content[k] == 0x80 && (k == 0 || !(oid.content[k - 1] & 0x80))) return false;
    return true;
}

bool OidIs(const Der& oid, const unsigned char* want, size_t length) {
    return oid.length == length && std::memcmp(oid.content, want, length) == 0;
}

constexpr unsigned char kCommonName[] = {0x55, 0x04, 0x03};    // 2.5.4.3
constexpr unsigned char kOrganization[] = {0x55, 0x04, 0x0A};  // 2.5.4.10
constexpr unsigned char kKeyUsage[] = {0x55, 0x1D, 0x0F};      // 2.5.29.15

// The first CN and (with `organization`) the first O of a name, in the
// order of its encoding, as NameEntry reads them. False unless every RDN is
// a non-empty SET of (OID, string) pairs whose strings all convert (OpenSSL
// refuses a name with one that does not).
bool ReadName(const Der& name, std::string& commonName, std::string* organization) {
    if (!IsSequence(name)) return false;
    bool cnSeen = false, oSeen = false;
    const unsigned char* p = name.content;
    Der rdn, ava, oid, value;
    while (p < name.End()) {
        if (!Next(p, name.End(), rdn) || !rdn.Is(kUniversal, kSet, true) || rdn.length == 0)
            return false;
        const unsigned char* q = rdn.content;
        while (q < rdn.End()) {
            if (!Next(q, rdn.End(), ava) || !IsSequence(ava)) return false;
            const unsigned char* r = ava.content;
            if (!Next(r, ava.End(), oid) || !ValidOid(oid) || !Next(r, ava.End(), value) ||
                r != ava.End())
                return false;
            std::string* out = nullptr;
            if (!cnSeen && OidIs(oid, kCommonName, sizeof kCommonName)) {
                cnSeen = true;
                out = &commonName;
            } else if (organization && !oSeen && OidIs(oid, kOrganization, sizeof kOrganization)) {
                oSeen = true;
                out = organization;
            }
            if (!ValueToUtf8(value, out)) return false;
        }
    }
    return true;
}

// BN_bn2hex of a DER INTEGER's content: upper-case hex of the magnitude
// without leading zero bytes, "-" before a negative one, "0" for zero. False
// for an encoding OpenSSL refuses or that is not the shortest.
bool SerialText(const Der& integer, std::string& out) {
    if (!integer.Is(kUniversal, kInteger, false) || integer.length == 0) return false;
    const unsigned char* p = integer.content;
    const size_t n = integer.length;
    if (n > 1 && ((p[0] == 0x00 && !(p[1] & 0x80)) || (p[0] == 0xFF && (p[1] & 0x80))))
        return false;
    const bool negative = (p[0] & 0x80) != 0;
    static const char digits[] = "0123456789ABCDEF";
    out.clear();
    out.reserve(2 * n + 1);
    if (negative) {
        // The magnitude is the two's complement: invert, then add one from
        // the last byte up.
        std::string magnitude(n, '\0');
        unsigned carry = 1;
        for (size_t k = n; k-- > 0;) {
            const unsigned v = static_cast<unsigned char>(~p[k]) + carry;
            magnitude[k] = static_cast<char>(v & 0xFF);
            carry = v >> 8;
        }
        out += '-';
        size_t first = 0;
        while (first < n && magnitude[first] == 0) ++first;
        for (size_t k = first; k < n; ++k) {
            const unsigned char b = static_cast<unsigned char>(magnitude[k]);
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return true;
    }
    size_t first = 0;
    while (first < n && p[first] == 0) ++first;
    if (first == n) {
        out.push_back('0');
        return true;
    }
    for (size_t k = first; k < n; ++k) {
        out += digits[p[k] >> 4];
        out += digits[p[k] & 15];
    }
    return true;
}

// A time to the second in UTC ("YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ") with
// valid fields: its day as "YYYY-MM-DD" and its seconds since 1970. False for
// any other form (OpenSSL reads some of them, ReadCertInfoOpenSsl does).
bool ReadTime(const Der& t, std::string& day, int64_t& seconds) {
    if (t.cls != kUniversal || t.constructed) return false;
    const unsigned char* s = t.content;
    size_t yearDigits;
    if (t.tag == kUtcTime && t.length == 13)
        yearDigits = 2;
    else if (t.tag == kGeneralizedTime && t.length == 15)
        yearDigits = 4;
    else
        return false;
    if (s[t.length - 1] != 'Z') return false;
    for (size_t k = 0; k + 1 < t.length; ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    auto two = [&](size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
    int year = yearDigits == 2 ? two(0) : two(0) * 100 + two(2);
    if (yearDigits == 2)
        year += year < 50 ? 2000 : 1900;
    else if (year < 1000)
        return false;
    const size_t at = yearDigits;
    const int month = two(at), mday = two(at + 2), hour = two(at + 4), minute = two(at + 6),
              second = two(at + 8);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || mday < 1 ||
        mday > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 ||
        second > 59)
        return false;
    day.resize(10);
    for (int k = 3, y = year; k >= 0; --k, y /= 10) day[static_cast<size_t>(k)] = '0' + y % 10;
    day[4] = '-';
    day[5] = static_cast<char>(s[at]);
    day[6] = static_cast<char>(s[at + 1]);
    day[7] = '-';
    day[8] = static_cast<char>(s[at + 2]);
    day[9] = static_cast<char>(s[at + 3]);
    seconds = SecondsSinceEpoch(year, month, mday, hour, minute, second);
    return true;
}

// keyUsage of the extensions (a SEQUENCE OF Extension), as KeyUsageOf in
// ReadCertInfoOpenSsl reads it: UINT32_MAX unless exactly one keyUsage is
// present. False for anything but plain extensions and a plain keyUsage.
bool ReadKeyUsage(const Der& extensions, uint32_t& usage) {
    usage = UINT32_MAX;
    int seen = 0;
    const unsigned char* p = extensions.content;
    Der ext, oid, part, bits;
    while (p < extensions.End()) {
        if (!Next(p, extensions.End(), ext) || !IsSequence(ext)) return false;
        const unsigned char* q = ext.content;
        if (!Next(q, ext.End(), oid) || !oid.Is(kUniversal, kOid, false)) return false;
        if (!OidIs(oid, kKeyUsage, sizeof kKeyUsage)) continue;
        ++seen;
        if (!Next(q, ext.End(), part)) return false;
        if (part.Is(kUniversal, kBoolean, false) && !Next(q, ext.End(), part)) return false;
        if (!part.Is(kUniversal, kOctetString, false)) return false;
        const unsigned char* v = part.content;
        if (!Next(v, part.End(), bits) || v != part.End() ||
            !bits.Is(kUniversal, kBitString, false) || bits.length == 0 || bits.content[0] > 7)
            return false;
        // The bytes after the unused-bits count, the last one masked, of
        // which OpenSSL folds the first two into X509_get_key_usage.
        const size_t n = bits.length - 1;
        const unsigned char* data = bits.content + 1;
        const unsigned char lastMask = static_cast<unsigned char>(0xFF << bits.content[0]);
        auto byte = [&](size_t k) -> uint32_t {
            return k + 1 == n ? (data[k] & lastMask) : data[k];
        };
        usage = n > 0 ? byte(0) : 0;
        if (n > 1) usage |= byte(1) << 8;
    }
    if (seen != 1) usage = UINT32_MAX;
    return true;
}

}  // namespace

std::unique_ptr<CertInfo> ReadCertInfoDer(const unsigned char* der, size_t length,
                                          IssuerNames* issuers) {
    if (!der || length == 0 || length > (1u << 30)) return nullptr;
    const unsigned char* p = der;
    Der cert, tbs, alg, sig, t;
    if (!Next(p, der + length, cert) || !IsSequence(cert)) return nullptr;
    p = cert.content;
    if (!Next(p, cert.End(), tbs) || !IsSequence(tbs) || !Next(p, cert.End(), alg) ||
        !IsSequence(alg) || !Next(p, cert.End(), sig) || !sig.Is(kUniversal, kBitString, false) ||
        p != cert.End())
        return nullptr;

    auto info = std::make_unique<CertInfo>();
    p = tbs.content;
    const unsigned char* end = tbs.End();
    if (!Next(p, end, t)) return nullptr;
    if (t.cls == kContextSpecific && t.tag == 0) {  // version
        if (!t.constructed || !Next(p, end, t)) return nullptr;
    }
    if (!SerialText(t, info->serial)) return nullptr;
    if (!Next(p, end, t) || !IsSequence(t)) return nullptr;  // signature algorithm
    if (!Next(p, end, t) || !IsSequence(t)) return nullptr;  // issuer
    info->issuer = issuers ? issuers->Find(t.start, t.Size()) : nullptr;
    if (!info->issuer) {
        IssuerInfo issuer;
        if (!ReadName(t, issuer.commonName, &issuer.organization)) return nullptr;
        info->issuer = issuers ? issuers->Add(t.start, t.Size(), std::move(issuer))
                               : std::make_shared<const IssuerInfo>(std::move(issuer));
    }
    Der validity, notBefore, notAfter;
    if (!Next(p, end, validity) || !IsSequence(validity)) return nullptr;
    const unsigned char* q = validity.content;
    std::string dayBefore, dayAfter;
    int64_t secondsBefore = 0;
    if (!Next(q, validity.End(), notBefore) || !Next(q, validity.End(), notAfter) ||
        q != validity.End() || !ReadTime(notBefore, dayBefore, secondsBefore) ||
        !ReadTime(notAfter, dayAfter, info->notAfter))
        return nullptr;
    info->notAfterKnown = true;
    if (!Next(p, end, t)) return nullptr;  // subject
    info->subjectOffset = static_cast<size_t>(t.start - der);
    info->subjectLength = t.Size();
    std::string holder;
    // Without a CN the holder is the RFC 2253 subject: OpenSSL's printing.
    if (!ReadName(t, holder, nullptr) || holder.empty()) return nullptr;
    info->description = Describe(std::move(holder), dayBefore, dayAfter);
    if (!Next(p, end, t) || !IsSequence(t)) return nullptr;  // public key, left encoded
    bool extensionsSeen = false;
    while (p < end) {  // unique IDs, then the extensions
        if (!Next(p, end, t)) return nullptr;
        if (t.cls != kContextSpecific || t.tag != 3) continue;
        Der list;
        const unsigned char* e = t.content;
        if (extensionsSeen || !t.constructed || !Next(e, t.End(), list) || e != t.End() ||
            !IsSequence(list) || !ReadKeyUsage(list, info->keyUsage))
            return nullptr;
        extensionsSeen = true;
    }
    return info;
}

}  // namespace keystore
