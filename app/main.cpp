#include <QApplication>

#include "ValdrinApp.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    CValdrinApp app;
    return app.InitInstance();
}
