// USB token library: unblocks a token's user PIN with its SO PIN, straight
// on the PKCS#11 module named by the caller (so each status can be told
// apart: SO login, C_InitPIN, C_CloseSession, C_Finalize).
#include "UsbToken.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "token/Module.h"
#include "token/SerialText.h"
#include "token/Slots.h"

#ifndef VALDRIN_P11KIT_PROXY
#define VALDRIN_P11KIT_PROXY "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"
#endif

namespace {

// Statuses of UsbSetDllNameEx.
constexpr uint16_t kLoadOk = 0, kNoModuleName = 1, kCannotLoad = 2, kNotPkcs11 = 3, kInitFailed = 4;
// Statuses of UsbUnlockDeviceEx besides the named ones of UsbUnlockStatus.
constexpr int16_t kBadHandle = 1, kNoModule = 2, kSessionFailed = 3, kTokenInfoFailed = 15;

// Where a bare module file name is looked for, after the loader's own search.
const std::vector<std::string> kModuleDirs = {
    "/usr/lib/x86_64-linux-gnu/pkcs11",
    "/usr/lib/x86_64-linux-gnu/softhsm",
    "/usr/lib/softhsm",
    "/usr/lib/x86_64-linux-gnu",
    "/usr/lib/pkcs11",
    "/usr/lib",
    "/usr/local/lib",
    "/usr/local/lib/softhsm",
};

std::mutex g_mutex;
// Not finalised when someone else in the process (e.g. the key store through
// p11-kit) had initialised it first: that would pull it from under them.
token::Module g_module;
std::string g_moduleName;  // as the caller named it, for the error texts
std::string g_initString;  // pReserved of C_Initialize; empty: none
CK_FUNCTION_LIST_PTR g_functions = nullptr;
uint32_t g_nextHandle = 1;
std::map<uint32_t, CK_SLOT_ID> g_devices;

thread_local uint32_t t_error = USB_E_NONE;
thread_local std::string t_errorText;

void ClearError() {
    t_error = USB_E_NONE;
    t_errorText.clear();
}
void Fail(uint32_t error, std::string text) {
    t_error = error;
    t_errorText = std::move(text);
}

// "CKR_PIN_INCORRECT (0xA0)": the name where the value is a common one.
std::string CkrText(CK_RV rv) {
    static const std::map<CK_RV, const char*> names = {
        {CKR_CANCEL, "CKR_CANCEL"},
        {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
        {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
        {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
        {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
        {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
        {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
        {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS"},
        {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
        {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
        {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
        {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
        {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
        {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
        {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
        {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
        {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
        {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
        {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
        {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
        {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
        {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
        {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
        {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
        {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    };
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(rv));
    auto it = names.find(rv);
    return it == names.end() ? std::string(hex) : std::string(it->second) + " (" + hex + ")";
}

// "驱动库 NAME: WHAT (C_Call: CKR_...)": one failed PKCS#11 call of the module.
void FailCall(uint32_t error, const char* what, const char* call, CK_RV rv) {
    Fail(error, "驱动库 " + g_moduleName + ": " + what + " (" + call + ": " + CkrText(rv) + ")");
}

bool Initialise() {
    if (g_module.Initialised()) return true;
    if (!g_functions) {
        Fail(USB_E_NO_MODULE, "未加载驱动库");
        return false;
    }
    CK_RV rv = g_module.Initialize(g_initString);
    if (!g_module.Initialised()) FailCall(USB_E_INIT_FAILED, "初始化失败", "C_Initialize", rv);
    return g_module.Initialised();
}

void Unload() {
    g_module.Unload();
    g_functions = nullptr;
    g_devices.clear();
}

std::string SerialOf(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    std::string out;
    if (cert) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
        if (char* hex = bn ? BN_bn2hex(bn) : nullptr) {
            out = hex;
            OPENSSL_free(hex);
        }
        BN_free(bn);
        X509_free(cert);
    }
    ERR_clear_error();
    return out;
}

// A PKCS#11 call that failed, for the error text.
struct CallFailure {
    const char* call = nullptr;
    CK_RV rv = CKR_OK;
};

// A token that was never initialised holds nothing (SoftHSM always shows
// one): it cannot be opened, and that is no failure.
bool Uninitialised(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    return g_functions->C_GetTokenInfo(slot, &info) == CKR_OK &&
           !(info.flags & CKF_TOKEN_INITIALIZED);
}

// Whether the token in the slot holds a certificate with that serial; reads
// public objects only, no login. Counts the tokens searched; a token that
// cannot be searched notes why in `failure` (the first such one).
bool SlotHoldsSerial(CK_SLOT_ID slot, const std::string& want, size_t& searched,
                     CallFailure& failure) {
    CK_SESSION_HANDLE session;
    CK_RV rv = g_functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        if (!failure.call && !Uninitialised(slot)) failure = {"C_OpenSession", rv};
        return false;
    }
    ++searched;
    std::vector<CK_OBJECT_HANDLE> objects;
    rv = token::FindObjects(g_functions, session, CKO_CERTIFICATE, objects, 1u << 20);
    if (rv != CKR_OK && !failure.call) failure = {"C_FindObjects", rv};
    bool found = false;
    for (size_t k = 0; k < objects.size() && !found; ++k) {
        CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
        if (g_functions->C_GetAttributeValue(session, objects[k], &value, 1) != CKR_OK ||
            value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen > 65536)
            continue;
        std::vector<unsigned char> der(value.ulValueLen);
        value.pValue = der.data();
        if (g_functions->C_GetAttributeValue(session, objects[k], &value, 1) != CKR_OK) continue;
        found = token::NormaliseSerial(SerialOf(der)) == want;
    }
    g_functions->C_CloseSession(session);
    return found;
}

// Why an SO login must not be tried on the token in the slot, or 0. A locked
// SO PIN cannot log in, and on its final try a wrong SO PIN would lock it for
// good, leaving the user PIN unrecoverable; a token whose state cannot be read
// is not tried blind. A low count alone does not refuse: some tokens report it
// after any wrong PIN.
int16_t SoLoginRefusal(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    CK_RV rv = g_functions->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK) {
        FailCall(USB_E_MODULE_FAILED, "无法读取USBKey状态", "C_GetTokenInfo", rv);
        return kTokenInfoFailed;
    }
    if (info.flags & CKF_SO_PIN_LOCKED) {
        Fail(USB_E_SO_PIN_UNSAFE, "USBKey报告管理员PIN码已锁定 (CKF_SO_PIN_LOCKED)");
        return USB_UNLOCK_SO_PIN_LOCKED;
    }
    if (info.flags & CKF_SO_PIN_FINAL_TRY) {
        Fail(USB_E_SO_PIN_UNSAFE, "USBKey报告管理员PIN码仅剩最后一次尝试 (CKF_SO_PIN_FINAL_TRY)");
        return USB_UNLOCK_SO_PIN_FINAL_TRY;
    }
    return USB_UNLOCK_OK;
}

// SO login, C_InitPIN with the new user PIN, logout; the PIN copies are
// wiped before returning.
int16_t LoginAndInitPin(CK_SESSION_HANDLE session, const char* soPin, const char* newUserPin) {
    std::string so = soPin;
    std::string user = newUserPin ? newUserPin : "";
    int16_t status = USB_UNLOCK_OK;
    CK_RV rv = g_functions->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()),
                                    so.size());
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
        status = USB_UNLOCK_SO_LOGIN_FAILED;
        FailCall(USB_E_PIN_REFUSED, "管理员登录失败", "C_Login", rv);
    } else {
        rv = g_functions->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(user.data()),
                                    user.size());
        if (rv != CKR_OK) {
            status = USB_UNLOCK_INIT_PIN_FAILED;
            FailCall(USB_E_PIN_REFUSED, "设置用户PIN码失败", "C_InitPIN", rv);
        }
        g_functions->C_Logout(session);
    }
    std::fill(so.begin(), so.end(), '\0');
    std::fill(user.begin(), user.end(), '\0');
    return status;
}

}  // namespace

VALDRIN_API uint16_t UsbSetDllNameInitEx(const char* moduleName, const char* initString) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ClearError();
    Unload();
    if (moduleName && !*moduleName) {
        Fail(USB_E_NO_MODULE_NAME, "未指定驱动库");
        return kNoModuleName;
    }
    g_moduleName = moduleName ? moduleName : VALDRIN_P11KIT_PROXY;
    g_initString = initString ? initString : "";
    // The loader's reason goes into the error text: the loader's own search
    // when no folder holds the file, else the file that was found but not
    // loaded (a missing dependency, another architecture).
    const token::Module::LoadResult loaded = g_module.Load(g_moduleName, kModuleDirs);
    switch (loaded.status) {
        case token::Module::LoadStatus::Ok:
            break;
        case token::Module::LoadStatus::CannotLoad:
            Fail(USB_E_CANNOT_LOAD, "无法加载驱动库 " + g_moduleName + ": " + loaded.reason);
            return kCannotLoad;
        case token::Module::LoadStatus::NoFunctionList:
            Fail(USB_E_NOT_PKCS11, g_moduleName + " 不是PKCS#11驱动库 (没有 C_GetFunctionList)");
            Unload();
            return kNotPkcs11;
        case token::Module::LoadStatus::FunctionListFailed:
            FailCall(USB_E_NOT_PKCS11, "不是可用的PKCS#11驱动库", "C_GetFunctionList", loaded.rv);
            Unload();
            return kNotPkcs11;
    }
    g_functions = g_module.Functions();
    if (!Initialise()) {
        Unload();
        return kInitFailed;
    }
    return kLoadOk;
}

VALDRIN_API uint16_t UsbSetDllNameEx(const char* moduleName) {
    return UsbSetDllNameInitEx(moduleName, nullptr);
}

VALDRIN_API uint32_t UsbConnectDeviceEx(const char* serial) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ClearError();
    std::string want = token::NormaliseSerial(serial ? serial : "");
    if (want.empty()) {
        Fail(USB_E_INVALID_ARG, "证书序列号为空");
        return 0;
    }
    if (!Initialise()) return 0;
    std::vector<CK_SLOT_ID> slots;
    const CK_RV rv = token::PresentSlots(g_functions, slots);
    if (rv != CKR_OK) {
        FailCall(USB_E_MODULE_FAILED, "读取设备列表失败", "C_GetSlotList", rv);
        return 0;
    }
    CallFailure failure;
    size_t searched = 0;
    for (CK_SLOT_ID slot : slots) {
        if (!SlotHoldsSerial(slot, want, searched, failure)) continue;
        uint32_t handle = g_nextHandle++;
        if (g_nextHandle == 0) g_nextHandle = 1;
        g_devices[handle] = slot;
        return handle;
    }
    // A token that could not be searched may be the one: the module's
    // failure is the reason then, not the certificate's absence.
    if (failure.call)
        FailCall(USB_E_MODULE_FAILED, "无法读取USBKey", failure.call, failure.rv);
    else if (searched == 0)
        Fail(USB_E_NOT_FOUND, "驱动库 " + g_moduleName + " 没有找到任何USBKey");
    else
        Fail(USB_E_NOT_FOUND, "驱动库 " + g_moduleName + " 的" + std::to_string(searched) +
                                  "个USBKey中没有序列号为 " + want + " 的证书");
    return 0;
}

VALDRIN_API int16_t UsbUnlockDeviceEx(uint32_t device, const char* soPin, const char* newUserPin) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ClearError();
    auto it = g_devices.find(device);
    if (it == g_devices.end()) {
        Fail(USB_E_BAD_HANDLE, "未知的设备句柄 " + std::to_string(device));
        return kBadHandle;
    }
    // An empty SO PIN can only be refused, and every refusal spends one of
    // the token's few SO PIN tries.
    if (!soPin || !*soPin) {
        Fail(USB_E_INVALID_ARG, "管理员PIN码为空");
        return USB_UNLOCK_SO_PIN_EMPTY;
    }
    if (!Initialise()) return kNoModule;
    int16_t status = SoLoginRefusal(it->second);
    if (status == USB_UNLOCK_OK) {
        CK_SESSION_HANDLE session;
        // The SO logs in on a read-write session only.
        CK_RV rv = g_functions->C_OpenSession(it->second, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                              nullptr, nullptr, &session);
        if (rv != CKR_OK) {
            FailCall(USB_E_MODULE_FAILED, "无法打开会话", "C_OpenSession", rv);
            return kSessionFailed;
        }
        status = LoginAndInitPin(session, soPin, newUserPin);
        rv = g_functions->C_CloseSession(session);
        if (rv != CKR_OK && status == USB_UNLOCK_OK) {
            status = USB_UNLOCK_CLOSE_FAILED;
            FailCall(USB_E_MODULE_FAILED, "关闭会话失败", "C_CloseSession", rv);
        }
    }
    // The module is left as found, also after a refusal; the first failure is
    // the one reported.
    if (g_module.OwnsInit()) {
        CK_RV rv = g_module.Finalize();
        if (rv != CKR_OK && status == USB_UNLOCK_OK) {
            status = USB_UNLOCK_FINALIZE_FAILED;
            FailCall(USB_E_MODULE_FAILED, "退出失败", "C_Finalize", rv);
        }
    }
    return status;
}

VALDRIN_API int UsbCloseDeviceEx(uint32_t device) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ClearError();
    if (g_devices.erase(device)) return 0;
    Fail(USB_E_BAD_HANDLE, "未知的设备句柄 " + std::to_string(device));
    return 1;
}

VALDRIN_API uint32_t UsbGetLastErrorEx(void) {
    return t_error;
}

VALDRIN_API const char* UsbGetLastErrorTextEx(void) {
    return t_errorText.c_str();
}
