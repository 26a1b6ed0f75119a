// The StatusLog and the BusyState, from the window's thread and from workers.
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <atomic>
#include <future>
#include <thread>

#include "AppFixture.h"
#include "UiThread.h"

namespace {

class StatusLogTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        MakeDialog(Settings({}), /*show=*/false);
    }
    QString Log() const { return dialog->StatusLog->toPlainText(); }
};

struct ModeCase {
    int mode;
    QString expected;  // log after "old" (Append) then "new" with `mode`
    bool box;
};

TEST_F(StatusLogTest, ModesWriteTheirLineAtTheEnd) {
    const ModeCase cases[] = {
        {Append, "old\nnew\n", false}, {ClearFirst, "new\n", false}, {Alert, "old\nnew\n", true},
        {3, "old\nnew\n", false},      {-1, "old\nnew\n", false},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.mode);
        dialog->StatusLog->clear();
        boxes.clear();
        dialog->AppendStatusLine(L"old", Append);
        dialog->AppendStatusLine(L"new", c.mode);
        EXPECT_EQ(Log(), c.expected);
        ASSERT_EQ(Boxes().size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(boxes[0].request.caption, QStringLiteral("提示"));
            EXPECT_EQ(boxes[0].request.text, QStringLiteral("new"));
            EXPECT_EQ(boxes[0].request.kind, valdrin::MessageBox::InformationBox);
            // The line is written only after the box was closed.
            EXPECT_EQ(boxes[0].logAtShow, QStringLiteral("old\n"));
        }
    }
}

TEST_F(StatusLogTest, EmptyTextAddsALineBreakAndChineseSurvives) {
    dialog->AppendStatusLine(L"", Append);
    EXPECT_EQ(Log(), QStringLiteral("\n"));
    dialog->AppendStatusLine(L"用户证书信息更新到服务器中心成功!", Append);
    EXPECT_EQ(Log(), QStringLiteral("\n用户证书信息更新到服务器中心成功!\n"));
}

TEST_F(StatusLogTest, UserTypingStaysAndLinesGoToTheEnd) {
    dialog->show();  // refresh with no CA writes the failure line
    ASSERT_EQ(Log(), kListFailed + "\n");
    dialog->activateWindow();
    dialog->StatusLog->setFocus();
    QTextCursor cursor = dialog->StatusLog->textCursor();
    cursor.movePosition(QTextCursor::Start);
    dialog->StatusLog->setTextCursor(cursor);
    QTest::keyClicks(dialog->StatusLog, QStringLiteral("typed "));
    ASSERT_EQ(Log(), "typed " + kListFailed + "\n");

    dialog->AppendStatusLine(L"line", Append);
    EXPECT_EQ(Log(), "typed " + kListFailed + "\nline\n");
    EXPECT_TRUE(dialog->StatusLog->textCursor().atEnd());

    // Many lines, caret left at the top: the last line is scrolled into view.
    for (int i = 0; i < 100; ++i) dialog->AppendStatusLine(std::to_wstring(i), Append);
    dialog->StatusLog->moveCursor(QTextCursor::Start);
    dialog->StatusLog->verticalScrollBar()->setValue(0);
    dialog->AppendStatusLine(L"last", Append);
    QTextCursor lastLine(dialog->StatusLog->document()->lastBlock().previous());
    ASSERT_EQ(lastLine.block().text(), QStringLiteral("last"));
    EXPECT_GT(dialog->StatusLog->verticalScrollBar()->value(), 0);
    EXPECT_TRUE(
        dialog->StatusLog->viewport()->rect().contains(dialog->StatusLog->cursorRect(lastLine)));
    EXPECT_TRUE(Log().endsWith(QStringLiteral("99\nlast\n")));
}

TEST_F(StatusLogTest, WorkerChangesRunOnTheWindowThreadWhileTheWorkerWaits) {
    dialog->show();
    const std::vector<QWidget*> busy = {
        dialog->RenewButton,  dialog->RefreshButton, dialog->CancelButton, dialog->CertList,
        dialog->UnlockButton, dialog->ChangeButton,  dialog->QueryButton};
    std::atomic<int> step{0};
    std::thread worker([&] {
        dialog->SetControlsEnabled(false);
        step = 1;
        dialog->AppendStatusLine(L"from worker", Alert);
        step = 2;
    });
    // The worker can only get on while this thread runs its event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return step == 2; }, 5000));
    worker.join();
    for (QWidget* w : busy) EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    // Help, the log and the texts stay usable during an operation.
    EXPECT_TRUE(dialog->HelpButton->isEnabled());
    EXPECT_TRUE(dialog->StatusLog->isEnabled());
    EXPECT_TRUE(dialog->Control(CValdrinDlg::IDC_CONTACT)->isEnabled());
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_TRUE(boxes[0].onUiThread);
    EXPECT_TRUE(Log().endsWith(QStringLiteral("from worker\n")));

    std::thread leave([&] { dialog->SetControlsEnabled(true); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->QueryButton->isEnabled(); }, 5000));
    leave.join();
    for (QWidget* w : busy) EXPECT_TRUE(w->isEnabled());
}

TEST(UiThreadInvoker, ShutdownReleasesAWaitingWorker) {
    valdrin::UiThreadInvoker invoker;
    bool ran = false;
    // This thread runs no event loop, so the call can only end by Shutdown().
    auto result = std::async(std::launch::async, [&] { return invoker.Run([&] { ran = true; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    invoker.Shutdown();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    QCoreApplication::processEvents();  // a call still queued must not run now
    EXPECT_FALSE(ran);
    EXPECT_FALSE(invoker.Run([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
