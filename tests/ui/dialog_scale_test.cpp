// SPDX-License-Identifier: MIT
// Every dialog of the program at the screen scales users run (100 %, 150 %,
// 200 %): each scale is a child process of this test on an offscreen screen of
// 1920x1080 device pixels with QT_SCALE_FACTOR set, so that the dialogs meet
// the smaller desktop, in device-independent pixels, that such a scale
// leaves. Opened as they open, and again shrunk to their minimum size, every
// control their layouts place must lie inside the dialog at no less than its
// own minimum size.
#include <QApplication>
#include <QLayout>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidgetItem>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "setup/config.h"
#include "setup/transfer.h"
#include "ui/message_box.h"
#include "ui/settings_dialog.h"
#include "ui/transfer_editor.h"
#include "ui_test_support.h"

namespace {

// Plays two roles from one executable, chosen by whether this environment variable is set. Without
// it, main runs DialogScaleTest, which starts the same executable once for each scale row with the
// variable set and judges the child by its exit code. With it, main prepares the screen and the
// scale factor before building QApplication, then runs DialogsAtOneScale. Its slots build a
// dialog, and checkAtBothSizes gathers fault texts for it from faultsOf, which report turns into a
// test failure. The variable's value is both the switch and the scale.
constexpr const char* kScaleVariable = "QBX_TEST_DIALOG_SCALE";

// The widgets that `layout` and the layouts inside it place.
void placedWidgets(QLayout& layout, QList<QWidget*>& out) {
  // Items that are neither a widget nor a layout, such as spacers, match no branch and are passed
  // over.
  for (int i = 0; i < layout.count(); ++i) {
    QLayoutItem* item = layout.itemAt(i);
    if (QWidget* w = item->widget()) {
      out.append(w);
      // A container is listed itself and its own layout is followed too, so a group box and the
      // controls in it are each checked.
      if (QLayout* own = w->layout()) placedWidgets(*own, out);
    } else if (QLayout* inner = item->layout()) {
      placedWidgets(*inner, out);
    }
  }
}

// What is wrong with the dialog as it stands: controls outside it or below
// their minimum size. Empty when all is well.
QStringList faultsOf(QWidget& dialog, const QString& when) {
  QStringList faults;
  QList<QWidget*> widgets;
  if (dialog.layout() != nullptr) {
    placedWidgets(*dialog.layout(), widgets);
  } else {  // a dialog that places its controls itself
    widgets = dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  }
  for (QWidget* w : widgets) {
    // isVisibleTo ignores whether the dialog itself is shown. Controls hidden on purpose are
    // skipped, since a layout gives them no place and their stale geometry would be reported as a
    // fault.
    if (!w->isVisibleTo(&dialog)) continue;
    // A nested control's position is relative to its own parent, so it is mapped into dialog
    // coordinates before the comparison.
    const QRect r(w->mapTo(&dialog, QPoint(0, 0)), w->size());
    // QWidgetItem gives the minimum a layout would respect, combining size hint, size policy and
    // explicit minimum. The widget's own minimumSize() is zero unless someone set it.
    const QSize minimum = QWidgetItem(w).minimumSize();
    const QString name = QStringLiteral("%1 %2 \"%3\"")
                             .arg(QString::fromLatin1(w->metaObject()->className()),
                                  w->objectName(), w->property("text").toString().left(30));
    // Touching the edge is allowed: in a dialog 400 wide, a control at x 390 may be 10 wide, but
    // 11 is a fault.
    if (!dialog.rect().contains(r)) {
      faults << QStringLiteral("%1: %2 at %3,%4 %5x%6 lies outside the dialog of %7x%8")
                    .arg(when, name)
                    .arg(r.x())
                    .arg(r.y())
                    .arg(r.width())
                    .arg(r.height())
                    .arg(dialog.width())
                    .arg(dialog.height());
    }
    if (w->width() < minimum.width() || w->height() < minimum.height()) {
      faults << QStringLiteral("%1: %2 is %3x%4, below its minimum %5x%6")
                    .arg(when, name)
                    .arg(w->width())
                    .arg(w->height())
                    .arg(minimum.width())
                    .arg(minimum.height());
    }
  }
  return faults;
}

// Shows `dialog` as it opens, then shrinks it as far as it goes.
QStringList checkAtBothSizes(QWidget& dialog) {
  dialog.show();
  // A dialog that never appears comes back as a fault text, so the caller's report fails instead
  // of seeing an empty list.
  if (!QTest::qWaitForWindowExposed(&dialog)) return {"the dialog was not shown"};
  QApplication::processEvents();
  QStringList faults = faultsOf(dialog, "as opened");
  // Qt raises a size below the minimum to the minimum, so asking for 1x1 lands on the smallest
  // size the dialog allows.
  dialog.resize(1, 1);
  QApplication::processEvents();
  if (dialog.size() != dialog.minimumSize()) {
    faults << QStringLiteral("shrunk: %1x%2, not its minimum %3x%4")
                  .arg(dialog.width())
                  .arg(dialog.height())
                  .arg(dialog.minimumWidth())
                  .arg(dialog.minimumHeight());
  }
  faults << faultsOf(dialog, "at its minimum size");
  return faults;
}

}  // namespace

// The checks, run inside a child process at one scale.
class DialogsAtOneScale : public QObject {
  Q_OBJECT

 private:
  QWidget owner_;
  QTemporaryDir dir_;

  void report(const char* dialog, const QStringList& faults) {
    // QVERIFY2 returns from this helper and not from the calling slot, so after a failure
    // messageBoxes still goes on to its next box.
    QVERIFY2(faults.isEmpty(),
             qPrintable(QStringLiteral("%1 at scale %2:\n  %3")
                            .arg(QString::fromLatin1(dialog), qEnvironmentVariable(kScaleVariable),
                                 faults.join(QStringLiteral("\n  ")))));
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    owner_.resize(400, 300);
    owner_.show();
  }

  void transferEditor_data() {
    QTest::addColumn<bool>("editMode");
    QTest::addColumn<bool>("filled");
    QTest::newRow("New") << false << false;
    QTest::newRow("Edit, long texts") << true << true;
  }

  void transferEditor() {
    QFETCH(bool, editMode);
    QFETCH(bool, filled);
    core::Transfer tr;
    tr.TrID = "0123456789abcdef0123456789abcdef";
    tr.Name = "New FTP Transfer";
    tr.Port = 22;
    if (filled) {
      tr.Name = "Scans from the office scanner to the archive server";
      tr.Server = "archive.files.example.org";
      tr.LoginName = "scanner-upload";
      tr.Password = "secret";
      tr.LocalDir = dir_.path().toStdString();
      tr.RemoteDir = "/srv/archive/scans/incoming/from-the-office";
      tr.Direction = 1;
    }
    ui::TransferEditor d(&owner_, tr, editMode, dir_.filePath("config.kv").toStdString());
    report("transfer editor", checkAtBothSizes(d));
  }

  void settingsDialog() {
    core::Config config;
    config.Version = "Quorbelix 1.0.1";
    ui::SettingsDialog d(&owner_, config);
    report("settings dialog", checkAtBothSizes(d));
  }

  // The editor's "testing" box, while a test goes on.
  void testProgress() {
    core::Transfer tr;
    tr.Server = "archive.files.example.org";
    tr.Port = 2222;
    ui::TransferEditor d(&owner_, tr, true, dir_.filePath("config.kv").toStdString());
    // The connection test polls this flag while the modal callback sets it, hence the atomic. The
    // lambda holds its own shared pointer, so the flag outlives this function if the lambda does.
    auto release = std::make_shared<std::atomic<bool>>(false);
    d.setConnectionTest([release](const ui::ConnectionRequest&) {
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return core::ConnectionOutcome{"Connected", "Remote connection successful",
                                     core::ConnectionOutcome::Icon::Information};
    });
    ui::ScriptedBoxes boxes;
    // Starts out as a failure and is replaced when the box is measured, so a box that never comes
    // up cannot pass as an empty list.
    QStringList faults{"the testing box did not come up"};
    ui_test::onModal<QProgressDialog>([&](QProgressDialog& p) {
      // The flag is set after both sizes are measured: releasing the connection test earlier could
      // close the box in the middle of the check.
      faults = checkAtBothSizes(p);
      *release = true;
    });
    d.show();
    ui_test::child<QPushButton>(d, "testPB")->click();
    report("testing box", faults);
  }

  // The longest boxes of the program: the host-key questions.
  void messageBoxes() {
    const ui::BoxRequest boxes[] = {
        {"Host Key Changed",
         "The host key of [archive.files.example.org]:2222 has changed.\n\n"
         "Recorded: ssh-ed25519 key SHA256:noVI8LjTQ+HJI+TbrOOI4tH/yDqcvlUlyBYtx2s4AY8\n"
         "Presented: ecdsa-sha2-nistp256 key SHA256:3JpNW5V0ZgkS8aV+0dUo6Dgk3ik4mXJ0pYzEtwq1e2c",
         &owner_, ui::BoxIcon::Warning, ui::BoxButtons::OkCancel,
         "This can be an attack: someone may be reading and changing the connection. It can "
         "also mean that the server's key was replaced on purpose.",
         "Replace Recorded Key...", true},
        {"Quit", "A run is going: stop it and quit?", &owner_, ui::BoxIcon::Question,
         ui::BoxButtons::OkCancel,
         "The file being copied is left partial on its destination and its source is kept; "
         "the next run copies it again.",
         "Stop and Quit", true},
    };
    for (const ui::BoxRequest& b : boxes) {
      // The box is built but not executed, so no modal loop blocks the checks, and each box is
      // destroyed before the next is made.
      std::unique_ptr<QMessageBox> box = ui::makeMessageBox(b);
      report(qPrintable(b.title), checkAtBothSizes(*box));
    }
  }
};

// The parent: one child process per scale.
class DialogScaleTest : public QObject {
  Q_OBJECT

 private slots:
  // The scales are strings because they travel through the environment. On 1920x1080 device
  // pixels, "1.5" leaves 1280x720 device-independent pixels and "2" leaves 960x540.
  void everyDialogFits_data() {
    QTest::addColumn<QString>("scale");
    QTest::newRow("100 %") << "1";
    QTest::newRow("150 %") << "1.5";
    QTest::newRow("200 %") << "2";
  }

  void everyDialogFits() {
    QFETCH(QString, scale);
    QProcess child;
    // The child inherits the whole environment plus the scale variable. Setting it must come
    // before start(), which is when the process takes it over.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kScaleVariable), scale);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {});
    // Also false when the child could not be started, or is still running after 120 seconds.
    QVERIFY(child.waitForFinished(120000));
    const QString out = QString::fromLocal8Bit(child.readAll());
    // Qt Test exits with the number of failed tests, and main returns 2 or 3 when the screen setup
    // fails, so zero after a normal exit is the one good result. The child's output becomes the
    // failure message.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(out));
  }
};

int main(int argc, char** argv) {
  const QByteArray scale = qgetenv(kScaleVariable);
  if (scale.isEmpty()) {
    QCoreApplication app(argc, argv);
    DialogScaleTest test;
    return QTest::qExec(&test, argc, argv);
  }
  QTemporaryDir dir;
  if (!ui_test::useOffscreenScreens(
          dir, R"([{"name": "laptop", "x": 0, "y": 0, "width": 1920, "height": 1080}])")) {
    return 2;
  }
  // Qt reads the scale factor while the application object is constructed, so setting it after the
  // next line would have no effect.
  qputenv("QT_SCALE_FACTOR", scale);
  QApplication app(argc, argv);
  const qreal expected = scale.toDouble();
  // Guards against a scale that was ignored or rounded, such as 1.5 arriving as 2: the checks
  // would then run, and perhaps pass, at the wrong scale.
  if (qAbs(QGuiApplication::primaryScreen()->devicePixelRatio() - expected) > 0.01) {
    std::fprintf(stderr, "the screen's scale is %g, not %g\n",
                 QGuiApplication::primaryScreen()->devicePixelRatio(), expected);
    return 3;
  }
  DialogsAtOneScale test;
  return QTest::qExec(&test, argc, argv);
}

#include "dialog_scale_test.moc"
