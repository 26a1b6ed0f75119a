// The unlock: unlock data from the service, the administrator PIN deciphered
// with the date key, the key unlocked through the token library, and the
// completion report with its retries (over the fake clock: no real waits).
#include <QTest>
#include <functional>
#include <string>

#include "OperationFixture.h"
#include "foundation/Base64.h"
#include "foundation/Rc4.h"

namespace {

using fakes::FakeServiceClient;
using fakes::Outcome;

// The administrator PIN as the service sends it: RC4 under `key`, then Base64.
std::string SoPin(const std::string& pin, const std::string& key) {
    std::string cipher(pin.size(), '\0');
    Rc4Crypt(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
             reinterpret_cast<const unsigned char*>(pin.data()),
             reinterpret_cast<unsigned char*>(cipher.data()), pin.size());
    return Base64EncodeString(cipher);
}

// 5 December 2026, the fake clock's date, gives the key "2026125".
const std::string kDateKey = "2026125";
const std::string kAdminPin = "12345678";
const std::string kNewPin = "876543";

std::string UnlockData(const std::string& soPin, const std::string& userPin = kNewPin) {
    return R"({"errCode":0,"msg":"ok","soPin":")" + soPin + R"(","userPin":")" + userPin + R"("})";
}
const std::string kUnlockData = UnlockData(SoPin(kAdminPin, kDateKey));
const Outcome kReported = Outcome::Answer(R"({"errCode":0,"msg":"解锁信息已更新"})");

std::vector<std::string> Functions(const std::vector<fakes::Call>& calls) {
    std::vector<std::string> names;
    for (const fakes::Call& call : calls) names.push_back(call.function);
    return names;
}
const std::vector<std::string> kWholeUnlock = {"UsbSetDllNameEx", "UsbConnectDeviceEx",
                                               "UsbUnlockDeviceEx", "UsbCloseDeviceEx"};

class UnlockTest : public OperationFixture {
protected:
    // Presses Unlock on a fresh record of the fakes; `script` queues the
    // outcomes first.
    void Unlock(const std::function<void()>& script) {
        FakeServiceClient::Reset();
        fakes::UsbTokenLog().Clear();
        clock.ClearSleeps();
        boxes.clear();
        script();
        MarkLog();
        QTest::mouseClick(dlg().UnlockButton, Qt::LeftButton);
        ASSERT_TRUE(Settle());
    }
    static std::vector<std::string> TokenCalls() { return Functions(fakes::UsbTokenLog().Calls()); }
};

TEST_F(UnlockTest, SuccessWritesItsLinesInOrderAndStaysBusyUntilTheReport) {
    Unlock([] { FakeServiceClient::Queue(8, Outcome::Answer(kUnlockData)); });
    EXPECT_EQ(NewText(), Text({kUnlocking, kReportingUnlock, Unlocked("876543")}));
    EXPECT_EQ(ControlStates(), kBusy);
    EXPECT_EQ(dlg().CompleteUnlockRetries, 1);

    const auto token = fakes::UsbTokenLog().Calls();
    ASSERT_EQ(Functions(token), kWholeUnlock);
    EXPECT_EQ(token[0].args, std::vector<std::string>{"lib.so"});  // the CA's UKeyDLL
    EXPECT_EQ(token[1].args, std::vector<std::string>{"0A1B"});
    EXPECT_EQ(token[2].args, (std::vector<std::string>{"1", kAdminPin, kNewPin}));
    EXPECT_EQ(token[3].args, std::vector<std::string>{"1"});

    const auto requests = FakeServiceClient::Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].function, "MXN_UnlockCert");
    EXPECT_EQ(requests[1].function, "MXN_CompleteUnlock");
    for (const auto& r : requests) {
        EXPECT_EQ(r.args, std::vector<std::string>{"0A1B"});
        EXPECT_EQ(r.host, dlg().Callback);
    }

    ASSERT_TRUE(FakeServiceClient::Deliver(9, kReported));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(NewText(),
              Text({kUnlocking, kReportingUnlock, Unlocked("876543"), "解锁信息已更新"}));
    EXPECT_EQ(ControlStates(), kIdle);
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(UnlockTest, NothingSelectedSendsNothing) {
    Open(L"");
    const QString states = ControlStates();
    Unlock([] {});
    EXPECT_EQ(NewText(), Text({kSelectFirst}));
    EXPECT_EQ(ControlStates(), states);
    EXPECT_TRUE(FakeServiceClient::Requests().empty());
    EXPECT_TRUE(TokenCalls().empty());
}

struct StatusCase {
    int16_t status;
    QString line;
};

TEST_F(UnlockTest, FailedUnlockShowsItsStatusClosesTheDeviceAndReportsNothing) {
    const StatusCase cases[] = {
        {3, "其他错误:3!"},
        {8, "管理员PIN码验证失败!"},
        {9, "解锁用户PIN码失败!"},
        {10, "USBKey会话关闭失败!"},
        {11, "USBKey应用程序退出失败!"},
        {12, "管理员PIN码已锁定,无法解锁!"},
        {13, "管理员PIN码仅剩最后一次尝试机会,为防止锁定已停止解锁!"},
        {14, "管理员PIN码为空,已停止解锁!"},
        {15, "无法读取USBKey状态,已停止解锁!"},
        {-1, "其他错误:-1!"},
        {32767, "其他错误:32767!"},
        {-32768, "其他错误:-32768!"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.status);
        fakes::UsbToken().unlockResult = c.status;
        Unlock([] { FakeServiceClient::Queue(8, Outcome::Answer(kUnlockData)); });
        EXPECT_EQ(NewText(), Text({kUnlocking, c.line}));
        EXPECT_EQ(ControlStates(), kIdle);
        EXPECT_EQ(TokenCalls(), kWholeUnlock);
        EXPECT_TRUE(RequestsOf(9).empty());
    }
}

struct EarlyEndCase {
    const char* name;
    std::function<void()> script;
    QString line;
    std::vector<std::string> tokenCalls;
};

TEST_F(UnlockTest, ChainEndsBeforeTheUnlockWhenAStepFails) {
    const auto answered = [] { FakeServiceClient::Queue(8, Outcome::Answer(kUnlockData)); };
    const EarlyEndCase cases[] = {
        // The library's reason follows the fixed text on the same line.
        {"driver refused",
         [&] {
             answered();
             fakes::UsbToken().setDllResult = 2;
             fakes::UsbToken().lastErrorText = "无法加载驱动库 lib.so: 找不到文件";
         },
         "设置驱动失败! 无法加载驱动库 lib.so: 找不到文件",
         {"UsbSetDllNameEx", "UsbGetLastErrorTextEx"}},
        {"driver refused without a reason (0xFFFF)",
         [&] {
             answered();
             fakes::UsbToken().setDllResult = 0xFFFF;
         },
         "设置驱动失败!",
         {"UsbSetDllNameEx", "UsbGetLastErrorTextEx"}},
        {"no device",
         [&] {
             answered();
             fakes::UsbToken().connectResult = 0;
             fakes::UsbToken().lastErrorText = "驱动库 lib.so 没有找到任何USBKey";
         },
         "USB设备连接失败! 驱动库 lib.so 没有找到任何USBKey",
         {"UsbSetDllNameEx", "UsbConnectDeviceEx", "UsbGetLastErrorTextEx"}},
        {"unlock data refused by the service",
         [] { FakeServiceClient::Queue(8, Outcome::Answer(R"({"errCode":3,"msg":"无此证书"})")); },
         "无此证书",
         {}},
        {"unlock data times out",
         [] { FakeServiceClient::Queue(8, Outcome::TimedOut()); },
         kTimedOut,
         {}},
        {"unlock data transport error",
         [] { FakeServiceClient::Queue(8, Outcome::Failed(7, "down")); },
         "网络连接发生错误：7 - down",
         {}},
        {"unlock request refused by the client",
         [] { FakeServiceClient::RefuseNext(8, -1); },
         Refused(-1),
         {}},
    };
    for (const EarlyEndCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ResetUsbToken();
        Unlock(c.script);
        EXPECT_EQ(NewText(), Text({kUnlocking, c.line}));
        EXPECT_EQ(ControlStates(), kIdle);
        EXPECT_EQ(TokenCalls(), c.tokenCalls);
        EXPECT_EQ(RequestsOf(8).size(), 1u);
        EXPECT_TRUE(RequestsOf(9).empty());
        EXPECT_TRUE(clock.Sleeps().empty());
        EXPECT_EQ(FakeServiceClient::PendingCount(), 0u);
    }
}

// A CA without a UKeyDLL setting keeps the built-in default, which names a
// driver of another platform: the token library is asked for the platform's
// module (a null name) instead. A name that is set goes as it stands, an
// empty one included (the library refuses it).
TEST_F(UnlockTest, UnsetDriverAsksForThePlatformsModule) {
    const struct {
        std::wstring setting;
        std::string asked;
    } cases[] = {
        {kDefaultUKeyDll, "(null)"},
        {L"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/softhsm/libsofthsm2.so"},
        {L"/opt/ZJCAePassP11v211.dll", "/opt/ZJCAePassP11v211.dll"},
        {L"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        dlg().CurrentCaSettings.UKeyDLL = c.setting;
        Unlock([] {
            FakeServiceClient::Queue(8, Outcome::Answer(kUnlockData));
            FakeServiceClient::Queue(9, kReported);
        });
        const auto set = fakes::UsbTokenLog().CallsOf("UsbSetDllNameEx");
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set[0].args, std::vector<std::string>{c.asked});
        EXPECT_EQ(TokenCalls(), kWholeUnlock);
    }
}

struct DecipherCase {
    const char* name;
    int year, month, day;
    std::string key;  // what that date must give
    std::string pin;
    bool urlSafe;          // soPin in the URL-safe alphabet without padding
    std::string received;  // the administrator PIN the token gets
};

TEST_F(UnlockTest, AdministratorPinIsDecipheredWithTheLocalDatesKey) {
    const std::string longest(255, '7');
    const DecipherCase cases[] = {
        {"December", 2026, 12, 5, "2026125", kAdminPin, false, kAdminPin},
        {"January, two-digit day", 2027, 1, 31, "20270131", "Ab#9xyz", false, "Ab#9xyz"},
        {"October", 2026, 10, 10, "20261010", "中文PIN", false, "中文PIN"},
        // Its cipher under that key holds both "+" and "/" in the standard alphabet.
        {"URL-safe alphabet", 2026, 12, 5, "2026125", "00000000", true, "00000000"},
        {"255 bytes fit the buffer", 2026, 12, 5, "2026125", longest, false, longest},
        {"read up to its first zero byte", 2026, 12, 5, "2026125",
         std::string("12\0"
                     "34",
                     5),
         false, "12"},
    };
    for (const DecipherCase& c : cases) {
        SCOPED_TRACE(c.name);
        clock.SetDate(c.year, c.month, c.day);
        std::string soPin = SoPin(c.pin, c.key);
        if (c.urlSafe) {
            ASSERT_NE(soPin.find('+'), std::string::npos);
            ASSERT_NE(soPin.find('/'), std::string::npos);
            for (char& ch : soPin) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
            soPin.erase(soPin.find_last_not_of('=') + 1);
        }
        Unlock([&] {
            FakeServiceClient::Queue(8, Outcome::Answer(UnlockData(soPin)));
            FakeServiceClient::Queue(9, kReported);
        });
        const auto unlock = fakes::UsbTokenLog().CallsOf("UsbUnlockDeviceEx");
        ASSERT_EQ(unlock.size(), 1u);
        EXPECT_EQ(unlock[0].args[1], c.received);
        EXPECT_EQ(unlock[0].args[2], kNewPin);
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

struct UnusablePinCase {
    const char* name;
    std::string answer;
    QString line;
    std::vector<std::string> tokenCalls;
};

TEST_F(UnlockTest, UnusableAdministratorPinIsNeverTriedOnTheKey) {
    const std::string opened[] = {"UsbSetDllNameEx", "UsbConnectDeviceEx", "UsbCloseDeviceEx"};
    const std::vector<std::string> emptyPinCalls(std::begin(opened), std::end(opened));
    const UnusablePinCase cases[] = {
        {"soPin missing", R"({"errCode":0,"userPin":"876543"})", kSoPinEmpty, emptyPinCalls},
        {"soPin empty", UnlockData(""), kSoPinEmpty, emptyPinCalls},
        {"soPin not Base64", UnlockData("!!!!"), kSoPinEmpty, emptyPinCalls},
        {"deciphers to an empty text", UnlockData(SoPin(std::string("\0abc", 4), kDateKey)),
         kSoPinEmpty, emptyPinCalls},
        // Past its buffer: refused before the token is touched at all.
        {"256 bytes", UnlockData(SoPin(std::string(256, '7'), kDateKey)), kSoPinTooLong, {}},
        {"300 bytes", UnlockData(SoPin(std::string(300, '7'), kDateKey)), kSoPinTooLong, {}},
    };
    for (const UnusablePinCase& c : cases) {
        SCOPED_TRACE(c.name);
        Unlock([&] { FakeServiceClient::Queue(8, Outcome::Answer(c.answer)); });
        EXPECT_EQ(NewText(), Text({kUnlocking, c.line}));
        EXPECT_EQ(ControlStates(), kIdle);
        EXPECT_EQ(TokenCalls(), c.tokenCalls);
        EXPECT_TRUE(RequestsOf(9).empty());
    }
}

struct RetryCase {
    const char* name;
    std::vector<Outcome> reports;  // outcomes of the completion reports, in order
    std::vector<long long> sleeps;
    QString shown;  // the one line the reports leave
};

TEST_F(UnlockTest, CompletionReportIsSentUpToThreeTimes) {
    const auto failed = [](const char* msg) {
        return Outcome::Answer(std::string(R"({"errCode":5,"msg":")") + msg + R"("})");
    };
    // One window for all: each unlock starts its own count of sends.
    const RetryCase cases[] = {
        {"keeps failing", {failed("一"), failed("二"), failed("三")}, {5000, 10000}, "三"},
        {"keeps timing out",
         {Outcome::TimedOut(), Outcome::TimedOut(), Outcome::TimedOut()},
         {5000, 10000},
         kTimedOut},
        {"transport errors",
         {Outcome::Failed(7, "a"), Outcome::Failed(7, "b"), Outcome::Failed(56, "Recv failure")},
         {5000, 10000},
         "网络连接发生错误：56 - Recv failure"},
        {"mixed",
         {Outcome::Failed(7, "a"), failed("二"), Outcome::TimedOut()},
         {5000, 10000},
         kTimedOut},
        {"unparsable third",
         {failed("一"), failed("二"), Outcome::Answer("<html>")},
         {5000, 10000},
         ""},
        {"succeeds on the third",
         {failed("一"), Outcome::TimedOut(), kReported},
         {5000, 10000},
         "解锁信息已更新"},
        {"succeeds on the second", {Outcome::Failed(7, "a"), kReported}, {5000}, "解锁信息已更新"},
        {"succeeds at once", {kReported}, {}, "解锁信息已更新"},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Unlock([&] {
            FakeServiceClient::Queue(8, Outcome::Answer(kUnlockData));
            for (const Outcome& report : c.reports) FakeServiceClient::Queue(9, report);
        });
        EXPECT_EQ(NewText(), Text({kUnlocking, kReportingUnlock, Unlocked("876543"), c.shown}));
        EXPECT_EQ(ControlStates(), kIdle);
        EXPECT_EQ(clock.Sleeps(), c.sleeps);
        const auto sends = RequestsOf(9);
        EXPECT_EQ(sends.size(), c.reports.size());
        for (const auto& send : sends) EXPECT_EQ(send.args, std::vector<std::string>{"0A1B"});
        // The key was unlocked once, whatever the reports did.
        EXPECT_EQ(fakes::UsbTokenLog().Count("UsbUnlockDeviceEx"), 1u);
        EXPECT_EQ(FakeServiceClient::PendingCount(), 0u);
    }
}

TEST_F(UnlockTest, RefusedCompletionReportIsShownAfterTheNewPin) {
    struct Case {
        const char* name;
        std::function<void()> reports;
        std::vector<long long> sleeps;
        size_t sends;
        int refusal;
    };
    const Case cases[] = {
        {"first send refused", [] { FakeServiceClient::RefuseNext(9, -3); }, {}, 1, -3},
        {"resend refused",
         [] {
             FakeServiceClient::Queue(9, Outcome::Answer(R"({"errCode":5,"msg":"一"})"));
             FakeServiceClient::RefuseNext(9, -2);
         },
         {5000},
         2,
         -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Unlock([&] {
            FakeServiceClient::Queue(8, Outcome::Answer(kUnlockData));
            c.reports();
        });
        EXPECT_EQ(NewText(),
                  Text({kUnlocking, kReportingUnlock, Unlocked("876543"), Refused(c.refusal)}));
        EXPECT_EQ(ControlStates(), kIdle);
        EXPECT_EQ(clock.Sleeps(), c.sleeps);
        EXPECT_EQ(RequestsOf(9).size(), c.sends);
        EXPECT_EQ(FakeServiceClient::PendingCount(), 0u);
    }
}

struct AlertCase {
    const char* name;
    std::function<void()> script;
    QStringList lines;
    QStringList boxed;
};

TEST_F(UnlockTest, AlertModeShowsTheKeysLinesInBoxesButNeverTheProgress) {
    const auto answered = [] { FakeServiceClient::Queue(8, Outcome::Answer(kUnlockData)); };
    const AlertCase cases[] = {
        {"success",
         [&] {
             answered();
             FakeServiceClient::Queue(9, kReported);
         },
         {kUnlocking, kReportingUnlock, Unlocked("876543"), "解锁信息已更新"},
         {Unlocked("876543")}},
        {"SO PIN refused",
         [&] {
             answered();
             fakes::UsbToken().unlockResult = 8;
         },
         {kUnlocking, "管理员PIN码验证失败!"},
         {"管理员PIN码验证失败!"}},
        {"driver refused",
         [&] {
             answered();
             fakes::UsbToken().setDllResult = 1;
         },
         {kUnlocking, "设置驱动失败!"},
         {"设置驱动失败!"}},
        {"no device",
         [&] {
             answered();
             fakes::UsbToken().connectResult = 0;
         },
         {kUnlocking, "USB设备连接失败!"},
         {"USB设备连接失败!"}},
        {"SO PIN too long",
         [] {
             FakeServiceClient::Queue(
                 8, Outcome::Answer(UnlockData(SoPin(std::string(300, '7'), kDateKey))));
         },
         {kUnlocking, kSoPinTooLong},
         {kSoPinTooLong}},
    };
    for (const AlertCase& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ResetUsbToken();
        dlg().AlertMode = Alert;
        Unlock(c.script);
        EXPECT_EQ(NewText(), Text(c.lines));
        EXPECT_EQ(ControlStates(), kIdle);
        QStringList boxed;
        for (const ShownBox& box : Boxes()) {
            EXPECT_EQ(box.request.kind, valdrin::MessageBox::InformationBox);
            EXPECT_EQ(box.request.caption, QStringLiteral("提示"));
            boxed << box.request.text;
        }
        EXPECT_EQ(boxed, c.boxed);
    }
}

}  // namespace
