// SPDX-License-Identifier: MIT
// qbx-grab-screen: saves a part of an X display as PNG, for the window smoke
// test (tests/support/window-smoke.sh), built with the build machine's own Qt
// and run on the xcb platform against the test's Xvfb:
//   qbx-grab-screen OUT.png [LEFT TOP RIGHT BOTTOM]
// Without a rectangle, the whole screen.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2 && argc != 6) {
    std::fprintf(stderr, "usage: qbx-grab-screen OUT.png [LEFT TOP RIGHT BOTTOM]\n");
    return 2;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    std::fprintf(stderr, "qbx-grab-screen: no screen\n");
    return 1;
  }
  int x = 0, y = 0, w = -1, h = -1;
  if (argc == 6) {
    x = std::atoi(argv[2]);
    y = std::atoi(argv[3]);
    w = std::atoi(argv[4]) - x;
    h = std::atoi(argv[5]) - y;
  }
  const QPixmap shot = screen->grabWindow(0, x, y, w, h);
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "png")) {
    std::fprintf(stderr, "qbx-grab-screen: cannot grab or save %s\n", argv[1]);
    return 1;
  }
  return 0;
}
