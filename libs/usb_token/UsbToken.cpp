// USB token library: unblocks a token's user PIN with its SO PIN, straight
// on the PKCS#11 module named by the caller (so each status can be told
// apart: SO login, C_InitPIN, C_CloseSession, C_Finalize).
#include "UsbToken.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Statuses of UsbSetDllNameEx.
constexpr uint16_t kLoadOk = 0, kNoModuleName = 1, kCannotLoad = 2, kNotPkcs11 = 3, kInitFailed = 4;
// Statuses of UsbUnlockDeviceEx besides the named ones of UsbUnlockStatus.
constexpr int16_t kBadHandle = 1, kNoModule = 2, kSessionFailed = 3, kTokenInfoFailed = 15;

// Where a bare module file name is looked for, after the loader's own search.
const char* const kModuleDirs[] = {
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
void* g_library = nullptr;
CK_FUNCTION_LIST_PTR g_functions = nullptr;
bool g_initialised = false;
// False when someone else in the process (e.g. the key store through p11-kit)
// had initialised the module first: finalising it would pull it from under them.
bool g_ownsInit = false;
uint32_t g_nextHandle = 1;
std::map<uint32_t, CK_SLOT_ID> g_devices;

bool Initialise() {
    if (g_initialised) return true;
    if (!g_functions) return false;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = g_functions->C_Initialize(&args);
    g_initialised = rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    g_ownsInit = rv == CKR_OK;
    return g_initialised;
}

void Unload() {
    if (g_functions && g_initialised && g_ownsInit) g_functions->C_Finalize(nullptr);
    g_initialised = false;
    g_functions = nullptr;
    if (g_library) dlclose(g_library);
    g_library = nullptr;
    g_devices.clear();
}

void* OpenModule(const std::string& name) {
    if (name.find('/') != std::string::npos) return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    for (const char* dir : kModuleDirs) {
        std::string path = std::string(dir) + "/" + name;
        if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    return nullptr;
}

std::string Normalise(const char* serial) {
    std::string out;
    for (const char* p = serial; p && *p; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p)))
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    size_t first = out.find_first_not_of('0');
    if (first == std::string::npos) return out.empty() ? out : "0";
    return out.substr(first);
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

// Whether the token in the slot holds a certificate with that serial; reads
// public objects only, no login.
bool SlotHoldsSerial(CK_SLOT_ID slot, const std::string& want) {
    CK_SESSION_HANDLE session;
    if (g_functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return false;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls}};
    bool found = false;
    if (g_functions->C_FindObjectsInit(session, query, 1) == CKR_OK) {
        CK_OBJECT_HANDLE objects[64];
        CK_ULONG count = 0;
        while (!found && g_functions->C_FindObjects(session, objects, 64, &count) == CKR_OK &&
               count > 0) {
            for (CK_ULONG k = 0; k < count && !found; ++k) {
                CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
                if (g_functions->C_GetAttributeValue(session, objects[k], &value, 1) != CKR_OK ||
                    value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen > 65536)
                    continue;
                std::vector<unsigned char> der(value.ulValueLen);
                value.pValue = der.data();
                if (g_functions->C_GetAttributeValue(session, objects[k], &value, 1) != CKR_OK)
                    continue;
                found = Normalise(SerialOf(der).c_str()) == want;
            }
        }
        g_functions->C_FindObjectsFinal(session);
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
    if (g_functions->C_GetTokenInfo(slot, &info) != CKR_OK) return kTokenInfoFailed;
    if (info.flags & CKF_SO_PIN_LOCKED) return USB_UNLOCK_SO_PIN_LOCKED;
    if (info.flags & CKF_SO_PIN_FINAL_TRY) return USB_UNLOCK_SO_PIN_FINAL_TRY;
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
    } else {
        rv = g_functions->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(user.data()),
                                    user.size());
        if (rv != CKR_OK) status = USB_UNLOCK_INIT_PIN_FAILED;
        g_functions->C_Logout(session);
    }
    std::fill(so.begin(), so.end(), '\0');
    std::fill(user.begin(), user.end(), '\0');
    return status;
}

}  // namespace

VALDRIN_API uint16_t UsbSetDllNameEx(const char* moduleName) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Unload();
    if (!moduleName || !*moduleName) return kNoModuleName;
    g_library = OpenModule(moduleName);
    if (!g_library) return kCannotLoad;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_library, "C_GetFunctionList"));
    if (!getList || getList(&g_functions) != CKR_OK || !g_functions) {
        g_functions = nullptr;
        Unload();
        return kNotPkcs11;
    }
    if (!Initialise()) {
        Unload();
        return kInitFailed;
    }
    return kLoadOk;
}

VALDRIN_API uint32_t UsbConnectDeviceEx(const char* serial) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string want = Normalise(serial);
    if (want.empty() || !Initialise()) return 0;
    CK_ULONG count = 0;
    if (g_functions->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return 0;
    std::vector<CK_SLOT_ID> slots(count);
    if (g_functions->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return 0;
    slots.resize(count);
    for (CK_SLOT_ID slot : slots) {
        if (!SlotHoldsSerial(slot, want)) continue;
        uint32_t handle = g_nextHandle++;
        if (g_nextHandle == 0) g_nextHandle = 1;
        g_devices[handle] = slot;
        return handle;
    }
    return 0;
}

VALDRIN_API int16_t UsbUnlockDeviceEx(uint32_t device, const char* soPin, const char* newUserPin) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(device);
    if (it == g_devices.end()) return kBadHandle;
    // An empty SO PIN can only be refused, and every refusal spends one of
    // the token's few SO PIN tries.
    if (!soPin || !*soPin) return USB_UNLOCK_SO_PIN_EMPTY;
    if (!Initialise()) return kNoModule;
    int16_t status = SoLoginRefusal(it->second);
    if (status == USB_UNLOCK_OK) {
        CK_SESSION_HANDLE session;
        // The SO logs in on a read-write session only.
        if (g_functions->C_OpenSession(it->second, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &session) != CKR_OK)
            return kSessionFailed;
        status = LoginAndInitPin(session, soPin, newUserPin);
        if (g_functions->C_CloseSession(session) != CKR_OK && status == USB_UNLOCK_OK)
            status = USB_UNLOCK_CLOSE_FAILED;
    }
    // The module is left as found, also after a refusal; the first failure is
    // the one reported.
    if (g_ownsInit) {
        CK_RV rv = g_functions->C_Finalize(nullptr);
        g_initialised = false;
        if (rv != CKR_OK && status == USB_UNLOCK_OK) status = USB_UNLOCK_FINALIZE_FAILED;
    }
    return status;
}

VALDRIN_API int UsbCloseDeviceEx(uint32_t device) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_devices.erase(device) ? 0 : 1;
}
