// Provisioning of demo and test tokens: an account, keys generated on a
// PKCS#11 token through the key store library, and for each key a signing
// and an encryption certificate issued by the service's CA and installed on
// the token. The token must already be initialised (softhsm2-util).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "server/Accounts.h"
#include "server/Ca.h"
#include "server/Store.h"

namespace valdrin::server {

struct ProvisionOptions {
    std::string module;  // PKCS#11 module path; empty: the key store's default
    std::string tokenLabel;
    std::string userPin;
    std::string soPin;
    std::string holder;   // common name of the certificates
    std::string account;  // login; defaults to the holder
    int days = 365;
    int count = 1;
    std::string purposeOid = "1.3.6.1.5.5.7.3.2";
};

// Returns the signing certificates' serials; throws std::runtime_error with a
// readable reason on the first failure (certificates already installed on the
// token stay there and stay recorded).
std::vector<std::string> Provision(Store& store, const Ca& ca, const ProvisionOptions& options);

}  // namespace valdrin::server
