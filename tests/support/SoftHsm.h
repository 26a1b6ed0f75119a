// Test support: a private SoftHSM2 installation per test, and a small CA.
//
//   testsupport::SoftHsm hsm;                      // temp folder, SOFTHSM2_CONF set
//   ASSERT_TRUE(hsm.InitToken("alpha", "12345678", "739258"));
//   ... load the PKCS#11 module (SoftHSM or p11-kit's proxy) only now ...
//
// SoftHSM reads SOFTHSM2_CONF when the module is initialised, so create the
// SoftHsm object (and its tokens) before any library initialises the module
// in this process, or make that library reload it (CSP_SetModule for the key
// store). The destructor removes the folder and restores SOFTHSM2_CONF.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
// p11-kit's proxy module (reaches every module registered with p11-kit).
const char* P11KitProxy();

class SoftHsm {
public:
    SoftHsm();
    ~SoftHsm();
    SoftHsm(const SoftHsm&) = delete;
    SoftHsm& operator=(const SoftHsm&) = delete;

    // softhsm2-util --init-token --free; false when it fails.
    bool InitToken(const std::string& label, const std::string& soPin, const std::string& userPin);
    const std::filesystem::path& Dir() const { return dir_; }
    const std::filesystem::path& ConfigFile() const { return conf_; }

private:
    std::filesystem::path dir_, conf_;
    std::string oldConf_;
    bool hadConf_ = false;
};

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A self-signed RSA CA in memory that issues certificates for given keys.
class TestCa {
public:
    // Subject "CN=<cn>,O=<org>".
    TestCa(const std::string& cn, const std::string& org);
    // keyUsage: an OpenSSL config value, e.g. "critical,digitalSignature,nonRepudiation";
    // empty: no keyUsage extension. subject in RFC 2253 order ("CN=..,O=..").
    X509Ptr Issue(EVP_PKEY* publicKey, const std::string& subject, long serial,
                  const std::string& keyUsage, int days = 365) const;
    X509* Cert() const { return cert_.get(); }
    EVP_PKEY* Key() const { return key_.get(); }

private:
    PkeyPtr key_;
    X509Ptr cert_;
};

// Runs a program (searched in PATH, no shell); its exit status, -1 when it
// could not run; stdout into *out when given, stderr discarded.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr);

PkeyPtr NewRsaKey(int bits = 2048);
std::vector<unsigned char> Der(X509* cert);
std::string Base64(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> FromBase64(const std::string& text);
std::string Pem(X509* cert);
// PEM text of any object that `write` (a PEM_write_bio_* function) can write.
std::string PemOf(int (*write)(BIO*, void*), void* object);

// What a token holds, read straight through the module (not through the
// libraries under test). The PIN is needed to see private keys; initString
// is the module's init string (C_Initialize's pReserved), if it needs one.
struct TokenObjects {
    struct Object {
        std::string serial;  // certificates: upper-case hex serial
        std::vector<unsigned char> id;
    };
    std::vector<Object> certs, privateKeys;
    bool ok = false;
};
TokenObjects ReadToken(const std::string& module, const std::string& label,
                       const std::string& userPin, const std::string& initString = "");
// Stores certificates (no keys) on a token; false on the first failure.
bool StoreCertificates(const std::string& module, const std::string& label,
                       const std::string& userPin, const std::vector<X509*>& certs);

}  // namespace testsupport
