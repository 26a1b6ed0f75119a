// HTTP front end of the service: routes POST /api/<name> to Service, keeps
// the session cookie, bounds what each connection may hold and logs one line
// per request; over TLS when it is given a certificate and key.
//
// Built on libmicrohttpd for exposure to hostile clients: one event-loop
// thread (epoll) per CPU serves every connection, so a slow or idle client holds a
// socket and a few KiB, never a thread; each connection's request line and
// headers must fit in a fixed memory pool; bodies are bounded by their
// declared length before they are read; inactive connections are closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "server/Service.h"
#include "server/Tls.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace valdrin::server {

struct HttpLimits {
    // Request line and headers of one connection (a longer path or larger
    // headers get 414/431 from the library).
    size_t connectionMemory = 16 * 1024;
    // Open connections at once; more wait in the listen backlog. Bounded
    // further by the process's file descriptor limit.
    unsigned maxConnections = 4096;
    // A connection that sends nothing for this long is closed: inside a
    // request, and between requests of a kept-alive connection.
    unsigned requestIdleSeconds = 5;
    unsigned keepAliveSeconds = 1;
    // Bodies being received, all connections together: beyond it a new
    // body is refused (503, code 5001) until others are done.
    size_t bodyBudget = 32 * 1024 * 1024;
    // Event-loop threads; 0: one per CPU. More threads than CPUs only
    // lengthen the tail of the latency under load.
    unsigned threads = 0;
    // On Stop, answers already being made get this long to leave.
    unsigned drainMilliseconds = 1000;
};

class HttpServer {
public:
    static constexpr const char* kCookieName = "VALDRIN_SESSION";

    // `log` receives one line per request (stderr in the service); null: no log.
    // With `tls` it serves HTTPS only (TLS 1.2 or later); throws
    // std::runtime_error when the files do not load or do not belong together.
    explicit HttpServer(Service& service, std::FILE* log = stderr,
                        const std::optional<TlsFiles>& tls = std::nullopt,
                        const HttpLimits& limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds host:port (port 0: any free port) and returns the port; throws
    // std::runtime_error when it cannot bind.
    int Bind(const std::string& host, int port);
    // Serves until Stop(); returns false when serving could not start.
    bool Run();
    // Safe from any thread, before or during Run: Run stops accepting, gives
    // answers under way up to drainMilliseconds, closes every connection and
    // returns.
    void Stop();
    bool IsRunning() const;

    // For the library's callbacks.
    struct Request;
    int OnRequest(MHD_Connection* connection, const char* url, const char* method,
                  const char* upload, size_t* uploadSize, void** state);
    void OnCompleted(void** state);
    void Log(const std::string& line, const Request* request);

private:
    Service& service_;
    std::FILE* log_;
    HttpLimits limits_;
    std::string tlsCertificate_, tlsKey_;  // PEM texts, alive while serving
    int listener_ = -1;
    MHD_Daemon* daemon_ = nullptr;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopRequested_ = false;
    std::atomic<bool> running_{false};
    int answering_ = 0;                 // requests handed to the service and not yet sent
    std::atomic<size_t> bodyBytes_{0};  // declared lengths of the bodies being received
};

}  // namespace valdrin::server
