// Query and unlock as a user runs them: the real window (offscreen), the real
// service client, key store and token libraries, the reference service on
// 127.0.0.1 in this process, and a SoftHSM token provisioned by that service.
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

#include "KeyStore.h"
#include "MessageBox.h"
#include "P11KitConfig.h"
#include "ServerFixture.h"
#include "ServiceClient.h"
#include "SoftHsm.h"
#include "UsbToken.h"
#include "ValdrinDlg.h"
#include "server/Provision.h"
#include "settings/Settings.h"

// Failures show the log's lines as text.
static void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

namespace vs = valdrin::server;

constexpr char kCa[] = "RUVA";
constexpr char kLabel[] = "valdrin-e2e";
constexpr char kSoPin[] = "so-pin-4711";
constexpr char kUserPin[] = "739258";
constexpr char kHolder[] = "张三";
constexpr char kLogin[] = "zhangsan";

const QString kListReady = QStringLiteral("获取证书列表成功，请选择证书后继续其他操作.");
const QString kUnlocking = QStringLiteral("设备解锁中,请稍候...");

QString U(const std::string& utf8) {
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
        p11kit_->Register("softhsm", testsupport::kSoftHsmModule);
        ServerFixture::SetUp();
        if (HasFatalFailure()) return;
        // A box nobody closes would hang the test: answer and keep it.
        valdrin::MessageBox::SetAnswerer([this](const valdrin::MessageBox::Request& request) {
            std::lock_guard guard(boxMutex_);
            boxes_.push_back(request.text);
            return valdrin::MessageBox::Ok;
        });
        MXN_SetRequestTimeout(10000);
        MXN_ResetSession();
    }

    void TearDown() override {
        dialog_.reset();
        valdrin::MessageBox::SetAnswerer({});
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
    void OpenWindow(const std::string& serial) {
        const std::filesystem::path ini = dir_ / "valdrin.ini";
        std::ofstream(ini) << "[ValdrinData]\nServerIp=127.0.0.1\nServerPort=" << port_
                           << "\nCertSelect=" << kCa << "\nHash_" << kCa << "=SHA256\nKeyname_"
                           << kCa << "=" << kLabel << "\nKeyPsw_" << kCa << "=" << kUserPin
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

    std::vector<QString> Boxes() {
        std::lock_guard guard(boxMutex_);
        return boxes_;
    }

    std::optional<testsupport::P11KitConfig> p11kit_;
    testsupport::SoftHsm hsm_;
    std::unique_ptr<CValdrinDlg> dialog_;
    std::mutex boxMutex_;
    std::vector<QString> boxes_;
};

const std::vector<std::string> kAccepted{"200 code=0"};

TEST_F(EndToEndTest, QueryShowsTheAccountAsTheServiceHoldsIt) {
    const std::string serial = ProvisionToken(kSoPin, kSoPin);
    ASSERT_FALSE(serial.empty());
    auto account = store_->FindAccountByLogin(kLogin);
    ASSERT_TRUE(account);
    // A second service (the separator line), with percent signs that must
    // reach the log as they are.
    store_->AddService(account->id, {"RUVA%s电子签章", "签章服务 100%d", "2026-01-01 08:00:00",
                                     "2027-01-01 08:00:00"});
    ASSERT_NO_FATAL_FAILURE(OpenWindow(serial));

    ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->QueryButton));

    auto cert = store_->FindCert(serial);
    ASSERT_TRUE(cert);
    ASSERT_EQ(cert->commonName, kHolder);
    const std::vector<vs::AccountService> services = store_->Services(account->id);
    ASSERT_EQ(services.size(), 2u);
    QStringList expected{kListReady,
                         QStringLiteral("获取证书服务信息中,请稍候..."),
                         QStringLiteral("证书信息获取成功,详细信息如下:"),
                         "登录名:" + U(account->login),
                         "证书名称:" + U(cert->commonName),
                         "证书开始时间:" + U(vs::LocalTimeText(cert->notBefore)),
                         "证书结束时间:" + U(vs::LocalTimeText(cert->notAfter)),
                         QStringLiteral("服务信息列表:")};
    for (size_t i = 0; i < services.size(); ++i) {
        if (i) expected << QString(28, QLatin1Char('-'));
        expected << "项目名称:" + U(services[i].prjName) << "服务名称:" + U(services[i].goodName)
                 << "服务开始时间:" + U(services[i].servStartTime)
                 << "服务结束时间:" + U(services[i].servEndTime);
    }
    EXPECT_EQ(Lines(), expected);
    EXPECT_EQ(ServiceRequests("cert-info"), kAccepted);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(EndToEndTest, UnlockResetsTheUserPinAndReportsTheCompletion) {
    const std::string serial = ProvisionToken(kSoPin, kSoPin);
    ASSERT_FALSE(serial.empty());
    ASSERT_NO_FATAL_FAILURE(OpenWindow(serial));

    ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->UnlockButton));

    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], kListReady);
    EXPECT_EQ(lines[1], kUnlocking);
    EXPECT_EQ(lines[2], QStringLiteral("解锁信息更新中,请稍候..."));
    const QRegularExpressionMatch success =
        QRegularExpression(QStringLiteral("^解锁成功,密码初始化为:(\\d{6})$")).match(lines[3]);
    ASSERT_TRUE(success.hasMatch()) << lines[3].toStdString();
    EXPECT_EQ(lines[4], QStringLiteral("解锁信息更新成功"));
    EXPECT_TRUE(Boxes().empty());

    // The service handed out the data once and took the report once.
    EXPECT_EQ(ServiceRequests("unlock"), kAccepted);
    EXPECT_EQ(ServiceRequests("complete-unlock"), kAccepted);

    // The token, read by another process: the new PIN logs in and the key
    // and certificate are still there; the old PIN is refused.
    const std::string newPin = success.captured(1).toStdString();
    const testsupport::TokenObjects token =
        testsupport::ReadToken(testsupport::kSoftHsmModule, kLabel, newPin);
    ASSERT_TRUE(token.ok) << "the new user PIN " << newPin << " does not log in";
    EXPECT_EQ(token.privateKeys.size(), 1u);
    EXPECT_TRUE(std::any_of(token.certs.begin(), token.certs.end(),
                            [&](const auto& c) { return c.serial == serial; }));
    if (newPin != kUserPin) {
        EXPECT_FALSE(testsupport::ReadToken(testsupport::kSoftHsmModule, kLabel, kUserPin).ok);
    }

    // The SO PIN is still the token's: it unblocks once more.
    ASSERT_EQ(UsbSetDllNameEx(testsupport::kSoftHsmModule), 0);
    const uint32_t device = UsbConnectDeviceEx(serial.c_str());
    ASSERT_NE(device, 0u);
    EXPECT_EQ(UsbUnlockDeviceEx(device, kSoPin, "246810"), 0);
    UsbCloseDeviceEx(device);
    EXPECT_TRUE(testsupport::ReadToken(testsupport::kSoftHsmModule, kLabel, "246810").ok);
}

TEST_F(EndToEndTest, WrongSoPinAtTheServiceLeavesTheTokenAndReportsNothing) {
    const std::string serial = ProvisionToken(kSoPin, "so-pin-0000");
    ASSERT_FALSE(serial.empty());
    ASSERT_NO_FATAL_FAILURE(OpenWindow(serial));

    ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->UnlockButton));
    // A completion report sent by mistake would have been answered by now.
    QTest::qWait(500);

    EXPECT_EQ(Lines(),
              QStringList({kListReady, kUnlocking, QStringLiteral("管理员PIN码验证失败!")}));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(ServiceRequests("unlock"), kAccepted);
    EXPECT_TRUE(ServiceRequests("complete-unlock").empty());
    EXPECT_TRUE(testsupport::ReadToken(testsupport::kSoftHsmModule, kLabel, kUserPin).ok);
}

}  // namespace
