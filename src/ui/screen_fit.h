// SPDX-License-Identifier: MIT
#pragma once

// Keeping the main window usable on the screens at hand: a screen smaller
// than the window's designed minimum, or a placement saved on a screen that
// is gone.

#include <QList>
#include <QRect>
#include <QSize>

namespace ui {

// The designed minimum `wanted`, shrunk where it would not fit into
// `available` (a screen's area without task bars) once the window's frame
// `frame` (title bar and borders) is added.
QSize fittedMinimumSize(QSize wanted, QSize available, QSize frame);

// `window` (a frame rectangle) as it is when enough of it to be grabbed lies
// on one of `screens` (their available areas); otherwise moved, and shrunk if
// need be, into the nearest of them. Unchanged without screens.
QRect placedOnScreens(QRect window, const QList<QRect>& screens);

// The screen area among `screens` that holds most of `window` (the nearest
// one when it lies on none); an empty rectangle without screens.
QRect screenOf(QRect window, const QList<QRect>& screens);

}  // namespace ui
