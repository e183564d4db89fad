// SPDX-License-Identifier: MIT
#include "ui/host_key_questions.h"

#include <QObject>
#include <QString>

#include "ui/message_box.h"

namespace ui {

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

QString addressOf(const core::HostKeyQuestion& q) {
  return QStringLiteral("[%1]:%2").arg(qs(q.host)).arg(q.port);
}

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

core::HostKeyDecision askHostKey(const core::HostKeyQuestion& question, QWidget* owner) {
  if (question.recordedFingerprint.empty()) return askFirstKey(question, owner);
  return askChangedKey(question, owner);
}

}  // namespace ui
