// valdrin-service as its own process: start, serve, SIGTERM; and provisioning
// a SoftHSM token, then a whole renewal and an unlock with the real key store
// on that token.
#include <fcntl.h>
#include <httplib.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "RawClient.h"
#include "ServerFixture.h"
#include "foundation/Base64.h"
#include "foundation/Rc4.h"
#include "foundation/TextConversion.h"
#ifdef VALDRIN_HAVE_KEY_STORE
#include "KeyStore.h"
#include "SoftHsm.h"
#endif

namespace servertest {
namespace {

// A child process with its stdout on a pipe; killed if the test forgets it.
class Child {
public:
    // If pipe fails, pid_ and fd_ stay -1 and nothing is started. In the child, stdout becomes the
    // pipe's write end and execv runs args[0] as a path, with no PATH search. Exit code 127 tells
    // a failed exec apart.
    explicit Child(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);  // stderr stays the test's: failures explain themselves
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent must close its copy of the write end, or read would never see end of file
        // after the child exits.
        close(out[1]);
        fd_ = out[0];
    }
    ~Child() {
        // Kills and reaps only a child that Wait has not already reaped, so no service outlives a
        // failed test.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    // One line of stdout, waiting at most `ms`; empty on time-out or end.
    std::string ReadLine(int ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Bytes after the first newline stay in buffer_ for the next call; each poll waits only
        // for the time left before the shared deadline.
        while (buffer_.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{fd_, POLLIN, 0};
            // A timeout or poll error returns empty but keeps any partial line in buffer_.
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return {};
            char buf[512];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return {};
            buffer_.append(buf, static_cast<size_t>(n));
        }
        std::string line = buffer_.substr(0, buffer_.find('\n'));
        // Removes the line and its newline; the newline itself is not returned.
        buffer_.erase(0, line.size() + 1);
        return line;
    }
    // Exit status, or -1 when it has not ended within `ms`.
    int Wait(int ms = 10000) {
        // Polls with WNOHANG every 10 ms. A death by signal is reported as 128 plus the signal
        // number, e.g. SIGKILL (9) gives 137.
        for (int waited = 0; waited <= ms; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

std::string TempDir() {
    char tmpl[] = "/tmp/valdrin-proc-XXXXXX";
    // Empty on failure; callers assert on it.
    return mkdtemp(tmpl) ? tmpl : "";
}

std::string ReadAll(const std::string& path) {
    // A missing file gives an empty string, which the tests use to detect absent files.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ServiceProcess, ServesAndStopsCleanlyOnSigterm) {
    const std::string dir = TempDir();
    ASSERT_FALSE(dir.empty());
    std::string caPem;
    // Both runs use the same data folder, so the restart checks that ca.pem is reused and not
    // remade.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "restart");
        Child child({VALDRIN_SERVICE_BIN, "serve", "--data", dir, "--port", "0"});
        const std::string line = child.ReadLine();
        ASSERT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
        const int port = std::stoi(line.substr(line.rfind(':') + 1));
        httplib::Client c("127.0.0.1", port);
        auto r = c.Post("/api/cert-info", R"({"serial":"0A"})", "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_NE(r->body.find("\"errCode\":2003"), std::string::npos) << r->body;
        // The CA is made once and kept.
        if (run == 0) caPem = ReadAll(dir + "/ca.pem");
        EXPECT_FALSE(caPem.empty());
        // The CA key and the database (it holds the SO PINs) are the owner's alone.
        for (const char* secret : {"/ca.key", "/valdrin.db"}) {
            struct stat st {};
            ASSERT_EQ(stat((dir + secret).c_str(), &st), 0) << secret;
            // Any group or other permission bit makes st_mode & 077 non-zero.
            EXPECT_EQ(st.st_mode & 077, 0u) << secret << std::oct << " mode " << st.st_mode;
        }
        EXPECT_EQ(ReadAll(dir + "/ca.pem"), caPem);
        // Clients in the middle of a request do not keep the service up.
        std::vector<std::unique_ptr<RawClient>> slow;
        for (int i = 0; i < 16; ++i) {
            slow.push_back(std::make_unique<RawClient>(port));
            // Each connection sends headers without the terminating blank line, so sixteen
            // requests are still open when SIGTERM arrives; Wait still expects exit status 0.
            slow.back()->Send("POST /api/cert-info HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
        ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
        EXPECT_EQ(child.Wait(), 0);
    }
    std::filesystem::remove_all(dir);
}

// A CA half made at an earlier start is made anew only while it has issued
// nothing; otherwise the service does not start and leaves the files alone.
TEST(ServiceProcess, DamagedCaIsMadeAnewOnlyWhileNothingWasIssued) {
    for (bool issued : {false, true}) {
        SCOPED_TRACE(issued ? "certificates issued" : "nothing issued");
        const std::string dir = TempDir();
        ASSERT_FALSE(dir.empty());
        {
            vs::Store store(dir + "/valdrin.db");
            vs::Ca ca(dir);
            if (issued) vs::ProvisionSoftHolder(store, ca, "li", "李四", "token-li", "so", false);
        }
        // Removing only ca.pem leaves a CA with a key but no certificate.
        std::filesystem::remove(dir + "/ca.pem");
        const std::string key = ReadAll(dir + "/ca.key");
        Child child({VALDRIN_SERVICE_BIN, "serve", "--data", dir, "--port", "0"});
        if (issued) {
            // With holders provisioned, the service must exit with status 1, not recreate ca.pem,
            // and leave ca.key byte for byte unchanged.
            EXPECT_EQ(child.Wait(), 1);
            EXPECT_FALSE(std::filesystem::exists(dir + "/ca.pem"));
            EXPECT_EQ(ReadAll(dir + "/ca.key"), key);
        } else {
            const std::string line = child.ReadLine();
            EXPECT_EQ(line.rfind("listening on 127.0.0.1:", 0), 0u) << line;
            ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
            EXPECT_EQ(child.Wait(), 0);
            EXPECT_TRUE(std::filesystem::exists(dir + "/ca.pem"));
        }
        std::filesystem::remove_all(dir);
    }
}

TEST(ServiceProcess, AccountSetChangesTheDeferralExtras) {
    const std::string dir = TempDir();
    {
        vs::Store store(std::filesystem::path(dir) / "valdrin.db");
        vs::EnsureAccount(store, "lin", "林一", 30);
    }
    Child missing({VALDRIN_SERVICE_BIN, "account-set", "--data", dir, "--account", "nobody",
                   "--is-alert", "1"});
    // An unknown account login makes the tool exit with status 1.
    EXPECT_EQ(missing.Wait(), 1);
    Child set({VALDRIN_SERVICE_BIN, "account-set", "--data", dir, "--account", "lin", "--is-alert",
               "1", "--success-msg", "成功", "--tip-show", "1", "--tip-msg", "继续吗?",
               "--clear-services", "--add-service", "项目A|服务B|2026-01-01|2027-01-01"});
    ASSERT_EQ(set.Wait(), 0);
    vs::Store store(std::filesystem::path(dir) / "valdrin.db");
    auto a = store.FindAccountByLogin("lin");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->isAlert, 1);
    EXPECT_EQ(a->successMsg, "成功");
    EXPECT_EQ(a->tipShow, 1);
    EXPECT_EQ(a->tipMsg, "继续吗?");
    auto services = store.Services(a->id);
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].prjName, "项目A");
    EXPECT_EQ(services[0].servEndTime, "2027-01-01");
    std::filesystem::remove_all(dir);
}

#ifdef VALDRIN_HAVE_KEY_STORE

int PinCallback(const CSP_TokenInfo*, wchar_t* pin, int capacity, void*) {
    const wchar_t* value = L"739258";
    // Six characters plus the terminating null need a capacity of at least 7 wchar_t.
    if (capacity < 7) return 0;
    wcscpy(pin, value);
    return 1;
}

// These widen or narrow one char per character, so they are correct only for ASCII text such as
// hex serials.
std::wstring Wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}
std::string Narrow(const std::wstring& ascii) {
    return std::string(ascii.begin(), ascii.end());
}

class ProvisionTest : public ServerFixture {
protected:
    // Sends the stored session cookie when there is one and replaces it with any Set-Cookie in the
    // answer, so a sequence of calls shares one session.
    Json::Value Post(httplib::Client& c, const std::string& name, const Json::Value& body) {
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        httplib::Headers h;
        if (!session_.empty()) h.emplace("Cookie", "VALDRIN_SESSION=" + session_);
        auto r =
            c.Post(("/api/" + name).c_str(), h, Json::writeString(w, body), "application/json");
        Json::Value v;
        if (!r) return v;
        std::string cookie = r->get_header_value("Set-Cookie");
        // "VALDRIN_SESSION=" is 16 characters, followed by a 32-character session id.
        if (!cookie.empty()) session_ = cookie.substr(16, 32);
        Json::Reader().parse(r->body, v);
        return v;
    }
    std::string session_;
};

// Provision a SoftHSM token with the command-line tool, then run a renewal
// with the real key store on it: sign "0" on the token, key generated on the
// token for the request, both issued certificates installed there, confirmed.
TEST_F(ProvisionTest, ProvisionedTokenRenewsAndUnlocksWithTheRealKeyStore) {
    testsupport::SoftHsm hsm;
    // The user PIN here is the one PinCallback hands to the key store.
    ASSERT_TRUE(hsm.InitToken("valdrin-e2e", "so-4711", "739258"));
    Child provision({VALDRIN_SERVICE_BIN,
                     "provision",
                     "--data",
                     dir_.string(),
                     "--module",
                     testsupport::kSoftHsmModule,
                     "--token-label",
                     "valdrin-e2e",
                     "--user-pin",
                     "739258",
                     "--so-pin",
                     "so-4711",
                     "--holder",
                     "张三",
                     "--account",
                     "zhangsan",
                     "--days",
                     "30",
                     "--count",
                     "2"});
    // With --count 2, provisioning prints one serial per line; the first read allows 60 s for key
    // generation on the token.
    const std::string serial = provision.ReadLine(60000), second = provision.ReadLine();
    ASSERT_EQ(provision.Wait(60000), 0);
    ASSERT_EQ(serial.size(), 32u) << serial;
    ASSERT_EQ(second.size(), 32u) << second;

    // The module and the PIN callback must be set before any other key store call.
    CSP_SetModule(testsupport::kSoftHsmModule);
    CSP_SetPinCallback(&PinCallback, nullptr);
    // Both signing certificates are listed under the CA name; the subject
    // leads to the encryption certificate of the same key.
    std::vector<wchar_t> list(8192);
    ASSERT_NE(CSP_GetMyCertList(L"RUVA", list.data(), 8192), 0);
    const std::string listText = Narrow(list.data());
    EXPECT_NE(listText.find(serial), std::string::npos) << listText;
    EXPECT_NE(listText.find(second), std::string::npos) << listText;

    std::vector<unsigned char> der(16384);
    const int derLen = CSP_GetUserCertBySerialNum(Wide(serial).c_str(), der.data(), 8192);
    ASSERT_GT(derLen, 0);
    std::vector<unsigned char> sig(8192);
    const int sigLen = CSP_BareSignData(
        Wide(serial).c_str(), reinterpret_cast<const unsigned char*>("0"), 1, sig.data(), 8192);
    ASSERT_GT(sigLen, 0);

    httplib::Client c("127.0.0.1", port_);
    Json::Value defer;
    defer["cert"] = vs::EncodeBase64(std::string(der.begin(), der.begin() + derLen));
    defer["signedText"] = "0";
    defer["signature"] = vs::EncodeBase64(std::string(sig.begin(), sig.begin() + sigLen));
    defer["reinstallFlag"] = 0;
    Json::Value granted = Post(c, "defer-privilege", defer);
    ASSERT_EQ(granted["retcode"].asInt(), 0) << granted.toStyledString();

    std::vector<wchar_t> subject(1024);
    ASSERT_GT(CSP_GetUserCertSubject(Wide(serial).c_str(), subject.data(), 1024), 0);
    wchar_t* result = nullptr;
    // The result is JSON text holding errCode and, in resMsg, the request that new-cert expects.
    CSP_CreateCertRequest(subject.data(), &result, L"SHA256", L"valdrin-e2e", L"1.3.6.1.5.5.7.3.2");
    ASSERT_NE(result, nullptr);
    Json::Value generated;
    const std::string resultText = WideToUtf8(result);
    ASSERT_TRUE(Json::Reader().parse(resultText, generated)) << resultText;
    ASSERT_EQ(generated["errCode"].asInt(), 0) << resultText;

    Json::Value request;
    request["request"] = generated["resMsg"];
    Json::Value issued = Post(c, "new-cert", request);
    ASSERT_EQ(issued["retcode"].asInt(), 0) << issued.toStyledString();
    const std::string pair = issued["strResult"].asString();
    // strResult holds the signing and encryption certificates in base64, separated by the first
    // comma.
    const std::string signB64 = pair.substr(0, pair.find(','));
    const std::string encB64 = pair.substr(pair.find(',') + 1);

    wchar_t* error = nullptr;
    // The two install calls report success differently: acceptPKCS7 returns 0,
    // ImportEncryptionCert returns 1.
    ASSERT_EQ(CSP_acceptPKCS7(Wide(signB64).c_str(), &error), 0);
    const std::string encDer = *vs::DecodeBase64Strict(encB64);
    ASSERT_EQ(CSP_ImportEncryptionCert(reinterpret_cast<const unsigned char*>(encDer.data()),
                                       static_cast<int>(encDer.size()), L"739258", L"valdrin-e2e"),
              1);
    Json::Value update;
    update["cert"] = signB64;
    // Confirming with the new signing certificate completes the renewal that new-cert recorded.
    EXPECT_EQ(Post(c, "update-cert", update)["retcode"].asInt(), 0);

    // The new signing certificate signs on the token and is accepted.
    const std::string newSerial = vs::SerialHex(vs::CertFromBase64(signB64).get());
    EXPECT_GT(CSP_GetUserCertBySerialNum(Wide(newSerial).c_str(), der.data(), 8192), 0);

    // Unlock data for the token: the SO PIN given at provisioning.
    Json::Value serialBody;
    serialBody["serial"] = newSerial;
    Json::Value unlock = Post(c, "unlock", serialBody);
    ASSERT_EQ(unlock["errCode"].asInt(), 0) << unlock.toStyledString();
    std::string so = Base64DecodeString(unlock["soPin"].asString());
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    const std::string key = UnlockDateKey(local);
    // soPin is base64 of RC4 output keyed by a key derived from the local date. RC4 is symmetric,
    // so applying the same keystream in place restores the plain SO PIN.
    Rc4Crypt(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
             reinterpret_cast<const unsigned char*>(so.data()),
             reinterpret_cast<unsigned char*>(so.data()), so.size());
    EXPECT_EQ(so, "so-4711");
    // Clears the callback so later tests in this process do not get this PIN.
    CSP_SetPinCallback(nullptr, nullptr);
}
#endif

}  // namespace
}  // namespace servertest
