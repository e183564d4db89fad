// SPDX-License-Identifier: MIT
#pragma once

// What the editor's connection test asks when the known-host file does not
// vouch for a server's key. GUI thread only; the boxes go through the
// message-box seam.

#include "ssh/session.h"

class QWidget;

namespace ui {

// A first key: its type and fingerprint, and whether to trust it (Yes: Trust,
// No: Refuse). A changed key: both fingerprints, a warning that this can be an
// attack, and an offer to replace the recorded key, which is Replace only
// after a second confirmation; anything else is Refuse.
core::HostKeyDecision askHostKey(const core::HostKeyQuestion& question, QWidget* owner);

}  // namespace ui
