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
        case TreeImage::kForeign:
            break;
    }
    return ":/icons/sheet/foreign.png";
}

}  // namespace

QIcon TreeIcon(TreeImage image, bool busy) {
    QPixmap picture(QString::fromLatin1(ImagePath(image)));
    if (busy) {
        QPainter painter(&picture);
        painter.drawPixmap(0, 0, QPixmap(QStringLiteral(":/icons/sheet/busy.png")));
    }
    return QIcon(picture);
}

QIcon DriverIcon(bool processor, bool busy) {
    return TreeIcon(processor ? TreeImage::kProcessor : TreeImage::kForeign, busy);
}

}  // namespace configsheet
