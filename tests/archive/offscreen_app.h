// The one QApplication of a GUI test process, on the offscreen platform so that the tests
// need no display. Made on first use and kept for the life of the process.
#pragma once

#include <QApplication>

#include <cstdlib>

inline QApplication& app() {
    static int argc = 1;
    static char name[] = "vexlo_test";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}
