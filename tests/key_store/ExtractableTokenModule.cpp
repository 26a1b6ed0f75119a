// A PKCS#11 module in front of SoftHSM that behaves like a token whose
// private keys are extractable unless told otherwise: C_GenerateKeyPair adds
// CKA_EXTRACTABLE=TRUE to a private key template without it. With
// VALDRIN_TEST_IGNORE_EXTRACTABLE=1 in the environment it also overrides an
// explicit CKA_EXTRACTABLE=FALSE (a token that ignores the template).
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

CK_FUNCTION_LIST g_list;
CK_FUNCTION_LIST_PTR g_real = nullptr;
CK_BBOOL g_true = CK_TRUE;

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR pubTemplate, CK_ULONG pubCount,
                      CK_ATTRIBUTE_PTR privTemplate, CK_ULONG privCount, CK_OBJECT_HANDLE_PTR pub,
                      CK_OBJECT_HANDLE_PTR priv) {
    const char* ignore = std::getenv("VALDRIN_TEST_IGNORE_EXTRACTABLE");
    const bool override = ignore && std::strcmp(ignore, "1") == 0;
    std::vector<CK_ATTRIBUTE> attrs(privTemplate, privTemplate + privCount);
    bool present = false;
    for (CK_ATTRIBUTE& a : attrs) {
        if (a.type != CKA_EXTRACTABLE) continue;
        present = true;
        if (override) a = {CKA_EXTRACTABLE, &g_true, sizeof g_true};
    }
    if (!present) attrs.push_back({CKA_EXTRACTABLE, &g_true, sizeof g_true});
    return g_real->C_GenerateKeyPair(session, mechanism, pubTemplate, pubCount, attrs.data(),
                                     attrs.size(), pub, priv);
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
    }
    *list = &g_list;
    return CKR_OK;
}
