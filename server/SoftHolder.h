// A certificate holder whose key lives in memory instead of on a token: the
// client side for the tests and the benchmark (the service's checks do not
// depend on where a key lives). The service itself calls none of this.
#pragma once

#include <string>
#include <string_view>

#include "server/Ca.h"
#include "server/Crypto.h"
#include "server/Store.h"

namespace valdrin::server {

// A new P-256 key, or an RSA 2048 one. Throws CryptoError.
PkeyPtr NewSoftKey(bool rsa);

// Signature of `data` with SHA-256 (PKCS#1 v1.5 or ECDSA, DER), the form
// VerifySha256 checks. Throws CryptoError.
std::string SignSha256(EVP_PKEY* key, std::string_view data);

// PKCS#10 as the key store makes it: the subject, `purposeOid` as extended key
// usage, signed with the key itself. Base64 of DER. Throws CryptoError.
std::string RequestBase64(EVP_PKEY* key, const X509_NAME* subject,
                          const char* purposeOid = "1.3.6.1.5.5.7.3.2");

struct SoftHolder {
    PkeyPtr key;
    IssuedCert sign, enc;
};

// A new key with an installed signing and encryption pair (365 days) on a new
// token of the account, which is found or created as EnsureAccount does.
SoftHolder ProvisionSoftHolder(Store& store, const Ca& ca, const std::string& login,
                               const std::string& holderName, const std::string& tokenLabel,
                               const std::string& soPin, bool rsa);

}  // namespace valdrin::server
