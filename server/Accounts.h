// Accounts as provisioning and the tests create them.
#pragma once

#include <cstdint>
#include <string>

#include "server/Store.h"

namespace valdrin::server {

// The account's subject for a holder: C=CN, O=Valdrin, CN=holder.
std::string SubjectDerFor(const std::string& holder);

// Finds or creates the account (holder must match an existing one) and gives a
// new account its default service entry.
int64_t EnsureAccount(Store& store, const std::string& login, const std::string& holder, int days);

}  // namespace valdrin::server
