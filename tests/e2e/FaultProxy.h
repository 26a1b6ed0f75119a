// A TCP proxy on 127.0.0.1 between the service client and the reference
// service, through which a test makes the service fail the way a real one
// does: stopped (connections refused), silent past the client's time-out,
// answering 500, something that is no JSON or too large, cutting its answer
// off, or losing it after the work was done. The service and the client stay
// exactly as they are in production.
//
//   FaultProxy proxy(servicePort);               // the client talks to proxy.Port()
//   proxy.Inject("new-cert", FaultProxy::Fault::LostAnswer, 1, /*downAfter=*/true);
//   ... run the operation ...
//   proxy.SetDown(false);                        // the service is back
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class FaultProxy {
public:
    enum class Fault {
        Forward,     // to the service and back
        Hang,        // not forwarded and never answered: the client gives up
        LateAnswer,  // forwarded; the answer is held until the client gives up
        Status500,   // not forwarded: 500 Internal Server Error
        Garbage,     // not forwarded: 200 with a body that is no JSON
        Oversize,    // not forwarded: 200 with a 5 MiB body
        CutAnswer,   // forwarded; the connection closes halfway through the answer
        LostAnswer,  // forwarded; the connection closes before any of the answer
    };

    explicit FaultProxy(int servicePort) : servicePort_(servicePort) {
        // The port is chosen once and kept bound while the proxy is down, so
        // that "down" means refused connections and nobody else takes it.
        for (int attempt = 0; attempt < 20 && listen_ < 0; ++attempt) {
            const int port = FreePort();
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int yes = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            sockaddr_in a = Loopback(port);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 64) == 0) {
                listen_ = fd;
                port_ = port;
            } else {
                close(fd);
            }
        }
        if (listen_ < 0) throw std::runtime_error("the proxy found no port on 127.0.0.1");
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    ~FaultProxy() {
        stop_ = true;
        acceptor_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(mutex_);
            for (int fd : clients_) shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        for (std::thread& t : threads) t.join();
        close(listen_);
    }

    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int Port() const { return port_; }

    // The next `times` requests named `name` (the path after /api/) meet
    // `fault`; with `downAfter` the service goes down after the last of them.
    void Inject(const std::string& name, Fault fault, int times = 1, bool downAfter = false) {
        std::lock_guard guard(mutex_);
        rules_[name] = Rule{fault, times, downAfter};
    }

    void ClearFaults() {
        std::lock_guard guard(mutex_);
        rules_.clear();
    }

    // Down: connections are refused, and those open are closed, as when the
    // service stops; up again: it accepts as before.
    void SetDown(bool down) {
        std::lock_guard guard(mutex_);
        if (down == down_) return;
        down_ = down;
        if (down) {
            // Linux keeps an explicitly bound port through shutdown; listen
            // takes connections on it again.
            shutdown(listen_, SHUT_RD);
            for (int fd : clients_) shutdown(fd, SHUT_RDWR);
        } else {
            listen(listen_, 64);
        }
    }

    // Requests of that name that have reached the proxy so far.
    int Arrived(const std::string& name) const {
        std::lock_guard guard(mutex_);
        auto it = arrived_.find(name);
        return it == arrived_.end() ? 0 : it->second;
    }

    // Waits until `count` requests of that name have arrived; false after `timeout`.
    bool WaitArrived(const std::string& name, int count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return arrivedChanged_.wait_for(lock, timeout, [&] {
            auto it = arrived_.find(name);
            return it != arrived_.end() && it->second >= count;
        });
    }

private:
    struct Rule {
        Fault fault = Fault::Forward;
        int times = 0;
        bool downAfter = false;
    };
    struct Request {
        std::string name;
        std::string raw;
    };

    static sockaddr_in Loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    static int FreePort() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof a;
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        close(fd);
        return port;
    }

    // Whether `fd` has something to read (or has closed) within 50 ms.
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 50) > 0;
    }

    static bool SendAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    static bool SendAll(int fd, const std::string& text) {
        return SendAll(fd, text.data(), text.size());
    }

    // Reads into `buffer` until it holds a whole HTTP message (head and a
    // body of its Content-Length); the message's head length and total
    // length, or false when the peer closed or the proxy stops first.
    bool ReadMessage(int fd, std::string& buffer, size_t& headLength, size_t& total,
                     std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                headLength = end + 4;
                total = headLength + ContentLength(buffer.substr(0, headLength));
                if (buffer.size() >= total) return true;
            }
            if (stop_ || std::chrono::steady_clock::now() > deadline) return false;
            if (!Readable(fd)) continue;
            char chunk[16384];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }

    static size_t ContentLength(const std::string& head) {
        size_t pos = 0;
        while ((pos = head.find("\r\n", pos)) != std::string::npos) {
            pos += 2;
            static const char kName[] = "content-length:";
            if (strncasecmp(head.c_str() + pos, kName, sizeof kName - 1) == 0)
                return std::strtoull(head.c_str() + pos + sizeof kName - 1, nullptr, 10);
        }
        return 0;
    }

    // The service's whole answer to `raw` on a connection of its own; empty
    // when it cannot be reached.
    std::string Upstream(const std::string& raw) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(servicePort_);
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SendAll(fd, raw)) {
            std::string buffer;
            size_t head = 0, total = 0;
            // Interim (1xx) answers are skipped.
            while (ReadMessage(fd, buffer, head, total, std::chrono::seconds(30))) {
                if (buffer.compare(0, 10, "HTTP/1.1 1") != 0) {
                    answer = buffer.substr(0, total);
                    break;
                }
                buffer.erase(0, total);
            }
        }
        close(fd);
        return answer;
    }

    // Waits until the client closes the connection (it gave up) or the proxy stops.
    void WaitForClientToLeave(int fd) {
        while (!stop_) {
            if (!Readable(fd)) continue;
            char chunk[4096];
            if (recv(fd, chunk, sizeof chunk, 0) <= 0) return;
        }
    }

    Rule TakeRule(const std::string& name) {
        std::lock_guard guard(mutex_);
        ++arrived_[name];
        arrivedChanged_.notify_all();
        auto it = rules_.find(name);
        if (it == rules_.end()) return {};
        Rule rule = it->second;
        const bool last = --it->second.times <= 0;
        if (last) rules_.erase(it);
        rule.downAfter = rule.downAfter && last;
        return rule;
    }

    // Carries out `fault` for one request; false when the connection is to close.
    bool Act(int fd, const std::string& raw, Fault fault) {
        switch (fault) {
            case Fault::Forward: {
                const std::string answer = Upstream(raw);
                return !answer.empty() && SendAll(fd, answer);
            }
            case Fault::Hang:
                WaitForClientToLeave(fd);
                return false;
            case Fault::LateAnswer:
                Upstream(raw);
                WaitForClientToLeave(fd);
                return false;
            case Fault::Status500:
                return SendAll(fd,
                               "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n"
                               "Content-Length: 21\r\n\r\nInternal Server Error");
            case Fault::Garbage: {
                const std::string body = "<html><body>Service Unavailable</body></html>";
                return SendAll(fd,
                               "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
            }
            case Fault::Oversize: {
                const size_t size = 5u << 20;
                if (!SendAll(fd,
                             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Length: " +
                                 std::to_string(size) + "\r\n\r\n{\"retcode\":0,\"x\":\""))
                    return false;
                const std::string filler(64 * 1024, 'x');
                for (size_t sent = 0; sent < size && !stop_; sent += filler.size())
                    if (!SendAll(fd, filler)) break;
                return false;
            }
            case Fault::CutAnswer: {
                const std::string answer = Upstream(raw);
                const size_t head = answer.find("\r\n\r\n");
                if (head != std::string::npos) {
                    const size_t body = answer.size() - head - 4;
                    SendAll(fd, answer.substr(0, head + 4 + body / 2));
                }
                return false;
            }
            case Fault::LostAnswer:
                Upstream(raw);
                return false;
        }
        return false;
    }

    void Serve(int fd) {
        std::string buffer;
        size_t head = 0, total = 0;
        while (ReadMessage(fd, buffer, head, total, std::chrono::seconds(120))) {
            const std::string raw = buffer.substr(0, total);
            buffer.erase(0, total);
            // "POST /api/<name> HTTP/1.1"
            const size_t from = raw.find(" /api/");
            const size_t to = from == std::string::npos ? from : raw.find(' ', from + 6);
            const std::string name =
                to == std::string::npos ? std::string() : raw.substr(from + 6, to - from - 6);
            const Rule rule = TakeRule(name);
            const bool keep = Act(fd, raw, rule.fault);
            if (rule.downAfter) SetDown(true);
            if (!keep) break;
        }
        std::lock_guard guard(mutex_);
        clients_.erase(fd);
        close(fd);
    }

    void AcceptLoop() {
        while (!stop_) {
            {
                std::unique_lock lock(mutex_);
                if (down_) {
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
            }
            if (!Readable(listen_)) continue;
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            std::lock_guard guard(mutex_);
            if (down_) {
                close(fd);
                continue;
            }
            clients_.insert(fd);
            threads_.emplace_back([this, fd] { Serve(fd); });
        }
    }

    const int servicePort_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable arrivedChanged_;
    bool down_ = false;
    std::map<std::string, Rule> rules_;
    std::map<std::string, int> arrived_;
    std::set<int> clients_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace e2e
