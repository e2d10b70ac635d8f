// The welcome box shown before the first configuration: a picture of our own over the whole
// client area (507 by 450 pixels) and OK at (227, 411).
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "agent/config_sheet/pages.h"

namespace configsheet {
namespace {

// Draws the welcome picture in code and shows it behind a single OK button in a dialog of fixed
// size. Nothing here uses a layout, so the picture's text area, the icon and the button depend on
// these constants and have to be moved together.
constexpr int kWidth = 507;
constexpr int kHeight = 450;
constexpr QPoint kOkAt(227, 411);

QPixmap WelcomePicture(const QString& product) {
    // A new pixmap has undefined contents; the gradient fill below covers all of it.
    QPixmap picture(kWidth, kHeight);
    QPainter p(&picture);
    QLinearGradient sky(0, 0, 0, kHeight);
    sky.setColorAt(0, QColor(40, 62, 110));
    sky.setColorAt(1, QColor(150, 180, 225));
    p.fillRect(picture.rect(), sky);
    p.setPen(Qt::white);
    QFont title = p.font();
    title.setPixelSize(30);
    title.setBold(true);
    p.setFont(title);
    p.drawText(QRect(0, 40, kWidth, 50), Qt::AlignHCenter, QStringLiteral("Welcome to %1").arg(product));
    // Starts from the title font that the painter now holds, so bold has to be switched off again.
    QFont body = p.font();
    body.setPixelSize(15);
    body.setBold(false);
    p.setFont(body);
    const QString text = QStringLiteral(
                             "%1 connects your debugger to the processors of a target through a %1 server.\n\n"
                             "No server location has been configured yet. After OK the configuration sheet "
                             "opens on its Connect page: choose the computer whose server drives the JTAG "
                             "interface (this computer, or another one on the network), then the processor "
                             "to debug.\n\n"
                             "Press F1 or the Help button in any page of the sheet for its help.")
                             .arg(product);
    // The text area ends at y = 390, above the button at 411.
    p.drawText(QRect(40, 120, kWidth - 80, 270), Qt::AlignLeft | Qt::TextWordWrap, text);
    p.drawPixmap(QRect(kWidth - 72, kHeight - 100, 48, 48), QPixmap(QStringLiteral(":/icons/sheet/processor.png")));
    return picture;
}

}  // namespace

WelcomeDialog::WelcomeDialog(QWidget* parent, const QString& product) : QDialog(parent) {
    setWindowTitle(QStringLiteral("%1 Setup").arg(product));
    setObjectName(QStringLiteral("welcome"));
    setFixedSize(kWidth, kHeight);
    // Created before the button, because later siblings are stacked on top; the other way round
    // the picture would cover OK.
    auto* picture = new QLabel(this);
    picture->setPixmap(WelcomePicture(product));
    picture->setGeometry(0, 0, kWidth, kHeight);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setDefault(true);
    // With no layout to size it, the button takes its size from its text here.
    ok_->adjustSize();
    ok_->move(kOkAt);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
}

// The welcome box is due as long as no location is configured.
bool NeedsWelcome(WinRDIConfigContext* context) { return ConfiguredLocation(context) == nullptr; }

}  // namespace configsheet
