// SPDX-License-Identifier: MIT
#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QTableView>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <exception>

#include "platform/run_lock.h"
#include "run/run_controller.h"
#include "setup/app_paths.h"
#include "setup/catalogue.h"
#include "setup/config.h"
#include "ui/app_shell.h"
#include "ui/conditions.h"
#include "ui/gui_run_observer.h"
#include "ui/images.h"
#include "ui/message_box.h"
#include "ui/run_status_bar.h"
#include "ui/screen_fit.h"
#include "ui/transfers_model.h"
#include "ui/window_state.h"

namespace ui {

namespace {

// Builds and runs the main window: a list of transfer setups above a log pane, with commands
// shared by menu, tool bar and context menu. RunMainWindow constructs the window, shows it, starts
// it, enters the event loop and saves the layout afterwards. The commands hand setups to the run
// controller through startRun, which first takes the run lock; the run reports back through the
// observer, whose queued calls end in setRunning, appendLogLine and the like on the GUI thread.
// Flags held in Conditions enable and disable the commands, so the code sets flags instead of
// touching single actions.
const QString kStopped = QStringLiteral("isStopped");
const QString kRunning = QStringLiteral("isRunning");
// For commands that act on the chosen row: they need a current row as well as no run in progress.
const QString kStoppedAndSelected = QStringLiteral("isStopped && isSelected");

// Both the starting size and the preferred minimum. fitToScreens derives the actual minimum from
// these and the size of the screen.
constexpr int kMinWidth = 1200;
constexpr int kMinHeight = 700;

// Written into the saved placement by saveState and compared again by restoreState, so changing a
// value misreads layouts already stored. Only the maximized state is acted on when restoring; a
// window closed while minimized comes back as a normal one.
constexpr int kShowNormal = 1;
constexpr int kShowMinimized = 2;
constexpr int kShowMaximized = 3;

// Runs of the window check host keys against the known-host file beside the
// data file and keep their log in the kept log there.
core::RunSettings windowRunSettings(const std::string& configPath) {
  core::RunSettings settings;
  const std::string appDir = core::appDirOf(configPath);
  settings.connect.knownHostsPath = core::knownHostsPath(appDir);
  settings.keptLogPath = core::keptLogPath(appDir);
  return settings;
}

// Qt makes the first row current when an item view takes the keyboard focus
// without one; here a row becomes current only when the user picks it, so
// that Edit, Delete and Run Selected never act on a row nobody chose.
//
// Enter on the current row edits it and Delete deletes it, through the
// commands themselves, so their enabling and confirmation apply.
class TransfersView : public QTableView {
 public:
  using QTableView::QTableView;

  // Until this is called both pointers are null, and Enter and Delete go to the table's own key
  // handling.
  void setKeyCommands(QAction* edit, QAction* del) {
    edit_ = edit;
    del_ = del;
  }

 protected:
  // The keypad modifier is let through because Qt sets it on the Enter and Delete of the numeric
  // keypad. With another modifier, such as Ctrl+Enter, the key goes to the base class. A key whose
  // command is disabled is still accepted here, so it does nothing and is not passed on to a
  // parent widget.
  void keyPressEvent(QKeyEvent* event) override {
    QAction* command = nullptr;
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
      if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) command = edit_;
      if (event->key() == Qt::Key_Delete) command = del_;
    }
    if (command == nullptr) {
      QTableView::keyPressEvent(event);
      return;
    }
    if (command->isEnabled()) command->trigger();
    event->accept();
  }

  void mouseDoubleClickEvent(QMouseEvent* event) override {
    QTableView::mouseDoubleClickEvent(event);
    // A double-click makes its row current first; one on the empty area
    // below the rows edits nothing.
    if (event->button() == Qt::LeftButton && indexAt(event->position().toPoint()).isValid() &&
        edit_ != nullptr && edit_->isEnabled()) {
      edit_->trigger();
    }
  }

 private:
  QAction* edit_ = nullptr;
  QAction* del_ = nullptr;

 protected:
  // Whether a row was current has to be noted before the base class runs, since the base class is
  // what makes the first row current. Only a row that appeared during this call is cleared again;
  // one the user picked earlier survives the change of focus. Clearing it also emits
  // currentRowChanged, which takes isSelected back to false.
  void focusInEvent(QFocusEvent* event) override {
    const bool hadCurrent = currentIndex().isValid();
    QTableView::focusInEvent(event);
    if (!hadCurrent && currentIndex().isValid()) selectionModel()->clearCurrentIndex();
  }
};

}  // namespace

// A missing base image or window icon ends the program inside the loaders, so a returned set is
// complete. Only the double-density drawings may be absent.
WindowImages loadWindowImages() {
  WindowImages images;
  images.app = loadIcon("app.ico");
  images.newImage = loadCommandIcon("new16.png");
  images.runImage = loadCommandIcon("run16.png");
  images.runOneImage = loadCommandIcon("runone16.png");
  images.settImage = loadCommandIcon("sett16.png");
  images.stopImage = loadCommandIcon("stop16.png");
  images.delImage = loadCommandIcon("del16.png");
  images.editImage = loadCommandIcon("edit16.png");
  images.exitImage = loadCommandIcon("exit16.png");
  return images;
}

// The order of the steps matters. The conditions must exist before buildCommands binds to them,
// and the observer before the controller that is given a reference to it. The commands come before
// the client area, whose list takes the edit and delete actions. The client area comes before the
// tool bar, because Qt's default Tab order follows the creation of the widgets. The saved layout
// is applied after the default size, so that it wins, and is fitted to the screens last.
AppWindow::AppWindow(core::Config& config, std::string configPath, const WindowImages& images,
                     WindowState* state, const core::RunSettings* runSettings, QWidget* parent)
    : QMainWindow(parent),
      config_(config),
      configPath_(std::move(configPath)),
      state_(state),
      appIcon_(images.app) {
  setObjectName(QStringLiteral("mainWindow"));
  conditions_ = new Conditions(this);
  transfersModel_ = new TransfersModel(this, this);
  observer_ = std::make_shared<GuiRunObserver>(this);
  // Without settings from the caller they are derived from the data file's path. This reads the
  // member configPath_, because the parameter of nearly the same name has been moved from by now.
  runController_ = std::make_unique<core::RunController>(
      *observer_, config_, runSettings != nullptr ? *runSettings : windowRunSettings(configPath_));

  buildCommands(images);
  buildClientArea();
  buildMenuAndToolBar();
  runStatus_ = new RunStatusBar(this, appIcon_);
  transfersModel_->setRunningIcon(images.runImage);

  setMinimumSize(kMinWidth, kMinHeight);
  resize(kMinWidth, kMinHeight);
  setWindowTitle(QStringLiteral("Quorbelix - "));
  restoreState();
  fitToScreens();
}

AppWindow::~AppWindow() {
  // Nothing of a run may reach the window from here on; the run itself is
  // cut off and left to end on its own, never waited for.
  observer_->detach();
  runController_.reset();
}

// Creates each command once as a child of the window. Menu, tool bar and list later share these
// same objects, so enabling or triggering one works alike everywhere. The handler is a member
// function pointer called on this window.
void AppWindow::buildCommands(const WindowImages& images) {
  auto make = [this](const QIcon& icon, const char* text, QKeySequence shortcut,
                     void (AppWindow::*handler)()) {
    auto* action = new QAction(icon, QString::fromLatin1(text), this);
    if (!shortcut.isEmpty()) action->setShortcut(shortcut);
    connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return action;
  };
  newAction = make(images.newImage, "New", QKeySequence(Qt::CTRL | Qt::Key_N),
                   &AppWindow::newAction_Triggered);
  editAction = make(images.editImage, "Edit", {}, &AppWindow::editAction_Triggered);
  delAction = make(images.delImage, "Delete", QKeySequence(Qt::CTRL | Qt::Key_D),
                   &AppWindow::delAction_Triggered);
  runAction =
      make(images.runImage, "Run All", QKeySequence(Qt::Key_F5), &AppWindow::runAction_Triggered);
  run1Action = make(images.runOneImage, "Run Selected", QKeySequence(Qt::Key_F9),
                    &AppWindow::run1Action_Triggered);
  stopAction = make(images.stopImage, "Stop", QKeySequence(Qt::CTRL | Qt::Key_Q),
                    &AppWindow::stopAction_Triggered);
  settAction = make(images.settImage, "Settings", {}, &AppWindow::settAction_Triggered);
  exitAction = make(images.exitImage, "Exit", {}, &AppWindow::exitAction_Triggered);

  newAction->setObjectName(QStringLiteral("newAction"));
  editAction->setObjectName(QStringLiteral("editAction"));
  delAction->setObjectName(QStringLiteral("delAction"));
  runAction->setObjectName(QStringLiteral("runAction"));
  run1Action->setObjectName(QStringLiteral("run1Action"));
  stopAction->setObjectName(QStringLiteral("stopAction"));
  settAction->setObjectName(QStringLiteral("settAction"));
  exitAction->setObjectName(QStringLiteral("exitAction"));

  // Settings and Exit are bound to no condition, so the run state does not disable them; leaving
  // during a run is dealt with in closeEvent.
  conditions_->bindEnabled(newAction, kStopped);
  conditions_->bindEnabled(editAction, kStoppedAndSelected);
  conditions_->bindEnabled(delAction, kStoppedAndSelected);
  conditions_->bindEnabled(runAction, kStopped);
  conditions_->bindEnabled(run1Action, kStoppedAndSelected);
  conditions_->bindEnabled(stopAction, kRunning);
}

void AppWindow::buildMenuAndToolBar() {
  QMenu* menu = menuBar()->addMenu(QStringLiteral("&FTP Setup"));
  menu->setObjectName(QStringLiteral("ftpSetupMenu"));
  menu->addAction(newAction);
  menu->addAction(editAction);
  menu->addAction(delAction);
  menu->addSeparator();
  menu->addAction(runAction);
  menu->addAction(run1Action);
  menu->addAction(stopAction);
  menu->addSeparator();
  menu->addAction(settAction);
  menu->addSeparator();
  menu->addAction(exitAction);

  QToolBar* bar = addToolBar(QStringLiteral("Commands"));
  bar->setObjectName(QStringLiteral("toolBar"));
  bar->setMovable(false);
  bar->setIconSize(QSize(16, 16));
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  bar->addAction(newAction);
  bar->addAction(runAction);
  bar->addAction(run1Action);
  bar->addAction(stopAction);
  bar->addSeparator();
  bar->addAction(editAction);
  bar->addAction(delAction);
  bar->addSeparator();
  bar->addAction(settAction);
  // The bar's buttons follow the log pane in the Tab order (a disabled one is
  // passed over), so that every command is in reach of the keyboard.
  for (QAction* action : bar->actions()) {
    if (QWidget* button = bar->widgetForAction(action)) button->setFocusPolicy(Qt::TabFocus);
  }
}

// Needs the model and the commands to exist already. The list and the log pane are created inside
// the splitter, which is their parent and owns them.
void AppWindow::buildClientArea() {
  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("clientComposite"));
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);

  splitter_ = new QSplitter(Qt::Vertical, client);
  splitter_->setObjectName(QStringLiteral("vSplitter"));
  splitter_->setChildrenCollapsible(false);
  layout->addWidget(splitter_);

  auto* view = new TransfersView(splitter_);
  view->setKeyCommands(editAction, delAction);
  fieldsTA_ = view;
  fieldsTA_->setObjectName(QStringLiteral("fieldsView"));
  fieldsTA_->setModel(transfersModel_);
  fieldsTA_->setSelectionMode(QAbstractItemView::SingleSelection);
  fieldsTA_->setSelectionBehavior(QAbstractItemView::SelectRows);
  fieldsTA_->setAlternatingRowColors(true);
  QPalette palette = fieldsTA_->palette();
  palette.setColor(QPalette::AlternateBase, QColor(245, 245, 250));
  fieldsTA_->setPalette(palette);
  fieldsTA_->setSortingEnabled(false);
  fieldsTA_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  fieldsTA_->verticalHeader()->hide();
  QHeaderView* header = fieldsTA_->horizontalHeader();
  header->setSectionsMovable(false);
  header->setStretchLastSection(true);
  for (int c = 0; c < TransfersModel::ColumnCount; ++c) {
    fieldsTA_->setColumnWidth(c, TransfersModel::columnWidth(c));
  }
  fieldsTA_->setToolTip(
      QStringLiteral("Fields for current translation. Right click to get pop up menu"));
  fieldsTA_->setAccessibleName(QStringLiteral("Transfer setups"));
  // Tab leaves the list for the log pane; the arrows move between rows.
  fieldsTA_->setTabKeyNavigation(false);
  // With this policy the actions added to the list, in this order, are its popup menu; there is no
  // separate menu to keep up to date.
  fieldsTA_->setContextMenuPolicy(Qt::ActionsContextMenu);
  fieldsTA_->addAction(editAction);
  fieldsTA_->addAction(delAction);
  auto* separator = new QAction(fieldsTA_);
  separator->setSeparator(true);
  fieldsTA_->addAction(separator);
  fieldsTA_->addAction(run1Action);
  // Must follow setModel, which gives the view a new selection model; a connection made earlier
  // would not hear the rows of this one.
  connect(fieldsTA_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { currentRowChanged(current.row()); });
  // The whole list is disabled during a run, so the selection can not be changed by mouse or
  // keyboard until the run has stopped.
  conditions_->bindEnabled(fieldsTA_, kStopped);

  logTE_ = new QPlainTextEdit(splitter_);
  logTE_->setObjectName(QStringLiteral("logView"));
  logTE_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  logTE_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // This is ordinary text in the document, not a placeholder: appended lines go after it until
  // clearLog removes it.
  logTE_->setPlainText(
      QStringLiteral("Log is empty. Press New to add translations or press Run to execute"));
  logTE_->setToolTip(QStringLiteral("Processing log. Right click to get pop up menu"));
  logTE_->setAccessibleName(QStringLiteral("Log"));
  logTE_->setTabChangesFocus(true);

  splitter_->addWidget(fieldsTA_);
  splitter_->addWidget(logTE_);
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 2);
  // One third for the list and two thirds for the log, unless restoreState finds a stored split.
  // The shares are only kept here; applySplit turns them into sizes once the window is shown and
  // the splitter has its real height.
  pendingShares_ = {1.0 / 3.0, 2.0 / 3.0};

  setCentralWidget(client);
}

// Each of the three entries is read on its own: one that is absent or can not be parsed leaves its
// default in place and does not stop the others. The maximized state is only remembered here, for
// showRestored to act on.
void AppWindow::restoreState() {
  if (state_ == nullptr) return;
  if (auto text = state_->value(WindowState::kPlacementKey)) {
    if (auto p = parsePlacement(*text)) {
      setGeometry(p->left, p->top, p->right - p->left, p->bottom - p->top);
      restoreMaximized_ = p->showState == kShowMaximized;
    }
  }
  if (auto text = state_->value(WindowState::kSplitterKey)) {
    if (auto shares = parseShares(*text); shares && shares->size() == 2) pendingShares_ = *shares;
  }
  if (auto text = state_->value(WindowState::kColumnsKey)) {
    if (auto columns = parseColumns(*text, TransfersModel::ColumnCount)) {
      QHeaderView* header = fieldsTA_->horizontalHeader();
      for (int c = 0; c < TransfersModel::ColumnCount; ++c) {
        fieldsTA_->setColumnWidth(c, columns->widths[static_cast<std::size_t>(c)]);
      }
      // Places the columns from left to right, so a later move never disturbs a position already
      // filled. The order gives a visual place for each logical column. With three columns and the
      // order 2, 0, 1, column 1 moves to place 0, then column 2 to place 1, which leaves column 0
      // at place 2. Turning off movable sections stops only the user's dragging, not these calls.
      for (int visual = 0; visual < TransfersModel::ColumnCount; ++visual) {
        for (int logical = 0; logical < TransfersModel::ColumnCount; ++logical) {
          if (columns->order[static_cast<std::size_t>(logical)] == visual) {
            header->moveSection(header->visualIndex(logical), visual);
          }
        }
      }
    }
  }
}

// Runs once from the constructor with an estimated frame, again after the window is shown, and on
// each change of screen. It works on the outer rectangle, frame included, so that the title bar is
// taken into account, and takes the margins off again before setting the geometry.
void AppWindow::fitToScreens() {
  QList<QRect> screens;
  for (const QScreen* screen : QGuiApplication::screens())
    screens.append(screen->availableGeometry());
  if (screens.isEmpty()) return;
  // Before the window is shown its frame is unknown; a title bar's height
  // stands in for it.
  QSize frame = frameGeometry().size() - geometry().size();
  if (!isVisible() || frame.isEmpty()) {
    frame = QSize(0, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this));
  }
  const QRect frameRect = frameGeometry(), clientRect = geometry();
  // The margins turn the client rectangle into the outer one. Before showing, with a title bar 30
  // pixels high, they are 30 at the top and 0 elsewhere, so a client area at y 100 gives an outer
  // rectangle starting at y 70.
  const QMargins margins =
      isVisible() && !frame.isEmpty()
          ? QMargins(clientRect.left() - frameRect.left(), clientRect.top() - frameRect.top(),
                     frameRect.right() - clientRect.right(),
                     frameRect.bottom() - clientRect.bottom())
          : QMargins(0, frame.height(), frame.width(), 0);
  const QRect placed = placedOnScreens(geometry().marginsAdded(margins), screens);
  const QRect screen = screenOf(placed, screens);
  // Set before the return for maximized windows, so that the minimum suits the screen when such a
  // window is later restored, and before the size below is raised to minimumSize().
  setMinimumSize(fittedMinimumSize(QSize(kMinWidth, kMinHeight), screen.size(), frame));
  if (isMaximized() || isFullScreen()) return;  // the window system places these
  QRect client = placed.marginsRemoved(margins);
  const QSize size = client.size().boundedTo(screen.size() - frame).expandedTo(minimumSize());
  if (size != client.size()) {
    // A window made to fit its screen is put wholly onto it.
    client.setSize(size);
    QRect outer = client.marginsAdded(margins);
    // QRect::right() is left plus width minus 1, hence the added 1. On a screen from 0 to 1919, a
    // window 1200 wide may start at 1919 - 1200 + 1 = 720 at the furthest, where its last pixel
    // column is 1919. A window whose size did not change skips this and keeps the position
    // placedOnScreens gave it.
    outer.moveLeft(std::clamp(outer.left(), screen.left(), screen.right() - outer.width() + 1));
    outer.moveTop(std::clamp(outer.top(), screen.top(), screen.bottom() - outer.height() + 1));
    client = outer.marginsRemoved(margins);
  }
  if (client != geometry()) setGeometry(client);
}

// The default shares become 333333 and 666666, far more than any real height; QSplitter scales
// them down to the space it has.
void AppWindow::applySplit() {
  if (pendingShares_.size() != 2) return;
  // Shares as large integers: setSizes keeps their proportions on any height.
  constexpr double kScale = 1'000'000.0;
  splitter_->setSizes(
      {static_cast<int>(pendingShares_[0] * kScale), static_cast<int>(pendingShares_[1] * kScale)});
}

void AppWindow::showRestored() {
  if (restoreMaximized_) {
    showMaximized();
  } else {
    show();
  }
  // Now that the window system drew the frame, fit with its true size, and
  // again whenever the window moves to another screen.
  fitToScreens();
  // The native window handle exists only after showing, so the connection can not be made in the
  // constructor.
  if (QWindow* handle = windowHandle()) {
    connect(handle, &QWindow::screenChanged, this, [this] { fitToScreens(); });
  }
  applySplit();
}

// Must run while the window and its widgets still exist. A maximized or minimized window stores
// its normal geometry, so that it can return to that size later.
void AppWindow::saveState() {
  if (state_ == nullptr) return;
  const QRect normal = normalGeometry().isValid() ? normalGeometry() : geometry();
  Placement p;
  p.showState = isMaximized() ? kShowMaximized : (isMinimized() ? kShowMinimized : kShowNormal);
  p.left = normal.x();
  p.top = normal.y();
  // Right and bottom are stored as position plus size, one more than QRect::right() gives, to
  // match restoreState, which subtracts: left 100 and width 1200 are stored as 100 and 1300, and
  // 1300 - 100 gives 1200 back.
  p.right = normal.x() + normal.width();
  p.bottom = normal.y() + normal.height();
  state_->setValue(WindowState::kPlacementKey, formatPlacement(p));
  const QList<int> sizes = splitter_->sizes();
  state_->setValue(WindowState::kSplitterKey,
                   formatShares(std::vector<int>(sizes.begin(), sizes.end())));
  ColumnState columns;
  const QHeaderView* header = fieldsTA_->horizontalHeader();
  // Both lists are indexed by logical column: the width of column c and the visual place where it
  // stands. The restoring loop relies on this.
  for (int c = 0; c < TransfersModel::ColumnCount; ++c) {
    columns.widths.push_back(header->sectionSize(c));
    columns.order.push_back(header->visualIndex(c));
  }
  state_->setValue(WindowState::kColumnsKey, formatColumns(columns));
}

// The first setRunning gives the run flags and the title their starting values. The list has to be
// loaded before an automatic start, because that start takes its setups from the model.
void AppWindow::start() {
  setRunning(false);
  setWindowIcon(appIcon_);
  ReloadTransfers();
  if (config_.AutoStart) runAction_Triggered();
}

void AppWindow::ReloadTransfers() {
  conditions_->set(Conditions::kIsSelected, false);
  std::vector<std::shared_ptr<core::Transfer>> items;
  // A failed load warns but does not return: the list is still replaced by whatever was put into
  // items, which may be nothing.
  if (core::Status st = core::loadCatalogue(configPath_, items); !st.isOk()) ShowWarning();
  transfersModel_->setItems(std::move(items));
  // A reset leaves no current row behind; say so even where the view did not.
  fieldsTA_->selectionModel()->clear();
  conditions_->set(Conditions::kIsSelected, false);
}

// Picks the first row with this id and skips empty entries. An id that is not in the list leaves
// the current selection as it was. Making the row current also sets isSelected, through
// currentRowChanged.
void AppWindow::selectSetup(const std::string& trId) {
  const auto& items = transfersModel_->items();
  for (std::size_t r = 0; r < items.size(); ++r) {
    if (!items[r] || items[r]->TrID != trId) continue;
    const QModelIndex index = transfersModel_->index(static_cast<int>(r), 0);
    fieldsTA_->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    fieldsTA_->scrollTo(index);
    return;
  }
}

// The row is -1 when nothing is current, which gives null. The result shares ownership of the
// setup, so it stays valid for its holder even if the list is reloaded.
std::shared_ptr<core::Transfer> AppWindow::FindSel() const {
  const int row = fieldsTA_->currentIndex().row();
  const auto& items = transfersModel_->items();
  if (row < 0 || static_cast<std::size_t>(row) >= items.size()) return nullptr;
  return items[static_cast<std::size_t>(row)];
}

// Clearing the current row arrives here as -1, the row of an invalid index.
void AppWindow::currentRowChanged(int row) {
  conditions_->set(Conditions::kIsSelected, row >= 0);
}

void AppWindow::log(std::string_view message) {
  runController_->log(message);
}

// Called directly by start() and otherwise through the observer's queue. Going to stopped also
// gives back the run lock, which lets another window or program start a run on the same setups.
// The two flags are always set as opposites.
void AppWindow::setRunning(bool running) {
  if (!running) runLock_.reset();
  conditions_->set(Conditions::kIsRunning, running);
  conditions_->set(Conditions::kIsStopped, !running);
  setWindowTitle(QStringLiteral("Quorbelix - %1")
                     .arg(running ? QStringLiteral("Running") : QStringLiteral("Stopped")));
}

// No line break is added here, so the text has to bring its own.
void AppWindow::appendLogLine(const QString& line) {
  QString text = line;
  text.remove(QLatin1Char('\r'));
  QScrollBar* bar = logTE_->verticalScrollBar();
  // Read before the insertion, which can raise the maximum. The pane follows new lines only if it
  // was at the bottom; a user who has scrolled up to read stays there.
  const bool atEnd = bar->value() == bar->maximum();
  // A cursor of its own: the user's caret and selection stay where they are.
  QTextCursor cursor(logTE_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text);
  if (atEnd) bar->setValue(bar->maximum());
}

void AppWindow::clearLog() {
  logTE_->clear();
}

// Both run commands and the automatic start come through here. The lock is first taken into a
// local variable and becomes the window's only when it was obtained, so a refused start leaves
// runLock_ untouched.
void AppWindow::startRun(core::RunList list) {
  if (runController_->isRunning()) return;
  // A run that has just ended may not have handed its lock back yet
  // (setRunning(false) is on its way): the lock is this window's still.
  bool busy = false;
  std::unique_ptr<platform::RunLock> lock;
  platform::Error e;
  // Skipped while the window still holds its lock; local lock, error and busy flag then stay empty
  // and the start goes ahead.
  if (!runLock_) e = platform::RunLock::acquire(configPath_, lock, busy);
  if (e || busy) {
    // Two runs would copy into the same destinations and remove the same
    // sources; without the lock no run starts.
    const QString why =
        busy ? QStringLiteral(
                   "Another run of these transfer setups is already going (in another "
                   "Quorbelix window or in quorbelix-run).\nThis run was not started.")
             : QStringLiteral("Can not take the run lock:\n%1\nThis run was not started.")
                   .arg(QString::fromStdString(e.message()));
    showMessageBox(this, QStringLiteral("Run Refused"), why, BoxIcon::Warning);
    return;
  }
  if (lock) runLock_ = std::move(lock);
  // If nothing was started and nothing is running, the lock is given back at once, so that it does
  // not block other runs. If a run is going after all, the lock stays with it.
  if (!runController_->start(std::move(list)) && !runController_->isRunning()) runLock_.reset();
}

// Passes on a list of its own, so replacing the model's items later does not change which setups
// this run was given.
void AppWindow::runAction_Triggered() {
  const auto& items = transfersModel_->items();
  startRun(core::RunList(items.begin(), items.end()));
}

// The command is disabled without a selection; the check still covers a call with no current row.
void AppWindow::run1Action_Triggered() {
  std::shared_ptr<core::Transfer> tr = FindSel();
  if (!tr) {
    showMessageBox(nullptr, QStringLiteral("Select Item"),
                   QStringLiteral("No item is selected. Select the item first."),
                   BoxIcon::Information);
    return;
  }
  startRun(core::RunList{tr});
}

// Changes nothing in the window itself: the commands and the title follow when the observer
// delivers setRunning(false).
void AppWindow::stopAction_Triggered() {
  runController_->stop();
}

// Goes through close() so that Exit meets the same question in closeEvent as the window's own
// close button.
void AppWindow::exitAction_Triggered() {
  close();
}

// Ignoring the event keeps the window open; handing it to the base class lets it close.
void AppWindow::closeEvent(QCloseEvent* event) {
  if (!runController_->isRunning()) {
    QMainWindow::closeEvent(event);
    return;
  }
  if (closeAsked_) {  // the question is up already; its answer decides
    event->ignore();
    return;
  }
  // The box handles events while it is open, so a second close request can arrive before the first
  // is answered. The flag makes that one be ignored instead of opening another box.
  closeAsked_ = true;
  BoxRequest question{QStringLiteral("Quit"),
                      QStringLiteral("A run is going: stop it and quit?"),
                      this,
                      BoxIcon::Question,
                      BoxButtons::OkCancel,
                      QStringLiteral("The file being copied is left partial on its destination "
                                     "and its source is kept; the next run copies it again."),
                      QStringLiteral("Stop and Quit"),
                      true};
  const bool quit = showMessageBox(question) == kResultOk;
  closeAsked_ = false;
  if (!quit) {
    log("Quit cancelled: the run goes on");
    event->ignore();
    return;
  }
  // The run is not waited for: the process ends with the window.
  log("Quit during the run: the run is stopped and the program ends");
  runController_->stop();
  QMainWindow::closeEvent(event);
}

// The images are loaded first, so a missing one ends the program before any window is built. Only
// an exception from the constructor becomes an error status. The afterStart hook is called once
// the list is loaded and any automatic start was made, but before the event loop runs, so queued
// calls from a run have not been delivered by then.
core::Status RunMainWindow(core::Config& config, const std::string& configPath, WindowState* state,
                           bool* runLeftGoing, const std::function<void(AppWindow&)>& afterStart) {
  const WindowImages images = loadWindowImages();
  std::unique_ptr<AppWindow> window;
  try {
    window = std::make_unique<AppWindow>(config, configPath, images, state);
  } catch (const std::exception& e) {
    return core::Status::error(std::string("can not build the main window: ") + e.what());
  }
  window->showRestored();
  window->start();
  if (afterStart) afterStart(*window);
  QApplication::exec();
  // Closing only hides the window, as this function owns it. The layout and the state of the run
  // can therefore still be read here, before the destructor lets go of the controller.
  window->saveState();
  if (runLeftGoing != nullptr) *runLeftGoing = window->runController().isRunning();
  return core::Status::ok();
}

}  // namespace ui
