#include "ValdrinApp.h"

#include <QApplication>

#include "ValdrinDlg.h"

int CValdrinApp::InitInstance() {
    QApplication::setWindowIcon(CValdrinDlg::AppIcon());
    CValdrinDlg dialog;
    dialog.exec();
    return 0;
}
