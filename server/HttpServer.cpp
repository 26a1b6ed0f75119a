#include "server/HttpServer.h"

#include <httplib.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

namespace valdrin::server {

namespace {

// A request is handled start to end on one pool thread: pre-routing notes
// its start here and the handler (or the error handler) reads it.
thread_local std::chrono::steady_clock::time_point t_requestStart;

std::string CookieValue(const std::string& header, const std::string& name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string item = header.substr(pos, end - pos);
        size_t first = item.find_first_not_of(' ');
        if (first != std::string::npos) item.erase(0, first);
        if (item.size() > name.size() && item.compare(0, name.size(), name) == 0 &&
            item[name.size()] == '=') {
            std::string value = item.substr(name.size() + 1);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            return value;
        }
        pos = end + 1;
    }
    return {};
}

std::string Timestamp() {
    auto now = std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms.count()));
    return out;
}

// Paths are the client's text: keep the log one line and readable.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200)) {
        out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    return out;
}

std::unique_ptr<httplib::Server> MakeServer(const std::optional<TlsFiles>& tls) {
    if (!tls) return std::make_unique<httplib::Server>();
    std::string problem;
    auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_chain_file(&ctx, tls->certificate.c_str()) != 1) {
            problem = "cannot load the certificate " + tls->certificate.string();
        } else if (SSL_CTX_use_PrivateKey_file(&ctx, tls->privateKey.c_str(), SSL_FILETYPE_PEM) !=
                   1) {
            problem = "cannot load the key " + tls->privateKey.string();
        } else if (SSL_CTX_check_private_key(&ctx) != 1) {
            problem = tls->privateKey.string() + " is not the key of " + tls->certificate.string();
        } else {
            return true;
        }
        problem += ": " + OpenSslErrors();
        return false;
    });
    if (!server->is_valid()) {
        throw std::runtime_error("TLS: " + (problem.empty() ? OpenSslErrors() : problem));
    }
    return server;
}

}  // namespace

HttpServer::HttpServer(Service& service, std::FILE* log, const std::optional<TlsFiles>& tls)
    : service_(service), log_(log), server_(MakeServer(tls)) {
    auto& srv = *server_;
    // Each keep-alive connection holds a pool thread while it is open.
    srv.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // The library writes headers and body separately: without TCP_NODELAY
    // Nagle holds the body back until the client's delayed ACK (~40 ms).
    // Accepted sockets inherit the option from the listening one.
    srv.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    srv.set_keep_alive_max_count(1000);
    // An idle keep-alive connection holds a pool thread and delays shutdown
    // until it times out: keep that short.
    srv.set_keep_alive_timeout(1);
    srv.set_read_timeout(10, 0);
    srv.set_write_timeout(10, 0);
    // Bodies above this are refused by the library (413, turned into an
    // envelope below); the service's own, smaller bound answers in between.
    srv.set_payload_max_length(1024 * 1024);

    srv.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        t_requestStart = std::chrono::steady_clock::now();
        // The library bounds only bodies that declare their length; a chunked
        // (or otherwise encoded) body, or one read until the connection
        // closes, would be read whole into memory first.
        const bool unbounded =
            req.has_header("Transfer-Encoding") ||
            (req.method != "GET" && req.method != "HEAD" && !req.has_header("Content-Length"));
        if (!unbounded) return httplib::Server::HandlerResponse::Unhandled;
        std::string code = "-";
        if (req.path.rfind("/api/", 0) == 0) {
            res.status = 200;
            res.set_content(ErrorBody(OperationCodeOf(req.path.substr(5)), kMalformed,
                                      "请求须带Content-Length"),
                            "application/json; charset=utf-8");
            code = std::to_string(kMalformed);
        } else {
            res.status = 411;
        }
        res.set_header("Connection", "close");
        Log(req.remote_addr + ":" + std::to_string(req.remote_port) + " " + Printable(req.method) +
            " " + Printable(req.path) + " " + std::to_string(res.status) + " code=" + code +
            " session=-");
        return httplib::Server::HandlerResponse::Handled;
    });

    srv.Post(R"(/api/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.matches[1];
        Reply r = service_.Handle(name, req.body,
                                  CookieValue(req.get_header_value("Cookie"), kCookieName));
        res.status = r.httpStatus;
        res.set_content(r.body, "application/json; charset=utf-8");
        if (r.newSession && !r.session.empty()) {
            res.set_header("Set-Cookie", std::string(kCookieName) + "=" + r.session +
                                             "; Path=/; HttpOnly; SameSite=Strict");
        }
        std::string line = req.remote_addr + ":" + std::to_string(req.remote_port) + " POST " +
                           Printable(req.path) + " " + std::to_string(res.status) +
                           " code=" + std::to_string(r.result) +
                           " session=" + (r.session.empty() ? "-" : r.session.substr(0, 8));
        if (!r.note.empty()) line += " error=\"" + Printable(r.note) + "\"";
        Log(line);
    });

    srv.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
        std::string code = "-";
        if (res.status == 413 && req.path.rfind("/api/", 0) == 0) {
            const int op = OperationCodeOf(req.path.substr(5));
            res.status = 200;
            res.set_content(ErrorBody(op, kTooLarge), "application/json; charset=utf-8");
            res.set_header("Connection", "close");
            code = std::to_string(kTooLarge);
        }
        Log(req.remote_addr + ":" + std::to_string(req.remote_port) + " " + Printable(req.method) +
            " " + Printable(req.path) + " " + std::to_string(res.status) + " code=" + code +
            " session=-");
    });
}

HttpServer::~HttpServer() {
    Stop();
}

void HttpServer::Log(const std::string& line) {
    if (!log_) return;
    // Requests the library refuses before routing (unreadable request line)
    // have no start time.
    std::string took = "-";
    if (t_requestStart != std::chrono::steady_clock::time_point{}) {
        took = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - t_requestStart)
                                  .count()) +
               "us";
        t_requestStart = {};
    }
    // One fprintf per line: stdio's lock keeps concurrent lines whole.
    std::fprintf(log_, "%s %s %s\n", Timestamp().c_str(), line.c_str(), took.c_str());
    std::fflush(log_);
}

int HttpServer::Bind(const std::string& host, int port) {
    int bound = port == 0 ? server_->bind_to_any_port(host.c_str())
                          : (server_->bind_to_port(host.c_str(), port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port));
    }
    return bound;
}

bool HttpServer::Run() {
    return server_->listen_after_bind();
}

void HttpServer::Stop() {
    if (server_) server_->stop();
}

bool HttpServer::IsRunning() const {
    return server_->is_running();
}

}  // namespace valdrin::server
