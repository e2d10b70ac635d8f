/*
 * Forwards help calls to the shared viewer, adding the sheet's own book each time.
 */
#include "agent/config_sheet/help.h"

namespace configsheet {
namespace {

// Built on the first call and then kept, so the reference stays valid.
const pp::qthelp::HelpBook& Book() {
    static const pp::qthelp::HelpBook book{QStringLiteral("Polyprobe Configuration Help"), QStringLiteral("sheet")};
    return book;
}

}  // namespace

HelpViewer* ShowHelp(QWidget* parent, const QString& page) { return pp::qthelp::ShowHelp(Book(), parent, page); }

void AddHelp(QDialog* dialog, QDialogButtonBox* box, const QString& page, bool controlHelp) {
    pp::qthelp::AddHelp(Book(), dialog, box, page, controlHelp);
}

}  // namespace configsheet
