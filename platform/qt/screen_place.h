// Where a window that remembers its place opens: where it can be seen. A place saved on a larger
// display, or on a screen that is no longer there, would leave the window (nearly) out of sight;
// it is moved onto a screen, as little as needed, and cut to that screen's size when larger.
#pragma once

#include <QList>
#include <QRect>

class QWidget;

namespace pp::qthelp {

// The rectangle `saved` moved onto the screen that holds the most of it (the first screen when
// none holds any of it), wholly inside that screen's area, its size cut to the area where larger.
QRect PlaceOnScreen(const QRect& saved, const QList<QRect>& screens);

// The available areas of the screens there are now, the primary screen's first.
QList<QRect> AvailableScreens();

// Gives window the geometry `saved` (its client area as remembered), placed where it can be seen.
void RestoreOnScreen(QWidget* window, const QRect& saved);

}  // namespace pp::qthelp
