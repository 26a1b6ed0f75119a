// USB token library: unblocks a token's user PIN with its SO PIN.
// Every text is narrow (UTF-8).
#pragma once

#include <cstdint>

#ifndef VALDRIN_API
#define VALDRIN_API extern "C" __attribute__((visibility("default")))
#endif

// 0: the named PKCS#11 module is loaded and will be used.
VALDRIN_API uint16_t UsbSetDllNameEx(const char* moduleName);
// Handle of the token that holds the certificate with that serial; 0: none.
VALDRIN_API uint32_t UsbConnectDeviceEx(const char* serial);
// 0: unblocked, user PIN set; 8: SO PIN rejected; 9: setting the user PIN
// failed; 10: closing the session failed; 11: finalising the module failed.
VALDRIN_API int16_t UsbUnlockDeviceEx(uint32_t device, const char* soPin, const char* newUserPin);
VALDRIN_API int UsbCloseDeviceEx(uint32_t device);
