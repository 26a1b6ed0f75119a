/*
 * Gives tests a SoftHSM setup of their own, plus tools to fill and inspect tokens. SoftHsm points
 * SOFTHSM2_CONF at a config in a temporary folder, and child processes such as softhsm2-util
 * inherit it, so a SoftHsm must exist before InitToken runs. RunProgram is the shared way these
 * helpers start tools without a shell and collect their stdout. TestCa builds a self-signed CA and
 * issues leaf certificates with OpenSSL, and Der, Base64, FromBase64 and Pem convert them.
 * ReadToken inspects a token through a separate dump program, while StoreCertificates writes to it
 * in this process with libp11.
 */
#include "SoftHsm.h"

#include <fcntl.h>
#include <libp11.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testsupport {

// The VALDRIN_P11KIT_PROXY build definition overrides the default path.
const char* P11KitProxy() {
#ifdef VALDRIN_P11KIT_PROXY
    return VALDRIN_P11KIT_PROXY;
#else
    return "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";
#endif
}

namespace {}  // namespace

// Runs a program without a shell; returns its exit status and stdout.
int RunProgram(const std::vector<std::string>& args, std::string* out) {
    int pipefd[2];
    // -1 means the pipe or fork failed, or that the child ended by a signal.
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // stdout goes into the pipe and stderr to /dev/null, so tool messages never mix with the
        // parsed output.
        dup2(pipefd[1], 1);
        int devnull = ::open("/dev/null", 0);
        if (devnull >= 0) dup2(devnull, 2);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execvp searches PATH and returns only on failure; 127 then reaches the caller as a
        // non-zero status.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent must close its write end, or read would never see end of file.
    close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // out receives the text even when the program fails.
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SoftHsm::SoftHsm() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/valdrin-hsm-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    std::filesystem::create_directories(dir_ / "tokens");
    conf_ = dir_ / "softhsm2.conf";
    std::ofstream(conf_) << "directories.tokendir = " << (dir_ / "tokens").string() << "\n"
                         << "objectstore.backend = file\nlog.level = ERROR\n";
    // The previous value is saved so that the destructor can restore it, or unset the variable if
    // there was none.
    if (const char* old = std::getenv("SOFTHSM2_CONF")) {
        hadConf_ = true;
        oldConf_ = old;
    }
    setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
}

SoftHsm::~SoftHsm() {
    if (hadConf_)
        setenv("SOFTHSM2_CONF", oldConf_.c_str(), 1);
    else
        unsetenv("SOFTHSM2_CONF");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool SoftHsm::InitToken(const std::string& label, const std::string& soPin,
                        const std::string& userPin) {
    // --free lets softhsm2-util pick the first uninitialised slot; the result is true only on exit
    // status 0.
    return RunProgram({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin",
                       soPin, "--pin", userPin}) == 0;
}

PkeyPtr NewRsaKey(int bits) {
    return PkeyPtr(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

namespace {

X509_NAME* NameFromRfc2253(const std::string& text) {
    // Test subjects are simple: "A=v,B=w" without escapes, most specific first.
    X509_NAME* name = X509_NAME_new();
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) parts.push_back(item);
    // RFC 2253 text lists the most specific part first, while the certificate stores it last, so
    // parts are added in reverse: "CN=a,O=b" adds O=b, then CN=a. The caller frees the result.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        size_t eq = it->find('=');
        X509_NAME_add_entry_by_txt(name, it->substr(0, eq).c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(it->c_str() + eq + 1), -1,
                                   -1, 0);
    }
    return name;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext) X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the local extension is freed either way; a value OpenSSL
    // rejects adds nothing.
    X509_EXTENSION_free(ext);
}

}  // namespace

TestCa::TestCa(const std::string& cn, const std::string& org) : key_(NewRsaKey(2048)) {
    cert_.reset(X509_new());
    X509* c = cert_.get();
    // Version value 2 selects X.509 v3, which is needed for extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_NAME* name = NameFromRfc2253("CN=" + cn + ",O=" + org);
    X509_set_subject_name(c, name);
    X509_set_issuer_name(c, name);
    X509_NAME_free(name);
    // Validity starts an hour in the past, to tolerate small clock differences, and lasts 3650
    // days.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3650L * 86400);
    X509_set_pubkey(c, key_.get());
    AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(c, key_.get(), EVP_sha256());
}

X509Ptr TestCa::Issue(EVP_PKEY* publicKey, const std::string& subject, long serial,
                      const std::string& keyUsage, int days) const {
    X509Ptr cert(X509_new());
    X509* c = cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_NAME* name = NameFromRfc2253(subject);
    X509_set_subject_name(c, name);
    X509_NAME_free(name);
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    // days counts from now: 30 gives 30 × 86400 seconds, and a negative value yields a certificate
    // that has already expired.
    X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(days) * 86400);
    X509_set_pubkey(c, publicKey);
    AddExt(c, cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
    if (!keyUsage.empty()) AddExt(c, cert_.get(), NID_key_usage, keyUsage);
    X509_sign(c, key_.get(), EVP_sha256());
    return cert;
}

std::vector<unsigned char> Der(X509* cert) {
    // The first call, with null output, only measures the length; the second call writes into the
    // buffer.
    int len = i2d_X509(cert, nullptr);
    std::vector<unsigned char> out(len > 0 ? static_cast<size_t>(len) : 0);
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

std::string Base64(const std::vector<unsigned char>& bytes) {
    // EVP_EncodeBlock writes 4 characters per 3-byte group plus a NUL: 5 bytes need 8 characters
    // and a 9-byte buffer, which is then cut back to the 8 it returns.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::vector<unsigned char> FromBase64(const std::string& text) {
    // EVP_DecodeBlock counts padding as zero bytes, so its length is reduced by the number of
    // trailing '=': "TWE=" decodes to 3, minus 1 pad gives 2. Invalid input yields an empty
    // vector.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = 0;
    for (size_t k = text.size(); k > 0 && text[k - 1] == '='; --k) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string PemOf(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, object);
    char* data = nullptr;
    // The data pointer belongs to the BIO, so it is copied into the string before the BIO is
    // freed.
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

std::string Pem(X509* cert) {
    return PemOf(reinterpret_cast<int (*)(BIO*, void*)>(PEM_write_bio_X509), cert);
}

TokenObjects ReadToken(const std::string& module, const std::string& label,
                       const std::string& userPin, const std::string& initString) {
    // A separate process, so the module state of the code under test stays
    // untouched.
    TokenObjects result;
    std::string out;
    // A non-zero status, including 127 when the program cannot start, returns ok false with empty
    // lists.
    if (RunProgram({VALDRIN_TOKEN_DUMP, module, label, userPin, initString}, &out) != 0)
        return result;
    result.ok = true;
    std::istringstream in(out);
    std::string kind, serial, id;
    // Two hex digits per byte; an odd trailing digit is ignored, so "0a1" gives {0x0a}.
    auto bytes = [](const std::string& hex) {
        std::vector<unsigned char> v;
        for (size_t k = 0; k + 1 < hex.size(); k += 2)
            v.push_back(static_cast<unsigned char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        return v;
    };
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fields >> kind;
        // Lines read "cert <serial> <id hex>" or "key <id hex>", and any other kind is skipped;
        // keys get an empty serial.
        if (kind == "cert") {
            fields >> serial >> id;
            result.certs.push_back({serial, bytes(id)});
        } else if (kind == "key") {
            fields >> id;
            result.privateKeys.push_back({"", bytes(id)});
        }
    }
    return result;
}

bool StoreCertificates(const std::string& module, const std::string& label,
                       const std::string& userPin, const std::vector<X509*>& certs) {
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    if (!ctx) return false;
    bool ok = PKCS11_CTX_load(ctx, module.c_str()) == 0;
    PKCS11_SLOT* slots = nullptr;
    unsigned n = 0;
    ok = ok && PKCS11_enumerate_slots(ctx, &slots, &n) == 0;
    PKCS11_SLOT* slot = nullptr;
    // Only an initialised token with exactly this label qualifies; if several match, the last one
    // is used.
    for (unsigned k = 0; ok && k < n; ++k)
        if (slots[k].token && slots[k].token->initialized && slots[k].token->label == label)
            slot = &slots[k];
    ok = ok && slot && PKCS11_open_session(slot, 1) == 0 &&
         PKCS11_login(slot, 0, userPin.c_str()) == 0;
    unsigned char id = 0x7e;
    // Certificates are labelled "stored-0", "stored-1" and so on, all with the same one-byte id;
    // storing stops at the first failure.
    for (size_t k = 0; ok && k < certs.size(); ++k) {
        std::string certLabel = "stored-" + std::to_string(k);
        ok =
            PKCS11_store_certificate(slot->token, certs[k], certLabel.data(), &id, 1, nullptr) == 0;
    }
    // Cleanup runs whichever step failed, and clearing OpenSSL's error queue keeps libp11 failures
    // from showing up in later checks.
    if (slots) PKCS11_release_all_slots(ctx, slots, n);
    PKCS11_CTX_unload(ctx);
    PKCS11_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

}  // namespace testsupport
