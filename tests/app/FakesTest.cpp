// The fakes behave like the libraries they replace where the later tests
// rely on it: outcomes arrive on another thread, one per request, and a
// detached host gets nothing more.
#include <gtest/gtest.h>

#include <FakeKeyStore.h>
#include <FakeServiceClient.h>

#include <atomic>
#include <thread>

#include "HttpCallback.h"

namespace {

// Records each outcome as "code:text", together with the thread it arrived on.
class RecordingHost final : public CHttpCurlHost {
public:
    // Detaches in its destructor, so the client delivers nothing more once the host is gone.
    ~RecordingHost() { DetachFromClient(); }
    void OnNotify(int32_t) override {}
    void OnProgress(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    void OnTimeout(int32_t, int32_t code) override { Note("timeout", code); }
    void OnNetworkError(int32_t error, const char* text, int32_t code) override {
        Note("error " + std::to_string(error) + " " + text, code);
    }
    void OnResponse(const char* text, int32_t code) override { Note(text, code); }

    std::vector<std::string> Seen() {
        std::lock_guard guard(mutex);
        return seen;
    }
    std::thread::id thread;

private:
    // The thread and the entry are written under one lock. `thread` keeps the thread of the latest
    // outcome.
    void Note(const std::string& what, int code) {
        std::lock_guard guard(mutex);
        thread = std::this_thread::get_id();
        seen.push_back(std::to_string(code) + ":" + what);
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

TEST(FakeServiceClient, DeliversEachOutcomeOnItsOwnThread) {
    fakes::FakeServiceClient::Reset();
    RecordingHost host;
    // The two outcomes queued for code 8 are taken in order by the two unlock requests below.
    fakes::FakeServiceClient::Queue(8, fakes::Outcome::Answer("{\"errCode\":0}"));
    fakes::FakeServiceClient::Queue(8, fakes::Outcome::Failed(7, "refused"));
    MXN_UnlockCert(L"0A", &host);
    MXN_UnlockCert(L"0B", &host);
    // Code 4 has nothing queued, so this request stays pending until Deliver releases it.
    MXN_GetCertInfo(L"0C", &host);  // nothing queued: held
    ASSERT_TRUE(fakes::FakeServiceClient::WaitIdle());
    EXPECT_EQ(host.Seen(), (std::vector<std::string>{"8:{\"errCode\":0}", "8:error 7 refused"}));
    // Delivery happens off the test thread, as the real client's does.
    EXPECT_NE(host.thread, std::this_thread::get_id());

    // Releases the held code-4 request. A second Deliver finds nothing pending and returns false.
    ASSERT_TRUE(fakes::FakeServiceClient::Deliver(4, fakes::Outcome::TimedOut()));
    ASSERT_TRUE(fakes::FakeServiceClient::WaitIdle());
    EXPECT_EQ(host.Seen().back(), "4:timeout");
    EXPECT_FALSE(fakes::FakeServiceClient::Deliver(4, fakes::Outcome::TimedOut()));

    auto requests = fakes::FakeServiceClient::Requests();
    // The held request is recorded too, as the third entry, with code 4.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].function, "MXN_UnlockCert");
    EXPECT_EQ(requests[0].args, std::vector<std::string>{"0A"});
    EXPECT_EQ(requests[2].code, 4);

    // The rest of the client's interface is there too, and recorded.
    MXN_ResetSession();
    EXPECT_EQ(fakes::FakeServiceClient::Log().Count("MXN_ResetSession"), 1u);
}

// A callback with a null owner still takes each outcome. A request still pending when the callback
// is destroyed is dropped, leaving nothing pending.
TEST(FakeServiceClient, CallbackWithoutOwnerTakesOutcomesAndDetaches) {
    fakes::FakeServiceClient::Reset();
    {
        CHttpCallback callback(nullptr);
        fakes::FakeServiceClient::Queue(4, fakes::Outcome::Answer("{\"errCode\":0,\"msg\":\"x\"}"));
        fakes::FakeServiceClient::Queue(9, fakes::Outcome::TimedOut());
        fakes::FakeServiceClient::Queue(5, fakes::Outcome::Failed(-1, "down"));
        MXN_GetCertInfo(L"01", &callback);
        MXN_CompleteUnlock(L"01", &callback);
        MXN_GetChangePermition(L"01", &callback);
        EXPECT_TRUE(fakes::FakeServiceClient::WaitIdle());
        MXN_CompleteChange(&callback);  // held, then dropped by the destructor
    }
    EXPECT_EQ(fakes::FakeServiceClient::PendingCount(), 0u);
}

TEST(FakeKeyStore, RecordsCallsAndAnswersFromTheScript) {
    fakes::ResetKeyStore();
    fakes::KeyStore().certs[L"01"] = {L"CN=a", {1, 2, 3}};
    unsigned char der[8];
    // Returns the length of the scripted DER (3) for a known serial, and 0 for an unknown one.
    EXPECT_EQ(CSP_GetUserCertBySerialNum(L"01", der, 8), 3);
    EXPECT_EQ(CSP_GetUserCertBySerialNum(L"02", der, 8), 0);
    wchar_t subject[16];
    EXPECT_EQ(CSP_GetUserCertSubject(L"01", subject, 16), 1);
    EXPECT_EQ(std::wstring(subject), L"CN=a");
    // The callback tells tokens of one label apart by their serial numbers.
    CSP_SetPinCallback(
        [](const CSP_TokenInfo* token, wchar_t* pin, int capacity, void*) {
            // Any other token gets 0, which AskPin turns into no PIN.
            if (std::wstring(token->label) != L"demo" || std::wstring(token->serialNumber) != L"7")
                return 0;
            std::wcsncpy(pin, L"739258", capacity);
            return 1;
        },
        nullptr);
    EXPECT_EQ(fakes::AskPin(fakes::TokenInfo(L"demo", L"M", L"7")),
              std::optional<std::wstring>(L"739258"));
    EXPECT_EQ(fakes::AskPin(fakes::TokenInfo(L"demo", L"M", L"8")), std::nullopt);
    auto calls = fakes::KeyStoreLog().Calls();
    ASSERT_EQ(calls.size(), 4u);
    // The log keeps calls in order, so entry 1 is the lookup of the unknown serial "02".
    EXPECT_EQ(calls[1].args[0], "02");
}

}  // namespace
