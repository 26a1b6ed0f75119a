// Common set-up of the operation tests: a shown window with one certificate
// selected, the fake clock, the install worker recorded, and helpers that keep
// the window's event loop running while the fake client delivers outcomes
// from its own thread (the callback's window operations wait for that loop).
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AppFixture.h"
#include "FakeClock.h"
#include "HttpCallback.h"

// Lines the operations write.
inline const QString kQuerying = QStringLiteral("获取证书服务信息中,请稍候...");
inline const QString kCertInfoHeading = QStringLiteral("证书信息获取成功,详细信息如下:");
inline const QString kServiceListHeading = QStringLiteral("服务信息列表:");
inline const QString kServiceSeparator = QStringLiteral("----------------------------");
inline const QString kUnlocking = QStringLiteral("设备解锁中,请稍候...");
inline const QString kReportingUnlock = QStringLiteral("解锁信息更新中,请稍候...");
inline const QString kSelectFirst = QStringLiteral("请选择签名证书!");
inline const QString kUserCancelled = QStringLiteral("用户取消操作!");
inline const QString kTimedOut = QStringLiteral("网络连接超时");
inline const QString kSoPinEmpty = QStringLiteral("管理员PIN码为空,已停止解锁!");
inline const QString kSoPinTooLong = QStringLiteral("管理员PIN码过长,已停止解锁!");
inline const QString kRequesting = QStringLiteral("新证书获取中,请稍候...");
inline const QString kUpdated = QStringLiteral("用户证书信息更新到服务器中心成功!");

inline QString Refused(int result) {
    return QStringLiteral("网络连接发生错误：%1 - 请求未能发出").arg(result);
}
inline QString Unlocked(const QString& pin) {
    return QStringLiteral("解锁成功,密码初始化为:") + pin;
}

// Lines as the StatusLog shows them, each ended by a line break.
inline QString Text(const QStringList& lines) {
    QString text;
    for (const QString& line : lines) text += line + '\n';
    return text;
}

// The enabled state of the seven BusyState controls, as "1" and "0".
inline const QString kIdle = QStringLiteral("1111111");
inline const QString kBusy = QStringLiteral("0000000");

class OperationFixture : public AppFixture {
protected:
    static constexpr const wchar_t* kSerial = L"0A1B";

    void SetUp() override {
        AppFixture::SetUp();
        Open(std::wstring(L"张三||") + kSerial);
    }

    // A new shown window over a key with `certList` (no certificate: empty).
    CValdrinDlg& Open(const std::wstring& certList) {
        fakes::KeyStore().certLists.clear();
        if (!certList.empty()) fakes::KeyStore().certLists[L"RUVA"] = certList;
        CValdrinDlg& window = MakeDialog(Settings({L"RUVA"}));
        window.SetClock(&clock);
        window.SetInstallWorker([installs = installs](OperationHost&, const std::wstring& data) {
            std::lock_guard guard(installs->mutex);
            installs->data.push_back(data);
        });
        MarkLog();
        return window;
    }

    CValdrinDlg& dlg() { return *dialog; }

    // Runs the window's event loop until `done` holds; false after 20 s.
    static bool WaitUntil(const std::function<bool()>& done) {
        QDeadlineTimer deadline(std::chrono::seconds(20));
        while (!done()) {
            if (deadline.hasExpired()) return false;
            QTest::qWait(1);
        }
        return true;
    }
    // Until the fake client has handed out every scheduled outcome and the
    // callbacks have returned.
    static bool Settle() {
        return WaitUntil(
            [] { return fakes::FakeServiceClient::WaitIdle(std::chrono::milliseconds(0)); });
    }

    // The StatusLog written since the last mark.
    void MarkLog() { logMark = dialog->StatusLog->toPlainText().size(); }
    QString NewText() const { return dialog->StatusLog->toPlainText().mid(logMark); }

    QString ControlStates() const {
        const QWidget* order[] = {dialog->RenewButton, dialog->RefreshButton, dialog->CancelButton,
                                  dialog->CertList,    dialog->UnlockButton,  dialog->ChangeButton,
                                  dialog->QueryButton};
        QString states;
        for (const QWidget* control : order) states += control->isEnabled() ? '1' : '0';
        return states;
    }

    // Data handed to the install worker, in order.
    std::vector<std::wstring> Installed() const {
        std::lock_guard guard(installs->mutex);
        return installs->data;
    }
    void ClearInstalled() {
        std::lock_guard guard(installs->mutex);
        installs->data.clear();
    }

    // Requests of one operation code made so far.
    static std::vector<fakes::Request> RequestsOf(int code) {
        std::vector<fakes::Request> out;
        for (const fakes::Request& r : fakes::FakeServiceClient::Requests())
            if (r.code == code) out.push_back(r);
        return out;
    }

    std::vector<ShownBox> BoxesOfKind(valdrin::MessageBox::Kind kind) {
        std::vector<ShownBox> out;
        for (const ShownBox& box : Boxes())
            if (box.request.kind == kind) out.push_back(box);
        return out;
    }

    FakeClock clock;
    int logMark = 0;

private:
    struct InstallRecord {
        std::mutex mutex;
        std::vector<std::wstring> data;
    };
    // Shared: the detached worker may still be returning when the test ends.
    std::shared_ptr<InstallRecord> installs = std::make_shared<InstallRecord>();
};
