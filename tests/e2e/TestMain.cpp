#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>

#include "P11KitConfig.h"

int main(int argc, char** argv) {
    // Before any thread: the tests' p11-kit configuration is their own, so
    // the modules the machine registers play no part.
    if (!testsupport::IsolateP11Kit()) {
        std::fprintf(stderr, "cannot make p11-kit's configuration private to the tests\n");
        return 1;
    }
    // Headless, also when started by hand.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
