// The service's HTTP surface with a plain HTTP client: malformed, oversized
// and unknown requests get an envelope with a non-zero code; the session
// cookie; a grant issues once even when requests race.
#include <httplib.h>
#include <json/json.h>

#include <atomic>

#include "RawClient.h"
#include "ServerFixture.h"

namespace servertest {
namespace {

class HttpTest : public ServerFixture {
protected:
    httplib::Result Post(httplib::Client& c, const std::string& name, const std::string& body,
                         const std::string& cookie = {}) {
        httplib::Headers headers;
        if (!cookie.empty()) headers.emplace("Cookie", "VALDRIN_SESSION=" + cookie);
        return c.Post(("/api/" + name).c_str(), headers, body, "application/json; charset=utf-8");
    }
    static Json::Value Parse(const std::string& text) {
        Json::Value v;
        EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
        return v;
    }
    static std::string SessionFrom(const httplib::Result& r) {
        std::string header = r->get_header_value("Set-Cookie");
        const std::string prefix = "VALDRIN_SESSION=";
        if (header.rfind(prefix, 0) != 0) return {};
        return header.substr(prefix.size(), header.find(';') - prefix.size());
    }
};

TEST_F(HttpTest, MalformedAndUnknownRequestsGetAnEnvelope) {
    httplib::Client c("127.0.0.1", port_);
    struct Case {
        const char* name;
        std::string body;
        const char* resultMember;
        int expected;
    } cases[] = {
        {"defer-privilege", "not json", "retcode", vs::kMalformed},
        {"defer-privilege", "", "retcode", vs::kMalformed},
        {"defer-privilege", "[1,2]", "retcode", vs::kMalformed},
        {"defer-privilege", R"({"cert":"QUJD","signedText":"0","signature":"QUJD"})", "retcode",
         vs::kMalformed},  // reinstallFlag missing
        {"defer-privilege", R"({"cert":5,"signedText":"0","signature":"QUJD","reinstallFlag":0})",
         "retcode", vs::kMalformed},
        {"new-cert", R"({"request":null})", "retcode", vs::kMalformed},
        {"update-cert", R"({"cert":"x"} trailing)", "retcode", vs::kMalformed},
        {"cert-info", R"({"serial":["A"]})", "errCode", vs::kMalformed},
        {"unlock", "{\"serial\":\"\xff\xfe\"}", "errCode", vs::kMalformed},
        // Encoded surrogate, overlong '/', past U+10FFFF: not UTF-8 either.
        {"unlock", "{\"serial\":\"\xed\xa0\x80\"}", "errCode", vs::kMalformed},
        {"unlock", "{\"serial\":\"\xc0\xaf\"}", "errCode", vs::kMalformed},
        {"unlock", "{\"serial\":\"\xf4\x90\x80\x80\"}", "errCode", vs::kMalformed},
        {"cert-info", R"({"serial":"证书😀"})", "errCode", vs::kUnknownCert},  // valid: looked up
        {"complete-unlock", std::string(40, '['), "errCode", vs::kMalformed},
        {"cert-info", std::string(vs::Service::kMaxBody + 1, ' '), "errCode", vs::kTooLarge},
        {"change-cert", std::string(2 * 1024 * 1024, 'x'), "errCode", vs::kTooLarge},
        {"no-such-request", "{}", "errCode", vs::kUnknownRequest},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.body.substr(0, 40));
        auto r = Post(c, k.name, k.body);
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 200);
        Json::Value v = Parse(r->body);
        EXPECT_EQ(v[k.resultMember].asInt(), k.expected);
        const char* message = std::string(k.resultMember) == "retcode" ? "strResult" : "msg";
        EXPECT_FALSE(v[message].asString().empty());
    }
    // Outside the protocol: no envelope, and the service is still there.
    EXPECT_EQ(c.Get("/api/cert-info")->status, 404);
    auto after = Post(c, "cert-info", R"({"serial":"01"})");
    ASSERT_TRUE(after);
    EXPECT_EQ(Parse(after->body)["errCode"].asInt(), vs::kUnknownCert);
}

TEST_F(HttpTest, GrantLivesInTheSessionCookie) {
    Holder h = AddHolder("feng", "冯二");
    httplib::Client c("127.0.0.1", port_);
    const std::string defer = R"({"cert":")" + h.CertBase64() +
                              R"(","signedText":"0","signature":")" + h.ProofBase64() +
                              R"(","reinstallFlag":0})";
    auto granted = Post(c, "defer-privilege", defer);
    ASSERT_TRUE(granted);
    ASSERT_EQ(Parse(granted->body)["retcode"].asInt(), 0) << granted->body;
    const std::string session = SessionFrom(granted);
    ASSERT_EQ(session.size(), 32u);
    EXPECT_NE(granted->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);

    vs::PkeyPtr key = NewKey(false);
    const std::string body =
        R"({"request":")" + MakeRequest(key.get(), NameOf("冯二").get()) + "\"}";
    // Another client (no cookie, or a made-up one) has no grant.
    EXPECT_EQ(Parse(Post(c, "new-cert", body)->body)["retcode"].asInt(), vs::kNoRenewGrant);
    EXPECT_EQ(Parse(Post(c, "new-cert", body, std::string(32, 'a'))->body)["retcode"].asInt(),
              vs::kNoRenewGrant);
    auto issued = Post(c, "new-cert", body, session);
    EXPECT_EQ(Parse(issued->body)["retcode"].asInt(), 0) << issued->body;
    EXPECT_TRUE(issued->get_header_value("Set-Cookie").empty()) << "the session is kept";
}

// Eight requests race on one grant: exactly one issues, the others are told
// the grant is used.
TEST_F(HttpTest, ConcurrentRequestsOnOneGrantIssueOnce) {
    Holder h = AddHolder("chen", "陈三");
    httplib::Client c("127.0.0.1", port_);
    auto granted = Post(c, "defer-privilege",
                        R"({"cert":")" + h.CertBase64() + R"(","signedText":"0","signature":")" +
                            h.ProofBase64() + R"(","reinstallFlag":0})");
    const std::string session = SessionFrom(granted);
    ASSERT_FALSE(session.empty());
    vs::PkeyPtr key = NewKey(false);
    const std::string body =
        R"({"request":")" + MakeRequest(key.get(), NameOf("陈三").get()) + "\"}";

    std::atomic<int> ok{0}, used{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            httplib::Client own("127.0.0.1", port_);
            auto r = Post(own, "new-cert", body, session);
            int code = r ? Parse(r->body)["retcode"].asInt() : -1;
            (code == 0 ? ok : code == vs::kGrantUsed ? used : other)++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(used, 7);
    EXPECT_EQ(other, 0);
}

// Two sessions hold grants for one certificate; once one of them has renewed
// it, the other grant is stale and issues nothing.
TEST_F(HttpTest, GrantForACertificateReplacedMeanwhileIssuesNothing) {
    Holder h = AddHolder("yang", "杨四");
    httplib::Client c("127.0.0.1", port_);
    const std::string defer = R"({"cert":")" + h.CertBase64() +
                              R"(","signedText":"0","signature":")" + h.ProofBase64() +
                              R"(","reinstallFlag":0})";
    const std::string first = SessionFrom(Post(c, "defer-privilege", defer));
    const std::string second = SessionFrom(Post(c, "defer-privilege", defer));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());

    vs::PkeyPtr key = NewKey(false);
    const std::string body =
        R"({"request":")" + MakeRequest(key.get(), NameOf("杨四").get()) + "\"}";
    Json::Value issued = Parse(Post(c, "new-cert", body, second)->body);
    ASSERT_EQ(issued["retcode"].asInt(), 0);
    const std::string pair = issued["strResult"].asString();
    const std::string confirm = R"({"cert":")" + pair.substr(0, pair.find(',')) + "\"}";
    ASSERT_EQ(Parse(Post(c, "update-cert", confirm, second)->body)["retcode"].asInt(), 0);

    EXPECT_EQ(Parse(Post(c, "new-cert", body, first)->body)["retcode"].asInt(), vs::kReplacedCert);

    // The same race one step later: a pair recorded for the old certificate
    // after its successor was confirmed can no longer be confirmed.
    const int64_t old = store_->FindCert(h.sign.serial)->issuanceId;
    vs::NamePtr name = NameOf("杨四");
    const auto late = store_->RecordIssuance(
        store_->FindCert(h.sign.serial)->accountId, 0, "renew", old,
        ca_->Issue(name.get(), key.get(), vs::CertUsage::Signing, 1, nullptr),
        ca_->Issue(name.get(), key.get(), vs::CertUsage::Encryption, 1, nullptr), false, 0);
    EXPECT_FALSE(store_->ConfirmIssuance(late, 0));
}

// A body without a declared length (chunked, or read until the connection
// closes) cannot be bounded in advance: it is refused at once instead of
// being read whole.
TEST_F(HttpTest, BodyWithoutLengthIsRefusedBeforeItIsRead) {
    const char* starts[] = {
        "POST /api/cert-info HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: application/json\r\n\r\n4\r\n{\"a\"\r\n",
        "POST /api/cert-info HTTP/1.0\r\nContent-Type: application/json\r\n\r\n{\"a\"",
    };
    for (const std::string start : starts) {
        SCOPED_TRACE(start);
        RawClient c(port_);
        ASSERT_TRUE(c.Connected());
        // The body never ends: only an answer given before reading it arrives.
        ASSERT_TRUE(c.Send(start));
        const std::string answer = c.Read(3000);
        ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos) << "no answer: " << answer;
        EXPECT_EQ(answer.find(" 200 "), 8u) << answer;
        Json::Value v = Parse(answer.substr(answer.find("\r\n\r\n") + 4));
        EXPECT_EQ(v["errCode"].asInt(), vs::kMalformed);
        EXPECT_FALSE(v["msg"].asString().empty());
    }
}

}  // namespace
}  // namespace servertest
