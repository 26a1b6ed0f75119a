// The least a PKCS#11 client can do to list certificates, as a yardstick for
// the key store's start-up listing: load the module, initialise it, and on
// every present token search the certificate objects and read each value in
// one call, decoding nothing.
//   valdrin_p11_bare_list <module> [expected count [init string]]
// Prints the number of values read; exit status 0 when there are some (and as
// many as expected, when given).
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <module> [expected count]\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto getList = library
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"))
                       : nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    if (!getList || getList(&f) != CKR_OK || !f) return 1;
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    // Modules such as NSS's softoken read their configuration from here.
    if (argc > 3 && *argv[3]) args.pReserved = argv[3];
    if (f->C_Initialize(&args) != CKR_OK) return 1;
    CK_ULONG count = 0;
    f->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    if (count && f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) count = 0;
    slots.resize(count);
    long values = 0;
    std::vector<unsigned char> buffer(8192);
    for (CK_SLOT_ID slot : slots) {
        CK_SESSION_HANDLE session;
        if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
            continue;
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE query[] = {{CKA_CLASS, &cls, sizeof cls}};
        std::vector<CK_OBJECT_HANDLE> handles;
        if (f->C_FindObjectsInit(session, query, 1) == CKR_OK) {
            CK_OBJECT_HANDLE batch[256];
            CK_ULONG n = 0;
            while (f->C_FindObjects(session, batch, 256, &n) == CKR_OK && n > 0)
                handles.insert(handles.end(), batch, batch + n);
            f->C_FindObjectsFinal(session);
        }
        for (CK_OBJECT_HANDLE h : handles) {
            CK_ATTRIBUTE value = {CKA_VALUE, buffer.data(), buffer.size()};
            if (f->C_GetAttributeValue(session, h, &value, 1) == CKR_OK) ++values;
        }
        f->C_CloseSession(session);
    }
    f->C_Finalize(nullptr);
    std::printf("%ld\n", values);
    if (values <= 0) return 1;
    return argc > 2 && *argv[2] && values != std::atol(argv[2]) ? 1 : 0;
}
