// A bare TCP client for requests no HTTP library would send: partial
// headers, stalled bodies, floods, pipelined requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace servertest {

class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return fd_ >= 0; }

    // False once the service stopped reading (closed or reset the connection).
    bool Send(const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // What arrives until the service closes the connection, `answers`
    // complete answers (headers and Content-Length bytes) are in, or `ms`
    // pass. `closed` tells whether the connection ended.
    std::string Read(int ms, int answers = 1, bool* closed = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string text;
        if (closed) *closed = false;
        while (Complete(text) < answers) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
            char buf[4096];
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed) *closed = true;
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

    // Status of the first answer in `text` (0: none).
    static int Status(const std::string& text) {
        if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12) return 0;
        return std::atoi(text.c_str() + 9);
    }

private:
    // Complete answers at the start of `text`.
    static int Complete(const std::string& text) {
        int count = 0;
        size_t pos = 0;
        for (;;) {
            const size_t end = text.find("\r\n\r\n", pos);
            if (end == std::string::npos) return count;
            size_t length = 0;
            const size_t header = text.find("Content-Length:", pos);
            if (header != std::string::npos && header < end)
                length = std::strtoul(text.c_str() + header + 15, nullptr, 10);
            if (text.size() < end + 4 + length) return count;
            ++count;
            pos = end + 4 + length;
        }
    }

    int fd_ = -1;
};

}  // namespace servertest
