// The service client over TLS against the reference service on 127.0.0.1:
// which certificates it accepts, how it words a refusal, and that nothing of
// an unlock crosses the loopback in clear text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceClient.h"
#include "server/Ca.h"
#include "server/HttpServer.h"
#include "server/Service.h"
#include "server/SoftHolder.h"
#include "server/Store.h"
#include "server/Tls.h"

namespace {

namespace fs = std::filesystem;
namespace vs = valdrin::server;
using namespace std::chrono_literals;

constexpr long kDay = 24 * 3600;

struct Outcome {
    int slot = 0;  // 0: none arrived
    int32_t number = 0;
    std::string text;
};

class RecordingHost final : public CHttpCurlHost {
public:
    ~RecordingHost() { DetachFromClient(); }
    void OnNotify(int32_t) override {}
    void OnProgress(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    void OnTimeout(int32_t value, int32_t) override { Record({2, value, {}}); }
    void OnNetworkError(int32_t error, const char* text, int32_t) override {
        Record({3, error, text ? text : ""});
    }
    void OnResponse(const char* text, int32_t) override { Record({4, 0, text ? text : ""}); }

    Outcome Next() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, 15s, [&] { return !outcomes_.empty(); })) return {};
        Outcome o = outcomes_.front();
        outcomes_.pop_front();
        return o;
    }

private:
    void Record(Outcome o) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(o));
        arrived_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Outcome> outcomes_;
};

// The service's HTTP front end on a free loopback port, over TLS when given files.
class Front {
public:
    Front(vs::Service& service, const std::optional<vs::TlsFiles>& tls)
        : http_(service, nullptr, tls) {
        port_ = http_.Bind("127.0.0.1", 0);
        thread_ = std::thread([this] { http_.Run(); });
        for (int i = 0; i < 500 && !http_.IsRunning(); ++i) std::this_thread::sleep_for(2ms);
    }
    ~Front() {
        http_.Stop();
        thread_.join();
    }
    bool Running() const { return http_.IsRunning(); }
    int Port() const { return port_; }

private:
    vs::HttpServer http_;
    std::thread thread_;
    int port_ = 0;
};

int ListenOnLoopback(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 8);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

int ConnectToLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP relay between the client and the service that keeps every byte
// passing in either direction: what someone listening on the wire sees.
class Relay {
public:
    explicit Relay(int upstreamPort) : upstream_(upstreamPort) {
        listener_ = ListenOnLoopback(&port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        for (const Pipe& p : pipes_) {
            close(p.fd[0]);
            close(p.fd[1]);
        }
        close(listener_);
    }
    int Port() const { return port_; }
    std::string Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    struct Pipe {
        int fd[2];                       // client side, service side
        bool reading[2] = {true, true};  // each side until it closes
    };

    void Run() {
        char buffer[16384];
        while (!stop_) {
            std::vector<pollfd> polled{{listener_, POLLIN, 0}};
            std::vector<std::pair<size_t, int>> owners;  // pipe, side of each polled fd
            for (size_t i = 0; i < pipes_.size(); ++i) {
                for (int side = 0; side < 2; ++side) {
                    if (!pipes_[i].reading[side]) continue;
                    polled.push_back({pipes_[i].fd[side], POLLIN, 0});
                    owners.emplace_back(i, side);
                }
            }
            if (poll(polled.data(), polled.size(), 50) <= 0) continue;
            if (polled[0].revents & POLLIN) {
                const int client = accept(listener_, nullptr, nullptr);
                const int service = client < 0 ? -1 : ConnectToLoopback(upstream_);
                if (service >= 0) {
                    pipes_.push_back({{client, service}});
                } else if (client >= 0) {
                    close(client);
                }
            }
            for (size_t k = 1; k < polled.size(); ++k) {
                if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto [i, side] = owners[k - 1];
                Pipe& p = pipes_[i];
                const ssize_t n = recv(p.fd[side], buffer, sizeof buffer, 0);
                if (n <= 0) {
                    p.reading[side] = false;
                    shutdown(p.fd[1 - side], SHUT_WR);
                    continue;
                }
                {
                    std::lock_guard lock(mutex_);
                    seen_.append(buffer, static_cast<size_t>(n));
                }
                for (ssize_t sent = 0; sent < n;) {
                    const ssize_t m = send(p.fd[1 - side], buffer + sent,
                                           static_cast<size_t>(n - sent), MSG_NOSIGNAL);
                    if (m <= 0) break;
                    sent += m;
                }
            }
        }
    }

    int upstream_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<Pipe> pipes_;  // relay thread only until it is joined
    std::mutex mutex_;
    std::string seen_;
    std::thread thread_;
};

std::wstring Wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

Json::Value Parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// One service (its CA, store and a holder whose token has an SO PIN on
// record); each test puts front ends before it.
class ServiceClientTls : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/valdrin-tls-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ca_ = std::make_unique<vs::Ca>(dir_ / "ca");
        store_ = std::make_unique<vs::Store>(dir_ / "valdrin.db");
        service_ = std::make_unique<vs::Service>(*store_, *ca_);
        serial_ =
            vs::ProvisionSoftHolder(*store_, *ca_, "tls", "张三", "token-tls", "so-87654321", false)
                .sign.serial;
        MXN_SetRequestTimeout(10000);
        MXN_SetCaFile((dir_ / "ca" / "ca.pem").c_str());
    }
    void TearDown() override {
        MXN_SetCaFile(nullptr);
        service_.reset();
        store_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::unique_ptr<vs::Ca> ca_;
    std::unique_ptr<vs::Store> store_;
    std::unique_ptr<vs::Service> service_;
    std::string serial_;
};

TEST_F(ServiceClientTls, AcceptsOnlyACertificateOfItsCaForThisAddressAndInItsTime) {
    vs::Ca unknownCa(dir_ / "unknown-ca");
    const std::string ourCa = (dir_ / "ca" / "ca.pem").string();
    const std::string loopback = vs::kLoopbackNames;
    struct Case {
        const char* name;
        const vs::Ca* issuer;  // null: a plain http front end
        std::string names;
        long notBefore, notAfter;  // seconds from now
        std::string caFile;        // empty: the system's trust store
        int slot;
        int32_t number;
        std::string text;  // a part of the text of slot 3
    };
    const Case cases[] = {
        {"valid", ca_.get(), loopback, -60, kDay, ourCa, 4, 0, ""},
        {"expired", ca_.get(), loopback, -2 * kDay, -kDay, ourCa, 3, 60,
         "服务器证书已过期 (SSL certificate problem: certificate has expired)"},
        {"not yet valid", ca_.get(), loopback, kDay, 2 * kDay, ourCa, 3, 60, "服务器证书尚未生效"},
        {"another host", ca_.get(), "DNS:service.example.org", -60, kDay, ourCa, 3, 60,
         "服务器证书与服务器地址不符 (SSL: no alternative certificate subject name"},
        {"unknown CA", &unknownCa, loopback, -60, kDay, ourCa, 3, 60,
         "服务器证书的签发机构不受信任 (SSL certificate problem: unable to get local issuer"},
        {"our CA is in no system store", ca_.get(), loopback, -60, kDay, "", 3, 60,
         "服务器证书的签发机构不受信任"},
        {"CA file missing", ca_.get(), loopback, -60, kDay, (dir_ / "absent.pem").string(), 3, 77,
         "无法读取CA证书文件"},
        {"plain server behind https", nullptr, "", 0, 0, ourCa, 3, 35, "与服务器建立TLS连接失败"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::optional<vs::TlsFiles> tls;
        if (c.issuer) {
            const fs::path folder = dir_ / ("case" + std::to_string(i));
            fs::create_directories(folder);
            tls = vs::WriteTlsServerFiles(*c.issuer, folder, c.names, c.notBefore, c.notAfter);
        }
        Front front(*service_, tls);
        ASSERT_TRUE(front.Running());
        MXN_SetCaFile(c.caFile.empty() ? nullptr : c.caFile.c_str());
        MXN_SetServerHost(Wide("https://127.0.0.1:" + std::to_string(front.Port())).c_str());
        RecordingHost host;
        ASSERT_EQ(MXN_GetCertInfo(Wide(serial_).c_str(), &host), 0);
        const Outcome got = host.Next();
        EXPECT_EQ(got.slot, c.slot) << got.text;
        EXPECT_EQ(got.number, c.number) << got.text;
        if (c.slot == 4) {
            EXPECT_EQ(Parse(got.text)["errCode"], 0) << got.text;
        } else {
            EXPECT_NE(got.text.find(c.text), std::string::npos) << got.text;
        }
    }
}

TEST_F(ServiceClientTls, NoPinCrossesTheLoopbackInClearTextOverTls) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        std::optional<vs::TlsFiles> files;
        if (tls) files = vs::WriteTlsServerFiles(*ca_, dir_);
        Front front(*service_, files);
        ASSERT_TRUE(front.Running());
        Relay relay(front.Port());
        MXN_SetServerHost(Wide(std::string(tls ? "https" : "http") +
                               "://127.0.0.1:" + std::to_string(relay.Port()))
                              .c_str());
        RecordingHost host;
        ASSERT_EQ(MXN_UnlockCert(Wide(serial_).c_str(), &host), 0);
        const Outcome got = host.Next();
        ASSERT_EQ(got.slot, 4) << got.number << " " << got.text;
        const Json::Value answer = Parse(got.text);
        ASSERT_EQ(answer["errCode"], 0) << got.text;
        const std::string userPin = answer["userPin"].asString();
        const std::string soPin = answer["soPin"].asString();
        ASSERT_EQ(userPin.size(), 6u);
        ASSERT_FALSE(soPin.empty());

        const std::string seen = relay.Seen();
        ASSERT_FALSE(seen.empty());
        for (const std::string& secret : {userPin, soPin, std::string("soPin"), serial_}) {
            EXPECT_EQ(seen.find(secret) != std::string::npos, !tls) << secret;
        }
    }
}

}  // namespace
