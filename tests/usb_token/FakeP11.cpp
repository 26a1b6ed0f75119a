// A scripted PKCS#11 module with one token and one certificate, for the
// failures SoftHSM never shows (a locked SO PIN, a failing C_CloseSession or
// C_Finalize). FAKE_P11_CERT names the certificate's DER file; FAKE_P11_FAIL
// picks the failing call: login-locked, initpin, close, finalize (or none).
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_fail;
std::vector<unsigned char> g_cert;
bool g_found = false;

CK_RV Initialize(CK_VOID_PTR) {
    const char* fail = std::getenv("FAKE_P11_FAIL");
    g_fail = fail ? fail : "";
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
    if (list) {
        if (*count < 1) return CKR_BUFFER_TOO_SMALL;
        list[0] = 7;
    }
    *count = 1;
    return CKR_OK;
}
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR s) {
    if (slot != 7) return CKR_SLOT_ID_INVALID;
    *s = 1;
    return CKR_OK;
}
CK_RV CloseSession(CK_SESSION_HANDLE) {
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
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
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
