// Every outcome of a service request: the answer's envelope is read, the
// code-1 extras are applied, and the routing table says what follows.
#include <ServiceClient.h>

#include <exception>

#include "Envelope.h"
#include "HttpCallback.h"
#include "OperationHost.h"
#include "Routing.h"
#include "foundation/TextConversion.h"

namespace {

// Failures of this operation code are not reported at once; the complete-unlock request is resent,
// at most kCompleteUnlockSends times in all.
constexpr int kCompleteUnlockCode = 9;
constexpr int kCompleteUnlockSends = 3;
// The wait grows with each resend: 0 ms before the first, 5,000 ms before the second, 10,000 ms
// before the third.
constexpr std::chrono::milliseconds kRetryStep{5000};

const wchar_t kUserCancelled[] = L"用户取消操作!";
const wchar_t kTimedOut[] = L"网络连接超时";
const wchar_t kTipCaption[] = L"提示";

std::wstring NetworkErrorLine(int error, const std::wstring& text) {
    return L"网络连接发生错误：" + std::to_wstring(error) + L" - " + text;
}

}  // namespace

// A message of 8,191 units passes whole, while one of 10,000 units is cut to its first 8,191.
std::wstring MessageLine(const std::wstring& message) {
    if (message.size() < kMessageBufferUnits) return message;
    return message.substr(0, kMessageBufferUnits - 1);
}

OperationHost::OperationHost() = default;
OperationHost::~OperationHost() = default;

bool OperationHost::BeginOperation(const wchar_t* progressLine) {
    if (SelectedSerial.empty()) {
        AppendStatusLine(L"请选择签名证书!", Append);
        return false;
    }
    SetControlsEnabled(false);
    AppendStatusLine(progressLine, Append);
    return true;
}

void OperationHost::StartOperationWorker(std::function<void()> work, const wchar_t* failureLine,
                                         int mode) {
    // A window going away starts no more work and says nothing more.
    if (StartWorker(std::move(work)) == WorkerStart::Failed) EndWithLine(failureLine, mode);
}

bool OperationHost::RequestSent(int result) {
    if (result >= 0) return true;
    EndWithLine(NetworkErrorLine(result, L"请求未能发出"), Append);
    return false;
}

bool OperationHost::ApplyGrantExtras(const Envelope& e) {
    // AlertMode is set before the tip question, so every later Alert-mode line of this operation,
    // install included, shows in a box when isAlert is 1; any other value means Append.
    AlertMode = e.isAlert == 1 ? Alert : Append;
    SuccessMessage = e.successMsg;
    if (e.tipShow != 0 && !e.tipMsg.empty() && !AskYesNo(e.tipMsg, kTipCaption)) {
        EndWithLine(kUserCancelled, Append);
        return false;
    }
    return true;
}

void OperationHost::ReportFailure(const std::wstring& message, int operationCode) {
    // For code 9 with resends left, the failure is swallowed because the request has gone out
    // again.
    if (RetryUnlockCompletion(operationCode) == 0) return;
    EndWithLine(MessageLine(message), Append);
}

void OperationHost::OnServiceAnswer(const std::string& utf8Answer, int code) {
    // One catch around the whole answer: whatever it holds, the outcome is
    // reported and the BusyState ends.
    try {
        const Envelope e = ReadEnvelope(utf8Answer, code);
        // An answer that is not a JSON object fails with an empty line, or is resent for code 9.
        if (!e.parsed) return ReportFailure(std::wstring(), code);
        // The extras come before routing, so a refused tip stops the operation before any route
        // runs.
        if (code == 1 && !ApplyGrantExtras(e)) return;
        switch (RouteOf(code, e.result)) {
            case Route::RequestNewCertificate:
                RequestNewCertificate();
                return;
            case Route::StartInstall:
                return StartInstallThread(e.message);
            case Route::FinishUpdate:
                return FinishUpdate();
            case Route::ShowCertInfo:
                ShowCertInfo(e.ansiAnswer.c_str());
                return;
            case Route::Unlock:
                // soPin and userPin are filled only for code 8; for other codes they are empty.
                return UnlockWithAnswer(e.soPin, e.userPin);
            case Route::AppendMessage:
                return EndWithLine(MessageLine(e.message), Append);
            case Route::Failure:
                // Failures pass through ReportFailure so that code 9 can still be resent.
                return ReportFailure(e.message, code);
        }
    } catch (const std::exception& error) {
        EndWithLine(L"处理服务应答失败:" + Utf8ToWideString(error.what()), Append);
    } catch (...) {
        EndWithLine(L"处理服务应答失败!", Append);
    }
}

void OperationHost::OnServiceTimeout(int code) {
    // Timeouts follow the same resend rule as failed answers.
    if (RetryUnlockCompletion(code) == 0) return;
    EndWithLine(kTimedOut, Append);
}

void OperationHost::OnServiceNetworkError(int error, const std::string& ansiText, int code) {
    if (RetryUnlockCompletion(code) == 0) return;
    // A null conversion result is written as the empty text.
    const wchar_t* text = AnsiToWideShared(ansiText.c_str());
    EndWithLine(NetworkErrorLine(error, text ? text : L""), Append);
}

int OperationHost::RetryUnlockCompletion(int code) {
    // The counter is not reset here. With 0 sends so far, code 9 sleeps 0 ms, resends and counts
    // 1; a fourth failure finds 3 and returns 1, so it is reported.
    if (CompleteUnlockRetries >= kCompleteUnlockSends || code != kCompleteUnlockCode) return 1;
    // The sleep blocks the thread that delivered the outcome.
    clock().Sleep(CompleteUnlockRetries * kRetryStep);
    const int sent = MXN_CompleteUnlock(SelectedSerial.c_str(), Callback);
    ++CompleteUnlockRetries;
    // Refused at once: reported now, with no further retry.
    RequestSent(sent);
    return 0;
}
