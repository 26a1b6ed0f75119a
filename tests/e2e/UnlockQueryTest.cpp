// Query and unlock as a user runs them: the real window (offscreen), the real
// service client, key store and token libraries, the reference service on
// 127.0.0.1 in this process, and a SoftHSM token provisioned by that service.
#include "EndToEndFixture.h"

namespace {

using namespace e2e;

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
