// The unlock: unlock data from the service, the user PIN unblocked on the key
// with the administrator PIN it carries, and the report back to the service.
#include <KeyStore.h>
#include <ServiceClient.h>
#include <UsbToken.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "HttpCallback.h"
#include "OperationHost.h"
#include "foundation/Base64.h"
#include "foundation/Rc4.h"
#include "foundation/TextConversion.h"

namespace {

// The deciphered administrator PIN is read as NUL-terminated text from a
// buffer of this size.
constexpr std::size_t kAdminPinBuffer = 256;

std::wstring UnlockResultLine(int16_t status, const char* newUserPin) {
    switch (status) {
        case USB_UNLOCK_OK: {
            const wchar_t* pin = AnsiToWideShared(newUserPin);
            return std::wstring(L"解锁成功,密码初始化为:") + (pin ? pin : L"");
        }
        case USB_UNLOCK_SO_LOGIN_FAILED:
            return L"管理员PIN码验证失败!";
        case USB_UNLOCK_INIT_PIN_FAILED:
            return L"解锁用户PIN码失败!";
        case USB_UNLOCK_CLOSE_FAILED:
            return L"USBKey会话关闭失败!";
        case USB_UNLOCK_FINALIZE_FAILED:
            return L"USBKey应用程序退出失败!";
        case USB_UNLOCK_SO_PIN_LOCKED:
            return L"管理员PIN码已锁定,无法解锁!";
        case USB_UNLOCK_SO_PIN_FINAL_TRY:
            return L"管理员PIN码仅剩最后一次尝试机会,为防止锁定已停止解锁!";
        case USB_UNLOCK_SO_PIN_EMPTY:
            return L"管理员PIN码为空,已停止解锁!";
        case USB_UNLOCK_TOKEN_STATE_UNKNOWN:
            return L"无法读取USBKey状态,已停止解锁!";
        default:
            return L"其他错误:" + std::to_wstring(status) + L"!";
    }
}

// A failure line of the token library: its fixed text first, so that it
// stays recognisable, then the library's reason when it gives one.
std::wstring TokenFailureLine(const wchar_t* fixed) {
    const char* reason = UsbGetLastErrorTextEx();
    if (!reason || !*reason) return fixed;
    return std::wstring(fixed) + L" " + Utf8ToWide(reason);
}

// Wipes a PIN's bytes in a way the compiler keeps.
void Wipe(void* data, std::size_t size) {
    explicit_bzero(data, size);
}

}  // namespace

void OperationHost::StartUnlock() {
    if (!BeginOperation(L"设备解锁中,请稍候...")) return;
    RequestSent(MXN_UnlockCert(SelectedSerial.c_str(), Callback));
}

void OperationHost::UnlockWithAnswer(const std::string& soPinBase64, const std::string& userPin) {
    // The URL-safe alphabet is read as the standard one: the lenient decoder
    // would otherwise stop at "-" or "_" and yield a wrong PIN, and each wrong
    // administrator PIN spends one of the key's tries.
    std::string base64 = soPinBase64;
    std::replace(base64.begin(), base64.end(), '-', '+');
    std::replace(base64.begin(), base64.end(), '_', '/');
    std::string cipher = Base64DecodeString(base64);
    if (cipher.size() >= kAdminPinBuffer) {
        // It would not fit its buffer, and a cut PIN would be a wrong one.
        Wipe(cipher.data(), cipher.size());
        EndWithLine(L"管理员PIN码过长,已停止解锁!", AlertMode);
        return;
    }
    const std::string key = UnlockDateKey(clock().LocalTime());
    unsigned char adminPin[kAdminPinBuffer] = {};
    Rc4Crypt(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
             reinterpret_cast<const unsigned char*>(cipher.data()), adminPin, cipher.size());
    Wipe(cipher.data(), cipher.size());
    UnlockOnKey(reinterpret_cast<const char*>(adminPin), userPin.c_str());
    Wipe(adminPin, sizeof adminPin);
}

void OperationHost::UnlockOnKey(const char* adminPin, const char* newUserPin) {
    // Without a UKeyDLL setting the CA keeps the built-in default, a driver of
    // another platform: the token library then takes the platform's module,
    // the one the key store reads the certificates through.
    const bool platformModule = CurrentCaSettings.UKeyDLL == kDefaultUKeyDll;
    const std::string module = WideToAnsiShared(CurrentCaSettings.UKeyDLL.c_str());
    if (UsbSetDllNameEx(platformModule ? nullptr : module.c_str()) != 0) {
        EndWithLine(TokenFailureLine(L"设置驱动失败!"), AlertMode);
        return;
    }
    uint32_t device = 0;
    {
        std::unique_ptr<char[]> serial(BstrToAnsi(SelectedSerial.c_str()));
        device = UsbConnectDeviceEx(serial ? serial.get() : "");
    }
    if (device == 0) {
        EndWithLine(TokenFailureLine(L"USB设备连接失败!"), AlertMode);
        return;
    }
    // An empty administrator PIN is never tried: a wrong SO login spends one
    // of the key's tries, and the last one locks the key for good.
    const int16_t status = adminPin && *adminPin
                               ? UsbUnlockDeviceEx(device, adminPin, newUserPin ? newUserPin : "")
                               : static_cast<int16_t>(USB_UNLOCK_SO_PIN_EMPTY);
    const std::wstring line = UnlockResultLine(status, newUserPin ? newUserPin : "");
    UsbCloseDeviceEx(device);

    if (status == USB_UNLOCK_OK) {
        // The new user PIN is the token's PIN for the rest of the run.
        if (const std::optional<CSP_TokenInfo> token = TokenOfCert(SelectedSerial))
            Pins.Remember(PinKeeper::IdentityOf(*token),
                          Utf8ToWideString(newUserPin ? newUserPin : ""));
        AppendStatusLine(L"解锁信息更新中,请稍候...", Append);
        // The new PIN is written before the report leaves: shown in a box, it
        // would otherwise let the report's answer end the operation first.
        AppendStatusLine(line, AlertMode);
        CompleteUnlockRetries = 0;
        const int sent = MXN_CompleteUnlock(SelectedSerial.c_str(), Callback);
        CompleteUnlockRetries = 1;
        // The key is unlocked either way; a report that could not leave is
        // said after the new PIN.
        RequestSent(sent);
        return;
    }
    EndWithLine(line, AlertMode);
}
