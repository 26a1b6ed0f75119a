// HTTP front end of the service: routes POST /api/<name> to Service, keeps
// the session cookie, bounds bodies and logs one line per request; over TLS
// when it is given a certificate and key.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "server/Service.h"
#include "server/Tls.h"

namespace httplib {
class Server;
}

namespace valdrin::server {

class HttpServer {
public:
    static constexpr const char* kCookieName = "VALDRIN_SESSION";

    // `log` receives one line per request (stderr in the service); null: no log.
    // With `tls` it serves HTTPS only (TLS 1.2 or later); throws
    // std::runtime_error when the files do not load or do not belong together.
    explicit HttpServer(Service& service, std::FILE* log = stderr,
                        const std::optional<TlsFiles>& tls = std::nullopt);
    ~HttpServer();

    // Binds host:port (port 0: any free port) and returns the port; throws
    // std::runtime_error when it cannot bind.
    int Bind(const std::string& host, int port);
    // Serves until Stop(); returns false when serving failed.
    bool Run();
    // Safe from any thread (and from a signal-handling thread).
    void Stop();
    bool IsRunning() const;

private:
    void Log(const std::string& line);

    Service& service_;
    std::FILE* log_;
    std::unique_ptr<httplib::Server> server_;
};

}  // namespace valdrin::server
