// A remembered place that the screens of now do not show (whole) opens where it can be seen.
#include <gtest/gtest.h>

#include "platform/qt/screen_place.h"

namespace {

using pp::qthelp::PlaceOnScreen;

TEST(ScreenPlace, ARememberedPlaceIsMovedWhereItCanBeSeen) {
    const QRect small(0, 0, 1024, 768);
    const QRect right(1024, 0, 1280, 1024);  // a second screen to the right of the first
    struct Case {
        const char* what;
        QRect saved;
        QList<QRect> screens;
        QRect placed;
    };
    const Case cases[] = {
        {"inside stays", {100, 80, 600, 400}, {small}, {100, 80, 600, 400}},
        // Saved on a larger display: 58 by 12 pixels of it were left on this one.
        {"nearly off the corner", {966, 756, 700, 500}, {small}, {324, 268, 700, 500}},
        {"wholly off the screen", {3000, 2000, 640, 480}, {small}, {384, 288, 640, 480}},
        {"above and left of it", {-900, -700, 800, 600}, {small}, {0, 0, 800, 600}},
        {"larger than the screen", {-50, 10, 1600, 1200}, {small}, {0, 0, 1024, 768}},
        {"on the second screen stays", {1500, 300, 600, 400}, {small, right}, {1500, 300, 600, 400}},
        {"astride both goes to the one with most", {900, 100, 600, 400}, {small, right}, {1024, 100, 600, 400}},
        {"of a screen that has gone", {2500, 300, 600, 400}, {small}, {424, 300, 600, 400}},
    };
    for (const Case& c : cases) EXPECT_EQ(PlaceOnScreen(c.saved, c.screens), c.placed) << c.what;
}

}  // namespace
