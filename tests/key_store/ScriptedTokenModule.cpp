// A PKCS#11 module in front of SoftHSM whose answers the test scripts through
// the environment (read at each call), for token behaviour SoftHSM lacks;
// everything else is SoftHSM's, so a whole lifecycle runs on it for real.
//   (always)                           C_GenerateKeyPair adds CKA_EXTRACTABLE=TRUE
//                                      to a private key template without it, as
//                                      tokens whose keys are extractable by default
//   VALDRIN_TEST_IGNORE_EXTRACTABLE=1  ... and overrides an explicit FALSE
//   VALDRIN_TEST_FIXED_KEY_ID=HEX      C_GenerateKeyPair refuses a template with a
//                                      CKA_ID (CKR_ARGUMENTS_BAD), as a card with
//                                      fixed key slots does, and gives the new
//                                      private key that id (the public key none)
//   VALDRIN_TEST_KEYGEN_RV=HEX         C_GenerateKeyPair returns that CK_RV
//   VALDRIN_TEST_LOGIN_RV=HEX          C_Login returns that CK_RV
//   VALDRIN_TEST_WRITE_RV=HEX          C_CreateObject and C_DestroyObject return it
//   VALDRIN_TEST_CERT_WRITES=N         of the certificates created while it is set,
//                                      the first N are stored and the others
//                                      refused with CKR_DEVICE_ERROR
//   VALDRIN_TEST_CERT_REFUSALS=N       of the certificates created while it is set,
//                                      the first N are refused with
//                                      CKR_DEVICE_ERROR and the others stored
//   VALDRIN_TEST_TOKEN_ABSENT=1        the token is out of its reader: slots show
//                                      no token, and the calls that reach one
//                                      answer CKR_TOKEN_NOT_PRESENT
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST g_list;
CK_FUNCTION_LIST_PTR g_real = nullptr;
CK_BBOOL g_true = CK_TRUE;

const char* Script(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

bool ScriptedRv(const char* name, CK_RV& rv) {
    const char* v = Script(name);
    if (!v) return false;
    rv = std::strtoul(v, nullptr, 16);
    return true;
}

std::vector<CK_BYTE> Bytes(const char* hex) {
    std::vector<CK_BYTE> out;
    for (size_t k = 0; hex[k] && hex[k + 1]; k += 2)
        out.push_back(static_cast<CK_BYTE>(std::stoi(std::string(hex + k, 2), nullptr, 16)));
    return out;
}

bool HasId(CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    for (CK_ULONG k = 0; k < count; ++k)
        if (attrs[k].type == CKA_ID) return true;
    return false;
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR pubTemplate, CK_ULONG pubCount,
                      CK_ATTRIBUTE_PTR privTemplate, CK_ULONG privCount, CK_OBJECT_HANDLE_PTR pub,
                      CK_OBJECT_HANDLE_PTR priv) {
    CK_RV scripted;
    if (ScriptedRv("VALDRIN_TEST_KEYGEN_RV", scripted)) return scripted;
    const char* fixedId = Script("VALDRIN_TEST_FIXED_KEY_ID");
    if (fixedId && (HasId(pubTemplate, pubCount) || HasId(privTemplate, privCount)))
        return CKR_ARGUMENTS_BAD;
    const char* ignore = Script("VALDRIN_TEST_IGNORE_EXTRACTABLE");
    const bool override = ignore && std::strcmp(ignore, "1") == 0;
    std::vector<CK_ATTRIBUTE> attrs(privTemplate, privTemplate + privCount);
    bool present = false;
    for (CK_ATTRIBUTE& a : attrs) {
        if (a.type != CKA_EXTRACTABLE) continue;
        present = true;
        if (override) a = {CKA_EXTRACTABLE, &g_true, sizeof g_true};
    }
    if (!present) attrs.push_back({CKA_EXTRACTABLE, &g_true, sizeof g_true});
    CK_RV rv = g_real->C_GenerateKeyPair(session, mechanism, pubTemplate, pubCount, attrs.data(),
                                         attrs.size(), pub, priv);
    if (rv == CKR_OK && fixedId) {
        std::vector<CK_BYTE> id = Bytes(fixedId);
        CK_ATTRIBUTE a = {CKA_ID, id.data(), id.size()};
        rv = g_real->C_SetAttributeValue(session, *priv, &a, 1);
    }
    return rv;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    CK_RV scripted;
    if (ScriptedRv("VALDRIN_TEST_LOGIN_RV", scripted)) return scripted;
    return g_real->C_Login(session, user, pin, length);
}

bool IsCertificate(CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    for (CK_ULONG k = 0; k < count; ++k)
        if (attrs[k].type == CKA_CLASS && attrs[k].pValue &&
            attrs[k].ulValueLen == sizeof(CK_OBJECT_CLASS) &&
            *static_cast<CK_OBJECT_CLASS*>(attrs[k].pValue) == CKO_CERTIFICATE)
            return true;
    return false;
}

// Certificates created since VALDRIN_TEST_CERT_WRITES was set.
std::atomic<long> g_certWrites{0};
// Certificates refused since VALDRIN_TEST_CERT_REFUSALS was set.
std::atomic<long> g_certRefusals{0};

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    CK_RV scripted;
    if (ScriptedRv("VALDRIN_TEST_WRITE_RV", scripted)) return scripted;
    if (!IsCertificate(attrs, count)) return g_real->C_CreateObject(session, attrs, count, object);
    const char* refusals = Script("VALDRIN_TEST_CERT_REFUSALS");
    if (!refusals) {
        g_certRefusals = 0;
    } else if (g_certRefusals < std::strtol(refusals, nullptr, 10)) {
        ++g_certRefusals;
        return CKR_DEVICE_ERROR;
    }
    const char* limit = Script("VALDRIN_TEST_CERT_WRITES");
    if (!limit) {
        g_certWrites = 0;
    } else if (g_certWrites >= std::strtol(limit, nullptr, 10)) {
        return CKR_DEVICE_ERROR;
    }
    const CK_RV rv = g_real->C_CreateObject(session, attrs, count, object);
    if (limit && rv == CKR_OK) ++g_certWrites;
    return rv;
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    CK_RV scripted;
    if (ScriptedRv("VALDRIN_TEST_WRITE_RV", scripted)) return scripted;
    return g_real->C_DestroyObject(session, object);
}

bool TokenAbsent() {
    const char* v = Script("VALDRIN_TEST_TOKEN_ABSENT");
    return v && std::strcmp(v, "1") == 0;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    if (!tokenPresent || !TokenAbsent()) return g_real->C_GetSlotList(tokenPresent, slots, count);
    if (!count) return CKR_ARGUMENTS_BAD;
    *count = 0;
    return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
    const CK_RV rv = g_real->C_GetSlotInfo(slot, info);
    if (rv == CKR_OK && TokenAbsent()) info->flags &= ~CKF_TOKEN_PRESENT;
    return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (TokenAbsent()) return CKR_TOKEN_NOT_PRESENT;
    return g_real->C_GetTokenInfo(slot, info);
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
    if (TokenAbsent()) return CKR_TOKEN_NOT_PRESENT;
    return g_real->C_OpenSession(slot, flags, application, notify, session);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    if (!g_real) {
        void* lib = dlopen(VALDRIN_SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto get =
            lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
        if (!get || get(&g_real) != CKR_OK || !g_real) return CKR_GENERAL_ERROR;
        g_list = *g_real;
        g_list.C_GenerateKeyPair = &GenerateKeyPair;
        g_list.C_Login = &Login;
        g_list.C_CreateObject = &CreateObject;
        g_list.C_DestroyObject = &DestroyObject;
        g_list.C_GetSlotList = &GetSlotList;
        g_list.C_GetSlotInfo = &GetSlotInfo;
        g_list.C_GetTokenInfo = &GetTokenInfo;
        g_list.C_OpenSession = &OpenSession;
    }
    *list = &g_list;
    return CKR_OK;
}
