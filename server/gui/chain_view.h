// The chain view: the loaded TAP chain from TDI to TDO, one box per TAP listing its drivers,
// coloured by whether a client holds a connection on them and marked with the run state. Laid out
// in 0.1 mm units with y growing upwards (points below the origin have negative y) and drawn with
// QPainter at the screen's resolution.
#pragma once

#include <QScrollArea>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/shell/document.h"

namespace gui {

// Layout in 0.1 mm units.
inline constexpr int kBoxWidth = 370;
inline constexpr int kBoxHeight = 296;
inline constexpr int kColumnPitch = 513;
inline constexpr int kRowPitch = 429;
inline constexpr int kDriverLineLimit = 340;  // a driver line this wide or wider is cut
inline constexpr size_t kShownDrivers = 4;

struct UnitPoint {
    int x;
    int y;
};
// The top-left corner of TAP t's box.
UnitPoint TapBoxOrigin(uint32_t tap);
// The scroll size of a chain of `taps` present TAPs (1 by 1 without a configuration).
UnitPoint ChainExtent(uint32_t taps, bool configured);
// The number of present TAP slots from slot 0 up to the first absent one.
uint32_t PresentTapCount(const shell::ServerDocument& doc);

struct DriverLine {
    std::string text;    // six blanks (the marker's place), the name, the options; cut to the limit
    std::string marker;  // "[X]" free, "[S]" stopped, "[D]" downloading, "[R]" running
    bool inUse = false;
    bool showMarker = true;
};
// The driver lines of TAP t; `width` measures a text in units of the view's font.
std::vector<DriverLine> DriverLinesOf(uint32_t tap, const shell::TapSlot& slot,
                                      shell::RunControlDeviceTable& runControl,
                                      const std::function<int(const std::string&)>& width);

class ChainView : public QWidget {
public:
    ChainView(shell::ServerDocument& doc, QWidget* parent = nullptr);

    // Device pixels per 0.1 mm.
    double Scale() const { return scale_; }
    // Sets the size from the loaded chain (the main frame calls it after a load).
    void LayoutChain();
    // The box of TAP t as last painted, in widget pixels (empty when not painted).
    QRect TapRect(uint32_t tap) const { return rects_.at(tap); }
    // The TAP whose box holds the point, or -1.
    int TapAt(const QPoint& p) const;
    // Opens the Drivers For Tap dialog of a TAP (double-click).
    std::function<void(uint32_t tap)> openTap;
    // Called after every layout (the window gives the chain's pane the room it needs).
    std::function<void()> laidOut;

protected:
    void paintEvent(QPaintEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    void PaintTap(class QPainter& p, uint32_t tap, bool last, bool nextOnRow);

    shell::ServerDocument& doc_;
    double scale_;
    std::array<QRect, shell::kMaxTAPSlots> rects_{};
};

// The chain view's pane: scrolls the view, which keeps its size in units; Page Up and Page Down
// scroll a page, the arrows a step, Home to the top-left corner and End to the bottom-right.
class ChainPane : public QScrollArea {
public:
    explicit ChainPane(QWidget* parent = nullptr);
    // Back to the chain's origin, its top-left corner (after a new configuration).
    void ScrollToOrigin();

protected:
    void keyPressEvent(QKeyEvent* e) override;
};

}  // namespace gui
