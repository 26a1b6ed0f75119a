// The query: the Query button, the request, and the account's details and
// services written into the StatusLog from the answer.
#include <QTest>
#include <string>

#include "OperationFixture.h"

namespace {

using fakes::FakeServiceClient;
using fakes::Outcome;

// Builds on OperationFixture, whose SetUp opens a window listing one certificate with serial 0A1B
// selected, so every query in these tests sends that serial.
class QueryTest : public OperationFixture {
protected:
    // Presses Query with `answer` waiting for the request.
    void Query(const std::string& answer) {
        // Resets the client before each case so its request list holds only this query's request,
        // which the caller's check for exactly one request relies on when cases run back to back
        // in the same window.
        FakeServiceClient::Reset();
        // Queued under operation code 4, the query's code (RequestsOf(4) below counts the same
        // requests), so the answer is already waiting when the click sends the request.
        FakeServiceClient::Queue(4, Outcome::Answer(answer));
        // Marked before the click, so NewText starts with the querying line the click writes.
        MarkLog();
        QTest::mouseClick(dlg().QueryButton, Qt::LeftButton);
        // ASSERT only leaves this helper, not the test; a false Settle means 20 s passed without
        // the client going idle.
        ASSERT_TRUE(Settle());
    }
};

// The certificate lines in the order the window writes them: login name, certificate name, start
// time, end time, each label followed directly by its value.
QStringList CertLines(const QString& login, const QString& name, const QString& start,
                      const QString& end) {
    return {"登录名:" + login, "证书名称:" + name, "证书开始时间:" + start, "证书结束时间:" + end};
}
// The four lines of one service, in the window's order: project, service name, start time, end
// time.
QStringList ServiceLines(const QString& project, const QString& service, const QString& start,
                         const QString& end) {
    return {"项目名称:" + project, "服务名称:" + service, "服务开始时间:" + start,
            "服务结束时间:" + end};
}
// What a service element shows when none of its four members gives a value: the labels alone, as
// for null or non-object elements.
const QStringList kNoService = ServiceLines("", "", "", "");

// The project is pasted into the JSON text as it is, so callers pass plain text without quotes or
// backslashes.
std::string Service(const char* project) {
    return std::string(R"({"prjName":")") + project +
           R"(","goodName":"证书服务","servStartTime":"2026-01-01","servEndTime":"2027-01-01"})";
}
// The lines the window writes for Service(project), with the same fixed name and dates.
QStringList ServiceOf(const char* project) {
    return ServiceLines(project, "证书服务", "2026-01-01", "2027-01-01");
}

// The answer's certificate members, then `more` (members, with a leading comma).
std::string Account(const std::string& more) {
    // `more` goes between the end-time member and the closing brace, so it must begin with a
    // comma; passing "" gives an answer with no userServs at all.
    return R"({"errCode":0,"msg":"ok","loginName":"zhangsan","certCN":"张三",)"
           R"("certStartTime":"2026-01-01 00:00:00","certEndTime":"2027-01-01 00:00:00")" +
           more + "}";
}
// The lines that Account's fixed members produce.
const QStringList kAccount =
    CertLines("zhangsan", "张三", "2026-01-01 00:00:00", "2027-01-01 00:00:00");

struct QueryCase {
    const char* name;
    std::string answer;
    QStringList lines;  // after the heading
};

// The cases show that both headings are always written, that a userServs that is not an array
// yields no service lines, that every array element still yields four lines, that separators come
// only between services, and that scalars appear as their JSON text (12345, true, 3.5, -7, false),
// while null, arrays and objects appear empty.
TEST_F(QueryTest, AnswerIsShownFieldByFieldWithItsServices) {
    // Only the long-answer case uses this; the service placed after the padding must still be
    // shown.
    const std::string padding(20000, 'p');
    const QueryCase cases[] = {
        {"no services", Account(R"(,"userServs":[])"), kAccount + QStringList{kServiceListHeading}},
        {"one service", Account(R"(,"userServs":[)" + Service("甲") + "]"),
         kAccount + QStringList{kServiceListHeading} + ServiceOf("甲")},
        {"three services",
         Account(R"(,"userServs":[)" + Service("甲") + "," + Service("乙") + "," + Service("丙") +
                 "]"),
         kAccount + QStringList{kServiceListHeading} + ServiceOf("甲") +
             QStringList{kServiceSeparator} + ServiceOf("乙") + QStringList{kServiceSeparator} +
             ServiceOf("丙")},
        {"userServs missing", Account(""), kAccount + QStringList{kServiceListHeading}},
        {"userServs an object", Account(R"(,"userServs":)" + Service("甲")),
         kAccount + QStringList{kServiceListHeading}},
        {"userServs a string", Account(R"(,"userServs":"甲乙")"),
         kAccount + QStringList{kServiceListHeading}},
        {"userServs a number", Account(R"(,"userServs":3)"),
         kAccount + QStringList{kServiceListHeading}},
        {"null element", Account(R"(,"userServs":[null,)" + Service("乙") + "]"),
         kAccount + QStringList{kServiceListHeading} + kNoService + QStringList{kServiceSeparator} +
             ServiceOf("乙")},
        {"elements that are no objects", Account(R"(,"userServs":["甲",5])"),
         kAccount + QStringList{kServiceListHeading} + kNoService + QStringList{kServiceSeparator} +
             kNoService},
        {"members missing or empty", R"({"errCode":0,"certCN":"","userServs":[{}]})",
         CertLines("", "", "", "") + QStringList{kServiceListHeading} + kNoService},
        {"members of other kinds",
         R"({"errCode":0,"loginName":12345,"certCN":true,"certStartTime":null,)"
         R"("certEndTime":{"y":1},"userServs":[{"prjName":[1],"goodName":3.5,)"
         R"("servStartTime":-7,"servEndTime":false}]})",
         CertLines("12345", "true", "", "") + QStringList{kServiceListHeading} +
             ServiceLines("", "3.5", "-7", "false")},
        {"escaped and unescaped characters",
         R"({"errCode":0,"loginName":"\u5f20\u4e09",)"
         R"("certCN":"张三","certStartTime":"100% %s"})",
         CertLines("张三", "张三", "100% %s", "") + QStringList{kServiceListHeading}},
        // Longer than the shared conversion buffers: parsed whole.
        {"long answer",
         Account(R"(,"padding":")" + padding + R"(","userServs":[)" + Service("甲") + "]"),
         kAccount + QStringList{kServiceListHeading} + ServiceOf("甲")},
    };
    // Every case runs in the same window; Query resets the client and marks the log each time.
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.name);
        Query(c.answer);
        EXPECT_EQ(NewText(), Text(QStringList{kQuerying, kCertInfoHeading} + c.lines));
        EXPECT_EQ(ControlStates(), kIdle);
        // Each query makes one request: MXN_GetCertInfo with the selected serial as its only
        // argument, sent with the window's Callback as its host.
        const auto requests = FakeServiceClient::Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].function, "MXN_GetCertInfo");
        EXPECT_EQ(requests[0].args, std::vector<std::string>{"0A1B"});
        EXPECT_EQ(requests[0].host, dlg().Callback);
    }
}

// Unlike Query, the outcome is delivered by hand after the click, so the state in between can be
// checked: the querying line is written and all seven controls are off.
TEST_F(QueryTest, WindowIsBusyUntilTheOutcomeArrives) {
    struct Case {
        const char* name;
        Outcome outcome;
        QString line;
    };
    const Case cases[] = {
        {"failure", Outcome::Answer(R"({"errCode":3,"msg":"未找到证书","loginName":"x"})"),
         "未找到证书"},
        {"time-out", Outcome::TimedOut(), kTimedOut},
        {"transport error", Outcome::Failed(7, "Couldn't connect"),
         "网络连接发生错误：7 - Couldn't connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MarkLog();
        QTest::mouseClick(dlg().QueryButton, Qt::LeftButton);
        EXPECT_EQ(NewText(), Text({kQuerying}));
        EXPECT_EQ(ControlStates(), kBusy);
        // The outcome reaches the request only now; Settle then runs the event loop until the
        // callback's work on the window is done.
        ASSERT_TRUE(FakeServiceClient::Deliver(4, c.outcome));
        ASSERT_TRUE(Settle());
        // A failure writes its msg alone, with no heading, so the other members (loginName here)
        // are not shown; a time-out writes its fixed line, and a transport error writes its code
        // and text.
        EXPECT_EQ(NewText(), Text({kQuerying, c.line}));
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

TEST_F(QueryTest, HeadingComesBeforeTheAnswerIsParsed) {
    // The dispatch hands over only answers that parse; the display step
    // stands on its own all the same.
    for (const char* text :
         {"garbage", "", "{", "[{}]", "\"{}\"", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(text ? text : "(null)");
        // Controls are turned off first, so that kIdle afterwards proves ShowCertInfo turns them
        // back on, whatever its input.
        dlg().SetControlsEnabled(false);
        MarkLog();
        // Returns 0 for every input here, including null and text that does not parse.
        EXPECT_EQ(dlg().ShowCertInfo(text), 0);
        EXPECT_EQ(NewText(), Text({kCertInfoHeading}));
        EXPECT_EQ(ControlStates(), kIdle);
    }
}

TEST_F(QueryTest, NothingSelectedSendsNothing) {
    Open(L"");
    const QString states = ControlStates();
    ASSERT_EQ(states, QStringLiteral("0111111"));  // an empty list leaves Renew off
    ASSERT_TRUE(dlg().SelectedSerial.empty());
    MarkLog();
    QTest::mouseClick(dlg().QueryButton, Qt::LeftButton);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(NewText(), Text({kSelectFirst}));
    // Compared with the state before the click, not with kIdle: nothing selected leaves the
    // controls as they were, Renew still off.
    EXPECT_EQ(ControlStates(), states);
    EXPECT_TRUE(FakeServiceClient::Requests().empty());
}

TEST_F(QueryTest, RefusedRequestIsReportedAtOnce) {
    // The client refuses the next request of code 4 with result -4, so no outcome is ever
    // delivered; the window must still write the refusal and leave the BusyState.
    FakeServiceClient::RefuseNext(4, -4);
    QTest::mouseClick(dlg().QueryButton, Qt::LeftButton);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(NewText(), Text({kQuerying, Refused(-4)}));
    EXPECT_EQ(ControlStates(), kIdle);
    // The refused request is still recorded once, and nothing is left pending.
    EXPECT_EQ(RequestsOf(4).size(), 1u);
    EXPECT_EQ(FakeServiceClient::PendingCount(), 0u);
}

}  // namespace
