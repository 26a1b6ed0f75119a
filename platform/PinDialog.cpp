/*
 * Asks for a PIN either through a test answerer, which is copied out from under a mutex before it
 * runs, or through a modal dialog built on the spot. The dialog shows the token prompt, an
 * optional red notice and a password field. It returns the typed text only when OK accepted it.
 */
#include "PinDialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <mutex>

namespace valdrin {
namespace {
std::mutex g_mutex;
PinDialog::Answerer g_answerer;
}  // namespace

void PinDialog::SetAnswerer(Answerer answerer) {
    std::lock_guard guard(g_mutex);
    g_answerer = std::move(answerer);
}

std::optional<QString> PinDialog::Ask(QWidget* owner, const Request& request) {
    Answerer answerer;
    {
        std::lock_guard guard(g_mutex);
        answerer = g_answerer;
    }
    // Called outside the lock so that an answerer may itself call SetAnswerer without deadlocking.
    if (answerer) return answerer(request);

    QDialog dialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    dialog.setWindowTitle(request.caption);
    auto* layout = new QVBoxLayout(&dialog);
    auto* prompt = new QLabel(QStringLiteral("请输入%1的用户PIN码:").arg(request.token), &dialog);
    // The token names itself: its label is shown as text, never as markup.
    prompt->setTextFormat(Qt::PlainText);
    prompt->setWordWrap(true);
    layout->addWidget(prompt);
    if (!request.notice.isEmpty()) {
        auto* notice = new QLabel(request.notice, &dialog);
        // Plain text as well: the notice is caller text and must not render as markup.
        notice->setTextFormat(Qt::PlainText);
        notice->setWordWrap(true);
        notice->setStyleSheet(QStringLiteral("color: #b00020;"));
        layout->addWidget(notice);
    }
    auto* edit = new QLineEdit(&dialog);
    edit->setEchoMode(QLineEdit::Password);
    edit->setObjectName(QStringLiteral("pin"));
    layout->addWidget(edit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    // OK stays disabled until the field holds text, so OK cannot be pressed with an empty field.
    buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
    QObject::connect(edit, &QLineEdit::textChanged, &dialog, [buttons](const QString& text) {
        buttons->button(QDialogButtonBox::Ok)->setEnabled(!text.isEmpty());
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.setMinimumWidth(320);
    edit->setFocus();
    // Cancel, the close button and Escape all reject the dialog, which gives nullopt.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    QString pin = edit->text();
    // The line edit's copy goes with the dialog; ours is the caller's.
    edit->clear();
    return pin;
}

}  // namespace valdrin
