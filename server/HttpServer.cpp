#include "server/HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace valdrin::server {

struct HttpServer::Request {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string peer;
    std::string body;
    bool answered = false;   // a response is queued: later calls only wait for it to leave
    bool answering = false;  // counted in answering_ until the library reports it done
    bool discard = false;    // too large: read to its end without keeping it, then refused
    size_t budgeted = 0;     // counted in bodyBytes_ until the request is done
};

namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
// A declared body above this is refused before it is read, and the
// connection closed; up to it, a body above the service's bound is read
// without being kept (see OnRequest).
constexpr size_t kDiscardLimit = 4 * 1024 * 1024;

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

// Paths and methods are the client's text: keep the log one line and readable.
std::string Printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200)) {
        out.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    return out;
}

std::string PeerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr) return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

const char* Header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

struct Answer {
    unsigned status = 200;
    std::string body;
    const char* contentType = nullptr;
    std::string cookie;  // Set-Cookie value, or empty
    bool close = false;  // the rest of the request is not read: the connection must go
    const char* allow = nullptr;
};

MHD_Result Queue(MHD_Connection* connection, const Answer& a) {
    std::unique_ptr<MHD_Response, decltype(&MHD_destroy_response)> response(
        MHD_create_response_from_buffer(a.body.size(), const_cast<char*>(a.body.data()),
                                        MHD_RESPMEM_MUST_COPY),
        &MHD_destroy_response);
    if (!response) return MHD_NO;  // out of memory: the library drops the connection
    if (a.contentType) MHD_add_response_header(response.get(), "Content-Type", a.contentType);
    if (!a.cookie.empty()) MHD_add_response_header(response.get(), "Set-Cookie", a.cookie.c_str());
    if (a.allow) MHD_add_response_header(response.get(), "Allow", a.allow);
    if (a.close) MHD_add_response_header(response.get(), "Connection", "close");
    return MHD_queue_response(connection, a.status, response.get());
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Loads the pair with OpenSSL first, so that a wrong file is reported by
// name and reason rather than as a daemon that does not start.
void CheckTlsPair(const TlsFiles& tls, const std::string& certificate, const std::string& key) {
    std::string problem;
    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
        BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size())), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
        BIO_new_mem_buf(key.data(), static_cast<int>(key.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr,
        &X509_free);
    if (!cert) {
        problem = "cannot load the certificate " + tls.certificate.string();
    } else {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
            keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr,
            &EVP_PKEY_free);
        if (!pkey) {
            problem = "cannot load the key " + tls.privateKey.string();
        } else if (X509_check_private_key(cert.get(), pkey.get()) != 1) {
            problem = tls.privateKey.string() + " is not the key of " + tls.certificate.string();
        } else {
            return;
        }
    }
    throw std::runtime_error("TLS: " + problem + ": " + OpenSslErrors());
}

MHD_Result AccessHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                         const char* /*version*/, const char* upload, size_t* uploadSize,
                         void** state) {
    // Nothing may unwind into the library: a request that cannot be handled
    // (out of memory) loses its connection, which the client reports.
    try {
        return static_cast<HttpServer*>(cls)->OnRequest(connection, url, method, upload, uploadSize,
                                                        state)
                   ? MHD_YES
                   : MHD_NO;
    } catch (...) {
        return MHD_NO;
    }
}

void CompletedHandler(void* cls, MHD_Connection* /*connection*/, void** state,
                      MHD_RequestTerminationCode /*why*/) {
    static_cast<HttpServer*>(cls)->OnCompleted(state);
}

void LibraryLog(void* cls, const char* format, va_list args) noexcept try {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = Printable(text);
    while (!line.empty() && (line.back() == '?' || line.back() == ' ')) line.pop_back();
    std::fprintf(static_cast<std::FILE*>(cls), "%s http: %s\n", Timestamp().c_str(), line.c_str());
    std::fflush(static_cast<std::FILE*>(cls));
} catch (...) {
    // A line lost for want of memory.
}

}  // namespace

HttpServer::HttpServer(Service& service, std::FILE* log, const std::optional<TlsFiles>& tls,
                       const HttpLimits& limits)
    : service_(service), log_(log), limits_(limits) {
    if (tls) {
        tlsCertificate_ = ReadFile(tls->certificate);
        tlsKey_ = ReadFile(tls->privateKey);
        try {
            CheckTlsPair(*tls, tlsCertificate_, tlsKey_);
        } catch (...) {
            OPENSSL_cleanse(tlsKey_.data(), tlsKey_.size());
            throw;
        }
    }
}

HttpServer::~HttpServer() {
    Stop();
    // Run returns only after it stopped the daemon; here it is not running.
    if (listener_ >= 0) close(listener_);
    OPENSSL_cleanse(tlsKey_.data(), tlsKey_.size());
}

int HttpServer::Bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
        throw std::runtime_error("cannot listen on " + host + ":" + service);
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) throw std::runtime_error("cannot listen on " + host + ":" + service);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int bound = address.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (listener_ >= 0) close(listener_);
    listener_ = fd;
    return bound;
}

bool HttpServer::Run() {
    if (listener_ < 0) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopRequested_) return true;
    }
    // Each connection is a descriptor: stay clear of the process's limit.
    unsigned maxConnections = limits_.maxConnections;
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t spare = 64;  // the database, logs, the library's own
        maxConnections = static_cast<unsigned>(std::min<rlim_t>(
            maxConnections, files.rlim_cur > 2 * spare ? files.rlim_cur - spare : spare));
    }
    const unsigned threads = limits_.threads
                                 ? limits_.threads
                                 : std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC;
    if (log_) flags |= MHD_USE_ERROR_LOG;
    if (!tlsCertificate_.empty()) flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> options = {
        // The logger first: the library reports problems with later options through it.
        {MHD_OPTION_EXTERNAL_LOGGER, log_ ? reinterpret_cast<intptr_t>(&LibraryLog) : 0, log_},
        {MHD_OPTION_LISTEN_SOCKET, listener_, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.connectionMemory),
         nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(maxConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits_.requestIdleSeconds), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&CompletedHandler), this},
        // Pipelined or repeated requests are answered in order on the
        // connection; a header line folded or without a colon is refused.
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
    };
    if (!tlsCertificate_.empty()) {
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, tlsKey_.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, tlsCertificate_.data()});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                           const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &AccessHandler, this, MHD_OPTION_ARRAY,
                               options.data(), MHD_OPTION_END);
    if (!daemon_) {
        if (log_) {
            std::fprintf(log_, "%s http: the server did not start\n", Timestamp().c_str());
            std::fflush(log_);
        }
        return false;
    }
    running_ = true;

    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopRequested_; });
    // New connections wait in the backlog (and go when it closes); answers
    // already being made get a moment to leave before every connection goes.
    const MHD_socket quiesced = MHD_quiesce_daemon(daemon_);
    changed_.wait_for(lock, std::chrono::milliseconds(limits_.drainMilliseconds),
                      [this] { return answering_ == 0; });
    lock.unlock();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    // The library hands the listening socket back on quiesce; without a
    // quiesce it closed it itself.
    if (quiesced != MHD_INVALID_SOCKET) close(quiesced);
    listener_ = -1;
    running_ = false;
    return true;
}

void HttpServer::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    changed_.notify_all();
}

bool HttpServer::IsRunning() const {
    return running_;
}

int HttpServer::OnRequest(MHD_Connection* connection, const char* url, const char* method,
                          const char* upload, size_t* uploadSize, void** state) {
    auto* request = static_cast<Request*>(*state);
    const std::string_view path(url ? url : ""), verb(method ? method : "");
    if (!request) {
        // Headers are in: decide now whether the body is worth reading.
        request = new Request;
        *state = request;
        request->peer = PeerOf(connection);
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                                  limits_.requestIdleSeconds);
        const bool api = path.rfind("/api/", 0) == 0;
        const std::string name(api ? path.substr(5) : std::string_view{});
        const char* length = Header(connection, "Content-Length");
        const size_t declared = length ? std::strtoull(length, nullptr, 10) : 0;
        Answer refusal;
        std::string code = "-";
        if (Header(connection, "Transfer-Encoding") ||
            (verb != "GET" && verb != "HEAD" && !length)) {
            // A body without a declared length cannot be bounded before it is read.
            refusal.close = true;
            if (api) {
                refusal.body =
                    ErrorBody(OperationCodeOf(name), kMalformed, "请求须带Content-Length");
                refusal.contentType = kJson;
                code = std::to_string(kMalformed);
            } else {
                refusal.status = 411;
            }
        } else if (!api || name.find('/') != std::string::npos) {
            refusal.status = 404;
        } else if (verb != "POST") {
            refusal.status = verb == "GET" || verb == "HEAD" ? 404 : 405;
            if (refusal.status == 405) refusal.allow = "POST";
        } else if (declared > kDiscardLimit) {
            refusal.body = ErrorBody(OperationCodeOf(name), kTooLarge);
            refusal.contentType = kJson;
            refusal.close = true;
            code = std::to_string(kTooLarge);
        } else {
            // Bodies a little too large are read and dropped so that the
            // client, still sending, can read the refusal.
            request->discard = declared > Service::kMaxBody;
            if (request->discard || declared == 0) return true;  // read the body
            if (bodyBytes_.fetch_add(declared) + declared <= limits_.bodyBudget) {
                request->budgeted = declared;
                request->body.reserve(declared);
                return true;  // read the body
            }
            bodyBytes_ -= declared;
            // Too many bodies under way (a flood of stalled uploads): this one waits.
            refusal.status = 503;
            refusal.body = ErrorBody(OperationCodeOf(name), kSessionsFull);
            refusal.contentType = kJson;
            code = std::to_string(kSessionsFull);
        }
        // A body left unread cannot be told from the next request: answering
        // before it closes the connection.
        if (declared > 0) refusal.close = true;
        request->answered = true;
        Log(request->peer + " " + Printable(verb) + " " + Printable(path) + " " +
                std::to_string(refusal.status) + " code=" + code + " session=-",
            request);
        return Queue(connection, refusal) == MHD_YES;
    }
    if (request->answered) {
        *uploadSize = 0;  // the library does not read on after an early answer
        return true;
    }
    if (*uploadSize > 0 && request->discard) {
        *uploadSize = 0;
        return true;
    }
    if (*uploadSize > 0) {
        // The declared length was checked and the library stops at it.
        const size_t room =
            Service::kMaxBody + 1 - std::min(request->body.size(), Service::kMaxBody + 1);
        request->body.append(upload, std::min(*uploadSize, room));
        *uploadSize = 0;
        return true;
    }

    // The whole body is in.
    const std::string name(path.substr(5));
    if (request->discard) {
        request->answered = true;
        Answer refusal;
        refusal.body = ErrorBody(OperationCodeOf(name), kTooLarge);
        refusal.contentType = kJson;
        Log(request->peer + " POST " + Printable(path) + " 200 code=" + std::to_string(kTooLarge) +
                " session=-",
            request);
        return Queue(connection, refusal) == MHD_YES;
    }
    const char* cookie = MHD_lookup_connection_value(connection, MHD_COOKIE_KIND, kCookieName);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++answering_;
    }
    request->answering = true;
    request->answered = true;
    request->start = std::chrono::steady_clock::now();  // the log gives the service's time
    Reply r = service_.Handle(name, request->body, cookie ? cookie : "");
    std::string().swap(request->body);
    bodyBytes_ -= std::exchange(request->budgeted, 0);
    Answer answer;
    answer.status = static_cast<unsigned>(r.httpStatus);
    answer.body = std::move(r.body);
    answer.contentType = kJson;
    if (r.newSession && !r.session.empty()) {
        answer.cookie =
            std::string(kCookieName) + "=" + r.session + "; Path=/; HttpOnly; SameSite=Strict";
    }
    std::string line = request->peer + " POST " + Printable(path) + " " +
                       std::to_string(answer.status) + " code=" + std::to_string(r.result) +
                       " session=" + (r.session.empty() ? "-" : r.session.substr(0, 8));
    if (!r.note.empty()) line += " error=\"" + Printable(r.note) + "\"";
    Log(line, request);
    // Between requests a kept-alive connection may idle only briefly.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, limits_.keepAliveSeconds);
    return Queue(connection, answer) == MHD_YES;
}

void HttpServer::OnCompleted(void** state) {
    auto* request = static_cast<Request*>(*state);
    *state = nullptr;
    if (!request) return;
    bodyBytes_ -= request->budgeted;
    if (request->answering) {
        std::lock_guard<std::mutex> lock(mutex_);
        --answering_;
        changed_.notify_all();
    }
    delete request;
}

void HttpServer::Log(const std::string& line, const Request* request) {
    if (!log_) return;
    const std::string took = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - request->start)
                                                .count()) +
                             "us";
    // One fprintf per line: stdio's lock keeps concurrent lines whole.
    std::fprintf(log_, "%s %s %s\n", Timestamp().c_str(), line.c_str(), took.c_str());
    std::fflush(log_);
}

}  // namespace valdrin::server
