// Measures, on the real clock, the waits of the complete-unlock report's
// retries: a report whose answers keep failing is sent three times in all,
// the second 5 s after the first failure and the third 10 s after the second.
// Prints the measured gaps; takes about 15 s.
#include <FakeServiceClient.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "HttpCallback.h"
#include "OperationHost.h"

namespace {

class Host final : public OperationHost {
public:
    void AppendStatusLine(std::wstring, int) override { ++lines; }
    void SetControlsEnabled(bool enable) override { ended = enable; }
    void RefreshCertificateList() override {}
    bool AskYesNo(const std::wstring&, const std::wstring&) override { return true; }
    std::optional<std::wstring> AskPin(const CSP_TokenInfo&, PinPrompt) override {
        return std::nullopt;  // nobody to ask
    }
    WorkerStart StartWorker(std::function<void()> work) override {
        work();
        return WorkerStart::Started;
    }
    std::atomic<int> lines{0};
    std::atomic<bool> ended{false};
};

}  // namespace

int main() {
    using Clock = std::chrono::steady_clock;
    Host host;
    host.SelectedSerial = L"01";
    CHttpCallback callback(&host);
    host.Callback = &callback;

    // As the unlock sends its first report; each send is answered with a
    // failure as soon as it is seen.
    std::vector<Clock::time_point> sends;
    host.CompleteUnlockRetries = 0;
    MXN_CompleteUnlock(host.SelectedSerial.c_str(), &callback);
    host.CompleteUnlockRetries = 1;
    for (size_t n = 1; n <= 3; ++n) {
        if (!fakes::FakeServiceClient::WaitForRequests(9, n, std::chrono::seconds(20))) break;
        sends.push_back(Clock::now());
        fakes::FakeServiceClient::Deliver(9,
                                          fakes::Outcome::Answer(R"({"errCode":4002,"msg":"x"})"));
    }
    fakes::FakeServiceClient::WaitIdle();
    host.Callback = nullptr;
    const size_t sent = fakes::FakeServiceClient::Requests().size();
    std::printf("sends: %zu, failure shown: %s\n", sent, host.ended ? "yes" : "no");
    for (size_t i = 1; i < sends.size(); ++i) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sends[i] - sends[i - 1]);
        std::printf("gap before send %zu: %lld ms\n", i + 1, static_cast<long long>(ms.count()));
    }
    return sent == 3 && sends.size() == 3 && host.ended ? 0 : 1;
}
