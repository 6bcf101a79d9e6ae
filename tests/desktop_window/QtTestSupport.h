#pragma once

// The Qt application of a window test: one QApplication per test process on
// the offscreen platform (unless the environment chose another), made on
// first use.

#include <QApplication>
#include <cstdlib>

namespace qs::test {

inline QApplication& qtApplication() {
  static int argc = 1;
  static char name[] = "desktop_window_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace qs::test
