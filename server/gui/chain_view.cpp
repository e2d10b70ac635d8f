/*
 * Computes the layout of the TAP chain in 0.1 mm units and paints it, four boxes to a row.
 * LayoutChain sizes the widget from the document, paintEvent then draws each present TAP through
 * PaintTap, and UnitPainter turns units into pixels and flips the y axis. Painting also stores
 * each box in rects_, which TapAt searches to turn a double-click into a TAP number, so clicks
 * match what was last drawn. The document is read afresh on each paint; ChainPane only scrolls the
 * view.
 */
#include "server/gui/chain_view.h"

#include <strings.h>

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

namespace gui {
namespace {

constexpr int kLeftMargin = 243;
constexpr int kTopMargin = 140;
constexpr int kTitleX = 50;
constexpr int kTitleY = -25;
constexpr int kRailX = 100;  // the TDI/TDO labels and the line back to the next row
constexpr int kCutLength = 9;
const char* const kNoConfiguration = "Please load a configuration file or use Auto-Configure";

// A state other than 1 or 2 shows as stopped, and so does a driver without a run control record,
// for which RunStateMarker passes 0.
const char* MarkerOf(uint32_t displayState) {
    switch (displayState) {
        case 2:
            return "[R]";
        case 1:
            return "[D]";
        default:
            return "[S]";
    }
}

// The run state of a connected driver: the last record of its TAP with its name.
const char* RunStateMarker(uint32_t tap, const std::string& name, shell::RunControlDeviceTable& rc) {
    const shell::RunControlDevice* found = nullptr;
    for (size_t i = 0; i < rc.GetRunControlDeviceCount(); ++i) {
        const shell::RunControlDevice* d = rc.GetRunControlDevice(i);
        if (d->tapIndex == tap && strcasecmp(d->driverName.c_str(), name.c_str()) == 0) found = d;
    }
    return MarkerOf(found != nullptr ? found->displayState : 0);
}

// Cuts a line that reaches the limit so that it ends in "...", never below nine characters.
void CutToWidth(std::string* text, bool isCutLine, const std::function<int(const std::string&)>& width) {
    if (width(*text) < kDriverLineLimit) return;
    // A line that already ends in "..." skips this step. Otherwise the last character becomes the
    // first of three dots: "abcdefghijkl" turns into "abcdefghijk...".
    if (!isCutLine && text->size() > kCutLength) {
        text->back() = '.';
        text->append("..");
    }
    while (width(*text) >= kDriverLineLimit && text->size() > kCutLength) {
        // Removes one dot and turns the character before the remaining two into a dot, so each
        // pass drops one character of text: "abcdefghijk..." becomes "abcdefghij...". Driver lines
        // start with six blanks, so at nine characters just the blanks and the dots are left.
        text->erase(text->size() - 3, 1);
        (*text)[text->size() - 3] = '.';
    }
}

}  // namespace

// Four TAPs to a row, rows going down towards negative y. TAP 5 is in column 1 of row 1: x = 243 +
// 513 = 756, y = -140 - 429 = -569.
UnitPoint TapBoxOrigin(uint32_t tap) {
    return {kLeftMargin + kColumnPitch * static_cast<int>(tap % 4),
            -kTopMargin - kRowPitch * static_cast<int>(tap / 4)};
}

UnitPoint ChainExtent(uint32_t taps, bool configured) {
    if (!configured) return {1, 1};
    // A part-filled row counts as a whole one. Five TAPs give 2 rows and 4 columns, an extent of
    // 513 * 4 + 386 = 2438 by 429 * 2 + 140 = 998, both positive as they are sizes.
    const int rows = static_cast<int>(taps / 4 + (taps % 4 != 0 ? 1 : 0));
    const int columns = static_cast<int>(std::min<uint32_t>(taps, 4));
    return {kColumnPitch * columns + 386, kRowPitch * rows + kTopMargin};
}

uint32_t PresentTapCount(const shell::ServerDocument& doc) {
    uint32_t n = 0;
    while (n < shell::kMaxTAPSlots && doc.slots[n].present) ++n;
    return n;
}

std::vector<DriverLine> DriverLinesOf(uint32_t tap, const shell::TapSlot& slot,
                                      shell::RunControlDeviceTable& runControl,
                                      const std::function<int(const std::string&)>& width) {
    const auto& entries = slot.connections.Entries();
    const size_t shown = std::min(entries.size(), kShownDrivers);
    std::vector<DriverLine> lines;
    bool markers = true;
    for (size_t j = 0; j < shown; ++j) {
        const shell::TapConnection& e = entries[j];
        DriverLine line;
        line.text = "      " + e.driverName;
        if (!e.options.empty()) {
            std::string options = e.options;
            // std::remove gathers the kept characters in front and returns their end, so a result
            // short of options.end() means there was a star. That has to be tested before the
            // erase. Options "*abc" print as "(abc)" and switch the markers off.
            const auto stars = std::remove(options.begin(), options.end(), '*');
            if (stars != options.end()) markers = false;  // this line and every later one of the TAP
            options.erase(stars, options.end());
            line.text += " (" + options + ")";
        }
        // Only the fourth line can stand for more drivers than fit: with six entries, four lines
        // are returned and the last ends in "...". The dots are added before the width check, and
        // cut tells CutToWidth that they are there.
        const bool cut = j + 1 == kShownDrivers && entries.size() > kShownDrivers;
        if (cut) line.text += "...";
        CutToWidth(&line.text, cut, width);
        line.inUse = e.inUse != 0;
        line.marker = line.inUse ? RunStateMarker(tap, e.driverName, runControl) : "[X]";
        line.showMarker = markers;
        lines.push_back(std::move(line));
    }
    return lines;
}

namespace {
QFont UnitFont(const char* face, int height, double scale);
}  // namespace

ChainView::ChainView(shell::ServerDocument& doc, QWidget* parent) : QWidget(parent), doc_(doc) {
    // An inch is 254 units, so at 96 dpi a unit is about 0.378 pixels and a box of 370 units about
    // 140 pixels wide. Must be set before LayoutChain, which scales by it.
    scale_ = logicalDpiX() / 254.0;
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    LayoutChain();
}

// The chain's extent, and at least room for its title (or the no-configuration prompt) on one
// line below the title's offset.
void ChainView::LayoutChain() {
    const UnitPoint extent = ChainExtent(PresentTapCount(doc_), doc_.ConfigLoaded());
    const QFontMetrics title(UnitFont("Times New Roman", 50, scale_));
    const QString text = doc_.ConfigLoaded() ? QString::fromStdString(doc_.config.title) : QString(kNoConfiguration);
    const int titleWidth =
        static_cast<int>(std::ceil(kTitleX * scale_)) + title.horizontalAdvance(text) + title.height();
    const int titleHeight = static_cast<int>(std::ceil(-kTitleY * scale_)) + 2 * title.height();
    resize(std::max(static_cast<int>(std::ceil(extent.x * scale_)), titleWidth),
           std::max(static_cast<int>(std::ceil(extent.y * scale_)), titleHeight));
    // Fixes the new size as the minimum too, so a surrounding layout cannot squeeze the chain. The
    // repaint is asked for explicitly because a new configuration may have the same size but other
    // contents.
    setMinimumSize(size());
    update();
    if (laidOut) laidOut();
}

// Depends on the last paint: before the first one the rectangles are empty and contain no point,
// which gives -1.
int ChainView::TapAt(const QPoint& p) const {
    if (!doc_.ConfigLoaded()) return -1;
    for (uint32_t t = 0; t < shell::kMaxTAPSlots && doc_.slots[t].present; ++t)
        if (rects_[t].normalized().contains(p)) return static_cast<int>(t);
    return -1;
}

void ChainView::mouseDoubleClickEvent(QMouseEvent* e) {
    const int tap = TapAt(e->position().toPoint());
    if (tap >= 0 && openTap) openTap(static_cast<uint32_t>(tap));
}

namespace {

class UnitPainter {
public:
    UnitPainter(QPainter& p, double scale) : p_(p), s_(scale) {}
    // Units grow upwards and pixels downwards, hence the minus sign: a y of -140 lies below the
    // top edge.
    QPointF At(int x, int y) const { return {x * s_, -y * s_}; }
    void Line(int x1, int y1, int x2, int y2) { p_.drawLine(At(x1, y1), At(x2, y2)); }
    // Text with its top-left corner at (x, y).
    void Text(int x, int y, const QString& text) {
        const QPointF at = At(x, y);
        // drawText takes the baseline, so the font's ascent is added to make y the top of the
        // text.
        p_.drawText(QPointF(at.x(), at.y() + p_.fontMetrics().ascent()), text);
    }
    // Measures in the painter's current font and converts back to units, so the body font must be
    // set before driver lines are cut against kDriverLineLimit.
    int Width(const QString& text) const {
        return static_cast<int>(std::lround(p_.fontMetrics().horizontalAdvance(text) / s_));
    }
    // A filled arrow head with its tip at (x + 1, y); direction 1 points right, -1 left.
    void Arrow(int x, int y, int length, int half, int direction) {
        QPainterPath path;
        path.moveTo(At(x + 1 - length * direction, y + half));
        path.lineTo(At(x + 1 - length * direction, y - half));
        path.lineTo(At(x + 1, y));
        path.closeSubpath();
        p_.fillPath(path, p_.pen().color());
    }
    QRect Box(int x0, int y0, int w, int h) const { return QRectF(At(x0, y0), At(x0 + w, y0 - h)).toRect(); }
    double Scale() const { return s_; }

private:
    QPainter& p_;
    double s_;
};

QFont UnitFont(const char* face, int height, double scale) {
    QFont f(face);
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(height * scale))));
    f.setWeight(QFont::Normal);
    return f;
}

}  // namespace

void ChainView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QColor text = palette().color(QPalette::WindowText);
    p.setPen(QPen(text, std::max(1.0, 2 * scale_)));
    UnitPainter u(p, scale_);
    const QFont title = UnitFont("Times New Roman", 50, scale_);
    const QFont body = UnitFont("Arial", 40, scale_);
    p.setFont(title);
    if (!doc_.ConfigLoaded()) {
        u.Text(kTitleX, kTitleY, kNoConfiguration);
        return;
    }
    u.Text(kTitleX, kTitleY, QString::fromStdString(doc_.config.title));
    p.setFont(body);
    for (uint32_t t = 0; t < shell::kMaxTAPSlots; ++t) {
        if (!doc_.slots[t].present) {
            rects_[t] = QRect();
            continue;
        }
        // The last TAP gets the TDO end and a TAP with a neighbour on its row gets no outgoing
        // line. TAP 3 followed by TAP 4 is neither, so its line is led back to the next row.
        const bool nextPresent = t + 1 < shell::kMaxTAPSlots && doc_.slots[t + 1].present;
        PaintTap(p, t, !nextPresent, nextPresent && (t + 1) % 4 != 0);
    }
}

void ChainView::PaintTap(QPainter& p, uint32_t t, bool last, bool nextOnRow) {
    UnitPainter u(p, scale_);
    const QColor text = palette().color(QPalette::WindowText);
    const UnitPoint o = TapBoxOrigin(t);
    const int x0 = o.x;
    const int y0 = o.y;
    const int level = y0 - 148;
    if (t == 0) u.Text(kRailX - u.Width("TDI") / 2, y0 - 68, "TDI");
    // 143 is the gap between two boxes (513 - 370). For the first column it starts at 243 - 143 =
    // 100, which is kRailX, so it also meets the line coming down from the row above.
    u.Line(x0 - 143, level, x0, level);
    u.Arrow(x0, y0 - 150, 40, -16, 1);
    rects_[t] = u.Box(x0, y0, kBoxWidth, kBoxHeight);
    p.fillRect(rects_[t], palette().color(QPalette::Base));
    p.drawRect(rects_[t]);
    u.Text(x0 + 15, y0 - 8, QString("TAP  %1").arg(t));
    const auto lines = DriverLinesOf(t, doc_.slots[t], doc_.runControl,
                                     [&](const std::string& s) { return u.Width(QString::fromStdString(s)); });
    for (size_t j = 0; j < lines.size(); ++j) {
        const int y = y0 - 64 - 48 * static_cast<int>(j);
        p.setPen(QPen(lines[j].inUse ? QColor(255, 0, 0) : QColor(0, 128, 0)));
        u.Text(x0 + 15, y, QString::fromStdString(lines[j].text));
        // Back to the normal pen before the marker, which is drawn over the line's six leading
        // blanks; the connecting lines below use this pen as well.
        p.setPen(QPen(text, std::max(1.0, 2 * scale_)));
        if (lines[j].showMarker) u.Text(x0 + 15, y, QString::fromStdString(lines[j].marker));
    }
    // The next box draws the line across the gap as its own incoming line.
    if (nextOnRow) return;
    u.Line(x0 + kBoxWidth, level, x0 + kColumnPitch, level);
    u.Line(x0 + kColumnPitch, level, x0 + kColumnPitch, y0 - 362);
    u.Line(x0 + kColumnPitch, y0 - 362, kRailX, y0 - 362);
    if (!last) {
        // Ends at the next row's line level: one row pitch of 429 plus half a box, 148, makes 577.
        u.Line(kRailX, y0 - 362, kRailX, y0 - 577);
        return;
    }
    const int h = static_cast<int>(std::lround(1.0 / scale_));  // half of two device pixels
    u.Arrow(kRailX, y0 - 362 - h, 40, 16, -1);
    u.Text(kRailX - u.Width("TDO") / 2, y0 - 282, "TDO");
}

ChainPane::ChainPane(QWidget* parent) : QScrollArea(parent) { setBackgroundRole(QPalette::Base); }

void ChainPane::ScrollToOrigin() {
    horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
    verticalScrollBar()->setValue(verticalScrollBar()->minimum());
}

void ChainPane::keyPressEvent(QKeyEvent* e) {
    QScrollBar* across = horizontalScrollBar();
    QScrollBar* down = verticalScrollBar();
    switch (e->key()) {
        case Qt::Key_Home:
            across->setValue(across->minimum());
            down->setValue(down->minimum());
            break;
        case Qt::Key_End:
            across->setValue(across->maximum());
            down->setValue(down->maximum());
            break;
        default:
            QScrollArea::keyPressEvent(e);
            return;
    }
    e->accept();
}

}  // namespace gui
