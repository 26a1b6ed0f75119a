#include "FakeServiceClient.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "foundation/TextConversion.h"

namespace fakes {
namespace {

struct Delivery {
    CHttpCurlHost* host;
    int code;
    Outcome outcome;
};

// A scripted outcome or a refusal (the call's negative result).
struct Scripted {
    Outcome outcome;
    std::optional<int> refusal;
};

class Client {
public:
    ~Client() {
        {
            std::lock_guard guard(mutex_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, std::deque<Scripted>> queued_;
    std::deque<Request> pending_;
    std::deque<Delivery> deliveries_;
    std::vector<Request> requests_;
    std::set<CHttpCurlHost*> hosts_;
    CHttpCurlHost* running_ = nullptr;  // host whose callback runs right now
    std::thread thread_;
    std::thread::id threadId_;
    bool stop_ = false;
    std::wstring serverHost_;
    int timeout_ = 30000;
    CallLog log_;

    // Caller holds mutex_.
    void Schedule(CHttpCurlHost* host, int code, Outcome outcome) {
        deliveries_.push_back({host, code, std::move(outcome)});
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { Run(); });
            threadId_ = thread_.get_id();
        }
        cv_.notify_all();
    }

    // The call's result: 0, or the scripted refusal.
    int Submit(int code, const char* function, std::vector<std::string> args, CHttpCurlHost* host) {
        log_.Record({function, args});
        std::lock_guard guard(mutex_);
        Request request{code, function, std::move(args), host};
        requests_.push_back(request);
        cv_.notify_all();
        if (!host) return -1;  // refused, as the real client refuses it
        auto& queue = queued_[code];
        if (queue.empty()) {
            pending_.push_back(request);
            return 0;
        }
        Scripted next = std::move(queue.front());
        queue.pop_front();
        if (next.refusal) return *next.refusal;
        Schedule(host, code, std::move(next.outcome));
        return 0;
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !deliveries_.empty(); });
            if (stop_) return;
            Delivery d = std::move(deliveries_.front());
            deliveries_.pop_front();
            if (!hosts_.count(d.host)) continue;  // detached meanwhile
            running_ = d.host;
            lock.unlock();
            switch (d.outcome.kind) {
                case Outcome::Response:
                    d.host->OnResponse(d.outcome.text.c_str(), d.code);
                    break;
                case Outcome::Timeout:
                    d.host->OnTimeout(d.outcome.error, d.code);
                    break;
                case Outcome::NetworkError:
                    d.host->OnNetworkError(d.outcome.error, d.outcome.text.c_str(), d.code);
                    break;
            }
            lock.lock();
            running_ = nullptr;
            cv_.notify_all();
        }
    }
};

Client& TheClient() {
    static Client client;
    return client;
}

std::string U(const wchar_t* text) {
    return text ? WideToUtf8(text) : std::string("(null)");
}
std::string S(const char* text) {
    return text ? std::string(text) : std::string("(null)");
}

}  // namespace

void FakeServiceClient::Queue(int code, Outcome outcome) {
    Client& c = TheClient();
    std::lock_guard guard(c.mutex_);
    c.queued_[code].push_back({std::move(outcome), std::nullopt});
}

void FakeServiceClient::RefuseNext(int code, int result) {
    Client& c = TheClient();
    std::lock_guard guard(c.mutex_);
    c.queued_[code].push_back({Outcome(), result});
}

bool FakeServiceClient::Deliver(int code, Outcome outcome) {
    Client& c = TheClient();
    std::lock_guard guard(c.mutex_);
    for (auto it = c.pending_.begin(); it != c.pending_.end(); ++it) {
        if (it->code != code) continue;
        CHttpCurlHost* host = it->host;
        c.pending_.erase(it);
        c.Schedule(host, code, std::move(outcome));
        return true;
    }
    return false;
}

void FakeServiceClient::Post(CHttpCurlHost* host, int code, Outcome outcome) {
    Client& c = TheClient();
    std::lock_guard guard(c.mutex_);
    c.Schedule(host, code, std::move(outcome));
}

std::vector<Request> FakeServiceClient::Requests() {
    Client& c = TheClient();
    std::lock_guard guard(c.mutex_);
    return c.requests_;
}

size_t FakeServiceClient::PendingCount() {
    Client& c = TheClient();
    std::lock_guard guard(c.mutex_);
    return c.pending_.size();
}

bool FakeServiceClient::WaitForRequests(int code, size_t count, std::chrono::milliseconds timeout) {
    Client& c = TheClient();
    std::unique_lock lock(c.mutex_);
    return c.cv_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const Request& r : c.requests_) n += r.code == code;
        return n >= count;
    });
}

bool FakeServiceClient::WaitIdle(std::chrono::milliseconds timeout) {
    Client& c = TheClient();
    std::unique_lock lock(c.mutex_);
    return c.cv_.wait_for(lock, timeout,
                          [&] { return c.deliveries_.empty() && c.running_ == nullptr; });
}

std::wstring FakeServiceClient::ServerHost() {
    Client& c = TheClient();
    std::lock_guard guard(c.mutex_);
    return c.serverHost_;
}

int FakeServiceClient::RequestTimeout() {
    Client& c = TheClient();
    std::lock_guard guard(c.mutex_);
    return c.timeout_;
}

CallLog& FakeServiceClient::Log() {
    return TheClient().log_;
}

void FakeServiceClient::Reset() {
    Client& c = TheClient();
    c.log_.Clear();
    std::lock_guard guard(c.mutex_);
    c.queued_.clear();
    c.pending_.clear();
    c.deliveries_.clear();
    c.requests_.clear();
    c.serverHost_.clear();
    c.timeout_ = 30000;
}

}  // namespace fakes

using fakes::TheClient;

CHttpCurlHost::CHttpCurlHost() {
    auto& c = TheClient();
    std::lock_guard guard(c.mutex_);
    c.hosts_.insert(this);
}

CHttpCurlHost::~CHttpCurlHost() {
    DetachFromClient();
}

void CHttpCurlHost::DetachFromClient() {
    auto& c = TheClient();
    std::unique_lock lock(c.mutex_);
    c.hosts_.erase(this);
    for (auto it = c.pending_.begin(); it != c.pending_.end();)
        it = it->host == this ? c.pending_.erase(it) : it + 1;
    for (auto it = c.deliveries_.begin(); it != c.deliveries_.end();)
        it = it->host == this ? c.deliveries_.erase(it) : it + 1;
    // A callback of this host running on the delivery thread must have
    // returned, unless we are that callback.
    if (std::this_thread::get_id() != c.threadId_)
        c.cv_.wait(lock, [&] { return c.running_ != this; });
    c.cv_.notify_all();
}

VALDRIN_API void MXN_SetServerHost(const wchar_t* baseAddress) {
    auto& c = TheClient();
    c.log_.Record({"MXN_SetServerHost", {fakes::U(baseAddress)}});
    std::lock_guard guard(c.mutex_);
    c.serverHost_ = baseAddress ? baseAddress : L"";
}

VALDRIN_API void MXN_SetCaFile(const char* utf8Path) {
    TheClient().log_.Record({"MXN_SetCaFile", {fakes::S(utf8Path)}});
}

VALDRIN_API int MXN_GetDeferPrivilege(const char* certBase64, const char* signedText,
                                      const char* signatureBase64, int32_t reinstallFlag,
                                      CHttpCurlHost* host) {
    return TheClient().Submit(1, "MXN_GetDeferPrivilege",
                              {fakes::S(certBase64), fakes::S(signedText),
                               fakes::S(signatureBase64), std::to_string(reinstallFlag)},
                              host);
}

VALDRIN_API int MXN_CreatNewCert(const wchar_t* certRequest, CHttpCurlHost* host) {
    return TheClient().Submit(2, "MXN_CreatNewCert", {fakes::U(certRequest)}, host);
}

VALDRIN_API int MXN_UpdateCert(const wchar_t* signCert, CHttpCurlHost* host) {
    return TheClient().Submit(3, "MXN_UpdateCert", {fakes::U(signCert)}, host);
}

VALDRIN_API int MXN_GetCertInfo(const wchar_t* serial, CHttpCurlHost* host) {
    return TheClient().Submit(4, "MXN_GetCertInfo", {fakes::U(serial)}, host);
}

VALDRIN_API int MXN_GetChangePermition(const wchar_t* serial, CHttpCurlHost* host) {
    return TheClient().Submit(5, "MXN_GetChangePermition", {fakes::U(serial)}, host);
}

VALDRIN_API int MXN_ChangeCert(const wchar_t* certRequest, CHttpCurlHost* host) {
    return TheClient().Submit(6, "MXN_ChangeCert", {fakes::U(certRequest)}, host);
}

VALDRIN_API int MXN_CompleteChange(CHttpCurlHost* host) {
    return TheClient().Submit(7, "MXN_CompleteChange", {}, host);
}

VALDRIN_API int MXN_UnlockCert(const wchar_t* serial, CHttpCurlHost* host) {
    return TheClient().Submit(8, "MXN_UnlockCert", {fakes::U(serial)}, host);
}

VALDRIN_API int MXN_CompleteUnlock(const wchar_t* serial, CHttpCurlHost* host) {
    return TheClient().Submit(9, "MXN_CompleteUnlock", {fakes::U(serial)}, host);
}

VALDRIN_API void MXN_SetRequestTimeout(int32_t milliseconds) {
    auto& c = TheClient();
    c.log_.Record({"MXN_SetRequestTimeout", {std::to_string(milliseconds)}});
    std::lock_guard guard(c.mutex_);
    c.timeout_ = milliseconds;
}

VALDRIN_API void MXN_ResetSession(void) {
    TheClient().log_.Record({"MXN_ResetSession", {}});
}
