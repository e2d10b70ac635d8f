/*
 * Draws the window's icons with QPainter instead of loading image files. A picture is a plain
 * function that paints on a 32 by 32 grid; DrawnIcon, an icon engine, holds one and maps the grid
 * onto whatever rectangle Qt asks for. ProgramIcon and ToolbarIcon wrap the chosen function in
 * such an engine. The functions rely on painting order: later shapes cover earlier ones.
 */
#include "server/gui/icons.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <functional>

namespace gui {
namespace {

// Every picture is drawn on a 32 by 32 grid, scaled to the size asked for.
constexpr double kGrid = 32.0;

const QColor kInk(40, 52, 84);
const QColor kPaper(252, 252, 244);
const QColor kFree(0, 128, 0);
const QColor kInUse(200, 0, 0);

using Draw = std::function<void(QPainter& p)>;

// A picture drawn afresh at each size, so that it stays sharp; greyed when its action is off.
class DrawnIcon : public QIconEngine {
public:
    explicit DrawnIcon(Draw draw) : draw_(std::move(draw)) {}
    // The scale turns grid units into pixels, pen widths included: in a 16 by 16 rectangle
    // everything shrinks by 16 / 32 = 0.5, so a 1.6 pen comes out 0.8 wide. The save and restore
    // keep the scale, opacity and pens from leaking into the caller's painter.
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.topLeft());
        painter->scale(rect.width() / kGrid, rect.height() / kGrid);
        if (mode == QIcon::Disabled) painter->setOpacity(0.35);
        draw_(*painter);
        painter->restore();
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pm(size);
        // A new QPixmap's contents are undefined, so it is cleared before the picture, which
        // leaves its background unpainted.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        paint(&p, QRect(QPoint(0, 0), size), mode, state);
        return pm;
    }
    QIconEngine* clone() const override { return new DrawnIcon(draw_); }

private:
    Draw draw_;
};

// A TAP: a box with two driver lines, one free and one in use.
void Tap(QPainter& p, const QRectF& box) {
    p.setPen(QPen(kInk, 1.6));
    p.setBrush(kPaper);
    p.drawRoundedRect(box, 1.5, 1.5);
    // The longer line starts 22% in and spans 56%, which leaves 22% on the right too; the in-use
    // line has 70% of that length.
    const double x = box.left() + box.width() * 0.22;
    const double w = box.width() * 0.56;
    p.setPen(QPen(kFree, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(x, box.top() + box.height() * 0.35), QPointF(x + w, box.top() + box.height() * 0.35));
    p.setPen(QPen(kInUse, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(x, box.top() + box.height() * 0.65), QPointF(x + w * 0.7, box.top() + box.height() * 0.65));
}

// A filled arrow head with its tip at `tip`, pointing right (direction 1) or left (-1).
void ArrowHead(QPainter& p, QPointF tip, double direction, const QColor& colour) {
    QPainterPath head;
    head.moveTo(tip);
    head.lineTo(tip.x() - 4.5 * direction, tip.y() - 3);
    head.lineTo(tip.x() - 4.5 * direction, tip.y() + 3);
    head.closeSubpath();
    p.fillPath(head, colour);
}

void DrawChain(QPainter& p) {
    p.setPen(QPen(kInk, 1.8));
    // The line goes first, so the filled boxes hide it where it passes behind them. The arrow head
    // goes last: it reaches from 13.5 to 18, over the gap between the boxes.
    p.drawLine(QPointF(0.5, 16), QPointF(31.5, 16));
    Tap(p, QRectF(3.5, 8, 11, 16));
    Tap(p, QRectF(18, 8, 11, 16));
    ArrowHead(p, QPointF(18, 16), 1, kInk);
}

void DrawFolder(QPainter& p) {
    QPainterPath folder;
    folder.moveTo(2.5, 8);
    folder.lineTo(11, 8);
    folder.lineTo(14, 11);
    folder.lineTo(29.5, 11);
    folder.lineTo(29.5, 27);
    folder.lineTo(2.5, 27);
    folder.closeSubpath();
    p.setPen(QPen(QColor(150, 110, 20), 1.4));
    p.setBrush(QColor(246, 206, 96));
    p.drawPath(folder);
    // A small TAP chain on the folder: the file holds one.
    p.setPen(QPen(kInk, 1.4));
    p.drawLine(QPointF(6, 20), QPointF(26, 20));
    p.setBrush(kPaper);
    p.drawRect(QRectF(9, 16, 6, 8));
    p.drawRect(QRectF(18, 16, 6, 8));
}

void DrawAutoConfigure(QPainter& p) {
    p.setPen(QPen(kInk, 1.6));
    p.drawLine(QPointF(0.5, 12), QPointF(26, 12));
    Tap(p, QRectF(2.5, 5, 9, 14));
    Tap(p, QRectF(15, 5, 9, 14));
    // The magnifier that finds them.
    p.setPen(QPen(QColor(30, 90, 170), 2.6, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(QColor(200, 225, 255, 150));
    p.drawEllipse(QPointF(20, 19), 6.5, 6.5);
    p.drawLine(QPointF(24.8, 23.8), QPointF(30, 29));
}

// A turning arrow: the target starts again.
void DrawReset(QPainter& p) {
    constexpr double kPi = 3.14159265358979323846;
    const QPointF centre(16, 16);
    constexpr double radius = 10.5;
    constexpr double startDegrees = 50;
    constexpr double spanDegrees = 280;  // counter-clockwise, ending at the lower right
    p.setPen(QPen(kInUse, 3.2, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    // Qt takes arc angles in sixteenths of a degree, counter-clockwise from three o'clock: 50
    // becomes 800 and 280 becomes 4480.
    p.drawArc(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius),
              static_cast<int>(startDegrees * 16), static_cast<int>(spanDegrees * 16));
    // The head at the arc's end, along its way round.
    const double end = (startDegrees + spanDegrees) * kPi / 180;
    // The arc ends at 50 + 280 = 330 degrees; y grows downwards, hence the minus before the sine,
    // and the point is about (25.1, 21.25).
    const QPointF at(centre.x() + radius * std::cos(end), centre.y() - radius * std::sin(end));
    // The unit tangent for growing angles, here about (0.5, -0.87), up and to the right; across is
    // the same vector turned by a right angle.
    const QPointF along(-std::sin(end), -std::cos(end));
    const QPointF across(along.y(), -along.x());
    QPainterPath head;
    head.moveTo(at + along * 5.5);
    head.lineTo(at - along * 1.5 + across * 5);
    head.lineTo(at - along * 1.5 - across * 5);
    head.closeSubpath();
    p.fillPath(head, kInUse);
}

void DrawJtagSettings(QPainter& p) {
    // A clock signal over a slider: the JTAG timing.
    QPainterPath wave;
    wave.moveTo(2, 16);
    for (int k = 0; k < 3; ++k) {
        // Each period is 9.3 wide: 2 low, 4.5 high, 2.8 low. Three of them run from 2 to 29.9.
        const double x = 2 + 9.3 * k;
        wave.lineTo(x + 2, 16);
        wave.lineTo(x + 2, 6);
        wave.lineTo(x + 6.5, 6);
        wave.lineTo(x + 6.5, 16);
        wave.lineTo(x + 9.3, 16);
    }
    p.setPen(QPen(kFree, 2, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.drawPath(wave);
    p.setPen(QPen(kInk, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(3, 25), QPointF(29, 25));
    p.setBrush(kPaper);
    p.setPen(QPen(kInk, 1.6));
    p.drawRoundedRect(QRectF(17, 20.5, 5, 9), 1.5, 1.5);
}

void DrawHelp(QPainter& p) {
    p.setPen(QPen(QColor(20, 70, 150), 1.5));
    p.setBrush(QColor(60, 120, 210));
    p.drawEllipse(QPointF(16, 16), 13.5, 13.5);
    QFont f = p.font();
    // In grid units, as the painter is already scaled, so the mark keeps its share of the disc at
    // every size.
    f.setPixelSize(21);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, kGrid, kGrid), Qt::AlignCenter, QStringLiteral("?"));
}

Draw DrawingOf(ToolPicture picture) {
    switch (picture) {
        case ToolPicture::kLoadConfiguration:
            return DrawFolder;
        case ToolPicture::kAutoConfigure:
            return DrawAutoConfigure;
        case ToolPicture::kResetTarget:
            return DrawReset;
        case ToolPicture::kJtagSettings:
            return DrawJtagSettings;
        case ToolPicture::kHelp:
            break;
    }
    return DrawHelp;
}

}  // namespace

// QIcon takes ownership of the engine, so nothing here deletes it.
QIcon ProgramIcon() { return QIcon(new DrawnIcon(DrawChain)); }

QIcon ToolbarIcon(ToolPicture picture) { return QIcon(new DrawnIcon(DrawingOf(picture))); }

}  // namespace gui
