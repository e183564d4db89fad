// SPDX-License-Identifier: MIT
// The main window on small screens and after its screen went away: the rules
// on plain rectangles, then the window itself on an offscreen desktop of two
// screens, a small one (800x600) and a large one to its right.
#include <QApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <string>

#include "setup/config.h"
#include "ui/main_window.h"
#include "ui/screen_fit.h"
#include "ui/window_state.h"
#include "ui_test_support.h"

namespace {

// Checks how the main window is fitted to the available screens, first as arithmetic on sizes and
// rectangles, then on a real window. The table-driven tests call the two fitting functions with no
// window involved. The last test builds a window per case and compares its geometry with the
// screen it should land on. These two rectangles describe the same desktop as the JSON in main, so
// both places must be changed together.
const QRect kSmall(0, 0, 800, 600);
const QRect kLarge(800, 0, 1920, 1080);

}  // namespace

class ScreenFitTest : public QObject {
  Q_OBJECT

 private slots:
  // Each side is worked out by itself: the smaller of the designed 1200x700 and the available size
  // less the frame.
  void minimumSize_data() {
    QTest::addColumn<QSize>("available");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QSize>("minimum");
    QTest::newRow("large screen keeps the designed size")
        << QSize(1920, 1040) << QSize(16, 39) << QSize(1200, 700);
    QTest::newRow("exactly fits") << QSize(1216, 739) << QSize(16, 39) << QSize(1200, 700);
    // Height gives way and width does not: 728 - 39 = 689 is below 700, while 1366 - 16 = 1350
    // still holds 1200.
    QTest::newRow("laptop: the title bar would push it off")
        << QSize(1366, 728) << QSize(16, 39) << QSize(1200, 689);
    QTest::newRow("small screen") << QSize(800, 600) << QSize(0, 0) << QSize(800, 600);
    QTest::newRow("narrow only") << QSize(1024, 1400) << QSize(10, 30) << QSize(1014, 700);
    // A default QSize is invalid, with both sides -1; the designed size must then come back
    // instead of a negative one.
    QTest::newRow("no screen known") << QSize() << QSize(10, 30) << QSize(1200, 700);
  }

  void minimumSize() {
    QFETCH(QSize, available);
    QFETCH(QSize, frame);
    QFETCH(QSize, minimum);
    QCOMPARE(ui::fittedMinimumSize(QSize(1200, 700), available, frame), minimum);
  }

  void placement_data() {
    QTest::addColumn<QRect>("saved");
    QTest::addColumn<QRect>("placed");
    QTest::newRow("on the small screen stays")
        << QRect(10, 20, 700, 500) << QRect(10, 20, 700, 500);
    QTest::newRow("across both screens stays")
        << QRect(500, 20, 1200, 700) << QRect(500, 20, 1200, 700);
    // 100x50 pixels remain visible here (-1100 + 1200 and -650 + 700), which is enough to leave
    // the window alone.
    QTest::newRow("a corner to grab still on screen stays")
        << QRect(-1100, -650, 1200, 700) << QRect(-1100, -650, 1200, 700);
    // Ten pixels of width remain visible (-1190 + 1200), too few to keep the place. The window
    // moves to the small screen and shrinks to 800x600.
    QTest::newRow("only a sliver on screen comes back")
        << QRect(-1190, 100, 1200, 700) << QRect(0, 0, 800, 600);
    // The right edges are lined up: 800 + 1920 - 1200 = 1520. The height already fits, so y stays
    // 100.
    QTest::newRow("far right comes onto the large screen")
        << QRect(5000, 100, 1200, 700) << QRect(1520, 100, 1200, 700);
    // Only y changes, to 1080 - 700 = 380, because x from 1000 to 2200 already lies within the
    // large screen.
    QTest::newRow("below both comes onto the nearest")
        << QRect(1000, 3000, 1200, 700) << QRect(1000, 380, 1200, 700);
    QTest::newRow("left of all comes onto the small one, shrunk to it")
        << QRect(-3000, 0, 1200, 700) << QRect(0, 0, 800, 600);
  }

  void placement() {
    QFETCH(QRect, saved);
    QFETCH(QRect, placed);
    QCOMPARE(ui::placedOnScreens(saved, {kSmall, kLarge}), placed);
  }

  // The window itself, built on the offscreen desktop of this program.
  void windowOnTheSmallScreen() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    QList<QRect> areas;
    for (const QScreen* screen : screens) areas.append(screen->availableGeometry());
    // The order of the screens does not matter, but their number and rectangles do, since the
    // expected results below hold for this desktop alone. A mismatch skips the test and lists the
    // areas that were found.
    if (areas.size() != 2 || !areas.contains(kSmall) || !areas.contains(kLarge)) {
      QString seen;
      for (const QScreen* screen : screens) {
        const QRect r = screen->availableGeometry();
        seen += QString(" %1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
      }
      QSKIP(qPrintable("the offscreen platform did not take the two-screen configuration:" + seen));
    }
    QTemporaryDir dir;
    std::string configPath;
    QVERIFY(ui_test::useConfigHome(dir, configPath));
    core::Config config;

    struct Case {
      const char* name;
      const char* placement;  // "" : no saved state
      QRect screen;
    };
    const Case cases[] = {
        {"first start", "", kSmall},
        {"left on the large screen", "0 1 -1 -1 -1 -1 900 50 2300 950", kLarge},
        {"left on a screen that is gone", "0 1 -1 -1 -1 -1 -4000 50 -2800 750", kSmall},
    };
    for (const Case& c : cases) {
      // Declared ahead of the window that receives its address, so it is destroyed after that
      // window. A fresh one per case keeps a placement from reaching the next case.
      ui::WindowState state;
      if (*c.placement != '\0') state.setValue(ui::WindowState::kPlacementKey, c.placement);
      ui::AppWindow w(config, configPath, ui_test::blankImages(), &state);
      w.showRestored();
      const QRect g = w.geometry();
      QVERIFY2(c.screen.contains(g), qPrintable(QString("%1: %2,%3 %4x%5")
                                                    .arg(c.name)
                                                    .arg(g.x())
                                                    .arg(g.y())
                                                    .arg(g.width())
                                                    .arg(g.height())));
      // Fitting once is not enough: a minimum larger than the screen would keep the user from
      // sizing the window down to it.
      QVERIFY2(w.minimumWidth() <= c.screen.width() && w.minimumHeight() <= c.screen.height(),
               c.name);
      if (c.screen == kLarge) QCOMPARE(w.minimumSize(), QSize(1200, 700));
    }
  }
};

// Written out instead of QTEST_MAIN because the screens must be described before QApplication
// loads the platform plugin. The folder is declared first and so outlives the application.
int main(int argc, char** argv) {
  QTemporaryDir dir;
  if (!ui_test::useOffscreenScreens(dir, R"([
    {"name": "small", "x": 0, "y": 0, "width": 800, "height": 600, "logicalDpi": 96, "dpr": 1},
    {"name": "large", "x": 800, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "dpr": 1}
  ])")) {
    return 2;
  }
  QApplication app(argc, argv);
  ScreenFitTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "screen_fit_test.moc"
