// Common set-up of the window tests: fresh fakes, message boxes answered by
// the test, the desktop launcher replaced, and a window built from settings
// given in the test.
#pragma once

#include <gtest/gtest.h>

#include <FakeKeyStore.h>
#include <FakeServiceClient.h>
#include <FakeUsbToken.h>

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "MessageBox.h"
#include "Shell.h"
#include "ValdrinDlg.h"

// Readable failure output for QString comparisons.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

struct ShownBox {
    valdrin::MessageBox::Request request;
    QString logAtShow;  // the StatusLog while the box was up
    bool onUiThread;
};

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::ResetKeyStore();
        fakes::ResetUsbToken();
        fakes::FakeServiceClient::Reset();
        valdrin::MessageBox::SetAnswerer([this](const valdrin::MessageBox::Request& request) {
            ShownBox box{request, dialog ? dialog->StatusLog->toPlainText() : QString(),
                         QThread::currentThread() == qApp->thread()};
            std::lock_guard guard(boxMutex);
            boxes.push_back(box);
            return request.kind == valdrin::MessageBox::InformationBox ? valdrin::MessageBox::Ok
                                                                       : yesNoAnswer;
        });
        valdrin::Shell::SetOpener([this](const QUrl& url) {
            opened.push_back(url);
            return openSucceeds;
        });
    }
    void TearDown() override {
        dialog.reset();
        valdrin::MessageBox::SetAnswerer({});
        valdrin::Shell::SetOpener({});
    }

    static AppSettings Settings(std::vector<std::wstring> caNames) {
        AppSettings s;
        std::wcsncpy(s.ServerIp, L"127.0.0.1", 63);
        s.ServerPort = 8080;
        for (const auto& name : caNames) {
            s.CaSettingsMap.emplace(
                name, CaSettings{L"SHA256", L"Token " + name, L"1.2.3", L"pin-" + name, L"lib.so"});
        }
        s.CaNames = std::move(caNames);
        s.ContactTips = L"联系电话 123";
        return s;
    }

    // A window whose settings are `settings`; shown unless asked not to.
    CValdrinDlg& MakeDialog(AppSettings settings, bool show = true) {
        dialog = std::make_unique<CValdrinDlg>([settings](AppSettings& out) {
            out = settings;
            return true;
        });
        if (show) dialog->show();
        return *dialog;
    }

    QStringList Items() const {
        QStringList items;
        for (int i = 0; i < dialog->CertList->count(); ++i) items << dialog->CertList->itemText(i);
        return items;
    }

    std::vector<ShownBox> Boxes() {
        std::lock_guard guard(boxMutex);
        return boxes;
    }

    std::unique_ptr<CValdrinDlg> dialog;
    std::mutex boxMutex;
    std::vector<ShownBox> boxes;
    // The answer to Yes/No questions.
    valdrin::MessageBox::Button yesNoAnswer = valdrin::MessageBox::No;
    std::vector<QUrl> opened;
    bool openSucceeds = true;
};

inline const QString kListFailed =
    QStringLiteral("获取证书列表失败，请确定已经插入KEY，或者KEY驱动正常");
inline const QString kListReady = QStringLiteral("获取证书列表成功，请选择证书后继续其他操作.");
