#include "Enrollment.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "KeyStore.h"
#include "foundation/Base64.h"
#include "foundation/TextConversion.h"

namespace valdrin {

namespace {

struct Fault {
    uint32_t code = 0;
    int times = 0;  // < 0: until cleared
};

std::mutex g_faultMutex;
std::array<Fault, 4> g_faults;
std::atomic<int> g_initialised{0};

// The code of a fault set for this run of the step, consuming one run.
std::optional<uint32_t> TakeFault(Enrollment::Step step) {
    std::lock_guard guard(g_faultMutex);
    Fault& f = g_faults[static_cast<size_t>(step)];
    if (f.times == 0) return std::nullopt;
    if (f.times > 0) --f.times;
    return f.code;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct Pkcs7Free {
    void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The certificates of a whole DER certificate or PKCS#7 SignedData; false
// when the bytes are neither (trailing bytes included).
bool DecodeDer(const std::string& der, std::vector<X509Ptr>& out) {
    if (der.empty() || der.size() > (1u << 30)) return false;
    const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
    const long length = static_cast<long>(der.size());
    const unsigned char* p = begin;
    if (X509Ptr cert{d2i_X509(nullptr, &p, length)}; cert && p == begin + length) {
        out.push_back(std::move(cert));
        return true;
    }
    p = begin;
    Pkcs7Ptr p7{d2i_PKCS7(nullptr, &p, length)};
    if (!p7 || p != begin + length || OBJ_obj2nid(p7->type) != NID_pkcs7_signed || !p7->d.sign)
        return false;
    STACK_OF(X509)* certs = p7->d.sign->cert;
    for (int k = 0; k < sk_X509_num(certs); ++k) {
        X509* cert = sk_X509_value(certs, k);
        if (X509_up_ref(cert) != 1) return false;
        out.emplace_back(cert);
    }
    return true;
}

// Every certificate and PKCS#7 block of a PEM text; other blocks (keys,
// requests) are passed over. False when a block is broken.
bool DecodePem(const std::string& text, std::vector<X509Ptr>& out) {
    if (text.size() > (1u << 30)) return false;
    BioPtr bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
    if (!bio) return false;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        ERR_clear_error();
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            // Running out of blocks is the normal end; anything else is a
            // block that cannot be read.
            unsigned long err = ERR_peek_last_error();
            return ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
        }
        const std::string kind = name;
        std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        const bool wanted = kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD ||
                            kind == PEM_STRING_PKCS7 || kind == PEM_STRING_PKCS7_SIGNED;
        if (wanted && !DecodeDer(der, out)) return false;
    }
}

bool IsBase64Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Strict Base64 with whitespace anywhere; the padding may be left out.
std::optional<std::string> DecodeBase64(const std::string& text) {
    std::string compact;
    compact.reserve(text.size());
    for (char c : text)
        if (!IsBase64Space(c)) compact += c;
    size_t pads = 0;
    while (pads < compact.size() && compact[compact.size() - 1 - pads] == '=') ++pads;
    const size_t digits = compact.size() - pads;
    if (digits == 0 || pads > 2 || digits % 4 == 1 || (pads > 0 && compact.size() % 4 != 0))
        return std::nullopt;
    for (size_t k = 0; k < digits; ++k)
        if (!IsBase64Char(compact[k])) return std::nullopt;
    compact.resize(digits + (4 - digits % 4) % 4, '=');
    std::string bytes(compact.size() / 4 * 3, '\0');
    try {
        bytes.resize(Base64Decode(reinterpret_cast<unsigned char*>(bytes.data()), compact.data(),
                                  compact.size()));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    return bytes;
}

// The certificates of a response as DER, PEM or Base64; empty when it is none
// of them.
std::vector<X509Ptr> DecodeResponse(const std::wstring& response) {
    std::vector<X509Ptr> certs;
    bool bytes = true;
    for (wchar_t c : response)
        if (static_cast<uint32_t>(c) >= 0x100) bytes = false;
    std::string narrow;
    if (bytes) {
        narrow.resize(response.size());
        for (size_t k = 0; k < response.size(); ++k) narrow[k] = static_cast<char>(response[k]);
    } else {
        // Only a PEM text can carry other characters, around its blocks.
        narrow = WideToUtf8(response);
    }
    // Binary first: a whole DER object is never also a text, and text never
    // parses as a whole DER object.
    if (bytes && DecodeDer(narrow, certs)) return certs;
    certs.clear();
    if (narrow.find("-----BEGIN") != std::string::npos) {
        if (!DecodePem(narrow, certs)) certs.clear();
    } else if (auto der = DecodeBase64(narrow)) {
        if (!DecodeDer(*der, certs)) certs.clear();
    }
    return certs;
}

std::wstring PemOf(X509* cert) {
    BioPtr bio{BIO_new(BIO_s_mem())};
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::wstring(data, data + length);  // ASCII
}

uint32_t FromKeyStore(uint32_t code) {
    switch (code) {
        case CSP_E_NO_KEY:
        case CSP_E_NOT_FOUND:
        case CSP_E_NO_TOKEN:
            return Enrollment::kNotFound;
        default:
            return code;
    }
}

}  // namespace

Enrollment::~Enrollment() {
    if (state_ != State::Fresh) --g_initialised;
}

uint32_t Enrollment::Initialise() {
    if (state_ != State::Fresh) return kUnexpected;
    if (auto code = TakeFault(Step::Initialise)) return *code;
    state_ = State::Initialised;
    ++g_initialised;
    return 0;
}

uint32_t Enrollment::Create() {
    if (state_ != State::Initialised) return kUnexpected;
    if (auto code = TakeFault(Step::Create)) return *code;
    state_ = State::Created;
    return 0;
}

uint32_t Enrollment::InitialiseForUser() {
    if (state_ != State::Created) return kUnexpected;
    if (auto code = TakeFault(Step::InitialiseForUser)) return *code;
    state_ = State::Ready;
    return 0;
}

uint32_t Enrollment::InstallResponse(const std::wstring& response) {
    if (state_ != State::Ready) return kUnexpected;
    lastErrorText_.clear();
    if (auto code = TakeFault(Step::InstallResponse)) return *code;

    std::vector<X509Ptr> certs = DecodeResponse(response);
    ERR_clear_error();
    if (certs.empty()) {
        lastErrorText_ = L"证书响应无法解码";
        return kBadEncoding;
    }
    std::vector<X509*> endEntities;
    for (const X509Ptr& cert : certs)
        if (X509_check_ca(cert.get()) == 0) endEntities.push_back(cert.get());
    ERR_clear_error();
    if (endEntities.empty()) {
        lastErrorText_ = L"证书响应中没有用户证书";
        return kBadEncoding;
    }
    // One at a time, so that each finds its own key; the others are still
    // tried after a failure, and the first failure is the answer.
    uint32_t result = 0;
    for (X509* cert : endEntities) {
        const std::wstring pem = PemOf(cert);
        wchar_t* error = nullptr;
        const auto code = static_cast<uint32_t>(CSP_acceptPKCS7(pem.c_str(), &error));
        if (code == 0 || result != 0) continue;
        result = FromKeyStore(code);
        lastErrorText_ = error ? error : L"";
    }
    return result;
}

int Enrollment::InitialisedCount() {
    return g_initialised.load();
}

void Enrollment::Fail(Step step, uint32_t code, int times) {
    std::lock_guard guard(g_faultMutex);
    Fault& f = g_faults[static_cast<size_t>(step)];
    f = code == 0 ? Fault{} : Fault{code, times};
}

void Enrollment::ClearFaults() {
    std::lock_guard guard(g_faultMutex);
    g_faults.fill(Fault{});
}

}  // namespace valdrin
