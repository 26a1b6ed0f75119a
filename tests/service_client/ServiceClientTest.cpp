// The service client library against small HTTP servers on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceClient.h"

using namespace std::chrono_literals;

namespace {

// A cpp-httplib server on a free loopback port. Handlers that must hang call
// Hang(), which returns when the server is being stopped.
class LoopbackServer {
public:
    // Gives access to the httplib server so that tests can register handlers before Start.
    httplib::Server* operator->() { return &server_; }

    void Start() {
        server_.set_keep_alive_timeout(1);  // idle connections must not hold stop() for long
        server_.set_tcp_nodelay(true);
        // bind_to_any_port picks a free loopback port and returns it; a non-positive value fails
        // the test.
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Polls is_running for up to 5 s (500 × 10 ms), so no request is sent before the listen
        // loop runs.
        for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(server_.is_running());
    }

    ~LoopbackServer() {
        {
            // stopping_ is set and waiters are woken before stop() and join. That order lets a
            // handler parked in Hang return first; otherwise join would sit out Hang's 10 s limit.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stopped_.notify_all();
        // Only a started server has a thread to stop and join.
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

    std::wstring Base() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }

    // Parks a handler until the destructor begins, for at most 10 s.
    void Hang() {
        std::unique_lock lock(mutex_);
        stopped_.wait_for(lock, 10s, [&] { return stopping_; });
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
};

// A TCP socket bound to a free loopback port; listening when `listening`.
int LoopbackSocket(bool listening, int* port) {
    // The address keeps port 0 from zero-initialisation, so bind lets the kernel choose a free
    // port, which getsockname then reads back into *port.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // With a backlog of 8, connections complete in the kernel even when nothing accepts them;
    // ExitWithRequestInFlight relies on this.
    if (listening) listen(fd, 8);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// A loopback port on which nothing listens.
int ClosedPort() {
    int port = 0;
    // The port is bound and closed without listening, so nothing is on it when the test connects.
    close(LoopbackSocket(false, &port));
    return port;
}

// Answers every connection with exactly `answer` once the request has
// arrived, then closes it: answers no HTTP library would write.
class RawServer {
public:
    // The listener exists before the thread starts, so Serve always has a socket and Base a port.
    explicit RawServer(std::string answer) : answer_(std::move(answer)) {
        listener_ = LoopbackSocket(true, &port_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~RawServer() {
        // Serve checks stop_ at least every 50 ms, so the join returns soon after.
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    std::wstring Base() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms poll timeout lets the loop notice stop_ while no client is connecting.
            if (poll(&p, 1, 50) <= 0) continue;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ReadRequest(fd);
            // The client may hang up halfway through a long answer: no SIGPIPE.
            for (size_t sent = 0; sent < answer_.size();) {
                const ssize_t n =
                    send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<size_t>(n);
            }
            // SHUT_WR ends the stream right after the answer, so the client sees the close exactly
            // at the last byte of answer_.
            shutdown(fd, SHUT_WR);
            close(fd);
        }
    }

    // Reads the header and the body it announces; closing before the whole
    // request is read would reset the connection instead of closing it.
    static void ReadRequest(int fd) {
        std::string request;
        char buffer[4096];
        // Reading stops once the header and its announced body are in, after 5 s of silence, on
        // close or error, or after 1000 reads.
        for (int reads = 0; reads < 1000; ++reads) {
            const size_t end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                const size_t length = request.find("Content-Length: ");
                const size_t body = length == std::string::npos
                                        ? 0
                                        : std::strtoul(request.c_str() + length + 16, nullptr, 10);
                // For example, a header ending at offset 100 with Content-Length 20 needs at least
                // 124 bytes: 100, plus 4 for the blank line, plus 20.
                if (request.size() >= end + 4 + body) return;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) return;
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<size_t>(n));
        }
    }

    std::string answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One callback as recorded. slot says which callback ran (0 OnNotify, 1 OnProgress, 2 OnTimeout, 3
// OnNetworkError, 4 OnResponse); number is its value or error, text its text, code the code passed
// with it, thread the thread it ran on.
struct Outcome {
    int slot;
    int32_t number;
    std::string text;
    int32_t code;
    std::thread::id thread;
};

class RecordingHost final : public CHttpCurlHost {
public:
    // The detach tests below expect DetachFromClient to stop further callbacks to this object and
    // to wait for one that is already running.
    ~RecordingHost() { DetachFromClient(); }

    void OnNotify(int32_t) override { Record({0, 0, {}, 0, {}}); }
    void OnProgress(int32_t, int32_t, int32_t, int32_t, int32_t) override {
        Record({1, 0, {}, 0, {}});
    }
    void OnTimeout(int32_t value, int32_t code) override { Record({2, value, {}, code, {}}); }
    void OnNetworkError(int32_t error, const char* text, int32_t code) override {
        // The text is copied into a std::string at once, so nothing reads the pointer after the
        // callback returns.
        Record({3, error, text, code, {}});
    }
    void OnResponse(const char* text, int32_t code) override { Record({4, 0, text, code, {}}); }

    // Runs on the library thread inside each callback, before it is recorded.
    std::function<void(const Outcome&)> onOutcome;

    // Waits until at least `count` outcomes have arrived or the limit passes, then returns a copy
    // of all outcomes so far; callers check the size themselves.
    std::vector<Outcome> WaitFor(size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, limit, [&] { return outcomes_.size() >= count; });
        return outcomes_;
    }

private:
    void Record(Outcome outcome) {
        // onOutcome runs before mutex_ is taken, so it may block or send new requests without
        // holding the recording lock. WaitFor sees the outcome only after onOutcome returns.
        outcome.thread = std::this_thread::get_id();
        if (onOutcome) onOutcome(outcome);
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        arrived_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Outcome> outcomes_;
};

// Bodies are compared as parsed values, so member order and spacing do not matter.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << text << ": " << errors;
    return value;
}

class ServiceClient : public ::testing::Test {
protected:
    // The timeout setting belongs to the library as a whole, and an earlier test may have changed
    // it, so each test starts from 10000.
    void SetUp() override { MXN_SetRequestTimeout(10000); }
    LoopbackServer server_;
};

TEST_F(ServiceClient, EachFunctionPostsItsJsonBodyAndDeliversTheAnswer) {
    struct Seen {
        std::string path, contentType, body;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    // Every /api/ path is recorded with its Content-Type and body, and the answer echoes its own
    // path in msg so it can be matched to its request.
    server_->Post(R"(/api/[a-z-]+)", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            seen.push_back({req.path, req.get_header_value("Content-Type"), req.body});
        }
        res.set_content(R"({"errCode":0,"msg":")" + req.path + "\"}", "application/json");
    });
    server_.Start();
    MXN_SetServerHost((server_.Base() + L"/").c_str());  // a trailing slash is tolerated

    // Quotes, backslashes, control and non-BMP characters, a lone surrogate
    // in a wide argument and an invalid byte in a narrow one must all arrive
    // as valid JSON text.
    const wchar_t* tricky = L"0A\"\\\n\t证书\U0001F600\xD800";
    // In the expected body, the lone surrogate arrives as '?' and the non-BMP character arrives as
    // itself.
    const char* trickyJson = R"({"serial":"0A\"\\\n\t证书😀?"})";
    struct Row {
        int32_t code;
        const char* path;
        std::function<int(CHttpCurlHost*)> send;
        const char* body;
    };
    // Each row holds the code its answer is expected to carry, the path posted to, the call, and
    // the expected JSON body. For defer-privilege, the invalid byte 0xFF in the narrow signature
    // is expected as U+FFFD.
    const Row rows[] = {
        {1, "/api/defer-privilege",
         [](CHttpCurlHost* h) { return MXN_GetDeferPrivilege("MIIB+/==", "0", "c2ln\xff", 1, h); },
         R"({"cert":"MIIB+/==","signedText":"0","signature":"c2ln\uFFFD","reinstallFlag":1})"},
        {2, "/api/new-cert", [](CHttpCurlHost* h) { return MXN_CreatNewCert(L"MIIQ", h); },
         R"({"request":"MIIQ"})"},
        {3, "/api/update-cert", [](CHttpCurlHost* h) { return MXN_UpdateCert(L"MIIS", h); },
         R"({"cert":"MIIS"})"},
        {4, "/api/cert-info", [&](CHttpCurlHost* h) { return MXN_GetCertInfo(tricky, h); },
         trickyJson},
        {5, "/api/change-permission",
         [](CHttpCurlHost* h) { return MXN_GetChangePermition(L"0A1B", h); },
         R"({"serial":"0A1B"})"},
        {6, "/api/change-cert", [](CHttpCurlHost* h) { return MXN_ChangeCert(L"MIIR", h); },
         R"({"request":"MIIR"})"},
        {7, "/api/complete-change", [](CHttpCurlHost* h) { return MXN_CompleteChange(h); }, "{}"},
        {8, "/api/unlock", [](CHttpCurlHost* h) { return MXN_UnlockCert(L"0A1B", h); },
         R"({"serial":"0A1B"})"},
        {9, "/api/complete-unlock", [](CHttpCurlHost* h) { return MXN_CompleteUnlock(L"0A1B", h); },
         R"({"serial":"0A1B"})"},
    };

    RecordingHost host;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.path);
        // A return of 0 means the request was accepted; its answer comes later on the library
        // thread.
        ASSERT_EQ(row.send(&host), 0);
        // All rows share one host, so after row i there are i + 1 outcomes.
        const auto outcomes = host.WaitFor(i + 1);
        ASSERT_EQ(outcomes.size(), i + 1);
        const Outcome& got = outcomes.back();
        EXPECT_EQ(got.slot, 4);
        EXPECT_EQ(got.code, row.code);
        EXPECT_EQ(got.text, std::string(R"({"errCode":0,"msg":")") + row.path + "\"}");
        // A callback never runs on the calling thread, and every row's callback runs on the same
        // thread.
        EXPECT_NE(got.thread, std::this_thread::get_id());
        EXPECT_EQ(got.thread, outcomes.front().thread);  // always the one library thread

        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen.back().path, row.path);
        EXPECT_EQ(seen.back().contentType, "application/json; charset=utf-8");
        // The bodies are compared after parsing, since the client may escape characters
        // differently from the expected text.
        EXPECT_EQ(ParseJson(seen.back().body), ParseJson(row.body)) << seen.back().body;
    }
    // Beyond ASCII the bodies carry the UTF-8 bytes themselves, not \u escapes.
    std::lock_guard lock(mutex);
    // The three UTF-8 bytes of U+FFFD, EF BF BD, must appear in the first body.
    EXPECT_NE(seen[0].body.find("\"c2ln\xEF\xBF\xBD\""), std::string::npos) << seen[0].body;
    EXPECT_NE(seen[3].body.find("证书😀?\""), std::string::npos) << seen[3].body;
}

TEST_F(ServiceClient, TransportOutcomes) {
    // Static: the server threads read it, and nothing orders their reads
    // before the end of this function for the sanitizers.
    static const std::string atLimit(size_t{4} << 20, 'x');
    // Server is the LoopbackServer under a per-case prefix; ClosedPort is a port nobody listens
    // on; NoAddress is an empty host; Raw is a RawServer writing fixed bytes.
    enum class Target { Server, ClosedPort, NoAddress, Raw };
    struct Case {
        const char* name;
        Target target;
        httplib::Server::Handler handler;
        int32_t timeoutMs;
        int slot;
        int32_t number;
        std::string text;      // slot 4: the whole answer; slot 3: a part of the text
        std::string raw = {};  // Target::Raw: every byte the server writes
    };
    // This header line is 8 + 112640 + 2 bytes long, over the 102400-byte limit named in the
    // expected message.
    const std::string longLine = "X-Long: " + std::string(110 * 1024, 'a') + "\r\n";
    // Cases with slot 4 expect the whole answer text, the rest only a part of it. For example, the
    // chunked raw case announces a 0x10 = 16-byte chunk but sends 4 bytes before closing, and the
    // short-body case sends 6 of the 20 bytes it announces.
    const Case cases[] = {
        {"HTTP 500", Target::Server,
         [](const httplib::Request&, httplib::Response& res) {
             // A status of 500 comes back as a network error with 500 as its number, even though
             // the body is valid JSON.
             res.status = 500;
             res.set_content(R"({"errCode":0})", "application/json");
         },
         10000, 3, 500, "HTTP 500 Internal Server Error"},
        {"garbage body is an answer", Target::Server,
         [](const httplib::Request&, httplib::Response& res) {
             res.set_content("<html>not json", "text/html");
         },
         10000, 4, 0, "<html>not json"},
        {"empty body is an answer", Target::Server,
         [](const httplib::Request&, httplib::Response& res) { res.status = 204; }, 10000, 4, 0,
         ""},
        {"answer of exactly the limit", Target::Server,
         [&](const httplib::Request&, httplib::Response& res) {
             res.set_content(atLimit, "application/json");
         },
         10000, 4, 0, atLimit},
        {"oversize answer with a length", Target::Server,
         [&](const httplib::Request&, httplib::Response& res) {
             res.set_content(atLimit + "x", "application/json");
         },
         10000, 3, 63, "Answer larger than 4194304 bytes"},
        {"oversize chunked answer", Target::Server,
         [](const httplib::Request&, httplib::Response& res) {
             res.set_chunked_content_provider("application/json",
                                              [](size_t offset, httplib::DataSink& sink) {
                                                  // Without a length header, 64 KiB pieces go out
                                                  // until the offset reaches 5 MiB, so the limit has
                                                  // to be enforced while the answer streams in.
                                                  static const std::string piece(64 * 1024, 'y');
                                                  if (offset >= (size_t{5} << 20)) {
                                                      sink.done();
                                                  } else {
                                                      sink.write(piece.data(), piece.size());
                                                  }
                                                  return true;
                                              });
         },
         10000, 3, 63, "Answer larger than 4194304 bytes"},
        {"hanging server", Target::Server,
         [&](const httplib::Request&, httplib::Response&) { server_.Hang(); }, 300, 2, 300, ""},
        {"refused connection", Target::ClosedPort, nullptr, 10000, 3, 7, "refused"},
        {"no server address", Target::NoAddress, nullptr, 10000, 3, 3, "No server address set"},
        {"closed inside the header", Target::Raw, nullptr, 10000, 3, 18,
         "Answer cut short: the connection closed inside the header",
         "HTTP/1.1 200 OK\r\nContent-"},
        {"closed inside the status line", Target::Raw, nullptr, 10000, 3, 52, "Empty reply",
         "HTTP/1.1 20"},
        {"body shorter than its length", Target::Raw, nullptr, 10000, 3, 18,
         "Answer cut short: 6 of 20 bytes received",
         "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"a\":1"},
        {"chunked body cut short", Target::Raw, nullptr, 10000, 3, 18,
         "Answer cut short: the connection closed before the end of the answer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"a\""},
        {"header line over the limit", Target::Raw, nullptr, 10000, 3, 27,
         "Answer header line longer than 102400 bytes",
         "HTTP/1.1 200 OK\r\n" + longLine + "Content-Length: 2\r\n\r\n{}"},
        // Without a length the close ends the body: a whole answer.
        {"body ended by the close", Target::Raw, nullptr, 10000, 4, 0, "{}",
         "HTTP/1.0 200 OK\r\n\r\n{}"},
    };
    // Each case has its own prefix in the base address: <base>/case<i>/api/cert-info.
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Handlers are registered before Start, each at /case<i>/api/cert-info, so one server
        // serves every Server case.
        if (cases[i].handler) {
            server_->Post("/case" + std::to_string(i) + "/api/cert-info", cases[i].handler);
        }
    }
    server_.Start();

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        switch (c.target) {
            case Target::Server:
                // The base address carries the case prefix, and the client appends /api/cert-info
                // to it.
                MXN_SetServerHost((server_.Base() + L"/case" + std::to_wstring(i)).c_str());
                break;
            case Target::ClosedPort:
                MXN_SetServerHost((L"http://127.0.0.1:" + std::to_wstring(ClosedPort())).c_str());
                break;
            case Target::NoAddress:
                MXN_SetServerHost(L"");
                break;
            case Target::Raw:
                break;
        }
        // The RawServer lives only for this iteration; its destructor stops its thread before the
        // next case starts.
        std::optional<RawServer> raw;
        if (c.target == Target::Raw) {
            raw.emplace(c.raw);
            MXN_SetServerHost(raw->Base().c_str());
        }
        // Set per case; the hanging case uses 300 ms so its timeout arrives quickly, and OnTimeout
        // reports that 300 as its value.
        MXN_SetRequestTimeout(c.timeoutMs);
        RecordingHost host;
        ASSERT_EQ(MXN_GetCertInfo(L"0A1B", &host), 0);
        const auto outcomes = host.WaitFor(1);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].slot, c.slot);
        // 4 is the code cert-info's answer carries in the first test, and transport failures carry
        // it too.
        EXPECT_EQ(outcomes[0].code, 4);
        EXPECT_EQ(outcomes[0].number, c.number) << outcomes[0].text;
        if (c.slot == 4) {
            EXPECT_EQ(outcomes[0].text, c.text);
        } else {
            EXPECT_NE(outcomes[0].text.find(c.text), std::string::npos) << outcomes[0].text;
        }
    }
}

TEST_F(ServiceClient, CookiesOfOneAnswerGoWithLaterRequestsUntilTheSessionIsReset) {
    std::mutex mutex;
    std::string cookieSeen;
    // The unlock answer sets a session cookie; complete-unlock records whatever Cookie header it
    // receives.
    server_->Post("/api/unlock", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "VALDRIN_SESSION=s1; Path=/; HttpOnly");
        res.set_content(R"({"errCode":0})", "application/json");
    });
    server_->Post("/api/complete-unlock", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        cookieSeen = req.get_header_value("Cookie");
        res.set_content(R"({"errCode":0})", "application/json");
    });
    server_.Start();
    MXN_SetServerHost(server_.Base().c_str());

    RecordingHost first;
    ASSERT_EQ(MXN_UnlockCert(L"0A1B", &first), 0);
    ASSERT_EQ(first.WaitFor(1).size(), 1u);
    RecordingHost second;  // the jar belongs to the process, not to a host
    ASSERT_EQ(MXN_CompleteUnlock(L"0A1B", &second), 0);
    const auto outcomes = second.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].slot, 4);
    {
        std::lock_guard lock(mutex);
        EXPECT_NE(cookieSeen.find("VALDRIN_SESSION=s1"), std::string::npos) << cookieSeen;
    }

    MXN_ResetSession();  // a new session: the cookie is gone
    ASSERT_EQ(MXN_CompleteUnlock(L"0A1B", &second), 0);
    ASSERT_EQ(second.WaitFor(2).size(), 2u);
    std::lock_guard lock(mutex);
    // With the jar cleared, the request carries no Cookie header, and get_header_value gives an
    // empty string.
    EXPECT_EQ(cookieSeen, "");
}

TEST_F(ServiceClient, RequestFromInsideACallbackIsCarriedOut) {
    server_->Post(R"(/api/[a-z-]+)", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(R"({"errCode":1,"msg":")" + req.path + "\"}", "application/json");
    });
    server_.Start();
    MXN_SetServerHost(server_.Base().c_str());

    RecordingHost host;
    // -99 shows that the nested call was never made.
    std::atomic<int> resent{-99};
    host.onOutcome = [&](const Outcome& outcome) {
        // Runs on the library thread while the unlock answer (code 8) is delivered, and sends
        // complete-unlock from there; the call must return 0 rather than wait on its own thread.
        if (outcome.code == 8) resent = MXN_CompleteUnlock(L"0A1B", &host);
    };
    ASSERT_EQ(MXN_UnlockCert(L"0A1B", &host), 0);
    const auto outcomes = host.WaitFor(2);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(resent, 0);
    EXPECT_EQ(outcomes[1].slot, 4);
    // The nested request's answer arrives as the second outcome, with complete-unlock's code 9.
    EXPECT_EQ(outcomes[1].code, 9);
    EXPECT_EQ(outcomes[1].text, R"({"errCode":1,"msg":"/api/complete-unlock"})");
}

// A callback holds the library thread (a question to the user, a retry wait):
// requests are still accepted at once, and the time spent in the callback does
// not count against the time-out of the requests that wait behind it.
TEST_F(ServiceClient, BlockingCallbackNeitherBlocksCallersNorUsesUpTimeouts) {
    server_->Post("/api/cert-info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"errCode":0})", "application/json");
    });
    // Both unlock paths take 100 ms, so the unlock request is still pending when the cert-info
    // callback blocks the library thread.
    server_->Post(R"(/api/(complete-)?unlock)",
                  [](const httplib::Request&, httplib::Response& res) {
                      std::this_thread::sleep_for(100ms);
                      res.set_content(R"({"errCode":0})", "application/json");
                  });
    server_.Start();
    MXN_SetServerHost(server_.Base().c_str());
    MXN_SetRequestTimeout(1000);

    std::mutex mutex;
    std::condition_variable changed;
    bool blocked = false, released = false, sawRelease = false;
    RecordingHost blocking;
    // The first callback announces itself, then holds the library thread until the main thread
    // sets released, for at most 10 s. sawRelease records whether it was released rather than
    // timed out.
    blocking.onOutcome = [&](const Outcome&) {
        std::unique_lock lock(mutex);
        blocked = true;
        changed.notify_all();
        sawRelease = changed.wait_for(lock, 10s, [&] { return released; });
    };
    RecordingHost other;
    ASSERT_EQ(MXN_GetCertInfo(L"0A1B", &blocking), 0);
    // Queued behind the cert-info request whose callback is about to block.
    ASSERT_EQ(MXN_UnlockCert(L"0A1B", &other), 0);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return blocked; }));
    }
    std::this_thread::sleep_for(1500ms);  // longer than the time-out of the unlock request
    // Made while the callback still holds the library thread; it must be accepted with 0 at once.
    ASSERT_EQ(MXN_CompleteUnlock(L"0A1B", &other), 0);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();

    const auto outcomes = other.WaitFor(2);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const Outcome& outcome : outcomes) EXPECT_EQ(outcome.slot, 4) << outcome.code;
    // The sum accepts the two answers in either order: 8 for unlock and 9 for complete-unlock.
    EXPECT_EQ(outcomes[0].code + outcomes[1].code, 8 + 9);
    EXPECT_TRUE(sawRelease);  // the caller was not held until the callback returned
}

// Counts calls that reach a host after it was destroyed (under ASan such a
// call is a use-after-free report in its own right).
class ProbeHost final : public CHttpCurlHost {
public:
    // Kept static because after deletion there is no object left to count in.
    static inline std::atomic<int> callsAfterDeath{0};
    ~ProbeHost() { DetachFromClient(); }
    void OnNotify(int32_t) override { ++callsAfterDeath; }
    void OnProgress(int32_t, int32_t, int32_t, int32_t, int32_t) override { ++callsAfterDeath; }
    void OnTimeout(int32_t, int32_t) override { ++callsAfterDeath; }
    void OnNetworkError(int32_t, const char*, int32_t) override { ++callsAfterDeath; }
    void OnResponse(const char*, int32_t) override { ++callsAfterDeath; }
};

TEST_F(ServiceClient, DestroyedHostGetsNoOutcomeEvenWhenItsAddressIsReused) {
    server_->Post(R"(/api/[a-z-]+)", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(200ms);
        res.set_content(R"({"errCode":0})", "application/json");
    });
    server_.Start();
    MXN_SetServerHost(server_.Base().c_str());

    // The server holds each answer for 200 ms, so the host is deleted while its request is still
    // in flight.
    auto* doomed = new ProbeHost;
    ASSERT_EQ(MXN_GetCertInfo(L"0A1B", doomed), 0);
    delete doomed;
    // A new object may take the freed address; an outcome delivered by address alone would reach
    // it.
    auto* next = new ProbeHost;  // often at the same address
    delete next;
    auto successor = std::make_unique<RecordingHost>();
    ASSERT_EQ(MXN_UnlockCert(L"0A1B", successor.get()), 0);
    ASSERT_EQ(successor->WaitFor(1).size(), 1u);
    std::this_thread::sleep_for(300ms);  // the doomed request's answer has arrived by now

    const auto outcomes = successor->WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    // Only the successor's own unlock answer, code 8, arrived; the cert-info answer went to no
    // host.
    EXPECT_EQ(outcomes[0].code, 8);
    EXPECT_EQ(ProbeHost::callsAfterDeath, 0);
}

TEST_F(ServiceClient, DetachWaitsForTheHostsRunningCallback) {
    server_->Post("/api/cert-info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"errCode":0})", "application/json");
    });
    server_.Start();
    MXN_SetServerHost(server_.Base().c_str());

    std::atomic<bool> entered{false}, left{false};
    auto* host = new RecordingHost;
    // The callback takes 300 ms, and `left` is set only at its end.
    host->onOutcome = [&](const Outcome&) {
        entered = true;
        std::this_thread::sleep_for(300ms);
        left = true;
    };
    ASSERT_EQ(MXN_GetCertInfo(L"0A1B", host), 0);
    // Waits up to 10 s for the callback to begin before deleting the host.
    for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(entered);
    delete host;
    // This holds only if the destructor's detach waited for the running callback to finish.
    EXPECT_TRUE(left);
}

class SelfDeletingHost final : public CHttpCurlHost {
public:
    explicit SelfDeletingHost(std::atomic<bool>& done) : done_(done) {}
    ~SelfDeletingHost() { DetachFromClient(); }
    void OnNotify(int32_t) override {}
    void OnProgress(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    void OnTimeout(int32_t, int32_t) override { Finish(); }
    void OnNetworkError(int32_t, const char*, int32_t) override { Finish(); }
    void OnResponse(const char*, int32_t) override { Finish(); }

private:
    void Finish() {
        // The reference is copied to a local before delete this, since done_ is a member and is
        // gone afterwards.
        std::atomic<bool>& done = done_;
        delete this;  // detaches from inside its own callback: must not wait for itself
        done = true;
    }
    std::atomic<bool>& done_;
};

TEST_F(ServiceClient, HostMayDestroyItselfInsideItsCallback) {
    server_->Post(R"(/api/[a-z-]+)", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"errCode":0})", "application/json");
    });
    server_.Start();
    MXN_SetServerHost(server_.Base().c_str());

    std::atomic<bool> done{false};
    // Nothing else owns the host; it deletes itself in whichever outcome callback arrives.
    ASSERT_EQ(MXN_GetCertInfo(L"0A1B", new SelfDeletingHost(done)), 0);
    RecordingHost after;
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done);
    // A request made after the self-deletion shows that the library thread is still serving.
    ASSERT_EQ(MXN_GetCertInfo(L"0A1B", &after), 0);
    EXPECT_EQ(after.WaitFor(1).size(), 1u);  // the library thread goes on
}

TEST_F(ServiceClient, ThousandRequestsFromFourThreadsEachGetExactlyOneOutcome) {
    server_->Post("/api/cert-info", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/json");  // echo: identifies the request
    });
    server_.Start();
    MXN_SetServerHost(server_.Base().c_str());
    MXN_SetRequestTimeout(30000);

    constexpr int kThreads = 4, kPerThread = 250;
    RecordingHost host;
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Serials such as "2-17" make every body distinct, so each echoed answer names its
                // request.
                const std::wstring serial = std::to_wstring(t) + L"-" + std::to_wstring(i);
                // A nonzero return counts as a refusal; the test requires there be none.
                if (MXN_GetCertInfo(serial.c_str(), &host) != 0) ++refused;
            }
        });
    }
    for (auto& sender : senders) sender.join();
    ASSERT_EQ(refused, 0);

    constexpr size_t kTotal = kThreads * kPerThread;
    // Allows up to 60 s for all 1000 answers.
    ASSERT_EQ(host.WaitFor(kTotal, 60s).size(), kTotal);
    std::this_thread::sleep_for(200ms);  // room for a duplicate to show up
    const auto outcomes = host.WaitFor(kTotal);
    ASSERT_EQ(outcomes.size(), kTotal);
    std::map<std::string, int> perRequest;
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.slot, 4) << outcome.number << " " << outcome.text;
        EXPECT_EQ(outcome.code, 4);
        // Counting by echoed body means a lost answer leaves a count of 0 and a duplicate a count
        // of 2.
        ++perRequest[outcome.text];
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string body =
                R"({"serial":")" + std::to_string(t) + "-" + std::to_string(i) + "\"}";
            EXPECT_EQ(perRequest[body], 1) << body;
        }
    }
}

// Process exit while the library has work: each case runs in a child process
// that must end with status 0, neither crashing nor hanging.
void ExitWithRequestInFlight() {
    // A listener that never accepts: the request is sent and never answered.
    int port = 0;
    const int fd = LoopbackSocket(true, &port);
    (void)fd;  // held open, never accepted, until the process exits
    MXN_SetServerHost((L"http://127.0.0.1:" + std::to_wstring(port)).c_str());
    // Never deleted and so never detached: the library still holds requests for it when the
    // process exits.
    auto* host = new RecordingHost;
    // Three requests, so one is under way and the others are waiting when exit comes.
    for (int i = 0; i < 3; ++i) MXN_GetCertInfo(L"0A1B", host);
    std::this_thread::sleep_for(100ms);
    // exit runs static destructors and atexit handlers while the library thread still waits on the
    // unanswered socket.
    std::exit(0);
}

// Starts a leaked server (the child never returns) and a request whose
// callback runs `inCallback`; then the main thread waits or exits itself.
void ExitAroundCallback(std::function<void()> inCallback, bool mainThreadExits) {
    // Never deleted, so its destructor does not run in the child.
    auto* server = new LoopbackServer;
    (*server)->Post("/api/cert-info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"errCode":0})", "application/json");
    });
    server->Start();
    MXN_SetServerHost(server->Base().c_str());
    // Static so that the callback can reach it without capturing it; it shows that the callback
    // has begun.
    static std::atomic<bool> entered{false};
    auto* host = new RecordingHost;
    host->onOutcome = [inCallback](const Outcome&) {
        entered = true;
        inCallback();
    };
    MXN_GetCertInfo(L"0A1B", host);
    for (int i = 0; i < 1000 && !entered; ++i) std::this_thread::sleep_for(10ms);
    // In the second use, the main thread exits while the callback sleeps: with 0 if the callback
    // began, or 2 if it never did.
    if (mainThreadExits) std::exit(entered ? 0 : 2);
    // In the first use, the callback itself must end the process. Reaching _Exit(3) after 20 s
    // means it did not, and _Exit skips all cleanup.
    std::this_thread::sleep_for(20s);
    std::_Exit(3);
}

TEST(ServiceClientExit, ExitWithWorkUnderWayEndsCleanly) {
    // The threadsafe style re-runs the test binary for each death test instead of forking a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each EXPECT_EXIT runs its statement in a child process and requires exit code 0, with any
    // output allowed.
    EXPECT_EXIT(ExitWithRequestInFlight(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(ExitAroundCallback([] { std::exit(0); }, false), testing::ExitedWithCode(0), "")
        << "exit() called from inside a callback";
    EXPECT_EXIT(ExitAroundCallback([] { std::this_thread::sleep_for(60s); }, true),
                testing::ExitedWithCode(0), "")
        << "a callback still blocked at exit";
}

}  // namespace
