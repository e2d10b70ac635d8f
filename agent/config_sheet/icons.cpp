/*
 * Makes the sheet's icons from resource pictures: an image kind picks a path, and the busy mark is
 * painted over the loaded picture when asked for. DriverIcon and PanelIcon build on the same path
 * choice.
 */
#include "agent/config_sheet/icons.h"

#include <QPainter>
#include <QPixmap>

namespace configsheet {
namespace {

const char* ImagePath(TreeImage image) {
    switch (image) {
        case TreeImage::kProcessor:
            return ":/icons/sheet/processor.png";
        case TreeImage::kDevice:
            return ":/icons/sheet/device.png";
        case TreeImage::kComputer:
            return ":/icons/sheet/computer.png";
        // Shares the return below, which also serves a value outside the enumeration.
        case TreeImage::kForeign:
            break;
    }
    return ":/icons/sheet/foreign.png";
}

}  // namespace

QIcon TreeIcon(TreeImage image, bool busy) {
    QPixmap picture(QString::fromLatin1(ImagePath(image)));
    if (busy) {
        // The block ends the painter before the picture is made into an icon.
        QPainter painter(&picture);
        painter.drawPixmap(0, 0, QPixmap(QStringLiteral(":/icons/sheet/busy.png")));
    }
    return QIcon(picture);
}

QIcon PanelIcon() {
    // Each pixel of the picture doubled, so that it stays sharp.
    const QPixmap picture(QString::fromLatin1(ImagePath(TreeImage::kProcessor)));
    return QIcon(picture.scaled(32, 32, Qt::KeepAspectRatio, Qt::FastTransformation));
}

QIcon DriverIcon(bool processor, bool busy) {
    return TreeIcon(processor ? TreeImage::kProcessor : TreeImage::kForeign, busy);
}

}  // namespace configsheet
