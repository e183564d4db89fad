// SPDX-License-Identifier: MIT
#include "ui/message_box.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <utility>

namespace ui {

namespace {

// Builds the program's message boxes and pickers from request structs, and lets a handler answer
// in their place. The two handlers live in function-local statics, empty at first, and
// showMessageBox, pickFolder and pickFile each look at theirs before touching Qt. With none set,
// showMessageBox has makeMessageBox build the real box and reduces the clicked button to kResultOk
// or kResultCancel. ScriptedBoxes installs both handlers for its lifetime and puts the earlier
// ones back at its end.
BoxHandler& boxHandler() {
  static BoxHandler handler;
  return handler;
}

// One slot serves both pickFolder and pickFile; a handler tells them apart by the request's `file`
// flag.
FolderHandler& folderHandler() {
  static FolderHandler handler;
  return handler;
}

// Information leaves the switch for the last return, which also catches a value outside the
// enumerators.
QMessageBox::Icon qtIcon(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Question:
      return QMessageBox::Question;
    case BoxIcon::Warning:
      return QMessageBox::Warning;
    case BoxIcon::Error:
      return QMessageBox::Critical;
    case BoxIcon::Information:
      break;
  }
  return QMessageBox::Information;
}

// "SHA256:" and the key digest's base64, as OpenSSH writes a fingerprint.
const QRegularExpression& fingerprintPattern() {
  // Built once and shared. The class holds no space or newline, so a match ends with its word and
  // cannot run into the next line.
  static const QRegularExpression pattern(QStringLiteral("SHA256:[A-Za-z0-9+/=]+"));
  return pattern;
}

// `plain` as rich text in which every fingerprint is set in the fixed-width
// font, on a line that is never broken, so that it can be compared character
// by character (a fingerprint's "/" and "+" would otherwise be taken as
// places to wrap); the text as it is when it holds none.
QString withFingerprints(const QString& plain) {
  // Text without a match comes back unchanged; makeMessageBox relies on that to choose between
  // plain and rich text.
  if (!plain.contains(fingerprintPattern())) return plain;
  const QString family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  QString html = QStringLiteral("<qt>");
  for (const QString& line : plain.split(QLatin1Char('\n'))) {
    QString body;
    // `at` is the end of what has been copied so far. In "key SHA256:ab+/ ok" the match covers 4
    // to 15: "key " is copied first, then the match in its span, and " ok" after the loop.
    qsizetype at = 0;
    QRegularExpressionMatchIterator it = fingerprintPattern().globalMatch(line);
    // Taken before the loop uses up the iterator. Only lines with a fingerprint get
    // white-space:pre, so ordinary long lines can still wrap.
    const bool holdsOne = it.hasNext();
    while (it.hasNext()) {
      const QRegularExpressionMatch m = it.next();
      // Each piece is escaped by itself, because escaping the finished body would also destroy the
      // span tags.
      body += line.mid(at, m.capturedStart() - at).toHtmlEscaped();
      body += QStringLiteral("<span style=\"font-family:'%1'\">%2</span>")
                  .arg(family.toHtmlEscaped(), m.captured().toHtmlEscaped());
      at = m.capturedEnd();
    }
    body += line.mid(at).toHtmlEscaped();
    // An empty paragraph could collapse, so a blank line of the plain text gets a non-breaking
    // space to keep its height.
    if (body.isEmpty()) body = QStringLiteral("&nbsp;");
    // Both values go into a single arg call, which replaces in one pass; with chained calls a "%1"
    // within the message text would itself be replaced.
    html += QStringLiteral("<p style=\"margin:0;%1\">%2</p>")
                .arg(holdsOne ? QStringLiteral(" white-space:pre;") : QString(), body);
  }
  return html + QStringLiteral("</qt>");
}

}  // namespace

std::unique_ptr<QMessageBox> makeMessageBox(const BoxRequest& request) {
  const QString text = withFingerprints(request.text);
  auto box = std::make_unique<QMessageBox>(qtIcon(request.icon), request.title, text,
                                           QMessageBox::NoButton, request.owner);
  // Plain text is set explicitly, since Qt's automatic detection could read a message containing
  // "<" as markup.
  box->setTextFormat(text == request.text ? Qt::PlainText : Qt::RichText);
  QMessageBox::StandardButton yes = QMessageBox::Ok;
  QMessageBox::StandardButton no = QMessageBox::NoButton;
  if (request.buttons == BoxButtons::OkCancel) no = QMessageBox::Cancel;
  if (request.buttons == BoxButtons::YesNo) {
    yes = QMessageBox::Yes;
    no = QMessageBox::No;
  }
  QPushButton* accept = box->addButton(yes);
  // Only the wording changes; the button remains the standard Ok or Yes that showMessageBox looks
  // for.
  if (!request.acceptText.isEmpty()) accept->setText(request.acceptText);
  box->setDefaultButton(yes);
  if (no != QMessageBox::NoButton) {
    QPushButton* refuse = box->addButton(no);
    // Escape and closing the box count as the refusing button. cancelDefault is read only in this
    // branch, so it has no effect on a box with OK alone.
    box->setEscapeButton(refuse);
    if (request.cancelDefault) box->setDefaultButton(refuse);
  }
  if (!request.informative.isEmpty()) {
    box->setInformativeText(withFingerprints(request.informative));
  }
  return box;
}

int showMessageBox(const BoxRequest& request) {
  // The handler's number is passed on as it is, without being reduced to the two result constants.
  if (boxHandler()) return boxHandler()(request);
  std::unique_ptr<QMessageBox> box = makeMessageBox(request);
  box->exec();
  const QMessageBox::StandardButton answer = box->standardButton(box->clickedButton());
  return answer == QMessageBox::Ok || answer == QMessageBox::Yes ? kResultOk : kResultCancel;
}

// Fills BoxRequest by position, so reordering the struct's fields must be matched here; the last
// three are informative, acceptText and cancelDefault.
int showMessageBox(QWidget* owner, const QString& title, const QString& text, BoxIcon icon,
                   BoxButtons buttons) {
  return showMessageBox(BoxRequest{title, text, owner, icon, buttons, {}, {}, false});
}

QString pickFolder(const FolderRequest& request) {
  if (folderHandler()) return folderHandler()(request);
  return QFileDialog::getExistingDirectory(request.owner, request.caption, request.startDir);
}

// Taken by value, so setting the flag leaves the caller's request alone.
QString pickFile(FolderRequest request) {
  request.file = true;
  if (folderHandler()) return folderHandler()(request);
  return QFileDialog::getOpenFileName(request.owner, request.caption, request.startDir);
}

BoxHandler setBoxHandler(BoxHandler handler) {
  return std::exchange(boxHandler(), std::move(handler));
}

FolderHandler setFolderHandler(FolderHandler handler) {
  return std::exchange(folderHandler(), std::move(handler));
}

ScriptedBoxes::ScriptedBoxes() {
  // The handlers capture `this`, which is why the class cannot be copied.
  previousBoxes_ = setBoxHandler([this](const BoxRequest& request) {
    boxes_.push_back(request);
    if (answers_.empty()) return kResultOk;
    int result = answers_.front();
    answers_.pop_front();
    return result;
  });
  previousFolders_ = setFolderHandler([this](const FolderRequest& request) {
    pickers_.push_back(request);
    if (folders_.empty()) return QString();
    QString folder = folders_.front();
    folders_.pop_front();
    return folder;
  });
}

// Puts back what was set before, so nested instances have to end in the reverse order of their
// creation.
ScriptedBoxes::~ScriptedBoxes() {
  setBoxHandler(std::move(previousBoxes_));
  setFolderHandler(std::move(previousFolders_));
}

}  // namespace ui
