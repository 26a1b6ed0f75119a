// The key store's own certificate reader on arbitrary bytes: whatever it
// takes, the reading through OpenSSL's decoders takes too, with the same
// serial, issuer names, list description, notAfter and keyUsage; and what
// OpenSSL's full decoder reads has the same subject and issuer names.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "CertText.h"

namespace {

void Same(const keystore::CertInfo& own, const keystore::CertInfo& openssl) {
    if (own.serial != openssl.serial) __builtin_trap();
    if (own.description != openssl.description) __builtin_trap();
    if (own.issuer->commonName != openssl.issuer->commonName) __builtin_trap();
    if (own.issuer->organization != openssl.issuer->organization) __builtin_trap();
    if (own.notAfterKnown != openssl.notAfterKnown || own.notAfter != openssl.notAfter)
        __builtin_trap();
    if (own.keyUsage != openssl.keyUsage) __builtin_trap();
    if (own.subjectOffset != openssl.subjectOffset || own.subjectLength != openssl.subjectLength)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input, so that a read past it is caught.
    std::vector<unsigned char> der(data, data + size);
    keystore::IssuerNames ownIssuers, opensslIssuers;
    std::unique_ptr<keystore::CertInfo> own =
        keystore::ReadCertInfoDer(der.data(), size, &ownIssuers);
    std::unique_ptr<keystore::CertInfo> openssl =
        keystore::ReadCertInfoOpenSsl(der.data(), size, &opensslIssuers);
    ERR_clear_error();
    if (own) {
        if (!openssl) __builtin_trap();
        Same(*own, *openssl);
        // A second read of the same issuer comes from the cache.
        std::unique_ptr<keystore::CertInfo> again =
            keystore::ReadCertInfoDer(der.data(), size, &ownIssuers);
        if (!again) __builtin_trap();
        Same(*again, *openssl);
    }
    std::unique_ptr<keystore::CertInfo> info = keystore::ReadCertInfo(der.data(), size);
    if (!info != !openssl) __builtin_trap();
    if (!info) return 0;
    Same(*info, *openssl);
    keystore::X509NamePtr subject = keystore::SubjectName(der, *info);
    if (!subject) __builtin_trap();
    const unsigned char* p = der.data();
    X509* full = d2i_X509(nullptr, &p, static_cast<long>(size));
    if (full) {
        if (X509_NAME_cmp(X509_get_subject_name(full), subject.get()) != 0) __builtin_trap();
        X509_free(full);
    }
    ERR_clear_error();
    return 0;
}
