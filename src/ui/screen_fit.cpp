// SPDX-License-Identifier: MIT
#include "ui/screen_fit.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ui {

namespace {

// Enough of a window to take hold of its title bar and drag it back.
constexpr int kGrabWidth = 64;
constexpr int kGrabHeight = 32;

// The squared distance between `p` and the nearest point of `r`.
std::int64_t distance2(QPoint p, QRect r) {
  // QRect's right() and bottom() are the last pixels inside. For x = 2000 and a screen covering 0
  // to 1919, dx is 81; between the edges it is 0.
  const std::int64_t dx =
      p.x() < r.left() ? r.left() - p.x() : (p.x() > r.right() ? p.x() - r.right() : 0);
  const std::int64_t dy =
      p.y() < r.top() ? r.top() - p.y() : (p.y() > r.bottom() ? p.y() - r.bottom() : 0);
  return dx * dx + dy * dy;
}

// Widened before multiplying so a large area cannot overflow int.
std::int64_t area(QRect r) {
  return r.isEmpty() ? 0 : std::int64_t{r.width()} * r.height();
}

}  // namespace

// An empty `available` leaves the wish unchanged. A negative frame counts as 0, and the result's
// limit is at least 1 pixel. Wanted 900x700 on 800x600 with a 16x39 frame gives 784x561.
QSize fittedMinimumSize(QSize wanted, QSize available, QSize frame) {
  if (available.isEmpty()) return wanted;
  const int width = std::max(1, available.width() - std::max(0, frame.width()));
  const int height = std::max(1, available.height() - std::max(0, frame.height()));
  return {std::min(wanted.width(), width), std::min(wanted.height(), height)};
}

QRect screenOf(QRect window, const QList<QRect>& screens) {
  QRect best;
  std::int64_t bestArea = 0;
  for (const QRect& s : screens) {
    const std::int64_t a = area(s.intersected(window));
    // Strictly greater, so on a tie the earlier screen in the list wins.
    if (a > bestArea) {
      best = s;
      bestArea = a;
    }
  }
  if (bestArea > 0) return best;
  std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
  for (const QRect& s : screens) {
    const std::int64_t d = distance2(window.center(), s);
    if (d < bestDistance) {
      best = s;
      bestDistance = d;
    }
  }
  return best;
}

QRect placedOnScreens(QRect window, const QList<QRect>& screens) {
  if (screens.isEmpty()) return window;
  for (const QRect& s : screens) {
    const QRect seen = s.intersected(window);
    // A window smaller than the grab size must be visible in full along that side.
    if (seen.width() >= std::min(kGrabWidth, window.width()) &&
        seen.height() >= std::min(kGrabHeight, window.height())) {
      return window;
    }
  }
  const QRect s = screenOf(window, screens);
  QRect moved(window.topLeft(),
              QSize(std::min(window.width(), s.width()), std::min(window.height(), s.height())));
  // Shrinking came first so that clamp's upper bound cannot fall below its lower one. The +1 is
  // there because right() is inclusive: an 800-wide window at 1900 on a screen covering 0 to 1919
  // moves to 1919 - 800 + 1 = 1120.
  moved.moveLeft(std::clamp(moved.left(), s.left(), s.right() - moved.width() + 1));
  moved.moveTop(std::clamp(moved.top(), s.top(), s.bottom() - moved.height() + 1));
  return moved;
}

}  // namespace ui
