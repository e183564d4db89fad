// SPDX-License-Identifier: MIT
// The window-state file: its line form, its order, its errors, and the forms
// of the three values the main window keeps there.
#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "ui/window_state.h"

using ui::WindowState;

// Checks how window state turns into text and back, at two levels. Some slots drive
// ui::WindowState, in memory through parse and serialize or on disk through load and save; the
// last three call the free functions that format and parse placements, shares and columns. Bad
// input shows up as false with a message from the first group and as an empty optional from the
// second. The class has no fields, so the slots depend on no order, and those that touch the disk
// make their own temporary folder.
class WindowStateTest : public QObject {
  Q_OBJECT

 private slots:
  void writesSortedDatedCrLfLines() {
    WindowState state;
    state.setValue("mainWindow/clientComposite/vSplitter", "0.25 0.75");
    state.setValue("mainWindow", "0 1 -1 -1 -1 -1 10 20 1210 720");
    state.setValue("Zeta", "z");  // upper case sorts before lower case: byte order
    const std::string today = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    // setValue stamps the current date on an entry. "mainWindow" is a prefix of the splitter key,
    // so it sorts ahead of it.
    QCOMPARE(state.serialize(), "Zeta|" + today + "=z\r\n" + "mainWindow|" + today +
                                    "=0 1 -1 -1 -1 -1 10 20 1210 720\r\n" +
                                    "mainWindow/clientComposite/vSplitter|" + today +
                                    "=0.25 0.75\r\n");
  }

  void readsTrimmedKeysDatesAndValues() {
    WindowState state;
    QString error;
    // The second line ends in a bare "\n" and is still accepted; serialize below writes it back
    // with "\r\n".
    QVERIFY(state.parse(" a|2020-01-02 =  x y \r\nb=no date\nc|2021-12-31=v=w\r\n", error));
    QCOMPARE(state.value("a").value(), std::string("x y"));
    QCOMPARE(state.entries().at("a").date, std::string("2020-01-02"));
    QCOMPARE(state.value("b").value(), std::string("no date"));
    QVERIFY(state.entries().at("b").date.empty());
    QCOMPARE(state.value("c").value(), std::string("v=w"));  // split at the first "="
    // Entries read keep their dates when written back, and undated ones stay undated.
    QCOMPARE(state.serialize(),
             std::string("a|2020-01-02=x y\r\nb=no date\r\nc|2021-12-31=v=w\r\n"));
  }

  // QtTest pairs this slot with the test of the same name by the _data suffix and runs that test
  // once per row. The last row has no line end, so an unterminated final line is checked too.
  void lineWithoutEqualsFails_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("no equals") << "mainWindow|2020-01-01=1\r\nbroken line\r\n";
    QTest::newRow("empty line in the middle") << "a=1\r\n\r\nb=2\r\n";
    QTest::newRow("only a key") << "mainWindow";
  }
  void lineWithoutEqualsFails() {
    QFETCH(QString, text);
    WindowState state;
    // Set before the parse, so the last check can tell an untouched object from one that was
    // emptied first.
    state.setValue("kept", "1");
    QString error;
    QVERIFY(!state.parse(text.toStdString(), error));
    QCOMPARE(error, QString("bad line format: missing '='"));
    QVERIFY(state.value("kept").has_value());  // a failed load changes nothing
  }

  void missingFileIsAFirstStart() {
    QTemporaryDir dir;
    WindowState state(dir.filePath("settings.ini"));
    QString error;
    QVERIFY(state.load(error));
    QVERIFY(state.entries().empty());
  }

  void unreadableFileFails() {
    QTemporaryDir dir;
    // A folder cannot be opened as a file whatever the user's rights are, so the failure does not
    // rest on permission bits.
    QVERIFY(QDir(dir.path()).mkdir("settings.ini"));  // a folder where the file should be
    WindowState state(dir.filePath("settings.ini"));
    QString error;
    QVERIFY(!state.load(error));
    QVERIFY(!error.isEmpty());
  }

  void saveThenLoadGivesTheSameEntries() {
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/folder/settings.ini");  // folders made on save
    WindowState state(path);
    state.setValue("mainWindow", "0 3 -1 -1 -1 -1 5 6 1300 900");
    state.setValue("other", "kept as it is");
    QString error;
    QVERIFY2(state.save(error), qPrintable(error));
    WindowState again(path);
    QVERIFY(again.load(error));
    QCOMPARE(again.serialize(), state.serialize());
    // Opened without QIODevice::Text, so no line-end translation can hide a missing "\r". "other"
    // sorts after "mainWindow" and is therefore the last line.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().endsWith("=kept as it is\r\n"));
  }

  void placementIsTenIntegers() {
    ui::Placement p;
    p.showState = 3;
    p.left = 10;
    p.top = 20;
    p.right = 1210;
    p.bottom = 720;
    QCOMPARE(ui::formatPlacement(p), std::string("0 3 -1 -1 -1 -1 10 20 1210 720"));
    auto back = ui::parsePlacement("0 3 -1 -1 -1 -1 10 20 1210 720");
    QVERIFY(back.has_value());
    QCOMPARE(back->showState, 3);
    QCOMPARE(back->right, 1210);
    QVERIFY(!ui::parsePlacement("0 1 -1 -1 -1 -1 10 20 1210").has_value());     // nine
    QVERIFY(!ui::parsePlacement("0 1 -1 -1 -1 -1 10 20 1210 x").has_value());   // not a number
    // Ten valid integers are not enough: right 50 lies left of left 100, a width of -50.
    QVERIFY(!ui::parsePlacement("0 1 -1 -1 -1 -1 100 20 50 720").has_value());  // empty rectangle
  }

  void sharesInShortestForm() {
    // Sizes are divided by their sum: 100 / 400 = 0.25. A sum of zero, as in {0, 0} below, gives
    // zeros instead of a division by zero.
    QCOMPARE(ui::formatShares({100, 300}), std::string("0.25 0.75"));
    QCOMPARE(ui::formatShares({1, 2}), std::string("0.3333333333333333 0.6666666666666666"));
    QCOMPARE(ui::formatShares({0, 0}), std::string("0 0"));
    auto shares = ui::parseShares("0.3333333333333333 0.6666666666666666");
    QVERIFY(shares.has_value());
    QCOMPARE(shares->at(0), 1.0 / 3.0);
    QVERIFY(!ui::parseShares("abc").has_value());
    // These add up to 1, so the range of the single shares matters, not just their total.
    QVERIFY(!ui::parseShares("1.5 -0.5").has_value());
  }

  void columnsWidthsAndOrder() {
    ui::ColumnState c{{180, 180, 100, 300, 90, 300}, {0, 1, 2, 3, 4, 5}};
    const std::string text = ui::formatColumns(c);
    QCOMPARE(text, std::string("180 180 100 300 90 300;0 1 2 3 4 5"));
    auto back = ui::parseColumns(text, 6);
    QVERIFY(back.has_value());
    QCOMPARE(back->widths, c.widths);
    QVERIFY(!ui::parseColumns("180 180;0 1", 6).has_value());              // too few
    // Both lists have six numbers, but 0 comes twice and 5 is absent, so a column would have no
    // place.
    QVERIFY(!ui::parseColumns("1 1 1 1 1 1;0 0 1 2 3 4", 6).has_value());  // not an order
    QVERIFY(!ui::parseColumns("1 1 1 1 1 1 0 1 2 3 4 5", 6).has_value());  // no ";"
  }
};

// Starts a QCoreApplication only, so these tests need no display. The .moc include that follows is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(WindowStateTest)
#include "window_state_test.moc"
