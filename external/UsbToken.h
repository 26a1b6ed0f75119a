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

// 0: the named PKCS#11 module is loaded and will be used. Null names the
// platform's module, p11-kit's proxy (every module registered with p11-kit,
// as the key store uses by default); an empty name names none and fails.
VALDRIN_API uint16_t UsbSetDllNameEx(const char* moduleName);
// The same, with the text some modules need at initialisation (handed over
// as pReserved of CK_C_INITIALIZE_ARGS); null or empty: none.
VALDRIN_API uint16_t UsbSetDllNameInitEx(const char* moduleName, const char* initString);
// Handle of the token that holds the certificate with that serial; 0: none.
VALDRIN_API uint32_t UsbConnectDeviceEx(const char* serial);
// One of UsbUnlockStatus, or another library-specific non-zero status.
VALDRIN_API int16_t UsbUnlockDeviceEx(uint32_t device, const char* soPin, const char* newUserPin);
VALDRIN_API int UsbCloseDeviceEx(uint32_t device);

// Why the calling thread's last Usb...Ex call failed; reset to USB_E_NONE at
// the start of every call.
VALDRIN_API uint32_t UsbGetLastErrorEx(void);
// The same as one line of text for the user (Chinese, UTF-8) naming the
// module, and the failed PKCS#11 call and its CKR_ value where there is one;
// "" after a success. Owned by the library, valid until the calling thread's
// next call.
VALDRIN_API const char* UsbGetLastErrorTextEx(void);

// Values of UsbGetLastErrorEx().
enum UsbError : uint32_t {
    USB_E_NONE = 0,
    USB_E_NO_MODULE_NAME = 1,  // an empty module name
    USB_E_CANNOT_LOAD = 2,     // the module file cannot be loaded
    USB_E_NOT_PKCS11 = 3,      // the file is no PKCS#11 module
    USB_E_INIT_FAILED = 4,     // C_Initialize failed
    USB_E_NO_MODULE = 5,       // no module is loaded
    USB_E_MODULE_FAILED = 6,   // another PKCS#11 call of the module failed
    USB_E_NOT_FOUND = 7,       // no token holds a certificate with that serial
    USB_E_INVALID_ARG = 8,     // empty serial or SO PIN
    USB_E_BAD_HANDLE = 9,      // unknown device handle
    USB_E_PIN_REFUSED = 10,    // the token refused the SO login or the new user PIN
    USB_E_SO_PIN_UNSAFE = 11,  // the token's SO PIN state forbids a login attempt
};
