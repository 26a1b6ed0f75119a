// Every outcome of a service request through the window's callback: how the
// answer is read, where it is routed, and the line and the BusyState each
// path leaves. Outcomes come from the fake client's delivery thread, as the
// real client delivers them.
#include <optional>
#include <string>

#include "OperationFixture.h"
#include "foundation/TextConversion.h"

namespace {

// A grant goes on to the request on the key, which has no certificate here.
const QString kNoSubject = QStringLiteral("获取证书主题失败:0");

using fakes::FakeServiceClient;
using fakes::Outcome;

// One answer to route: the name that traces it, the request code it is posted under, the raw body,
// and the StatusLog lines expected after the mark. When `installed` is set, the window must
// instead hand exactly that text to the install worker and stay busy.
struct RouteCase {
    const char* name;
    // Selects the answer family. Per the cases below, codes under 4 read retcode and strResult,
    // and codes from 4 upward, including 10, read errCode and msg.
    int code;
    std::string answer;
    // Compared through Text() with everything written since MarkLog. It is empty when the answer
    // goes to the install worker, because that path writes no line.
    QStringList lines;
    // Data handed to the install worker, which then carries the operation on
    // (the window stays busy).
    std::optional<std::wstring> installed = std::nullopt;
};

// Drives the window's callback directly with posted outcomes rather than pressing buttons. Every
// check starts from a busy window, with the install records, boxes and log mark cleared.
class DispatchTest : public OperationFixture {
protected:
    // The answer of the case goes where its code and result say: its lines,
    // or the install worker with its data; no box, no further request.
    void ExpectRouted(const RouteCase& c) {
        // Names the case in any failure, since all cases run in one loop on one window.
        SCOPED_TRACE(c.name);
        // Handle has already returned by now, so the window has finished reacting to the outcome
        // before anything below is checked.
        Answer(c.code, c.answer);
        // Done before the text check so that, when data is expected, the checks below see the
        // window after the hand-over.
        ExpectInstalled(c.installed);
        EXPECT_EQ(NewText(), Text(c.lines));
        // Busy means the install worker now owns the operation. Every other path must have ended
        // it and re-enabled the controls.
        EXPECT_EQ(ControlStates(), c.installed ? kBusy : kIdle);
        EXPECT_TRUE(Boxes().empty());
        // Even the grant cases send nothing further. The key holds no certificate here, so the
        // subject lookup fails before any new service request is made.
        EXPECT_TRUE(FakeServiceClient::Requests().empty());
    }

    // Posts `outcome` for `code` to the window's callback while the window is
    // busy, and waits until it has been handled.
    void Handle(int code, const Outcome& outcome) {
        // Puts the window in the busy state a real request leaves behind, so a path that ends the
        // operation shows up as a return to kIdle.
        dlg().SetControlsEnabled(false);
        // Clears the install records, boxes and log mark from the previous case, so NewText and
        // Installed only see this outcome.
        ClearInstalled();
        boxes.clear();
        MarkLog();
        // The outcome is delivered from the fake client's delivery thread, not from this one, so
        // the callback's cross-thread hand-off is exercised.
        FakeServiceClient::Post(dlg().Callback, code, outcome);
        // Asserted so that a path that never settles fails this case instead of leaking into the
        // next one.
        ASSERT_TRUE(Settle());
    }
    void Answer(int code, const std::string& answer) { Handle(code, Outcome::Answer(answer)); }

    // Waits for the install worker when data is expected; checks that none
    // was handed over otherwise.
    void ExpectInstalled(const std::optional<std::wstring>& data) {
        if (data) {
            // Polled instead of read once, so a hand-over from the worker's thread that lands
            // after Settle still counts.
            ASSERT_TRUE(WaitUntil([this] { return !Installed().empty(); }));
            // Exactly one hand-over, carrying exactly the expected text. The window's InstallData
            // field must hold the same text.
            EXPECT_EQ(Installed(), std::vector<std::wstring>{*data});
            EXPECT_EQ(dlg().InstallData, *data);
        } else {
            // Nothing may reach the worker, not even an empty string.
            EXPECT_TRUE(Installed().empty());
        }
    }
};

// The lines a successful code-4 query writes when its answer carries no fields: the heading, four
// labels with nothing after the colon, and the service-list heading. Callers overwrite an entry to
// add a field; for example, loginName "zs" fills entry 1.
QStringList EmptyCertInfo() {
    return {kCertInfoHeading, "登录名:",       "证书名称:",
            "证书开始时间:",  "证书结束时间:", kServiceListHeading};
}

TEST_F(DispatchTest, RetcodeFamilyAnswersAreRoutedByCodeAndResult) {
    // 20000 characters, beyond the shared conversion buffers that the case's comment refers to.
    // The last case expects the text to be handed over whole, widened byte by byte.
    const std::string longData(20000, 'C');
    const RouteCase cases[] = {
        {"1 grant", 1, R"({"retcode":0,"strResult":"准予延期"})", {kRequesting, kNoSubject}},
        {"1 already issued", 1, R"({"retcode":1010,"strResult":"SIGN,ENC"})", {}, L"SIGN,ENC"},
        {"1 refused", 1, R"({"retcode":3,"strResult":"无权延期"})", {"无权延期"}},
        {"2 issued", 2, R"({"retcode":0,"strResult":"签名,加密"})", {}, L"签名,加密"},
        {"2 with 1010 fails", 2, R"({"retcode":1010,"strResult":"已签发"})", {"已签发"}},
        {"3 confirmed", 3, R"({"retcode":0,"strResult":"ok"})", {kUpdated}},
        {"3 with 1010 fails", 3, R"({"retcode":1010,"strResult":"更新失败"})", {"更新失败"}},
        {"retcode missing reads 1", 3, R"({"strResult":"缺少结果"})", {"缺少结果"}},
        {"errCode is not this family's", 3, R"({"errCode":0,"msg":"m","strResult":"s"})", {"s"}},
        // Every code below 4 reads this family; outside 1..9 the message is shown.
        {"code 0", 0, R"({"retcode":0,"strResult":"零","errCode":1,"msg":"m"})", {"零"}},
        {"strResult missing: empty line", 3, R"({"retcode":2})", {""}},
        {"strResult a number", 3, R"({"retcode":2,"strResult":404})", {"404"}},
        {"strResult an object", 3, R"({"retcode":2,"strResult":{"a":"b"}})", {""}},
        // Past the shared conversion buffers: parsed whole, handed over whole.
        {"long certificate data",
         2,
         R"({"retcode":0,"strResult":")" + longData + R"("})",
         {},
         std::wstring(longData.begin(), longData.end())},
    };
    // The cases share one window. Handle re-marks the log and resets the busy state before each
    // one, so no case sees another's lines.
    for (const RouteCase& c : cases) ExpectRouted(c);
}

TEST_F(DispatchTest, ErrCodeFamilyAnswersAreRoutedByCodeAndResult) {
    // A successful code-6 answer is handed to the install worker as the whole JSON text, not as
    // one member.
    const std::string changed = R"({"errCode":0,"signCert":"S","enCryptCert":"E"})";
    const std::string changeFailed = R"({"errCode":4,"msg":"变更失败"})";
    // Only the login-name line gains a value, because loginName is the only field the accepted
    // query answer below carries.
    QStringList shown = EmptyCertInfo();
    shown[1] = "登录名:zs";
    const RouteCase cases[] = {
        {"4 answer shown", 4, R"({"errCode":0,"msg":"m","loginName":"zs"})", shown},
        {"4 failure shows only msg", 4, R"({"errCode":7,"msg":"失败","loginName":"zs"})", {"失败"}},
        {"4 with 1010 fails", 4, R"({"errCode":1010,"msg":"x"})", {"x"}},
        {"5 grant", 5, R"({"errCode":0,"msg":"准予变更"})", {kRequesting, kNoSubject}},
        {"5 already issued hands msg", 5, R"({"errCode":1010,"msg":"S,E","other":1})", {}, L"S,E"},
        {"5 refused", 5, R"({"errCode":2,"msg":"无权变更"})", {"无权变更"}},
        {"6 issued hands the whole answer",
         6,
         changed,
         {},
         std::wstring(changed.begin(), changed.end())},
        {"6 failed shows the whole answer",
         6,
         changeFailed,
         {QString::fromStdString(changeFailed)}},
        {"7 done", 7, R"({"errCode":0,"msg":"变更完成"})", {"变更完成"}},
        {"8 accepted goes to the key", 8, R"({"errCode":0,"msg":"m"})", {kSoPinEmpty}},
        {"8 refused", 8, R"({"errCode":3,"msg":"无解锁数据"})", {"无解锁数据"}},
        {"9 done", 9, R"({"errCode":0,"msg":"解锁信息已更新"})", {"解锁信息已更新"}},
        {"code 10", 10, R"({"errCode":0,"msg":"十","retcode":1,"strResult":"s"})", {"十"}},
        {"errCode missing reads 1", 4, R"({"retcode":0,"msg":"无结果"})", {"无结果"}},
        {"msg missing: empty line", 7, R"({"errCode":0})", {""}},
        {"percent signs unchanged", 7, R"({"errCode":0,"msg":"100% %s %d %n"})", {"100% %s %d %n"}},
        {"percent signs in a failure", 8, R"({"errCode":1,"msg":"%s%s%n"})", {"%s%s%n"}},
    };
    for (const RouteCase& c : cases) ExpectRouted(c);
}

// `value` is spliced raw into the JSON, so it can be a number, a string, null, a boolean, an
// object or an array. `accepted` says whether it counts as a success.
struct ResultCase {
    const char* value;  // the result member's JSON value
    bool accepted;
};

// A result is accepted when it is the integer 0, or a string whose leading number reads as 0. For
// example, "0x1" is accepted because reading stops at the x, leaving 0. The values 4294967296 and
// 18446744073709551616, which would wrap to 0 in 32- or 64-bit unsigned arithmetic, must be
// refused.
TEST_F(DispatchTest, ResultIsAnIntegerOrALeadingNumberInItsText) {
    const ResultCase cases[] = {
        {"0", true},           {"\"0\"", true},        {"\" 0\"", true},
        {"\"+0\"", true},      {"\"0x1\"", true},      {"\"00\"", true},
        {"\"-0\"", true},      {"1", false},           {"-1", false},
        {"\"1\"", false},      {"\"abc\"", false},     {"\"\"", false},
        {"\" \"", false},      {"\"-\"", false},       {"\"x0\"", false},
        {"null", false},       {"true", false},        {"false", false},
        {"{}", false},         {"[0]", false},         {"1e20", false},
        {"4294967296", false}, {"-4294967296", false}, {"18446744073709551616", false},
    };
    // One code from each family: 2 reads retcode and strResult, 4 reads errCode and msg. Both
    // carry "R" as the message.
    for (const int code : {2, 4}) {
        for (const ResultCase& c : cases) {
            SCOPED_TRACE(std::to_string(code) + ": " + c.value);
            const std::string answer =
                code == 2 ? std::string(R"({"strResult":"R","retcode":)") + c.value + "}"
                          : std::string(R"({"msg":"R","errCode":)") + c.value + "}";
            Answer(code, answer);
            // For code 2, an accepted result hands "R" to the install worker, writes no line and
            // keeps the window busy. A refused one writes "R" and ends the operation.
            if (code == 2) {
                // Accepted: the data goes to the install worker.
                ExpectInstalled(c.accepted ? std::optional<std::wstring>(L"R") : std::nullopt);
                EXPECT_EQ(NewText(), c.accepted ? QString() : Text({"R"}));
                EXPECT_EQ(ControlStates(), c.accepted ? kBusy : kIdle);
            } else {
                // Accepted: the query's answer is shown.
                EXPECT_EQ(NewText(), c.accepted ? Text(EmptyCertInfo()) : Text({"R"}));
                EXPECT_EQ(ControlStates(), kIdle);
            }
        }
    }
}

// `reply` is what the faked yes/no box returns. `alertMode` and `successMessage` are the window
// values expected once the answer has been handled.
struct GrantCase {
    const char* name;
    std::string answer;
    valdrin::MessageBox::Button reply;
    const char* asked;  // the tip shown, or null when nothing is asked
    QStringList lines;
    std::optional<std::wstring> installed = std::nullopt;
    // Cases start from Alert, so this default requires an answer without isAlert to set Append
    // again.
    int alertMode = Append;
    // An answer without successMsg must clear the earlier value.
    std::wstring successMessage = L"";
};

TEST_F(DispatchTest, GrantAnswerSetsAlertModeAndSuccessMessageAndAsksItsTip) {
    using valdrin::MessageBox;
    // Issued data (1010) shows whether the answer went on after the tip.
    const std::string issued = R"({"retcode":1010,"strResult":"S,E",)";
    const std::string refused = R"({"retcode":3,"strResult":"无权延期",)";
    const GrantCase cases[] = {
        {"tip answered yes",
         issued + R"("tipShow":1,"tipMsg":"确认?","successMsg":"好"})",
         MessageBox::Yes,
         "确认?",
         {},
         L"S,E",
         Append,
         L"好"},
        {"tip answered no",
         issued + R"("tipShow":1,"tipMsg":"确认?","successMsg":"好"})",
         MessageBox::No,
         "确认?",
         {kUserCancelled},
         {},
         Append,
         L"好"},
        {"grant after yes",
         R"({"retcode":0,"tipShow":1,"tipMsg":"q"})",
         MessageBox::Yes,
         "q",
         {kRequesting, kNoSubject}},
        {"empty tip asks nothing",
         issued + R"("tipShow":1,"tipMsg":""})",
         MessageBox::No,
         nullptr,
         {},
         L"S,E"},
        {"tipShow 0 asks nothing",
         issued + R"("tipShow":0,"tipMsg":"q"})",
         MessageBox::No,
         nullptr,
         {},
         L"S,E"},
        {"tipShow 2 asks",
         issued + R"("tipShow":2,"tipMsg":"q"})",
         MessageBox::No,
         "q",
         {kUserCancelled}},
        {"failing retcode asks first, yes",
         refused + R"("tipShow":1,"tipMsg":"q"})",
         MessageBox::Yes,
         "q",
         {"无权延期"}},
        {"failing retcode asks first, no",
         refused + R"("tipShow":1,"tipMsg":"q"})",
         MessageBox::No,
         "q",
         {kUserCancelled}},
        // The failure line itself is written in Append mode: no box.
        {"isAlert 1, successMsg kept on failure",
         refused + R"("isAlert":1,"successMsg":"已延期"})",
         MessageBox::No,
         nullptr,
         {"无权延期"},
         {},
         Alert,
         L"已延期"},
        {"isAlert 2", refused + R"("isAlert":2})", MessageBox::No, nullptr, {"无权延期"}},
        // Not an answer: nothing of it is applied.
        {"unparsable answer", "not json", MessageBox::Yes, nullptr, {""}, {}, Alert, L"earlier"},
    };
    for (const GrantCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from Alert and "earlier", so any change the answer makes is visible.
        // The unparsable case expects both left as they were.
        dlg().AlertMode = Alert;
        dlg().SuccessMessage = L"earlier";
        // Answers the question box, if one is shown. The box count checks below tell whether one
        // was shown at all.
        yesNoAnswer = c.reply;
        // Snapshot taken before the answer, compared later with the log as it stood when the box
        // was shown.
        const QString logBefore = dlg().StatusLog->toPlainText();
        // Code 1 is the renewal's permission request, the only one these tips and alert members
        // are tested on.
        Answer(1, c.answer);
        ExpectInstalled(c.installed);
        EXPECT_EQ(NewText(), Text(c.lines));
        EXPECT_EQ(ControlStates(), c.installed ? kBusy : kIdle);
        EXPECT_EQ(dlg().AlertMode, c.alertMode);
        EXPECT_EQ(dlg().SuccessMessage, c.successMessage);
        const auto asked = BoxesOfKind(MessageBox::ExclamationQuestionBox);
        // Equal counts mean that no box of any other kind was shown, not even for a failure.
        EXPECT_EQ(Boxes().size(), asked.size());  // nothing else is shown in a box
        // For example, tipShow 0 or an empty tipMsg asks nothing, whatever the reply would have
        // been.
        if (!c.asked) {
            EXPECT_TRUE(asked.empty());
            continue;
        }
        // A tip is asked exactly once per answer.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].request.caption, QStringLiteral("提示"));
        EXPECT_EQ(asked[0].request.text, QString::fromUtf8(c.asked));
        // The box is shown on the UI thread, although the outcome arrived on the delivery thread.
        EXPECT_TRUE(asked[0].onUiThread);
        // Asked before anything of the answer was written.
        EXPECT_EQ(asked[0].logAtShow, logBefore);
    }
}

struct MalformedCase {
    const char* name;
    int code;
    std::string answer;
    QString line;
};

// Each malformed body must leave exactly one line: empty when the root is not a JSON object, and
// otherwise the message member, cut to 8191 characters.
TEST_F(DispatchTest, MalformedAnswersEndTheOperationWithALine) {
    const std::string longMessage(9000, 'm');
    const std::string longFailure = R"({"errCode":5,"msg":")" + longMessage + R"("})";
    // The expected cut of a 9000-character message.
    const QString cut(8191, 'm');
    // 5000 nested arrays as msg. The case expects the whole answer to be treated as no object,
    // giving an empty line.
    const std::string deep = R"({"msg":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    const MalformedCase cases[] = {
        // Not a JSON object: a failure with an empty message.
        {"garbage", 7, "garbage", ""},
        {"empty body", 7, "", ""},
        {"no } after {", 7, R"({"errCode":0,"msg":"x")", ""},
        {"} only before {", 2, R"(}{"retcode":0)", ""},
        {"array root", 7, "[{}]", ""},
        {"array root around an answer", 2, R"([{"retcode":0,"strResult":"x"}])", ""},
        {"string root", 7, R"("{}")", ""},
        {"nested too deep", 7, deep, ""},
        {"raw bytes between tokens", 7, "{\"errCode\":0,\xff\"msg\":\"x\"}", ""},
        // Members of unexpected kinds.
        {"1e20 as retcode", 3, R"({"retcode":1e20,"strResult":"big"})", "big"},
        {"object as retcode", 3, R"({"retcode":{},"strResult":"obj"})", "obj"},
        {"array as errCode", 7, R"({"errCode":[0],"msg":"arr"})", "arr"},
        {"object as msg", 7, R"({"errCode":5,"msg":{"a":1}})", ""},
        // Lines past the message buffer are cut to it.
        {"9000-character message", 7, R"({"errCode":0,"msg":")" + longMessage + R"("})", cut},
        {"9000-character failure", 8, longFailure, cut},
        {"9000-character code-6 answer", 6, R"({"errCode":5,"msg":")" + longMessage + R"("})",
         QString::fromStdString(R"({"errCode":5,"msg":")" + longMessage).left(8191)},
        {"invalid UTF-8 in the message", 7,
         "{\"errCode\":0,\"msg\":\"a\xff\xfe"
         "b\"}",
         QString::fromStdWString(Utf8ToWide("a\xff\xfe"
                                            "b"))},
    };
    // Every case ends idle with one line and no hand-over. The code-6 case shows the raw answer
    // cut from the front, so its closing quote and brace are lost.
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Answer(c.code, c.answer);
        // A single line even when it is empty: the failure line is still written.
        EXPECT_EQ(NewText(), Text({c.line}));
        EXPECT_EQ(ControlStates(), kIdle);
        EXPECT_TRUE(Installed().empty());
    }
    // The substitution is there, not a dropped or raw byte.
    EXPECT_TRUE(cases[std::size(cases) - 1].line.contains(QChar(0xFFFD)));
}

struct TransportCase {
    const char* name;
    int code;
    Outcome outcome;
    QString line;
};

TEST_F(DispatchTest, TimeOutsAndTransportErrorsEndTheOperation) {
    const TransportCase cases[] = {
        {"query times out", 4, Outcome::TimedOut(), kTimedOut},
        {"unlock data times out (no retry)", 8, Outcome::TimedOut(), kTimedOut},
        {"transport error", 1, Outcome::Failed(7, "Couldn't connect to server"),
         "网络连接发生错误：7 - Couldn't connect to server"},
        {"HTTP status", 4, Outcome::Failed(404, "Not Found"), "网络连接发生错误：404 - Not Found"},
        {"negative number, percent signs", 6, Outcome::Failed(-1, "50% %s %n"),
         "网络连接发生错误：-1 - 50% %s %n"},
        {"empty error text", 5, Outcome::Failed(0, ""), "网络连接发生错误：0 - "},
        // No retries left: shown at once.
        {"report times out, no retries left", 9, Outcome::TimedOut(), kTimedOut},
        {"report fails, no retries left", 9, Outcome::Failed(56, "Recv failure"),
         "网络连接发生错误：56 - Recv failure"},
    };
    for (const TransportCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with the same retry count. The checks below require that no request is
        // sent and no wait is recorded, so none of these outcomes is retried.
        dlg().CompleteUnlockRetries = 3;
        Handle(c.code, c.outcome);
        EXPECT_EQ(NewText(), Text({c.line}));
        EXPECT_EQ(ControlStates(), kIdle);
        // No request is resent after a time-out or failure.
        EXPECT_TRUE(FakeServiceClient::Requests().empty());
        // The fake clock records every wait, so an empty list proves no pause before the line.
        EXPECT_TRUE(clock.Sleeps().empty());
    }
}

// A callback built with a null owner is never attached to the window, so outcomes posted to it
// must change nothing the window owns.
TEST_F(DispatchTest, CallbackWithoutOwnerIgnoresEveryOutcome) {
    CHttpCallback orphan(nullptr);
    // Left at 0 so that the only thing stopping a resend of the report is the missing owner.
    dlg().CompleteUnlockRetries = 0;  // an owner would resend the report
    // Snapshot compared at the end: the posts must leave the controls exactly as they were.
    const QString states = ControlStates();
    MarkLog();
    // A shown tip would be answered yes and go on. The empty box list proves no tip was shown.
    yesNoAnswer = valdrin::MessageBox::Yes;
    // Seven outcomes covering unlock data, the report's failure, time-out and transport error, a
    // grant with a tip, a query and a finished change.
    const std::pair<int, Outcome> outcomes[] = {
        {8, Outcome::Answer(R"({"errCode":0,"soPin":"YWJj","userPin":"1"})")},
        {9, Outcome::Answer(R"({"errCode":1,"msg":"x"})")},
        {9, Outcome::TimedOut()},
        {9, Outcome::Failed(7, "down")},
        {1, Outcome::Answer(R"({"retcode":1010,"strResult":"S,E","tipShow":1,"tipMsg":"q"})")},
        {4, Outcome::Answer(R"({"errCode":0})")},
        {7, Outcome::Answer(R"({"errCode":0,"msg":"m"})")},
    };
    // All seven are posted back to back, and then one Settle covers them all.
    for (const auto& [code, outcome] : outcomes) FakeServiceClient::Post(&orphan, code, outcome);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(NewText(), QString());
    EXPECT_EQ(ControlStates(), states);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(FakeServiceClient::Requests().empty());
    // The unlock data of the first outcome must not reach the USB token.
    EXPECT_TRUE(fakes::UsbTokenLog().Calls().empty());
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_TRUE(Installed().empty());
    // AlertMode is still Append, so the grant's members were not applied either.
    EXPECT_EQ(dlg().AlertMode, Append);
}

}  // namespace
