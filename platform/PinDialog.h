// The small modal dialog that asks for a token's user PIN. Every prompt goes
// through here so that tests can answer it instead of a user.
#pragma once

#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace valdrin {

class PinDialog {
public:
    struct Request {
        QString caption;
        QString token;   // which token, as the user knows it
        QString notice;  // why it asks again, or how many tries are left; may be empty
    };
    using Answerer = std::function<std::optional<QString>(const Request&)>;

    // The PIN typed, or nullopt when the user cancelled. The text is not
    // kept by the dialog once it has closed.
    static std::optional<QString> Ask(QWidget* owner, const Request& request);

    // Test seam: every prompt is answered by `answerer` until it is reset
    // with an empty function. Runs on the thread that shows the dialog.
    static void SetAnswerer(Answerer answerer);
};

}  // namespace valdrin
