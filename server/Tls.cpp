/*
 * Makes a new P-256 key, has the CA issue a TLS server certificate for it, and writes both as PEM
 * files. Pem serializes an OpenSSL object through a memory BIO with a writer the caller supplies.
 * Replace stores each result through a temporary file and a rename.
 */
#include "server/Tls.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>

namespace valdrin::server {

namespace fs = std::filesystem;

namespace {

// The writer takes void* so one helper serves both keys and certificates; any return other than 1
// counts as failure.
std::string Pem(int (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio || write(bio, object) != 1) {
        BIO_free(bio);
        throw CryptoError("PEM: " + OpenSslErrors());
    }
    char* data = nullptr;
    // The data pointer refers to the BIO's own buffer, so it is copied into the string before
    // BIO_free.
    const long length = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(length));
    BIO_free(bio);
    return out;
}

// Through a temporary file: a server starting at the same moment never
// reads half a key.
void Replace(const fs::path& path, const std::string& data, mode_t mode) {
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

}  // namespace

TlsFiles WriteTlsServerFiles(const Ca& ca, const fs::path& dir, const std::string& subjectAltNames,
                             long notBefore, long notAfter) {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw CryptoError("TLS key: " + OpenSslErrors());
    X509Ptr cert = ca.IssueTlsServer(key.get(), subjectAltNames, notBefore, notAfter);
    TlsFiles files{dir / "tls-server.pem", dir / "tls-server.key"};
    // A null cipher and password leave the private key unencrypted, as TlsFiles documents; only
    // the key file is restricted to 0600.
    Replace(files.privateKey,
            Pem(
                [](BIO* b, void* k) {
                    return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr,
                                                    0, nullptr, nullptr);
                },
                key.get()),
            0600);
    Replace(files.certificate,
            Pem([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); },
                cert.get()),
            0644);
    return files;
}

}  // namespace valdrin::server
