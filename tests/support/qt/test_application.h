#pragma once
// The one QApplication a widget test binary needs, made on first use so
// that listing the tests starts no GUI. The platform comes from
// QT_QPA_PLATFORM (offscreen for the gui label).
#include <QApplication>

namespace vantoril::testing {

inline QApplication& testApplication() {
    static int argc = 1;
    static char name[] = "vantoril-tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: tearing Qt down among the other static destructors at
    // exit crashes, and the process ends right after the tests anyway.
    static auto* application = new QApplication(argc, argv);
    return *application;
}

}  // namespace vantoril::testing
