// Renewal and change as a user runs them, through the real window, the real
// libraries, the reference service and a SoftHSM token: what ends up on the
// token and in the service's records.
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "EndToEndFixture.h"

namespace {

using namespace e2e;

const QString kAuthorising = QStringLiteral("获取证书延期权限中,请稍候...");
const QString kRequesting = QStringLiteral("新证书获取中,请稍候...");
const QString kSignInstalled = QStringLiteral("签名证书导入成功!");
const QString kEncInstalled = QStringLiteral("加密证书导入成功!");
const QString kReporting = QStringLiteral("用户证书信息更新到服务中心...");
const QString kUpdated = QStringLiteral("用户证书信息更新到服务器中心成功!");

std::set<std::string> SerialsOf(const std::vector<testsupport::TokenObjects::Object>& objects) {
    std::set<std::string> serials;
    for (const auto& o : objects) serials.insert(o.serial);
    return serials;
}

class RenewalEndToEndTest : public EndToEndTest {
protected:
    // The token as another process sees it with `pin`.
    testsupport::TokenObjects Token(const std::string& pin) {
        return testsupport::ReadToken(testsupport::kSoftHsmModule, kLabel, pin);
    }

    // The pair the service issued after `predecessorSerial` is on the token,
    // chains to the service's CA and is recorded as in use; the certificates
    // it replaced are neither on the token nor in use; every private key that
    // was there is still there, with the new one beside them.
    void ExpectRenewed(const std::string& pin, const std::string& predecessorSerial,
                       const testsupport::TokenObjects& before) {
        auto old = store_->FindCert(predecessorSerial);
        ASSERT_TRUE(old);
        EXPECT_EQ(old->state, vs::CertState::Replaced);
        auto oldIssuance = store_->FindIssuance(old->issuanceId);
        ASSERT_TRUE(oldIssuance);

        const testsupport::TokenObjects after = Token(pin);
        ASSERT_TRUE(after.ok);
        ASSERT_EQ(after.certs.size(), 2u) << "a pair, nothing else";
        for (const auto& cert : after.certs) {
            SCOPED_TRACE(cert.serial);
            auto record = store_->FindCert(cert.serial);
            ASSERT_TRUE(record);
            EXPECT_EQ(record->state, vs::CertState::Active);
            EXPECT_NE(record->issuanceId, old->issuanceId);
            vs::X509Ptr x509 = servertest::CertOf(record->der);
            ASSERT_TRUE(x509);
            EXPECT_TRUE(ca_->Issued(x509.get()));
            // On the token beside its key: the same CKA_ID as a private key.
            EXPECT_TRUE(std::any_of(after.privateKeys.begin(), after.privateKeys.end(),
                                    [&](const auto& k) { return k.id == cert.id; }));
        }
        EXPECT_EQ(SerialsOf(after.certs).count(oldIssuance->signSerial), 0u);
        EXPECT_EQ(SerialsOf(after.certs).count(oldIssuance->encSerial), 0u);
        EXPECT_EQ(after.privateKeys.size(), before.privateKeys.size() + 1);
        for (const auto& key : before.privateKeys)
            EXPECT_TRUE(std::any_of(after.privateKeys.begin(), after.privateKeys.end(),
                                    [&](const auto& k) { return k.id == key.id; }));
    }

    // The signing certificate on the token now (the one to renew next).
    std::string SigningSerialOnToken(const std::string& pin) {
        for (const auto& cert : Token(pin).certs) {
            auto record = store_->FindCert(cert.serial);
            if (record && record->usage == vs::CertUsage::Signing) return cert.serial;
        }
        return {};
    }

    QStringList RenewalLines() const {
        return {kAuthorising, kRequesting, kSignInstalled, kEncInstalled, kReporting, "", kUpdated};
    }

    // The new PIN of an unlock run in the open window.
    std::string Unlock() {
        RunOperation(dialog_->UnlockButton);
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("解锁成功,密码初始化为:(\\d{6})"))
                .match(Lines().join('\n'));
        return m.hasMatch() ? m.captured(1).toStdString() : std::string();
    }

    // A provisioned token unlocked in the open window: its serial, the new PIN
    // and what it held then. Skips the test when the service drew the
    // configured PIN (only a different one shows which PIN logs in).
    struct Unlocked {
        std::string serial, pin;
        testsupport::TokenObjects before;
    };
    void OpenAndUnlock(Unlocked& u) {
        u.serial = ProvisionToken(kSoPin, kSoPin);
        ASSERT_FALSE(u.serial.empty());
        ASSERT_NO_FATAL_FAILURE(OpenWindow(u.serial));
        u.pin = Unlock();
        ASSERT_EQ(u.pin.size(), 6u) << Lines().join('\n').toStdString();
        if (u.pin == kUserPin) GTEST_SKIP() << "the service drew the configured PIN";
        u.before = Token(u.pin);
        ASSERT_TRUE(u.before.ok);
    }
};

TEST_F(RenewalEndToEndTest, RenewalThenChangeReplaceThePairOnTheTokenAndAtTheService) {
    const std::string serial = ProvisionToken(kSoPin, kSoPin);
    ASSERT_FALSE(serial.empty());
    ASSERT_NO_FATAL_FAILURE(OpenWindow(serial));
    const testsupport::TokenObjects start = Token(kUserPin);
    ASSERT_TRUE(start.ok);
    ASSERT_EQ(start.privateKeys.size(), 1u);

    ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->RenewButton));
    QStringList expected{kListReady};
    expected << RenewalLines();
    EXPECT_EQ(Lines(), expected);
    EXPECT_EQ(ServiceRequests("defer-privilege"), kAccepted);
    EXPECT_EQ(ServiceRequests("new-cert"), kAccepted);
    EXPECT_EQ(ServiceRequests("update-cert"), kAccepted);
    ASSERT_NO_FATAL_FAILURE(ExpectRenewed(kUserPin, serial, start));
    EXPECT_TRUE(PinPrompts().empty());
    EXPECT_TRUE(Boxes().empty());

    // The user refreshes the list and changes the renewed certificate.
    const testsupport::TokenObjects renewed = Token(kUserPin);
    const std::string renewedSerial = SigningSerialOnToken(kUserPin);
    ASSERT_FALSE(renewedSerial.empty());
    QTest::mouseClick(dialog_->RefreshButton, Qt::LeftButton);
    ASSERT_EQ(dialog_->SelectedSerial, std::wstring(renewedSerial.begin(), renewedSerial.end()));

    ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->ChangeButton));
    EXPECT_EQ(Lines(), QStringList({kListReady, QStringLiteral("正在获取证书变更权限,请稍候..."),
                                    kRequesting, kSignInstalled, kEncInstalled, kReporting, "",
                                    QStringLiteral("证书变更完成")}));
    EXPECT_EQ(ServiceRequests("change-permission"), kAccepted);
    EXPECT_EQ(ServiceRequests("change-cert"), kAccepted);
    EXPECT_EQ(ServiceRequests("complete-change"), kAccepted);
    ASSERT_NO_FATAL_FAILURE(ExpectRenewed(kUserPin, renewedSerial, renewed));
    EXPECT_TRUE(PinPrompts().empty());
}

TEST_F(RenewalEndToEndTest, RenewalRightAfterAnUnlockUsesTheNewPinWithoutAsking) {
    // The configured PIN is the old one: only the unlock's PIN can log in.
    Unlocked u;
    ASSERT_NO_FATAL_FAILURE(OpenAndUnlock(u));
    if (IsSkipped()) return;

    ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->RenewButton));
    const QStringList lines = Lines();
    ASSERT_GE(lines.size(), 7);
    EXPECT_EQ(lines.mid(lines.size() - 7), RenewalLines());
    EXPECT_TRUE(PinPrompts().empty());
    ASSERT_NO_FATAL_FAILURE(ExpectRenewed(u.pin, u.serial, u.before));
}

TEST_F(RenewalEndToEndTest, NewRunAfterAnUnlockAsksOnceWhenTheConfiguredPinIsRefused) {
    Unlocked u;
    ASSERT_NO_FATAL_FAILURE(OpenAndUnlock(u));
    if (IsSkipped()) return;

    // The program starts again: valdrin.ini still holds the old PIN.
    dialog_.reset();
    ASSERT_NO_FATAL_FAILURE(OpenWindow(u.serial));
    pinAnswer_ = QString::fromStdString(u.pin);
    ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->RenewButton));

    QStringList expected{kListReady};
    expected << RenewalLines();
    EXPECT_EQ(Lines(), expected);
    // Asked once, saying why; the typed PIN served every later login.
    EXPECT_EQ(PinPrompts().size(), 1u);
    if (!PinPrompts().empty()) {
        EXPECT_TRUE(PinPrompts()[0].startsWith(QStringLiteral("PIN码错误")));
    }
    ASSERT_NO_FATAL_FAILURE(ExpectRenewed(u.pin, u.serial, u.before));
}

TEST_F(RenewalEndToEndTest, CancelledPinEndsTheRenewalWithoutTouchingTheToken) {
    const std::string serial = ProvisionToken(kSoPin, kSoPin);
    ASSERT_FALSE(serial.empty());
    // A wrong configured PIN: the token refuses it and the user cancels.
    ASSERT_NO_FATAL_FAILURE(OpenWindow(serial, "000000"));
    pinAnswer_.reset();
    ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->RenewButton));

    EXPECT_EQ(Lines(),
              QStringList({kListReady, kAuthorising, QStringLiteral("使用KEY签名时发生错误")}));
    EXPECT_EQ(PinPrompts().size(), 1u);
    EXPECT_TRUE(ServiceRequests("defer-privilege").empty());
    const testsupport::TokenObjects token = Token(kUserPin);
    EXPECT_EQ(token.certs.size(), 2u);
    EXPECT_EQ(token.privateKeys.size(), 1u);
}

// SoftHSM behind the scripted module, whose writes a test can make fail.
class FailingInstallTest : public RenewalEndToEndTest {
protected:
    std::string ModulePath() const override { return VALDRIN_SCRIPTED_TOKEN_MODULE; }
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(VALDRIN_SCRIPTED_TOKEN_MODULE))
            << "build valdrin_scripted_token_module first";
        RenewalEndToEndTest::SetUp();
    }
    // Renew once more after a failed install: the service sends the pair it
    // issued (1010), no new request is made, and the renewal completes.
    void ExpectNextRenewalCompletesTheSamePair(const std::string& serial,
                                               const testsupport::TokenObjects& before) {
        ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->RenewButton));
        const QStringList lines = Lines();
        ASSERT_GE(lines.size(), 6);
        EXPECT_EQ(
            lines.mid(lines.size() - 6),
            QStringList({kAuthorising, kSignInstalled, kEncInstalled, kReporting, "", kUpdated}));
        EXPECT_EQ(ServiceRequests("defer-privilege"),
                  (std::vector<std::string>{"200 code=0", "200 code=1010"}));
        EXPECT_EQ(ServiceRequests("new-cert"), kAccepted);
        EXPECT_EQ(ServiceRequests("update-cert"), kAccepted);
        ASSERT_NO_FATAL_FAILURE(ExpectRenewed(kUserPin, serial, before));
    }

    void TearDown() override {
        unsetenv("VALDRIN_TEST_WRITE_RV");
        unsetenv("VALDRIN_TEST_CERT_WRITES");
        RenewalEndToEndTest::TearDown();
    }
};

TEST_F(FailingInstallTest, FailedInstallIsCompletedByTheNextRenewalWithTheSamePair) {
    const std::string serial = ProvisionToken(kSoPin, kSoPin);
    ASSERT_FALSE(serial.empty());
    ASSERT_NO_FATAL_FAILURE(OpenWindow(serial));
    const testsupport::TokenObjects before = Token(kUserPin);
    ASSERT_TRUE(before.ok);

    // The token refuses to store certificates, and the enrollment finds no
    // key for the response.
    setenv("VALDRIN_TEST_WRITE_RV", "30", 1);  // CKR_DEVICE_ERROR
    valdrin::Enrollment::Fail(valdrin::Enrollment::Step::InstallResponse, 0x80092004);
    ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->RenewButton));
    unsetenv("VALDRIN_TEST_WRITE_RV");

    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.mid(0, 3), QStringList({kListReady, kAuthorising, kRequesting}));
    EXPECT_FALSE(lines[3].isEmpty());  // the key store's reason
    EXPECT_EQ(lines[4], QStringLiteral("安装证书失败:80092004，你可以再次点击‘延期证书’尝试。"));
    EXPECT_EQ(dialog_->ReinstallFlag, 1);
    EXPECT_TRUE(ServiceRequests("update-cert").empty());
    // Nothing was deleted: the old pair and every key are still there.
    const testsupport::TokenObjects failed = Token(kUserPin);
    EXPECT_EQ(SerialsOf(failed.certs), SerialsOf(before.certs));
    EXPECT_EQ(failed.privateKeys.size(), before.privateKeys.size() + 1);

    // Renew again: the service sends the same pair (1010), no new request.
    ASSERT_NO_FATAL_FAILURE(ExpectNextRenewalCompletesTheSamePair(serial, before));
}

TEST_F(FailingInstallTest, RefusedEncryptionImportKeepsTheOldCertificateUntilTheNextRenewal) {
    const std::string serial = ProvisionToken(kSoPin, kSoPin);
    ASSERT_FALSE(serial.empty());
    ASSERT_NO_FATAL_FAILURE(OpenWindow(serial));
    const testsupport::TokenObjects before = Token(kUserPin);
    ASSERT_TRUE(before.ok);

    // The new signing certificate is stored, the encryption certificate not.
    setenv("VALDRIN_TEST_CERT_WRITES", "1", 1);
    ASSERT_NO_FATAL_FAILURE(RunOperation(dialog_->RenewButton));
    unsetenv("VALDRIN_TEST_CERT_WRITES");

    const QStringList lines = Lines();
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.mid(0, 4),
              QStringList({kListReady, kAuthorising, kRequesting, kSignInstalled}));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("加密证书导入失败:8")))
        << lines[4].toStdString();
    EXPECT_EQ(lines[5], QStringLiteral("加密证书导入失败:1"));
    EXPECT_TRUE(ServiceRequests("update-cert").empty());
    // The holder still has the old pair, the new signing certificate beside it.
    const testsupport::TokenObjects failed = Token(kUserPin);
    for (const auto& cert : before.certs) EXPECT_EQ(SerialsOf(failed.certs).count(cert.serial), 1u);
    EXPECT_EQ(failed.certs.size(), before.certs.size() + 1);

    // The next renewal gets the same pair and completes it.
    ASSERT_NO_FATAL_FAILURE(ExpectNextRenewalCompletesTheSamePair(serial, before));
}

}  // namespace
