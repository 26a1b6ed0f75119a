// An in-process valdrin service on 127.0.0.1 (free port, temporary data
// folder) and holders whose keys and certificates are made in software: the
// service's checks do not depend on where a key lives.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "server/Accounts.h"
#include "server/Ca.h"
#include "server/Crypto.h"
#include "server/HttpServer.h"
#include "server/Service.h"
#include "server/Store.h"

namespace servertest {

namespace vs = valdrin::server;

inline vs::PkeyPtr NewKey(bool rsa) {
    return vs::PkeyPtr(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
}

inline std::string Sign(EVP_PKEY* key, const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
}

// PKCS#10 as the key store makes it: subject, the purpose OID as extended key
// usage, signed with the new key. Base64 of DER.
inline std::string MakeRequest(EVP_PKEY* key, const X509_NAME* subject,
                               const char* oid = "1.3.6.1.5.5.7.3.2") {
    vs::X509ReqPtr req(X509_REQ_new());
    X509_REQ_set_version(req.get(), 0);
    X509_REQ_set_subject_name(req.get(), subject);
    X509_REQ_set_pubkey(req.get(), key);
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, oid));
    X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_sign(req.get(), key, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509_REQ(req.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return vs::EncodeBase64(out);
}

inline vs::NamePtr NameOf(const std::string& holder) {
    return vs::NameFromDer(vs::SubjectDerFor(holder));
}

inline vs::X509Ptr CertOf(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return vs::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// An account with one installed certificate pair whose key is in memory.
struct Holder {
    std::string login;
    std::string soPin;
    vs::PkeyPtr key;
    vs::IssuedCert sign, enc;
    std::string CertBase64() const { return vs::EncodeBase64(sign.der); }
    std::string ProofBase64() const { return vs::EncodeBase64(Sign(key.get(), "0")); }
};

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/valdrin-srv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ca_ = std::make_unique<vs::Ca>(dir_);
        store_ = std::make_unique<vs::Store>(dir_ / "valdrin.db");
        service_ = std::make_unique<vs::Service>(*store_, *ca_);
        log_ = std::fopen((dir_ / "service.log").c_str(), "w");
        http_ = std::make_unique<vs::HttpServer>(*service_, log_);
        port_ = http_->Bind("127.0.0.1", 0);
        thread_ = std::thread([this] { http_->Run(); });
        for (int i = 0; i < 500 && !http_->IsRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(http_->IsRunning());
    }

    void TearDown() override {
        if (http_) http_->Stop();
        if (thread_.joinable()) thread_.join();
        http_.reset();
        service_.reset();
        store_.reset();
        if (log_) std::fclose(log_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    Holder AddHolder(const std::string& login, const std::string& holderName, bool rsa = false) {
        Holder h;
        h.login = login;
        h.soPin = "so-" + login;
        h.key = NewKey(rsa);
        int64_t account = vs::EnsureAccount(*store_, login, holderName, 365);
        int64_t token = store_->CreateToken("token-" + login, account, h.soPin);
        auto name = NameOf(holderName);
        h.sign = ca_->Issue(name.get(), h.key.get(), vs::CertUsage::Signing, 365, nullptr);
        h.enc = ca_->Issue(name.get(), h.key.get(), vs::CertUsage::Encryption, 365, nullptr);
        store_->RecordIssuance(account, token, "provision", 0, h.sign, h.enc, true, time(nullptr));
        return h;
    }

    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::filesystem::path dir_;
    std::unique_ptr<vs::Ca> ca_;
    std::unique_ptr<vs::Store> store_;
    std::unique_ptr<vs::Service> service_;
    std::unique_ptr<vs::HttpServer> http_;
    std::FILE* log_ = nullptr;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace servertest
