// The main window as a whole: start-up, layout, closing, help and About.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <future>
#include <thread>

#include "AboutDlg.h"
#include "AppFixture.h"
#include "DialogUnits.h"
#include "HttpCallback.h"

namespace {

// Every test here uses the fixture's dialog slot, its fake key store and service client, and its
// record of opened URLs; the fixture's own code is not shown in this file.
class WindowTest : public AppFixture {};

// Checks that constructing the window loads settings once, and that the certificate listing, the
// callback and the contact text appear only on the first show.
TEST_F(WindowTest, StartUpLoadsSettingsOnceAndInitialisesOnShow) {
    int loads = 0;
    AppSettings settings = Settings({L"RUVA"});
    settings.HelpUrl = L"http://127.0.0.1:9/help";
    fakes::KeyStore().certLists = {{L"RUVA", L"a||01"}};
    // The loader counts its calls and copies the prepared settings into the window's output,
    // returning true.
    dialog = std::make_unique<CValdrinDlg>([&](AppSettings& out) {
        ++loads;
        out = settings;
        return true;
    });
    CValdrinDlg& dlg = *dialog;
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(std::wstring(dlg.ServerIp), L"127.0.0.1");
    EXPECT_EQ(dlg.ServerPort, 8080);
    EXPECT_EQ(dlg.CaNames, std::vector<std::wstring>{L"RUVA"});
    EXPECT_EQ(dlg.HelpUrl, L"http://127.0.0.1:9/help");
    // Nothing of the window's initialisation has happened yet.
    EXPECT_EQ(dlg.Callback, nullptr);
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_GetMyCertList"), 0u);
    EXPECT_EQ(dlg.SelectedSerial, L"");
    EXPECT_EQ(dlg.ChangeMode, 0);
    EXPECT_EQ(dlg.AlertMode, Append);
    EXPECT_EQ(dlg.CompleteUnlockRetries, 0);
    EXPECT_EQ(dlg.CurrentCaSettings.UKeyDLL, L"ZJCAePassP11v211.dll");
    EXPECT_EQ(dlg.CurrentCaSettings.OID, L"1.3.6.1.5.5.7.3.2");

    // A non-zero value is set before the first show so that the reset to 0 at show time can be
    // seen.
    dlg.ReinstallFlag = 7;
    dlg.show();
    ASSERT_NE(dlg.Callback, nullptr);
    EXPECT_EQ(dlg.Callback->Owner(), &dlg);
    EXPECT_EQ(dlg.ReinstallFlag, 0);
    EXPECT_EQ(dlg.ContactText->text(), QStringLiteral("联系电话 123"));
    // The fake key store's single entry is listed at show, and its serial "01" becomes the
    // selection.
    EXPECT_EQ(dlg.SelectedSerial, L"01");
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_GetMyCertList"), 1u);

    // Shown again: not initialised twice, the same callback object stays.
    CHttpCallback* callback = dlg.Callback;
    // Hiding and showing again must not repeat the initialisation: the callback pointer and the
    // listing count stay the same.
    dlg.hide();
    dlg.show();
    EXPECT_EQ(dlg.Callback, callback);
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_GetMyCertList"), 1u);
}

// With no loader given, the window reads settings through its default path, and that path passes
// the server address to the service client exactly once.
TEST_F(WindowTest, DefaultLoaderHandsTheAddressToTheServiceClient) {
    dialog = std::make_unique<CValdrinDlg>();
    auto calls = fakes::FakeServiceClient::Log().CallsOf("MXN_SetServerHost");
    ASSERT_EQ(calls.size(), 1u);
    // The real lookup: a valdrin.ini of this machine's user may choose https.
    const std::string& host = calls[0].args[0];
    // A call of rfind with position 0 can only match at index 0, so each test is a starts-with
    // check.
    EXPECT_TRUE(host.rfind("http://", 0) == 0 || host.rfind("https://", 0) == 0) << host;
}

// Every expected geometry is given in template units and converted to pixels through DialogUnits
// for the dialog's current font, so the checks hold for any default font size.
TEST_F(WindowTest, ControlsSitWhereTheTemplatePutsThem) {
    CValdrinDlg& dlg = MakeDialog(Settings({}));
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Sorvane证书工具V1.0"));
    EXPECT_FALSE(dlg.windowIcon().isNull());
    const valdrin::DialogUnits du(dlg.font());
    EXPECT_EQ(dlg.size(), QSize(du.X(303), du.Y(201)));

    struct Expected {
        int id;
        const char* caption;
        QRect units;
    };
    // Each entry gives a control id, its caption and its template rectangle, in the order x, y,
    // width, height.
    const Expected buttons[] = {
        {1004, "延期", {242, 7, 54, 14}},   {1000, "解锁", {243, 31, 53, 14}},
        {1003, "变更", {243, 56, 53, 14}},  {1005, "查询", {243, 81, 53, 14}},
        {1009, "刷新", {242, 106, 54, 14}}, {57670, "帮助", {241, 153, 55, 14}},
        {2, "取消", {241, 176, 55, 14}},
    };
    for (const Expected& e : buttons) {
        SCOPED_TRACE(e.id);
        // The cast yields null if the id is missing or the control is not a push button, and the
        // ASSERT then stops this iteration.
        auto* button = qobject_cast<QPushButton*>(dlg.Control(e.id));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), QString::fromUtf8(e.caption));
        EXPECT_EQ(button->geometry(),
                  du.Rect(e.units.x(), e.units.y(), e.units.width(), e.units.height()));
        // No default button: Enter starts nothing.
        EXPECT_FALSE(button->isDefault());
        EXPECT_FALSE(button->autoDefault());
    }
    // The status log is editable, not read-only.
    EXPECT_EQ(dlg.Control(1001)->geometry(), du.Rect(7, 26, 226, 133));
    EXPECT_FALSE(dlg.StatusLog->isReadOnly());
    // Only the position and width of control 1002 are compared; its height is left unchecked.
    EXPECT_EQ(dlg.Control(1002)->geometry().topLeft(), du.Rect(7, 7, 227, 93).topLeft());
    EXPECT_EQ(dlg.Control(1002)->width(), du.X(227));
    EXPECT_EQ(dlg.Control(1014)->geometry(), du.Rect(7, 186, 229, 8));
    EXPECT_EQ(
        dlg.NoteText->text(),
        QStringLiteral("备注:在证书延期过程中,请按照工具的提示做相应的操作,中途请勿插拔KEY."));
    EXPECT_EQ(dlg.NoteText->geometry(), du.Rect(7, 173, 232, 13));

    // Twice the font, twice the window.
    QFont big = dlg.font();
    big.setPointSize(18);
    const valdrin::DialogUnits du2(big);
    // The check asks for more than one and a half times the width, using integer arithmetic. For
    // example, if du.X(303) is 455, du2.X(303) must exceed 682.
    EXPECT_GT(du2.X(303), du.X(303) * 3 / 2);
}

TEST_F(WindowTest, CancelAndCloseEndTheWindow) {
    // Cases 0, 1 and 2 end the window through the Cancel button, close() and the close system
    // command.
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        CValdrinDlg& dlg = MakeDialog(Settings({}));
        // exec() blocks in its own event loop, so the zero-delay timer runs the closing action
        // from inside that loop.
        QTimer::singleShot(0, &dlg, [&] {
            if (way == 0) QTest::mouseClick(dlg.CancelButton, Qt::LeftButton);
            if (way == 1) dlg.close();
            if (way == 2) dlg.OnSysCommand(CValdrinDlg::SC_CLOSE);
        });
        EXPECT_EQ(dlg.exec(), QDialog::Rejected);
        EXPECT_FALSE(dlg.isVisible());
    }
}

TEST_F(WindowTest, WindowStaysOpenWhileBusy) {
    // With the cancel button disabled, Escape and the window's close do
    // nothing: closing would end the process under a running operation.
    CValdrinDlg& dlg = MakeDialog(Settings({}));
    dlg.SetControlsEnabled(false);
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_TRUE(dlg.isVisible());
    // close() returns false when the close is refused.
    EXPECT_FALSE(dlg.close());
    dlg.OnSysCommand(CValdrinDlg::SC_CLOSE);
    EXPECT_TRUE(dlg.isVisible());

    // Once the controls are enabled again, Escape closes the window as usual.
    dlg.SetControlsEnabled(true);
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_FALSE(dlg.isVisible());
}

TEST_F(WindowTest, EnterDoesNotPressAnyButton) {
    fakes::KeyStore().certLists = {{L"RUVA", L"a||01"}};
    CValdrinDlg& dlg = MakeDialog(Settings({L"RUVA"}));
    dlg.RefreshButton->setFocus();
    QTest::keyClick(&dlg, Qt::Key_Return);
    EXPECT_TRUE(dlg.isVisible());
    // The single listing is the one made at show time; if Enter had pressed Refresh, the count
    // would be 2.
    EXPECT_EQ(fakes::KeyStoreLog().Count("CSP_GetMyCertList"), 1u);
}

TEST_F(WindowTest, DestroyingTheWindowDetachesItsCallback) {
    CValdrinDlg& dlg = MakeDialog(Settings({}));
    // This leaves one request pending at the fake client, holding the window's callback.
    MXN_GetCertInfo(L"01", dlg.Callback);
    ASSERT_EQ(fakes::FakeServiceClient::PendingCount(), 1u);
    dialog.reset();
    // The callback object is gone from the client: nothing is left to answer.
    EXPECT_EQ(fakes::FakeServiceClient::PendingCount(), 0u);
    // Delivering an answer finds no pending request, so Deliver returns false.
    EXPECT_FALSE(fakes::FakeServiceClient::Deliver(4, fakes::Outcome::Answer("{}")));
}

TEST_F(WindowTest, InstallThreadRunsTheWindowsWorkerOnItsOwnThreadWithTheData) {
    CValdrinDlg& dlg = MakeDialog(Settings({}), false);
    // Without a worker of its own the window's install runs on the data kept:
    // no comma, so "earlier" is the encryption text, which cannot be decoded.
    dlg.SetControlsEnabled(false);
    // Without a worker installed, the install runs on the stored data and fails. The test waits
    // for the Cancel button to come back, which marks the end of the operation, and then reads the
    // last log line.
    dlg.StartInstallThread(L"earlier");
    EXPECT_EQ(dlg.InstallData, L"earlier");
    QTRY_VERIFY(dlg.CancelButton->isEnabled());
    EXPECT_TRUE(dlg.StatusLogText().endsWith(QStringLiteral("加密证书导入失败:9\n")));

    struct Run {
        OperationHost* window;
        std::wstring data;
        std::thread::id thread;
    };
    // Shared: the detached worker may still be leaving set_value when the test ends.
    auto ran = std::make_shared<std::promise<Run>>();
    // The worker records the window it was given, the data and its own thread id, then fulfils the
    // promise.
    dlg.SetInstallWorker([ran](OperationHost& window, const std::wstring& data) {
        ran->set_value({&window, data, std::this_thread::get_id()});
    });
    dlg.StartInstallThread(L"签名证书,加密证书");
    auto done = ran->get_future();
    // The wait is bounded at ten seconds, so a worker that never runs fails the test instead of
    // hanging it.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const Run run = done.get();
    EXPECT_EQ(run.window, static_cast<OperationHost*>(&dlg));
    EXPECT_EQ(run.data, L"签名证书,加密证书");
    // A different thread id shows that the worker ran off the test thread.
    EXPECT_NE(run.thread, std::this_thread::get_id());
}

// Runs `check` on the About box once it is up, then closes it with its OK button.
void OnAboutBox(QWidget* owner, std::function<void(CAboutDlg*)> check, bool* seen) {
    // OnSysCommand and trigger block inside the About box's modal loop. This zero-delay timer
    // therefore reschedules itself until the active modal widget is a CAboutDlg, then checks it
    // and clicks OK so the blocking call can return.
    QTimer::singleShot(0, owner, [=] {
        auto* about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
        if (!about) {
            OnAboutBox(owner, check, seen);
            return;
        }
        *seen = true;
        check(about);
        QTest::mouseClick(about->OkButton(), Qt::LeftButton);
    });
}

TEST_F(WindowTest, AboutFromSystemCommandsAndTheContextMenuAction) {
    CValdrinDlg& dlg = MakeDialog(Settings({}));
    // Each of these three command values must open the About box once.
    for (unsigned command : {16u, 17u, 31u}) {
        SCOPED_TRACE(command);
        bool seen = false;
        OnAboutBox(
            &dlg,
            [](CAboutDlg* about) {
                EXPECT_EQ(about->windowTitle(), QStringLiteral("关于"));
                EXPECT_EQ(about->OkButton()->text(), QStringLiteral("确定"));
                EXPECT_TRUE(about->OkButton()->isDefault());
                EXPECT_FALSE(about->IconLabel()->pixmap().isNull());
                const valdrin::DialogUnits du(about->font());
                EXPECT_EQ(about->OkButton()->geometry(), du.Rect(113, 41, 50, 14));
                EXPECT_EQ(about->size(), QSize(du.X(170), du.Y(62)));
            },
            &seen);
        dlg.OnSysCommand(command);
        EXPECT_TRUE(seen);
    }
    // Other commands open nothing and leave the window alone.
    dlg.OnSysCommand(32);
    dlg.OnSysCommand(0xF020 + 1);
    EXPECT_TRUE(dlg.isVisible());

    // The About action is found by object name and must be among the window's own actions, which
    // is what makes its shortcut reach the window.
    auto* action = dlg.findChild<QAction*>(QStringLiteral("aboutAction"));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), QStringLiteral("关于"));
    EXPECT_FALSE(action->shortcut().isEmpty());
    EXPECT_TRUE(dlg.actions().contains(action));
    bool seen = false;
    OnAboutBox(
        &dlg, [](CAboutDlg*) {}, &seen);
    action->trigger();
    EXPECT_TRUE(seen);

    // From the keyboard, wherever the focus is (the log is an editor with
    // key bindings of its own).
    for (QWidget* focus :
         {static_cast<QWidget*>(dlg.RefreshButton), static_cast<QWidget*>(dlg.StatusLog),
          static_cast<QWidget*>(dlg.CertList)}) {
        SCOPED_TRACE(focus->objectName().toStdString());
        // The shortcut is delivered only to the active window, so activation is awaited before
        // each key sequence is sent.
        dlg.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
        focus->setFocus();
        seen = false;
        OnAboutBox(
            &dlg, [](CAboutDlg*) {}, &seen);
        // The sequence is sent to the focused widget itself, so the editor's own key bindings get
        // the first chance to take it.
        QTest::keySequence(focus, action->shortcut());
        EXPECT_TRUE(seen);
    }
}

// Each case sets the configured help address, whether the fixture's opener succeeds, and the URL
// the opener must receive.
struct HelpCase {
    const char* name;
    std::wstring helpUrl;
    bool opens;
    QString expectedUrl;  // empty: the help file beside the executable
};

TEST_F(WindowTest, HelpOpensTheConfiguredTargetOrReportsIt) {
    const QString local = QCoreApplication::applicationDirPath() + "/valdrinhelp.html";
    const HelpCase cases[] = {
        {"local file opens", L"", true, {}},
        {"local file fails", L"", false, {}},
        {"web address", L"https://127.0.0.1:8443/help?a=1", true,
         "https://127.0.0.1:8443/help?a=1"},
        {"web address fails", L"https://127.0.0.1:8443/help", false, "https://127.0.0.1:8443/help"},
        {"file path", L"/tmp/帮助.html", true, "file:///tmp/帮助.html"},
    };
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppSettings settings = Settings({});
        settings.HelpUrl = c.helpUrl;
        CValdrinDlg& dlg = MakeDialog(settings);
        dlg.SetControlsEnabled(false);  // help stays available during an operation
        // opened collects every URL handed to the opener, and openSucceeds decides what the opener
        // returns.
        opened.clear();
        openSucceeds = c.opens;
        const QString before = dlg.StatusLog->toPlainText();

        QTest::mouseClick(dlg.HelpButton, Qt::LeftButton);

        ASSERT_EQ(opened.size(), 1u);
        const QUrl expected =
            c.expectedUrl.isEmpty() ? QUrl::fromLocalFile(local) : QUrl(c.expectedUrl);
        EXPECT_EQ(opened[0], expected);
        // On failure, the log names the configured text, or the local path when none is
        // configured, not the URL derived from it.
        const QString target = c.helpUrl.empty() ? local : QString::fromStdWString(c.helpUrl);
        EXPECT_EQ(dlg.StatusLog->toPlainText(),
                  c.opens ? before : before + QStringLiteral("帮助地址:") + target + "\n");
        // No message box appears in any case, whether the open succeeds or fails.
        EXPECT_TRUE(Boxes().empty());
    }
}

TEST(Shell, MissingLocalFileIsAFailureWithoutLaunching) {
    // With the opener cleared, Open's result for these arguments depends only on the checks Shell
    // makes itself.
    valdrin::Shell::SetOpener({});
    EXPECT_FALSE(valdrin::Shell::Open(QStringLiteral("/nonexistent/valdrin/help.html")));
    EXPECT_FALSE(valdrin::Shell::Open(QString()));
    // A relative path containing a colon still maps to a file URL, while an http address keeps its
    // own scheme.
    EXPECT_EQ(valdrin::Shell::ToUrl(QStringLiteral("relative/a:b.html")).scheme(), "file");
    EXPECT_EQ(valdrin::Shell::ToUrl(QStringLiteral("http://h/x")).scheme(), "http");
}

}  // namespace
