// The whole tool under faults: the real window, libraries and service, the
// service failing through a proxy in front of it and the token through the
// scripted module. For each fault: the lines the user saw, the controls given
// back, what the token and the service hold afterwards, and whether pressing
// the button again completes.
//
// Covered elsewhere: the enrollment failing for a missing key and the next
// renewal completing with the same pair, and the refused encryption import
// (RenewalTest.cpp, FailingInstallTest); a wrong SO PIN at the service
// (UnlockQueryTest.cpp).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <utility>

#include "Clock.h"
#include "EndToEndFixture.h"
#include "FaultProxy.h"

extern char** environ;

namespace {

using namespace e2e;
using Fault = FaultProxy::Fault;
namespace fs = std::filesystem;

const QString kAuthorising = QStringLiteral("获取证书延期权限中,请稍候...");
const QString kChanging = QStringLiteral("正在获取证书变更权限,请稍候...");
const QString kQuerying = QStringLiteral("获取证书服务信息中,请稍候...");
const QString kRequesting = QStringLiteral("新证书获取中,请稍候...");
const QString kSignInstalled = QStringLiteral("签名证书导入成功!");
const QString kEncInstalled = QStringLiteral("加密证书导入成功!");
const QString kReporting = QStringLiteral("用户证书信息更新到服务中心...");
const QString kUpdated = QStringLiteral("用户证书信息更新到服务器中心成功!");
const QString kChanged = QStringLiteral("证书变更完成");
const QString kUnlockReporting = QStringLiteral("解锁信息更新中,请稍候...");
const QString kUnlockReported = QStringLiteral("解锁信息更新成功");
const QString kInfoHeading = QStringLiteral("证书信息获取成功,详细信息如下:");
const QString kListFailed = QStringLiteral("获取证书列表失败，请确定已经插入KEY，或者KEY驱动正常");

// Lines as patterns: the transport's texts carry ports and times.
const QString kRefused = QStringLiteral("^网络连接发生错误：7 - .*Connection refused.*$");
const QString kTimedOut = QStringLiteral("^网络连接超时$");
const QString kTransportError = QStringLiteral("^网络连接发生错误：\\d+ - .+$");
const QString kNewPinLine = QStringLiteral("^解锁成功,密码初始化为:(\\d{6})$");

// Short enough to keep the hanging cases fast, long enough for any answer
// of the service on this machine.
constexpr int kShortTimeoutMs = 1500;
constexpr int kTimeoutMs = 10000;

QString NotInStore(const std::string& serial) {
    return QStringLiteral("证书存储区中不存在该证书(%1),请点击'刷新'重新获取证书列表")
        .arg(QString::fromStdString(serial));
}

bool Matches(const QString& line, const QString& pattern) {
    return QRegularExpression(pattern).match(line).hasMatch();
}

std::set<std::string> SerialsOf(const std::vector<testsupport::TokenObjects::Object>& objects) {
    std::set<std::string> serials;
    for (const auto& o : objects) serials.insert(o.serial);
    return serials;
}

// Waits return at once and are kept; the date is the real one, which the
// unlock deciphers the administrator PIN with.
class RecordingClock final : public valdrin::Clock {
public:
    void Sleep(std::chrono::milliseconds duration) override {
        std::lock_guard guard(mutex_);
        sleeps_.push_back(duration.count());
    }
    std::tm LocalTime() const override { return real_.LocalTime(); }
    void Interrupt() override {}
    std::vector<long long> TakeSleeps() {
        std::lock_guard guard(mutex_);
        return std::exchange(sleeps_, {});
    }

private:
    valdrin::SystemClock real_;
    std::mutex mutex_;
    std::vector<long long> sleeps_;
};

enum class Op { Renew, Change, Unlock, Query };

struct OpInfo {
    const char* name;
    QPushButton* CValdrinDlg::*button;
    QString progress;     // the operation's first line
    const char* request;  // its first request
};

OpInfo Info(Op op) {
    switch (op) {
        case Op::Renew:
            return {"Renew", &CValdrinDlg::RenewButton, kAuthorising, "defer-privilege"};
        case Op::Change:
            return {"Change", &CValdrinDlg::ChangeButton, kChanging, "change-permission"};
        case Op::Unlock:
            return {"Unlock", &CValdrinDlg::UnlockButton, QStringLiteral("设备解锁中,请稍候..."),
                    "unlock"};
        case Op::Query:
            return {"Query", &CValdrinDlg::QueryButton, kQuerying, "cert-info"};
    }
    return {};
}

const char* const kScripts[] = {"VALDRIN_TEST_TOKEN_ABSENT", "VALDRIN_TEST_CERT_REFUSALS"};

class FaultMatrixTest : public EndToEndTest {
protected:
    std::string ModulePath() const override { return VALDRIN_SCRIPTED_TOKEN_MODULE; }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(VALDRIN_SCRIPTED_TOKEN_MODULE))
            << "build valdrin_scripted_token_module first";
        EndToEndTest::SetUp();
        if (HasFatalFailure()) return;
        proxy_.emplace(port_);
        // The window is pointed at the service through the proxy.
        port_ = proxy_->Port();
    }

    void TearDown() override {
        for (const char* script : kScripts) unsetenv(script);
        EndToEndTest::TearDown();
        proxy_.reset();
    }

    // A provisioned token and the window on it, waiting on the recording clock.
    void Start() {
        serial_ = ProvisionToken(kSoPin, kSoPin);
        ASSERT_FALSE(serial_.empty());
        ASSERT_NO_FATAL_FAILURE(OpenWindow(serial_));
        dialog_->SetClock(&clock_);
    }

    // Presses the button and waits until the controls are back; `added`
    // receives the lines the operation wrote.
    void Press(Op op, QStringList& added) {
        const int before = static_cast<int>(Lines().size());
        ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_.get()->*Info(op).button));
        added = Lines().mid(before);
    }

    testsupport::TokenObjects Token() {
        return testsupport::ReadToken(testsupport::kSoftHsmModule, kLabel, pin_);
    }

    // Every private key of `before` is still on the token, with `added` new ones.
    static void ExpectKeysKept(const testsupport::TokenObjects& before,
                               const testsupport::TokenObjects& after, size_t added) {
        EXPECT_EQ(after.privateKeys.size(), before.privateKeys.size() + added);
        for (const auto& key : before.privateKeys)
            EXPECT_TRUE(std::any_of(after.privateKeys.begin(), after.privateKeys.end(),
                                    [&](const auto& k) { return k.id == key.id; }))
                << "a private key was lost";
    }

    // The token holds the certificates of `before` and no other, and its
    // keys with `addedKeys` new ones.
    void ExpectTokenKept(const testsupport::TokenObjects& before, size_t addedKeys) {
        const testsupport::TokenObjects after = Token();
        ASSERT_TRUE(after.ok) << "the token does not log in with " << pin_;
        EXPECT_EQ(SerialsOf(after.certs), SerialsOf(before.certs));
        ExpectKeysKept(before, after, addedKeys);
    }

    // The service still counts `serial` as the holder's certificate; with
    // `pending` it has issued a successor that awaits its confirmation.
    void ExpectServiceKept(const std::string& serial, bool pending) {
        auto record = store_->FindCert(serial);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state, vs::CertState::Active);
        EXPECT_EQ(store_->LatestPendingSuccessor(record->issuanceId).has_value(), pending);
    }

    // The pair of `serial` is out of use at the service, and no pair issued
    // to replace it still waits for its confirmation.
    void ExpectOutOfUse(const std::string& serial) {
        auto old = store_->FindCert(serial);
        ASSERT_TRUE(old);
        auto oldIssuance = store_->FindIssuance(old->issuanceId);
        ASSERT_TRUE(oldIssuance);
        for (const std::string& s : {oldIssuance->signSerial, oldIssuance->encSerial}) {
            auto record = store_->FindCert(s);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->state, vs::CertState::Replaced) << s << " is still in use";
        }
        EXPECT_FALSE(store_->LatestPendingSuccessor(old->issuanceId))
            << "a pair issued to replace " << serial << " still waits for its confirmation";
    }

    // After a completed renewal or change of `predecessor`: the token holds
    // exactly the pair the service has in use, each certificate beside its
    // key; the pair it replaced is out of use and off the token; no key of
    // `before` is lost, `addedKeys` are new.
    void ExpectReplaced(const std::string& predecessor, const testsupport::TokenObjects& before,
                        size_t addedKeys) {
        ASSERT_NO_FATAL_FAILURE(ExpectOutOfUse(predecessor));
        auto old = store_->FindCert(predecessor);
        ASSERT_TRUE(old);

        const testsupport::TokenObjects after = Token();
        ASSERT_TRUE(after.ok);
        ASSERT_EQ(after.certs.size(), 2u) << "a pair, nothing else";
        std::set<int64_t> issuances;
        for (const auto& cert : after.certs) {
            SCOPED_TRACE(cert.serial);
            auto record = store_->FindCert(cert.serial);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->state, vs::CertState::Active);
            issuances.insert(record->issuanceId);
            vs::X509Ptr x509 = servertest::CertOf(record->der);
            ASSERT_TRUE(x509);
            EXPECT_TRUE(ca_->Issued(x509.get()));
            EXPECT_TRUE(std::any_of(after.privateKeys.begin(), after.privateKeys.end(),
                                    [&](const auto& k) { return k.id == cert.id; }));
        }
        EXPECT_EQ(issuances.size(), 1u);
        EXPECT_EQ(issuances.count(old->issuanceId), 0u);
        ExpectKeysKept(before, after, addedKeys);
    }

    // The signing certificate on the token now.
    std::string SigningSerialOnToken() {
        for (const auto& cert : Token().certs) {
            auto record = store_->FindCert(cert.serial);
            if (record && record->usage == vs::CertUsage::Signing) return cert.serial;
        }
        return {};
    }

    // The user refreshes the list after a renewal or change: the new
    // signing certificate is listed and selected.
    void RefreshToTheNewCertificate() {
        const std::string renewed = SigningSerialOnToken();
        ASSERT_FALSE(renewed.empty());
        QTest::mouseClick(dialog_->RefreshButton, Qt::LeftButton);
        ASSERT_EQ(dialog_->SelectedSerial, std::wstring(renewed.begin(), renewed.end()));
        serial_ = renewed;
    }

    // The lines of a renewal or change from the grant on: a new request
    // (`newRequest`), or the pair the service issued before.
    static QStringList InstallLines(Op op, bool newRequest) {
        QStringList lines{Info(op).progress};
        if (newRequest) lines << kRequesting;
        lines << kSignInstalled << kEncInstalled << kReporting << ""
              << (op == Op::Renew ? kUpdated : kChanged);
        return lines;
    }

    // The user presses the button again with the service and token in order:
    // the operation completes.
    void ExpectCompletes(Op op) {
        SCOPED_TRACE(std::string("then ") + Info(op).name + " again");
        const testsupport::TokenObjects before = Token();
        ASSERT_TRUE(before.ok);
        QStringList added;
        ASSERT_NO_FATAL_FAILURE(Press(op, added));
        switch (op) {
            case Op::Renew:
            case Op::Change:
                EXPECT_EQ(added, InstallLines(op, true));
                ASSERT_NO_FATAL_FAILURE(ExpectReplaced(serial_, before, 1));
                ASSERT_NO_FATAL_FAILURE(RefreshToTheNewCertificate());
                break;
            case Op::Unlock: {
                ASSERT_EQ(added.size(), 4) << added.join('\n').toStdString();
                EXPECT_EQ(added[1], kUnlockReporting);
                const QRegularExpressionMatch m = QRegularExpression(kNewPinLine).match(added[2]);
                ASSERT_TRUE(m.hasMatch()) << added[2].toStdString();
                EXPECT_EQ(added[3], kUnlockReported);
                pin_ = m.captured(1).toStdString();
                ExpectTokenKept(before, 0);
                break;
            }
            case Op::Query:
                ASSERT_GE(added.size(), 4) << added.join('\n').toStdString();
                EXPECT_EQ(added.mid(1, 3), QStringList({kInfoHeading, "登录名:" + U(kLogin),
                                                        "证书名称:" + U(kHolder)}));
                break;
        }
        EXPECT_EQ(added.value(0), Info(op).progress);
    }

    std::optional<FaultProxy> proxy_;
    RecordingClock clock_;
    std::string serial_;
    std::string pin_ = kUserPin;
};

// --- The first request of each operation meets the service failing -------

struct AnswerFault {
    const char* what;
    Fault fault;
    bool down;     // the service is not running at all
    QString line;  // the operation's last line, a pattern
};

const AnswerFault kAnswerFaults[] = {
    {"the service is down", Fault::Forward, true, kRefused},
    {"no answer within the time-out", Fault::Hang, false, kTimedOut},
    {"500", Fault::Status500, false,
     QStringLiteral("^网络连接发生错误：500 - HTTP 500 Internal Server Error$")},
    {"an answer that is no JSON", Fault::Garbage, false, QStringLiteral("^$")},
    {"an answer above the size bound", Fault::Oversize, false,
     QStringLiteral("^网络连接发生错误：63 - Answer larger than 4194304 bytes$")},
    {"the connection closes halfway through the answer", Fault::CutAnswer, false,
     QStringLiteral("^网络连接发生错误：18 - .+$")},
};

void PrintTo(Op op, std::ostream* os) {
    *os << Info(op).name;
}

class FirstRequestFaultTest : public FaultMatrixTest, public ::testing::WithParamInterface<Op> {};

TEST_P(FirstRequestFaultTest, ShowsTheFailureTouchesNothingAndTheNextPressCompletes) {
    const Op op = GetParam();
    const OpInfo info = Info(op);
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const AnswerFault& f : kAnswerFaults) {
        SCOPED_TRACE(f.what);
        const testsupport::TokenObjects before = Token();
        ASSERT_TRUE(before.ok);
        if (f.down)
            proxy_->SetDown(true);
        else
            proxy_->Inject(info.request, f.fault);
        if (f.fault == Fault::Hang) MXN_SetRequestTimeout(kShortTimeoutMs);
        QStringList added;
        ASSERT_NO_FATAL_FAILURE(Press(op, added));
        MXN_SetRequestTimeout(kTimeoutMs);
        proxy_->SetDown(false);
        proxy_->ClearFaults();

        ASSERT_EQ(added.size(), 2) << added.join('\n').toStdString();
        EXPECT_EQ(added[0], info.progress);
        EXPECT_TRUE(Matches(added[1], f.line)) << added[1].toStdString();
        EXPECT_TRUE(Boxes().empty());
        // The old PIN still logs in: an unlock never reached the token.
        ASSERT_NO_FATAL_FAILURE(ExpectTokenKept(before, 0));
        if (op == Op::Renew || op == Op::Change) {
            ASSERT_NO_FATAL_FAILURE(ExpectServiceKept(serial_, false));
        }

        ASSERT_NO_FATAL_FAILURE(ExpectCompletes(op));
    }
}

INSTANTIATE_TEST_SUITE_P(EachOperation, FirstRequestFaultTest,
                         ::testing::Values(Op::Renew, Op::Change, Op::Unlock, Op::Query),
                         [](const auto& info) { return std::string(Info(info.param).name); });

// --- A renewal or change interrupted on its way --------------------------

// What the service holds after the fault.
enum class ServiceAfter {
    Unchanged,  // the old pair in use, nothing issued
    Issued,     // the old pair in use, a new pair waiting for its confirmation
    Confirmed,  // the new pair in use, the old one replaced
};

// What pressing the button again does.
enum class Retry {
    NewRequest,  // a new grant and request: the service issues another pair
    SamePair,    // the service sends the pair it issued before (1010)
    Relist,      // the renewed certificate is gone: the list is read afresh, then a renewal
    Refresh,     // the service refuses the replaced certificate; the user refreshes, then changes
};

struct Interruption {
    const char* name;
    Op op;
    const char* request;  // where the fault strikes
    Fault fault;
    bool downAfter;  // the service stops right after
    bool installed;  // the new pair reached the token
    ServiceAfter service;
    QString line;  // the last line, a pattern
    Retry retry;
};

void PrintTo(const Interruption& c, std::ostream* os) {
    *os << c.name;
}

// The client's transport sends a request again on a fresh connection when a
// reused one closes before any answer: a repeated certificate request is
// refused by the service; without that resend the lost answer shows as such.
const QString kRepeatedRequest =
    QStringLiteral("^(本次授权已签发证书,请重新申请权限|网络连接发生错误：52 - .+)$");

const Interruption kInterruptions[] = {
    {"RenewalServiceStopsAfterTheGrant", Op::Renew, "defer-privilege", Fault::Forward, true, false,
     ServiceAfter::Unchanged, kRefused, Retry::NewRequest},
    {"RenewalAnswerLostAndTheServiceStops", Op::Renew, "new-cert", Fault::LostAnswer, true, false,
     ServiceAfter::Issued, kTransportError, Retry::NewRequest},
    {"RenewalAnswerLostWhileTheServiceRuns", Op::Renew, "new-cert", Fault::LostAnswer, false, false,
     ServiceAfter::Issued, kRepeatedRequest, Retry::NewRequest},
    {"RenewalAnswerLaterThanTheTimeOut", Op::Renew, "new-cert", Fault::LateAnswer, false, false,
     ServiceAfter::Issued, kTimedOut, Retry::NewRequest},
    {"RenewalServiceStopsAfterTheInstall", Op::Renew, "new-cert", Fault::Forward, true, true,
     ServiceAfter::Issued, kRefused, Retry::Relist},
    // The service took the report: the user is told so, or that the answer
    // was lost, never that there was nothing to confirm.
    {"RenewalReportAnswerLost", Op::Renew, "update-cert", Fault::LostAnswer, false, true,
     ServiceAfter::Confirmed, "^(" + kUpdated + "|网络连接发生错误：52 - .+)$", Retry::Relist},
    {"ChangeServiceStopsAfterThePermission", Op::Change, "change-permission", Fault::Forward, true,
     false, ServiceAfter::Unchanged, kRefused, Retry::NewRequest},
    {"ChangeAnswerLostAndTheServiceStops", Op::Change, "change-cert", Fault::LostAnswer, true,
     false, ServiceAfter::Issued, kTransportError, Retry::SamePair},
    {"ChangeServiceStopsAfterTheInstall", Op::Change, "change-cert", Fault::Forward, true, true,
     ServiceAfter::Issued, kRefused, Retry::SamePair},
    {"ChangeReportAnswerLost", Op::Change, "complete-change", Fault::LostAnswer, false, true,
     ServiceAfter::Confirmed, "^(" + kChanged + "|网络连接发生错误：52 - .+)$", Retry::Refresh},
};

class InterruptedTest : public FaultMatrixTest,
                        public ::testing::WithParamInterface<Interruption> {};

TEST_P(InterruptedTest, KeepsTokenAndServiceConsistentAndTheNextPressCompletes) {
    const Interruption& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string original = serial_;
    const int64_t originalIssuance = store_->FindCert(original)->issuanceId;
    const testsupport::TokenObjects before = Token();
    ASSERT_TRUE(before.ok);

    proxy_->Inject(c.request, c.fault, 1, c.downAfter);
    if (c.fault == Fault::LateAnswer) MXN_SetRequestTimeout(kShortTimeoutMs);
    QStringList added;
    ASSERT_NO_FATAL_FAILURE(Press(c.op, added));
    MXN_SetRequestTimeout(kTimeoutMs);

    QStringList expected{Info(c.op).progress, kRequesting};
    if (c.installed) expected << kSignInstalled << kEncInstalled << kReporting << "";
    ASSERT_EQ(added.size(), expected.size() + 1) << added.join('\n').toStdString();
    EXPECT_EQ(added.mid(0, expected.size()), expected);
    EXPECT_TRUE(Matches(added.last(), c.line)) << added.last().toStdString();

    switch (c.service) {
        case ServiceAfter::Unchanged:
        case ServiceAfter::Issued:
            ASSERT_NO_FATAL_FAILURE(ExpectServiceKept(original, c.service == ServiceAfter::Issued));
            break;
        case ServiceAfter::Confirmed:
            ASSERT_NO_FATAL_FAILURE(ExpectOutOfUse(original));
            break;
    }
    const testsupport::TokenObjects after = Token();
    ASSERT_TRUE(after.ok);
    // The key of the request is on the token in every case.
    ExpectKeysKept(before, after, 1);
    if (c.installed) {
        // The pair issued to replace the old one, and only it.
        ASSERT_FALSE(after.certs.empty());
        auto record = store_->FindCert(after.certs[0].serial);
        ASSERT_TRUE(record);
        auto issuance = store_->FindIssuance(record->issuanceId);
        ASSERT_TRUE(issuance);
        EXPECT_EQ(issuance->predecessorId, originalIssuance);
        EXPECT_EQ(SerialsOf(after.certs),
                  (std::set<std::string>{issuance->signSerial, issuance->encSerial}));
    } else {
        EXPECT_EQ(SerialsOf(after.certs), SerialsOf(before.certs)) << "nothing deleted";
    }

    // The service is back; the user presses the button again.
    proxy_->SetDown(false);
    const testsupport::TokenObjects retryStart = Token();
    switch (c.retry) {
        case Retry::NewRequest:
            ASSERT_NO_FATAL_FAILURE(Press(c.op, added));
            EXPECT_EQ(added, InstallLines(c.op, true));
            ASSERT_NO_FATAL_FAILURE(ExpectReplaced(original, retryStart, 1));
            break;
        case Retry::SamePair:
            ASSERT_NO_FATAL_FAILURE(Press(c.op, added));
            EXPECT_EQ(added, InstallLines(c.op, false));
            ASSERT_NO_FATAL_FAILURE(ExpectReplaced(original, retryStart, 0));
            break;
        case Retry::Relist: {
            // The old certificate is gone from the token: the list is read
            // afresh (which starts the log anew and gives the Renew button
            // back before the operation ends), the renewed certificate is
            // the one selected, and the failure is the last line.
            QTest::mouseClick(dialog_->RenewButton, Qt::LeftButton);
            const QStringList relisted{kListReady, NotInStore(original)};
            const bool ended = QTest::qWaitFor(
                [&] {
                    for (int id : {1004, 1009, 2, 1002, 1000, 1003, 1005})
                        if (!dialog_->Control(id)->isEnabled()) return false;
                    return Lines() == relisted;
                },
                20000);
            ASSERT_TRUE(ended) << Lines().join('\n').toStdString();
            serial_ = SigningSerialOnToken();
            ASSERT_EQ(dialog_->SelectedSerial, std::wstring(serial_.begin(), serial_.end()));
            ASSERT_NO_FATAL_FAILURE(Press(c.op, added));
            EXPECT_EQ(added, InstallLines(c.op, true));
            ASSERT_NO_FATAL_FAILURE(ExpectReplaced(serial_, retryStart, 1));
            break;
        }
        case Retry::Refresh:
            // The change sends the selected serial without reading the token.
            ASSERT_NO_FATAL_FAILURE(Press(c.op, added));
            EXPECT_EQ(added,
                      QStringList({kChanging, QStringLiteral("证书已被更新或变更,不能再使用")}));
            ASSERT_NO_FATAL_FAILURE(RefreshToTheNewCertificate());
            ASSERT_NO_FATAL_FAILURE(Press(c.op, added));
            EXPECT_EQ(added, InstallLines(c.op, true));
            ASSERT_NO_FATAL_FAILURE(ExpectReplaced(serial_, retryStart, 1));
            break;
    }
    // Whatever the way back, the pair the holder had before is out of use.
    ASSERT_NO_FATAL_FAILURE(ExpectOutOfUse(original));
    ASSERT_NO_FATAL_FAILURE(RefreshToTheNewCertificate());
    // And the renewed certificate renews as any other.
    ASSERT_NO_FATAL_FAILURE(ExpectCompletes(Op::Renew));
}

INSTANTIATE_TEST_SUITE_P(Chains, InterruptedTest, ::testing::ValuesIn(kInterruptions),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The token -----------------------------------------------------------

TEST_F(FaultMatrixTest, TokenRemovedBeforeRenewIsReportedAndRenewsOncePluggedBackIn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const testsupport::TokenObjects before = Token();
    ASSERT_TRUE(before.ok);

    setenv("VALDRIN_TEST_TOKEN_ABSENT", "1", 1);
    QStringList added;
    ASSERT_NO_FATAL_FAILURE(Press(Op::Renew, added));
    unsetenv("VALDRIN_TEST_TOKEN_ABSENT");

    // The list is read afresh and is empty; the failure comes last.
    EXPECT_EQ(added, QStringList({kAuthorising, kListFailed, NotInStore(serial_)}));
    EXPECT_EQ(dialog_->CertList->count(), 0);
    EXPECT_EQ(proxy_->Arrived("defer-privilege"), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectTokenKept(before, 0));
    ASSERT_NO_FATAL_FAILURE(ExpectServiceKept(serial_, false));

    // Plugged back in: the user refreshes and renews.
    QTest::mouseClick(dialog_->RefreshButton, Qt::LeftButton);
    ASSERT_EQ(dialog_->SelectedSerial, std::wstring(serial_.begin(), serial_.end()));
    ASSERT_NO_FATAL_FAILURE(ExpectCompletes(Op::Renew));
}

TEST_F(FaultMatrixTest, SigningCertificateTheKeyStoreRefusesIsInstalledByTheEnrollment) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const testsupport::TokenObjects before = Token();
    ASSERT_TRUE(before.ok);

    // The key store's write of the signing certificate fails once; the
    // enrollment's goes through.
    setenv("VALDRIN_TEST_CERT_REFUSALS", "1", 1);
    QStringList added;
    ASSERT_NO_FATAL_FAILURE(Press(Op::Renew, added));
    unsetenv("VALDRIN_TEST_CERT_REFUSALS");

    ASSERT_EQ(added.size(), 8) << added.join('\n').toStdString();
    EXPECT_EQ(added.mid(0, 2), QStringList({kAuthorising, kRequesting}));
    // The key store's reason, then the install goes on.
    EXPECT_TRUE(added[2].contains(QStringLiteral("CKR_DEVICE_ERROR"))) << added[2].toStdString();
    EXPECT_EQ(added.mid(3), QStringList({kSignInstalled, kEncInstalled, kReporting, "", kUpdated}));
    EXPECT_EQ(dialog_->ReinstallFlag, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectReplaced(serial_, before, 1));
}

// --- The unlock's report --------------------------------------------------

struct ReportFault {
    const char* what;
    Fault fault;
    bool down;     // the service stops once it has sent the unlock data
    int failures;  // sends that fail
    QString line;  // the last line, a pattern
};

TEST_F(FaultMatrixTest, UnlockReportIsSentThreeTimesAtMostAfterFiveAndTenSeconds) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const ReportFault faults[] = {
        {"500 twice", Fault::Status500, false, 2, QStringLiteral("^") + kUnlockReported + "$"},
        {"no answer twice", Fault::Hang, false, 2, QStringLiteral("^") + kUnlockReported + "$"},
        {"the service stops after the unlock data", Fault::Forward, true, 3, kRefused},
    };
    for (const ReportFault& f : faults) {
        SCOPED_TRACE(f.what);
        const testsupport::TokenObjects before = Token();
        ASSERT_TRUE(before.ok);
        const int reportsBefore = static_cast<int>(ServiceRequests("complete-unlock").size());
        const int sentBefore = proxy_->Arrived("complete-unlock");
        if (f.down)
            proxy_->Inject("unlock", Fault::Forward, 1, true);
        else
            proxy_->Inject("complete-unlock", f.fault, f.failures);
        if (f.fault == Fault::Hang) MXN_SetRequestTimeout(kShortTimeoutMs);
        clock_.TakeSleeps();
        QStringList added;
        ASSERT_NO_FATAL_FAILURE(Press(Op::Unlock, added));
        MXN_SetRequestTimeout(kTimeoutMs);
        proxy_->SetDown(false);
        proxy_->ClearFaults();

        // One BusyState over all sends (Press checks it), the waits between them.
        ASSERT_EQ(added.size(), 4) << added.join('\n').toStdString();
        EXPECT_EQ(added[1], kUnlockReporting);
        const QRegularExpressionMatch m = QRegularExpression(kNewPinLine).match(added[2]);
        ASSERT_TRUE(m.hasMatch()) << added[2].toStdString();
        EXPECT_TRUE(Matches(added[3], f.line)) << added[3].toStdString();
        EXPECT_EQ(clock_.TakeSleeps(), (std::vector<long long>{5000, 10000}));
        if (!f.down) {
            EXPECT_EQ(proxy_->Arrived("complete-unlock") - sentBefore, 3);
        }
        // The service took the report once, or never.
        EXPECT_EQ(static_cast<int>(ServiceRequests("complete-unlock").size()) - reportsBefore,
                  f.failures < 3 ? 1 : 0);
        // Unlocked either way: the new PIN logs in, nothing else changed.
        pin_ = m.captured(1).toStdString();
        ASSERT_NO_FATAL_FAILURE(ExpectTokenKept(before, 0));
        if (f.failures == 3) {
            ASSERT_NO_FATAL_FAILURE(ExpectCompletes(Op::Unlock));
        }
    }
}

// --- The program ended while a request is in flight ----------------------

#ifdef VALDRIN_APP_BINARY
TEST_F(FaultMatrixTest, ProgramEndedWithARequestInFlightLeavesAtOnce) {
    serial_ = ProvisionToken(kSoPin, kSoPin);
    ASSERT_FALSE(serial_.empty());
    proxy_->Inject("cert-info", Fault::Hang);

    // The real executable in a folder of its own with its valdrin.ini; its
    // libraries stay where the build put them.
    const fs::path app = dir_ / "app";
    fs::create_directories(app);
    fs::copy_file(VALDRIN_APP_BINARY, app / "valdrin");
    std::ofstream(app / "valdrin.ini")
        << "[ValdrinData]\nServerIp=127.0.0.1\nServerPort=" << proxy_->Port()
        << "\nCertSelect=" << kCa << "\nHash_" << kCa << "=SHA256\nKeyname_" << kCa << "=" << kLabel
        << "\nKeyPsw_" << kCa << "=" << kUserPin << "\nUKeyDLL_" << kCa << "="
        << testsupport::kSoftHsmModule << "\n";

    // This process's environment (SOFTHSM2_CONF above all), with these set.
    const std::vector<std::string> own = {
        "QT_QPA_PLATFORM=offscreen", std::string("QT_PLUGIN_PATH=") + VALDRIN_E2E_QT_PLUGINS,
        // The user presses "查询" once the certificate is listed.
        "QT_QPA_GENERIC_PLUGINS=valdrinclick:ctl1005",
        "LD_LIBRARY_PATH=" + fs::path(VALDRIN_APP_BINARY).parent_path().string()};
    std::vector<std::string> env = own;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(own.begin(), own.end(), [&](const std::string& o) {
                return o.compare(0, name.size(), name) == 0;
            }))
            env.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = (app / "valdrin").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const std::string output = (app / "output.txt").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    ASSERT_EQ(spawned, 0);
    auto outputText = [&] {
        std::ifstream in(output);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // The query is on its way and the service keeps it.
    const bool inFlight = proxy_->WaitArrived("cert-info", 1, std::chrono::seconds(30));
    int status = 0;
    if (!inFlight) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the query never reached the service; the program said:\n" << outputText();
    }

    // Logout: the session ends the program.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - sent < std::chrono::seconds(5)) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    ASSERT_TRUE(ended) << "still running 5 s after SIGTERM; the program said:\n" << outputText();
    // Ended by the signal itself or by a normal exit, never by a crash.
    EXPECT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)))
        << "; the program said:\n"
        << outputText();
    RecordProperty("ended_after_ms", static_cast<int>(took.count()));
    RecordProperty("ended_by", WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                   : "exit " + std::to_string(WEXITSTATUS(status)));
}
#endif

}  // namespace
