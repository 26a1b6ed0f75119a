#include "Engine.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ServiceClient.h"
#include "WireText.h"

namespace valdrin::service_client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long process exit waits for a callback that is still running before it
// leaves the library thread behind.
constexpr auto kExitWait = std::chrono::seconds(2);
constexpr long kMaxTotalConnections = 16;
constexpr int kIdleWaitMs = 1000;
// libcurl refuses a header line longer than this (CURL_MAX_HTTP_HEADER).
constexpr size_t kMaxHeaderLineBytes = 100 * 1024;

thread_local bool tOnLibraryThread = false;

struct Request {
    CHttpCurlHost* host = nullptr;
    uint64_t hostGeneration = 0;
    int32_t code = 0;
    std::string url;
    std::string body;
    int32_t timeoutMs = kDefaultTimeoutMs;
    bool tls = false;    // the base address is https: nothing else is allowed
    std::string caFile;  // empty: the system's trust store

    // Transfer state, library thread only.
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string answer;
    bool oversize = false;
    std::string statusReason;
    bool headerComplete = false;  // the blank line after the last header arrived
    Clock::time_point deadline;   // on the engine's callback-free clock
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

struct Outcome {
    enum class Kind { Answer, Timeout, Error };
    Kind kind = Kind::Error;
    int32_t number = 0;
    std::string text;
};

using Ready = std::vector<std::pair<std::unique_ptr<Request>, Outcome>>;

// What libcurl reports about a finished transfer.
struct Finished {
    CURLcode result = CURLE_OK;
    long status = 0;
    int osErrno = 0;
    long verifyResult = 0;  // X509_V_* of the peer's certificate
    curl_off_t contentLength = -1;
};

Outcome ErrorOutcome(int32_t number, std::string text) {
    return {Outcome::Kind::Error, number, std::move(text)};
}

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    const size_t len = size * count;
    if (request->answer.size() + len > kMaxAnswerBytes) {
        request->oversize = true;
        return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    request->answer.append(data, len);
    return len;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 500 Internal
// Server Error") for the error text of a non-2xx answer.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* request = static_cast<Request*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    if (line == "\r\n" || line == "\n") request->headerComplete = true;
    if (line.starts_with("HTTP/")) {
        request->headerComplete = false;  // an interim answer's header was complete
        request->statusReason.clear();
        const size_t codeStart = line.find(' ');
        const size_t reasonStart =
            codeStart == std::string_view::npos ? codeStart : line.find(' ', codeStart + 1);
        if (reasonStart != std::string_view::npos) {
            for (char c : line.substr(reasonStart + 1)) {
                if (c == '\r' || c == '\n' || request->statusReason.size() >= 100) break;
                request->statusReason += (c >= 0x20 && c < 0x7F) ? c : '?';
            }
        }
    }
    return len;
}

class Engine {
public:
    static Engine& Instance() {
        // Never destroyed: hosts may detach during static destruction, after
        // the process-exit hook has stopped the thread.
        static Engine* engine = new Engine;
        return *engine;
    }

    void SetBaseAddress(std::string base) {
        while (!base.empty() && base.back() == '/') base.pop_back();
        std::lock_guard lock(mutex_);
        baseAddress_ = std::move(base);
    }

    void SetCaFile(std::string path) {
        std::lock_guard lock(mutex_);
        caFile_ = std::move(path);
    }

    void SetTimeout(int32_t ms) {
        std::lock_guard lock(mutex_);
        timeoutMs_ = ms > 0 ? ms : kDefaultTimeoutMs;
    }

    int Submit(CHttpCurlHost* host, int32_t code, std::string_view name, std::string body) {
        if (!host) return kNoHost;
        auto request = std::make_unique<Request>();
        request->host = host;
        request->code = code;
        request->body = std::move(body);
        {
            std::lock_guard lock(hostsMutex_);
            auto it = hosts_.find(host);
            if (it == hosts_.end()) return kHostNotRegistered;
            request->hostGeneration = it->second;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) return kShutDown;
        if (!StartLocked()) return kStartFailed;
        if (!baseAddress_.empty()) {
            request->url = baseAddress_ + "/api/";
            request->url += name;
        }
        request->tls = IsHttps(baseAddress_);
        request->caFile = caFile_;
        request->timeoutMs = timeoutMs_;
        queue_.push_back(std::move(request));
        curl_multi_wakeup(multi_);
        return kQueued;
    }

    void ResetCookies() {
        std::lock_guard lock(mutex_);
        if (!started_ || stopping_) return;  // nothing stored yet, or never again
        resetCookies_ = true;
        curl_multi_wakeup(multi_);
    }

    void Register(CHttpCurlHost* host) {
        std::lock_guard lock(hostsMutex_);
        hosts_[host] = ++nextGeneration_;
    }

    void Unregister(CHttpCurlHost* host) {
        std::unique_lock lock(hostsMutex_);
        hosts_.erase(host);
        // From inside a callback (of this host or another) waiting would
        // deadlock: the callback that runs is the caller itself.
        if (tOnLibraryThread) return;
        delivered_.wait(lock, [&] { return delivering_ != host; });
    }

    // Runs at process exit (registered with atexit after curl_global_init, so
    // before libcurl's and OpenSSL's own clean-up).
    void Shutdown() {
        std::unique_lock lock(mutex_);
        if (!started_ || stopping_) {
            stopping_ = true;
            return;
        }
        stopping_ = true;
        if (multi_) curl_multi_wakeup(multi_);
        if (tOnLibraryThread) {
            // exit() was called from inside a callback: this thread is the
            // library thread and never returns to its loop.
            lock.unlock();
            thread_.detach();
            return;
        }
        if (!state_.wait_for(lock, kExitWait, [&] { return cleaning_ || finished_; })) {
            // A callback is still blocked: leave the thread behind; it stops
            // without touching libcurl once the callback returns.
            abandoned_ = true;
            lock.unlock();
            thread_.detach();
            return;
        }
        state_.wait(lock, [&] { return finished_; });
        lock.unlock();
        thread_.join();
    }

private:
    Engine() = default;

    static void ShutdownAtExit() { Instance().Shutdown(); }

    bool StartLocked() {
        if (started_) return true;
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
        multi_ = curl_multi_init();
        share_ = curl_share_init();
        if (multi_ && share_ &&
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK) {
            curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
            curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, kMaxTotalConnections);
            try {
                thread_ = std::thread([this] { Run(); });
                started_ = true;
                std::atexit(&Engine::ShutdownAtExit);
                return true;
            } catch (...) {
            }
        }
        if (multi_) curl_multi_cleanup(multi_);
        if (share_) curl_share_cleanup(share_);
        multi_ = nullptr;
        share_ = nullptr;
        return false;
    }

    // The clock against which deadlines run: wall time minus the time spent
    // inside callbacks, so that a callback that blocks does not use up the
    // time-out of the requests that wait behind it.
    Clock::time_point Now() const { return Clock::now() - stalled_; }

    void Run() {
        tOnLibraryThread = true;
        Ready ready;
        for (;;) {
            std::deque<std::unique_ptr<Request>> incoming;
            bool resetCookies;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                incoming.swap(queue_);
                resetCookies = std::exchange(resetCookies_, false);
            }
            if (resetCookies) ClearCookieJar();
            for (auto& request : incoming) StartTransfer(std::move(request), ready);
            int running = 0;
            curl_multi_perform(multi_, &running);
            CollectFinished(ready);
            CollectExpired(ready);
            if (!Deliver(ready)) break;
            curl_multi_poll(multi_, nullptr, 0, NextWaitMs(), nullptr);
        }
        Finish();
    }

    // The jar lives in the share; an easy handle attached to it clears it.
    void ClearCookieJar() {
        if (CURL* easy = curl_easy_init()) {
            curl_easy_setopt(easy, CURLOPT_SHARE, share_);
            curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
            curl_easy_cleanup(easy);
        }
    }

    void StartTransfer(std::unique_ptr<Request> request, Ready& ready) {
        if (request->url.empty()) {
            ready.emplace_back(std::move(request),
                               ErrorOutcome(CURLE_URL_MALFORMAT, "No server address set"));
            return;
        }
        CURL* easy = curl_easy_init();
        if (!easy) {
            ready.emplace_back(std::move(request),
                               ErrorOutcome(CURLE_OUT_OF_MEMORY, "Out of memory"));
            return;
        }
        Request& r = *request;
        r.easy = easy;
        for (const char* header : {"Content-Type: application/json; charset=utf-8",
                                   "Accept: application/json", "Expect:"}) {
            curl_slist* next = curl_slist_append(r.headers, header);
            if (next) r.headers = next;
        }
        CURLcode rc = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
        };
        set(CURLOPT_URL, r.url.c_str());
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDS, r.body.data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        set(CURLOPT_HTTPHEADER, r.headers);
        set(CURLOPT_WRITEFUNCTION, &OnBodyData);
        set(CURLOPT_WRITEDATA, &r);
        set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
        set(CURLOPT_HEADERDATA, &r);
        set(CURLOPT_ERRORBUFFER, r.errorBuffer);
        set(CURLOPT_PRIVATE, &r);
        set(CURLOPT_NOSIGNAL, 1L);
        // An https base never falls back to plain http, not even by a redirect.
        set(CURLOPT_PROTOCOLS_STR, r.tls ? "https" : "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, r.tls ? "https" : "http,https");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!r.caFile.empty()) {
            // Only the named CA: the system's folder of CAs would trust more.
            set(CURLOPT_CAINFO, r.caFile.c_str());
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
        set(CURLOPT_SHARE, share_);
        set(CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
        set(CURLOPT_PROXY, "");       // the service is reached directly, whatever the environment
        set(CURLOPT_USERAGENT, "Valdrin-ServiceClient/1.0");
        if (rc != CURLE_OK) {
            Outcome outcome = ErrorOutcome(rc, curl_easy_strerror(rc));
            ReleaseTransfer(r);
            ready.emplace_back(std::move(request), std::move(outcome));
            return;
        }
        r.deadline = Now() + milliseconds(r.timeoutMs);
        const CURLMcode added = curl_multi_add_handle(multi_, easy);
        if (added != CURLM_OK) {
            ReleaseTransfer(r);
            ready.emplace_back(std::move(request),
                               ErrorOutcome(CURLE_FAILED_INIT, curl_multi_strerror(added)));
            return;
        }
        active_.emplace(easy, std::move(request));
    }

    void ReleaseTransfer(Request& r) {
        if (r.easy) {
            curl_multi_remove_handle(multi_, r.easy);
            curl_easy_cleanup(r.easy);
            r.easy = nullptr;
        }
        curl_slist_free_all(r.headers);
        r.headers = nullptr;
    }

    static Outcome MakeOutcome(Request& r, const Finished& f) {
        const CURLcode result = f.result;
        if (f.status != 0 && (f.status < 200 || f.status > 299)) {
            std::string text = "HTTP " + std::to_string(f.status);
            if (!r.statusReason.empty()) text += " " + r.statusReason;
            return ErrorOutcome(static_cast<int32_t>(f.status), std::move(text));
        }
        if (result == CURLE_OK) {
            // libcurl takes a connection closed inside the header for an
            // answer without a body.
            if (!r.headerComplete) {
                return ErrorOutcome(CURLE_PARTIAL_FILE,
                                    "Answer cut short: the connection closed inside the header");
            }
            return {Outcome::Kind::Answer, 0, std::move(r.answer)};
        }
        if (r.oversize || result == CURLE_FILESIZE_EXCEEDED) {
            return ErrorOutcome(CURLE_FILESIZE_EXCEEDED,
                                "Answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
        }
        if (result == CURLE_OPERATION_TIMEDOUT) return {Outcome::Kind::Timeout, r.timeoutMs, {}};
        // libcurl reports a header line above its limit as running out of memory.
        if (result == CURLE_OUT_OF_MEMORY && !r.headerComplete) {
            return ErrorOutcome(result, "Answer header line longer than " +
                                            std::to_string(kMaxHeaderLineBytes) + " bytes");
        }
        if (result == CURLE_PARTIAL_FILE) {
            std::string text = "Answer cut short: ";
            if (f.contentLength >= 0) {
                text += std::to_string(r.answer.size()) + " of " + std::to_string(f.contentLength) +
                        " bytes received";
            } else {
                text += "the connection closed before the end of the answer";
            }
            return ErrorOutcome(result, std::move(text));
        }
        std::string text = r.errorBuffer[0] ? r.errorBuffer : curl_easy_strerror(result);
        if (const char* tlsProblem = TlsProblem(result, f.verifyResult)) {
            return ErrorOutcome(result, std::string(tlsProblem) + " (" + ValidUtf8(text) + ")");
        }
        // libcurl says "Couldn't connect to server"; the system's reason
        // ("Connection refused", "No route to host") is what helps the user.
        if (f.osErrno != 0) {
            if (const char* reason = strerrordesc_np(f.osErrno);
                reason && text.find(reason) == std::string::npos) {
                text = text + " (" + reason + ")";
            }
        }
        return ErrorOutcome(result, ValidUtf8(text));
    }

    // The user's words for a refused TLS connection; libcurl's own text
    // follows in brackets for whoever looks into it. Null: no TLS problem.
    static const char* TlsProblem(CURLcode result, long verifyResult) {
        switch (result) {
            case CURLE_PEER_FAILED_VERIFICATION:
                break;
            case CURLE_SSL_CONNECT_ERROR:
                return "与服务器建立TLS连接失败";
            case CURLE_SSL_CACERT_BADFILE:
                return "无法读取CA证书文件";
            default:
                return nullptr;
        }
        // With other TLS libraries than OpenSSL the number means something else.
        static const bool openSsl = [] {
            const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
            return info && info->ssl_version &&
                   std::string_view(info->ssl_version).starts_with("OpenSSL");
        }();
        if (!openSsl) return "服务器证书验证失败";
        switch (verifyResult) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
                return "服务器证书已过期";
            case X509_V_ERR_CERT_NOT_YET_VALID:
                return "服务器证书尚未生效";
            // The chain verified and libcurl's own check of the name failed:
            // it reports "not X509_V_OK", which is X509_V_ERR_UNSPECIFIED.
            case X509_V_OK:
            case X509_V_ERR_UNSPECIFIED:
            case X509_V_ERR_HOSTNAME_MISMATCH:
            case X509_V_ERR_IP_ADDRESS_MISMATCH:
                return "服务器证书与服务器地址不符";
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
            case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
                return "服务器证书的签发机构不受信任";
            case X509_V_ERR_CERT_REVOKED:
                return "服务器证书已被吊销";
            default:
                return "服务器证书验证失败";
        }
    }

    static bool IsHttps(std::string_view base) {
        constexpr std::string_view scheme = "https://";
        if (base.size() < scheme.size()) return false;
        for (size_t i = 0; i < scheme.size(); ++i) {
            const char c = base[i];
            if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != scheme[i]) return false;
        }
        return true;
    }

    void CollectFinished(Ready& ready) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;  // read before the handle goes
            auto it = active_.find(easy);
            if (it == active_.end()) continue;
            std::unique_ptr<Request> request = std::move(it->second);
            active_.erase(it);
            Finished finished;
            finished.result = result;
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &finished.status);
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &finished.verifyResult);
            curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &finished.contentLength);
            finished.osErrno = static_cast<int>(osErrno);
            ReleaseTransfer(*request);
            Outcome outcome = MakeOutcome(*request, finished);
            ready.emplace_back(std::move(request), std::move(outcome));
        }
    }

    void CollectExpired(Ready& ready) {
        const auto now = Now();
        for (auto it = active_.begin(); it != active_.end();) {
            if (it->second->deadline > now) {
                ++it;
                continue;
            }
            std::unique_ptr<Request> request = std::move(it->second);
            it = active_.erase(it);
            ReleaseTransfer(*request);
            const int32_t timeout = request->timeoutMs;
            ready.emplace_back(std::move(request), Outcome{Outcome::Kind::Timeout, timeout, {}});
        }
    }

    // False once the process is exiting: what is left is dropped.
    bool Deliver(Ready& ready) {
        bool keepRunning = true;
        for (auto& [request, outcome] : ready) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    keepRunning = false;
                    break;
                }
            }
            DeliverOne(*request, outcome);
        }
        ready.clear();
        return keepRunning;
    }

    void DeliverOne(const Request& r, const Outcome& outcome) {
        {
            std::lock_guard lock(hostsMutex_);
            auto it = hosts_.find(r.host);
            // A detached host, or a new host at the address of a destroyed one.
            if (it == hosts_.end() || it->second != r.hostGeneration) return;
            delivering_ = r.host;
        }
        const auto started = Clock::now();
        try {
            switch (outcome.kind) {
                case Outcome::Kind::Answer:
                    r.host->OnResponse(outcome.text.c_str(), r.code);
                    break;
                case Outcome::Kind::Timeout:
                    r.host->OnTimeout(outcome.number, r.code);
                    break;
                case Outcome::Kind::Error:
                    r.host->OnNetworkError(outcome.number, outcome.text.c_str(), r.code);
                    break;
            }
        } catch (...) {
            // An exception must not end the library thread.
        }
        stalled_ += Clock::now() - started;
        {
            std::lock_guard lock(hostsMutex_);
            delivering_ = nullptr;
        }
        delivered_.notify_all();
    }

    int NextWaitMs() const {
        long wait = kIdleWaitMs;
        long curlWait = -1;
        curl_multi_timeout(multi_, &curlWait);
        if (curlWait >= 0) wait = std::min(wait, curlWait);
        if (!active_.empty()) {
            auto nearest = Clock::time_point::max();
            for (const auto& [easy, request] : active_)
                nearest = std::min(nearest, request->deadline);
            const auto left = std::chrono::ceil<milliseconds>(nearest - Now()).count();
            wait = std::clamp<long>(static_cast<long>(left), 0, wait);
        }
        return static_cast<int>(wait);
    }

    void Finish() {
        {
            std::lock_guard lock(mutex_);
            if (abandoned_) return;  // libcurl may already be cleaned up by now
            cleaning_ = true;
        }
        for (auto& [easy, request] : active_) ReleaseTransfer(*request);
        active_.clear();
        CURLM* multi;
        CURLSH* share;
        std::deque<std::unique_ptr<Request>> dropped;
        {
            std::lock_guard lock(mutex_);
            multi = std::exchange(multi_, nullptr);
            share = std::exchange(share_, nullptr);
            dropped.swap(queue_);
        }
        curl_multi_cleanup(multi);
        curl_share_cleanup(share);
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        state_.notify_all();
    }

    // Submission side: any thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable state_;
    std::string baseAddress_;
    std::string caFile_;
    int32_t timeoutMs_ = kDefaultTimeoutMs;
    std::deque<std::unique_ptr<Request>> queue_;
    bool started_ = false;
    bool stopping_ = false;
    bool cleaning_ = false;
    bool finished_ = false;
    bool abandoned_ = false;
    bool resetCookies_ = false;
    CURLM* multi_ = nullptr;  // set before the thread starts, cleared by it at the end
    CURLSH* share_ = nullptr;
    std::thread thread_;

    // Registered hosts, each with the generation it was registered with.
    std::mutex hostsMutex_;
    std::condition_variable delivered_;
    std::unordered_map<CHttpCurlHost*, uint64_t> hosts_;
    uint64_t nextGeneration_ = 0;
    CHttpCurlHost* delivering_ = nullptr;

    // Library thread only.
    std::unordered_map<CURL*, std::unique_ptr<Request>> active_;
    Clock::duration stalled_{};
};

}  // namespace

void SetBaseAddress(std::string utf8) {
    Engine::Instance().SetBaseAddress(std::move(utf8));
}

void SetCaFile(std::string utf8Path) {
    Engine::Instance().SetCaFile(std::move(utf8Path));
}

void SetRequestTimeout(int32_t milliseconds) {
    Engine::Instance().SetTimeout(milliseconds);
}

int SubmitRequest(CHttpCurlHost* host, int32_t code, std::string_view name, std::string body) {
    return Engine::Instance().Submit(host, code, name, std::move(body));
}

void ResetSession() {
    Engine::Instance().ResetCookies();
}

void RegisterHost(CHttpCurlHost* host) {
    Engine::Instance().Register(host);
}

void UnregisterHost(CHttpCurlHost* host) {
    Engine::Instance().Unregister(host);
}

}  // namespace valdrin::service_client
