// Plays the user in a child process that runs the real application: a Qt
// generic plugin (QT_QPA_GENERIC_PLUGINS=valdrinclick:<object name>) that,
// once the window lists a certificate, presses the button with that object
// name, once, and says so on stderr.
#include <QApplication>
#include <QComboBox>
#include <QGenericPlugin>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

namespace {

class UserClick : public QObject {
public:
    explicit UserClick(const QString& button) : button_(button) {
        timer_.setInterval(50);
        connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start();
    }

private:
    void Poll() {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible()) continue;
            auto* list = window->findChild<QComboBox*>(QStringLiteral("ctl1002"));
            auto* button = window->findChild<QPushButton*>(button_);
            if (!list || !button || list->count() == 0 || !button->isEnabled()) continue;
            timer_.stop();
            std::fprintf(stderr, "valdrinclick: pressing %s\n", qPrintable(button_));
            button->click();
            return;
        }
    }

    QString button_;
    QTimer timer_;
};

}  // namespace

class UserClickPlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "UserClickPlugin.json")
public:
    QObject* create(const QString&, const QString& button) override {
        return new UserClick(button);
    }
};

#include "UserClickPlugin.moc"
