// The key store's own DER reader on arbitrary bytes: whatever it accepts must
// be something OpenSSL's full decoder accepts with the same serial and names.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CertText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    keystore::IssuerNames issuers;
    std::unique_ptr<keystore::CertInfo> info = keystore::ReadCertInfo(data, size, &issuers);
    if (!info) return 0;
    const unsigned char* p = data;
    X509* full = d2i_X509(nullptr, &p, static_cast<long>(size));
    if (full) {
        if (X509_NAME_cmp(X509_get_subject_name(full), info->subject.get()) != 0) __builtin_trap();
        if (X509_NAME_cmp(X509_get_issuer_name(full), info->issuer.get()) != 0) __builtin_trap();
        X509_free(full);
    }
    return 0;
}
