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

#include "LocalService.h"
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
        try {
            local_ = std::make_unique<LocalService>(
                LocalService::Options{maxSessions_, sessionIdle_, limits_});
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        dir_ = local_->Dir();
        ca_ = &local_->ca();
        store_ = &local_->store();
        service_ = &local_->service();
        port_ = local_->port();
    }

    void TearDown() override { local_.reset(); }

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
    vs::HttpLimits limits_;

    std::unique_ptr<LocalService> local_;
    // The running service's parts (owned by local_).
    std::filesystem::path dir_;
    vs::Ca* ca_ = nullptr;
    vs::Store* store_ = nullptr;
    vs::Service* service_ = nullptr;
    // The port the client is pointed at (a test may put a proxy in front).
    int port_ = 0;
};

}  // namespace servertest
