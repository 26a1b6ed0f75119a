// The reference service running in this process on 127.0.0.1 (a free port)
// over a temporary data folder, which goes with it: for the tests and the
// benchmarks that talk to a real service.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/Ca.h"
#include "server/HttpServer.h"
#include "server/Service.h"
#include "server/Store.h"

namespace servertest {

// Owns the whole in-process service stack. The constructor builds each part in dependency order:
// folder, CA, store, service, log, HTTP server, then the run thread. Shutdown tears them down in
// reverse. The server and the service only hold references into the members that outlive them.
class LocalService {
public:
    // Defaults come from the service's own constants, so a default-constructed LocalService
    // behaves like the production settings; tests override single fields to hit limits.
    struct Options {
        size_t maxSessions = valdrin::server::Service::kMaxSessions;
        std::chrono::milliseconds sessionIdle = valdrin::server::Service::kSessionIdle;
        valdrin::server::HttpLimits limits = {};
    };

    // Throw std::runtime_error when the service cannot start.
    LocalService() : LocalService(Options()) {}
    explicit LocalService(const Options& options) {
        // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder; the
        // array must be writable, hence char[] and not a literal pointer.
        char tmpl[] = "/tmp/valdrin-srv-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("cannot make the service's folder");
        dir_ = tmpl;
        try {
            ca_ = std::make_unique<valdrin::server::Ca>(dir_);
            store_ = std::make_unique<valdrin::server::Store>(dir_ / "valdrin.db");
            service_ = std::make_unique<valdrin::server::Service>(
                *store_, *ca_, valdrin::server::Service::Clock{}, options.maxSessions,
                options.sessionIdle);
            log_ = std::fopen(LogFile().c_str(), "w");
            if (!log_) throw std::runtime_error("cannot write the service log");
            http_ = std::make_unique<valdrin::server::HttpServer>(*service_, log_, std::nullopt,
                                                                  options.limits);
            // Port 0 lets the system pick a free port; the chosen one is kept for port() and
            // BaseUrl().
            port_ = http_->Bind("127.0.0.1", 0);
            thread_ = std::thread([this] { http_->Run(); });
            // Bounded: a server that does not come up fails the start.
            for (int i = 0; i < 500 && !http_->IsRunning(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!http_->IsRunning()) throw std::runtime_error("the service did not start");
        } catch (...) {
            // Shutdown copes with a half-built object because every step tests its member first;
            // the destructor never runs after a throwing constructor, so this is the only cleanup.
            Shutdown();
            throw;
        }
    }
    ~LocalService() { Shutdown(); }
    LocalService(const LocalService&) = delete;
    // Not copyable: the run thread captures this, and the members own a thread, a FILE and a
    // folder.
    LocalService& operator=(const LocalService&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    valdrin::server::Ca& ca() { return *ca_; }
    valdrin::server::Store& store() { return *store_; }
    valdrin::server::Service& service() { return *service_; }
    int port() const { return port_; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // One line per request: "... POST /api/<name> <HTTP status> code=<result> session=..."
    std::filesystem::path LogFile() const { return dir_ / "service.log"; }

private:
    void Shutdown() {
        // The server is stopped and its thread joined before service, store and CA are reset,
        // since Run still uses them until it returns.
        if (http_) http_->Stop();
        if (thread_.joinable()) thread_.join();
        http_.reset();
        service_.reset();
        store_.reset();
        ca_.reset();
        if (log_) std::fclose(log_);
        log_ = nullptr;
        // The error_code overload keeps remove_all from throwing, which matters when called from
        // the destructor.
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir_;
    std::unique_ptr<valdrin::server::Ca> ca_;
    std::unique_ptr<valdrin::server::Store> store_;
    std::unique_ptr<valdrin::server::Service> service_;
    std::unique_ptr<valdrin::server::HttpServer> http_;
    std::FILE* log_ = nullptr;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace servertest
