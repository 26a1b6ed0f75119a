// Fake USB token library: Usb...Ex functions answered from a script, every
// call recorded.
#pragma once

#include <UsbToken.h>

#include <cstdint>
#include <functional>
#include <string>

#include "CallLog.h"

namespace fakes {

struct UsbTokenScript {
    uint16_t setDllResult = 0;
    uint32_t connectResult = 1;  // device handle; 0 means no token
    int16_t unlockResult = 0;
    int closeResult = 0;
    std::function<int16_t(uint32_t, const char*, const char*)> unlock;  // replaces unlockResult
    // What UsbGetLastErrorEx and UsbGetLastErrorTextEx answer, after any call.
    uint32_t lastError = USB_E_NONE;
    std::string lastErrorText;
};

UsbTokenScript& UsbToken();
CallLog& UsbTokenLog();
void ResetUsbToken();

}  // namespace fakes
