// The service's certificate authority: an EC P-256 key and a self-signed
// root, created in the data folder on first use and loaded afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "server/Crypto.h"

namespace valdrin::server {

enum class CertUsage { Signing, Encryption };

struct IssuedCert {
    std::string serial;  // upper-case hex
    std::string der;
    std::string commonName;
    long long notBefore = 0;
    long long notAfter = 0;
};

class Ca {
public:
    static constexpr const char* kCommonName = "Valdrin RUVA Root CA";
    static constexpr const char* kOrganization = "RUVA";

    // Loads DIR/ca.pem and DIR/ca.key, or creates both. ca.key is written
    // first and ca.pem last, each through a synced temporary file, so that
    // ca.pem's presence means the CA is complete.
    //
    // A damaged CA (one file missing, a file unreadable, a key that does not
    // belong to the certificate) is made anew only when `issuedAny` says that
    // no certificate was ever issued: a new CA would orphan every holder.
    // Without `issuedAny`, and when it answers true, a damaged CA (or, with
    // `issuedAny` true, a missing one) throws CryptoError instead.
    explicit Ca(const std::filesystem::path& dataDir, const std::function<bool()>& issuedAny = {});

    X509* Certificate() const { return cert_.get(); }

    // True when `cert` names this CA as issuer and carries its signature.
    // Validity dates are not checked: an expired certificate may still be renewed.
    bool Issued(X509* cert) const;

    // Issues a certificate for `key` with `subject`. `extendedKeyUsage` (may be
    // null) is copied as it is. Thread-safe.
    IssuedCert Issue(const X509_NAME* subject, EVP_PKEY* key, CertUsage usage, int days,
                     const X509_EXTENSION* extendedKeyUsage) const;

    // Issues a TLS server certificate for `key`: serverAuth, the names of
    // `subjectAltNames` in OpenSSL's form ("IP:127.0.0.1,DNS:localhost"), valid
    // from `notBefore` to `notAfter` seconds from now (negative: in the past).
    X509Ptr IssueTlsServer(EVP_PKEY* key, const std::string& subjectAltNames, long notBefore,
                           long notAfter) const;

private:
    // Empty when both files load and belong together, else what is wrong.
    std::string Load(const std::filesystem::path& certPath, const std::filesystem::path& keyPath);
    void Create(const std::filesystem::path& dataDir);

    X509Ptr cert_;
    PkeyPtr key_;
};

}  // namespace valdrin::server
