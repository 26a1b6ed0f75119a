// Message boxes of the application. Every box goes through here so that tests
// can answer it instead of a user: a modal box must never hang a test.
#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace valdrin {

class MessageBox {
public:
    enum Button { Ok, Yes, No };
    enum Kind { InformationBox, QuestionBox, ExclamationQuestionBox };

    struct Request {
        Kind kind;
        QString caption;
        QString text;
    };
    using Answerer = std::function<Button(const Request&)>;

    // A box with an OK button only; returns when it has been closed.
    static void Information(QWidget* owner, const QString& text, const QString& caption);
    // A Yes/No question; Yes or No.
    static Button Question(QWidget* owner, const QString& text, const QString& caption);
    // A Yes/No question with the exclamation icon, Yes as the default button
    // (a confirmation the service asks for before it goes on); Yes or No.
    static Button ExclamationQuestion(QWidget* owner, const QString& text, const QString& caption);

    // Test seam: the next box is not shown but answered with `answer`.
    static void SetNextAnswer(Button answer);
    // Test seam: every box is answered by `answerer` until it is reset with
    // an empty function. Runs on the thread that shows the box.
    static void SetAnswerer(Answerer answerer);

private:
    static Button Show(QWidget* owner, const Request& request);
};

}  // namespace valdrin
