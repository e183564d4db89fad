// SPDX-License-Identifier: MIT
#pragma once

// What the editor's connection test asks when the known-host file does not
// vouch for a server's key. GUI thread only; the boxes go through the
// message-box seam.

#include <optional>

#include "ssh/session.h"
#include "ui/message_box.h"

class QWidget;

namespace ui {

// A first key: its type and fingerprint, and whether to trust it (Yes: Trust,
// No: Refuse). A changed key: both fingerprints, a warning that this can be an
// attack, and an offer to replace the recorded key, which is Replace only
// after a second confirmation; anything else is Refuse.
core::HostKeyDecision askHostKey(const core::HostKeyQuestion& question, QWidget* owner);

// What the user answered about a host key during a connection test.
struct HostKeyChoice {
  core::HostKeyQuestion question;
  core::HostKeyDecision answer = core::HostKeyDecision::Refuse;
  bool keyRecorded = false;  // the known-host file holds the presented key after the test
};

// A test that failed because of what the user answered (a key not trusted, a
// changed key replaced as asked) reports that choice as information: "Host
// Key Not Trusted" ("... is not trusted; nothing recorded.") or "Host Key
// Recorded" ("... is recorded; Test again to connect."), with the key. Empty
// for any other outcome, which is shown as it is.
std::optional<BoxRequest> hostKeyChoiceBox(const core::ConnectionOutcome& outcome,
                                           const HostKeyChoice& choice);

}  // namespace ui
