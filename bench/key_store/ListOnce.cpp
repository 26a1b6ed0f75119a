// One listing in a fresh process, as the application lists at start-up:
//   valdrin_key_store_list <CA name> [expected count [module [init string]]]
// Prints the number of items; exit status 0 when there are some (and as many
// as expected, when given). The benchmark runs it beside pkcs11-tool.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "KeyStore.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <CA name> [expected count [module [init string]]]\n",
                     argv[0]);
        return 2;
    }
    // Without a module: the key store's default, p11-kit's proxy.
    if (argc > 3) CSP_SetModuleEx(argv[3], argc > 4 ? argv[4] : nullptr);
    std::string ca = argv[1];  // ASCII names only
    std::wstring wideCa(ca.begin(), ca.end());
    // Room for a large token; left uninitialised so that only the written part
    // is touched.
    constexpr int kCapacity = 1 << 20;
    std::unique_ptr<wchar_t[]> list(new wchar_t[kCapacity]);
    int count = CSP_GetMyCertList(wideCa.c_str(), list.get(), kCapacity);
    std::printf("%d\n", count);
    if (count <= 0) return 1;
    return argc > 2 && *argv[2] && count != std::atoi(argv[2]) ? 1 : 0;
}
