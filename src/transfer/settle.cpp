// SPDX-License-Identifier: MIT
#include "transfer/settle.h"

#include "run/stop_queue.h"

namespace core {

// Keeps, per name, the look since which a source has not changed, and measures its rest from
// there. Looks carry the number of their pass, so startPass() must run before a pass's first look.
// With a settle time of 10 s, looks at 0 s and 4 s give Watched, a change seen at 6 s gives
// Changed, and the same again at 16 s gives Settled.
SettleTracker::Judgement SettleTracker::look(const std::string& name, const SourceLook& look,
                                             SettleClock::time_point at,
                                             std::chrono::nanoseconds settle) {
  if (settle <= std::chrono::nanoseconds::zero()) return {Verdict::Settled, at};
  auto it = firsts_.find(name);
  if (it == firsts_.end()) {
    firsts_[name] = First{look, at, pass_};
    return {Verdict::Watched, at + settle};
  }
  First& first = it->second;
  first.pass = pass_;
  if (!first.look.sameAs(look)) {
    first.look = look;
    first.at = at;
    return {Verdict::Changed, at + settle};
  }
  // Later looks are compared with the fuller of the two.
  if (!first.look.hasMtime) first.look = look;
  const SettleClock::time_point settlesAt = first.at + settle;
  if (at >= settlesAt) return {Verdict::Settled, settlesAt};
  return {Verdict::Watched, settlesAt};
}

void SettleTracker::forget(const std::string& name) {
  firsts_.erase(name);
}

void SettleTracker::startPass() {
  for (auto it = firsts_.begin(); it != firsts_.end();) {
    // `pass_` still holds the previous pass's number until the increment below.
    if (it->second.pass < pass_) {
      it = firsts_.erase(it);
    } else {
      ++it;
    }
  }
  ++pass_;
}

bool waitForSecondLook(StopQueue& stop, SettleClock::time_point until) {
  for (;;) {
    const SettleClock::time_point now = SettleClock::now();
    // Checked before the queue, so a time already past leaves a pending signal untaken.
    if (now >= until) return false;
    if (stop.waitFor(until - now)) return true;
  }
}

std::string spokenSettle(std::chrono::milliseconds settle) {
  if (settle.count() % 1000 == 0) {
    const auto seconds = settle.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(settle.count()) + " milliseconds";
}

}  // namespace core
