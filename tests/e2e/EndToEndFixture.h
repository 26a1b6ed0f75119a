// The end-to-end fixture: the real window (offscreen) with the real service
// client, key store and token libraries, the reference service on 127.0.0.1
// in this process, and a SoftHSM token provisioned by that service, reached
// through a private p11-kit configuration.
#pragma once

#include <QComboBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "Enrollment.h"
#include "KeyStore.h"
#include "MessageBox.h"
#include "P11KitConfig.h"
#include "PinDialog.h"
#include "ServerFixture.h"
#include "ServiceClient.h"
#include "SoftHsm.h"
#include "UsbToken.h"
#include "ValdrinDlg.h"
#include "server/Provision.h"
#include "settings/Settings.h"

// Failures show the log's lines as text.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace valdrin::server {
// Failures name a certificate's state at the service.
inline void PrintTo(CertState state, std::ostream* os) {
    static const char* const kNames[] = {"Pending", "Active", "Replaced", "Abandoned"};
    *os << kNames[static_cast<int>(state)];
}
}  // namespace valdrin::server

namespace e2e {

namespace vs = valdrin::server;

inline constexpr char kCa[] = "RUVA";
inline constexpr char kLabel[] = "valdrin-e2e";
inline constexpr char kSoPin[] = "so-pin-4711";
inline constexpr char kUserPin[] = "739258";
inline constexpr char kHolder[] = "张三";
inline constexpr char kLogin[] = "zhangsan";

inline const QString kListReady = QStringLiteral("获取证书列表成功，请选择证书后继续其他操作.");
inline const QString kUnlocking = QStringLiteral("设备解锁中,请稍候...");

inline QString U(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// Every change of a control's enabled state, in order.
class EnabledRecorder : public QObject {
public:
    std::vector<bool> states;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange)
            states.push_back(static_cast<QWidget*>(watched)->isEnabled());
        return false;
    }
};

class EndToEndTest : public servertest::ServerFixture {
protected:
    void SetUp() override {
        // The key store reaches the token through p11-kit's proxy: SoftHSM
        // alone is registered.
        p11kit_.emplace();
        p11kit_->Register("softhsm", ModulePath());
        ServerFixture::SetUp();
        if (HasFatalFailure()) return;
        // A box nobody closes would hang the test: answer and keep it.
        valdrin::MessageBox::SetAnswerer([this](const valdrin::MessageBox::Request& request) {
            std::lock_guard guard(boxMutex_);
            boxes_.push_back(request.text);
            return valdrin::MessageBox::Ok;
        });
        // A PIN prompt is answered from pinAnswer_ (nullopt: cancel) and kept.
        valdrin::PinDialog::SetAnswerer([this](const valdrin::PinDialog::Request& request) {
            std::lock_guard guard(boxMutex_);
            pinPrompts_.push_back(request.notice);
            return pinAnswer_;
        });
        MXN_SetRequestTimeout(10000);
        MXN_ResetSession();
    }

    void TearDown() override {
        dialog_.reset();
        valdrin::MessageBox::SetAnswerer({});
        valdrin::PinDialog::SetAnswerer({});
        valdrin::Enrollment::ClearFaults();
        // Both libraries let go of SoftHSM, so the next test's module reads
        // its own SOFTHSM2_CONF.
        UsbSetDllNameEx("");
        CSP_SetModule(nullptr);
        ServerFixture::TearDown();
        p11kit_.reset();
    }

    // A token initialised with `tokenSoPin`, its key and certificates made by
    // the service, which records `recordedSoPin` for unlocking it. Returns the
    // signing certificate's serial.
    std::string ProvisionToken(const std::string& tokenSoPin, const std::string& recordedSoPin) {
        if (!hsm_.InitToken(kLabel, tokenSoPin, kUserPin)) {
            ADD_FAILURE() << "softhsm2-util could not initialise the token";
            return {};
        }
        vs::ProvisionOptions o;
        o.tokenLabel = kLabel;
        o.userPin = kUserPin;
        o.soPin = recordedSoPin;
        o.holder = kHolder;
        o.account = kLogin;
        std::vector<std::string> serials = vs::Provision(*store_, *ca_, o);
        return serials.empty() ? std::string() : serials[0];
    }

    // The window as the application starts it: valdrin.ini read by the real
    // settings reader (which also hands the service address to the client),
    // shown, the token's certificate listed and selected.
    void OpenWindow(const std::string& serial, const std::string& keyPsw = kUserPin) {
        const std::filesystem::path ini = dir_ / "valdrin.ini";
        std::ofstream(ini) << "[ValdrinData]\nServerIp=127.0.0.1\nServerPort=" << port_
                           << "\nCertSelect=" << kCa << "\nHash_" << kCa << "=SHA256\nKeyname_"
                           << kCa << "=" << kLabel << "\nKeyPsw_" << kCa << "=" << keyPsw
                           << "\nUKeyDLL_" << kCa << "=" << testsupport::kSoftHsmModule << "\n";
        dialog_ = std::make_unique<CValdrinDlg>(
            [ini](AppSettings& settings) { return LoadSettingsFrom(ini, settings); });
        dialog_->show();
        ASSERT_EQ(dialog_->CertList->count(), 1);
        ASSERT_EQ(dialog_->SelectedSerial, std::wstring(serial.begin(), serial.end()));
        ASSERT_EQ(Lines(), QStringList{kListReady});
    }

    // Clicks `button` and waits, with the event loop running, until the
    // operation has given the controls back.
    void RunOperation(QPushButton* button) {
        EnabledRecorder recorder;
        button->installEventFilter(&recorder);
        QTest::mouseClick(button, Qt::LeftButton);
        const bool entered = QTest::qWaitFor([&] { return !recorder.states.empty(); }, 5000);
        const bool left =
            entered && QTest::qWaitFor([&] { return recorder.states.size() >= 2; }, 60000);
        button->removeEventFilter(&recorder);
        ASSERT_TRUE(entered) << "the click entered no BusyState; log:\n"
                             << Lines().join('\n').toStdString();
        ASSERT_TRUE(left) << "the BusyState never ended; log:\n"
                          << Lines().join('\n').toStdString();
        EXPECT_EQ(recorder.states, (std::vector<bool>{false, true}));
        for (int id : {1004, 1009, 2, 1002, 1000, 1003, 1005})
            EXPECT_TRUE(dialog_->Control(id)->isEnabled()) << "control " << id;
    }

    QStringList Lines() const {
        QStringList lines = dialog_->StatusLogText().split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        return lines;
    }

    // "<HTTP status> code=<result>" of every request of that name that the
    // service logged, in order.
    std::vector<std::string> ServiceRequests(const std::string& name) const {
        std::vector<std::string> found;
        std::ifstream log(dir_ / "service.log");
        const std::string path = " POST /api/" + name + " ";
        for (std::string line; std::getline(log, line);) {
            const size_t at = line.find(path);
            if (at == std::string::npos) continue;
            const size_t from = at + path.size();
            found.push_back(line.substr(from, line.find(" session=", from) - from));
        }
        return found;
    }

    // The module p11-kit registers for the token (SoftHSM unless a test's
    // fixture puts another in front of it).
    virtual std::string ModulePath() const { return testsupport::kSoftHsmModule; }

    std::vector<QString> PinPrompts() {
        std::lock_guard guard(boxMutex_);
        return pinPrompts_;
    }

    std::vector<QString> Boxes() {
        std::lock_guard guard(boxMutex_);
        return boxes_;
    }

    std::optional<testsupport::P11KitConfig> p11kit_;
    testsupport::SoftHsm hsm_;
    std::unique_ptr<CValdrinDlg> dialog_;
    std::mutex boxMutex_;
    std::vector<QString> boxes_;
    std::vector<QString> pinPrompts_;
    std::optional<QString> pinAnswer_;
};

inline const std::vector<std::string> kAccepted{"200 code=0"};

}  // namespace e2e
