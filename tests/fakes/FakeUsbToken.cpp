#include "FakeUsbToken.h"

#include <mutex>
#include <string>

namespace fakes {
namespace {
std::mutex g_mutex;
UsbTokenScript g_script;
CallLog g_log;

std::string S(const char* text) {
    return text ? std::string(text) : std::string("(null)");
}
UsbTokenScript Snapshot() {
    std::lock_guard guard(g_mutex);
    return g_script;
}
}  // namespace

UsbTokenScript& UsbToken() {
    return g_script;
}
CallLog& UsbTokenLog() {
    return g_log;
}
void ResetUsbToken() {
    std::lock_guard guard(g_mutex);
    g_script = UsbTokenScript();
    g_log.Clear();
}

}  // namespace fakes

using namespace fakes;

VALDRIN_API uint16_t UsbSetDllNameEx(const char* moduleName) {
    g_log.Record({"UsbSetDllNameEx", {S(moduleName)}});
    return Snapshot().setDllResult;
}

VALDRIN_API uint16_t UsbSetDllNameInitEx(const char* moduleName, const char* initString) {
    g_log.Record({"UsbSetDllNameInitEx", {S(moduleName), S(initString)}});
    return Snapshot().setDllResult;
}

VALDRIN_API uint32_t UsbConnectDeviceEx(const char* serial) {
    g_log.Record({"UsbConnectDeviceEx", {S(serial)}});
    return Snapshot().connectResult;
}

VALDRIN_API int16_t UsbUnlockDeviceEx(uint32_t device, const char* soPin, const char* newUserPin) {
    g_log.Record({"UsbUnlockDeviceEx", {std::to_string(device), S(soPin), S(newUserPin)}});
    UsbTokenScript s = Snapshot();
    if (s.unlock) return s.unlock(device, soPin, newUserPin);
    return s.unlockResult;
}

VALDRIN_API int UsbCloseDeviceEx(uint32_t device) {
    g_log.Record({"UsbCloseDeviceEx", {std::to_string(device)}});
    return Snapshot().closeResult;
}

VALDRIN_API uint32_t UsbGetLastErrorEx(void) {
    g_log.Record({"UsbGetLastErrorEx", {}});
    return Snapshot().lastError;
}

VALDRIN_API const char* UsbGetLastErrorTextEx(void) {
    g_log.Record({"UsbGetLastErrorTextEx", {}});
    // Per thread, as the library's: valid until the thread's next call.
    thread_local std::string text;
    text = Snapshot().lastErrorText;
    return text.c_str();
}
