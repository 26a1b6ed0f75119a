// USB token library: unblocks a token's user PIN with its SO PIN.
// Every text is narrow (UTF-8).
#pragma once

#include <cstdint>

#ifndef VALDRIN_API
#define VALDRIN_API extern "C" __attribute__((visibility("default")))
#endif

// Statuses of UsbUnlockDeviceEx that callers tell apart.
enum UsbUnlockStatus : int16_t {
    USB_UNLOCK_OK = 0,
    USB_UNLOCK_SO_LOGIN_FAILED = 8,   // SO PIN refused by the token
    USB_UNLOCK_INIT_PIN_FAILED = 9,   // setting the new user PIN failed
    USB_UNLOCK_CLOSE_FAILED = 10,     // closing the session failed
    USB_UNLOCK_FINALIZE_FAILED = 11,  // finalising the module failed
    // Refused before any SO login, so that no SO PIN retry is spent:
    USB_UNLOCK_SO_PIN_LOCKED = 12,        // the token reports the SO PIN locked
    USB_UNLOCK_SO_PIN_FINAL_TRY = 13,     // one more wrong SO PIN would lock it
    USB_UNLOCK_SO_PIN_EMPTY = 14,         // no SO PIN given
    USB_UNLOCK_TOKEN_STATE_UNKNOWN = 15,  // the token's flags could not be read
};

// 0: the named PKCS#11 module is loaded and will be used.
VALDRIN_API uint16_t UsbSetDllNameEx(const char* moduleName);
// Handle of the token that holds the certificate with that serial; 0: none.
VALDRIN_API uint32_t UsbConnectDeviceEx(const char* serial);
// One of UsbUnlockStatus, or another library-specific non-zero status.
VALDRIN_API int16_t UsbUnlockDeviceEx(uint32_t device, const char* soPin, const char* newUserPin);
VALDRIN_API int UsbCloseDeviceEx(uint32_t device);
