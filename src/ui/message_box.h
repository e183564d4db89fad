// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

class QMessageBox;
class QWidget;

namespace ui {

// Every message box and folder picker of the program goes through here, so a
// test can answer them without a screen. Without a handler the real Qt boxes
// are shown.

enum class BoxIcon { Information, Question, Warning, Error };
enum class BoxButtons { Ok, OkCancel, YesNo };

// Dialog results: 1 after OK (or Yes), 2 after Cancel (or No, or closing the box).
inline constexpr int kResultOk = 1;
inline constexpr int kResultCancel = 2;

struct BoxRequest {
  QString title;
  QString text;
  QWidget* owner = nullptr;  // null: not attached to any window
  BoxIcon icon = BoxIcon::Information;
  BoxButtons buttons = BoxButtons::Ok;
  QString informative;         // a second paragraph under the text; empty: none
  QString acceptText;          // the OK button's own words; empty: "OK"
  bool cancelDefault = false;  // Enter answers Cancel (or No): for risky questions
};

struct FolderRequest {
  QString caption;
  QString startDir;
  QWidget* owner = nullptr;
  bool file = false;  // an existing file to open is wanted, not a folder (pickFile)
};

// Shows a box and gives back kResultOk or kResultCancel. A host-key
// fingerprint ("SHA256:...") in the text or the informative text is set in
// the fixed-width font and never broken across lines.
int showMessageBox(const BoxRequest& request);
int showMessageBox(QWidget* owner, const QString& title, const QString& text, BoxIcon icon,
                   BoxButtons buttons = BoxButtons::Ok);

// The real box a request shows, not yet shown (for pictures of it).
std::unique_ptr<QMessageBox> makeMessageBox(const BoxRequest& request);

// Lets the user pick a folder; an empty text when the picker was cancelled.
QString pickFolder(const FolderRequest& request);
// Lets the user pick an existing file, through the same seam as the folder
// picker (the request's `file` set); an empty text when cancelled.
QString pickFile(FolderRequest request);

// The seam. A set handler answers instead of the real box; an empty function
// restores the real boxes. Both give back the handler that was set before.
using BoxHandler = std::function<int(const BoxRequest&)>;
using FolderHandler = std::function<QString(const FolderRequest&)>;
BoxHandler setBoxHandler(BoxHandler handler);
FolderHandler setFolderHandler(FolderHandler handler);

// For tests: while it lives, answers every box from a queue of answers (OK
// once the queue is empty) and every folder picker from a queue of folders
// (cancel once empty), and records what was asked.
class ScriptedBoxes {
 public:
  ScriptedBoxes();
  ~ScriptedBoxes();
  ScriptedBoxes(const ScriptedBoxes&) = delete;
  ScriptedBoxes& operator=(const ScriptedBoxes&) = delete;

  void answerNext(int result) { answers_.push_back(result); }
  void pickNext(const QString& folder) { folders_.push_back(folder); }

  const std::vector<BoxRequest>& boxes() const { return boxes_; }
  const std::vector<FolderRequest>& pickers() const { return pickers_; }
  void clear() {
    boxes_.clear();
    pickers_.clear();
  }

 private:
  std::deque<int> answers_;
  std::deque<QString> folders_;
  std::vector<BoxRequest> boxes_;
  std::vector<FolderRequest> pickers_;
  BoxHandler previousBoxes_;
  FolderHandler previousFolders_;
};

}  // namespace ui
