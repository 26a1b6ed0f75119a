// The PIN dialog as a user meets it (offscreen): what it says, what OK and
// Cancel give, and the test seam that replaces it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "PinDialog.h"

namespace {

using valdrin::PinDialog;

// Runs `act` on the dialog once it is the active modal window.
void WhenShown(std::function<void(QDialog&)> act) {
    // Ask is called only after this returns, so the timer is heap-allocated and polls every 10 ms
    // until a modal dialog is active, then frees itself with deleteLater.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        // Before the dialog is shown there is no modal widget, so the tick is skipped and polling
        // continues.
        if (!dialog) return;
        // Stopping before act keeps a later tick from acting a second time, since act closes the
        // dialog by click or reject.
        timer->stop();
        timer->deleteLater();
        act(*dialog);
    });
    timer->start();
}

QStringList Texts(QDialog& dialog) {
    QStringList texts;
    // Collects every label's text, so the checks can find the prompt and error line in whatever
    // label holds them.
    for (QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
    return texts;
}

TEST(PinDialogTest, OkGivesTheTypedPinAndCancelGivesNone) {
    struct Case {
        const char* name;
        QString typed;
        bool ok;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"typed and confirmed", QStringLiteral("73 92 58"), true, QStringLiteral("73 92 58")},
        {"typed and cancelled", QStringLiteral("739258"), false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList shown;
        // Starts true so the expectation fails if the callback never ran.
        bool okEnabledEmpty = true;
        WhenShown([&](QDialog& dialog) {
            shown = Texts(dialog);
            auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("pin"));
            ASSERT_NE(edit, nullptr);
            EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
            auto* buttons = dialog.findChild<QDialogButtonBox*>();
            ASSERT_NE(buttons, nullptr);
            // Read before any text is set: with an empty field OK must be disabled.
            okEnabledEmpty = buttons->button(QDialogButtonBox::Ok)->isEnabled();
            edit->setText(c.typed);
            buttons->button(c.ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        });
        // WhenShown was armed first, so its callback acts while Ask waits on the dialog; "73 92
        // 58" confirmed comes back with its spaces kept.
        const std::optional<QString> pin = PinDialog::Ask(
            nullptr, {QStringLiteral("输入PIN码"), QStringLiteral("KEY「demo」(SoftHSM v2)"),
                      QStringLiteral("PIN码错误,请重新输入.")});
        EXPECT_EQ(pin, c.expected);
        EXPECT_FALSE(okEnabledEmpty) << "OK must wait for a PIN";
        EXPECT_TRUE(shown.contains(QStringLiteral("请输入KEY「demo」(SoftHSM v2)的用户PIN码:")))
            << shown.join('|').toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("PIN码错误,请重新输入.")));
    }
}

TEST(PinDialogTest, AnAnswererReplacesTheDialogUntilReset) {
    PinDialog::Request seen;
    // The answerer records the request, so the test can check it received the token field.
    PinDialog::SetAnswerer([&](const PinDialog::Request& r) {
        seen = r;
        return std::optional<QString>(QStringLiteral("1234"));
    });
    EXPECT_EQ(PinDialog::Ask(nullptr, {QStringLiteral("c"), QStringLiteral("t"), QString()}),
              QStringLiteral("1234"));
    EXPECT_EQ(seen.token, QStringLiteral("t"));
    // An empty function clears the answerer, so the real dialog shows again; rejecting it yields
    // nullopt.
    PinDialog::SetAnswerer({});
    WhenShown([](QDialog& dialog) { dialog.reject(); });
    EXPECT_EQ(PinDialog::Ask(nullptr, {QStringLiteral("c"), QStringLiteral("t"), QString()}),
              std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    // Falls back to offscreen so the dialog runs without a display; a platform already set is
    // kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
