// The main window: certificate list, StatusLog, the operation buttons, and the
// state that the operations share.
#pragma once

#include <QDialog>
#include <QIcon>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OperationHost.h"
#include "settings/Settings.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace valdrin {
class UiThreadInvoker;
}

// The local help page to open: valdrinhelp.html beside the executable, else
// the installed one in `dataDir`; when neither exists, the one beside the
// executable, so that the failure line names where help was expected.
std::filesystem::path LocalHelpPage(const std::filesystem::path& exeDir,
                                    const std::filesystem::path& dataDir);

class CValdrinDlg : public QDialog, public OperationHost {
    Q_OBJECT
public:
    // Control ids of the window; Control(id) finds the control.
    enum ControlId {
        IDC_CERT_LIST = 1002,
        IDC_STATUS_LOG = 1001,
        IDC_RENEW = 1004,
        IDC_UNLOCK = 1000,
        IDC_CHANGE = 1003,
        IDC_QUERY = 1005,
        IDC_REFRESH = 1009,
        IDC_HELP = 57670,
        IDC_CANCEL = 2,
        IDC_CONTACT = 1014,
    };
    // Command of the About entry (window commands keep the low four bits free).
    static constexpr unsigned IDM_ABOUTBOX = 0x0010;
    static constexpr unsigned SC_CLOSE = 0xF060;

    using SettingsLoader = std::function<bool(AppSettings&)>;

    // Loads the settings (valdrin.ini beside the executable unless another
    // loader is given) before anything talks to the service.
    explicit CValdrinDlg(SettingsLoader loader = &::LoadSettings, QWidget* parent = nullptr);
    ~CValdrinDlg() override;

    // Runs once when the window is first shown: callback object, certificate
    // list, contact text.
    void OnInitDialog();

    // Writes one line at the very end of the StatusLog; callable from any
    // thread (the caller waits until the line is there).
    void AppendStatusLine(std::wstring text, int mode) override;
    // Enters (false) or leaves (true) the BusyState; callable from any thread.
    void SetControlsEnabled(bool enable) override;
    bool AskYesNo(const std::wstring& text, const std::wstring& caption) override;
    WorkerStart StartWorker(std::function<void()> work) override;
    // The PIN dialog on the window's thread; a locked PIN gets a box that
    // points to the unlock instead.
    std::optional<std::wstring> AskPin(const CSP_TokenInfo& token, PinPrompt prompt) override;

    void RefreshCertificateList() override;
    // Takes the selected item as the selection and, when its token's user
    // PIN is locked, says so and points to the unlock button.
    void SelectCertificate();
    void ShowHelp();
    void OnSysCommand(unsigned id);

    // Copies for worker threads.
    std::wstring GetSelectedSerial() const { return SelectedSerial; }
    std::wstring GetCurrentCaName() const { return CurrentCaName; }
    std::wstring GetCurrentKeyname() const { return CurrentCaSettings.Keyname; }

    QWidget* Control(int id) const;
    QString StatusLogText() const;
    valdrin::UiThreadInvoker* Invoker() const { return invoker_; }

    static QIcon AppIcon();
    static QFont DialogFont();

    // The window's own state (the operations' shared state is in
    // OperationHost); read and written without a lock, the BusyState keeps
    // the user away while an operation runs.
    QIcon WindowIcon;
    wchar_t ServerIp[64] = {};
    int ServerPort = 0;
    std::vector<std::wstring> CaNames;
    std::map<std::wstring, CaSettings> CaSettingsMap;
    std::set<int> ListedCaIndexes;
    std::wstring ContactTips;
    std::wstring HelpUrl;

    // Controls.
    QComboBox* CertList = nullptr;
    QPlainTextEdit* StatusLog = nullptr;
    QPushButton* RenewButton = nullptr;
    QPushButton* RefreshButton = nullptr;
    QPushButton* CancelButton = nullptr;
    QPushButton* UnlockButton = nullptr;
    QPushButton* ChangeButton = nullptr;
    QPushButton* QueryButton = nullptr;
    QPushButton* HelpButton = nullptr;
    QLabel* NoteText = nullptr;
    QLabel* ContactText = nullptr;

    // Refused while the cancel button is disabled, which also covers Escape
    // and the window's close: the program must not end under an operation.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void CreateControls();
    void LoadSettings(const SettingsLoader& loader);
    // tip: the item's tooltip (its token and PIN state), none when empty.
    void AddSortedItem(const QString& item, int caIndex, const QString& tip);
    // SelectedSerial and the current CA from the selected item; its index,
    // -1 when nothing is selected.
    int TakeSelection();
    // The selected item's token, read now: its tooltip, and a line when its
    // user PIN is locked.
    void ReportSelectedToken(int index);

    // Counts a call from another thread (or the install worker) while it runs
    // on this window; the destructor waits until none is left, so that a
    // worker released by the shutdown never goes on over freed members.
    class CallScope;

    valdrin::UiThreadInvoker* invoker_ = nullptr;
    bool initialised_ = false;
    bool pinCallbackSet_ = false;
    mutable std::mutex callsMutex_;
    mutable std::condition_variable callsDone_;
    mutable int callsInFlight_ = 0;
};
