#include "AboutDlg.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "DialogUnits.h"
#include "ValdrinDlg.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("关于"));
    setFont(CValdrinDlg::DialogFont());
    valdrin::DialogUnits du(font());
    setFixedSize(du.X(170), du.Y(62));
    setWindowIcon(CValdrinDlg::AppIcon());

    icon_ = new QLabel(this);
    QRect iconRect = du.Rect(14, 14, 20, 20);
    icon_->setGeometry(iconRect);
    const int side = std::min(iconRect.width(), iconRect.height());
    icon_->setPixmap(CValdrinDlg::AppIcon().pixmap(side, side));

    ok_ = new QPushButton(QStringLiteral("确定"), this);
    ok_->setGeometry(du.Rect(113, 41, 50, 14));
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
}
