/*
 * Maps PKCS#11 return values to readable names and to the key store's CSP_E_ codes. The step that
 * failed decides what a PIN error means.
 */
#include "TokenErrors.h"

#include <p11-kit/pkcs11.h>

#include <cstdio>

namespace keystore {

std::string CkrName(unsigned long rv) {
    switch (rv) {
// #name turns each constant into its own spelling, so each listed value returns exactly the macro
// name it matched.
#define VALDRIN_CKR(name) \
    case name:            \
        return #name;
        VALDRIN_CKR(CKR_OK)
        VALDRIN_CKR(CKR_HOST_MEMORY)
        VALDRIN_CKR(CKR_SLOT_ID_INVALID)
        VALDRIN_CKR(CKR_GENERAL_ERROR)
        VALDRIN_CKR(CKR_FUNCTION_FAILED)
        VALDRIN_CKR(CKR_ARGUMENTS_BAD)
        VALDRIN_CKR(CKR_ATTRIBUTE_READ_ONLY)
        VALDRIN_CKR(CKR_ATTRIBUTE_SENSITIVE)
        VALDRIN_CKR(CKR_ATTRIBUTE_TYPE_INVALID)
        VALDRIN_CKR(CKR_ATTRIBUTE_VALUE_INVALID)
        VALDRIN_CKR(CKR_DATA_LEN_RANGE)
        VALDRIN_CKR(CKR_DEVICE_ERROR)
        VALDRIN_CKR(CKR_DEVICE_MEMORY)
        VALDRIN_CKR(CKR_DEVICE_REMOVED)
        VALDRIN_CKR(CKR_FUNCTION_CANCELED)
        VALDRIN_CKR(CKR_FUNCTION_NOT_SUPPORTED)
        VALDRIN_CKR(CKR_KEY_HANDLE_INVALID)
        VALDRIN_CKR(CKR_KEY_SIZE_RANGE)
        VALDRIN_CKR(CKR_KEY_TYPE_INCONSISTENT)
        VALDRIN_CKR(CKR_MECHANISM_INVALID)
        VALDRIN_CKR(CKR_MECHANISM_PARAM_INVALID)
        VALDRIN_CKR(CKR_OBJECT_HANDLE_INVALID)
        VALDRIN_CKR(CKR_OPERATION_ACTIVE)
        VALDRIN_CKR(CKR_OPERATION_NOT_INITIALIZED)
        VALDRIN_CKR(CKR_PIN_INCORRECT)
        VALDRIN_CKR(CKR_PIN_INVALID)
        VALDRIN_CKR(CKR_PIN_LEN_RANGE)
        VALDRIN_CKR(CKR_PIN_EXPIRED)
        VALDRIN_CKR(CKR_PIN_LOCKED)
        VALDRIN_CKR(CKR_SESSION_CLOSED)
        VALDRIN_CKR(CKR_SESSION_COUNT)
        VALDRIN_CKR(CKR_SESSION_HANDLE_INVALID)
        VALDRIN_CKR(CKR_SESSION_READ_ONLY)
        VALDRIN_CKR(CKR_SESSION_READ_ONLY_EXISTS)
        VALDRIN_CKR(CKR_SESSION_READ_WRITE_SO_EXISTS)
        VALDRIN_CKR(CKR_TEMPLATE_INCOMPLETE)
        VALDRIN_CKR(CKR_TEMPLATE_INCONSISTENT)
        VALDRIN_CKR(CKR_TOKEN_NOT_PRESENT)
        VALDRIN_CKR(CKR_TOKEN_NOT_RECOGNIZED)
        VALDRIN_CKR(CKR_TOKEN_WRITE_PROTECTED)
        VALDRIN_CKR(CKR_USER_ALREADY_LOGGED_IN)
        VALDRIN_CKR(CKR_USER_NOT_LOGGED_IN)
        VALDRIN_CKR(CKR_USER_PIN_NOT_INITIALIZED)
        VALDRIN_CKR(CKR_USER_TYPE_INVALID)
        VALDRIN_CKR(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
        VALDRIN_CKR(CKR_USER_TOO_MANY_TYPES)
        VALDRIN_CKR(CKR_BUFFER_TOO_SMALL)
        VALDRIN_CKR(CKR_CRYPTOKI_NOT_INITIALIZED)
        VALDRIN_CKR(CKR_FUNCTION_REJECTED)
#undef VALDRIN_CKR
        default: {
            // 32 bytes hold "CKR_0x", up to 16 hex digits of a 64-bit unsigned long and the
            // terminator. For example, 0x123 becomes "CKR_0x00000123".
            char buf[32];
            std::snprintf(buf, sizeof buf, "CKR_0x%08lX", rv);
            return buf;
        }
    }
}

// Cases that return early leave detail alone or set it themselves. Every path that falls out of
// the switch writes the function name with CkrName(rv) and returns fallback.
uint32_t TokenError(TokenStep step, const char* function, unsigned long rv, uint32_t fallback,
                    std::string& detail) {
    switch (rv) {
        case CKR_OK:  // failed without a CK_RV (libp11's own failure)
            // There is no code to name here, so detail carries only the function name and the
            // failure word.
            detail = std::string(function) + "失败";
            return fallback;
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
        case CKR_PIN_EXPIRED:
        case CKR_PIN_LOCKED:
            // Only C_Login's PIN codes become PIN errors: CKR_PIN_LOCKED gives CSP_E_PIN_LOCKED,
            // the other four give CSP_E_WRONG_PIN, and detail stays untouched.
            if (step == TokenStep::Login)
                return rv == CKR_PIN_LOCKED ? CSP_E_PIN_LOCKED : CSP_E_WRONG_PIN;
            if (step == TokenStep::Write) {
                detail = std::string(function) + "返回" + CkrName(rv);
                return CSP_E_WRITE_NEEDS_OTHER_PIN;
            }
            // In TokenStep::Other a PIN code is no PIN matter, so it drops to the generic detail
            // and fallback.
            break;
        // An absent token wins over every step and leaves detail as it was.
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
            return CSP_E_NO_TOKEN;
        default:
            break;
    }
    detail = std::string(function) + "返回" + CkrName(rv);
    return fallback;
}

}  // namespace keystore
