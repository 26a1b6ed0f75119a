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
#include "server/SoftHolder.h"
#include "server/Store.h"

namespace servertest {

namespace vs = valdrin::server;

inline vs::PkeyPtr NewKey(bool rsa) {
    return vs::NewSoftKey(rsa);
}

inline std::string Sign(EVP_PKEY* key, const std::string& data) {
    return vs::SignSha256(key, data);
}

inline std::string MakeRequest(EVP_PKEY* key, const X509_NAME* subject) {
    return vs::RequestBase64(key, subject);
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
        service_ = std::make_unique<vs::Service>(*store_, *ca_, vs::Service::Clock{}, maxSessions_,
                                                 sessionIdle_);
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
        vs::SoftHolder made = vs::ProvisionSoftHolder(*store_, *ca_, login, holderName,
                                                      "token-" + login, h.soPin, rsa);
        h.key = std::move(made.key);
        h.sign = std::move(made.sign);
        h.enc = std::move(made.enc);
        return h;
    }

    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A derived fixture may narrow the session table before SetUp.
    size_t maxSessions_ = vs::Service::kMaxSessions;
    std::chrono::milliseconds sessionIdle_ = vs::Service::kSessionIdle;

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
