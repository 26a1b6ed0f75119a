/*
 * Every message box goes through Show. Show first uses a one-shot answer that a test set, then a
 * test answerer, and only otherwise shows a real modal QMessageBox. Both seams are globals guarded
 * by one mutex, so tests may set them from any thread.
 */
#include "MessageBox.h"

#include <QMessageBox>
#include <mutex>

namespace valdrin {
namespace {
std::mutex g_mutex;
std::optional<MessageBox::Button> g_nextAnswer;
MessageBox::Answerer g_answerer;
}  // namespace

void MessageBox::Information(QWidget* owner, const QString& text, const QString& caption) {
    Show(owner, Request{InformationBox, caption, text});
}

MessageBox::Button MessageBox::Question(QWidget* owner, const QString& text,
                                        const QString& caption) {
    return Show(owner, Request{QuestionBox, caption, text});
}

MessageBox::Button MessageBox::ExclamationQuestion(QWidget* owner, const QString& text,
                                                   const QString& caption) {
    return Show(owner, Request{ExclamationQuestionBox, caption, text});
}

void MessageBox::SetNextAnswer(Button answer) {
    std::lock_guard guard(g_mutex);
    g_nextAnswer = answer;
}

void MessageBox::SetAnswerer(Answerer answerer) {
    std::lock_guard guard(g_mutex);
    g_answerer = std::move(answerer);
}

MessageBox::Button MessageBox::Show(QWidget* owner, const Request& request) {
    Answerer answerer;
    {
        std::lock_guard guard(g_mutex);
        if (g_nextAnswer) {
            Button answer = *g_nextAnswer;
            // Reset so that the preset answer covers only one box; the box after it falls back to
            // the answerer or a real dialog.
            g_nextAnswer.reset();
            return answer;
        }
        // Copied under the lock and called outside it, so an answerer that shows another box or
        // replaces itself does not deadlock on the mutex.
        answerer = g_answerer;
    }
    if (answerer) return answerer(request);

    if (request.kind == ExclamationQuestionBox) {
        QMessageBox box(QMessageBox::Warning, request.caption, request.text,
                        QMessageBox::Yes | QMessageBox::No, owner);
        box.setDefaultButton(QMessageBox::Yes);
        return box.exec() == QMessageBox::Yes ? Yes : No;
    }
    if (request.kind == QuestionBox) {
        auto result = QMessageBox::question(owner, request.caption, request.text,
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        return result == QMessageBox::Yes ? Yes : No;
    }
    QMessageBox::information(owner, request.caption, request.text, QMessageBox::Ok);
    return Ok;
}

}  // namespace valdrin
