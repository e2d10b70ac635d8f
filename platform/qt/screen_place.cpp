/*
 * Picks a screen by the area of overlap, cuts the size to it and then shifts the corner.
 * RestoreOnScreen feeds PlaceOnScreen from AvailableScreens, whose order matters: the first area
 * is the fallback.
 */
#include "platform/qt/screen_place.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace pp::qthelp {
namespace {

// Rectangles that do not meet intersect in an invalid one, counted as 0.
int64_t Area(const QRect& r) { return r.isValid() ? int64_t{r.width()} * r.height() : 0; }

// The area holding the most of `saved`; the first one when none holds any of it.
QRect ScreenFor(const QRect& saved, const QList<QRect>& screens) {
    QRect best = screens.front();
    int64_t most = 0;
    for (const QRect& screen : screens) {
        const int64_t shown = Area(screen.intersected(saved));
        // Strictly more, so on a tie the earlier screen stays.
        if (shown > most) {
            most = shown;
            best = screen;
        }
    }
    return best;
}

}  // namespace

QRect PlaceOnScreen(const QRect& saved, const QList<QRect>& screens) {
    if (screens.isEmpty() || !saved.isValid()) return saved;
    const QRect screen = ScreenFor(saved, screens);
    const int width = std::min(saved.width(), screen.width());
    const int height = std::min(saved.height(), screen.height());
    // With x 966 and width 700 on a 1024 wide screen, the upper limit is 1023 + 1 - 700 = 324, so
    // x becomes 324.
    const int x = std::clamp(saved.x(), screen.left(), screen.right() + 1 - width);
    const int y = std::clamp(saved.y(), screen.top(), screen.bottom() + 1 - height);
    return {x, y, width, height};
}

QList<QRect> AvailableScreens() {
    QList<QRect> areas;
    if (QScreen* primary = QGuiApplication::primaryScreen()) areas << primary->availableGeometry();
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != QGuiApplication::primaryScreen()) areas << screen->availableGeometry();
    return areas;
}

void RestoreOnScreen(QWidget* window, const QRect& saved) {
    window->setGeometry(PlaceOnScreen(saved, AvailableScreens()));
}

}  // namespace pp::qthelp
