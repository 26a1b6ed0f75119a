// Prints what a token holds, one object per line: "cert <SERIAL> <ID>" and
// "key <ID>". Runs as its own process so that the module state of the code
// under test is never touched.  Usage: token_dump MODULE LABEL USERPIN [INIT]
// (INIT: the module's init string, C_Initialize's pReserved).
#include <libp11.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

// Only an inspection tool: what the modules it loads lose (NSS's softoken
// after C_Finalize and dlclose) is no finding of the code under test, and a
// leak report's exit status would hide the dump.
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}

static void PrintId(const unsigned char* id, size_t len) {
    for (size_t k = 0; k < len; ++k) std::printf("%02X", id[k]);
    std::printf("\n");
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    if (argc == 5 && *argv[4]) PKCS11_CTX_init_args(ctx, argv[4]);
    if (PKCS11_CTX_load(ctx, argv[1]) != 0) return 3;
    PKCS11_SLOT* slots = nullptr;
    unsigned n = 0;
    if (PKCS11_enumerate_slots(ctx, &slots, &n) != 0) return 4;
    PKCS11_SLOT* slot = nullptr;
    for (unsigned k = 0; k < n; ++k)
        if (slots[k].token && slots[k].token->initialized &&
            std::strcmp(slots[k].token->label, argv[2]) == 0)
            slot = &slots[k];
    if (!slot || PKCS11_open_session(slot, 0) != 0 || PKCS11_login(slot, 0, argv[3]) != 0) return 5;
    PKCS11_CERT* certs = nullptr;
    unsigned ncerts = 0;
    if (PKCS11_enumerate_certs(slot->token, &certs, &ncerts) != 0) return 6;
    for (unsigned k = 0; k < ncerts; ++k) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certs[k].x509), nullptr);
        char* hex = BN_bn2hex(bn);
        std::printf("cert %s ", hex);
        OPENSSL_free(hex);
        BN_free(bn);
        PrintId(certs[k].id, certs[k].id_len);
    }
    PKCS11_KEY* keys = nullptr;
    unsigned nkeys = 0;
    if (PKCS11_enumerate_keys(slot->token, &keys, &nkeys) != 0) return 7;
    for (unsigned k = 0; k < nkeys; ++k) {
        std::printf("key ");
        PrintId(keys[k].id, keys[k].id_len);
    }
    PKCS11_release_all_slots(ctx, slots, n);
    PKCS11_CTX_unload(ctx);
    PKCS11_CTX_free(ctx);
    return 0;
}
