// A scripted PKCS#11 module with one token and one certificate, for the
// states SoftHSM never shows (a locked SO PIN or one on its final try, a
// failing C_GetTokenInfo, C_CloseSession or C_Finalize). FAKE_P11_CERT names
// the certificate's DER file; FAKE_P11_FAIL picks what goes wrong: the calls
// login-locked (C_Login says the PIN is locked), initpin, close, finalize,
// tokeninfo, slotlist, needs-init-string (C_Initialize refuses a null
// pReserved, as NSS's softoken does), or the token flags so-locked,
// so-final-try, so-count-low (or none). FakeP11Calls tells the tests which
// calls were made, FakeP11InitReserved what C_Initialize was given last.
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::string g_fail;
std::vector<unsigned char> g_cert;
bool g_found = false;
// Calls by name since C_Initialize.
std::map<std::string, int> g_calls;
// pReserved of the last C_Initialize, when it had one.
std::string g_reserved;
bool g_hadReserved = false;

CK_RV Initialize(CK_VOID_PTR argsPtr) {
    const char* fail = std::getenv("FAKE_P11_FAIL");
    g_fail = fail ? fail : "";
    g_calls.clear();
    const auto* args = static_cast<CK_C_INITIALIZE_ARGS*>(argsPtr);
    g_hadReserved = args && args->pReserved;
    g_reserved = g_hadReserved ? static_cast<const char*>(args->pReserved) : "";
    if (g_fail == "needs-init-string" && !g_hadReserved) return CKR_ARGUMENTS_BAD;
    g_cert.clear();
    if (const char* path = std::getenv("FAKE_P11_CERT")) {
        if (FILE* f = std::fopen(path, "rb")) {
            unsigned char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                g_cert.insert(g_cert.end(), buf, buf + n);
            std::fclose(f);
        }
    }
    return CKR_OK;
}
CK_RV Finalize(CK_VOID_PTR) {
    return g_fail == "finalize" ? CKR_DEVICE_ERROR : CKR_OK;
}
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (g_fail == "slotlist") return CKR_DEVICE_ERROR;
    if (list) {
        if (*count < 1) return CKR_BUFFER_TOO_SMALL;
        list[0] = 7;
    }
    *count = 1;
    return CKR_OK;
}
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR s) {
    if (slot != 7) return CKR_SLOT_ID_INVALID;
    ++g_calls["C_OpenSession"];
    *s = 1;
    return CKR_OK;
}
CK_RV CloseSession(CK_SESSION_HANDLE) {
    ++g_calls["C_CloseSession"];
    return g_fail == "close" ? CKR_DEVICE_ERROR : CKR_OK;
}
CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
    g_found = false;
    return CKR_OK;
}
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR n) {
    *n = 0;
    if (!g_found && max > 0 && !g_cert.empty()) {
        objects[0] = 42;
        *n = 1;
        g_found = true;
    }
    return CKR_OK;
}
CK_RV FindObjectsFinal(CK_SESSION_HANDLE) {
    return CKR_OK;
}
CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR attrs,
                        CK_ULONG n) {
    if (obj != 42 || n != 1 || attrs[0].type != CKA_VALUE) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (attrs[0].pValue) {
        if (attrs[0].ulValueLen < g_cert.size()) return CKR_BUFFER_TOO_SMALL;
        std::memcpy(attrs[0].pValue, g_cert.data(), g_cert.size());
    }
    attrs[0].ulValueLen = g_cert.size();
    return CKR_OK;
}
CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (slot != 7) return CKR_SLOT_ID_INVALID;
    if (g_fail == "tokeninfo") return CKR_DEVICE_ERROR;
    std::memset(info, ' ', sizeof *info);
    info->flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    // As tokens report them: the final try also counts as low.
    if (g_fail == "so-locked") info->flags |= CKF_SO_PIN_LOCKED;
    if (g_fail == "so-final-try") info->flags |= CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW;
    if (g_fail == "so-count-low") info->flags |= CKF_SO_PIN_COUNT_LOW;
    info->ulMaxSessionCount = info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = info->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    info->ulMinPinLen = 4;
    info->ulMaxPinLen = 64;
    info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = info->firmwareVersion = {1, 0};
    return CKR_OK;
}
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
    ++g_calls["C_Login"];
    return g_fail == "login-locked" ? CKR_PIN_LOCKED : CKR_OK;
}
CK_RV Logout(CK_SESSION_HANDLE) {
    return CKR_OK;
}
CK_RV InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) {
    return g_fail == "initpin" ? CKR_PIN_INVALID : CKR_OK;
}

CK_FUNCTION_LIST MakeList() {
    CK_FUNCTION_LIST list;
    std::memset(&list, 0, sizeof list);
    list.version = {2, 40};
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetSlotList = GetSlotList;
    list.C_GetTokenInfo = GetTokenInfo;
    list.C_OpenSession = OpenSession;
    list.C_CloseSession = CloseSession;
    list.C_FindObjectsInit = FindObjectsInit;
    list.C_FindObjects = FindObjects;
    list.C_FindObjectsFinal = FindObjectsFinal;
    list.C_GetAttributeValue = GetAttributeValue;
    list.C_Login = Login;
    list.C_Logout = Logout;
    list.C_InitPIN = InitPIN;
    return list;
}

CK_FUNCTION_LIST g_list = MakeList();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR out) {
    if (!out) return CKR_ARGUMENTS_BAD;
    *out = &g_list;
    return CKR_OK;
}

// How often the named call (e.g. "C_Login") was made since C_Initialize.
extern "C" __attribute__((visibility("default"))) int FakeP11Calls(const char* name) {
    auto it = g_calls.find(name ? name : "");
    return it == g_calls.end() ? 0 : it->second;
}

// pReserved of the last C_Initialize as text; null when it had none.
extern "C" __attribute__((visibility("default"))) const char* FakeP11InitReserved() {
    return g_hadReserved ? g_reserved.c_str() : nullptr;
}
