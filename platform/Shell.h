// Opens a document or address with the program the desktop associates with it.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

namespace valdrin {

class Shell {
public:
    using Opener = std::function<bool(const QUrl&)>;

    // An address with a scheme (http:, https:, file:, mailto:, ...) is opened
    // as it stands; anything else is a local path. Returns false when the
    // document could not be opened: a local file that does not exist counts
    // as a failure, since the desktop's launcher starts detached and cannot
    // report it.
    static bool Open(const QString& target);
    // Turns a target into the address handed to the desktop.
    static QUrl ToUrl(const QString& target);

    // Test seam: replaces the desktop launcher (an empty function restores it).
    static void SetOpener(Opener opener);
};

}  // namespace valdrin
