#include "ValdrinDlg.h"

#include <KeyStore.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "AboutDlg.h"
#include "DialogUnits.h"
#include "HttpCallback.h"
#include "MessageBox.h"
#include "PinDialog.h"
#include "Shell.h"
#include "UiThread.h"

namespace {

constexpr int kCertListCapacity = 8192;
const wchar_t kListSeparator[] = L"&&&";
const wchar_t kListFailed[] = L"获取证书列表失败，请确定已经插入KEY，或者KEY驱动正常";
const wchar_t kListReady[] = L"获取证书列表成功，请选择证书后继续其他操作.";
const wchar_t kHelpTarget[] = L"帮助地址:";
const wchar_t kPinLocked[] = L"所选证书所在KEY的用户PIN码已锁定，请点击\"解锁\"按钮解锁.";

// The serial of a list item: the text after its first "||", else the item
// without its first character.
std::wstring SerialOfItem(const std::wstring& item) {
    const size_t p = item.find(L"||");
    if (p != std::wstring::npos) return item.substr(p + 2);
    return item.empty() ? std::wstring() : item.substr(1);
}

// Tooltip of a list item: which token holds it and what its user PIN says.
QString TokenTip(const std::optional<CSP_TokenInfo>& info) {
    if (!info) return QString();
    const uint32_t f = info->pinFlags;
    QString state = (f & CSP_PIN_LOCKED)      ? QStringLiteral("已锁定")
                    : (f & CSP_PIN_FINAL_TRY) ? QStringLiteral("仅剩最后一次尝试机会")
                    : (f & CSP_PIN_COUNT_LOW) ? QStringLiteral("剩余尝试次数不多")
                                              : QStringLiteral("正常");
    if ((f & CSP_PIN_TO_BE_CHANGED) && !(f & CSP_PIN_LOCKED)) state += QStringLiteral("，需要修改");
    return QStringLiteral("令牌: %1 (%2)\n用户PIN码: %3")
        .arg(QString::fromWCharArray(info->label), QString::fromWCharArray(info->model), state);
}

QString Q(const std::wstring& text) {
    return QString::fromStdWString(text);
}

}  // namespace

class CValdrinDlg::CallScope {
public:
    explicit CallScope(const CValdrinDlg* window) : window_(window) {
        std::lock_guard guard(window_->callsMutex_);
        ++window_->callsInFlight_;
    }
    ~CallScope() {
        std::lock_guard guard(window_->callsMutex_);
        if (--window_->callsInFlight_ == 0) window_->callsDone_.notify_all();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    const CValdrinDlg* const window_;
};

QIcon CValdrinDlg::AppIcon() {
    return QIcon(QStringLiteral(":/valdrin/valdrin.png"));
}

QFont CValdrinDlg::DialogFont() {
    // The dialog font: the desktop's default face at 9 points.
    QFont font = QApplication::font();
    font.setPointSize(9);
    return font;
}

CValdrinDlg::CValdrinDlg(SettingsLoader loader, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    invoker_ = new valdrin::UiThreadInvoker(this);
    WindowIcon = AppIcon();
    CreateControls();
    LoadSettings(loader);
}

CValdrinDlg::~CValdrinDlg() {
    // Workers still reporting are released instead of waiting for a window
    // that no longer runs its event loop.
    invoker_->Shutdown();
    // A retry waiting to resend the unlock report stops waiting.
    clock().Interrupt();
    {
        // Before the callback goes: a worker still running may hand it a request.
        std::unique_lock lock(callsMutex_);
        callsDone_.wait(lock, [this] { return callsInFlight_ == 0; });
    }
    if (pinCallbackSet_) CSP_SetPinCallback(nullptr, nullptr);
    delete Callback;
    Callback = nullptr;
}

void CValdrinDlg::reject() {
    if (!CancelButton->isEnabled()) {
        QApplication::beep();
        return;
    }
    QDialog::reject();
}

void CValdrinDlg::LoadSettings(const SettingsLoader& loader) {
    AppSettings settings;
    if (loader) loader(settings);
    static_assert(sizeof(ServerIp) == sizeof(settings.ServerIp));
    std::memcpy(ServerIp, settings.ServerIp, sizeof(ServerIp));
    ServerIp[std::size(ServerIp) - 1] = L'\0';
    ServerPort = settings.ServerPort;
    CaNames = std::move(settings.CaNames);
    CaSettingsMap = std::move(settings.CaSettingsMap);
    ContactTips = std::move(settings.ContactTips);
    HelpUrl = std::move(settings.HelpUrl);
}

void CValdrinDlg::CreateControls() {
    setWindowTitle(QStringLiteral("Sorvane证书工具V1.0"));
    setFont(DialogFont());
    const valdrin::DialogUnits du(font());
    setFixedSize(du.X(303), du.Y(201));

    CertList = new QComboBox(this);
    {
        // The template's height is the dropped-down list; the closed box keeps
        // its natural height.
        QRect rect = du.Rect(7, 7, 227, 93);
        const int closed = std::min(CertList->sizeHint().height(), du.Y(14));
        CertList->setGeometry(rect.x(), rect.y(), rect.width(), closed);
        const int itemHeight = std::max(1, CertList->fontMetrics().height());
        CertList->setMaxVisibleItems(std::max(1, (rect.height() - closed) / itemHeight));
    }

    StatusLog = new QPlainTextEdit(this);
    StatusLog->setGeometry(du.Rect(7, 26, 226, 133));
    StatusLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    StatusLog->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Lines written by the program cannot be undone by the user.
    StatusLog->setUndoRedoEnabled(false);

    auto button = [&](const char* caption, int x, int y, int w, int h) {
        auto* b = new QPushButton(QString::fromUtf8(caption), this);
        b->setGeometry(du.Rect(x, y, w, h));
        // No default button: Enter must not start an operation.
        b->setAutoDefault(false);
        b->setDefault(false);
        return b;
    };
    RenewButton = button("延期", 242, 7, 54, 14);
    UnlockButton = button("解锁", 243, 31, 53, 14);
    ChangeButton = button("变更", 243, 56, 53, 14);
    QueryButton = button("查询", 243, 81, 53, 14);
    RefreshButton = button("刷新", 242, 106, 54, 14);
    HelpButton = button("帮助", 241, 153, 55, 14);
    CancelButton = button("取消", 241, 176, 55, 14);

    NoteText = new QLabel(
        QStringLiteral("备注:在证书延期过程中,请按照工具的提示做相应的操作,中途请勿插拔KEY."),
        this);
    NoteText->setGeometry(du.Rect(7, 173, 232, 13));
    NoteText->setWordWrap(true);
    NoteText->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    ContactText = new QLabel(Q(kDefaultContactTips), this);
    ContactText->setGeometry(du.Rect(7, 186, 229, 8));
    ContactText->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const std::pair<QWidget*, int> ids[] = {
        {CertList, IDC_CERT_LIST},    {StatusLog, IDC_STATUS_LOG}, {RenewButton, IDC_RENEW},
        {UnlockButton, IDC_UNLOCK},   {ChangeButton, IDC_CHANGE},  {QueryButton, IDC_QUERY},
        {RefreshButton, IDC_REFRESH}, {HelpButton, IDC_HELP},      {CancelButton, IDC_CANCEL},
        {ContactText, IDC_CONTACT}};
    for (auto [widget, id] : ids) {
        widget->setObjectName(QStringLiteral("ctl%1").arg(id));
        widget->setProperty("controlId", id);
    }
    NoteText->setObjectName(QStringLiteral("note"));

    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // The user's refresh reads the tokens afresh from the modules (tokens
    // plugged in, objects other programs changed); the start-up listing is
    // fresh anyway.
    connect(RefreshButton, &QPushButton::clicked, this, [this] {
        CSP_Refresh();
        RefreshCertificateList();
    });
    connect(RenewButton, &QPushButton::clicked, this, [this] { StartRenewal(); });
    connect(ChangeButton, &QPushButton::clicked, this, [this] { StartChange(); });
    connect(UnlockButton, &QPushButton::clicked, this, [this] { StartUnlock(); });
    connect(QueryButton, &QPushButton::clicked, this, [this] { QueryCertInfo(); });
    connect(HelpButton, &QPushButton::clicked, this, [this] { ShowHelp(); });
    // User selections only, as the list's own change notification; selecting
    // from the program calls SelectCertificate itself.
    connect(CertList, qOverload<int>(&QComboBox::activated), this, [this] { SelectCertificate(); });

    // Linux gives an application no system menu: About lives in the window's
    // context menu and on a shortcut.
    auto* about = new QAction(QStringLiteral("关于"), this);
    about->setObjectName(QStringLiteral("aboutAction"));
    about->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+A")));
    about->setShortcutContext(Qt::WindowShortcut);
    connect(about, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
    addAction(about);
    // The log fills most of the window: its own edit menu offers About too.
    StatusLog->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(StatusLog, &QWidget::customContextMenuRequested, this, [this, about](const QPoint& at) {
        std::unique_ptr<QMenu> menu(StatusLog->createStandardContextMenu());
        menu->addSeparator();
        menu->addAction(about);
        menu->exec(StatusLog->viewport()->mapToGlobal(at));
    });
}

QWidget* CValdrinDlg::Control(int id) const {
    for (QWidget* child : findChildren<QWidget*>()) {
        const QVariant controlId = child->property("controlId");
        if (controlId.isValid() && controlId.toInt() == id) return child;
    }
    return nullptr;
}

QString CValdrinDlg::StatusLogText() const {
    CallScope scope(this);
    QString text;
    invoker_->Run([&] { text = StatusLog->toPlainText(); });
    return text;
}

void CValdrinDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
}

void CValdrinDlg::OnInitDialog() {
    ReinstallFlag = 0;
    setWindowIcon(WindowIcon);
    if (!Callback) Callback = new CHttpCallback(this);
    // The key store asks this window for every login's PIN.
    CSP_SetPinCallback(&OperationHost::PinCallback, static_cast<OperationHost*>(this));
    pinCallbackSet_ = true;
    RefreshCertificateList();
    ContactText->setText(Q(ContactTips));
}

void CValdrinDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    for (QAction* action : actions()) menu.addAction(action);
    menu.exec(event->globalPos());
}

void CValdrinDlg::OnSysCommand(unsigned id) {
    switch (id & 0xFFF0) {
        case IDM_ABOUTBOX: {
            CAboutDlg about;
            about.exec();
            break;
        }
        case SC_CLOSE:
            reject();
            break;
        default:
            break;
    }
}

void CValdrinDlg::AppendStatusLine(std::wstring text, int mode) {
    CallScope scope(this);
    invoker_->Run([this, text = Q(text) + QStringLiteral("\r\n"), mode] {
        if (mode == ClearFirst) StatusLog->clear();
        if (mode == Alert) {
            // The box comes first: the line appears once it has been closed.
            QString shown = text;
            shown.chop(2);
            valdrin::MessageBox::Information(this, shown, QStringLiteral("提示"));
        }
        // Always at the very end, wherever the user left the caret.
        QTextCursor cursor = StatusLog->textCursor();
        cursor.movePosition(QTextCursor::End);
        StatusLog->setTextCursor(cursor);
        StatusLog->ensureCursorVisible();
        StatusLog->insertPlainText(text);
        StatusLog->ensureCursorVisible();
    });
}

void CValdrinDlg::SetControlsEnabled(bool enable) {
    CallScope scope(this);
    invoker_->Run([this, enable] {
        QWidget* const order[] = {RenewButton,  RefreshButton, CancelButton, CertList,
                                  UnlockButton, ChangeButton,  QueryButton};
        for (QWidget* control : order) control->setEnabled(enable);
    });
}

bool CValdrinDlg::AskYesNo(const std::wstring& text, const std::wstring& caption) {
    CallScope scope(this);
    bool yes = false;
    invoker_->Run([&] {
        yes = valdrin::MessageBox::ExclamationQuestion(this, Q(text), Q(caption)) ==
              valdrin::MessageBox::Yes;
    });
    return yes;
}

OperationHost::WorkerStart CValdrinDlg::StartWorker(std::function<void()> work) {
    // A window going away starts no more work on itself.
    if (invoker_->IsShutDown()) return WorkerStart::ShuttingDown;
    try {
        // The worker counts as a call on the window for as long as it runs.
        auto running = std::make_shared<CallScope>(this);
        std::thread([work = std::move(work), running]() mutable {
            work();
            running.reset();
        }).detach();
        return WorkerStart::Started;
    } catch (const std::system_error&) {
        return WorkerStart::Failed;
    }
}

std::optional<std::wstring> CValdrinDlg::AskPin(const CSP_TokenInfo& token, PinPrompt prompt) {
    CallScope scope(this);
    if (invoker_->IsShutDown()) return std::nullopt;
    const QString name =
        QStringLiteral("KEY「%1」(%2)")
            .arg(QString::fromWCharArray(token.label), QString::fromWCharArray(token.model));
    const uint32_t flags = token.pinFlags;
    std::optional<QString> typed;
    invoker_->Run([&] {
        if (flags & CSP_PIN_LOCKED) {
            valdrin::MessageBox::Information(
                this, name + QStringLiteral("的用户PIN码已锁定，请点击\"解锁\"按钮解锁."),
                QStringLiteral("提示"));
            return;
        }
        QString notice;
        if (prompt == PinPrompt::Refused) notice = QStringLiteral("PIN码错误,请重新输入.");
        if (flags & CSP_PIN_FINAL_TRY)
            notice += QStringLiteral("仅剩最后一次尝试机会,再次输错将锁定KEY!");
        else if (flags & CSP_PIN_COUNT_LOW)
            notice += QStringLiteral("PIN码剩余尝试次数不多.");
        typed = valdrin::PinDialog::Ask(this, {QStringLiteral("输入PIN码"), name, notice});
    });
    if (!typed) return std::nullopt;
    std::wstring pin = typed->toStdWString();
    // Overwrite the Qt copy before it is released.
    typed->fill(QChar(u'\0'));
    return pin;
}

void CValdrinDlg::AddSortedItem(const QString& item, int caIndex, const QString& tip) {
    // A sorted list orders by the whole item text, case-insensitively; an item
    // equal to earlier ones goes after them.
    int pos = 0;
    const int count = CertList->count();
    while (pos < count && QString::compare(CertList->itemText(pos), item, Qt::CaseInsensitive) <= 0)
        ++pos;
    CertList->insertItem(pos, item, caIndex);
    if (!tip.isEmpty()) CertList->setItemData(pos, tip, Qt::ToolTipRole);
}

void CValdrinDlg::RefreshCertificateList() {
    CallScope scope(this);
    invoker_->Run([this] { CertList->clear(); });
    ListedCaIndexes.clear();

    for (int i = 0; i < static_cast<int>(CaNames.size()); ++i) {
        if (invoker_->IsShutDown()) return;
        // A key can hold more certificates than the usual buffer takes: a list
        // that does not fit is asked for again in a buffer twice as large, up
        // to a bound no real key reaches. Each buffer is cleared and
        // terminated by us: a list that fills it, or a library that reports
        // success without writing, cannot run past it.
        constexpr int kCapacityLimit = kCertListCapacity * 1024;  // 8 Mi characters
        int capacity = kCertListCapacity;
        std::vector<wchar_t> buffer;
        int listed = 0;
        for (;;) {
            buffer.assign(capacity, L'\0');
            listed = CSP_GetMyCertList(CaNames[i].c_str(), buffer.data(), capacity);
            if (listed != 0 || capacity >= kCapacityLimit ||
                CSP_GetLastError() != CSP_E_BUFFER_TOO_SMALL)
                break;
            capacity = std::min(capacity * 2, kCapacityLimit);
        }
        if (listed == 0) continue;
        buffer[capacity - 1] = L'\0';
        ListedCaIndexes.insert(i);

        QStringList items, tips;
        std::wstring rest = buffer.data();
        while (!rest.empty()) {
            std::wstring item;
            rest = SplitHead(rest, item, kListSeparator);
            items.push_back(Q(item));
            tips.push_back(TokenTip(OperationHost::TokenOfCert(SerialOfItem(item))));
        }
        invoker_->Run([this, items, tips, i] {
            for (qsizetype k = 0; k < items.size(); ++k) AddSortedItem(items[k], i, tips[k]);
        });
    }

    int count = 0;
    invoker_->Run([&] { count = CertList->count(); });
    if (count == 0) {
        AppendStatusLine(kListFailed, Append);
        invoker_->Run([this] { RenewButton->setEnabled(false); });
        return;
    }
    invoker_->Run([this] { CertList->setCurrentIndex(0); });
    const int selected = TakeSelection();
    invoker_->Run([this] { RenewButton->setEnabled(true); });
    AppendStatusLine(kListReady, ClearFirst);
    // After the line that clears the log, so that a locked PIN stays in view.
    ReportSelectedToken(selected);
}

void CValdrinDlg::SelectCertificate() {
    CallScope scope(this);
    ReportSelectedToken(TakeSelection());
}

void CValdrinDlg::ReportSelectedToken(int index) {
    if (index < 0) return;
    CallScope scope(this);
    // Read now: the PIN may have been locked since the list was filled.
    const std::optional<CSP_TokenInfo> info = TokenOfCert(SelectedSerial);
    if (!info) return;
    const QString tip = TokenTip(info);
    invoker_->Run([&] {
        if (index < CertList->count()) CertList->setItemData(index, tip, Qt::ToolTipRole);
    });
    if (info->pinFlags & CSP_PIN_LOCKED) AppendStatusLine(kPinLocked, Append);
}

int CValdrinDlg::TakeSelection() {
    CallScope scope(this);
    int index = -1;
    int caIndex = -1;
    QString text;
    invoker_->Run([&] {
        index = CertList->currentIndex();
        if (index < 0) return;
        text = CertList->itemText(index);
        bool ok = false;
        caIndex = CertList->itemData(index).toInt(&ok);
        if (!ok) caIndex = -1;
    });
    if (index < 0) return -1;

    SelectedSerial = SerialOfItem(text.toStdWString());

    // The CA whose list held the selected item becomes current.
    if (caIndex < 0 || caIndex >= static_cast<int>(CaNames.size())) return index;
    CurrentCaName = CaNames[caIndex];
    auto record = CaSettingsMap.find(CurrentCaName);
    if (record != CaSettingsMap.end()) CurrentCaSettings = record->second;
    return index;
}

std::filesystem::path LocalHelpPage(const std::filesystem::path& exeDir,
                                    const std::filesystem::path& dataDir) {
    const std::filesystem::path beside = exeDir / "valdrinhelp.html";
    std::error_code ec;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
    // An installed program's folder is not writable: the package puts the
    // page in its data folder.
    const std::filesystem::path installed = dataDir / "valdrinhelp.html";
    if (!dataDir.empty() && std::filesystem::is_regular_file(installed, ec)) return installed;
    return beside;
}

void CValdrinDlg::ShowHelp() {
    std::wstring target;
    if (!HelpUrl.empty())
        target = HelpUrl;
    else
        // Beside the executable (found the same way as valdrin.ini), else
        // where the package installs it.
        target = LocalHelpPage(ExecutableDirectory(), VALDRIN_DATA_DIR).wstring();
    if (!valdrin::Shell::Open(Q(target))) AppendStatusLine(kHelpTarget + target, Append);
}
