// The small About box: the application icon and an OK button.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

    QLabel* IconLabel() const { return icon_; }
    QPushButton* OkButton() const { return ok_; }

private:
    QLabel* icon_;
    QPushButton* ok_;
};
