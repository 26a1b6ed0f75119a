// The operations' side of the main window: the state the operations share and
// the window operations they call. The window derives from it and supplies
// those operations; the operations themselves live in one file each (Query,
// Unlock, Renewal, Install) and the routing of the service's answers in
// Dispatch. Nothing here depends on the widget toolkit.
#pragma once

#include <KeyStore.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "PinKeeper.h"
#include "settings/Settings.h"

class CHttpCallback;
struct Envelope;

// How AppendStatusLine writes its line; any other value behaves as Append.
enum StatusLineMode { Append = 0, ClearFirst = 1, Alert = 2 };

class OperationHost {
public:
    // Installs issued certificate data on the key (the install worker's body).
    using InstallWorker = std::function<void(OperationHost& host, const std::wstring& data)>;
    enum class WorkerStart { Started, Failed, ShuttingDown };

    OperationHost();
    virtual ~OperationHost();
    OperationHost(const OperationHost&) = delete;
    OperationHost& operator=(const OperationHost&) = delete;

    // --- Window operations, callable from any thread ------------------------
    // Writes one line at the very end of the StatusLog (the caller waits).
    virtual void AppendStatusLine(std::wstring text, int mode) = 0;
    // Enters (false) or leaves (true) the BusyState.
    virtual void SetControlsEnabled(bool enable) = 0;
    virtual void RefreshCertificateList() = 0;
    // A Yes/No question with the exclamation icon, owned by the window; true
    // only for Yes (a window going away answers No).
    virtual bool AskYesNo(const std::wstring& text, const std::wstring& caption) = 0;
    // Runs `work` on a detached thread that the window counts as running on
    // it until it returns.
    virtual WorkerStart StartWorker(std::function<void()> work) = 0;
    // Asks the user for the user PIN of `token` (the caller waits); nullopt
    // when they cancel, or when the token's PIN is locked (the window then
    // points to the unlock instead).
    virtual std::optional<std::wstring> AskPin(const CSP_TokenInfo& token, PinPrompt prompt) = 0;

    // --- Outcomes of service requests (the callback hands them on) ----------
    void OnServiceAnswer(const std::string& utf8Answer, int operationCode);
    void OnServiceTimeout(int operationCode);
    void OnServiceNetworkError(int error, const std::string& ansiText, int operationCode);
    // 0: the complete-unlock request has been sent again; 1: the caller
    // reports the failure.
    int RetryUnlockCompletion(int operationCode);

    // --- Operations -----------------------------------------------------
    // Query button, and the display of an accepted query answer (ANSI text).
    void QueryCertInfo();
    int ShowCertInfo(const char* answerText);
    // Unlock button; the unlock on the key with the PINs of an accepted
    // unlock answer (narrow texts).
    void StartUnlock();
    void UnlockOnKey(const char* adminPin, const char* newUserPin);
    // Deciphers the administrator PIN of an accepted unlock answer and
    // unlocks the key with it.
    void UnlockWithAnswer(const std::string& soPinBase64, const std::string& userPin);
    // Renew button: the proof of the key on a worker thread.
    void StartRenewal();
    int RenewalThread();
    // 0: the deferral request is on its way; otherwise the failure was shown.
    int RequestDeferPrivilege(const std::wstring& serial);
    // The certificate's bytes on the key, empty when it holds none.
    std::vector<unsigned char> ReadCertBySerial(const std::wstring& serial);
    // Change button.
    void StartChange();
    // Renewal and change: the certificate request after a grant.
    int RequestNewCertificate();
    // Keeps `text` as InstallData and starts the install worker with it.
    void StartInstallThread(std::wstring text);
    // The install worker's body: the issued certificates onto the key and
    // the report to the service.
    int InstallThread(const std::wstring& data);
    std::wstring LookupKeySerial(const std::wstring& serial);
    int AcceptSignCert(const std::wstring& text);
    int EnrollSignCert(const std::wstring& text);
    // `token`: the token whose PIN the import logs in with; null when it
    // cannot be named, and then the configured PIN is used.
    int ImportEncryptionCert(const std::wstring& oldKeySerial, const std::string& text,
                             const CSP_TokenInfo* token);
    int ReportInstalledCert(const std::string& signText);
    // Removes the certificate with that serial under the provider name.
    void DeleteCert(const std::wstring& serial, const std::wstring& keyname);
    // The service has confirmed the installed certificate.
    void FinishUpdate();

    // Replaces the install worker (tests); an empty one restores
    // InstallThread. Callable from any thread.
    void SetInstallWorker(InstallWorker worker);

    // The token that holds the listed certificate with that serial and its
    // user PIN's state, read from the key store now; nullopt when it cannot say.
    static std::optional<CSP_TokenInfo> TokenOfCert(const std::wstring& serial);

    // The key store's PIN callback: `context` is the OperationHost.
    static int PinCallback(const CSP_TokenInfo* token, wchar_t* pin, int capacity, void* context);
    // The PIN for the key store's login on `token`; 1 when written, 0 refused.
    int SupplyPin(const CSP_TokenInfo* token, wchar_t* pin, int capacity);

    // The clock the operations wait on; tests replace it (not owned).
    valdrin::Clock& clock() const { return *clock_; }
    void SetClock(valdrin::Clock* clock) { clock_ = clock ? clock : &systemClock_; }

    // --- State shared by the operations ----------------------------------
    // Read and written without a lock: the BusyState keeps the user away
    // while an operation runs, and one outcome is handled at a time.
    std::wstring SelectedSerial;
    std::wstring CurrentCaName;
    CaSettings CurrentCaSettings{L"MD5", L"EnterSafe ePass3003 CSP v1.0", L"1.3.6.1.5.5.7.3.2", L"",
                                 kDefaultUKeyDll};
    int ChangeMode = 0;
    int ReinstallFlag = 0;
    std::wstring InstallData;
    int AlertMode = Append;
    std::wstring SuccessMessage;
    int CompleteUnlockRetries = 0;
    // The user PIN each token took in this run.
    PinKeeper Pins;
    // The one callback object, owned by the window.
    CHttpCallback* Callback = nullptr;

protected:
    // Leaves the BusyState.
    void EndBusy() { SetControlsEnabled(true); }
    // The last line of an operation, then the BusyState ends.
    void EndWithLine(std::wstring line, int mode) {
        AppendStatusLine(std::move(line), mode);
        EndBusy();
    }
    // The start every button's operation shares: with no certificate
    // selected, says so and returns false (the controls stay as they are);
    // otherwise enters the BusyState and writes the progress line.
    bool BeginOperation(const wchar_t* progressLine);
    // A request the client refused (negative result) posts no outcome: it is
    // reported as a transport error at once and ends the BusyState. True when
    // the request is on its way.
    bool RequestSent(int result);
    // Starts `work` on a worker counted by the window; a thread that cannot
    // start ends the operation with `failureLine`.
    void StartOperationWorker(std::function<void()> work, const wchar_t* failureLine, int mode);
    // Runs a key store call that may log in; `attempt` returns the key
    // store's error value (0: success). A token that refused the PIN offered
    // is asked again with another one (the user's) while the user offers
    // one, a few times at most: each refusal spends one of the token's tries.
    void WithPin(const std::function<uint32_t()>& attempt);

private:
    // Code-1 extras of an answer; false when the user refused the tip.
    bool ApplyGrantExtras(const Envelope& envelope);
    void ReportFailure(const std::wstring& message, int operationCode);

    valdrin::SystemClock systemClock_;
    valdrin::Clock* clock_ = &systemClock_;
    std::mutex installWorkerMutex_;
    InstallWorker installWorker_;
};

// The longest StatusLog line made of a service message: the message buffer's
// 8,192 units less the terminator.
inline constexpr std::size_t kMessageBufferUnits = 8192;
std::wstring MessageLine(const std::wstring& message);
