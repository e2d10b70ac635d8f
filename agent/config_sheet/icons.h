// The sheet's small icon set (PNG pictures of our own in the plug-in's resources): the tree
// images of the Connect tab and the network browser, with the busy mark drawn over a driver
// that another debugger holds.
#pragma once

#include <QIcon>
#include <cstdint>

namespace configsheet {

enum class TreeImage { kForeign, kProcessor, kDevice, kComputer };

// The image of a driver (a processor: the processor picture, else the foreign one) or a
// device; busy: with the busy mark over it.
QIcon TreeIcon(TreeImage image, bool busy = false);
QIcon DriverIcon(bool processor, bool busy);
// The processor panel's picture: the processor's, drawn at 32 pixels.
QIcon PanelIcon();

}  // namespace configsheet
