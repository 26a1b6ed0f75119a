// The service's HTTP layer against clients that stall, flood or send what no
// honest client sends: each gets a clean answer or a closed connection, and
// the service keeps answering everyone else.
#include <httplib.h>

#include <memory>
#include <vector>

#include "RawClient.h"
#include "ServerFixture.h"

namespace servertest {
namespace {

std::string Post(const std::string& name, const std::string& body,
                 const std::string& extraHeaders = {}) {
    return "POST /api/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

class HostileClientTest : public ServerFixture {
protected:
    HostileClientTest() {
        // Short enough for the stalls below to be cut within the test.
        limits_.requestIdleSeconds = 1;
    }

    // A normal request through a normal client: answered, with the envelope.
    void ExpectServed(const std::string& serial, int errCode) {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(5);
        c.set_read_timeout(5);
        auto r = c.Post("/api/cert-info", "{\"serial\":\"" + serial + "\"}", "application/json");
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
        EXPECT_NE(r->body.find("\"errCode\":" + std::to_string(errCode)), std::string::npos)
            << r->body;
    }
};

// Slow and idle clients cost the service a socket each, never a worker:
// with far more of them than it has threads, others are still answered.
TEST_F(HostileClientTest, SlowAndIdleClientsDoNotHoldUpOthers) {
    Holder h = AddHolder("li", "李四");
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 200; ++i) {
        auto c = std::make_unique<RawClient>(port_);
        ASSERT_TRUE(c->Connected());
        switch (i % 4) {
            case 0:  // idle: connected, nothing sent
                break;
            case 1:  // a request line and half the headers
                c->Send("POST /api/cert-info HTTP/1.1\r\nHost: 127.0.0.1\r\n");
                break;
            case 2:  // headers, then a tenth of the declared body
                c->Send(
                    "POST /api/cert-info HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                    "100\r\n\r\n{\"serial\"");
                break;
            case 3:  // one request answered, then the connection kept idle
                c->Send(Post("cert-info", R"({"serial":"0A"})"));
                EXPECT_EQ(RawClient::Status(c->Read(5000)), 200);
                break;
        }
        slow.push_back(std::move(c));
    }
    for (int i = 0; i < 10; ++i) ExpectServed(h.sign.serial, 0);
}

// Connections that stop sending are closed after the idle time, whatever
// they stopped in.
TEST_F(HostileClientTest, StalledConnectionsAreClosed) {
    const struct {
        const char* name;
        std::string sent;
    } cases[] = {
        {"nothing sent", ""},
        {"inside the headers", "POST /api/cert-info HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"body shorter than declared",
         "POST /api/cert-info HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"serial\":"},
        {"idle after an answer", Post("cert-info", R"({"serial":"0A"})")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RawClient c(port_);
        ASSERT_TRUE(c.Connected());
        if (!k.sent.empty()) {
            ASSERT_TRUE(c.Send(k.sent));
        }
        bool closed = false;
        // Bounded well above the idle time: only a connection kept for good fails.
        const std::string got = c.Read(8000, 2, &closed);
        EXPECT_TRUE(closed) << got;
    }
}

// Requests beyond the bounds are refused by status, without being read whole.
TEST_F(HostileClientTest, OversizedAndOddRequestsGetACleanRefusal) {
    const std::string bigHeader = "X-Filler: " + std::string(100 * 1024, 'a') + "\r\n";
    std::string manyHeaders;
    for (int i = 0; i < 2000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": 1\r\n";
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"path of 1 MB", "GET /" + std::string(1024 * 1024, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         414},
        {"one header of 100 KB", Post("cert-info", "{}", bigHeader), 431},
        {"2,000 headers", Post("cert-info", "{}", manyHeaders), 431},
        {"unknown method", "BREW /api/cert-info HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         405},
        {"outside the protocol", Post("../etc/passwd", "{}"), 404},
        {"nested path", Post("cert-info/x", "{}"), 404},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RawClient c(port_);
        ASSERT_TRUE(c.Connected());
        c.Send(k.request);  // may fail halfway: the service stops reading
        EXPECT_EQ(RawClient::Status(c.Read(5000)), k.status);
    }

    // Headers without end: the service stops reading long before 100 MB
    // (what it held is bounded per connection).
    RawClient flood(port_);
    ASSERT_TRUE(flood.Connected());
    ASSERT_TRUE(flood.Send("POST /api/cert-info HTTP/1.1\r\nHost: x\r\n"));
    const std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += line;
    size_t sent = 0;
    while (sent < 100u * 1024 * 1024 && flood.Send(chunk)) sent += chunk.size();
    EXPECT_LT(sent, 16u * 1024 * 1024);
    ExpectServed("0A", vs::kUnknownCert);
}

// Requests sent back to back on one connection are answered in order.
TEST_F(HostileClientTest, PipelinedRequestsAreAnsweredInOrder) {
    Holder h = AddHolder("wang", "王五");
    RawClient c(port_);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(Post("cert-info", "{\"serial\":\"" + h.sign.serial + "\"}") +
                       Post("cert-info", R"({"serial":"0A"})") + Post("cert-info", "not json")));
    const std::string answers = c.Read(5000, 3);
    const size_t first = answers.find("\"errCode\":0");
    const size_t second = answers.find("\"errCode\":" + std::to_string(vs::kUnknownCert));
    const size_t third = answers.find("\"errCode\":" + std::to_string(vs::kMalformed));
    ASSERT_NE(first, std::string::npos) << answers;
    ASSERT_NE(second, std::string::npos) << answers;
    ASSERT_NE(third, std::string::npos) << answers;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

class BodyBudgetTest : public HostileClientTest {
protected:
    BodyBudgetTest() { limits_.bodyBudget = 1000; }
};

// Stalled uploads cannot pile up memory: past the budget a new body is
// refused, and room comes back as uploads end.
TEST_F(BodyBudgetTest, BodiesBeyondTheBudgetWaitTheirTurn) {
    const std::string body = "{\"serial\":\"0A\"" + std::string(600, ' ') + "}";
    RawClient stalled(port_);
    ASSERT_TRUE(stalled.Connected());
    const std::string request = Post("cert-info", body);
    ASSERT_TRUE(stalled.Send(request.substr(0, request.size() - 10)));
    // Headers in before the next request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    RawClient refused(port_);
    ASSERT_TRUE(refused.Send(request));
    const std::string answer = refused.Read(5000);
    EXPECT_EQ(RawClient::Status(answer), 503) << answer;
    EXPECT_NE(answer.find("\"errCode\":" + std::to_string(vs::kSessionsFull)), std::string::npos)
        << answer;

    ASSERT_TRUE(stalled.Send(request.substr(request.size() - 10)));
    EXPECT_EQ(RawClient::Status(stalled.Read(5000)), 200);
    RawClient later(port_);
    ASSERT_TRUE(later.Send(request));
    const std::string served = later.Read(5000);
    EXPECT_EQ(RawClient::Status(served), 200);
    EXPECT_NE(served.find("\"errCode\":" + std::to_string(vs::kUnknownCert)), std::string::npos)
        << served;
}

}  // namespace
}  // namespace servertest
