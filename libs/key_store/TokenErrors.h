// From a token's CK_RV to the key store's CSP_E_ values. A PIN value means a
// wrong user PIN only when C_Login returned it: from a write it means that
// the token wants another PIN (its administrator's) for that write, and a
// login refused for any other reason is no PIN error at all.
#pragma once

#include <string>

#include "KeyStore.h"

namespace keystore {

enum class TokenStep {
    Login,  // C_Login as the user
    Write,  // C_CreateObject, C_DestroyObject, C_GenerateKeyPair
    Other,  // reads, signing
};

// The CSP_E_ value for a failure of `function` in that step, which returned
// `rv` (CKR_OK: it failed without a CK_RV, as libp11's own failures do).
// Failures other than a wrong or locked PIN at login and the token's absence
// say in `detail` which function returned what (e.g.
// "C_Login返回CKR_USER_TYPE_INVALID"); those that are no PIN matter either
// become `fallback`. `detail` is left alone otherwise.
uint32_t TokenError(TokenStep step, const char* function, unsigned long rv, uint32_t fallback,
                    std::string& detail);

// "CKR_PIN_INCORRECT", or "CKR_0x00000123" for a value without a name here.
std::string CkrName(unsigned long rv);

}  // namespace keystore
