// Arbitrary service answers under every operation code, through the callback
// and the whole dispatch, over the fake libraries. Whatever the answer, the
// operation must end: the BusyState is left, or a further request is on its
// way (whose outcome ends it).
#include <FakeServiceClient.h>
#include <FakeUsbToken.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Clock.h"
#include "HttpCallback.h"
#include "OperationHost.h"

namespace {

class NoWaitClock final : public valdrin::Clock {
public:
    void Sleep(std::chrono::milliseconds) override {}
    std::tm LocalTime() const override {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 11;
        t.tm_mday = 5;
        return t;
    }
    void Interrupt() override {}
};

class FuzzHost final : public OperationHost {
public:
    void AppendStatusLine(std::wstring text, int) override { bytes += text.size(); }
    void SetControlsEnabled(bool enable) override { busy = !enable; }
    void RefreshCertificateList() override {}
    bool AskYesNo(const std::wstring&, const std::wstring&) override { return answerYes; }
    std::optional<std::wstring> AskPin(const CSP_TokenInfo&, PinPrompt) override {
        return std::nullopt;  // nobody to ask
    }
    WorkerStart StartWorker(std::function<void()> work) override {
        work();  // inline: the fuzzer stays single-threaded
        return WorkerStart::Started;
    }

    bool busy = true;
    bool answerYes = true;
    std::size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fakes::FakeServiceClient::Reset();
    fakes::ResetUsbToken();
    fakes::UsbToken().unlockResult = static_cast<int16_t>(data[1] >> 4) - 2;

    NoWaitClock clock;
    FuzzHost host;
    host.SetClock(&clock);
    host.SelectedSerial = L"0A1B";
    host.answerYes = data[1] & 1;
    host.CompleteUnlockRetries = (data[1] >> 1) & 3;
    {
        CHttpCallback callback(&host);
        host.Callback = &callback;
        const int code = static_cast<int>(data[0] % 12);  // 0 to 11: beyond both ends too
        const std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);
        callback.OnResponse(answer.c_str(), code);
        if (host.busy && fakes::FakeServiceClient::PendingCount() == 0) std::abort();
        host.Callback = nullptr;
    }
    return 0;
}
