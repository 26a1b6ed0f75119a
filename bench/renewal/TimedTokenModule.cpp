// A PKCS#11 module in front of SoftHSM that times every call it hands on:
// per function, the number of calls and the wall time spent inside SoftHSM.
// The benchmark registers it with p11-kit instead of SoftHSM, so the key store
// and the USB token library reach the same token through it, and reads the
// running totals through ValdrinBenchTokenTimes (dlopen of the same path
// gives the process the copy p11-kit loaded).
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "TokenTimes.h"

namespace {

CK_FUNCTION_LIST g_list;
CK_FUNCTION_LIST_PTR g_real = nullptr;

// Every function of the list but C_GetFunctionList, in the list's order.
// clang-format off
#define VALDRIN_P11_FUNCTIONS(X) \
    X(C_Initialize) \
    X(C_Finalize) \
    X(C_GetInfo) \
    X(C_GetSlotList) \
    X(C_GetSlotInfo) \
    X(C_GetTokenInfo) \
    X(C_GetMechanismList) \
    X(C_GetMechanismInfo) \
    X(C_InitToken) \
    X(C_InitPIN) \
    X(C_SetPIN) \
    X(C_OpenSession) \
    X(C_CloseSession) \
    X(C_CloseAllSessions) \
    X(C_GetSessionInfo) \
    X(C_GetOperationState) \
    X(C_SetOperationState) \
    X(C_Login) \
    X(C_Logout) \
    X(C_CreateObject) \
    X(C_CopyObject) \
    X(C_DestroyObject) \
    X(C_GetObjectSize) \
    X(C_GetAttributeValue) \
    X(C_SetAttributeValue) \
    X(C_FindObjectsInit) \
    X(C_FindObjects) \
    X(C_FindObjectsFinal) \
    X(C_EncryptInit) \
    X(C_Encrypt) \
    X(C_EncryptUpdate) \
    X(C_EncryptFinal) \
    X(C_DecryptInit) \
    X(C_Decrypt) \
    X(C_DecryptUpdate) \
    X(C_DecryptFinal) \
    X(C_DigestInit) \
    X(C_Digest) \
    X(C_DigestUpdate) \
    X(C_DigestKey) \
    X(C_DigestFinal) \
    X(C_SignInit) \
    X(C_Sign) \
    X(C_SignUpdate) \
    X(C_SignFinal) \
    X(C_SignRecoverInit) \
    X(C_SignRecover) \
    X(C_VerifyInit) \
    X(C_Verify) \
    X(C_VerifyUpdate) \
    X(C_VerifyFinal) \
    X(C_VerifyRecoverInit) \
    X(C_VerifyRecover) \
    X(C_DigestEncryptUpdate) \
    X(C_DecryptDigestUpdate) \
    X(C_SignEncryptUpdate) \
    X(C_DecryptVerifyUpdate) \
    X(C_GenerateKey) \
    X(C_GenerateKeyPair) \
    X(C_WrapKey) \
    X(C_UnwrapKey) \
    X(C_DeriveKey) \
    X(C_SeedRandom) \
    X(C_GenerateRandom) \
    X(C_GetFunctionStatus) \
    X(C_CancelFunction) \
    X(C_WaitForSlotEvent)
// clang-format on

enum Slot : std::size_t {
#define VALDRIN_SLOT(name) k_##name,
    VALDRIN_P11_FUNCTIONS(VALDRIN_SLOT)
#undef VALDRIN_SLOT
        kSlots
};

const char* const kNames[kSlots] = {
#define VALDRIN_NAME(name) #name,
    VALDRIN_P11_FUNCTIONS(VALDRIN_NAME)
#undef VALDRIN_NAME
};

std::atomic<std::uint64_t> g_calls[kSlots];
std::atomic<std::uint64_t> g_nanoseconds[kSlots];

// One wrapper per function: the real function is found by the member's offset
// in SoftHSM's list, so the wrapper has exactly the member's type.
template <std::size_t S, std::size_t Offset, typename F>
struct Timed;

template <std::size_t S, std::size_t Offset, typename... A>
struct Timed<S, Offset, CK_RV (*)(A...)> {
    static CK_RV Call(A... args) {
        using Fn = CK_RV (*)(A...);
        const Fn real =
            *reinterpret_cast<const Fn*>(reinterpret_cast<const char*>(g_real) + Offset);
        const auto start = std::chrono::steady_clock::now();
        const CK_RV rv = real(args...);
        const auto spent = std::chrono::steady_clock::now() - start;
        g_calls[S].fetch_add(1, std::memory_order_relaxed);
        g_nanoseconds[S].fetch_add(
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
            std::memory_order_relaxed);
        return rv;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    // Once per process, whichever library asks first.
    static const bool loaded = [] {
        void* lib = dlopen(VALDRIN_SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto get =
            lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
        CK_FUNCTION_LIST_PTR real = nullptr;
        if (!get || get(&real) != CKR_OK || !real) return false;
        g_real = real;
        g_list = *g_real;
#define VALDRIN_WRAP(name) \
    g_list.name = &Timed<k_##name, offsetof(CK_FUNCTION_LIST, name), decltype(g_list.name)>::Call;
        VALDRIN_P11_FUNCTIONS(VALDRIN_WRAP)
#undef VALDRIN_WRAP
        g_list.C_GetFunctionList = &C_GetFunctionList;
        return true;
    }();
    if (!loaded) return CKR_GENERAL_ERROR;
    *list = &g_list;
    return CKR_OK;
}

extern "C" __attribute__((visibility("default"))) std::size_t ValdrinBenchTokenTimes(
    ValdrinBenchTokenCall* out, std::size_t capacity) {
    for (std::size_t s = 0; s < kSlots && s < capacity; ++s) {
        out[s] = {kNames[s], g_calls[s].load(std::memory_order_relaxed),
                  g_nanoseconds[s].load(std::memory_order_relaxed)};
    }
    return kSlots;
}
