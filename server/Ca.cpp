#include "server/Ca.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

namespace valdrin::server {

namespace fs = std::filesystem;

namespace {

void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext || X509_add_ext(cert, ext, -1) != 1) {
        X509_EXTENSION_free(ext);
        throw CryptoError(std::string("extension ") + OBJ_nid2sn(nid) + ": " + OpenSslErrors());
    }
    X509_EXTENSION_free(ext);
}

// The subject O=<the service's organisation>, CN=`commonName`; returns it.
X509_NAME* SetServiceSubject(X509* cert, const char* commonName) {
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(Ca::kOrganization), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return name;
}

void SetRandomSerial(X509* cert) {
    // 16 bytes, top bit clear (positive) and next bit set (always 32 hex digits).
    std::string raw = RandomBytes(16);
    raw[0] = static_cast<char>((static_cast<unsigned char>(raw[0]) & 0x3F) | 0x40);
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 16, nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert))) {
        BN_free(bn);
        throw CryptoError("serial: " + OpenSslErrors());
    }
    BN_free(bn);
}

fs::path TempOf(const fs::path& path) {
    fs::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw CryptoError(what + ": " + std::strerror(errno));
}

void SyncFolder(const fs::path& dir) {
    const fs::path folder = dir.empty() ? fs::path(".") : dir;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ThrowErrno("cannot open " + folder.string());
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) ThrowErrno("cannot sync " + folder.string());
}

// Through a synced temporary file renamed into place, then the folder synced:
// after a crash the file is either absent or whole, never half written.
void WriteFileDurably(const fs::path& path, const std::string& data, mode_t mode) {
    const fs::path tmp = TempOf(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) ThrowErrno("cannot create " + tmp.string());
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            ThrowErrno("cannot write " + tmp.string());
        }
        done += static_cast<size_t>(n);
    }
    // The mode as asked, whatever the umask left of it.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        ThrowErrno("cannot sync " + tmp.string());
    }
    if (::close(fd) != 0) ThrowErrno("cannot close " + tmp.string());
    fs::rename(tmp, path);
    SyncFolder(path.parent_path());
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CryptoError("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string PemOf(int (*write)(BIO*, void*), void* obj) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, obj);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
}

}  // namespace

Ca::Ca(const fs::path& dataDir, const std::function<bool()>& issuedAny) {
    const fs::path certPath = dataDir / "ca.pem", keyPath = dataDir / "ca.key";
    // Left by a start that died while writing: never part of a complete CA.
    for (const fs::path& p : {certPath, keyPath}) {
        std::error_code ec;
        fs::remove(TempOf(p), ec);
    }
    std::error_code ec;
    const bool haveCert = fs::exists(certPath, ec), haveKey = fs::exists(keyPath, ec);
    std::string problem;
    if (haveCert && haveKey) {
        problem = Load(certPath, keyPath);
        if (problem.empty()) return;
    } else if (haveCert || haveKey) {
        problem = std::string(haveCert ? "ca.key" : "ca.pem") + " is missing";
    }
    if (issuedAny && issuedAny()) {
        throw CryptoError("the CA in " + dataDir.string() + " is " +
                          (problem.empty() ? "missing" : "damaged (" + problem + ")") +
                          " but the database holds certificates it issued: a new CA would "
                          "orphan their holders. Restore ca.pem and ca.key from a backup.");
    }
    if (!problem.empty()) {
        if (!issuedAny) {
            throw CryptoError("the CA in " + dataDir.string() + " is damaged: " + problem);
        }
        // Nothing was issued by it: a start that died while creating it.
        cert_.reset();
        key_.reset();
        for (const fs::path& p : {certPath, keyPath}) {
            fs::remove(p);  // throws when it cannot: better than a CA made over it
        }
    }
    Create(dataDir);
}

std::string Ca::Load(const fs::path& certPath, const fs::path& keyPath) {
    std::string certPem, keyPem;
    try {
        certPem = ReadFile(certPath);
        keyPem = ReadFile(keyPath);
    } catch (const CryptoError& e) {
        return e.what();
    }
    BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    cert_.reset(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    key_.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
    BIO_free(kb);
    std::string problem;
    if (!cert_) {
        problem = "ca.pem does not load";
    } else if (!key_) {
        problem = "ca.key does not load";
    } else if (X509_check_private_key(cert_.get(), key_.get()) != 1) {
        problem = "ca.key does not belong to ca.pem";
    }
    ERR_clear_error();
    return problem;
}

void Ca::Create(const fs::path& dataDir) {
    const fs::path certPath = dataDir / "ca.pem", keyPath = dataDir / "ca.key";
    fs::create_directories(dataDir);
    key_.reset(EVP_EC_gen("P-256"));
    if (!key_) throw CryptoError("CA key: " + OpenSslErrors());
    cert_.reset(X509_new());
    X509* c = cert_.get();
    X509_set_version(c, 2);
    SetRandomSerial(c);
    X509_NAME* name = SetServiceSubject(c, kCommonName);
    X509_set_issuer_name(c, name);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 20L * 365 * 24 * 3600);
    X509_set_pubkey(c, key_.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    AddExt(c, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(c, &ctx, NID_subject_key_identifier, "hash");
    if (X509_sign(c, key_.get(), EVP_sha256()) <= 0) {
        throw CryptoError("CA self-signature: " + OpenSslErrors());
    }
    // The key first: ca.pem, written last, marks a complete CA.
    WriteFileDurably(keyPath,
                     PemOf(
                         [](BIO* b, void* k) {
                             return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr,
                                                             nullptr, 0, nullptr, nullptr);
                         },
                         key_.get()),
                     0600);
    WriteFileDurably(
        certPath,
        PemOf([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); },
              cert_.get()),
        0644);
}

bool Ca::Issued(X509* cert) const {
    bool ok =
        X509_check_issued(cert_.get(), cert) == X509_V_OK && X509_verify(cert, key_.get()) == 1;
    ERR_clear_error();
    return ok;
}

IssuedCert Ca::Issue(const X509_NAME* subject, EVP_PKEY* key, CertUsage usage, int days,
                     const X509_EXTENSION* extendedKeyUsage) const {
    X509Ptr cert(X509_new());
    X509* c = cert.get();
    X509_set_version(c, 2);
    SetRandomSerial(c);
    X509_set_subject_name(c, subject);
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    // A minute of slack for clocks that run a little behind ours.
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(days) * 24 * 3600);
    if (X509_set_pubkey(c, key) != 1) throw CryptoError("pubkey: " + OpenSslErrors());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_.get(), c, nullptr, nullptr, 0);
    AddExt(c, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c, &ctx, NID_key_usage,
           usage == CertUsage::Signing ? "critical,digitalSignature,nonRepudiation"
                                       : "critical,keyEncipherment,dataEncipherment");
    AddExt(c, &ctx, NID_subject_key_identifier, "hash");
    AddExt(c, &ctx, NID_authority_key_identifier, "keyid:always");
    if (extendedKeyUsage) {
        X509_add_ext(c, const_cast<X509_EXTENSION*>(extendedKeyUsage), -1);
    }
    if (X509_sign(c, key_.get(), EVP_sha256()) <= 0) {
        throw CryptoError("certificate signature: " + OpenSslErrors());
    }
    IssuedCert out;
    out.serial = SerialHex(c);
    out.der = CertDer(c);
    out.commonName = CommonName(subject);
    out.notBefore = TimeOf(X509_get0_notBefore(c));
    out.notAfter = TimeOf(X509_get0_notAfter(c));
    return out;
}

X509Ptr Ca::IssueTlsServer(EVP_PKEY* key, const std::string& subjectAltNames, long notBefore,
                           long notAfter) const {
    X509Ptr cert(X509_new());
    X509* c = cert.get();
    X509_set_version(c, 2);
    SetRandomSerial(c);
    SetServiceSubject(c, "Valdrin service");
    X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
    X509_gmtime_adj(X509_getm_notBefore(c), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(c), notAfter);
    if (X509_set_pubkey(c, key) != 1) throw CryptoError("pubkey: " + OpenSslErrors());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_.get(), c, nullptr, nullptr, 0);
    AddExt(c, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    // (EC)DHE only: the key signs the handshake and enciphers nothing.
    AddExt(c, &ctx, NID_key_usage, "critical,digitalSignature");
    AddExt(c, &ctx, NID_ext_key_usage, "serverAuth");
    AddExt(c, &ctx, NID_subject_alt_name, subjectAltNames.c_str());
    AddExt(c, &ctx, NID_subject_key_identifier, "hash");
    AddExt(c, &ctx, NID_authority_key_identifier, "keyid:always");
    if (X509_sign(c, key_.get(), EVP_sha256()) <= 0) {
        throw CryptoError("TLS certificate signature: " + OpenSslErrors());
    }
    return cert;
}

}  // namespace valdrin::server
