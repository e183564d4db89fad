// SPDX-License-Identifier: MIT
#include "ui/host_key_questions.h"

#include <QObject>
#include <QString>

#include "ui/message_box.h"

namespace ui {

namespace {

// Puts the connection test's host key questions to the user and words the result of a refused or
// replaced key. askHostKey sends a question with no recorded fingerprint to a single trust box,
// and one with a recorded fingerprint to a warning followed by a confirmation. Once the test is
// over, hostKeyChoiceBox takes its outcome and the user's answer and decides whether a plain
// notice takes the place of the error. No state is kept between calls.
QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The brackets keep the port apart from a host that has colons of its own: ::1 and 22 give
// [::1]:22.
QString addressOf(const core::HostKeyQuestion& q) {
  return QStringLiteral("[%1]:%2").arg(qs(q.host)).arg(q.port);
}

// A Yes comes back as kResultOk; every other result, whatever produced it, counts as Refuse.
core::HostKeyDecision askFirstKey(const core::HostKeyQuestion& q, QWidget* owner) {
  BoxRequest box{QObject::tr("Unknown Host Key"),
                 QObject::tr("The server %1 is not known yet. It presents this %2 key:\n\n%3\n\n"
                             "Trust this key and record it?")
                     .arg(addressOf(q), qs(q.keyType), qs(q.fingerprint)),
                 owner,
                 BoxIcon::Question,
                 BoxButtons::YesNo,
                 QObject::tr("Compare the fingerprint with the one the server's administrator "
                             "gives you. Yes records the key for this program's tests and runs; "
                             "No ends the test and records nothing."),
                 {},
                 false};
  return showMessageBox(box) == kResultOk ? core::HostKeyDecision::Trust
                                          : core::HostKeyDecision::Refuse;
}

// Never returns Trust: a changed key ends in Replace or Refuse. The first box sets both keys side
// by side, the second names only the key that would be kept.
core::HostKeyDecision askChangedKey(const core::HostKeyQuestion& q, QWidget* owner) {
  BoxRequest warning{
      QObject::tr("Host Key Changed"),
      QObject::tr("The host key of %1 has changed.\n\nRecorded: %2 key %3\nPresented: %4 key %5")
          .arg(addressOf(q), qs(q.recordedKeyType), qs(q.recordedFingerprint), qs(q.keyType),
               qs(q.fingerprint)),
      owner,
      BoxIcon::Warning,
      BoxButtons::OkCancel,
      QObject::tr("This can be an attack: someone may be reading and changing the connection. "
                  "It can also mean that the server's key was replaced on purpose. Ask the "
                  "server's administrator before you accept the new key. The test does not "
                  "connect either way."),
      QObject::tr("Replace Recorded Key..."),
      true};
  // Leaving here means the confirmation is never shown.
  if (showMessageBox(warning) != kResultOk) return core::HostKeyDecision::Refuse;
  BoxRequest confirm{
      QObject::tr("Replace Host Key"),
      QObject::tr("Replace the recorded key of %1 with the presented %2 key %3?")
          .arg(addressOf(q), qs(q.keyType), qs(q.fingerprint)),
      owner,
      BoxIcon::Warning,
      BoxButtons::YesNo,
      QObject::tr("From then on the tests and runs of every setup for this server trust only "
                  "the new key. Test again to connect."),
      {},
      true};
  return showMessageBox(confirm) == kResultOk ? core::HostKeyDecision::Replace
                                              : core::HostKeyDecision::Refuse;
}

}  // namespace

std::optional<BoxRequest> hostKeyChoiceBox(const core::ConnectionOutcome& outcome,
                                           const HostKeyChoice& choice) {
  using core::HostKeyDecision;
  // Only a failed test can be explained by the user's answer; any other outcome is left to the
  // caller.
  if (outcome.icon != core::ConnectionOutcome::Icon::Error) return {};
  const core::HostKeyQuestion& q = choice.question;
  // The same test by which askHostKey picks its question, so both agree on what a changed key is.
  const bool changed = !q.recordedFingerprint.empty();
  const QString address = QStringLiteral("[%1:%2]").arg(qs(q.host)).arg(q.port);
  const QString key = QStringLiteral("%1 key %2").arg(qs(q.keyType), qs(q.fingerprint));
  BoxRequest box{{}, {}, nullptr, BoxIcon::Information, BoxButtons::Ok, {}, {}, false};
  // Trust does not accept a changed key (see HostKeyDecision).
  if (choice.answer == HostKeyDecision::Refuse ||
      (changed && choice.answer == HostKeyDecision::Trust)) {
    box.title = QObject::tr("Host Key Not Trusted");
    box.text =
        QObject::tr("The host key of %1 is not trusted; nothing recorded.\n\n%2").arg(address, key);
    return box;
  }
  // A first key that Replace records lets the test go on: a failure after it
  // is a failure.
  if (changed && choice.answer == HostKeyDecision::Replace && choice.keyRecorded) {
    box.title = QObject::tr("Host Key Recorded");
    box.text = QObject::tr("The new host key of %1 is recorded; Test again to connect.\n\n%2")
                   .arg(address, key);
    return box;
  }
  // Also reached when Replace was chosen for a changed key but keyRecorded is false: the error
  // then stays visible instead of a notice that the key is recorded.
  return {};
}

core::HostKeyDecision askHostKey(const core::HostKeyQuestion& question, QWidget* owner) {
  if (question.recordedFingerprint.empty()) return askFirstKey(question, owner);
  return askChangedKey(question, owner);
}

}  // namespace ui
