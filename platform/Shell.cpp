#include "Shell.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QRegularExpression>
#include <mutex>

namespace valdrin {
namespace {
std::mutex g_mutex;
Shell::Opener g_opener;

bool DesktopOpen(const QUrl& url) {
    if (url.isLocalFile()) {
        QFileInfo info(url.toLocalFile());
        if (!info.exists() || !info.isReadable()) return false;
    }
    return QDesktopServices::openUrl(url);
}
}  // namespace

QUrl Shell::ToUrl(const QString& target) {
    // A scheme of two or more letters: one letter would be a drive, which a
    // Linux path never has, but a relative path such as "a:b" must stay a path.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    if (scheme.match(target).hasMatch()) {
        QUrl url(target, QUrl::TolerantMode);
        if (url.isValid()) return url;
    }
    return QUrl::fromLocalFile(QFileInfo(target).absoluteFilePath());
}

bool Shell::Open(const QString& target) {
    if (target.isEmpty()) return false;
    QUrl url = ToUrl(target);
    if (!url.isValid()) return false;
    Opener opener;
    {
        std::lock_guard guard(g_mutex);
        opener = g_opener;
    }
    return opener ? opener(url) : DesktopOpen(url);
}

void Shell::SetOpener(Opener opener) {
    std::lock_guard guard(g_mutex);
    g_opener = std::move(opener);
}

}  // namespace valdrin
