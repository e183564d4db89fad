// SPDX-License-Identifier: MIT
// The window program as a process: start-up in an empty folder, the fatal
// paths (missing images, a bad window-state file), the window state across
// two starts, closing during a run, and the repair of a torn data file.
// quorbelix itself is run where it can end on its own; quorbelix-drive (the
// same start sequence with a remote control) where the window must close.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <nlohmann/json.hpp>

#include "kvo/store.h"
#include "setup/app_paths.h"
#include "setup/catalogue.h"
#include "setup/config.h"

namespace {

// The defaults describe a child that never started: run() returns them untouched, so exitCode
// stays -1 while crashed and timedOut are both false. The two flags alone therefore do not prove a
// good run; the exit code has to be checked too.
struct Outcome {
  int exitCode = -1;
  bool crashed = false;
  bool timedOut = false;
  QString out;
  QString err;
};

// The order is part of the test data: missingImageEndsTheProgram copies the first `present` names,
// so with 1 only app.ico is there and new16.png must be the first one reported.
const QStringList kImages{"app.ico",    "new16.png", "run16.png",  "runone16.png", "sett16.png",
                          "stop16.png", "del16.png", "edit16.png", "exit16.png"};

// One line "YYYY/MM/DD HH:MM:SS <text>" and nothing else.
QRegularExpression diagnosticLine(const QString& text) {
  // The text is escaped because messages hold pattern characters, such as the dot in "app.ico".
  // The anchors at both ends make a second diagnostic line fail the match.
  return QRegularExpression("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " +
                            QRegularExpression::escape(text) + "\\n$");
}

}  // namespace

// Each slot seeds files in a temporary home if it needs them, starts a child through run() or
// drive(), and inspects the output and the files once the child has ended. The test process and
// the child share no memory, only the folder that XDG_CONFIG_HOME names for both.
class WindowStartTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> home_;
  QString appDir_;

  QString bin(const QString& name) const {
    return QCoreApplication::applicationDirPath() + "/" + name;
  }
  std::string configPath() const { return core::configPath(appDir_.toStdString()); }
  QString iniPath() const { return appDir_ + "/settings.ini"; }

  // Starts the program, blocks until it ends or the timeout passes, and gathers exit state and
  // output. `drive` becomes QBX_TEST_DRIVE.
  Outcome run(const QString& program, const QString& drive = {}, int timeoutMs = 30000) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", home_->path());
    // A desktop-sized screen: on the offscreen platform's own 800x800 one
    // the window would shrink to fit and not come back where it was left.
    const QString screens = home_->path() + "/screens.json";
    // The file sits in the home folder and not in appDir_, which the first-start test needs to be
    // absent before the program runs.
    QFile screensFile(screens);
    if (screensFile.open(QIODevice::WriteOnly)) {
      screensFile.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920,
                                         "height": 1080}]})");
      screensFile.close();
    }
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + screens);
    if (drive.isEmpty()) {
      // The environment is copied from the test process, so a value set there would otherwise
      // reach the child.
      env.remove("QBX_TEST_DRIVE");
    } else {
      env.insert("QBX_TEST_DRIVE", drive);
    }
    p.setProcessEnvironment(env);
    p.start(program, {});
    Outcome o;
    if (!p.waitForStarted()) return o;
    // A child that overruns is killed and waited for again, so that it has really ended before its
    // exit state and output are read. Such a run normally reports both timedOut and crashed.
    if (!p.waitForFinished(timeoutMs)) {
      o.timedOut = true;
      p.kill();
      p.waitForFinished();
    }
    o.exitCode = p.exitCode();
    o.crashed = p.exitStatus() != QProcess::NormalExit;
    o.out = QString::fromUtf8(p.readAllStandardOutput());
    o.err = QString::fromUtf8(p.readAllStandardError());
    return o;
  }

  Outcome drive(const QString& mode, int timeoutMs = 30000) {
    return run(bin("quorbelix-drive"), mode, timeoutMs);
  }

  // Stderr without Qt's own chatter about the runtime folder.
  static QString ownDiagnostics(const QString& err) {
    QStringList kept;
    for (const QString& line : err.split('\n', Qt::SkipEmptyParts)) {
      if (!line.startsWith("QStandardPaths:")) kept << line;
    }
    return kept.isEmpty() ? QString() : kept.join('\n') + "\n";
  }

  // Writes the settings the next child will start with. The folder is resolved in this process
  // first and compared with appDir_, so nothing is written outside the temporary home. A failed
  // check returns from this helper only, not from the calling slot.
  void storeConfig(bool autoStart, int execMode, int interval) {
    core::Config c;
    c.AutoStart = autoStart;
    c.ExecMode = execMode;
    c.Interval = interval;
    c.Version = core::kVersionText;
    std::string dir;
    QVERIFY(core::appDataDir(dir).isOk());
    QCOMPARE(QString::fromStdString(dir), appDir_);
    QVERIFY(core::storeConfig(configPath(), c).isOk());
  }

 private slots:
  // Qt Test calls this before every test function and every data row, so no files carry over from
  // one to the next.
  void init() {
    home_ = std::make_unique<QTemporaryDir>();
    QVERIFY(home_->isValid());
    // run() sets the variable for the child only; storeConfig() calls core::appDataDir in this
    // process and needs it here as well.
    qputenv("XDG_CONFIG_HOME", home_->path().toUtf8());
    appDir_ = home_->path() + "/Brelloc/quorbelix";
  }

  // Destroying the QTemporaryDir deletes the folder with all that the child left in it.
  void cleanup() { home_.reset(); }

  void firstStartMakesItsFilesAndWritesTheStateOnlyAtExit() {
    QVERIFY(!QFileInfo::exists(appDir_));
    const Outcome o = drive("close");
    QVERIFY2(!o.timedOut && !o.crashed, qPrintable(o.err));
    QCOMPARE(o.exitCode, 0);
    QCOMPARE(ownDiagnostics(o.err), QString());
    // The helper prints this line before it closes the window, while the file is opened further
    // down after the exit; together they show that the state is written in between.
    QVERIFY(o.out.contains("settings.ini while open: absent\n"));
    QVERIFY(o.out.contains("rows: 0\n"));

    QVERIFY(QFileInfo(appDir_).isDir());
    std::unique_ptr<kvo::Store> store;
    // The store calls return an error value that tests false on success, hence the negation.
    QVERIFY(!kvo::Store::New(configPath(), store));
    QCOMPARE(store->GetKeys("", -1), std::vector<std::string>{"_config"});
    std::string bytes;
    QVERIFY(!store->GetBytes("_config", bytes));
    // The raw bytes are compared, so member order and spacing count as well as the values.
    QCOMPARE(bytes, std::string(R"({"ExecMode":0,"Interval":5,"AutoStart":false,"Version":""})"));
    store->Close();

    QFile ini(iniPath());
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(ini.readAll());
    const QStringList lines = text.split("\r\n");
    QCOMPARE(lines.size(), 4);  // three entries, then the empty rest after the last CR LF
    // The nested optional groups accept the three key depths, and group 1 captures the whole key
    // without the date. The pattern alone would let a key repeat; the list comparison below fixes
    // which keys come and in what order.
    const QRegularExpression entry(
        "^(mainWindow(/clientComposite/vSplitter(/fieldsView)?)?)\\|\\d{4}-\\d{2}-\\d{2}=\\S.*$");
    QStringList keys;
    for (int i = 0; i < 3; ++i) {
      const auto m = entry.match(lines[i]);
      QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
      keys << m.captured(1);
    }
    QCOMPARE(keys, QStringList({"mainWindow", "mainWindow/clientComposite/vSplitter",
                                "mainWindow/clientComposite/vSplitter/fieldsView"}));
    // The placement: ten integers, a normal window.
    QVERIFY2(QRegularExpression("=0 1 -1 -1 -1 -1 -?\\d+ -?\\d+ -?\\d+ -?\\d+$")
                 .match(lines[0])
                 .hasMatch(),
             qPrintable(lines[0]));
    // Every line feed must follow a carriage return.
    QVERIFY(!text.contains("\n\n") && !text.contains(QRegularExpression("[^\\r]\\n")));
  }

  void missingImageEndsTheProgram_data() {
    QTest::addColumn<int>("present");  // how many of kImages, in load order, stand beside it
    QTest::addColumn<QString>("message");
    QTest::newRow("no icon") << 0 << "Can not find app.ico";
    QTest::newRow("icon only") << 1 << "Can not find new16.png";
    QTest::newRow("all but the last") << 8 << "Can not find exit16.png";
  }
  void missingImageEndsTheProgram() {
    QFETCH(int, present);
    QFETCH(QString, message);
    QTemporaryDir exeDir;
    const QString exe = exeDir.filePath("quorbelix");
    // The program is copied to a folder of its own because the build folder holds all the images.
    // QFile::copy carries the permissions over, so the copy stays executable.
    QVERIFY(QFile::copy(bin("quorbelix"), exe));
    for (int i = 0; i < present; ++i) {
      QVERIFY(QFile::copy(bin(kImages[i]), exeDir.filePath(kImages[i])));
    }
    const Outcome o = run(exe);
    QVERIFY(!o.timedOut && !o.crashed);
    QCOMPARE(o.exitCode, 1);
    const QString err = ownDiagnostics(o.err);
    QVERIFY2(diagnosticLine(message).match(err).hasMatch(), qPrintable(err));
    QVERIFY(!QFileInfo::exists(iniPath()));  // the program ended before any state was kept
  }

  void windowStateLineWithoutEqualsEndsTheProgram() {
    // No program has run yet in this test, so the folder must be made by hand. The first line
    // written below is well formed, which leaves the second as the only cause for the error.
    QVERIFY(QDir().mkpath(appDir_));
    QFile ini(iniPath());
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("mainWindow|2024-01-01=0 1 -1 -1 -1 -1 0 0 1200 700\r\nno equals sign here\r\n");
    ini.close();
    const Outcome o = run(bin("quorbelix"));
    QVERIFY(!o.timedOut && !o.crashed);
    QCOMPARE(o.exitCode, 1);
    const QString err = ownDiagnostics(o.err);
    QVERIFY2(diagnosticLine("bad line format: missing '='").match(err).hasMatch(), qPrintable(err));
    QVERIFY(!QFileInfo::exists(QString::fromStdString(configPath())));  // nothing else happened
  }

  // Four starts share one home: each "report" shows what the start before it saved. The maximised
  // start begins from the arranged placement, so the normal size must survive it.
  void placementSplitAndColumnsComeBack() {
    Outcome o = drive("arrange");
    QCOMPARE(o.exitCode, 0);
    o = drive("report");
    QCOMPARE(o.exitCode, 0);
    QVERIFY2(o.out.contains("geometry: 60 70 1320 820\n"), qPrintable(o.out));
    QVERIFY(o.out.contains("maximized: no\n"));
    const auto split = QRegularExpression("split: (\\d+) (\\d+)\n").match(o.out);
    QVERIFY(split.hasMatch());
    // The splitter scales 250 and 500 to the height it has, so the ratio is checked and not the
    // sizes. The tolerance covers rounding: 251 and 500 differ by 2 and pass, 252 and 500 differ
    // by 4 and fail.
    const int top = split.captured(1).toInt(), bottom = split.captured(2).toInt();
    // Of the column widths, 150 and 120 were set by the helper on columns 0 and 2; 180, 300 and 90
    // belong to columns it left alone. The last may have any width.
    QVERIFY2(std::abs(top * 2 - bottom) <= 3, qPrintable(o.out));  // 250:500 kept as 1:2
    QVERIFY2(o.out.contains(QRegularExpression("columns: 150 180 120 300 90 \\d+\n")),
             qPrintable(o.out));

    o = drive("maximize");
    QCOMPARE(o.exitCode, 0);
    o = drive("report");
    QVERIFY2(o.out.contains("maximized: yes\n"), qPrintable(o.out));
    QVERIFY2(o.out.contains("geometry: 60 70 1320 820\n"), qPrintable(o.out));  // normal size kept
  }

  void closingTheWindowDuringARunEndsWithZero() {
    storeConfig(/*autoStart=*/true, /*execMode=*/1, /*interval=*/5);
    QElapsedTimer timer;
    timer.start();
    const Outcome o = drive("close-when-running");
    QVERIFY2(!o.timedOut && !o.crashed, qPrintable(o.err));
    QCOMPARE(o.exitCode, 0);
    QVERIFY(o.out.contains("title: Quorbelix - Running\n"));
    QVERIFY2(o.out.contains("asked: A run is going: stop it and quit?\n"), qPrintable(o.out));
    // The limit lies below the 30 seconds run() allows, so a slow close fails here even when it
    // does not time out.
    QVERIFY(timer.elapsed() < 20000);  // the five-minute wait was not waited for
    QVERIFY(QFileInfo::exists(iniPath()));
  }

  // A password brought in by the store tool stays in the clear until the
  // window's next start: then no clear copy may stay in the data file, old
  // records included, and the setup keeps its password. The files of the
  // folder become private to the user.
  void clearPasswordsAreProtectedAtStart() {
    // Automatic start is off, so no run begins while the window is open.
    storeConfig(false, 0, 5);
    const std::string clear = "clear-text-secret-42";
    {
      std::unique_ptr<kvo::Store> store;
      QVERIFY(!kvo::Store::New(configPath(), store));
      for (const char* name : {"first", "second"}) {
        // The setup is put as plain JSON straight into the store, which keeps the password as
        // given. Both rounds use the same key, so "first" becomes the superseded record and
        // "second" the current one.
        nlohmann::json setup = {
            {"TrID", "0123456789abcdef0123456789abcdef"}, {"Name", name}, {"Password", clear}};
        QVERIFY(!store->Put("0123456789abcdef0123456789abcdef", setup));
      }
      store->Close();
    }
    // Read access for group and others is granted on purpose; without it the permission check
    // after the start could pass with nothing having been changed.
    QFile::setPermissions(QString::fromStdString(configPath()),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ReadGroup | QFileDevice::ReadOther);

    const Outcome o = drive("close");
    QVERIFY2(!o.timedOut && !o.crashed, qPrintable(o.err));
    QCOMPARE(o.exitCode, 0);
    QCOMPARE(ownDiagnostics(o.err), QString());

    QFile data(QString::fromStdString(configPath()));
    QVERIFY(data.open(QIODevice::ReadOnly));
    // The raw file is searched, not the store's view of it, because a lookup by key would not show
    // the superseded record.
    QVERIFY(!data.readAll().contains(QByteArray::fromStdString(clear)));
    QCOMPARE(data.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
    std::vector<std::shared_ptr<core::Transfer>> items;
    QVERIFY(core::loadCatalogue(configPath(), items).isOk());
    QCOMPARE(items.size(), std::size_t(1));
    QCOMPARE(items[0]->Name, std::string("second"));
    // Loading must give the clear text back, so wiping the password at start would fail here.
    QCOMPARE(items[0]->Password, clear);
  }

  void tornTailIsRepairedAtStart() {
    storeConfig(false, 0, 5);
    core::Transfer tr;
    tr.TrID = "0123456789abcdef0123456789abcdef";
    tr.Name = "kept";
    tr.Port = 22;
    QVERIFY(core::storeTransfer(configPath(), tr).isOk());
    const QString data = QString::fromStdString(configPath());
    // Taken while the file is intact; the offset, the repaired size and the size of the copy are
    // all measured against it.
    const qint64 whole = QFileInfo(data).size();
    {
      QFile f(data);
      QVERIFY(f.open(QIODevice::Append));
      // The length is passed explicitly because the data begins with a zero byte, at which a plain
      // C string would end.
      f.write(QByteArray("\x00\x00\x00\x2a\x01", 5));  // a record header cut short
    }
    const Outcome o = drive("close");
    QVERIFY2(!o.timedOut && !o.crashed, qPrintable(o.err));
    QCOMPARE(o.exitCode, 0);
    QVERIFY(o.out.contains("rows: 1\n"));
    const QString err = ownDiagnostics(o.err);
    QCOMPARE(err.count('\n'), 1);
    const auto m = QRegularExpression(
                       "^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Repaired .*config\\.kv: cut 5 "
                       "bytes .* at offset (\\d+).*; the damaged file was copied to (.+)\\n$")
                       .match(err);
    QVERIFY2(m.hasMatch(), qPrintable(err));
    // With a whole file of 300 bytes, the torn one has 305: the message must name offset 300, the
    // data file must be back at 300, and the copy must hold all 305.
    QCOMPARE(m.captured(1).toLongLong(), whole);
    QCOMPARE(QFileInfo(data).size(), whole);
    QCOMPARE(QFileInfo(m.captured(2)).size(), whole + 5);

    // The next start finds nothing to mend.
    const Outcome again = drive("close");
    QCOMPARE(again.exitCode, 0);
    QCOMPARE(ownDiagnostics(again.err), QString());
  }
};

// The test process opens no window, so a core application is enough; bin() needs one for
// applicationDirPath().
QTEST_GUILESS_MAIN(WindowStartTest)
#include "window_start_test.moc"
