#include "server/Ca.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <cstdio>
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

// Writes through a temporary file so that a crash never leaves half a file.
void WriteFileAtomically(const fs::path& path, const std::string& data, mode_t mode) {
    fs::path tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << data;
        if (!out.flush()) throw CryptoError("cannot write " + tmp.string());
    }
    ::chmod(tmp.c_str(), mode);
    fs::rename(tmp, path);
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

Ca::Ca(const fs::path& dataDir) {
    const fs::path certPath = dataDir / "ca.pem", keyPath = dataDir / "ca.key";
    const bool haveCert = fs::exists(certPath), haveKey = fs::exists(keyPath);
    if (haveCert != haveKey) {
        throw CryptoError("only one of ca.pem and ca.key exists in " + dataDir.string());
    }
    if (haveCert) {
        std::string certPem = ReadFile(certPath), keyPem = ReadFile(keyPath);
        BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
        cert_.reset(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
        BIO_free(cb);
        BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
        key_.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
        BIO_free(kb);
        if (!cert_ || !key_) throw CryptoError("cannot load the CA: " + OpenSslErrors());
        if (X509_check_private_key(cert_.get(), key_.get()) != 1) {
            throw CryptoError("ca.key does not belong to ca.pem");
        }
        return;
    }

    fs::create_directories(dataDir);
    key_.reset(EVP_EC_gen("P-256"));
    if (!key_) throw CryptoError("CA key: " + OpenSslErrors());
    cert_.reset(X509_new());
    X509* c = cert_.get();
    X509_set_version(c, 2);
    SetRandomSerial(c);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(kOrganization), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0);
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
    WriteFileAtomically(keyPath,
                        PemOf(
                            [](BIO* b, void* k) {
                                return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k),
                                                                nullptr, nullptr, 0, nullptr,
                                                                nullptr);
                            },
                            key_.get()),
                        0600);
    WriteFileAtomically(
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
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(kOrganization), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Valdrin service"), -1, -1,
                               0);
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
